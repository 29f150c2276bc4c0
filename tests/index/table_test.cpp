// A table with its production index: the open, record writes that keep
// every tag in step (and undo their key changes when a tag refuses the
// record), and moving in tag order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "context/code4.h"
#include "context/error4.h"
#include "index/cdx_builder.h"
#include "index/context_fixture.h"
#include "index/index4.h"
#include "index/index4verify.h"
#include "index/tag4.h"
#include "index/tag_faults.h"
#include "record/data4.h"
#include "start/start4.h"
#include "support/support.h"
#include "table/table4.h"
#include "table/table_builder.h"

namespace {

using cdx_builder::TagDef;
using table_builder::FieldShape;
using table_builder::TableShape;

const std::vector<std::string> names = {"DELTA", "ALPHA", "CHARLIE", "BRAVO", "ECHO"};
const std::vector<std::string> cities = {"ROME", "OSLO", "ROME", "BERN", "LIMA"};

std::string pad(const std::string& s, std::size_t n) {
  std::string r = s;
  r.resize(n, ' ');
  return r;
}

// Keys of one character field, sorted as the tag holds them.
std::vector<std::pair<std::string, std::uint32_t>> keysOf(const std::vector<std::string>& values, std::size_t len,
                                                          bool unique = false, bool onlyR = false) {
  std::vector<std::pair<std::string, std::uint32_t>> keys;
  for (std::size_t k = 0; k < values.size(); k++) {
    if (onlyR && values[k][0] != 'R') continue;
    keys.emplace_back(pad(values[k], len), static_cast<std::uint32_t>(k + 1));
  }
  std::sort(keys.begin(), keys.end());
  if (unique) {
    std::vector<std::pair<std::string, std::uint32_t>> once;
    for (const auto& k : keys) {
      if (once.empty() || once.back().first != k.first) once.push_back(k);
    }
    keys = once;
  }
  return keys;
}

class TableIndex : public ExclusiveContextTest {
 protected:
  void SetUp() override {
    ExclusiveContextTest::SetUp();
    if (HasFatalFailure()) return;
    TableShape t;
    t.tableFlags = 0x01;  // has a production index
    t.fields = {FieldShape{"NAME", 'C', 10}, FieldShape{"CITY", 'C', 6}};
    for (std::size_t k = 0; k < names.size(); k++) t.records.push_back(table_builder::record(t, ' ', {names[k], cities[k]}));
    testing_support::writeFile(dir.file("PEOPLE.DBF"), table_builder::build(t));
    cdx_builder::FileShape f;
    f.tags = {TagDef{"NAME", "NAME", 10}, TagDef{"CITY", "CITY", 6}, TagDef{"RCITY", "CITY", 6}};
    f.tags[0].keys = keysOf(names, 10);
    f.tags[1].typeCode = 0x21;  // unique
    f.tags[1].keys = keysOf(cities, 6, true);
    f.tags[2].filter = "CITY = \"R\"";
    f.tags[2].keys = keysOf(cities, 6, false, true);
    testing_support::writeFile(dir.file("PEOPLE.CDX"), cdx_builder::build(f));
  }
  tessaly::Data4* open() { return tessaly::d4open(&c4, dir.file("people").c_str()); }
  // Faults of every tag against the records (each reported as a failure).
  long faults(tessaly::Data4* d) { return tagFaults(d); }
  // Record numbers in the order of tag `name`.
  std::vector<long> order(tessaly::Data4* d, const char* name) {
    std::vector<long> out;
    tessaly::d4tagSelect(d, tessaly::d4tag(d, name));
    for (int rc = tessaly::d4top(d); rc == 0; rc = tessaly::d4skip(d, 1)) out.push_back(tessaly::d4recNo(d));
    tessaly::d4tagSelect(d, nullptr);
    return out;
  }
  void assign(tessaly::Data4* d, const char* field, const std::string& value) {
    tessaly::Field4* f = tessaly::d4field(d, field);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(tessaly::f4assignN(f, value.data(), static_cast<unsigned>(value.size())), 0);
  }
};

TEST_F(TableIndex, OpenLoadsTagsInNameOrderWithTheirUniqueCodes) {
  tessaly::Data4* d = open();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->indexes.nLink, 1u);
  tessaly::Index4* index = tessaly::index4fromLink(tessaly::l4first(&d->indexes));
  std::vector<std::string> tags;
  for (tessaly::Link4* l = tessaly::l4first(&index->tags); l != nullptr; l = tessaly::l4next(&index->tags, l)) {
    tags.push_back(tessaly::tag4fromLink(l)->tagFile->alias);
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"CITY", "NAME", "RCITY"}));
  EXPECT_EQ(tessaly::d4tag(d, "city")->errUnique, 25);
  EXPECT_EQ(tessaly::d4tag(d, "NAME")->errUnique, 0);
  EXPECT_EQ(faults(d), 0);
  EXPECT_EQ(order(d, "NAME"), (std::vector<long>{2, 4, 3, 1, 5}));
  EXPECT_EQ(order(d, "RCITY"), (std::vector<long>{1, 3}));
  // A second index handle on the same handle is refused; another handle of
  // the same data file shares the index file.
  EXPECT_EQ(tessaly::i4open(d, nullptr), nullptr);
  EXPECT_EQ(testing_support::hookLines().back().code, tessaly::e4instance);
  c4.currentError = 0;
  EXPECT_EQ(tessaly::d4close(d), 0);
}

