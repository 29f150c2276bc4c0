// The external sort: order, spools, merge, damage and cleanup.
#include "index/sort4.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "context/code4.h"
#include "context/error4.h"
#include "context/helper4.h"
#include "start/start4.h"
#include "support/fault_injection.h"
#include "support/support.h"

namespace {

using testing_support::clearHook;
using testing_support::hookLines;
using testing_support::ScratchDir;
using tessaly::os::FaultOp;

// An engine whose temporary files go to a scratch directory.
struct SortEngine {
  explicit SortEngine(int noWorkers, int sortBufferSize = 61440) {
    previousTemp_ = std::getenv("TEMP") ? std::getenv("TEMP") : "";
    hadTemp_ = std::getenv("TEMP") != nullptr;
    setenv("TEMP", dir.path().c_str(), 1);
    EXPECT_EQ(tessaly::code4init(&c4, nullptr, 6500, 0, noWorkers), 0);
    c4.sortBufferSize = sortBufferSize;
    clearHook();
  }
  ~SortEngine() {
    if (c4.initDone) tessaly::code4initUndo(&c4);
    if (hadTemp_) {
      setenv("TEMP", previousTemp_.c_str(), 1);
    } else {
      unsetenv("TEMP");
    }
  }
  // Files in the temporary directory: named ones, and those open without a
  // name.
  int tempFiles() const {
    int n = static_cast<int>(testing_support::namelessFilesIn(dir.path()).size());
    if (DIR* d = opendir(dir.path().c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) n++;
      }
      closedir(d);
    }
    return n;
  }
  ScratchDir dir;
  tessaly::Code4 c4{};

 private:
  std::string previousTemp_;
  bool hadTemp_ = false;
};

using Entry = std::pair<std::string, long>;

std::vector<Entry> randomEntries(int keyLen, int count, unsigned seed) {
  std::mt19937 gen(seed);
  // Few distinct leading bytes, so equal keys and long common prefixes occur;
  // long keys also differ in their last byte, beyond the first sixteen.
  std::uniform_int_distribution<int> byte(0, 3);
  std::vector<Entry> entries;
  for (int i = 0; i < count; i++) {
    std::string key(static_cast<std::size_t>(keyLen), '\0');
    for (int k = 0; k < keyLen && k < 6; k++) key[static_cast<std::size_t>(k)] = static_cast<char>(0xFD + byte(gen));
    if (keyLen > 16) key.back() = static_cast<char>(0xFD + byte(gen));
    entries.emplace_back(key, i + 1);
  }
  std::shuffle(entries.begin(), entries.end(), gen);
  return entries;
}

// Puts the entries (with their record number as 4 information bytes), reads
// everything back; returns the result code that ended the output.
int sortAll(tessaly::Sort4& sort, tessaly::Code4& c4, int keyLen, const std::vector<Entry>& in, std::vector<Entry>& out,
            long* spools = nullptr, tessaly::Helper4* helper = nullptr, bool ahead = false) {
  int rc = tessaly::sort4init(&sort, &c4, keyLen, 4);
  if (rc != 0) return rc;
  sort.helper = helper;
  for (const Entry& e : in) {
    const auto info = static_cast<std::int32_t>(e.second * 3);
    rc = tessaly::sort4put(&sort, e.second, e.first.data(), &info);
    if (rc != 0) return rc;
  }
  rc = tessaly::sort4getInit(&sort);
  if (rc != 0) return rc;
  if (ahead) {
    rc = tessaly::sort4mergeAhead(&sort);
    if (rc != 0) return rc;
    EXPECT_EQ(sort.mergePosted, sort.spoolCount > 0 ? 1 : 0);
  }
  if (spools != nullptr) *spools = sort.spoolCount;
  for (;;) {
    long r = 0;
    const char* key = nullptr;
    const char* info = nullptr;
    rc = tessaly::sort4get(&sort, &r, &key, &info);
    if (rc != 0) return rc;
    std::int32_t i = 0;
    std::memcpy(&i, info, sizeof i);
    EXPECT_EQ(i, r * 3);
    out.emplace_back(std::string(key, static_cast<std::size_t>(keyLen)), r);
  }
}

