// The record repair pass, driven in this process on small tables: which
// fields count as empty, what they receive, the object identifier, the
// count printed, and what happens when a field is missing or a write fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "objects/objects.h"
#include "platform/platform.h"
#include "repair.h"
#include "support/support.h"
#include "index/cdx_builder.h"
#include "table/table_builder.h"

namespace {

using table_builder::TableShape;
using testing_support::readFile;

// The values index both the field list in ldapShape() and the value lists given to record(), so
// the three must keep the same order; field() also sums the widths before a column to find it.
enum Column { kCn, kObjectId, kOwner, kPublic, kType, kClass };

// With the default widths a record takes 1 + 8 + 16 + 10 + 1 + 1 + 1 = 38 bytes, the first being
// the delete flag. Narrower widths make the pass cut what it writes.
TableShape ldapShape(unsigned objectIdWidth = 16, unsigned ownerWidth = 10) {
  TableShape t;
  t.fields = {{"CN", 'C', 8},
              {"_OBJECTID", 'C', objectIdWidth},
              {"_OWNER", 'C', ownerWidth},
              {"_PUBLIC", 'C', 1},
              {"_TYPE", 'C', 1},
              {"_CLASS", 'C', 1}};
  return t;
}

// No field here is empty, and the owner and the three flags differ from what the pass would write
// ("_KORAX", "T", "E", "1"), so a field overwritten by mistake shows up.
std::string filled(const TableShape& t, const char* cn) {
  return table_builder::record(t, ' ', {cn, "0123456789abcdef", "owner", "F", "U", "2"});
}

struct PassResult {
  unsigned long fixed;
  std::string out;
};

// The framework builds a new fixture object for each test, so no table or index carries over from
// one test to the next; repeated repair() calls within a test share the directory.
class RepairTest : public ::testing::Test {
 protected:
  // Writes the table, runs the pass on it exclusively as the program does
  // (with a production index, after the program's rebuild of it).
  PassResult repair(const TableShape& t, int openReadOnly = 0) {
    testing_support::writeFile(dir.file("LDAPEXT.DBF"), table_builder::build(t));
    obj4::Code4 code;
    code.openShareMode = 1;
    code.openReadOnly = openReadOnly;
    obj4::Data4 db(code, dir.file("ldapext").c_str());
    EXPECT_TRUE(db.isValid());
    // The rebuild runs before the capture starts, so whatever it prints stays out of the text the
    // tests compare.
    if ((t.tableFlags & 0x01) != 0) {
      EXPECT_EQ(db.reindex(), 0);
    }
    ::testing::internal::CaptureStdout();
    const unsigned long fixed = repairRecords(db);
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    db.close();
    code.initUndo();
    return {fixed, out};
  }
  // Reads the raw bytes from disk, padding included, so it is meant for use after repair() has
  // closed the table. For kOwner at the default widths the field starts 1 + 8 + 16 = 25 bytes into
  // the record.
  std::string field(std::uint32_t record, Column c, const TableShape& t) {
    const std::string bytes = readFile(dir.file("LDAPEXT.DBF"));
    std::size_t at = table_builder::headerLength(t) + record * table_builder::recordWidth(t) + 1;
    for (int i = 0; i < c; i++) at += t.fields[i].len;
    return bytes.substr(at, t.fields[c].len);
  }

