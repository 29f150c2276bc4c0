// Background workers: queued writes and read-aheads against reads, writes,
// length changes, closes and teardown.
//
// Queued requests are kept queued where a test needs it by holding a worker
// on a file of its own: the write-behind worker inside the completion of a
// write, the read-ahead worker on that file's guard. Everything queued
// after that waits until the hold is released.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>

#include "context/atomic4.h"
#include "context/code4.h"
#include "context/error4.h"
#include "file/file4.h"
#include "file/worker4.h"
#include "platform/platform.h"
#include "engine_fixture.h"
#include "support/fault_injection.h"
#include "support/support.h"

namespace {

using testing_support::readFile;
using testing_support::ScratchDir;
using testing_support::writeFile;

using file_tests::Engine;
using file_tests::pattern;
using file_tests::withoutWorkers;
using file_tests::withWorkers;

// `model` with `bytes` written at `position`, growing with zeros as a file does.
void apply(std::string& model, std::size_t position, const std::string& bytes) {
  if (model.size() < position + bytes.size()) model.resize(position + bytes.size(), '\0');
  model.replace(position, bytes.size(), bytes);
}

// What a completion routine saw.
struct Seen {
  std::atomic<int> calls{0};
  std::atomic<int> result{-1};
  std::atomic<int> state{0};
};

void sawWrite(tessaly::WriteBehindRequest* r) {
  auto* seen = static_cast<Seen*>(r->completionData);
  seen->result = r->result;
  seen->state = tessaly::loadAcquire(r->state);
  seen->calls++;
}

void sawRead(tessaly::ReadAheadRequest* r) {
  auto* seen = static_cast<Seen*>(r->completionData);
  seen->result = r->result;
  seen->state = tessaly::loadAcquire(r->state);
  seen->calls++;
}

void waitForCall(const Seen& seen) {
  while (seen.calls.load() == 0) std::this_thread::yield();
}

// Holds the write-behind worker inside the completion of a write to a file
// of its own until release(), or, with untilStop, until a stop is asked.
class WriteBehindHold {
 public:
  WriteBehindHold(tessaly::Code4* c4, const std::string& path, bool untilStop = false)
      : c4_(c4), untilStop_(untilStop) {
    EXPECT_EQ(tessaly::file4create(&file_, c4, path.c_str(), 1), 0);
    const int rc = tessaly::file4writeDelay(&file_, 0, "h", 1, &WriteBehindHold::hold, this);
    EXPECT_EQ(rc, tessaly::r4delay);
    while (rc == tessaly::r4delay && !entered_.load()) std::this_thread::yield();
  }
  ~WriteBehindHold() {
    release();
    tessaly::file4close(&file_);
  }
  void release() { released_ = true; }

 private:
  static void hold(tessaly::WriteBehindRequest* r) {
    auto* self = static_cast<WriteBehindHold*>(r->completionData);
    self->entered_ = true;
    while (!self->released_.load()) {
      if (self->untilStop_ && tessaly::loadAcquire(tessaly::worker4writeBehind(self->c4_)->stopRequest) != 0) break;
      std::this_thread::yield();
    }
  }
  tessaly::Code4* c4_;
  bool untilStop_;
  tessaly::File4 file_{};
  std::atomic<bool> entered_{false};
  std::atomic<bool> released_{false};
};

// Holds the read-ahead worker on the guard of a file of its own, in the
// middle of reading it, until release().
class ReadAheadHold {
 public:
  ReadAheadHold(tessaly::Code4* c4, const std::string& path) : c4_(c4) {
    if (tessaly::file4create(&file_, c4, path.c_str(), 1) != 0) {
      ADD_FAILURE() << "cannot create " << path;
      return;
    }
    tessaly::os::criticalEnter(file_.guard);
    held_ = true;
    EXPECT_EQ(tessaly::file4readAheadQueue(&file_, 0, &byte_, 1, nullptr, nullptr), 0);
    while (state() != tessaly::request4busy) std::this_thread::yield();
  }
  ~ReadAheadHold() {
    release();
    tessaly::file4close(&file_);
  }
  void release() {
    if (held_) tessaly::os::criticalLeave(file_.guard);
    held_ = false;
  }

