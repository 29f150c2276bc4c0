// A tag's entries read in file order straight from its leaves: down the
// first children to the first leaf, then along the sibling links, a window
// of blocks per read (a rebuilt tag's leaves lie one after the other). The
// rebuild uses it to carry a tag's keys over instead of sorting them again.
#pragma once

#include <cstdint>

#include "index/block4.h"
#include "format/cdx4format.h"
#include "index/index4.h"

namespace tessaly {

// A walk that met a damaged node and was told to stay quiet about it.
constexpr int tag4walkDamaged = 1;

struct Tag4walk {
  Tag4file* tag = nullptr;
  bool quiet = false;              // damage ends the walk with tag4walkDamaged, unreported
  char* window = nullptr;
  std::uint64_t windowStart = 0;
  std::uint32_t windowBytes = 0;
  std::uint64_t nodesLeft = 0;     // bounds a walk over sibling links that loop
  Block4 node{};                   // the node being read, inside the window
  int on = 0;                      // its next entry
  LeafLayout layout{};             // of the node, when a leaf
  int pos = 0;                     // stored bytes of the entry before `on`
  unsigned char key[4 + cdx::maxKeyBuffer + 1] = {};

  Tag4walk() = default;
  ~Tag4walk();
  Tag4walk(const Tag4walk&) = delete;
  Tag4walk& operator=(const Tag4walk&) = delete;
};

// Positions on the tag's physically first entry. 0, tag4walkDamaged (quiet
// walks) or a negative code after a report.
int tag4walkStart(Tag4walk* w, Tag4file* t, bool quiet);
// The next entry: its key (the tag's key length, valid until the next
// call) and record number. 0, r4eof after the last, tag4walkDamaged or a
// negative code.
int tag4walkNext(Tag4walk* w, const unsigned char** key, std::uint32_t* recNo);
void tag4walkEnd(Tag4walk* w);

}  // namespace tessaly
