// mkldapext: writes a sample `ldapext` table of directory entries, in the
// FoxPro 2 or Visual FoxPro layout, with an optional memo file. It writes the
// file formats itself, record by record, so any record count runs in
// constant memory. The same seed always gives the same bytes (except the
// last-update date in the header).
//
//   mkldapext [--dir D] [--records N] [--deleted PCT] [--empty PCT]
//             [--seed S] [--memo] [--vfp] [--upper] [--index]
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "format/cdx4format.h"
#include "format/coding.h"
#include "format/dbf4format.h"
#include "format/fpt4format.h"

namespace {

// ---- options ----------------------------------------------------------------

struct Options {
  std::string dir = ".";
  std::uint64_t records = 1000;
  double deletedPct = 15;
  double emptyPct = 30;
  std::uint64_t seed = 1;
  bool memo = false;
  bool vfp = false;
  bool upper = false;
  bool index = false;
};

void usage(std::FILE* to) {
  std::fputs(
      "usage: mkldapext [--dir D] [--records N] [--deleted PCT] [--empty PCT]\n"
      "                 [--seed S] [--memo] [--vfp] [--upper] [--index]\n"
      "  --dir D        directory to write into (default: current directory)\n"
      "  --records N    number of records (default 1000)\n"
      "  --deleted PCT  share of records marked deleted, in percent (default 15)\n"
      "  --empty PCT    chance that each bookkeeping field is blank (default 30)\n"
      "  --seed S       seed of the generator (default 1)\n"
      "  --memo         add the memo field DESCR and write ldapext.fpt\n"
      "  --vfp          Visual FoxPro layout with its extra fields\n"
      "  --upper        name the files LDAPEXT.DBF and LDAPEXT.FPT\n"
      "  --index        write the production index ldapext.cdx with the tags CN, OBJID,\n"
      "                 UIDNUM, CREATED and MAIL, empty until the tool rebuilds them\n",
      to);
}

// The first character must be a digit because strtoull would skip blanks and accept a sign,
// turning "-1" into a huge value. errno catches values past 64 bits, and the end check rejects
// tails such as "10x". *out is left alone on failure, so the default stays.
bool parseUnsigned(const char* text, std::uint64_t max, std::uint64_t* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// The empty string is refused up front, since strtod would stop at once on the terminating zero
// and look successful with 0.
bool parsePercent(const char* text, double* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // Written as a negated range test so that NaN, which strtod accepts as "nan", fails too. Text
  // that is not a number leaves end at its first character and fails the first half.
  if (*end != '\0' || !(v >= 0 && v <= 100)) return false;
  *out = v;
  return true;
}

// Returns 0 when parsed, 1 for --help, 2 on a bad command line.
int parseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // The next argument is taken as the value whatever it looks like, so "--dir --memo" names a
    // directory "--memo". It is null at the end of the line, which the checks below turn into the
    // "missing value" message.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (a == "--dir") {
      ok = value != nullptr && *value != '\0';
      if (ok) o->dir = value;
      i++;
    } else if (a == "--records") {
      // The limit is the largest count the 32-bit record count in the table header can hold;
      // makeHeader casts to that width without a further check.
      ok = parseUnsigned(value, 0xFFFFFFFFull, &o->records);
      i++;
    } else if (a == "--deleted") {
      ok = parsePercent(value, &o->deletedPct);
      i++;
    } else if (a == "--empty") {
      ok = parsePercent(value, &o->emptyPct);
      i++;
    } else if (a == "--seed") {
      ok = parseUnsigned(value, UINT64_MAX, &o->seed);
      i++;
    } else if (a == "--memo") {
      o->memo = true;
    } else if (a == "--vfp") {
      o->vfp = true;
    } else if (a == "--upper") {
      o->upper = true;
    } else if (a == "--index") {
      o->index = true;
    } else if (a == "--help" || a == "-h") {
      // Arguments are handled from left to right, so a bad option before --help still ends with 2,
      // and options after it are not looked at.
      return 1;
    } else {
      std::fprintf(stderr, "mkldapext: unknown option %s\n", a.c_str());
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "mkldapext: bad or missing value for %s\n", a.c_str());
      return 2;
    }
  }
  return 0;
}

// ---- pseudo-random numbers (splitmix64) ------------------------------------

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The state moves by a fixed odd step and the lines below only scramble a copy of it. The n-th
    // number thus depends on the seed and n alone, and adding or removing one draw anywhere shifts
    // all values drawn after it.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  // True with a chance of pct percent (never for 0, always for 100).
  bool chance(double pct) { return unit() * 100.0 < pct; }
  // Uniform in [lo, hi].
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    // Needs lo <= hi, and a span below the full 64-bit range, since hi - lo + 1 is the divisor.
    // For between(-5, 5) the divisor is 11 and the remainder 0 to 10 is added to -5.
    return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }

 private:
  std::uint64_t state_;
};

