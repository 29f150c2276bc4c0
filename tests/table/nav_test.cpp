// Moving between records in record-number order: result codes, the end and
// beginning flags, the record number and the buffer at each stop.
#include <functional>
#include <string>
#include <vector>

#include "context/error4.h"
#include "table/engine_fixture.h"

namespace {

using table_builder::TableShape;
using testing_support::hookLines;

class NavTest : public EngineTest {
 protected:
  // The names run from "rec1" upwards, padded to six characters, so the buffer tells which record
  // was read. The handle comes back with no record current; a test has to move first.
  tessaly::Data4* table(int records) {
    TableShape t;
    t.fields = {{"NAME", 'C', 6}};
    for (int i = 1; i <= records; i++) t.records.push_back(table_builder::record(t, ' ', {"rec" + std::to_string(i)}));
    tessaly::Data4* d = open(put("T", t));
    EXPECT_NE(d, nullptr);
    return d;
  }
  // Six characters are copied by count, so the result keeps its padding and needs no terminator in
  // the buffer.
  std::string name(tessaly::Data4* d) { return std::string(tessaly::f4ptr(tessaly::d4field(d, "NAME")), 6); }
  // Seven is the whole record: the deletion flag and the six characters of NAME.
  bool blank(tessaly::Data4* d) { return std::string(d->record, tessaly::d4recWidth(d)) == std::string(7, ' '); }
};

// Where a handle stands after a move.
struct Stop {
  // 0 means the move reached a record, 3 that it ended past the last one, 4 that it was stopped at
  // the beginning.
  int rc;
  // At the end this is the record count plus one; at the beginning it stays 1.
  long recNo;
  int eof, bof;
};

// The move is passed as the argument for rc, so it has already run when the body asks for the
// position and flags.
void expectStop(tessaly::Data4* d, int rc, const Stop& s) {
  EXPECT_EQ(rc, s.rc);
  EXPECT_EQ(tessaly::d4recNo(d), s.recNo);
  EXPECT_EQ(tessaly::d4eof(d), s.eof);
  EXPECT_EQ(tessaly::d4bof(d), s.bof);
}

TEST_F(NavTest, EmptyTableSetsBothFlags) {
  tessaly::Data4* d = table(0);
  EXPECT_EQ(tessaly::d4recCount(d), 0);
  // With no records, count plus one is 1, so the end and the beginning share a number and both
  // flags are set. Only goBof answers 4.
  expectStop(d, tessaly::d4top(d), {3, 1, 1, 1});
  EXPECT_TRUE(blank(d));
  expectStop(d, tessaly::d4bottom(d), {3, 1, 1, 1});
  expectStop(d, tessaly::d4goBof(d), {4, 1, 1, 1});
  expectStop(d, tessaly::d4skip(d, 1), {3, 1, 1, 1});
  expectStop(d, tessaly::d4goEof(d), {3, 1, 1, 1});
  // Running into either end is an ordinary result and must not reach the error hook.
  EXPECT_TRUE(hookLines().empty());
}

TEST_F(NavTest, MovesThroughThreeRecords) {
  tessaly::Data4* d = table(3);
  struct Step {
    const char* label;
    // The move is wrapped so that it runs in the loop below, not while the list is built.
    std::function<int()> move;
    Stop stop;
    const char* name;  // null: the buffer is blank
  };
  // Each step starts where the one before it stopped, so the order matters. "Back from the end"
  // goes from 4 to 3, and "far back" from 3 is held at 1 instead of reaching -7.
  const std::vector<Step> steps = {
      {"top", [&] { return tessaly::d4top(d); }, {0, 1, 0, 0}, "rec1  "},
      {"skip 1", [&] { return tessaly::d4skip(d, 1); }, {0, 2, 0, 0}, "rec2  "},
      {"skip 1 to the last", [&] { return tessaly::d4skip(d, 1); }, {0, 3, 0, 0}, "rec3  "},
      {"skip past the last", [&] { return tessaly::d4skip(d, 1); }, {3, 4, 1, 0}, nullptr},
      {"skip on at the end", [&] { return tessaly::d4skip(d, 1); }, {3, 4, 1, 0}, nullptr},
      {"back from the end", [&] { return tessaly::d4skip(d, -1); }, {0, 3, 0, 0}, "rec3  "},
      {"far back", [&] { return tessaly::d4skip(d, -10); }, {4, 1, 0, 1}, "rec1  "},
      {"back from the first", [&] { return tessaly::d4skip(d, -1); }, {4, 1, 0, 1}, "rec1  "},
      {"skip 0 clears bof", [&] { return tessaly::d4skip(d, 0); }, {0, 1, 0, 0}, "rec1  "},
      {"far forward", [&] { return tessaly::d4skip(d, 10); }, {3, 4, 1, 0}, nullptr},
      {"bottom", [&] { return tessaly::d4bottom(d); }, {0, 3, 0, 0}, "rec3  "},
      {"go 2", [&] { return tessaly::d4go(d, 2); }, {0, 2, 0, 0}, "rec2  "},
      {"goBof", [&] { return tessaly::d4goBof(d); }, {4, 1, 0, 1}, "rec1  "},
      {"skip from bof", [&] { return tessaly::d4skip(d, 1); }, {0, 2, 0, 0}, "rec2  "},
      {"goEof", [&] { return tessaly::d4goEof(d); }, {3, 4, 1, 0}, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    expectStop(d, s.move(), s.stop);
    if (s.name != nullptr) {
      EXPECT_EQ(name(d), s.name);
    } else {
      // Only the end blanks the buffer; at the beginning it still holds record 1.
      EXPECT_TRUE(blank(d));
    }
  }
  EXPECT_TRUE(hookLines().empty());
}

TEST_F(NavTest, SkipWithoutACurrentRecordIsRefused) {
  tessaly::Data4* d = table(3);
  // The setting decides only whether the hook is called. The result is e4info and the record
  // number stays -1 in both halves of the test.
  c4.skipErrorReport = 0;
  EXPECT_EQ(tessaly::d4skip(d, 1), tessaly::e4info);
  EXPECT_TRUE(hookLines().empty());
  EXPECT_EQ(tessaly::d4recNo(d), -1);
  c4.skipErrorReport = 1;
  EXPECT_EQ(tessaly::d4skip(d, 1), tessaly::e4info);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].code, tessaly::e4info);
  EXPECT_EQ(hookLines()[0].extended, 80177);
  EXPECT_EQ(tessaly::d4recNo(d), -1);
}

