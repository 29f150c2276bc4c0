// The memo file's lock: one byte, always waited for, held until released.
#include "context/code4.h"
#include "context/setting4.h"
#include "file/lock4.h"
#include "memo/memo4.h"

namespace tessaly {

int memo4lock(Memo4file* m) {
  if (m->memoLocked) return 0;
  if (!memo4fileIsOpen(m)) return -1;
  // A file nobody else may open needs no lock, and none is recorded.
  if (m->file.shareMode != share4denyNone) return 0;
  Code4* c4 = m->file.context;
  int rc = 0;
  {
    const Setting4<int> waitForIt(c4->lockTries, -1);  // a memo lock always waits
    const LockRange r = lock4memo(c4->lockOffsetBase);
    rc = file4lock(&m->file, r.position, r.length);
  }
  if (rc == 0) m->memoLocked = 1;
  file4refresh(&m->file);
  return rc;
}

int memo4unlock(Memo4file* m) {
  if (!m->memoLocked) return 0;
  const LockRange r = lock4memo(m->file.context->lockOffsetBase);
  const int rc = file4unlock(&m->file, r.position, r.length);
  if (rc == 0) m->memoLocked = 0;
  return rc;
}

}  // namespace tessaly