// ---- layout -------------------------------------------------------------------

struct Field {
  const char* name;
  char type;
  // Bytes the field takes in the record; for 'N' fields this includes the sign and the decimal
  // point.
  int len;
  int dec;
  unsigned char flags;  // descriptor byte 18 (Visual FoxPro)
  int offset;           // in the record, after the deletion flag
};

using tessaly::store16le;
using tessaly::store32be;
using tessaly::store32le;
using tessaly::store64le;
namespace cdx = tessaly::cdx;
namespace dbf = tessaly::dbf;
namespace fpt = tessaly::fpt;

constexpr unsigned char flagNullable = dbf::fieldNullable;
constexpr unsigned char flagBinary = dbf::fieldBinary;
constexpr unsigned char flagSystem = dbf::fieldSystem;

// Field indexes, in record order.
enum {
  // The order must match the rows of the table in makeLayout, which is indexed with these values.
  fCn,
  fMail,
  fUid,
  fObjectId,
  fOwner,
  fPublic,
  fType,
  fClass,
  fUidNum,
  fScore,
  fCreated,
  fActive,
  fDescr,
  // From here on the fields belong to the Visual FoxPro layout alone: makeLayout drops every index
  // >= fLogins without --vfp, so a plain field must go above this line.
  fLogins,
  fRatio,
  fSeen,
  fNick,
  fRank,
  fNullFlags,
  // Not a field: being last, it gives the number of fields and sizes the arrays.
  fieldKinds
};

// Where each field sits for the chosen options. Code that fills records goes from a field index
// through `index` to an entry of `fields`, because positions shift when optional fields are
// absent.
struct Layout {
  std::vector<Field> fields;
  int index[fieldKinds];  // position in `fields`, or -1 when absent
  // Starts at 1 for the deletion flag, which comes before the first field.
  int recordLength = 1;
  int headerLength = 0;
};

Layout makeLayout(const Options& o) {
  // The offsets here are placeholders; the loop below sets them in its own copy of each row.
  static const Field all[fieldKinds] = {
      {"CN", 'C', 40, 0, 0, 0},
      {"MAIL", 'C', 48, 0, 0, 0},
      {"UID", 'C', 12, 0, 0, 0},
      {"_OBJECTID", 'C', 16, 0, 0, 0},
      {"_OWNER", 'C', 10, 0, 0, 0},
      {"_PUBLIC", 'C', 1, 0, 0, 0},
      {"_TYPE", 'C', 1, 0, 0, 0},
      {"_CLASS", 'C', 1, 0, 0, 0},
      {"UIDNUM", 'N', 10, 0, 0, 0},
      {"SCORE", 'N', 9, 3, 0, 0},
      {"CREATED", 'D', 8, 0, 0, 0},
      {"ACTIVE", 'L', 1, 0, 0, 0},
      {"DESCR", 'M', 10, 0, 0, 0},
      {"LOGINS", 'I', 4, 0, flagBinary, 0},
      {"RATIO", 'B', 8, 4, flagBinary, 0},
      {"SEEN", 'T', 8, 0, flagBinary, 0},
      {"NICK", 'C', 12, 0, flagNullable, 0},
      {"RANK", 'N', 6, 0, flagNullable, 0},
      {"_NullFlags", '0', 1, 0, flagSystem | flagBinary, 0},
  };
  Layout l;
  for (int k = 0; k < fieldKinds; k++) {
    l.index[k] = -1;
    if (k == fDescr && !o.memo) continue;
    if (k >= fLogins && !o.vfp) continue;
    // The running record length is the offset of the next field. Without --memo, ACTIVE lands at
    // offset 157 and the length becomes 158; with --vfp, LOGINS then follows at 158 in position
    // 12, the place DESCR would take with --memo.
    Field f = all[k];
    f.offset = l.recordLength;
    l.recordLength += f.len;
    l.index[k] = static_cast<int>(l.fields.size());
    l.fields.push_back(f);
  }
  // The extra 1 is the terminator byte after the last descriptor. makeHeader sizes its buffer from
  // this value, and the records start right behind it, so a new header part must be counted here.
  l.headerLength = static_cast<int>(dbf::headerSize + dbf::descriptorSize * l.fields.size() + 1 +
                                    (o.vfp ? dbf::vfpBacklinkSize : 0));
  return l;
}

