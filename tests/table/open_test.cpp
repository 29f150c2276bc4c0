// Opening and closing tables: every layout and field type, the header and
// descriptor checks, duplicate opens and the header written back at close.
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "context/error4.h"
#include "table/engine_fixture.h"

namespace {

using table_builder::FieldShape;
using table_builder::TableShape;
using testing_support::hookLines;

// What the engine should report for one field. LayoutCase rows hold these, and
// EveryLayoutAndFieldTypeOpens looks the field up by name and compares the members one by one.
struct FieldView {
  const char* name;
  int type;  // as f4type reports it
  unsigned len, dec;
  // Counted from the start of the record, whose byte 0 is the deletion flag, so the first field of
  // a table sits at 1.
  int offset;
  int nullCapable;
  // Compared only when nullCapable is set; the 0 in other rows is a placeholder.
  int nullBit;
  // In these rows 1 goes with descriptor flag 0x04, 2 with the Visual FoxPro memo NOTES that lacks
  // that flag, and 0 with the rest, the memos of the 0xF5 table included.
  int binary;
};

struct LayoutCase {
  const char* label;
  TableShape shape;
  bool memo;
  // What d4numFields should return. A hidden _NullFlags field is left out of it, though its byte
  // still counts in the record width.
  int visibleFields;
  // May list a subset of the fields. An unlisted one is still covered in part, since its width
  // moves the offsets of the listed fields after it.
  std::vector<FieldView> expected;
};

std::vector<LayoutCase> layouts() {
  std::vector<LayoutCase> cases;
  {
    // Every type a FoxPro 2 table accepts, a 16-bit C width among them.
    TableShape t;
    // Offsets are running sums of the widths: LONGTEXT at 1, DAY at 1 + 300 = 301, F at 309, FLAG
    // at 319, NUM at 320. INT to ONE then take 4 + 4 + 2 + 2 + 6 + 1 = 19 bytes, which puts TWO at
    // 326 + 19 = 345.
    t.fields = {{"LONGTEXT", 'C', 300}, {"DAY", 'D', 8}, {"F", 'F', 10, 2}, {"FLAG", 'L', 1}, {"NUM", 'N', 6, 1},
                {"INT", 'I', 4},        {"P", 'P', 4},   {"Q", 'Q', 2},     {"R", 'R', 2},    {"V", 'V', 6},
                {"ONE", '1', 1},        {"TWO", '2', 6}, {"THREE", '3', 3}, {"FOUR", '4', 4}, {"FIVE", '5', 5},
                {"O", 'O', 258},        {"W", 'W', 3}};
    t.records = {table_builder::record(t, ' ', {})};
    // F is declared with type 'F' but expected back as 'N': the engine reports both numeric types
    // as one.
    cases.push_back({"foxpro2",
                     t,
                     false,
                     17,
                     {{"LONGTEXT", 'C', 300, 0, 1, 0, 0, 0},
                      {"DAY", 'D', 8, 0, 301, 0, 0, 0},
                      {"F", 'N', 10, 2, 309, 0, 0, 0},
                      {"NUM", 'N', 6, 1, 320, 0, 0, 0},
                      {"TWO", '2', 6, 0, 345, 0, 0, 0},
                      {"O", 'O', 258, 0, 363, 0, 0, 0},
                      {"W", 'W', 3, 0, 621, 0, 0, 0}}});
  }
  {
    TableShape t;
    // This version byte alone announces a memo file, so the test has to put T.FPT beside the table
    // before the open.
    t.version = 0xF5;
    t.fields = {{"NAME", 'C', 10}, {"NOTES", 'M', 10}, {"PIC", 'G', 10}};
    t.records = {table_builder::record(t, ' ', {})};
    cases.push_back(
        {"foxpro2-memo", t, true, 3, {{"NOTES", 'M', 10, 0, 11, 0, 0, 0}, {"PIC", 'G', 10, 0, 21, 0, 0, 0}}});
  }
  {
    // Visual FoxPro: binary types, null-capable fields numbered in order,
    // the hidden _NullFlags last, memo named by the flags byte.
    TableShape t;
    t.version = 0x30;
    t.tableFlags = 0x02;
    t.filler = 263;
    // The fifth value is the descriptor's flags byte: 0x02 for null-capable, 0x04 for binary, and
    // 0x05 adds 0x01, which hides the field. Only NICK and RANK carry 0x02, so they get null bits
    // 0 and 1 although five fields lie between them.
    t.fields = {{"NAME", 'C', 10},           {"RAW", 'C', 6, 0, 0x04},       {"NICK", 'C', 12, 0, 0x02},
                {"LOGINS", 'I', 4, 0, 0x04}, {"RATIO", 'B', 8, 4, 0x04},     {"SEEN", 'T', 8, 0, 0x04},
                {"PRICE", 'Y', 8, 4, 0x04},  {"RANK", 'N', 6, 2, 0x02},      {"NOTES", 'M', 4, 0, 0x00},
                {"BLOB", 'M', 4, 0, 0x04},   {"_NullFlags", '0', 1, 0, 0x05}};
    t.records = {table_builder::record(t, ' ', {})};
    // Eleven fields are declared and ten are visible. The binary flag also changes the reported
    // type: RAW goes in as 'C' and comes back as 'Z', BLOB goes in as 'M' and comes back as 'X',
    // while NOTES without the flag stays 'M'.
    cases.push_back({"visual-foxpro",
                     t,
                     true,
                     10,
                     {{"RAW", 'Z', 6, 0, 11, 0, 0, 1},
                      {"NICK", 'C', 12, 0, 17, 1, 0, 0},
                      {"RATIO", 'B', 8, 4, 33, 0, 0, 1},
                      {"SEEN", 'T', 8, 0, 41, 0, 0, 1},
                      {"PRICE", 'Y', 8, 4, 49, 0, 0, 1},
                      {"RANK", 'N', 6, 2, 57, 1, 1, 0},
                      {"NOTES", 'M', 4, 0, 63, 0, 0, 2},
                      {"BLOB", 'X', 4, 0, 67, 0, 0, 1}}});
  }
  return cases;
}

class OpenTest : public EngineTest {};

TEST_F(OpenTest, EveryLayoutAndFieldTypeOpens) {
  for (const LayoutCase& c : layouts()) {
    SCOPED_TRACE(c.label);
    const std::string path = put("T", c.shape);
    // Must come before the open: a table that names a memo file is refused when that file is
    // missing, as the last two damaged-header cases show.
    if (c.memo) testing_support::writeFile(dir.file("T.FPT"), table_builder::memoFile(64, {}));
    tessaly::Data4* d = open(path);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(tessaly::d4numFields(d), c.visibleFields);
    // The full width, with the deletion flag and any hidden field: 72 bytes for the Visual FoxPro
    // layout, whose _NullFlags byte sits at offset 71.
    EXPECT_EQ(tessaly::d4recWidth(d), table_builder::recordWidth(c.shape));
    EXPECT_EQ(tessaly::d4recCount(d), 1);
    EXPECT_STREQ(tessaly::d4alias(d), "T");
    for (const FieldView& v : c.expected) {
      SCOPED_TRACE(v.name);
      tessaly::Field4* f = tessaly::d4field(d, v.name);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(tessaly::f4type(f), v.type);
      EXPECT_EQ(tessaly::f4len(f), v.len);
      EXPECT_EQ(tessaly::f4decimals(f), static_cast<int>(v.dec));
      EXPECT_EQ(f->offset, v.offset);
      EXPECT_EQ(f->nullCapable, v.nullCapable);
      if (v.nullCapable) {
        EXPECT_EQ(f->nullBit, v.nullBit);
      }
      EXPECT_EQ(f->binary, v.binary);
      // A field has a memo part exactly when its reported type is one of these three, so the test
      // goes by the translated type, 'X' for BLOB, and not by the declared one.
      EXPECT_EQ(f->memo != nullptr, v.type == 'M' || v.type == 'G' || v.type == 'X');
    }
    EXPECT_EQ(tessaly::d4go(d, 1), 0);
    EXPECT_EQ(tessaly::d4close(d), 0);
    EXPECT_TRUE(hookLines().empty());
  }
}

TEST_F(OpenTest, NameIsUpperCasedWithExtensionAndAliasIsTheBaseName) {
  TableShape t;
  t.fields = {{"A", 'C', 3}};
  put("MY TABLE", t);
  // Asked for in lower case, without extension, relative to the current
  // directory: the file opened is the upper-case name with "DBF".
  dir.enter();
  tessaly::Data4* d = tessaly::d4open(&c4, "my table");
  ASSERT_NE(d, nullptr);
  // The alias takes an underscore for the space, while the file name checked next keeps the space.
  EXPECT_STREQ(tessaly::d4alias(d), "MY_TABLE");
  EXPECT_EQ(std::string(d->dataFile->file.name), dir.file("MY TABLE.DBF"));
  tessaly::d4close(d);

  // The check below wants exactly one report, so anything logged earlier has to go first.
  testing_support::clearHook();
  EXPECT_EQ(tessaly::d4open(&c4, "absent"), nullptr);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].code, tessaly::e4fileFind);
  EXPECT_EQ(hookLines()[0].extended, 90071);
  EXPECT_EQ(hookLines()[0].desc1, dir.file("ABSENT.DBF"));
}

