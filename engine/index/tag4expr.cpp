// Key and filter expressions of a tag: compiled against the table when the
// tag loads, evaluated for any record buffer of the table.
#include "index/tag4expr.h"

#include "context/code4.h"
#include "context/error4.h"
#include "expr/expr4.h"
#include "format/cdx4format.h"
#include "index/tag4.h"
#include "index/tag4conv.h"
#include "record/data4.h"
#include "record/field4type.h"
#include "values/collate4.h"

namespace tessaly {

// Turns a tag's stored key and filter texts into compiled expressions and evaluates them for
// single records. tfile4readHeader calls the compile step once the texts and key length are in the
// tag, and the other functions use the expr and filter it leaves there. A failed compile may leave
// one of them set, and tfile4freeExpressions copes with either being null.
int tfile4compile(Tag4file* t, Data4* d) {
  Code4* c4 = t->c4;
  const char* fileName = t->indexFile->file.name;
  t->expr = expr4parse(d, t->exprText, t);
  if (t->expr == nullptr) return -1;
  const int type = expr4type(t->expr);
  t->isWide = field4type(static_cast<char>(type)).key == Key4::wideText ? 1 : 0;
  // Leaf and branch entries are laid out by the header's key length, so an expression giving
  // another length cannot serve this tag.
  if (expr4keyLen(t->expr) != t->header.keyLen) return error4raiseText(c4, e4index, ext4::tagKeyLength, fileName);
  if (tfile4selectConversions(t, type) < 0) return -1;
  if (t->header.typeCode & cdx::typeFilter) {
    t->filter = expr4parse(d, t->filterText, t);
    if (t->filter == nullptr) return -1;
    if (expr4type(t->filter) != 'L') return error4raiseText(c4, e4index, ext4::tagFilter, fileName);
  }
  return 0;
}

void tfile4freeExpressions(Tag4file* t) {
  if (t->expr != nullptr) t->expr->free();
  if (t->filter != nullptr) t->filter->free();
  // Null pointers make a second call do nothing and let tfile4keyOf report a tag without an
  // expression.
  t->expr = nullptr;
  t->filter = nullptr;
}

int tfile4keyOf(Tag4file* t, Data4* d, const char* record, const unsigned char** key) {
  *key = nullptr;
  if (t->expr == nullptr) return error4raiseText(t->c4, e4notIndex, ext4::d4open, t->indexFile->file.name, t->alias);
  // The tag's one compiled expression is pointed at the calling handle before each evaluation.
  expr4context(t->expr, d);
  char* out = nullptr;
  const int len = expr4key(t->expr, record, &out, t);
  if (len < 0) return len;
  // Callers copy exactly keyLen bytes of a key, so a different length is refused and *key stays
  // null.
  if (len != t->header.keyLen) return error4raiseText(t->c4, e4index, ext4::tagKeyLength, t->indexFile->file.name, t->alias);
  *key = reinterpret_cast<const unsigned char*>(out);
  return 0;
}

int tfile4filterOf(Tag4file* t, Data4* d, const char* record) {
  // A tag without a filter takes every record.
  if (t->filter == nullptr) return 1;
  expr4context(t->filter, d);
  return expr4true(t->filter, record);
}

int tfile4keyHasNull(Tag4file* t, Data4* d, const char* record) {
  const Field4* flags = d->nullFlags;
  if (t->expr == nullptr || flags == nullptr) return 0;
  for (int k = 0; k < t->expr->infoN; k++) {
    const Field4* f = t->expr->info[k].fieldPtr;
    if (f == nullptr || !f->nullCapable) continue;
    // Null flags are packed eight to a byte, lowest bit first: nullBit 10 is bit 2 of byte 1. A
    // bit beyond the flags field counts as not null.
    const unsigned byte = f->nullBit / 8u;
    if (byte >= flags->len) continue;
    if ((static_cast<unsigned char>(record[flags->offset + static_cast<int>(byte)]) >> (f->nullBit % 8u)) & 1u) {
      return 1;
    }
  }
  return 0;
}

int tfile4keysEqual(Tag4file* t, const unsigned char* a, const unsigned char* b) {
  const int len = t->header.keyLen;
  // For these two sequences the collation's own comparison decides equality; for the others every
  // byte must match.
  if (t->collateNum == 2 || t->collateNum == 3) {
    return collate4compare(a, b, static_cast<unsigned>(len), static_cast<unsigned>(len), 0,
                           collate4get(t->collateNum)) == 0;
  }
  for (int k = 0; k < len; k++) {
    if (a[k] != b[k]) return 0;
  }
  return 1;
}

}  // namespace tessaly