std::vector<unsigned char> makeHeader(const Options& o, const Layout& l) {
  // The zero fill matters: it ends and pads the field names, and supplies the reserved bytes and
  // the Visual FoxPro backlink area, none of which are written below.
  std::vector<unsigned char> h(static_cast<std::size_t>(l.headerLength), 0);
  std::time_t now = std::time(nullptr);
  std::tm local = *std::localtime(&now);
  // The Visual FoxPro version byte is the same with or without a memo file, so there the memo is
  // announced by a bit in the flags byte; in the older layout the version byte itself tells.
  h[dbf::offVersion] = o.vfp ? dbf::versionVfp : (o.memo ? dbf::versionFoxMemo : dbf::versionPlain);
  h[dbf::offYear] = static_cast<unsigned char>((local.tm_year + 1900) % 100);
  h[dbf::offYear + 1] = static_cast<unsigned char>(local.tm_mon + 1);
  h[dbf::offYear + 2] = static_cast<unsigned char>(local.tm_mday);
  // The count is written before any record exists. main must therefore write exactly this many
  // records, or report failure.
  store32le(&h[dbf::offCount], static_cast<std::uint32_t>(o.records));
  store16le(&h[dbf::offHeaderLen], static_cast<std::uint16_t>(l.headerLength));
  store16le(&h[dbf::offRecordLen], static_cast<std::uint16_t>(l.recordLength));
  h[dbf::offFlags] = (o.vfp && o.memo) ? dbf::flagVfpMemo : 0x00;
  // Added with OR after the assignment above, so that the memo bit survives.
  if (o.index) h[dbf::offFlags] |= dbf::flagProduction;
  unsigned char* d = &h[dbf::headerSize];
  for (const Field& f : l.fields) {
    std::memcpy(d + dbf::fieldName, f.name, std::strlen(f.name));
    d[dbf::fieldType] = static_cast<unsigned char>(f.type);
    if (o.vfp) store32le(d + dbf::fieldOffset, static_cast<std::uint32_t>(f.offset));
    store16le(d + dbf::fieldLen, static_cast<std::uint16_t>(f.len));
    // Must come after the length: store16le writes two bytes, and the second is the decimals byte
    // in a dbf descriptor. For SCORE it first stores 9 and 0, then 3 replaces the 0. In character
    // fields that byte is the high half of the length, so it is not touched.
    if (f.type != 'C') d[dbf::fieldDec] = static_cast<unsigned char>(f.dec);
    if (o.vfp) d[dbf::fieldFlags] = f.flags;
    // After the last field this points just past the descriptors, which is where the terminator
    // goes.
    d += dbf::descriptorSize;
  }
  *d = dbf::terminator;
  return h;
}

// ---- values -------------------------------------------------------------------

// Copies text into a field, left-aligned and blank-padded.
void putText(char* field, int width, const char* text, std::size_t length) {
  // Text that is too long is cut at the field width. No blanks are written here: the padding comes
  // from the blank fill at the start of RecordMaker::make.
  std::size_t n = length < static_cast<std::size_t>(width) ? length : static_cast<std::size_t>(width);
  std::memcpy(field, text, n);
}

