// The rebuild over the index layouts the fixtures do not have: single-tag
// files with large blocks, opened exclusively or shared, and filtered tags of
// 2.6 tables, whose leaves store every key whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "context/code4.h"
#include "format/cdx4format.h"
#include "format/coding.h"
#include "index/cdx_builder.h"
#include "index/context_fixture.h"
#include "index/index4.h"
#include "index/tag4.h"
#include "index/tag_faults.h"
#include "record/data4.h"
#include "support/support.h"
#include "table/table4.h"
#include "table/table_builder.h"

namespace {

namespace cdx = tessaly::cdx;
using cdx_builder::TagDef;
using table_builder::FieldShape;
using table_builder::TableShape;

const std::size_t records = 300;

std::string nameOf(std::size_t k) { return "N" + std::to_string((k * 7919) % 1000); }
std::string cityOf(std::size_t k) { return k % 3 == 0 ? "ROME" : "OSLO"; }

// Trailing counts of every leaf entry of the tag whose header is at byte
// `headerAt`, leaves in key order (the leftmost path down, then siblings).
std::vector<unsigned> trailCounts(const std::string& file, std::uint64_t headerAt, unsigned blockSize,
                                  unsigned multiplier) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  const int keyLen = tessaly::load16le(bytes + headerAt + cdx::hKeyLen);
  std::uint64_t at = std::uint64_t{tessaly::load32le(bytes + headerAt + cdx::hRoot)} * multiplier;
  while (tessaly::load16le(bytes + at + cdx::nAttribute) < cdx::attrLeaf) {
    at = std::uint64_t{tessaly::load32be(bytes + at + cdx::branchEntries + keyLen + 4)} * multiplier;
  }
  std::vector<unsigned> trails;
  for (;;) {
    const unsigned char* node = bytes + at;
    const unsigned n = tessaly::load16le(node + cdx::nKeyCount);
    const unsigned shift = node[cdx::lRecBits] + node[cdx::lDupBits];
    const unsigned infoLen = node[cdx::lInfoLen];
    for (unsigned k = 0; k < n; k++) {
      std::uint64_t info = 0;
      for (unsigned b = 0; b < infoLen; b++) info |= std::uint64_t{node[cdx::leafEntries + k * infoLen + b]} << (8 * b);
      trails.push_back(static_cast<unsigned>(info >> shift) & node[cdx::lTrailMask]);
    }
    const std::uint32_t right = tessaly::load32le(node + cdx::nRight);
    if (right == cdx::noBlock) break;
    at = std::uint64_t{right} * multiplier;
    EXPECT_LT(at + blockSize, file.size() + 1);
  }
  return trails;
}

class RebuildLayouts : public ExclusiveContextTest {
 protected:
  void writeTable(bool production) {
    TableShape t;
    t.tableFlags = production ? tessaly::dbf::flagProduction : 0;
    t.fields = {FieldShape{"NAME", 'C', 10}, FieldShape{"CITY", 'C', 6}};
    for (std::size_t k = 0; k < records; k++) t.records.push_back(table_builder::record(t, ' ', {nameOf(k), cityOf(k)}));
    testing_support::writeFile(dir.file("PEOPLE.DBF"), table_builder::build(t));
  }
  tessaly::Data4* open() { return tessaly::d4open(&c4, dir.file("people").c_str()); }
  // Record numbers in the order of the handle's first tag.
  static std::vector<long> order(tessaly::Data4* d) {
    tessaly::Index4* index = tessaly::index4fromLink(tessaly::l4first(&d->indexes));
    tessaly::d4tagSelect(d, tessaly::tag4fromLink(tessaly::l4first(&index->tags)));
    std::vector<long> out;
    for (int rc = tessaly::d4top(d); rc == 0; rc = tessaly::d4skip(d, 1)) out.push_back(tessaly::d4recNo(d));
    tessaly::d4tagSelect(d, nullptr);
    return out;
  }
  static std::vector<long> byName() {
    std::vector<long> recs(records);
    for (std::size_t k = 0; k < records; k++) recs[k] = static_cast<long>(k + 1);
    std::stable_sort(recs.begin(), recs.end(), [](long a, long b) {
      return nameOf(static_cast<std::size_t>(a - 1)) < nameOf(static_cast<std::size_t>(b - 1));
    });
    return recs;
  }
};

