// Opening compound index files: the tag directory, tag headers and the
// large-block extension, and files that are not index files.
#include <gtest/gtest.h>

#include <functional>

#include "index/cdx_builder.h"
#include "index/index_fixture.h"

namespace {

using cdx_builder::FileShape;
using cdx_builder::TagDef;
using table_builder::put16;
using table_builder::put32;

FileShape threeTags() {
  FileShape f;
  f.tags = {TagDef{"ZETA"}, TagDef{"ALPHA"}, TagDef{"MID", "UIDNUM", 8}};
  f.tags[2].descending = true;
  return f;
}

TEST_F(IndexTest, TagsLoadInNameOrderWhateverTheirHeaderPositions) {
  for (bool reverse : {false, true}) {
    FileShape f = threeTags();
    f.reverseHeaders = reverse;
    tessaly::Index4file* i = openRaw(put(reverse ? "R.CDX" : "F.CDX", cdx_builder::build(f)));
    ASSERT_NE(i, nullptr);
    ASSERT_EQ(i->tags.nLink, 3u);
    EXPECT_STREQ(tag(i, 0)->alias, "ALPHA");
    EXPECT_STREQ(tag(i, 1)->alias, "MID");
    EXPECT_STREQ(tag(i, 2)->alias, "ZETA");
    EXPECT_EQ(tag(i, 1)->header.keyLen, 8);
    EXPECT_EQ(tag(i, 1)->header.descending, 1);
    EXPECT_STREQ(tag(i, 1)->exprText, "UIDNUM");
    EXPECT_EQ(faults(i), 0);
  }
}

TEST_F(IndexTest, SingleTagFileIsItsOwnTag) {
  // A directory header without the compound bit: the header at 0 is the tag.
  std::string bytes(1024, '\0');
  put32(bytes, 0, 1024);
  put16(bytes, 12, 10);
  bytes[14] = 0x20;
  put16(bytes, 510, 4);
  bytes.replace(512, 4, "NAME");
  bytes += cdx_builder::leaf({}, {}, 10, ' ', 512, 16);
  tessaly::Index4file* i = openRaw(put("ONE.CDX", bytes));
  ASSERT_NE(i, nullptr);
  ASSERT_EQ(i->tags.nLink, 1u);
  EXPECT_STREQ(tag(i, 0)->alias, "ONE");
  EXPECT_EQ(tag(i, 0)->headerPointer, 0u);
  EXPECT_STREQ(tag(i, 0)->exprText, "NAME");
}

TEST_F(IndexTest, LargeBlocksAreTakenFromTheMarker) {
  FileShape f;
  f.tags = {TagDef{"A"}};
  f.large = true;
  f.blockSize = 1536;
  f.multiplier = 512;
  tessaly::Index4file* i = openRaw(put("BIG.CDX", cdx_builder::build(f)));
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->blockSize, 1536u);
  EXPECT_EQ(i->multiplier, 512u);
  EXPECT_EQ(faults(i), 0);
}

// The directory's header fixes the block size and multiplier of the whole
// file: a tag header without the marker takes them (the rebuild writes tag
// headers so), one whose marker gives other values is a damaged file.
TEST_F(IndexTest, TagHeadersKeepTheDirectorysBlockSize) {
  struct Case {
    const char* what;
    unsigned blockSize, multiplier;  // the directory's; large when not 512, 1
    std::uint32_t tagMarker, tagBlockSize, tagMultiplier;
    long extended;                   // 0: the file opens
  };
  const std::vector<Case> cases = {
      {"no marker in a large file", 1024, 1, 0, 0, 0, 0},
      {"the directory's values again", 1536, 512, 0xABCD, 1536, 512, 0},
      // Read into buffers of 512 bytes, its nodes would overrun them.
      {"larger blocks than the directory's", 512, 1, 0xABCD, 1024, 1, 85305},
      {"smaller blocks than the directory's", 1024, 1, 0xABCD, 512, 1, 85305},
      {"another multiplier", 1536, 512, 0xABCD, 1536, 1, 85305},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::clearHook();
    FileShape f = threeTags();
    f.large = c.blockSize != 512 || c.multiplier != 1;
    f.blockSize = c.blockSize;
    f.multiplier = c.multiplier;
    std::string bytes = cdx_builder::build(f);
    // The header of "ALPHA", the second tag the file holds and the first
    // one loaded.
    const std::size_t header = 2 * 1024;
    put32(bytes, header + 16, c.tagMarker);
    put32(bytes, header + 20, c.tagBlockSize);
    put32(bytes, header + 24, c.tagMultiplier);
    const std::string path = put("BLOCKS.CDX", bytes);
    tessaly::Index4file* i = openRaw(path);
    if (c.extended == 0) {
      ASSERT_NE(i, nullptr);
      EXPECT_EQ(i->blockSize, c.blockSize);
      EXPECT_EQ(i->multiplier, c.multiplier);
      EXPECT_EQ(i->tags.nLink, 3u);
      EXPECT_EQ(faults(i), 0);
      EXPECT_TRUE(testing_support::hookLines().empty());
      close(i);
      continue;
    }
    EXPECT_EQ(i, nullptr);
    EXPECT_EQ(lastCode(), tessaly::e4index);
    EXPECT_EQ(lastExtended(), c.extended);
    EXPECT_EQ(testing_support::readFile(path), bytes);
    c4.currentError = 0;
  }
}