// Three live records of a small FoxPro 2 table.
TableShape threeRecords() {
  TableShape t;
  // A record is 1 + 8 + 4 + 8 = 21 bytes with its deletion flag. Several tests below rely on that
  // width and on three descriptors, which put the header's terminator at byte 32 + 3 * 32 = 128.
  t.fields = {{"NAME", 'C', 8}, {"NUM", 'N', 4}, {"DAY", 'D', 8}};
  for (const char* n : {"ann", "bob", "cy"})
    t.records.push_back(table_builder::record(t, ' ', {n, "   1", "20240131"}));
  return t;
}

// One damaged table and the report its open must give. shareMode matters because the count is
// compared with the file's length only in exclusive mode, 1, and not in shared mode, 0.
struct FaultCase {
  const char* label;
  std::function<std::string()> bytes;
  int shareMode;
  int code;
  long extended;
  bool memoName;  // the report names the memo file instead
};

// Builds a consistent table first and then patches its bytes, so that the patched part is the one
// thing wrong with it.
std::string mutate(TableShape t, const std::function<void(std::string&)>& change) {
  std::string b = table_builder::build(t);
  change(b);
  return b;
}

TEST_F(OpenTest, DamagedHeadersAreRefusedAndLeaveTheFileAlone) {
  using table_builder::put16;
  using table_builder::put32;
  // In the patches, byte 4 holds the record count, 8 the header length and 10 the record length. A
  // field's type is byte 11 of its 32-byte descriptor and its width byte 16, so 32 + 32 + 11 is
  // the type of NUM. Setting NUM's width to 3 makes the fields add up to 20 against a record
  // length of 21.
  const std::vector<FaultCase> cases = {
      {"count below the records, exclusive",
       [] { return mutate(threeRecords(), [](std::string& b) { put32(b, 4, 2); }); }, 1, tessaly::e4data, 80137, false},
      {"count above the records, exclusive",
       [] { return mutate(threeRecords(), [](std::string& b) { put32(b, 4, 4); }); }, 1, tessaly::e4data, 80137, false},
      {"count of all ones, shared",
       [] { return mutate(threeRecords(), [](std::string& b) { put32(b, 4, 0xFFFFFFFFu); }); }, 0, tessaly::e4data,
       80137, false},
      {"record length 0", [] { return mutate(threeRecords(), [](std::string& b) { put16(b, 10, 0); }); }, 0,
       tessaly::e4data, 80137, false},
      {"header length of 32", [] { return mutate(threeRecords(), [](std::string& b) { put16(b, 8, 32); }); }, 0,
       tessaly::e4data, 80137, false},
      {"header longer than the file",
       [] { return mutate(threeRecords(), [](std::string& b) { put16(b, 8, 0xFFF0); }); }, 0, tessaly::e4data, 80137,
       false},
      {"no terminator",
       [] {
         TableShape t = threeRecords();
         // Leaves bytes after the terminator's place, so the header length still reaches past the
         // byte that is overwritten next.
         t.filler = 40;
         return mutate(t, [](std::string& b) { b[32 + 3 * 32] = ' '; });
       },
       1, tessaly::e4data, 80137, false},
      {"no terminator, area a whole number of descriptors",
       [] {
         TableShape t = threeRecords();
         // Terminator and filler make 1 + 31 = 32 bytes, so the header is 160 bytes long, just
         // what four descriptors without a terminator would take. The length alone cannot show the
         // damage.
         t.filler = 31;
         return mutate(t, [](std::string& b) { b[32 + 3 * 32] = 'X'; });
       },
       1, tessaly::e4data, 80137, false},
      {"header length one byte too large",
       [] {
         TableShape t = threeRecords();
         t.filler = 2;
         return table_builder::build(t);
       },
       1, tessaly::e4data, 80137, false},
      {"Visual FoxPro backlink area cut short, shared",
       [] {
         TableShape t = threeRecords();
         t.version = 0x30;
         // That is 68 bytes short of the 263 that follow the terminator in the visual-foxpro
         // layout. Shared mode refuses it too.
         t.filler = 195;
         return table_builder::build(t);
       },
       0, tessaly::e4data, 80137, false},
      {"unknown type", [] { return mutate(threeRecords(), [](std::string& b) { b[32 + 32 + 11] = 'X'; }); }, 1,
       tessaly::e4fieldType, 80006, false},
      {"B in a FoxPro 2 table", [] { return mutate(threeRecords(), [](std::string& b) { b[32 + 32 + 11] = 'B'; }); }, 1,
       tessaly::e4data, 80006, false},
      {"T in a FoxPro 2 table",
       [] { return mutate(threeRecords(), [](std::string& b) { b[32 + 2 * 32 + 11] = 'T'; }); }, 1, tessaly::e4data,
       80006, false},
      {"Y in a FoxPro 2 table",
       [] { return mutate(threeRecords(), [](std::string& b) { b[32 + 2 * 32 + 11] = 'Y'; }); }, 1, tessaly::e4data,
       80006, false},
      {"null flags in a FoxPro 2 table",
       [] {
         TableShape t = threeRecords();
         t.fields.push_back({"_NullFlags", '0', 1});
         // Lengthens the records by the new field's one byte, so that widths and lengths agree and
         // the field itself is the reason for the refusal.
         for (std::string& r : t.records) r += '\0';
         return table_builder::build(t);
       },
       1, tessaly::e4data, 80006, false},
      {"type 0 under another name",
       [] {
         TableShape t = threeRecords();
         t.version = 0x30;
         t.fields.push_back({"FLAGS", '0', 1});
         for (std::string& r : t.records) r += '\0';
         return table_builder::build(t);
       },
       1, tessaly::e4data, 80006, false},
      {"widths short of the record length",
       [] { return mutate(threeRecords(), [](std::string& b) { b[32 + 32 + 16] = 3; }); }, 0, tessaly::e4data, 90130,
       false},
      {"memo named by the version byte, missing",
       [] {
         TableShape t = threeRecords();
         // No field here is a memo; the version byte by itself makes the open look for the memo
         // file.
         t.version = 0x83;
         return table_builder::build(t);
       },
       1, tessaly::e4fileFind, 90071, true},
      {"memo named by the Visual FoxPro flags, missing",
       [] {
         TableShape t = threeRecords();
         t.version = 0x30;
         t.tableFlags = 0x02;
         return table_builder::build(t);
       },
       1, tessaly::e4fileFind, 90071, true},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::clearHook();
    // Kept for the comparison after the failed open, which must not have repaired or touched the
    // file.
    const std::string bytes = c.bytes();
    const std::string path = put("BAD", bytes);
    c4.openShareMode = static_cast<char>(c.shareMode);
    EXPECT_EQ(open(path), nullptr);
    EXPECT_EQ(c4.currentError, c.code);
    const auto lines = hookLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].code, c.code);
    EXPECT_EQ(lines[0].extended, c.extended);
    if (c.memoName) {
      EXPECT_EQ(lines[0].desc1, dir.file("BAD.FPT"));
    } else {
      EXPECT_EQ(lines[0].desc1, path);
      EXPECT_EQ(lines[0].desc2, dir.file("BAD.DBF"));
    }
    EXPECT_EQ(bytesOf("BAD"), bytes);
    // Neither the shared file entry nor the table handle may stay linked after a refusal.
    EXPECT_EQ(c4.dataFileList.nLink, 0u);
    EXPECT_EQ(c4.trans.dataList.nLink, 0u);
    // An error that stands makes later calls return at once, which would spoil the next case.
    c4.currentError = 0;
  }
}

