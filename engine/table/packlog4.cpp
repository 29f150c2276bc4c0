#include "table/packlog4.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <algorithm>

#include "context/code4.h"
#include "context/error4.h"
#include "context/mem4.h"
#include "file/file4seq.h"
#include "file/image4.h"
#include "file/name4.h"
#include "format/coding.h"
#include "platform/platform.h"
#include "record/data4.h"
#include "table/packimage4.h"
#include "table/packmap4.h"
#include "table/table4.h"

namespace tessaly {

std::uint32_t packLog4window = 4u << 20;

namespace {

constexpr char magic[image4::magicLen] = {'T', 'S', 'P', 'A', 'C', 'K', '2', '\0'};
constexpr char suffix[] = "-pack";

constexpr std::uint32_t headSize = 64;
constexpr std::size_t offHeaderLen = 8;
constexpr std::size_t offWidth = 12;
constexpr std::size_t offCount = 16;
constexpr std::size_t offSource = 20;
constexpr std::size_t offSlot = 24;
constexpr std::size_t offSaved = 28;
constexpr std::size_t offLength = 32;
constexpr std::size_t offSavedSum = 40;
constexpr std::size_t offSequence = 44;
constexpr std::size_t offSlotSize = 48;
constexpr std::size_t offHeadSum = 60;

// Records saved are copied through a buffer of this size.
constexpr std::uint32_t chunkBytes = 1u << 16;

struct Checkpoint {
  std::uint32_t headerLen = 0;
  std::uint32_t width = 0;
  std::uint32_t count = 0;
  std::uint32_t source = 0;
  std::uint32_t slot = 0;
  std::uint32_t saved = 0;
  std::uint64_t length = 0;
  std::uint32_t savedSum = 0;
  std::uint32_t sequence = 0;
  std::uint64_t slotSize = 0;

