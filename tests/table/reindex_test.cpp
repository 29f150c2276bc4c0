// The tag rebuild: whole maintenance runs on the indexed fixture tables, the
// rebuilt file's layout (sound trees, every tag in the order of its freshly
// evaluated keys, the tag headers in the order they had, no free block,
// nothing after the last node), damaged nodes, and duplicates that stop the
// rebuild with every file untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "context/code4.h"
#include "format/coding.h"
#include "context/error4.h"
#include "index/cdx_builder.h"
#include "index/context_fixture.h"
#include "index/index4.h"
#include "index/index4verify.h"
#include "index/tag4.h"
#include "record/data4.h"
#include "start/start4.h"
#include "support/support.h"
#include "table/table4.h"
#include "table/table_builder.h"

namespace {

using testing_support::readFile;
using testing_support::runProgram;

class Rebuild : public ExclusiveContextTest {
 protected:
  void copy(const char* fixture) { ASSERT_TRUE(testing_support::copyFixture(fixture, dir.path())); }
  tessaly::Data4* open() { return tessaly::d4open(&c4, dir.file("ldapext").c_str()); }
  static tessaly::Index4* indexOf(tessaly::Data4* d) { return tessaly::index4fromLink(tessaly::l4first(&d->indexes)); }

  // Everything a rebuilt index must be, checked on a fresh open.
  void expectRebuilt() {
    tessaly::Data4* d = open();
    ASSERT_NE(d, nullptr);
    tessaly::Index4* index = indexOf(d);
    tessaly::Index4file* i = index->indexFile;
    tessaly::Verify4 v;
    v.report = [](void*, const char* tag, const char* fault) { ADD_FAILURE() << tag << ": " << fault; };
    EXPECT_EQ(tessaly::index4verify(i, &v), 0);
    EXPECT_EQ(i->directory.freeList, 0u);
    for (tessaly::Link4* l = tessaly::l4first(&index->tags); l != nullptr; l = tessaly::l4next(&index->tags, l)) {
      tessaly::Tag4* tag = tessaly::tag4fromLink(l);
      SCOPED_TRACE(tag->tagFile->alias);
      EXPECT_EQ(tessaly::tag4verifyRecords(tag, &v), 0);
      expectFreshOrder(d, tag);
    }
    expectNodesFillTheFile(i);
    EXPECT_EQ(tessaly::d4close(d), 0);
    EXPECT_TRUE(testing_support::hookLines().empty());
  }

  // The tag's entries, in file order, are its records' keys sorted, equal
  // keys by record number (a unique tag keeps the first of each key).
  void expectFreshOrder(tessaly::Data4* d, tessaly::Tag4* tag) {
    tessaly::Tag4file* t = tag->tagFile;
    const std::size_t keyLen = static_cast<std::size_t>(t->header.keyLen);
    std::vector<std::pair<std::string, long>> expected;
    std::vector<char> record(d->dataFile->recWidth + 1u);
    for (long rec = 1; rec <= tessaly::d4recCount(d); rec++) {
      ASSERT_EQ(tessaly::d4readRecord(d, rec, record.data()), 0);
      if (tessaly::tfile4filterOf(t, d, record.data()) != 1) continue;
      const unsigned char* key = nullptr;
      ASSERT_EQ(tessaly::tfile4keyOf(t, d, record.data(), &key), 0);
      expected.emplace_back(std::string(reinterpret_cast<const char*>(key), keyLen), rec);
    }
    std::sort(expected.begin(), expected.end());
    if (t->header.typeCode & 0x01) {
      auto same = [](const auto& a, const auto& b) { return a.first == b.first; };
      expected.erase(std::unique(expected.begin(), expected.end(), same), expected.end());
    }
    std::vector<std::pair<std::string, long>> stored;
    ASSERT_EQ(t->header.descending ? tessaly::tfile4last(t) : tessaly::tfile4first(t), 0);
    while (!tessaly::tfile4atEnd(t)) {
      stored.emplace_back(std::string(reinterpret_cast<const char*>(tessaly::tfile4key(t)), keyLen),
                          tessaly::tfile4record(t));
      if (tessaly::tfile4move(t, 1) == 0) break;
    }
    EXPECT_TRUE(stored == expected) << stored.size() << " entries, expected " << expected.size();
  }

