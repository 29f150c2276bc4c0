// Memo files: block arithmetic, where values are written and how the next
// free block moves, per-field memo state, and damaged references.
#include <string>
#include <vector>

#include "context/error4.h"
#include "memo/memo4.h"
#include "table/engine_fixture.h"

namespace {

using table_builder::get32be;
using table_builder::memoRef;
using table_builder::TableShape;
using testing_support::hookLines;

class MemoTest : public EngineTest {
 protected:
  // A FoxPro 2 table with memo fields A and B, one record per reference
  // pair, and its memo file holding `values` from the first free block.
  tessaly::Data4* table(unsigned blockSize, const std::vector<std::string>& values,
                        const std::vector<std::pair<std::string, std::string>>& refs) {
    TableShape t;
    t.version = 0xF5;
    t.fields = {{"NAME", 'C', 4}, {"A", 'M', 10}, {"B", 'M', 10}};
    for (const auto& [a, b] : refs) t.records.push_back(table_builder::record(t, ' ', {"x", a, b}));
    memo = table_builder::memoFile(blockSize, values, &blocks);
    testing_support::writeFile(dir.file("T.FPT"), memo);
    tessaly::Data4* d = open(put("T", t));
    EXPECT_NE(d, nullptr);
    return d;
  }
  std::string memoBytes() { return bytesOf("T", ".FPT"); }
  std::uint32_t nextFree() { return get32be(memoBytes(), 0); }
  std::string value(tessaly::Field4* f) {
    const char* p = tessaly::f4memoPtr(f);
    return p == nullptr ? std::string("<none>") : std::string(p, tessaly::f4memoLen(f));
  }
  // The value stored at `block` as the file holds it: type, length, bytes.
  std::string stored(std::uint32_t block, unsigned blockSize, std::uint32_t* type = nullptr) {
    const std::string m = memoBytes();
    const std::size_t at = static_cast<std::size_t>(block) * blockSize;
    if (type != nullptr) *type = get32be(m, at);
    return m.substr(at + 8, get32be(m, at + 4));
  }
  static std::string ref(tessaly::Data4* d, const char* field) {
    tessaly::Field4* f = tessaly::d4field(d, field);
    return std::string(tessaly::f4ptr(f), tessaly::f4len(f));
  }
  void assign(tessaly::Data4* d, const char* field, const std::string& v) {
    ASSERT_EQ(tessaly::f4memoAssign(tessaly::d4field(d, field), v.data(), static_cast<std::uint32_t>(v.size())), 0);
  }

