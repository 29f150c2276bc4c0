// Block cache: sizing, the File4 paths it serves, held writes and a
// randomized model of several files under constant replacement.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "context/code4.h"
#include "context/error4.h"
#include "file/cache4.h"
#include "file/file4.h"
#include "file/worker4.h"
#include "platform/platform.h"
#include "engine_fixture.h"
#include "support/fault_injection.h"
#include "support/support.h"

namespace {

using file_tests::Engine;
using file_tests::pattern;
using file_tests::withoutWorkers;
using file_tests::withWorkers;
using testing_support::readFile;
using testing_support::ScratchDir;
using testing_support::writeFile;
using namespace tessaly;

void apply(std::string& model, std::size_t position, const std::string& bytes) {
  if (model.size() < position + bytes.size()) model.resize(position + bytes.size(), '\0');
  model.replace(position, bytes.size(), bytes);
}

// Where two byte strings first differ, for short failure messages.
std::string firstDifference(const std::string& got, const std::string& want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  if (got == want) return "";
  return "differ at " + std::to_string(i) + " (sizes " + std::to_string(got.size()) + ", " +
         std::to_string(want.size()) + ")";
}

// Opens `path` with the given share mode and registers it with the cache.
void openCached(Engine& e, File4* f, const std::string& path, int shareMode, int fileType) {
  e.c4.openShareMode = static_cast<char>(shareMode);
  ASSERT_EQ(file4open(f, &e.c4, path.c_str(), 1), 0);
  ASSERT_EQ(file4optimize(f, 1, fileType, 0, nullptr), 0);
}

TEST(Cache4Sizing, TableOfSettings) {
  struct Case {
    int blockSize, seqBuffer, memSize;
    std::uint32_t wantBlock, wantBuffer;
    int wantBlocks;
    std::uint32_t wantHash, wantStep;
  };
  const Case cases[] = {
      {1024, 32768, 327680, 1024, 32768, 192, 256, 2},  // the defaults
      {1000, 32768, 327680, 512, 32768, 384, 512, 3},   // rounded to the sector
      {256, 4096, 65536, 512, 4096, 96, 128, 2},        // raised to the sector
  };
  for (const Case& c : cases) {
    Engine e(withoutWorkers);
    e.c4.cacheBlockSize = c.blockSize;
    e.c4.seqBufferSize = c.seqBuffer;
    e.c4.cacheMemSize = c.memSize;
    ASSERT_EQ(code4optStart(&e.c4), 0);
    const Cache4Sizes s = cache4sizes(&e.c4);
    EXPECT_EQ(s.blockSize, c.wantBlock) << c.blockSize;
    EXPECT_EQ(s.bufferSize, c.wantBuffer) << c.blockSize;
    EXPECT_EQ(s.blockCount, c.wantBlocks) << c.blockSize;
    EXPECT_EQ(s.hashSize, c.wantHash) << c.blockSize;
    EXPECT_EQ(s.clockStep, c.wantStep) << c.blockSize;
    EXPECT_EQ(code4optSuspend(&e.c4), 0);
    EXPECT_EQ(cache4sizes(&e.c4).blockCount, 0);
  }
}

TEST(Cache4Sizing, TooLittleMemoryLeavesTheCacheStopped) {
  Engine e(withoutWorkers);
  e.c4.cacheMemSize = 100;
  EXPECT_EQ(code4optStart(&e.c4), -1);
  EXPECT_FALSE(code4cacheRuns(&e.c4));
  EXPECT_EQ(code4optStart(nullptr), e4parmNull);
  EXPECT_EQ(code4optSuspend(nullptr), e4parmNull);
}

TEST(Cache4, HeldWritesReachTheDiskOnlyAtFlushAndGapsAreZeros) {
  ScratchDir dir;
  const std::string path = dir.file("held.dat");
  const std::string start = pattern(4096, 1);
  writeFile(path, start);
  Engine e(withoutWorkers);
  ASSERT_EQ(code4optStart(&e.c4), 0);
  File4 f{};
  openCached(e, &f, path, 1, cache4data);
  ASSERT_TRUE(f.cached);
  ASSERT_TRUE(f.cacheWritesHeld);
  char first[16];
  ASSERT_EQ(file4read(&f, 0, first, 16), 16u);  // blocks now end at 4096

  ASSERT_EQ(file4write(&f, 5000, "0123456789", 10), 0);
  EXPECT_EQ(readFile(path), start);  // held
  EXPECT_EQ(file4len(&f), 5010u);
  std::string model = start;
  apply(model, 5000, "0123456789");
  std::string back(5010, 'x');
  ASSERT_EQ(file4read(&f, 0, back.data(), 6000), 5010u);
  EXPECT_EQ(back, model);

  ASSERT_EQ(file4flush(&f), 0);
  EXPECT_EQ(readFile(path), model);
  ASSERT_EQ(file4close(&f), 0);
}

// A partial write into a block the cache must read first, and a read of an
// uncached block, whose read fails: no block of unread bytes stays behind
// to be served or written back over the file later.
TEST(Cache4, AFailedFillLeavesNoBlockBehind) {
  for (bool writing : {true, false}) {
    SCOPED_TRACE(writing ? "write" : "read");
    ScratchDir dir;
    const std::string path = dir.file("fill.dat");
    const std::string start = pattern(8192, 3);
    writeFile(path, start);
    Engine e(withoutWorkers);
    ASSERT_EQ(code4optStart(&e.c4), 0);
    File4 f{};
    openCached(e, &f, path, 1, cache4index);
    ASSERT_TRUE(f.cached);
    {
      testing_support::FaultInjection faults({testing_support::FaultOp::read});
      faults.failAt(1);
      char bytes[8] = {};
      if (writing) {
        EXPECT_NE(file4write(&f, 100, "abcdefgh", 8), 0);
      } else {
        EXPECT_NE(file4read(&f, 100, bytes, 8), 8u);
      }
      EXPECT_TRUE(faults.fired());
    }
    e.c4.currentError = 0;
    testing_support::clearHook();
    // Another partial write into the same block reads the block afresh.
    ASSERT_EQ(file4write(&f, 200, "12345678", 8), 0);
    std::string model = start;
    apply(model, 200, "12345678");
    std::string back(64, 'x');
    ASSERT_EQ(file4read(&f, 0, back.data(), 64), 64u);
    EXPECT_EQ(back, model.substr(0, 64));
    ASSERT_EQ(file4flush(&f), 0);
    EXPECT_EQ(readFile(path), model);
    ASSERT_EQ(file4close(&f), 0);
  }
}

TEST(Cache4, SharedFileIsWrittenThroughAndRefreshSeesOtherWriters) {
  ScratchDir dir;
  const std::string path = dir.file("shared.dat");
  writeFile(path, pattern(3000, 2));
  Engine e(withoutWorkers);
  ASSERT_EQ(code4optStart(&e.c4), 0);
  File4 f{};
  openCached(e, &f, path, 0, cache4index);
  ASSERT_TRUE(f.cached);
  EXPECT_FALSE(f.cacheWritesHeld);
  ASSERT_EQ(file4write(&f, 10, "abc", 3), 0);
  std::string model = pattern(3000, 2);
  apply(model, 10, "abc");
  EXPECT_EQ(readFile(path), model);  // written through

  char got[3];
  ASSERT_EQ(file4read(&f, 2000, got, 3), 3u);
  // Another process changes the file; the cache serves its old bytes until
  // a lock's refresh drops them.
  std::string other = model;
  apply(other, 2000, "XYZ");
  writeFile(path, other);
  ASSERT_EQ(file4read(&f, 2000, got, 3), 3u);
  EXPECT_EQ(std::string(got, 3), model.substr(2000, 3));
  ASSERT_EQ(file4refresh(&f), 0);
  ASSERT_EQ(file4read(&f, 2000, got, 3), 3u);
  EXPECT_EQ(std::string(got, 3), "XYZ");
  ASSERT_EQ(file4close(&f), 0);
}

TEST(Cache4, OptimizeArgumentsAndRegistrationBeforeStart) {
  ScratchDir dir;
  const std::string path = dir.file("late.dat");
  writeFile(path, pattern(100, 3));
  Engine e(withoutWorkers);
  testing_support::clearHook();
  File4 f{};
  e.c4.openShareMode = 1;
  ASSERT_EQ(file4open(&f, &e.c4, path.c_str(), 1), 0);
  EXPECT_EQ(file4optimize(&f, 2, 1, 0, nullptr), e4parm);
  EXPECT_EQ(file4optimizeWrite(&f, 5), e4parm);
  ASSERT_EQ(file4optimize(&f, -1, cache4other, 0, nullptr), 0);  // exclusive: registered
  EXPECT_EQ(f.cacheFileType, cache4other);
  EXPECT_FALSE(f.cached);
  EXPECT_EQ(f.cacheHashBase, -1);  // no hash base until the cache starts
  ASSERT_EQ(code4optStart(&e.c4), 0);
  EXPECT_TRUE(f.cached);
  EXPECT_NE(f.cacheHashBase, -1);
  EXPECT_EQ(file4optimize(&f, 0, 0, 0, nullptr), 0);
  EXPECT_FALSE(f.cached);
  EXPECT_EQ(f.cacheFileType, 0);
  e.c4.currentError = 0;
  ASSERT_EQ(file4close(&f), 0);
}

// A data file registered before the cache starts keeps the read ratio its
// registration gave it, through the start and a suspend and restart.
TEST(Cache4, StartKeepsARegisteredDataFilesReadRatio) {
  ScratchDir dir;
  const std::string path = dir.file("ratio.dbf");
  writeFile(path, pattern(1000, 4));
  Engine e(withoutWorkers);
  File4 f{};
  e.c4.openShareMode = 1;
  ASSERT_EQ(file4open(&f, &e.c4, path.c_str(), 1), 0);
  ASSERT_EQ(file4optimize(&f, 1, cache4data, 168, nullptr), 0);
  EXPECT_DOUBLE_EQ(f.cacheReadRatio, 168.0 / 1024);
  ASSERT_EQ(code4optStart(&e.c4), 0);
  ASSERT_TRUE(f.cached);
  EXPECT_DOUBLE_EQ(f.cacheReadRatio, 168.0 / 1024);
  ASSERT_EQ(code4optSuspend(&e.c4), 0);
  ASSERT_EQ(code4optStart(&e.c4), 0);
  EXPECT_DOUBLE_EQ(f.cacheReadRatio, 168.0 / 1024);
  ASSERT_EQ(file4close(&f), 0);
}

// The file's own read-ahead block: read by the worker, served to a read of
// the block without another read, handed to the cache when the next block
// is asked for, and left alone where it has nothing to do.
TEST(Cache4, ReadAheadBlockIsReadOnceAndGoesToTheCache) {
  ScratchDir dir;
  const std::string path = dir.file("ahead.dat");
  const std::string bytes = pattern(20000, 5);
  writeFile(path, bytes);
  Engine e(withWorkers);
  File4 f{};
  e.c4.openShareMode = 1;
  ASSERT_EQ(file4open(&f, &e.c4, path.c_str(), 1), 0);
  file4readAheadBlock(&f, 5000, 1024);  // no cache yet: nothing
  EXPECT_EQ(f.readAheadBuffer, nullptr);
  ASSERT_EQ(file4close(&f), 0);
  ASSERT_EQ(code4optStart(&e.c4), 0);
  openCached(e, &f, path, 1, cache4index);
  const std::uint32_t block = cache4blockSize(&e.c4);
  auto settled = [&f]() {
    while (std::atomic_ref<int>(f.readAheadState).load() == 2) tessaly::os::sleepMs(1);
    return std::atomic_ref<int>(f.readAheadState).load();
  };

  file4readAheadBlock(&f, 5000, block + 1);  // longer than a block: nothing
  EXPECT_EQ(f.readAheadBuffer, nullptr);
  file4readAheadBlock(&f, 5000, block);
  EXPECT_EQ(settled(), 3);
  EXPECT_EQ(f.readAheadPos, 5000 / block * block);
  std::string got(100, '?');
  {
    testing_support::FaultInjection reads({testing_support::FaultOp::read});
    file4readAheadBlock(&f, 5001, block);  // the same block: no new read
    ASSERT_EQ(file4read(&f, 5000, got.data(), 100), 100u);
    EXPECT_EQ(reads.count(), 0);
  }
  EXPECT_EQ(got, bytes.substr(5000, 100));
  EXPECT_TRUE(cache4holds(&f, 5000));  // the read entered the block

  file4readAheadBlock(&f, 12000, block);
  EXPECT_EQ(settled(), 3);
  file4readAheadBlock(&f, 15000, block);  // the held block goes to the cache
  EXPECT_TRUE(cache4holds(&f, 12000));
  // The worker's read of the next block ends before the reads are counted.
  EXPECT_EQ(settled(), 3);
  {
    testing_support::FaultInjection reads({testing_support::FaultOp::read});
    ASSERT_EQ(file4read(&f, 12000, got.data(), 100), 100u);
    EXPECT_EQ(reads.count(), 0);
  }
  EXPECT_EQ(got, bytes.substr(12000, 100));
  EXPECT_EQ(settled(), 3);
  ASSERT_EQ(file4lenSet(&f, 14000), 0);  // cut below the held block: dropped
  EXPECT_EQ(settled(), 1);
  ASSERT_EQ(file4close(&f), 0);
}

// An engine allocation that fails while the cache runs is tried again with
// the cache's memory let go: the cache writes its held blocks back, stops,
// and starts again after the allocation. Without the cache the failure
// stands.
TEST(Cache4, FailedAllocationIsRetriedWithTheCacheSuspended) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "cache running" : "cache stopped");
    ScratchDir dir;
    Engine e(withoutWorkers);
    if (running) {
      ASSERT_EQ(code4optStart(&e.c4), 0);
    }
    const std::string held = dir.file("held.dat");
    writeFile(held, "");
    File4 f{};
    openCached(e, &f, held, 1, cache4other);
    const std::string bytes = pattern(3000, 1);
    ASSERT_EQ(file4write(&f, 0, bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0);
    EXPECT_EQ(readFile(held).size(), running ? 0u : bytes.size());
    const std::string other = dir.file("other.dat");
    writeFile(other, "x");
    File4 g{};
    int rc;
    {
      testing_support::FaultInjection faults({testing_support::FaultOp::allocation});
      faults.failAt(1);  // the copy of the name
      rc = file4open(&g, &e.c4, other.c_str(), 1);
      EXPECT_TRUE(faults.fired());
    }
    if (running) {
      ASSERT_EQ(rc, 0);
      EXPECT_STREQ(g.name, other.c_str());
      EXPECT_TRUE(code4cacheRuns(&e.c4));
      EXPECT_EQ(f.cached, 1);
      EXPECT_EQ(readFile(held), bytes);  // written back as the cache stopped
      ASSERT_EQ(file4close(&g), 0);
    } else {
      EXPECT_EQ(rc, e4memory);
      EXPECT_EQ(g.handle, os::invalidHandle);
      e.c4.currentError = 0;
    }
    ASSERT_EQ(file4close(&f), 0);
    EXPECT_EQ(readFile(held), bytes);
  }
}

