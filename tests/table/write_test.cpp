// Writing a changed record back: before every move, at flush and close, and
// the cases where the change is refused or dropped.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "context/error4.h"
#include "index/index4.h"
#include "table/engine_fixture.h"

namespace {

using table_builder::TableShape;
using testing_support::hookLines;

// Each test starts from a fresh table of three records, whose bytes are kept in original so that a
// test can prove nothing was written.
class WriteTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    shape.fields = {{"NAME", 'C', 6}, {"NUM", 'N', 4}};
    for (const char* n : {"ann", "bob", "cy"}) shape.records.push_back(table_builder::record(shape, ' ', {n, "   1"}));
    path = put("T", shape);
    original = bytesOf("T");
  }
  // The bytes of record n as they lie in the file.
  std::string onDisk(long n) {
    // Records count from 1, so record 2 starts one width after the header. Reading the file
    // instead of the handle shows what was really written, not what the record buffer holds.
    const unsigned width = table_builder::recordWidth(shape);
    return bytesOf("T").substr(table_builder::headerLength(shape) + (n - 1) * width, width);
  }
  std::string expected(const char* name, const char* num = "   1") {
    return table_builder::record(shape, ' ', {name, num});
  }
  // A failed assertion here leaves only this helper; the calling test runs on.
  void rename(tessaly::Data4* d, const char* name) {
    ASSERT_EQ(tessaly::f4assignN(tessaly::d4field(d, "NAME"), name, static_cast<unsigned>(std::strlen(name))), 0);
  }

  TableShape shape;
  std::string path, original;
};

TEST_F(WriteTest, EveryMoveWritesTheChangedRecordFirst) {
  // Each entry turns the result its move should give into 0, so one check serves all: goBof must
  // return 4 and goEof 3. For the missing record only the write matters, not the result.
  const std::vector<std::pair<const char*, std::function<int(tessaly::Data4*)>>> moves = {
      {"skip", [](tessaly::Data4* d) { return tessaly::d4skip(d, 1); }},
      {"skip back", [](tessaly::Data4* d) { return tessaly::d4skip(d, -1); }},
      {"go", [](tessaly::Data4* d) { return tessaly::d4go(d, 3); }},
      {"go to a missing record", [](tessaly::Data4* d) { return tessaly::d4go(d, 9) < 0 ? 0 : 0; }},
      {"top", [](tessaly::Data4* d) { return tessaly::d4top(d); }},
      {"bottom", [](tessaly::Data4* d) { return tessaly::d4bottom(d); }},
      {"goBof", [](tessaly::Data4* d) { return tessaly::d4goBof(d) == 4 ? 0 : -1; }},
      {"goEof", [](tessaly::Data4* d) { return tessaly::d4goEof(d) == 3 ? 0 : -1; }},
      {"flush", [](tessaly::Data4* d) { return tessaly::d4flush(d); }},
  };
  for (const auto& [label, move] : moves) {
    SCOPED_TRACE(label);
    // Puts the old bytes back, since the round before left "zed" in record 2.
    put("T", original);
    tessaly::Data4* d = open(path);
    ASSERT_EQ(tessaly::d4go(d, 2), 0);
    rename(d, "zed");
    EXPECT_EQ(move(d), 0);
    // Clears any error a move left behind, such as the go to record 9 of 3, before the handle is
    // used again.
    c4.currentError = 0;
    // Checked before the close, so the write must come from the move itself.
    EXPECT_EQ(onDisk(2), expected("zed"));
    EXPECT_EQ(tessaly::d4changed(d, -1), 0);
    ASSERT_EQ(tessaly::d4go(d, 2), 0);
    EXPECT_EQ(std::string(tessaly::f4ptr(tessaly::d4field(d, "NAME")), 6), "zed   ");
    EXPECT_EQ(tessaly::d4close(d), 0);
    EXPECT_EQ(onDisk(1), expected("ann"));
    EXPECT_EQ(onDisk(3), expected("cy"));
  }
}

// A change is noted when a field is assigned, not found by comparing bytes: "ann" to "zed" and
// back to "ann" still counts as a write.
TEST_F(WriteTest, ChangingAFieldBackStillWritesTheRecord) {
  c4.openShareMode = 1;
  tessaly::Data4* d = open(path);
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  rename(d, "zed");
  rename(d, "ann");
  ASSERT_EQ(tessaly::d4skip(d, 1), 0);
  // The skip wrote the record but left the header due; in exclusive mode the close writes it.
  EXPECT_EQ(d->dataFile->doHeaderWrite, 1);
  ASSERT_EQ(tessaly::d4close(d), 0);
  // The record bytes are the same; the header shows the write.
  const std::string after = bytesOf("T");
  EXPECT_EQ(after.substr(4), original.substr(4));
  // Bytes 1 to 3 are the header's date of last update, the one part of the file that differs.
  EXPECT_NE(after.substr(1, 3), original.substr(1, 3));
}

TEST_F(WriteTest, ChangeWithoutACurrentRecordIsDropped) {
  tessaly::Data4* d = open(path);
  rename(d, "zed");  // straight after the open: no record yet
  // Reads record 1 over the assigned "zed" instead of writing it anywhere.
  ASSERT_EQ(tessaly::d4top(d), 0);
  EXPECT_EQ(std::string(tessaly::f4ptr(tessaly::d4field(d, "NAME")), 6), "ann   ");
  ASSERT_EQ(tessaly::d4goEof(d), tessaly::r4eof);
  rename(d, "zed");  // at end of file
  EXPECT_EQ(tessaly::d4skip(d, -1), 0);
  EXPECT_EQ(tessaly::d4flush(d), 0);
  EXPECT_EQ(tessaly::d4close(d), 0);
  // The whole file is compared, date included, so not even a header write may have happened.
  EXPECT_EQ(bytesOf("T"), original);
  EXPECT_TRUE(hookLines().empty());
}