 private:
  int state() {
    tessaly::Worker4& w = *tessaly::worker4readAhead(c4_);
    tessaly::os::criticalEnter(w.critical);
    tessaly::Link4* link = tessaly::l4first(&file_.pendingReads);
    auto* request = tessaly::l4owner<tessaly::ReadAheadRequest>(link, offsetof(tessaly::ReadAheadRequest, fileLink));
    const int s = request == nullptr ? 0 : tessaly::loadAcquire(request->state);
    tessaly::os::criticalLeave(w.critical);
    return s;
  }
  tessaly::Code4* c4_;
  tessaly::File4 file_{};
  char byte_ = 0;
  bool held_ = false;
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::clearHook(); }

  // Creates `name` with `bytes` and opens it on `file`.
  std::string openWith(tessaly::Code4* c4, tessaly::File4* file, const std::string& name, const std::string& bytes) {
    const std::string path = dir.file(name);
    writeFile(path, bytes);
    EXPECT_EQ(tessaly::file4open(file, c4, path.c_str(), 1), 0);
    return path;
  }

  std::string readThrough(tessaly::File4* file, std::uint64_t position, std::uint32_t length) {
    std::string out(length, '?');
    out.resize(tessaly::file4read(file, position, out.data(), length));
    return out;
  }

  // A fresh file for each hold.
  std::string holdPath() { return dir.file("hold" + std::to_string(holds++)); }

  ScratchDir dir;
  int holds = 0;
};

TEST_F(WorkerTest, WithoutWorkersDelayedWritesHappenAtOnceAndNothingIsReadAhead) {
  Engine e(withoutWorkers);
  EXPECT_FALSE(tessaly::worker4running(tessaly::worker4writeBehind(&e.c4)));
  EXPECT_FALSE(tessaly::worker4running(tessaly::worker4readAhead(&e.c4)));
  tessaly::File4 f{};
  const std::string path = openWith(&e.c4, &f, "plain", pattern(100, 1));

  Seen written;
  const std::string bytes = pattern(30, 2);
  EXPECT_EQ(tessaly::file4writeDelay(&f, 40, bytes.data(), 30, sawWrite, &written), 0);
  EXPECT_EQ(written.calls.load(), 1);  // before returning
  EXPECT_EQ(written.result.load(), 0);
  std::string expected = pattern(100, 1);
  apply(expected, 40, bytes);
  EXPECT_EQ(readFile(path), expected);

  Seen ahead;
  char buffer[64];
  EXPECT_EQ(tessaly::file4readAheadQueue(&f, 0, buffer, sizeof buffer, sawRead, &ahead), 0);
  EXPECT_EQ(f.pendingReads.nLink, 0u);
  EXPECT_EQ(tessaly::file4close(&f), 0);
  EXPECT_EQ(ahead.calls.load(), 0);
  EXPECT_TRUE(testing_support::hookLines().empty());
}

TEST_F(WorkerTest, WorkersRunFromInitUntilTeardown) {
  Engine e(withWorkers);
  EXPECT_TRUE(tessaly::worker4running(tessaly::worker4writeBehind(&e.c4)));
  EXPECT_TRUE(tessaly::worker4running(tessaly::worker4readAhead(&e.c4)));
  EXPECT_EQ(e.undo(), 0);
  EXPECT_FALSE(tessaly::worker4running(tessaly::worker4writeBehind(&e.c4)));
  EXPECT_FALSE(tessaly::worker4running(tessaly::worker4readAhead(&e.c4)));
}