// Changed blocks of a data file go to the disk in one transfer when only
// cached blocks lie between them: the bytes between go along. A gap the
// cache does not hold parts them.
TEST(Cache4, ChangedBlocksCloseBehindAreWrittenInOneTransfer) {
  struct Case {
    bool readBetween;  // the block between the two changed ones is cached
    long transfers;
  } cases[] = {{true, 1}, {false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readBetween ? "gap cached" : "gap not cached");
    ScratchDir dir;
    Engine e(withoutWorkers);
    ASSERT_EQ(code4optStart(&e.c4), 0);
    const std::uint32_t block = cache4blockSize(&e.c4);
    const std::string path = dir.file("data.dbf");
    std::string model = pattern(4 * block, 2);
    writeFile(path, model);
    File4 f{};
    openCached(e, &f, path, 1, cache4data);
    ASSERT_EQ(file4write(&f, 100, "0123456789", 10), 0);
    apply(model, 100, "0123456789");
    char got[10];
    if (c.readBetween) {
      ASSERT_EQ(file4read(&f, block + 100, got, sizeof got), sizeof got);
    }
    ASSERT_EQ(file4write(&f, 2 * block + 100, "abcdefghij", 10), 0);
    apply(model, 2 * block + 100, "abcdefghij");
    {
      testing_support::FaultInjection faults({testing_support::FaultOp::write});
      ASSERT_EQ(file4flush(&f), 0);
      EXPECT_EQ(faults.count(), c.transfers);
    }
    EXPECT_EQ(firstDifference(readFile(path), model), "");
    ASSERT_EQ(file4close(&f), 0);
    EXPECT_EQ(firstDifference(readFile(path), model), "");
  }
}

