// Writes the seed corpora of the fuzz targets over a table's files into
// the directory given (tests/fuzz): small tables cut from the fixtures, the
// fuzz table's index in several block sizes, memo files, and the side files
// an open finishes, left committed by runs of the engine that end at a
// chosen write (or, for the layouts of earlier builds, built here). Run by
// hand when a layout changes:
//   build-fuzz/fuzz_seeds tests/fuzz
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "context/code4.h"
#include "file/image4.h"
#include "format/dbf4format.h"
#include "fuzz/fuzz_fixture.h"
#include "fuzz/side_files.h"
#include "start/start4.h"
#include "support/fault_injection.h"
#include "support/support.h"
#include "table/packlog4.h"
#include "table/table4.h"

namespace {

using side_files::get;
using side_files::put;

std::string out;

void seed(const std::string& corpus, const std::string& name, const std::string& bytes) {
  ::mkdir((out + "/" + corpus).c_str(), 0755);
  testing_support::writeFile(out + "/" + corpus + "/" + name, bytes);
  std::printf("%s/%s: %zu bytes\n", corpus.c_str(), name.c_str(), bytes.size());
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", what);
    std::exit(1);
  }
}

// A fixture table cut to its header and first three records.
std::string cut(const std::string& table, bool keepProduction) {
  const std::size_t headerLen = get(table, tessaly::dbf::offHeaderLen, 2);
  const std::size_t width = get(table, tessaly::dbf::offRecordLen, 2);
  std::string b = table.substr(0, headerLen + 3 * width) + '\x1a';
  put(b, tessaly::dbf::offCount, 3, 4);
  if (!keepProduction) b[tessaly::dbf::offFlags] = static_cast<char>(b[tessaly::dbf::offFlags] & ~1);
  return b;
}

void dbfSeeds() {
  const std::string root = testing_support::fixturesDir();
  for (const char* f : {"plain/ldapext.dbf", "memo/ldapext.dbf", "vfp/LDAPEXT.DBF", "edge/ldapext.dbf",
                        "cdx/ldapext.dbf", "vfpcdx/ldapext.dbf"}) {
    std::string name = f;
    name = name.substr(0, name.find('/'));
    seed("dbf_corpus", name + ".dbf", cut(testing_support::readFile(root + "/" + f), false));
  }
  seed("dbf_corpus", "vfpcdx-production.dbf", cut(testing_support::readFile(root + "/vfpcdx/ldapext.dbf"), true));
  std::string own = fuzz_fixture::table();
  own[tessaly::dbf::offFlags] = 0;
  seed("dbf_corpus", "fuzz-table.dbf", own);
}

void fptSeeds() {
  const std::string root = testing_support::fixturesDir();
  seed("fpt_corpus", "fuzz-table.fpt", fuzz_fixture::memoFile());
  std::vector<std::string> values;
  for (int i = 0; i < 60; i++) values.push_back(std::string(static_cast<std::size_t>(i * 7 % 90), 'a' + i % 26));
  seed("fpt_corpus", "blocks-512.fpt",
       table_builder::memoFile(512, std::vector<std::string>(values.begin(), values.begin() + 12)));
  seed("fpt_corpus", "blocks-32.fpt", table_builder::memoFile(32, values));
  // Real values of many lengths at the blocks the fuzz table points at.
  seed("fpt_corpus", "memo-fixture.fpt", testing_support::readFile(root + "/memo/ldapext.fpt").substr(0, 4096));
  seed("fpt_corpus", "vfp-fixture.fpt", testing_support::readFile(root + "/vfp/LDAPEXT.FPT").substr(0, 4096));
}

struct Scratch {
  testing_support::ScratchDir dir;
  tessaly::Code4 c4{};
  Scratch() { check(tessaly::code4init(&c4, nullptr, 6500, 0, 1) == 0, "code4init"); }
  ~Scratch() { tessaly::code4initUndo(&c4); }
};

void cdxSeeds() {
  struct Size {
    unsigned blockSize, multiplier;
  };
  for (const Size z : {Size{512, 1}, Size{1024, 1}, Size{2048, 512}}) {
    Scratch s;
    if (!fuzz_fixture::write(&s.c4, s.dir.path(), 0, z.blockSize, z.multiplier)) {
      std::printf("cdx_corpus: block size %u refused by the rebuild\n", z.blockSize);
      continue;
    }
    seed("cdx_corpus", "blocks-" + std::to_string(z.blockSize) + ".cdx", testing_support::readFile(s.dir.file("T.CDX")));
  }
}

