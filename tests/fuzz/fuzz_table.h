// Shared by the fuzz targets over a table's files: a run that opens a table
// through the engine and reads everything it can reach (each record and
// field, memo values, the count, moves both ways in record order and along
// every tag, seeks, the checks of --check), noting the first error and
// whether a walk failed to end.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "context/code4.h"
#include "context/error4.h"
#include "index/index4.h"
#include "index/index4verify.h"
#include "memo/memo4.h"
#include "record/data4.h"
#include "record/field4type.h"
#include "table/table4.h"

namespace fuzz_table {

struct Outcome {
  int firstError = 0;   // first negative code met, 0 none
  int unexpected = 0;   // first code met that is not a damage code, 0 none
  bool endless = false;  // a walk went on past every record it could hold
  bool opened = false;
};

// Codes that say the engine saw damage in a file. Anything else (a
// parameter or internal-state code, a positive code left standing) means it
// lost its way.
inline bool damageCode(int code) {
  switch (code) {
    case tessaly::e4data:
    case tessaly::e4fieldName:
    case tessaly::e4fieldType:
    case tessaly::e4recordLen:
    case tessaly::e4index:
    case tessaly::e4tagName:
    case tessaly::e4tagInfo:
    case tessaly::e4unique:
    case tessaly::e4candidate:
    case tessaly::e4memory:
    case tessaly::e4memoCorrupt:
    case tessaly::e4read:
    case tessaly::e4len:
    case tessaly::e4open:
    case tessaly::e4fileFind:  // a memo file or production index the header names is not there
    case tessaly::e4notIndex:
    case tessaly::e4notMemo:
    case tessaly::e4version:
    case tessaly::e4corrupt:
      return true;
    default:
      // The expression compiler's codes: a tag's stored expression that
      // does not compile (-400 to -499).
      return code <= -400 && code > -500;
  }
}

struct Reader {
  tessaly::Code4* c4;
  Outcome out;
  long cap = 0;  // the most steps a walk along a tag may take

  void note() {
    const int code = c4->currentError;
    if (code < 0 && out.firstError == 0) out.firstError = code;
    if (code != 0 && !damageCode(code) && out.unexpected == 0) out.unexpected = code;
    c4->currentError = 0;
  }

  void readFields(tessaly::Data4* d) {
    for (int i = 1; i <= tessaly::d4numFields(d); i++) {
      tessaly::Field4* f = tessaly::d4fieldJ(d, i);
      if (f == nullptr) break;
      const char* p = tessaly::f4ptr(f);
      unsigned sum = 0;
      for (unsigned k = 0; k < tessaly::f4len(f); k++) sum += static_cast<unsigned char>(p[k]);
      (void)sum;
      (void)tessaly::f4null(f);
      switch (tessaly::field4type(static_cast<char>(tessaly::f4type(f))).role) {
        case tessaly::Role4::memo: {
          const char* m = tessaly::f4memoPtr(f);
          const std::uint32_t len = tessaly::f4memoLen(f);
          if (m != nullptr && len > 0) sum += static_cast<unsigned char>(m[len - 1]);
          break;
        }
        default:
          if (std::strchr("NFIBY", tessaly::f4type(f)) != nullptr) {
            (void)tessaly::f4double(f);
            (void)tessaly::f4long(f);
          }
          break;
      }
      note();
    }
  }

  // Moves with `step` from where `first` put the handle until the end,
  // reading each record on the way.
  // More than `limit` steps is a walk without end when `endless` is set,
  // and merely enough otherwise.
  template <typename First, typename Step>
  void walk(tessaly::Data4* d, First first, Step step, int direction, long limit, bool endless) {
    int rc = first();
    note();
    long steps = 0;
    while (rc == 0) {
      readFields(d);
      rc = step(direction);
      note();
      if (++steps > limit) {
        out.endless = out.endless || endless;
        break;
      }
    }
  }

  void readTable(tessaly::Data4* d, bool verify) {
    const long count = tessaly::d4recCount(d);
    note();
    // A damaged count can be far beyond the file: the first and last
    // records and a stretch in record order are enough.
    for (long n : {1L, 2L, count - 1, count}) {
      if (n > 0 && tessaly::d4go(d, n) == 0) readFields(d);
      note();
    }
    walk(d, [&] { return tessaly::d4top(d); }, [&](int dir) { return tessaly::d4skip(d, dir); }, 1, 64, false);
    walk(d, [&] { return tessaly::d4bottom(d); }, [&](int dir) { return tessaly::d4skip(d, dir); }, -1, 64, false);
    for (tessaly::Link4* li = tessaly::l4first(&d->indexes); li != nullptr; li = tessaly::l4next(&d->indexes, li)) {
      tessaly::Index4* index = tessaly::index4fromLink(li);
      for (tessaly::Link4* lt = tessaly::l4first(&index->tags); lt != nullptr; lt = tessaly::l4next(&index->tags, lt)) {
        tessaly::Tag4* tag = tessaly::tag4fromLink(lt);
        tessaly::d4tagSelect(d, tag);
        walk(d, [&] { return tessaly::d4topTag(d); }, [&](int dir) { return tessaly::d4skipTag(d, dir); }, 1, cap, true);
        walk(d, [&] { return tessaly::d4bottomTag(d); }, [&](int dir) { return tessaly::d4skipTag(d, dir); }, -1, cap,
             true);
        for (const char* key : {"", "A", "M", "ZZZZ", "1", "-5", "20200101", "T"}) {
          if (tessaly::d4seek(d, key) == 0) readFields(d);
          note();
        }
      }
    }
    tessaly::d4tagSelect(d, nullptr);
    if (verify) {
      tessaly::Verify4 v;
      (void)tessaly::d4verify(d, &v);
      note();
    }
  }
};

// How a run opens the table: read-only with others free to write (where a
// tag's damage looks like another process's change, and each seek or move
// that meets it waits for the clock's next second up to five times, so
// only for tables without an index), read-only with others free only to
// read (damage is damage at once), or exclusively and writable (recovery
// and the journal run).
enum class Open { shared, denyWrite, exclusive };

// Opens the table at `path` (without extension), reads it and closes it.
// Errors are cleared after each step so that every step runs. `cap`
// bounds each walk along a tag; `verify` adds the checks of --check.
inline Outcome readTable(tessaly::Code4* c4, const std::string& path, Open how, long cap, bool verify) {
  Reader r{c4, {}, cap};
  const char mode = c4->openShareMode;
  const int readOnly = c4->openReadOnly;
  c4->openShareMode = how == Open::exclusive ? tessaly::share4exclusive
                      : how == Open::denyWrite ? tessaly::share4denyWrite
                                               : tessaly::share4denyNone;
  c4->openReadOnly = how == Open::exclusive ? 0 : 1;
  c4->currentError = 0;
  tessaly::Data4* d = tessaly::d4open(c4, path.c_str());
  c4->openShareMode = mode;
  c4->openReadOnly = readOnly;
  r.note();
  if (d != nullptr) {
    r.out.opened = true;
    r.readTable(d, verify);
    tessaly::d4close(d);
    r.note();
  }
  return r.out;
}

}  // namespace fuzz_table
