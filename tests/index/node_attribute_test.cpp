// Node attributes are read by bit: Visual FoxPro sets a third bit (0x04) on
// its leaves, 7 on a root leaf and 6 on any other, and such nodes walk,
// seek, take edits and pass the check like ours, in every share mode. A
// node wrong in its format is refused at once by a reader that shares the
// file while it holds the index lock; old bytes in a leaf's gap are no
// fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "context/error4.h"
#include "format/coding.h"
#include "index/damage.h"
#include "index/index_fixture.h"
#include "index/tag4walk.h"

namespace {

namespace cdx = tessaly::cdx;
using table_builder::put16;

using Entries = std::vector<std::pair<std::string, std::uint32_t>>;

// What a reader sees of a tag: its entries walked forward in its own order,
// walked backward (reversed back), and read along the leaves in file order.
struct Seen {
  Entries forward, backward, leaves;
  bool operator==(const Seen&) const = default;
};

Seen seeTag(tessaly::Tag4file* t) {
  Seen s;
  const std::size_t keyLen = static_cast<std::size_t>(t->header.keyLen);
  // A descending tag is read backwards along its leaves.
  const long step = t->header.descending ? -1 : 1;
  for (int direction : {1, -1}) {
    Entries& into = direction > 0 ? s.forward : s.backward;
    if ((direction > 0 ? tessaly::tfile4first(t) : tessaly::tfile4last(t)) != 0) return s;
    while (!tessaly::tfile4atEnd(t)) {
      into.emplace_back(std::string(reinterpret_cast<const char*>(tessaly::tfile4key(t)), keyLen),
                        static_cast<std::uint32_t>(tessaly::tfile4record(t)));
      if (tessaly::tfile4move(t, direction * step) != direction * step) break;
    }
  }
  s.backward = Entries(s.backward.rbegin(), s.backward.rend());
  // The leaves are read from the file: the changed nodes go there first.
  if (tessaly::tfile4writeNodes(t) != 0) return s;
  tessaly::Tag4walk walk;
  int rc = tessaly::tag4walkStart(&walk, t, false);
  while (rc == 0) {
    const unsigned char* key = nullptr;
    std::uint32_t rec = 0;
    rc = tessaly::tag4walkNext(&walk, &key, &rec);
    if (rc == 0) s.leaves.emplace_back(std::string(reinterpret_cast<const char*>(key), keyLen), rec);
  }
  tessaly::tag4walkEnd(&walk);
  return s;
}

class NodeAttribute : public IndexTest {
 protected:
  // Opens `bytes` as an index in the share mode given (pad byte blank, as
  // the damage helper's keys are), or null.
  tessaly::Index4file* openBytes(const std::string& bytes, int shareMode) {
    const std::string path = put("N.CDX", bytes);
    c4.openShareMode = static_cast<char>(shareMode);
    tessaly::Index4file* i = openRaw(path);
    c4.openShareMode = tessaly::share4exclusive;
    if (i == nullptr) return nullptr;
    for (tessaly::Link4* l = tessaly::l4first(&i->tags); l != nullptr; l = tessaly::l4next(&i->tags, l)) {
      tessaly::tfile4fromLink(l)->padByte = ' ';
    }
    return i;
  }
  std::vector<Seen> seeAll(tessaly::Index4file* i) {
    std::vector<Seen> all;
    for (tessaly::Link4* l = tessaly::l4first(&i->tags); l != nullptr; l = tessaly::l4next(&i->tags, l)) {
      all.push_back(seeTag(tessaly::tfile4fromLink(l)));
    }
    return all;
  }
  // Every entry is found again by its key and record number.
  void seekEach(tessaly::Index4file* i, const std::vector<Seen>& all) {
    int k = 0;
    for (tessaly::Link4* l = tessaly::l4first(&i->tags); l != nullptr; l = tessaly::l4next(&i->tags, l), k++) {
      tessaly::Tag4file* t = tessaly::tfile4fromLink(l);
      for (const auto& [key, rec] : all[static_cast<std::size_t>(k)].forward) {
        ASSERT_EQ(tessaly::tfile4findEntry(t, reinterpret_cast<const unsigned char*>(key.data()), rec, 0), 0)
            << t->alias << " " << rec;
      }
    }
  }
  void expectNoReports() {
    for (const testing_support::HookLine& line : testing_support::hookLines()) {
      ADD_FAILURE() << line.code << " " << line.extended << " " << line.desc1 << " " << line.desc3;
    }
    testing_support::clearHook();
  }
};

// The leaves of the first tag (header at 1024) of a file, in key order.
std::vector<std::uint32_t> leavesOf(const std::string& b) {
  std::uint32_t node = tessaly::load32le(b.data() + 1024);
  while (!cdx::attrIsLeaf(tessaly::load16le(b.data() + node))) {
    node = tessaly::load32be(b.data() + node + 12 + damage::keyLen + 4);
  }
  std::vector<std::uint32_t> leaves;
  for (; node != cdx::noBlock; node = tessaly::load32le(b.data() + node + cdx::nRight)) leaves.push_back(node);
  return leaves;
}

// A file whose one tag FEW holds `n` keys in its root leaf.
std::string smallIndex(tessaly::Code4* c4, const std::string& path, int n) {
  cdx_builder::FileShape f;
  f.tags = {cdx_builder::TagDef{"FEW", "K", damage::keyLen}};
  testing_support::writeFile(path, cdx_builder::build(f));
  tessaly::Index4file* i = tessaly::index4openFile(c4, nullptr, path.c_str(), nullptr);
  if (i == nullptr) return std::string();
  tessaly::Tag4file* t = tessaly::tfile4fromLink(tessaly::l4first(&i->tags));
  t->padByte = ' ';
  for (int k = 0; k < n; k++) {
    std::string key(damage::keyLen, ' ');
    key.replace(0, 4, std::to_string(1000 + 7 * k));
    tessaly::t4add(t, reinterpret_cast<const unsigned char*>(key.data()), static_cast<std::uint32_t>(k + 1), 0);
  }
  tessaly::index4close(i);
  return testing_support::readFile(path);
}

TEST_F(NodeAttribute, LeavesWithTheThirdBitReadAsOurs) {
  const std::string tree = damage::validIndex(&c4, dir.file("T.CDX"));
  const std::string small = smallIndex(&c4, dir.file("S.CDX"), 20);
  ASSERT_FALSE(tree.empty());
  ASSERT_FALSE(small.empty());
  ASSERT_GT(leavesOf(tree).size(), 2u) << "the tag needs leaves under a branch";
  ASSERT_EQ(leavesOf(small).size(), 1u);
  struct Case {
    const char* what;
    const std::string* valid;
    std::function<void(std::string&)> mark;
  };
  const std::vector<Case> cases = {
      {"6 on every leaf under a branch", &tree,
       [](std::string& b) {
         for (std::uint32_t leaf : leavesOf(b)) put16(b, leaf, 6);
       }},
      {"7 on a root leaf and on the directory's", &small,
       [](std::string& b) {
         put16(b, leavesOf(b)[0], 7);
         put16(b, tessaly::load32le(b.data()), 7);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string marked = *c.valid;
    c.mark(marked);
    ASSERT_NE(marked, *c.valid);
    // What a reader sees of the file as we wrote it.
    tessaly::Index4file* plain = openBytes(*c.valid, tessaly::share4exclusive);
    ASSERT_NE(plain, nullptr);
    const std::vector<Seen> want = seeAll(plain);
    close(plain);
    ASSERT_FALSE(want[0].forward.empty());
    for (int mode : {tessaly::share4exclusive, tessaly::share4denyNone}) {
      SCOPED_TRACE(mode);
      tessaly::Index4file* i = openBytes(marked, mode);
      ASSERT_NE(i, nullptr);
      const std::vector<Seen> got = seeAll(i);
      EXPECT_TRUE(got == want);
      for (const Seen& s : got) EXPECT_TRUE(s.forward == s.backward && s.forward.size() == s.leaves.size());
      seekEach(i, got);
      EXPECT_EQ(faults(i), 0);
      close(i);
      expectNoReports();
      EXPECT_EQ(testing_support::readFile(dir.file("N.CDX")), marked) << "reading changed the file";
    }
    // Keys put in (splitting the marked leaves) and taken out again: the
    // tag stays whole at each step and ends with its first entries.
    tessaly::Index4file* i = openBytes(marked, tessaly::share4exclusive);
    ASSERT_NE(i, nullptr);
    tessaly::Tag4file* t = tag(i, 0);
    std::vector<std::string> added;
    for (int k = 0; k < 400; k++) {
      std::string key(damage::keyLen, ' ');
      key.replace(0, 5, std::to_string(10000 + (k * 7919) % 9000));
      added.push_back(key);
      ASSERT_EQ(tessaly::t4add(t, reinterpret_cast<const unsigned char*>(key.data()),
                               static_cast<std::uint32_t>(1000 + k), 0),
                0);
    }
    EXPECT_EQ(faults(i), 0);
    for (int k = 0; k < 400; k++) {
      ASSERT_EQ(tessaly::t4remove(t, reinterpret_cast<const unsigned char*>(added[static_cast<std::size_t>(k)].data()),
                                  static_cast<std::uint32_t>(1000 + k)),
                0);
    }
    EXPECT_EQ(faults(i), 0);
    EXPECT_TRUE(seeTag(t).forward == want[0].forward);
    close(i);
    expectNoReports();
  }
}

// Damage to a node's format is refused at once with the damaged-node code
// by a reader no writer can disturb: one that has the file alone, or one
// that shares it and holds the index lock (as the checks do). Such a
// reader never takes it for a node another process is writing, retried
// and waited on until it turns into the codes of a tag or a sibling that
// keeps changing.
TEST_F(NodeAttribute, FormatDamageIsRefusedAtOnceByAReaderNoWriterDisturbs) {
  const std::string path = dir.file("D.CDX");
  const std::string valid = damage::validIndex(&c4, path);
  ASSERT_FALSE(valid.empty());
  const std::vector<std::uint32_t> leaves = leavesOf(valid);
  ASSERT_GT(leaves.size(), 2u);
  const std::uint32_t root = tessaly::load32le(valid.data() + 1024);
  // A leaf met by a descent (the first) and one met only by a move along
  // the leaves (the second, for walks forward).
  const std::uint32_t first = leaves[0], second = leaves[1];
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  };
  const std::vector<Case> cases = {
      {"unknown attribute bit on a leaf", [&](std::string& b) { put16(b, first, 0x0A); }},
      {"unknown attribute bit on the next leaf", [&](std::string& b) { put16(b, second, 0x0E); }},
      {"unknown attribute bit on the root", [&](std::string& b) { put16(b, root, 0x11); }},
      {"bit widths of the next leaf", [&](std::string& b) { b[second + cdx::lDupBits] = 3; }},
      {"key bytes of the next leaf overlapping its entries",
       [&](std::string& b) {
         const unsigned infoLen = static_cast<unsigned char>(b[second + cdx::lInfoLen]);
         put16(b, second + cdx::nKeyCount, static_cast<std::uint16_t>((512 - 24) / infoLen));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = valid;
    c.damage(bytes);
    for (bool sharedLocked : {false, true}) {
      SCOPED_TRACE(sharedLocked ? "shared, locked" : "exclusive");
      testing_support::writeFile(path, bytes);
      testing_support::clearHook();
      const damage::Outcome out = damage::exercise(&c4, path, sharedLocked);
      EXPECT_FALSE(out.endless);
      EXPECT_EQ(out.firstError, tessaly::e4index);
      const auto lines = testing_support::hookLines();
      ASSERT_FALSE(lines.empty());
      for (const testing_support::HookLine& line : lines) {
        EXPECT_EQ(line.code, tessaly::e4index);
        EXPECT_EQ(line.extended, tessaly::ext4::indexBlock) << line.desc3;
      }
      EXPECT_EQ(testing_support::readFile(path), bytes);
    }
  }
}

// Visual FoxPro leaves old bytes between a leaf's last entry and its lowest
// key bytes. They are no fault, nothing reads them, and a leaf edited in
// place keeps its entries right.
TEST_F(NodeAttribute, OldBytesInALeafGapAreNoFault) {
  const std::string valid = damage::validIndex(&c4, dir.file("G.CDX"));
  ASSERT_FALSE(valid.empty());
  std::string filled = valid;
  unsigned filledBytes = 0;
  for (std::uint32_t leaf : leavesOf(filled)) {
    const unsigned n = tessaly::load16le(filled.data() + leaf + cdx::nKeyCount);
    const unsigned infoLen = static_cast<unsigned char>(filled[leaf + cdx::lInfoLen]);
    const unsigned gap = tessaly::load16le(filled.data() + leaf + cdx::lFree);
    for (unsigned at = 0; at < gap; at++) filled[leaf + cdx::leafEntries + n * infoLen + at] = static_cast<char>(0xA5 ^ at);
    filledBytes += gap;
  }
  ASSERT_GT(filledBytes, 0u);
  tessaly::Index4file* plain = openBytes(valid, tessaly::share4exclusive);
  ASSERT_NE(plain, nullptr);
  const std::vector<Seen> want = seeAll(plain);
  close(plain);
  tessaly::Index4file* i = openBytes(filled, tessaly::share4exclusive);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(faults(i), 0);
  EXPECT_TRUE(seeAll(i) == want);
  // One key more in every leaf's range, and out again.
  tessaly::Tag4file* t = tag(i, 0);
  const Entries& entries = want[0].forward;
  for (std::size_t k = 0; k < entries.size(); k += 25) {
    ASSERT_EQ(tessaly::t4add(t, reinterpret_cast<const unsigned char*>(entries[k].first.data()),
                             static_cast<std::uint32_t>(5000 + k), 0),
              0);
  }
  EXPECT_EQ(faults(i), 0);
  for (std::size_t k = 0; k < entries.size(); k += 25) {
    ASSERT_EQ(tessaly::t4remove(t, reinterpret_cast<const unsigned char*>(entries[k].first.data()),
                                static_cast<std::uint32_t>(5000 + k)),
              0);
  }
  EXPECT_EQ(faults(i), 0);
  EXPECT_TRUE(seeTag(t) == want[0]);
  close(i);
  expectNoReports();
}

}  // namespace
