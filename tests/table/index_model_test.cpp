// A randomized model test of the compound index over the layouts the engine
// accepts: compound and single-tag files, 512-byte and large blocks, the 2.6
// compatibility, unique, candidate, filtered and descending tags, machine
// and general collations, opened alone or shared with a second process that
// changes the table meanwhile. Every configuration runs thousands of mixed
// steps (appends, key changes, deletions and recalls, seeks, walks,
// rebuilds, reopens) from a fixed seed and checks the tags against a sorted
// model the test keeps; at the end the index checker must agree, before and
// after a reopen. TESSALY_SWEEP=full runs many more steps.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "context/code4.h"
#include "context/error4.h"
#include "file/file4.h"
#include "format/cdx4format.h"
#include "index/block4.h"
#include "index/cdx_builder.h"
#include "index/context_fixture.h"
#include "index/index4.h"
#include "index/index4verify.h"
#include "index/node4.h"
#include "index/tag4.h"
#include "record/data4.h"
#include "start/start4.h"
#include "support/support.h"
#include "table/table4.h"
#include "table/table_builder.h"

namespace {

namespace cdx = tessaly::cdx;
using Entry = std::pair<std::string, std::uint32_t>;  // key bytes, record number

// ---- records ----

struct Values {
  std::string name;  // NAME C(10)
  std::string city;  // CITY C(6)
  long num = 0;      // NUM N(6)
  bool deleted = false;
};

constexpr unsigned nameAt = 1, nameLen = 10, cityAt = 11, cityLen = 6, numAt = 17, numLen = 6;
constexpr unsigned recWidth = 23;

std::string numText(long n) {
  char text[16];
  std::snprintf(text, sizeof text, "%6ld", n);
  return text;
}

std::string imageOf(const Values& v) {
  std::string r(recWidth, ' ');
  r[0] = v.deleted ? '*' : ' ';
  r.replace(nameAt, v.name.size(), v.name);
  r.replace(cityAt, v.city.size(), v.city);
  r.replace(numAt, numLen, numText(v.num));
  return r;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

Values valuesOf(const char* image) {
  Values v;
  v.deleted = image[0] == '*';
  v.name = trimmed(std::string(image + nameAt, nameLen));
  v.city = trimmed(std::string(image + cityAt, cityLen));
  v.num = std::atol(std::string(image + numAt, numLen).c_str());
  return v;
}

// ---- tags ----

enum class Kind { plain, unique, candidate };

bool inR(const Values& v) { return !v.city.empty() && v.city[0] == 'R'; }
bool live(const Values& v) { return !v.deleted; }
bool big(const Values& v) { return v.num > 100; }

struct TagShape {
  const char* name;
  const char* expr;
  int width;                 // key length under the machine order
  bool character = true;     // a general collation doubles a character key
  Kind kind = Kind::plain;
  const char* filter = nullptr;
  bool (*passes)(const Values&) = nullptr;
  bool descending = false;
  bool general = false;
};

TagShape plain(const char* name, const char* expr, int width) { return TagShape{name, expr, width}; }
TagShape unique(TagShape t) {
  t.kind = Kind::unique;
  return t;
}
TagShape candidate(TagShape t) {
  t.kind = Kind::candidate;
  return t;
}
TagShape descending(TagShape t) {
  t.descending = true;
  return t;
}
TagShape general(TagShape t) {
  t.general = true;
  return t;
}
TagShape numeric(TagShape t) {
  t.character = false;
  return t;
}
TagShape filtered(TagShape t, const char* text, bool (*passes)(const Values&)) {
  t.filter = text;
  t.passes = passes;
  return t;
}

const char* const inRText = "CITY = \"R\"";
const char* const liveText = ".NOT. DELETED()";
const char* const bigText = "NUM > 100";
const char* const longExpr = "NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME";

struct Config {
  const char* id;
  const char* what;
  bool compound;
  unsigned blockSize;   // 512: no large-block marker
  unsigned multiplier;
  int compatibility;    // 25 or 26
  short errUnique;      // the context's duplicate rule of unique tags
  bool shared;          // a second process changes the table meanwhile
  std::uint32_t seed;
  std::vector<TagShape> tags;
};

std::string describe(const Config& c) {
  std::ostringstream out;
  out << c.what << " (seed " << c.seed << ", " << (c.compound ? "compound" : "single-tag") << ", block "
      << c.blockSize << "/" << c.multiplier << ", compatibility " << c.compatibility << ", duplicates "
      << c.errUnique << (c.shared ? ", shared" : ", exclusive") << ", tags";
  for (const TagShape& t : c.tags) out << " " << t.name;
  out << ")";
  return out.str();
}

// Steps per configuration: the sanitizers run several times slower.
long stepsPerConfig() {
  const char* sweep = std::getenv("TESSALY_SWEEP");
  if (sweep != nullptr && std::string(sweep) == "full") return 30000;
#if defined(__SANITIZE_THREAD__)
  return 300;
#elif defined(__SANITIZE_ADDRESS__)
  return 500;
#else
  return 4000;
#endif
}

const std::vector<Config>& configs() {
  static const std::vector<Config> all = {
      {"CompoundSmallBlocks", "compound, 512-byte blocks, every kind of tag",
       true, 512, 1, 25, tessaly::r4uniqueContinue, false, 101,
       {plain("NAME", "NAME", 10), unique(plain("CITYU", "CITY", 6)), candidate(plain("PAIR", "CITY+NAME", 16)),
        filtered(plain("RNAME", "NAME", 10), inRText, inR), descending(plain("DNAME", "NAME", 10)),
        numeric(plain("NUM", "NUM", 8)), plain("LONG", longExpr, 100)}},
      {"CompoundLargeBlocks26General", "compound, large blocks, 2.6, general collation",
       true, 1024, 512, 26, tessaly::r4uniqueContinue, false, 202,
       {general(plain("NAME", "NAME", 10)), general(descending(plain("DNAME", "NAME", 10))),
        filtered(plain("RNAME", "NAME", 10), inRText, inR), filtered(plain("LIVE", "CITY+NAME", 16), liveText, live),
        general(unique(plain("CITYU", "CITY", 6)))}},
      {"SingleSmallBlocks26FilteredDescending", "single-tag, 512-byte blocks, 2.6, filtered descending numbers",
       false, 512, 1, 26, tessaly::r4uniqueContinue, false, 303,
       {numeric(descending(filtered(plain("DNUM", "NUM", 8), bigText, big)))}},
      {"SingleLargeBlocksGeneralUnique", "single-tag, large blocks, general unique",
       false, 2048, 1024, 25, tessaly::r4uniqueContinue, false, 404,
       {general(unique(plain("UNAME", "NAME", 10)))}},
      {"CompoundLargeBlocksRefusalErrors", "compound, large blocks, duplicates refused as errors",
       true, 4096, 512, 25, tessaly::e4unique, false, 505,
       {unique(plain("UNAME", "NAME", 10)), candidate(plain("PAIR", "CITY+NAME", 16)), plain("LONG", longExpr, 100),
        descending(filtered(plain("DLIVE", "NAME", 10), liveText, live))}},
      {"CompoundSmallBlocks26Refusals", "compound, 512-byte blocks, 2.6, duplicates refused",
       true, 512, 1, 26, tessaly::r4unique, false, 606,
       {unique(filtered(plain("RNAME", "NAME", 10), inRText, inR)), candidate(plain("PAIR", "CITY+NAME", 16)),
        descending(plain("DNAME", "NAME", 10)), filtered(plain("BIG", "NAME", 10), bigText, big)}},
      {"CompoundSmallBlocksShared", "compound, 512-byte blocks, shared",
       true, 512, 1, 25, tessaly::r4uniqueContinue, true, 707,
       {plain("NAME", "NAME", 10), unique(plain("CITYU", "CITY", 6)), candidate(plain("PAIR", "CITY+NAME", 16)),
        filtered(plain("LIVE", "NAME", 10), liveText, live), descending(plain("DNAME", "NAME", 10)),
        plain("LONG", longExpr, 100)}},
      {"CompoundLargeBlocks26GeneralShared", "compound, large blocks, 2.6, general collation, shared",
       true, 1024, 512, 26, tessaly::r4uniqueContinue, true, 808,
       {general(plain("NAME", "NAME", 10)), general(descending(plain("DNAME", "NAME", 10))),
        filtered(plain("RNAME", "NAME", 10), inRText, inR), general(unique(plain("CITYU", "CITY", 6)))}},
      {"SingleSmallBlocksShared", "single-tag, 512-byte blocks, shared",
       false, 512, 1, 25, tessaly::r4uniqueContinue, true, 909,
       {plain("LONG", longExpr, 100)}},
  };
  return all;
}

// ---- the files ----

const char* const tableName = "PEOPLE";
const char* const singleName = "SINGLE";

int keyLenOf(const TagShape& t) { return t.general && t.character ? 2 * t.width : t.width; }

cdx_builder::TagDef tagDefOf(const TagShape& t) {
  cdx_builder::TagDef d(t.name, t.expr, keyLenOf(t));
  if (t.kind == Kind::unique) d.typeCode |= cdx::typeUnique;
  if (t.kind == Kind::candidate) d.typeCode |= cdx::typeCandidate;
  if (t.filter != nullptr) d.filter = t.filter;
  d.descending = t.descending;
  if (t.general) d.collation = "GENERAL";
  return d;
}

void writeFiles(const Config& c, const std::string& dir, const std::vector<Values>& records) {
  table_builder::TableShape t;
  t.tableFlags = c.compound ? tessaly::dbf::flagProduction : 0;
  t.fields = {table_builder::FieldShape{"NAME", 'C', nameLen}, table_builder::FieldShape{"CITY", 'C', cityLen},
              table_builder::FieldShape{"NUM", 'N', numLen}};
  for (const Values& v : records) t.records.push_back(imageOf(v));
  testing_support::writeFile(dir + "/" + tableName + ".DBF", table_builder::build(t));
  cdx_builder::FileShape f;
  f.large = c.blockSize != cdx::defaultBlockSize;
  f.blockSize = c.blockSize;
  f.multiplier = c.multiplier;
  for (const TagShape& s : c.tags) f.tags.push_back(tagDefOf(s));
  if (c.compound) {
    testing_support::writeFile(dir + "/" + tableName + ".CDX", cdx_builder::build(f));
  } else {
    testing_support::writeFile(dir + "/" + singleName + ".CDX", cdx_builder::buildSingle(f.tags[0], f));
  }
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string show(const Entry& e) { return hex(e.first) + " #" + std::to_string(e.second); }

// ---- the model and the engine side by side ----

// The engine's reports so far, one per line.
std::string reports() {
  std::string out;
  for (const testing_support::HookLine& line : testing_support::hookLines()) {
    out += std::to_string(line.code) + " " + std::to_string(line.extended) + " " + line.desc1 + " " + line.desc2 +
           " " + line.desc3 + "\n";
  }
  return out;
}

class Runner {
 public:
  Runner(const Config& c, tessaly::Code4* c4, std::string dir, std::uint32_t seed)
      : c_(c), c4_(c4), dir_(std::move(dir)), rng_(seed) {}
  ~Runner() {
    if (d_ != nullptr) tessaly::d4close(d_);
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  std::vector<Values> records;
  std::vector<std::set<Entry>> tags;  // per tag, in ascending byte order

  tessaly::Data4* data() { return d_; }

  // ---- opening ----
  void open() {
    d_ = tessaly::d4open(c4_, (dir_ + "/" + tableName).c_str());
    ASSERT_NE(d_, nullptr);
    if (!c_.compound) {
      ASSERT_NE(tessaly::i4open(d_, (dir_ + "/" + singleName).c_str()), nullptr);
    }
    handles_.clear();
    for (const TagShape& s : c_.tags) {
      // A single-tag file's one tag takes the file's name.
      tessaly::Tag4* t = tessaly::d4tag(d_, c_.compound ? s.name : singleName);
      ASSERT_NE(t, nullptr) << s.name;
      handles_.push_back(t);
      short want = 0;
      if (s.kind == Kind::unique) want = c_.errUnique;
      if (s.kind == Kind::candidate) want = c_.errUnique == tessaly::e4unique ? tessaly::e4candidate : tessaly::r4candidate;
      ASSERT_EQ(t->errUnique, want) << s.name;
    }
  }
  void close() {
    ASSERT_EQ(tessaly::d4close(d_), 0);
    d_ = nullptr;
  }

  // ---- model keys ----
  tessaly::Tag4file* file(std::size_t k) { return handles_[k]->tagFile; }
  int keyLen(std::size_t k) { return file(k)->header.keyLen; }
  std::string keyOf(std::size_t k, const Values& v) {
    const std::string image = imageOf(v);
    const unsigned char* key = nullptr;
    EXPECT_EQ(tessaly::tfile4keyOf(file(k), d_, image.data(), &key), 0);
    if (key == nullptr) return std::string(static_cast<std::size_t>(keyLen(k)), '\0');
    return std::string(reinterpret_cast<const char*>(key), static_cast<std::size_t>(keyLen(k)));
  }
  bool passes(std::size_t k, const Values& v) const { return c_.tags[k].passes == nullptr || c_.tags[k].passes(v); }
  bool refuses(std::size_t k) const { return c_.tags[k].kind != Kind::plain && handles_[k]->errUnique != tessaly::r4uniqueContinue; }

  // The tags as a rebuild makes them: every record that passes the filter,
  // a unique tag keeping the lowest record number of each key.
  void rebuildModel() {
    tags.assign(c_.tags.size(), {});
    for (std::size_t k = 0; k < c_.tags.size(); k++) {
      for (std::size_t r = 0; r < records.size(); r++) {
        if (!passes(k, records[r])) continue;
        const Entry e{keyOf(k, records[r]), static_cast<std::uint32_t>(r + 1)};
        if (c_.tags[k].kind == Kind::unique && hasKey(k, e.first, 0)) continue;
        tags[k].insert(e);
      }
    }
  }
  // Whether tag k holds `key` for a record other than `except`.
  bool hasKey(std::size_t k, const std::string& key, std::uint32_t except) const {
    for (auto it = tags[k].lower_bound(Entry{key, 0}); it != tags[k].end() && it->first == key; ++it) {
      if (it->second != except) return true;
    }
    return false;
  }

  // What a write of record r (0: a new record) from `before` to `after`
  // does to the tags: the result the write gives and, when it is 0, the
  // model changed to match.
  int modelWrite(std::uint32_t r, const Values* before, const Values& after) {
    struct Change {
      std::size_t k;
      bool remove, add;
      Entry removed, added;
    };
    std::vector<Change> changes;
    for (std::size_t k = 0; k < c_.tags.size(); k++) {
      const bool oldPass = before != nullptr && passes(k, *before);
      const bool newPass = passes(k, after);
      const std::string oldKey = before != nullptr ? keyOf(k, *before) : std::string();
      const std::string newKey = keyOf(k, after);
      if (oldPass == newPass && (!newPass || oldKey == newKey)) continue;
      Change ch{k, oldPass, false, {oldKey, r}, {newKey, r}};
      if (newPass) {
        const bool duplicate = c_.tags[k].kind != Kind::plain && hasKey(k, newKey, r);
        if (duplicate && refuses(k)) {
          const int code = handles_[k]->errUnique;
          return code == tessaly::e4unique || code == tessaly::e4candidate ? tessaly::e4unique : tessaly::r4unique;
        }
        ch.add = !duplicate;
      }
      changes.push_back(ch);
    }
    for (const Change& ch : changes) {
      if (ch.remove) tags[ch.k].erase(ch.removed);
      if (ch.add) tags[ch.k].insert(ch.added);
    }
    return 0;
  }

  // ---- random values ----
  std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : static_cast<std::uint32_t>(rng_() % n); }
  Values randomValues() {
    static const char* const cities[] = {"ROME", "RIGA", "R", "OSLO", "BERN", "LIMA", ""};
    Values v;
    if (!records.empty() && below(3) == 0) {
      // A neighbour of a name already there: shared leading bytes.
      v.name = records[below(static_cast<std::uint32_t>(records.size()))].name;
      v.name.resize(below(static_cast<std::uint32_t>(v.name.size()) + 1));
    }
    const std::uint32_t len = below(10) == 0 ? 0 : 1 + below(nameLen);
    while (v.name.size() < len) v.name += static_cast<char>('A' + below(5));
    v.city = cities[below(7)];
    v.num = static_cast<long>(below(1500)) - 300;
    v.deleted = below(8) == 0;
    return v;
  }

  // ---- the steps ----
  // Changes record r (1-based) to `v`, written by a flush or by the next
  // move, and checks the result against the model.
  void change(std::uint32_t r, const Values& v) {
    ASSERT_EQ(tessaly::d4go(d_, static_cast<long>(r)), 0);
    const Values before = records[r - 1];
    const int want = modelWrite(r, &before, v);
    auto assign = [&](const char* field, const std::string& text) {
      ASSERT_EQ(tessaly::f4assignN(tessaly::d4field(d_, field), text.data(), static_cast<unsigned>(text.size())), 0);
    };
    assign("NAME", v.name);
    assign("CITY", v.city);
    assign("NUM", numText(v.num));
    d_->record[0] = v.deleted ? '*' : ' ';
    ASSERT_EQ(tessaly::d4changed(d_, 1), 1);
    testing_support::clearHook();
    const int rc = below(2) == 0 ? tessaly::d4flush(d_)
                                 : tessaly::d4go(d_, 1 + static_cast<long>(below(static_cast<std::uint32_t>(records.size()))));
    ASSERT_EQ(rc, want) << "record " << r;
    if (rc == 0) {
      records[r - 1] = v;
    } else {
      // Refused: the record stays as it was and nothing was written.
      if (rc == tessaly::e4unique) {
        ASSERT_EQ(testing_support::hookLines().size(), 1u);
        c4_->currentError = 0;
      }
      testing_support::clearHook();
      ASSERT_EQ(tessaly::d4changed(d_, 0), 1);
    }
    if (c_.shared) {
      ASSERT_EQ(tessaly::d4unlock(d_), 0);
    }
    checkRecord(r, &before);
  }

  // Appends a record with `v`: its keys go into every tag under the index
  // lock (a refusal takes them out again and appends nothing), then the
  // record and the count are written under the append lock.
  void append(const Values& v) {
    const auto n = static_cast<std::uint32_t>(records.size() + 1);
    const int want = modelWrite(n, nullptr, v);
    ASSERT_EQ(tessaly::d4flush(d_), 0);
    tessaly::Data4file* df = d_->dataFile;
    if (c_.shared) {
      ASSERT_EQ(tessaly::d4lockAppend(d_, 0), 0);
      ASSERT_EQ(tessaly::d4lock(d_, static_cast<long>(n), 0), 0);
      ASSERT_EQ(tessaly::dfile4lockIndexes(df, d_->handleId), 0);
    }
    ASSERT_EQ(tessaly::d4recCount(d_), static_cast<long>(n - 1));
    const std::string image = imageOf(v);
    testing_support::clearHook();
    int rc = 0;
    std::size_t added = 0;
    for (; added < handles_.size(); added++) {
      rc = tessaly::t4addRecord(handles_[added], image.data(), static_cast<long>(n));
      if (rc == tessaly::r4uniqueContinue) rc = 0;
      if (rc != 0) break;
    }
    ASSERT_EQ(rc, want) << "append";
    if (rc != 0) {
      if (rc == tessaly::e4unique) c4_->currentError = 0;
      testing_support::clearHook();
      for (std::size_t k = 0; k < added; k++) {
        ASSERT_GE(tessaly::t4removeRecord(handles_[k], image.data(), static_cast<long>(n)), 0);
      }
    } else {
      std::memcpy(d_->record, image.data(), recWidth);
      ASSERT_EQ(tessaly::d4writeData(d_, static_cast<long>(n), 0), 0);
      const std::uint64_t end = df->headerLen + std::uint64_t{n} * recWidth;
      ASSERT_EQ(tessaly::file4write(&df->file, end, "\x1A", 1), 0);
      df->recCount = static_cast<long>(n);
      ASSERT_EQ(tessaly::dfile4writeHeader(df, 1, 1), 0);
      records.push_back(v);
      ASSERT_EQ(tessaly::d4go(d_, static_cast<long>(n)), 0);
    }
    if (c_.shared) {
      ASSERT_EQ(tessaly::d4unlock(d_), 0);
    }
    if (rc == 0) checkRecord(n, nullptr);
  }

  void rebuild() {
    ASSERT_EQ(tessaly::d4reindex(d_), 0);
    if (c_.shared) {
      ASSERT_EQ(tessaly::d4unlock(d_), 0);
    }
    rebuildModel();
  }

  void reopen() {
    close();
    if (::testing::Test::HasFatalFailure()) return;
    open();
  }

  // ---- checks ----
  // The entries of record r (its key now and the key it had before) are
  // where the model has them, with the model's neighbours.
  void checkRecord(std::uint32_t r, const Values* before) {
    for (std::size_t k = 0; k < c_.tags.size(); k++) {
      for (const Values* v : {static_cast<const Values*>(&records[r - 1]), before}) {
        if (v == nullptr) continue;
        const Entry e{keyOf(k, *v), r};
        tessaly::Tag4file* t = file(k);
        const int rc = tessaly::tfile4findEntry(t, reinterpret_cast<const unsigned char*>(e.first.data()), r, 0);
        const auto at = tags[k].find(e);
        ASSERT_EQ(rc == 0, at != tags[k].end()) << c_.tags[k].name << " " << show(e) << " rc " << rc;
        if (at == tags[k].end()) continue;
        // The next entry in ascending order, and back to the one before.
        const auto next = std::next(at);
        const long moved = tessaly::tfile4move(t, 1);
        ASSERT_EQ(moved, next == tags[k].end() ? 0 : 1) << c_.tags[k].name;
        if (next != tags[k].end()) expectAt(k, *next);
        if (at != tags[k].begin()) {
          ASSERT_EQ(tessaly::tfile4move(t, -1 - moved), -1 - moved) << c_.tags[k].name;
          expectAt(k, *std::prev(at));
        }
      }
    }
  }

  void expectAt(std::size_t k, const Entry& want) {
    tessaly::Tag4file* t = file(k);
    const unsigned char* key = tessaly::tfile4key(t);
    ASSERT_NE(key, nullptr) << c_.tags[k].name;
    const Entry got{std::string(reinterpret_cast<const char*>(key), static_cast<std::size_t>(keyLen(k))),
                    static_cast<std::uint32_t>(tessaly::tfile4record(t))};
    ASSERT_EQ(show(got), show(want)) << c_.tags[k].name;
  }

  // The tag's entries read from the engine, physically first to last.
  std::vector<Entry> entriesOf(std::size_t k, bool backward) {
    tessaly::Tag4file* t = file(k);
    std::vector<Entry> out;
    const bool physicallyFirst = !backward;
    const int rc = (physicallyFirst == !c_.tags[k].descending) ? tessaly::tfile4first(t) : tessaly::tfile4last(t);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return out;
    while (!tessaly::tfile4atEnd(t)) {
      out.emplace_back(
          std::string(reinterpret_cast<const char*>(tessaly::tfile4key(t)), static_cast<std::size_t>(keyLen(k))),
          static_cast<std::uint32_t>(tessaly::tfile4record(t)));
      if (tessaly::tfile4move(t, backward ? -1 : 1) == 0) break;
    }
    if (backward) std::reverse(out.begin(), out.end());
    return out;
  }

  // Every tag equals the model, walked both ways at the tag and once in
  // the tag's order at the table.
  void checkAll() {
    for (std::size_t k = 0; k < c_.tags.size(); k++) {
      const std::vector<Entry> want(tags[k].begin(), tags[k].end());
      for (bool backward : {false, true}) {
        const std::vector<Entry> got = entriesOf(k, backward);
        ASSERT_EQ(got.size(), want.size()) << c_.tags[k].name << (backward ? " backward" : " forward");
        for (std::size_t i = 0; i < got.size(); i++) ASSERT_EQ(show(got[i]), show(want[i])) << c_.tags[k].name;
      }
      // In the tag's order through the table: d4top and d4skip.
      std::vector<long> recs;
      tessaly::d4tagSelect(d_, handles_[k]);
      for (int rc = tessaly::d4top(d_); rc == 0 && !tessaly::d4eof(d_); rc = tessaly::d4skip(d_, 1)) {
        recs.push_back(tessaly::d4recNo(d_));
      }
      tessaly::d4tagSelect(d_, nullptr);
      std::vector<long> order;
      for (const Entry& e : want) order.push_back(static_cast<long>(e.second));
      if (c_.tags[k].descending) std::reverse(order.begin(), order.end());
      ASSERT_EQ(recs, order) << c_.tags[k].name;
    }
    ASSERT_EQ(c4_->currentError, 0);
  }

  // From a random entry, moves by random counts both ways.
  void walk(std::size_t k) {
    tessaly::Tag4file* t = file(k);
    const std::vector<Entry> want(tags[k].begin(), tags[k].end());
    const long n = static_cast<long>(want.size());
    if (n == 0) {
      ASSERT_EQ(tessaly::tfile4first(t), 0);
      ASSERT_TRUE(tessaly::tfile4atEnd(t));
      ASSERT_EQ(tessaly::tfile4record(t), 0);
      return;
    }
    long at = static_cast<long>(below(static_cast<std::uint32_t>(n)));
    const Entry& start = want[static_cast<std::size_t>(at)];
    ASSERT_EQ(tessaly::tfile4findEntry(t, reinterpret_cast<const unsigned char*>(start.first.data()), start.second, 0),
              0);
    for (int m = 0; m < 8; m++) {
      const long count = static_cast<long>(below(81)) - 40;
      const long target = std::clamp(at + count, 0L, n - 1);
      ASSERT_EQ(tessaly::tfile4move(t, count), target - at) << c_.tags[k].name << " from " << at << " by " << count;
      at = target;
      expectAt(k, want[static_cast<std::size_t>(at)]);
    }
  }

  // Seeks a key that is there, a leading part of one, or a random one, in
  // the tag's own order: a match is an entry whose leading bytes equal the
  // key (its trailing pad bytes included).
  void seek(std::size_t k) {
    const TagShape& s = c_.tags[k];
    if (s.general && s.character) {
      seekText(k);
      return;
    }
    tessaly::Tag4file* t = file(k);
    const std::vector<Entry> want(tags[k].begin(), tags[k].end());
    const int len = keyLen(k);
    std::string key;
    int seekLen = len;
    const std::uint32_t mode = want.empty() ? 2 : below(3);
    if (mode == 2) {
      key = keyOf(k, randomValues());
    } else {
      key = want[below(static_cast<std::uint32_t>(want.size()))].first;
      if (mode == 1) seekLen = 1 + static_cast<int>(below(static_cast<std::uint32_t>(len)));
    }
    key.resize(static_cast<std::size_t>(seekLen));
    const auto lead = [&](const std::string& e) { return e.substr(0, static_cast<std::size_t>(seekLen)); };
    const int rc =
        tessaly::tfile4find(t, reinterpret_cast<const unsigned char*>(key.data()), seekLen, tessaly::tfile4order(t));
    ASSERT_GE(rc, 0);
    std::size_t p = 0;
    int result = 0;
    if (!s.descending) {
      // The first entry not below the key.
      while (p < want.size() && lead(want[p].first) < key) p++;
      result = p < want.size() && lead(want[p].first) == key ? 0 : 2;
    } else {
      // The last entry in ascending order not above the key: the first in
      // the tag's order.
      p = want.size();
      while (p > 0 && lead(want[p - 1].first) > key) p--;
      if (p == 0) {
        result = 3;
        p = want.size();
      } else {
        p--;
        result = lead(want[p].first) == key ? 0 : 2;
      }
    }
    ASSERT_EQ(rc, result) << s.name << " seeking " << hex(key) << " model at "
                          << (p < want.size() ? show(want[p]) : std::string("end")) << " engine at "
                          << (tessaly::tfile4key(t) != nullptr
                                  ? show(Entry{std::string(reinterpret_cast<const char*>(tessaly::tfile4key(t)),
                                                           static_cast<std::size_t>(len)),
                                               static_cast<std::uint32_t>(tessaly::tfile4record(t))})
                                  : std::string("end"));
    if (p == want.size()) {
      ASSERT_TRUE(tessaly::tfile4atEnd(t)) << s.name;
    } else {
      expectAt(k, want[p]);
    }
  }

  // Under a general collation a seek goes by the text of a value, and finds
  // the first key in the tag's order that begins with it in the collating
  // sequence: ascending, the value's own key; descending, the greatest key
  // whose value begins with the text.
  void seekText(std::size_t k) {
    const TagShape& s = c_.tags[k];
    const std::vector<Entry> want(tags[k].begin(), tags[k].end());
    if (want.empty()) return;
    const bool ofCity = std::string(s.expr) == "CITY";
    auto textOf = [&](std::uint32_t rec) { return ofCity ? records[rec - 1].city : records[rec - 1].name; };
    const Entry& pick = want[below(static_cast<std::uint32_t>(want.size()))];
    const std::string text = textOf(pick.second);
    if (text.empty()) return;
    Entry expected = *tags[k].lower_bound(Entry{pick.first, 0});
    if (s.descending) {
      for (const Entry& e : want) {
        if (textOf(e.second).compare(0, text.size(), text) == 0) expected = e;
      }
    }
    tessaly::d4tagSelect(d_, handles_[k]);
    const int rc = tessaly::d4seek(d_, text.c_str());
    const long landed = tessaly::d4recNo(d_);
    tessaly::d4tagSelect(d_, nullptr);
    ASSERT_EQ(rc, 0) << s.name << " seeking " << text;
    ASSERT_EQ(landed, static_cast<long>(expected.second)) << s.name << " seeking " << text;
  }

  // ---- the run ----
  void step() {
    const std::uint32_t pick = below(100);
    const auto count = static_cast<std::uint32_t>(records.size());
    if (pick < 40) {
      const std::uint32_t r = 1 + below(count);
      Values v = randomValues();
      if (below(2) == 0) {  // only one field changes
        Values kept = records[r - 1];
        if (below(2) == 0) kept.name = v.name; else kept.city = v.city;
        v = kept;
      }
      change(r, v);
    } else if (pick < 55) {
      append(randomValues());
    } else if (pick < 63) {
      const std::uint32_t r = 1 + below(count);
      Values v = records[r - 1];
      v.deleted = !v.deleted;
      change(r, v);
    } else if (pick < 76) {
      seek(below(static_cast<std::uint32_t>(c_.tags.size())));
    } else if (pick < 90) {
      walk(below(static_cast<std::uint32_t>(c_.tags.size())));
    } else if (pick < 92) {
      rebuild();
    } else if (pick < 93) {
      reopen();
    } else {
      ASSERT_EQ(tessaly::d4flush(d_), 0);
      if (c_.shared) {
        ASSERT_EQ(tessaly::d4unlock(d_), 0);
      }
    }
  }

  void run(long steps) {
    for (long i = 0; i < steps; i++) {
      SCOPED_TRACE("step " + std::to_string(i));
      step();
      if (::testing::Test::HasFatalFailure()) return;
      if (i % 100 == 99) {
        checkAll();
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    checkAll();
  }

  // ---- the checker ----
  // The records whose key a unique tag lacks: a write that moved the key
  // away from the record holding it leaves the others with that key out
  // until the next rebuild. The checker reports each of them.
  std::vector<std::string> expectedFaults() {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < c_.tags.size(); k++) {
      if (c_.tags[k].kind != Kind::unique) continue;
      for (std::size_t r = 0; r < records.size(); r++) {
        if (!passes(k, records[r]) || hasKey(k, keyOf(k, records[r]), 0)) continue;
        out.push_back(std::string(file(k)->alias) + ": record's key missing from the unique tag (record " +
                      std::to_string(r + 1) + ")");
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> checkerFaults() {
    tessaly::Verify4 v;
    std::vector<std::string> faults;
    v.context = &faults;
    v.report = [](void* context, const char* tag, const char* fault) {
      static_cast<std::vector<std::string>*>(context)->push_back(std::string(tag) + ": " + fault);
    };
    tessaly::d4verify(d_, &v);
    std::sort(faults.begin(), faults.end());
    return faults;
  }

  // ---- the model handed from one process to the other ----
  void save(const std::string& path) const {
    std::ofstream out(path);
    for (std::size_t k = 0; k < tags.size(); k++) {
      out << tags[k].size() << "\n";
      for (const Entry& e : tags[k]) out << hex(e.first) << " " << e.second << "\n";
    }
  }
  void load(const std::string& path) {
    std::ifstream in(path);
    tags.assign(c_.tags.size(), {});
    for (std::size_t k = 0; k < tags.size(); k++) {
      std::size_t n = 0;
      in >> n;
      for (std::size_t i = 0; i < n; i++) {
        std::string key;
        std::uint32_t rec = 0;
        in >> key >> rec;
        tags[k].insert(Entry{unhex(key), rec});
      }
    }
    ASSERT_TRUE(in.good() || in.eof());
  }

  // The records as the file holds them now (under the caller's lock).
  void readRecords() {
    const long count = tessaly::d4recCount(d_);
    ASSERT_GE(count, 0);
    records.clear();
    std::vector<char> image(recWidth + 1);
    for (long r = 1; r <= count; r++) {
      ASSERT_EQ(tessaly::d4readRecord(d_, r, image.data()), 0);
      records.push_back(valuesOf(image.data()));
    }
  }

  // Each tag against the records alone: every record that passes, once,
  // with its key; a unique tag holds distinct keys, each of a record that
  // has it (which record keeps a key depends on the order of the writes).
  void checkAgainstRecords() {
    for (std::size_t k = 0; k < c_.tags.size(); k++) {
      const std::vector<Entry> got = entriesOf(k, false);
      for (std::size_t i = 1; i < got.size(); i++) ASSERT_LT(got[i - 1], got[i]) << c_.tags[k].name;
      if (c_.tags[k].kind == Kind::unique) {
        for (std::size_t i = 0; i < got.size(); i++) {
          ASSERT_TRUE(got[i].second >= 1 && got[i].second <= records.size()) << c_.tags[k].name;
          const Values& v = records[got[i].second - 1];
          ASSERT_TRUE(passes(k, v)) << c_.tags[k].name;
          ASSERT_EQ(hex(keyOf(k, v)), hex(got[i].first)) << c_.tags[k].name;
          if (i > 0) {
            ASSERT_NE(got[i - 1].first, got[i].first) << c_.tags[k].name;
          }
        }
        continue;
      }
      std::vector<Entry> want;
      for (std::size_t r = 0; r < records.size(); r++) {
        if (passes(k, records[r])) want.emplace_back(keyOf(k, records[r]), static_cast<std::uint32_t>(r + 1));
      }
      std::sort(want.begin(), want.end());
      ASSERT_EQ(got.size(), want.size()) << c_.tags[k].name;
      for (std::size_t i = 0; i < got.size(); i++) ASSERT_EQ(show(got[i]), show(want[i])) << c_.tags[k].name;
    }
  }

  // Walks tag k from one end in its own order, skipping by random counts
  // and turning back now and then; every key read follows the one before
  // in the direction of travel. No error may come of another process's
  // changes.
  void walkWhileChanged(std::size_t k) {
    tessaly::Tag4file* t = file(k);
    tessaly::d4tagSelect(d_, handles_[k]);
    long direction = below(2) == 0 ? 1 : -1;
    int rc = direction > 0 ? tessaly::d4top(d_) : tessaly::d4bottom(d_);
    ASSERT_GE(rc, 0) << reports();
    Entry previous;
    bool have = false;
    for (int m = 0; m < 60 && rc == 0 && !tessaly::d4eof(d_); m++) {
      const unsigned char* key = tessaly::tfile4key(t);
      ASSERT_NE(key, nullptr);
      const Entry now{std::string(reinterpret_cast<const char*>(key), static_cast<std::size_t>(keyLen(k))),
                      static_cast<std::uint32_t>(tessaly::tfile4record(t))};
      if (have) {
        // Ascending physically unless the tag is read backwards.
        const bool up = (direction > 0) != c_.tags[k].descending;
        ASSERT_TRUE(up ? previous < now : now < previous)
            << c_.tags[k].name << " " << show(previous) << " then " << show(now);
      }
      previous = now;
      have = true;
      if (below(10) == 0) {
        direction = -direction;
        have = false;
      }
      rc = tessaly::d4skip(d_, direction * static_cast<long>(1 + below(4)));
      ASSERT_GE(rc, 0) << reports();
    }
    tessaly::d4tagSelect(d_, nullptr);
    ASSERT_EQ(c4_->currentError, 0);
  }

 private:
  const Config& c_;
  tessaly::Code4* c4_;
  std::string dir_;
  std::mt19937 rng_;
  tessaly::Data4* d_ = nullptr;
  std::vector<tessaly::Tag4*> handles_;
};

// ---- the test ----

class IndexModel : public ExclusiveContextTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // Sets a context to the configuration's rules.
  static void configure(tessaly::Code4* c4, const Config& c, int shareMode) {
    c4->openShareMode = static_cast<char>(shareMode);
    c4->foxCompatibility = static_cast<short>(c.compatibility);
    c4->errDefaultUnique = c.errUnique;
    c4->lockWaitTime = 1;
    c4->syncToDisk = 0;
  }

  // The starting records: none that a tag refusing duplicates would
  // refuse, as the rebuild would.
  static std::vector<Values> startingRecords(Runner& r, std::size_t n) {
    r.records.clear();
    r.rebuildModel();
    while (r.records.size() < n) {
      const Values v = r.randomValues();
      if (r.modelWrite(static_cast<std::uint32_t>(r.records.size() + 1), nullptr, v) == 0) r.records.push_back(v);
    }
    return r.records;
  }

  void expectCheckerAgrees(Runner& r) {
    const std::vector<std::string> want = r.expectedFaults();
    const std::vector<std::string> got = r.checkerFaults();
    EXPECT_EQ(got, want);
  }

  void runExclusive(const Config& c, long steps) {
    configure(&c4, c, tessaly::share4exclusive);
    Runner r(c, &c4, dir.path(), c.seed);
    // The keys of the model come from the engine's key conversion, so the
    // table is open before the records are drawn: an empty table first.
    writeFiles(c, dir.path(), {});
    r.open();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<Values> start = startingRecords(r, 200);
    r.close();
    writeFiles(c, dir.path(), start);
    r.open();
    ASSERT_FALSE(HasFatalFailure());
    r.rebuild();
    r.checkAll();
    ASSERT_FALSE(HasFatalFailure());
    r.run(steps);
    ASSERT_FALSE(HasFatalFailure());
    expectCheckerAgrees(r);
    r.reopen();
    ASSERT_FALSE(HasFatalFailure());
    r.checkAll();
    expectCheckerAgrees(r);
    // A rebuild makes the unique tags whole again.
    r.rebuild();
    r.checkAll();
    EXPECT_TRUE(r.checkerFaults().empty());
    r.close();
    EXPECT_TRUE(testing_support::hookLines().empty());
  }

  void runShared(const Config& c, long steps) {
    // The files, rebuilt once, closed: then both processes open them shared.
    std::vector<Values> start;
    {
      configure(&c4, c, tessaly::share4exclusive);
      Runner r(c, &c4, dir.path(), c.seed);
      writeFiles(c, dir.path(), {});
      r.open();
      ASSERT_FALSE(HasFatalFailure());
      start = startingRecords(r, 200);
      r.close();
      writeFiles(c, dir.path(), start);
      r.open();
      ASSERT_FALSE(HasFatalFailure());
      r.rebuild();
      r.close();
    }
    const std::string modelFile = dir.file("MODEL.TXT");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The writer: a context of its own, the same steps as alone, its
      // model handed to the reader at the end.
      tessaly::Code4 own{};
      bool sound = tessaly::code4init(&own, nullptr, 6500, 0, 1) == 0;
      if (sound) {
        configure(&own, c, tessaly::share4denyNone);
        Runner w(c, &own, dir.path(), c.seed + 1);
        w.open();
        if (!HasFatalFailure()) {
          w.records = start;
          w.rebuildModel();
          w.run(steps);
        }
        if (!HasFatalFailure()) w.save(modelFile);
        if (w.data() != nullptr) w.close();
        sound = !HasFailure() && testing_support::hookLines().empty();
        tessaly::code4initUndo(&own);
      }
      std::fflush(stdout);
      ::_exit(sound ? 0 : 1);
    }
    configure(&c4, c, tessaly::share4denyNone);
    Runner r(c, &c4, dir.path(), c.seed + 2);
    r.open();
    int status = 0;
    long walks = 0;
    pid_t done = 0;
    auto underLocks = [&] {
      // Under the locks the tags agree with the records.
      ASSERT_EQ(tessaly::d4lockAll(r.data(), 0), 0);
      r.readRecords();
      if (!HasFatalFailure()) r.checkAgainstRecords();
      ASSERT_EQ(tessaly::d4unlock(r.data()), 0);
    };
    while (!HasFatalFailure()) {
      done = ::waitpid(pid, &status, WNOHANG);
      if (done != 0) break;
      r.walkWhileChanged(r.below(static_cast<std::uint32_t>(c.tags.size())));
      walks++;
      if (walks % 8 == 0 && !HasFatalFailure()) underLocks();
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    ASSERT_EQ(done, pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed (its output is above)";
    for (const testing_support::HookLine& line : testing_support::hookLines()) {
      ADD_FAILURE() << line.code << " " << line.extended << " " << line.desc1 << " " << line.desc3;
    }
    EXPECT_GT(walks, 0);
    // The writer is done: the reader's tags equal the writer's model.
    ASSERT_EQ(tessaly::d4lockAll(r.data(), 0), 0);
    r.readRecords();
    r.load(modelFile);
    ASSERT_FALSE(HasFatalFailure());
    r.checkAll();
    r.checkAgainstRecords();
    expectCheckerAgrees(r);
    ASSERT_EQ(tessaly::d4unlock(r.data()), 0);
    r.close();
    // And alone again, reopened.
    configure(&c4, c, tessaly::share4exclusive);
    r.open();
    ASSERT_FALSE(HasFatalFailure());
    r.checkAll();
    expectCheckerAgrees(r);
    r.close();
    EXPECT_TRUE(testing_support::hookLines().empty());
  }
};

// The case the shared runs met: a reader stands on the leaf whose right
// sibling is the last block of a file grown by splits; another program
// rebuilds the index, which cuts the file below that block. The reader's
// next step follows the old pointer past the end: a stale node, from which
// it finds its place again, not damage.
class IndexModelCases : public ExclusiveContextTest {};

TEST_F(IndexModelCases, AWalkPastTheEndOfAFileCutByARebuildStartsAgain) {
  table_builder::TableShape shape;
  shape.tableFlags = tessaly::dbf::flagProduction;
  shape.fields = {table_builder::FieldShape{"NAME", 'C', nameLen}};
  const int count = 400;
  auto nameOf = [](int k) {
    char text[16];
    std::snprintf(text, sizeof text, "N%03d", k);
    return std::string(text);
  };
  for (int k = 0; k < count; k++) shape.records.push_back(table_builder::record(shape, ' ', {nameOf(k)}));
  testing_support::writeFile(dir.file("PEOPLE.DBF"), table_builder::build(shape));
  cdx_builder::FileShape f;
  f.tags = {cdx_builder::TagDef{"NAME", "NAME", 10}};
  testing_support::writeFile(dir.file("PEOPLE.CDX"), cdx_builder::build(f));
  tessaly::Data4* d = tessaly::d4open(&c4, dir.file("PEOPLE").c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tessaly::d4reindex(d), 0);
  ASSERT_EQ(tessaly::d4close(d), 0);

  tessaly::Code4 other{};
  ASSERT_EQ(tessaly::code4init(&other, nullptr, 6500, 0, 1), 0);
  c4.openShareMode = tessaly::share4denyNone;
  other.openShareMode = tessaly::share4denyNone;
  tessaly::Data4* reader = tessaly::d4open(&c4, dir.file("PEOPLE").c_str());
  tessaly::Data4* writer = tessaly::d4open(&other, dir.file("PEOPLE").c_str());
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(writer, nullptr);
  // Longer names spread over the tag split its leaves: new blocks at the end.
  for (int k = 0; k < count; k += 2) {
    const std::string name = nameOf(k) + "XXXXXX";
    ASSERT_EQ(tessaly::d4go(writer, k + 1), 0);
    ASSERT_EQ(tessaly::f4assignN(tessaly::d4field(writer, "NAME"), name.data(), static_cast<unsigned>(name.size())), 0);
  }
  ASSERT_EQ(tessaly::d4flush(writer), 0);
  ASSERT_EQ(tessaly::d4unlock(writer), 0);

  // The reader goes to the last key of the leaf whose right sibling lies
  // furthest into the file.
  tessaly::Tag4* tag = tessaly::d4tag(reader, "NAME");
  tessaly::Tag4file* t = tag->tagFile;
  tessaly::d4tagSelect(reader, tag);
  std::uint32_t furthest = 0;
  ASSERT_EQ(tessaly::d4top(reader), 0);
  do {
    const std::uint32_t right = tessaly::block4right(tessaly::node4current(t));
    if (right != cdx::noBlock && right > furthest) furthest = right;
  } while (tessaly::d4skip(reader, 1) == 0 && !tessaly::d4eof(reader));
  ASSERT_EQ(tessaly::d4top(reader), 0);
  while (tessaly::block4right(tessaly::node4current(t)) != furthest ||
         tessaly::node4current(t)->keyOn + 1 < tessaly::block4nKeys(tessaly::node4current(t))) {
    ASSERT_EQ(tessaly::d4skip(reader, 1), 0);
  }
  const std::string edge(reinterpret_cast<const char*>(tessaly::tfile4key(t)), 10);

  ASSERT_EQ(tessaly::d4reindex(writer), 0);
  ASSERT_EQ(tessaly::d4unlock(writer), 0);
  ASSERT_GE(std::uint64_t{furthest} * 512, testing_support::readFile(dir.file("PEOPLE.CDX")).size());

  ASSERT_EQ(tessaly::d4skip(reader, 1), 0) << reports();
  const std::string next(reinterpret_cast<const char*>(tessaly::tfile4key(t)), 10);
  EXPECT_LT(edge, next);
  EXPECT_EQ(reports(), "");
  EXPECT_EQ(tessaly::d4close(writer), 0);
  EXPECT_EQ(tessaly::d4close(reader), 0);
  tessaly::code4initUndo(&other);
}

// One configuration from its seed; a failure names the configuration and
// the step, which replay as they are.
TEST_P(IndexModel, RandomStepsAgreeWithTheModel) {
  const Config& c = configs()[GetParam()];
  SCOPED_TRACE(describe(c));
  if (c.shared) {
    runShared(c, stepsPerConfig());
  } else {
    runExclusive(c, stepsPerConfig());
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, IndexModel, ::testing::Range<std::size_t>(0, configs().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(configs()[info.param].id);
                         });

}  // namespace
