// The reindex image: the whole new content of an index file, written by the
// rebuild to a file image beside it ("<index file name>-reindex", see
// file/image4.h) before any byte of the index changes, so that a rebuild cut
// short at any instant leaves either the old index or the new one.
//
// The payload starts at offset 0 and the index file ends with it. The
// image's first word is bytes 12 to 15 of the index's first header (key
// length, type code, signature), which a rebuild keeps: an index that no
// longer has them, or a length the copy cannot have left, was changed by
// someone else since, and the image is refused.
#pragma once

#include <cstdint>

#include "file/image4.h"

namespace tessaly {

struct Index4file;

// Creates (or truncates) the image beside the index file; 0 or a negative
// code after a report.
int index4imageCreate(Image4* image, Index4file* i);
// Once the payload is written: its checksum, then the header (the commit
// point). `buffer` (may be null) speeds the read back.
int index4imageCommit(Image4* image, char* buffer, std::uint32_t bufferLen);
// Copies the committed payload over the index file and cuts the file to
// it; the file stays the same file (owner, permissions, links).
int index4imageApply(Image4* image, Index4file* i, char* buffer, std::uint32_t bufferLen);

// At the open of an index file held exclusively and writable, before any
// of it is read: finishes a rebuild a committed image describes and deletes
// an image that was never committed. 0 when there was nothing to do or the
// rebuild was finished; a negative code after a report otherwise (the open
// then fails and the image stays for the next try).
int index4imageRecover(Index4file* i);

}  // namespace tessaly
