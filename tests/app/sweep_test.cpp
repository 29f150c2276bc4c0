// The tool's whole job under failure: the k-th operation fails on run k,
// or the process ends at the k-th write, for every k (a spread of k in the
// test command, every k under TESSALY_SWEEP=full, see scripts/sweep.sh), on
// the fixtures and on a generated table large enough to sort through spools.
// Each run ends with the right message, and a following run succeeds with
// exactly the records expected (none lost, none twice), an index that
// cdxverify finds whole and no image left behind. Also runs with the
// standard streams closed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "maintain.h"
#include "support/fault_injection.h"
#include "support/support.h"
#include "table/table_builder.h"

namespace {

using testing_support::FaultInjection;
using testing_support::FaultOp;
using testing_support::PowerCut;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::ScratchDir;

// How many points of each sweep the test command tries: a run is several
// times slower under the sanitizers, most under ThreadSanitizer.
struct Points {
  long fixture;    // points of a small fixture's job
  long deep;       // points of the deep and spooled tables' jobs
  long cutWrites;  // writes a small fixture's power is cut at
  long deepSyncs;  // syncs the deep tables' power is cut before
  long links;      // points of a small fixture's job with links about
};
#if defined(__SANITIZE_THREAD__)
constexpr Points points{6, 3, 6, 2, 3};
#elif defined(__SANITIZE_ADDRESS__)
constexpr Points points{10, 4, 12, 3, 4};
#else
constexpr Points points{25, 4, 12, 3, 10};
#endif

bool fullSweep() {
  const char* sweep = std::getenv("TESSALY_SWEEP");
  return sweep != nullptr && std::string(sweep) == "full";
}

// The data file of `dir`, whatever the case of its name.
std::string dataFile(const std::string& dir) {
  const std::string lower = dir + "/ldapext.dbf";
  return testing_support::fileExists(lower) ? lower : dir + "/LDAPEXT.DBF";
}

// The name fields (CN, MAIL, UID: bytes 1 to 100) of every record the
// header counts, sorted; and whether every counted record is live and the
// count fits the file.
struct Records {
  std::vector<std::string> keys;
  bool sound = true;
};
Records recordsOf(const std::string& dir) {
  const std::string b = readFile(dataFile(dir));
  Records r;
  const std::uint32_t count = table_builder::get32(b, 4);
  const std::uint32_t header = table_builder::get16(b, 8);
  const std::uint32_t width = table_builder::get16(b, 10);
  if (b.size() < header + static_cast<std::uint64_t>(count) * width) return {{}, false};
  for (std::uint32_t i = 0; i < count; i++) {
    const std::string rec = b.substr(header + static_cast<std::size_t>(i) * width, width);
    if (rec[0] != ' ') r.sound = false;
    r.keys.push_back(rec.substr(1, 100));
  }
  std::sort(r.keys.begin(), r.keys.end());
  return r;
}

std::vector<std::string> linesOf(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The operations a kill may come before: writes and length changes.
constexpr std::initializer_list<FaultOp> writeKinds = {FaultOp::write, FaultOp::truncate};
constexpr std::initializer_list<FaultOp> allKinds = {FaultOp::read,  FaultOp::write,      FaultOp::truncate,
                                                     FaultOp::flush, FaultOp::allocation, FaultOp::sync};

// Runs the tool's job in a child process in `dir`, with `arm` preparing
// the fault injection (counting the operations of `kinds`) first and
// `done` seeing it after the job; returns the exit status (86: ended by
// the injection) and what it printed.
template <typename Arm, typename Done>
RunResult runJob(const std::string& dir, const std::string& outPath, std::initializer_list<FaultOp> kinds, Arm arm,
                 Done done) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || ::dup2(out, 1) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    FaultInjection faults(kinds);
    arm(faults);
    int rc;
    {
      obj4::Code4 code;
      rc = runMaintenance(code);
    }
    std::fflush(stdout);
    done(faults);
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outPath)};
}
template <typename Arm>
RunResult runJob(const std::string& dir, const std::string& outPath, std::initializer_list<FaultOp> kinds, Arm arm) {
  return runJob(dir, outPath, kinds, arm, [](FaultInjection&) {});
}

struct Reference {
  std::vector<std::string> firstLines;  // "Database Pack succeeded", "<n> Records"
  std::vector<std::string> keys;
  long operations = 0;
  long writes = 0;
};

// A table generated for the sweep, large enough that every tag's rebuild
// sorts through spools, the helper thread sorting runs and merging the
// later tags: made once, copied for every run.
constexpr char spooled[] = "spooled";

const std::string& spooledSource() {
  static ScratchDir source;  // removed as the test program ends
  static const bool made = [] {
    const RunResult run = testing_support::runProgram(
        TESSALY_MKLDAPEXT, {"--dir", source.path(), "--records", "40000", "--memo", "--index"}, source.path());
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    return run.exitStatus == 0;
  }();
  (void)made;
  return source.path();
}

