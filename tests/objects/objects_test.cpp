// The object layer: strings over buffers and fields (assign, trim, set,
// lengths), field text by type, the lock check, and the context and table
// classes.
#include <cstring>
#include <string>
#include <vector>

#include "context/error4.h"
#include "objects/objects.h"
#include "table/engine_fixture.h"

namespace {

using table_builder::TableShape;
using testing_support::hookLines;

// Checks the string, field, table and context classes against real tables on disk. Most tests
// describe a table shape, let table() build and open it with a single record, bind field objects
// by name, and then compare return values with the raw record bytes and with the errors the hook
// collected. The engine context c4 is shared by everything in one test, so an error left in it
// affects later calls until it is cleared.
class ObjectsTest : public EngineTest {
 protected:
  // A table with the given fields and one record, open and positioned.
  obj4::Data4 table(TableShape t, std::vector<std::string> values = {}) {
    t.records = {table_builder::record(t, ' ', values)};
    obj4::Data4 d;
    d.data = open(put("T", t));
    EXPECT_TRUE(d.isValid());
    // The expectation above does not stop the function, and a fatal assertion cannot be used in
    // one that returns a value, so an invalid table must be kept away from top().
    if (d.isValid()) {
      EXPECT_EQ(d.top(), 0);
    }
    return d;
  }
  // Uses the explicit length, so padding blanks and embedded zero bytes are part of the
  // comparison.
  static std::string bytes(obj4::Field4& f) { return std::string(f.ptr(), f.len()); }
};

TEST_F(ObjectsTest, FieldCopiedIntoAWorkStringAndTrimmed) {
  TableShape t;
  t.fields = {{"FULL", 'C', 10}, {"EMPTY", 'C', 10}, {"NULS", 'C', 6}, {"LEAD", 'C', 10}};
  obj4::Data4 d = table(t, {"abc def", "", std::string("ab\0 \0\0", 6), "  staff"});
  char buffer[1000];
  struct Case {
    const char* field;
    std::string trimmed;
  };
  // Trimming removes blanks and zero bytes from the end even when they are mixed: "ab", zero,
  // blank, zero, zero becomes "ab". Leading blanks stay, as in "  staff".
  for (const Case& c : {Case{"FULL", "abc def"}, Case{"EMPTY", ""}, Case{"NULS", "ab"}, Case{"LEAD", "  staff"}}) {
    SCOPED_TRACE(c.field);
    obj4::Field4 f(d, c.field);
    ASSERT_TRUE(f.isValid());
    // Filling with 'q' proves that the terminators checked below were written by assign and trim
    // and were not there already.
    std::memset(buffer, 'q', sizeof buffer);
    obj4::Str4max work(buffer, sizeof buffer);
    // Before any assignment the length is the whole maximum; assign then sets it to that of the
    // source.
    EXPECT_EQ(work.len(), 1000u);
    EXPECT_EQ(work.assign(f), 0);
    EXPECT_EQ(work.len(), f.len());
    EXPECT_EQ(std::string(work.ptr(), f.len()), bytes(f));
    EXPECT_EQ(buffer[f.len()], '\0');
    EXPECT_EQ(work.trim(), 0);
    EXPECT_EQ(work.len(), c.trimmed.size());
    EXPECT_EQ(std::string(work.ptr(), work.len()), c.trimmed);
    EXPECT_EQ(buffer[work.len()], '\0');
  }
  // Reading a field into a work string leaves the record unchanged.
  EXPECT_EQ(d.changed(), 0);
}

TEST_F(ObjectsTest, TextAssignedToAFieldIsPaddedOrCut) {
  TableShape t;
  t.fields = {{"OWNER", 'C', 10}, {"SHORT", 'C', 4}, {"AFTER", 'C', 3}};
  obj4::Data4 d = table(t, {"xxxxxxxxxx", "xxxx", "zzz"});
  obj4::Field4 owner(d, "owner");
  obj4::Field4 shortField(d, "SHORT");
  EXPECT_EQ(owner.assign("_KORAX"), 0);
  EXPECT_EQ(bytes(owner), "_KORAX    ");
  // Six characters go into four places: the first four are stored and -1 reports the cut, yet the
  // field has been changed.
  EXPECT_EQ(shortField.assign("_KORAX"), -1);
  EXPECT_EQ(bytes(shortField), "_KOR");
  // AFTER follows SHORT in the record, so the two characters cut off would show up here if they
  // were written past the field.
  EXPECT_EQ(std::string(tessaly::f4ptr(tessaly::d4field(d.data, "AFTER")), 3), "zzz");
  EXPECT_EQ(d.changed(), 1);
  EXPECT_TRUE(hookLines().empty());
}

TEST_F(ObjectsTest, WorkStringTakesTheSourceLengthWithinItsMaximum) {
  char buffer[8];
  obj4::Str4max work(buffer, 8);
  EXPECT_EQ(work.assign("abc"), 0);
  EXPECT_EQ(work.len(), 3u);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(work.assign("0123456789"), -1);  // beyond the maximum: cut
  // The refused length leaves the current one at 3, from "abc", and the text is cut to that and
  // not to the maximum of 8.
  EXPECT_EQ(work.len(), 3u);
  EXPECT_EQ(std::string(buffer, 3), "012");
  EXPECT_EQ(work.setLen(9), -1);
  // The full maximum is allowed even though the buffer then has no room for a terminator; at
  // length 2 there is room, and one is written.
  EXPECT_EQ(work.setLen(8), 0);
  EXPECT_EQ(work.len(), 8u);
  EXPECT_EQ(work.setLen(2), 0);
  EXPECT_EQ(buffer[2], '\0');

  char fixed[5] = "abcd";
  obj4::Str4len view(fixed, 4);
  // A Str4len has a fixed length: it cannot be shortened, and shorter text is filled up with
  // blanks.
  EXPECT_EQ(view.setLen(2), -1);
  EXPECT_EQ(view.assign("xy"), 0);  // room for it: blank-padded
  EXPECT_EQ(std::string(fixed, 4), "xy  ");
  EXPECT_EQ(static_cast<double>(obj4::Str4len(const_cast<char*>("  -2.5e1 "), 9)), -25.0);
  char out[3];
  // The size given includes the terminator, so three bytes take two characters of "xy  ".
  view.ncpy(out, sizeof out);
  EXPECT_STREQ(out, "xy");
}

TEST_F(ObjectsTest, FieldTextByType) {
  TableShape t;
  t.version = 0x30;
  t.fields = {{"B", 'B', 8, 3, 0x04}, {"I", 'I', 4, 0, 0x04}, {"Y", 'Y', 8, 4, 0x04},
              {"T", 'T', 8, 0, 0x04}, {"C", 'C', 5},          {"N", 'N', 6, 2}};
  obj4::Data4 d = table(t, {"", "", "", "", "hello", "  1.50"});
  obj4::Field4 b(d, "B"), i(d, "I"), y(d, "Y"), tm(d, "T"), c(d, "C"), n(d, "N");
  tessaly::f4assignDouble(b.field, -2.5);
  tessaly::f4assignLong(i.field, -123);
  tessaly::f4assignDouble(y.field, 7.125);
  // 2024-02-29 13:05:09
  std::string stamp(8, '\0');
  // A date-time field holds a Julian day number in its first four bytes and the milliseconds since
  // midnight in the last four: 13:05:09 is 47109 seconds, or 47109000.
  table_builder::put32(stamp, 0, 2460370);
  table_builder::put32(stamp, 4, (13 * 3600 + 5 * 60 + 9) * 1000);
  tessaly::f4assignN(tm.field, stamp.data(), 8);
  // The three decimals come from the field's declaration.
  EXPECT_STREQ(b.str(), "-2.500");
  EXPECT_STREQ(i.str(), "-123");
  // Currency text has two decimals although the field is declared with four. 7.125 is exact in
  // binary, a true tie, and comes out as 7.12, not 7.13.
  EXPECT_STREQ(y.str(), "7.12");
  EXPECT_STREQ(tm.str(), "20240229 13:05:09");
  EXPECT_STREQ(c.str(), "hello");
  EXPECT_EQ(static_cast<double>(n), 1.5);
  EXPECT_EQ(n.decimals(), 2);
}

TEST_F(ObjectsTest, AssigningANullFieldMakesItNotNull) {
  TableShape t;
  t.version = 0x30;
  t.fields = {{"NICK", 'C', 6, 0, 0x02}, {"_NullFlags", '0', 1, 0, 0x05}};
  // Bit 0 of _NullFlags belongs to NICK, the first nullable field, so the value 1 makes it null
  // from the start.
  obj4::Data4 d = table(t, {"", std::string(1, '\x01')});
  obj4::Field4 nick(d, "NICK");
  ASSERT_EQ(tessaly::f4null(nick.field), 1);
  EXPECT_EQ(nick.assign("bo"), 0);
  EXPECT_EQ(tessaly::f4null(nick.field), 0);
  EXPECT_EQ(bytes(nick), "bo    ");
}

TEST_F(ObjectsTest, LockCheckRefusesUnlockedRecordsInSharedMode) {
  TableShape t;
  t.fields = {{"A", 'C', 4}};
  c4.assignLockCheck = 1;
  obj4::Data4 d = table(t, {"abcd"});
  obj4::Field4 a(d, "A");
  EXPECT_EQ(a.assign("x"), tessaly::e4lock);
  const auto lines = hookLines();
  // One refused assignment reaches the hook twice, and the order matters: 60021 first, then 60039
  // with the lock code.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].extended, 60021);
  EXPECT_EQ(lines[1].code, tessaly::e4lock);
  EXPECT_EQ(lines[1].extended, 60039);
  EXPECT_EQ(bytes(a), "abcd");
  EXPECT_EQ(d.changed(), -1);  // the context is in the error state
  c4.currentError = 0;
  EXPECT_EQ(d.changed(), 0);
  // Locking record 1 is the only difference from the refused call; the check itself stays on.
  ASSERT_EQ(tessaly::d4lock(d.data, 1, 0), 0);
  EXPECT_EQ(a.assign("x"), 0);
  EXPECT_EQ(bytes(a), "x   ");
}

TEST_F(ObjectsTest, MissingFieldAndNullSourceAreReported) {
  TableShape t;
  t.fields = {{"A", 'C', 4}};
  obj4::Data4 d = table(t, {"abcd"});
  c4.fieldNameErrorReport = 0;
  obj4::Field4 missing(d, "nope");
  EXPECT_FALSE(missing.isValid());
  EXPECT_EQ(missing.len(), 0u);
  // A field object that found no field answers with an error code here, not with 0 for unchanged.
  EXPECT_EQ(missing.changed(), tessaly::e4corrupt);
  obj4::Field4 a(d, "A");
  // Drops whatever the missing field may have reported, so the count below concerns the null
  // source alone.
  testing_support::clearHook();
  EXPECT_EQ(a.assign(nullptr, 3), 0);  // reported, then an empty text
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].extended, 60039);
  // The old "abcd" is gone although assign returned 0; only the hook tells a null source from an
  // empty text.
  EXPECT_EQ(bytes(a), "    ");
}

