/*
 * Keeps variable-length field values in a separate file of equal-sized blocks, while the record
 * holds only a block number. The memo4file functions move values between blocks and buffers; the
 * f4memo functions above them manage one buffer per field. Reading is put off until f4memoLen or
 * f4memoPtr finds the status unread, then passes through f4memoRead and f4memoReadLow to
 * memo4fileRead. Assigning fills the buffer and sets the changed flags but does not itself write a
 * block. Two conventions run through it: block 0 means no value, and lenMax above 0 means the
 * field owns its buffer.
 */
#include "memo/memo4.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "context/code4.h"
#include "format/coding.h"
#include "context/error4.h"
#include "context/mem4.h"
#include "file/cache4.h"
#include "record/data4.h"

namespace tessaly {
namespace {

// Shared by the fields that own no buffer, so it must be neither freed nor written. Its two zeros
// match the two terminators that follow an allocated value.
char emptyText[2] = {0, 0};

Code4* contextOf(const Field4* f) { return f->data->c4; }

// A stored size of 0 counts as one byte per block, which also keeps the remainder taken in
// memo4fileWrite from dividing by zero.
unsigned usableBlockSize(const Memo4file* m) { return m->blockSize <= 0 ? 1u : static_cast<unsigned>(m->blockSize); }

// Widens before multiplying, so block 100,000,000 of 64 bytes gives position 6,400,000,000 instead
// of wrapping at 32 bits.
std::uint64_t blockPosition(const Memo4file* m, long block) {
  return static_cast<std::uint64_t>(block) * usableBlockSize(m);
}

// Tells an owned buffer from emptyText by lenMax alone, so contents and lenMax must change
// together.
void releaseBuffer(F4memo* memo) {
  if (memo->lenMax > 0) std::free(memo->contents);
  memo->contents = emptyText;
  memo->lenMax = 0;
}

}  // namespace

std::uint64_t memo4blocksFor(std::uint64_t length, unsigned blockSize) {
  return fpt::blocksFor(length, blockSize == 0 ? 1 : blockSize);
}

bool memo4fileIsOpen(const Memo4file* m) { return file4isOpen(&m->file); }

// Success returns the positive header length, not 0, so callers must test for a negative result. A
// header that can't be read in full closes the file again.
int memo4fileOpen(Memo4file* m, Data4file* d, const char* name) {
  m->dataFile = d;
  m->memoLocked = 0;
  if (file4open(&m->file, d->c4, name, 1) != 0) return -1;
  file4optimize(&m->file, d->c4->readCachePolicy, cache4other, 0, nullptr);
  unsigned char header[fpt::headerUsed];
  if (file4readAll(&m->file, 0, header, sizeof header) != 0) {
    file4close(&m->file);
    return -1;
  }
  m->blockSize = static_cast<short>(load16be(header + fpt::offBlockSize));
  return static_cast<int>(fpt::headerUsed);
}

int memo4fileClose(Memo4file* m) {
  if (!memo4fileIsOpen(m)) return 0;
  // The unlock needs the open file, so it comes before the close.
  memo4unlock(m);
  return file4close(&m->file);
}

// Reads up to maximum bytes of a value, starting at offset, and replaces the caller's buffer when
// it is too small. A block of 0 or less succeeds with length 0 and leaves buffer, capacity and
// type untouched.
int memo4fileRead(Memo4file* m, long block, char** buffer, std::uint32_t* capacity, std::uint32_t* length,
                  std::uint32_t offset, std::uint32_t maximum, long* type) {
  *length = 0;
  if (block <= 0) return 0;
  Code4* c4 = m->file.context;
  const std::uint64_t at = blockPosition(m, block);
  unsigned char head[fpt::blockHeader];
  if (file4readAll(&m->file, at, head, sizeof head) != 0) return -1;
  const std::uint32_t stored = load32be(head + fpt::offValueLength);
  if (type != nullptr) *type = static_cast<long>(load32be(head));
  // A damaged reference must never make us ask for more than the file holds.
  const std::uint64_t fileLength = file4len(&m->file);
  if (lengthIsFailed(fileLength)) return -1;
  // The sum is made in 64 bits, so a stored length near 4 GB can't wrap past the test. An offset
  // equal to the stored length passes and yields zero bytes.
  if (stored < offset || at + fpt::blockHeader + stored > fileLength) {
    return error4raiseText(c4, e4memoCorrupt, ext4::memo4file, m->file.name);
  }
  std::uint32_t bytes = stored - offset;
  if (bytes > maximum) bytes = maximum;
  if (bytes > *capacity) {
    // Capacity 0 marks a buffer that isn't the heap's, such as emptyText, and that must not be
    // freed.
    if (*capacity > 0) std::free(*buffer);
    *buffer = static_cast<char*>(u4allocErDefault(c4, static_cast<long>(bytes) + 2));
    // The old buffer is gone by now, so the caller gets emptyText with capacity 0 rather than a
    // dangling pointer.
    if (*buffer == nullptr) {
      *buffer = emptyText;
      *capacity = 0;
      return e4memory;
    }
    *capacity = bytes;
  }
  if (bytes > 0 && file4readAll(&m->file, at + fpt::blockHeader + offset, *buffer, bytes) != 0) return -1;
  *length = bytes;
  return 0;
}

// Fetches the next free block and, on success, leaves the memo lock held, so that the caller can
// advance the number before anyone else reads it. When lockedHere is 1 the caller must unlock; on
// failure a lock taken here has already been released.
int memo4fileWritePart(Memo4file* m, long* nextFree, int* lockedHere) {
  *lockedHere = 0;
  if (!m->memoLocked) {
    const int rc = memo4lock(m);
    if (rc != 0) return rc;
    *lockedHere = 1;
  }
  unsigned char header[fpt::headerUsed];
  if (file4read(&m->file, 0, header, sizeof header) != sizeof header) {
    if (*lockedHere) memo4unlock(m);
    return file4readError(&m->file, 0, fpt::headerUsed, "memo4fileWritePart");
  }
  *nextFree = static_cast<long>(load32be(header));
  if (*nextFree <= 0) {
    // A value at block 0 would overwrite the header and read as no value.
    if (*lockedHere) memo4unlock(m);
    return error4raiseText(m->file.context, e4memoCorrupt, ext4::memo4file, m->file.name);
  }
  return 0;
}

// Writes a value whole or in parts. The first call has offset 0, stores the full valueLength and
// may change *block; later calls pass that block with a growing offset and only add bytes. The
// caller must then save *block in the record.
int memo4fileWrite(Memo4file* m, long* block, const char* bytes, std::uint32_t valueLength, std::uint32_t offset,
                   std::uint32_t count, long type) {
  const unsigned size = usableBlockSize(m);
  if (offset != 0) return file4write(&m->file, blockPosition(m, *block) + offset + fpt::blockHeader, bytes, count);
  if (valueLength == 0) {
    *block = 0;
    return 0;
  }
  const std::uint64_t needed = memo4blocksFor(valueLength, size);
  bool inPlace = false;
  if (*block > 0) {
    unsigned char head[fpt::blockHeader];
    if (file4readAll(&m->file, blockPosition(m, *block), head, sizeof head) != 0) return -1;
    // Room is judged by the length stored now, not by the blocks once reserved. At 64 bytes a
    // block, 100 bytes can become 110 in place, as both take two blocks; a value cut from three
    // blocks to one moves when it grows again.
    inPlace = memo4blocksFor(load32be(head + fpt::offValueLength), size) >= needed;
  }
  if (!inPlace) {
    long nextFree = 0;
    int lockedHere = 0;
    int rc = memo4fileWritePart(m, &nextFree, &lockedHere);
    if (rc != 0) return rc;
    unsigned char header[fpt::headerUsed];
    rc = file4readAll(&m->file, 0, header, sizeof header);
    if (rc == 0) {
      *block = nextFree;
      // Reserves the blocks under the lock: with nextFree 8 and three blocks needed, the header
      // now says 11. The value itself can then be written after the unlock, since no other writer
      // is given those blocks.
      store32be(header, static_cast<std::uint32_t>(nextFree + static_cast<long>(needed)));
      rc = file4write(&m->file, 0, header, sizeof header);
    }
    if (lockedHere) memo4unlock(m);
    if (rc != 0) return rc;
  }
  const std::uint64_t lengthBefore = file4len(&m->file);
  const std::uint64_t at = blockPosition(m, *block);
  unsigned char head[fpt::blockHeader];
  store32be(head, static_cast<std::uint32_t>(type));
  store32be(head + fpt::offValueLength, valueLength);
  int rc = file4write(&m->file, at, head, sizeof head);
  if (rc == 0) rc = file4write(&m->file, at + fpt::blockHeader, bytes, count);
  if (rc != 0) return rc;
  const std::uint64_t end = at + fpt::blockHeader + count;
  // A write that lengthens the file and ends exactly on a block boundary adds one more block of
  // length. With 64-byte blocks, an end at 576 makes the file 640 bytes long.
  if (!lengthIsFailed(lengthBefore) && end > lengthBefore && end % size == 0) {
    rc = file4lenSet(&m->file, end + size);
  }
  return rc;
}

// Neither takes the lock nor moves the next free block, and doesn't compare the length with the
// room there. Length 0 still writes the block's header.
int memo4fileWriteAt(Memo4file* m, long block, const char* bytes, std::uint32_t length, long type) {
  if (block <= 0) return error4raiseText(m->file.context, e4memoCorrupt, ext4::memo4file, m->file.name);
  const std::uint64_t at = blockPosition(m, block);
  unsigned char head[fpt::blockHeader];
  store32be(head, static_cast<std::uint32_t>(type));
  store32be(head + fpt::offValueLength, length);
  int rc = file4write(&m->file, at, head, sizeof head);
  if (rc == 0 && length > 0) rc = file4write(&m->file, at + fpt::blockHeader, bytes, length);
  return rc;
}

// ---- field operations --------------------------------------------------------

long f4memoBlock(const Field4* f, const char* record) {
  const char* p = record + f->offset;
  // A blank field has no value, whatever its width.
  unsigned blanks = 0;
  while (blanks < f->len && p[blanks] == ' ') blanks++;
  // This test must precede the binary form: four spaces would otherwise decode as block 538976288.
  if (blanks == f->len) return 0;
  if (f->len == 4) return static_cast<long>(load32le(p));
  return c4atol(p, f->len);
}

void f4memoSetBlock(Field4* f, char* record, long block) {
  char* p = record + f->offset;
  // A four-byte reference is binary and stores 0 as zero bytes; other widths hold text and show 0
  // as blanks. f4memoBlock reads both back as 0.
  if (f->len == 4) {
    assert(block >= 0 && block <= static_cast<long>(UINT32_MAX));
    store32le(p, static_cast<std::uint32_t>(block));
    return;
  }
  if (block == 0) {
    std::memset(p, ' ', f->len);
    return;
  }
  c4ltoa45(block, p, f->len);
}

// Makes the next f4memoLen or f4memoPtr load the value again, and drops an unsaved change. The
// buffer is kept for reuse.
void f4memoReset(Field4* f) {
  F4memo* memo = f->memo;
  if (memo == nullptr) return;
  if (memo->contents == nullptr) memo->contents = emptyText;
  memo->len = 0;
  memo->status = memo4unread;
  memo->isChanged = 0;
}

void f4memoFree(Field4* f) {
  if (f == nullptr || f->memo == nullptr) return;
  releaseBuffer(f->memo);
}

// Loads the value the record buffer refers to, without looking at the error state, the record
// number or locks; f4memoRead does that first.
int f4memoReadLow(Field4* f) {
  F4memo* memo = f->memo;
  if (memo == nullptr) return 0;
  Data4* d = f->data;
  Memo4file* m = &d->dataFile->memoFile;
  const long block = f4memoBlock(f, d->record);
  // Only a value that is there needs the memo file.
  if (block > 0 && !memo4fileIsOpen(m)) return error4raiseText(d->c4, e4memoCorrupt, ext4::memo4file, d->dataFile->file.name);
  std::uint32_t capacity = memo->lenMax;
  char* buffer = memo->contents;
  std::uint32_t length = 0;
  const int rc = memo4fileRead(m, block, &buffer, &capacity, &length, 0, 0xFFFFFFFFu, nullptr);
  // Stored back before rc is tested, because memo4fileRead may have freed the old buffer even when
  // it fails.
  memo->contents = buffer;
  memo->lenMax = capacity;
  if (rc != 0) {
    memo->len = 0;
    return rc;
  }
  memo->len = length;
  // With lenMax 0 the contents are emptyText, which is already terminated. Otherwise the two bytes
  // allocated beyond lenMax take the zeros.
  if (memo->lenMax > 0) {
    memo->contents[length] = '\0';
    memo->contents[length + 1] = '\0';
  }
  return 0;
}

// Discards any unsaved change and reads afresh. The status is left alone: f4memoLen and f4memoPtr
// set it after success, so a failed read is tried again at the next access.
int f4memoRead(Field4* f) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, ext4::memo4file);
  Data4* d = f->data;
  if (d->c4->currentError < 0) return -1;
  F4memo* memo = f->memo;
  if (memo == nullptr) return 0;  // a plain field: its bytes are its value
  memo->isChanged = 0;
  // Without a current record there is no reference to follow, so the value is empty.
  if (d->recNum <= 0) {
    memo->len = 0;
    return 0;
  }
  if (d->c4->lockOnRead) {
    // The table layer locks the record and re-reads its memo references.
    assert(d->c4->validateMemoIds != nullptr);
    const int rc = d->c4->validateMemoIds(d);
    if (rc < 0) return rc;
  }
  return f4memoReadLow(f);
}

