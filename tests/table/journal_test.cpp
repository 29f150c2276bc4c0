// Overwrites of records in a table held alone: held until a journal's
// commit, seen by reads meanwhile, and after a failure at any step either
// all in the file or none of them, decided by the next open.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "context/error4.h"
#include "file/image4.h"
#include "support/fault_injection.h"
#include "table/engine_fixture.h"

namespace {

using table_builder::TableShape;
using testing_support::FaultInjection;
using testing_support::FaultOp;
using testing_support::hookLines;
using testing_support::PowerCut;

class JournalTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    c4.openShareMode = tessaly::share4exclusive;
  }
  // `n` records of `width` bytes: a flag and one C field.
  void makeTable(int n, unsigned width) {
    shape = TableShape{};
    shape.fields = {{"TEXT", 'C', width - 1}};
    for (int i = 0; i < n; i++) shape.records.push_back(table_builder::record(shape, ' ', {value(i + 1, "old")}));
    path = put("T", shape);
  }
  static std::string value(long n, const char* what) { return std::string(what) + " " + std::to_string(n); }
  // The field of record n as it lies in the file (or in `file`, the
  // file's bytes read before).
  std::string onDisk(long n, const std::string& file) {
    const unsigned width = table_builder::recordWidth(shape);
    return trimmed(file.substr(table_builder::headerLength(shape) + (n - 1) * width + 1, width - 1));
  }
  std::string onDisk(long n) { return onDisk(n, bytesOf("T")); }
  static std::string trimmed(std::string s) { return s.substr(0, s.find_last_not_of(' ') + 1); }
  std::string read(tessaly::Data4* d, long n) {
    EXPECT_EQ(tessaly::d4go(d, n), 0);
    tessaly::Field4* f = tessaly::d4field(d, "TEXT");
    return trimmed(std::string(tessaly::f4ptr(f), f->len));
  }
  static int change(tessaly::Data4* d, long n, const std::string& tail = "", const char* what = "new") {
    if (tessaly::d4go(d, n) != 0) return -1;
    const std::string v = value(n, what) + tail;
    if (tessaly::f4assignN(tessaly::d4field(d, "TEXT"), v.data(), static_cast<unsigned>(v.size())) != 0) return -1;
    return tessaly::d4write(d, n, 0, 0);
  }
  std::string journalName() { return dir.file("T.DBF-redo"); }
  // A journal with a batch the next open would replay.
  bool journalCommitted() {
    if (!testing_support::fileExists(journalName())) return false;
    const std::string image = testing_support::readFile(journalName());
    return image.compare(0, 8, std::string("TSJRNL2\0", 8)) == 0 && !batchesOf(image).empty();
  }

  static std::uint32_t le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
  }
  static void put32(std::string& b, std::size_t at, std::uint64_t v, int bytes = 4) {
    for (int i = 0; i < bytes; i++) b[at + i] = static_cast<char>(v >> (8 * i));
  }
  // Where the batches of a journal image under its header's epoch start and
  // where their trailers lie: a walk of the layout that trusts the lengths
  // and leaves the checksums to the engine.
  struct Batch {
    std::size_t begin;
    std::size_t trailer;
  };
  static std::vector<Batch> batchesOf(const std::string& image) {
    std::vector<Batch> out;
    if (image.size() < 64) return out;
    for (std::size_t at = 64;;) {
      const std::size_t begin = at;
      while (at + 12 <= image.size() && le32(image, at + 8) != 0) at += 12 + le32(image, at + 8);
      if (at == begin || at + 32 > image.size() || le32(image, at + 16) != le32(image, 16)) return out;
      out.push_back({begin, at});
      at = (at + 32 + 511) / 512 * 512;
    }
  }
  // A header as the image layer writes it, its checksum made again.
  static void sealHeader(std::string& image) {
    put32(image, 60, tessaly::image4checksumValue(tessaly::image4checksum(tessaly::image4checksumStart, image.data(), 60)));
  }

  TableShape shape;
  std::string path;
};

