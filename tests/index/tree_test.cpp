// Walking, seeking, adding and removing keys of one tag, on raw key bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "format/coding.h"
#include "index/block4.h"
#include "index/cdx_builder.h"
#include "index/index_fixture.h"
#include "index/node4.h"
#include "file/cache4.h"
#include "start/start4.h"

namespace {

using cdx_builder::FileShape;
using cdx_builder::TagDef;
using tessaly::Tag4file;
using Entry = std::pair<std::string, std::uint32_t>;

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Every entry of the tag in physical (ascending) order, or backwards.
std::vector<Entry> walk(Tag4file* t, bool backward) {
  std::vector<Entry> out;
  const bool descending = t->header.descending != 0;
  // A descending tag's first key in its own order is the physically last.
  EXPECT_EQ((backward == descending) ? tessaly::tfile4first(t) : tessaly::tfile4last(t), 0);
  if (tessaly::tfile4atEnd(t)) return out;
  for (;;) {
    const unsigned char* k = tessaly::tfile4key(t);
    if (k == nullptr) break;
    out.emplace_back(std::string(reinterpret_cast<const char*>(k), static_cast<std::size_t>(t->header.keyLen)),
                     static_cast<std::uint32_t>(tessaly::tfile4record(t)));
    if (tessaly::tfile4move(t, backward ? -1 : 1) == 0) break;
  }
  return out;
}

class TreeTest : public IndexTest {
 protected:
  // One tag of key length `keyLen` and pad byte `pad`, in a fresh file.
  Tag4file* makeTag(int keyLen, unsigned char pad, unsigned blockSize = 512, bool descending = false) {
    FileShape f;
    f.tags = {TagDef{"T", "K", keyLen}};
    f.tags[0].descending = descending;
    if (blockSize != 512) {
      f.large = true;
      f.blockSize = blockSize;
      f.multiplier = 512;
    }
    i = openRaw(put("T" + std::to_string(files++) + ".CDX", cdx_builder::build(f)));
    if (i == nullptr) return nullptr;
    Tag4file* t = tag(i, 0);
    t->padByte = pad;
    return t;
  }
  void add(Tag4file* t, const std::string& key, std::uint32_t rec, int code = 0, int expect = 0) {
    ASSERT_EQ(tessaly::t4add(t, bytes(key), rec, code), expect) << key << " " << rec;
  }
  // The root leaf's image as the file holds it after a flush.
  std::string rootImage(Tag4file* t) {
    EXPECT_EQ(tessaly::index4flush(i), 0);
    const std::string file = testing_support::readFile(i->file.name);
    const std::uint32_t root = tessaly::node4root(t);
    return file.substr(static_cast<std::size_t>(root) * i->multiplier, i->blockSize);
  }