// Copies the table a sweep runs on into `dir`.
bool prepareTable(const std::string& table, const std::string& dir) {
  if (table != spooled) return testing_support::copyFixture(table, dir);
  for (const char* name : {"ldapext.dbf", "ldapext.fpt", "ldapext.cdx"}) {
    testing_support::writeFile(dir + "/" + name, readFile(spooledSource() + "/" + name));
  }
  return true;
}

// The deep-tree fixture's job and the spooled table's make many times the
// operations of the others: they are swept with a wide spread rather than
// every k, at a few points in the test command and at 150 by
// scripts/sweep.sh.
bool deep(const std::string& table) { return table == "cdxdeep" || table == spooled; }

// The names in `dir` that are not the table's own files: images, spools
// ("TEMPnnnn.TMP") or anything else a run left behind.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& [name, bytes] : testing_support::filesIn(dir)) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != "LDAPEXT.DBF" && upper != "LDAPEXT.FPT" && upper != "LDAPEXT.CDX") found.push_back(name);
  }
  return found;
}

bool isSpool(const std::string& name) { return name.rfind("TEMP", 0) == 0 && name.size() == 12; }

// A disk that fills up once the pack has begun to change the table stops it
// there, and the pack's log stays: the next exclusive open finishes the
// pack before anyone reads the table, which this does. (On a real disk the
// log has taken all the room the pack needs before the table changes, and
// writing over the table's records takes none; here every write fails.)
void finishCutShortPack(const std::string& dir) {
  const std::vector<std::string> left = leftovers(dir);
  const bool packLog = std::any_of(left.begin(), left.end(), [](const std::string& name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, "-pack") == 0;
  });
  if (!packLog) return;
  obj4::Code4 code;
  code.openShareMode = 1;
  code.logOpen = 0;
  {
    obj4::Data4 table(code, (dir + "/ldapext").c_str());
    EXPECT_EQ(code.errorCode(), 0) << "the open did not finish the pack";
    table.close();
  }
  code.initUndo();
}

class JobSweep : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // The sweeps with links about run on the deep tables only in full (their
    // property does not depend on the table's size), before the reference
    // runs are made for nothing.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (deep(GetParam()) && !fullSweep() && test.find("Links") != std::string::npos) {
      GTEST_SKIP() << "run on the deep tables by scripts/sweep.sh";
    }
    // Spools go beside the table, where the listing after a run sees them.
    ::unsetenv("TEMP");
    ::unsetenv("TMP");
    ScratchDir dir;
    ASSERT_TRUE(prepareTable(GetParam(), dir.path()));
    const RunResult run = testing_support::runProgram(TESSALY_LDAPMAINT, {}, dir.path());
    const auto lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    ref_.firstLines = {lines[0], lines[1]};
    ref_.keys = recordsOf(dir.path()).keys;
    EXPECT_TRUE(leftovers(dir.path()).empty()) << leftovers(dir.path())[0];
    // How many operations and writes a whole job makes.
    ScratchDir counted;
    ASSERT_TRUE(prepareTable(GetParam(), counted.path()));
    const std::string out = scratch_.file("count.txt");
    const std::string ops = scratch_.file("ops.txt");
    static std::atomic<long> writes{0};
    runJob(
        counted.path(), out, allKinds,
        [](FaultInjection& f) {
          f.before([](FaultOp op, long) {
            if (op == FaultOp::write || op == FaultOp::truncate) writes++;
          });
        },
        [ops](FaultInjection& f) {
          testing_support::writeFile(ops, std::to_string(f.count()) + " " + std::to_string(writes.load()));
        });
    std::istringstream in(readFile(ops));
    in >> ref_.operations >> ref_.writes;
    // The repair pass's records go through the block cache in whole
    // buffers, so a small fixture's job makes a few dozen operations.
    ASSERT_GT(ref_.operations, 20);
  }

  // The k to try: every one under a full sweep (150 of them for the deep
  // fixture), else a spread of them.
  std::vector<long> spread(long total, long fixturePoints = points.fixture) const {
    std::vector<long> ks;
    long step = std::max(1L, total / (deep(GetParam()) ? points.deep : fixturePoints));
    if (fullSweep()) step = deep(GetParam()) ? std::max(1L, total / 150) : 1;
    for (long k = 1; k <= total + 1; k += step) ks.push_back(k);
    if (ks.back() != total + 1) ks.push_back(total + 1);
    return ks;
  }

  // A following run succeeds and leaves exactly the expected records.
  void expectFollowingRunSucceeds(const std::string& dir) {
    // A process ended in the middle of a sort leaves its spool; the
    // following run leaves nothing of its own.
    const std::vector<std::string> spoolsOfTheEnded = leftovers(dir);
    const RunResult run = testing_support::runProgram(TESSALY_LDAPMAINT, {}, dir);
    EXPECT_EQ(run.exitStatus, 0);
    const auto lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0], ref_.firstLines[0]);
    EXPECT_EQ(lines[1], ref_.firstLines[1]);
    const Records after = recordsOf(dir);
    EXPECT_TRUE(after.sound);
    EXPECT_TRUE(after.keys == ref_.keys) << "records lost or duplicated";
    // An index comes out of it whole: every tag holds exactly the table's
    // keys.
    if (testing_support::fileExists(dir + "/ldapext.cdx")) {
      const RunResult verify = testing_support::runProgram(TESSALY_CDXVERIFY, {}, dir);
      EXPECT_EQ(verify.exitStatus, 0) << verify.out;
    }
    // No image and no spool is left behind.
    for (const std::string& name : leftovers(dir)) {
      const bool ended = std::find(spoolsOfTheEnded.begin(), spoolsOfTheEnded.end(), name) != spoolsOfTheEnded.end();
      if (!(ended && isSpool(name))) ADD_FAILURE() << "left behind: " << name;
    }
  }

  Reference ref_;
  ScratchDir scratch_;
};

