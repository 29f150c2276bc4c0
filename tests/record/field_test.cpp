// Fields of the record buffer: lookup, numbers as text, dates, binary types,
// currency, blanks, null bits, the changed flag and the lock rule.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "context/error4.h"
#include "table/engine_fixture.h"
#include "values/date4.h"

namespace {

using table_builder::FieldShape;
using table_builder::TableShape;
using testing_support::hookLines;

// Each test describes a table as a TableShape, opens it through table() and checks the raw record
// bytes with bytes() beside the values the library returns.
class FieldTest : public EngineTest {
 protected:
  // Opens a one-record table of the given fields, positioned on record 1.
  tessaly::Data4* table(TableShape t, std::vector<std::string> values = {}) {
    // A shape that already carries records keeps them and the values are ignored; otherwise the
    // values become its single record.
    if (t.records.empty()) t.records.push_back(table_builder::record(t, ' ', values));
    tessaly::Data4* d = open(put("T", t));
    // An ASSERT macro returns without a value and so cannot stand in a function that returns a
    // pointer; the null check below keeps d4go from a failed open.
    EXPECT_NE(d, nullptr);
    if (d != nullptr) {
      EXPECT_EQ(tessaly::d4go(d, 1), 0);
    }
    return d;
  }
  // The length is passed along because field bytes have no terminator of their own and binary
  // fields may hold zero bytes.
  std::string bytes(tessaly::Field4* f) { return std::string(tessaly::f4ptr(f), tessaly::f4len(f)); }
};

// The text must be exactly width characters long, since the whole output is compared with it, and
// rc is the code c4dtoa45 must return along with that text.
struct DecimalCase {
  unsigned width, dec;
  double value;
  const char* text;
  int rc;
};

TEST_F(FieldTest, DecimalTextIsRoundedRightAlignedOrStars) {
  // The overflow rows follow from counting characters: 12.50 needs five places where four are
  // given, and -.500 needs five even after the zero before the point is dropped. In the row of
  // width 20, 15 decimals make 17 characters, so three blanks lead.
  const std::vector<DecimalCase> cases = {
      {8, 2, 3.14159, "    3.14", 0},
      {6, 2, 2.675, "  2.67", 0},  // the double just below 2.675, as the C library rounds it
      {6, 2, 0.5, "  0.50", 0},    // a zero before the point
      {6, 2, -0.5, " -0.50", 0},
      {6, 2, -12.345, "-12.35", 0},
      {5, 0, 42.0, "   42", 0},
      {5, 0, -7.6, "   -8", 0},
      {9, 3, 0.0, "    0.000", 0},
      {4, 3, 0.5, ".500", 0},  // no room for the zero before the point
      {4, 2, 12.5, "****", tessaly::e4overflow},
      {6, 2, -123.4, "******", tessaly::e4overflow},
      {4, 3, -0.5, "****", tessaly::e4overflow},
      {3, 5, 1.0, "***", tessaly::e4overflow},   // decimals cut to 2: no room for the 1
      {20, 18, 1.5, "   1.500000000000000", 0},  // decimals cut to 15
      {10, 0, 1e20, "**********", tessaly::e4overflow},
  };
  for (const DecimalCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "," + std::to_string(c.dec) + " " + std::to_string(c.value));
    // The buffer starts as question marks, so a byte the conversion leaves unwritten shows up in
    // the comparison, for stars as well as for digits.
    std::string out(c.width, '?');
    EXPECT_EQ(tessaly::c4dtoa45(c.value, out.data(), c.width, c.dec), c.rc);
    EXPECT_EQ(out, c.text);
  }
  // Through a field: the result reaches the caller without a report.
  TableShape t;
  t.fields = {{"AMOUNT", 'N', 6, 2}};
  tessaly::Data4* d = table(t);
  tessaly::Field4* f = tessaly::d4field(d, "amount");
  // 1234.50 takes seven characters and the field has six. The stars are stored and the code is
  // returned, yet the checks at the end of this test find no report and no stored error.
  EXPECT_EQ(tessaly::f4assignDouble(f, 1234.5), tessaly::e4overflow);
  EXPECT_EQ(bytes(f), "******");
  EXPECT_EQ(tessaly::f4assignDouble(f, -1.005), 0);
  EXPECT_EQ(bytes(f), " -1.00");              // the double nearest -1.005 lies nearer zero
  EXPECT_EQ(tessaly::f4assignLong(f, 5), 0);  // with decimals, through the double
  EXPECT_EQ(bytes(f), "  5.00");
  EXPECT_TRUE(hookLines().empty());
  EXPECT_EQ(c4.currentError, 0);
}