TEST_F(NavTest, GoToAMissingRecord) {
  tessaly::Data4* d = table(3);
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  c4.goErrorReport = 0;
  // One past the last record, zero and a negative number are all refused alike.
  for (long n : {4L, 0L, -3L}) {
    SCOPED_TRACE(n);
    // Returning to record 2 first gives the handle a number and a filled buffer, so the -1 and the
    // blanks below must come from the failed move. It also shows that r4entry does not block later
    // calls.
    ASSERT_EQ(tessaly::d4go(d, 2), 0);
    EXPECT_EQ(tessaly::d4go(d, n), tessaly::r4entry);
    EXPECT_EQ(tessaly::d4recNo(d), -1);
    EXPECT_TRUE(blank(d));
  }
  EXPECT_TRUE(hookLines().empty());

  c4.goErrorReport = 1;
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  // With reporting on, the same missing record is an error: the code changes from r4entry to
  // e4read and the hook is called once.
  EXPECT_EQ(tessaly::d4go(d, 4), tessaly::e4read);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].code, tessaly::e4read);
  EXPECT_EQ(hookLines()[0].extended, 90130);
  EXPECT_EQ(hookLines()[0].desc1, "T");
  EXPECT_EQ(tessaly::d4recNo(d), -1);
  // Every later call returns at once until the error is cleared.
  EXPECT_EQ(tessaly::d4top(d), -1);
  EXPECT_EQ(tessaly::d4eof(d), -1);
}

TEST_F(NavTest, CountIsKeptWhileAHandleOfThisProcessHoldsTheAppendLock) {
  // Another process appends a record and raises the header's count. While
  // handle A holds the append lock, handle B goes on with the count last
  // read; once the lock is released the count is read again.
  TableShape t;
  t.fields = {{"NAME", 'C', 6}};
  t.records = {table_builder::record(t, ' ', {"one"}), table_builder::record(t, ' ', {"two"})};
  // Without an end mark, the third record can be added straight after the second.
  t.endMark = false;
  const std::string path = put("T", t);
  // The same file is opened twice through one c4, which this check would get in the way of.
  c4.duplicateOpenCheck = 0;
  tessaly::Data4* a = open(path);
  tessaly::Data4* b = open(path);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(tessaly::d4lockAppend(a, 0), 0);
  EXPECT_EQ(tessaly::d4recCount(a), 2);
  std::string grown = table_builder::build(t) + table_builder::record(t, ' ', {"three"});
  // Byte 4 of the header holds the record count. The file is replaced without going through either
  // handle, as another process would do it.
  table_builder::put32(grown, 4, 3);
  put("T", grown);
  EXPECT_EQ(tessaly::d4recCount(b), 2);
  ASSERT_EQ(tessaly::d4go(b, 2), 0);
  // The third record is already in the file, but B still counts two, so the skip stops at the end,
  // at number 2 + 1 = 3.
  EXPECT_EQ(tessaly::d4skip(b, 1), tessaly::r4eof);
  EXPECT_EQ(tessaly::d4recNo(b), 3);
  ASSERT_EQ(tessaly::d4unlockAppend(a), 0);
  EXPECT_EQ(tessaly::d4recCount(b), 3);
  ASSERT_EQ(tessaly::d4go(b, 2), 0);
  // The same move now reaches a record. Its number is 3 again, so the result code and the name are
  // what tell the two cases apart.
  EXPECT_EQ(tessaly::d4skip(b, 1), 0);
  EXPECT_EQ(name(b), "three ");
  EXPECT_TRUE(hookLines().empty());
}

}  // namespace
