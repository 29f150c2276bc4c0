// Keys put into and taken out of a compact leaf in place must leave the very
// bytes a whole rewrite of the leaf's entries leaves: checked against the
// rewrite after every step of long random runs, and on the leaves of whole
// tags after random additions and removals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "format/coding.h"
#include "index/block4.h"
#include "format/cdx4format.h"
#include "index/cdx_builder.h"
#include "index/index_fixture.h"
#include "index/node4.h"
#include "index/tag4edit.h"
#include "record/data4.h"
#include "support/fault_injection.h"
#include "table/table4.h"

namespace {

using cdx_builder::FileShape;
using testing_support::FaultInjection;
using testing_support::FaultOp;
using cdx_builder::TagDef;
using tessaly::Block4;
using tessaly::Tag4file;
using Entry = std::pair<std::string, std::uint32_t>;

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct Config {
  int keyLen;
  unsigned char pad;
  unsigned blockSize;
  bool trailsKept;  // a filtered tag of a 2.6 table: trailing bytes stored
  bool descending;
};

class LeafEditTest : public IndexTest {
 protected:
  Tag4file* makeTag(const Config& cfg) {
    FileShape f;
    f.tags = {TagDef{"T", "K", cfg.keyLen}};
    f.tags[0].descending = cfg.descending;
    if (cfg.trailsKept) f.tags[0].typeCode |= tessaly::cdx::typeFilter;
    if (cfg.blockSize != 512) {
      f.large = true;
      f.blockSize = cfg.blockSize;
      f.multiplier = 512;
    }
    i = openRaw(put("L" + std::to_string(files++) + ".CDX", cdx_builder::build(f)));
    if (i == nullptr) return nullptr;
    Tag4file* t = tag(i, 0);
    t->padByte = static_cast<char>(cfg.pad);
    if (cfg.trailsKept) {
      table.compatibility = 26;
      i->dataFile = &table;
      t->trailsKept = 1;  // as the open sets it for a filtered tag of such a table
    }
    return t;
  }
  Block4* buffer(Tag4file* t) {
    Block4* b = tessaly::node4alloc(t);
    if (b != nullptr) buffers.push_back(b);
    return b;
  }
  // Gives the buffers back and detaches the stand-in table before the file
  // is closed.
  void closeTag() {
    for (Block4* b : buffers) tessaly::node4free(b);
    buffers.clear();
    i->dataFile = nullptr;
    close(i);
  }

  // The general path: every entry taken out whole, the change made, the
  // leaf rewritten. Returns what block4writeLeaf returns (-1: no room for
  // the entries in memory).
  static int rewrite(Block4* b, int p, const std::string* key, std::uint32_t recNo) {
    const int n = tessaly::block4nKeys(b);
    tessaly::Edit4Entries all(b->tag, n + 1);
    if (!all.ok() || tessaly::edit4leafEntries(b, &all) < 0) return -1;
    if (key != nullptr) {
      tessaly::edit4insertAt(&all, p, bytes(*key), recNo);
    } else {
      tessaly::edit4removeAt(&all, p);
    }
    return tessaly::block4writeLeaf(b, tessaly::edit4leafKeys(&all, 0, all.n));
  }
  static std::string image(const Block4* b) {
    return std::string(reinterpret_cast<const char*>(b->data), b->tag->indexFile->blockSize);
  }
  static void setImage(Block4* b, const std::string& bytes) {
    std::memcpy(b->data, bytes.data(), bytes.size());
    b->builtOn = -1;
    b->asWritten = 0;
  }