// Writes a signed integer right-justified into a blank field.
void putInteger(char* field, int width, std::int64_t value) {
  char digits[24];
  int n = 0;
  // Negating value + 1 and adding the 1 back after the cast avoids overflow for the smallest
  // 64-bit integer, whose positive counterpart does not fit.
  std::uint64_t mag = value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
  do {
    // Digits are collected lowest first, and the do loop gives zero its one digit. For -42 in a
    // field of 10 the array holds '2', '4', '-', which go to positions 9, 8 and 7. In a field too
    // narrow the leading characters are lost.
    digits[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  if (value < 0) digits[n++] = '-';
  for (int i = 0; i < n && i < width; i++) field[width - 1 - i] = digits[i];
}

// Writes thousandths as a number with three decimals, right-justified.
void putThousandths(char* field, int width, std::int64_t thousandths) {
  std::uint64_t mag =
      thousandths < 0 ? static_cast<std::uint64_t>(-thousandths) : static_cast<std::uint64_t>(thousandths);
  char text[32];
  // The sign is printed apart from the whole part, because that part can be zero: -5 gives
  // "-0.005", where a signed 0 would lose the minus. The widest value drawn for SCORE, "-999.999",
  // takes 8 of its 9 places.
  int n = std::snprintf(text, sizeof text, "%s%llu.%03llu", thousandths < 0 ? "-" : "",
                        static_cast<unsigned long long>(mag / 1000), static_cast<unsigned long long>(mag % 1000));
  if (n > width) n = width;
  std::memcpy(field + width - n, text, static_cast<std::size_t>(n));
}

// Fills exactly `width` places with leading zeros, so month 7 becomes "07"; higher digits that do
// not fit are dropped.
void putDigits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; i--) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Months count from 1 to 12.
int monthLength(int y, int m) {
  static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : lengths[m - 1];
}

struct Ymd {
  int y, m, d;
};

// The day is drawn last because its range depends on the year and month; this order is also part
// of what makes a seed repeatable.
Ymd randomDate(Random& r, int fromYear, int toYear) {
  Ymd t;
  t.y = static_cast<int>(r.between(fromYear, toYear));
  t.m = static_cast<int>(r.between(1, 12));
  t.d = static_cast<int>(r.between(1, monthLength(t.y, t.m)));
  return t;
}

// Julian day number (2000-01-01 is 2451545).
std::int32_t julianDay(const Ymd& t) {
  static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // Counts the full years before this one, with their leap days, then adds the day of the year and
  // a fixed shift. For 2000-01-01, y is 1999: 729635 + 499 - 19 + 4 = 730119, plus day 1 and
  // 1721425 gives 2451545.
  long y = t.y - 1;
  long days = y * 365 + y / 4 - y / 100 + y / 400;
  int dayOfYear = before[t.m - 1] + t.d + (t.m > 2 && isLeap(t.y) ? 1 : 0);
  return static_cast<std::int32_t>(days + dayOfYear + 1721425);
}

// ---- memo file ------------------------------------------------------------------

constexpr std::uint32_t memoBlockSize = 64;
// The first block after the file header, where the first value goes. Since the header takes the
// blocks from 0 on, 0 is never the start of a value and can stand for failure in append.
constexpr std::uint32_t memoHeaderBlocks = fpt::headerSize / memoBlockSize;

// Writes the memo file front to back: open reserves the header, append adds values and hands out
// their block numbers, and close goes back to fill in the header. Without a successful close the
// header stays zero. The class owns the stream.
class MemoWriter {
 public:
  bool open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) return false;
    // Only holds the place, as the next free block is not known until all values are written.
    unsigned char header[fpt::headerSize] = {};
    return std::fwrite(header, 1, sizeof header, file_) == sizeof header;
  }
  // Appends a value and returns the block it starts at, or 0 on failure.
  std::uint32_t append(const char* bytes, std::uint32_t length) {
    std::uint32_t block = nextBlock_;
    // The count covers the block header as well as the text, as the padding below assumes. A value
    // of 100 bytes with its 8-byte header needs 108 bytes, so 2 blocks of 64 and 20 bytes of
    // padding.
    const auto blocks = static_cast<std::uint32_t>(fpt::blocksFor(length, memoBlockSize));
    unsigned char head[fpt::blockHeader];
    store32be(head + fpt::offValueType, fpt::typeText);
    store32be(head + fpt::offValueLength, length);
    static const unsigned char zeros[memoBlockSize] = {};
    // Fills up the last block so that the next value starts on a block boundary. It has to stay
    // within one block, the size of `zeros`.
    std::uint32_t pad = blocks * memoBlockSize - fpt::blockHeader - length;
    if (std::fwrite(head, 1, sizeof head, file_) != sizeof head || std::fwrite(bytes, 1, length, file_) != length ||
        std::fwrite(zeros, 1, pad, file_) != pad)
      return 0;
    // Moves on only after a full write, and must advance by the same number of blocks as were
    // written, or later block numbers would point into the wrong text.
    nextBlock_ += blocks;
    return block;
  }
  bool close() {
    unsigned char head[fpt::headerUsed] = {};
    store32be(head + fpt::offNextFree, nextBlock_);
    tessaly::store16be(head + fpt::offBlockSize, static_cast<std::uint16_t>(memoBlockSize));
    // Overwrites just the used part at the front; the rest of the header keeps its zeros from
    // open.
    bool ok = std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(head, 1, sizeof head, file_) == sizeof head;
    // fclose stands first so that it runs even when the header write failed, and its result counts
    // because buffered data may reach the disk only here.
    ok = std::fclose(file_) == 0 && ok;
    // Keeps the destructor from closing the stream a second time.
    file_ = nullptr;
    return ok;
  }
  ~MemoWriter() {
    // Covers exits without close, such as main returning after open created the file but could not
    // write its header.
    if (file_ != nullptr) std::fclose(file_);
  }

 private:
  std::FILE* file_ = nullptr;
  std::uint32_t nextBlock_ = memoHeaderBlocks;
};

// ---- production index -----------------------------------------------------------

// The compound index as a table gets it before its first rebuild: the tag
// directory (a root leaf naming every tag), one header per tag and an empty
// root leaf for each tag. Blocks are 512 bytes, pointers are byte offsets.
struct TagDef {
  const char* name;
  const char* expression;
  const char* filter;  // null: none
  // Length in bytes of the evaluated key, which must agree with the expression: CREATED has 8 from
  // DToS plus 12 from UID, hence 20. Numeric keys such as UIDNUM take 8 bytes, whatever the field
  // width.
  int keyLen;
  bool descending;
};

