// Fuzz target over the side files an exclusive, writable open finishes
// before it reads a table: the journal of overwrites (T.DBF-redo, TSJRNL2
// or the older TSJRNL1), the pack log or the older pack image (T.DBF-pack,
// TSPACK2 or TSPACK1) and the rebuild's index image (T.CDX-reindex,
// TSINDX1), put beside a small valid table, memo file and index.
//
// The input's first byte picks the side file (bits 0-1: redo, pack,
// reindex, redo) and whether the checksums are made again (bit 2) so that
// the fuzzer gets past them to the layouts; the rest is its bytes. The
// table is opened exclusively and writable and read through. Besides a
// damage code (or nothing) and no crash or hang:
// - nothing is written outside the table's directory, and nothing is left
//   in it but the table's files and a refused side file;
// - the table's files change only when the side file is committed (a header
//   or checkpoint whose checksum holds), and a side file that stays (a
//   refused one) leaves them as they were;
// - no file of the table grows by more than the side file holds;
// - a side file never committed is deleted and the open succeeds.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "context/code4.h"
#include "file/image4.h"
#include "fuzz/fuzz_fixture.h"
#include "fuzz/fuzz_table.h"
#include "fuzz/side_files.h"
#include "start/start4.h"
#include "support/support.h"

// No hook is registered: the fuzzer watches for crashes, not messages.
namespace {

struct State {
  tessaly::Code4 c4{};
  testing_support::ScratchDir* outer = nullptr;  // holds t/ and tmp/ and nothing else
  std::string dir;                               // the table's directory
  std::map<std::string, std::string> base;       // the table's files by name
  std::set<std::string> cwd;                     // the names in the current directory
};

std::set<std::string> names(const char* dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) out.insert(e->d_name);
    ::closedir(d);
  }
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

State& state() {
  static State s;
  if (s.outer == nullptr) {
    s.outer = new testing_support::ScratchDir;
    s.dir = s.outer->file("t");
    for (const char* sub : {"t", "tmp"}) check(::mkdir(s.outer->file(sub).c_str(), 0755) == 0);
    // Temporary files would land here, where the check after each run looks
    // (and at the current directory, where relative names would land).
    s.cwd = names(".");
    for (const char* var : {"TMPDIR", "TEMP", "TMP"}) ::setenv(var, s.outer->file("tmp").c_str(), 1);
    check(tessaly::code4init(&s.c4, nullptr, 6500, 0, 1) == 0);
    s.c4.syncToDisk = 0;
    check(fuzz_fixture::write(&s.c4, s.dir, 4));  // every fourth record marked deleted, as the seeds have it
    s.base = testing_support::filesIn(s.dir);
    check(s.base.size() == 3);
  }
  return s;
}

void clear(const std::string& dir) {
  for (const auto& [name, bytes] : testing_support::filesIn(dir)) ::remove((dir + "/" + name).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  State& s = state();
  if (size < 1) return 0;
  const side_files::Kind kind = side_files::kindOf(data[0]);
  std::string side(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & side_files::sealBit) side_files::seal(kind, side);
  const bool committed = side_files::committed(kind, side);
  const std::string sideName = side_files::fileName(kind);

  clear(s.dir);
  for (const auto& [name, bytes] : s.base) testing_support::writeFile(s.dir + "/" + name, bytes);
  testing_support::writeFile(s.dir + "/" + sideName, side);

  long cap = static_cast<long>(size) + fuzz_fixture::records;
  for (const auto& [name, bytes] : s.base) cap += static_cast<long>(bytes.size());
  const fuzz_table::Outcome out = fuzz_table::readTable(&s.c4, s.dir + "/T", fuzz_table::Open::exclusive, cap, false);
  check(!out.endless);
  check(out.unexpected == 0);

  // Nothing outside the table's directory.
  const std::set<std::string> outside = names(s.outer->path().c_str());
  check(outside == std::set<std::string>{".", "..", "t", "tmp"});
  // Others may change the current directory meanwhile: only the names the
  // engine could make count (the table's own, a sort's TEMPnnnn.TMP).
  for (const std::string& name : names(".")) check(s.cwd.count(name) == 1 || name[0] != 'T');
  check(testing_support::filesIn(s.outer->file("tmp")).empty());

  // The lengths first: a file grown past any bound is not to be read whole.
  std::set<std::string> left = names(s.dir.c_str());
  const bool stays = left.erase(sideName) == 1;
  std::set<std::string> tableFiles{".", ".."};
  for (const auto& [name, bytes] : s.base) tableFiles.insert(name);
  check(left == tableFiles);
  bool same = true;
  for (const auto& [name, bytes] : s.base) {
    struct stat st {};
    check(::stat((s.dir + "/" + name).c_str(), &st) == 0);
    check(static_cast<std::uint64_t>(st.st_size) <= bytes.size() + side.size());
    same = same && testing_support::readFile(s.dir + "/" + name) == bytes;
  }
  if (!committed) check(same && !stays && out.opened);
  if (stays) check(same && !out.opened);
  return 0;
}
