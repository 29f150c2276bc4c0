// The compiler: text in, postfix rows, result type and length out, or the
// exact error through the error path.
#include <cstdlib>
#include <string>
#include <vector>

#include "expr/expr4parser.h"
#include "expr/expr_fixture.h"
#include "format/coding.h"

namespace {

using tessaly::Expr4;
using testing_support::hookLines;

struct Compiled {
  const char* text;
  std::vector<int> rows;
  char type;
  int len;
};

TEST_F(ExprTest, CompilesToPostfixRowsWithTypesAndLengths) {
  const std::vector<Compiled> cases = {
      {"NAME", {0}, 'C', 10},
      {"name", {0}, 'C', 10},
      {"T.NAME", {0}, 'C', 10},
      {"T->NAME", {0}, 'C', 10},
      // Both operands of a concatenation are copies in the work buffer.
      {"NAME+DTOS(BIRTH)", {3, 7, 92, 33}, 'C', 18},
      {"FLAG .AND. FLAG .AND. FLAG", {5, 5, 5, 32}, 'L', 4},
      {"FLAG .AND. FLAG .OR. FLAG .AND. FLAG", {5, 5, 32, 5, 5, 32, 31}, 'L', 4},
      {".NOT. NAME = NAME", {0, 0, 63, 30}, 'L', 4},
      {"! NAME = NAME", {0, 0, 63, 30}, 'L', 4},
      {"2^3^2", {24, 24, 79, 24, 79}, 'n', 8},
      {"2**3", {24, 24, 80}, 'n', 8},
      {"1 <> 2", {24, 24, 46}, 'L', 4},
      {"1 => 2", {24, 24, 53}, 'L', 4},
      {"1 =< 2", {24, 24, 59}, 'L', 4},
      {"AMOUNT + 1", {8, 24, 37}, 'n', 8},
      {"BIRTH + 1", {6, 24, 39}, 'd', 8},
      {"BIRTH - BIRTH", {6, 6, 42}, 'n', 8},
      {"CNT + PRICE", {17, 18, 37}, 'n', 8},
      // A currency field where a number is wanted becomes a double first.
      {"PRICE = PRICE", {18, 18, 65}, 'L', 4},
      {"SEEN < SEEN", {16, 16, 78}, 'L', 4},
      {"DTOC(BIRTH, 1)", {7, 92}, 'C', 8},
      {"DTOC(BIRTH)", {7, 94}, 'C', 8},
      {"STR(AMOUNT)", {8, 86}, 'C', 10},
      {"STR(WIDE)", {1, 87}, 'C', 8},
      {"SUBSTR(NAME, 3)", {3, 89}, 'C', 8},
      {"SUBSTR(NAME, 12, 5)", {3, 89}, 'C', 0},
      {"LEFT(NAME, 4)", {3, 99}, 'C', 4},
      {"RIGHT(NAME, 30)", {3, 100}, 'C', 10},
      {"PADL(NAME, 12)", {3, 101}, 'C', 12},
      {"TRIM(NAME) + NAME", {3, 96, 3, 36}, 'C', 20},
      {"NAME - NAME", {3, 3, 40}, 'C', 20},
      {"NOTES", {23}, 'C', 1024},
      {"IIF(FLAG, NAME, NAME)", {5, 0, 0, 103}, 'C', 10},
      {"IIF(FLAG, AMOUNT, 1)", {5, 8, 24, 104}, 'n', 8},
      {"DESCEND(BIRTH)", {6, 125}, 'C', 8},
      {"ASCEND(CNT)", {12, 147}, 'C', 4},
      {"ASCEND(FLAG)", {5, 146}, 'C', 1},
      {"UPPER( name )", {3, 91}, 'C', 10},
      {"! Empty( birth )", {7, 161, 30}, 'L', 4},
      {"EMPTY(AMOUNT)", {8, 163}, 'L', 4},
      {"Str( cnt, 6 )", {17, 86}, 'C', 6},
      {"DToS( birth ) + name", {7, 92, 3, 33}, 'C', 18},
      {"'' + \"x\" + [it's \"q\"]", {25, 25, 33, 25, 33}, 'C', 9},
      // The level ends at an unmatched parenthesis; the rest is not read.
      {"NAME ) FLAG", {0}, 'C', 10},
      {"CHR(65,)", {24, 84}, 'C', 1},
      // Control characters before an operator are skipped.
      {"NAME\t+ NAME", {3, 3, 33}, 'C', 20},
      {"1=1.AND.FLAG", {24, 24, 65, 5, 32}, 'L', 4},
      {"RECNO() + RECCOUNT()", {118, 117, 37}, 'n', 8},
      {"DATE() - CTOD('01/02/03')", {109, 25, 108, 42}, 'n', 8},
  };
  for (const Compiled& c : cases) {
    SCOPED_TRACE(c.text);
    Expr4* e = parse(c.text);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(rows(e), c.rows);
    EXPECT_EQ(e->type, c.type);
    EXPECT_EQ(e->len, c.len);
    EXPECT_GE(static_cast<int>(e->bufLen), e->lenEval);
  }
  EXPECT_TRUE(hookLines().empty());
}

// What the compiler works out for an entry (how many operands a chained
// operator takes, where an operand's value lies, a length or decimal count
// taken from a constant, a trimmed value) shows in the value.
TEST_F(ExprTest, CompiledEntriesGiveTheirValues) {
  const struct {
    long record;
    const char* text;
    std::string expected;
  } cases[] = {
      // One operator over three operands: each of them counts.
      {1, "FLAG .AND. FLAG .AND. FLAG", std::string("\1\0\0\0", 4)},
      {1, ".F. .AND. FLAG .AND. FLAG", std::string(4, '\0')},
      {1, "FLAG .AND. FLAG .AND. .F.", std::string(4, '\0')},
      {2, "FLAG .AND. FLAG .AND. FLAG", std::string(4, '\0')},
      // The second operand of a concatenation follows the first.
      {1, "NAME+DTOS(BIRTH)", "AB        20020123"},
      {3, "NAME+DTOS(BIRTH)", "  staff   2002XX01"},
      // More decimals than the length allows are cut to fit.
      {2, "STR(AMOUNT, 6, 5)", "0.0000"},
      {1, "SUBSTR(NAME, 3)", std::string(8, ' ')},
      {3, "SUBSTR(NAME, 3)", "staff   "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(tessaly::d4go(d, c.record), 0);
    Expr4* e = parse(c.text);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(value(e), c.expected);
  }

  // A trimmed value ends in zero bytes; as a key those are blanks again.
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  Expr4* trimmed = parse("TRIM(NAME)");
  ASSERT_NE(trimmed, nullptr);
  EXPECT_EQ(value(trimmed), "AB" + std::string(8, '\0'));
  EXPECT_EQ(key(trimmed), "AB        ");

  // A numeric field repaired into a double gets room for the double.
  ASSERT_EQ(tessaly::d4go(d, 3), 0);
  Expr4* amount = parse("1 + AMOUNT");
  ASSERT_NE(amount, nullptr);
  EXPECT_EQ(tessaly::loadDoubleLe(value(amount).data()), -12344.6);
  EXPECT_TRUE(hookLines().empty());
}

struct Refused {
  const char* text;
  int code;
  long extended;
};

TEST_F(ExprTest, BadExpressionsGetTheirErrorThroughTheErrorPath) {
  const std::string deepParens = std::string(33, '(') + "1" + std::string(33, ')');
  const std::string bigConstant = "'" + std::string(513, 'x') + "'";
  std::string longChain = "FLAG";
  for (int i = 0; i < 19; i++) longChain += " .AND. FLAG";
  std::string longNot;
  for (int i = 0; i < 40; i++) longNot += ".NOT. ";
  longNot += "FLAG";
  const std::vector<Refused> cases = {
      {"NAMEX", -210, 90298},
      {"NAME +", -490, 90098},
      {"\tNAME", -490, 90098},
      {"NAME +\nNAME", -490, 90098},
      {"-NAME", -490, 90098},
      {"1 == 1", -490, 90098},
      {"@", -490, 90098},
      {"ABCDEFGHIJK", -490, 90098},
      {"'abc", -500, 90098},
      {"[abc", -500, 90098},
      {"(NAME", -450, 90098},
      {"STR(1", -450, 90097},
      {"STR(1 2)", -480, 90093},
      {"NAME != NAME", -480, 90093},
      {"FOO(1)", -470, 90097},
      {"STR(AMOUNT, CNT)", -425, 90097},
      {"SUBSTR(NAME, 1+1)", -425, 90097},
      {"CHR(1, 2)", -430, 80022},
      {"SUBSTR(NAME)", -430, 80022},
      {"NAME + 1", -460, 90089},
      {"1 + .T.", -460, 90089},
      {"EMPTY(SHORT)", -460, 90089},
      {"1 + SHORT", -460, 90089},
      {"IIF(FLAG, NAME, NICK)", -422, 90089},
      {"NOPE->NAME", -420, 90098},
      {deepParens.c_str(), -920, 90099},
      // found by fuzzing: a length constant that no buffer could hold
      {"STRZERO(-5, 633333333333333333333333333333333)", -920, 90097},
      {"PADL(NAME, 65536)", -920, 90097},
      {bigConstant.c_str(), -920, 90099},
      {longNot.c_str(), -920, 90099},
      {longChain.c_str(), -440, 90089},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.text);
    testing_support::clearHook();
    tessaly::error4set(&c4, 0);
    EXPECT_EQ(parse(c.text), nullptr);
    ASSERT_FALSE(hookLines().empty());
    EXPECT_EQ(hookLines()[0].code, c.code);
    EXPECT_EQ(hookLines()[0].extended, c.extended);
    EXPECT_EQ(c4.currentError, c.code);
  }
  // One operand fewer still fits.
  tessaly::error4set(&c4, 0);
  EXPECT_NE(parse(longChain.substr(0, longChain.size() - std::string(" .AND. FLAG").size())), nullptr);
  EXPECT_NE(parse(std::string(32, '(') + "1" + std::string(32, ')')), nullptr);
}

// Calculations, totals and the page number are not built: their rows are
// refused when the expression is compiled, never given a made-up value.
// The page number is reached by name; the calculation and total rows only
// through a calculation list, which the engine does not have, so their
// entries are put to the type resolution directly.
TEST_F(ExprTest, FunctionsNotBuiltAreRefusedWhenCompiled) {
  struct NotBuilt {
    const char* text;  // null: the row's entry alone
    int row;
  };
  const std::vector<NotBuilt> cases = {
      {"PAGENO()", tessaly::e4row::pageno},
      {"STR(PAGENO(), 4)", tessaly::e4row::pageno},
      {"NAME = NAME .AND. PAGENO() > 1", tessaly::e4row::pageno},
      {nullptr, tessaly::e4row::calc},
      {nullptr, tessaly::e4row::total},
      {nullptr, tessaly::e4row::pageno},
  };
  for (const NotBuilt& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "row " + std::to_string(c.row));
    testing_support::clearHook();
    tessaly::error4set(&c4, 0);
    const char* source = c.text != nullptr ? c.text : "X()";
    if (c.text != nullptr) {
      EXPECT_EQ(parse(c.text), nullptr);
    } else {
      tessaly::Expr4parser p{};
      p.src = source;
      p.len = 3;
      p.c4 = &c4;
      p.data = d;
      p.items = static_cast<tessaly::Expr4item*>(std::calloc(1, sizeof(tessaly::Expr4item)));
      ASSERT_NE(p.items, nullptr);
      p.itemN = p.itemCap = 1;
      p.items[0].row = c.row;
      EXPECT_EQ(tessaly::e4massage(&p), tessaly::e4notSupported);
      std::free(p.items);
    }
    ASSERT_EQ(hookLines().size(), 1u);
    EXPECT_EQ(hookLines()[0].code, tessaly::e4notSupported);
    EXPECT_EQ(hookLines()[0].extended, 90089);
    EXPECT_EQ(hookLines()[0].desc1, source);
    EXPECT_EQ(c4.currentError, tessaly::e4notSupported);
  }
}