TEST_F(WorkerTest, ReadSeesQueuedWritesWhateverTheOverlap) {
  Engine e(withWorkers);
  tessaly::File4 f{};
  const std::string base = pattern(300, 1);
  const std::string path = openWith(&e.c4, &f, "data", base);
  WriteBehindHold hold(&e.c4, holdPath());

  // One queued write inside the file, one past its end (leaving a hole).
  const std::string inside(50, 'X'), beyond(20, 'Y');
  EXPECT_EQ(tessaly::file4writeDelay(&f, 100, inside.data(), 50, nullptr, nullptr), tessaly::r4delay);
  EXPECT_EQ(tessaly::file4writeDelay(&f, 320, beyond.data(), 20, nullptr, nullptr), tessaly::r4delay);
  std::string model = base;
  apply(model, 100, inside);
  apply(model, 320, beyond);

  struct Case {
    const char* shape;
    std::uint64_t position;
    std::uint32_t length;
  };
  const Case cases[] = {
      {"entirely before", 90, 5},       {"into the start", 90, 20},   {"inside", 110, 20},
      {"out of the end", 140, 20},      {"covering", 90, 80},         {"entirely after", 160, 10},
      {"everything", 0, 340},           {"across the end", 295, 30},  {"in the hole", 305, 10},
      {"past the queued end", 330, 50}, {"past everything", 400, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    const std::size_t from = std::min<std::size_t>(c.position, model.size());
    EXPECT_EQ(readThrough(&f, c.position, c.length), model.substr(from, c.length));
  }
  EXPECT_EQ(tessaly::file4len(&f), model.size());
  EXPECT_EQ(readFile(path), base);  // all of it came from the queue

  hold.release();
  EXPECT_EQ(tessaly::file4flush(&f), 0);
  EXPECT_EQ(readFile(path), model);
  EXPECT_EQ(tessaly::file4close(&f), 0);
}

TEST_F(WorkerTest, WriteOverAQueuedWriteSupersedesItOrWritesItFirst) {
  struct Case {
    const char* name;
    bool delayed;  // the second write is queued too, rather than made at once
    std::uint64_t position;
    std::uint32_t length;
  };
  const Case cases[] = {
      {"queued, covering", true, 40, 70},
      {"queued, partly", true, 80, 50},
      {"direct, covering", false, 50, 50},
      {"direct, partly", false, 30, 40},
  };
  const std::string base = pattern(200, 3);
  const std::string first(50, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(withWorkers);
    tessaly::File4 f{};
    const std::string path = openWith(&e.c4, &f, "data", base);
    WriteBehindHold hold(&e.c4, holdPath());

    Seen older, newer;
    EXPECT_EQ(tessaly::file4writeDelay(&f, 50, first.data(), 50, sawWrite, &older), tessaly::r4delay);
    const std::string second(c.length, 'b');
    if (c.delayed) {
      EXPECT_EQ(tessaly::file4writeDelay(&f, c.position, second.data(), c.length, sawWrite, &newer), tessaly::r4delay);
    } else {
      EXPECT_EQ(tessaly::file4write(&f, c.position, second.data(), c.length), 0);
    }
    // The older write was ended on the spot, while the worker is held.
    EXPECT_EQ(older.calls.load(), 1);
    EXPECT_EQ(older.result.load(), 0);

    const bool covers = c.position <= 50 && c.position + c.length >= 100;
    std::string disk = base;
    if (!covers) apply(disk, 50, first);  // reached the disk first
    if (!c.delayed) apply(disk, c.position, second);
    EXPECT_EQ(readFile(path), disk);

    std::string model = base;
    apply(model, 50, first);
    apply(model, c.position, second);
    EXPECT_EQ(readThrough(&f, 0, 200), model);
    hold.release();
    EXPECT_EQ(tessaly::file4flush(&f), 0);
    EXPECT_EQ(readFile(path), model);
    EXPECT_EQ(tessaly::file4close(&f), 0);
    if (c.delayed) {
      EXPECT_EQ(newer.calls.load(), 1);
    }
  }
}

TEST_F(WorkerTest, SettingTheLengthDropsOrShortensQueuedWrites) {
  struct Case {
    std::uint64_t newLength;
    bool firstDropped, secondDropped;  // ended at once, with result 0
  };
  // The queued writes cover [100, 150) and [300, 350) of a 400-byte file.
  const Case cases[] = {
      {360, false, false}, {320, false, false}, {120, false, true}, {100, false, true}, {40, true, true},
  };
  const std::string base = pattern(400, 4);
  const std::string first(50, 'p'), second(50, 'q');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newLength);
    Engine e(withWorkers);
    tessaly::File4 f{};
    const std::string path = openWith(&e.c4, &f, "data", base);
    WriteBehindHold hold(&e.c4, holdPath());
    Seen a, b;
    EXPECT_EQ(tessaly::file4writeDelay(&f, 100, first.data(), 50, sawWrite, &a), tessaly::r4delay);
    EXPECT_EQ(tessaly::file4writeDelay(&f, 300, second.data(), 50, sawWrite, &b), tessaly::r4delay);

    EXPECT_EQ(tessaly::file4lenSet(&f, c.newLength), 0);
    EXPECT_EQ(a.calls.load(), c.firstDropped ? 1 : 0);
    EXPECT_EQ(b.calls.load(), c.secondDropped ? 1 : 0);
    std::string model = base;
    apply(model, 100, first);
    apply(model, 300, second);
    model.resize(c.newLength);
    EXPECT_EQ(tessaly::file4len(&f), c.newLength);
    EXPECT_EQ(readThrough(&f, 0, 400), model);

    hold.release();
    EXPECT_EQ(tessaly::file4flush(&f), 0);
    EXPECT_EQ(readFile(path), model);
    EXPECT_EQ(tessaly::file4close(&f), 0);
    EXPECT_EQ(a.calls.load(), 1);
    EXPECT_EQ(b.calls.load(), 1);
    if (c.firstDropped) {
      EXPECT_EQ(a.result.load(), 0);
    }
    if (c.secondDropped) {
      EXPECT_EQ(b.result.load(), 0);
    }
  }
}

