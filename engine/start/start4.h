// Starting and tearing down an engine context. The start makes every
// layer's state (the log's, the workers', the defaults of the settings) and
// wires the table layer's hooks into the context; the teardown closes what
// is still open and lets go of it all.
#pragma once

#include <cstddef>

namespace tessaly {

struct Code4;

int code4init(Code4* c4, void* reserved, int versionId, std::size_t structSize, int noWorkers);
// Returns the context's final error code.
int code4initUndo(Code4* c4);

// Tests and debuggers may ask how many contexts are initialised.
int code4contextCount();

}  // namespace tessaly
