// The programs on indexed tables: cdxverify on sound and damaged indexes,
// and the maintenance program refusing an index it cannot open. (The whole
// run on the indexed fixtures, checked by cdxverify before and after, is
// in tests/table/reindex_test.cpp.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "format/coding.h"
#include "support/support.h"

namespace {

using testing_support::readFile;
using testing_support::runProgram;
using testing_support::ScratchDir;

// The position of a tag's header: its expression text sits at offset 512.
std::size_t headerOf(const std::string& cdx, const std::string& expression) {
  const std::size_t at = cdx.find(expression);
  return at == std::string::npos ? at : at - 512;
}

// cdxverify finds the table in its directory, in a directory it is given,
// or as the table file it is given (with or without the extension); the
// check is the same, sound or faulty.
TEST(IndexedTable, VerifyIsGivenTheDirectoryOrTheTableFile) {
  ScratchDir dir;
  ASSERT_TRUE(testing_support::copyFixture("cdx", dir.path()));
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    if (damaged) {
      std::string cdx = readFile(dir.file("ldapext.cdx"));
      const std::size_t header = headerOf(cdx, "uidnum");
      ASSERT_NE(header, std::string::npos);
      tessaly::store32le(cdx.data() + header, 0x7FFFFE00u);
      testing_support::writeFile(dir.file("ldapext.cdx"), cdx);
    }
    const auto inPlace = runProgram(TESSALY_CDXVERIFY, {}, dir.path());
    EXPECT_EQ(inPlace.exitStatus, damaged ? 1 : 0);
    EXPECT_NE(inPlace.out.find("CN: "), std::string::npos) << inPlace.out;
    EXPECT_EQ(inPlace.out.find("UIDNUM: could not be read\n") != std::string::npos, damaged) << inPlace.out;
    for (const std::string& given : {dir.path(), dir.file("ldapext.dbf"), dir.file("ldapext")}) {
      SCOPED_TRACE(given);
      const auto run = runProgram(TESSALY_CDXVERIFY, {given}, "/");
      EXPECT_EQ(run.exitStatus, inPlace.exitStatus);
      EXPECT_EQ(run.out, inPlace.out);
    }
  }
  const auto missing = runProgram(TESSALY_CDXVERIFY, {dir.file("other.dbf")}, "/");
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_NE(missing.out.find("cannot open the table\n"), std::string::npos) << missing.out;
}

TEST(IndexedTableFaults, VerifyReportsADamagedKey) {
  ScratchDir dir;
  ASSERT_TRUE(testing_support::copyFixture("cdx", dir.path()));
  std::string cdx = readFile(dir.file("ldapext.cdx"));
  // The last stored byte of the UIDNUM tag's first leaf: one key no longer
  // equals its record's.
  const std::size_t header = headerOf(cdx, "uidnum");
  ASSERT_NE(header, std::string::npos);
  std::uint32_t node = tessaly::load32le(cdx.data() + header);
  while (tessaly::load16le(cdx.data() + node) < 2) node = tessaly::load32be(cdx.data() + node + 12 + 8 + 4);
  cdx[node + 511] = static_cast<char>(cdx[node + 511] ^ 0x01);
  testing_support::writeFile(dir.file("ldapext.cdx"), cdx);
  const auto verify = runProgram(TESSALY_CDXVERIFY, {dir.path()}, "/");
  EXPECT_EQ(verify.exitStatus, 1);
  EXPECT_NE(verify.out.find("UIDNUM: 500 keys, faulty"), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find(" faults\n"), std::string::npos);
}

// A tag that cannot be read is one fault, and the check goes on with the
// other tags and the free list.
TEST(IndexedTableFaults, VerifyGoesOnPastAnUnreadableTag) {
  ScratchDir dir;
  ASSERT_TRUE(testing_support::copyFixture("cdx", dir.path()));
  std::string cdx = readFile(dir.file("ldapext.cdx"));
  const std::size_t header = headerOf(cdx, "uidnum");
  ASSERT_NE(header, std::string::npos);
  tessaly::store32le(cdx.data() + header, 0x7FFFFE00u);  // the root, far past the end
  testing_support::writeFile(dir.file("ldapext.cdx"), cdx);
  const auto verify = runProgram(TESSALY_CDXVERIFY, {dir.path()}, "/");
  EXPECT_EQ(verify.exitStatus, 1);
  EXPECT_NE(verify.out.find("UIDNUM: could not be read\n"), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find("CN: "), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find("OBJID: "), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find("\n1 faults\n"), std::string::npos) << verify.out;
}