TEST_F(OpenTest, CountCheckedAgainstTheLengthOnlyInExclusiveMode) {
  TableShape t = threeRecords();
  t.countOverride = 2;
  const std::string path = put("T", t);
  c4.openShareMode = 0;
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(tessaly::d4recCount(d), 2);  // the header's count, not the length's
  tessaly::d4close(d);

  // A trailing end mark and part of a record do not make a record.
  t = threeRecords();
  // Ten bytes, or eleven with the end mark, are short of the 21 a fourth record needs. The table
  // was rebuilt without the count override, as an exclusive open would refuse a count of 2.
  std::string bytes = table_builder::build(t) + std::string(10, 'z');
  put("T", bytes);
  c4.openShareMode = 1;
  d = open(path);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(tessaly::d4recCount(d), 3);
  tessaly::d4close(d);
  EXPECT_TRUE(hookLines().empty());
}

struct ShareCase {
  int first, second;
  short duplicateCheck;
  int code;  // 0 when the second open succeeds
  long extended;
};

TEST_F(OpenTest, DuplicateOpensFollowTheShareModes) {
  const std::string path = put("T", threeRecords());
  // With the check on, a second open is refused even in the same mode. With it off, the second
  // open may ask for no more than the first holds, in the order 0, 2, 1: 1 then 2 succeeds, 2 then
  // 1 fails. Mode 5 is refused with a code of its own.
  const std::vector<ShareCase> cases = {
      {0, 0, 1, tessaly::e4instance, 90130},
      {1, 1, 1, tessaly::e4instance, 90130},
      {0, 0, 0, 0, 0},
      {1, 0, 0, 0, 0},
      {1, 1, 0, 0, 0},
      {2, 2, 0, 0, 0},
      {1, 2, 0, 0, 0},
      {0, 1, 0, tessaly::e4instance, 80156},
      {0, 2, 0, tessaly::e4instance, 80156},
      {2, 1, 0, tessaly::e4instance, 80156},
      {0, 5, 0, tessaly::e4instance, 80115},
  };
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second) + " check " +
                 std::to_string(c.duplicateCheck));
    testing_support::clearHook();
    c4.duplicateOpenCheck = c.duplicateCheck;
    c4.openShareMode = static_cast<char>(c.first);
    tessaly::Data4* a = open(path);
    ASSERT_NE(a, nullptr);
    c4.openShareMode = static_cast<char>(c.second);
    tessaly::Data4* b = open(path);
    if (c.code == 0) {
      ASSERT_NE(b, nullptr);
      // Both handles share one open file, which counts its users; the second open does not open
      // the file again.
      EXPECT_EQ(b->dataFile, a->dataFile);
      EXPECT_EQ(a->dataFile->userCount, 2);
      EXPECT_NE(a->handleId, b->handleId);
      EXPECT_EQ(tessaly::d4go(b, 2), 0);
      EXPECT_EQ(tessaly::d4recNo(a), -1);  // each handle has its own position
      EXPECT_EQ(tessaly::d4close(b), 0);
      EXPECT_TRUE(hookLines().empty());
    } else {
      EXPECT_EQ(b, nullptr);
      ASSERT_EQ(hookLines().size(), 1u);
      EXPECT_EQ(hookLines()[0].code, c.code);
      EXPECT_EQ(hookLines()[0].extended, c.extended);
      EXPECT_EQ(hookLines()[0].desc1, dir.file("T.DBF"));
      EXPECT_EQ(a->dataFile->userCount, 1);
      // Cleared before the close below, which has to do its work on the first handle.
      c4.currentError = 0;
    }
    EXPECT_EQ(tessaly::d4close(a), 0);
    // The last close drops the shared file, so the next case's first open sets the mode afresh.
    EXPECT_EQ(c4.dataFileList.nLink, 0u);
  }
}

