// Pack under failure: an operation that fails, a process that ends or the
// power that goes at any point of a pack leaves a table that the next open
// sees as before the pack or as after it, in one window or in many; records
// of any length and buffers of any size; a pack image of an earlier build
// is still finished.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "context/error4.h"
#include "start/start4.h"
#include "support/fault_injection.h"
#include "table/engine_fixture.h"
#include "file/image4.h"
#include "format/coding.h"
#include "table/packlog4.h"

namespace {

using table_builder::TableShape;
using testing_support::FaultInjection;
using testing_support::FaultOp;
using testing_support::hookLines;

constexpr int withWorkers = 0;
constexpr int withoutWorkers = 1;

// The pack's window for the life of the object: a few records make a
// small table go in many windows, each with its checkpoint.
class Window {
 public:
  explicit Window(std::uint32_t bytes) : was_(tessaly::packLog4window) { tessaly::packLog4window = bytes; }
  ~Window() { tessaly::packLog4window = was_; }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

 private:
  std::uint32_t was_;
};

struct WindowCase {
  const char* label;
  std::uint32_t bytes;
};
// One window for the whole table, and windows of five 12-byte records.
const std::vector<WindowCase> windows = {{"one window", tessaly::packLog4window}, {"many windows", 60}};

class PackSafetyTest : public EngineTest {
 protected:
  // `n` records of `width` bytes (a blank or asterisk flag and one C field),
  // every third and every seventh marked deleted (or, with `dropEvery`, only
  // every dropEvery-th).
  static TableShape manyRecords(int n, unsigned width = 12, int dropEvery = 0) {
    TableShape t;
    t.fields = {{"TEXT", 'C', width - 1}};
    for (int i = 0; i < n; i++) {
      std::string v = "r" + std::to_string(i + 1) + std::string(width, static_cast<char>('a' + i % 26));
      const bool dropped = dropEvery != 0 ? i % dropEvery == 0 : (i % 3 == 1 || i % 7 == 0);
      t.records.push_back(table_builder::record(t, dropped ? '*' : ' ', {v}));
    }
    return t;
  }
  // The file a finished pack leaves, from the count on (the date bytes
  // before it are today's).
  static std::string packedTail(const TableShape& t) {
    std::string out = table_builder::build(t).substr(0, table_builder::headerLength(t));
    std::uint32_t kept = 0;
    for (const std::string& r : t.records) {
      if (r[0] != ' ') continue;
      out += r;
      kept++;
    }
    table_builder::put32(out, 4, kept);
    return (out + '\x1A').substr(4);
  }

  // Opens the table in a fresh context (which finishes or drops a pack cut
  // short) and returns its bytes from the count on; empty when it cannot be
  // opened.
  std::string reopened(const std::string& path) {
    tessaly::Code4 other{};
    EXPECT_EQ(tessaly::code4init(&other, nullptr, 6500, 0, 1), 0);
    other.openShareMode = 1;
    tessaly::Data4* d = tessaly::d4open(&other, path.c_str());
    const bool opened = d != nullptr;
    if (opened) {
      EXPECT_EQ(tessaly::d4close(d), 0);
    }
    tessaly::code4initUndo(&other);
    return opened ? bytesOf("T").substr(4) : std::string();
  }
  bool imageLeft() { return testing_support::fileExists(dir.file("T.DBF-pack")); }