  tessaly::Index4file* i = nullptr;
  int files = 0;
};

TEST_F(TreeTest, LeafStoresOnlyWhatDiffersFromTheKeyBefore) {
  Tag4file* t = makeTag(4, ' ');
  ASSERT_NE(t, nullptr);
  add(t, "AB  ", 1);
  add(t, "ABC ", 2);
  add(t, "    ", 3);  // only pad bytes: nothing stored
  const std::string leaf = rootImage(t);
  tessaly::Block4 view{};
  view.tag = t;
  view.data = reinterpret_cast<unsigned char*>(const_cast<char*>(leaf.data()));
  const tessaly::LeafLayout l = tessaly::block4layout(&view);
  // In key order: "    " (d 0, t 4), "AB  " (d 0, t 2), "ABC " (d 2, t 1).
  const tessaly::LeafEntry e0 = tessaly::block4entry(&view, l, 0);
  const tessaly::LeafEntry e1 = tessaly::block4entry(&view, l, 1);
  const tessaly::LeafEntry e2 = tessaly::block4entry(&view, l, 2);
  EXPECT_EQ(e0.recNo, 3u);
  EXPECT_EQ(e0.dup, 0);
  EXPECT_EQ(e0.trail, 4);
  EXPECT_EQ(e1.dup, 0);
  EXPECT_EQ(e1.trail, 2);
  EXPECT_EQ(e2.dup, 2);
  EXPECT_EQ(e2.trail, 1);
  EXPECT_EQ(leaf.substr(512 - 3), "CAB");
  EXPECT_EQ(tessaly::load16le(leaf.data() + 12), 512 - 24 - 3 * l.infoLen - 3);
  EXPECT_EQ(faults(i), 0);
}

TEST_F(TreeTest, LargeRecordNumberWidensTheLeaf) {
  Tag4file* t = makeTag(3, ' ');
  ASSERT_NE(t, nullptr);
  add(t, "A  ", 7);
  std::string leaf = rootImage(t);
  EXPECT_EQ(leaf[20], 12);  // record-number bits
  const int infoLen = leaf[23];
  add(t, "B  ", 5000);
  leaf = rootImage(t);
  EXPECT_EQ(leaf[20], 20);
  EXPECT_EQ(leaf[23], infoLen + 1);
  EXPECT_EQ(tessaly::load32le(leaf.data() + 14), 0xFFFFFu);
  EXPECT_EQ(walk(t, false), (std::vector<Entry>{{"A  ", 7}, {"B  ", 5000}}));
  EXPECT_EQ(faults(i), 0);
}

TEST_F(TreeTest, EmptyTagPositionsOnItsEmptyRoot) {
  Tag4file* t = makeTag(10, ' ');
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tessaly::tfile4record(t), -2);
  EXPECT_FALSE(tessaly::tfile4atEnd(t));
  EXPECT_EQ(tessaly::tfile4first(t), 0);
  EXPECT_EQ(tessaly::tfile4record(t), 0);
  EXPECT_TRUE(tessaly::tfile4atEnd(t));
  EXPECT_EQ(tessaly::tfile4key(t), nullptr);
}

TEST_F(TreeTest, MovingStopsAtBothEnds) {
  Tag4file* t = makeTag(4, ' ');
  ASSERT_NE(t, nullptr);
  for (std::uint32_t r = 1; r <= 5; r++) add(t, std::string(1, static_cast<char>('A' + r)) + "   ", r);
  ASSERT_EQ(tessaly::tfile4last(t), 0);
  EXPECT_EQ(tessaly::tfile4move(t, 1), 0);
  EXPECT_EQ(tessaly::tfile4record(t), 5);
  ASSERT_EQ(tessaly::tfile4first(t), 0);
  ASSERT_EQ(tessaly::tfile4move(t, 1), 1);
  EXPECT_EQ(tessaly::tfile4move(t, -3), -1);
  EXPECT_EQ(tessaly::tfile4record(t), 1);
}

TEST_F(TreeTest, FindEntryAmongEqualKeys) {
  Tag4file* t = makeTag(4, ' ');
  ASSERT_NE(t, nullptr);
  add(t, "KEY ", 12);
  add(t, "KEY ", 4);
  add(t, "KEY ", 9);
  add(t, "LAST", 1);
  add(t, "A   ", 30);
  struct Case {
    std::uint32_t rec;
    int inserting;
    int result;
    long onRecord;
  };
  for (const Case& c : {Case{9, 0, 0, 9}, Case{10, 0, 1, 12}, Case{13, 0, 1, 1}, Case{9, 1, 1, 9}, Case{3, 0, 1, 4}}) {
    SCOPED_TRACE(c.rec);
    EXPECT_EQ(tessaly::tfile4findEntry(t, bytes("KEY "), c.rec, c.inserting), c.result);
    EXPECT_EQ(tessaly::tfile4record(t), c.onRecord);
  }
  EXPECT_EQ(tessaly::tfile4findEntry(t, bytes("KEX "), 1, 0), 2);
  EXPECT_EQ(tessaly::tfile4record(t), 4);
}

