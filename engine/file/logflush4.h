// The one call the file layer makes into the log, which sits above it: before
// data is written back, the log's own pending writes go first.
#pragma once

namespace tessaly {

struct Code4;

void log4flushBeforeData(Code4* c4);

}  // namespace tessaly
