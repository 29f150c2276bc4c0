// The pack image of earlier builds: the packed tail of a data file, written
// to a file image beside it ("<data file name>-pack", see file/image4.h)
// before any byte of the table changed. Packs now go in place under a log
// of the same name (table/packlog4.h); an image such a build left behind
// after a crash is still finished by the next open.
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

// At the open of a data file held exclusively and writable, before its
// header is read: finishes a pack a committed image describes and deletes
// an image that was never committed. 0 when there was nothing to do or the
// pack was finished; a negative code after a report otherwise (the open
// then fails and the image stays for the next try).
int packImage4recover(Data4file* d, const char* asPassed);

}  // namespace tessaly