  // Every block behind the headers is a node of some tag (or of the
  // directory), and the file ends with the last one.
  void expectNodesFillTheFile(tessaly::Index4file* i) {
    const std::string bytes = readFile(dir.file("ldapext.cdx"));
    const std::size_t headers = 1024u * (i->tags.nLink + 1u);
    const std::size_t block = i->blockSize;
    ASSERT_GE(bytes.size(), headers + block);
    ASSERT_EQ((bytes.size() - headers) % block, 0u);
    std::set<std::size_t> reached;
    auto walk = [&](std::uint32_t root, std::size_t keyLen) {
      std::vector<std::uint32_t> todo{root};
      while (!todo.empty()) {
        const std::size_t at = static_cast<std::size_t>(todo.back()) * i->multiplier;
        todo.pop_back();
        ASSERT_LE(at + block, bytes.size());
        EXPECT_TRUE(reached.insert(at).second) << "node reached twice at " << at;
        const unsigned attribute = tessaly::load16le(bytes.data() + at);
        if (attribute > 1) continue;
        const unsigned n = tessaly::load16le(bytes.data() + at + 2);
        for (unsigned e = 0; e < n; e++) {
          todo.push_back(tessaly::load32be(bytes.data() + at + 12 + e * (keyLen + 8) + keyLen + 4));
        }
      }
    };
    walk(tessaly::load32le(bytes.data()), 10);
    for (tessaly::Link4* l = tessaly::l4first(&i->tags); l != nullptr; l = tessaly::l4next(&i->tags, l)) {
      const tessaly::Tag4file* t = tessaly::tfile4fromLink(l);
      const std::size_t header = static_cast<std::size_t>(t->headerPointer) * i->multiplier;
      walk(tessaly::load32le(bytes.data() + header), static_cast<std::size_t>(t->header.keyLen));
    }
    EXPECT_EQ(reached.size(), (bytes.size() - headers) / block);
  }

  // Scribbles over every node of the tags, but not the directory's, so
  // that no tag can carry its keys and the rebuild sorts them all.
  void scribbleTagNodes() {
    std::string bytes = readFile(dir.file("ldapext.cdx"));
    tessaly::Data4* d = open();
    ASSERT_NE(d, nullptr);
    std::set<std::size_t> headers{0};
    for (tessaly::Link4* l = tessaly::l4first(&indexOf(d)->indexFile->tags); l != nullptr;
         l = tessaly::l4next(&indexOf(d)->indexFile->tags, l)) {
      headers.insert(tessaly::tfile4fromLink(l)->headerPointer);
    }
    ASSERT_EQ(tessaly::d4close(d), 0);
    const std::uint32_t directoryRoot = tessaly::load32le(bytes.data());
    for (std::size_t at = 0; at + 512 <= bytes.size(); at += 512) {
      bool header = false;
      for (std::size_t h : headers) header = header || (at >= h && at < h + 1024);
      if (header || at == directoryRoot) continue;
      for (std::size_t k = 0; k < 512; k++) bytes[at + k] = static_cast<char>((at / 512 * 31 + k * 7) & 0xFF);
    }
    testing_support::writeFile(dir.file("ldapext.cdx"), bytes);
  }

  // Sets type bits of a tag's header in the file.
  void markTag(const char* name, unsigned char bits) {
    tessaly::Data4* d = open();
    ASSERT_NE(d, nullptr);
    tessaly::Tag4* tag = tessaly::d4tag(d, name);
    ASSERT_NE(tag, nullptr);
    const std::size_t at = static_cast<std::size_t>(tag->tagFile->headerPointer) * indexOf(d)->indexFile->multiplier;
    ASSERT_EQ(tessaly::d4close(d), 0);
    std::string bytes = readFile(dir.file("ldapext.cdx"));
    bytes[at + 14] = static_cast<char>(bytes[at + 14] | bits);
    testing_support::writeFile(dir.file("ldapext.cdx"), bytes);
  }

