// The one call the file layer makes into the log, which sits above it: before
// data is written back, the log's own pending writes go first. The context's
// start sets the hook, so that the file layer needs nothing of the log.
#pragma once

#include "context/code4.h"

namespace tessaly {

inline void log4flushBeforeData(Code4* c4) {
  if (c4 != nullptr && c4->logFlushFirst != nullptr) c4->logFlushFirst(c4);
}

}  // namespace tessaly