TEST_F(WorkerTest, CloseWritesQueuedWritesButDropsThoseOfATemporaryFile) {
  for (const bool temporary : {false, true}) {
    SCOPED_TRACE(temporary ? "temporary" : "kept");
    Engine e(withWorkers);
    const std::string path = dir.file(temporary ? "temp.tmp" : "kept.dat");
    tessaly::File4 f{};
    e.c4.createAsTemporary = temporary ? 1 : 0;
    ASSERT_EQ(tessaly::file4create(&f, &e.c4, path.c_str(), 1), 0);
    e.c4.createAsTemporary = 0;
    WriteBehindHold hold(&e.c4, holdPath());

    Seen seen[3];
    const std::string bytes = pattern(30, 5);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(tessaly::file4writeDelay(&f, 100 * static_cast<std::uint64_t>(i), bytes.data(), 30, sawWrite, &seen[i]),
                tessaly::r4delay);
    }
    EXPECT_EQ(tessaly::file4close(&f), 0);
    for (const Seen& s : seen) {
      EXPECT_EQ(s.calls.load(), 1);
      EXPECT_EQ(s.result.load(), 0);
    }
    if (temporary) {
      EXPECT_FALSE(testing_support::fileExists(path));
    } else {
      std::string model;
      for (std::size_t i = 0; i < 3; i++) apply(model, 100 * i, bytes);
      EXPECT_EQ(readFile(path), model);
    }
  }
}

TEST_F(WorkerTest, TeardownCarriesOutEveryQueuedWrite) {
  Engine e(withWorkers);
  tessaly::File4 f{};
  const std::string path = dir.file("drain");
  ASSERT_EQ(tessaly::file4create(&f, &e.c4, path.c_str(), 1), 0);
  std::atomic<int> completions{0};
  std::string model;
  {
    // The hold lets go only once the stop is asked, so that all the writes
    // below are still queued when the teardown begins.
    WriteBehindHold hold(&e.c4, holdPath(), true);
    const std::string bytes = pattern(5000, 6);
    auto count = [](tessaly::WriteBehindRequest* r) {
      static_cast<std::atomic<int>*>(r->completionData)->fetch_add(1);
    };
    for (std::size_t i = 0; i < 50; i++) {
      EXPECT_EQ(tessaly::file4writeDelay(&f, i * 100, bytes.data() + i * 100, 100, count, &completions),
                tessaly::r4delay);
    }
    model = bytes;
    EXPECT_EQ(completions.load(), 0);
    EXPECT_EQ(e.undo(), 0);
  }
  EXPECT_EQ(completions.load(), 50);
  EXPECT_EQ(readFile(path), model);
  tessaly::file4close(&f);
}

