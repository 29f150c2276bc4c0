// Pack and reindex: live records copied down in order, the end mark, the
// header count and the file length, and the handle left without a record.
#include <string>
#include <vector>

#include "context/error4.h"
#include "memo/memo4.h"
#include "table/engine_fixture.h"

namespace {

using table_builder::TableShape;
using testing_support::hookLines;

// Builds tables from a string of deletion flags and works out the packed bytes on its own, so the
// engine's result is compared with a plain copy of the surviving records.
class PackTest : public EngineTest {
 protected:
  // Makes one record per character of `flags`, which becomes the record's flag byte. " * " gives
  // r1, r2 and r3 with r2 deleted. The values differ per record, so a wrong order shows; NUM has
  // room for three digits, so keep to 999 records.
  TableShape tableOf(const std::string& flags, bool endMark = true) {
    TableShape t;
    t.fields = {{"NAME", 'C', 5}, {"NUM", 'N', 3}};
    for (std::size_t i = 0; i < flags.size(); i++) {
      t.records.push_back(table_builder::record(t, flags[i], {"r" + std::to_string(i + 1), std::to_string(i + 1)}));
    }
    t.endMark = endMark;
    return t;
  }
  // The file a pack of `t` must leave: header (count set), the records whose
  // flag is a blank, in order, then 0x1A.
  static std::string packed(const TableShape& t, const std::string& before) {
    // The header comes from the file as it was before the pack, so any header byte changed besides
    // the count and the date fails the comparison.
    std::string out = before.substr(0, table_builder::headerLength(t));
    std::uint32_t kept = 0;
    for (const std::string& r : t.records) {
      // Only a blank keeps a record: 'X', a zero byte and 0x1A drop it just as '*' does.
      if (r[0] != ' ') continue;
      out += r;
      kept++;
    }
    table_builder::put32(out, 4, kept);
    return out + '\x1A';
  }
};

struct PackCase {
  const char* label;
  std::string flags;  // one deletion flag per record
  bool endMark;
};

TEST_F(PackTest, KeepsLiveRecordsInOrderThenTheEndMark) {
  // The third case passes its length because the flags contain a zero byte, which would otherwise
  // end the string. Its records 1 and 6 survive.
  const std::vector<PackCase> cases = {
      {"records 2 and 4 of 5 deleted", " * * ", true},
      {"nothing deleted, no end mark", "   ", false},
      {"flags other than blank or asterisk", std::string(" X\0*\x1A ", 6), true},
      {"all deleted", "****", true},
      {"empty", "", true},
      {"empty without end mark", "", false},
  };
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.label);
    const TableShape t = tableOf(c.flags, c.endMark);
    const std::string path = put("T", t);
    // Must be read before the pack, which rewrites this same file.
    const std::string before = bytesOf("T");
    c4.openShareMode = 1;
    tessaly::Data4* d = open(path);
    ASSERT_NE(d, nullptr);
    // Puts the handle on a record where there is one, so the checks after the pack show that the
    // position was really dropped.
    ASSERT_EQ(tessaly::d4top(d), c.flags.empty() ? tessaly::r4eof : 0);
    EXPECT_EQ(tessaly::d4pack(d), 0);
    const std::string expect = packed(t, before);
    const std::string after = bytesOf("T");
    // The header is written with today's date; everything else is exact.
    EXPECT_EQ(after.substr(0, 1), expect.substr(0, 1));
    // Skips the version byte, compared above, and the three date bytes. Comparing the whole rest
    // also checks the file length.
    EXPECT_EQ(after.substr(4), expect.substr(4));
    const long kept = static_cast<long>(table_builder::get32(expect, 4));
    EXPECT_EQ(tessaly::d4recCount(d), kept);
    EXPECT_EQ(tessaly::d4recNo(d), -1);
    EXPECT_EQ(tessaly::d4eof(d), kept == 0 ? 1 : 0);
    EXPECT_EQ(tessaly::d4bof(d), kept == 0 ? 1 : 0);
    EXPECT_EQ(std::string(d->record, tessaly::d4recWidth(d)), std::string(tessaly::d4recWidth(d), ' '));
    if (kept > 0) {
      ASSERT_EQ(tessaly::d4bottom(d), 0);
      // The last blank flag marks the last survivor: for " * * " that is index 4, so r5 must now
      // be the bottom record.
      EXPECT_EQ(std::string(d->record, tessaly::d4recWidth(d)), t.records[c.flags.find_last_of(' ')]);
    }
    EXPECT_EQ(tessaly::d4close(d), 0);
    EXPECT_EQ(bytesOf("T").substr(4), expect.substr(4));
    EXPECT_TRUE(hookLines().empty());
  }
}

