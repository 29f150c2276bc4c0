// The tool's whole job run in this process with the block cache started
// prints and writes exactly what the same job writes without it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "file/cache4.h"
#include "maintain.h"
#include "support/fault_injection.h"
#include "support/support.h"

namespace {

using testing_support::readFile;

// Fresh _OBJECTID values end in the clock's low bits, which also reach the
// OBJID tag; a fixed clock makes two runs of the job write the same bytes.
class FixedClock : public testing_support::WatchingInjector {
 public:
  bool clock(std::uint32_t* now) override {
    *now = 0x2f5a;
    return true;
  }
};

struct JobResult {
  int status;
  std::string out;
  std::map<std::string, std::string> files;
};

// Runs the job on a copy of `fixture`; cacheMem 0 leaves the cache stopped
// throughout, -1 leaves the settings as the tool has them.
JobResult runJob(const std::string& fixture, int cacheMem, int seqBuffer) {
  testing_support::ScratchDir dir;
  EXPECT_TRUE(testing_support::copyFixture(fixture, dir.path()));
  const std::string outPath = dir.path() + ".out";
  std::fflush(stdout);
  std::cout.flush();
  const int saved = ::dup(1);
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, 1);
  ::close(out);
  JobResult r{};
  {
    FixedClock clock;
    dir.enter();
    obj4::Code4 code;
    // No memory for it keeps the cache stopped even where the tool starts
    // it; otherwise it runs from before the open on.
    if (cacheMem >= 0) code.cacheMemSize = cacheMem;
    if (cacheMem > 0) {
      code.seqBufferSize = seqBuffer;
      EXPECT_EQ(tessaly::code4optStart(&code), 0);
    }
    r.status = runMaintenance(code);
    EXPECT_FALSE(tessaly::code4cacheRuns(&code));  // nothing kept past the teardown
  }
  std::fflush(stdout);
  std::cout.flush();
  ::dup2(saved, 1);
  ::close(saved);
  r.out = readFile(outPath);
  // Messages name the scratch directory, which differs from run to run.
  for (std::size_t at; (at = r.out.find(dir.path())) != std::string::npos;) r.out.replace(at, dir.path().size(), "<dir>");
  ::unlink(outPath.c_str());
  r.files = testing_support::filesIn(dir.path());
  return r;
}

class CacheRun : public ::testing::TestWithParam<const char*> {};

TEST_P(CacheRun, SameOutputAndFilesWithTheCacheStarted) {
  const JobResult plain = runJob(GetParam(), 0, 0);
  ASSERT_FALSE(plain.files.empty());
  // The tool's own start for the repair pass; the cache from the open on
  // at the default size, and so small that blocks are replaced constantly.
  for (const auto& [memory, seqBuffer] : {std::pair{-1, 0}, std::pair{327680, 32768}, std::pair{40000, 4096}}) {
    SCOPED_TRACE(memory);
    const JobResult cached = runJob(GetParam(), memory, seqBuffer);
    EXPECT_EQ(cached.status, plain.status);
    EXPECT_EQ(cached.out, plain.out);
    ASSERT_EQ(cached.files.size(), plain.files.size());
    for (const auto& [name, bytes] : plain.files) {
      ASSERT_EQ(cached.files.count(name), 1u) << name;
      const std::string& got = cached.files.at(name);
      std::size_t at = 0;
      while (at < got.size() && at < bytes.size() && got[at] == bytes[at]) at++;
      EXPECT_TRUE(got == bytes) << name << " differs at " << at << " of " << bytes.size() << " (" << got.size()
                                << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CacheRun, ::testing::Values("plain", "memo", "vfp", "edge", "cdx", "cdxdeep", "vfpcdx"));

}  // namespace
