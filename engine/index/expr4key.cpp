// Key bytes of an expression's value for a record image: the encoding by
// result type, the tag's collating sequence and the null-flag byte.
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "context/code4.h"
#include "format/coding.h"
#include "context/error4.h"
#include "expr/expr4state.h"
#include "expr/key4.h"
#include "format/cdx4format.h"
#include "index/tag4conv.h"
#include "index/tag4file.h"
#include "record/data4.h"
#include "record/field4type.h"
#include "values/collate4.h"
#include "values/date4.h"

namespace tessaly {
namespace {

Collate4* collationOf(const Tag4file* t) {
  if (t == nullptr) return nullptr;
  return collate4get(t->collateNum == 0 ? collate4machine : t->collateNum);
}

bool isCharacter(const FieldType4& type) { return type.key == Key4::text || type.key == Key4::wideText; }

// 1 when a field the entry reads is null in the record it reads: `record`
// for the expression's own table, the handle's current one for another.
bool entryNull(const Expr4item& it, const char* record) {
  const Field4* f = it.fieldPtr;
  if (f == nullptr || !f->nullCapable) return false;
  const Field4* flags = f->data->nullFlags;
  if (flags == nullptr) return false;
  if (!it.isOwnData) record = *static_cast<char* const*>(it.ref);
  const unsigned byte = f->nullBit / 8u;
  if (byte >= flags->len) return false;
  return ((static_cast<unsigned char>(record[flags->offset + byte]) >> (f->nullBit % 8u)) & 1u) != 0;
}

int growKey(Code4* c4, unsigned need) {
  if (c4->storedKeyLen >= need) return 0;
  auto* grown = static_cast<char*>(std::realloc(c4->storedKey, need));
  if (grown == nullptr) return error4raise(c4, e4memory, ext4::expr4key);
  c4->storedKey = grown;
  c4->storedKeyLen = need;
  return 0;
}

// A key that is one character field of the record in machine order is that
// field's bytes: copied without running the expression. The key length, 0
// when the key is not of that kind, or negative.
int plainFieldKey(Expr4* e, const char* record, const Tag4file* tag) {
  if (e->infoN != 1 || e->type != 'C' || e->hasTrim) return 0;
  const Expr4item& it = e->info[0];
  if (it.row != e4row::fieldStr || !it.isOwnData || it.len != e->len || expr4hasNullFlag(e)) return 0;
  const Collate4* c = collationOf(tag);
  if (c != nullptr && c->kind != 0) return 0;
  Code4* c4 = e->c4;
  if (c4->currentError < 0) return -1;
  if (growKey(c4, static_cast<unsigned>(e->len) + 2) < 0) return e4memory;
  std::memcpy(c4->storedKey, record + it.detail, static_cast<std::size_t>(e->len));
  c4->storedKey[e->len] = '\0';
  return e->len;
}

}  // namespace

int expr4hasNullFlag(const Expr4* e) {
  if (e->tag != nullptr && (e->tag->header.typeCode & cdx::typeCandidate) != 0) return 0;
  for (int i = 0; i < e->infoN; i++) {
    const Field4* f = e->info[i].fieldPtr;
    if (f != nullptr && f->nullCapable) return 1;
  }
  return 0;
}

int expr4keyLen(Expr4* e) {
  if (e == nullptr) return error4raise(nullptr, e4parmNull, ext4::expr4keyLen);
  const int flag = expr4hasNullFlag(e);
  const FieldType4& type = field4type(e->type);
  if (type.keyLen != 0) return flag + static_cast<int>(type.keyLen);
  int len = e->len;
  // Only character keys expand under a collation; other encodings keep their size.
  if (isCharacter(type) && e->tag != nullptr) {
    const Collate4* c = collationOf(e->tag);
    if (c != nullptr) len *= 1 + c->expandFactor;
  }
  return flag + len;
}

int expr4key(Expr4* e, const char* record, char** key, Tag4file* tag) {
  if (e == nullptr || record == nullptr || key == nullptr)
    return error4raise(e == nullptr ? nullptr : e->c4, e4parmNull, ext4::expr4key);
  Code4* c4 = e->c4;
  if (const int len = plainFieldKey(e, record, tag); len != 0) {
    if (len > 0) *key = c4->storedKey;
    return len;
  }
  char* value = nullptr;
  const int rc = expr4execute(e, record, &value);
  if (rc < 0) return rc;

  const int flag = expr4hasNullFlag(e);
  // Room for the widest encoding: a character value expanded to two weights.
  const int room = 2 * e->len > 16 ? 2 * e->len : 16;
  if (growKey(c4, static_cast<unsigned>(room + flag + 2)) < 0) return e4memory;
  char* out = c4->storedKey + flag;
  const auto* v = reinterpret_cast<const unsigned char*>(value);
  int len = 0;
  switch (field4type(e->type).key) {
    case Key4::binDouble:
      key4::fromDouble(out, loadDoubleLe(v));
      len = 8;
      break;
    case Key4::numberText:
      key4::fromDouble(out, key4::numberTextValue(value, e->len));
      len = 8;
      break;
    case Key4::dateText:
      key4::fromDouble(out, static_cast<double>(date4dayNumber(value)));
      len = 8;
      break;
    case Key4::dateTime:
      key4::fromDouble(out, key4::dateTimeValue(v));
      len = 8;
      break;
    case Key4::int64:
      key4::fromInt64(out, static_cast<std::int64_t>(load64le(v)));
      len = 8;
      break;
    case Key4::int32:
      key4::fromInt32(out, static_cast<std::int32_t>(load32le(v)));
      len = 4;
      break;
    case Key4::int16:
      key4::fromInt32(out, static_cast<std::int16_t>(load16le(v)));
      len = 4;
      break;
    case Key4::uint32:
      key4::fromUint32(out, load32le(v));
      len = 4;
      break;
    case Key4::uint16:
      key4::fromUint32(out, load16le(v));
      len = 4;
      break;
    case Key4::logical: {
      std::int32_t b;
      std::memcpy(&b, v, sizeof b);
      out[0] = b == 1 ? 'T' : 'F';
      len = 1;
      break;
    }
    case Key4::shorts3:
      key4::fromShorts(out, v, 3);
      len = 6;
      break;
    case Key4::shorts7:
      key4::fromShorts(out, v, 7);
      out[14] = out[15] = 0;
      len = 16;
      break;
    case Key4::text:
    case Key4::wideText: {
      const bool wide = field4type(e->type).key == Key4::wideText;
      Collate4* c = collationOf(tag);
      if (c != nullptr && c->kind != collate4kindMachine) {
        if (c->kind != collate4kindFull) return -1;
        // Trimmed values end in zero bytes; in keys they are blanks again.
        // (A trimmed value is always in the work buffer.)
        if (e->hasTrim)
          for (int i = e->len - 1; i >= 0 && value[i] == '\0'; i--) value[i] = ' ';
        const int r = wide ? collate4keyWide(c4, c, out, value, e->len, &len)
                           : collate4key(c4, c, out, value, e->len, &len);
        if (r < 0) return r;
      } else {
        std::memcpy(out, value, static_cast<std::size_t>(e->len));
        if (wide)
          for (int i = 0; i + 1 < e->len; i += 2) std::swap(out[i], out[i + 1]);
        if (e->hasTrim)
          for (int i = e->len - 1; i >= 0 && out[i] == '\0'; i--) out[i] = ' ';
        len = e->len;
      }
      break;
    }
    case Key4::none:
      return error4raise(c4, e4result, ext4::expr4key);
  }

  if (flag) {
    bool isNull = false;
    for (int i = 0; i < e->infoN && !isNull; i++) isNull = entryNull(e->info[i], record);
    if (isNull)
      std::memset(c4->storedKey, 0, static_cast<std::size_t>(len) + 1);
    else
      c4->storedKey[0] = static_cast<char>(0x80);
    len++;
  }
  assert(static_cast<unsigned>(len) < c4->storedKeyLen);
  c4->storedKey[len] = '\0';
  *key = c4->storedKey;
  return len;
}

}  // namespace tessaly
