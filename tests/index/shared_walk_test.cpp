// A walk along a tag of a file opened shared while another writer changes
// the tag under it: the writer's change lands between the walk's check of
// the change counter and its crossing to the next leaf, so the sibling it
// reads no longer continues the leaf it holds, or the leaf comes out torn
// as if read while being written. The walk finds its place again and goes
// on in order, with no error.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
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

namespace cdx = tessaly::cdx;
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
  // The table N000 ... N399 (each name `copies` times over, in record
  // order) with its tag rebuilt; then opens are shared.
  void makeTable(int copies = 1) {
    TableShape t;
    t.tableFlags = tessaly::dbf::flagProduction;
    t.fields = {FieldShape{"NAME", 'C', 10}};
    for (int k = 0; k < records; k++) t.records.push_back(table_builder::record(t, ' ', {nameOf(k / copies)}));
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

  struct Handles {
    tessaly::Data4* walker = nullptr;
    tessaly::Data4* writer = nullptr;
    tessaly::Tag4* tag = nullptr;  // the walker's NAME tag, selected
  };
  // The walker's handle on the table and the writer's, opened shared; the
  // tag is null (the test has failed) unless both opened.
  Handles openWalkerAndWriter() {
    Handles h{open(&c4), open(&other), nullptr};
    EXPECT_NE(h.walker, nullptr);
    EXPECT_NE(h.writer, nullptr);
    if (h.walker == nullptr || h.writer == nullptr) return h;
    h.tag = tessaly::d4tag(h.walker, "NAME");
    EXPECT_NE(h.tag, nullptr);
    tessaly::d4tagSelect(h.walker, h.tag);
    return h;
  }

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
    const auto [walker, writer, tag] = openWalkerAndWriter();
    ASSERT_NE(tag, nullptr);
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

// A leaf read while another process writes it may come out torn: the
// counts of one image and the record numbers of another, which here put two
// records of one name in falling order. The walker crossing to that leaf
// takes it as a stale sibling and reads it again (whole by then), so its
// walk goes on in order and meets every entry once.
TEST_F(SharedWalk, ATornLeafIsReadAgain) {
  const int copies = 4;
  makeTable(copies);
  if (HasFatalFailure()) return;
  tessaly::Data4* walker = open(&c4);
  ASSERT_NE(walker, nullptr);
  tessaly::Tag4* tag = tessaly::d4tag(walker, "NAME");
  tessaly::d4tagSelect(walker, tag);
  tessaly::Tag4file* t = tag->tagFile;
  // The walker on the last entry of the first leaf; record k + 1 is the
  // tag's entry k.
  ASSERT_EQ(tessaly::d4top(walker), 0);
  tessaly::Block4* b = tessaly::node4current(t);
  while (b->keyOn + 1 < tessaly::block4nKeys(b)) ASSERT_EQ(tessaly::d4skip(walker, 1), 0);
  const long edge = tessaly::d4recNo(walker);
  const std::uint64_t at = tessaly::index4position(t->indexFile, tessaly::block4right(b));
  const std::string path = dir.file("PEOPLE.CDX");
  const std::string whole = testing_support::readFile(path).substr(at, t->indexFile->blockSize);

  // The torn image of the next leaf: two entries of one name, past its
  // first entry, with their record numbers exchanged.
  std::string torn = whole;
  const unsigned recBits = static_cast<unsigned char>(torn[cdx::lRecBits]);
  const unsigned infoLen = static_cast<unsigned char>(torn[cdx::lInfoLen]);
  const std::uint64_t recMask = (std::uint64_t{1} << recBits) - 1;
  auto info = [&](int i) {
    std::uint64_t v = 0;
    for (unsigned k = infoLen; k-- > 0;) v = v << 8 | static_cast<unsigned char>(torn[cdx::leafEntries + i * infoLen + k]);
    return v;
  };
  auto setInfo = [&](int i, std::uint64_t v) {
    for (unsigned k = 0; k < infoLen; k++, v >>= 8) torn[cdx::leafEntries + i * infoLen + k] = static_cast<char>(v);
  };
  int first = 1;
  while ((info(first) & recMask) % copies == 0) first++;
  const std::uint64_t a = info(first), z = info(first + 1);
  setInfo(first, (a & ~recMask) | (z & recMask));
  setInfo(first + 1, (z & ~recMask) | (a & recMask));
  auto put = [&](const std::string& image) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(image.data(), static_cast<std::streamsize>(image.size()));
    ASSERT_TRUE(f.good());
  };
  put(torn);
  // The writer's bytes land right after the walker's first read of the leaf.
  testing_support::FaultInjection injection({testing_support::FaultOp::read});
  injection.onlyHandle(t->indexFile->file.handle);
  bool restored = false;
  injection.afterRead([&] {
    if (restored) return;
    restored = true;
    put(whole);
  });
  std::vector<long> recs;
  while (tessaly::d4skip(walker, 1) == 0 && !tessaly::d4eof(walker)) recs.push_back(tessaly::d4recNo(walker));
  injection.afterRead(nullptr);
  EXPECT_TRUE(restored);
  std::vector<long> want;
  for (long r = edge + 1; r <= records; r++) want.push_back(r);
  EXPECT_EQ(recs, want);
  EXPECT_EQ(tagFaults(walker), 0);
  EXPECT_EQ(tessaly::d4close(walker), 0);
  for (const testing_support::HookLine& line : testing_support::hookLines()) {
    ADD_FAILURE() << line.code << " " << line.extended << " " << line.desc1 << " " << line.desc3;
  }
}

// A descent that meets a node another process changed since this one read
// the path above it (here the old root still points at the old last leaf,
// which a split has cut short) drops the tag's nodes and starts again from
// the root: it lands on the new last key, with no error.
TEST_F(SharedWalk, ADescentMeetingAChangedNodeStartsAgainFromTheRoot) {
  makeTable();
  if (HasFatalFailure()) return;
  const auto [walker, writer, tag] = openWalkerAndWriter();
  ASSERT_NE(tag, nullptr);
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