bool isHookLine(const std::string& line) { return line.rfind("Tessaly error - ", 0) == 0; }

TEST_P(JobSweep, FailingTheKthOperation) {
  for (long k : spread(ref_.operations)) {
    SCOPED_TRACE("operation " + std::to_string(k));
    ScratchDir dir;
    ASSERT_TRUE(prepareTable(GetParam(), dir.path()));
    const RunResult run =
        runJob(dir.path(), scratch_.file("out.txt"), allKinds, [k](FaultInjection& f) { f.failAt(k); });
    const auto lines = linesOf(run.out);
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    std::vector<std::string> tool;
    for (const std::string& line : lines) {
      if (!isHookLine(line)) tool.push_back(line);
    }
    const bool failedStep =
        last == "Error opening database" || last == "Error reindexing database" || last == "Error packing database";
    if (!failedStep) {
      // The job went through (a failure may have come later, in the
      // repair or the close, and is on a hook line): the count is right.
      ASSERT_EQ(tool.size(), 3u) << run.out;
      EXPECT_EQ(tool[0], ref_.firstLines[0]);
      EXPECT_EQ(tool[1], ref_.firstLines[1]);
    } else {
      EXPECT_EQ(tool.size(), 1u) << run.out;
      EXPECT_TRUE(isHookLine(lines.front())) << "a failed step reported no error";
    }
    // A failed sort still removes its spools.
    for (const std::string& name : leftovers(dir.path())) EXPECT_FALSE(isSpool(name)) << name;
    expectFollowingRunSucceeds(dir.path());
    if (HasFailure()) break;
  }
}

TEST_P(JobSweep, EndingTheProcessAtTheKthWrite) {
  for (long k : spread(ref_.writes)) {
    SCOPED_TRACE("write " + std::to_string(k));
    ScratchDir dir;
    ASSERT_TRUE(prepareTable(GetParam(), dir.path()));
    const std::string written = scratch_.file("written.txt");
    std::remove(written.c_str());
    const RunResult run = runJob(
        dir.path(), scratch_.file("out.txt"), writeKinds, [k](FaultInjection& f) { f.exitAt(k); },
        [written](FaultInjection& f) { testing_support::writeFile(written, std::to_string(f.count())); });
    // The process ends at the k-th write if the job makes one: a job that
    // went through made fewer (the spooled table's job makes a few writes
    // more or fewer from run to run, its block cache writing back by the
    // clock).
    if (run.exitStatus != 86) {
      EXPECT_EQ(run.exitStatus, 0) << run.out;
      ASSERT_TRUE(testing_support::fileExists(written));
      EXPECT_LT(std::stol(readFile(written)), k) << "the job went past its k-th write";
      if (GetParam() != std::string(spooled)) {
        EXPECT_GT(k, ref_.writes);
      }
    }
    expectFollowingRunSucceeds(dir.path());
    if (HasFailure()) break;
  }
}

// The names of the side files a run makes beside the table.
const char* const sideFiles[] = {"LDAPEXT.DBF-redo", "LDAPEXT.DBF-pack", "LDAPEXT.CDX-reindex"};