TEST(Sort, OrdersByKeyThenRecordNumberInMemoryAndThroughSpools) {
  struct Case {
    int keyLen;
    int count;
    int sortBufferSize;
    int noWorkers;
    bool spooled;
    bool helped = false;  // a helper thread sorts the full runs
    bool ahead = false;   // and merges every entry ahead
  } cases[] = {
      {10, 2000, 61440, 1, false},  // fits in memory: no file at all
      {1, 5000, 64, 1, true},       // 16-entry runs: hundreds of spools
      {4, 30000, 61440, 0, true},   // default memory, a couple of spools, workers on
      {10, 3000, 16, 1, true},      // runs of 4 entries, one entry per unit
      {17, 4000, 256, 1, true},     // keys that may differ only in their last byte
      {240, 3000, 4096, 0, true},   // the longest key of a 512-byte block
      {1000, 500, 512, 1, true},    // keys of large blocks
      {3, 70000, 1 << 20, 1, false},  // more entries in memory than the sort takes key slots for
      {4, 30000, 20000, 0, true, true},   // 5000-entry runs sorted by the helper, the last one not
      {4, 60000, 20000, 0, true, true},   // twelve helped spools, merged from buffers in the run's memory and the units
      {24, 20000, 40000, 0, true, true},  // helped runs whose keys differ past the first sixteen
      {8, 9000, 61440, 0, false, true},   // one run: sorted in memory, never handed over
      {4, 60000, 20000, 0, true, true, true},   // merged on the helper, read back as one spool
      {24, 20000, 40000, 0, true, true, true},  // the same with keys longer than the first sixteen bytes
      {1, 5000, 64, 0, true, true, true},       // hundreds of spools merged on the helper
      {8, 9000, 61440, 0, false, true, true},   // in memory: nothing to merge ahead
  };
  for (const Case& c : cases) {
    SortEngine engine(c.noWorkers, c.sortBufferSize);
    const std::vector<Entry> in = randomEntries(c.keyLen, c.count, static_cast<unsigned>(c.count + c.keyLen));
    std::vector<Entry> expected = in;
    std::sort(expected.begin(), expected.end());
    tessaly::Sort4 sort{};
    std::vector<Entry> out;
    long spools = -1;
    tessaly::Helper4* helper = c.helped ? tessaly::helper4start() : nullptr;
    ASSERT_EQ(helper != nullptr, c.helped);
    EXPECT_EQ(sortAll(sort, engine.c4, c.keyLen, in, out, &spools, helper, c.ahead), tessaly::r4done) << c.keyLen;
    tessaly::helper4stop(helper);
    EXPECT_EQ(spools > 0, c.spooled) << c.keyLen << " " << spools;
    EXPECT_TRUE(out == expected) << "key length " << c.keyLen << ", " << c.count << " entries";
    EXPECT_EQ(engine.tempFiles(), 0);
    EXPECT_TRUE(hookLines().empty());
  }
}

// Inputs already in order, in reverse order, and rising then falling put
// nearly every entry on one side of each partition; the sort must still
// give the order (here through helped spools and in memory alike).
TEST(Sort, PresortedInputsComeOutInOrder) {
  enum Shape { ascending, descending, organPipe };
  for (const bool helped : {false, true}) {
    for (const Shape shape : {ascending, descending, organPipe}) {
      SortEngine engine(helped ? 0 : 1, helped ? 40000 : 1 << 20);
      std::vector<Entry> in = randomEntries(20, 12000, 7);
      std::sort(in.begin(), in.end());
      if (shape == descending) std::reverse(in.begin(), in.end());
      if (shape == organPipe) std::reverse(in.begin() + static_cast<long>(in.size() / 2), in.end());
      std::vector<Entry> expected = in;
      std::sort(expected.begin(), expected.end());
      tessaly::Sort4 sort{};
      std::vector<Entry> out;
      tessaly::Helper4* helper = helped ? tessaly::helper4start() : nullptr;
      EXPECT_EQ(sortAll(sort, engine.c4, 20, in, out, nullptr, helper), tessaly::r4done);
      tessaly::helper4stop(helper);
      EXPECT_TRUE(out == expected) << "shape " << shape << (helped ? ", helped" : "");
    }
  }
}