TEST_F(PackTest, SmallBuffersCopyAcrossTheirEdges) {
  // Buffers that are not a whole number of records, and one smaller than a
  // record (no buffers at all).
  std::string flags;
  // Mixes single deletions with neighbouring ones, such as indexes 10 and 11, so the distance
  // records move keeps growing through the file.
  for (int i = 0; i < 300; i++) flags += (i % 7 == 3 || i % 11 == 0) ? '*' : ' ';
  const TableShape t = tableOf(flags);
  // A record takes 9 bytes (flag, 5 and 3), the table's records 2700. A buffer of 2055 holds 228
  // records and 3 bytes over, so a record straddles its edge; 32768 holds them all.
  for (int size : {2048 + 7, 10, 32768}) {
    SCOPED_TRACE(size);
    // Written afresh for each size, since the previous pass left the table packed.
    const std::string path = put("T", t);
    const std::string before = bytesOf("T");
    c4.seqBufferSize = size;
    c4.openShareMode = 1;
    tessaly::Data4* d = open(path);
    ASSERT_EQ(tessaly::d4packData(d), 0);
    ASSERT_EQ(tessaly::d4close(d), 0);
    EXPECT_EQ(bytesOf("T").substr(4), packed(t, before).substr(4));
  }
}

TEST_F(PackTest, PackDataWritesTheCountAtClose) {
  const TableShape t = tableOf(" * ");
  const std::string path = put("T", t);
  c4.openShareMode = 1;
  tessaly::Data4* d = open(path);
  ASSERT_EQ(tessaly::d4packData(d), 0);
  EXPECT_EQ(tessaly::d4recCount(d), 2);
  ASSERT_EQ(tessaly::d4close(d), 0);
  EXPECT_EQ(table_builder::get32(bytesOf("T"), 4), 2u);
}

TEST_F(PackTest, ChangedRecordIsWrittenBeforeThePack) {
  const TableShape t = tableOf("   ");
  const std::string path = put("T", t);
  c4.openShareMode = 1;
  tessaly::Data4* d = open(path);
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  d->record[0] = '*';  // marked deleted through the buffer
  // The flag was set straight in the buffer, so the engine has to be told that the record changed.
  tessaly::d4changed(d, 1);
  ASSERT_EQ(tessaly::d4pack(d), 0);
  EXPECT_EQ(tessaly::d4recCount(d), 2);
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  // The former third record has moved into place 2, which shows that the buffered deletion counted
  // in the pack.
  EXPECT_EQ(std::string(d->record, tessaly::d4recWidth(d)), t.records[2]);
}

TEST_F(PackTest, MemoFileIsLeftUntouched) {
  TableShape t;
  t.version = 0xF5;
  t.fields = {{"NAME", 'C', 4}, {"NOTES", 'M', 10}};
  std::vector<std::uint32_t> blocks;
  const std::string memo = table_builder::memoFile(64, {"first value", "second", std::string(300, 'x')}, &blocks);
  t.records = {table_builder::record(t, '*', {"a", table_builder::memoRef(blocks[0])}),
               table_builder::record(t, ' ', {"b", table_builder::memoRef(blocks[1])}),
               table_builder::record(t, '*', {"c", table_builder::memoRef(blocks[2])})};
  const std::string path = put("T", t);
  testing_support::writeFile(dir.file("T.FPT"), memo);
  c4.openShareMode = 1;
  tessaly::Data4* d = open(path);
  ASSERT_EQ(tessaly::d4pack(d), 0);
  ASSERT_EQ(tessaly::d4top(d), 0);
  tessaly::Field4* notes = tessaly::d4field(d, "NOTES");
  // The surviving record moved from place 2 to 1 with its memo reference intact, so it still finds
  // its own value.
  EXPECT_EQ(std::string(tessaly::f4memoPtr(notes), tessaly::f4memoLen(notes)), "second");
  ASSERT_EQ(tessaly::d4close(d), 0);
  EXPECT_EQ(bytesOf("T", ".FPT"), memo);
}

TEST_F(PackTest, ReadOnlyHandleIsRefusedAndReindexWithoutIndexIsNothing) {
  const TableShape t = tableOf(" * ");
  const std::string path = put("T", t);
  const std::string before = bytesOf("T");
  c4.openReadOnly = 1;
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(tessaly::d4pack(d), tessaly::e4write);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].extended, 80013);
  EXPECT_EQ(hookLines()[0].desc1, "T");
  // Clears the refused pack's error from the context, which the close and the second open share.
  c4.currentError = 0;
  tessaly::d4close(d);
  EXPECT_EQ(bytesOf("T"), before);

  c4.openReadOnly = 0;
  d = open(path);
  EXPECT_EQ(tessaly::d4reindex(d), 0);
  EXPECT_EQ(tessaly::d4close(d), 0);
  // The whole file is compared, date bytes included, and the deleted record 2 must still be there.
  EXPECT_EQ(bytesOf("T"), before);
}

}  // namespace
