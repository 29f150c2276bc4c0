// The direct side of a file: reads past the block cache that still see the
// queued writes, and the file's length as they make it.
//
// A direct read is served by the file's read-ahead block when that holds
// it, else read from the disk with the queued writes of the write-behind
// worker laid over the disk's bytes; queued and finished read-aheads are
// then brought up to date with what was read. Length changes drop or
// shorten the queued writes beyond the new end before the disk is cut.
//
// Below it: the read-ahead block (file/ahead4.h), the workers
// (file/worker4.h) and the handle (file/file4low.h). The block cache and
// the entry points (file/file4.h) sit above and call in here.
//
// Threads: a read holds the file's guard, then the write-behind critical
// section while it looks at the queue (the lock order everywhere); the
// worker writes without the guard, so a queued write may land while the
// disk is read, which the reads below allow for.
#pragma once

#include <cstdint>

#include "file/file4low.h"

namespace tessaly {

// The unbuffered read with write-behind and read-ahead coherence: the
// bytes read (fewer at the end of the file, 0 after a report).
std::uint32_t file4readDirect(File4* f, std::uint64_t position, void* buffer, std::uint32_t length);

// The file's length on the disk once its queued writes are made; reported
// (-30) and lengthFailed when it cannot be had.
std::uint64_t queued4length(File4* f);

// A length change, in the steps the entry point puts the cache's between.
// The checks it begins with: 0 to go on, else what the change returns.
int queued4lengthRefused(File4* f, std::uint64_t newLength);
// Before the disk changes: queued writes beyond the new end are dropped or
// shortened, all of them settled when the size class (isLarge) changes
// (the worker reads it while writing), and a read-ahead block that reaches
// past the new end dropped. 0, or -1 after a report.
// The writes the block cache gathered for the file must be queued before
// (they would land past the cut afterwards).
// REQUIRES: the file is on disk.
int queued4lengthPrepare(File4* f, std::uint64_t newLength);
// Takes the new size class and sets the disk's length (on disk only).
int queued4lengthApply(File4* f, std::uint64_t newLength);
// The whole change, for a file the cache does not serve.
int queued4lengthSet(File4* f, std::uint64_t newLength);

}  // namespace tessaly