  struct Header {
    std::string name;
    std::size_t at;    // byte position in the file
    std::string expr;  // the key expression text the bytes there hold
  };
  // The tags in the order of their headers in the index file: where the
  // directory says each header is, and what the file holds there.
  std::vector<Header> tagsByHeader() {
    std::vector<Header> headers;
    tessaly::Data4* d = open();
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return headers;
    const tessaly::Index4file* i = indexOf(d)->indexFile;
    for (tessaly::Link4* l = tessaly::l4first(&i->tags); l != nullptr; l = tessaly::l4next(&i->tags, l)) {
      const tessaly::Tag4file* t = tessaly::tfile4fromLink(l);
      headers.push_back(Header{t->alias, static_cast<std::size_t>(t->headerPointer) * i->multiplier, ""});
    }
    EXPECT_EQ(tessaly::d4close(d), 0);
    std::sort(headers.begin(), headers.end(), [](const Header& a, const Header& b) { return a.at < b.at; });
    const std::string bytes = readFile(dir.file("ldapext.cdx"));
    for (Header& h : headers) {
      EXPECT_LE(h.at + 1024, bytes.size()) << h.name;
      if (h.at + 1024 > bytes.size()) continue;
      h.expr = bytes.substr(h.at + 512, tessaly::load16le(bytes.data() + h.at + 510));
    }
    return headers;
  }
  static std::vector<std::string> namesOf(const std::vector<Header>& headers) {
    std::vector<std::string> names;
    for (const Header& h : headers) names.push_back(h.name);
    return names;
  }
  // The headers follow the directory's, one after another, in `order`.
  void expectHeadersInOrder(const std::vector<Header>& order) {
    const std::vector<Header> now = tagsByHeader();
    EXPECT_EQ(namesOf(now), namesOf(order));
    for (std::size_t k = 0; k < now.size() && k < order.size(); k++) {
      SCOPED_TRACE(now[k].name);
      EXPECT_EQ(now[k].at, 1024 * (k + 1));
      EXPECT_EQ(now[k].expr, order[k].expr);
    }
  }
  void expectVerified() {
    const auto verify = runProgram(TESSALY_CDXVERIFY, {}, dir.path());
    EXPECT_EQ(verify.exitStatus, 0) << verify.out;
    EXPECT_EQ(verify.out.substr(verify.out.size() - 3), "ok\n") << verify.out;
  }
};

class FixtureRebuild : public Rebuild, public ::testing::WithParamInterface<const char*> {};

// cdxverify accepts the fixture's index, the whole run prints the expected
// output, and the index it leaves is sound: cdxverify accepts it too.
TEST_P(FixtureRebuild, TheWholeRunPrintsTheExpectedOutputAndLeavesASoundIndex) {
  copy(GetParam());
  // The other engine put each header where the tag was created, and the
  // tags were not created in name order.
  const std::vector<Header> created = tagsByHeader();
  const std::vector<std::string> names = namesOf(created);
  ASSERT_FALSE(std::is_sorted(names.begin(), names.end()));
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass == 0 ? "before the run" : "after the run");
    const auto verify = runProgram(TESSALY_CDXVERIFY, {}, dir.path());
    EXPECT_EQ(verify.exitStatus, 0);
    EXPECT_EQ(verify.out.substr(verify.out.size() - 3), "ok\n");
    EXPECT_NE(verify.out.find("CN: "), std::string::npos);
    if (pass == 1) break;
    const auto run = runProgram(TESSALY_LDAPMAINT, {}, dir.path());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, readFile(testing_support::fixturesDir() + "/" + GetParam() + "/expected-output.txt"));
  }
  expectRebuilt();
  // Programs number the tags by their headers' order: every tag keeps its
  // number through the run's rebuilds.
  expectHeadersInOrder(created);
}

// The fixture's tags, written by another engine, hold exactly their
// records' keys and are carried into the rebuild; the same rebuild with
// every tag sorted, in memory or through spools of a tiny sort memory,
// writes the same file.
TEST_P(FixtureRebuild, CarriedAndSortedTagsWriteTheSameFile) {
  copy(GetParam());
  const std::string original = readFile(dir.file("ldapext.cdx"));
  std::vector<std::string> files;
  for (int way = 0; way < 3; way++) {
    SCOPED_TRACE(way);
    testing_support::writeFile(dir.file("ldapext.cdx"), original);
    if (way > 0) scribbleTagNodes();
    c4.sortBufferSize = way == 2 ? 256 : 61440;
    tessaly::Data4* d = open();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(tessaly::d4reindex(d), 0);
    ASSERT_EQ(tessaly::d4close(d), 0);
    files.push_back(readFile(dir.file("ldapext.cdx")));
  }
  EXPECT_TRUE(files[1] == files[0]);
  EXPECT_TRUE(files[2] == files[0]);
  expectRebuilt();
}

INSTANTIATE_TEST_SUITE_P(Indexed, FixtureRebuild, ::testing::Values("cdx", "vfpcdx", "cdxdeep"));

