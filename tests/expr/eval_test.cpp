// The evaluator: text in, value out, over the records of the all-types
// table; the result pointer, the evaluation lock and failures.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "format/coding.h"
#include "expr/expr_fixture.h"
#include "values/date4.h"

namespace {

using tessaly::Expr4;

// The value as text: characters as they are, numbers with %.10g, logicals 0 or 1.
std::string shown(Expr4* e, const std::string& raw) {
  // Both types hold an eight-byte little-endian double; the format drops trailing zeros, so a
  // whole number such as 22 has no decimal point.
  if (e->type == 'n' || e->type == 'd') {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", tessaly::loadDoubleLe(raw.data()));
    return text;
  }
  if (e->type == 'L') {
    // Copied out because the bytes of a string need not be aligned for a 32-bit integer.
    std::int32_t v;
    std::memcpy(&v, raw.data(), sizeof v);
    return std::to_string(v);
  }
  return raw;
}

// One row: the record to stand on, the expression and its expected text. The expected value is a
// std::string because some results contain zero bytes, which would end a C string early.
struct Evaluated {
  long record;
  const char* text;
  std::string expected;
};

// Makes the zero bytes that trimmed results end in. TRIM shortens the text but the result keeps
// its full length: "AB  " trimmed and joined with 'X' is "ABX" and two zeros, five bytes in all.
const std::string z(std::size_t n) { return std::string(n, '\0'); }

TEST_F(ExprTest, EvaluatesEveryKindOfEntry) {
  // Room for seven digits and the terminator; a longer day number would be cut short by snprintf.
  char day[8];
  std::snprintf(day, sizeof day, "%ld", tessaly::date4dayNumber("20020123"));
  const std::string jan23 = day;
  // Some rows fix rules that are easy to break. Powers group from the left, so 2^3^2 is 8^2 = 64
  // and not 512. Equality compares only the shorter length, so 'AB' = 'ABC' holds, while 'AB' <
  // 'ABC' also holds because the order takes the length into account.
  const std::vector<Evaluated> cases = {
      // logic and arithmetic
      {1, ".T. .AND. .F. .OR. .T.", "1"},
      {1, ".NOT. .T.", "0"},
      {1, ".TRUE. .AND. .NOT. .FALSE.", "1"},
      {1, "7 / 0", "0"},
      {1, "2^3^2", "64"},
      {1, "2 ** 10 - 3 * 4", "1012"},
      {1, "AMOUNT * 2", "-3"},
      {1, "FLT + 0", "2.5"},
      {1, "CNT + 0", "-1"},
      {1, "PRICE + 0", "12.345"},
      {1, "RATIO", "1.5"},
      {1, "VAL(' 12.5x')", "12.5"},
      {3, "AMOUNT", "  -12345.6"},
      // dates
      {1, "BIRTH + 0", jan23},
      {2, "BIRTH + 5", "0"},
      {2, "BIRTH - BIRTH", "0"},
      {2, "BIRTH - 1", "0"},
      {3, "BIRTH + 0", "-1"},
      {1, "BIRTH - STOD('20020101')", "22"},
      {1, "DAY(BIRTH)", "23"},
      {1, "MONTH(BIRTH)", "1"},
      {1, "YEAR(BIRTH)", "2002"},
      {1, "YEAR(BIRTH + 365)", "2003"},
      {1, "DTOS(BIRTH)", "20020123"},
      {2, "DTOS(BIRTH)", "        "},
      {1, "DTOS(BIRTH + 9)", "20020201"},
      {1, "DTOC(BIRTH)", "01/23/02"},
      {1, "DTOC(BIRTH, 1)", "20020123"},
      {1, "CTOD('01/23/02') = BIRTH", "1"},
      {1, "STOD('2002') + 0", "-1"},
      // strings
      {1, "'AB' = 'ABC'", "1"},
      {1, "'ABC' = 'AB'", "1"},
      {1, "'AB' # 'ABC'", "0"},
      {1, "'AB' < 'ABC'", "1"},
      {1, "'AB' > 'ABC'", "0"},
      {1, "'ABC' > 'AB'", "1"},
      {1, "'AB' >= 'ABC'", "1"},
      {1, "'AB' <= 'ABC'", "1"},
      {1, "'B' > 'ABC'", "1"},
      {1, "TRIM(LEFT(NAME, 4)) + 'X'", "ABX" + z(2)},
      {1, "LEFT(NAME, 4) - 'X'", "ABX  "},
      {1, "NAME + 'X'", "AB        X"},
      {1, "PADL('AB', 5)", "   AB"},
      {1, "PADR('AB', 5)", "AB   "},
      {1, "PADL(TRIM(LEFT(NAME, 4)), 6)", "    AB"},
      {1, "PADL('ABCDEF', 3)", "ABC"},
      {1, "STR(3.14159, 6, 2)", "  3.14"},
      {1, "STR(-0.5, 5, 1)", " -0.5"},
      {1, "STR(123000, 3)", "***"},
      {1, "STR(AMOUNT)", "        -2"},
      {1, "STR(CNT, 6)", "    -1"},
      {1, "STR(WIDE)", "AB      "},
      {1, "STR(WIDE + WIDE, 40)", "AB  AB" + std::string(34, ' ')},
      {1, "STRZERO(12.5, 6)", "0012.5"},
      {1, "STRZERO(5, 3)", "005"},
      {1, "STRZERO(-5, 6)", "0000-5"},
      {1, "STRZERO(0, 3)", "000"},
      {1, "STRZERO(1234, 3)", "***"},
      {1, "'BC' $ 'ABCD'", "1"},
      {1, "'ABCDE' $ 'ABCD'", "0"},
      {1, "'' $ 'AB'", "1"},
      {1, "SUBSTR('abcdef', 2, 3)", "bcd"},
      {1, "SUBSTR('abcdef', 0)", "abcdef"},
      {1, "RIGHT('abcdef', 2)", "ef"},
      {1, "LTRIM('  ab')", "ab" + z(2)},
      {1, "ALLTRIM(' ab ')", "ab" + z(2)},
      {1, "UPPER('a\xe9z') + LOWER", "<compile error>"},
      {1, "UPPER('a\xe9z')", "A\xc9Z"},
      {1, "UPPER(NAME + 'x')", "AB        X"},
      {1, "CHR(65) + CHR(321)", "AA"},
      {1, "IIF(FLAG, 'yes', 'no ')", "yes"},
      {2, "IIF(FLAG, 'yes', 'no ')", "no "},
      {3, "IIF(FLAG, 1, 2)", "2"},
      {1, "LEFT(NOTES, 12)", "hello memo" + z(2)},
      {2, "LEFT(NOTES, 3)", z(3)},
      {1, "TRIM(LEFT(NOTES, 12)) + 'x'", "hello memox" + z(2)},
      // records and their state
      {1, "DEL()", " "},
      {2, "DEL()", "*"},
      {2, "DELETED()", "1"},
      {3, "RECNO()", "3"},
      {1, "RECCOUNT()", "3"},
      {1, "PAGENO()", "<compile error>"},  // not built: refused, not 0
      {1, "SEEN = SEEN .AND. .NOT. SEEN < SEEN", "1"},
      {1, "PRICE > PRICE", "0"},
      {1, "EMPTY(NAME)", "0"},
      {2, "EMPTY(NAME) .AND. EMPTY(BIRTH) .AND. EMPTY(AMOUNT) .AND. EMPTY(FLAG) .AND. EMPTY(SEEN)", "1"},
      {1, "! Empty( birth )", "1"},
      {2, "! Empty( birth )", "0"},
      // key encodings inside expressions
      {1, "DESCEND('A')", "\xbe"},
      {1, "ASCEND(CNT)", "\x7f\xff\xff\xff"},
      {1, "ASCEND(FLAG)", "1"},
      {1, "ASCEND(AMOUNT)", ",,,,,,+.',"},
      {3, "ASCEND(BIRTH)", "2002XX01"},
      {1, "ASCEND(BIRTH + 0)", "20020123"},
      {1, "ASCEND(USHORT)", std::string("\0\0\xff\xff", 4)},
      {1, "DESCEND(SHORT)", std::string("\x80\0\0\x01", 4)},
  };
  for (const Evaluated& c : cases) {
    SCOPED_TRACE(c.text);
    // Moves first, because fields are read from the handle's current record.
    ASSERT_EQ(tessaly::d4go(d, c.record), 0);
    testing_support::clearHook();
    // An evaluation does nothing while the context holds an error, so each row starts with none.
    tessaly::error4set(&c4, 0);
    c4.exprErrorReport = 0;
    Expr4* e = parse(c.text);
    // Rows with this marker must be refused when parsed; there is no expression to evaluate, so
    // the remaining checks are skipped.
    if (c.expected == "<compile error>") {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(shown(e, value(e)), c.expected);
    // Division by zero, giving 0, and numbers too wide for their field, giving asterisks, are
    // ordinary results and must not be reported.
    EXPECT_TRUE(testing_support::hookLines().empty());
  }
}

TEST_F(ExprTest, ALoneCharacterFieldIsReadInTheRecordBuffer) {
  Expr4* e = parse("NAME");
  ASSERT_NE(e, nullptr);
  char* v = nullptr;
  ASSERT_EQ(tessaly::expr4execute(e, &v), 10);
  // The result is the field's own address, not a copy, so its bytes change whenever the record
  // buffer does.
  EXPECT_EQ(v, tessaly::f4ptr(tessaly::d4field(d, "NAME")));
  // NAME starts at byte 1, after the deletion mark, so this changes its first letter and the same
  // compiled expression gives "ZB" without being parsed again.
  d->record[1] = 'Z';
  EXPECT_EQ(value(e), "ZB        ");
}

TEST_F(ExprTest, TrueAndContextFailures) {
  Expr4* logical = parse("FLAG");
  Expr4* text = parse("NAME");
  ASSERT_NE(logical, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(tessaly::expr4true(logical), 1);
  // A character result has no truth value: the call gives -1, which callers must tell apart from
  // false, and leaves the error set in the context.
  EXPECT_EQ(tessaly::expr4true(text), -1);
  ASSERT_EQ(testing_support::hookLines().size(), 1u);
  EXPECT_EQ(testing_support::hookLines()[0].code, -950);
  EXPECT_EQ(testing_support::hookLines()[0].extended, 80021);
  // While the context holds an error, evaluation does nothing.
  char* v = nullptr;
  EXPECT_EQ(tessaly::expr4execute(logical, &v), -1);
  EXPECT_EQ(v, nullptr);
  // The held error has to go first, or the next call would stop with -1 before it looked at its
  // null result pointer.
  tessaly::error4set(&c4, 0);
  EXPECT_EQ(tessaly::expr4execute(logical, nullptr), -935);
  EXPECT_EQ(testing_support::hookLines().back().extended, 90104);
}

TEST_F(ExprTest, BindingMovesFieldsToAnotherHandle) {
  // Lets the same table be opened a second time in this context, giving two handles with their own
  // positions.
  c4.duplicateOpenCheck = 0;
  tessaly::Data4* second = tessaly::d4open(&c4, dir.file("T").c_str());
  ASSERT_NE(second, nullptr);
  // The second handle stands on record 3 while the first stays on record 1, so the two results
  // show which handle was read.
  ASSERT_EQ(tessaly::d4go(second, 3), 0);
  Expr4* e = parse("NAME + DTOS(BIRTH)", &tag);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(tessaly::expr4context(e, d), 0);
  EXPECT_EQ(value(e), "AB        20020123");
  ASSERT_EQ(tessaly::expr4context(e, second), 0);
  // Ten bytes of name and eight of date. The stored date "2002XX01" is not a valid day, but DTOS
  // passes its characters through unchanged.
  EXPECT_EQ(value(e), "  staff   2002XX01");
  // The rebinding reaches the compiled entries themselves: the field they refer to now belongs to
  // the second handle.
  EXPECT_EQ(e->info[0].fieldPtr->data, second);
}

TEST_F(ExprTest, TagExpressionsReadTheRecordImageTheyAreGiven) {
  const auto width = static_cast<std::size_t>(d->dataFile->recWidth);
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  // Copied before moving on, because the next d4go loads another record into the buffer.
  const std::string image(d->record, width);  // deleted, blank, NICK null
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  const std::string current(d->record, width);
  Expr4* name = parse("NAME", &tag);  // copied straight from the record
  Expr4* nick = parse("NICK", &tag);  // carries the null-flag byte
  // Covers the deletion mark as well as a field, since both have to come from the given image and
  // not from the handle.
  Expr4* gone = parse("DELETED() .AND. EMPTY(BIRTH)", &tag);
  ASSERT_NE(name, nullptr);
  ASSERT_NE(nick, nullptr);
  ASSERT_NE(gone, nullptr);
  char* k = nullptr;
  ASSERT_EQ(tessaly::expr4key(name, image.data(), &k, &tag), 10);
  EXPECT_EQ(std::string(k, 10), std::string(10, ' '));
  // The key is one flag byte and six characters. For a null value all seven bytes are zero; record
  // 1 gives 0x80 followed by "nick" and two blanks.
  ASSERT_EQ(tessaly::expr4key(nick, image.data(), &k, &tag), 7);
  EXPECT_EQ(std::string(k, 7), std::string(7, '\0'));
  // The image is of record 2, deleted and with a blank date, so this is true, while the same
  // expression on the handle's record 1 is false further down.
  EXPECT_EQ(tessaly::expr4true(gone, image.data()), 1);
  // The handle's record is left alone, and is what its own evaluation reads.
  EXPECT_EQ(std::string(d->record, width), current);
  EXPECT_EQ(key(name, &tag), "AB        ");
  EXPECT_EQ(key(nick, &tag), "\x80nick  ");
  EXPECT_EQ(tessaly::expr4true(gone), 0);
}

TEST_F(ExprTest, EvaluationIsSerialisedAcrossThreads) {
  Expr4* e = parse("UPPER(NAME) + STR(AMOUNT, 8, 2)");
  ASSERT_NE(e, nullptr);
  // Evaluated once before the threads start: ten characters of name and eight of number make 18
  // bytes.
  const std::string expected = value(e);
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so the counters need no lock, and the expectations are
  // left to the main thread.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) {
        char* v = nullptr;
        const int len = tessaly::expr4execute(e, &v);
        // Only the returned length is compared; the bytes behind v are not read.
        if (len != static_cast<int>(expected.size())) wrong[t]++;
      }
    });
  }
  // Every thread must have ended before the counters are read below.
  for (std::thread& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