TEST(ObjectClasses, ContextAndTableOpenAndClose) {
  testing_support::ScratchDir dir;
  TableShape t;
  t.fields = {{"A", 'C', 4}};
  t.records = {table_builder::record(t, ' ', {"abcd"})};
  testing_support::writeFile(dir.file("T.DBF"), table_builder::build(t));
  obj4::Code4 code;
  ASSERT_TRUE(code.initialised());
  // Declared after the context, so it is destroyed before it.
  obj4::Data4 d(code, (dir.file("T")).c_str());
  ASSERT_TRUE(d.isValid());
  EXPECT_EQ(d.recCount(), 1);
  EXPECT_EQ(d.close(), 0);
  EXPECT_FALSE(d.isValid());
  // Closing a table object that is already closed succeeds and does nothing more.
  EXPECT_EQ(d.close(), 0);
  EXPECT_NE(d.open(code, dir.file("NONE").c_str()), 0);
  EXPECT_FALSE(d.isValid());
  EXPECT_EQ(code.init(), 0);  // again: torn down first
  EXPECT_EQ(code.errorCode(), 0);
  // The same table object can be used again after a failed open and a fresh init of its context.
  EXPECT_EQ(d.open(code, dir.file("T").c_str()), 0);
  // Called while d still has its table open; the context must still come down without an error.
  EXPECT_EQ(code.initUndo(), 0);
  EXPECT_FALSE(code.initialised());
}

}  // namespace