  std::string memo;
  std::vector<std::uint32_t> blocks;
};

TEST(MemoBlocks, ValueWithItsEightByteHeaderIsRoundedUpToBlocks) {
  const std::vector<std::tuple<std::uint64_t, unsigned, std::uint64_t>> cases = {
      {0, 64, 1},    {56, 64, 1},   {57, 64, 2}, {120, 64, 2}, {121, 64, 3},
      {504, 512, 1}, {505, 512, 2}, {5, 1, 13},  {3, 0, 11},   {4294967295ull, 64, 67108865}};
  for (const auto& [length, size, blocks] : cases) {
    SCOPED_TRACE(std::to_string(length) + " in " + std::to_string(size));
    EXPECT_EQ(tessaly::memo4blocksFor(length, size), blocks);
  }
}

TEST_F(MemoTest, NewValuesGoToTheNextFreeBlock) {
  c4.openShareMode = 1;
  tessaly::Data4* d = table(64, {}, {{"", ""}, {"", ""}});
  ASSERT_EQ(nextFree(), 8u);
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  assign(d, "A", std::string(56, 'a'));  // with its header exactly one block
  ASSERT_EQ(tessaly::d4skip(d, 1), 0);
  assign(d, "A", std::string(57, 'b'));  // one byte more: two blocks
  ASSERT_EQ(tessaly::d4skip(d, -1), 0);
  EXPECT_EQ(ref(d, "A"), memoRef(8));
  EXPECT_EQ(ref(d, "B"), std::string(10, ' '));
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  EXPECT_EQ(ref(d, "A"), memoRef(9));
  EXPECT_EQ(nextFree(), 11u);
  std::uint32_t type = 0;
  EXPECT_EQ(stored(8, 64, &type), std::string(56, 'a'));
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(stored(9, 64), std::string(57, 'b'));
  EXPECT_EQ(memoBytes().substr(4, 4), memo.substr(4, 4));  // unused bytes and block size kept

  // Read back through a fresh handle.
  ASSERT_EQ(tessaly::d4close(d), 0);
  d = open(dir.file("T"));
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  EXPECT_EQ(value(tessaly::d4field(d, "A")), std::string(57, 'b'));
  EXPECT_EQ(value(tessaly::d4field(d, "B")), "");
  EXPECT_TRUE(hookLines().empty());
}

TEST_F(MemoTest, ShorterValuesStayGrowingValuesMove) {
  c4.openShareMode = 1;
  tessaly::Data4* d = table(64, {std::string(100, 'a'), "b"}, {{"", ""}});
  ASSERT_EQ(blocks, (std::vector<std::uint32_t>{8, 10}));
  ASSERT_EQ(nextFree(), 11u);
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  // Point the record at both values, then rewrite them.
  tessaly::f4assignN(tessaly::d4field(d, "A"), memoRef(8).data(), 10);
  tessaly::f4assignN(tessaly::d4field(d, "B"), memoRef(10).data(), 10);
  ASSERT_EQ(tessaly::d4flush(d), 0);

  assign(d, "A", std::string(120, 'c'));  // still two blocks: in place
  assign(d, "B", std::string(57, 'd'));   // one block no longer holds it
  ASSERT_EQ(tessaly::d4flush(d), 0);
  EXPECT_EQ(ref(d, "A"), memoRef(8));
  EXPECT_EQ(ref(d, "B"), memoRef(11));
  EXPECT_EQ(nextFree(), 13u);
  EXPECT_EQ(stored(8, 64), std::string(120, 'c'));
  EXPECT_EQ(stored(11, 64), std::string(57, 'd'));
  EXPECT_EQ(stored(10, 64), "b");  // the old blocks are not reused

  assign(d, "A", "short");
  ASSERT_EQ(tessaly::d4flush(d), 0);
  EXPECT_EQ(ref(d, "A"), memoRef(8));
  EXPECT_EQ(stored(8, 64), "short");
  EXPECT_EQ(nextFree(), 13u);
}

TEST_F(MemoTest, EmptyValueStoresBlockZero) {
  c4.openShareMode = 1;
  tessaly::Data4* d = table(64, {"old"}, {{memoRef(8), ""}});
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  ASSERT_EQ(value(tessaly::d4field(d, "A")), "old");
  assign(d, "A", "");
  ASSERT_EQ(tessaly::d4flush(d), 0);
  EXPECT_EQ(ref(d, "A"), std::string(10, ' '));
  EXPECT_EQ(memoBytes(), memo);  // nothing written, nothing released
  tessaly::d4close(d);

  // A Visual FoxPro 4-byte reference: four zero bytes.
  TableShape t;
  t.version = 0x30;
  t.tableFlags = 0x02;
  t.fields = {{"A", 'M', 4}};
  std::vector<std::uint32_t> at;
  const std::string vfpMemo = table_builder::memoFile(64, {"old"}, &at);
  std::string reference(4, '\0');
  table_builder::put32(reference, 0, at[0]);
  t.records = {table_builder::record(t, ' ', {reference})};
  testing_support::writeFile(dir.file("V.FPT"), vfpMemo);
  d = open(put("V", t));
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  EXPECT_EQ(value(tessaly::d4field(d, "A")), "old");
  assign(d, "A", "");
  ASSERT_EQ(tessaly::d4flush(d), 0);
  EXPECT_EQ(ref(d, "A"), std::string(4, '\0'));
  assign(d, "A", "new");
  ASSERT_EQ(tessaly::d4flush(d), 0);
  std::string expectRef(4, '\0');
  table_builder::put32(expectRef, 0, at[0] + 1);
  EXPECT_EQ(ref(d, "A"), expectRef);
}

TEST_F(MemoTest, WriteEndingOnABlockBoundaryLengthensTheFileOneBlock) {
  struct Case {
    std::size_t length;
    std::size_t fileLength;
  };
  // Block size 512: the header block, then the value from byte 512.
  for (const Case& c : {Case{504, 1536}, Case{100, 620}, Case{600, 1120}}) {
    SCOPED_TRACE(c.length);
    c4.openShareMode = 1;
    tessaly::Data4* d = table(512, {}, {{"", ""}});
    ASSERT_EQ(memoBytes().size(), 512u);
    ASSERT_EQ(tessaly::d4go(d, 1), 0);
    assign(d, "A", std::string(c.length, 'v'));
    ASSERT_EQ(tessaly::d4close(d), 0);
    EXPECT_EQ(memoBytes().size(), c.fileLength);
    EXPECT_EQ(stored(1, 512), std::string(c.length, 'v'));
    EXPECT_EQ(nextFree(), 1 + (c.length + 8 + 511) / 512);
  }
}

TEST_F(MemoTest, BlankReferenceReadsEmptyWithoutTheFile) {
  tessaly::Data4* d = table(64, {"kept"}, {{"", "   "}, {memoRef(8), "abc"}});
  // Cut the memo file short under the open handle: a blank or non-numeric
  // reference must not need it.
  testing_support::writeFile(dir.file("T.FPT"), memo.substr(0, 8));
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  EXPECT_EQ(value(tessaly::d4field(d, "A")), "");
  EXPECT_EQ(value(tessaly::d4field(d, "B")), "");
  EXPECT_TRUE(hookLines().empty());
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  EXPECT_EQ(value(tessaly::d4field(d, "B")), "");
  EXPECT_TRUE(hookLines().empty());
  EXPECT_EQ(value(tessaly::d4field(d, "A")), "<none>");  // this one needs the file
  EXPECT_EQ(hookLines().size(), 1u);
}

TEST_F(MemoTest, BlankFourByteReferenceReadsEmpty) {
  TableShape t;
  t.version = 0x30;
  t.tableFlags = 0x02;
  t.fields = {{"A", 'M', 4}};
  t.records = {table_builder::record(t, ' ', {"    "})};
  testing_support::writeFile(dir.file("T.FPT"), table_builder::memoFile(64, {}));
  tessaly::Data4* d = open(put("T", t));
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  EXPECT_EQ(value(tessaly::d4field(d, "A")), "");
  EXPECT_TRUE(hookLines().empty());
}

TEST_F(MemoTest, DamagedReferencesFailThroughTheErrorPath) {
  std::string big(16, '\0');
  table_builder::put32be(big, 0, 1);
  // A value block whose stored lengths point past the end of the file.
  const std::vector<std::pair<const char*, std::uint32_t>> lengths = {
      {"length one past the file", 64 - 8 + 1}, {"length of 2 GiB", 0x7FFFFFF0u}, {"length of all ones", 0xFFFFFFFFu}};
  for (const auto& [label, length] : lengths) {
    SCOPED_TRACE(label);
    c4.currentError = 0;
    tessaly::Data4* d = table(64, {"x"}, {{memoRef(8), ""}});
    std::string m = memo;
    table_builder::put32be(m, 8 * 64 + 4, length);
    testing_support::writeFile(dir.file("T.FPT"), m);
    testing_support::clearHook();
    ASSERT_EQ(tessaly::d4go(d, 1), 0);
    tessaly::Field4* a = tessaly::d4field(d, "A");
    EXPECT_EQ(tessaly::f4memoLen(a), 0u);
    ASSERT_EQ(hookLines().size(), 1u);
    EXPECT_LT(hookLines()[0].code, 0);
    EXPECT_LT(c4.currentError, 0);
    c4.currentError = 0;
    EXPECT_EQ(tessaly::f4memoPtr(a), nullptr);
    c4.currentError = 0;
    tessaly::d4close(d);
  }
  // References to blocks the file does not have.
  for (const char* reference : {"      9999", "9999999999", "        12"}) {
    SCOPED_TRACE(reference);
    c4.currentError = 0;
    tessaly::Data4* d = table(64, {"x"}, {{reference, ""}});
    testing_support::clearHook();
    ASSERT_EQ(tessaly::d4go(d, 1), 0);
    EXPECT_EQ(tessaly::f4memoLen(tessaly::d4field(d, "A")), 0u);
    ASSERT_EQ(hookLines().size(), 1u);
    EXPECT_LT(hookLines()[0].code, 0);
    c4.currentError = 0;
    tessaly::d4close(d);
  }
}

TEST_F(MemoTest, NextFreeBlockOfZeroIsNotWrittenOver) {
  c4.openShareMode = 1;
  tessaly::Data4* d = table(64, {}, {{"", ""}});
  std::string m = memo;
  table_builder::put32be(m, 0, 0);
  testing_support::writeFile(dir.file("T.FPT"), m);
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  assign(d, "A", "value");
  EXPECT_LT(tessaly::d4flush(d), 0);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].code, tessaly::e4memoCorrupt);
  EXPECT_EQ(memoBytes(), m);
  c4.currentError = 0;
  EXPECT_EQ(ref(d, "A"), std::string(10, ' '));
  EXPECT_EQ(d->memoFields[0].isChanged, 1);
}