TEST_F(TableIndex, SharedHandlesShareTheIndexFile) {
  c4.openShareMode = 0;
  c4.duplicateOpenCheck = 0;
  tessaly::Data4* a = open();
  tessaly::Data4* b = open();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  tessaly::Index4file* i = tessaly::index4fromLink(tessaly::l4first(&a->indexes))->indexFile;
  EXPECT_EQ(tessaly::index4fromLink(tessaly::l4first(&b->indexes))->indexFile, i);
  EXPECT_EQ(i->userCount, 2);
  EXPECT_EQ(tessaly::d4close(a), 0);
  EXPECT_EQ(i->userCount, 1);
  EXPECT_EQ(tessaly::d4close(b), 0);
}

TEST_F(TableIndex, WritesKeepEveryTagInStep) {
  for (int mode : {1, 0}) {
    SCOPED_TRACE(mode);
    c4.openShareMode = static_cast<char>(mode);
    tessaly::Data4* d = open();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(tessaly::d4go(d, 2), 0);
    assign(d, "NAME", mode == 1 ? "ZULU" : "AAA");
    assign(d, "CITY", "RIGA");
    ASSERT_EQ(tessaly::d4skip(d, 1), 0);
    // Changed and changed back: no key changes, the record still written.
    assign(d, "NAME", "X");
    assign(d, "NAME", "CHARLIE");
    ASSERT_EQ(tessaly::d4skip(d, 1), 0);
    EXPECT_EQ(faults(d), 0);
    EXPECT_EQ(order(d, "RCITY"), (std::vector<long>{2, 1, 3}));
    EXPECT_EQ(tessaly::d4close(d), 0);
    // The changes are on disk: a fresh open sees them.
    d = open();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(faults(d), 0);
    EXPECT_EQ(order(d, "NAME"), mode == 1 ? (std::vector<long>{4, 3, 1, 5, 2}) : (std::vector<long>{2, 4, 3, 1, 5}));
    EXPECT_EQ(tessaly::d4close(d), 0);
  }
  EXPECT_TRUE(testing_support::hookLines().empty());
}