// Someone who may write the table's directory plants links under the side
// files' names at the k-th write of a run (taking a side file the run has
// open from under it first), pointing at a file outside or at nowhere. The
// run never writes through them: the file outside keeps its bytes, nothing
// is made where the others point, and the run ends exact (or fails). Once
// the links are gone the next run is exact.
TEST_P(JobSweep, LinksPlantedUnderTheSideFilesAtTheKthWrite) {
  ScratchDir outside;
  const std::string victim = outside.file("victim");
  const std::string nowhere = outside.file("nowhere");
  for (long k : spread(ref_.writes, points.links)) {
    SCOPED_TRACE("write " + std::to_string(k));
    ScratchDir dir;
    ASSERT_TRUE(prepareTable(GetParam(), dir.path()));
    testing_support::writeFile(victim, "precious");
    const std::string d = dir.path();
    const RunResult run = runJob(d, scratch_.file("out.txt"), writeKinds, [=](FaultInjection& f) {
      f.before([=](FaultOp, long n) {
        if (n != k) return;
        int i = 0;
        for (const char* name : sideFiles) {
          const std::string path = d + "/" + name;
          struct stat st;
          if (::lstat(path.c_str(), &st) == 0) ::rename(path.c_str(), (path + ".moved").c_str());
          ::symlink((k + i++) % 2 != 0 ? victim.c_str() : nowhere.c_str(), path.c_str());
        }
      });
    });
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(testing_support::filesIn(outside.path()).size(), 1u) << "a file made outside the directory";
    const auto lines = linesOf(run.out);
    if (run.exitStatus == 0) {
      ASSERT_EQ(lines.size(), 3u) << run.out;
      EXPECT_EQ(lines[0], ref_.firstLines[0]);
      EXPECT_EQ(lines[1], ref_.firstLines[1]);
    } else {
      EXPECT_EQ(run.exitStatus, 1) << run.out;
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(isHookLine(lines.front())) << run.out;
    }
    for (const char* name : sideFiles) {
      for (const std::string& path : {d + "/" + name, d + "/" + name + ".moved"}) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || path.back() == 'd')) ::unlink(path.c_str());
      }
    }
    expectFollowingRunSucceeds(d);
    if (HasFailure()) break;
  }
}

