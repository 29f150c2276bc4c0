// Fields of the current record: lookup, reading and writing by type, blanks,
// null bits and the changed flag.
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "platform/platform.h"
#include "record/data4.h"
#include "record/field4type.h"

namespace tessaly {
namespace {

// Looks up a table's fields and reads, writes and blanks them inside the handle's record buffer.
// Conversions come from the row field4type gives for the field's letter; a null reader or writer
// there makes the call fail with e4parm. A typed write checks in order the argument, a pending
// context error, the type's refusal and the lock rule before it touches a byte. Afterwards the
// record is marked changed and the field's null bit is cleared, so the order of the last two
// steps, bytes then flags, keeps a refused value from marking the record.
Code4* contextOf(const Field4* f) { return f->data->c4; }

// The lock rule of every write into the record buffer.
int lockRule(Field4* f, long extendedCode) {
  Data4* d = f->data;
  Code4* c4 = d->c4;
  // A record number of 0 or less has no lock to test. d4lockTest answers 50 for a record held by
  // another handle, so the test must be for exactly 1: accepting nonzero would let that write
  // through.
  if (c4->assignLockCheck && d->recNum > 0 && d4lockTest(d, d->recNum) != 1) {
    return error4raise(c4, e4lock, extendedCode);
  }
  return 0;
}

// Marks the record changed and the field not null.
void written(Field4* f) {
  f->data->recordChanged = 1;
  if (f->nullCapable) f4setNull(f, 0);
}

// Reports an operation the field's type refuses.
int refuse(Field4* f) { return error4raise(contextOf(f), e4parm, ext4::fieldTypeRefuses); }

// The outcome of a type's writer: nothing written when the value has no
// stored form, else the record marked changed.
int stored(Field4* f, int rc) {
  // The overflow is returned without being raised on the context, so later calls still run. Other
  // codes from a writer, nonzero ones included, count as written.
  if (rc == f4noStoredForm) return e4overflow;
  written(f);
  return rc;
}

}  // namespace

// Changes the bit alone: recordChanged stays as it was, and a field that takes no nulls is passed
// over silently.
void f4setNull(Field4* f, int isNull) {
  Data4* d = f->data;
  if (!f->nullCapable || d->nullFlags == nullptr) return;
  auto* flags = reinterpret_cast<unsigned char*>(d->record + d->nullFlags->offset);
  const unsigned byte = f->nullBit / 8u;
  // For nullBit 10 the byte is 1 and the mask 0x04. A bit beyond the width of the flags field
  // would land in bytes that belong to something else.
  if (byte >= d->nullFlags->len) return;
  const auto mask = static_cast<unsigned char>(1u << (f->nullBit % 8u));
  if (isNull) {
    flags[byte] |= mask;
  } else {
    flags[byte] &= static_cast<unsigned char>(~mask);
  }
}

// Returns a number counted from 1, so index 0 of the fields array is field 1. Case and trailing
// blanks in the name do not matter; leading blanks do.
int d4fieldNumber(Data4* d, const char* name) {
  if (d == nullptr || name == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4fieldNumber);
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  char work[256];
  std::size_t n = 0;
  // Cutting at 255 characters cannot cause a false match, since a descriptor name has room for 10
  // and its terminator.
  while (n < sizeof work - 1 && name[n] != '\0') {
    work[n] = name[n];
    n++;
  }
  work[n] = '\0';
  while (n > 0 && work[n - 1] == ' ') work[--n] = '\0';
  // Folding the copy leaves the caller's string alone. The comparison below is exact, so it relies
  // on descriptor names being stored in upper case.
  os::upperString(work);
  const int visible = d4numFields(d);
  for (int i = 0; i < visible; i++) {
    if (std::strcmp(d->fields[i].name, work) == 0) return i + 1;
  }
  // With fieldNameErrorReport off, a caller can probe for an optional field without putting an
  // error on the context.
  if (c4->fieldNameErrorReport) return error4raiseText(c4, e4fieldName, ext4::d4fieldNumber, name);
  return e4fieldName;
}

Field4* d4field(Data4* d, const char* name) {
  if (d == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::d4field);
    return nullptr;
  }
  const int n = d4fieldNumber(d, name);
  return n > 0 ? &d->fields[n - 1] : nullptr;
}

// Unlike a name that is not found, a number out of range raises an error whatever
// fieldNameErrorReport says.
Field4* d4fieldJ(Data4* d, int number) {
  if (d == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::d4fieldJ);
    return nullptr;
  }
  if (d->c4->currentError < 0) return nullptr;
  if (number < 1 || number > d4numFields(d)) {
    error4raise(d->c4, e4parm, ext4::d4fieldJ);
    return nullptr;
  }
  return &d->fields[number - 1];
}

int f4number(const Field4* f) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, ext4::f4number);
  // Pointer subtraction works only for an element of the handle's own fields array; a copied
  // Field4 would give a meaningless number.
  return static_cast<int>(f - f->data->fields) + 1;
}

// The pointer leads into the live record buffer and no terminator is added, so pair it with f4len.
// Writing through it skips the lock rule, recordChanged and the null bit.
char* f4ptr(const Field4* f) {
  if (f == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::f4ptr);
    return nullptr;
  }
  return f->data->record + f->offset;
}

