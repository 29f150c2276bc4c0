// Deferred key changes: writes to a table held alone leave the keys of its
// tags without a duplicate rule as they were and mark a changed tag stale;
// the catch-up (explicit, on a read through the tag, or at the close)
// rebuilds the stale tags, and the index comes out as a full rebuild of the
// same records would write it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "context/code4.h"
#include "context/error4.h"
#include "index/cdx_builder.h"
#include "index/context_fixture.h"
#include "index/index4.h"
#include "index/tag4.h"
#include "index/tag_faults.h"
#include "record/data4.h"
#include "support/fault_injection.h"
#include "support/support.h"
#include "table/table4.h"
#include "table/table_builder.h"

namespace {

using cdx_builder::TagDef;
using table_builder::FieldShape;
using table_builder::TableShape;
using testing_support::readFile;

class DeferKeys : public ExclusiveContextTest {
 protected:
  // 40 records; NAME, DNAME (descending) and UPNAME read the name, RCITY
  // (filtered) and, unless left out, UCITY (unique) the city. A unique tag
  // edited at each write holds the first record of a key it met, not always
  // the one a rebuild would pick.
  void make(const std::string& into, bool unique = true) {
    TableShape t;
    t.tableFlags = 0x01;  // a production index
    t.fields = {FieldShape{"NAME", 'C', 10}, FieldShape{"CITY", 'C', 6}};
    const char* cities[] = {"ROME", "OSLO", "RIGA", "BERN", "LIMA", "RENO", "BONN"};
    for (int k = 0; k < 40; k++) {
      t.records.push_back(table_builder::record(t, ' ', {"N" + std::to_string((k * 37) % 41), cities[(k * 5) % 7]}));
    }
    testing_support::writeFile(into + "/PEOPLE.DBF", table_builder::build(t));
    cdx_builder::FileShape f;
    f.tags = {TagDef{"NAME", "NAME", 10}, TagDef{"DNAME", "NAME", 10}, TagDef{"RCITY", "CITY", 6},
              TagDef{"UCITY", "CITY", 6}, TagDef{"UPNAME", "UPPER(NAME)+CITY", 16}};
    f.tags[1].descending = true;
    f.tags[2].typeCode = 0x28;  // filter
    f.tags[2].filter = "CITY = \"R\"";
    f.tags[3].typeCode = 0x21;  // unique
    if (!unique) f.tags.erase(f.tags.begin() + 3);
    testing_support::writeFile(into + "/PEOPLE.CDX", cdx_builder::build(f));
  }
  tessaly::Data4* open(const std::string& in) {
    tessaly::Data4* d = tessaly::d4open(&c4, (in + "/people").c_str());
    EXPECT_NE(d, nullptr);
    if (d != nullptr) {
      EXPECT_EQ(tessaly::d4reindex(d), 0);
    }
    return d;
  }
  void assign(tessaly::Data4* d, long rec, const char* field, const char* text) {
    ASSERT_EQ(tessaly::d4go(d, rec), 0);
    ASSERT_EQ(tessaly::f4assignN(tessaly::d4field(d, field), text, static_cast<unsigned>(std::strlen(text))), 0);
  }
  // Renames every fourth record and moves two to another city, moving on
  // with skips as a repair pass does.
  void rewrite(tessaly::Data4* d) {
    for (long rec = 1; rec <= 40; rec += 4) assign(d, rec, "NAME", ("Z" + std::to_string(rec)).c_str());
    assign(d, 7, "CITY", "RUGBY");
    assign(d, 8, "CITY", "ASPEN");
    ASSERT_EQ(tessaly::d4skip(d, 1), 0);
  }
  bool stale(tessaly::Data4* d, const char* tag) { return tessaly::d4tag(d, tag)->tagFile->keysStale != 0; }
  // The index and table after the same writes, then a full rebuild: what a
  // deferred run must leave.
  std::string reference(std::string* table) {
    testing_support::ScratchDir other;
    make(other.path(), false);
    tessaly::Data4* d = open(other.path());
    rewrite(d);
    EXPECT_EQ(tessaly::d4reindex(d), 0);
    EXPECT_EQ(tessaly::d4close(d), 0);
    *table = readFile(other.path() + "/PEOPLE.DBF");
    return readFile(other.path() + "/PEOPLE.CDX");
  }
};

TEST_F(DeferKeys, CatchUpGivesTheIndexOfAFullRebuild) {
  std::string table;
  const std::string index = reference(&table);
  const std::vector<std::pair<const char*, std::function<int(tessaly::Data4*)>>> endings = {
      {"catch-up", [](tessaly::Data4* d) { return tessaly::d4keysCatchUp(d); }},
      {"close alone", [](tessaly::Data4*) { return 0; }},
  };
  for (const auto& [label, end] : endings) {
    SCOPED_TRACE(label);
    make(dir.path(), false);
    tessaly::Data4* d = open(dir.path());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(tessaly::d4keysDefer(d), 4);
    EXPECT_EQ(tessaly::d4keysDefer(d), 0);  // already deferred
    rewrite(d);
    EXPECT_TRUE(stale(d, "NAME"));
    EXPECT_TRUE(stale(d, "RCITY"));
    EXPECT_EQ(end(d), 0);
    EXPECT_EQ(tessaly::d4close(d), 0);
    EXPECT_EQ(readFile(dir.path() + "/PEOPLE.DBF"), table);
    // Byte for byte but for the change counter, which counts the edits a
    // deferred run did not make.
    std::string got = readFile(dir.path() + "/PEOPLE.CDX");
    ASSERT_EQ(got.size(), index.size());
    got.replace(8, 4, index, 8, 4);
    EXPECT_EQ(got, index);
    EXPECT_TRUE(testing_support::hookLines().empty());
  }
}

TEST_F(DeferKeys, AUniqueTagStillChecksEveryWrite) {
  make(dir.path());
  tessaly::Data4* d = open(dir.path());
  ASSERT_NE(d, nullptr);
  tessaly::d4tag(d, "UCITY")->errUnique = tessaly::r4unique;
  EXPECT_EQ(tessaly::d4keysDefer(d), 4);  // every tag but the unique one
  assign(d, 3, "NAME", "AAAA");
  assign(d, 7, "CITY", "RUGBY");  // the only RIGA but six
  ASSERT_EQ(tessaly::d4skip(d, 1), 0);
  EXPECT_TRUE(stale(d, "NAME"));
  EXPECT_FALSE(stale(d, "UCITY"));  // changed at each write
  // A city another record has: refused, and nothing else changes.
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  const std::string record(d->record, d->dataFile->recWidth);
  assign(d, 2, "CITY", "RUGBY");
  ASSERT_EQ(tessaly::f4assignN(tessaly::d4field(d, "NAME"), "AAAB", 4), 0);
  EXPECT_EQ(tessaly::d4skip(d, 1), tessaly::r4unique);
  tessaly::d4changed(d, 0);
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  EXPECT_EQ(std::string(d->record, d->dataFile->recWidth), record);
  testing_support::clearHook();
  c4.currentError = 0;
  EXPECT_EQ(tessaly::d4keysCatchUp(d), 0);
  tessaly::d4tagSelect(d, tessaly::d4tag(d, "NAME"));
  EXPECT_EQ(tessaly::d4seek(d, "AAAA"), 0);
  EXPECT_EQ(tessaly::d4recNo(d), 3);
  EXPECT_EQ(tessaly::d4close(d), 0);
}

TEST_F(DeferKeys, WritesThatChangeNoKeyLeaveEveryTagFresh) {
  make(dir.path());
  tessaly::Data4* d = open(dir.path());
  ASSERT_NE(d, nullptr);
  const std::string before = readFile(dir.path() + "/PEOPLE.CDX");
  ASSERT_EQ(tessaly::d4keysDefer(d), 4);
  ASSERT_EQ(tessaly::d4go(d, 3), 0);
  const std::string same(tessaly::f4ptr(tessaly::d4field(d, "NAME")), 10);
  assign(d, 3, "NAME", same.c_str());
  ASSERT_EQ(tessaly::d4skip(d, 1), 0);
  for (const char* tag : {"NAME", "DNAME", "RCITY", "UCITY", "UPNAME"}) EXPECT_FALSE(stale(d, tag)) << tag;
  EXPECT_EQ(tessaly::d4keysCatchUp(d), 0);
  EXPECT_EQ(tessaly::d4close(d), 0);
  EXPECT_EQ(readFile(dir.path() + "/PEOPLE.CDX"), before);
}

TEST_F(DeferKeys, ReadingThroughAStaleTagCatchesUpFirst) {
  make(dir.path());
  tessaly::Data4* d = open(dir.path());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tessaly::d4keysDefer(d), 4);
  tessaly::Tag4* name = tessaly::d4tag(d, "NAME");
  tessaly::d4tagSelect(d, name);
  const auto nameOf = [d] { return std::string(tessaly::f4ptr(tessaly::d4field(d, "NAME")), 4); };