// Held blocks that cannot be written back when a file leaves the cache, or
// when the cache is suspended, are reported with the cache's own codes; the
// file, or the cache, has let go all the same.
TEST(Cache4, FailedWriteBackIsReportedAsTheFileOrTheCacheLetsGo) {
  struct Case {
    bool suspend;  // the cache, else only the file
    int code;
    long extended;
  } cases[] = {{false, e4optFlush, 90072}, {true, e4optSuspend, 90208}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suspend ? "suspend" : "file taken out");
    ScratchDir dir;
    Engine e(withoutWorkers);
    ASSERT_EQ(code4optStart(&e.c4), 0);
    const std::string path = dir.file("held.dat");
    writeFile(path, "");
    File4 f{};
    openCached(e, &f, path, 1, cache4other);
    const std::string bytes = pattern(3000, 4);
    ASSERT_EQ(file4write(&f, 0, bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0);
    testing_support::clearHook();
    int rc;
    {
      testing_support::FaultInjection faults({testing_support::FaultOp::write});
      faults.failFrom(1);
      rc = c.suspend ? code4optSuspend(&e.c4) : file4optimize(&f, 0, 0, 0, nullptr);
      EXPECT_TRUE(faults.fired());
    }
    EXPECT_EQ(rc, c.code);
    const auto lines = testing_support::hookLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().code, c.code);
    EXPECT_EQ(lines.back().extended, c.extended);
    EXPECT_EQ(code4cacheRuns(&e.c4), !c.suspend);
    EXPECT_EQ(f.cached, 0);
    e.c4.currentError = 0;
    ASSERT_EQ(file4close(&f), 0);
  }
}