TEST_F(TreeTest, SeekFindsTheFirstKeyBeginningWithTheBytes) {
  Tag4file* t = makeTag(6, ' ');
  ASSERT_NE(t, nullptr);
  const std::vector<std::string> keys = {"ABC   ", "ABD   ", "ABDA  ", "B     ", "BA    "};
  for (std::size_t k = 0; k < keys.size(); k++) add(t, keys[k], static_cast<std::uint32_t>(k + 1));
  unsigned char key[8];
  struct Case {
    const char* seek;
    int length;
    int result;
    long onRecord;
  };
  for (const Case& c : {Case{"ABD", 3, 0, 2}, Case{"AB", 2, 0, 1}, Case{"ABCZ", 4, 2, 2}, Case{"B     ", 6, 0, 4},
                        Case{"C", 1, 2, -1}, Case{"", 0, 0, 1}}) {
    SCOPED_TRACE(c.seek);
    std::memcpy(key, c.seek, std::strlen(c.seek));
    EXPECT_EQ(tessaly::tfile4find(t, key, c.length, tessaly::tfile4order(t)), c.result);
    EXPECT_EQ(tessaly::tfile4record(t), c.onRecord);
  }
}

TEST_F(TreeTest, DescendingTagReadsBackwards) {
  Tag4file* t = makeTag(4, 0, 512, true);
  ASSERT_NE(t, nullptr);
  const char* keys[] = {"AA\0\0", "AB\0\0", "AB\0\0", "B\0\0\0"};
  for (std::uint32_t r = 0; r < 4; r++) add(t, std::string(keys[r], 4), r + 1);
  ASSERT_EQ(tessaly::tfile4first(t), 0);
  EXPECT_EQ(tessaly::tfile4record(t), 4);  // the greatest key comes first
  unsigned char key[4] = {'A', 'B', 0, 0};
  // The last key (in byte order) that begins with the bytes: AB, record 3.
  EXPECT_EQ(tessaly::tfile4find(t, key, 2, tessaly::tfile4order(t)), 0);
  EXPECT_EQ(tessaly::tfile4record(t), 3);
  EXPECT_EQ(key[1], 'B');  // the caller's bytes are given back unchanged
  // Read in ascending order, the first key that begins with them: AB, record 2.
  EXPECT_EQ(tessaly::tfile4find(t, key, 2, tessaly::Order4::ascending), 0);
  EXPECT_EQ(tessaly::tfile4record(t), 2);
  EXPECT_EQ(tessaly::tfile4order(t), tessaly::Order4::descending);
  unsigned char missing[1] = {'A' + 10};
  EXPECT_EQ(tessaly::tfile4find(t, missing, 1, tessaly::tfile4order(t)), 2);
  EXPECT_EQ(tessaly::tfile4record(t), 4);
  unsigned char before[1] = {'0'};
  EXPECT_EQ(tessaly::tfile4find(t, before, 1, tessaly::tfile4order(t)), 3);
}

TEST_F(TreeTest, UniqueCodes) {
  struct Case {
    int code;
    int result;
  };
  for (const Case& c : {Case{25, 25}, Case{20, 20}, Case{15, 20}, Case{-340, -340}, Case{-360, -340}}) {
    SCOPED_TRACE(c.code);
    Tag4file* t = makeTag(4, ' ');
    ASSERT_NE(t, nullptr);
    add(t, "SAME", 5);
    testing_support::clearHook();
    EXPECT_EQ(tessaly::t4add(t, bytes("SAME"), 2, c.code), c.result);
    if (c.result < 0) {
      EXPECT_EQ(lastExtended(), 90383);
      c4.currentError = 0;
    } else {
      EXPECT_TRUE(testing_support::hookLines().empty());
    }
    EXPECT_EQ(walk(t, false), (std::vector<Entry>{{"SAME", 5}}));
  }
  Tag4file* t = makeTag(4, ' ');
  add(t, "SAME", 5);
  add(t, "SAME", 2);
  add(t, "SAME", 9);
  EXPECT_EQ(walk(t, false), (std::vector<Entry>{{"SAME", 2}, {"SAME", 5}, {"SAME", 9}}));
}