TEST_F(FieldTest, IntegerTextIsRightAlignedWithItsSignOrStars) {
  TableShape t;
  t.fields = {{"N", 'N', 5}, {"C", 'C', 6}};
  tessaly::Data4* d = table(t);
  tessaly::Field4* n = tessaly::d4field(d, "N");
  // The width of 5 includes the sign: 12345 just fits, while -12345 needs six places and becomes
  // stars.
  const std::vector<std::pair<long, const char*>> cases = {{0, "    0"},     {7, "    7"},     {-12, "  -12"},
                                                           {12345, "12345"}, {-1234, "-1234"}, {-12345, "*****"},
                                                           {123456, "*****"}};
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(value);
    // The result is 0 even for the rows that end in stars, unlike f4assignDouble, which returns
    // e4overflow. A caller of f4assignLong learns of the overflow only from the field's text.
    EXPECT_EQ(tessaly::f4assignLong(n, value), 0);
    EXPECT_EQ(bytes(n), text);
  }
  tessaly::Field4* c = tessaly::d4field(d, "C");
  // A character field takes the number right-aligned too, with the same leading blanks as a
  // numeric one.
  EXPECT_EQ(tessaly::f4assignLong(c, -42), 0);
  EXPECT_EQ(bytes(c), "   -42");
}

TEST_F(FieldTest, NumbersAreReadFromTheFieldsText) {
  TableShape t;
  t.fields = {{"A", 'N', 8, 2}, {"LONG", 'C', 200}};
  // Both readers skip leading blanks and stop at the first character that cannot continue the
  // number. They differ on 1.5e2: the double takes in the exponent and gives 150, while the long
  // stops at the point and gives 1.
  const std::vector<std::tuple<std::string, double, long>> cases = {{"  -12.50", -12.5, -12},
                                                                    {"        ", 0.0, 0},
                                                                    {" 1.5e2  ", 150.0, 1},
                                                                    {"12abc   ", 12.0, 12},
                                                                    {"   +7   ", 7.0, 7}};
  for (const auto& [text, asDouble, asLong] : cases) {
    SCOPED_TRACE(text);
    // Each text gets a freshly written table under the same name, which is why the pass closes its
    // table at the end.
    tessaly::Data4* d = table(t, {text});
    tessaly::Field4* f = tessaly::d4field(d, "A");
    EXPECT_DOUBLE_EQ(tessaly::f4double(f), asDouble);
    EXPECT_EQ(tessaly::f4long(f), asLong);
    EXPECT_EQ(tessaly::d4changed(d, -1), 0);  // reading changes nothing
    tessaly::d4close(d);
  }
  // Only the first 127 bytes of a wide field are read.
  tessaly::Data4* d = table(t, {"", "1" + std::string(199, '0')});
  // The field holds a 1 and 199 zeros. The first 127 bytes are the 1 and 126 zeros, hence 1e126;
  // reading the whole field would give 1e199.
  EXPECT_DOUBLE_EQ(tessaly::f4double(tessaly::d4field(d, "LONG")), 1e126);
}