TEST_F(ExprTest, WithoutExprErrorReportFailuresAreOnlyReturned) {
  c4.exprErrorReport = 0;
  EXPECT_EQ(parse("NAMEX"), nullptr);
  EXPECT_EQ(parse("NAME +"), nullptr);
  EXPECT_EQ(parse("FOO(1)"), nullptr);
  EXPECT_EQ(parse("PAGENO()"), nullptr);
  EXPECT_TRUE(hookLines().empty());
  EXPECT_EQ(c4.currentError, 0);
  EXPECT_EQ(c4.fieldNameErrorReport, 1);  // restored after the lookup

  // A missing text is reported whatever the setting.
  EXPECT_EQ(tessaly::expr4parse(d, nullptr, nullptr), nullptr);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].code, -935);
  EXPECT_EQ(hookLines()[0].extended, 90092);
}

TEST_F(ExprTest, ATagExpressionMayNotNameAnotherTable) {
  testing_support::writeFile(dir.file("U.DBF"), testing_support::readFile(dir.file("T.DBF")));
  testing_support::writeFile(dir.file("U.FPT"), testing_support::readFile(dir.file("T.FPT")));
  tessaly::Data4* other = tessaly::d4open(&c4, dir.file("U").c_str());
  ASSERT_NE(other, nullptr);
  c4.exprErrorReport = 0;
  EXPECT_EQ(parse("U.NAME", &tag), nullptr);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].code, -510);
  EXPECT_EQ(hookLines()[0].extended, 80025);
  tessaly::error4set(&c4, 0);
  // Outside a tag the other table's field is read from that table.
  Expr4* e = parse("U.NAME");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->info[0].isOwnData, 0);
}

TEST_F(ExprTest, FunctionTableKeepsItsRowOrder) {
  using tessaly::expr4functions;
  EXPECT_STREQ(expr4functions[26].name, ".TRUE.");
  EXPECT_STREQ(expr4functions[45].name, "<>");
  EXPECT_STREQ(expr4functions[87].name, "STR");
  EXPECT_EQ(expr4functions[87].parmTypes[0], 'W');
  EXPECT_STREQ(expr4functions[122].name, "PAGENO");
  EXPECT_STREQ(expr4functions[123].name, "DESCEND");
  EXPECT_EQ(expr4functions[139].parmTypes[0], '4');
  EXPECT_STREQ(expr4functions[140].name, "ASCEND");
  EXPECT_EQ(expr4functions[157].parmTypes[0], '4');
  int n = 0;
  while (expr4functions[n].code != -1) n++;
  EXPECT_EQ(n, tessaly::expr4rowCount + 8);  // the numbered rows, then EMPTY's eight
}

}  // namespace