// Programs number a compound index's tags by the order of their headers,
// which is the order the tags were created in, not their names' order. A
// rebuild, the rebuild of a pack and the catch-up of deferred key changes
// each leave the headers in that order, and cdxverify accepts the index.
TEST_F(Rebuild, EveryRebuildKeepsTheTagsInTheOrderTheyWereCreatedIn) {
  table_builder::TableShape table;
  table.tableFlags = 0x01;  // a production index
  table.fields = {{"CN", 'C', 10}, {"OBJID", 'C', 8}, {"UIDNUM", 'N', 6}, {"ACTIVE", 'L', 1}, {"CDATE", 'D', 8}};
  for (int k = 0; k < 60; k++) {
    char number[8], date[9];
    std::snprintf(number, sizeof number, "%6d", 500 - (k * 37) % 61 * 11);
    std::snprintf(date, sizeof date, "2024%02d%02d", k % 12 + 1, k % 28 + 1);
    table.records.push_back(table_builder::record(
        table, k % 7 == 3 ? '*' : ' ',
        {"user" + std::to_string((k * 37) % 61), k % 4 == 0 ? "" : "id" + std::to_string(k * 13 % 97), number,
         k % 3 == 0 ? "F" : "T", k % 5 == 0 ? "" : date}));
  }
  testing_support::writeFile(dir.file("ldapext.dbf"), table_builder::build(table));
  cdx_builder::FileShape shape;
  shape.tags = {cdx_builder::TagDef{"CN", "UPPER(CN)", 10}, cdx_builder::TagDef{"OBJID", "OBJID", 8},
                cdx_builder::TagDef{"UIDNUM", "UIDNUM", 8}, cdx_builder::TagDef{"ACTIVE", "ACTIVE", 1},
                cdx_builder::TagDef{"CDATE", "CDATE", 8}};
  testing_support::writeFile(dir.file("ldapext.cdx"), cdx_builder::build(shape));
  const std::vector<Header> created = tagsByHeader();
  ASSERT_EQ(namesOf(created), (std::vector<std::string>{"CN", "OBJID", "UIDNUM", "ACTIVE", "CDATE"}));

  {
    SCOPED_TRACE("rebuild");
    tessaly::Data4* d = open();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(tessaly::d4reindex(d), 0);
    ASSERT_EQ(tessaly::d4close(d), 0);
    expectHeadersInOrder(created);
    expectVerified();
  }
  {
    SCOPED_TRACE("pack");
    tessaly::Data4* d = open();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(tessaly::d4pack(d), 0);
    EXPECT_EQ(tessaly::d4recCount(d), 51);
    ASSERT_EQ(tessaly::d4close(d), 0);
    expectHeadersInOrder(created);
    expectVerified();
  }
  {
    SCOPED_TRACE("catch-up");
    tessaly::Data4* d = open();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(tessaly::d4keysDefer(d), 5);
    for (long rec = 1; rec <= 51; rec += 3) {
      ASSERT_EQ(tessaly::d4go(d, rec), 0);
      const std::string id = "new" + std::to_string(rec);
      ASSERT_EQ(tessaly::f4assignN(tessaly::d4field(d, "OBJID"), id.c_str(), static_cast<unsigned>(id.size())), 0);
    }
    ASSERT_EQ(tessaly::d4go(d, 2), 0);
    EXPECT_NE(tessaly::d4tag(d, "OBJID")->tagFile->keysStale, 0);
    ASSERT_EQ(tessaly::d4keysCatchUp(d), 0);
    ASSERT_EQ(tessaly::d4close(d), 0);
    expectHeadersInOrder(created);
    expectVerified();
  }
  EXPECT_TRUE(testing_support::hookLines().empty());
}

// Sound headers over garbage nodes: the run rebuilds the tags from the
// records.
TEST_F(Rebuild, DamagedNodesAreRebuiltByTheRun) {
  copy("cdxdeep");
  scribbleTagNodes();
  const auto run = runProgram(TESSALY_LDAPMAINT, {}, dir.path());
  EXPECT_EQ(run.out, readFile(testing_support::fixturesDir() + "/cdxdeep/expected-output.txt"));
  expectRebuilt();
}

// Duplicate keys in a tag whose rule stops the rebuild: nothing is written.
TEST_F(Rebuild, ACandidateTagOverDuplicatesStopsTheRunAndTouchesNoFile) {
  copy("cdx");
  markTag("ACTIVE", 0x04);
  const auto before = testing_support::filesIn(dir.path());
  const auto run = runProgram(TESSALY_LDAPMAINT, {}, dir.path());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "Error reindexing database\n");
  EXPECT_EQ(testing_support::filesIn(dir.path()), before);
}