TEST_F(TreeTest, RemovingKeys) {
  Tag4file* t = makeTag(4, ' ');
  ASSERT_NE(t, nullptr);
  add(t, "ONE ", 1);
  add(t, "TWO ", 2);
  EXPECT_EQ(tessaly::t4remove(t, bytes("ONE "), 2), 5);
  EXPECT_EQ(tessaly::t4remove(t, bytes("NONE"), 1), 5);
  EXPECT_EQ(tessaly::t4remove(t, bytes("TWO "), 2), 0);
  EXPECT_EQ(tessaly::t4remove(t, bytes("ONE "), 1), 0);
  EXPECT_EQ(tessaly::tfile4first(t), 0);
  EXPECT_TRUE(tessaly::tfile4atEnd(t));
  const std::string leaf = rootImage(t);
  EXPECT_EQ(tessaly::load16le(leaf.data()), 3);
  EXPECT_EQ(leaf.substr(24), std::string(512 - 24, '\0'));
  EXPECT_EQ(faults(i), 0);
}

TEST_F(TreeTest, EmptiedNodeGoesToTheFreeListAndIsReused) {
  Tag4file* t = makeTag(100, ' ');
  ASSERT_NE(t, nullptr);
  // Keys of 100 distinct bytes: four to a leaf.
  auto key = [](int n) { return std::string(100, static_cast<char>('A' + n)); };
  for (int n = 0; n < 12; n++) add(t, key(n), static_cast<std::uint32_t>(n + 1));
  ASSERT_EQ(faults(i), 0);
  // Take out one leaf's keys: its block goes on the free list.
  ASSERT_EQ(tessaly::tfile4first(t), 0);
  tessaly::Block4* first = tessaly::node4current(t);
  const std::uint32_t freed = first->fileBlock;
  const int inFirst = tessaly::block4nKeys(first);
  for (int n = 0; n < inFirst; n++) ASSERT_EQ(tessaly::t4remove(t, bytes(key(n)), static_cast<std::uint32_t>(n + 1)), 0);
  EXPECT_EQ(i->directory.freeList, freed);
  EXPECT_EQ(faults(i), 0);
  // The next split takes that block again instead of growing the file.
  const std::uint32_t end = i->endPointer;
  int n = 12;
  while (i->directory.freeList != 0) {
    add(t, key(n), static_cast<std::uint32_t>(n + 1));
    n++;
  }
  EXPECT_EQ(i->endPointer, end);
  EXPECT_EQ(faults(i), 0);
  EXPECT_EQ(walk(t, false).size(), static_cast<std::size_t>(n - inFirst));
}