// The order is a requirement, not a matter of style: rootLeaf expects sorted keys, and writeIndex
// passes these names on as they stand.
const TagDef productionTags[] = {
    {"CN", "Upper(cn)", nullptr, 40, false},
    {"CREATED", "DToS(created) + uid", "! Empty(created)", 20, false},
    {"MAIL", "mail", nullptr, 48, true},
    {"OBJID", "_objectid", nullptr, 16, false},
    {"UIDNUM", "uidnum", nullptr, 8, false},
};  // in name order, as the directory lists them

constexpr std::uint32_t indexBlock = cdx::defaultBlockSize;

// Bits needed to hold v: 40 gives 6, and 0 gives 0.
unsigned bitLength(std::uint64_t v) {
  unsigned n = 0;
  for (; v != 0; v >>= 1) n++;
  return n;
}

// A root leaf holding `keys` (sorted, each keyLen bytes, padded with `pad`)
// with their record numbers; widths as a rebuild chooses them for `most`.
std::vector<unsigned char> rootLeaf(const std::vector<std::string>& keys, const std::vector<std::uint32_t>& recNos,
                                    int keyLen, unsigned char pad, std::uint64_t most) {
  // The block fills from both ends: fixed-size entries grow upward from leafEntries, while key
  // bytes grow downward from the end. The keys given must fit in one block together with their
  // entries.
  std::vector<unsigned char> node(indexBlock, 0);
  // Wide enough for the duplicate and trailing counts, both of which can reach keyLen.
  const unsigned keyBits = bitLength(static_cast<std::uint64_t>(keyLen));
  unsigned recBits = bitLength(most);
  // At least 12 bits, then widened until an entry fills whole bytes. For CN with 1000 records, 10
  // bits become 12, and 12 + 2 * 6 = 24 bits make 3 bytes. For UIDNUM, 12 + 2 * 4 = 20, so the
  // record number grows to 16 bits.
  if (recBits < 12) recBits = 12;
  while ((recBits + 2 * keyBits) % 8 != 0) recBits++;
  const unsigned infoLen = (recBits + 2 * keyBits) / 8;
  store16le(&node[cdx::nAttribute], cdx::attrRoot | cdx::attrLeaf);
  store16le(&node[cdx::nKeyCount], static_cast<std::uint16_t>(keys.size()));
  store32le(&node[cdx::nLeft], cdx::noBlock);
  store32le(&node[cdx::nRight], cdx::noBlock);
  // Shifting a 32-bit value by 32 or more is undefined, so the full mask is a separate case.
  store32le(&node[cdx::lRecMask], recBits >= 32 ? 0xFFFFFFFFu : (1u << recBits) - 1u);
  node[cdx::lDupMask] = static_cast<unsigned char>((1u << keyBits) - 1u);
  node[cdx::lTrailMask] = static_cast<unsigned char>((1u << keyBits) - 1u);
  node[cdx::lRecBits] = static_cast<unsigned char>(recBits);
  node[cdx::lDupBits] = static_cast<unsigned char>(keyBits);
  node[cdx::lTrailBits] = static_cast<unsigned char>(keyBits);
  node[cdx::lInfoLen] = static_cast<unsigned char>(infoLen);
  std::size_t top = indexBlock;
  int previousTrail = 0;
  for (std::size_t i = 0; i < keys.size(); i++) {
    const std::string& k = keys[i];
    // Padding at the end of a key is counted, not stored.
    int trail = 0;
    while (trail < keyLen && static_cast<unsigned char>(k[static_cast<std::size_t>(keyLen - 1 - trail)]) == pad) trail++;
    int dup = 0;
    if (i > 0) {
      // The shared prefix must not reach into the padding of either key. With ten-byte names,
      // CREATED has 3 trailing blanks and CN before it has 8, so the limit is 2; only "C" matches,
      // and the 6 bytes "REATED" are stored.
      const int limit = keyLen - std::max(trail, previousTrail);
      while (dup < limit && k[static_cast<std::size_t>(dup)] == keys[i - 1][static_cast<std::size_t>(dup)]) dup++;
    }
    const int stored = keyLen - dup - trail;
    top -= static_cast<std::size_t>(stored);
    std::memcpy(&node[top], k.data() + dup, static_cast<std::size_t>(stored));
    // The record number takes the low bits, then the duplicate count, then the trailing count,
    // matching the masks and widths above. The loop below stores the value low byte first.
    const std::uint64_t info = recNos[i] | (static_cast<std::uint64_t>(dup) << recBits) |
                               (static_cast<std::uint64_t>(trail) << (recBits + keyBits));
    for (unsigned b = 0; b < infoLen; b++)
      node[cdx::leafEntries + i * infoLen + b] = static_cast<unsigned char>(info >> (8 * b));
    previousTrail = trail;
  }
  // The gap between the last entry and the lowest key byte. With no keys, top is still the block
  // end, so everything after the leaf header counts as free.
  store16le(&node[cdx::lFree], static_cast<std::uint16_t>(top - cdx::leafEntries - keys.size() * infoLen));
  return node;
}