TEST_F(WorkerTest, ReadOrWriteOverAQueuedReadAheadFillsOrCancelsIt) {
  struct Case {
    const char* name;
    bool isWrite;
    std::uint64_t position;
    std::uint32_t length;
    int stateAtOnce;  // 0: still queued afterwards
  };
  // The read-ahead covers [2048, 3072).
  const Case cases[] = {
      {"write covering", true, 2000, 1100, tessaly::request4done},
      {"write partly", true, 3000, 100, tessaly::request4cancelled},
      {"read covering", false, 2000, 1100, tessaly::request4done},
      {"read partly", false, 3000, 100, 0},
  };
  const std::string base = pattern(8192, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(withWorkers);
    tessaly::File4 f{};
    openWith(&e.c4, &f, "data", base);
    ReadAheadHold hold(&e.c4, holdPath());
    Seen seen;
    std::string buffer(1024, '?');
    ASSERT_EQ(tessaly::file4readAheadQueue(&f, 2048, buffer.data(), 1024, sawRead, &seen), 0);

    std::string model = base;
    if (c.isWrite) {
      const std::string bytes = pattern(c.length, 8);
      EXPECT_EQ(tessaly::file4write(&f, c.position, bytes.data(), c.length), 0);
      apply(model, c.position, bytes);
    } else {
      EXPECT_EQ(readThrough(&f, c.position, c.length), base.substr(c.position, c.length));
    }
    if (c.stateAtOnce != 0) {
      EXPECT_EQ(seen.calls.load(), 1);
      EXPECT_EQ(seen.state.load(), c.stateAtOnce);
      EXPECT_EQ(seen.result.load(), 0);
      if (c.stateAtOnce == tessaly::request4done) {
        EXPECT_EQ(buffer, model.substr(2048, 1024));
      }
    } else {
      EXPECT_EQ(seen.calls.load(), 0);
      hold.release();
      waitForCall(seen);
      EXPECT_EQ(seen.state.load(), tessaly::request4done);
      EXPECT_EQ(seen.result.load(), 1024);
      EXPECT_EQ(buffer, base.substr(2048, 1024));
    }
    hold.release();
    EXPECT_EQ(tessaly::file4close(&f), 0);
    EXPECT_EQ(seen.calls.load(), 1);
  }
}

TEST_F(WorkerTest, ReadAheadOfBytesStillQueuedForWritingIsLeftToADirectRead) {
  Engine e(withWorkers);
  tessaly::File4 f{};
  const std::string base = pattern(4096, 9);
  openWith(&e.c4, &f, "data", base);
  WriteBehindHold hold(&e.c4, holdPath());
  const std::string bytes(100, 'w');
  EXPECT_EQ(tessaly::file4writeDelay(&f, 1000, bytes.data(), 100, nullptr, nullptr), tessaly::r4delay);

  Seen seen;
  std::string buffer(1024, '?');
  ASSERT_EQ(tessaly::file4readAheadQueue(&f, 1024, buffer.data(), 1024, sawRead, &seen), 0);
  EXPECT_EQ(seen.calls.load(), 1);
  EXPECT_EQ(seen.state.load(), tessaly::request4cancelled);
  std::string model = base;
  apply(model, 1000, bytes);
  EXPECT_EQ(readThrough(&f, 1024, 1024), model.substr(1024, 1024));
  hold.release();
  EXPECT_EQ(tessaly::file4close(&f), 0);
}

TEST_F(WorkerTest, CloseEndsQueuedReadAheadsSoNobodyWaitsForThem) {
  Engine e(withWorkers);
  tessaly::File4 f{};
  openWith(&e.c4, &f, "data", pattern(4096, 10));
  ReadAheadHold hold(&e.c4, holdPath());
  Seen seen;
  std::string buffer(1024, '?');
  ASSERT_EQ(tessaly::file4readAheadQueue(&f, 0, buffer.data(), 1024, sawRead, &seen), 0);
  EXPECT_EQ(tessaly::file4close(&f), 0);
  EXPECT_EQ(seen.calls.load(), 1);
  EXPECT_EQ(seen.state.load(), tessaly::request4cancelled);
}

