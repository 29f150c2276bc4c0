// A walk along a tag of a file opened shared while another writer changes
// the tag under it: the writer's change lands between the walk's check of
// the change counter and its crossing to the next leaf, so the sibling it
// reads no longer continues the leaf it holds. The walk finds its place
// again and goes on in order, with no error.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "context/code4.h"
#include "format/cdx4format.h"
#include "index/block4.h"
#include "index/cdx_builder.h"
#include "index/context_fixture.h"
#include "index/index4.h"
#include "index/node4.h"
#include "index/tag4.h"
#include "index/tag_faults.h"
#include "record/data4.h"
#include "start/start4.h"
#include "support/fault_injection.h"
#include "support/support.h"
#include "table/table4.h"
#include "table/table_builder.h"

namespace {

using table_builder::FieldShape;
using table_builder::TableShape;

const int records = 400;

std::string nameOf(int k) {
  char text[16];
  std::snprintf(text, sizeof text, "N%03d", k);
  return text;
}

class SharedWalk : public ExclusiveContextTest {
 protected:
  void SetUp() override {
    ExclusiveContextTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(tessaly::code4init(&other, nullptr, 6500, 0, 1), 0);
    other.openShareMode = tessaly::share4denyNone;
  }
  void TearDown() override {
    if (other.initDone) tessaly::code4initUndo(&other);
    ExclusiveContextTest::TearDown();
  }
  // The table N000 ... N399 with its tag rebuilt; then opens are shared.
  void makeTable() {
    TableShape t;
    t.tableFlags = tessaly::dbf::flagProduction;
    t.fields = {FieldShape{"NAME", 'C', 10}};
    for (int k = 0; k < records; k++) t.records.push_back(table_builder::record(t, ' ', {nameOf(k)}));
    testing_support::writeFile(dir.file("PEOPLE.DBF"), table_builder::build(t));
    cdx_builder::FileShape f;
    f.tags = {cdx_builder::TagDef{"NAME", "NAME", 10}};
    testing_support::writeFile(dir.file("PEOPLE.CDX"), cdx_builder::build(f));
    c4.openShareMode = tessaly::share4exclusive;
    tessaly::Data4* d = open(&c4);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(tessaly::d4reindex(d), 0);
    ASSERT_EQ(tessaly::d4close(d), 0);
    c4.openShareMode = tessaly::share4denyNone;
  }
  tessaly::Data4* open(tessaly::Code4* context) { return tessaly::d4open(context, dir.file("people").c_str()); }