// While the block cache serves the index file, the leaf a walk will want
// next is read ahead: at the first key the leaf under the parent's next
// entry, on a move to a sibling the sibling after it. The walk reads the
// same keys.
TEST_F(TreeTest, LeavesAheadAreReadAheadWhileTheCacheRuns) {
  // Read-ahead needs its worker.
  tessaly::code4initUndo(&c4);
  ASSERT_EQ(tessaly::code4init(&c4, nullptr, 6500, 0, 0), 0);
  c4.openShareMode = tessaly::share4exclusive;
  ASSERT_EQ(tessaly::code4optStart(&c4), 0);
  // Nodes of a cache block each, so that no leaf comes with another.
  Tag4file* t = makeTag(100, ' ', tessaly::cache4blockSize(&c4));
  ASSERT_NE(t, nullptr);
  auto key = [](int n) { return std::string(100, static_cast<char>('0' + n)); };
  const int count = 80;  // nine to a node: many leaves
  for (int n = 0; n < count; n++) add(t, key(n), static_cast<std::uint32_t>(n + 1));
  ASSERT_EQ(tessaly::index4flush(i), 0);
  // Nothing of the file cached: every node comes from the disk.
  ASSERT_EQ(tessaly::code4optSuspend(&c4), 0);
  ASSERT_EQ(tessaly::code4optStart(&c4), 0);
  ASSERT_EQ(tessaly::tfile4dropNodes(t), 0);

  const std::uint32_t cacheBlock = tessaly::cache4blockSize(&c4);
  const auto blockStart = [&](std::uint32_t node) {
    return static_cast<std::uint32_t>(tessaly::index4position(i, node)) & ~(cacheBlock - 1);
  };
  ASSERT_EQ(tessaly::tfile4first(t), 0);
  tessaly::Block4* leaf = tessaly::node4current(t);
  tessaly::Block4* parent = tessaly::node4parent(t, leaf);
  ASSERT_NE(parent, nullptr);
  ASSERT_EQ(i->file.readAheadUsed, 1);
  EXPECT_EQ(i->file.readAheadPos, blockStart(tessaly::block4child(parent, parent->keyOn + 1)));

  int aheadOfTheCache = 0;
  std::vector<std::string> walked;
  for (;;) {
    const std::uint32_t before = tessaly::node4current(t)->fileBlock;
    walked.emplace_back(reinterpret_cast<const char*>(tessaly::tfile4key(t)), 100);
    if (tessaly::tfile4move(t, 1) == 0) break;
    leaf = tessaly::node4current(t);
    const std::uint32_t right = tessaly::block4right(leaf);
    if (leaf->fileBlock == before || !tessaly::index4nodeInFile(i, right)) continue;
    if (tessaly::cache4holds(&i->file, blockStart(right))) continue;
    EXPECT_EQ(i->file.readAheadPos, blockStart(right)) << "leaf " << leaf->fileBlock;
    aheadOfTheCache++;
  }
  EXPECT_GT(aheadOfTheCache, 0);
  ASSERT_EQ(walked.size(), static_cast<std::size_t>(count));
  for (int n = 0; n < count; n++) EXPECT_EQ(walked[static_cast<std::size_t>(n)], key(n));
  EXPECT_EQ(faults(i), 0);
}

TEST_F(TreeTest, FreeListIntoAHeaderIsRefused) {
  Tag4file* t = makeTag(100, ' ');
  ASSERT_NE(t, nullptr);
  i->directory.freeList = 1024;  // as a damaged directory header would say
  auto key = [](int n) { return std::string(100, static_cast<char>('A' + n)); };
  int rc = 0;
  for (int n = 0; n < 8 && rc == 0; n++) rc = tessaly::t4add(t, bytes(key(n)), static_cast<std::uint32_t>(n + 1), 0);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(lastCode(), tessaly::e4index);
  EXPECT_EQ(lastExtended(), 80081);
  c4.currentError = 0;
  const std::string header = testing_support::readFile(i->file.name).substr(1024, 1024);
  EXPECT_EQ(tessaly::load16le(header.data() + 12), 100);  // the header was not overwritten
}

// A split that fails halfway (its second block cannot be had) leaves the
// tag as it was, in memory and on disk.
TEST_F(TreeTest, FailedSplitLeavesTheTagAsItWas) {
  Tag4file* t = makeTag(100, ' ');
  ASSERT_NE(t, nullptr);
  auto key = [](int n) { return std::string(100, static_cast<char>('A' + n)); };
  for (int n = 0; n < 4; n++) add(t, key(n), static_cast<std::uint32_t>(n + 1));
  const std::string path = i->file.name;
  close(i);
  // A free block whose link points into a header: the leaf split takes the
  // block, the new root then meets the damaged link.
  std::string image = testing_support::readFile(path);
  const std::uint32_t freeBlock = static_cast<std::uint32_t>(image.size());
  std::string block(512, '\0');
  table_builder::put32(block, 0, 1024);
  image += block;
  table_builder::put32(image, 4, freeBlock);
  testing_support::writeFile(path, image);
  i = openRaw(path);
  ASSERT_NE(i, nullptr);
  t = tag(i, 0);
  t->padByte = ' ';
  EXPECT_LT(tessaly::t4add(t, bytes(key(4)), 5, 0), 0);
  EXPECT_EQ(lastCode(), tessaly::e4index);
  c4.currentError = 0;
  EXPECT_EQ(i->directory.freeList, freeBlock);
  EXPECT_EQ(walk(t, false).size(), 4u);
  tessaly::Verify4 v;
  EXPECT_EQ(tessaly::index4verifyTag(t, &v), 0);
  close(i);
  const std::string after = testing_support::readFile(path);
  EXPECT_EQ(after.substr(1024), image.substr(1024));
}

