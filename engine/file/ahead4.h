// The file's own read-ahead block: one block of a file, kept while the
// block cache runs, that the read-ahead worker reads ahead of the file's
// reads into a buffer of the file. The file's direct reads find it there;
// the entry point (file4readAheadBlock, file/file4.h) decides which block
// to read and hands a block held to the cache.
//
// Below it only the workers' room (file/worker4.h), which fills the block
// and keeps it up to date with the bytes written (file4readAheadUpdate).
//
// Threads: the state (readAheadState: 1 empty or invalid, 2 being filled,
// 3 valid) is read atomically; it changes from 3 only under the read-ahead
// critical section, where the workers' writes update the block, and the
// application thread alone starts a fill (state 2).
#pragma once

#include <cstdint>

#include "file/file4low.h"

namespace tessaly {

// Readies the block for a fill of `length` bytes at `start`: the buffer is
// made on first use. False when there is nothing to do: no memory, a
// length the buffer cannot take, or that block already being read or held.
// REQUIRES: the read-ahead worker runs.
bool ahead4ready(File4* f, std::uint32_t start, std::uint32_t length);
// True when the block holds bytes read; `position` gets where they lie.
bool ahead4holds(const File4* f, std::uint32_t* position);
// Lets go of the block held, whose bytes the caller then takes from
// readAheadBuffer: true when they were still valid (a write that cut into
// them would have made them invalid). Nothing touches the buffer after.
bool ahead4release(File4* f);
// Starts the fill of the block at `start`, ending a fill under way first.
// REQUIRES: ahead4ready said yes for this block.
void ahead4fill(File4* f, std::uint32_t start);

// Copies a transfer that lies wholly inside the block from it, once a fill
// under way has ended; false when the block does not hold it.
bool file4readAheadBlockServe(File4* f, std::uint64_t position, void* buffer, std::uint32_t length);
// Empties the block (ending a fill of it), for when another process may
// have changed the file or the file was cut below its end.
void file4readAheadBlockDrop(File4* f);
// Frees the buffer, when the file closes.
// REQUIRES: no write of the file is queued any more (the write-behind
// worker updates the block while it writes them).
void ahead4free(File4* f);

}  // namespace tessaly