  tessaly::Code4 other{};
};

// The writer puts keys into the walker's current leaf (a split) or takes
// the next leaf's keys out (a join) while the walker stands on its leaf's
// last key, going forward or back.
TEST_F(SharedWalk, AWalkCrossingAChangedLeafFindsItsPlaceAgain) {
  struct Case {
    const char* what;
    bool split;
    int direction;
  };
  for (const Case& c : {Case{"split, forward", true, 1}, Case{"join, forward", false, 1},
                        Case{"split, back", true, -1}, Case{"join, back", false, -1}}) {
    SCOPED_TRACE(c.what);
    makeTable();
    if (HasFatalFailure()) return;
    tessaly::Data4* walker = open(&c4);
    tessaly::Data4* writer = open(&other);
    ASSERT_NE(walker, nullptr);
    ASSERT_NE(writer, nullptr);
    tessaly::Tag4* tag = tessaly::d4tag(walker, "NAME");
    tessaly::d4tagSelect(walker, tag);
    tessaly::Tag4file* t = tag->tagFile;
    ASSERT_EQ(c.direction > 0 ? tessaly::d4top(walker) : tessaly::d4bottom(walker), 0);
    // Walk to the edge of the second leaf in the direction of travel.
    int crossed = 0;
    std::vector<std::string> seen;
    for (;;) {
      tessaly::Block4* b = tessaly::node4current(t);
      const int n = tessaly::block4nKeys(b);
      seen.emplace_back(reinterpret_cast<const char*>(tessaly::block4keyAt(b, b->keyOn)), 10);
      if (c.direction > 0 ? b->keyOn == n - 1 : b->keyOn == 0) {
        if (++crossed == 2) break;
      }
      ASSERT_EQ(tessaly::d4skip(walker, c.direction), 0);
    }
    const std::string edge = seen.back();
    const int edgeNumber = std::stoi(edge.substr(1, 3));

    // Once the walker has checked the counter, the writer changes the tag:
    // new keys just inside the walker's leaf, or the keys of the leaf beyond
    // it moved to the far end of the tag.
    testing_support::FaultInjection injection({});
    bool changed = false;
    injection.afterRead([&] {
      if (changed) return;
      changed = true;
      for (int k = 0; k < 60; k++) {
        const long rec = c.direction > 0 ? records - k : 1 + k;
        std::string name;
        if (c.split) {
          // Keys between the edge's neighbour and the edge itself.
          name = nameOf(edgeNumber - c.direction) + static_cast<char>('A' + k % 26) + std::to_string(k / 26);
          if (c.direction < 0) name = edge.substr(0, 4) + static_cast<char>('A' + k % 26) + std::to_string(k / 26);
        } else {
          const long moved = edgeNumber + c.direction * (1 + k) + 1;
          if (moved < 1 || moved > records) break;
          ASSERT_EQ(tessaly::d4go(writer, moved), 0);
          name = c.direction > 0 ? "ZZ" + std::to_string(k) : "AA" + std::to_string(k);
          ASSERT_EQ(tessaly::f4assignN(tessaly::d4field(writer, "NAME"), name.data(),
                                       static_cast<unsigned>(name.size())), 0);
          continue;
        }
        ASSERT_EQ(tessaly::d4go(writer, rec), 0);
        ASSERT_EQ(tessaly::f4assignN(tessaly::d4field(writer, "NAME"), name.data(), static_cast<unsigned>(name.size())),
                  0);
      }
      ASSERT_EQ(tessaly::d4flush(writer), 0);
      ASSERT_EQ(tessaly::d4unlock(writer), 0);
    });
    // The rest of the walk: every key in order, each record once, no error.
    std::vector<long> recs;
    std::string previous = edge;
    for (;;) {
      const int rc = tessaly::d4skip(walker, c.direction);
      ASSERT_GE(rc, 0);
      if (c.direction > 0 ? tessaly::d4eof(walker) : tessaly::d4bof(walker)) break;
      const unsigned char* key = tessaly::tfile4key(t);
      ASSERT_NE(key, nullptr);
      const std::string now(reinterpret_cast<const char*>(key), 10);
      EXPECT_TRUE(c.direction > 0 ? previous < now : now < previous) << previous << " then " << now;
      previous = now;
      recs.push_back(tessaly::d4recNo(walker));
    }
    injection.afterRead(nullptr);
    EXPECT_TRUE(changed);
    EXPECT_FALSE(recs.empty());
    EXPECT_EQ(tessaly::d4close(writer), 0);
    // The checker, on the same shared handle, finds the tag whole.
    EXPECT_EQ(tagFaults(walker), 0);
    EXPECT_EQ(tessaly::d4close(walker), 0);
    for (const testing_support::HookLine& line : testing_support::hookLines()) {
      ADD_FAILURE() << line.code << " " << line.extended << " " << line.desc1 << " " << line.desc3;
    }
    testing_support::clearHook();
  }
}

// A descent that meets a node another process changed since this one read
// the path above it (here the old root still points at the old last leaf,
// which a split has cut short) drops the tag's nodes and starts again from
// the root: it lands on the new last key, with no error.
TEST_F(SharedWalk, ADescentMeetingAChangedNodeStartsAgainFromTheRoot) {
  makeTable();
  if (HasFatalFailure()) return;
  tessaly::Data4* walker = open(&c4);
  tessaly::Data4* writer = open(&other);
  ASSERT_NE(walker, nullptr);
  ASSERT_NE(writer, nullptr);
  tessaly::Tag4* tag = tessaly::d4tag(walker, "NAME");
  tessaly::d4tagSelect(walker, tag);
  const tessaly::os::FileHandle indexHandle = tag->tagFile->indexFile->file.handle;
  // The reads of the walker's index file that going to the bottom makes,
  // with `change` made by the writer right after the first of them (the
  // check of the change counter).
  const auto readsGoingToTheBottom = [&](const std::function<void()>& change) {
    EXPECT_EQ(tessaly::d4top(walker), 0);
    testing_support::FaultInjection injection({testing_support::FaultOp::read});
    injection.onlyHandle(indexHandle);
    bool changed = false;
    if (change) {
      injection.afterRead([&] {
        if (changed) return;
        changed = true;
        change();
      });
    }
    EXPECT_EQ(tessaly::d4bottom(walker), 0);
    injection.afterRead(nullptr);
    EXPECT_EQ(changed, static_cast<bool>(change));
    return injection.count();
  };
  const long plain = readsGoingToTheBottom(nullptr);
  const long restarted = readsGoingToTheBottom([&] {
    // New keys past the last one: the last leaf splits.
    for (int k = 0; k < 60; k++) {
      char name[8];
      std::snprintf(name, sizeof name, "ZZ%02d", k);
      ASSERT_EQ(tessaly::d4go(writer, k + 1), 0);
      ASSERT_EQ(tessaly::f4assignN(tessaly::d4field(writer, "NAME"), name, 4), 0);
    }
    ASSERT_EQ(tessaly::d4flush(writer), 0);
    ASSERT_EQ(tessaly::d4unlock(writer), 0);
  });
  // The stale leaf, then the root's pointer, the root and the new leaf.
  EXPECT_GE(restarted, plain + 3) << "the descent did not start again from the root";
  const unsigned char* key = tessaly::tfile4key(tag->tagFile);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key), 4), "ZZ59");
  EXPECT_EQ(tessaly::d4recNo(walker), 60);
  EXPECT_EQ(tessaly::d4close(writer), 0);
  EXPECT_EQ(tagFaults(walker), 0);
  EXPECT_EQ(tessaly::d4close(walker), 0);
  for (const testing_support::HookLine& line : testing_support::hookLines()) {
    ADD_FAILURE() << line.code << " " << line.extended << " " << line.desc1 << " " << line.desc3;
  }
}

}  // namespace