TEST_F(FieldTest, DatesAreStoredAsTextAndReadAsDayNumbers) {
  TableShape t;
  t.fields = {{"DAY", 'D', 8}};
  tessaly::Data4* d = table(t);
  tessaly::Field4* f = tessaly::d4field(d, "DAY");
  EXPECT_EQ(tessaly::f4double(f), 0.0);  // a blank date
  // The expected number comes from the date routine, so the test does not depend on where the day
  // count starts. February 29 is chosen because the next day must cross into March.
  const long leap = tessaly::date4dayNumberYmd(2024, 2, 29);
  // Zero stands for a blank date, so the checks below mean something only for a positive day
  // number.
  ASSERT_GT(leap, 0);
  EXPECT_EQ(tessaly::f4assignLong(f, leap), 0);
  EXPECT_EQ(bytes(f), "20240229");
  EXPECT_EQ(tessaly::f4double(f), static_cast<double>(leap));
  // The value is leap + 1.9. Cutting the fraction gives March 1, where rounding would give March
  // 2.
  EXPECT_EQ(tessaly::f4assignDouble(f, static_cast<double>(leap + 1) + 0.9), 0);  // truncated
  EXPECT_EQ(bytes(f), "20240301");
  // Day number 0 is written as eight blanks, the counterpart of a blank date reading as 0.0 above.
  EXPECT_EQ(tessaly::f4assignLong(f, 0), 0);
  EXPECT_EQ(bytes(f), "        ");
}

TEST_F(FieldTest, BinaryTypesAndCurrencyRoundTrip) {
  TableShape t;
  t.version = 0x30;
  t.fields = {{"I", 'I', 4, 0, 0x04}, {"B", 'B', 8, 2, 0x04}, {"Y", 'Y', 8, 4, 0x04},
              {"Q", 'Q', 2},          {"P", 'P', 4},          {"M", 'M', 4}};
  tessaly::Data4* d = table(t);
  tessaly::Field4* i = tessaly::d4field(d, "I");
  tessaly::Field4* b = tessaly::d4field(d, "B");
  tessaly::Field4* y = tessaly::d4field(d, "Y");
  tessaly::Field4* q = tessaly::d4field(d, "Q");
  tessaly::Field4* p = tessaly::d4field(d, "P");

  EXPECT_EQ(tessaly::f4assignLong(i, -5), 0);
  // -5 in 32-bit two's complement is FFFFFFFB, stored with the low byte first.
  EXPECT_EQ(bytes(i), std::string("\xFB\xFF\xFF\xFF", 4));
  EXPECT_EQ(tessaly::f4long(i), -5);
  EXPECT_EQ(tessaly::f4double(i), -5.0);
  // Integer fields cut the fraction toward zero, so -7.9 becomes -7. A numeric text field rounds
  // instead: in the decimal cases -7.6 with no decimals becomes -8.
  EXPECT_EQ(tessaly::f4assignDouble(i, -7.9), 0);
  EXPECT_EQ(tessaly::f4long(i), -7);

  EXPECT_EQ(tessaly::f4assignDouble(b, -2.75), 0);
  // -2.75 has an exact binary form, so the stored double can be compared for equality; read as a
  // long it loses its fraction and gives -2.
  EXPECT_EQ(tessaly::f4double(b), -2.75);
  EXPECT_EQ(tessaly::f4long(b), -2);
  EXPECT_EQ(tessaly::f4assignLong(b, 3), 0);
  EXPECT_EQ(tessaly::f4double(b), 3.0);

  // Currency: a signed 64-bit count of ten-thousandths.
  EXPECT_EQ(tessaly::f4assignDouble(y, 12.3456), 0);
  // 12.3456 times 10000 is 123456, which fits the low 32 bits and leaves the high half zero.
  EXPECT_EQ(table_builder::get32(bytes(y), 0), 123456u);
  EXPECT_EQ(table_builder::get32(bytes(y), 4), 0u);
  EXPECT_DOUBLE_EQ(tessaly::f4double(y), 12.3456);
  EXPECT_EQ(tessaly::f4long(y), 12);
  // A negative amount must carry its sign through all eight bytes: -0.5 is -5000, or EC78 with FF
  // in every higher byte, low byte first.
  EXPECT_EQ(tessaly::f4assignDouble(y, -0.5), 0);
  EXPECT_EQ(bytes(y), std::string("\x78\xEC\xFF\xFF\xFF\xFF\xFF\xFF", 8));  // -5000
  EXPECT_DOUBLE_EQ(tessaly::f4double(y), -0.5);
  // The conversion to long cuts toward zero, so -0.5 reads as 0; rounding down would give -1.
  EXPECT_EQ(tessaly::f4long(y), 0);

  EXPECT_EQ(tessaly::f4assignLong(q, -2), 0);
  // Neither byte is zero, so a plain literal without a length is enough here, unlike the other
  // byte comparisons in this test.
  EXPECT_EQ(bytes(q), "\xFE\xFF");
  EXPECT_EQ(tessaly::f4long(q), -2);
  // 70000 does not fit 16 bits, so this shows that the field uses more than two of its four bytes.
  EXPECT_EQ(tessaly::f4assignLong(p, 70000), 0);
  EXPECT_EQ(tessaly::f4double(p), 70000.0);

  tessaly::Field4* m = tessaly::d4field(d, "M");
  EXPECT_EQ(tessaly::f4assignLong(m, 7), 0);
  // In this table the four-byte M field holds a binary number, low byte first, and not digits.
  EXPECT_EQ(bytes(m), std::string("\x07\0\0\0", 4));
  EXPECT_EQ(tessaly::f4double(m), 7.0);
  EXPECT_TRUE(hookLines().empty());
}

