// Sequential reader and writer: 1024-byte alignment, half sizes, the
// read-ahead and write-behind halves with and without workers, and pack,
// which streams a table through both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "context/atomic4.h"
#include "context/code4.h"
#include "context/error4.h"
#include "file/file4.h"
#include "file/file4seq.h"
#include "engine_fixture.h"
#include "support/support.h"
#include "record/data4.h"
#include "table/table4.h"

namespace {

using testing_support::readFile;
using testing_support::ScratchDir;
using testing_support::writeFile;

using file_tests::Engine;
using file_tests::pattern;
using file_tests::withoutWorkers;
using file_tests::withWorkers;

// Streams known bytes through the sequential reader and writer and checks both the data and the
// way the caller's buffer is divided. A reader or writer is set up over an open file and a buffer,
// used, finished, and then the file is closed; the order matters for the writer because its finish
// puts the bytes still held into the file. The buffer stays the caller's and has to last until the
// finish. Streams and packs run with and without workers must give identical files, while the
// tests of exact transfer lengths run without them.
class SeqTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::clearHook(); }

  // The file is written before it is opened, so the handle sees its full length. EXPECT is used
  // because ASSERT cannot return from a function with a result; a failed open is recorded and the
  // test goes on.
  std::string openWith(tessaly::Code4* c4, tessaly::File4* file, const std::string& name, const std::string& bytes) {
    const std::string path = dir.file(name);
    writeFile(path, bytes);
    EXPECT_EQ(tessaly::file4open(file, c4, path.c_str(), 1), 0);
    return path;
  }

  ScratchDir dir;
};

TEST_F(SeqTest, ReaderAlignsItsTransfersTo1024ByteBoundaries) {
  // The working length is the buffer, or half of it with read-ahead, rounded down to 1024: 33000 /
  // 2 = 16500 gives 16384. The first transfer is shorter by the distance of the position past a
  // boundary: 5000 is 904 past 4096, so 16384 - 904 = 15480.
  struct Case {
    std::uint64_t position;
    std::uint32_t bufferLen;
    int readAhead;
    std::uint32_t first;    // length of the first transfer
    std::uint32_t working;  // length of every later one
  };
  const Case cases[] = {
      {1000, 16384, 0, 15384, 16384}, {2048, 16384, 0, 16384, 16384}, {0, 16384, 0, 16384, 16384},
      {1000, 17000, 0, 15384, 16384}, {1000, 32768, 1, 15384, 16384}, {5000, 33000, 1, 15480, 16384},
      {1000, 3000, 1, 24, 1024},
  };
  const std::string bytes = pattern(100000, 1);
  // Without workers the halves are read directly, so filled and position can be checked right
  // after each call.
  Engine e(withoutWorkers);
  tessaly::File4 f{};
  openWith(&e.c4, &f, "data", bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.position << " " << c.bufferLen << " " << c.readAhead);
    std::vector<char> buffer(c.bufferLen);
    tessaly::File4seqRead r;
    ASSERT_EQ(tessaly::file4seqReadInit(&r, &f, c.position, buffer.data(), c.bufferLen, c.readAhead), 0);
    EXPECT_EQ(r.readAhead, c.readAhead);
    EXPECT_EQ(r.bufferLen, c.working);

    std::string got(c.first, '?');
    ASSERT_EQ(tessaly::file4seqRead(&r, got.data(), 1), 1u);
    EXPECT_EQ(r.filled, c.first);
    EXPECT_EQ(r.position, c.position + c.first);
    // Taking exactly the rest of the first transfer drains it, so the 10 bytes read next must come
    // from the second. From 1000 the first transfer ends at 1000 + 15384 = 16384, a boundary.
    ASSERT_EQ(tessaly::file4seqRead(&r, got.data() + 1, c.first - 1), c.first - 1);
    std::string next(10, '?');
    ASSERT_EQ(tessaly::file4seqRead(&r, next.data(), 10), 10u);
    EXPECT_EQ(r.filled, c.working);
    EXPECT_EQ(r.position % 1024, 0u);
    EXPECT_EQ(got + next, bytes.substr(c.position, c.first + 10));
    tessaly::file4seqReadFinish(&r);
  }
  // A buffer too short for one 1024-byte transfer leaves the reader unbuffered.
  char small[1000];
  tessaly::File4seqRead r;
  ASSERT_EQ(tessaly::file4seqReadInit(&r, &f, 0, small, sizeof small, 1), 0);
  EXPECT_EQ(r.buffer, nullptr);
  char two[2];
  EXPECT_EQ(tessaly::file4seqRead(&r, two, 2), 2u);
  EXPECT_EQ(std::string(two, 2), bytes.substr(0, 2));
  EXPECT_EQ(tessaly::file4close(&f), 0);
}