// A split whose half cannot take the new key (the key stores more bytes
// beside its new neighbours than the entry it displaces) writes both halves
// without it; the key then goes in again, into a leaf of fewer entries.
TEST_F(TreeTest, KeyLeftOutOfASplitGoesInAgain) {
  Tag4file* t = makeTag(240, ' ');
  ASSERT_NE(t, nullptr);
  auto letters = [](int n) {
    std::string s;
    for (int k = 0; k < n; k++) s += static_cast<char>('a' + k % 25);  // never 'z'
    return s;
  };
  // Stored bytes: all 240 of k1, one of k2 (the rest is pad), 230 of k3.
  const std::string k1 = "A" + letters(239);
  const std::string k2 = "B" + std::string(239, ' ');
  const std::string k3 = "C" + letters(229) + std::string(10, ' ');
  add(t, k1, 1);
  add(t, k2, 2);
  add(t, k3, 3);
  EXPECT_EQ(rootImage(t)[0], 3);  // one leaf, the root, holds them
  // After k1 it shares one byte and stores 239: k1, the key and k2 overflow
  // the left half of the split.
  const std::string key = "A" + std::string(239, 'z');
  add(t, key, 4);
  EXPECT_EQ(walk(t, false), (std::vector<Entry>{{k1, 1}, {key, 4}, {k2, 2}, {k3, 3}}));
  EXPECT_EQ(faults(i), 0);
}

TEST_F(TreeTest, GreatestKeyUpdatesTheRightEdge) {
  Tag4file* t = makeTag(60, ' ');
  ASSERT_NE(t, nullptr);
  // Enough keys for three levels, each added as the new greatest.
  for (std::uint32_t n = 1; n <= 400; n++) {
    char text[16];
    std::snprintf(text, sizeof text, "%06u", n);
    std::string k(text);
    k.resize(60, 'x');
    add(t, k, n);
  }
  EXPECT_GE(tessaly::tfile4first(t), 0);
  EXPECT_GE(t->blocks.nLink, 3u);
  EXPECT_EQ(faults(i), 0);
  EXPECT_EQ(walk(t, false).size(), 400u);
}