// Builds the header for the tag directory when `tag` is null, which leaves the expression fields
// zero, and otherwise the header of one tag.
std::vector<unsigned char> indexHeader(std::uint32_t root, int keyLen, unsigned char type, const TagDef* tag) {
  std::vector<unsigned char> h(cdx::headerSize, 0);
  store32le(&h[cdx::hRoot], root);
  store16le(&h[cdx::hKeyLen], static_cast<std::uint16_t>(keyLen));
  h[cdx::hTypeCode] = type;
  if (tag != nullptr) {
    // Texts as FoxPro stores them: each with its terminating zero counted.
    const std::size_t exprLen = std::strlen(tag->expression) + 1;
    const std::size_t filterLen = tag->filter != nullptr ? std::strlen(tag->filter) + 1 : 0;
    store16le(&h[cdx::hDescending], tag->descending ? 1 : 0);
    // The filter text follows directly after the expression and its zero. For CREATED the
    // expression counts 20 bytes and the filter 17, so the filter starts at 20 in the pool. The
    // copies below leave out the zeros because the buffer already has them.
    store16le(&h[cdx::hFilterPos], static_cast<std::uint16_t>(exprLen));
    store16le(&h[cdx::hFilterLen], static_cast<std::uint16_t>(filterLen));
    store16le(&h[cdx::hExprPos], 0);
    store16le(&h[cdx::hExprLen], static_cast<std::uint16_t>(exprLen));
    std::memcpy(&h[cdx::hExprPool], tag->expression, exprLen - 1);
    if (tag->filter != nullptr) std::memcpy(&h[cdx::hExprPool + exprLen], tag->filter, filterLen - 1);
  }
  return h;
}

bool writeIndex(const std::string& path, std::uint64_t records) {
  constexpr std::size_t nTags = sizeof productionTags / sizeof productionTags[0];
  // Offset of the first node, behind the directory header and one header per tag. At this offset
  // lies the directory leaf, followed by the tag leaves in table order.
  const std::uint32_t nodes = static_cast<std::uint32_t>(cdx::headerSize * (nTags + 1));
  std::vector<unsigned char> file;
  std::vector<std::string> names;
  std::vector<std::uint32_t> headers;
  for (std::size_t k = 0; k < nTags; k++) {
    std::string name = productionTags[k].name;
    // rootLeaf reads keys at their full length, so the names must be padded to it first.
    name.resize(cdx::tagNameLen, ' ');
    names.push_back(name);
    // In the directory, the "record number" of a tag name is the byte offset of that tag's header.
    headers.push_back(static_cast<std::uint32_t>(cdx::headerSize * (k + 1)));
  }
  auto append = [&](const std::vector<unsigned char>& bytes) { file.insert(file.end(), bytes.begin(), bytes.end()); };
  // From here on the order of the appends must match the offsets computed above: directory header,
  // tag headers, directory leaf, tag leaves.
  append(indexHeader(nodes, cdx::tagNameLen, cdx::typeNoExpr | cdx::typeCompound | cdx::typeCompact, nullptr));
  for (std::size_t k = 0; k < nTags; k++) {
    const TagDef& t = productionTags[k];
    const unsigned char type = static_cast<unsigned char>(cdx::typeCompact | (t.filter != nullptr ? cdx::typeFilter : 0));
    // Tag k has its root at block k + 1 from `nodes`, since block 0 there is the directory leaf.
    append(indexHeader(nodes + static_cast<std::uint32_t>(indexBlock * (k + 1)), t.keyLen, type, &t));
  }
  // The last argument is the largest header offset, which sets the width of the pointers in the
  // entries.
  append(rootLeaf(names, headers, cdx::tagNameLen, ' ', cdx::headerSize * nTags));
  // The leaves are empty, but the record count still sets their bit widths, so they are laid out
  // for the table's size.
  for (std::size_t k = 0; k < nTags; k++) append(rootLeaf({}, {}, productionTags[k].keyLen, 0, records));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  return (std::fclose(f) == 0) && ok;
}

// ---- records --------------------------------------------------------------------

class RecordMaker {
 public:
  // Keeps references to the options and the layout, so both must outlive this object.
  RecordMaker(const Options& o, const Layout& l) : o_(o), l_(l), random_(o.seed), record_(l.recordLength, ' ') {}

