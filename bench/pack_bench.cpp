// pack_bench: packs a copy of a generated ldapext table through the engine,
// once on a context that runs the background workers and once on a context
// initialised without them, and prints both times.
//
//   pack_bench [--records N] [--mkldapext PATH] [--dir D]
//
// The table is written by mkldapext into a fresh directory under the system's
// temporary directory (or D, which is then kept); each pack works on its own
// copy of the data file. Only d4pack is timed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "hook.h"
#include "tessaly.h"

namespace fs = std::filesystem;

namespace {

#ifdef TESSALY_MKLDAPEXT
const char* defaultGenerator = TESSALY_MKLDAPEXT;
#else
const char* defaultGenerator = "mkldapext";
#endif

struct PackRun {
  bool ok = false;
  double seconds = 0;
  long records = 0;
};

// Packs dir/ldapext on a fresh context; noWorkers as code4init takes it.
PackRun packOnce(const fs::path& dir, int noWorkers) {
  PackRun run;
  tessaly::Code4 c4{};
  if (tessaly::code4init(&c4, nullptr, tessaly::versionId, 0, noWorkers) != 0) return run;
  c4.openShareMode = 1;
  const std::string name = (dir / "ldapext").string();
  tessaly::Data4* d = tessaly::d4open(&c4, name.c_str());
  if (d != nullptr) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = tessaly::d4pack(d);
    const auto end = std::chrono::steady_clock::now();
    run.seconds = std::chrono::duration<double>(end - start).count();
    run.records = tessaly::d4recCount(d);
    run.ok = rc == 0 && tessaly::d4close(d) == 0;
  }
  if (tessaly::code4initUndo(&c4) != 0) run.ok = false;
  return run;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int usage() {
  std::fprintf(stderr, "usage: pack_bench [--records N] [--mkldapext PATH] [--dir D]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tessaly::error4hookSet(printErrorLine);
  unsigned long records = 1000000;
  std::string generator = defaultGenerator;
  std::string given;
  for (int i = 1; i < argc; i++) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--records") == 0 && hasValue) {
      records = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--mkldapext") == 0 && hasValue) {
      generator = argv[++i];
    } else if (std::strcmp(argv[i], "--dir") == 0 && hasValue) {
      given = argv[++i];
    } else {
      return usage();
    }
  }
  if (records == 0) return usage();

  std::error_code ec;
  fs::path work;
  if (given.empty()) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    work = fs::temp_directory_path() / ("tessaly-pack-bench-" + std::to_string(stamp));
  } else {
    work = given;
  }
  const fs::path source = work / "source", with = work / "with-workers", without = work / "without-workers";
  for (const fs::path& d : {source, with, without}) fs::create_directories(d, ec);
  if (ec) {
    std::fprintf(stderr, "pack_bench: cannot create %s\n", work.c_str());
    return 1;
  }

  const std::string command = shellQuoted(generator) + " --dir " + shellQuoted(source.string()) + " --records " +
                              std::to_string(records) + " > /dev/null";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "pack_bench: generating the table failed (%s)\n", command.c_str());
    return 1;
  }
  const fs::path table = source / "ldapext.dbf";
  std::printf("table: %lu records, data file %ju bytes\n", records, static_cast<std::uintmax_t>(fs::file_size(table)));

  // Rounds alternate between the two contexts, each on a fresh copy, and
  // the best time of each counts: the page cache and the disk's writeback
  // then treat both alike.
  PackRun a, b;
  for (int round = 0; round < 3; round++) {
    for (int noWorkers : {1, 0}) {
      const fs::path& dir = noWorkers ? without : with;
      fs::copy_file(table, dir / "ldapext.dbf", fs::copy_options::overwrite_existing);
      const PackRun run = packOnce(dir, noWorkers);
      PackRun& best = noWorkers ? b : a;
      if (round == 0 || !run.ok || run.seconds < best.seconds) best = run;
    }
  }

  std::printf("pack with workers:    %8.3f s (best of 3)  (%ld records kept)%s\n", a.seconds, a.records, a.ok ? "" : "  FAILED");
  std::printf("pack without workers: %8.3f s (best of 3)  (%ld records kept)%s\n", b.seconds, b.records, b.ok ? "" : "  FAILED");
  const bool same = contents(with / "ldapext.dbf") == contents(without / "ldapext.dbf");
  std::printf("packed files %s\n", same ? "identical" : "DIFFER");

  if (given.empty()) fs::remove_all(work, ec);
  return a.ok && b.ok && same ? 0 : 1;
}