TEST(Sort, SmallRunsFormTheExpectedSpoolsAndEqualKeysComeByRecordNumber) {
  SortEngine engine(1, 16);  // 4 slots: runs of 4 entries
  tessaly::Sort4 sort{};
  ASSERT_EQ(tessaly::sort4init(&sort, &engine.c4, 2, 0), 0);
  const long records[] = {7, 3, 5, 10, 1, 9, 2, 8, 6, 4};
  for (long r : records) ASSERT_EQ(tessaly::sort4put(&sort, r, r % 2 ? "AA" : "AB", nullptr), 0);
  EXPECT_EQ(engine.tempFiles(), 1);
  ASSERT_EQ(tessaly::sort4getInit(&sort), 0);
  EXPECT_EQ(sort.spoolCount, 3);
  std::vector<long> order;
  long r = 0;
  const char* key = nullptr;
  int rc;
  while ((rc = tessaly::sort4get(&sort, &r, &key, nullptr)) == 0) order.push_back(r);
  EXPECT_EQ(rc, tessaly::r4done);
  EXPECT_EQ(order, (std::vector<long>{1, 3, 5, 7, 9, 2, 4, 6, 8, 10}));
  EXPECT_EQ(engine.tempFiles(), 0);

  // Past the end it stays done; the same structure starts afresh.
  EXPECT_EQ(tessaly::sort4get(&sort, &r, &key, nullptr), tessaly::r4done);
  ASSERT_EQ(tessaly::sort4init(&sort, &engine.c4, 2, 0), 0);
  ASSERT_EQ(tessaly::sort4getInit(&sort), 0);
  EXPECT_EQ(tessaly::sort4get(&sort, &r, &key, nullptr), tessaly::r4done);
}

// More spools than the pool's entries: the merge needs more units. When
// one cannot be had, smaller units are tried (the pool built again with
// half the entries each) and the merge comes out whole; only when not even
// a unit of one entry can be had does it end out of memory.
TEST(Sort, MergeShortOfMemoryTakesSmallerUnits) {
  // 64-byte units of 9 six-byte entries, 16 slots: 640 entries make 40
  // runs, and the two units the runs used give 18 entries of buffer.
  std::vector<Entry> in = randomEntries(2, 640, 8);
  struct Case {
    bool lasting;  // every allocation from the first fails, or only it
    int code;
  } cases[] = {{false, 0}, {true, tessaly::e4memory}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lasting ? "no memory at all" : "no unit of the first size");
    SortEngine engine(1, 64);
    // Spools reach the disk while entries are put, so that the requests
    // that carry the writes are there before the merge asks for memory.
    engine.c4.sortFileBufferSize = 512;
    tessaly::Sort4 sort{};
    ASSERT_EQ(tessaly::sort4init(&sort, &engine.c4, 2, 0), 0);
    for (const Entry& e : in) ASSERT_EQ(tessaly::sort4put(&sort, e.second, e.first.data(), nullptr), 0);
    int rc;
    {
      testing_support::FaultInjection faults({FaultOp::allocation});
      if (c.lasting) {
        faults.failFrom(1);
      } else {
        faults.failAt(1);
      }
      rc = tessaly::sort4getInit(&sort);
      EXPECT_TRUE(faults.fired());
    }
    EXPECT_EQ(sort.spoolCount, c.lasting ? 0 : 40);
    ASSERT_EQ(rc, c.code);
    if (c.lasting) {
      ASSERT_FALSE(hookLines().empty());
      EXPECT_EQ(hookLines()[0].extended, 90184);
      EXPECT_EQ(engine.tempFiles(), 0);
      engine.c4.currentError = 0;
      continue;
    }
    std::vector<Entry> out;
    long r = 0;
    const char* key = nullptr;
    while ((rc = tessaly::sort4get(&sort, &r, &key, nullptr)) == 0) out.emplace_back(std::string(key, 2), r);
    EXPECT_EQ(rc, tessaly::r4done);
    std::sort(in.begin(), in.end());
    EXPECT_EQ(out, in);
    EXPECT_EQ(engine.tempFiles(), 0);
  }
}