// Drives one file through a random mix of operations, checking every read
// and, after each flush, the disk against a model; returns the final bytes.
std::string randomRun(int noWorkers, const std::string& path, unsigned seed) {
  Engine e(noWorkers);
  tessaly::File4 f{};
  EXPECT_EQ(tessaly::file4create(&f, &e.c4, path.c_str(), 1), 0);

  struct Delayed {
    std::string bytes;
    std::atomic<int> calls{0};
    std::atomic<int> result{0};
  };
  auto done = [](tessaly::WriteBehindRequest* r) {
    auto* d = static_cast<Delayed*>(r->completionData);
    d->result = r->result;
    d->calls++;
  };
  std::deque<Delayed> delayed;  // addresses stay put while it grows
  std::mt19937 rng(seed);
  std::string model;
  std::string failure;

  // Positions cluster on 512-byte slots so that writes often meet exactly,
  // cover one another or overlap in part.
  auto position = [&] {
    const std::uint64_t slot = rng() % 96 * 512;
    return rng() % 3 == 0 ? slot : slot + rng() % 700;
  };
  auto length = [&] { return rng() % 4 == 0 ? 512u : 1u + static_cast<std::uint32_t>(rng() % 2500); };

  for (int i = 0; i < 6000 && failure.empty(); i++) {
    const unsigned op = rng() % 100;  // flushes are rare: each one syncs the disk
    if (op < 35) {
      Delayed& d = delayed.emplace_back();
      const std::uint64_t at = position();
      d.bytes = pattern(length(), static_cast<int>(i));
      const auto n = static_cast<std::uint32_t>(d.bytes.size());
      const int rc = tessaly::file4writeDelay(&f, at, d.bytes.data(), n, done, &d);
      if (rc != (noWorkers ? 0 : tessaly::r4delay)) failure = "writeDelay returned " + std::to_string(rc);
      apply(model, at, d.bytes);
    } else if (op < 55) {
      const std::uint64_t at = position();
      const std::string bytes = pattern(length(), static_cast<int>(i) + 1);
      if (tessaly::file4write(&f, at, bytes.data(), static_cast<std::uint32_t>(bytes.size())) != 0) {
        failure = "write failed";
      }
      apply(model, at, bytes);
    } else if (op < 90) {
      const std::uint64_t at = position();
      const std::uint32_t want = length();
      std::string got(want, '?');
      got.resize(tessaly::file4read(&f, at, got.data(), want));
      const std::string expected = at >= model.size() ? std::string() : model.substr(at, want);
      const std::uint64_t len = tessaly::file4len(&f);
      if (got != expected) {
        failure = "operation " + std::to_string(i) + ": read at " + std::to_string(at) + " of " + std::to_string(want);
      } else if (len != model.size()) {
        failure = "operation " + std::to_string(i) + ": length " + std::to_string(len) + " for " +
                  std::to_string(model.size());
      }
    } else if (op < 99) {
      const std::uint64_t newLength = rng() % 52000;
      if (tessaly::file4lenSet(&f, newLength) != 0) failure = "lenSet failed";
      model.resize(newLength, '\0');
    } else {
      if (tessaly::file4flush(&f) != 0) failure = "flush failed";
      if (readFile(path) != model) failure = "operation " + std::to_string(i) + ": disk after flush";
    }
  }
  EXPECT_EQ(failure, "");
  EXPECT_EQ(tessaly::file4close(&f), 0);
  for (const Delayed& d : delayed) {
    EXPECT_EQ(d.calls.load(), 1);
    EXPECT_EQ(d.result.load(), 0);
  }
  const std::string bytes = readFile(path);
  EXPECT_TRUE(bytes == model) << "the file differs from the model";
  EXPECT_EQ(e.undo(), 0);
  return bytes;
}

// While it lives, the thread that makes every fifth read, write, length
// change or flush (a worker or the application) is put to sleep for a
// moment just before it, so that the workers and the application meet at
// odd points of one another's work, whatever else the machine runs.
class Descheduler {
 public:
  Descheduler() {
    faults_.before([](testing_support::FaultOp, long k) {
      if (k % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 + k % 7 * 20));
    });
  }

 private:
  testing_support::FaultInjection faults_{testing_support::FaultOp::read, testing_support::FaultOp::write,
                                          testing_support::FaultOp::truncate, testing_support::FaultOp::flush};
};

