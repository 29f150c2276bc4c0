// Node buffers of a tag: taking and giving back buffers, reading a node with
// its soundness and staleness checks, writing it, and the node stack that
// holds the path from the root to the current leaf.
#pragma once

#include <cstdint>

#include "index/index4.h"

namespace tessaly {

// Emptied buffers a tag keeps for reuse.
constexpr unsigned node4spareBuffers = 8;
// Nodes a tag keeps off its stack while nobody else can change the file:
// the paths of a removal and an insertion with room to spare.
constexpr unsigned node4cachedBuffers = 24;

Block4* node4alloc(Tag4file* t);
void node4free(Block4* b);
int node4write(Block4* b);  // writes a changed node; 0 or -1
// Reads `block` into `b`, checking that it is a sound node of the file (its
// entries in order too, while another process may be writing it) and, for a
// child, that it still matches its parent entry. 0 read, 2 stale (the
// caller restarts from the root), negative after a report.
int node4read(Block4* b, std::uint32_t block, Block4* parent, int parentEntry);
// Reports a damaged node of the tag: -310.
int node4fault(Tag4file* t, const char* what);
// Asks for `block` to be read ahead while the block cache serves the index
// file (the leaf a walk or a descent will likely want next); nothing
// otherwise, and nothing for a block outside the nodes.
void node4readAhead(Tag4file* t, std::uint32_t block);
// The same for the leaf beside the current one under its parent, in the
// direction a walk from it goes. Key edits do not ask for it: they seldom
// go on to the next leaf, and the read-ahead would cost them more than it
// brings.
void node4readAheadNext(Tag4file* t, bool backward);

Block4* node4current(const Tag4file* t);  // last on the stack, or null
Block4* node4parent(const Tag4file* t, Block4* b);
void node4pop(Tag4file* t);               // current node to the saved list
void node4upToRoot(Tag4file* t);
// Descends from the current branch entry (or to the root with an empty
// stack): 0, 2 stale, negative.
int node4down(Tag4file* t);
// Writes and frees the oldest saved buffers until `keep` are left.
int node4trim(Tag4file* t, unsigned keep);
// Writes the saved buffers and empties them, for when others may change
// the file from now on.
int node4forget(Tag4file* t);
// A node changed elsewhere in this tag: the buffer that holds `block`, if
// any; else null.
Block4* node4holding(Tag4file* t, std::uint32_t block);
// Patches 4 bytes of a node, in its buffer when one holds it, else in the
// file.
int node4patch32(Tag4file* t, std::uint32_t block, unsigned offset, std::uint32_t value);
// The tag's root pointer, read from its header when not known.
std::uint32_t node4root(Tag4file* t);
// Waits for another process to finish its change, then drops the nodes; -310
// when nobody else can be writing or the tag stays inconsistent.
int node4stale(Tag4file* t, int* restarts, long extendedCode);
// Waits until the clock's count of seconds has moved on: time for another
// process to finish the change that left a node stale.
void node4waitNextSecond();

}  // namespace tessaly