TEST_F(OpenTest, CloseWritesTheHeaderOnlyAfterAWrite) {
  const std::string path = put("T", threeRecords());
  const std::string original = bytesOf("T");

  // Nothing written: the file stays as it was, the old date included.
  c4.openShareMode = 1;
  tessaly::Data4* d = open(path);
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  ASSERT_EQ(tessaly::d4close(d), 0);
  EXPECT_EQ(bytesOf("T"), original);

  // A record written: the date becomes today's, year modulo 100.
  const std::time_t before = std::time(nullptr);
  d = open(path);
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  tessaly::f4assignN(tessaly::d4field(d, "NAME"), "zed", 3);
  ASSERT_EQ(tessaly::d4close(d), 0);
  const std::string after = bytesOf("T");
  EXPECT_TRUE(testing_support::headerDatedBetween(after, before, std::time(nullptr)));
  // An exclusive close leaves the right count in place. The comparison below starts at byte 4
  // because the version byte and the three date bytes come before it.
  EXPECT_EQ(table_builder::get32(after, 4), 3u);
  // Record 2's NAME, counted from byte 4.
  const std::size_t name2 = table_builder::headerLength(threeRecords()) + 21 + 1 - 4;
  EXPECT_EQ(after.substr(4), original.substr(4).replace(name2, 3, "zed"));
}