// A cache whose block lists hold nothing to give, though it runs, is
// damaged: taking a block reports it (without a context) and the read
// fails instead of going on with no block.
TEST(Cache4, NoBlockToTakeIsReportedAsCorrupt) {
  ScratchDir dir;
  Engine e(withoutWorkers);
  ASSERT_EQ(code4optStart(&e.c4), 0);
  const std::string path = dir.file("other.dat");
  writeFile(path, pattern(2000, 5));
  File4 f{};
  openCached(e, &f, path, 1, cache4other);
  CacheBlocks4* k = &e.c4.cache->blocks;
  std::vector<CacheBlock*> taken;
  while (CacheBlock* b = k->freeList.oldest) {
    blocks4unlink(&k->freeList, b);
    taken.push_back(b);
  }
  testing_support::clearHook();
  char got[10];
  EXPECT_EQ(file4read(&f, 0, got, sizeof got), 0u);
  const auto lines = testing_support::hookLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().code, e4corrupt);
  EXPECT_EQ(lines.front().extended, 90211);
  EXPECT_LT(e.c4.currentError, 0);
  for (CacheBlock* b : taken) blocks4append(&k->freeList, b);
  e.c4.currentError = 0;
  ASSERT_EQ(file4close(&f), 0);
}

// Points TEMP at a directory for the life of the object.
class TempDirectory {
 public:
  explicit TempDirectory(const std::string& path) {
    const char* old = std::getenv("TEMP");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TEMP", path.c_str(), 1);
  }
  ~TempDirectory() {
    if (had_) {
      setenv("TEMP", old_.c_str(), 1);
    } else {
      unsetenv("TEMP");
    }
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// A file of the model test: its path, its File4 and the bytes it must hold.
struct Modelled {
  std::string path;
  File4 file{};
  std::string bytes;
  int shareMode;
  int type;
};

void checkRead(Modelled& m, std::mt19937& rng, int step) {
  const std::uint32_t length = std::uniform_int_distribution<std::uint32_t>(1, 5000)(rng);
  const std::uint32_t position = std::uniform_int_distribution<std::uint32_t>(
      0, static_cast<std::uint32_t>(m.bytes.size() + 100))(rng);
  std::string got(length, '?');
  const std::uint32_t n = file4read(&m.file, position, got.data(), length);
  const std::size_t want =
      position >= m.bytes.size() ? 0 : std::min<std::size_t>(length, m.bytes.size() - position);
  ASSERT_EQ(n, want) << "step " << step << " at " << position << " length " << length << " disk "
                     << readFile(m.path).size();
  if (n > 0) {
    ASSERT_EQ(firstDifference(got.substr(0, n), m.bytes.substr(position, n)), "") << "step " << step << " at "
                                                                                 << position;
  }
}

// The temporary files in `dir`: names "TEMPnnnn.TMP", and files open there
// without a name.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> found = testing_support::namelessFilesIn(dir);
  for (const auto& [name, bytes] : testing_support::filesIn(dir)) {
    if (name.rfind("TEMP", 0) == 0) found.push_back(name);
  }
  return found;
}

void runModel(int noWorkers, unsigned seed) {
  ScratchDir dir;
  // Where the temporary file gets its disk file, whenever it does.
  TempDirectory temp(dir.path());
  Engine e(noWorkers);
  e.c4.seqBufferSize = 4096;
  e.c4.cacheMemSize = 40000;  // 20 blocks: replacement on nearly every transfer
  ASSERT_EQ(code4optStart(&e.c4), 0);
  ASSERT_LT(cache4sizes(&e.c4).blockCount, 40);
  std::vector<Modelled> files(4);
  const int shares[3] = {1, 0, 1};
  const int types[3] = {cache4data, cache4index, cache4other};
  for (int i = 0; i < 3; i++) {
    Modelled& m = files[static_cast<std::size_t>(i)];
    m.path = dir.file("model" + std::to_string(i) + ".dat");
    m.bytes = pattern(3000 + 1500 * static_cast<std::size_t>(i), i);
    writeFile(m.path, m.bytes);
    m.shareMode = shares[i];
    m.type = types[i];
    openCached(e, &m.file, m.path, m.shareMode, m.type);
  }
  // A temporary file, as the sort makes for its spools: the running cache
  // takes it as an other file and holds its writes, and it has no disk file
  // until a block of it leaves the cache.
  Modelled& spool = files[3];
  {
    Modelled& m = spool;
    ASSERT_EQ(file4temp(&m.file, &e.c4, 1, 1, nullptr), 0);
    ASSERT_EQ(m.file.cached, 1);
    ASSERT_EQ(m.file.cacheFileType, cache4other);
    ASSERT_EQ(m.file.cacheWritesHeld, 1);
    ASSERT_EQ(m.file.onDisk, 0);
    m.shareMode = 1;
    m.type = cache4other;
    m.bytes = pattern(4000, 3);
    ASSERT_EQ(file4write(&m.file, 0, m.bytes.data(), static_cast<std::uint32_t>(m.bytes.size())), 0);
    ASSERT_TRUE(temporaries(dir.path()).empty());
  }
  // A file's bytes on the disk; the temporary file's once it has its file.
  const auto onDisk = [&spool](Modelled& m) {
    if (&m == &spool) return m.file.onDisk ? testing_support::readOpenFile(m.file.handle) : std::string();
    return readFile(m.path);
  };
  bool spoolReachedDisk = false;
  // The data file is one of records, which are written back whole.
  files[0].file.recordStart = 100;
  files[0].file.recordWidth = 157;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, 99);
  for (int step = 0; step < 4000; step++) {
    Modelled& m = files[static_cast<std::size_t>(pick(rng) % 4)];
    const int op = pick(rng);
    if (op < 6) {
      // The file's own read-ahead block, a whole cache block or part of one.
      const std::uint32_t block = cache4blockSize(&e.c4);
      const std::uint32_t length = pick(rng) < 50 ? block : 1 + static_cast<std::uint32_t>(pick(rng)) * block / 100;
      const std::uint32_t position = std::uniform_int_distribution<std::uint32_t>(
          0, static_cast<std::uint32_t>(m.bytes.size() + 1000))(rng);
      file4readAheadBlock(&m.file, position, length);
      ASSERT_EQ(e.c4.currentError, 0) << step;
    } else if (op < 40) {
      checkRead(m, rng, step);
      if (testing::Test::HasFatalFailure()) return;
    } else if (op < 75) {
      const std::size_t length = 1 + static_cast<std::size_t>(pick(rng)) * (pick(rng) < 10 ? 60 : 5);
      const std::size_t position = std::uniform_int_distribution<std::size_t>(0, m.bytes.size() + 2000)(rng);
      const std::string bytes = pattern(length, step);
      ASSERT_EQ(file4write(&m.file, position, bytes.data(), static_cast<std::uint32_t>(length)), 0) << step;
      apply(m.bytes, position, bytes);
    } else if (op < 82) {
      const std::size_t length = std::uniform_int_distribution<std::size_t>(0, m.bytes.size() + 3000)(rng);
      ASSERT_EQ(file4lenSet(&m.file, length), 0) << step;
      m.bytes.resize(length, '\0');
    } else if (op < 87) {
      ASSERT_EQ(file4flush(&m.file), 0) << step;
      // A memory-only file whose length grew with no block written stays so.
      if (m.file.onDisk) {
        ASSERT_EQ(firstDifference(onDisk(m), m.bytes), "") << "after flush, step " << step;
      }
    } else if (op < 91) {
      ASSERT_EQ(file4refresh(&m.file), 0) << step;
    } else if (op < 95) {
      // Write holding forbidden and allowed again, as lock changes do.
      ASSERT_EQ(file4optimizeWrite(&m.file, pick(rng) % 2), 0) << step;
      if (m.shareMode == 1) {
        ASSERT_EQ(file4optimizeWrite(&m.file, -1), 0) << step;
      }
    } else if (op < 97) {
      ASSERT_EQ(file4optimize(&m.file, 0, 0, 0, nullptr), 0) << step;
      ASSERT_EQ(file4flush(&m.file), 0) << step;  // queued writes reach the disk
      ASSERT_EQ(firstDifference(onDisk(m), m.bytes), "") << "taken out, step " << step;
      ASSERT_EQ(file4optimize(&m.file, 1, m.type, 0, nullptr), 0) << step;
    } else if (op < 98) {
      ASSERT_EQ(code4optSuspend(&e.c4), 0) << step;
      ASSERT_EQ(code4optStart(&e.c4), 0) << step;
    } else {
      ASSERT_EQ(file4len(&m.file), m.bytes.size()) << step;
    }
    if (spool.file.onDisk) spoolReachedDisk = true;
  }
  // With 20 blocks for four files, blocks of the temporary file had to go.
  EXPECT_TRUE(spoolReachedDisk);
  for (Modelled& m : files) {
    ASSERT_EQ(file4close(&m.file), 0);
    if (&m != &spool) {
      EXPECT_EQ(firstDifference(readFile(m.path), m.bytes), "") << m.path;
    }
  }
  EXPECT_TRUE(temporaries(dir.path()).empty()) << "the temporary file is left behind";
  EXPECT_EQ(e.undo(), 0);
}