// A single-tag file with large blocks, rebuilt exclusively and shared: the
// header at 0 keeps its large-block fields (the pointers are in 512-byte
// units), the change counter on the disk is the one the process holds and
// moves on in shared mode, and the file reopens whole in the right order.
TEST_F(RebuildLayouts, SingleTagLargeBlockFileReopensAfterARebuild) {
  for (char mode : {tessaly::share4exclusive, tessaly::share4denyNone}) {
    SCOPED_TRACE(static_cast<int>(mode));
    writeTable(false);
    cdx_builder::FileShape shape;
    shape.large = true;
    shape.blockSize = 1024;
    shape.multiplier = 512;
    testing_support::writeFile(dir.file("NAMES.CDX"), cdx_builder::buildSingle(TagDef{"NAMES", "NAME", 10}, shape));
    c4.openShareMode = mode;
    tessaly::Data4* d = open();
    ASSERT_NE(d, nullptr);
    tessaly::Index4* index = tessaly::i4open(d, dir.file("NAMES").c_str());
    ASSERT_NE(index, nullptr);
    const std::uint32_t before = index->indexFile->versionOld;
    ASSERT_EQ(tessaly::i4reindex(index), 0);
    const std::uint32_t held = index->indexFile->versionOld;
    ASSERT_EQ(tessaly::d4close(d), 0);

    const std::string file = testing_support::readFile(dir.file("NAMES.CDX"));
    const auto* h = reinterpret_cast<const unsigned char*>(file.data());
    EXPECT_EQ(tessaly::load32le(h + cdx::hLargeMarker), cdx::largeMarker);
    EXPECT_EQ(tessaly::load32le(h + cdx::hBlockSize), 1024u);
    EXPECT_EQ(tessaly::load32le(h + cdx::hMultiplier), 512u);
    EXPECT_EQ(tessaly::load32be(h + cdx::hVersion), held);
    if (mode != tessaly::share4exclusive) {
      EXPECT_NE(held, before);
    }

    d = open();
    ASSERT_NE(d, nullptr);
    ASSERT_NE(tessaly::i4open(d, dir.file("NAMES").c_str()), nullptr);
    EXPECT_EQ(tagFaults(d), 0);
    EXPECT_EQ(order(d), byName());
    EXPECT_EQ(tessaly::d4close(d), 0);
  }
  EXPECT_TRUE(testing_support::hookLines().empty());
}

// A filtered tag of a 2.6 table keeps its keys' trailing blanks in the
// leaves: the rebuild writes every entry with no trailing count, as the key
// edits after it do, while the tag without a filter strips them.
TEST_F(RebuildLayouts, FilteredTagOfA26TableStoresWholeKeys) {
  c4.foxCompatibility = 26;
  writeTable(true);
  cdx_builder::FileShape shape;
  shape.tags = {TagDef{"NAME", "NAME", 10}, TagDef{"RNAME", "NAME", 10}};
  shape.tags[1].filter = "CITY = \"R\"";
  testing_support::writeFile(dir.file("PEOPLE.CDX"), cdx_builder::build(shape));
  tessaly::Data4* d = open();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tessaly::d4reindex(d), 0);
  // Key edits: a record comes into the filtered tag, another leaves it.
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  ASSERT_EQ(tessaly::f4assignN(tessaly::d4field(d, "NAME"), "R1", 2), 0);
  ASSERT_EQ(tessaly::f4assignN(tessaly::d4field(d, "CITY"), "RIGA", 4), 0);
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  ASSERT_EQ(tessaly::f4assignN(tessaly::d4field(d, "CITY"), "LIMA", 4), 0);
  ASSERT_EQ(tessaly::d4flush(d), 0);
  EXPECT_EQ(tagFaults(d), 0);
  tessaly::Index4* index = tessaly::index4fromLink(tessaly::l4first(&d->indexes));
  std::uint64_t headers[2] = {};
  for (tessaly::Link4* l = tessaly::l4first(&index->tags); l != nullptr; l = tessaly::l4next(&index->tags, l)) {
    const tessaly::Tag4file* t = tessaly::tag4fromLink(l)->tagFile;
    headers[std::string(t->alias) == "RNAME" ? 1 : 0] = std::uint64_t{t->headerPointer} * index->indexFile->multiplier;
  }
  ASSERT_EQ(tessaly::d4close(d), 0);

  const std::string file = testing_support::readFile(dir.file("PEOPLE.CDX"));
  const std::vector<unsigned> plain = trailCounts(file, headers[0], 512, 1);
  const std::vector<unsigned> filtered = trailCounts(file, headers[1], 512, 1);
  EXPECT_EQ(plain.size(), records);
  EXPECT_NE(std::count(plain.begin(), plain.end(), 0u), static_cast<long>(plain.size()));
  EXPECT_EQ(filtered.size(), records / 3);
  EXPECT_EQ(std::count(filtered.begin(), filtered.end(), 0u), static_cast<long>(filtered.size()));

  d = open();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(tagFaults(d), 0);
  EXPECT_EQ(tessaly::d4close(d), 0);
  EXPECT_TRUE(testing_support::hookLines().empty());
}

}  // namespace
