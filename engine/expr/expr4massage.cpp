// Type resolution and sizing of a parsed expression: picks each entry's
// row by its parameter types, inserts the implicit conversions, and settles
// every length and work-buffer offset.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "expr/expr4parser.h"
#include "expr/expr4state.h"
#include "record/data4.h"

namespace tessaly {
namespace {

// One value on the stack that the evaluation will have, tracked by type, length and place only, so
// that every position is settled before anything runs.
struct Value {
  char type;
  int len;
  int pos;    // start offset in the work buffer
  int end;    // where the next value starts
  int item;   // entry that produced it
  int size;   // entries of its sub-expression
};

bool isFieldRow(int row) { return row >= e4row::fieldStr && row <= e4row::fieldMemo; }

// Rows for which e4massage turns plain string field operands into their Copy rows, as the record
// image itself is const.
bool changesOperand(int row) {
  return row == e4row::fieldMemo || row == e4row::concat || row == e4row::concatWide || row == e4row::minusStr ||
         row == e4row::substr || row == e4row::upper || (row >= e4row::trim && row <= e4row::padr) ||
         (row >= e4row::descendFirst && row <= e4row::ascendLast);
}

bool isComparison(int row) { return row >= 44 && row <= 78; }

// Length of a DESCEND or ASCEND result. A type of fixed width gives that width whatever the
// operand's length, so a logical gives 1 although its value takes 4 bytes; text keeps operandLen.
int keyLengthOf(int type, int operandLen) {
  switch (type) {
    case '1': case 'T': case 'd': case 'n': return 8;
    case '2': case '3': return 6;
    case '4': return 16;
    case 'I': case 'P': case 'Q': case 'R': return 4;
    case 'L': return 1;
    default: return operandLen;
  }
}

// Makes storedKey hold at least need bytes. It only grows, the added tail is zeroed, and after a
// failed realloc the old buffer and length still stand.
int growStoredKey(Expr4parser* p, unsigned need) {
  Code4* c4 = p->c4;
  if (c4->storedKeyLen >= need) return 0;
  auto* grown = static_cast<char*>(std::realloc(c4->storedKey, need));
  if (grown == nullptr) return e4parseError(p, e4memory, ext4::e4massage);
  std::memset(grown + c4->storedKeyLen, 0, need - c4->storedKeyLen);
  c4->storedKey = grown;
  c4->storedKeyLen = need;
  return 0;
}

// Appends a copy of the date picture with its terminating zero.
int addPicture(Expr4parser* p, int* offset) {
  const char* picture = p->c4->dateFormat;
  const int n = static_cast<int>(strnlen(picture, sizeof p->c4->dateFormat - 1));
  // The room test counts the terminating zero, while the returned n leaves it out because DTOC
  // uses n as its length.
  if (p->constLen + n + 1 > expr4constantsMax) return e4parseError(p, e4memory, ext4::exprRoom);
  std::memcpy(p->constants + p->constLen, picture, static_cast<std::size_t>(n));
  p->constants[p->constLen + n] = '\0';
  *offset = p->constLen;
  p->constLen += n + 1;
  return n;
}

}  // namespace

// Walks the entries in evaluation order, operands before their operator, and mirrors the run-time
// stack in st. An entry pops its np parameters and pushes one value, so operand types and lengths
// are known when their operator is reached.
int e4massage(Expr4parser* p) {
  Value st[expr4valuesMax];
  int n = 0;
  bool closeUp = false;  // an earlier entry leaves zero bytes at the end of its value
  for (int i = 0; i < p->itemN; i++) {
    Expr4item* it = &p->items[i];
    int row = it->row;
    const int code = expr4functions[row].code;
    if (expr4functions[row].numParms > 0 && expr4functions[row].numParms != it->numParms)
      return e4parseErrorText(p, -430, ext4::e4massage, p->src);
    const int np = it->numParms;
    // Without this test parms could point before the start of st.
    if (np > n || np < 0) return e4parseError(p, e4result, ext4::e4massage);
    Value* parms = st + n - np;

    // The first row of the group whose parameter types match.
    for (;;) {
      const Expr4function& f = expr4functions[row];
      bool ok = f.numParms == -1 || f.numParms == np;
      for (int j = 0; ok && j < np; j++) {
        // A row with numParms -1 takes a varying number of parameters, each of the type in
        // parmTypes[0].
        const char want = f.numParms == -1 ? f.parmTypes[0] : f.parmTypes[j];
        const char have = parms[j].type;
        if (have == want) continue;
        int repair = -1;
        if (want == 'd' && have == 'D') repair = e4row::fieldDateDoub;
        if (want == 'n' && have == 'N') repair = e4row::fieldNumDoub;
        if (want == 'n' && have == 'I') repair = e4row::fieldIntDoub;
        if (want == 'n' && have == 'Y') repair = e4row::fieldCurrencyDoub;
        Expr4item& producer = p->items[parms[j].item];
        // Only a field can be repaired, since its loading row is replaced by one that yields a
        // double. A computed value of the wrong type makes the row fail, and the next row of the
        // same code is tried.
        if (repair >= 0 && isFieldRow(producer.row)) {
          producer.row = repair;
          producer.len = 8;
          parms[j].len = 8;
          // The double is wider than a short field's own place.
          if (parms[j].pos + 8 > p->lenEval) p->lenEval = parms[j].pos + 8;
          continue;
        }
        ok = false;
      }
      if (ok) break;
      row++;
      // The rows of one function or operator are adjacent and share a code, so a different code
      // means that no row took these types.
      if (expr4functions[row].code != code) return e4parseErrorText(p, -460, ext4::e4massage, p->src);
    }
    it->row = row;
    const Expr4function& f = expr4functions[row];
    // A function the engine does not build (calculations, totals, the page
    // number) is refused here rather than given a value it cannot have.
    if (f.handler == nullptr) return e4parseErrorText(p, e4notSupported, ext4::e4massage, p->src);

    if (changesOperand(row)) {
      for (int j = 0; j < np; j++) {
        Expr4item& producer = p->items[parms[j].item];
        if (producer.row == e4row::fieldStr) producer.row = e4row::fieldStrCopy;
        if (producer.row == e4row::fieldWide) producer.row = e4row::fieldWideCopy;
      }
      // The flag is set after an entry has been sized, so only later concatenations change row,
      // and it then stays set to the end of the expression.
      if (row == e4row::concat && closeUp) it->row = row = e4row::concatTrim;
    }

    const int a = np > 0 ? parms[0].len : 0;
    const int b = np > 1 ? parms[1].len : 0;
    int size = 1;
    for (int j = 0; j < np; j++) size += parms[j].size;
    // A result takes the place of its first parameter; without parameters it starts where the last
    // live value ends. Text fields of 5 and 7 bytes lie at 0 and 5, and their concatenation at 0
    // with length 12.
    const int pos = np > 0 ? parms[0].pos : (n > 0 ? st[n - 1].end : 0);
    n -= np;

    const char type = f.type;
    int len = 0;
    switch (type) {
      case '1': case 'D': case 'Y': case 'T': case 'd': case 'n':
        len = 8;
        if (row == e4row::ctod) {
          int offset = 0;
          const int rc = addPicture(p, &offset);
          if (rc < 0) return rc;
          it->detail = offset;
        }
        // This entry has no field, so the data file is handed over through ref; expr4context
        // renews it when the handle changes.
        if (row == e4row::reccount) it->ref = p->data->dataFile;
        break;
      case '2': case '3':
        len = 6;
        break;
      case '4':
        len = 16;
        break;
      case 'I': case 'P': case 'Q': case 'R':
        len = 4;
        break;
      case 'N':
        if (it->fieldPtr == nullptr) return e4parseError(p, e4result, ext4::e4massage);
        len = it->fieldPtr->len;
        break;
      case 'L':
        len = 4;
        if (isComparison(row)) {
          // detail keeps the shorter length, and ref whether the left operand is the longer
          // (greaterStr) or the shorter (lessStr). With a = 3 and b = 5, detail is 3, greaterStr
          // gets 0 and lessStr 1.
          it->detail = a < b ? a : b;
          if (row == e4row::greaterStr) it->ref = reinterpret_cast<void*>(static_cast<std::intptr_t>(a > b ? 1 : 0));
          if (row == e4row::lessStr) it->ref = reinterpret_cast<void*>(static_cast<std::intptr_t>(a < b ? 1 : 0));
        }
        if (row == 83 || row >= e4row::emptyFirst) it->detail = a;
        break;
      case 'O':
        if (row == e4row::fieldWideField) {
          len = it->fieldPtr->len - 2;
        } else if (row == e4row::concatO) {
          len = a + b;
          it->detail = a;
        } else {
          return e4parseError(p, e4result, ext4::e4massage);
        }
        break;
      case 'W':
        if (row == e4row::fieldWide || row == e4row::fieldWideCopy) {
          len = it->fieldPtr->len;
        } else if (row == e4row::concatWide) {
          len = a + b;
          it->detail = a;
        } else {
          return e4parseError(p, e4result, ext4::e4massage);
        }
        break;
      case 'C':
        switch (row) {
          case e4row::fieldStr:
          case e4row::fieldStrCopy:
            len = it->fieldPtr->len;
            break;
          case e4row::fieldMemo: {
            len = p->c4->exprVaryLen < 0 ? 0 : p->c4->exprVaryLen;
            if (p->tag != nullptr) {
              // For a tag the value is held to 240 bytes, or 239 when the field can be null.
              const int most = 240 - (it->fieldPtr->nullCapable ? 1 : 0);
              if (len > most) len = most;
            }
            break;
          }
          case e4row::concat:
          case e4row::concatTrim:
          case e4row::minusStr:
            len = a + b;
            it->detail = a;
            break;
          case e4row::chr:
          case e4row::del:
            len = 1;
            break;
          case e4row::substr:
          case e4row::left: {
            // detail arrives as the start counted from 0 and len as the count, -1 for the rest;
            // both are clipped to the operand. SUBSTR(X, 4, 6) on 5 bytes arrives as 3 and 6 and
            // leaves as 3 and 2.
            int start = it->detail;
            if (start < 0) start = 0;
            if (start > a) start = a;
            int count = it->len < 0 ? a - start : it->len;
            if (count > a - start) count = a - start;
            it->detail = start;
            len = count;
            break;
          }
          case e4row::right: {
            int count = it->len;
            // The last 3 of 10 bytes start at 7. Asking for 12 of 10 gives -2, which is clipped to
            // start 0 and count 10.
            int start = a - count;
            if (start < 0) start = 0;
            if (start > a) start = a;
            if (count > a) count = a;
            it->detail = start;
            len = count;
            break;
          }
          case e4row::time:
          case e4row::dtos:
          case e4row::dtosDoub:
            len = 8;
            break;
          case e4row::upper:
            len = a;
            break;
          case e4row::dtoc:
          case e4row::dtocDoub: {
            int offset = 0;
            const int rc = addPicture(p, &offset);
            if (rc < 0) return rc;
            it->detail = offset;
            // rc is the picture's length. The picture was copied, so a later change of dateFormat
            // does not alter this expression.
            len = rc;
            break;
          }
          case e4row::trim:
          case e4row::ltrim:
          case e4row::alltrim:
            // Trimming keeps the operand's full length, the most the value can need.
            len = a;
            p->hasTrim = 1;
            break;
          case e4row::padl:
          case e4row::padr:
            len = it->len;
            // detail is the number of fill characters: width 10 from 4 bytes gives 6, and an
            // operand that is already as wide gives 0.
            it->detail = len - a > 0 ? len - a : 0;
            break;
          case e4row::iif:
            len = b;
            // The length is fixed before the condition is known, so both branches must have the
            // same one.
            if (parms[2].len != b) return e4parseErrorText(p, -422, ext4::e4massage, p->src);
            break;
          default:
            if (row >= e4row::descendFirst && row <= e4row::ascendLast) {
              len = keyLengthOf(f.parmTypes[0], a);
            } else {
              len = it->len;  // constants, STR, STRZERO
            }
            break;
        }
        break;
      default:
        return e4parseError(p, e4result, ext4::e4massage);
    }
    if (len < 0) len = 0;
    if (row == e4row::fieldMemo || row == e4row::trim || row == e4row::ltrim || row == e4row::alltrim) closeUp = true;

    // A short number, date or integer still reserves 8 bytes, because a later operator may repair
    // its field to a double. After a numeric field of 5 bytes at 0 the next value starts at 8, out
    // of the double's way.
    const bool wide8 = (type == 'N' || type == 'D' || type == 'I') && len < 8;
    const unsigned keyNeed = static_cast<unsigned>(len) + ((type == 'D' || type == 'N' || type == 'n') ? 10u : 2u);
    // Done for each entry and not just the last, so the buffer also has room for the longest
    // intermediate value.
    int rc = growStoredKey(p, keyNeed);
    if (rc < 0) return rc;

    it->resultPos = pos;
    it->len = len;
    it->size = size;
    if (pos + len > p->lenEval) p->lenEval = pos + len;
    Value& v = st[n++];
    v.type = type;
    v.len = len;
    v.pos = pos;
    v.end = pos + (wide8 ? 8 : len);
    v.item = i;
    v.size = size;
    // Refusing a full stack right after the push means that st[n++] has a free slot in the next
    // round.
    if (n >= expr4valuesMax) return e4parseErrorText(p, -440, ext4::e4massage, p->src);
  }
  if (n != 1) return e4parseError(p, e4result, ext4::e4massage);
  // Handlers are taken last, because a later entry can still change an earlier one's row through a
  // repair or a Copy row.
  for (int i = 0; i < p->itemN; i++) p->items[i].handler = expr4functions[p->items[i].row].handler;
  p->lenEval++;
  return 0;
}

}  // namespace tessaly