TEST_F(MemoTest, EachFieldKeepsItsOwnState) {
  c4.openShareMode = 1;
  tessaly::Data4* d = table(64, {"one", "two"}, {{memoRef(8), memoRef(9)}, {"", ""}});
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  tessaly::Field4* a = tessaly::d4field(d, "A");
  tessaly::Field4* b = tessaly::d4field(d, "B");
  EXPECT_EQ(a->memo->status, 1);  // nothing read yet
  EXPECT_EQ(value(a), "one");
  EXPECT_EQ(a->memo->status, 0);
  EXPECT_EQ(b->memo->status, 1);
  const std::string changed(60, 'c');  // two blocks: it moves to the end
  assign(d, "B", changed);
  EXPECT_EQ(b->memo->isChanged, 1);
  EXPECT_EQ(a->memo->isChanged, 0);
  EXPECT_EQ(tessaly::d4changed(d, -1), 1);
  EXPECT_EQ(value(b), changed);
  EXPECT_EQ(tessaly::f4memoPtr(b)[60], '\0');
  EXPECT_EQ(tessaly::f4memoPtr(b)[61], '\0');
  // Moving writes B only; A's file value is as it was.
  ASSERT_EQ(tessaly::d4skip(d, 1), 0);
  EXPECT_EQ(a->memo->status, 1);
  EXPECT_EQ(b->memo->isChanged, 0);
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  EXPECT_EQ(ref(d, "A"), memoRef(8));
  EXPECT_EQ(ref(d, "B"), memoRef(10));
  EXPECT_EQ(value(b), changed);
  EXPECT_EQ(stored(9, 64), "two");

  // A change dropped by a move to no record leaves the file alone.
  const std::string before = memoBytes();
  ASSERT_EQ(tessaly::d4goEof(d), tessaly::r4eof);
  assign(d, "A", "lost");
  ASSERT_EQ(tessaly::d4top(d), 0);
  EXPECT_EQ(value(a), "one");
  EXPECT_EQ(memoBytes(), before);
}