// A table reached through links keeps its side files beside its real files:
// a run through the links ended at the k-th write is finished by the next
// run, whether that one goes through the links or into the real directory,
// and no record is lost or doubled. Nothing is ever made beside the links.
TEST_P(JobSweep, RunThroughLinksEndedAtTheKthWrite) {
  for (long k : spread(ref_.writes, points.links)) {
    SCOPED_TRACE("write " + std::to_string(k));
    ScratchDir real, links;
    ASSERT_TRUE(prepareTable(GetParam(), real.path()));
    std::vector<std::string> names;
    for (const auto& [name, bytes] : testing_support::filesIn(real.path())) {
      names.push_back(name);
      ASSERT_EQ(::symlink(real.file(name).c_str(), links.file(name).c_str()), 0);
    }
    runJob(links.path(), scratch_.file("out.txt"), writeKinds, [k](FaultInjection& f) { f.exitAt(k); });
    const auto namesIn = [](const std::string& dir) {
      std::vector<std::string> found;
      for (const auto& [name, bytes] : testing_support::filesIn(dir)) found.push_back(name);
      return found;
    };
    EXPECT_EQ(namesIn(links.path()), names) << "a file made beside the links";
    const bool throughLinks = k % 2 != 0;
    SCOPED_TRACE(throughLinks ? "finished through the links" : "finished in the real directory");
    expectFollowingRunSucceeds(throughLinks ? links.path() : real.path());
    EXPECT_TRUE(leftovers(real.path()).empty());
    EXPECT_EQ(namesIn(links.path()), names);
    for (const std::string& name : names) {
      struct stat st;
      ASSERT_EQ(::lstat(links.file(name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << name << " is no longer a link";
    }
    if (HasFailure()) break;
  }
}

// The fields of a data file's records: offset within the record and width.
struct FieldPlace {
  std::uint32_t offset;
  std::uint32_t width;
};
std::vector<FieldPlace> fieldsOf(const std::string& b) {
  std::vector<FieldPlace> fields;
  for (std::size_t at = 32; at + 32 <= b.size() && b[at] != '\r'; at += 32) {
    fields.push_back({table_builder::get32(b, at + 12), static_cast<unsigned char>(b[at + 16])});
  }
  return fields;
}

// Every live record of a table by its name fields (bytes 1 to 100).
std::multimap<std::string, std::string> liveRecords(const std::string& b) {
  std::multimap<std::string, std::string> out;
  const std::uint32_t count = table_builder::get32(b, 4);
  const std::uint32_t header = table_builder::get16(b, 8);
  const std::uint32_t width = table_builder::get16(b, 10);
  for (std::uint32_t i = 0; i < count && header + static_cast<std::uint64_t>(i + 1) * width <= b.size(); i++) {
    const std::uint64_t at = header + static_cast<std::uint64_t>(i) * width;
    const std::string rec = b.substr(at, width);
    if (rec[0] == ' ') out.emplace(rec.substr(1, 100), rec);
  }
  return out;
}

bool blank(const std::string& v) { return v.find_first_not_of(std::string(" \0", 2)) == std::string::npos; }

// Whether a value stands whole as some run wrote it where the run found the
// field empty: as long as `written` (what the reference run wrote), with no
// blank inside (an object identifier made at another moment).
bool wholeAsWritten(const std::string& v, const std::string& before, const std::string& written) {
  if (!blank(before) || blank(written)) return false;
  const std::size_t length = written.find_last_not_of(' ') + 1;
  const std::size_t firstBlank = std::min(v.find_first_of(std::string(" \0", 2)), v.size());
  return firstBlank == length && v.find_first_not_of(' ', length) == std::string::npos;
}

// Whether the field is as before, or as a run writes it. The repair's
// writes reach the table through a journal's commit, so a power cut keeps
// each repaired record whole: a field is never part old and part new, even
// where it spans two sectors of the file.
bool beforeOrWritten(const std::string& v, const std::string& old, const std::string& written) {
  return v == old || v == written || wholeAsWritten(v, old, written);
}

// Every field of every record of `now` holds what it held in `before` or
// what a run writes there (`after`: the table a whole job left).
void expectFieldsBeforeOrAfter(const std::string& now, const std::string& before, const std::string& after) {
  const auto fields = fieldsOf(now);
  const auto was = liveRecords(before);
  const auto will = liveRecords(after);
  for (const auto& [key, rec] : liveRecords(now)) {
    const auto [wasFrom, wasTo] = was.equal_range(key);
    const auto [willFrom, willTo] = will.equal_range(key);
    ASSERT_NE(wasFrom, wasTo) << "a record the table never had: " << key;
    ASSERT_NE(willFrom, willTo) << "a record the job drops: " << key;
    bool anyMatch = false;
    std::string which;
    for (auto w = wasFrom; w != wasTo && !anyMatch; ++w) {
      for (auto a = willFrom; a != willTo && !anyMatch; ++a) {
        which.clear();
        for (const FieldPlace& f : fields) {
          const std::string v = rec.substr(f.offset, f.width);
          const std::string old = w->second.substr(f.offset, f.width);
          const std::string written = a->second.substr(f.offset, f.width);
          if (!beforeOrWritten(v, old, written)) {
            which += " '" + v + "' (was '" + old + "', written '" + written + "')";
          }
        }
        anyMatch = which.empty();
      }
    }
    EXPECT_TRUE(anyMatch) << "a field neither as before nor as written, in the record of " << key << ":" << which;
  }
}

// Runs the job in a child process in `dir` under a simulated power cut that
// `arm` places; the power goes at the end of the job if not before. Returns
// the exit status (86: the cut came) and leaves the injector's counts of
// syncs and writes, and its events when recorded, in `countsPath`.
template <typename Arm>
int runCut(const std::string& dir, const std::string& countsPath, std::uint64_t seed, Arm arm) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open("/dev/null", O_WRONLY);
    if (out < 0 || ::dup2(out, 1) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    PowerCut power(dir, seed);
    arm(power);
    {
      obj4::Code4 code;
      runMaintenance(code);
    }
    std::string counts = std::to_string(power.syncs()) + " " + std::to_string(power.writes()) + "\n";
    for (const std::string& e : power.events()) counts += e + "\n";
    testing_support::writeFile(countsPath, counts);
    power.cut();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The power goes before each sync of the job and at points between (every
// sync and a spread of writes in the test command, every write of the small
// tables under a full sweep), and at its end; after each cut the next run
// recovers: every live record once, every field as before or as written, the
// index whole, the run's own output exact.
TEST_P(JobSweep, CuttingThePower) {
  const std::string counts = scratch_.file("counts.txt");
  std::string before;
  std::string after;
  long syncs = 0;
  long writes = 0;
  {
    ScratchDir dir;
    ASSERT_TRUE(prepareTable(GetParam(), dir.path()));
    before = readFile(dataFile(dir.path()));
    ASSERT_EQ(runCut(dir.path(), counts, 1, [](PowerCut&) {}), 86);
    std::istringstream in(readFile(counts));
    in >> syncs >> writes;
    // Everything was synced by the end of the job: the cut changes nothing.
    after = readFile(dataFile(dir.path()));
    EXPECT_TRUE(recordsOf(dir.path()).keys == ref_.keys);
    const RunResult verify = testing_support::runProgram(TESSALY_CDXVERIFY, {}, dir.path());
    EXPECT_EQ(verify.exitStatus, 0) << verify.out;
  }
  // Each image of the job is synced before its target is touched, the
  // target and the directory after; the close syncs the table.
  ASSERT_GE(syncs, 6);
  struct Point {
    bool atSync;
    long k;
  };
  std::vector<Point> cuts;
  const bool every = fullSweep() && !deep(GetParam());
  // The spooled table's runs take seconds: a few of its points only.
  const long syncStep = deep(GetParam()) && !fullSweep() ? std::max(1L, syncs / points.deepSyncs) : 1;
  for (long k = 1; k <= syncs; k += syncStep) cuts.push_back({true, k});
  const long writeStep =
      every ? 1 : std::max(1L, writes / (deep(GetParam()) ? (fullSweep() ? 150 : 1) : points.cutWrites));
  for (long k = deep(GetParam()) && !fullSweep() ? writes / 2 : 1; k <= writes; k += writeStep) {
    cuts.push_back({false, k});
  }
  for (const Point& p : cuts) {
    SCOPED_TRACE(std::string(p.atSync ? "sync " : "write ") + std::to_string(p.k));
    ScratchDir dir;
    ASSERT_TRUE(prepareTable(GetParam(), dir.path()));
    const std::uint64_t seed = static_cast<std::uint64_t>(p.k) * 2 + (p.atSync ? 1 : 0);
    const int status = runCut(dir.path(), counts, seed, [&p](PowerCut& power) {
      if (p.atSync) {
        power.cutAtSync(p.k);
      } else {
        power.cutAtWrite(p.k);
      }
    });
    EXPECT_EQ(status, 86);
    expectFollowingRunSucceeds(dir.path());
    expectFieldsBeforeOrAfter(readFile(dataFile(dir.path())), before, after);
    if (HasFailure()) break;
  }
}

// The disk fills up at the k-th write or length change of the job and
// stays full: every field of the table is then as before the run or as the
// run writes it (once a pack cut short is finished by an open), and the
// next run, with room again, finishes exactly. (The
// deep tables only under a full sweep: the single failures above cover
// their paths.)
TEST_P(JobSweep, FillingTheDiskAtTheKthWrite) {
  if (deep(GetParam()) && !fullSweep()) GTEST_SKIP() << "run by scripts/sweep.sh";
  std::string before;
  std::string after;
  {
    ScratchDir dir;
    ASSERT_TRUE(prepareTable(GetParam(), dir.path()));
    before = readFile(dataFile(dir.path()));
    const RunResult run = runJob(dir.path(), scratch_.file("out.txt"), writeKinds, [](FaultInjection&) {});
    ASSERT_EQ(run.exitStatus, 0) << run.out;
    after = readFile(dataFile(dir.path()));
  }
  for (long k : spread(ref_.writes)) {
    SCOPED_TRACE("write " + std::to_string(k));
    ScratchDir dir;
    ASSERT_TRUE(prepareTable(GetParam(), dir.path()));
    const RunResult run =
        runJob(dir.path(), scratch_.file("out.txt"), writeKinds, [k](FaultInjection& f) { f.failFrom(k); });
    if (k <= ref_.writes && GetParam() != std::string(spooled)) {
      EXPECT_NE(run.out.find("Tessaly error - "), std::string::npos) << "a full disk reported nothing";
    }
    finishCutShortPack(dir.path());
    expectFieldsBeforeOrAfter(readFile(dataFile(dir.path())), before, after);
    expectFollowingRunSucceeds(dir.path());
    expectFieldsBeforeOrAfter(readFile(dataFile(dir.path())), before, after);
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, JobSweep, ::testing::Values("memo", "vfp", "cdx"));

struct Event {
  std::string kind, name;
  std::uint64_t position = 0, length = 0;
};

// The order of the job's writes, syncs and deletes on an indexed table: for
// each image, its payload synced before its header is written (but for the
// journal's, whose header comes first), the header, what follows it and the
// directory synced before the first byte of its target is touched,
// the target synced before the image is deleted and the directory synced
// after that, before the target is touched again. The table's files are
// synced after their last writes; temporary files never are.
TEST(CommitOrder, EachStepIsOnTheDiskBeforeTheNext) {
  ScratchDir dir;
  ASSERT_TRUE(testing_support::copyFixture("cdx", dir.path()));
  ScratchDir scratch;
  const std::string counts = scratch.file("events.txt");
  ASSERT_EQ(runCut(dir.path(), counts, 1, [](PowerCut& power) { power.record(true); }), 86);
  std::vector<Event> events;
  std::istringstream in(readFile(counts));
  std::string line;
  std::getline(in, line);  // the counts
  while (std::getline(in, line)) {
    Event e;
    std::istringstream fields(line);
    fields >> e.kind >> e.name >> e.position >> e.length;
    // An image's name is made from the name the table was opened by, which
    // may differ from the name on the disk in case.
    for (char& c : e.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    events.push_back(e);
  }
  auto changes = [](const Event& e, const std::string& name) {
    return e.name == name && (e.kind == "write" || e.kind == "truncate");
  };
  auto is = [](const Event& e, const char* kind, const std::string& name) { return e.kind == kind && e.name == name; };
  int images = 0;
  for (std::size_t i = 0; i < events.size(); i++) {
    const std::string image = events[i].name;
    if (events[i].kind != "open" || image.find('-') == std::string::npos) continue;
    SCOPED_TRACE("image " + image + " opened at event " + std::to_string(i));
    images++;
    const std::string target = image.substr(0, image.rfind('-'));
    std::size_t header = events.size(), removed = events.size();
    for (std::size_t j = i + 1; j < events.size(); j++) {
      if (header == events.size() && is(events[j], "write", image) && events[j].position == 0) header = j;
      if (is(events[j], "remove", image)) {
        removed = j;
        break;
      }
    }
    ASSERT_LT(header, removed);
    ASSERT_LT(removed, events.size());
    if (image.size() > 5 && image.compare(image.size() - 5, 5, "-pack") == 0) {
      // The pack's log: its first checkpoint and the directory synced
      // before the table is touched; every later checkpoint written only
      // once the table's changes before it are synced; the table synced
      // after its last change before the log goes.
      std::size_t firstTouch = removed, logSync = events.size(), directorySync = events.size();
      for (std::size_t j = i + 1; j < removed && firstTouch == removed; j++) {
        if (changes(events[j], target)) firstTouch = j;
      }
      for (std::size_t j = i + 1; j < firstTouch; j++) {
        if (logSync == events.size() && is(events[j], "sync", image)) logSync = j;
        if (logSync < j && events[j].kind == "dirsync") directorySync = j;
      }
      EXPECT_LT(directorySync, firstTouch) << "the table touched before the log's first checkpoint was on the disk";
      std::size_t lastTouch = i;
      bool touchSynced = true;
      for (std::size_t j = i + 1; j < removed; j++) {
        if (changes(events[j], target)) {
          lastTouch = j;
          touchSynced = false;
        }
        if (is(events[j], "sync", target)) touchSynced = true;
        if (changes(events[j], image) && events[j].length != 8) {
          EXPECT_TRUE(touchSynced) << "a checkpoint written before the table's changes were on the disk, event " << j;
        }
      }
      EXPECT_TRUE(touchSynced) << "the log deleted before the table was on the disk";
      EXPECT_LT(firstTouch, lastTouch + 1);
      continue;
    }
    // The payload synced after its last write, before the header.
    std::size_t lastPayload = i, payloadSync = events.size();
    for (std::size_t j = i + 1; j < header; j++) {
      if (changes(events[j], image)) lastPayload = j;
      if (is(events[j], "sync", image)) payloadSync = j;
    }
    if (lastPayload > i) {
      EXPECT_TRUE(payloadSync < header && payloadSync > lastPayload) << "payload not synced before the header";
    }
    // The header and the directory synced before the target is touched.
    std::size_t firstTouch = removed;
    for (std::size_t j = header + 1; j < removed && firstTouch == removed; j++) {
      if (changes(events[j], target)) firstTouch = j;
    }
    std::size_t headerSync = events.size(), directorySync = events.size();
    for (std::size_t j = header + 1; j < firstTouch; j++) {
      if (headerSync == events.size() && is(events[j], "sync", image)) headerSync = j;
      if (headerSync < j && events[j].kind == "dirsync") directorySync = j;
    }
    EXPECT_LT(directorySync, firstTouch) << "the target touched before the commit was on the disk";
    for (std::size_t j = header + 1; j < firstTouch; j++) {
      if (changes(events[j], image)) {
        EXPECT_LT(j, headerSync) << "the image changed after its sync, event " << j;
      }
    }
    EXPECT_LT(firstTouch, removed) << "an image that changed nothing";
    // The target synced after its last change, before the image goes.
    std::size_t lastTouch = firstTouch, targetSync = 0;
    for (std::size_t j = firstTouch; j < removed; j++) {
      if (changes(events[j], target)) lastTouch = j;
      if (is(events[j], "sync", target)) targetSync = j;
    }
    EXPECT_GT(targetSync, lastTouch) << "the image deleted before its target was on the disk";
    // The delete on the disk before the target changes again, unless the
    // image's header was wiped first: a wiped image that comes back is
    // deleted unread. So is a journal whose last write was its header (a
    // checkpoint's new epoch, no batch written under it): one that comes
    // back replays nothing.
    std::size_t lastImageWrite = header;
    for (std::size_t j = header; j < removed; j++) {
      if (is(events[j], "write", image)) lastImageWrite = j;
    }
    const bool journal = image.size() > 5 && image.compare(image.size() - 5, 5, "-redo") == 0;
    const std::uint64_t lastLength = events[lastImageWrite].length;
    if (events[lastImageWrite].position == 0 && (lastLength == 8 || (journal && lastLength == 64))) continue;
    std::size_t next = events.size();
    for (std::size_t j = removed + 1; j < events.size() && next == events.size(); j++) {
      if (changes(events[j], target)) next = j;
    }
    bool synced = false;
    for (std::size_t j = removed + 1; j < next; j++) synced = synced || events[j].kind == "dirsync";
    EXPECT_TRUE(synced) << "the image's delete not on the disk before its target changed again";
  }
  // The reindex, the pack, the pack's reindex, the repair's journal and the
  // rebuild of the tags whose keys the repair changed.
  EXPECT_EQ(images, 5);
  std::map<std::string, std::size_t> lastChange, lastSync;
  std::map<std::string, bool> removedFile;
  for (std::size_t j = 0; j < events.size(); j++) {
    if (events[j].kind == "write" || events[j].kind == "truncate") lastChange[events[j].name] = j;
    if (events[j].kind == "sync") lastSync[events[j].name] = j;
    if (events[j].kind == "remove") removedFile[events[j].name] = true;
  }
  for (const auto& [name, at] : lastChange) {
    const bool image = name.find('-') != std::string::npos;
    if (removedFile[name] && !image) {
      EXPECT_EQ(lastSync.count(name), 0u) << "a temporary file synced: " << name;
    } else if (!removedFile[name]) {
      EXPECT_TRUE(lastSync.count(name) != 0 && lastSync[name] > at) << "not on the disk at the end: " << name;
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Deep, JobSweep, ::testing::Values("cdxdeep", spooled));

// A pack that cannot write its image (the plain table has no index, so the
// rebuild writes nothing and the first write is the image's) ends the job
// with the report and the pack's line, and leaves every file as it was:
// once for one failed write, once for a disk that stays full, where the
// close reports its header writes too.
TEST(FailedStep, PackThatCannotWrite) {
  for (const bool staysFull : {false, true}) {
    SCOPED_TRACE(staysFull ? "disk stays full" : "one write fails");
    ScratchDir dir, scratch;
    ASSERT_TRUE(testing_support::copyFixture("plain", dir.path()));
    const auto before = testing_support::filesIn(dir.path());
    const std::time_t started = std::time(nullptr);
    const RunResult run = runJob(dir.path(), scratch.file("out.txt"), writeKinds, [staysFull](FaultInjection& f) {
      if (staysFull) {
        f.failFrom(1);
      } else {
        f.failAt(1);
      }
    });
    EXPECT_EQ(run.exitStatus, 0);
    const auto lines = linesOf(run.out);
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0], "Tessaly error - -120 - 90075 - " + dir.file("LDAPEXT.DBF-pack") + " -  - ");
    EXPECT_EQ(lines[1], "Error packing database");
    if (!staysFull) {
      EXPECT_EQ(lines.size(), 2u) << run.out;
    }
    for (std::size_t i = 2; i < lines.size(); i++) EXPECT_TRUE(isHookLine(lines[i])) << lines[i];
    // Every file as it was; the close may have stamped the table's date.
    auto after = testing_support::filesIn(dir.path());
    ASSERT_EQ(after.count("ldapext.dbf"), 1u);
    std::string& table = after["ldapext.dbf"];
    EXPECT_TRUE(table.substr(1, 3) == before.at("ldapext.dbf").substr(1, 3) ||
                testing_support::headerDatedBetween(table, started, std::time(nullptr)));
    table.replace(1, 3, before.at("ldapext.dbf").substr(1, 3));
    EXPECT_TRUE(after == before) << "a file was changed or left behind";
  }
}

// Runs the program with descriptors 0 to 2 closed.
int runClosed(const std::string& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::close(0);
    ::close(1);
    ::close(2);
    ::execl(TESSALY_LDAPMAINT, TESSALY_LDAPMAINT, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ClosedStandardStreams, TableIsMaintainedAndNeverWrittenOver) {
  ScratchDir ref;
  ASSERT_TRUE(testing_support::copyFixture("memo", ref.path()));
  const RunResult reference = testing_support::runProgram(TESSALY_LDAPMAINT, {}, ref.path());

  ScratchDir dir;
  ASSERT_TRUE(testing_support::copyFixture("memo", dir.path()));
  const std::string before = readFile(dataFile(dir.path()));
  EXPECT_EQ(runClosed(dir.path()), 0);
  const std::string after = readFile(dataFile(dir.path()));
  // The header is the table's (version, count, lengths), not program output.
  EXPECT_EQ(after.substr(0, 1), before.substr(0, 1));
  EXPECT_EQ(after.substr(4, 8), readFile(dataFile(ref.path())).substr(4, 8));
  EXPECT_TRUE(recordsOf(dir.path()).keys == recordsOf(ref.path()).keys);
  // Everything was done: a second run finds nothing left to repair.
  const RunResult again = testing_support::runProgram(TESSALY_LDAPMAINT, {}, dir.path());
  EXPECT_EQ(again.out, linesOf(reference.out)[0] + "\n" + linesOf(reference.out)[1] + "\n0 Records fixed\n");
}

TEST(ClosedStandardStreams, ErrorLineNeverReachesTheTable) {
  ScratchDir dir;
  ASSERT_TRUE(testing_support::copyFixture("memo", dir.path()));
  ASSERT_EQ(std::remove((dir.path() + "/ldapext.fpt").c_str()), 0);
  const std::string before = readFile(dataFile(dir.path()));
  EXPECT_EQ(runClosed(dir.path()), 1);  // the open fails: no memo file
  EXPECT_EQ(readFile(dataFile(dir.path())), before);
}

}  // namespace
