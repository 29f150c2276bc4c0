// Evaluation of a compiled expression against a record image or the bound
// handle's current record, and binding an expression to a data handle.
#include <cassert>
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "context/mem4.h"
#include "expr/expr4state.h"
#include "record/data4.h"

namespace tessaly {

// Binds e to another handle on the same data file. Own fields are found again by fieldNo, which
// counts from 1, so field 3 becomes d->fields[2]; entries that read another table keep their
// pointers.
int expr4context(Expr4* e, Data4* d) {
  if (e == nullptr || d == nullptr) return error4raise(e == nullptr ? nullptr : e->c4, e4parmNull, ext4::expr4context);
  if (d == e->data) return 0;
  assert(d->dataFile == e->data->dataFile);
  e->data = d;
  for (int i = 0; i < e->infoN; i++) {
    Expr4item& it = e->info[i];
    if (it.fieldPtr != nullptr && it.isOwnData) {
      if (it.fieldNo >= 1 && it.fieldNo <= d->nFields) it.fieldPtr = &d->fields[it.fieldNo - 1];
    } else if (it.row == e4row::reccount) {
      it.ref = d->dataFile;
    }
  }
  return 0;
}

int expr4execute(Expr4* e, const char* record, char** result) {
  if (e == nullptr || record == nullptr || result == nullptr)
    return error4raise(e == nullptr ? nullptr : e->c4, e4parmNull, ext4::expr4execute);
  Code4* c4 = e->c4;
  if (c4->currentError < 0) return -1;

  mem4evalLock();
  const Expr4state outer = e4state;  // a nested evaluation keeps the outer one
  // Entries that read the own record hold the address of e->record, so this one store points them
  // all at the new image.
  e->record = record;
  e4state.buf = e->buf;
  e4state.top = 0;
  e4state.constants = e->constants;
  e4state.expr = e;
  for (int i = 0; i < e->infoN; i++) {
    assert(e->info[i].resultPos + e->info[i].len <= static_cast<int>(e->bufLen));
    e4state.cur = &e->info[i];
    e->info[i].handler();
  }
  assert(e4state.top == 1);
  // e4massage accepts only expressions that leave one value, so the result is stack[0]. It must be
  // read before the outer state is put back over e4state.
  char* value = e4state.stack[0];
  e4state = outer;
  mem4evalUnlock();

  if (c4->currentError < 0) return -1;  // a memo read failed
  *result = value;
  return e->len;
}

int expr4execute(Expr4* e, char** result) {
  if (e == nullptr || result == nullptr) return error4raise(e == nullptr ? nullptr : e->c4, e4parmNull, ext4::expr4execute);
  return expr4execute(e, e->data->record, result);
}

namespace {

// A failed rc is tested first, because value is then still null and e may be too. Type L values
// are four-byte integers, copied out with memcpy so that their place needs no alignment.
int truth(Expr4* e, int rc, const char* value) {
  if (rc < 0) return -1;
  if (e->type != 'L') {
    error4raiseText(e->c4, e4result, ext4::expr4true, e->source);
    return -1;
  }
  std::int32_t v;
  std::memcpy(&v, value, sizeof v);
  return v != 0 ? 1 : 0;
}

}  // namespace

int expr4true(Expr4* e) {
  char* value = nullptr;
  const int rc = expr4execute(e, &value);
  return truth(e, rc, value);
}

int expr4true(Expr4* e, const char* record) {
  char* value = nullptr;
  const int rc = expr4execute(e, record, &value);
  return truth(e, rc, value);
}

}  // namespace tessaly