TEST_F(Rebuild, AUniqueTagUnderTheErrorRuleStopsWithAReportAndTheOldIndexStillWorks) {
  copy("cdx");
  const auto before = testing_support::filesIn(dir.path());
  c4.errDefaultUnique = tessaly::e4unique;
  tessaly::Data4* d = open();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(tessaly::d4reindex(d), tessaly::e4unique);
  const auto lines = testing_support::hookLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].extended, 80109);
  EXPECT_EQ(lines[0].desc1, "OWNER");
  c4.currentError = 0;
  // The old tags still walk.
  tessaly::Tag4file* t = tessaly::d4tag(d, "CN")->tagFile;
  EXPECT_EQ(tessaly::tfile4first(t), 0);
  EXPECT_FALSE(tessaly::tfile4atEnd(t));
  ASSERT_EQ(tessaly::d4close(d), 0);
  EXPECT_EQ(testing_support::filesIn(dir.path()), before);
}

// A unique tag under the default rule keeps the first record of each key;
// an empty table leaves one empty root leaf per tag.
TEST_F(Rebuild, EmptyTableGivesOneRootLeafPerTag) {
  copy("cdx");
  std::string dbf = readFile(dir.file("ldapext.dbf"));
  const std::uint32_t headerLen = tessaly::load16le(dbf.data() + 8);
  tessaly::store32le(dbf.data() + 4, 0);
  dbf.resize(headerLen);
  testing_support::writeFile(dir.file("ldapext.dbf"), dbf);
  tessaly::Data4* d = open();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tessaly::d4reindex(d), 0);
  const std::size_t tags = indexOf(d)->indexFile->tags.nLink;
  ASSERT_EQ(tessaly::d4close(d), 0);
  EXPECT_EQ(readFile(dir.file("ldapext.cdx")).size(), 1024 * (tags + 1) + 512 * (tags + 1));
  expectRebuilt();
}

// The sample generator's production index opens with its five empty tags;
// the run fills them.
TEST_F(Rebuild, TheGeneratedIndexIsFilledByTheRun) {
  const auto made = runProgram(TESSALY_MKLDAPEXT, {"--dir", dir.path(), "--records", "3000", "--memo", "--index"},
                               dir.path());
  ASSERT_EQ(made.exitStatus, 0);
  tessaly::Data4* d = open();
  ASSERT_NE(d, nullptr);
  std::vector<std::string> tags;
  tessaly::Index4* index = indexOf(d);
  for (tessaly::Link4* l = tessaly::l4first(&index->tags); l != nullptr; l = tessaly::l4next(&index->tags, l)) {
    const tessaly::Tag4file* t = tessaly::tag4fromLink(l)->tagFile;
    tags.push_back(std::string(t->alias) + (t->header.descending ? "-" : "") + (t->filter != nullptr ? "?" : ""));
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"CN", "CREATED?", "MAIL-", "OBJID", "UIDNUM"}));
  tessaly::Verify4 v;
  EXPECT_EQ(tessaly::index4verify(index->indexFile, &v), 0);
  ASSERT_EQ(tessaly::d4close(d), 0);
  const auto run = runProgram(TESSALY_LDAPMAINT, {}, dir.path());
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out.rfind("Database Pack succeeded\n", 0), 0u) << run.out;
  expectRebuilt();
}

// Runs long enough to be sorted by the helper thread of a context with
// workers, and the later tags merged on it ahead of their writing, give the
// file that one thread gives.
TEST_F(Rebuild, RunsSortedBesideTheFeedWriteTheSameFile) {
  const auto made = runProgram(TESSALY_MKLDAPEXT, {"--dir", dir.path(), "--records", "12000", "--memo", "--index"},
                               dir.path());
  ASSERT_EQ(made.exitStatus, 0);
  const std::string original = readFile(dir.file("ldapext.cdx"));
  struct Way {
    int noWorkers;
    int sortBufferSize;  // 20000: runs of 5000 entries, handed to the helper
  };
  std::vector<std::string> files;
  for (const Way way : {Way{1, 61440}, Way{0, 20000}, Way{1, 20000}}) {
    SCOPED_TRACE(way.noWorkers * 100000 + way.sortBufferSize);
    testing_support::writeFile(dir.file("ldapext.cdx"), original);
    tessaly::Code4 other{};
    ASSERT_EQ(tessaly::code4init(&other, nullptr, 6500, 0, way.noWorkers), 0);
    other.openShareMode = tessaly::share4exclusive;
    other.sortBufferSize = way.sortBufferSize;
    tessaly::Data4* d = tessaly::d4open(&other, dir.file("ldapext").c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(tessaly::d4reindex(d), 0);
    EXPECT_EQ(tessaly::d4close(d), 0);
    EXPECT_EQ(tessaly::code4initUndo(&other), 0);
    files.push_back(readFile(dir.file("ldapext.cdx")));
  }
  EXPECT_TRUE(files[1] == files[0]);
  EXPECT_TRUE(files[2] == files[0]);
  expectRebuilt();
}

}  // namespace
