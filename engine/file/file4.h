// The file layer's entry points: every read, write, length change, flush
// and close of a File4 as the rest of the engine knows them, at 64-bit
// positions. Each decides here whether the block cache, the queued writes
// or the disk serves it, so a read always returns the bytes most recently
// written through the engine. The rooms below never call back up (their
// order is given at the top of file4.cpp).
#pragma once

#include <cstdint>

#include "file/file4low.h"
// The direct paths some callers take beside the entry points: reads past
// the cache, the write-behind queue, the worker's own write.
#include "file/queued4.h"
#include "file/worker4.h"

namespace tessaly {

struct Code4;

// The file layer's state in a context, for the context's start and
// teardown: create makes the workers' and the cache's state (-1 without
// memory), startWorkers starts the two background threads, free stops
// them once their queues are empty and lets go of everything.
int file4layerCreate(Code4* c4);
void file4layerStartWorkers(Code4* c4);
void file4layerFree(Code4* c4);

// Opening (file/file4low.h) and creating; a null name creates a temporary
// file (file4temp).
int file4create(File4* f, Code4* c4, const char* name, int copyName);
// Creates a temporary file under a generated name ("TEMP", four digits and
// the extension, TMP when none) in the TEMP (or TMP) directory when
// `useTempDirectory` is set, else in the current one; 0, or negative after
// a report. One deleted on close is given to a running block cache as an
// other file whose writes the cache holds, so that a short-lived file
// mostly stays in memory.
int file4temp(File4* f, Code4* c4, int deleteOnClose, int useTempDirectory, const char* extension);
int file4close(File4* f);

std::uint64_t file4len(File4* f);
int file4lenSet(File4* f, std::uint64_t newLength);
std::uint32_t file4read(File4* f, std::uint64_t position, void* buffer, std::uint32_t length);
int file4readAll(File4* f, std::uint64_t position, void* buffer, std::uint32_t length);
int file4write(File4* f, std::uint64_t position, const void* buffer, std::uint32_t length);
int file4flush(File4* f);
int file4refresh(File4* f);
// Puts every write made to the file through the engine on the disk: the
// cache's changed blocks and the queued writes go to the system, then the
// file is synced. A failure is a failed write (e4write, ext4::file4sync),
// never tried again. Does nothing while the context's syncToDisk is off.
// A file closed with changes since its last sync is synced by the close
// (temporary files never are).
int file4sync(File4* f);
// Syncs the directory that holds the file `f` (the one found at its open or
// create, else the one its name names), so that the files created and
// deleted there stay so; as file4sync otherwise.
int file4syncDirectory(Code4* c4, const File4* f);

// The file's own read-ahead block, kept while the block cache runs: the
// read-ahead worker reads the cache block that holds `position` (`length`
// bytes of it, at most a block) into the file's buffer, where the file's
// reads find it. A block read ahead earlier goes to the cache as clean data
// first. Does nothing without the cache or the worker, for a block the
// cache holds, or for the block already being read or held.
void file4readAheadBlock(File4* f, std::uint32_t position, std::uint32_t length);

}  // namespace tessaly
