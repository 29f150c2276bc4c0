#include "repair.h"

#include <cstdint>
#include <cstdio>

#include "progress.h"
#include "tessaly.h"

namespace {
// Four lowercase hexadecimal digits of the low 16 bits, as "%04x" gives them.
void putHex16(char* out, std::uint32_t value) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 3; i >= 0; i--) {
    out[i] = digits[value & 0xFu];
    value >>= 4;
  }
}

void formatObjectId(char out[17], std::uint32_t process, std::uint32_t thread, long visited) {
  putHex16(out, process & 0xFFFFu);
  putHex16(out + 4, thread & 0xFFFFu);
  putHex16(out + 8, static_cast<std::uint32_t>(visited % 65536));
  putHex16(out + 12, tessaly::os::tickCount() & 0xFFFFu);
  out[16] = '\0';
}
// Whether a trimmed copy of the field would be empty: every byte a blank or
// a NUL. Read in place, which is what the copy would hold for any field
// that fits the work buffer.
bool blankInPlace(obj4::Field4& field) {
  const char* p = field.ptr();
  const unsigned long n = field.len();
  for (unsigned long i = 0; i < n; i++) {
    if (p[i] != ' ' && p[i] != '\0') return false;
  }
  return true;
}
}  // namespace

void makeObjectId(char out[17], long visited) {
  formatObjectId(out, tessaly::os::processId(), tessaly::os::threadId(), visited);
}

unsigned long repairRecords(obj4::Data4& db, ProgressLine* progress) {
  const bool showing = progress != nullptr && progress->enabled();
  const long records = showing ? db.recCount() : 0;
  db.goBof();
  obj4::Field4 cn(db, "cn");
  obj4::Field4 objectId(db, "_OBJECTID");
  obj4::Field4 owner(db, "_OWNER");
  obj4::Field4 isPublic(db, "_PUBLIC");
  obj4::Field4 type(db, "_TYPE");
  obj4::Field4 objectClass(db, "_CLASS");
  (void)cn;  // looked up only: a table without it is not ours to repair

  struct Default {
    obj4::Field4* field;
    const char* text;  // null: a fresh object identifier
  };
  const Default defaults[] = {
      {&objectId, nullptr}, {&owner, "_KORAX"}, {&isPublic, "T"}, {&type, "E"}, {&objectClass, "1"},
  };

  // The pass runs on one thread of one process: ask for both once.
  const std::uint32_t process = tessaly::os::processId();
  const std::uint32_t thread = tessaly::os::threadId();
  long visited = 0;
  long walked = 0;  // records passed, for the progress line
  unsigned long fixedCount = 0;
  char buffer[1000];
  while (db.eof() == 0) {
    obj4::Str4max work(buffer, sizeof buffer);
    bool fixed = false;
    for (const Default& d : defaults) {
      bool blank;
      if (d.field->isValid() && d.field->len() <= sizeof buffer) {
        blank = blankInPlace(*d.field);
      } else {
        // A missing field reports through the copy, as it always has.
        work.assign(*d.field);
        work.trim();
        blank = work.len() == 0;
      }
      if (blank) {
        if (d.text == nullptr) {
          char id[17];
          formatObjectId(id, process, thread, visited);
          d.field->assign(id);
        } else {
          d.field->assign(d.text);
        }
        fixed = true;
      }
      if (d.field == &objectId) visited++;
    }
    if (showing && ++walked % 4096 == 0) {
      progress->show("repair", static_cast<std::uint64_t>(walked), static_cast<std::uint64_t>(records));
    }
    // A unique tag that refuses the repaired record leaves it as it is on
    // disk; the pass goes on with the next record instead of retrying.
    if (db.skip(1) == tessaly::r4unique) {
      db.changed(0);
      fixed = false;
      db.skip(1);
    }
    if (fixed) fixedCount++;
  }
  if (progress != nullptr) progress->clear();
  std::printf("%lu Records fixed\n", fixedCount);
  return fixedCount;
}
