// Damaged nodes give -310 through the error path; reading them never loops,
// crashes or reads outside a node (the sanitizer builds check the last).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "format/coding.h"
#include "index/damage.h"
#include "index/index_fixture.h"

namespace {

using table_builder::put16;
using table_builder::put32;
using table_builder::put32be;

// The nodes of the valid index, found by walking its first tag's tree.
struct Layout {
  std::uint32_t root = 0, firstLeaf = 0, secondLeaf = 0;
};

Layout layoutOf(const std::string& b) {
  Layout l;
  // The tag "KEYS" has its header at 1024 (the builder's order).
  l.root = tessaly::load32le(b.data() + 1024);
  std::uint32_t node = l.root;
  while (tessaly::load16le(b.data() + node) < 2) {
    const int keyLen = damage::keyLen;
    node = tessaly::load32be(b.data() + node + 12 + keyLen + 4);  // child of entry 0
  }
  l.firstLeaf = node;
  l.secondLeaf = tessaly::load32le(b.data() + node + 8);
  return l;
}

TEST_F(IndexTest, DamagedNodesAreRefused) {
  const std::string path = dir.file("D.CDX");
  const std::string valid = damage::validIndex(&c4, path);
  ASSERT_FALSE(valid.empty());
  ASSERT_EQ(c4.currentError, 0);
  const Layout at = layoutOf(valid);
  ASSERT_LT(tessaly::load16le(valid.data() + at.root), 2) << "the tag needs a branch root";
  const damage::Outcome sound = damage::exercise(&c4, path);
  EXPECT_EQ(sound.firstError, 0);

  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  };
  const std::vector<Case> cases = {
      {"branch count beyond the node", [&](std::string& b) { put16(b, at.root + 2, 500); }},
      {"leaf count beyond the node", [&](std::string& b) { put16(b, at.firstLeaf + 2, 400); }},
      {"child pointer beyond the file",
       [&](std::string& b) { put32be(b, at.root + 12 + damage::keyLen + 4, 0x7FFFFF00u); }},
      {"child pointer into a header", [&](std::string& b) { put32be(b, at.root + 12 + damage::keyLen + 4, 1024); }},
      {"child pointer back to the root",
       [&](std::string& b) { put32be(b, at.root + 12 + damage::keyLen + 4, at.root); }},
      // The failed read of the first leaf leaves an emptied buffer behind,
      // which a child pointer of no block must not find.
      {"child pointer of no block after a failed read",
       [&](std::string& b) {
         put16(b, at.firstLeaf + 2, 400);
         const unsigned last = tessaly::load16le(b.data() + at.root + 2) - 1u;
         put32be(b, at.root + 12 + last * (damage::keyLen + 8) + damage::keyLen + 4, 0xFFFFFFFFu);
       }},
      {"sibling chain back to itself", [&](std::string& b) { put32(b, at.secondLeaf + 8, at.firstLeaf); }},
      {"sibling pointing at itself", [&](std::string& b) { put32(b, at.firstLeaf + 8, at.firstLeaf); }},
      {"record-number bits wider than 32", [&](std::string& b) { b[at.firstLeaf + 20] = 40; }},
      {"bit widths that do not make whole bytes", [&](std::string& b) { b[at.firstLeaf + 21] = 3; }},
      {"counts larger than the key",
       [&](std::string& b) { b[at.firstLeaf + 24 + static_cast<unsigned char>(b[at.firstLeaf + 23]) - 1] = '\xFF'; }},
      {"counts of a later entry larger than the key",
       [&](std::string& b) {
         const unsigned infoLen = static_cast<unsigned char>(b[at.firstLeaf + 23]);
         b[at.firstLeaf + 24 + 6 * infoLen - 1] = '\xFF';
       }},
      {"key bytes overlapping the entries",
       [&](std::string& b) {
         const unsigned infoLen = static_cast<unsigned char>(b[at.firstLeaf + 23]);
         put16(b, at.firstLeaf + 2, static_cast<std::uint16_t>((512 - 24) / infoLen));
       }},
      {"node attribute out of range", [&](std::string& b) { put16(b, at.firstLeaf, 9); }},
      {"empty leaf inside the tree", [&](std::string& b) { put16(b, at.secondLeaf + 2, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = valid;
    c.damage(bytes);
    testing_support::writeFile(path, bytes);
    testing_support::clearHook();
    const damage::Outcome out = damage::exercise(&c4, path);
    EXPECT_FALSE(out.endless);
    EXPECT_EQ(out.firstError, tessaly::e4index);
    ASSERT_FALSE(testing_support::hookLines().empty());
    EXPECT_EQ(testing_support::hookLines()[0].code, tessaly::e4index);
    // Reading changes nothing on disk.
    EXPECT_EQ(testing_support::readFile(path), bytes);
  }
}

// A move that fails on reading the next leaf leaves no position behind:
// the leaf's buffer then holds the refused node, and a seek that took it
// for the root leaf read entries beyond the key (found by cdx_fuzz). The
// tag is one root leaf whose right sibling is a leaf counting more entries
// than a node holds.
TEST_F(IndexTest, AFailedMoveLeavesNoPosition) {
  cdx_builder::FileShape f;
  f.tags = {cdx_builder::TagDef{"A", "NAME", 10}};
  for (std::uint32_t rec = 1; rec <= 5; rec++) {
    f.tags[0].keys.emplace_back("KEY" + std::to_string(rec) + std::string(6, ' '), rec);
  }
  std::string bytes = cdx_builder::build(f);
  const std::size_t root = bytes.size() - 512;
  ASSERT_EQ(tessaly::load32le(bytes.data() + 1024), root);
  std::string junk(512, '\xFF');
  put16(junk, 0, 2);  // a leaf...
  put16(junk, 2, 400);  // ...of more entries than fit
  put32(bytes, root + 8, static_cast<std::uint32_t>(bytes.size()));
  bytes += junk;
  tessaly::Index4file* i = openRaw(put("M.CDX", bytes));
  ASSERT_NE(i, nullptr);
  tessaly::Tag4file* t = tag(i, 0);
  t->padByte = ' ';
  ASSERT_EQ(tessaly::tfile4first(t), 0);
  EXPECT_LT(tessaly::tfile4move(t, 10), 0);
  EXPECT_EQ(c4.currentError, tessaly::e4index);
  c4.currentError = 0;
  EXPECT_FALSE(tessaly::tfile4positioned(t));
  std::string key = "KEY3" + std::string(6, ' ');
  EXPECT_EQ(tessaly::tfile4find(t, reinterpret_cast<const unsigned char*>(key.data()), 10, tessaly::tfile4order(t)), 0);
  EXPECT_EQ(tessaly::tfile4record(t), 3);
}

// The node fuzzer's saved inputs, replayed as the fuzzer does: the first
// byte picks the block of the valid index, the rest is written over it.
// Each once crashed or read outside a node; now the damage is refused.
TEST_F(IndexTest, FuzzerSavedInputsAreRefused) {
  const std::string corpus = testing_support::fixturesDir() + "/../../fuzz/index_corpus/";
  const std::string path = dir.file("F.CDX");
  const std::string valid = damage::validIndex(&c4, path);
  ASSERT_FALSE(valid.empty());
  for (const char* name : {"key-length-past-seek-key", "child-pointer-of-no-block"}) {
    SCOPED_TRACE(name);
    const std::string input = testing_support::readFile(corpus + name);
    ASSERT_GE(input.size(), 2u) << "saved input missing";
    std::string bytes = valid;
    const std::size_t block = static_cast<unsigned char>(input[0]) % (valid.size() / 512);
    const std::size_t n = std::min<std::size_t>(input.size() - 1, 512);
    bytes.replace(block * 512, n, input, 1, n);
    ASSERT_NE(bytes, valid);
    testing_support::writeFile(path, bytes);
    testing_support::clearHook();
    c4.currentError = 0;
    const damage::Outcome out = damage::exercise(&c4, path);
    EXPECT_FALSE(out.endless);
    EXPECT_EQ(out.firstError, tessaly::e4index);
    ASSERT_FALSE(testing_support::hookLines().empty());
    EXPECT_EQ(testing_support::hookLines()[0].code, tessaly::e4index);
    EXPECT_EQ(testing_support::readFile(path), bytes);
  }
}

}  // namespace
