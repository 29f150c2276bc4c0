// The sample table generator: layouts, record counts, shares and memo files,
// checked by reading the bytes it wrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testing_support::makeTable;
using testing_support::readFile;
using testing_support::ScratchDir;

// The casts keep a byte of 0x80 or more from being sign-extended where char is signed. The low
// byte comes first, so 2C 01 reads as 300.
std::uint32_t le16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
std::uint32_t le32(const std::string& b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
// Numbers in the memo file have their high byte first, unlike those in the data file: 00 00 00 08
// gives 8, where le32 would give 0x08000000.
std::uint32_t be32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

struct Field {
  std::string name;
  char type;
  // The offset is not read from the file but summed from the lengths of the earlier fields, and
  // counts from the record's first byte.
  unsigned len, dec, flags, offset;
};

// A data file taken apart.
struct Table {
  std::string bytes;
  unsigned version = 0;
  std::uint32_t count = 0, headerLength = 0, recordLength = 0;
  std::vector<Field> fields;

  explicit Table(const std::string& path) : bytes(readFile(path)) {
    // 33 bytes are the 32-byte header and the end mark of the field list. A shorter or absent file
    // leaves all numbers 0 and no fields, which the tests' own checks then report.
    if (bytes.size() < 33) return;
    version = static_cast<unsigned char>(bytes[0]);
    count = le32(bytes, 4);
    headerLength = le16(bytes, 8);
    recordLength = le16(bytes, 10);
    // Byte 0 of a record is its deletion flag, so the first field starts at 1.
    unsigned offset = 1;
    // The list ends at 0x0D or where no whole 32-byte descriptor is left. With --vfp, the 263
    // header bytes after the mark are therefore never taken for fields.
    for (std::size_t d = 32; d + 32 <= bytes.size() && bytes[d] != 0x0D; d += 32) {
      Field f;
      f.name = std::string(bytes.c_str() + d);
      // The copy above stops at the first zero byte. A name that fills its space, such as the ten
      // characters of _NullFlags, could run on into the type byte without this cut.
      if (f.name.size() > 10) f.name.resize(10);
      f.type = bytes[d + 11];
      f.len = le16(bytes, d + 16);
      // Only a character field uses both bytes for its length; elsewhere the second one holds the
      // decimals. RATIO stores 8 and 4, read as 0x0408: the mask leaves length 8, and byte 17
      // gives 4 decimals.
      if (f.type != 'C') f.len &= 0xFF;
      f.dec = f.type == 'C' ? 0 : static_cast<unsigned char>(bytes[d + 17]);
      f.flags = static_cast<unsigned char>(bytes[d + 18]);
      f.offset = offset;
      offset += f.len;
      fields.push_back(f);
    }
  }
  // An unknown name fails the test but still returns the first field, so the caller can go on. At
  // least one field must have been parsed.
  const Field& field(const std::string& name) const {
    for (const Field& f : fields)
      if (f.name == name) return f;
    ADD_FAILURE() << "no field " << name;
    return fields.front();
  }
  // Record numbers start at 1. With the plain layout's 417-byte header and 158-byte records,
  // record 3 starts at 417 + 2 * 158 = 733. The result includes the deletion flag.
  std::string record(std::uint32_t n) const {
    return bytes.substr(headerLength + (n - 1) * recordLength, recordLength);
  }
  // The value keeps its padding, so comparisons must allow for leading or trailing spaces.
  std::string value(std::uint32_t n, const std::string& name) const {
    const Field& f = field(name);
    return record(n).substr(f.offset, f.len);
  }
};

bool blank(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

// These come first, in this order, in each layout tested below, since the names are compared by
// index. Fields that depend on an option follow them.
const char* const baseFields[] = {"CN",    "MAIL",   "UID",    "_OBJECTID", "_OWNER",  "_PUBLIC",
                                  "_TYPE", "_CLASS", "UIDNUM", "SCORE",     "CREATED", "ACTIVE"};

TEST(Mkldapext, LayoutsFollowTheOptions) {
  struct Case {
    std::vector<std::string> args;
    const char* dataName;
    const char* memoName;  // or null
    // --memo adds one field of 10 bytes: 158 becomes 168, and 197 becomes 207. The --vfp fields
    // add 4 + 8 + 8 + 12 + 6 + 1 = 39. A memo file shows in the version byte without --vfp, and in
    // the flags byte with it.
    unsigned version, flags, fieldCount, recordLength, headerLength;
  } cases[] = {
      {{}, "ldapext.dbf", nullptr, 0x03, 0x00, 12, 158, 32 + 12 * 32 + 1},
      {{"--memo"}, "ldapext.dbf", "ldapext.fpt", 0xF5, 0x00, 13, 168, 32 + 13 * 32 + 1},
      {{"--vfp"}, "ldapext.dbf", nullptr, 0x30, 0x00, 18, 197, 32 + 18 * 32 + 1 + 263},
      {{"--vfp", "--memo", "--upper"}, "LDAPEXT.DBF", "LDAPEXT.FPT", 0x30, 0x02, 19, 207, 32 + 19 * 32 + 1 + 263},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataName + std::string(c.args.empty() ? "" : " " + c.args[0]));
    ScratchDir dir;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--records", "300"});
    // The clock is read on both sides of the run, so that a run crossing midnight may carry either
    // date.
    std::time_t before = std::time(nullptr);
    ASSERT_TRUE(makeTable(dir.path(), args));
    std::time_t after = std::time(nullptr);

    Table t(dir.file(c.dataName));
    EXPECT_EQ(t.version, c.version);
    EXPECT_EQ(static_cast<unsigned char>(t.bytes[28]), c.flags);
    EXPECT_EQ(t.count, 300u);
    EXPECT_EQ(t.headerLength, c.headerLength);
    EXPECT_EQ(t.recordLength, c.recordLength);
    ASSERT_EQ(t.fields.size(), c.fieldCount);
    EXPECT_EQ(t.bytes[32 + 32 * c.fieldCount], 0x0D);
    // The deletion flag and the field lengths must fill the record exactly, with no gap and no
    // overlap.
    EXPECT_EQ(t.fields.back().offset + t.fields.back().len, c.recordLength);
    for (std::size_t i = 0; i < std::size(baseFields); i++) EXPECT_EQ(t.fields[i].name, baseFields[i]);
    EXPECT_EQ(t.field("SCORE").dec, 3u);
    EXPECT_EQ(t.field("UIDNUM").len, 10u);
    // One byte follows the records, the end mark checked next. The plain layout gives 417 + 300 *
    // 158 + 1 = 47818 bytes.
    ASSERT_EQ(t.bytes.size(), t.headerLength + 300u * t.recordLength + 1);
    EXPECT_EQ(t.bytes.back(), 0x1A);
    // Where no memo file is expected, the default name is looked up to prove that none was
    // written.
    EXPECT_EQ(testing_support::fileExists(dir.file(c.memoName ? c.memoName : "ldapext.fpt")), c.memoName != nullptr);

    // The last-update date is today's, the year modulo 100.
    bool dated = false;
    for (std::time_t when : {before, after}) {
      std::tm local = *std::localtime(&when);
      dated |=
          t.bytes[1] == (local.tm_year + 1900) % 100 && t.bytes[2] == local.tm_mon + 1 && t.bytes[3] == local.tm_mday;
    }
    EXPECT_TRUE(dated);
  }
}

TEST(Mkldapext, VisualFoxProFieldsAndNulls) {
  ScratchDir dir;
  ASSERT_TRUE(makeTable(dir.path(), {"--vfp", "--records", "400"}));
  Table t(dir.file("ldapext.dbf"));
  struct Expected {
    const char* name;
    char type;
    unsigned len, dec, flags;
  } expected[] = {
      {"LOGINS", 'I', 4, 0, 0x04}, {"RATIO", 'B', 8, 4, 0x04}, {"SEEN", 'T', 8, 0, 0x04},
      {"NICK", 'C', 12, 0, 0x02},  {"RANK", 'N', 6, 0, 0x02},  {"_NullFlags", '0', 1, 0, 0x05},
  };
  ASSERT_EQ(t.fields.size(), 18u);
  for (std::size_t i = 0; i < std::size(expected); i++) {
    // The twelve base fields fill indexes 0 to 11, and these six take 12 to 17.
    const Field& f = t.fields[12 + i];
    EXPECT_EQ(f.name, expected[i].name);
    EXPECT_EQ(f.type, expected[i].type);
    EXPECT_EQ(f.len, expected[i].len);
    EXPECT_EQ(f.dec, expected[i].dec);
    EXPECT_EQ(f.flags, expected[i].flags) << f.name;
  }
  // Null bits follow the null-capable fields in order; a null field is blank.
  int nullNicks = 0, nullRanks = 0;
  for (std::uint32_t n = 1; n <= t.count; n++) {
    unsigned bits = static_cast<unsigned char>(t.value(n, "_NullFlags")[0]);
    // Bit 0 stands for NICK and bit 1 for RANK, the two fields with flag 0x02. No other bit may be
    // set, so the byte lies between 0 and 3.
    ASSERT_EQ(bits & ~3u, 0u);
    // This holds one way only: a blank NICK whose bit is clear is not an error.
    if (bits & 1) {
      EXPECT_TRUE(blank(t.value(n, "NICK")));
    }
    if (bits & 2) {
      EXPECT_TRUE(blank(t.value(n, "RANK")));
    }
    nullNicks += bits & 1;
    nullRanks += (bits >> 1) & 1;
  }
  // Both kinds must occur, or the checks inside the loop would have passed without testing
  // anything.
  EXPECT_GT(nullNicks, 0);
  EXPECT_LT(nullNicks, 400);
  EXPECT_GT(nullRanks, 0);
  EXPECT_LT(nullRanks, 400);
}

// Shares of deleted records and blank bookkeeping fields.
TEST(Mkldapext, SharesFollowThePercentages) {
  struct Case {
    // Null leaves the option off the command line, which tests the generator's default.
    const char* deleted;
    const char* empty;
    // The bounds are fractions, not percentages. They leave room for chance, except at 0 and 100,
    // where the share must be exact.
    double deletedLo, deletedHi, emptyLo, emptyHi;
  } cases[] = {
      {"0", "0", 0, 0, 0, 0},
      {"100", "100", 1, 1, 1, 1},
      {nullptr, nullptr, 0.12, 0.18, 0.26, 0.34},  // the defaults: 15 and 30
      {"50", "2.5", 0.45, 0.55, 0.01, 0.04},
  };
  const char* bookkeeping[] = {"_OBJECTID", "_OWNER", "_PUBLIC", "_TYPE", "_CLASS"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.deleted ? c.deleted : "default") + "/" + (c.empty ? c.empty : "default"));
    ScratchDir dir;
    std::vector<std::string> args = {"--records", "3000"};
    if (c.deleted) args.insert(args.end(), {"--deleted", c.deleted});
    if (c.empty) args.insert(args.end(), {"--empty", c.empty});
    ASSERT_TRUE(makeTable(dir.path(), args));
    Table t(dir.file("ldapext.dbf"));
    ASSERT_EQ(t.count, 3000u);
    int deleted = 0, empty = 0, other = 0;
    for (std::uint32_t n = 1; n <= t.count; n++) {
      char flag = t.record(n)[0];
      deleted += flag == '*';
      other += flag != '*' && flag != ' ';
      for (const char* name : bookkeeping) empty += blank(t.value(n, name));
    }
    EXPECT_EQ(other, 0);
    EXPECT_GE(deleted / 3000.0, c.deletedLo);
    EXPECT_LE(deleted / 3000.0, c.deletedHi);
    // 3000 records with five bookkeeping fields each make 15000 values. An option of 2.5 aims at
    // 375 blanks, and 150 to 600 pass; cutting it to 2 would still pass, but 0 would not.
    EXPECT_GE(empty / 15000.0, c.emptyLo);
    EXPECT_LE(empty / 15000.0, c.emptyHi);
  }
}

