// The compound indexes of tables Visual FoxPro wrote (tests/data/vfp-real),
// read node by node: opened on their own, with raw keys, since their key
// expressions name fields by the long names their database container holds.
// Their root leaves have attribute 7 and several keep old bytes in their
// gaps; every tag walks both ways, along its leaves and by seek to the
// number of keys it holds, passes the check, and takes keys put in and
// taken out, shared or not.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "format/coding.h"
#include "index/index_fixture.h"
#include "index/node4.h"
#include "index/tag4walk.h"

namespace {

namespace cdx = tessaly::cdx;

struct VfpIndex {
  const char* file;
  std::vector<const char*> tags;  // in name order, as the directory lists them
  long keys;                      // in every tag
};

class VfpRealIndex : public IndexTest, public ::testing::WithParamInterface<VfpIndex> {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    ASSERT_TRUE(testing_support::copyFixture("../vfp-real", dir.path()));
  }
};

// The entries of a tag in key order (the tags are ascending): walked
// forward, and checked against the walk backward and along the leaves.
std::vector<std::pair<std::string, std::uint32_t>> entriesOf(tessaly::Tag4file* t) {
  const std::size_t keyLen = static_cast<std::size_t>(t->header.keyLen);
  std::vector<std::pair<std::string, std::uint32_t>> forward, backward, leaves;
  for (int direction : {1, -1}) {
    auto& into = direction > 0 ? forward : backward;
    EXPECT_EQ(direction > 0 ? tessaly::tfile4first(t) : tessaly::tfile4last(t), 0);
    while (!tessaly::tfile4atEnd(t)) {
      into.emplace_back(std::string(reinterpret_cast<const char*>(tessaly::tfile4key(t)), keyLen),
                        static_cast<std::uint32_t>(tessaly::tfile4record(t)));
      if (tessaly::tfile4move(t, direction) != direction) break;
    }
  }
  // The leaves are read from the file: the changed nodes go there first.
  EXPECT_EQ(tessaly::tfile4writeNodes(t), 0);
  tessaly::Tag4walk walk;
  int rc = tessaly::tag4walkStart(&walk, t, false);
  while (rc == 0) {
    const unsigned char* key = nullptr;
    std::uint32_t rec = 0;
    rc = tessaly::tag4walkNext(&walk, &key, &rec);
    if (rc == 0) leaves.emplace_back(std::string(reinterpret_cast<const char*>(key), keyLen), rec);
  }
  tessaly::tag4walkEnd(&walk);
  EXPECT_EQ(rc, tessaly::r4eof);
  EXPECT_TRUE(decltype(backward)(backward.rbegin(), backward.rend()) == forward);
  EXPECT_TRUE(leaves == forward);
  return forward;
}

TEST_P(VfpRealIndex, EveryTagReadsNodeByNode) {
  const VfpIndex& x = GetParam();
  const std::string path = dir.file(x.file);
  const std::string bytes = testing_support::readFile(path);
  for (int mode : {tessaly::share4exclusive, tessaly::share4denyNone}) {
    SCOPED_TRACE(mode);
    c4.openShareMode = static_cast<char>(mode);
    tessaly::Index4file* i = openRaw(path);
    ASSERT_NE(i, nullptr);
    ASSERT_EQ(i->tags.nLink, x.tags.size());
    for (std::size_t k = 0; k < x.tags.size(); k++) {
      tessaly::Tag4file* t = tag(i, static_cast<int>(k));
      SCOPED_TRACE(t->alias);
      EXPECT_STREQ(t->alias, x.tags[k]);
      // What these files are known for: root leaves of attribute 7.
      EXPECT_EQ(tessaly::load16le(bytes.data() + tessaly::index4position(i, tessaly::node4root(t))), 7u);
      const auto entries = entriesOf(t);
      EXPECT_EQ(static_cast<long>(entries.size()), x.keys);
      for (const auto& [key, rec] : entries) {
        EXPECT_GE(rec, 1u);
        EXPECT_LE(static_cast<long>(rec), x.keys);
        EXPECT_EQ(tessaly::tfile4findEntry(t, reinterpret_cast<const unsigned char*>(key.data()), rec, 0), 0);
        std::string sought = key;
        EXPECT_EQ(tessaly::tfile4find(t, reinterpret_cast<unsigned char*>(sought.data()), t->header.keyLen,
                                      tessaly::Order4::ascending),
                  0);
      }
    }
    EXPECT_EQ(faults(i), 0);
    close(i);
    for (const testing_support::HookLine& line : testing_support::hookLines()) {
      ADD_FAILURE() << line.code << " " << line.extended << " " << line.desc1 << " " << line.desc3;
    }
  }
  EXPECT_EQ(testing_support::readFile(path), bytes) << "reading changed the file";

  // Opened alone: a copy of every entry put in under a new record number,
  // which fills the root leaves until they split, then taken out again.
  c4.openShareMode = tessaly::share4exclusive;
  tessaly::Index4file* i = openRaw(path);
  ASSERT_NE(i, nullptr);
  for (std::size_t k = 0; k < x.tags.size(); k++) {
    tessaly::Tag4file* t = tag(i, static_cast<int>(k));
    SCOPED_TRACE(t->alias);
    const auto before = entriesOf(t);
    for (int round = 1; round <= 40; round++) {
      for (const auto& [key, rec] : before) {
        ASSERT_EQ(tessaly::t4add(t, reinterpret_cast<const unsigned char*>(key.data()),
                                 static_cast<std::uint32_t>(round * 100 + rec), 0),
                  0);
      }
    }
    EXPECT_EQ(faults(i), 0);
    EXPECT_EQ(static_cast<long>(entriesOf(t).size()), x.keys * 41);
    for (int round = 1; round <= 40; round++) {
      for (const auto& [key, rec] : before) {
        ASSERT_EQ(tessaly::t4remove(t, reinterpret_cast<const unsigned char*>(key.data()),
                                    static_cast<std::uint32_t>(round * 100 + rec)),
                  0);
      }
    }
    EXPECT_TRUE(entriesOf(t) == before);
  }
  EXPECT_EQ(faults(i), 0);
  close(i);
  EXPECT_TRUE(testing_support::hookLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Tables, VfpRealIndex,
    ::testing::Values(
        VfpIndex{"employees.CDX", {"DEPARTMENT", "EMAILNAME", "LASTNAME", "POSTALCODE", "PRIMARYKEY"}, 3},
        VfpIndex{"expense categories.CDX", {"PRIMARYKEY"}, 5},
        VfpIndex{"expense details.CDX", {"EXPENSECAT", "EXPREPID", "PRIMARYKEY"}, 6},
        VfpIndex{"expense reports.CDX", {"DATESUBMIT", "EMPLOYEEID", "PRIMARYKEY"}, 3}),
    [](const ::testing::TestParamInfo<VfpIndex>& info) {
      std::string name;
      for (const char* c = info.param.file; *c != '.'; c++) name += *c == ' ' ? '_' : *c;
      return name;
    });

}  // namespace
