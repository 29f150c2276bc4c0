// Visual FoxPro tables of every version byte it writes (0x30, 0x31 with an
// autoincrement field, 0x32 with Varchar/Varbinary fields): a table VFP
// wrote with every field type, read and packed; a small 0x31 table; and the
// memo file named by the flags byte of each.
#include <cstring>
#include <string>
#include <vector>

#include "format/coding.h"
#include "memo/memo4.h"
#include "table/engine_fixture.h"

namespace {

using table_builder::FieldShape;
using table_builder::TableShape;
using testing_support::hookLines;

// What each record of vfp-real/TEST.DBF holds, as an independent reader
// (dbfread) gives it; the date-time as its day number and milliseconds.
struct TestRecord {
  bool deleted;
  long productId;
  std::string prodName;
  double price, dbl;
  const char* date;
  // Two 32-bit numbers in the stored field: 2459680 is the Julian day of the DATE value 20220410,
  // and 75865332 milliseconds after midnight are 21:04:25.332.
  std::uint32_t day, millis;
  // A double although the field is called INTEGER, because its values have fractions, such as
  // 4.56; FLOAT, just below, is compared as a long.
  double integer;
  long flt;
  char active;
  std::string desc;
  double tax;
  long inStock;
  // Varbinary and Varchar bytes as stored: a value shorter than the field
  // has its length in the last byte.
  std::string varbinNil, varNil, var;
};

// The records in file order, the deleted one last. Varbinary and Varchar values are spelled out to
// the full field width, 10 bytes for VARBIN_NIL and VAR and 254 for VAR_NIL. "Test value with
// variable length" has 31 characters, so 222 blanks and the length byte 0x1f bring it to 254.
std::vector<TestRecord> testRecords() {
  // The second record fills this up with 'a' to 254 characters, so the value takes the whole field
  // and its last byte is data, not a length.
  const std::string lorem =
      "Lorem ipsum dolor sit amet, consetetur sadipscing elitr, sed diam nonumy eirmod tempor invidunt ut labore et ";
  return {
      {false, 1, "TEST PRODUCT", 12.3456, 78.9, "20220410", 2459680, 0, 4.56, 123, 'T', "PRODUCT DESCRIPTION", 19.99,
       1, std::string("\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa", 10),
       std::string("Test value with variable length") + std::string(222, ' ') + '\x1f', std::string(9, ' ') + '\0'},
      {false, 2, "TEST", 12.34, 123.45, "20221010", 2459863, 75865332, 1.23, 123, 'T', "PRODUCT_DESCRIPTION", 19,
       999, std::string("\xaa\xbb\xcc", 3) + std::string(6, ' ') + '\x03', lorem + std::string(254 - lorem.size(), 'a'),
       std::string(9, ' ') + '\0'},
      {true, 2, "Test_2", 234, 0, "20221210", 2459924, 3599999, 2.3, 12, 'F', "", 9, 2, std::string(9, ' ') + '\0',
       std::string(253, ' ') + '\0', "Test     \x04"},
  };
}

// The length comes from f4len, not from a terminator, so zero bytes inside a field are compared
// too.
std::string fieldBytes(tessaly::Field4* f) { return std::string(tessaly::f4ptr(f), tessaly::f4len(f)); }
// For an all-blank string find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
// string is erased.
std::string trimmed(std::string s) { return s.erase(s.find_last_not_of(' ') + 1); }

class VfpVersionsTest : public EngineTest {
 protected:
  // TEST.DBF and TEST.FPT copied into the scratch directory.
  std::string copyTest() {
    // Tests work on a copy because packing rewrites the table. An EXPECT is used since a fatal
    // assertion cannot stand in a function that returns a value.
    EXPECT_TRUE(testing_support::copyTestData("vfp-real", dir.path()));
    return dir.file("TEST");
  }
};

// Numbers are compared by value, the other fields mostly by their raw bytes, so that padding, zero
// bytes and length bytes count as well.
TEST_F(VfpVersionsTest, TableWithEveryFieldTypeReadsAsWritten) {
  tessaly::Data4* d = open(copyTest());
  ASSERT_NE(d, nullptr) << c4.currentError;
  EXPECT_EQ(d->dataFile->compatibility, 30);
  EXPECT_TRUE(tessaly::memo4fileIsOpen(&d->dataFile->memoFile));
  // The header has room for 17 descriptors, as the pack test works out; the one not counted is the
  // hidden column in which Visual FoxPro keeps the null and length bits.
  EXPECT_EQ(tessaly::d4numFields(d), 16);
  // The count includes the third record, which is marked deleted but still lies in the file.
  EXPECT_EQ(tessaly::d4recCount(d), 3);
  auto field = [d](const char* name) {
    tessaly::Field4* f = tessaly::d4field(d, name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  };
  // Each Varchar/Varbinary field has its length bit before its null bit.
  EXPECT_EQ(field("VARBIN_NIL")->nullBit, 1);
  // Bits 0 and 1 belong to VARBIN_NIL, so VAR_NIL has its length bit at 2 and its null bit at 3.
  EXPECT_EQ(field("VAR_NIL")->nullBit, 3);

  const std::vector<TestRecord> records = testRecords();
  for (std::size_t i = 0; i < records.size(); i++) {
    SCOPED_TRACE(i + 1);
    const TestRecord& r = records[i];
    // Record numbers start at 1, the vector at 0. A failed move ends the test, as the checks below
    // would otherwise compare the wrong record.
    ASSERT_EQ(tessaly::d4go(d, static_cast<long>(i + 1)), 0);
    EXPECT_EQ(d->record[0], r.deleted ? '*' : ' ');
    EXPECT_EQ(tessaly::f4long(field("PRODUCTID")), r.productId);
    EXPECT_EQ(trimmed(fieldBytes(field("PRODNAME"))), r.prodName);
    EXPECT_DOUBLE_EQ(tessaly::f4double(field("PRICE")), r.price);
    EXPECT_DOUBLE_EQ(tessaly::f4double(field("DOUBLE")), r.dbl);
    EXPECT_EQ(fieldBytes(field("DATE")), r.date);
    // The field is read as eight bytes, the day number in the first four and the milliseconds in
    // the last four, each low byte first.
    const char* stamp = tessaly::f4ptr(field("DATETIME"));
    EXPECT_EQ(tessaly::load32le(stamp), r.day);
    EXPECT_EQ(tessaly::load32le(stamp + 4), r.millis);
    EXPECT_DOUBLE_EQ(tessaly::f4double(field("INTEGER")), r.integer);
    EXPECT_EQ(tessaly::f4long(field("FLOAT")), r.flt);
    EXPECT_EQ(fieldBytes(field("ACTIVE")), std::string(1, r.active));
    tessaly::Field4* desc = field("DESC");
    EXPECT_EQ(std::string(tessaly::f4memoPtr(desc), tessaly::f4memoLen(desc)), r.desc);
    EXPECT_DOUBLE_EQ(tessaly::f4double(field("TAX")), r.tax);
    EXPECT_EQ(tessaly::f4long(field("INSTOCK")), r.inStock);
    EXPECT_EQ(fieldBytes(field("BLOB")), std::string(4, '\0'));  // no blob stored
    EXPECT_EQ(fieldBytes(field("VARBIN_NIL")), r.varbinNil);
    EXPECT_EQ(fieldBytes(field("VAR_NIL")), r.varNil);
    EXPECT_EQ(fieldBytes(field("VAR")), r.var);
    // Length bits are set in every record; no value is null.
    for (int j = 1; j <= tessaly::d4numFields(d); j++) EXPECT_EQ(tessaly::f4null(tessaly::d4fieldJ(d, j)), 0) << j;
  }
  EXPECT_EQ(tessaly::d4close(d), 0);
  EXPECT_TRUE(hookLines().empty());
}

// Drops the one deleted record and compares the file with its bytes from before, so that a header
// rewritten too short or with cleared bytes shows up.
TEST_F(VfpVersionsTest, PackKeepsTheHeaderPastTheFirstTenBytes) {
  const std::string path = copyTest();
  const std::string before = bytesOf("TEST");
  const std::string memoBefore = bytesOf("TEST", ".FPT");
  const std::size_t headerLen = table_builder::get16(before, tessaly::dbf::offHeaderLen);
  const std::size_t width = table_builder::get16(before, tessaly::dbf::offRecordLen);
  // Main header, 17 descriptors, their terminator and the 263-byte backlink area: 32 + 544 + 1 +
  // 263 = 840.
  ASSERT_EQ(headerLen, 32u + 17u * 32u + 1u + 263u);
  // PRODUCTID: autoincrement, next value 3, step 1.
  const std::string autoBytes("\x0c\x03\x00\x00\x00\x01", 6);
  // fieldFlags is an offset within a descriptor, and the first descriptor starts at byte 32. The
  // six bytes are the flags 0x0c, the next value in four bytes, low byte first, and the step.
  ASSERT_EQ(before.substr(32 + tessaly::dbf::fieldFlags, 6), autoBytes);

  c4.openShareMode = 1;
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tessaly::d4pack(d), 0);
  EXPECT_EQ(tessaly::d4close(d), 0);
  EXPECT_TRUE(hookLines().empty());

  const std::string after = bytesOf("TEST");
  // Header, two records and the end-of-file byte: the room of the dropped record must be cut off,
  // not just left uncounted.
  ASSERT_EQ(after.size(), headerLen + 2 * width + 1);
  // Bytes 1 to 3 hold the date of the last update and are left out of the comparison; the count
  // after them has its own check because it falls from 3 to 2.
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(table_builder::get32(after, tessaly::dbf::offCount), 2u);
  // Lengths, flags, descriptors with their autoincrement bytes, and the
  // backlink area, byte for byte.
  EXPECT_EQ(after.substr(8, headerLen - 8), before.substr(8, headerLen - 8));
  EXPECT_EQ(after.substr(32 + tessaly::dbf::fieldFlags, 6), autoBytes);
  // The deleted record was the last one, so the other two keep their places as well as their
  // bytes.
  EXPECT_EQ(after.substr(headerLen, 2 * width), before.substr(headerLen, 2 * width));
  EXPECT_EQ(after.back(), static_cast<char>(tessaly::dbf::endOfFile));
  EXPECT_EQ(bytesOf("TEST", ".FPT"), memoBefore);
}

TEST_F(VfpVersionsTest, AutoincrementTableOpensWithBacklinkAndMemo) {
  TableShape t;
  t.version = tessaly::dbf::versionVfpAuto;
  t.tableFlags = tessaly::dbf::flagVfpMemo;
  t.filler = tessaly::dbf::vfpBacklinkSize;
  t.fields = {{"ID", 'I', 4, 0, tessaly::dbf::fieldBinary | tessaly::dbf::fieldAutoIncrement},
              {"NAME", 'C', 8},
              {"NOTES", 'M', 4, 0, tessaly::dbf::fieldBinary}};
  std::vector<std::uint32_t> blocks;
  // The memo file is built before the record because it fills blocks, and the record's reference
  // is the block number of "a note".
  testing_support::writeFile(dir.file("T.FPT"), table_builder::memoFile(64, {"a note"}, &blocks));
  std::string id(4, '\0'), ref(4, '\0');
  table_builder::put32(id, 0, 4);
  table_builder::put32(ref, 0, blocks[0]);
  t.records = {table_builder::record(t, ' ', {id, "pen", ref})};
  std::string bytes = table_builder::build(t);
  // Next value 5, step 2; the backlink names the database.
  const std::size_t desc = tessaly::dbf::headerSize;
  // Set in the finished bytes, since the field shapes above give only the flags, not the counter.
  // ID 4 is already used, so 5 comes next.
  table_builder::put32(bytes, desc + tessaly::dbf::fieldAutoNext, 5);
  bytes[desc + tessaly::dbf::fieldAutoStep] = 2;
  const std::string backlink = "..\\shop.dbc";
  // 32 + 3 * 32 + 1 = 129, the first byte after the descriptors' terminator. The text replaces as
  // many bytes as it has, so the record behind it does not shift.
  const std::size_t backlinkAt = tessaly::dbf::headerSize + 3 * tessaly::dbf::descriptorSize + 1;
  bytes.replace(backlinkAt, backlink.size(), backlink);
  const std::string path = put("T", bytes);
  const std::size_t headerLen = table_builder::headerLength(t);

  c4.openShareMode = 1;
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr) << c4.currentError;
  EXPECT_EQ(d->dataFile->compatibility, 30);
  ASSERT_TRUE(tessaly::memo4fileIsOpen(&d->dataFile->memoFile));
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  EXPECT_EQ(tessaly::f4long(tessaly::d4field(d, "ID")), 4);
  tessaly::Field4* notes = tessaly::d4field(d, "NOTES");
  EXPECT_EQ(std::string(tessaly::f4memoPtr(notes), tessaly::f4memoLen(notes)), "a note");
  // A record written and the header written back at the close.
  ASSERT_EQ(tessaly::f4assignN(tessaly::d4field(d, "NAME"), "ink", 3), 0);
  ASSERT_EQ(tessaly::d4flush(d), 0);
  EXPECT_EQ(tessaly::d4close(d), 0);
  EXPECT_TRUE(hookLines().empty());