unsigned f4len(const Field4* f) {
  if (f == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::f4len);
    return 0;
  }
  return f->len;
}

int f4decimals(const Field4* f) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, ext4::f4decimals);
  return f->dec;
}

const char* f4name(const Field4* f) {
  if (f == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::f4name);
    return nullptr;
  }
  return f->name;
}

int f4type(const Field4* f) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, ext4::f4type);
  const FieldType4& t = field4type(f->type);
  // The binary letter takes precedence: a 'C' field with binary 1 reports 'Z', while an 'F' field
  // reports 'N'. A letter without a row of its own reports itself.
  if (f->binary == 1 && t.binaryAs != 0) return t.binaryAs;
  return t.reportAs != 0 ? t.reportAs : f->type;
}

int f4null(const Field4* f) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, ext4::f4null);
  const Data4* d = f->data;
  if (!f->nullCapable || d->nullFlags == nullptr) return 0;
  const auto* flags = reinterpret_cast<const unsigned char*>(d->record + d->nullFlags->offset);
  const unsigned byte = f->nullBit / 8u;
  if (byte >= d->nullFlags->len) return 0;
  return (flags[byte] >> (f->nullBit % 8u)) & 1u;
}

// A result of 0.0 may be a stored zero or a failure, which the context's error tells apart. The
// null bit is not consulted; ask f4null for that.
double f4double(Field4* f) {
  if (f == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::f4double);
    return 0.0;
  }
  if (contextOf(f)->currentError < 0) return 0.0;
  const FieldType4& t = field4type(f->type);
  if (t.readDouble == nullptr) {
    refuse(f);
    return 0.0;
  }
  return t.readDouble(f, f4ptr(f));
}

long f4long(Field4* f) {
  if (f == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::f4long);
    return 0;
  }
  if (contextOf(f)->currentError < 0) return 0;
  const FieldType4& t = field4type(f->type);
  // Some types read as a double but not as a long: 'D', 'M' and 'G' fields work with f4double and
  // are refused here.
  if (t.readLong == nullptr) {
    refuse(f);
    return 0;
  }
  return t.readLong(f, f4ptr(f));
}

void f4blankBytes(const Field4* f, char* record) { field4type(f->type).blank(f, record + f->offset); }

int f4blank(Field4* f) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, ext4::f4blank);
  if (contextOf(f)->currentError < 0) return -1;
  if (int rc = lockRule(f, ext4::f4blank); rc != 0) return rc;
  f4blankBytes(f, f->data->record);
  written(f);
  return 0;
}

int f4assignN(Field4* f, const char* bytes, unsigned length) {
  if (f == nullptr || (bytes == nullptr && length != 0)) return error4raise(nullptr, e4parmNull, ext4::f4assignN);
  if (contextOf(f)->currentError < 0) return -1;
  if (int rc = lockRule(f, ext4::f4assignN); rc != 0) return rc;
  char* p = f4ptr(f);
  if (f->len >= length) {
    // Blanking first pads a short value: 3 bytes in a 5-byte field leave 2 blanks behind them. The
    // source must therefore not lie inside this field, or it would be wiped before the copy. A
    // longer value is cut to the width without an error.
    f4blankBytes(f, f->data->record);
    std::memcpy(p, bytes, length);
  } else {
    std::memcpy(p, bytes, f->len);
  }
  written(f);
  return 0;
}

int f4assignDouble(Field4* f, double value) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, ext4::f4assignDouble);
  if (contextOf(f)->currentError < 0) return -1;
  const FieldType4& t = field4type(f->type);
  if (t.writeDouble == nullptr) return refuse(f);
  if (int rc = lockRule(f, ext4::f4assignDouble); rc != 0) return rc;
  return stored(f, t.writeDouble(f, f4ptr(f), value));
}

int f4assignLong(Field4* f, long value) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, ext4::f4assignLong);
  if (contextOf(f)->currentError < 0) return -1;
  const FieldType4& t = field4type(f->type);
  if (t.writeLong == nullptr) return refuse(f);
  if (int rc = lockRule(f, ext4::f4assignLong); rc != 0) return rc;
  return stored(f, t.writeLong(f, f4ptr(f), value));
}

int d4blank(Data4* d) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4blank);
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  if (c4->assignLockCheck && d->recNum > 0 && d4lockTest(d, d->recNum) != 1) return error4raise(c4, e4lock, ext4::d4blank);
  // The whole record is replaced, so its null bits become those of recordBlank instead of being
  // cleared field by field.
  std::memcpy(d->record, d->recordBlank, d->dataFile->recWidth);
  d->recordChanged = 1;
  return 0;
}

int d4changed(Data4* d, int flag) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4changed);
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  const int previous = d->recordChanged;
  // A positive flag sets the mark under the lock rule, 0 clears it without a lock, and a negative
  // one just asks. The result is the mark as it stood before the call.
  if (flag > 0) {
    if (c4->assignLockCheck && d->recNum > 0 && d4lockTest(d, d->recNum) != 1) {
      return error4raise(c4, e4lock, ext4::d4changed);
    }
    d->recordChanged = 1;
  } else if (flag == 0) {
    d->recordChanged = 0;
  }
  return previous;
}

}  // namespace tessaly