  // Waits for the child that packed `path` and checks the table the next
  // open sees: as before the pack or as after it, with no log left; after
  // it when the child went through (status 0, not 86). Whether it did.
  bool wentThrough(pid_t pid, const std::string& path, const std::string& before, const std::string& after) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    const std::string seen = reopened(path);
    EXPECT_TRUE(seen == before || seen == after) << "the table is neither as before nor as after the pack";
    EXPECT_FALSE(imageLeft());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 86) return false;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(seen, after);
    return true;
  }

  // Packs T in a context of its own; returns the pack's result.
  // With `faults`, the k-th operation of the pack fails (or, with `exit`,
  // the process ends there).
  int packT(const std::string& path, int noWorkers, long seqBufferSize, FaultInjection* faults = nullptr, long k = 0,
            bool exit = false) {
    tessaly::Code4 own{};
    EXPECT_EQ(tessaly::code4init(&own, nullptr, 6500, 0, noWorkers), 0);
    own.openShareMode = 1;
    own.seqBufferSize = seqBufferSize;
    tessaly::Data4* d = tessaly::d4open(&own, path.c_str());
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return -1;
    if (faults != nullptr) exit ? faults->exitAt(k) : faults->failAt(k);
    const int rc = tessaly::d4pack(d);
    if (faults != nullptr) faults->failAt(0);
    tessaly::d4close(d);
    tessaly::code4initUndo(&own);
    return rc;
  }
};