TEST(Cache4Model, WithoutWorkers) {
  for (unsigned seed = 1; seed <= 4; seed++) {
    runModel(withoutWorkers, seed);
    if (HasFatalFailure()) return;
  }
}

TEST(Cache4Model, WithWorkers) {
  for (unsigned seed = 11; seed <= 14; seed++) {
    runModel(withWorkers, seed);
    if (HasFatalFailure()) return;
  }
}

// A temporary file lives only in the cache while its blocks fit there:
// nothing reaches the disk, and its close leaves nothing. Once the cache
// lets go of it (suspended here; its blocks replaced in the model test) it
// gets its disk file holding every byte, and its close deletes that.
TEST(Cache4, TemporaryFileReachesTheDiskOnlyWhenTheCacheLetsGo) {
  ScratchDir dir;
  TempDirectory temp(dir.path());
  Engine e(withWorkers);
  ASSERT_EQ(code4optStart(&e.c4), 0);
  const std::string bytes = pattern(20000, 5);
  const std::string whole = bytes + std::string(700, '\0');
  for (const bool suspend : {false, true}) {
    SCOPED_TRACE(suspend ? "cache suspended" : "closed in memory");
    File4 f{};
    ASSERT_EQ(file4temp(&f, &e.c4, 1, 1, nullptr), 0);
    ASSERT_EQ(file4write(&f, 0, bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0);
    ASSERT_EQ(file4lenSet(&f, whole.size()), 0);  // grown: zeros at the end
    std::string back(whole.size(), 'x');
    EXPECT_EQ(file4read(&f, 0, back.data(), static_cast<std::uint32_t>(back.size())), whole.size());
    EXPECT_EQ(back, whole);
    EXPECT_EQ(file4len(&f), whole.size());
    EXPECT_EQ(f.onDisk, 0);
    EXPECT_TRUE(temporaries(dir.path()).empty());
    if (suspend) {
      ASSERT_EQ(code4optSuspend(&e.c4), 0);
      ASSERT_EQ(f.onDisk, 1);
      EXPECT_EQ(testing_support::readOpenFile(f.handle), whole);
      EXPECT_EQ(temporaries(dir.path()).size(), 1u);
      ASSERT_EQ(code4optStart(&e.c4), 0);
    }
    ASSERT_EQ(file4close(&f), 0);
    EXPECT_TRUE(temporaries(dir.path()).empty());
  }
  EXPECT_EQ(e.c4.currentError, 0);
}

// A process ended at any write of the cache leaves every record of a data
// file either as it was or as it was last written, never part of each:
// records cut by block and buffer boundaries go to the disk whole.
TEST(Cache4, EndedProcessLeavesNoRecordHalfWritten) {
  struct Shape {
    std::uint32_t header, width;
    int noWorkers;
  };
  for (const Shape shape : {Shape{263, 157, withWorkers}, Shape{97, 3000, withoutWorkers}}) {
    SCOPED_TRACE(shape.width);
    const std::uint32_t count = 120000 / shape.width;
    const auto recordBytes = [&](std::uint32_t r, char mark) {
      return std::string(shape.width, static_cast<char>(mark + r % 7));
    };
    std::string start(shape.header, 'H');
    for (std::uint32_t r = 0; r < count; r++) start += recordBytes(r, 'a');
    start += '\x1A';
    // The job: every record rewritten, in an order that makes the cache
    // replace blocks and write them back at every kind of boundary.
    const auto job = [&](testing_support::FaultInjection* faults, long exitAt) {
      Engine e(shape.noWorkers);
      e.c4.seqBufferSize = 4096;
      e.c4.cacheMemSize = 40000;
      if (code4optStart(&e.c4) != 0) ::_exit(3);
      File4 f{};
      e.c4.openShareMode = 1;
      if (file4open(&f, &e.c4, "records.dat", 1) != 0) ::_exit(3);
      file4optimize(&f, 1, cache4data, shape.width, nullptr);
      f.recordStart = shape.header;
      f.recordWidth = shape.width;
      if (faults != nullptr) faults->exitAt(exitAt);
      std::mt19937 rng(7);
      for (std::uint32_t i = 0; i < count; i++) {
        const std::uint32_t r = rng() % 3 == 0 ? static_cast<std::uint32_t>(rng() % count) : i;
        const std::string bytes = recordBytes(r, 'A');
        if (file4write(&f, shape.header + static_cast<std::uint64_t>(r) * shape.width, bytes.data(), shape.width) != 0) {
          ::_exit(4);
        }
      }
      if (file4close(&f) != 0) ::_exit(4);
      e.undo();
    };
    ScratchDir dir;
    const std::string path = dir.file("records.dat");
    // How many writes the whole job makes.
    writeFile(path, start);
    long writes = 0;
    {
      dir.enter();
      testing_support::FaultInjection counter({testing_support::FaultOp::write});
      job(nullptr, 0);
      writes = counter.count();
    }
    ASSERT_GT(writes, 10);
    // Every write under a full sweep (scripts/sweep.sh), else a spread:
    // a thinner one under ThreadSanitizer, where each process is slowest.
#if defined(__SANITIZE_THREAD__)
    const long spreadOf = 15;
#else
    const long spreadOf = 40;
#endif
    const char* sweep = std::getenv("TESSALY_SWEEP");
    const long step = sweep != nullptr && std::string(sweep) == "full" ? 1 : std::max(1L, writes / spreadOf);
    for (long k = 1; k <= writes; k += step) {
      SCOPED_TRACE(k);
      writeFile(path, start);
      std::fflush(stdout);
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
        testing_support::FaultInjection faults({testing_support::FaultOp::write});
        job(&faults, k);
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 86);
      const std::string disk = readFile(path);
      ASSERT_GE(disk.size(), start.size());
      for (std::uint32_t r = 0; r < count; r++) {
        const std::string got = disk.substr(shape.header + static_cast<std::size_t>(r) * shape.width, shape.width);
        ASSERT_TRUE(got == recordBytes(r, 'a') || got == recordBytes(r, 'A')) << "record " << r << " half written";
      }
    }
  }
}

}  // namespace
