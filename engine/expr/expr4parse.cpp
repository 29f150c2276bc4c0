// The expression compiler: scanner, operator-precedence parser with a fixed
// operator stack and constants area, and function calls with constant
// parameters. Type resolution and sizing are in expr4massage.cpp.
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "context/list4.h"
#include "context/setting4.h"
#include "expr/expr4parser.h"
#include "expr/expr4state.h"
#include "platform/platform.h"
#include "record/data4.h"
#include "record/field4type.h"

namespace tessaly {
namespace {

// The marks are negative so that they can't be taken for an operator row, which is 0 or more.
constexpr int markLeft = -5;    // opening parenthesis or parameter list
constexpr int markChain = -6;   // one more operand of the chained operator above
constexpr int stackEmpty = -3;

// Digits count too, so a name may begin with one; parseNumber hands such text back.
bool isIdent(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives a zero past the end of the text, so a caller can compare characters without a length test.
char cur(const Expr4parser* p) { return p->pos < p->len ? p->src[p->pos] : '\0'; }
char at(const Expr4parser* p, int i) { return p->pos + i < p->len ? p->src[p->pos + i] : '\0'; }

// Characters 1 to 32 before an operator.
void skipControl(Expr4parser* p) {
  while (p->pos < p->len && static_cast<unsigned char>(p->src[p->pos]) >= 1 &&
         static_cast<unsigned char>(p->src[p->pos]) <= 32)
    p->pos++;
}
void skipBlanks(Expr4parser* p) {
  while (p->pos < p->len && p->src[p->pos] == ' ') p->pos++;
}

// An empty stack reads as the negative stackEmpty, so loops that look for an operator row stop
// there without a check of their own.
int stackTop(const Expr4parser* p) { return p->opN > 0 ? p->ops[p->opN - 1] : stackEmpty; }
int stackPop(Expr4parser* p) { return p->opN > 0 ? p->ops[--p->opN] : stackEmpty; }
// The operator stack is a fixed array; an expression nested too deeply fails here instead of
// writing past its end.
int stackPush(Expr4parser* p, int value) {
  if (p->opN >= expr4operatorsMax) return e4parseError(p, e4memory, ext4::exprRoom);
  p->ops[p->opN++] = value;
  return 0;
}

bool isOperatorRow(int v) { return v >= 0; }

// Appends an entry; the list grows by ten entries at a time.
Expr4item* addItem(Expr4parser* p, int row) {
  // Growing may move the list, so a pointer to an entry is good only until the next addItem.
  if (p->itemN == p->itemCap) {
    const int cap = p->itemCap + 10;
    auto* grown = static_cast<Expr4item*>(std::realloc(p->items, sizeof(Expr4item) * static_cast<std::size_t>(cap)));
    if (grown == nullptr) {
      e4parseError(p, e4memory, ext4::exprRoom);
      return nullptr;
    }
    p->items = grown;
    p->itemCap = cap;
  }
  Expr4item* it = &p->items[p->itemN++];
  // realloc leaves the new room unset. A zeroed entry has no field pointer, own-data flag or
  // length until the caller fills them in.
  std::memset(it, 0, sizeof *it);
  it->row = row;
  return it;
}

// Moves the top operator to the entry list, behind its operands. A chained operator starts with 2
// parameters and gains one for each markChain beneath it: a op b op c leaves one mark and becomes
// one entry with 3.
int opToExpr(Expr4parser* p) {
  const int row = stackPop(p);
  assert(row >= 0);
  Expr4item* it = addItem(p, row);
  if (it == nullptr) return e4memory;
  const int n = expr4functions[row].numParms;
  it->numParms = n < 0 ? 2 : n;
  while (stackTop(p) == markChain) {
    stackPop(p);
    it->numParms++;
  }
  return 0;
}

// Reads the operator after a value. Row -1 with return 0 means the expression ends here, at the
// end of the text, a closing parenthesis or a comma, which is left for the caller.
int e4getOperator(Expr4parser* p, int* row) {
  *row = -1;
  skipControl(p);
  const char c = cur(p);
  if (c == '\0' && p->pos >= p->len) return 0;
  if (c == ')' || c == ',') return 0;
  // This finds the first row with the name; e4massage later picks the row that fits the operand
  // types.
  const int r = e4lookup(p->src + p->pos, p->len - p->pos, -1, e4row::operatorFirst, e4row::operatorLast);
  if (r < 0) return e4parseErrorText(p, -480, ext4::e4getOperator, p->src);
  p->pos += expr4functions[r].nameLen;
  *row = r;
  return 0;
}

}  // namespace

// Values go straight to the entry list, while operators wait in ops until one of equal or lower
// priority follows. If * ranks above +, a + b * c gives a b c * +. It also runs inside parentheses
// and parameter lists, where it stops at the markLeft that the caller pushed and pops.
int expr4parseExpr(Expr4parser* p) {
  int rc = expr4parseValue(p);
  if (rc < 0) return rc;
  int op;
  if ((rc = e4getOperator(p, &op)) < 0) return rc;
  while (op >= 0) {
    while (isOperatorRow(stackTop(p))) {
      const int top = stackTop(p);
      // Equal priority does not break off, so the earlier operator is emitted first and such
      // operators group from the left.
      if (expr4functions[top].priority < expr4functions[op].priority) break;
      if (top == op && expr4functions[op].numParms == -1) {
        // The waiting operator becomes a mark and op is pushed above it, so opToExpr makes one
        // entry of the whole chain instead of nested pairs.
        p->ops[p->opN - 1] = markChain;
        break;
      }
      if ((rc = opToExpr(p)) < 0) return rc;
    }
    if ((rc = stackPush(p, op)) < 0) return rc;
    if ((rc = expr4parseValue(p)) < 0) return rc;
    if ((rc = e4getOperator(p, &op)) < 0) return rc;
  }
  if (stackTop(p) == markLeft) return 0;
  // Only operators above the last markLeft are emitted; those below it belong to the enclosing
  // expression.
  while (p->opN > 0 && stackTop(p) != markLeft) {
    if ((rc = opToExpr(p)) < 0) return rc;
  }
  return 0;
}

namespace {

int e4addConstant(Expr4parser* p, int row, const void* bytes, int length) {
  if (length < 0 || p->constLen + length > expr4constantsMax) return e4parseError(p, e4memory, ext4::exprRoom);
  Expr4item* it = addItem(p, row);
  if (it == nullptr) return e4memory;
  if (length > 0) std::memcpy(p->constants + p->constLen, bytes, static_cast<std::size_t>(length));
  // detail is an offset and not a pointer, so it stays right when expr4parse copies the constants
  // into the final block.
  it->detail = p->constLen;
  it->len = length;
  p->constLen += length;
  return 0;
}

// A number literal, or 1 when the text at the scanner is not one (the
// scanner is then back where it was).
int parseNumber(Expr4parser* p) {
  const int start = p->pos;
  p->pos++;
  while (p->pos < p->len) {
    const char c = cur(p);
    if (isDigit(c)) {
      p->pos++;
      continue;
    }
    if (c != '.') break;
    // A dot can open a dotted operator written straight after the digits, so the text from the dot
    // is looked up first; on a match the number ends before it.
    const int rest = p->len - p->pos;
    if (e4lookup(p->src + p->pos, rest, -1, e4row::operatorFirst, e4row::operatorFirst + 1) >= 0 ||
        e4lookup(p->src + p->pos, rest, 5, e4row::notOp, e4row::notOp) >= 0)
      break;
    p->pos++;
    if (isLetter(cur(p))) break;
  }
  // A letter right after the digits means a name such as 2NDQTR, so the scanner goes back and
  // expr4parseValue tries parseName.
  if (isLetter(cur(p))) {
    p->pos = start;
    return 1;
  }
  char text[50];
  int n = p->pos - start;
  if (n > 49) n = 49;
  std::memcpy(text, p->src + start, static_cast<std::size_t>(n));
  text[n] = '\0';
  const double value = std::strtod(text, nullptr);
  return e4addConstant(p, e4row::constNum, &value, sizeof value);
}

// The row that loads a field of the given type, -1 when an expression may
// not name it.
int loadingRow(const FieldType4& type) {
  switch (type.load) {
    case Load4::text: return e4row::fieldStr;
    case Load4::wideText: return e4row::fieldWide;
    case Load4::wideField: return e4row::fieldWideField;
    case Load4::logical: return e4row::fieldLog;
    case Load4::dateText: return e4row::fieldDateStr;
    case Load4::numberText: return e4row::fieldNumStr;
    case Load4::currency: return e4row::fieldCurrency;
    case Load4::binDouble: return e4row::fieldDouble;
    case Load4::int32: return e4row::fieldInt;
    case Load4::uint32: return e4row::fieldUint;
    case Load4::int16: return e4row::fieldInt16;
    case Load4::uint16: return e4row::fieldUint16;
    case Load4::dateTime: return e4row::fieldDateTime;
    case Load4::int64: return e4row::fieldInt64;
    case Load4::stamp2: return e4row::field2;
    case Load4::stamp3: return e4row::field3;
    case Load4::stamp4: return e4row::field4;
    case Load4::memo: return e4row::fieldMemo;
    case Load4::none: break;
  }
  return -1;
}

// The caller passes alias in upper case. Each handle's alias is compared through an upper-case
// copy, which leaves the handle's own spelling alone, and the first match in the list wins.
Data4* findAlias(Code4* c4, const char* alias) {
  for (Link4* l = l4first(&c4->trans.dataList); l != nullptr; l = l4next(&c4->trans.dataList, l)) {
    Data4* d = data4fromContextLink(l);
    char name[sizeof d->alias];
    std::memcpy(name, d->alias, sizeof name);
    name[sizeof name - 1] = '\0';
    os::upperString(name);
    if (std::strcmp(name, alias) == 0) return d;
  }
  return nullptr;
}

// A field name at the scanner, in data handle d (or an alias before it).
int parseField(Expr4parser* p, int nameStart, int nameLen) {
  Data4* d = p->data;
  if (cur(p) == '.' || (cur(p) == '-' && at(p, 1) == '>')) {
    char alias[33];
    const int n = nameLen > 32 ? 32 : nameLen;
    std::memcpy(alias, p->src + nameStart, static_cast<std::size_t>(n));
    alias[n] = '\0';
    os::upperString(alias);
    Data4* found = findAlias(p->c4, alias);
    if (found == nullptr) {
      // Reported; the name is then a field of the expression's own table.
      e4parseErrorText(p, -420, ext4::expr4parseValue, alias, p->src);
    } else {
      // A tag's expression may read only its own table. This error is raised whatever
      // exprErrorReport says.
      if (p->tag != nullptr && found != p->data) return error4raise(p->c4, -510, ext4::exprOtherTable);
      d = found;
      p->pos += cur(p) == '.' ? 1 : 2;
      nameStart = p->pos;
      while (p->pos < p->len && isIdent(cur(p))) p->pos++;
      nameLen = p->pos - nameStart;
    }
  }
  // The limit fits name, which holds 10 characters and the zero. Length 0 comes up when no name
  // follows the dot or arrow.
  if (nameLen > 10 || nameLen == 0) return e4parseErrorText(p, -490, ext4::expr4parseValue, p->src);
  char name[11];
  std::memcpy(name, p->src + nameStart, static_cast<std::size_t>(nameLen));
  name[nameLen] = '\0';

  Code4* c4 = p->c4;
  Field4* f = nullptr;
  {
    // An expression that reports nothing also looks its fields up quietly.
    const Setting4<int> quiet(c4->fieldNameErrorReport, c4->exprErrorReport == 0 ? 0 : c4->fieldNameErrorReport);
    f = c4->currentError < 0 ? nullptr : d4field(d, name);
  }
  if (f == nullptr) {
    if (c4->currentError < 0) return c4->currentError;
    // Expression errors are wanted but field-name errors are off, so the lookup ran quietly and
    // the error is raised here.
    if (c4->exprErrorReport != 0 && c4->fieldNameErrorReport == 0)
      return error4raiseText(c4, e4fieldName, ext4::expr4parseValue, name);
    return e4fieldName;
  }
  const FieldType4& type = field4type(f->type);
  const int row = loadingRow(type);
  // A field shorter than the bytes its loading row reads would make the evaluation read beyond the
  // field.
  if (row < 0 || f->len < type.loadBytes) return e4parseErrorText(p, -460, ext4::exprFieldType, p->src);
  Expr4item* it = addItem(p, row);
  if (it == nullptr) return e4memory;
  // expr4context uses this number to find the same field in another handle.
  it->fieldNo = static_cast<std::int16_t>(f4number(f));
  it->fieldPtr = f;
  it->isOwnData = d == p->data ? 1 : 0;
  it->detail = f->offset;
  // Another table's field reads that handle's current record; the own
  // table's fields read the evaluation's record (set once the block exists).
  if (d != p->data) it->ref = &d->record;
  return 0;
}

// Removes a trailing numeric constant parameter; its value truncated.
int takeConstant(Expr4parser* p, int* count, long* value) {
  // The parameter must be a literal, since its value settles lengths before a record is read. A
  // computed one such as 1 + 2 ends in an operator entry and is refused.
  if (p->itemN == 0 || p->items[p->itemN - 1].row != e4row::constNum)
    return e4parseErrorText(p, -425, ext4::expr4parseFunction, p->src);
  const Expr4item* it = &p->items[p->itemN - 1];
  double v;
  std::memcpy(&v, p->constants + it->detail, sizeof v);
  // Limited before the cast, because converting a double that long cannot hold is undefined; a NaN
  // fails every comparison and becomes 0. The cast then turns 3.9 into 3 and -2.7 into -2.
  if (!(v > -2147483647.0 && v < 2147483647.0)) v = v > 0 ? 2147483647.0 : (v < 0 ? -2147483647.0 : 0.0);
  *value = static_cast<long>(std::trunc(v));
  // Only the last entry can be dropped, so callers take literals from the last parameter back to
  // the first. The constant's bytes stay in the constants area.
  p->itemN--;
  (*count)--;
  return 0;
}

// Parses a call from its opening parenthesis. Parameters go to the entry list through
// expr4parseExpr; those that must be literals are taken off again and kept in detail and len, so
// SUBSTR(X, 2, 3) ends with one parameter, detail 1 and len 3.
int expr4parseFunction(Expr4parser* p, int nameStart, int nameLen) {
  const int row = e4lookup(p->src + nameStart, nameLen, nameLen, e4row::functionFirst, -1);
  // Calculations are a feature this engine does not build: nothing else to look up.
  if (row < 0) return e4parseErrorText(p, -470, ext4::expr4parseFunction, p->src);
  const Expr4function& f = expr4functions[row];

  // The mark shields operators that wait outside the call, which would otherwise be emitted among
  // the parameters.
  int rc = stackPush(p, markLeft);
  if (rc < 0) return rc;
  p->pos++;  // past '('
  int count = 0;
  int paramStart[3] = {0, 0, 0};
  for (;;) {
    // An empty parameter list has to end here, because expr4parseExpr would report a missing
    // value.
    if (cur(p) == ')' && p->pos < p->len) {
      p->pos++;
      break;
    }
    // An index and not a pointer, because the list may move while parameters are added.
    if (count < 3) paramStart[count] = p->itemN;
    if ((rc = expr4parseExpr(p)) < 0) return rc;
    skipControl(p);
    count++;
    if (p->pos >= p->len) return e4parseErrorText(p, -450, ext4::expr4parseFunction, p->src);
    if (cur(p) == ')') {
      p->pos++;
      break;
    }
    if (cur(p) != ',') return e4parseErrorText(p, -400, ext4::expr4parseFunction, p->src);
    p->pos++;
  }
  stackPop(p);

  long length = 0, extra = 0;
  int detail = 0, len = 0;
  const int given = count;
  switch (f.code) {
    case e4code::str: {
      long decimals = 0;
      length = 10;
      if (given >= 3 && (rc = takeConstant(p, &count, &decimals)) < 0) return rc;
      if (given >= 2 && (rc = takeConstant(p, &count, &length)) < 0) return rc;
      if (length < 0) length = 10;
      // Leaves room for a digit and the point before the decimals: STR(X, 5, 4) gets 3 decimals. A
      // length of 1 gives -1, which the next line raises to 0.
      if (decimals + 1 >= length) decimals = length - 2;
      if (decimals < 0) decimals = 0;
      detail = static_cast<int>(decimals);
      len = static_cast<int>(length);
      break;
    }
    case e4code::strZero:
      if (given == 2 && (rc = takeConstant(p, &count, &length)) < 0) return rc;
      if (given != 2) break;
      len = static_cast<int>(length < 0 ? 0 : length);
      break;
    case e4code::substr:
      if (given == 3) {
        if ((rc = takeConstant(p, &count, &extra)) < 0) return rc;
        len = static_cast<int>(extra < 0 ? 0 : extra);
      } else {
        len = -1;  // the rest of the string, settled when its length is known
      }
      if (given >= 2) {
        if ((rc = takeConstant(p, &count, &length)) < 0) return rc;
        // SUBSTR counts from 1 and detail from 0. A start of 0 becomes -1, which e4massage raises
        // to 0.
        detail = static_cast<int>(length - 1);
      } else {
        count = -1;  // the start is required
      }
      break;
    case e4code::left:
    case e4code::right:
    case e4code::padl:
    case e4code::padr:
      if (given == 2) {
        if ((rc = takeConstant(p, &count, &length)) < 0) return rc;
        len = static_cast<int>(length < 0 ? 0 : length);
      } else {
        count = -1;
      }
      break;
    case e4code::dtoc:
      if (given == 2) {
        // The second parameter only asks for the sortable form: DTOS.
        p->itemN = paramStart[1];
        count = 1;
        // With the list cut back to paramStart[1], the second parameter leaves no entry, whatever
        // its form, and is not evaluated.
        return addFunctionItem(p, e4row::dtos, count, 0, 0);
      }
      break;
    default:
      break;
  }
  // count now covers only the parameters left for evaluation, so numParms does not include the
  // literals taken above.
  if (f.numParms != -1 && f.numParms != count)
    return e4parseErrorText(p, -430, ext4::exprParameterCount, f.name, p->src);
  // No value is wider than the widest field; a longer one could not be held.
  if (len > expr4lengthMax) return e4parseErrorText(p, e4memory, ext4::expr4parseFunction, p->src);

  int useRow = row;
  if (row == e4row::str && count == 1 && p->itemN > 0) {
    const Expr4item& last = p->items[p->itemN - 1];
    // The parameter must be one entry, so the last item has to be its first as well; a wide field
    // inside a longer expression keeps the STR row.
    if (last.fieldPtr != nullptr && p->itemN - 1 == paramStart[0] && (last.fieldPtr->type == 'W' || last.fieldPtr->type == 'O')) {
      useRow = e4row::strWide;
      len = last.fieldPtr->len;
    }
  }
  return addFunctionItem(p, useRow, count, detail, len);
}

// An opening parenthesis makes the name a function, even after blanks. For a field the scanner
// returns to the end of the name, where parseField looks for a dot or arrow.
int parseName(Expr4parser* p) {
  const int start = p->pos;
  while (p->pos < p->len && isIdent(cur(p))) p->pos++;
  const int nameLen = p->pos - start;
  const int after = p->pos;
  while (p->pos < p->len && static_cast<unsigned char>(cur(p)) <= 32) p->pos++;
  if (p->pos < p->len && cur(p) == '(') return expr4parseFunction(p, start, nameLen);
  p->pos = after;
  return parseField(p, start, nameLen);
}

// The operator is pushed after its value, so priorities settle its reach: if = ranks above .NOT.,
// then .NOT. A = B emits A, B, = and last .NOT. The count also bounds the recursion on a long run
// of them.
int parseNot(Expr4parser* p) {
  // Every pending .NOT. takes an operator slot once its value is parsed.
  if (p->opN + ++p->notDepth > expr4operatorsMax) return e4parseError(p, e4memory, ext4::exprRoom);
  const int rc = expr4parseValue(p);
  p->notDepth--;
  if (rc < 0) return rc;
  return stackPush(p, e4row::notOp);
}

}  // namespace

// Callers pass the code on and stop when it is negative. With exprErrorReport off nothing is
// raised, and the code is the only sign of failure.
int e4parseError(Expr4parser* p, int code, long extended) {
  if (p->c4->exprErrorReport != 0) error4raise(p->c4, code, extended);
  return code;
}

int e4parseErrorText(Expr4parser* p, int code, long extended, const char* d1, const char* d2) {
  if (p->c4->exprErrorReport != 0) error4raiseText(p->c4, code, extended, d1, d2);
  return code;
}

int addFunctionItem(Expr4parser* p, int row, int count, int detail, int len) {
  Expr4item* it = addItem(p, row);
  if (it == nullptr) return e4memory;
  it->numParms = count;
  it->detail = detail;
  it->len = len;
  return 0;
}

// Finds the first row whose name begins the text, ignoring case; a negative last searches up to
// the row with code -1. With nameLen -1 more text may follow the name, so the earlier row wins
// among names with a common start. Functions pass their exact length, or LEFTX would match LEFT.
int e4lookup(const char* text, int textLen, int nameLen, int first, int last) {
  char copy[9];
  int n = 0;
  while (n < 8 && n < textLen && text[n] != '\0') {
    copy[n] = static_cast<char>(os::upper(static_cast<unsigned char>(text[n])));
    n++;
  }
  copy[n] = '\0';
  if (n == 0) return -1;
  for (int row = first; expr4functions[row].code != -1 && (last < 0 || row <= last); row++) {
    const Expr4function& f = expr4functions[row];
    if (f.name == nullptr) continue;
    if (f.name[0] != copy[0]) continue;
    if (nameLen != -1 && nameLen != f.nameLen) continue;
    // Keeps memcmp within the characters copied, at most 8, so a longer name cannot match.
    if (f.nameLen > n) continue;
    if (std::memcmp(f.name, copy, f.nameLen) == 0) return row;
  }
  return -1;
}

int expr4parseValue(Expr4parser* p) {
  skipBlanks(p);
  const char c = cur(p);
  if (p->pos >= p->len) return e4parseErrorText(p, -490, ext4::expr4parseValue, p->src);
  if (c == '"' || c == '\'' || c == '[') {
    // There is no escape: the first closing character ends the string, so text with one kind of
    // quote in it needs another kind or brackets around it.
    const char close = c == '[' ? ']' : c;
    const int start = p->pos + 1;
    int end = start;
    while (end < p->len && p->src[end] != close) end++;
    if (end >= p->len) return e4parseErrorText(p, -500, ext4::expr4parseValue, p->src);
    p->pos = end + 1;
    return e4addConstant(p, e4row::constStr, p->src + start, end - start);
  }
  if (c == '(') {
    int rc = stackPush(p, markLeft);
    if (rc < 0) return rc;
    p->pos++;
    if ((rc = expr4parseExpr(p)) < 0) return rc;
    skipControl(p);
    if (p->pos >= p->len || cur(p) != ')') return e4parseErrorText(p, -450, ext4::expr4parseValue, p->src);
    p->pos++;
    stackPop(p);
    return 0;
  }
  if (c == '!') {  // FoxPro's short form of .NOT.
    p->pos++;
    return parseNot(p);
  }
  // A dot may open .NOT., a logical constant or a number such as .5, so the table is asked before
  // parseNumber.
  if (c == '.') {
    const int row = e4lookup(p->src + p->pos, p->len - p->pos, -1, e4row::logicalFirst, e4row::logicalLast);
    if (row >= 0) {
      p->pos += expr4functions[row].nameLen;
      if (row == e4row::notOp) return parseNot(p);
      Expr4item* it = addItem(p, row);
      return it == nullptr ? e4memory : 0;
    }
  }
  // A sign is only part of a literal: -5 is a number, but for -X parseNumber returns 1 and the
  // last line reports -490.
  if (isDigit(c) || c == '+' || c == '-' || c == '.') {
    const int rc = parseNumber(p);
    if (rc <= 0) return rc;
  }
  if (isIdent(cur(p))) return parseName(p);
  return e4parseErrorText(p, -490, ext4::expr4parseValue, p->src);
}

// Parses the text into entries, lets e4massage type and size them, then copies all into one block.
// Any failure frees what was allocated and returns null; a result is released with Expr4::free.
Expr4* expr4parse(Data4* d, const char* text, Tag4file* tag) {
  if (d == nullptr || text == nullptr) {
    error4raise(d == nullptr ? nullptr : d->c4, e4parmNull, ext4::expr4parse);
    return nullptr;
  }
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return nullptr;

  Expr4parser p{};
  p.src = text;
  p.len = static_cast<int>(std::strlen(text));
  p.c4 = c4;
  p.data = d;
  p.tag = tag;

  int rc = expr4parseExpr(&p);
  if (rc >= 0 && p.opN != 0) rc = e4parseErrorText(&p, -410, ext4::expr4parse, text);
  if (rc >= 0) rc = e4massage(&p);
  if (rc < 0) {
    std::free(p.items);
    return nullptr;
  }

  const std::size_t head = sizeof(Expr4);
  const std::size_t entries = sizeof(Expr4item) * static_cast<std::size_t>(p.itemN);
  // The Expr4, its entries, the constants and the source text share one allocation in this order,
  // so a single free releases them.
  const std::size_t total = head + entries + expr4constantsMax + static_cast<std::size_t>(p.len) + 1;
  auto* block = static_cast<char*>(std::calloc(1, total));
  if (block == nullptr) {
    std::free(p.items);
    e4parseError(&p, e4memory, ext4::expr4parse);
    return nullptr;
  }
  auto* e = reinterpret_cast<Expr4*>(block);
  e->info = reinterpret_cast<Expr4item*>(block + head);
  e->infoN = p.itemN;
  std::memcpy(e->info, p.items, entries);
  e->constants = block + head + entries;
  std::memcpy(e->constants, p.constants, expr4constantsMax);
  char* source = e->constants + expr4constantsMax;
  std::memcpy(source, text, static_cast<std::size_t>(p.len) + 1);
  e->source = source;
  // Entries stand in evaluation order, so the last one yields the expression's value.
  const Expr4item& last = e->info[e->infoN - 1];
  e->len = last.len;
  e->type = expr4functions[last.row].type;
  e->tag = tag;
  e->data = d;
  e->c4 = c4;
  for (int i = 0; i < e->infoN; i++) {
    Expr4item& it = e->info[i];
    const bool ownField = it.row <= e4row::fieldMemo && it.isOwnData;
    // The block does not move after this, so the address stays good, and expr4execute only has to
    // store the record there.
    if (ownField || it.row == e4row::del || it.row == e4row::deleted) it.ref = &e->record;
  }
  e->lenEval = p.lenEval;
  e->hasTrim = p.hasTrim;
  // The entry list's allocation, grown to the work-buffer length, becomes
  // the work buffer.
  const std::size_t workLen = static_cast<std::size_t>(p.lenEval) > entries ? static_cast<std::size_t>(p.lenEval) : entries;
  // The entries were copied to the block above, so their memory can be reused. A failed realloc
  // leaves the list allocated, hence both frees below.
  auto* work = static_cast<char*>(std::realloc(p.items, workLen == 0 ? 1 : workLen));
  if (work == nullptr) {
    std::free(p.items);
    std::free(block);
    e4parseError(&p, e4memory, ext4::expr4parse);
    return nullptr;
  }
  std::memset(work, 0, workLen);
  e->buf = work;
  // expr4execute asserts against this length that each entry's value fits.
  e->bufLen = static_cast<unsigned>(workLen);
  return e;
}

// The work buffer is the only separate allocation. The object itself lies in the block released
// last, so it must not be used after this call.
void Expr4::free() {
  std::free(buf);
  buf = nullptr;
  std::free(static_cast<void*>(this));
}

int expr4type(const Expr4* e) { return e == nullptr ? -1 : e->type; }

}  // namespace tessaly