TEST_F(PackSafetyTest, LongRecordsAndAnyBufferSize) {
  struct Case {
    const char* label;
    unsigned width;
    long bufferSize;
    int noWorkers;
  };
  const std::vector<Case> cases = {
      {"records of 40,000 bytes, default buffers, workers", 40000, 32768, withWorkers},
      {"records of 40,000 bytes, buffers large enough", 40000, 100000, withWorkers},
      {"records of 40,000 bytes, no workers", 40000, 32768, withoutWorkers},
      {"a 1024-byte buffer", 12, 1024, withWorkers},
      {"a buffer below 1024 bytes", 12, 700, withWorkers},
      {"no buffer", 12, 0, withWorkers},
      {"a buffer not a multiple of 512", 12, 5000 + 3, withWorkers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TableShape t = manyRecords(c.width > 1000 ? 9 : 400, c.width);
    const std::string path = put("T", t);
    EXPECT_EQ(packT(path, c.noWorkers, c.bufferSize), 0);
    EXPECT_EQ(bytesOf("T").substr(4), packedTail(t));
    EXPECT_FALSE(imageLeft());
  }
  EXPECT_TRUE(hookLines().empty());
}

// Fails the k-th operation of a pack for every k until one makes none fail.
// A pack that fails reports it; either way the next open sees the table as
// before the pack or as after it, with no image left.
TEST_F(PackSafetyTest, FailedOperationAtAnyPointLeavesTheTableBeforeOrAfter) {
  const TableShape t = manyRecords(3000);
  const std::string before = table_builder::build(t).substr(4);
  const std::string after = packedTail(t);
  for (const WindowCase& w : windows) {
    const Window window(w.bytes);
    for (int noWorkers : {withWorkers, withoutWorkers}) {
      long k = 1;
      for (;; k++) {
        SCOPED_TRACE(std::string(w.label) + ", " + (noWorkers ? "without" : "with") + " workers, operation " +
                     std::to_string(k));
        const std::string path = put("T", t);
        testing_support::clearHook();
        FaultInjection faults;
        const int rc = packT(path, noWorkers, 2048, &faults, k);
        const bool fired = faults.fired();
        const std::string seen = reopened(path);
        if (rc == 0) {
          EXPECT_EQ(seen, after);
        } else {
          EXPECT_TRUE(fired);
          EXPECT_FALSE(hookLines().empty()) << "a failed pack reported nothing";
          EXPECT_TRUE(seen == before || seen == after) << "the table is neither as before nor as after the pack";
        }
        EXPECT_FALSE(imageLeft());
        if (!fired) break;
        ASSERT_LT(k, 2000);
      }
      EXPECT_GT(k, 20) << "the pack was expected to make more operations";
    }
  }
}

// Fails the k-th sync of a pack in one window for every k: the log's first
// checkpoint and its directory, the table's before the final checkpoint and
// that checkpoint's, the table's after its count and length, the
// directory's after the log's delete. The pack stops there and reports a
// failed write of its own kind; the next open decides from the disk: before
// the first checkpoint was on it the table is as before, after it the log
// finishes the pack.
TEST_F(PackSafetyTest, FailedSyncStopsThePackAndTheNextOpenDecides) {
  const TableShape t = manyRecords(300);
  const std::string before = table_builder::build(t).substr(4);
  const std::string after = packedTail(t);
  long k = 1;
  for (;; k++) {
    SCOPED_TRACE("sync " + std::to_string(k));
    const std::string path = put("T", t);
    testing_support::clearHook();
    FaultInjection faults({FaultOp::sync});
    const int rc = packT(path, withWorkers, 2048, &faults, k);
    if (!faults.fired()) {
      EXPECT_EQ(rc, 0);
      break;
    }
    EXPECT_NE(rc, 0);
    bool reported = false;
    for (const auto& line : hookLines()) {
      reported = reported || (line.code == tessaly::e4write && line.extended == tessaly::ext4::file4sync);
    }
    EXPECT_TRUE(reported) << "a failed sync not reported as such";
    EXPECT_EQ(reopened(path), k <= 2 ? before : after);
    EXPECT_FALSE(imageLeft());
    ASSERT_LT(k, 20);
  }
  EXPECT_EQ(k, 7) << "a pack of a table without an index in one window syncs six times";
}

// Ends the process at the k-th write of a pack for every k until the pack
// finishes.
TEST_F(PackSafetyTest, ProcessEndingAtAnyWriteLeavesTheTableBeforeOrAfter) {
  const TableShape t = manyRecords(3000);
  const std::string before = table_builder::build(t).substr(4);
  const std::string after = packedTail(t);
  for (const WindowCase& w : windows) {
    const Window window(w.bytes);
    long k = 1;
    for (;; k++) {
      SCOPED_TRACE(std::string(w.label) + ", write " + std::to_string(k));
      const std::string path = put("T", t);
      const pid_t pid = ::fork();
      if (pid == 0) {
        FaultInjection faults({FaultOp::write});
        ::_exit(packT(path, withWorkers, 2048, &faults, k, true) == 0 ? 0 : 1);
      }
      if (wentThrough(pid, path, before, after) || HasFailure()) break;
      ASSERT_LT(k, 2000);
    }
    EXPECT_GT(k, 10) << "the pack was expected to make more writes";
  }
  EXPECT_TRUE(hookLines().empty());
}

// The power goes before the k-th sync, or the k-th write, of a pack in
// many windows, for every k: of what was not synced the disk keeps any
// part. The next open sees the table as before the pack or as after it.
// Windows of five records keep each checkpoint within a sector; windows of
// a hundred, in a table where few records are dropped, spread most
// checkpoints over three, where a torn one must leave the one before it
// whole.
TEST_F(PackSafetyTest, PowerCutAtAnySyncOrWriteLeavesTheTableBeforeOrAfter) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long step = 3;  // each run takes many times as long there
#else
  constexpr long step = 1;
#endif
  for (const std::uint32_t bytes : {60u, 1200u}) {
    const TableShape t = bytes < 100 ? manyRecords(1500) : manyRecords(1500, 12, 40);
    const std::string before = table_builder::build(t).substr(4);
    const std::string after = packedTail(t);
    const Window window(bytes);
    for (const bool atSync : {true, false}) {
      long k = 1;
      for (;; k += step) {
        SCOPED_TRACE(std::to_string(bytes) + "-byte windows, " + (atSync ? "sync " : "write ") + std::to_string(k));
        const std::string path = put("T", t);
        std::fflush(stdout);
        const pid_t pid = ::fork();
        if (pid == 0) {
          testing_support::PowerCut power(dir.path(), static_cast<std::uint64_t>(k));
          atSync ? power.cutAtSync(k) : power.cutAtWrite(k);
          ::_exit(packT(path, withWorkers, 2048) == 0 ? 0 : 1);
        }
        if (wentThrough(pid, path, before, after)) break;
        if (HasFailure()) return;
        ASSERT_LT(k, 2000);
      }
      EXPECT_GT(k, atSync ? 10 : 20) << "the pack was expected to take more windows";
    }
  }
  EXPECT_TRUE(hookLines().empty());
}