std::uint32_t f4memoLen(Field4* f) {
  if (f == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::f4memoLen);
    return 0;
  }
  if (f->memo == nullptr) return f->len;
  if (f->memo->status == memo4unread) {
    if (f4memoRead(f) != 0) return 0;
    f->memo->status = memo4inBuffer;
  }
  return f->memo->len;
}

const char* f4memoPtr(Field4* f) {
  if (f == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::f4memoPtr);
    return nullptr;
  }
  if (f->memo == nullptr) return f4ptr(f);
  if (f->memo->status == memo4unread) {
    if (f4memoRead(f) != 0) return nullptr;
    f->memo->status = memo4inBuffer;
  }
  return f->memo->contents;
}

// Sets the length ahead of filling the buffer. Growing past lenMax allocates anew without copying
// the old bytes, so the caller must supply the whole value; a shorter length keeps the buffer and
// its capacity.
int f4memoSetLen(Field4* f, std::uint32_t length) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, ext4::f4memoSetLen);
  F4memo* memo = f->memo;
  if (memo == nullptr) return error4raise(contextOf(f), e4parm, ext4::f4memoSetLen);
  if (length > memo->lenMax) {
    releaseBuffer(memo);
    auto* buffer = static_cast<char*>(u4allocErDefault(contextOf(f), static_cast<long>(length) + 2));
    if (buffer == nullptr) {
      // The old value is gone from memory, so the next access has to fetch it from the file.
      memo->status = memo4unread;
      return e4memory;
    }
    memo->contents = buffer;
    memo->lenMax = length;
  }
  memo->len = length;
  if (memo->lenMax > 0) {
    memo->contents[length] = '\0';
    memo->contents[length + 1] = '\0';
  }
  memo->status = memo4inBuffer;
  memo->isChanged = 1;
  f->data->recordChanged = 1;
  return 0;
}

int f4memoAssign(Field4* f, const char* bytes, std::uint32_t length) {
  if (f == nullptr || (bytes == nullptr && length > 0)) return error4raise(nullptr, e4parmNull, ext4::f4memoSetLen);
  Data4* d = f->data;
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  // Asks for a record lock only if the setting is on, files are opened shared and a record is
  // current; obj4::Field4::lockCheck applies the same conditions.
  if (c4->assignLockCheck && c4->openShareMode == share4denyNone && d->recNum > 0 && d4lockTest(d, d->recNum) != 1) {
    return error4raise(c4, e4lock, ext4::f4memoSetLen);
  }
  // Refused before f4memoSetLen can release the buffer, so the present value survives.
  if (length >= 4294967168u) return error4raise(c4, e4memory, ext4::memoTooLong);
  if (d->dataFile->compatibility == 30) f4setNull(f, 0);
  const int rc = f4memoSetLen(f, length);
  if (rc != 0) return rc;
  if (length > 0) std::memcpy(f->memo->contents, bytes, length);
  return 0;
}

}  // namespace tessaly