TEST(Sort, RefusesABadRecordNumberAndFreesWhatItHolds) {
  SortEngine engine(1, 16);
  tessaly::Sort4 sort{};
  ASSERT_EQ(tessaly::sort4init(&sort, &engine.c4, 2, 0), 0);
  for (long r = 1; r <= 9; r++) ASSERT_EQ(tessaly::sort4put(&sort, r, "XY", nullptr), 0);
  EXPECT_EQ(tessaly::sort4put(&sort, -1, "XY", nullptr), tessaly::e4parm);
  ASSERT_FALSE(hookLines().empty());
  EXPECT_EQ(hookLines()[0].extended, 90181);
  engine.c4.currentError = 0;
  EXPECT_EQ(tessaly::sort4put(&sort, 1, nullptr, nullptr), tessaly::e4parm);
  engine.c4.currentError = 0;
  tessaly::sort4free(&sort);
  EXPECT_EQ(engine.tempFiles(), 0);
}

// With a helper sorting the runs, a spool write that fails ends the sort
// with the error, and a sort freed while a run is still with the helper
// waits for it; either way the file is gone. The disk is slow, so that the
// worker is often still writing a half of the spool buffer when the sort
// is freed after a single failed write (FreedWhileTheWorkerWritesASpool
// makes sure of that case).
TEST(Sort, HelpedRunsEndCleanlyOnFailure) {
  const std::vector<Entry> in = randomEntries(8, 30000, 4);
  for (const bool once : {false, true}) {
    for (const long k : {1L, 2L, 5L, 13L}) {
      SCOPED_TRACE(std::string(once ? "write " : "writes from ") + std::to_string(k) + " failing");
      SortEngine engine(0, 20000);  // 5000-entry runs
      tessaly::Helper4* helper = tessaly::helper4start();
      ASSERT_NE(helper, nullptr);
      tessaly::Sort4 sort{};
      ASSERT_EQ(tessaly::sort4init(&sort, &engine.c4, 8, 0), 0);
      sort.helper = helper;
      int rc = 0;
      {
        testing_support::FaultInjection faults({tessaly::os::FaultOp::write});
        faults.before([](tessaly::os::FaultOp, long) { tessaly::os::sleepMs(2); });
        if (once) {
          faults.failAt(k);
        } else {
          faults.failFrom(k);
        }
        for (const Entry& e : in) {
          rc = tessaly::sort4put(&sort, e.second, e.first.data(), nullptr);
          if (rc != 0) break;
        }
        if (rc == 0) rc = tessaly::sort4getInit(&sort);
        long r = 0;
        const char* key = nullptr;
        while (rc == 0) rc = tessaly::sort4get(&sort, &r, &key, nullptr);
        EXPECT_TRUE(faults.fired());
        EXPECT_LT(rc, 0);
        tessaly::sort4free(&sort);
      }
      tessaly::helper4stop(helper);
      EXPECT_EQ(engine.tempFiles(), 0);
      engine.c4.currentError = 0;
    }
  }

  SortEngine engine(0, 20000);
  tessaly::Helper4* helper = tessaly::helper4start();
  ASSERT_NE(helper, nullptr);
  tessaly::Sort4 sort{};
  ASSERT_EQ(tessaly::sort4init(&sort, &engine.c4, 8, 0), 0);
  sort.helper = helper;
  for (int i = 0; i < 5001; i++) ASSERT_EQ(tessaly::sort4put(&sort, in[i].second, in[i].first.data(), nullptr), 0);
  ASSERT_EQ(sort.runPosted, 1);
  EXPECT_EQ(tessaly::sort4put(&sort, -1, in[0].first.data(), nullptr), tessaly::e4parm);
  tessaly::sort4free(&sort);
  tessaly::helper4stop(helper);
  EXPECT_EQ(engine.tempFiles(), 0);
  engine.c4.currentError = 0;
}

