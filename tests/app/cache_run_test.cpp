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
#include "support/support.h"

namespace {

using testing_support::readFile;

// The last four characters of a fresh _OBJECTID come from the clock; they
// are blanked so that two runs compare.
void maskClock(std::string& dbf) {
  if (dbf.size() < 32) return;
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(dbf[at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(dbf[at + 1])) << 8;
  };
  const std::size_t headerLen = u16(8), recordLen = u16(10);
  std::size_t offset = 1;
  for (std::size_t at = 32; at + 32 <= headerLen && dbf[at] != '\x0D'; at += 32) {
    const std::size_t width = static_cast<unsigned char>(dbf[at + 16]);
    if (dbf.compare(at, 10, "_OBJECTID") == 0 || dbf.compare(at, 10, std::string("_OBJECTID\0", 10)) == 0) {
      for (std::size_t r = headerLen; recordLen > 0 && r + recordLen <= dbf.size(); r += recordLen) {
        for (std::size_t k = offset + width - 4; k < offset + width; k++) dbf[r + k] = '#';
      }
    }
    offset += width;
  }
}

std::map<std::string, std::string> filesOf(const std::string& dir) {
  std::map<std::string, std::string> files;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return files;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    files[name] = readFile(dir + "/" + name);
    if (name.size() > 4 && (name.ends_with(".dbf") || name.ends_with(".DBF"))) maskClock(files[name]);
  }
  ::closedir(d);
  return files;
}

struct JobResult {
  int status;
  std::string out;
  std::map<std::string, std::string> files;
};

// Runs the job on a copy of `fixture`; cacheMem 0 leaves the cache stopped.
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
    dir.enter();
    obj4::Code4 code;
    if (cacheMem > 0) {
      code.cacheMemSize = cacheMem;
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
  r.files = filesOf(dir.path());
  return r;
}

class CacheRun : public ::testing::TestWithParam<const char*> {};

TEST_P(CacheRun, SameOutputAndFilesWithTheCacheStarted) {
  const JobResult plain = runJob(GetParam(), 0, 0);
  ASSERT_FALSE(plain.files.empty());
  // The default size, and one so small that blocks are replaced constantly.
  for (const auto& [memory, seqBuffer] : {std::pair{327680, 32768}, std::pair{40000, 4096}}) {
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
