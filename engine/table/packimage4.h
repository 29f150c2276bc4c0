// The pack image: the packed tail of a data file, written to a file image
// beside it ("<data file name>-pack", see file/image4.h) before any byte of
// the table changes, so that a pack cut short at any instant can be finished
// by the next open.
//
// The payload is the live records after the first dropped one, then the
// end-of-file byte 0x1A; it goes where the first dropped record was. The
// image's own words are the table's header length, its record length and
// the records the pack keeps. Applying it copies the payload, writes the
// record count and cuts the file.
#pragma once

#include <cstdint>

#include "file/image4.h"

namespace tessaly {

struct Data4file;

struct PackImage4 {
  Image4 image;
  std::uint32_t headerLen;
  std::uint32_t recWidth;
  std::uint32_t kept;
};

// Creates (or truncates) the image beside the data file; 0 or a negative
// code after a report.
int packImage4create(PackImage4* pack, Data4file* d);
// Writes the header once the payload's writes are made: from here on the
// pack is finished by the next open if this process dies.
int packImage4commit(PackImage4* pack);
// Copies the committed payload into the data file, writes the record count
// and cuts the file. `buffer` (may be null) speeds the copy.
int packImage4apply(PackImage4* pack, Data4file* d, char* buffer, std::uint32_t bufferLen);
// Closes the image; deletes it when `remove` is set.
void packImage4close(PackImage4* pack, bool remove);

// At the open of a data file held exclusively and writable, before its
// header is read: finishes a pack a committed image describes and deletes
// an image that was never committed. 0 when there was nothing to do or the
// pack was finished; a negative code after a report otherwise (the open
// then fails and the image stays for the next try).
int packImage4recover(Data4file* d, const char* asPassed);

}  // namespace tessaly