TEST_F(WriteTest, RecordReachedWithGoBofIsWrittenByTheNextSkip) {
  tessaly::Data4* d = open(path);
  // goBof reports the beginning of the file but leaves record 1 in the buffer, so the rename below
  // changes that record.
  ASSERT_EQ(tessaly::d4goBof(d), tessaly::r4bof);
  rename(d, "zed");
  EXPECT_EQ(tessaly::d4skip(d, 1), 0);
  EXPECT_EQ(onDisk(1), expected("zed"));

  // Written directly while the flag stands, the change is refused and dropped.
  ASSERT_EQ(tessaly::d4goBof(d), tessaly::r4bof);
  rename(d, "yan");
  EXPECT_EQ(tessaly::d4write(d, -1, 0, 1), tessaly::e4write);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].extended, 80117);
  // With the flag cleared the close has nothing to write, and "yan" never reaches the file.
  EXPECT_EQ(d->recordChanged, 0);
  c4.currentError = 0;
  EXPECT_EQ(tessaly::d4close(d), 0);
  EXPECT_EQ(onDisk(1), expected("zed"));
}

TEST_F(WriteTest, ReadOnlyHandleRefusesTheWrite) {
  // Must stand before the open, which takes the mode from the context.
  c4.openReadOnly = 1;
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  rename(d, "zed");
  EXPECT_EQ(tessaly::d4skip(d, 1), tessaly::e4write);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].extended, 80013);
  EXPECT_EQ(hookLines()[0].desc1, "T");
  // The refused write stops the skip, so the handle stays on the record whose change is pending.
  EXPECT_EQ(tessaly::d4recNo(d), 1);
  c4.currentError = 0;
  EXPECT_EQ(tessaly::d4changed(d, 0), 1);  // still changed, still unwritten
  tessaly::d4close(d);
  EXPECT_EQ(bytesOf("T"), original);
}

TEST_F(WriteTest, WriteRefusesBadRecordNumbers) {
  tessaly::Data4* d = open(path);
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  // -1 is left out because it is accepted as a record number: the goBof test passes it and fails
  // for another reason.
  for (long n : {0L, -2L}) {
    SCOPED_TRACE(n);
    // Emptied in each round so that exactly one report belongs to each number.
    testing_support::clearHook();
    EXPECT_EQ(tessaly::d4write(d, n, 0, 1), tessaly::e4parm);
    ASSERT_EQ(hookLines().size(), 1u);
    EXPECT_EQ(hookLines()[0].extended, 90215);
    c4.currentError = 0;
  }
}

TEST_F(WriteTest, FlushWritesRecordAndHeaderInExclusiveMode) {
  c4.openShareMode = 1;
  tessaly::Data4* d = open(path);
  ASSERT_EQ(tessaly::d4go(d, 3), 0);
  ASSERT_EQ(tessaly::f4assignLong(tessaly::d4field(d, "NUM"), -42), 0);
  EXPECT_EQ(tessaly::d4flush(d), 0);
  EXPECT_EQ(onDisk(3), expected("cy", " -42"));
  const std::string flushed = bytesOf("T");
  EXPECT_NE(flushed.substr(1, 3), original.substr(1, 3));
  EXPECT_EQ(table_builder::get32(flushed, 4), 3u);
  // The flush has written the header too, so the close adds nothing and the file still equals
  // flushed at the end.
  EXPECT_EQ(d->dataFile->doHeaderWrite, 0);
  EXPECT_EQ(tessaly::d4recNo(d), 3);
  EXPECT_EQ(tessaly::d4changed(d, -1), 0);
  EXPECT_EQ(tessaly::d4close(d), 0);
  EXPECT_EQ(bytesOf("T"), flushed);
}

TEST_F(WriteTest, CloseAfterAUniqueKeyErrorDropsTheChange) {
  tessaly::Data4* d = open(path);
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  rename(d, "zed");
  c4.currentError = tessaly::e4unique;  // as a unique tag leaves it
  // The close passes on the error it found and drops "zed", yet it still finishes: the context's
  // list of data files is empty afterwards.
  EXPECT_EQ(tessaly::d4close(d), tessaly::e4unique);
  EXPECT_EQ(c4.currentError, tessaly::e4unique);
  EXPECT_EQ(bytesOf("T"), original);
  EXPECT_EQ(c4.dataFileList.nLink, 0u);
  c4.currentError = 0;
}

// A handle without an index has no key work: the key steps of a write
// succeed at once and report nothing.
TEST_F(WriteTest, WithoutAnIndexTheKeyStepsHaveNothingToDo) {
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  EXPECT_EQ(tessaly::d4writeKeys(d, 1), 0);
  EXPECT_EQ(tessaly::d4unwriteKeys(d, 1), 0);
  EXPECT_TRUE(hookLines().empty());
  EXPECT_EQ(tessaly::d4close(d), 0);
  EXPECT_EQ(bytesOf("T"), original);
}

}  // namespace