// Gives the directory of a one-tag file (its leaf at 2048) keys of `keyLen`
// bytes: the tag's name "A", padded.
void directoryKeys(std::string& b, int keyLen) {
  put16(b, 12, static_cast<unsigned>(keyLen));
  std::string name = "A";
  name.resize(static_cast<std::size_t>(keyLen), ' ');
  b.replace(2048, 512, cdx_builder::leaf({name}, {1024}, keyLen, ' ', 512, cdx_builder::recBitsFor(1024, keyLen)));
}

// Files that are not index files, or headers this engine refuses: -310 with
// the extended code of the fault, and the file is not opened.
TEST_F(IndexTest, RefusedFiles) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    long extended;
  };
  const std::vector<Case> cases = {
      {"directory root 0", [](std::string& b) { put32(b, 0, 0); }, 80097},
      {"directory root -1", [](std::string& b) { put32(b, 0, 0xFFFFFFFFu); }, 80097},
      {"type code below compact", [](std::string& b) { b[14] = 0x10; }, 80097},
      {"block size 768", [](std::string& b) {
         put32(b, 16, 0xABCD);
         put32(b, 20, 768);
         put32(b, 24, 1);
       }, 85305},
      // Beyond what a leaf's 16-bit free-byte count can describe; from 2 GB
      // on, offsets into a node no longer fit the reader's arithmetic.
      {"block size of 2 GB", [](std::string& b) {
         put32(b, 16, 0xABCD);
         put32(b, 20, 0x80000000u);
         put32(b, 24, 1);
       }, 85305},
      {"unknown collating sequence", [](std::string& b) { b.replace(1024 + 494, 5, "DUTCH"); }, 80184},
      {"collation number out of range", [](std::string& b) { b.replace(1024 + 494, 7, "CB00009"); }, 80184},
      {"key length 0", [](std::string& b) { put16(b, 1024 + 12, 0); }, 80178},
      {"key too long for two branch entries", [](std::string& b) { put16(b, 1024 + 12, 300); }, 80178},
      // Directories whose leaf is sound for their key length, which is not
      // a tag name's: the name of a tag is copied from each key.
      {"directory keys shorter than a tag name", [](std::string& b) { directoryKeys(b, 4); }, 80178},
      {"directory keys longer than a tag name", [](std::string& b) { directoryKeys(b, 20); }, 80178},
  };
  FileShape f;
  f.tags = {TagDef{"A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::clearHook();
    std::string bytes = cdx_builder::build(f);
    c.damage(bytes);
    const std::string before = bytes;
    const std::string path = put("BAD.CDX", bytes);
    EXPECT_EQ(openRaw(path), nullptr);
    EXPECT_EQ(lastCode(), tessaly::e4index);
    EXPECT_EQ(lastExtended(), c.extended);
    EXPECT_EQ(testing_support::readFile(path), before);
    c4.currentError = 0;
  }
}

TEST_F(IndexTest, MissingFileIsReportedByTheFileLayer) {
  EXPECT_EQ(openRaw(dir.file("NONE.CDX")), nullptr);
  EXPECT_EQ(lastCode(), tessaly::e4fileFind);
}

}  // namespace