TEST_F(FieldTest, OperationsRefuseTypesTheyDoNotHandle) {
  TableShape t;
  t.version = 0x30;
  t.fields = {{"L", 'L', 1}, {"T", 'T', 8, 0, 0x04},         {"D", 'D', 8}, {"M", 'M', 4}, {"Q", 'Q', 2},
              {"W", 'W', 4}, {"_NullFlags", '0', 1, 0, 0x05}};
  tessaly::Data4* d = table(t, {"T"});
  // A refused operation must leave the record untouched, so the whole buffer is kept here and
  // compared after each call.
  const std::string before(d->record, tessaly::d4recWidth(d));
  using Op = std::function<void(tessaly::Field4*)>;
  // The wrappers drop the results on purpose: a refusal is judged by the report, the record bytes
  // and the changed flag.
  const Op readDouble = [](tessaly::Field4* f) { tessaly::f4double(f); };
  const Op readLong = [](tessaly::Field4* f) { tessaly::f4long(f); };
  const Op writeDouble = [](tessaly::Field4* f) { tessaly::f4assignDouble(f, 1.0); };
  const Op writeLong = [](tessaly::Field4* f) { tessaly::f4assignLong(f, 1); };
  const std::vector<std::tuple<const char*, const char*, Op>> cases = {{"f4double", "L", readDouble},
                                                                       {"f4double", "T", readDouble},
                                                                       {"f4long", "D", readLong},
                                                                       {"f4long", "M", readLong},
                                                                       {"f4long", "L", readLong},
                                                                       {"f4assignDouble", "L", writeDouble},
                                                                       {"f4assignDouble", "Q", writeDouble},
                                                                       {"f4assignDouble", "W", writeDouble},
                                                                       {"f4assignDouble", "T", writeDouble},
                                                                       {"f4assignLong", "L", writeLong},
                                                                       {"f4assignLong", "T", writeLong}};
  for (const auto& [op, field, call] : cases) {
    SCOPED_TRACE(std::string(op) + " on " + field);
    testing_support::clearHook();
    call(tessaly::d4field(d, field));
    // Exactly one report is expected, and its extended code is the same for all four functions, so
    // only the trace above tells which case failed.
    ASSERT_EQ(hookLines().size(), 1u);
    EXPECT_EQ(hookLines()[0].code, tessaly::e4parm);
    EXPECT_EQ(hookLines()[0].extended, 80053);
    EXPECT_EQ(std::string(d->record, tessaly::d4recWidth(d)), before);
    EXPECT_EQ(d->recordChanged, 0);
    // A negative error code left in the context would make the following operations return at once
    // without a report, and the next case would find an empty hook.
    c4.currentError = 0;
  }
  // The flags field is not a field callers can reach.
  testing_support::clearHook();
  // The shape lists seven fields but the flags field is left out of the count. Positions start at
  // 1, so 7 is the first one out of range.
  EXPECT_EQ(tessaly::d4numFields(d), 6);
  EXPECT_EQ(tessaly::d4fieldJ(d, 7), nullptr);
  EXPECT_EQ(hookLines().at(0).extended, 90297);
}