  // Fills the record buffer for record number n (from 1); memo values go to
  // `memo` when there is a memo field. False when a memo write failed.
  bool make(std::uint64_t n, MemoWriter* memo) {
    Random& r = random_;
    // Wipes the previous record. Fields skipped below stay blank, and the put functions rely on
    // this for their padding.
    std::fill(record_.begin(), record_.end(), ' ');
    record_[0] = r.chance(o_.deletedPct) ? dbf::deletedMark : dbf::liveMark;

    char text[128];
    int len;
    char first = static_cast<char>('A' + r.between(0, 25));
    char second = static_cast<char>('a' + r.between(0, 25));
    unsigned number = static_cast<unsigned>(r.between(1, 999));
    if (r.between(0, 19) != 0) {
      len = std::snprintf(text, sizeof text, "%c%cuser %u", first, second, number);
      put(fCn, text, len);
    }
    len = std::snprintf(text, sizeof text, "%c%cuser.%u@example.org", first + ('a' - 'A'), second, number);
    put(fMail, text, len);
    // Built from the record number, so it is unique in the table. The largest count allowed has 10
    // digits, which with the "u" fits the 12 places.
    len = std::snprintf(text, sizeof text, "u%llu", static_cast<unsigned long long>(n));
    put(fUid, text, len);

    // The bookkeeping fields the maintenance run fills in when blank.
    if (!r.chance(o_.emptyPct)) {
      len = std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(r.next()));
      put(fObjectId, text, len);
    }
    if (!r.chance(o_.emptyPct)) {
      if (r.between(0, 1) == 0)
        put(fOwner, "ADMIN", 5);
      else
        put(fOwner, "  staff", 7);
    }
    if (!r.chance(o_.emptyPct)) put(fPublic, r.between(0, 1) ? "T" : "F", 1);
    if (!r.chance(o_.emptyPct)) put(fType, r.between(0, 1) ? "P" : "E", 1);
    if (!r.chance(o_.emptyPct)) put(fClass, r.between(0, 1) ? "1" : "2", 1);

    putInteger(at(fUidNum), width(fUidNum), r.between(-99999, 99999));
    putThousandths(at(fScore), width(fScore), r.between(-999999, 999999));
    // One date in five stays blank, the empty date in this format; the others are stored as eight
    // digits, year first.
    if (r.between(0, 4) != 0) {
      Ymd d = randomDate(r, 1990, 2025);
      putDigits(at(fCreated), static_cast<unsigned>(d.y), 4);
      putDigits(at(fCreated) + 4, static_cast<unsigned>(d.m), 2);
      putDigits(at(fCreated) + 6, static_cast<unsigned>(d.d), 2);
    }
    *at(fActive) = r.between(0, 1) ? 'T' : 'F';

    // The layout test comes first, so no number is drawn without a memo field. The same seed thus
    // gives different later values with and without --memo. `memo` must not be null when the field
    // exists.
    if (l_.index[fDescr] >= 0 && r.between(0, 2) == 0) {
      std::uint32_t length = static_cast<std::uint32_t>(r.between(1, 400));
      std::uint32_t block = memo->append(memoText(n, length), length);
      if (block == 0) return false;
      // The field holds the block number as right-justified digits; left blank, it means the
      // record has no memo.
      putInteger(at(fDescr), width(fDescr), block);
    }