// Writes that change only the first bytes of the record, only its last
// bytes, or both ends around unchanged ones: every tag over a changed field
// moves its key, and the others keep theirs.
TEST_F(TableIndex, WritesAtEitherEndOfTheRecordMoveTheirKeys) {
  tessaly::Data4* d = open();
  ASSERT_NE(d, nullptr);
  struct Case {
    long rec;
    const char* name;  // null: unchanged
    const char* city;
  };
  const Case cases[] = {{2, "BLPHA", nullptr}, {5, nullptr, "LIMA Y"}, {4, "CRAVO", "BERNZZ"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rec);
    ASSERT_EQ(tessaly::d4go(d, c.rec), 0);
    if (c.name != nullptr) assign(d, "NAME", c.name);
    if (c.city != nullptr) assign(d, "CITY", c.city);
    ASSERT_EQ(tessaly::d4flush(d), 0);
    EXPECT_EQ(faults(d), 0);
  }
  EXPECT_EQ(order(d, "NAME"), (std::vector<long>{2, 3, 4, 1, 5}));
  EXPECT_EQ(order(d, "CITY"), (std::vector<long>{4, 5, 2, 1}));
  EXPECT_EQ(tessaly::d4close(d), 0);
}

// A record whose new key a unique tag refuses: the write is refused, the
// record stays changed, and every tag is as before the write (the tag
// changed before the refusing one is put back).
TEST_F(TableIndex, RefusedWriteUndoesItsKeyChanges) {
  for (short code : {short{20}, short{-340}}) {
    SCOPED_TRACE(code);
    c4.errDefaultUnique = code;
    tessaly::Data4* d = open();
    ASSERT_NE(d, nullptr);
    const std::string before = testing_support::readFile(dir.file("PEOPLE.CDX"));
    ASSERT_EQ(tessaly::d4go(d, 5), 0);
    assign(d, "NAME", "AARDVARK");
    assign(d, "CITY", "ROME");  // the unique CITY tag already has ROME
    testing_support::clearHook();
    EXPECT_EQ(tessaly::d4skip(d, 1), code == 20 ? 20 : -340);
    if (code == 20) {
      EXPECT_TRUE(testing_support::hookLines().empty());
    } else {
      ASSERT_EQ(testing_support::hookLines().size(), 1u);
      EXPECT_EQ(testing_support::hookLines()[0].extended, 90383);
      EXPECT_EQ(tessaly::d4recNo(d), 5);
      c4.currentError = 0;
    }
    EXPECT_EQ(tessaly::d4changed(d, -1), 1);
    tessaly::d4changed(d, 0);
    EXPECT_EQ(faults(d), 0);
    EXPECT_EQ(order(d, "NAME"), (std::vector<long>{2, 4, 3, 1, 5}));
    EXPECT_EQ(tessaly::d4close(d), 0);
    EXPECT_EQ(testing_support::readFile(dir.file("PEOPLE.CDX")).substr(1024), before.substr(1024));
  }
}

// On a table opened alone, node changes stay in memory between writes. A
// write refused after one that went through drops only its own changes:
// the earlier ones reach the file.
TEST_F(TableIndex, RefusedWriteKeepsEarlierPendingNodeChanges) {
  c4.errDefaultUnique = -340;
  tessaly::Data4* d = open();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  assign(d, "CITY", "PARIS");
  ASSERT_EQ(tessaly::d4go(d, 5), 0);
  assign(d, "CITY", "ROME");  // the unique CITY tag already has ROME
  testing_support::clearHook();
  EXPECT_EQ(tessaly::d4skip(d, 1), -340);
  c4.currentError = 0;
  tessaly::d4changed(d, 0);
  EXPECT_EQ(order(d, "CITY"), (std::vector<long>{4, 5, 2, 1}));
  EXPECT_EQ(tessaly::d4close(d), 0);
  d = open();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(faults(d), 0);
  EXPECT_EQ(order(d, "CITY"), (std::vector<long>{4, 5, 2, 1}));
  EXPECT_EQ(order(d, "NAME"), (std::vector<long>{2, 4, 3, 1, 5}));
  EXPECT_EQ(tessaly::d4close(d), 0);
}

