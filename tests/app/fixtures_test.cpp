// End-to-end runs of the maintenance program on fresh copies of the
// fixture tables that have no index: the exact output, and the packed and
// repaired files checked byte by byte against the originals.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "support/support.h"
#include "table/table_builder.h"

namespace {

using table_builder::get16;
using table_builder::get32;
using testing_support::readFile;

// A file of `dir` whose name is `name` in any case; empty when none.
std::string findFile(const std::string& dir, const std::string& name) {
  std::string found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; i++) {
      same = std::toupper(static_cast<unsigned char>(n[i])) == std::toupper(static_cast<unsigned char>(name[i]));
    }
    if (same) found = dir + "/" + n;
  }
  ::closedir(d);
  return found;
}

struct Field {
  std::string name;
  std::size_t offset, len;
};

// The parts of a data file the checks need.
struct Dbf {
  std::string bytes;
  std::uint32_t count = 0, headerLength = 0, recordLength = 0;
  std::vector<Field> fields;

  explicit Dbf(const std::string& path) : bytes(readFile(path)) {
    count = get32(bytes, 4);
    headerLength = get16(bytes, 8);
    recordLength = get16(bytes, 10);
    std::size_t offset = 1;
    for (std::size_t at = 32; at < headerLength && bytes[at] != 0x0D; at += 32) {
      const char type = bytes[at + 11];
      const std::size_t len = (type == 'C') ? get16(bytes, at + 16) : static_cast<unsigned char>(bytes[at + 16]);
      fields.push_back({std::string(bytes.c_str() + at), offset, len});
      offset += len;
    }
  }
  std::string record(std::uint32_t i) const { return bytes.substr(headerLength + i * recordLength, recordLength); }
  const Field* field(const std::string& name) const {
    for (const Field& f : fields) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
};

bool emptyText(const std::string& s) { return s.find_first_not_of(std::string(" \0", 2)) == std::string::npos; }

std::string hex4(unsigned v) {
  char text[5];
  std::snprintf(text, sizeof text, "%04x", v & 0xFFFFu);
  return text;
}

// An independent reader (python3-dbfread) reads the table of `after` and
// finds every record and memo value as the run must have made them from the
// table of `before`.
void expectDbfreadAgrees(const std::string& before, const std::string& after) {
  const std::string python = "/usr/bin/python3";  // Debian's, which python3-dbfread serves
  ASSERT_TRUE(testing_support::fileExists(python)) << "python3 and python3-dbfread are needed";
  const testing_support::RunResult check = testing_support::runProgram(python, {TESSALY_DBFREAD_CHECK, before, after}, "/");
  EXPECT_EQ(check.exitStatus, 0) << check.out;
  EXPECT_NE(check.out.find(" agree"), std::string::npos) << check.out;
}

class FixtureRun : public ::testing::TestWithParam<const char*> {};

TEST_P(FixtureRun, PrintsTheExpectedOutputAndPacksByteForByte) {
  const std::string name = GetParam();
  testing_support::ScratchDir dir;
  if (!testing_support::copyFixture(name, dir.path())) FAIL() << "fixture missing: " << name;
  const std::string fixture = testing_support::fixturesDir() + "/" + name;
  const std::string dbfPath = findFile(dir.path(), "ldapext.dbf");
  const std::string fptPath = findFile(dir.path(), "ldapext.fpt");
  const Dbf before(dbfPath);
  const std::string memoBefore = fptPath.empty() ? "" : readFile(fptPath);

  const std::time_t started = std::time(nullptr);
  const testing_support::RunResult run = testing_support::runProgram(TESSALY_LDAPMAINT, {}, dir.path());
  const std::time_t ended = std::time(nullptr);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, readFile(fixture + "/expected-output.txt"));

  const Dbf after(dbfPath);
  // Header: today's date, the count of live records, length and end mark.
  std::vector<std::uint32_t> live;
  for (std::uint32_t i = 0; i < before.count; i++) {
    if (before.record(i)[0] == ' ') live.push_back(i);
  }
  ASSERT_EQ(after.count, live.size());
  ASSERT_EQ(after.bytes.size(), std::size_t{after.headerLength} + after.count * after.recordLength + 1);
  EXPECT_EQ(after.bytes.back(), '\x1A');
  EXPECT_EQ(after.bytes[0], before.bytes[0]);
  EXPECT_EQ(after.bytes.substr(8, after.headerLength - 8), before.bytes.substr(8, before.headerLength - 8));
  EXPECT_TRUE(testing_support::headerDatedBetween(after.bytes, started, ended));

  // Records: in order, unchanged except the bookkeeping fields that were
  // empty, which now hold their defaults.
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"_OWNER", "_KORAX"}, {"_PUBLIC", "T"}, {"_TYPE", "E"}, {"_CLASS", "1"}};
  const Field* objectId = after.field("_OBJECTID");
  ASSERT_NE(objectId, nullptr);
  for (std::uint32_t k = 0; k < live.size(); k++) {
    SCOPED_TRACE("record " + std::to_string(k + 1));
    std::string original = before.record(live[k]);
    const std::string packed = after.record(k);
    for (const auto& [fieldName, text] : defaults) {
      const Field* f = after.field(fieldName);
      ASSERT_NE(f, nullptr);
      if (emptyText(original.substr(f->offset, f->len))) {
        std::string expected = text;
        expected.resize(f->len, ' ');
        original.replace(f->offset, f->len, expected);
      }
    }
    if (emptyText(original.substr(objectId->offset, objectId->len))) {
      const std::string id = packed.substr(objectId->offset, objectId->len);
      ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      EXPECT_EQ(id.substr(8, 4), hex4(k));  // the visit count
      original.replace(objectId->offset, objectId->len, id);
    }
    ASSERT_EQ(packed, original);
  }
  if (!fptPath.empty()) {
    EXPECT_EQ(readFile(fptPath), memoBefore);
  }
  testing_support::ScratchDir original;
  ASSERT_TRUE(testing_support::copyFixture(name, original.path()));
  expectDbfreadAgrees(original.path(), dir.path());
}

// Generated tables with memo values, FoxPro 2 and Visual FoxPro, read back
// by the independent reader after a run.
TEST(GeneratedRun, IndependentReaderAgrees) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--records", "300", "--memo"},
        std::vector<std::string>{"--records", "300", "--memo", "--vfp", "--seed", "7"}}) {
    SCOPED_TRACE(args.back());
    testing_support::ScratchDir before, dir;
    ASSERT_TRUE(testing_support::makeTable(before.path(), args));
    ASSERT_TRUE(testing_support::makeTable(dir.path(), args));
    const testing_support::RunResult run = testing_support::runProgram(TESSALY_LDAPMAINT, {}, dir.path());
    EXPECT_EQ(run.exitStatus, 0);
    ASSERT_EQ(run.out.substr(0, 24), "Database Pack succeeded\n");
    expectDbfreadAgrees(before.path(), dir.path());
  }
}

INSTANTIATE_TEST_SUITE_P(NoIndex, FixtureRun, ::testing::Values("plain", "memo", "vfp", "edge"));
INSTANTIATE_TEST_SUITE_P(Indexed, FixtureRun, ::testing::Values("cdx", "vfpcdx", "cdxdeep"));

}  // namespace
