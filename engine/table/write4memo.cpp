// Memo values written with their record, and a record's memo references
// re-read under its lock before a memo value is read or written.
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "memo/memo4.h"
#include "table/table4.h"

namespace tessaly {

// Writes a field's memo contents to the memo file and, if the value lands in a different block,
// puts the new block number in the record buffer.
int f4memoWrite(Field4* f) {
  Data4* d = f->data;
  // Must run before f4memoBlock, because it may replace the reference in the record buffer that
  // the block number is taken from.
  const int rc = d4validateMemoIds(d);
  if (rc < 0) return rc;
  F4memo* memo = f->memo;
  long block = f4memoBlock(f, d->record);
  const long before = block;
  if (memo->len > 0 && !memo4fileIsOpen(&d->dataFile->memoFile)) {
    return error4raiseText(d->c4, e4memoCorrupt, ext4::f4memoSetLen, d->dataFile->file.name);
  }
  const int wrote = memo4fileWrite(&d->dataFile->memoFile, &block, memo->contents, memo->len, 0, memo->len, 1);
  if (wrote != 0) return wrote;
  if (block != before) f4memoSetBlock(f, d->record, block);
  memo->isChanged = 0;
  return 0;
}

int f4memoFlush(Field4* f) {
  if (f == nullptr || f->memo == nullptr) return 0;
  if (!f->memo->isChanged) return 0;
  return f4memoWrite(f);
}

int d4validateMemoIds(Data4* d) {
  if (d->memoValidated) return 0;
  if (d->recNum <= 0) return 0;
  int rc = d4lock(d, d->recNum, 1);
  if (rc != 0) return rc;
  rc = d4readRecord(d, d->recNum, d->recordOld);
  // A positive result is returned as 0 but leaves memoValidated unset, so the next call locks and
  // reads again.
  if (rc != 0) return rc < 0 ? rc : 0;
  if (!d->recordChanged) {
    for (int i = 0; i < d->nFieldsMemo; i++) {
      Field4* f = d->memoFields[i].field;
      // A memo marked changed keeps the reference already in the buffer.
      if (d->memoFields[i].isChanged) continue;
      std::memcpy(d->record + f->offset, d->recordOld + f->offset, f->len);
    }
  }
  d->memoValidated = 1;
  return 0;
}

}  // namespace tessaly