// A checker holds the index it checks locked, so no writer can change it:
// a node that would look changed to a reader sharing the file with writers
// (a leaf emptied inside the tree) is a damaged node at once, not a node
// read again and waited on until the walk gives up on a changing tag.
TEST(IndexedTableFaults, ChecksReportANodeThatLooksChangedAtOnce) {
  ScratchDir dir;
  ASSERT_TRUE(testing_support::copyFixture("cdx", dir.path()));
  std::string cdx = readFile(dir.file("ldapext.cdx"));
  const std::size_t header = headerOf(cdx, "uidnum");
  ASSERT_NE(header, std::string::npos);
  std::uint32_t node = tessaly::load32le(cdx.data() + header);
  while (tessaly::load16le(cdx.data() + node) < 2) node = tessaly::load32be(cdx.data() + node + 12 + 8 + 4);
  const std::uint32_t second = tessaly::load32le(cdx.data() + node + 8);
  ASSERT_NE(second, 0xFFFFFFFFu);
  cdx[second + 2] = 0;
  cdx[second + 3] = 0;
  testing_support::writeFile(dir.file("ldapext.cdx"), cdx);
  const auto before = testing_support::filesIn(dir.path());
  const auto verify = runProgram(TESSALY_CDXVERIFY, {dir.path()}, "/");
  const auto check = runProgram(TESSALY_LDAPMAINT, {"--check"}, dir.path());
  for (const auto& run : {verify, check}) {
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.out.find("UIDNUM: could not be read\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" - 80081 - "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(" - 80080 - "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(" - 90157 - "), std::string::npos) << run.out;
  }
  EXPECT_TRUE(testing_support::filesIn(dir.path()) == before);
}

// While another program holds the index lock (a writer at work), the check
// does not wait for it: it reads the index unlocked, as any reader sharing
// the table does, and finds a sound table sound.
TEST(IndexedTable, ChecksDoNotWaitForAWriterHoldingTheIndex) {
  ScratchDir dir;
  ASSERT_TRUE(testing_support::copyFixture("cdx", dir.path()));
  const std::string path = dir.file("ldapext.cdx");
  testing_support::OtherProcess writer([&] {
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0x7FFFFFFE;  // the index file's lock byte
    fl.l_len = 1;
    return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
  });
  ASSERT_TRUE(writer.held());
  const auto verify = runProgram(TESSALY_CDXVERIFY, {dir.path()}, "/");
  EXPECT_EQ(verify.exitStatus, 0);
  EXPECT_NE(verify.out.find("\nok\n"), std::string::npos) << verify.out;
  const auto check = runProgram(TESSALY_LDAPMAINT, {"--check"}, dir.path());
  EXPECT_EQ(check.exitStatus, 0);
  EXPECT_NE(check.out.find("ldapext is sound: "), std::string::npos) << check.out;
}

// cdxverify -h and --help print the usage and open nothing.
TEST(IndexedTable, VerifyPrintsItsUsage) {
  ScratchDir dir;
  ASSERT_TRUE(testing_support::copyFixture("cdx", dir.path()));
  const auto before = testing_support::filesIn(dir.path());
  for (const char* option : {"-h", "--help"}) {
    SCOPED_TRACE(option);
    const auto run = runProgram(TESSALY_CDXVERIFY, {option}, dir.path());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out.rfind("usage: cdxverify [directory or table]\n", 0), 0u) << run.out;
    EXPECT_EQ(run.out.find("Tessaly error"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("cannot open"), std::string::npos) << run.out;
  }
  EXPECT_TRUE(testing_support::filesIn(dir.path()) == before);
}

// Refused opens end the program with "Error opening database" and change
// no file: a tag whose key length disagrees with its expression, and a
// production index that is missing.
TEST(IndexedTableFaults, RefusedOpens) {
  {
    ScratchDir dir;
    ASSERT_TRUE(testing_support::copyFixture("cdx", dir.path()));
    std::string cdx = readFile(dir.file("ldapext.cdx"));
    const std::size_t header = headerOf(cdx, "_objectid");
    ASSERT_NE(header, std::string::npos);
    cdx[header + 12] = static_cast<char>(cdx[header + 12] + 1);
    testing_support::writeFile(dir.file("ldapext.cdx"), cdx);
    const auto before = testing_support::filesIn(dir.path());
    const auto run = runProgram(TESSALY_LDAPMAINT, {}, dir.path());
    EXPECT_EQ(run.out, "Tessaly error - -310 - 80178 - " + dir.path() + "/LDAPEXT.CDX -  - \nError opening database\n");
    EXPECT_TRUE(testing_support::filesIn(dir.path()) == before);
  }
  {
    ScratchDir dir;
    ASSERT_TRUE(testing_support::copyFixture("cdx", dir.path()));
    std::remove(dir.file("ldapext.cdx").c_str());
    const std::string dbf = readFile(dir.file("ldapext.dbf"));
    const auto run = runProgram(TESSALY_LDAPMAINT, {}, dir.path());
    EXPECT_EQ(run.out, "Tessaly error - -64 - 90071 - " + dir.path() + "/LDAPEXT.CDX -  - \nError opening database\n");
    EXPECT_EQ(readFile(dir.file("ldapext.dbf")), dbf);
  }
}

// The checks open the table read-only: a tag that cannot be loaded refuses
// their open as it does the run's, with its error line, and changes no file.
TEST(IndexedTableFaults, ChecksRefuseATagThatCannotBeLoaded) {
  ScratchDir dir;
  ASSERT_TRUE(testing_support::copyFixture("cdx", dir.path()));
  std::string cdx = readFile(dir.file("ldapext.cdx"));
  const std::size_t header = headerOf(cdx, "_objectid");
  ASSERT_NE(header, std::string::npos);
  cdx[header + 12] = static_cast<char>(cdx[header + 12] + 1);
  testing_support::writeFile(dir.file("ldapext.cdx"), cdx);
  const auto before = testing_support::filesIn(dir.path());
  const std::string line = "Tessaly error - -310 - 80178 - " + dir.path() + "/LDAPEXT.CDX -  - \n";
  const auto check = runProgram(TESSALY_LDAPMAINT, {"--check"}, dir.path());
  EXPECT_EQ(check.exitStatus, 1);
  EXPECT_EQ(check.out, line + "Error opening database\n");
  const auto verify = runProgram(TESSALY_CDXVERIFY, {dir.path()}, "/");
  EXPECT_EQ(verify.exitStatus, 1);
  EXPECT_EQ(verify.out, line + "cannot open the table\n");
  EXPECT_TRUE(testing_support::filesIn(dir.path()) == before);
}

}  // namespace