// A sort freed while the write-behind worker is still writing a half of
// its spool buffer: the close waits for that write before the buffer is
// freed and the file removed. The worker's write is held until the free
// has begun, and must have been let go before the free returns.
TEST(Sort, FreedWhileTheWorkerWritesASpool) {
  const std::vector<Entry> in = randomEntries(8, 5001, 5);
  SortEngine engine(0, 20000);  // 5000-entry runs: a spool of 60000 bytes
  // Halves of 32256, the largest: the first goes to the worker and the rest
  // of the spool fits the second, so the writer never waits for or takes
  // back the first.
  engine.c4.sortFileBufferSize = 64512;
  tessaly::Sort4 sort{};
  ASSERT_EQ(tessaly::sort4init(&sort, &engine.c4, 8, 0), 0);
  const std::thread::id application = std::this_thread::get_id();
  std::atomic<bool> entered{false}, freeing{false}, released{false}, letGo{false};
  {
    testing_support::FaultInjection faults({FaultOp::write});
    faults.before([&](FaultOp, long) {
      if (std::this_thread::get_id() == application || entered.exchange(true)) return;
      while (!released.load()) std::this_thread::yield();
      letGo = true;
    });
    for (const Entry& e : in) ASSERT_EQ(tessaly::sort4put(&sort, e.second, e.first.data(), nullptr), 0);
    ASSERT_EQ(sort.spoolCount, 1);
    while (!entered.load()) std::this_thread::yield();  // the worker is in the write
    std::thread releaser([&] {
      while (!freeing.load()) std::this_thread::yield();
      // Mostly lets the free reach its wait first; either way the free
      // began while the write was held.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      released = true;
    });
    freeing = true;
    EXPECT_EQ(tessaly::sort4free(&sort), 0);
    EXPECT_TRUE(letGo.load()) << "the free did not wait for the worker's write";
    released = true;
    releaser.join();
  }
  EXPECT_EQ(engine.tempFiles(), 0);
  EXPECT_TRUE(hookLines().empty());
}

// A merge on the helper that meets a failed read or write, or a spool cut
// short, ends the output with the error on the program's thread; a sort
// given up while the helper merges waits for it. The file is gone each time.
TEST(Sort, MergeAheadEndsCleanlyOnFailure) {
  const std::vector<Entry> in = randomEntries(8, 30000, 6);
  enum Stop { readFails, writeFails, cutShort, givenUp };
  struct Case {
    Stop stop;
    long k;  // the failing operation, counted from the merge's start
    int code;
  } cases[] = {{readFails, 1, tessaly::e4read},  {readFails, 9, tessaly::e4read},  {writeFails, 1, tessaly::e4write},
               {writeFails, 3, tessaly::e4write}, {cutShort, 0, tessaly::e4read}, {givenUp, 0, 0}};
  for (const Case& c : cases) {
    SortEngine engine(0, 4000);  // 1000-entry runs: 30 spools
    tessaly::Helper4* helper = tessaly::helper4start();
    ASSERT_NE(helper, nullptr);
    tessaly::Sort4 sort{};
    ASSERT_EQ(tessaly::sort4init(&sort, &engine.c4, 8, 0), 0);
    sort.helper = helper;
    for (const Entry& e : in) ASSERT_EQ(tessaly::sort4put(&sort, e.second, e.first.data(), nullptr), 0);
    ASSERT_EQ(tessaly::sort4getInit(&sort), 0);
    if (c.stop == cutShort) {
      // The spool has no name: it is reached through its descriptor.
      const std::string name = "/proc/self/fd/" + std::to_string(sort.file.handle);
      std::string bytes = testing_support::readFile(name);
      bytes.resize(bytes.size() - 5);
      testing_support::writeFile(name, bytes);
    }
    int rc = 0;
    long returned = 0;
    {
      testing_support::FaultInjection faults({c.stop == writeFails ? FaultOp::write : FaultOp::read});
      if (c.stop == readFails || c.stop == writeFails) faults.failFrom(c.k);
      ASSERT_EQ(tessaly::sort4mergeAhead(&sort), 0);
      ASSERT_EQ(sort.mergePosted, 1);
      if (c.stop == givenUp) {
        tessaly::sort4free(&sort);
      } else {
        long r = 0;
        const char* key = nullptr;
        while ((rc = tessaly::sort4get(&sort, &r, &key, nullptr)) == 0) returned++;
      }
      if (c.stop == readFails || c.stop == writeFails) {
        EXPECT_TRUE(faults.fired()) << c.stop << " " << c.k;
      }
    }
    if (c.stop != givenUp) {
      EXPECT_EQ(rc, c.code) << c.stop << " " << c.k;
      ASSERT_FALSE(hookLines().empty());
      EXPECT_EQ(hookLines()[0].code, c.code);
      EXPECT_LT(returned, 30000);
    }
    tessaly::sort4free(&sort);
    tessaly::helper4stop(helper);
    EXPECT_EQ(engine.tempFiles(), 0) << c.stop << " " << c.k;
    engine.c4.currentError = 0;
  }
}