TEST_F(SeqTest, ReaderWithHalvesDeliversTheFileWithAndWithoutWorkers) {
  const std::string bytes = pattern(300001, 2);
  // The sizes lie below, at and above the 16384 bytes of a half, so a read may end inside a half,
  // at its edge, or run over into the next.
  const std::uint32_t chunks[] = {1, 333, 4096, 20000, 7, 16384};
  for (const int mode : {withWorkers, withoutWorkers}) {
    SCOPED_TRACE(mode == withWorkers ? "with workers" : "without workers");
    Engine e(mode);
    tessaly::File4 f{};
    openWith(&e.c4, &f, "data", bytes);
    std::vector<char> buffer(32768);
    tessaly::File4seqRead r;
    ASSERT_EQ(tessaly::file4seqReadInit(&r, &f, 700, buffer.data(), 32768, 1), 0);
    std::string got;
    bool waited = false;  // a half was ever left to be filled by the worker
    for (std::size_t i = 0;; i++) {
      std::string part(chunks[i % std::size(chunks)], '?');
      const std::uint32_t n = tessaly::file4seqRead(&r, part.data(), static_cast<std::uint32_t>(part.size()));
      got.append(part, 0, n);
      // A worker may change these states from its own thread, hence the acquiring loads. Whether a
      // 2 is seen with workers depends on timing, so the test makes no demand there.
      waited = waited || tessaly::loadAcquire(r.half1State) == 2 || tessaly::loadAcquire(r.half2State) == 2;
      // A short count marks the end. From 700 there are 299301 bytes: seven rounds of 40821, then
      // 1, 333 and 4096, leave 9124 for a request of 20000. Had the end fallen on a piece's edge,
      // the next read would return 0 and stop the loop too.
      if (n < part.size()) break;
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing 300000 bytes.
    EXPECT_TRUE(got == bytes.substr(700)) << "the bytes read differ";
    char more;
    EXPECT_EQ(tessaly::file4seqRead(&r, &more, 1), 0u);
    tessaly::file4seqReadFinish(&r);
    // Without workers every half is read directly, and nothing waits.
    if (mode == withoutWorkers) {
      EXPECT_FALSE(waited);
    }
    EXPECT_EQ(tessaly::file4close(&f), 0);
  }
  EXPECT_TRUE(testing_support::hookLines().empty());
}

TEST_F(SeqTest, ReadAllPastTheEndReportsReadingFile) {
  Engine e(withWorkers);
  tessaly::File4 f{};
  openWith(&e.c4, &f, "short", pattern(100, 3));
  std::vector<char> buffer(4096);
  tessaly::File4seqRead r;
  ASSERT_EQ(tessaly::file4seqReadInit(&r, &f, 0, buffer.data(), 4096, 1), 0);
  char record[150];
  EXPECT_EQ(tessaly::file4seqReadAll(&r, record, 60), 0);
  // The first 60 of 100 bytes are gone, so 40 remain for a request of 60; the call fails and
  // reports once.
  EXPECT_EQ(tessaly::file4seqReadAll(&r, record, 60), tessaly::e4read);
  const auto lines = testing_support::hookLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].code, tessaly::e4read);
  EXPECT_EQ(lines[0].desc3, "file4seqReadAll");
  tessaly::file4seqReadFinish(&r);
  e.c4.currentError = 0;
  EXPECT_EQ(tessaly::file4close(&f), 0);
}