  std::uint64_t savedBytes() const { return std::uint64_t{saved} * width; }
  bool final() const { return source == count; }
};

std::uint32_t headSum(const unsigned char* h) {
  return image4checksumValue(image4checksum(image4checksumStart, h, offHeadSum));
}

void encode(const Checkpoint& c, unsigned char* h) {
  std::memset(h, 0, headSize);
  std::memcpy(h, magic, image4::magicLen);
  store32le(h + offHeaderLen, c.headerLen);
  store32le(h + offWidth, c.width);
  store32le(h + offCount, c.count);
  store32le(h + offSource, c.source);
  store32le(h + offSlot, c.slot);
  store32le(h + offSaved, c.saved);
  store64le(h + offLength, c.length);
  store32le(h + offSavedSum, c.savedSum);
  store32le(h + offSequence, c.sequence);
  store64le(h + offSlotSize, c.slotSize);
  store32le(h + offHeadSum, headSum(h));
}

// False when the bytes are not a whole checkpoint's head that could have
// been written.
bool decode(const unsigned char* h, Checkpoint* c) {
  if (std::memcmp(h, magic, image4::magicLen) != 0 || load32le(h + offHeadSum) != headSum(h)) return false;
  c->headerLen = load32le(h + offHeaderLen);
  c->width = load32le(h + offWidth);
  c->count = load32le(h + offCount);
  c->source = load32le(h + offSource);
  c->slot = load32le(h + offSlot);
  c->saved = load32le(h + offSaved);
  c->length = load64le(h + offLength);
  c->savedSum = load32le(h + offSavedSum);
  c->sequence = load32le(h + offSequence);
  c->slotSize = load64le(h + offSlotSize);
  return c->width != 0 && c->slot <= c->source && c->source <= c->count && c->saved <= c->count - c->source &&
         c->sequence != 0 && headSize + c->savedBytes() <= c->slotSize;
}

struct Mover {
  Data4file* df = nullptr;
  Image4 log{};                // the log's file; `committed` once a checkpoint is synced
  Checkpoint at;               // the last checkpoint, or the layout before the first
  std::uint64_t atSlot = 0;    // where in the log it stands whole
  std::uint64_t limit = 0;     // the window: slots below it may be written
  bool wrote = false;          // the table was written since its last sync
  char* chunk = nullptr;
  std::uint32_t chunkLen = 0;
  char small[8192];
};

std::uint64_t slotAt(const Mover& m, std::uint64_t slot) { return m.at.headerLen + slot * m.at.width; }

void chunkGet(Mover& m) {
  m.chunk = static_cast<char*>(u4allocClear(chunkBytes));
  m.chunkLen = chunkBytes;
  if (m.chunk == nullptr) {
    m.chunk = m.small;
    m.chunkLen = sizeof m.small;
  }
}

void chunkFree(Mover& m) {
  if (m.chunk != m.small) std::free(m.chunk);
  m.chunk = nullptr;
}

// The room a checkpoint takes in the log: its head and the most records a
// window saves.
std::uint64_t slotSizeFor(const Checkpoint& c) {
  const std::uint64_t window = std::max<std::uint64_t>(1, packLog4window / c.width);
  return headSize + std::min<std::uint64_t>(window, c.count) * c.width;
}

// Writes checkpoint (source, slot) into the log and syncs it: the table is
// synced first when it was written, so that the checkpoint never claims
// what the disk does not hold. The records the next window may overwrite
// go into the checkpoint as they are now. The first checkpoint fills both
// of the log's slots, so that the log never grows again: the records
// dropped before a window only grow in number, so no later checkpoint saves
// more records than the first and each writes only where the first did. A
// disk that fills up meanwhile cannot stop a pack that has begun to change
// the table, nor its finish at the next open.
int checkpoint(Mover& m, std::uint32_t source, std::uint32_t slot) {
  assert(slot <= source && source <= m.at.count);
  File4* table = &m.df->file;
  Code4* c4 = m.df->c4;
  if (m.wrote) {
    if (file4sync(table) < 0) return -1;
    m.wrote = false;
  }
  Checkpoint c = m.at;
  if (c.sequence == 0) c.slotSize = slotSizeFor(c);
  const std::uint64_t window = (c.slotSize - headSize) / c.width;
  const std::uint64_t room = source - slot;
  std::uint64_t saved = room >= window ? 0 : window - room;
  saved = std::min<std::uint64_t>(saved, m.at.count - source);
  const bool first = c.sequence == 0;
  c.sequence++;
  c.source = source;
  c.slot = slot;
  c.saved = static_cast<std::uint32_t>(saved);
  // The slot the last checkpoint does not stand in.
  const std::uint64_t at = first || m.atSlot != 0 ? 0 : c.slotSize;
  const std::uint64_t other = c.slotSize - at;
  const std::uint64_t from = slotAt(m, source);
  std::uint64_t sum = image4checksumStart;
  for (std::uint64_t done = 0; done < c.savedBytes();) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(m.chunkLen, c.savedBytes() - done));
    if (file4readAll(table, from + done, m.chunk, n) != 0) return -1;
    if (file4write(&m.log.file, at + headSize + done, m.chunk, n) != 0) return -1;
    if (first && file4write(&m.log.file, other + headSize + done, m.chunk, n) != 0) return -1;
    sum = image4checksum(sum, m.chunk, n);
    done += n;
  }
  c.savedSum = image4checksumValue(sum);
  unsigned char h[headSize];
  encode(c, h);
  if (file4write(&m.log.file, at, h, sizeof h) != 0) return -1;
  if (first) {
    if (file4write(&m.log.file, other, h, sizeof h) != 0) return -1;
    // The slots at their full size from the start.
    const unsigned char end = 0;
    if (file4write(&m.log.file, 2 * c.slotSize - 1, &end, 1) != 0) return -1;
  }
  if (file4sync(&m.log.file) < 0) return -1;
  if (!m.log.entryDurable) {
    if (file4syncDirectory(c4, &m.log.file) < 0) return -1;
    m.log.entryDurable = true;
  }
  m.log.committed = true;
  m.limit = std::uint64_t{source} + c.saved;
  m.at = c;
  m.atSlot = at;
  return c4->currentError < 0 ? -1 : 0;
}

// Moves the records from m.at.source on down to m.at.slot on, window by
// window, up to the final checkpoint. Before the first checkpoint, records
// before the first dropped one stay where they are.
int move(Mover& m, PackMap4* map, bool report, char* readBuffer, char* writeBuffer, std::uint32_t bufferLen) {
  Code4* c4 = m.df->c4;
  File4* table = &m.df->file;
  const std::uint32_t width = m.at.width;
  const std::uint32_t count = m.at.count;
  char* record = static_cast<char*>(u4allocClear(static_cast<long>(width)));
  if (record == nullptr) return error4raise(c4, e4memory, ext4::d4packData);

  File4seqRead reader;
  File4seqWrite writer;
  bool writing = false;
  std::uint32_t slot = m.at.slot;
  file4seqReadInit(&reader, table, slotAt(m, m.at.source), readBuffer, bufferLen, 1);
  int rc = 0;
  const auto total = static_cast<std::uint64_t>(count);
  if (report) code4progress(c4, progress4pack, m.at.source, total);
  for (std::uint32_t i = m.at.source; i < count; i++) {
    if (report && i % 4096 == 0 && i != 0 && c4->progress != nullptr) code4progress(c4, progress4pack, i, total);
    rc = file4seqReadAll(&reader, record, width);
    if (rc != 0) break;
    if (record[0] != dbf::liveMark) continue;
    if (map != nullptr) packMap4keep(map, static_cast<long>(i) + 1);
    if (i == slot) {  // none dropped yet: already in its place
      slot++;
      continue;
    }
    if (!m.log.committed || slot == m.limit) {
      // Everything the window wrote reaches the system before the table's
      // sync and the next checkpoint.
      if (writing) {
        writing = false;
        rc = file4seqWriteFinish(&writer);
        if (rc != 0) break;
      }
      rc = checkpoint(m, i, slot);
      if (rc != 0) break;
    }
    if (!writing) {
      file4seqWriteInit(&writer, table, slotAt(m, slot), writeBuffer, bufferLen);
      writing = true;
      m.wrote = true;
    }
    rc = file4seqWrite(&writer, record, width);
    if (rc != 0) break;
    slot++;
  }
  if (writing) {
    const int finished = file4seqWriteFinish(&writer);
    if (rc == 0) rc = finished;
  }
  file4seqReadFinish(&reader);
  std::free(record);
  if (rc == 0 && report) code4progress(c4, progress4pack, total, total);
  if (rc == 0) rc = checkpoint(m, count, slot);
  return rc != 0 || c4->currentError < 0 ? -1 : 0;
}