TEST_F(JournalTest, OverwritesReachTheFileOnlyThroughTheCommit) {
  makeTable(6, 40);
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  for (long n : {2, 5, 2}) ASSERT_EQ(change(d, n), 0);
  EXPECT_EQ(onDisk(2), value(2, "old")) << "written before its commit";
  EXPECT_EQ(read(d, 2), value(2, "new")) << "a read does not see the held record";
  EXPECT_EQ(read(d, 3), value(3, "old"));
  EXPECT_FALSE(testing_support::fileExists(journalName()));

  ASSERT_EQ(tessaly::d4flush(d), 0);
  EXPECT_EQ(onDisk(2), value(2, "new"));
  EXPECT_EQ(onDisk(5), value(5, "new"));
  // Kept for the next commit, its header of a new epoch.
  EXPECT_TRUE(testing_support::fileExists(journalName()));
  EXPECT_FALSE(journalCommitted());

  ASSERT_EQ(change(d, 6), 0);
  ASSERT_EQ(tessaly::d4close(d), 0);
  EXPECT_EQ(onDisk(6), value(6, "new"));
  EXPECT_FALSE(testing_support::fileExists(journalName()));
  EXPECT_TRUE(hookLines().empty());
}

// Records of 2,000 bytes: the journal holds about 524 of them, so 1,200
// overwrites commit twice on their own before the close.
TEST_F(JournalTest, AFullJournalCommitsByItself) {
  makeTable(1200, 2000);
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  for (long n = 1; n <= 1200; n++) ASSERT_EQ(change(d, n), 0);
  EXPECT_EQ(onDisk(1), value(1, "new"));
  EXPECT_EQ(onDisk(1200), value(1200, "old"));
  for (long n : {1, 600, 1200}) EXPECT_EQ(read(d, n), value(n, "new"));
  ASSERT_EQ(tessaly::d4close(d), 0);
  const std::string file = bytesOf("T");
  for (long n = 1; n <= 1200; n++) ASSERT_EQ(onDisk(n, file), value(n, "new")) << n;
  EXPECT_TRUE(hookLines().empty());
}