TEST_F(SeqTest, WriterHalvesFollowTheBufferLength) {
  // The expected halves equal half the buffer modulo 32768, rounded down to 512. 100000 gives
  // 50000, then 17232, then 33 * 512 = 16896; 65536 gives 32768, then 0, and the writer works
  // unbuffered, as it does for 1023, where 511 rounds to 0.
  struct Case {
    std::uint32_t bufferLen;
    std::uint32_t halfLen;  // 0: unbuffered
  };
  const Case cases[] = {{32768, 16384}, {100000, 16896}, {65536, 0}, {2048, 1024}, {1023, 0}, {1024, 512}};
  Engine e(withWorkers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufferLen);
    const std::string path = dir.file("w" + std::to_string(c.bufferLen));
    tessaly::File4 f{};
    ASSERT_EQ(tessaly::file4create(&f, &e.c4, path.c_str(), 1), 0);
    std::vector<char> buffer(c.bufferLen);
    tessaly::File4seqWrite w;
    ASSERT_EQ(tessaly::file4seqWriteInit(&w, &f, 0, buffer.data(), c.bufferLen), 0);
    EXPECT_EQ(w.halfLen, c.halfLen);
    EXPECT_EQ(w.buffer == nullptr, c.halfLen == 0);
    ASSERT_EQ(tessaly::file4seqWrite(&w, "abc", 3), 0);
    // Unbuffered, the bytes are in the file at once; buffered, at the finish.
    EXPECT_EQ(readFile(path), c.halfLen == 0 ? "abc" : "");
    EXPECT_EQ(tessaly::file4seqWriteFinish(&w), 0);
    EXPECT_EQ(readFile(path), "abc");
    EXPECT_EQ(tessaly::file4close(&f), 0);
  }
}

