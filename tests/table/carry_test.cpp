// Tags whose key and filter read nothing but the record carry their keys
// into a rebuild instead of sorting them again: the pack's rebuild right
// after a rebuild of every tag takes them from the tag, renumbered; a plain
// rebuild takes them from a tag that is found to hold exactly the keys of
// the records, in order. The others (unique tags, keys of record numbers,
// stale, damaged or misordered tags) are built from the records. Either
// way the files come out byte for byte as from a build of every tag.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "context/code4.h"
#include "index/cdx_builder.h"
#include "index/context_fixture.h"
#include "index/index4.h"
#include "index/index4verify.h"
#include "index/tag4.h"
#include "index/tag_faults.h"
#include "record/data4.h"
#include "support/fault_injection.h"
#include "support/support.h"
#include "table/table4.h"
#include "table/table_builder.h"

namespace {

using cdx_builder::TagDef;
using table_builder::FieldShape;
using table_builder::TableShape;
using testing_support::readFile;

class Carry : public ExclusiveContextTest {
 protected:
  // 60 records, every third one deleted; cities repeat, so that a unique
  // tag's first record of a key is sometimes a deleted one.
  void make(const std::string& into, std::vector<TagDef> tags = {}) {
    TableShape t;
    t.tableFlags = 0x01;
    t.fields = {FieldShape{"NAME", 'C', 10}, FieldShape{"CITY", 'C', 6}};
    const char* cities[] = {"ROME", "OSLO", "RIGA", "BERN", "LIMA", "RENO", "BONN"};
    for (int k = 0; k < 60; k++) {
      const std::string name = "N" + std::to_string((k * 37) % 61);
      t.records.push_back(table_builder::record(t, k % 3 == 0 ? '*' : ' ', {name, cities[(k * 5) % 7]}));
    }
    testing_support::writeFile(into + "/PEOPLE.DBF", table_builder::build(t));
    cdx_builder::FileShape f;
    f.tags = {TagDef{"NAME", "NAME", 10}, TagDef{"DNAME", "NAME", 10}, TagDef{"RCITY", "CITY", 6},
              TagDef{"UCITY", "CITY", 6}, TagDef{"ATREC", "STR(RECNO(),6)", 6}, TagDef{"UPNAME", "UPPER(NAME)+CITY", 16}};
    f.tags[1].descending = true;
    f.tags[2].typeCode = 0x28;  // filter
    f.tags[2].filter = "CITY = \"R\"";
    f.tags[3].typeCode = 0x21;  // unique
    if (!tags.empty()) f.tags = std::move(tags);
    testing_support::writeFile(into + "/PEOPLE.CDX", cdx_builder::build(f));
  }
  tessaly::Data4* open(const std::string& in) { return tessaly::d4open(&c4, (in + "/people").c_str()); }
  long faults(tessaly::Data4* d) { return tagFaults(d); }
  // Runs `before`, then the pack, counting the reads of the data file the
  // pack makes; the files are left closed.
  long packAfter(const std::string& in, const std::function<void(tessaly::Data4*)>& before) {
    tessaly::Data4* d = open(in);
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return -1;
    before(d);
    long reads = 0;
    {
      testing_support::FaultInjection counter({testing_support::FaultOp::read});
      counter.onlyHandle(d->dataFile->file.handle);
      EXPECT_EQ(tessaly::d4pack(d), 0);
      reads = counter.count();
    }
    EXPECT_EQ(tessaly::d4recCount(d), 40);
    EXPECT_EQ(faults(d), 0);
    EXPECT_EQ(tessaly::d4close(d), 0);
    return reads;
  }
  void rename(tessaly::Data4* d, long rec, const char* name) {
    ASSERT_EQ(tessaly::d4go(d, rec), 0);
    ASSERT_EQ(tessaly::f4assignN(tessaly::d4field(d, "NAME"), name, static_cast<unsigned>(std::strlen(name))), 0);
    ASSERT_EQ(tessaly::d4flush(d), 0);
  }
};

TEST_F(Carry, KeysCarriedOverAPackGiveTheFilesOfAFullBuild) {
  struct Case {
    const char* name;
    std::function<void(tessaly::Data4*)> before;  // after the rebuild, before the pack
  };
  const Case cases[] = {
      {"pack right after the rebuild", [](tessaly::Data4*) {}},
      {"a key changed in between", [this](tessaly::Data4* d) { rename(d, 2, "AAAA"); }},
      {"a record written with its keys unchanged", [this](tessaly::Data4* d) { rename(d, 2, "N37"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScratchDir carried;
    testing_support::ScratchDir built;
    make(carried.path());
    make(built.path());
    // Both change the same records; only the first rebuilds every tag first.
    packAfter(carried.path(), [&](tessaly::Data4* d) {
      ASSERT_EQ(tessaly::d4reindex(d), 0);
      c.before(d);
    });
    packAfter(built.path(), c.before);
    EXPECT_TRUE(readFile(carried.file("PEOPLE.CDX")) == readFile(built.file("PEOPLE.CDX")));
    EXPECT_TRUE(readFile(carried.file("PEOPLE.DBF")) == readFile(built.file("PEOPLE.DBF")));
  }
  EXPECT_TRUE(testing_support::hookLines().empty());
}

// With every tag carried, the pack reads the table once, for the pack
// itself; a tag built from the records makes it read the table again.
TEST_F(Carry, ATableOfCarriableTagsIsReadOnceByThePack) {
  testing_support::ScratchDir carried;
  testing_support::ScratchDir built;
  for (const auto* d : {&carried, &built}) {
    make(d->path());
    cdx_builder::FileShape f;
    f.tags = {TagDef{"NAME", "NAME", 10}, TagDef{"DNAME", "NAME", 10}};
    f.tags[1].descending = true;
    testing_support::writeFile(d->file("PEOPLE.CDX"), cdx_builder::build(f));
  }
  const long carriedReads =
      packAfter(carried.path(), [](tessaly::Data4* d) { ASSERT_EQ(tessaly::d4reindex(d), 0); });
  const long builtReads = packAfter(built.path(), [](tessaly::Data4*) {});
  EXPECT_LT(carriedReads, builtReads);
  EXPECT_TRUE(readFile(carried.file("PEOPLE.CDX")) == readFile(built.file("PEOPLE.CDX")));
}

// Rebuilds every tag, counting the writes the rebuild makes (the sorts
// spool through a tiny memory, so every sorted tag writes spools).
long reindexWrites(tessaly::Code4* c4, tessaly::Data4* d) {
  c4->sortBufferSize = 40;
  testing_support::FaultInjection counter({testing_support::FaultOp::write});
  EXPECT_EQ(tessaly::d4reindex(d), 0);
  return counter.count();
}

// A rebuild of sound tags carries them: no spool is written, and the file
// comes out as it was.
TEST_F(Carry, ARebuildOfSoundTagsCarriesThemAndWritesTheSameFile) {
  make(dir.path());
  tessaly::Data4* d = open(dir.path());
  ASSERT_NE(d, nullptr);
  const long sorted = reindexWrites(&c4, d);
  ASSERT_EQ(tessaly::d4close(d), 0);
  const std::string built = readFile(dir.file("PEOPLE.CDX"));
  d = open(dir.path());
  ASSERT_NE(d, nullptr);
  const long carried = reindexWrites(&c4, d);
  EXPECT_EQ(faults(d), 0);
  ASSERT_EQ(tessaly::d4close(d), 0);
  EXPECT_TRUE(readFile(dir.file("PEOPLE.CDX")) == built);
  EXPECT_LT(carried, sorted);
  EXPECT_TRUE(testing_support::hookLines().empty());
}

// Tags that do not hold exactly the records' keys in order are built from
// the records: the file is the one a build from empty tags gives.
TEST_F(Carry, StaleOrMisorderedTagsAreSortedAgain) {
  // The keys of NAME (all 60 records), as a tag holds them.
  std::vector<std::pair<std::string, std::uint32_t>> keys;
  for (int k = 0; k < 60; k++) {
    std::string name = "N" + std::to_string((k * 37) % 61);
    name.resize(10, ' ');
    keys.emplace_back(name, static_cast<std::uint32_t>(k + 1));
  }
  std::sort(keys.begin(), keys.end());
  struct Case {
    const char* name;
    std::function<void(std::vector<std::pair<std::string, std::uint32_t>>&)> spoil;
  };
  const Case cases[] = {
      {"a key that is not the record's", [](auto& k) { k[7].first = "N99       "; }},
      {"the record numbers of two keys swapped", [](auto& k) { std::swap(k[5].second, k[40].second); }},
      {"two entries out of order", [](auto& k) { std::swap(k[10], k[11]); }},
      {"equal keys against their record numbers",
       [](auto& k) {
         k[3].first = k[4].first;  // now equal keys; the numbers must ascend
         if (k[3].second < k[4].second) std::swap(k[3].second, k[4].second);
       }},
      {"an entry missing", [](auto& k) { k.erase(k.begin() + 20); }},
      {"an entry twice", [](auto& k) { k.insert(k.begin() + 20, k[20]); }},
      {"no entries", [](auto& k) { k.clear(); }},
  };
  testing_support::ScratchDir reference;
  make(reference.path(), {TagDef{"NAME", "NAME", 10}});
  {
    tessaly::Data4* d = open(reference.path());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(tessaly::d4reindex(d), 0);
    ASSERT_EQ(tessaly::d4close(d), 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScratchDir spoiled;
    TagDef tag{"NAME", "NAME", 10};
    tag.keys = keys;
    c.spoil(tag.keys);
    make(spoiled.path(), {tag});
    tessaly::Data4* d = open(spoiled.path());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(tessaly::d4reindex(d), 0);
    EXPECT_EQ(faults(d), 0);
    ASSERT_EQ(tessaly::d4close(d), 0);
    EXPECT_TRUE(readFile(spoiled.file("PEOPLE.CDX")) == readFile(reference.file("PEOPLE.CDX")));
  }
  EXPECT_TRUE(testing_support::hookLines().empty());
}

}  // namespace
