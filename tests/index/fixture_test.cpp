// The production indexes of the fixture tables, written by another engine:
// every tag opens, walks both ways in the order of its evaluated keys, finds
// every key by seek, and holds exactly the keys its records give.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "context/code4.h"
#include "index/index4.h"
#include "index/index4verify.h"
#include "index/tag4.h"
#include "index/tag4expr.h"
#include "record/data4.h"
#include "start/start4.h"
#include "support/support.h"
#include "table/table4.h"

namespace {

// Runs one test over each fixture directory named at the bottom, on a copy in a scratch directory.
// The table is opened once per share mode, and for each tag the forward walk gathers a list of key
// and record pairs. That list is then the yardstick: the backward walk must mirror it, and both
// kinds of seek must find each of its entries. The verifier's own checks come last, per tag and
// then for the whole index.
class FixtureIndex : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    testing_support::clearHook();
    // A fatal failure here keeps the test body from running, so it never opens a table that was
    // not copied.
    ASSERT_TRUE(testing_support::copyFixture(GetParam(), dir.path()));
    ASSERT_EQ(tessaly::code4init(&c4, nullptr, 6500, 0, 1), 0);
  }
  void TearDown() override { tessaly::code4initUndo(&c4); }

  tessaly::Code4 c4{};
  // TearDown runs before members are destroyed, so the context is undone while the directory still
  // exists.
  testing_support::ScratchDir dir;
};

TEST_P(FixtureIndex, EveryTagWalksSeeksAndMatchesItsRecords) {
  for (int mode : {1, 0}) {
    SCOPED_TRACE(mode);
    c4.openShareMode = static_cast<char>(mode);
    tessaly::Data4* d = tessaly::d4open(&c4, dir.file("ldapext").c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->indexes.nLink, 1u);
    tessaly::Index4* index = tessaly::index4fromLink(tessaly::l4first(&d->indexes));
    EXPECT_GE(index->tags.nLink, 9u);
    const long count = tessaly::d4recCount(d);
    std::vector<char> record(d->dataFile->recWidth + 1u);
    for (tessaly::Link4* l = tessaly::l4first(&index->tags); l != nullptr; l = tessaly::l4next(&index->tags, l)) {
      tessaly::Tag4* tag = tessaly::tag4fromLink(l);
      tessaly::Tag4file* t = tag->tagFile;
      SCOPED_TRACE(t->alias);
      const std::size_t keyLen = static_cast<std::size_t>(t->header.keyLen);
      // Forward in the tag's own order: each stored key is its record's.
      std::vector<std::pair<std::string, long>> forward;
      ASSERT_EQ(tessaly::tfile4first(t), 0);
      // The first entry follows the tag's order but moves count in ascending key order, so a
      // descending tag starts at its highest key and steps by -1.
      const long step = t->header.descending ? -1 : 1;
      while (!tessaly::tfile4atEnd(t)) {
        const long rec = tessaly::tfile4record(t);
        // Built with an explicit length because a key may hold zero bytes.
        const std::string stored(reinterpret_cast<const char*>(tessaly::tfile4key(t)), keyLen);
        ASSERT_EQ(tessaly::d4readRecord(d, rec, record.data()), 0);
        const unsigned char* key = nullptr;
        ASSERT_EQ(tessaly::tfile4keyOf(t, d, record.data(), &key), 0);
        ASSERT_EQ(stored, std::string(reinterpret_cast<const char*>(key), keyLen)) << "record " << rec;
        if (!forward.empty()) {
          const int order = std::memcmp(forward.back().first.data(), stored.data(), keyLen);
          // Equal keys are ordered by record number, in the tag's direction: records 4 then 9
          // under one key pass when ascending and fail when descending. The comparison is strict,
          // so the same key and record met twice fails too.
          const bool inOrder = t->header.descending ? (order > 0 || (order == 0 && forward.back().second > rec))
                                                    : (order < 0 || (order == 0 && forward.back().second < rec));
          ASSERT_TRUE(inOrder) << "record " << rec;
        }
        forward.emplace_back(stored, rec);
        if (tessaly::tfile4move(t, step) == 0) break;
      }
      // Backward gives the reverse.
      std::vector<long> backward;
      ASSERT_EQ(tessaly::tfile4last(t), 0);
      while (!tessaly::tfile4atEnd(t)) {
        // Inserting at the front turns the walk round, so both lists compare index by index.
        backward.insert(backward.begin(), tessaly::tfile4record(t));
        if (tessaly::tfile4move(t, -step) == 0) break;
      }
      ASSERT_EQ(backward.size(), forward.size());
      for (std::size_t k = 0; k < forward.size(); k++) ASSERT_EQ(backward[k], forward[k].second);
      // Every key is found by seek, and every entry by key and record.
      for (const auto& e : forward) {
        std::string key = e.first;
        ASSERT_EQ(tessaly::tfile4find(t, reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(keyLen),
                                      tessaly::tfile4order(t)), 0)
            << (testing_support::hookLines().empty() ? std::string() : testing_support::hookLines().back().desc3);
        // A seek by key alone may land on any of several equal keys, so only the key is compared;
        // the entry seek below also fixes the record.
        ASSERT_EQ(tessaly::tfile4key(t) != nullptr &&
                      std::memcmp(tessaly::tfile4key(t), e.first.data(), keyLen) == 0,
                  true);
        ASSERT_EQ(tessaly::tfile4findEntry(t, reinterpret_cast<const unsigned char*>(e.first.data()),
                                           static_cast<std::uint32_t>(e.second), 0),
                  0);
      }
      tessaly::Verify4 v;
      v.report = [](void*, const char* tag, const char* fault) { ADD_FAILURE() << tag << ": " << fault; };
      EXPECT_EQ(tessaly::index4verifyTag(t, &v), 0);
      EXPECT_EQ(tessaly::tag4verifyRecords(tag, &v), 0);
      // An upper bound only, since a filtered tag may hold fewer entries than the table has
      // records.
      EXPECT_LE(forward.size(), static_cast<std::size_t>(count));
    }
    tessaly::Verify4 v;
    EXPECT_EQ(tessaly::index4verify(index->indexFile, &v), 0);
    EXPECT_EQ(tessaly::d4close(d), 0);
    EXPECT_TRUE(testing_support::hookLines().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureIndex, ::testing::Values("cdx", "vfpcdx", "cdxdeep"));

}  // namespace