TEST_F(SeqTest, WriterFirstChunkEndsOnA1024ByteBoundary) {
  // The first chunk is the half less the distance of the position past a boundary: 20000 is 544
  // past 19456, so 16384 - 544 = 15840. With a buffer of 1024 the half is 512, less than the 600
  // to take off, so no first chunk is left.
  struct Case {
    std::uint64_t position;
    std::uint32_t bufferLen;
    std::uint32_t firstChunk;
  };
  const Case cases[] = {{1000, 32768, 15384}, {20000, 32768, 15840}, {4096, 32768, 16384}, {600, 1024, 0}};
  Engine e(withoutWorkers);
  tessaly::File4 f{};
  openWith(&e.c4, &f, "data", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    std::vector<char> buffer(c.bufferLen);
    tessaly::File4seqWrite w;
    ASSERT_EQ(tessaly::file4seqWriteInit(&w, &f, c.position, buffer.data(), c.bufferLen), 0);
    EXPECT_EQ(w.chunkLen, c.firstChunk);
    EXPECT_EQ(w.free, c.firstChunk);
    // Once the first chunk is full, the next one starts on a boundary
    // (with no room for a first chunk, a whole half starts where it is).
    const std::string bytes = pattern(c.firstChunk + 1, 4);
    ASSERT_EQ(tessaly::file4seqWrite(&w, bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0);
    // The one byte beyond the first chunk makes the writer move on, and position becomes the start
    // of the chunk now being filled: 1000 + 15384 = 16384.
    EXPECT_EQ(w.position, c.firstChunk == 0 ? c.position : (c.position + c.firstChunk));
    if (c.firstChunk != 0) {
      EXPECT_EQ(w.position % 1024, 0u);
    }
    EXPECT_EQ(tessaly::file4seqWriteFinish(&w), 0);
    char back[64];
    // The last 64 bytes span the seam between the chunks, 63 before it and 1 after; with no first
    // chunk there is a single byte to read back.
    const std::uint32_t n = std::min<std::uint32_t>(64, static_cast<std::uint32_t>(bytes.size()));
    ASSERT_EQ(tessaly::file4read(&f, c.position + bytes.size() - n, back, n), n);
    EXPECT_EQ(std::string(back, n), bytes.substr(bytes.size() - n));
  }
  EXPECT_EQ(tessaly::file4close(&f), 0);
}

// Writes a stream of odd-sized pieces and runs of one byte from an
// unaligned position over an existing file; returns the file's bytes.
std::string writeStream(int noWorkers, const std::string& path) {
  Engine e(noWorkers);
  writeFile(path, std::string(3000, 'z'));
  tessaly::File4 f{};
  EXPECT_EQ(tessaly::file4open(&f, &e.c4, path.c_str(), 1), 0);
  std::vector<char> buffer(32768);
  tessaly::File4seqWrite w;
  EXPECT_EQ(tessaly::file4seqWriteInit(&w, &f, 1000, buffer.data(), 32768), 0);
  const std::string bytes = pattern(250000, 5);
  std::size_t at = 0;
  // The steps run 1, 8, 57, 400, 2801, 9635 and so on, never above 9973, so pieces range from one
  // byte to over half of a 16384-byte half. A step divisible by 5, such as 400, is followed by as
  // many stars.
  for (std::size_t step = 1; at < bytes.size(); step = step * 7 % 9973 + 1) {
    const std::size_t n = std::min(step, bytes.size() - at);
    EXPECT_EQ(tessaly::file4seqWrite(&w, bytes.data() + at, static_cast<std::uint32_t>(n)), 0);
    at += n;
    if (step % 5 == 0) {
      EXPECT_EQ(tessaly::file4seqWriteRepeat(&w, static_cast<long>(step), '*'), 0);
    }
  }
  EXPECT_EQ(tessaly::file4seqWriteRepeat(&w, 1300, '#'), 0);
  EXPECT_EQ(tessaly::file4seqWriteFinish(&w), 0);
  EXPECT_EQ(tessaly::file4close(&f), 0);
  return readFile(path);
}

TEST_F(SeqTest, WriterGivesTheSameBytesWithAndWithoutWorkers) {
  const std::string with = writeStream(withWorkers, dir.file("with"));
  const std::string without = writeStream(withoutWorkers, dir.file("without"));
  EXPECT_TRUE(with == without) << "the runs with and without workers differ";

  // The expected stream, built the same way.
  std::string expected(1000, 'z');
  const std::string bytes = pattern(250000, 5);
  std::size_t at = 0;
  // This loop must stay in step with the one in writeStream. The run of stars has the length of
  // step, even where the last piece was cut shorter.
  for (std::size_t step = 1; at < bytes.size(); step = step * 7 % 9973 + 1) {
    const std::size_t n = std::min(step, bytes.size() - at);
    expected.append(bytes, at, n);
    at += n;
    if (step % 5 == 0) expected.append(step, '*');
  }
  expected.append(1300, '#');
  EXPECT_EQ(with.size(), expected.size());
  EXPECT_TRUE(with == expected) << "the written bytes differ from the stream";
  EXPECT_TRUE(testing_support::hookLines().empty());
}

// Bytes still in the half being filled are changed in place; bytes already
// handed on, or not yet written, are left for the caller to write.
TEST_F(SeqTest, WriterPatchesOnlyTheHalfBeingFilled) {
  for (const int mode : {withWorkers, withoutWorkers}) {
    Engine e(mode);
    tessaly::File4 file;
    const std::string path = dir.file(mode == withWorkers ? "patch-with" : "patch-without");
    writeFile(path, "");
    ASSERT_EQ(tessaly::file4open(&file, &e.c4, path.c_str(), 1), 0);
    alignas(64) char buffer[2048];  // halves of 1024 bytes
    tessaly::File4seqWrite w;
    tessaly::file4seqWriteInit(&w, &file, 0, buffer, sizeof buffer);
    // With the worker the half is filled by whole 64-byte lines, and the
    // bytes from 1472 wait outside it until it is handed over.
    EXPECT_EQ(w.stream != 0, mode == withWorkers);
    const std::string bytes = pattern(1500, 3);
    ASSERT_EQ(tessaly::file4seqWrite(&w, bytes.data(), 1500), 0);  // 0-1023 handed on, 1024-1499 held
    EXPECT_EQ(tessaly::file4seqWriteAt(&w), 1500u);
    // 1496 + 4 = 1500 just fits, while 1497 would end at 1501, past what was written. 1470 crosses
    // 1472, so with the worker the patch falls partly in the half and partly in the bytes waiting
    // outside it. 1020 and 100 lie in the half already handed on, and 1600 is not reached yet.
    struct Case {
      std::uint64_t at;
      bool patched;
    } cases[] = {{1024, true}, {1470, true}, {1496, true}, {1497, false}, {1020, false}, {100, false}, {1600, false}};
    for (const Case& c : cases) EXPECT_EQ(tessaly::file4seqWritePatch(&w, c.at, "WXYZ", 4), c.patched) << c.at;
    ASSERT_EQ(tessaly::file4seqWriteFinish(&w), 0);
    ASSERT_EQ(tessaly::file4close(&file), 0);
    std::string expected = bytes;
    // Just the accepted patches appear here, so a refused one that changed some bytes would show
    // up.
    for (const std::size_t at : {1024, 1470, 1496}) expected.replace(at, 4, "WXYZ");
    EXPECT_TRUE(readFile(path) == expected);
  }
}

TEST_F(SeqTest, WriteRepeatRejectsANegativeCount) {
  Engine e(withoutWorkers);
  tessaly::File4 f{};
  openWith(&e.c4, &f, "data", "");
  std::vector<char> buffer(4096);
  tessaly::File4seqWrite w;
  ASSERT_EQ(tessaly::file4seqWriteInit(&w, &f, 0, buffer.data(), 4096), 0);
  EXPECT_EQ(tessaly::file4seqWriteRepeat(&w, -1, 'x'), tessaly::e4parm);
  const auto lines = testing_support::hookLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].extended, 90087);
  // The refused count leaves the writer usable: it finishes and the file closes with no reset of
  // the error in between.
  EXPECT_EQ(tessaly::file4seqWriteFinish(&w), 0);
  EXPECT_EQ(tessaly::file4close(&f), 0);
}