TEST_F(MemoTest, AllocationTakesAndReleasesTheMemoLock) {
  c4.openShareMode = 0;
  tessaly::Data4* d = table(64, {}, {{"", ""}});
  tessaly::Memo4file* m = &d->dataFile->memoFile;
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  assign(d, "A", "first");
  ASSERT_EQ(tessaly::d4flush(d), 0);
  EXPECT_EQ(m->memoLocked, 0);  // taken for the allocation only
  EXPECT_EQ(nextFree(), 9u);

  ASSERT_EQ(tessaly::memo4lock(m), 0);
  assign(d, "B", "second");
  ASSERT_EQ(tessaly::d4flush(d), 0);
  EXPECT_EQ(m->memoLocked, 1);  // held before, still held
  EXPECT_EQ(nextFree(), 10u);
  EXPECT_EQ(tessaly::memo4unlock(m), 0);
  EXPECT_EQ(ref(d, "B"), memoRef(9));
}

// Shared tables: with the assignment check on, a memo of a record the
// handle has not locked is refused (-50) and the record stays as it was;
// with lockOnRead, reading a memo locks its record and takes the reference
// another handle wrote since the record was read.
TEST_F(MemoTest, SharedAssignmentsAndReadsTakeTheRecordsLock) {
  c4.openShareMode = 0;
  c4.duplicateOpenCheck = 0;
  tessaly::Data4* d = table(64, {"one", "two"}, {{memoRef(8), ""}});
  tessaly::Data4* other = open(dir.file("T"));
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(tessaly::d4go(d, 1), 0);

  c4.assignLockCheck = 1;
  tessaly::Field4* a = tessaly::d4field(d, "A");
  EXPECT_EQ(tessaly::f4memoAssign(a, "new", 3), tessaly::e4lock);
  ASSERT_FALSE(hookLines().empty());
  EXPECT_EQ(hookLines().back().code, tessaly::e4lock);
  EXPECT_EQ(d->recordChanged, 0);
  tessaly::error4set(&c4, 0);
  testing_support::clearHook();
  EXPECT_EQ(value(a), "one");
  ASSERT_EQ(tessaly::d4lock(d, 1, 0), 0);
  EXPECT_EQ(tessaly::f4memoAssign(a, "new", 3), 0);
  EXPECT_EQ(tessaly::d4unlock(d), 0);  // writes the record and lets go
  c4.assignLockCheck = 0;

  // The other handle points A at the second value after d read the record.
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  ASSERT_EQ(tessaly::d4go(other, 1), 0);
  ASSERT_EQ(tessaly::d4lock(other, 1, 0), 0);
  const std::string second = memoRef(blocks[1]);
  ASSERT_EQ(tessaly::f4assignN(tessaly::d4field(other, "A"), second.data(), 10), 0);
  ASSERT_EQ(tessaly::d4unlock(other), 0);
  c4.lockOnRead = 1;
  tessaly::f4memoReset(a);
  EXPECT_EQ(value(a), "two");
  EXPECT_EQ(tessaly::d4lockTest(d, 1), 1);
  EXPECT_EQ(tessaly::d4unlock(d), 0);
  EXPECT_TRUE(hookLines().empty());
}