  assign(d, 9, "NAME", "AAAA");
  EXPECT_EQ(tessaly::d4topTag(d), 0);
  EXPECT_EQ(tessaly::d4recNo(d), 9);
  EXPECT_FALSE(stale(d, "NAME"));

  // A skip from the record being changed starts from where the record now
  // sorts, and the handle keeps its record across the rebuild.
  assign(d, 5, "NAME", "AAAB");
  EXPECT_EQ(tessaly::d4skip(d, -1), 0);
  EXPECT_EQ(tessaly::d4recNo(d), 9);
  EXPECT_EQ(tessaly::d4skip(d, 1), 0);
  EXPECT_EQ(tessaly::d4recNo(d), 5);
  EXPECT_EQ(nameOf(), "AAAB");

  assign(d, 12, "NAME", "AAAC");
  EXPECT_EQ(tessaly::d4seek(d, "AAAC"), 0);
  EXPECT_EQ(tessaly::d4recNo(d), 12);
  // The deferral goes on after a read caught up.
  assign(d, 13, "NAME", "AAAD");
  ASSERT_EQ(tessaly::d4flush(d), 0);
  EXPECT_TRUE(stale(d, "NAME"));
  EXPECT_EQ(tessaly::d4close(d), 0);

  tessaly::Data4* again = tessaly::d4open(&c4, (dir.path() + "/people").c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(tagFaults(again), 0);
  EXPECT_EQ(tessaly::d4close(again), 0);
}

TEST_F(DeferKeys, ATableOthersMayReadDefersNothing) {
  make(dir.path());
  c4.openShareMode = tessaly::share4denyWrite;
  tessaly::Data4* d = open(dir.path());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(tessaly::d4keysDefer(d), 0);
  assign(d, 9, "NAME", "AAAA");
  ASSERT_EQ(tessaly::d4flush(d), 0);
  EXPECT_FALSE(stale(d, "NAME"));
  EXPECT_EQ(tagFaults(d), 0);
  EXPECT_EQ(tessaly::d4close(d), 0);
}

TEST_F(DeferKeys, AFailedCatchUpIsReportedAndLeavesTheOldIndexOrTheNew) {
  std::string table;
  const std::string index = reference(&table);
  const auto counterless = [](std::string bytes) { return bytes.size() < 12 ? bytes : bytes.replace(8, 4, 4, '\0'); };
  // The k-th write of the catch-up fails, for every k until none is left.
  for (long k = 1;; k++) {
    SCOPED_TRACE(k);
    testing_support::ScratchDir here;
    make(here.path(), false);
    tessaly::Data4* d = open(here.path());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(tessaly::d4keysDefer(d), 4);
    rewrite(d);
    ASSERT_EQ(tessaly::d4flush(d), 0);
    const std::string before = readFile(here.path() + "/PEOPLE.CDX");
    bool fired = false;
    bool succeeded = false;
    {
      testing_support::FaultInjection faults({testing_support::FaultOp::write, testing_support::FaultOp::flush,
                                              testing_support::FaultOp::sync, testing_support::FaultOp::truncate});
      faults.failAt(k);
      const int rc = tessaly::d4keysCatchUp(d);
      fired = faults.fired();
      if (!fired) {
        EXPECT_EQ(rc, 0);
      }
      // A failure while the image is cleared away, once the index holds
      // the new file, is not the catch-up's.
      EXPECT_EQ(stale(d, "NAME"), rc != 0);
      succeeded = rc == 0;
    }
    c4.currentError = 0;
    tessaly::d4close(d);  // may fail again: the journal refuses writes after a failure
    c4.currentError = 0;
    testing_support::clearHook();
    // The next open finishes a rebuild cut short after its image was
    // committed; the records are those written either way.
    tessaly::Data4* again = tessaly::d4open(&c4, (here.path() + "/people").c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(tessaly::d4close(again), 0);
    EXPECT_EQ(readFile(here.path() + "/PEOPLE.DBF"), table);
    const std::string after = counterless(readFile(here.path() + "/PEOPLE.CDX"));
    EXPECT_TRUE(after == counterless(before) || after == counterless(index));
    if (succeeded) {
      EXPECT_EQ(after, counterless(index));
    }
    if (!fired) {
      EXPECT_EQ(after, counterless(index));
      EXPECT_GT(k, 3);
      break;
    }
  }
}

}  // namespace