// Two contexts share the table as two programs would: a change made and
// unlocked by one shows in the other's next walk through the change counter.
TEST_F(TableIndex, ChangeCounterShowsAnotherWritersChanges) {
  c4.openShareMode = 0;
  tessaly::Code4 other{};
  ASSERT_EQ(tessaly::code4init(&other, nullptr, 6500, 0, 1), 0);
  other.openShareMode = 0;
  tessaly::Data4* reader = open();
  tessaly::Data4* writer = tessaly::d4open(&other, dir.file("people").c_str());
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(order(reader, "NAME"), (std::vector<long>{2, 4, 3, 1, 5}));
  tessaly::Index4file* seen = tessaly::index4fromLink(tessaly::l4first(&reader->indexes))->indexFile;
  const std::uint32_t counter = seen->versionOld;

  ASSERT_EQ(tessaly::d4go(writer, 2), 0);
  assign(writer, "NAME", "ZULU");
  ASSERT_EQ(tessaly::d4flush(writer), 0);
  ASSERT_EQ(tessaly::d4unlock(writer), 0);

  // The walk checks the counter first and drops the nodes it holds.
  EXPECT_EQ(order(reader, "NAME"), (std::vector<long>{4, 3, 1, 5, 2}));
  EXPECT_EQ(seen->versionSeen, counter + 1);
  EXPECT_EQ(tessaly::index4versionCheck(seen, 0), 0);  // seen already: no news
  EXPECT_EQ(tessaly::index4versionCheck(seen, 1), 1);  // taken as this process's own
  EXPECT_EQ(seen->versionOld, counter + 1);
  EXPECT_EQ(faults(reader), 0);
  EXPECT_EQ(tessaly::d4close(writer), 0);
  EXPECT_EQ(tessaly::d4close(reader), 0);
  tessaly::code4initUndo(&other);
  EXPECT_TRUE(testing_support::hookLines().empty());
}

TEST_F(TableIndex, MovingAndSeekingInTagOrder) {
  tessaly::Data4* d = open();
  ASSERT_NE(d, nullptr);
  tessaly::d4tagSelect(d, tessaly::d4tag(d, "NAME"));
  ASSERT_EQ(tessaly::d4bottom(d), 0);
  EXPECT_EQ(tessaly::d4recNo(d), 5);
  EXPECT_EQ(tessaly::d4skip(d, -2), 0);
  EXPECT_EQ(tessaly::d4recNo(d), 3);
  EXPECT_EQ(tessaly::d4skip(d, 5), 3);
  EXPECT_EQ(tessaly::d4eof(d), 1);
  EXPECT_EQ(tessaly::d4skip(d, -1), 0);
  EXPECT_EQ(tessaly::d4recNo(d), 5);
  ASSERT_EQ(tessaly::d4top(d), 0);
  EXPECT_EQ(tessaly::d4skip(d, -1), 4);
  EXPECT_EQ(tessaly::d4recNo(d), 2);
  EXPECT_EQ(tessaly::d4bof(d), 1);
  struct Case {
    const char* text;
    int result;
    long rec;
  };
  for (const Case& c : {Case{"CHARLIE", 0, 3}, Case{"CH", 0, 3}, Case{"BZ", 2, 3}, Case{"ZZ", 3, 6}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tessaly::d4seek(d, c.text), c.result);
    EXPECT_EQ(tessaly::d4recNo(d), c.rec);
  }
  EXPECT_EQ(tessaly::d4close(d), 0);
  EXPECT_TRUE(testing_support::hookLines().empty());
}