TEST(Mkldapext, ValuesAreWellFormed) {
  ScratchDir dir;
  // With no blanks asked for, the _OBJECTID check below can demand hex digits throughout; a single
  // space would fail it.
  ASSERT_TRUE(makeTable(dir.path(), {"--records", "500", "--empty", "0"}));
  Table t(dir.file("ldapext.dbf"));
  for (std::uint32_t n = 1; n <= t.count; n++) {
    SCOPED_TRACE(n);
    // The value is left-justified in 12 characters: "u7" gets 11 - 1 = 10 spaces, "u500" gets 8.
    EXPECT_EQ(t.value(n, "UID"), ("u" + std::to_string(n)).append(11 - std::to_string(n).size(), ' '));
    std::string uidnum = t.value(n, "UIDNUM"), score = t.value(n, "SCORE");
    EXPECT_NE(uidnum.back(), ' ');
    // Printing the parsed number again must give as many characters as the field holds after its
    // leading spaces. "0012" would fail, with 2 against 4.
    EXPECT_EQ(std::to_string(std::stol(uidnum)).size(), uidnum.size() - uidnum.find_first_not_of(' '));
    EXPECT_EQ(score[5], '.');
    std::string created = t.value(n, "CREATED");
    // A date is either blank or digits throughout; a partly filled one fails.
    EXPECT_TRUE(blank(created) || created.find_first_not_of("0123456789") == std::string::npos) << created;
    std::string active = t.value(n, "ACTIVE");
    EXPECT_TRUE(active == "T" || active == "F");
    EXPECT_EQ(t.value(n, "_OBJECTID").find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(Mkldapext, SameSeedSameTable) {
  // The runs write the same file names, so each needs its own directory.
  ScratchDir a, b, c;
  ASSERT_TRUE(makeTable(a.path(), {"--records", "200", "--memo", "--vfp", "--seed", "7"}));
  ASSERT_TRUE(makeTable(b.path(), {"--records", "200", "--memo", "--vfp", "--seed", "7"}));
  ASSERT_TRUE(makeTable(c.path(), {"--records", "200", "--memo", "--vfp", "--seed", "8"}));
  // Bytes 1 to 3 hold the date of writing.
  auto undated = [](std::string s) { return s.replace(1, 3, "   "); };
  EXPECT_EQ(undated(readFile(a.file("ldapext.dbf"))), undated(readFile(b.file("ldapext.dbf"))));
  EXPECT_EQ(readFile(a.file("ldapext.fpt")), readFile(b.file("ldapext.fpt")));
  EXPECT_NE(undated(readFile(a.file("ldapext.dbf"))), undated(readFile(c.file("ldapext.dbf"))));
}

TEST(Mkldapext, MemoReferencesPointAtValues) {
  ScratchDir dir;
  ASSERT_TRUE(makeTable(dir.path(), {"--memo", "--records", "600"}));
  Table t(dir.file("ldapext.dbf"));
  std::string memo = readFile(dir.file("ldapext.fpt"));
  // The header must be complete before its numbers are read.
  ASSERT_GE(memo.size(), 512u);
  std::uint32_t nextFree = be32(memo, 0);
  unsigned blockSize = static_cast<unsigned char>(memo[6]) << 8 | static_cast<unsigned char>(memo[7]);
  ASSERT_EQ(blockSize, 64u);
  // The file ends where the next value would start, so the last value's block is filled up to its
  // full size.
  EXPECT_EQ(memo.size(), static_cast<std::size_t>(nextFree) * blockSize);

  // Values follow one another from the first block after the header, each in
  // the blocks its length needs.
  std::uint32_t expectedBlock = 512 / blockSize;
  int withValue = 0;
  for (std::uint32_t n = 1; n <= t.count; n++) {
    std::string ref = t.value(n, "DESCR");
    if (blank(ref)) continue;
    withValue++;
    ASSERT_NE(ref.back(), ' ') << "reference not right-justified: " << ref;
    std::uint32_t block = static_cast<std::uint32_t>(std::stoul(ref));
    // Values must be stored in record order, without gaps and without two records sharing one.
    ASSERT_EQ(block, expectedBlock);
    std::size_t at = static_cast<std::size_t>(block) * blockSize;
    ASSERT_LE(at + 8, memo.size());
    EXPECT_EQ(be32(memo, at), 1u);
    // The length leaves out the 8 bytes of type and length that precede the text.
    std::uint32_t length = be32(memo, at + 4);
    ASSERT_GT(length, 0u);
    ASSERT_LE(at + 8 + length, memo.size());
    // The search may find a zero in the padding or later, or return npos, which is larger than any
    // position. Only a zero inside the text fails.
    EXPECT_GE(memo.find('\0', at + 8), at + 8 + length) << "text with a zero byte";
    // This rounds length + 8 up to whole blocks: 56 bytes give 127 / 64 = 1 block, 57 give 128 /
    // 64 = 2.
    expectedBlock += (length + blockSize + 7) / blockSize;
  }
  EXPECT_EQ(expectedBlock, nextFree);
  EXPECT_GT(withValue, 100);
  EXPECT_LT(withValue, 350);
}

TEST(Mkldapext, EmptyTable) {
  ScratchDir dir;
  ASSERT_TRUE(makeTable(dir.path(), {"--records", "0", "--memo"}));
  Table t(dir.file("ldapext.dbf"));
  EXPECT_EQ(t.count, 0u);
  // Even without records the end mark is written: 32 + 13 * 32 + 1 = 449 header bytes, then one
  // more.
  EXPECT_EQ(t.bytes.size(), t.headerLength + 1);
  std::string memo = readFile(dir.file("ldapext.fpt"));
  ASSERT_EQ(memo.size(), 512u);
  // The 512-byte header takes up blocks 0 to 7 of 64 bytes each, so the first free one is 8.
  EXPECT_EQ(be32(memo, 0), 8u);
}

TEST(Mkldapext, WritesIntoTheNamedDirectory) {
  ScratchDir run, target;
  ASSERT_TRUE(makeTable(run.path(), {"--dir", target.path(), "--records", "3"}));
  // The directory passed as the first argument must stay without a table when --dir names another.
  EXPECT_FALSE(testing_support::fileExists(run.file("ldapext.dbf")));
  EXPECT_EQ(Table(target.file("ldapext.dbf")).count, 3u);
}

TEST(Mkldapext, RefusesBadCommandLines) {
  ScratchDir dir;
  // 4294967296 is one more than the header's 32-bit record count can hold, and 101 is just above a
  // full percentage. --seed lacks its value.
  const std::vector<std::string> bad[] = {
      {"--records", "-5"}, {"--records", "4294967296"}, {"--deleted", "101"}, {"--empty", "x"}, {"--seed"}, {"--bogus"},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(makeTable(dir.path(), args)) << args[0];
    // The directory is shared by all the cases, so a table left behind by one would fail the later
    // ones too.
    EXPECT_FALSE(testing_support::fileExists(dir.file("ldapext.dbf"))) << args[0];
  }
}

}  // namespace