  tessaly::Index4file* i = nullptr;
  tessaly::Data4file table{};
  std::vector<Block4*> buffers;
  int files = 0;
};

// A leaf stored otherwise than a rewrite stores it (as another program may
// write it): no shared leading bytes, no trailing counts, bytes left in the
// gap and a wrong free count. Empty when the entries do not fit that way.
std::string foreignImage(const std::string& canonical, const std::vector<Entry>& entries, int keyLen,
                         std::mt19937& random) {
  std::string b = canonical;
  const unsigned infoLen = static_cast<unsigned char>(b[23]);
  const std::size_t size = b.size();
  std::size_t pos = size;
  const std::size_t infoEnd = 24 + entries.size() * infoLen;
  if (infoEnd + entries.size() * static_cast<std::size_t>(keyLen) > size) return std::string();
  std::fill(b.begin() + 24, b.end(), '\0');
  for (std::size_t k = 0; k < entries.size(); k++) {
    pos -= static_cast<std::size_t>(keyLen);
    b.replace(pos, static_cast<std::size_t>(keyLen), entries[k].first);
    std::uint64_t info = entries[k].second;  // shared and trailing counts 0
    for (unsigned c = 0; c < infoLen; c++) b[24 + k * infoLen + c] = static_cast<char>(info >> (8 * c));
  }
  for (std::size_t at = infoEnd; at < pos; at++) b[at] = static_cast<char>(random() % 3 == 0 ? 0x5A : 0);
  table_builder::put16(b, 12, 7);
  return b;
}

// Long random runs on one leaf: after every step the leaf edited in place
// equals the leaf rewritten whole, or the edit declined and left the leaf
// as it was for a reason the rewrite shows (no room, wider record numbers,
// a leaf stored otherwise).
TEST_F(LeafEditTest, InPlaceEditsEqualTheRewrite) {
  const Config configs[] = {
      {16, ' ', 512, false, false}, {6, 0, 512, false, false},    {1, ' ', 512, false, false},
      {40, ' ', 512, false, false}, {120, ' ', 1024, false, false}, {24, ' ', 512, true, false},
      {10, ' ', 2048, false, false},
  };
  std::mt19937 random(20261216);
  int inPlace = 0, declined = 0, foreign = 0;
  for (const Config& cfg : configs) {
    SCOPED_TRACE(cfg.keyLen);
    Tag4file* t = makeTag(cfg);
    ASSERT_NE(t, nullptr);
    Block4* fast = buffer(t);
    Block4* general = buffer(t);
    ASSERT_NE(general, nullptr);
    tessaly::store16le(fast->data, tessaly::cdx::attrRoot | tessaly::cdx::attrLeaf);
    tessaly::block4initLeaf(fast, 100);  // narrow record numbers: later ones need wider bits
    ASSERT_EQ(tessaly::block4writeLeaf(fast, tessaly::LeafKeys{nullptr, nullptr, 0}), 0);
    setImage(general, image(fast));
    fast->asWritten = 1;

    std::vector<Entry> model;  // the leaf's entries in order
    bool foreignLeaf = false;  // stored otherwise until the next rewrite
    auto randomKey = [&]() {
      // Few distinct bytes: equal keys, long shared runs, pads inside and
      // at the end.
      std::string k(static_cast<std::size_t>(cfg.keyLen), static_cast<char>(cfg.pad));
      const int used = static_cast<int>(random() % static_cast<unsigned>(cfg.keyLen + 1));
      const int from = random() % 4 == 0 ? used / 2 : 0;
      for (int c = from; c < used; c++) k[static_cast<std::size_t>(c)] = "AB \x01z\xff"[random() % 6];
      return k;
    };
    for (int step = 0; step < 6000; step++) {
      const std::string before = image(general);
      ASSERT_EQ(image(fast), before) << "step " << step;
      // As read from the file now and then.
      if (random() % 5 == 0) fast->asWritten = 0;

      if (!model.empty() && random() % 40 == 0) {
        const std::string other = foreignImage(before, model, cfg.keyLen, random);
        if (!other.empty()) {
          setImage(fast, other);
          setImage(general, other);
          foreignLeaf = true;
          foreign++;
        }
      }
      const std::string start = image(general);
      const bool remove = !model.empty() && (model.size() > 120 || random() % 3 == 0);
      int p;
      std::string key;
      std::uint32_t rec = 0;
      if (remove) {
        p = static_cast<int>(random() % model.size());
      } else {
        key = randomKey();
        rec = 1 + static_cast<std::uint32_t>(random() % (random() % 50 == 0 ? 5000000u : 200u));
        const Entry e{key, rec};
        p = static_cast<int>(std::lower_bound(model.begin(), model.end(), e) - model.begin());
        if (p < static_cast<int>(model.size()) && model[static_cast<std::size_t>(p)] == e) continue;
      }
      if (remove && model.size() == 1) {
        // An emptied leaf is the caller's business, never done in place.
        EXPECT_EQ(tessaly::block4leafRemove(fast, 0), 1);
        EXPECT_EQ(image(fast), start);
        ASSERT_EQ(rewrite(general, 0, nullptr, 0), 0);
        setImage(fast, image(general));
        foreignLeaf = false;
        model.clear();
        continue;
      }
      // The node's key buffer on an entry near the change (where a seek
      // leaves it) or anywhere.
      if (!model.empty() && random() % 4 != 0) {
        const int near = p + static_cast<int>(random() % 3) - 1;
        const int on = random() % 4 == 0 ? static_cast<int>(random() % model.size()) : near;
        if (on >= 0 && on < static_cast<int>(model.size())) tessaly::block4keyAt(fast, on);
      }
      const int rc = remove ? tessaly::block4leafRemove(fast, p) : tessaly::block4leafInsert(fast, p, bytes(key), rec);
      const int whole = rewrite(general, p, remove ? nullptr : &key, rec);
      ASSERT_GE(whole, 0);
      if (rc == 0) {
        inPlace++;
        ASSERT_EQ(whole, 0) << "step " << step;
        ASSERT_EQ(image(fast), image(general)) << "step " << step << (remove ? " remove at " : " insert at ") << p;
        EXPECT_EQ(fast->asWritten, 1);
      } else {
        declined++;
        ASSERT_EQ(rc, 1);
        ASSERT_EQ(image(fast), start) << "step " << step;
        // Only a leaf stored as a rewrite stores it is edited in place; for
        // one such, declining needs a reason.
        const tessaly::LeafLayout l = tessaly::block4layout(fast);
        if (!foreignLeaf) {
          EXPECT_TRUE(whole == 1 || rec > l.recMask || model.empty())
              << "step " << step << (remove ? " remove at " : " insert at ") << p << " of " << model.size();
        }
        if (whole == 1) {
          // Full: the entry is not taken, the leaf stays.
          setImage(general, start);
          continue;
        }
        setImage(fast, image(general));
      }
      foreignLeaf = false;
      if (remove) {
        model.erase(model.begin() + p);
      } else {
        model.insert(model.begin() + p, Entry{key, rec});
      }
    }
    closeTag();
  }
  // Every kind of step came up.
  EXPECT_GT(inPlace, 10000);
  EXPECT_GT(declined, 100);
  EXPECT_GT(foreign, 100);
}

// Every leaf of the tag, in the file, as the rewrite of its entries stores
// it.
void expectLeavesAsRewritten(Tag4file* t, Block4* node, Block4* copy, std::uint32_t block, int depth) {
  ASSERT_LT(depth, 10);
  ASSERT_EQ(tessaly::node4read(node, block, nullptr, -1), 0);
  const int n = tessaly::block4nKeys(node);
  if (!tessaly::block4isLeaf(node)) {
    std::vector<std::uint32_t> children;
    for (int k = 0; k < n; k++) children.push_back(tessaly::block4child(node, k));
    for (std::uint32_t child : children) expectLeavesAsRewritten(t, node, copy, child, depth + 1);
    return;
  }
  const std::uint32_t size = t->indexFile->blockSize;
  std::memcpy(copy->data, node->data, size);
  copy->builtOn = -1;
  tessaly::Edit4Entries all(t, n);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(tessaly::edit4leafEntries(node, &all), 0);
  ASSERT_EQ(tessaly::block4writeLeaf(copy, tessaly::edit4leafKeys(&all, 0, n)), 0);
  EXPECT_EQ(std::memcmp(copy->data, node->data, size), 0) << "leaf at " << block;
}

// Random additions and removals through the tag (splits, emptied leaves,
// record numbers that widen leaves, a descending tag): the leaves the file
// ends with are the ones rewrites would have left.
TEST_F(LeafEditTest, TagLeavesStayAsRewritten) {
  const Config configs[] = {
      {16, ' ', 512, false, false}, {8, 0, 512, false, true}, {30, ' ', 1024, false, false},
      {12, ' ', 512, true, false},
  };
  std::mt19937 random(1216);
  for (const Config& cfg : configs) {
    SCOPED_TRACE(cfg.keyLen);
    Tag4file* t = makeTag(cfg);
    ASSERT_NE(t, nullptr);
    std::vector<Entry> model;
    for (int op = 0; op < 4000; op++) {
      if (!model.empty() && random() % 3 == 0) {
        const std::size_t at = random() % model.size();
        ASSERT_EQ(tessaly::t4remove(t, bytes(model[at].first), model[at].second), 0);
        model.erase(model.begin() + static_cast<long>(at));
        continue;
      }
      std::string k(static_cast<std::size_t>(cfg.keyLen), static_cast<char>(cfg.pad));
      const int used = static_cast<int>(random() % static_cast<unsigned>(cfg.keyLen + 1));
      for (int c = 0; c < used; c++) k[static_cast<std::size_t>(c)] = "AB \x01"[random() % 4];
      const std::uint32_t rec = 1 + static_cast<std::uint32_t>(random() % (op < 2000 ? 900u : 300000u));
      const Entry e{k, rec};
      if (std::find(model.begin(), model.end(), e) != model.end()) continue;
      ASSERT_EQ(tessaly::t4add(t, bytes(k), rec, 0), 0);
      model.push_back(e);
    }
    ASSERT_EQ(faults(i), 0);
    ASSERT_EQ(tessaly::index4flush(i), 0);
    Block4* node = buffer(t);
    Block4* copy = buffer(t);
    ASSERT_NE(copy, nullptr);
    expectLeavesAsRewritten(t, node, copy, tessaly::node4root(t), 0);
    closeTag();
  }
}

// Every entry of the tag in key order.
std::vector<Entry> entriesOf(Tag4file* t) {
  std::vector<Entry> out;
  EXPECT_EQ(tessaly::tfile4first(t), 0);
  for (const unsigned char* k = tessaly::tfile4key(t); k != nullptr; k = tessaly::tfile4key(t)) {
    out.emplace_back(std::string(reinterpret_cast<const char*>(k), static_cast<std::size_t>(t->header.keyLen)),
                     static_cast<std::uint32_t>(tessaly::tfile4record(t)));
    if (tessaly::tfile4move(t, 1) == 0) break;
  }
  return out;
}

// A key change whose read or write fails part way (in its search, or where
// it writes out an older node to make room) leaves the tag as it was, with
// the changes made before it still pending and nothing lost: most changes
// are edited in place and keep no copies of the pending nodes.
TEST_F(LeafEditTest, FailedChangesKeepThePendingOnes) {
  Tag4file* t = makeTag(Config{16, ' ', 512, false, false});
  ASSERT_NE(t, nullptr);
  std::mt19937 random(77);
  auto randomKey = [&]() {
    std::string k(16, ' ');
    for (int c = 0; c < 10; c++) k[static_cast<std::size_t>(c)] = static_cast<char>('A' + random() % 20);
    return k;
  };
  std::vector<Entry> model;
  for (std::uint32_t rec = 1; rec <= 3000; rec++) {
    const std::string k = randomKey();
    ASSERT_EQ(tessaly::t4add(t, bytes(k), rec, 0), 0);
    model.emplace_back(k, rec);
  }
  ASSERT_EQ(tessaly::index4flush(i), 0);
  std::sort(model.begin(), model.end());
  int failed = 0;
  for (int round = 0; round < 300; round++) {
    const bool remove = random() % 2 == 0;
    const std::size_t at = random() % model.size();
    const Entry added{randomKey(), static_cast<std::uint32_t>(4000 + round)};
    int rc;
    {
      FaultInjection faults({FaultOp::read, FaultOp::write});
      faults.failAt(1 + static_cast<long>(random() % 4));
      rc = remove ? tessaly::t4remove(t, bytes(model[at].first), model[at].second)
                  : tessaly::t4add(t, bytes(added.first), added.second, 0);
    }
    if (rc < 0) {
      failed++;
      c4.currentError = 0;
    } else {
      ASSERT_EQ(rc, 0);
      if (remove) {
        model.erase(model.begin() + static_cast<long>(at));
      } else {
        model.insert(std::lower_bound(model.begin(), model.end(), added), added);
      }
    }
    if (round % 25 == 0) {
      ASSERT_EQ(entriesOf(t), model) << "round " << round;
    }
  }
  EXPECT_GT(failed, 30);
  ASSERT_EQ(entriesOf(t), model);
  ASSERT_EQ(faults(i), 0);
  ASSERT_EQ(tessaly::index4flush(i), 0);
  // And the file holds them after a fresh open.
  const std::string path = i->file.name;
  closeTag();
  i = openRaw(path);
  ASSERT_NE(i, nullptr);
  t = tag(i, 0);
  t->padByte = ' ';
  EXPECT_EQ(entriesOf(t), model);
  EXPECT_EQ(faults(i), 0);
}

}  // namespace