// After the final checkpoint: the end-of-file byte, the count and the
// length, synced before the log goes. Sets `tailWritten` once the count
// and length on the disk are the packed table's, even when the log's
// delete then fails.
int finish(Mover& m, bool* tailWritten = nullptr) {
  assert(m.at.final());
  File4* table = &m.df->file;
  const std::uint64_t end = slotAt(m, m.at.slot);
  const char mark = static_cast<char>(dbf::endOfFile);
  unsigned char count[4];
  store32le(count, m.at.slot);
  if (file4write(table, end, &mark, 1) != 0 || file4write(table, dbf::offCount, count, sizeof count) != 0 ||
      file4lenSet(table, end + 1) != 0 || image4finish(table) != 0) {
    return -1;
  }
  if (tailWritten != nullptr) *tailWritten = true;
  image4close(&m.log, true);
  return m.df->c4->currentError < 0 ? -1 : 0;
}

// Whether the last checkpoint belongs to the table as it is: the same
// layout, and the count and length the pack leaves until its end (or, at
// the end, after it).
bool fits(Mover& m) {
  const Checkpoint& c = m.at;
  unsigned char head[dbf::headerSize];
  if (file4readAll(&m.df->file, 0, head, sizeof head) != 0) return false;
  if (load16le(head + dbf::offHeaderLen) != c.headerLen || load16le(head + dbf::offRecordLen) != c.width) {
    return false;
  }
  if (c.length < slotAt(m, c.count)) return false;
  const std::uint32_t count = load32le(head + dbf::offCount);
  const std::uint64_t length = file4len(&m.df->file);
  if (!c.final()) return count == c.count && length == c.length;
  return (count == c.count || count == c.slot) && (length == c.length || length == slotAt(m, c.slot) + 1);
}

// Reads the checkpoint in the log's slot at `at`: whether it is whole.
// -1 after a report (a read that failed).
int readSlot(Mover& m, std::uint64_t at, std::uint64_t length, Checkpoint* c) {
  unsigned char h[headSize];
  if (at + headSize > length) return 0;
  if (file4readAll(&m.log.file, at, h, sizeof h) != 0) return -1;
  if (!decode(h, c) || at + c->slotSize > length || (at != 0 && at != c->slotSize)) return 0;
  std::uint64_t sum = image4checksumStart;
  for (std::uint64_t done = 0; done < c->savedBytes();) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(m.chunkLen, c->savedBytes() - done));
    if (file4readAll(&m.log.file, at + headSize + done, m.chunk, n) != 0) return -1;
    sum = image4checksum(sum, m.chunk, n);
    done += n;
  }
  return image4checksumValue(sum) == c->savedSum ? 1 : 0;
}

// Keeps the later of the log's whole checkpoints in m.at: 1 found, 0 none,
// -1 after a report. The second slot begins where a whole first one says,
// or else halfway: once the first checkpoint is written the log has the
// length of its two slots.
int lastCheckpoint(Mover& m) {
  const std::uint64_t length = file4len(&m.log.file);
  if (lengthIsFailed(length)) return -1;
  Checkpoint first;
  Checkpoint second;
  const int hasFirst = readSlot(m, 0, length, &first);
  if (hasFirst < 0) return -1;
  const std::uint64_t half = hasFirst != 0 ? first.slotSize : length / 2;
  const int hasSecond = half == 0 ? 0 : readSlot(m, half, length, &second);
  if (hasSecond < 0) return -1;
  if (hasFirst == 0 && hasSecond == 0) return 0;
  const bool takeFirst = hasSecond == 0 || (hasFirst != 0 && first.sequence > second.sequence);
  m.at = takeFirst ? first : second;
  m.atSlot = takeFirst ? 0 : half;
  return 1;
}

