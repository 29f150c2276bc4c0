// Whether an expression gives the same value for two record images: it reads
// nothing but fields of its own table and pure functions, and those fields'
// bytes are equal in both. Saves evaluating keys a record write leaves alone.
#include <cstring>

#include "expr/expr4.h"
#include "expr/expr4state.h"
#include "record/data4.h"

namespace tessaly {
namespace {

// Functions whose result depends on their parameters (and the context's
// fixed settings) alone.
bool pureFunction(int row) {
  switch (expr4functions[row].code) {
    case 120:  // CHR
    case 140:  // STR
    case 145:  // STRZERO
    case 150:  // SUBSTR
    case 170:  // UPPER
    case 180:  // DTOS
    case 200:  // DTOC
    case 220:  // TRIM
    case 230:  // LTRIM
    case 235:  // ALLTRIM
    case 240:  // LEFT
    case 245:  // RIGHT
    case 246:  // PADL
    case 247:  // PADR
    case 250:  // IIF
    case 260:  // STOD
    case 270:  // CTOD
    case 290:  // DAY
    case 310:  // MONTH
    case 340:  // YEAR
    case 380:  // VAL
    case 420:  // DESCEND
    case 430:  // ASCEND
    case 500:  // EMPTY
      return true;
    default:
      return false;  // DATE, TIME, DELETED, RECNO and the like
  }
}

bool sameBytes(const char* a, const char* b, int offset, int len) {
  return std::memcmp(a + offset, b + offset, static_cast<std::size_t>(len)) == 0;
}

// Whether an item reads nothing but a field of the record or a pure function
// (operators and constants included).
bool recordOnlyItem(const Expr4item& it) {
  if (it.row < e4row::fieldMemo) {
    const Field4* f = it.fieldPtr;
    if (!it.isOwnData || f == nullptr) return false;
    // A null value lives in the flags field, which must be known.
    return !f->nullCapable || (f->data != nullptr && f->data->nullFlags != nullptr);
  }
  if (it.row == e4row::fieldMemo) return false;  // the value lies in the memo file
  return it.row < e4row::functionFirst || pureFunction(it.row);
}

// Whether every field the expression reads passes `same` (given a field's
// offset and length in the record); false for anything else it reads.
template <typename Same>
bool inputsPass(const Expr4* e, Same same) {
  if (e == nullptr) return true;
  for (int k = 0; k < e->infoN; k++) {
    const Expr4item& it = e->info[k];
    if (!recordOnlyItem(it)) return false;
    if (it.row >= e4row::fieldMemo) continue;
    const Field4* f = it.fieldPtr;
    if (!same(f->offset, f->len)) return false;
    if (f->nullCapable && !same(f->data->nullFlags->offset, f->data->nullFlags->len)) return false;
  }
  return true;
}

}  // namespace

bool expr4recordOnly(const Expr4* e) {
  if (e == nullptr) return true;
  for (int k = 0; k < e->infoN; k++) {
    if (!recordOnlyItem(e->info[k])) return false;
  }
  return true;
}

bool expr4sameInputs(const Expr4* e, const char* a, const char* b) {
  return inputsPass(e, [a, b](int offset, int len) { return sameBytes(a, b, offset, len); });
}

bool expr4inputsOutside(const Expr4* e, int from, int to) {
  return inputsPass(e, [from, to](int offset, int len) { return offset >= to || offset + len <= from; });
}

}  // namespace tessaly