// Packs a copy of `source` in `dir` and returns the packed data file.
std::string packCopy(int noWorkers, const std::string& source, const std::string& dir) {
  // Packing rewrites the table in place, so each run starts from its own copy of the source.
  writeFile(dir + "/ldapext.dbf", source);
  Engine e(noWorkers);
  // The share mode is taken when a file is opened, so it is set before d4open.
  e.c4.openShareMode = 1;
  tessaly::Data4* d = tessaly::d4open(&e.c4, (dir + "/ldapext").c_str());
  EXPECT_NE(d, nullptr);
  // An empty result cannot pass the size check in the caller, so a failed open is not mistaken for
  // two equal packs.
  if (d == nullptr) return {};
  EXPECT_EQ(tessaly::d4pack(d), 0);
  EXPECT_EQ(tessaly::d4close(d), 0);
  return readFile(dir + "/ldapext.dbf");
}

TEST_F(SeqTest, PackGivesTheSameBytesWithAndWithoutWorkers) {
  ScratchDir source, with, without;
  ASSERT_TRUE(testing_support::makeTable(source.path(), {"--records", "6000", "--deleted", "20"}));
  const std::string original = readFile(source.file("ldapext.dbf"));
  ASSERT_GT(original.size(), 32u);

  const std::string packedWith = packCopy(withWorkers, original, with.path());
  const std::string packedWithout = packCopy(withoutWorkers, original, without.path());
  EXPECT_TRUE(packedWith == packedWithout) << "the packs with and without workers differ";

  // Every live record, in order, right after the header, then the end mark.
  auto u16 = [&](std::size_t at) {
    // The low byte comes first. The casts to unsigned char keep a byte of 0x80 or more from
    // turning negative and filling the upper bits.
    return static_cast<std::size_t>(static_cast<unsigned char>(original[at]) |
                                    static_cast<unsigned char>(original[at + 1]) << 8);
  };
  // In a DBF header the length of the header is at offset 8 and the width of a record at 10; the
  // record count read below takes the 4 bytes from offset 4.
  const std::size_t headerLen = u16(8), width = u16(10);
  std::size_t count = 0;
  for (int i = 0; i < 4; i++) count |= static_cast<std::size_t>(static_cast<unsigned char>(original[4 + i])) << (8 * i);
  std::string live;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; i++) {
    const std::string record = original.substr(headerLen + i * width, width);
    // The first byte of a record is its deletion flag, and a space means live.
    if (record[0] == ' ') {
      live += record;
      kept++;
    }
  }
  // The source must hold both live and deleted records, or a pack that did nothing, or dropped
  // everything, could pass.
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, count);
  // The 1 is the end mark after the last record. ASSERT is needed because the checks below index
  // into the packed bytes.
  ASSERT_EQ(packedWith.size(), headerLen + live.size() + 1);
  EXPECT_TRUE(packedWith.compare(headerLen, live.size(), live) == 0) << "the packed records differ";
  EXPECT_EQ(packedWith.back(), '\x1A');
  std::size_t packedCount = 0;
  for (int i = 0; i < 4; i++) {
    packedCount |= static_cast<std::size_t>(static_cast<unsigned char>(packedWith[4 + i])) << (8 * i);
  }
  EXPECT_EQ(packedCount, kept);
  EXPECT_TRUE(testing_support::hookLines().empty());
}

}  // namespace
