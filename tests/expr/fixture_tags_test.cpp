// Every key and filter expression stored in the fixtures' compound indexes
// compiles, has the key length its tag header stores, and evaluates on
// every record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/code4.h"
#include "expr/expr4.h"
#include "format/cdx4format.h"
#include "index/tag4conv.h"
#include "index/tag4file.h"
#include "record/data4.h"
#include "start/start4.h"
#include "support/support.h"
#include "table/table4.h"
#include "table/table_builder.h"
#include "values/collate4.h"

namespace {

using table_builder::get16;
using table_builder::get32;

struct StoredTag {
  std::uint32_t header;
  int keyLen;
  unsigned char typeCode;
  std::string expression, filter;
};

// The tags listed in the directory: its root must be a single leaf, whose
// entries' record numbers are the tag headers' positions.
std::vector<StoredTag> storedTags(const std::string& cdx) {
  std::vector<StoredTag> tags;
  const std::uint32_t root = get32(cdx, 0);
  EXPECT_GE(get16(cdx, root), 2u) << "directory root is not a leaf";
  const unsigned keys = get16(cdx, root + 2);
  const std::uint32_t recMask = get32(cdx, root + 14);
  const unsigned infoLen = static_cast<unsigned char>(cdx[root + 23]);
  for (unsigned i = 0; i < keys; i++) {
    std::uint64_t entry = 0;
    for (unsigned b = 0; b < infoLen; b++)
      entry |= static_cast<std::uint64_t>(static_cast<unsigned char>(cdx[root + 24 + i * infoLen + b])) << (8 * b);
    StoredTag t;
    t.header = static_cast<std::uint32_t>(entry & recMask);
    t.keyLen = static_cast<std::int16_t>(get16(cdx, t.header + 12));
    t.typeCode = static_cast<unsigned char>(cdx[t.header + 14]);
    const unsigned filterLen = get16(cdx, t.header + 506);
    const unsigned exprLen = get16(cdx, t.header + 510);
    // Stored texts may end in a zero byte of their own.
    t.expression = std::string(cdx.c_str() + t.header + 512, exprLen).c_str();
    if (t.typeCode & tessaly::cdx::typeFilter)
      t.filter = std::string(cdx.c_str() + t.header + 512 + exprLen, filterLen).c_str();
    tags.push_back(t);
  }
  return tags;
}

class FixtureTags : public ::testing::TestWithParam<const char*> {};

TEST_P(FixtureTags, CompileWithTheStoredKeyLengthAndEvaluateOnEveryRecord) {
  testing_support::ScratchDir dir;
  ASSERT_TRUE(testing_support::copyFixture(GetParam(), dir.path()));
  const std::vector<StoredTag> tags = storedTags(testing_support::readFile(dir.file("ldapext.cdx")));
  ASSERT_GE(tags.size(), 9u);

  tessaly::Code4 c4{};
  testing_support::clearHook();
  ASSERT_EQ(tessaly::code4init(&c4, nullptr, 6500, 0, 1), 0);
  c4.autoOpen = 0;  // the index itself is not what this test reads
  tessaly::Data4* d = tessaly::d4open(&c4, dir.file("ldapext").c_str());
  ASSERT_NE(d, nullptr);
  const long count = tessaly::d4recCount(d);
  ASSERT_GT(count, 0);

  int filters = 0;
  for (const StoredTag& stored : tags) {
    SCOPED_TRACE(stored.expression);
    tessaly::Tag4file tag{};
    tag.c4 = &c4;
    tag.collateNum = tessaly::collate4machine;
    tag.header.keyLen = static_cast<std::int16_t>(stored.keyLen);
    tag.header.typeCode = stored.typeCode;
    tessaly::Expr4* key = tessaly::expr4parse(d, stored.expression.c_str(), &tag);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(tessaly::expr4keyLen(key), stored.keyLen);
    EXPECT_EQ(tessaly::tfile4selectConversions(&tag, key->type), 0);
    tessaly::Expr4* filter = nullptr;
    if (!stored.filter.empty()) {
      filter = tessaly::expr4parse(d, stored.filter.c_str(), &tag);
      ASSERT_NE(filter, nullptr) << stored.filter;
      EXPECT_EQ(filter->type, 'L');
      filters++;
    }
    tessaly::expr4context(key, d);
    long passed = 0;
    for (long r = 1; r <= count; r++) {
      ASSERT_EQ(tessaly::d4go(d, r), 0);
      char* k = nullptr;
      ASSERT_EQ(tessaly::expr4key(key, d->record, &k, &tag), stored.keyLen) << "record " << r;
      if (filter != nullptr) {
        const int t = tessaly::expr4true(filter);
        ASSERT_GE(t, 0) << "record " << r;
        passed += t;
      }
    }
    if (filter != nullptr) {
      // The filter keeps the records with a date and drops the blank ones.
      EXPECT_GT(passed, 0);
      EXPECT_LT(passed, count);
      filter->free();
    }
    key->free();
  }
  EXPECT_EQ(filters, 1);
  EXPECT_TRUE(testing_support::hookLines().empty());
  tessaly::d4close(d);
  EXPECT_EQ(tessaly::code4initUndo(&c4), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureTags, ::testing::Values("cdx", "vfpcdx", "cdxdeep"));

}  // namespace