    if (o_.vfp) makeVfp(r);
    return true;
  }

  const std::string& bytes() const { return record_; }

 private:
  void makeVfp(Random& r) {
    // The cast keeps the two's complement bits, so negative values are stored as a signed 32-bit
    // field expects.
    store32le(at(fLogins), static_cast<std::uint32_t>(r.between(-5000, 100000)));

    double ratio = static_cast<double>(r.between(-9999999, 9999999)) / 10000.0;
    std::uint64_t bits;
    // Copies the bits of the double into an integer so that store64le can write them in a fixed
    // byte order.
    std::memcpy(&bits, &ratio, sizeof bits);
    store64le(at(fRatio), bits);

    // This field is binary, so an empty value must be zeros; the blanks from the record fill would
    // read as a day and a time.
    std::memset(at(fSeen), 0, 8);
    if (r.between(0, 3) != 0) {
      Ymd d = randomDate(r, 2000, 2025);
      store32le(at(fSeen), static_cast<std::uint32_t>(julianDay(d)));
      // The second half is the time in milliseconds since midnight; 86399999 is the last one of a
      // day (24 * 60 * 60 * 1000 - 1).
      store32le(at(fSeen) + 4, static_cast<std::uint32_t>(r.between(0, 86399999)));
    }

    // One bit per nullable field in record order: bit 0 for NICK, bit 1 for RANK. A field marked
    // null keeps its blanks. A new nullable field placed before these would shift the bits.
    unsigned char nulls = 0;
    if (r.between(0, 2) == 0) {
      nulls |= 0x01;
    } else {
      char text[16];
      int len = std::snprintf(text, sizeof text, "n%u", static_cast<unsigned>(r.between(1, 999)));
      put(fNick, text, len);
    }
    if (r.between(0, 4) == 0)
      nulls |= 0x02;
    else
      putInteger(at(fRank), width(fRank), r.between(0, 999));
    *at(fNullFlags) = static_cast<char>(nulls);
  }

  // A readable memo text of the given length (at most 400 bytes).
  const char* memoText(std::uint64_t n, std::uint32_t length) {
    // Returns the shared buffer, valid until the next call. The text may run past `length`, so the
    // caller must use the length it asked for and not the terminating zero.
    int len = std::snprintf(memo_, sizeof memo_, "Directory entry %llu. ", static_cast<unsigned long long>(n));
    while (len < static_cast<int>(length)) {
      int room = static_cast<int>(sizeof memo_) - len;
      // Each round adds 28 characters, so a request of 400 ends at 427 at the latest, well inside
      // the buffer.
      len += std::snprintf(memo_ + len, static_cast<std::size_t>(room), "Lorem ipsum dolor sit amet. ");
      if (len >= static_cast<int>(sizeof memo_) - 1) break;
    }
    return memo_;
  }

  // The field must be present in the layout: an absent one has index -1, which is no valid
  // position. This is why make tests for DESCR and for --vfp before using those fields.
  char* at(int kind) { return &record_[static_cast<std::size_t>(l_.fields[l_.index[kind]].offset)]; }
  int width(int kind) const { return l_.fields[l_.index[kind]].len; }
  void put(int kind, const char* text, int length) {
    putText(at(kind), width(kind), text, static_cast<std::size_t>(length));
  }

  const Options& o_;
  const Layout& l_;
  Random random_;
  std::string record_;
  char memo_[512];
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int parsed = parseOptions(argc, argv, &o);
  if (parsed == 1) {
    usage(stdout);
    return 0;
  }
  if (parsed != 0) {
    std::fputs("mkldapext: see mkldapext --help\n", stderr);
    return 2;
  }

  std::error_code ec;
  // The result is not examined here: if the directory cannot be made, creating the table below
  // fails and reports it.
  std::filesystem::create_directories(o.dir, ec);
  std::string base = o.dir + "/" + (o.upper ? "LDAPEXT" : "ldapext");
  std::string dataPath = base + (o.upper ? ".DBF" : ".dbf");
  std::string memoPath = base + (o.upper ? ".FPT" : ".fpt");
  std::string indexPath = base + (o.upper ? ".CDX" : ".cdx");

  Layout layout = makeLayout(o);
  std::vector<unsigned char> header = makeHeader(o, layout);

  std::FILE* data = std::fopen(dataPath.c_str(), "wb");
  if (data == nullptr) {
    std::fprintf(stderr, "mkldapext: cannot create %s: %s\n", dataPath.c_str(), std::strerror(errno));
    return 1;
  }
  // Static because a megabyte is a lot for the stack, and the buffer has to exist until the stream
  // is closed.
  static char buffer[1 << 20];
  // Must come before the first write to the stream.
  std::setvbuf(data, buffer, _IOFBF, sizeof buffer);

  MemoWriter memo;
  if (o.memo && !memo.open(memoPath)) {
    std::fprintf(stderr, "mkldapext: cannot create %s: %s\n", memoPath.c_str(), std::strerror(errno));
    std::fclose(data);
    return 1;
  }

  bool ok = std::fwrite(header.data(), 1, header.size(), data) == header.size();
  RecordMaker maker(o, layout);
  // Stops at the first failure. A record whose memo could not be written is not written either.
  for (std::uint64_t n = 1; ok && n <= o.records; n++) {
    ok = maker.make(n, o.memo ? &memo : nullptr);
    const std::string& rec = maker.bytes();
    ok = ok && std::fwrite(rec.data(), 1, rec.size(), data) == rec.size();
  }
  ok = ok && std::fputc(dbf::endOfFile, data) != EOF;
  // The close stands on the left so that it runs after a failed write too; an error while flushing
  // also counts as failure.
  ok = (std::fclose(data) == 0) && ok;
  // Also runs after an earlier failure, and fills in the memo header that open left empty.
  if (o.memo) ok = memo.close() && ok;
  // The index comes last and only for a table written in full. It does not read the table, just
  // takes the record count.
  if (ok && o.index && !writeIndex(indexPath, o.records)) {
    std::fprintf(stderr, "mkldapext: cannot write %s: %s\n", indexPath.c_str(), std::strerror(errno));
    return 1;
  }
  if (!ok) {
    std::fprintf(stderr, "mkldapext: writing the table in %s failed: %s\n", o.dir.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}