// The power goes before each sync, or each write, of overwrites that
// commit twice on their own and once more at the close, each record written
// twice while held, its head and then its tail. The next open finds each
// commit whole or absent, in order: the records new are the first 0, 1, 2
// or 3 journals' worth, each record whole.
TEST_F(JournalTest, APowerCutKeepsEachCommitWholeOrAbsent) {
  struct Case {
    const char* cut;
    long count;
    unsigned width;  // the journal holds 2^20 / width records
    long syncs;      // the run's: one a commit, the directory at the first,
                     // the table and the directory at the close's
                     // checkpoint, the table after the close
  };
  // Records of 30,000 bytes keep the writes few enough to cut at each.
  const Case cases[] = {{"write", 80, 30000, 7}, {"sync", 1100, 2000, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("a cut at each ") + c.cut);
    const bool atWrite = std::string(c.cut) == "write";
    const long held = (1L << 20) / c.width;
    makeTable(static_cast<int>(c.count), c.width);
    const std::string before = bytesOf("T");
    constexpr int closed = 87;  // the run went through: the power stayed
    const std::string tail = " and a tail";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const long step = atWrite ? 1 : 4;  // each long run takes seconds there
#else
    constexpr long step = 1;
#endif
    for (long k = 1;; k += step) {
      SCOPED_TRACE(std::string(c.cut) + " " + std::to_string(k));
      put("T", before);
      std::fflush(stdout);
      const pid_t pid = ::fork();
      if (pid == 0) {
        PowerCut power(dir.path(), static_cast<std::uint64_t>(k));
        if (atWrite) {
          power.cutAtWrite(k);
        } else {
          power.cutAtSync(k);
        }
        tessaly::Code4 own{};
        if (tessaly::code4init(&own, nullptr, 6500, 0, 1) != 0) ::_exit(1);
        own.openShareMode = tessaly::share4exclusive;
        tessaly::Data4* d = tessaly::d4open(&own, path.c_str());
        if (d == nullptr) ::_exit(1);
        for (long n = 1; n <= c.count; n++) {
          if (change(d, n) != 0 || change(d, n, tail) != 0) ::_exit(1);
        }
        if (tessaly::d4close(d) != 0) ::_exit(1);
        ::_exit(power.syncs() == c.syncs ? closed : 88);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      const int code = WEXITSTATUS(status);
      ASSERT_TRUE(code == 86 || code == closed) << code << " (88: not " << c.syncs << " syncs)";
      tessaly::Data4* d = open(path);
      ASSERT_NE(d, nullptr);
      ASSERT_EQ(tessaly::d4close(d), 0);
      EXPECT_FALSE(testing_support::fileExists(journalName()));
      const std::string file = bytesOf("T");
      long firstOld = 1;
      while (firstOld <= c.count && onDisk(firstOld, file) == value(firstOld, "new") + tail) firstOld++;
      for (long n = firstOld; n <= c.count; n++) ASSERT_EQ(onDisk(n, file), value(n, "old")) << n;
      EXPECT_TRUE(firstOld == 1 || firstOld == held + 1 || firstOld == 2 * held + 1 || firstOld == c.count + 1)
          << firstOld;
      if (code == closed) {
        EXPECT_EQ(firstOld, c.count + 1);
      }
      if (HasFailure() || code == closed) break;
    }
  }
}

// A commit syncs the journal once (its first also the directory, for the
// journal's name), before any of its records reaches the file.
TEST_F(JournalTest, ACommitSyncsOnce) {
  makeTable(1200, 2000);  // the journal holds 524 records
  PowerCut watch(dir.path(), 1);
  watch.record(true);
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  for (long n = 1; n <= 524; n++) ASSERT_EQ(change(d, n), 0);
  struct Commit {
    long through;  // the write that commits the records held before it
    std::vector<std::string> syncs;
  };
  const Commit commits[] = {{525, {"sync t.dbf-redo", "dirsync ."}}, {1049, {"sync t.dbf-redo"}}};
  long n = 525;
  for (const Commit& commit : commits) {
    SCOPED_TRACE("the commit at record " + std::to_string(commit.through));
    const std::size_t from = watch.events().size();
    for (; n <= commit.through; n++) ASSERT_EQ(change(d, n), 0);
    const std::vector<std::string> events = watch.events();
    std::vector<std::string> syncs;
    std::size_t firstInPlace = events.size();
    std::size_t lastSync = from;
    std::size_t imageWrites = 0;
    for (std::size_t i = from; i < events.size(); i++) {
      std::string e = events[i];
      for (char& ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const std::string kindAndName = e.substr(0, e.find(' ', e.find(' ') + 1));
      if (kindAndName.rfind("sync", 0) == 0 || kindAndName.rfind("dirsync", 0) == 0) {
        syncs.push_back(kindAndName);
        lastSync = i;
      }
      if (kindAndName == "write t.dbf" && firstInPlace == events.size()) firstInPlace = i;
      if (kindAndName == "write t.dbf-redo") imageWrites++;
    }
    EXPECT_EQ(syncs, commit.syncs);
    EXPECT_GT(imageWrites, 0u);
    EXPECT_GT(firstInPlace, lastSync) << "a record in place before its commit was on the disk";
  }
  ASSERT_EQ(tessaly::d4close(d), 0);
  EXPECT_EQ(onDisk(1049), value(1049, "new"));
}

// Without syncs a journal guards nothing: records go to the file at once.
TEST_F(JournalTest, NoneWhileSyncingIsOff) {
  makeTable(3, 20);
  c4.syncToDisk = 0;
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(change(d, 2), 0);
  EXPECT_EQ(onDisk(2), value(2, "new"));
  ASSERT_EQ(tessaly::d4close(d), 0);
  EXPECT_FALSE(testing_support::fileExists(journalName()));
}

// Every operation of a commit (writes, syncs, length changes, reads) fails
// in turn. The flush reports it, later writes are refused, and the next
// open finds every record as before or every one as written: a committed
// journal is written again, one never committed dropped, none left over.
TEST_F(JournalTest, AFailureAtAnyStepLeavesAllOrNone) {
  const std::vector<long> changed = {1, 3, 4, 7};
  bool sawBefore = false;
  bool sawAfter = false;
  long k = 1;
  for (;; k++) {
    SCOPED_TRACE("operation " + std::to_string(k));
    makeTable(8, 700);
    testing_support::clearHook();
    tessaly::Data4* d = open(path);
    ASSERT_NE(d, nullptr);
    for (long n : changed) ASSERT_EQ(change(d, n), 0);
    int rc = 0;
    {
      FaultInjection faults({FaultOp::read, FaultOp::write, FaultOp::truncate, FaultOp::sync});
      faults.failAt(k);
      rc = tessaly::d4flush(d);
    }
    if (rc == 0) {
      ASSERT_EQ(tessaly::d4close(d), 0);
      break;
    }
    EXPECT_FALSE(hookLines().empty()) << "a failed commit reported nothing";
    c4.currentError = 0;
    // A failure once the records are in place (the header's write) leaves
    // the journal working; one before refuses every later write.
    const bool taken = change(d, 8) == 0;
    c4.currentError = 0;
    tessaly::d4close(d);
    c4.currentError = 0;

    tessaly::Data4* again = open(path);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(tessaly::d4close(again), 0);
    EXPECT_FALSE(testing_support::fileExists(journalName()));
    const bool after = onDisk(1) == value(1, "new");
    for (long n = 1; n <= 7; n++) {
      const bool isChanged = std::find(changed.begin(), changed.end(), n) != changed.end();
      EXPECT_EQ(onDisk(n), value(n, after && isChanged ? "new" : "old")) << n;
    }
    EXPECT_EQ(onDisk(8), value(8, taken ? "new" : "old"));
    if (!after) {
      EXPECT_FALSE(taken) << "a write taken after a failed commit";
    }
    (after ? sawAfter : sawBefore) = true;
    if (HasFailure()) break;
  }
  EXPECT_GT(k, 8);
  EXPECT_TRUE(sawBefore);
  EXPECT_TRUE(sawAfter) << "no failure came after the commit";
}

// A committed journal is written again only into the table it was made
// for: one whose table changed length since is refused (-200) and kept.
TEST_F(JournalTest, ACommittedJournalThatDoesNotFitIsRefused) {
  makeTable(8, 700);
  // Fail the operations of the commit in turn until one leaves the journal
  // committed with the records not yet all in place.
  bool committed = false;
  for (long k = 1; k < 40 && !committed; k++) {
    makeTable(8, 700);
    tessaly::Data4* d = open(path);
    ASSERT_NE(d, nullptr);
    for (long n : {2, 6}) ASSERT_EQ(change(d, n), 0);
    {
      FaultInjection faults({FaultOp::write, FaultOp::sync});
      faults.failAt(k);
      tessaly::d4flush(d);
    }
    c4.currentError = 0;
    tessaly::d4close(d);
    c4.currentError = 0;
    committed = journalCommitted() && onDisk(6) == value(6, "old");
  }
  ASSERT_TRUE(committed);
  const std::string table = bytesOf("T");
  testing_support::clearHook();
  put("T", table + std::string(700, ' '));
  EXPECT_EQ(open(path), nullptr);
  EXPECT_EQ(c4.currentError, tessaly::e4data);
  EXPECT_FALSE(hookLines().empty());
  EXPECT_TRUE(journalCommitted());
  c4.currentError = 0;

  put("T", table);
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(read(d, 6), value(6, "new"));
  ASSERT_EQ(tessaly::d4close(d), 0);
  EXPECT_FALSE(testing_support::fileExists(journalName()));
}

// Records of 30,000 bytes: the journal holds 34 of them, so 69 overwrites
// leave a journal of two batches (records 1 to 34, 35 to 68). Its image is
// kept, the table put back as it was, and the image, damaged in turn, put
// beside it: the next open replays the batches before the first that is
// not whole, of the header's epoch and as summed, and deletes the image.
TEST_F(JournalTest, TheReplayStopsAtTheFirstBatchNotWhole) {
  makeTable(80, 30000);
  const std::string before = bytesOf("T");
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  for (long n = 1; n <= 69; n++) ASSERT_EQ(change(d, n), 0);
  const std::string image = testing_support::readFile(journalName());
  ASSERT_EQ(tessaly::d4close(d), 0);
  const std::vector<Batch> batches = batchesOf(image);
  ASSERT_EQ(batches.size(), 2u);
  const Batch first = batches[0];
  const Batch second = batches[1];

  struct Damage {
    const char* what;
    std::function<void(std::string&)> make;
    long replayed;  // records 1 to this are new
  };
  auto flip = [](std::size_t at) { return [at](std::string& b) { b[at] = static_cast<char>(b[at] ^ 0x20); }; };
  auto cut = [](std::size_t length) { return [length](std::string& b) { b.resize(length); }; };
  const Damage damages[] = {
      {"none", [](std::string&) {}, 68},
      {"the second cut within its entries", cut(second.begin + 40), 34},
      {"the second cut within its trailer", cut(second.trailer + 31), 34},
      {"the second cut within its trailer's head", cut(second.trailer + 8), 34},
      {"a byte of the second's entries", flip(second.begin + 14), 34},
      {"the second's count of entries", flip(second.trailer + 12), 34},
      {"the second's epoch", flip(second.trailer + 16), 34},
      {"a byte of the first's entries", flip(first.begin + 13), 0},
      {"the first's trailer sum", flip(first.trailer + 28), 0},
      // A checkpoint's header over batches it made stale.
      {"the header's epoch",
       [](std::string& b) {
         put32(b, 16, le32(b, 16) + 1);
         sealHeader(b);
       },
       0},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    std::string damaged = image;
    damage.make(damaged);
    put("T", before);
    testing_support::writeFile(journalName(), damaged);
    tessaly::Data4* again = open(path);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(tessaly::d4close(again), 0);
    EXPECT_FALSE(testing_support::fileExists(journalName()));
    const std::string file = bytesOf("T");
    for (long n = 1; n <= 80; n++) {
      ASSERT_EQ(onDisk(n, file), value(n, n <= damage.replayed ? "new" : "old")) << n;
    }
  }
}

// After a checkpoint the next batch is written over the old ones, which stay
// beyond it: a batch of the same size leaves the stale second batch exactly
// where the next would start. Replayed over the table as it was, the image
// brings back the new batch only.
TEST_F(JournalTest, ABatchOfAnEarlierEpochIsNeverReplayed) {
  makeTable(80, 30000);
  const std::string before = bytesOf("T");
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  for (long n = 1; n <= 69; n++) ASSERT_EQ(change(d, n), 0);
  const std::string earlier = testing_support::readFile(journalName());
  ASSERT_EQ(tessaly::d4flush(d), 0);
  // Spans of the same length as the first batch's: "new" over "old", then
  // "NEW" over "new".
  for (long n = 1; n <= 34; n++) ASSERT_EQ(change(d, n, "", "NEW"), 0);
  ASSERT_EQ(change(d, 70), 0);  // commits the 34
  const std::string image = testing_support::readFile(journalName());
  ASSERT_EQ(tessaly::d4close(d), 0);
  const std::vector<Batch> stale = batchesOf(earlier);
  const std::vector<Batch> now = batchesOf(image);
  ASSERT_EQ(stale.size(), 2u);
  ASSERT_EQ(now.size(), 1u);
  ASSERT_EQ(now[0].trailer, stale[0].trailer);
  const std::size_t staleLength = stale[1].trailer + 32 - stale[1].begin;
  ASSERT_EQ(image.substr(stale[1].begin, staleLength), earlier.substr(stale[1].begin, staleLength))
      << "the stale batch is not there";

  put("T", before);
  testing_support::writeFile(journalName(), image);
  tessaly::Data4* again = open(path);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(tessaly::d4close(again), 0);
  EXPECT_FALSE(testing_support::fileExists(journalName()));
  const std::string file = bytesOf("T");
  for (long n = 1; n <= 80; n++) ASSERT_EQ(onDisk(n, file), value(n, n <= 34 ? "NEW" : "old")) << n;
}

// A journal left by earlier builds, one header over every entry, is still
// written again at the open.
TEST_F(JournalTest, AJournalOfEarlierBuildsIsReplayed) {
  makeTable(8, 700);
  const std::string table = bytesOf("T");
  const unsigned width = table_builder::recordWidth(shape);
  const std::size_t start = table_builder::headerLength(shape);
  std::string payload;
  for (long n : {2, 5}) {
    const std::string field = value(n, "new");
    std::string entry(12, '\0');
    put32(entry, 0, start + (n - 1) * width + 1, 8);
    put32(entry, 8, field.size());
    payload += entry + field;
  }
  std::string image(64, '\0');
  image.replace(0, 8, std::string("TSJRNL1\0", 8));
  put32(image, 8, width);
  put32(image, 12, start);
  put32(image, 16, 2);
  put32(image, 20,
        tessaly::image4checksumValue(tessaly::image4checksum(tessaly::image4checksumStart, payload.data(),
                                                             payload.size())));
  put32(image, 24, table.size(), 8);
  put32(image, 40, payload.size(), 8);
  sealHeader(image);
  testing_support::writeFile(journalName(), image + payload);

  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tessaly::d4close(d), 0);
  EXPECT_FALSE(testing_support::fileExists(journalName()));
  for (long n = 1; n <= 8; n++) EXPECT_EQ(onDisk(n), value(n, n == 2 || n == 5 ? "new" : "old")) << n;
}

}  // namespace