// Thousands of random additions and removals against a sorted model: after
// every batch the whole tag is checked and walked both ways.
TEST_F(TreeTest, ModelOfRandomChanges) {
  struct Config {
    int keyLen;
    unsigned char pad;
    unsigned blockSize;
    bool descending;
    int uniqueCode;
    int shareMode;
  };
  const Config configs[] = {
      {6, ' ', 512, false, 0, 1},   {8, 0, 512, true, 0, 1},      {3, ' ', 512, false, 25, 0},
      {20, ' ', 1024, false, 0, 1}, {1, 0, 512, false, 0, 1},      {40, 0, 512, false, 20, 0},
  };
  std::mt19937 random(20261216);
  for (const Config& cfg : configs) {
    SCOPED_TRACE(cfg.keyLen);
    c4.openShareMode = static_cast<char>(cfg.shareMode);
    Tag4file* t = makeTag(cfg.keyLen, cfg.pad, cfg.blockSize, cfg.descending);
    ASSERT_NE(t, nullptr);
    if (cfg.shareMode == 0) {
      ASSERT_EQ(tessaly::index4lock(i, 1), 0);
    }
    std::set<Entry> model;
    auto randomKey = [&]() {
      // Few distinct bytes: many duplicates, shared leading bytes and pads.
      std::string k(static_cast<std::size_t>(cfg.keyLen), static_cast<char>(cfg.pad));
      const int used = static_cast<int>(random() % static_cast<unsigned>(cfg.keyLen + 1));
      for (int c = 0; c < used; c++) k[static_cast<std::size_t>(c)] = "AB\x01 z\xff"[random() % 6];
      return k;
    };
    for (int batch = 0; batch < 12; batch++) {
      for (int op = 0; op < 250; op++) {
        const bool remove = !model.empty() && random() % 3 == 0;
        if (remove) {
          auto it = model.begin();
          std::advance(it, static_cast<long>(random() % model.size()));
          const Entry e = *it;
          ASSERT_EQ(tessaly::t4remove(t, bytes(e.first), e.second), 0);
          model.erase(it);
        } else {
          const std::string k = randomKey();
          const std::uint32_t rec = 1 + random() % (batch < 6 ? 3000u : 70000u);
          bool keyExists = false;
          for (const Entry& e : model) keyExists = keyExists || e.first == k;
          if (model.count({k, rec}) != 0) continue;
          const int rc = tessaly::t4add(t, bytes(k), rec, cfg.uniqueCode);
          if (cfg.uniqueCode != 0 && keyExists) {
            ASSERT_EQ(rc, cfg.uniqueCode == 25 ? 25 : 20);
          } else {
            ASSERT_EQ(rc, 0);
            model.insert({k, rec});
          }
        }
      }
      const std::vector<Entry> expected(model.begin(), model.end());
      ASSERT_EQ(faults(i), 0) << "batch " << batch;
      ASSERT_EQ(walk(t, false), expected) << "batch " << batch;
      std::vector<Entry> back = walk(t, true);
      std::reverse(back.begin(), back.end());
      ASSERT_EQ(back, expected) << "batch " << batch;
      for (int probe = 0; probe < 20 && !expected.empty(); probe++) {
        const Entry& e = expected[random() % expected.size()];
        ASSERT_EQ(tessaly::tfile4findEntry(t, bytes(e.first), e.second, 0), 0);
      }
      // Seeks of leading bytes land on the first entry not below them,
      // with its whole key.
      for (int probe = 0; probe < 40 && !cfg.descending; probe++) {
        std::string sought = randomKey();
        const int length = static_cast<int>(random() % static_cast<unsigned>(cfg.keyLen + 1));
        const auto at = std::find_if(expected.begin(), expected.end(), [&](const Entry& e) {
          return e.first.compare(0, static_cast<std::size_t>(length), sought, 0, static_cast<std::size_t>(length)) >= 0;
        });
        SCOPED_TRACE(sought.substr(0, static_cast<std::size_t>(length)));
        const int rc =
            tessaly::tfile4find(t, reinterpret_cast<unsigned char*>(sought.data()), length, tessaly::tfile4order(t));
        if (at == expected.end()) {
          ASSERT_EQ(rc, 2);
          continue;
        }
        const bool equal = at->first.compare(0, static_cast<std::size_t>(length), sought, 0,
                                             static_cast<std::size_t>(length)) == 0;
        ASSERT_EQ(rc, equal ? 0 : 2);
        ASSERT_EQ(tessaly::tfile4record(t), static_cast<long>(at->second));
        const unsigned char* k = tessaly::tfile4key(t);
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(k), static_cast<std::size_t>(cfg.keyLen)), at->first);
      }
    }
    // Everything out again: an empty root leaf and every node freed.
    for (const Entry& e : std::vector<Entry>(model.begin(), model.end())) {
      ASSERT_EQ(tessaly::t4remove(t, bytes(e.first), e.second), 0);
    }
    ASSERT_EQ(faults(i), 0);
    EXPECT_TRUE(walk(t, false).empty());
    if (cfg.shareMode == 0) {
      ASSERT_EQ(tessaly::index4unlock(i, 1), 0);
    }
    close(i);
  }
}

}  // namespace