TEST_F(FieldTest, BlanksFollowTheTypeAndTheTable) {
  TableShape fox;
  fox.fields = {{"C", 'C', 4}, {"TWO", '2', 6}};
  tessaly::Data4* d = table(fox, {"abcd", "xxxxxx"});
  EXPECT_EQ(tessaly::f4blank(tessaly::d4field(d, "C")), 0);
  EXPECT_EQ(bytes(tessaly::d4field(d, "C")), "    ");
  EXPECT_EQ(tessaly::f4blank(tessaly::d4field(d, "TWO")), 0);
  // Three 16-bit numbers with the low byte first: 6B 07 is 0x076B or 1899, 0C 00 is 12 and 1E 00
  // is 30.
  EXPECT_EQ(bytes(tessaly::d4field(d, "TWO")), std::string("\x6B\x07\x0C\x00\x1E\x00", 6));  // 1899, 12, 30
  // Blanking counts as a write, so the record is marked changed.
  EXPECT_EQ(tessaly::d4changed(d, -1), 1);
  tessaly::d4close(d);

  TableShape vfp;
  vfp.version = 0x30;
  // C and RAW share type and width and differ only in the last value, yet C is blanked with spaces
  // and RAW with zero bytes. The blank is therefore not decided by the type letter alone.
  vfp.fields = {{"C", 'C', 4}, {"RAW", 'C', 4, 0, 0x04}, {"I", 'I', 4, 0, 0x04}};
  d = table(vfp, {"abcd", "efgh", "ijkl"});
  for (const char* name : {"C", "RAW", "I"}) tessaly::f4blank(tessaly::d4field(d, name));
  EXPECT_EQ(bytes(tessaly::d4field(d, "C")), "    ");
  EXPECT_EQ(bytes(tessaly::d4field(d, "RAW")), std::string(4, '\0'));
  EXPECT_EQ(bytes(tessaly::d4field(d, "I")), std::string(4, '\0'));
  // Assigning a short text blanks by type first.
  EXPECT_EQ(tessaly::f4assignN(tessaly::d4field(d, "RAW"), "ab", 2), 0);
  EXPECT_EQ(bytes(tessaly::d4field(d, "RAW")), std::string("ab\0\0", 4));
}

TEST_F(FieldTest, AssignCutsOrPadsBytes) {
  TableShape t;
  t.fields = {{"SHORT", 'C', 10}, {"WIDE", 'C', 20}};
  tessaly::Data4* d = table(t, {"xxxxxxxxxx", std::string(20, 'x')});
  const char sixteen[] = "0123456789abcdef";
  // The length is given by the caller, so the terminator of the array is not part of the text.
  // Cutting 16 characters to 10 is not an error and returns 0.
  EXPECT_EQ(tessaly::f4assignN(tessaly::d4field(d, "SHORT"), sixteen, 16), 0);
  EXPECT_EQ(bytes(tessaly::d4field(d, "SHORT")), "0123456789");
  EXPECT_EQ(tessaly::f4assignN(tessaly::d4field(d, "WIDE"), sixteen, 16), 0);
  EXPECT_EQ(bytes(tessaly::d4field(d, "WIDE")), "0123456789abcdef    ");
  // A null source with a non-zero length is refused with e4parmNull and reported.
  EXPECT_EQ(tessaly::f4assignN(tessaly::d4field(d, "WIDE"), nullptr, 3), tessaly::e4parmNull);
  EXPECT_EQ(hookLines().at(0).extended, 90047);
}

