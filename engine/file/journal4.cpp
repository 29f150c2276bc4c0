#include "file/journal4.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "context/mem4.h"
#include "file/file4seq.h"
#include "file/image4.h"
#include "format/coding.h"

namespace tessaly {

namespace {
constexpr char magic[image4::magicLen] = {'T', 'S', 'J', 'R', 'N', 'L', '2', '\0'};
// Images of earlier builds: one header over every entry.
constexpr char magicOneHeader[image4::magicLen] = {'T', 'S', 'J', 'R', 'N', 'L', '1', '\0'};
constexpr char suffix[] = "-redo";
// Bytes of records held before the journal commits by itself: enough that a
// commit's sync is shared by many records, little enough to keep the
// engine's memory flat.
constexpr std::uint32_t heldBytes = 1u << 20;
// Payload after which a commit is followed by a checkpoint.
constexpr std::uint64_t checkpointBytes = std::uint64_t{64} << 20;
// Two halves of 16 KB, the largest a sequential writer takes.
constexpr std::uint32_t bufferBytes = 1u << 15;
// An entry's head: the position of its first byte (8) and its length (4).
constexpr std::uint32_t entryHead = 12;
// A batch's trailer, and where its fields lie.
constexpr std::uint32_t trailerSize = 32;
constexpr std::uint32_t offEntries = 12;
constexpr std::uint32_t offEpoch = 16;
constexpr std::uint32_t offTargetLength = 20;
constexpr std::uint32_t offTrailerSum = 28;
// Batches start on a sector of their own.
constexpr std::uint64_t batchAlign = 512;

// Where the batch after one whose trailer ends at `end` (a position in the
// image) starts.
std::uint64_t nextBatch(std::uint64_t end) { return (end + batchAlign - 1) / batchAlign * batchAlign; }
}  // namespace

struct Journal4 {
  Code4* c4;
  File4* target;
  File4* alsoSync;
  std::uint32_t start;
  std::uint32_t width;
  std::uint32_t capacity;     // records the memory holds
  std::uint32_t count;        // records held
  std::uint32_t mask;         // of the hash table
  std::uint64_t knownLength;  // the target is at least this long
  char* records;              // capacity * width
  std::uint64_t* positions;   // capacity
  std::uint32_t* spans;       // capacity * 2: the bytes of each that changed, from and to
  char* old;                  // width: a record as the file holds it
  std::uint32_t* slots;       // mask + 1: a record's index + 1, 0 free
  std::uint32_t* order;       // capacity, for the settle
  char* buffer;               // bufferBytes, for the payload: the start of the one block
                              // that holds the arrays above (null until the first write)
  Image4 image;               // its words: the width, the start and the epoch
  std::uint32_t batches;      // committed since the last checkpoint
  bool imageOpen;
  bool failed;
};

namespace {

std::uint32_t hashOf(const Journal4* j, std::uint64_t position) {
  const std::uint64_t n = (position - j->start) / j->width;
  return static_cast<std::uint32_t>((n * 0x9E3779B97F4A7C15ull) >> 32) & j->mask;
}

// The hash slot that holds `position`, or the free one where it would go.
std::uint32_t slotOf(const Journal4* j, std::uint64_t position) {
  std::uint32_t h = hashOf(j, position);
  while (j->slots[h] != 0 && j->positions[j->slots[h] - 1] != position) h = (h + 1) & j->mask;
  return h;
}

// The memory for the held records, in one block: the payload's buffer
// first (the sequential writer streams into it at 16-byte alignment), then
// the positions, spans, hash table, order, records and the old record.
int allocate(Journal4* j) {
  if (j->buffer != nullptr) return 0;
  const std::uint32_t capacity = std::max<std::uint32_t>(1, heldBytes / j->width);
  std::uint32_t tableSize = 1;
  while (tableSize < 2 * capacity) tableSize <<= 1;
  const std::size_t bytes = bufferBytes + std::size_t{capacity} * (8 + 8 + 4 + j->width) + std::size_t{tableSize} * 4 +
                            j->width;
  auto* m = static_cast<char*>(u4allocErDefault(j->c4, static_cast<long>(bytes)));
  if (m == nullptr) return -1;
  j->buffer = m;
  j->positions = reinterpret_cast<std::uint64_t*>(m + bufferBytes);
  j->spans = reinterpret_cast<std::uint32_t*>(j->positions + capacity);
  j->slots = j->spans + 2 * std::size_t{capacity};
  j->order = j->slots + tableSize;
  j->records = reinterpret_cast<char*>(j->order + capacity);
  j->old = j->records + std::size_t{capacity} * j->width;
  std::memset(j->slots, 0, std::size_t{tableSize} * 4);
  j->capacity = capacity;
  j->mask = tableSize - 1;
  return 0;
}

void dropHeld(Journal4* j) {
  if (j->count == 0) return;
  std::memset(j->slots, 0, (static_cast<std::size_t>(j->mask) + 1) * 4);
  j->count = 0;
}

// A file changed since its last sync is synced, so that the commit after it
// can rely on its bytes and its length.
int syncIfChanged(File4* f) {
  if (f == nullptr || !file4isOpen(f) || !f->changedSinceSync) return 0;
  return file4sync(f);
}

// Appends the changed bytes of the held records, in the order of their
// positions, and the trailer that commits them once synced: one batch, of
// the length of the file `targetLength` as synced.
int appendBatch(Journal4* j, std::uint64_t targetLength) {
  Image4* image = &j->image;
  for (std::uint32_t i = 0; i < j->count; i++) j->order[i] = i;
  std::sort(j->order, j->order + j->count,
            [j](std::uint32_t a, std::uint32_t b) { return j->positions[a] < j->positions[b]; });
  const std::uint64_t at = image4::headerSize + image->payloadLength;
  assert(at == image4::headerSize || at % batchAlign == 0);
  File4seqWrite writer;
  file4seqWriteInit(&writer, &image->file, at, j->buffer, bufferBytes);
  int rc = 0;
  std::uint64_t written = 0;
  std::uint64_t sum = image4checksumStart;
  for (std::uint32_t i = 0; i < j->count && rc == 0; i++) {
    const std::uint32_t k = j->order[i];
    const std::uint32_t from = j->spans[2 * k];
    const std::uint32_t length = j->spans[2 * k + 1] - from;
    unsigned char head[entryHead];
    store64le(head, j->positions[k] + from);
    store32le(head + 8, length);
    const char* bytes = j->records + static_cast<std::size_t>(k) * j->width + from;
    sum = image4checksum(sum, head, sizeof head);
    sum = image4checksum(sum, bytes, length);
    rc = file4seqWrite(&writer, head, sizeof head);
    if (rc == 0) rc = file4seqWrite(&writer, bytes, length);
    written += entryHead + length;
  }
  unsigned char trailer[trailerSize] = {};
  store64le(trailer, written);
  store32le(trailer + offEntries, j->count);
  store32le(trailer + offEpoch, image->words[2]);
  store64le(trailer + offTargetLength, targetLength);
  store32le(trailer + offTrailerSum, image4checksumValue(image4checksum(sum, trailer, offTrailerSum)));
  const std::uint64_t end = at + written + trailerSize;
  if (rc == 0) rc = file4seqWrite(&writer, trailer, sizeof trailer);
  if (rc == 0 && nextBatch(end) > end) rc = file4seqWriteRepeat(&writer, static_cast<long>(nextBatch(end) - end), 0);
  const int finished = file4seqWriteFinish(&writer);
  if (rc != 0 || finished != 0) return -1;
  image->payloadLength = nextBatch(end) - image4::headerSize;
  return 0;
}

// Syncs the file when records were committed since the last checkpoint, and
// writes the header again with the next epoch and syncs it, so that no
// batch before it is replayed and the next may overwrite them: the records
// they hold are all on the disk in place. With `last`, deletes the journal
// instead.
int checkpoint(Journal4* j, bool last) {
  if (j->batches > 0 && image4finish(j->target) < 0) return -1;
  if (last) {
    // With batches of this epoch the header is wiped and the delete made
    // durable before anything else changes the file (a header that came
    // back would replay them); with none, one that comes back replays
    // nothing.
    j->image.committed = j->batches > 0;
    image4close(&j->image, true);
    j->imageOpen = false;
    j->batches = 0;
    return j->c4->currentError < 0 ? -1 : 0;
  }
  j->image.words[2]++;
  j->image.payloadLength = 0;
  j->batches = 0;
  if (image4writeHeader(&j->image) < 0 || file4sync(&j->image.file) < 0) return -1;
  return 0;
}

// Commits the held records and writes them in place (unsynced: the
// journal brings them back); a checkpoint follows once the payload is large.
int commit(Journal4* j) {
  Code4* c4 = j->c4;
  if (c4->currentError < 0) return -1;
  if (j->count == 0) return 0;
  if (syncIfChanged(j->alsoSync) < 0) return -1;
  // Every record held lies within the file's length on the disk.
  const std::uint64_t length = file4len(j->target);
  if (lengthIsFailed(length)) return -1;
  if (length != j->target->syncedLength && file4sync(j->target) < 0) return -1;
  if (!j->imageOpen) {
    if (image4create(&j->image, c4, j->target, suffix, magic) < 0) return -1;
    j->imageOpen = true;
    j->image.words[0] = j->width;
    j->image.words[1] = j->start;
    j->image.words[2] = 1;
    // Synced with the first batch: until then no record depends on it.
    if (image4writeHeader(&j->image) < 0) return -1;
  }
  if (appendBatch(j, length) < 0 || file4sync(&j->image.file) < 0) return -1;
  if (!j->image.entryDurable) {
    if (file4syncDirectory(c4, &j->image.file) < 0) return -1;
    j->image.entryDurable = true;
  }
  j->batches++;
  // Committed: from here on the next open writes these records again, so
  // they may reach the file in any order, synced or not.
  for (std::uint32_t i = 0; i < j->count; i++) {
    const std::uint32_t k = j->order[i];
    if (file4write(j->target, j->positions[k], j->records + static_cast<std::size_t>(k) * j->width, j->width) != 0) {
      return -1;
    }
  }
  dropHeld(j);
  return j->image.payloadLength >= checkpointBytes ? checkpoint(j, false) : 0;
}

// What was held is lost to this process: the disk decides. A committed
// journal stays for the next open; one never committed is deleted by it.
int failed(Journal4* j) {
  j->failed = true;
  dropHeld(j);
  if (j->imageOpen) {
    image4close(&j->image, false);
    j->imageOpen = false;
  }
  return -1;
}

// Reads the head of the entry at `at` (a position in the image) and, but
// for a trailer's (length 0), its bytes. False when it cannot be read,
// passes `limit` or is longer than a record of `width`.
bool readEntry(Image4* image, std::uint64_t at, std::uint64_t limit, std::uint32_t width, unsigned char* head,
               char* bytes) {
  if (at + entryHead > limit || file4readAll(&image->file, at, head, entryHead) != 0) return false;
  const std::uint32_t count = load32le(head + 8);
  if (count > width || at + entryHead + count > limit) return false;
  return count == 0 || file4readAll(&image->file, at + entryHead, bytes, count) == 0;
}

// Whether the span of `count` bytes at `position` lies within one record of
// `width` from `start` on in a file of `length` bytes.
bool spanFits(std::uint64_t position, std::uint32_t count, std::uint32_t start, std::uint32_t width,
              std::uint64_t length) {
  if (count == 0 || position < start || position + count > length) return false;
  return (position - start) / width == (position + count - 1 - start) / width;
}

// A journal found at an open, and the file it was made for.
struct Recovery {
  File4* target;
  std::uint32_t start;
  std::uint32_t width;
  char* record;
  void (*refuse)(void*, const char*);
  void* self;
  std::uint64_t end;  // where the run of whole batches ends in the image
};

// Reads the batch at `at` (a position in the image) through its trailer.
// False when it is not whole or not of the header's epoch; otherwise
// `next` is where the batch after it starts, `targetLength` the file's
// length it relied on and `fits` whether each of its entries lies within
// one record of the file as it is (`length`).
bool readBatch(Recovery* rec, Image4* image, std::uint64_t at, std::uint64_t imageLength, std::uint64_t length,
               std::uint64_t* next, std::uint64_t* targetLength, bool* fits) {
  std::uint64_t sum = image4checksumStart;
  std::uint64_t p = at;
  std::uint32_t entries = 0;
  *fits = true;
  unsigned char head[entryHead];
  for (;;) {
    if (!readEntry(image, p, imageLength, rec->width, head, rec->record)) return false;
    const std::uint32_t count = load32le(head + 8);
    if (count == 0) break;
    sum = image4checksum(sum, head, sizeof head);
    sum = image4checksum(sum, rec->record, count);
    *fits = *fits && spanFits(load64le(head), count, rec->start, rec->width, length);
    p += entryHead + count;
    entries++;
  }
  unsigned char trailer[trailerSize];
  if (p + trailerSize > imageLength || file4readAll(&image->file, p, trailer, sizeof trailer) != 0) return false;
  if (load64le(trailer) != p - at || load32le(trailer + offEntries) != entries ||
      load32le(trailer + offEpoch) != image->words[2] ||
      load32le(trailer + offTrailerSum) != image4checksumValue(image4checksum(sum, trailer, offTrailerSum))) {
    return false;
  }
  *next = nextBatch(p + trailerSize);
  *targetLength = load64le(trailer + offTargetLength);
  return entries > 0;
}

// Whether a journal of one header over every entry belongs to the file: its
// checksum holds and each entry lies within one record of the file, which
// has the length it had at the commit.
bool fitsOneHeader(Recovery* rec, Image4* image, std::uint64_t length) {
  if (length != image->originalLength) return false;
  // Entries of a commit that never finished may follow the payload.
  std::uint32_t sum = 0;
  if (file4len(&image->file) < image4::headerSize + image->payloadLength ||
      image4sum(image, &sum, nullptr, 0) != 0 || sum != image->checksum) {
    return false;
  }
  const std::uint64_t limit = image4::headerSize + image->payloadLength;
  std::uint32_t entries = 0;
  unsigned char head[entryHead];
  for (std::uint64_t at = image4::headerSize; at < limit; entries++) {
    if (!readEntry(image, at, limit, rec->width, head, rec->record)) return false;
    const std::uint32_t count = load32le(head + 8);
    if (!spanFits(load64le(head), count, rec->start, rec->width, length)) return false;
    at += entryHead + count;
  }
  return entries == image->words[2];
}

// Whether a journal of batches belongs to the file: each entry of its run
// of whole batches lies within one record of the file, which has the length
// the last of them relied on. Notes where the run ends.
bool fitsBatches(Recovery* rec, Image4* image, std::uint64_t length) {
  const std::uint64_t imageLength = file4len(&image->file);
  if (lengthIsFailed(imageLength)) return false;
  rec->end = image4::headerSize;
  std::uint64_t lastLength = length;
  for (;;) {
    std::uint64_t next = 0;
    std::uint64_t targetLength = 0;
    bool fits = false;
    if (!readBatch(rec, image, rec->end, imageLength, length, &next, &targetLength, &fits)) break;
    if (!fits) return false;
    lastLength = targetLength;
    rec->end = next;
  }
  return rec->target->context->currentError >= 0 && lastLength == length;
}

// Writes the entries from `at` to `limit` (positions in the image) again;
// with `batches`, entries up to each trailer, the next batch after it.
int replay(Recovery* rec, Image4* image, std::uint64_t at, std::uint64_t limit, bool batches) {
  Code4* c4 = rec->target->context;
  unsigned char head[entryHead];
  while (at < limit) {
    if (!readEntry(image, at, limit, rec->width, head, rec->record)) {
      return c4->currentError < 0 ? -1 : error4raise(c4, e4data, ext4::dataHeader);
    }
    const std::uint32_t count = load32le(head + 8);
    if (count == 0 && batches) {
      at = nextBatch(at + trailerSize);
      continue;
    }
    if (count == 0) return error4raise(c4, e4data, ext4::dataHeader);
    if (file4write(rec->target, load64le(head), rec->record, count) != 0) return -1;
    at += entryHead + count;
  }
  return 0;
}

}  // namespace

Journal4* journal4create(Code4* c4, File4* target, File4* alsoSync, std::uint32_t start, std::uint32_t width) {
  assert(target != nullptr && width > 0);
  auto* j = static_cast<Journal4*>(u4allocErDefault(c4, sizeof(Journal4)));
  if (j == nullptr) return nullptr;
  std::memset(static_cast<void*>(j), 0, sizeof *j);
  j->c4 = c4;
  j->target = target;
  j->alsoSync = alsoSync;
  j->start = start;
  j->width = width;
  j->image.file.handle = os::invalidHandle;
  return j;
}

void journal4free(Journal4* j) {
  if (j == nullptr) return;
  if (j->imageOpen) image4close(&j->image, false);
  u4freeDefault(j->buffer);
  u4freeDefault(j);
}

int journal4write(Journal4* j, std::uint64_t position, const void* record) {
  assert(position >= j->start && (position - j->start) % j->width == 0);
  Code4* c4 = j->c4;
  if (j->failed) return error4raiseText(c4, e4write, ext4::file4write, j->target->name, "journal");
  if (!c4->syncToDisk) {
    // Without syncs a journal guards nothing: what it holds goes now, and
    // the record is written in place.
    if (j->count > 0 && journal4settle(j, false) < 0) return -1;
    return 1;
  }
  if (position + j->width > j->knownLength) {
    const std::uint64_t length = file4len(j->target);
    if (lengthIsFailed(length)) return -1;
    j->knownLength = length;
    if (position + j->width > length) return 1;
  }
  if (allocate(j) < 0) return -1;
  std::uint32_t h = slotOf(j, position);
  const auto* bytes = static_cast<const char*>(record);
  // The bytes that differ from the record as held, or as the file holds it:
  // only they go to the journal.
  const char* before = j->old;
  if (j->slots[h] != 0) {
    before = j->records + static_cast<std::size_t>(j->slots[h] - 1) * j->width;
  } else if (file4read(j->target, position, j->old, j->width) != j->width) {
    return c4->currentError < 0 ? -1 : file4readError(j->target, position, j->width, "journal4write");
  }
  std::uint32_t from = 0;
  std::uint32_t to = j->width;
  while (from < to && bytes[from] == before[from]) from++;
  while (to > from && bytes[to - 1] == before[to - 1]) to--;
  if (from == to) return 0;  // nothing changes
  if (j->slots[h] == 0) {
    if (j->count == j->capacity) {
      if (commit(j) < 0) return failed(j);
      h = slotOf(j, position);
    }
    const std::uint32_t k = j->count;
    j->positions[k] = position;
    j->spans[2 * k] = from;
    j->spans[2 * k + 1] = to;
    j->slots[h] = ++j->count;
  } else {
    const std::uint32_t k = j->slots[h] - 1;
    j->spans[2 * k] = std::min(j->spans[2 * k], from);
    j->spans[2 * k + 1] = std::max(j->spans[2 * k + 1], to);
  }
  std::memcpy(j->records + static_cast<std::size_t>(j->slots[h] - 1) * j->width, record, j->width);
  return 0;
}

bool journal4lay(const Journal4* j, std::uint64_t position, void* record) {
  if (j == nullptr || j->count == 0) return false;
  const std::uint32_t h = slotOf(j, position);
  if (j->slots[h] == 0) return false;
  std::memcpy(record, j->records + static_cast<std::size_t>(j->slots[h] - 1) * j->width, j->width);
  return true;
}

int journal4settle(Journal4* j, bool last) {
  if (j == nullptr) return 0;
  if (j->failed) return -1;
  if (commit(j) < 0) return failed(j);
  if (j->imageOpen && (j->batches > 0 || last) && checkpoint(j, last) < 0) return failed(j);
  return 0;
}

int journal4recover(Code4* c4, File4* target, std::uint32_t start, std::uint32_t width,
                    void (*refuse)(void* self, const char* imageName), void* self) {
  Recovery r{target, start, width, nullptr, refuse, self, 0};
  if (width == 0) return 0;
  r.record = static_cast<char*>(u4allocErDefault(c4, width));
  if (r.record == nullptr) return -1;
  const Image4owner owner{
      &r,
      [](void* p, Image4* image) {
        auto* rec = static_cast<Recovery*>(p);
        if (image->words[0] != rec->width || image->words[1] != rec->start) return false;
        const std::uint64_t length = file4len(rec->target);
        if (lengthIsFailed(length)) return false;
        return std::memcmp(image->magic, magic, image4::magicLen) == 0 ? fitsBatches(rec, image, length)
                                                                       : fitsOneHeader(rec, image, length);
      },
      [](void* p, Image4* image) {
        auto* rec = static_cast<Recovery*>(p);
        const bool batches = std::memcmp(image->magic, magic, image4::magicLen) == 0;
        const std::uint64_t limit = batches ? rec->end : image4::headerSize + image->payloadLength;
        if (replay(rec, image, image4::headerSize, limit, batches) != 0) return -1;
        return image4finish(rec->target);
      },
      [](void* p, const char* imageName) {
        auto* rec = static_cast<Recovery*>(p);
        rec->refuse(rec->self, imageName);
      }};
  const char* const magics[] = {magic, magicOneHeader};
  Image4 image;
  const int rc = image4recoverAny(&image, c4, target, suffix, magics, 2, owner);
  u4freeDefault(r.record);
  return rc;
}

}  // namespace tessaly