// Under a general collating sequence a descending tag's find ends by
// comparing the key it lands on with the sought one in the collating
// sequence (primaries first, then the secondaries), so that a leading part
// of a key is found; the ascending tag's leaf search compares bytes, where
// the part's secondaries follow its primaries and meet the key's further
// primaries.
TEST_F(TableIndex, DescendingGeneralTagFindsALeadingPartInItsCollatingSequence) {
  cdx_builder::FileShape f;
  f.tags = {TagDef{"UP", "NAME", 20}, TagDef{"DOWN", "NAME", 20}};
  for (TagDef& t : f.tags) t.collation = "GENERAL";
  f.tags[1].descending = true;
  testing_support::writeFile(dir.file("PEOPLE.CDX"), cdx_builder::build(f));
  tessaly::Data4* d = open();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tessaly::d4reindex(d), 0);
  struct Case {
    const char* text;
    int up;
    long upRec;
    int down;
    long downRec;
  };
  const Case cases[] = {{"CHARLIE", 0, 3, 0, 3}, {"CH", 2, 3, 0, 3}, {"c", 2, 3, 0, 3},
                        {"BZ", 2, 3, 2, 4},      {"A", 2, 2, 0, 2},  {"ZZ", 3, 6, 2, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tessaly::d4tagSelect(d, tessaly::d4tag(d, "UP"));
    EXPECT_EQ(tessaly::d4seek(d, c.text), c.up);
    EXPECT_EQ(tessaly::d4recNo(d), c.upRec);
    tessaly::d4tagSelect(d, tessaly::d4tag(d, "DOWN"));
    EXPECT_EQ(tessaly::d4seek(d, c.text), c.down);
    EXPECT_EQ(tessaly::d4recNo(d), c.downRec);
  }
  EXPECT_EQ(faults(d), 0);
  EXPECT_EQ(tessaly::d4close(d), 0);
  EXPECT_TRUE(testing_support::hookLines().empty());
}

// A tag that cannot be loaded fails the table's open, read-only or not, with
// its error reported and nothing left open: the same table opens again
// exclusively once its index is sound.
TEST_F(TableIndex, TagThatFailsToLoadFailsTheOpen) {
  const std::string cdxPath = dir.file("PEOPLE.CDX");
  const std::string sound = testing_support::readFile(cdxPath);
  // The tags' headers: NAME at 1024, CITY at 2048; the directory's leaf
  // (entries of 3 bytes, CITY first) follows the headers.
  const std::size_t directoryLeaf = 4096;
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    int code;
    long extended;
  };
  const std::vector<Case> cases = {
      {"key expression naming no field", [](std::string& b) { b.replace(1024 + 512, 4, "NAMX"); },
       tessaly::e4fieldName, 0},
      {"key length unlike the expression's", [](std::string& b) { b[1024 + 12] = 11; }, tessaly::e4index, 80178},
      {"unknown collating sequence", [](std::string& b) { b.replace(2048 + 494, 5, "DUTCH"); }, tessaly::e4index,
       80184},
      {"tag header pointer into the directory's header",
       [&](std::string& b) {
         b[directoryLeaf + 24] = 0;
         b[directoryLeaf + 25] = static_cast<char>(b[directoryLeaf + 25] & 0xF0);
       },
       tessaly::e4index, 80097},
  };
  for (const Case& c : cases) {
    for (const int readOnly : {1, 0}) {
      SCOPED_TRACE(std::string(c.what) + (readOnly ? ", read-only" : ", writable"));
      std::string bytes = sound;
      c.damage(bytes);
      testing_support::writeFile(cdxPath, bytes);
      testing_support::clearHook();
      c4.openReadOnly = readOnly;
      EXPECT_EQ(open(), nullptr);
      ASSERT_FALSE(testing_support::hookLines().empty());
      EXPECT_EQ(testing_support::hookLines()[0].code, c.code);
      if (c.extended != 0) {
        EXPECT_EQ(testing_support::hookLines()[0].extended, c.extended);
      }
      EXPECT_EQ(testing_support::readFile(cdxPath), bytes);
      c4.currentError = 0;
      c4.openReadOnly = 0;
      testing_support::writeFile(cdxPath, sound);
      tessaly::Data4* d = open();
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(order(d, "CITY"), (std::vector<long>{4, 5, 2, 1}));
      EXPECT_EQ(tessaly::d4close(d), 0);
    }
  }
}

TEST_F(TableIndex, MissingProductionIndexFailsTheOpen) {
  std::remove(dir.file("PEOPLE.CDX").c_str());
  EXPECT_EQ(open(), nullptr);
  ASSERT_FALSE(testing_support::hookLines().empty());
  EXPECT_EQ(testing_support::hookLines()[0].code, tessaly::e4fileFind);
  EXPECT_EQ(testing_support::hookLines()[0].desc1, dir.file("PEOPLE.CDX"));
}

}  // namespace