TEST_F(FieldTest, NullBitsAreReadAndClearedByWrites) {
  // Ten null-capable fields: the flags take two bytes, bit n of the whole
  // in byte n / 8 at position n % 8.
  TableShape t;
  t.version = 0x30;
  for (int i = 0; i < 10; i++) t.fields.push_back({"F" + std::to_string(i), 'C', 2, 0, 0x02});
  t.fields.push_back({"PLAIN", 'C', 2});
  t.fields.push_back({"_NullFlags", '0', 2, 0, 0x05});
  std::vector<std::string> values(12, "ab");
  // 0x05 has bits 0 and 2 set in the first byte; 0x02 has bit 1 set in the second, which is 8 + 1
  // = 9 in the whole.
  values[11] = std::string("\x05\x02", 2);  // fields 0, 2 and 9 are null
  tessaly::Data4* d = table(t, values);
  ASSERT_EQ(tessaly::d4numFields(d), 11);
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE(i);
    // d4fieldJ counts from 1 while the null bits count from 0, hence i + 1.
    EXPECT_EQ(tessaly::f4null(tessaly::d4fieldJ(d, i + 1)), (i == 0 || i == 2 || i == 9) ? 1 : 0);
  }
  EXPECT_EQ(tessaly::f4null(tessaly::d4field(d, "PLAIN")), 0);
  // The three null fields are written by three different routes, text, number and blank, and each
  // must clear the bit of its own field.
  EXPECT_EQ(tessaly::f4assignN(tessaly::d4field(d, "F9"), "z", 1), 0);
  EXPECT_EQ(tessaly::f4null(tessaly::d4field(d, "F9")), 0);
  EXPECT_EQ(tessaly::f4assignLong(tessaly::d4field(d, "F2"), 1), 0);
  EXPECT_EQ(tessaly::f4blank(tessaly::d4field(d, "F0")), 0);
  // The flags field is the last one in the shape and two bytes wide, so it occupies the end of the
  // record. It is read from the buffer because a lookup by name does not find it.
  const char* flags = d->record + tessaly::d4recWidth(d) - 2;
  EXPECT_EQ(flags[0], '\0');
  EXPECT_EQ(flags[1], '\0');
  EXPECT_EQ(tessaly::d4field(d, "_NullFlags"), nullptr);
}

TEST_F(FieldTest, LookupIgnoresCaseAndTrailingBlanks) {
  TableShape t;
  t.fields = {{"CN", 'C', 4}, {"MAIL", 'C', 4}};
  tessaly::Data4* d = table(t);
  EXPECT_EQ(tessaly::d4fieldNumber(d, "cn "), 1);
  EXPECT_EQ(tessaly::d4fieldNumber(d, "Mail"), 2);
  EXPECT_EQ(tessaly::f4number(tessaly::d4field(d, "mail")), 2);
  // With reporting off an unknown name is only returned as a code: nothing reaches the hook and
  // the context stays free of errors. The name fails because blanks are ignored at its end but not
  // at its start.
  c4.fieldNameErrorReport = 0;
  EXPECT_EQ(tessaly::d4fieldNumber(d, " cn"), tessaly::e4fieldName);
  EXPECT_TRUE(hookLines().empty());
  EXPECT_EQ(c4.currentError, 0);
  c4.fieldNameErrorReport = 1;
  EXPECT_EQ(tessaly::d4field(d, "uid"), nullptr);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].code, tessaly::e4fieldName);
  EXPECT_EQ(hookLines()[0].extended, 90298);
  EXPECT_EQ(hookLines()[0].desc1, "uid");
}

TEST_F(FieldTest, ChangedFlagFollowsWritesOnly) {
  TableShape t;
  t.fields = {{"A", 'C', 4}, {"N", 'N', 4}};
  tessaly::Data4* d = table(t, {"abcd", "  12"});
  tessaly::Field4* a = tessaly::d4field(d, "A");
  tessaly::Field4* n = tessaly::d4field(d, "N");
  tessaly::f4double(n);
  tessaly::f4long(n);
  tessaly::f4ptr(a);
  EXPECT_EQ(tessaly::d4changed(d, -1), 0);
  // One entry for each writing function, so that a write that forgets to set the flag is found on
  // its own.
  const std::vector<std::function<void()>> writes = {
      [&] { tessaly::f4assignN(a, "x", 1); }, [&] { tessaly::f4assignLong(n, 1); },
      [&] { tessaly::f4assignDouble(n, 1.0); }, [&] { tessaly::f4blank(a); }, [&] { tessaly::d4blank(d); }};
  for (const auto& write : writes) {
    // The flag is cleared before each write, or the mark left by the previous one would satisfy
    // the check. An argument of -1 only asks, while 0 sets the flag and returns what it was.
    tessaly::d4changed(d, 0);
    write();
    EXPECT_EQ(tessaly::d4changed(d, -1), 1);
    EXPECT_EQ(tessaly::d4changed(d, 0), 1);  // the previous value
    EXPECT_EQ(tessaly::d4changed(d, -1), 0);
  }
}