// Spools whose file is cut short or whose bytes are disturbed after writing
// end the sort with -70, and the spool file is gone. The swaps are caught by
// the key bytes alone: past the first sixteen for the long keys, whose
// record numbers fall as their keys rise.
TEST(Sort, DamagedSpoolsEndTheSortWithAReadError) {
  enum Damage { cutByPart, cutByEntries, swapped };
  for (const int keyLen : {6, 24}) {
    std::vector<Entry> in = randomEntries(keyLen, 100, 9);
    if (keyLen > 16) {
      for (Entry& e : in) {
        e.first.assign(static_cast<std::size_t>(keyLen), 'K');
        e.first[20] = static_cast<char>(200 - e.second);
      }
    }
    for (Damage damage : {cutByPart, cutByEntries, swapped}) {
      SortEngine engine(1, 64);  // 16-entry runs
      tessaly::Sort4 sort{};
      ASSERT_EQ(tessaly::sort4init(&sort, &engine.c4, keyLen, 0), 0);
      for (const Entry& e : in) ASSERT_EQ(tessaly::sort4put(&sort, e.second, e.first.data(), nullptr), 0);
      ASSERT_EQ(tessaly::sort4getInit(&sort), 0);
      const int entryLen = keyLen + 4;
      // The spool has no name: it is reached through its descriptor.
      const std::string name = "/proc/self/fd/" + std::to_string(sort.file.handle);
      std::string bytes = testing_support::readFile(name);
      ASSERT_EQ(bytes.size(), 100u * static_cast<std::size_t>(entryLen));
      if (damage == cutByPart) bytes.resize(bytes.size() - 3);
      if (damage == cutByEntries) bytes.resize(bytes.size() - 2 * static_cast<std::size_t>(entryLen));
      if (damage == swapped) {
        // The last spool is read only by the first output: reverse two
        // entries in the middle of a run of the first spool instead.
        std::swap_ranges(bytes.begin() + 8 * entryLen, bytes.begin() + 9 * entryLen, bytes.begin() + 12 * entryLen);
      }
      testing_support::writeFile(name, bytes);
      clearHook();
      int rc = 0;
      long r = 0;
      const char* key = nullptr;
      long returned = 0;
      while ((rc = tessaly::sort4get(&sort, &r, &key, nullptr)) == 0) returned++;
      EXPECT_EQ(rc, tessaly::e4read) << keyLen << " " << damage;
      ASSERT_FALSE(hookLines().empty());
      EXPECT_EQ(hookLines()[0].code, tessaly::e4read);
      EXPECT_EQ(hookLines()[0].extended, 90190);
      EXPECT_LT(returned, 100);
      EXPECT_EQ(engine.tempFiles(), 0);
      engine.c4.currentError = 0;
    }
  }
}

}  // namespace