// Runs `job` on a fresh copy of the recovery target's table in a child that
// ends before its k-th write, for k from 1 on, and keeps each distinct side
// file `kind` the child left committed. At most `most` are kept.
std::vector<std::string> leftCommitted(side_files::Kind kind, const std::function<void(tessaly::Code4*, tessaly::Data4*)>& job,
                                       std::size_t most) {
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (long k = 1; k < 400 && kept.size() < most; k++) {
    Scratch s;
    check(fuzz_fixture::write(&s.c4, s.dir.path(), 4), "the fuzz table");
    const pid_t pid = ::fork();
    if (pid == 0) {
      s.c4.openShareMode = tessaly::share4exclusive;
      tessaly::Data4* d = tessaly::d4open(&s.c4, s.dir.file("T").c_str());
      if (d == nullptr) ::_exit(2);
      testing_support::FaultInjection faults({testing_support::FaultOp::write});
      faults.exitAt(k);
      job(&s.c4, d);
      ::_exit(0);  // the job ended before write k
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 0) break;
    const std::string path = s.dir.file(side_files::fileName(kind));
    if (!testing_support::fileExists(path)) continue;
    const std::string side = testing_support::readFile(path);
    if (side_files::committed(kind, side) && seen.insert(side).second) kept.push_back(side);
  }
  return kept;
}

std::string withSelector(side_files::Kind kind, const std::string& side) {
  return std::string(1, static_cast<char>(side_files::selectorOf(kind))) + side;
}

// An image header of file/image4.h over `payload`, sealed.
std::string image(const char* magic, std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint64_t original,
                  std::uint64_t start, const std::string& payload) {
  std::string b(64, '\0');
  b.replace(0, 8, std::string(magic, 8));
  put(b, 8, w0, 4);
  put(b, 12, w1, 4);
  put(b, 16, w2, 4);
  put(b, 24, original, 8);
  put(b, 32, start, 8);
  put(b, 40, payload.size(), 8);
  b += payload;
  side_files::sealImage(b);
  return b;
}

void recoverySeeds() {
  using side_files::Kind;
  const std::string table = fuzz_fixture::table(4);
  const std::size_t headerLen = get(table, tessaly::dbf::offHeaderLen, 2);
  const std::size_t width = get(table, tessaly::dbf::offRecordLen, 2);

  // The journal: overwrites of three records, committed by the flush.
  auto overwrite = [](tessaly::Code4*, tessaly::Data4* d) {
    for (long n : {3L, 50L, 100L}) {
      tessaly::d4go(d, n);
      tessaly::f4assignN(tessaly::d4field(d, "NAME"), "CHANGED", 7);
      tessaly::d4write(d, n, 0, 0);
    }
    tessaly::d4flush(d);
  };
  int n = 0;
  for (const std::string& side : leftCommitted(Kind::redo, overwrite, 2)) {
    seed("recovery_corpus", "redo-" + std::to_string(++n), withSelector(Kind::redo, side));
  }
  // The journal of earlier builds: one header over two entries.
  {
    std::string payload;
    for (long r : {2L, 9L}) {
      std::string entry(12, '\0');
      put(entry, 0, headerLen + (r - 1) * width + 1, 8);
      put(entry, 8, 5, 4);
      payload += entry + "OLDER";
    }
    seed("recovery_corpus", "redo-older",
         withSelector(Kind::redo, image("TSJRNL1", static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(headerLen),
                                        2, table.size(), 0, payload)));
  }
  // The pack log: windows of a few records, cut at several checkpoints.
  const std::uint32_t window = tessaly::packLog4window;
  tessaly::packLog4window = 200;
  n = 0;
  for (const std::string& side : leftCommitted(Kind::pack, [](tessaly::Code4*, tessaly::Data4* d) { tessaly::d4pack(d); }, 3)) {
    seed("recovery_corpus", "pack-" + std::to_string(++n), withSelector(Kind::pack, side));
  }
  tessaly::packLog4window = window;
  // The pack image of earlier builds: the live records after the first
  // dropped one (record 4), then the end-of-file byte.
  {
    std::string payload;
    std::uint32_t kept = 3;
    for (std::size_t r = 5; r <= fuzz_fixture::records; r++) {
      if (r % 4 == 0) continue;
      payload += table.substr(headerLen + (r - 1) * width, width);
      kept++;
    }
    payload += '\x1a';
    seed("recovery_corpus", "pack-older",
         withSelector(Kind::pack, image("TSPACK1", static_cast<std::uint32_t>(headerLen), static_cast<std::uint32_t>(width),
                                        kept, table.size(), headerLen + 3 * width, payload)));
  }
  // The index image: a rebuild cut after its commit.
  n = 0;
  for (const std::string& side : leftCommitted(Kind::reindex, [](tessaly::Code4*, tessaly::Data4* d) { tessaly::d4reindex(d); }, 1)) {
    seed("recovery_corpus", "reindex-" + std::to_string(++n), withSelector(Kind::reindex, side));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  out = argv[1];
  dbfSeeds();
  fptSeeds();
  cdxSeeds();
  recoverySeeds();
  return 0;
}