// How many seeds a model run takes: a few in the test command, many under
// TESSALY_SWEEP=full (scripts/sweep.sh).
unsigned modelSeeds() {
  const char* sweep = std::getenv("TESSALY_SWEEP");
  if (sweep != nullptr && std::string(sweep) == "full") return 200;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return 3;
#else
  return 6;
#endif
}

TEST_F(WorkerTest, RandomOperationsMatchAModelWithAndWithoutWorkers) {
  Descheduler odd;
  for (unsigned seed = 1; seed <= modelSeeds(); seed++) {
    SCOPED_TRACE(seed);
    const std::string with = randomRun(withWorkers, dir.file("with" + std::to_string(seed)), seed);
    const std::string without = randomRun(withoutWorkers, dir.file("without" + std::to_string(seed)), seed);
    EXPECT_TRUE(with == without) << "the runs with and without workers differ";
    if (HasFailure()) break;
  }
  EXPECT_TRUE(testing_support::hookLines().empty());
}

// The worker writes without the file's guard, so a queued write beyond the
// end of the disk may land between a read's disk transfer and its look at
// the queue. A read of bytes between the disk's end and that write must
// still see them as the zeros they are.
TEST_F(WorkerTest, WriteLandingDuringAReadBeforeItStillCountsAsExtendingTheFile) {
  Engine e(withWorkers);
  tessaly::File4 f{};
  openWith(&e.c4, &f, "data", pattern(1000, 4));
  std::atomic<bool> inWrite{false};
  std::atomic<bool> letWrite{false};
  Seen seen;
  testing_support::FaultInjection faults({testing_support::FaultOp::write});
  faults.onlyHandle(f.handle);
  // The worker stops just before its write reaches the disk...
  faults.before([&](testing_support::FaultOp, long) {
    inWrite = true;
    while (!letWrite.load()) std::this_thread::yield();
  });
  // ...and makes it, to the end, right after the read's disk transfer.
  faults.afterRead([&] {
    if (!inWrite.load() || letWrite.load()) return;
    letWrite = true;
    waitForCall(seen);
  });
  const std::string queued = pattern(100, 5);
  ASSERT_EQ(tessaly::file4writeDelay(&f, 3000, queued.data(), 100, sawWrite, &seen), tessaly::r4delay);
  while (!inWrite.load()) std::this_thread::yield();

  std::string got(200, '?');
  got.resize(tessaly::file4read(&f, 900, got.data(), 200));
  EXPECT_EQ(got, pattern(1000, 4).substr(900) + std::string(100, '\0'));
  EXPECT_TRUE(letWrite.load()) << "the interleaving was not reached";
  EXPECT_EQ(seen.result.load(), 0);
  EXPECT_EQ(tessaly::file4close(&f), 0);
}

// A write the worker makes fails: the request carries the failure, the
// worker reports nothing, and the application reports it once on its own
// thread when it settles the file's writes.
TEST_F(WorkerTest, FailedQueuedWriteIsReportedByTheApplicationThread) {
  Engine e(withWorkers);
  tessaly::File4 f{};
  const std::string path = openWith(&e.c4, &f, "data", pattern(100, 6));
  Seen seen;
  {
    testing_support::FaultInjection faults({testing_support::FaultOp::write});
    faults.onlyHandle(f.handle);
    faults.failAt(1);
    ASSERT_EQ(tessaly::file4writeDelay(&f, 0, "changed", 7, sawWrite, &seen), tessaly::r4delay);
    waitForCall(seen);
    EXPECT_EQ(seen.result.load(), tessaly::e4write);
    EXPECT_TRUE(testing_support::hookLines().empty());
    EXPECT_EQ(e.c4.currentError, 0);
  }
  EXPECT_LT(tessaly::file4flush(&f), 0);
  const auto lines = testing_support::hookLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].code, tessaly::e4write);
  EXPECT_EQ(lines[0].extended, 90075);
  EXPECT_EQ(lines[0].desc1, path);
  e.c4.currentError = 0;
  EXPECT_EQ(tessaly::file4flush(&f), 0);  // reported once
  EXPECT_EQ(tessaly::file4close(&f), 0);
  EXPECT_EQ(readFile(path), pattern(100, 6));
}

}  // namespace