// The extended code names the function that must report the missing lock, and call returns that
// function's own result.
struct LockCase {
  const char* op;
  long extended;
  std::function<int(tessaly::Data4*)> call;
};

TEST_F(FieldTest, WritesNeedTheRecordLockWhenAssignLockCheckIsOn) {
  TableShape t;
  t.fields = {{"A", 'C', 4}, {"N", 'N', 4}, {"AMOUNT", 'N', 6, 2}};
  t.records = {table_builder::record(t, ' ', {"abcd", "  12", "  1.00"})};
  const std::string path = put("T", t);
  // A long assigned to a field with decimals goes through the double, but the report must still
  // carry the code of f4assignLong, 90029, and not the 90017 of f4assignDouble.
  const std::vector<LockCase> cases = {
      {"f4assignN", 90047, [](tessaly::Data4* d) { return tessaly::f4assignN(tessaly::d4field(d, "A"), "x", 1); }},
      {"f4assignLong", 90029, [](tessaly::Data4* d) { return tessaly::f4assignLong(tessaly::d4field(d, "N"), 1); }},
      {"f4assignLong with decimals", 90029,
       [](tessaly::Data4* d) { return tessaly::f4assignLong(tessaly::d4field(d, "AMOUNT"), 1); }},
      {"f4assignDouble", 90017,
       [](tessaly::Data4* d) { return tessaly::f4assignDouble(tessaly::d4field(d, "N"), 1.0); }},
      {"f4blank", 90021, [](tessaly::Data4* d) { return tessaly::f4blank(tessaly::d4field(d, "A")); }},
      {"d4blank", 90258, [](tessaly::Data4* d) { return tessaly::d4blank(d); }},
      {"d4changed", 90299, [](tessaly::Data4* d) { return tessaly::d4changed(d, 1); }},
  };
  c4.assignLockCheck = 1;
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.op);
    // In this mode the record is not locked by the open itself, so the write depends on d4lock.
    c4.openShareMode = 0;
    tessaly::Data4* d = open(path);
    ASSERT_NE(d, nullptr);
    // No current record: nothing to lock, the write goes in.
    testing_support::clearHook();
    EXPECT_EQ(c.call(d) < 0, false);
    ASSERT_EQ(tessaly::d4go(d, 1), 0);
    const std::string before(d->record, tessaly::d4recWidth(d));
    // The refusal must come before any byte or flag changes, which the comparisons below check.
    EXPECT_EQ(c.call(d), tessaly::e4lock);
    ASSERT_EQ(hookLines().size(), 1u);
    EXPECT_EQ(hookLines()[0].extended, c.extended);
    EXPECT_EQ(std::string(d->record, tessaly::d4recWidth(d)), before);
    EXPECT_EQ(d->recordChanged, 0);
    // With the error still stored, d4lock would return at once without locking.
    c4.currentError = 0;
    ASSERT_EQ(tessaly::d4lock(d, 1, 0), 0);
    // At least 0 is asked for instead of exactly 0, because d4changed returns the previous flag,
    // which may be 1.
    EXPECT_GE(c.call(d), 0);
    // All cases share one file, so the changed flag is cleared and the close finds no altered
    // record.
    tessaly::d4changed(d, 0);
    tessaly::d4close(d);
    // Opened exclusively, every record counts as locked.
    c4.openShareMode = 1;
    d = open(path);
    ASSERT_EQ(tessaly::d4go(d, 1), 0);
    EXPECT_GE(c.call(d), 0);
    tessaly::d4changed(d, 0);
    tessaly::d4close(d);
  }
}

}  // namespace