  testing_support::ScratchDir dir;
};

TEST_F(RepairTest, FilledRecordsAreNotWritten) {
  TableShape t = ldapShape();
  t.records = {filled(t, "a"), filled(t, "b")};
  const PassResult run = repair(t);
  EXPECT_EQ(run.out, "0 Records fixed\n");
  EXPECT_EQ(run.fixed, 0u);
  EXPECT_EQ(readFile(dir.file("LDAPEXT.DBF")), table_builder::build(t));  // not even the header date
}

TEST_F(RepairTest, OnlyBlankOrNulFieldsAreFilled) {
  TableShape t = ldapShape();
  std::string classOnly = filled(t, "class");
  // _CLASS is the last field and one byte wide, so the record's last byte is the whole field.
  classOnly[table_builder::recordWidth(t) - 1] = ' ';
  std::string nulOwner =
      table_builder::record(t, ' ', {"nul", "0123456789abcdef", std::string(10, '\0'), "F", "U", "2"});
  std::string leading = table_builder::record(t, ' ', {"lead", "0123456789abcdef", "  staff", "F", "U", "2"});
  // The explicit length 4 keeps the NULs in the owner value; without it the string would end at
  // the first one. Blanks and NULs mixed still count as empty.
  std::string mixed =
      table_builder::record(t, ' ', {"mixed", "", std::string(" \0 \0", 4), "", " ", std::string(1, '\0')});
  t.records = {filled(t, "full"), classOnly, nulOwner, leading, mixed};
  const PassResult run = repair(t);
  // The count is of records, not fields: classOnly, nulOwner and mixed add one each, although
  // mixed has all five fillable fields empty.
  EXPECT_EQ(run.out, "3 Records fixed\n");
  EXPECT_EQ(field(1, kClass, t), "1");
  EXPECT_EQ(field(2, kOwner, t), "_KORAX    ");
  EXPECT_EQ(field(3, kOwner, t), "  staff   ");
  EXPECT_EQ(field(4, kOwner, t), "_KORAX    ");
  EXPECT_EQ(field(4, kPublic, t), "T");
  EXPECT_EQ(field(4, kType, t), "E");
  EXPECT_EQ(field(4, kClass, t), "1");
  // Everything else as it was.
  for (std::uint32_t r : {0u, 3u}) EXPECT_EQ(field(r, kOwner, t), r == 0 ? "owner     " : "  staff   ");
  EXPECT_EQ(field(2, kObjectId, t), "0123456789abcdef");
}

// Records 1, 4, 7 and so on to 19 lack an identifier, seven in all. The third group of each new
// identifier is the record's zero-based position, so the filled records passed over are counted
// too: record 10 gets "000a", not "0003".
TEST_F(RepairTest, ObjectIdCountsEveryVisit) {
  TableShape t = ldapShape();
  for (int i = 0; i < 20; i++) {
    t.records.push_back(i % 3 == 1 ? table_builder::record(t, ' ', {"x", "", "o", "T", "E", "1"}) : filled(t, "y"));
  }
  const PassResult run = repair(t);
  EXPECT_EQ(run.out, "7 Records fixed\n");
  char group[5];
  // The pass runs in this process, so the first group can be computed here; the mask keeps it to
  // four digits, which fit the buffer with its terminator.
  std::snprintf(group, sizeof group, "%04x", static_cast<unsigned>(::getpid()) & 0xFFFFu);
  for (std::uint32_t r = 1; r < 20; r += 3) {
    SCOPED_TRACE(r);
    const std::string id = field(r, kObjectId, t);
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id.substr(0, 4), group);
    char visit[5];
    std::snprintf(visit, sizeof visit, "%04x", r);
    EXPECT_EQ(id.substr(8, 4), visit);
  }
}

// An eight-byte identifier field keeps the first two groups of four digits, and a four-byte owner
// field keeps "_KOR" of "_KORAX".
TEST_F(RepairTest, TextsAreCutToNarrowFields) {
  TableShape t = ldapShape(8, 4);
  t.records = {table_builder::record(t, ' ', {"x"})};
  const PassResult run = repair(t);
  EXPECT_EQ(run.out, "1 Records fixed\n");
  EXPECT_EQ(field(0, kOwner, t), "_KOR");
  char group[5];
  std::snprintf(group, sizeof group, "%04x", static_cast<unsigned>(::getpid()) & 0xFFFFu);
  EXPECT_EQ(field(0, kObjectId, t).substr(0, 4), group);
  EXPECT_EQ(field(0, kObjectId, t).size(), 8u);
}