// A pack whose first write to the table fails keeps its log; the next open
// finishes the pack, unless the table changed since, which it refuses.
TEST_F(PackSafetyTest, CommittedLogIsFinishedOnlyOnTheTableItWasMadeFor) {
  const TableShape t = manyRecords(200);
  const std::string path = put("T", t);
  {
    tessaly::Code4 own{};
    ASSERT_EQ(tessaly::code4init(&own, nullptr, 6500, 0, withWorkers), 0);
    own.openShareMode = 1;
    tessaly::Data4* d = tessaly::d4open(&own, path.c_str());
    ASSERT_NE(d, nullptr);
    // Writes to the table itself come only after the log's first checkpoint.
    FaultInjection faults({FaultOp::write});
    faults.onlyHandle(d->dataFile->file.handle);
    faults.failAt(1);
    testing_support::clearHook();
    EXPECT_LT(tessaly::d4pack(d), 0);
    ASSERT_FALSE(hookLines().empty());
    EXPECT_EQ(hookLines()[0].code, tessaly::e4write);
    tessaly::d4close(d);
    tessaly::code4initUndo(&own);
  }
  ASSERT_TRUE(imageLeft());

  const std::string dbf = bytesOf("T");
  const std::string image = bytesOf("T", ".DBF-pack");
  testing_support::writeFile(dir.file("T.DBF"), dbf + "appended elsewhere");
  testing_support::clearHook();
  c4.openShareMode = 1;
  EXPECT_EQ(open(path), nullptr);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].code, tessaly::e4data);
  EXPECT_EQ(hookLines()[0].extended, 80137);
  EXPECT_EQ(hookLines()[0].desc3, dir.file("T.DBF-pack"));
  EXPECT_EQ(bytesOf("T"), dbf + "appended elsewhere");
  EXPECT_EQ(bytesOf("T", ".DBF-pack"), image);
  c4.currentError = 0;

  testing_support::writeFile(dir.file("T.DBF"), dbf);
  EXPECT_EQ(reopened(path), packedTail(t));
  EXPECT_FALSE(imageLeft());
}

// A log or an image without a whole checkpoint or header was cut short
// before the table changed: the next open deletes it and keeps the table.
TEST_F(PackSafetyTest, LogOrImageNeverCommittedIsDropped) {
  const TableShape t = manyRecords(50);
  const std::string path = put("T", t);
  const std::string before = bytesOf("T");
  const std::string torn = std::string("TSPACK2") + '\0' + std::string(56, '\x01') + "saved records";
  for (const std::string& leftover : {std::string(64, '\0') + "partial payload", torn}) {
    testing_support::writeFile(dir.file("T.DBF-pack"), leftover);
    c4.openShareMode = 1;
    tessaly::Data4* d = open(path);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(imageLeft());
    EXPECT_EQ(tessaly::d4close(d), 0);
    EXPECT_EQ(bytesOf("T"), before);
  }
  EXPECT_TRUE(hookLines().empty());
}

// Leaves a pack image as an earlier build committed it beside `table`:
// `payload` goes to `start`, the header names the table's header length,
// record width and records kept.
void commitEarlierImage(tessaly::Code4* c4, const std::string& table, const std::string& payload,
                        std::uint32_t headerLen, std::uint32_t width, std::uint32_t kept,
                        std::uint64_t originalLength, std::uint64_t start) {
  tessaly::File4 target;
  ASSERT_EQ(tessaly::file4open(&target, c4, table.c_str(), 1), 0);
  tessaly::Image4 image;
  ASSERT_EQ(tessaly::image4create(&image, c4, &target, "-pack", "TSPACK1"), 0);
  ASSERT_EQ(tessaly::file4write(&image.file, tessaly::image4::headerSize, payload.data(),
                                static_cast<std::uint32_t>(payload.size())),
            0);
  image.words[0] = headerLen;
  image.words[1] = width;
  image.words[2] = kept;
  image.checksum = tessaly::image4checksumValue(
      tessaly::image4checksum(tessaly::image4checksumStart, payload.data(), payload.size()));
  image.originalLength = originalLength;
  image.start = start;
  image.payloadLength = payload.size();
  ASSERT_EQ(tessaly::image4commit(&image), 0);
  tessaly::image4close(&image, false);
  tessaly::file4close(&target);
}