TEST_F(MemoTest, MemoFieldInATableWithoutMemoFile) {
  // The header names no memo file: blank references still read as empty
  // values; anything else fails through the error path.
  TableShape t;
  t.fields = {{"A", 'M', 10}};
  t.records = {table_builder::record(t, ' ', {""}), table_builder::record(t, ' ', {memoRef(8)})};
  tessaly::Data4* d = open(put("T", t));
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  EXPECT_EQ(value(tessaly::d4field(d, "A")), "");
  EXPECT_TRUE(hookLines().empty());
  assign(d, "A", "");
  EXPECT_EQ(tessaly::d4flush(d), 0);
  assign(d, "A", "text");
  EXPECT_EQ(tessaly::d4flush(d), tessaly::e4memoCorrupt);
  c4.currentError = 0;
  tessaly::d4changed(d, 0);
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  EXPECT_EQ(value(tessaly::d4field(d, "A")), "<none>");
  ASSERT_EQ(hookLines().size(), 2u);
  EXPECT_EQ(hookLines()[1].code, tessaly::e4memoCorrupt);
  c4.currentError = 0;
  tessaly::d4close(d);
  EXPECT_EQ(bytesOf("T").substr(4), table_builder::build(t).substr(4));
}

TEST_F(MemoTest, ShortMemoHeaderFailsTheOpen) {
  TableShape t;
  t.version = 0xF5;
  t.fields = {{"A", 'M', 10}};
  testing_support::writeFile(dir.file("T.FPT"), std::string("\0\0\0\x08", 4));
  EXPECT_EQ(open(put("T", t)), nullptr);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].code, tessaly::e4read);
  EXPECT_EQ(hookLines()[0].desc1, dir.file("T.FPT"));
  EXPECT_EQ(c4.dataFileList.nLink, 0u);
}

}  // namespace