TEST_F(RepairTest, EmptyTableAndMissingField) {
  TableShape t = ldapShape();
  EXPECT_EQ(repair(t).out, "0 Records fixed\n");

  t.fields[kCn].name = "NAME";  // cn is only looked up, but it must be there
  // This record has empty fields that would normally be filled, so the zero count and the
  // unchanged file show that the failed lookup stops the pass before any write.
  t.records = {table_builder::record(t, ' ', {"x"})};
  const PassResult run = repair(t);
  EXPECT_EQ(run.out, "Tessaly error - -210 - 90298 - cn -  - \n0 Records fixed\n");
  EXPECT_EQ(readFile(dir.file("LDAPEXT.DBF")), table_builder::build(t));
}

// Opened read-only, the table refuses the write for record "b". That record is counted all the
// same, and the pass stops there: going on to "c" would have made the count 2.
TEST_F(RepairTest, FailedWriteEndsThePassAndStillCountsTheRecord) {
  TableShape t = ldapShape();
  t.records = {filled(t, "a"), table_builder::record(t, ' ', {"b"}), table_builder::record(t, ' ', {"c"})};
  const PassResult run = repair(t, 1);
  EXPECT_EQ(run.out, "Tessaly error - -120 - 80013 - LDAPEXT -  - \n1 Records fixed\n");
  EXPECT_EQ(readFile(dir.file("LDAPEXT.DBF")), table_builder::build(t));
}

// A candidate tag on _OWNER refuses the second "_KORAX": that record stays
// as it is on disk, is not counted, and the pass goes on with the next one.
TEST_F(RepairTest, RecordATagRefusesIsLeftAsItWas) {
  TableShape t = ldapShape();
  // The flag also makes repair() rebuild the index before the pass. The three owners then are
  // "_KORAX", blank and "owner", all different, so the rebuild meets no duplicate; the clash first
  // arises when the pass fills the second record.
  t.tableFlags = 0x01;  // the production index LDAPEXT.CDX
  t.records = {table_builder::record(t, ' ', {"a", "0123456789abcdef", "_KORAX", "F", "U", "2"}),
               table_builder::record(t, ' ', {"b", "0123456789abcdef", "", "", "U", "2"}),
               table_builder::record(t, ' ', {"c", "0123456789abcdef", "owner", "F", "U", ""})};
  cdx_builder::TagDef owner("OWNER", "_OWNER", 10);
  owner.typeCode = 0x24;  // compact, candidate
  cdx_builder::FileShape index;
  index.tags = {owner};
  // The index has to be in place before repair() is called, since that writes just the data file
  // and then opens the table with its index.
  testing_support::writeFile(dir.file("LDAPEXT.CDX"), cdx_builder::build(index));
  const PassResult run = repair(t);
  EXPECT_EQ(run.out, "1 Records fixed\n");
  EXPECT_EQ(run.fixed, 1u);
  EXPECT_EQ(field(1, kOwner, t), std::string(10, ' '));
  EXPECT_EQ(field(1, kPublic, t), " ");  // none of the refused record's fields is written
  EXPECT_EQ(field(2, kClass, t), "1");
}

TEST(ObjectId, SixteenLowerHexDigitsOfFourSixteenBitGroups) {
  char id[17];
  // 65536 + 42 is 0x1002a, one digit too many for a group: the low sixteen bits, "002a", are what
  // must appear. The last group is checked for its digits alone.
  makeObjectId(id, 65536 + 42);
  const std::string text = id;
  ASSERT_EQ(text.size(), 16u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  char expected[9];
  std::snprintf(expected, sizeof expected, "%04x%04x", tessaly::os::processId() & 0xFFFFu,
                tessaly::os::threadId() & 0xFFFFu);
  EXPECT_EQ(text.substr(0, 8), expected);
  EXPECT_EQ(text.substr(8, 4), "002a");
}

}  // namespace