// An earlier build packed through an image: the packed tail from the first
// dropped record on, committed before the table changed. One left by a
// crash is still finished by the next open.
TEST_F(PackSafetyTest, ImageOfAnEarlierBuildIsFinished) {
  const TableShape t = manyRecords(300);
  const std::string path = put("T", t);
  const std::string packed = table_builder::build(t).substr(0, 4) + packedTail(t);
  const std::uint32_t headerLen = table_builder::headerLength(t);
  const std::uint32_t width = 12;
  // The first record is dropped: the payload starts at the first slot.
  const std::uint64_t start = headerLen;
  const std::string payload = packed.substr(start);
  commitEarlierImage(&c4, dir.file("T.DBF"), payload, headerLen, width,
                     tessaly::load32le(reinterpret_cast<const unsigned char*>(packed.data()) + 4), bytesOf("T").size(),
                     start);
  ASSERT_TRUE(imageLeft());
  EXPECT_EQ(reopened(path), packedTail(t));
  EXPECT_FALSE(imageLeft());
  EXPECT_TRUE(hookLines().empty());
}

// An image of an earlier build whose count of records kept (or start)
// would put its payload past the table's end, its checksums whole: refused
// before a byte is written, so that a file left in the table's directory
// cannot grow the table to any length it names.
TEST_F(PackSafetyTest, ImageReachingPastTheTableIsRefused) {
  const TableShape t = manyRecords(300);
  const std::string path = put("T", t);
  const std::string before = bytesOf("T");
  const std::uint32_t headerLen = table_builder::headerLength(t);
  const std::uint32_t width = 12;
  const std::string payload = (table_builder::build(t).substr(0, 4) + packedTail(t)).substr(headerLen);
  struct Case {
    const char* what;
    std::uint32_t kept;
    std::uint64_t start;  // 0: where the payload ends the table `kept` gives
  };
  const Case cases[] = {
      {"far more records kept than the table has", 0x7FFFFFFFu, 0},
      {"one record more than the table has", 301, 0},
      // With nothing kept the start wraps around below zero.
      {"a payload longer than the packed table", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::clearHook();
    const std::uint64_t end = headerLen + std::uint64_t{c.kept} * width + 1;
    commitEarlierImage(&c4, dir.file("T.DBF"), payload, headerLen, width, c.kept, before.size(),
                       c.start != 0 ? c.start : end - payload.size());
    c4.openShareMode = 1;
    EXPECT_EQ(open(path), nullptr);
    EXPECT_EQ(c4.currentError, tessaly::e4data);
    EXPECT_FALSE(hookLines().empty());
    // The length first: a table grown to the length the image names is not
    // to be read whole.
    ASSERT_EQ(std::filesystem::file_size(dir.file("T.DBF")), before.size());
    EXPECT_EQ(bytesOf("T"), before);
    EXPECT_TRUE(imageLeft());
    c4.currentError = 0;
  }
}

TEST_F(PackSafetyTest, SharedOpenLeavesAnImageToItsPacker) {
  const TableShape t = manyRecords(50);
  const std::string path = put("T", t);
  testing_support::writeFile(dir.file("T.DBF-pack"), "another process is packing");
  c4.openShareMode = 0;
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(tessaly::d4close(d), 0);
  EXPECT_TRUE(imageLeft());
}

}  // namespace
