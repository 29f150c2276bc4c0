// Damaged index files: a valid small index to damage, and a run that opens
// a file, walks every tag both ways and seeks in it, noting the first error
// and whether any walk failed to end. Shared by the damage tests and the
// fuzz target over the node reader.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "context/code4.h"
#include "format/cdx4format.h"
#include "index/cdx_builder.h"
#include "index/index4.h"
#include "index/tag4.h"
#include "index/tag4walk.h"
#include "support/support.h"

namespace damage {

constexpr int keyLen = 12;

// A valid index with two tags and enough keys for branches and sibling
// chains; returns its bytes. `path` is where it is built.
inline std::string validIndex(tessaly::Code4* c4, const std::string& path) {
  cdx_builder::FileShape f;
  f.tags = {cdx_builder::TagDef{"KEYS", "K", keyLen}, cdx_builder::TagDef{"DOWN", "K", keyLen}};
  f.tags[1].descending = true;
  testing_support::writeFile(path, cdx_builder::build(f));
  const char mode = c4->openShareMode;
  c4->openShareMode = 1;
  tessaly::Index4file* i = tessaly::index4openFile(c4, nullptr, path.c_str(), nullptr);
  c4->openShareMode = mode;
  if (i == nullptr) return std::string();
  std::mt19937 random(7);
  for (tessaly::Link4* l = tessaly::l4first(&i->tags); l != nullptr; l = tessaly::l4next(&i->tags, l)) {
    tessaly::Tag4file* t = tessaly::tfile4fromLink(l);
    t->padByte = ' ';
    for (std::uint32_t rec = 1; rec <= 300; rec++) {
      std::string key(keyLen, ' ');
      for (int c = 0; c < 1 + static_cast<int>(random() % 8); c++) key[static_cast<std::size_t>(c)] = "ABCDM"[random() % 5];
      tessaly::t4add(t, reinterpret_cast<const unsigned char*>(key.data()), rec, 0);
    }
  }
  tessaly::index4close(i);
  return testing_support::readFile(path);
}

struct Outcome {
  int firstError = 0;   // first negative code met, 0 none
  bool endless = false;  // a walk went on longer than the file has keys
};

// Opens `path` on its own (exclusive, or shared with the index lock held
// for the walks), walks and seeks every tag. Errors are cleared after each
// step so that every step runs.
inline Outcome exercise(tessaly::Code4* c4, const std::string& path, bool sharedLocked = false) {
  Outcome out;
  auto note = [&]() {
    if (c4->currentError < 0 && out.firstError == 0) out.firstError = c4->currentError;
    c4->currentError = 0;
  };
  const char mode = c4->openShareMode;
  c4->openShareMode = sharedLocked ? tessaly::share4denyNone : tessaly::share4exclusive;
  tessaly::Index4file* i = tessaly::index4openFile(c4, nullptr, path.c_str(), nullptr);
  c4->openShareMode = mode;
  note();
  if (i == nullptr) return out;
  if (sharedLocked && tessaly::index4lock(i, 1) != 0) {
    note();
    tessaly::index4close(i);
    return out;
  }
  // No walk may visit more keys than the file could hold.
  const long cap = static_cast<long>(testing_support::readFile(path).size());
  for (tessaly::Link4* l = tessaly::l4first(&i->tags); l != nullptr; l = tessaly::l4next(&i->tags, l)) {
    tessaly::Tag4file* t = tessaly::tfile4fromLink(l);
    t->padByte = ' ';
    for (int direction : {1, -1}) {
      const int rc = direction > 0 ? tessaly::tfile4first(t) : tessaly::tfile4last(t);
      long steps = 0;
      while (rc == 0 && c4->currentError == 0 && !tessaly::tfile4atEnd(t)) {
        (void)tessaly::tfile4key(t);
        (void)tessaly::tfile4record(t);
        if (tessaly::tfile4move(t, direction) == 0) break;
        if (++steps > cap) {
          out.endless = true;
          break;
        }
      }
      note();
    }
    for (const char* seek : {"A", "CD", "M", "ZZZ", "B           "}) {
      std::string key(seek);
      (void)tessaly::tfile4find(t, reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size()),
                                tessaly::tfile4order(t));
      note();
      // An entry seek reads the tag's whole key length, which damage can
      // set anywhere up to the largest key.
      std::string entry(tessaly::cdx::maxKeyBuffer, ' ');
      entry[0] = 'B';
      (void)tessaly::tfile4findEntry(t, reinterpret_cast<const unsigned char*>(entry.data()), 7, 0);
      note();
    }
    // The rebuild's reader, along the leaves in file order.
    tessaly::Tag4walk walk;
    long walked = 0;
    int rc = tessaly::tag4walkStart(&walk, t, false);
    while (rc == 0) {
      const unsigned char* key = nullptr;
      std::uint32_t rec = 0;
      rc = tessaly::tag4walkNext(&walk, &key, &rec);
      if (rc == 0 && ++walked > cap) {
        out.endless = true;
        break;
      }
    }
    tessaly::tag4walkEnd(&walk);
    note();
  }
  tessaly::index4close(i);
  note();
  return out;
}

}  // namespace damage