  const std::string after = bytesOf("T");
  EXPECT_NE(after.substr(1, 3), bytes.substr(1, 3));  // dated again
  // This range includes the next value 5 and the backlink: changing an existing record must not
  // draw a new number.
  EXPECT_EQ(after.substr(8, headerLen - 8), bytes.substr(8, headerLen - 8));
  // NAME follows the deletion mark and the four bytes of ID, at 1 + 4 = 5, and "ink" is filled
  // with blanks to eight.
  EXPECT_EQ(after.substr(headerLen + 5, 8), "ink     ");
}

struct MemoCase {
  unsigned char version, tableFlags;
  bool memo;
};

// The table has no memo field, and T.FPT lies beside it in every case, so the header alone
// decides. 0xF5 has bit 0x80 and opens the memo file with flags 0; 0x03 lacks the bit, and its
// flag 0x02 changes nothing.
TEST_F(VfpVersionsTest, MemoFileNamedByFlagsInVisualFoxProTablesByVersionBitElsewhere) {
  const std::vector<MemoCase> cases = {
      {0x30, 0x02, true},  {0x31, 0x02, true},  {0x32, 0x02, true},  {0x30, 0x00, false},
      {0x31, 0x00, false}, {0x32, 0x00, false}, {0xF5, 0x00, true},  {0x03, 0x02, false},
  };
  for (const MemoCase& c : cases) {
    // The braces turn the bytes into ints; an unsigned char would be printed as a character.
    SCOPED_TRACE(testing::Message() << std::hex << "version 0x" << int{c.version} << " flags 0x" << int{c.tableFlags});
    const bool vfp = tessaly::dbf::isVfpVersion(c.version);
    TableShape t;
    t.version = c.version;
    t.tableFlags = c.tableFlags;
    t.filler = vfp ? tessaly::dbf::vfpBacklinkSize : 1;
    t.fields = {{"NAME", 'C', 8}};
    t.records = {table_builder::record(t, ' ', {"x"})};
    const std::string path = put("T", t);
    testing_support::writeFile(dir.file("T.FPT"), table_builder::memoFile(64, {}));
    tessaly::Data4* d = open(path);
    ASSERT_NE(d, nullptr) << c4.currentError;
    EXPECT_EQ(tessaly::memo4fileIsOpen(&d->dataFile->memoFile), c.memo);
    EXPECT_EQ(d->dataFile->compatibility, vfp ? 30 : 25);
    // Closed in every round, because the next one writes the same two files again.
    EXPECT_EQ(tessaly::d4close(d), 0);
  }
  EXPECT_TRUE(hookLines().empty());
}

}  // namespace