TEST_F(OpenTest, SharedCloseWritesTheDateButNotTheCount) {
  // The header says 2 while 3 records lie in the file (another process may
  // be appending): a shared close must not replace that count.
  TableShape t = threeRecords();
  t.countOverride = 2;
  const std::string path = put("T", t);
  c4.openShareMode = 0;
  const std::time_t before = std::time(nullptr);
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  tessaly::f4assignN(tessaly::d4field(d, "NAME"), "zed", 3);
  // Moves off the changed record before the close, where the exclusive test closes while still on
  // it. Record 2 is within the header's count of 2, so the skip succeeds.
  ASSERT_EQ(tessaly::d4skip(d, 1), 0);
  ASSERT_EQ(tessaly::d4close(d), 0);
  const std::string after = bytesOf("T");
  EXPECT_TRUE(testing_support::headerDatedBetween(after, before, std::time(nullptr)));
  EXPECT_EQ(table_builder::get32(after, 4), 2u);
}

TEST_F(OpenTest, FailedOpenLeavesNothingBehindAndTheContextUsable) {
  TableShape t = threeRecords();
  t.version = 0xF5;  // memo file named, not there
  const std::string bad = put("BAD", t);
  const std::string good = put("GOOD", threeRecords());
  EXPECT_EQ(open(bad), nullptr);
  EXPECT_EQ(c4.currentError, tessaly::e4fileFind);
  // Every call returns at once while the error stands.
  EXPECT_EQ(open(good), nullptr);
  c4.currentError = 0;
  tessaly::Data4* d = open(good);
  ASSERT_NE(d, nullptr);
  // One file and one handle, both from the good open: the two failed opens added nothing to either
  // list.
  EXPECT_EQ(c4.dataFileList.nLink, 1u);
  EXPECT_EQ(c4.trans.dataList.nLink, 1u);
  tessaly::d4close(d);
}

}  // namespace