// Writes the saved records of the last checkpoint back into the table.
int restoreSaved(Mover& m) {
  const std::uint64_t to = slotAt(m, m.at.source);
  const std::uint64_t from = m.atSlot + headSize;
  for (std::uint64_t done = 0; done < m.at.savedBytes();) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(m.chunkLen, m.at.savedBytes() - done));
    if (file4readAll(&m.log.file, from + done, m.chunk, n) != 0) return -1;
    if (file4write(&m.df->file, to + done, m.chunk, n) != 0) return -1;
    done += n;
  }
  m.wrote = m.at.saved != 0;
  return 0;
}

}  // namespace

int packLog4pack(Data4file* d, long count, PackMap4* map, char* readBuffer, char* writeBuffer,
                 std::uint32_t bufferLen, long* kept) {
  assert(count >= 0 && kept != nullptr);
  Code4* c4 = d->c4;
  auto m = std::make_unique<Mover>();
  m->df = d;
  m->at.headerLen = d->headerLen;
  m->at.width = d->recWidth;
  m->at.count = static_cast<std::uint32_t>(count);
  m->at.length = file4len(&d->file);
  if (lengthIsFailed(m->at.length)) return -1;
  if (image4create(&m->log, c4, &d->file, suffix, magic) != 0) return -1;
  chunkGet(*m);
  bool tailWritten = false;
  int rc = move(*m, map, true, readBuffer, writeBuffer, bufferLen);
  if (rc == 0) rc = finish(*m, &tailWritten);
  chunkFree(*m);
  // The table is packed on the disk: its handle must know, whatever failed
  // after.
  if (tailWritten) *kept = m->at.slot;
  if (rc != 0) {
    // Before the first checkpoint the table has not changed and the log
    // goes; after it the log stays for the next open to finish the pack.
    image4close(&m->log, !m->log.committed);
    return -1;
  }
  return 0;
}

int packLog4recover(Data4file* d, const char* asPassed) {
  Code4* c4 = d->c4;
  auto m = std::make_unique<Mover>();
  m->df = d;
  const int opened = image4open(&m->log, c4, &d->file, suffix, magic);
  if (opened != 0) return opened < 0 ? -1 : 0;
  unsigned char first[image4::magicLen];
  const std::uint32_t n = file4read(&m->log.file, 0, first, sizeof first);
  if (c4->currentError < 0) {
    image4close(&m->log, false);
    return -1;
  }
  if (n < sizeof first || std::memcmp(first, magic, sizeof first) != 0) {
    // An image of an earlier build's pack, or a log cut short before its
    // first checkpoint: the image's own recovery decides.
    image4close(&m->log, false);
    return packImage4recover(d, asPassed);
  }
  chunkGet(*m);
  int rc = 0;
  const int found = lastCheckpoint(*m);
  if (found < 0) {
    image4close(&m->log, false);
    rc = -1;
  } else if (found == 0) {
    // Never committed: the pack stopped before it touched the table.
    image4close(&m->log, true);
  } else if (!fits(*m)) {
    // The table changed since, or the log is damaged: going on could only
    // do harm, and dropping it could hide a half-finished pack.
    if (c4->currentError >= 0) error4raiseText(c4, e4data, ext4::dataHeader, asPassed, d->file.name, m->log.file.name);
    image4close(&m->log, false);
    rc = -1;
  } else {
    m->log.committed = true;
    m->log.entryDurable = true;
    m->limit = std::uint64_t{m->at.source} + m->at.saved;
    // Sequential buffers as the pack's; none at all when the memory for both
    // cannot be had.
    const long bufferLen = c4->seqBufferSize > 0 ? c4->seqBufferSize : 0;
    char* readBuffer = bufferLen == 0 ? nullptr : static_cast<char*>(u4allocClear(bufferLen));
    char* writeBuffer = readBuffer == nullptr ? nullptr : static_cast<char*>(u4allocClear(bufferLen));
    if (writeBuffer == nullptr) {
      std::free(readBuffer);
      readBuffer = nullptr;
    }
    const auto usable = static_cast<std::uint32_t>(writeBuffer == nullptr ? 0 : bufferLen);
    if (restoreSaved(*m) != 0 || (!m->at.final() && move(*m, nullptr, false, readBuffer, writeBuffer, usable) != 0) ||
        finish(*m) != 0) {
      image4close(&m->log, false);
      rc = -1;
    }
    std::free(readBuffer);
    std::free(writeBuffer);
  }
  chunkFree(*m);
  return rc != 0 || c4->currentError < 0 ? -1 : 0;
}

}  // namespace tessaly
