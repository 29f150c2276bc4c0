// File images: the new content of a stretch of a file, written to a file
// beside it ("<file name><suffix>") before any byte of that file changes, so
// that a change cut short at any instant can be finished by the next open.
//
// The owner writes the payload, then the image's header (the commit point);
// only then does it copy the payload into place, cut the file and delete the
// image. Each step's writes are made before the next begins, so a process
// that dies at any instant leaves one of two states: an image without a
// valid header was never committed (the file is untouched; the image is
// deleted), a committed one is applied again (the copy is idempotent) and
// then deleted.
//
// Against a power cut (which keeps an arbitrary part of what was not
// synced) each step is synced before the next begins, unless the context's
// syncToDisk is off: the payload before the header is written; the header
// and the directory before the file is touched; the file, after the copy
// and the cut, before the image is deleted; the directory after the
// delete. An image on the disk is then either never committed, or
// committed with its whole payload. (The journal, file/journal4.h, writes
// its header first and commits its payload in batches of its own.)
//
// The image (integers little-endian):
//   0   8  magic, which names the owner ("TSPACK1\0", "TSINDX1\0")
//   8   12 three words of the owner's own (the pack: header length, record
//          length, records kept)
//   20  4  checksum of the payload (image4checksumValue; FNV-1a in images
//          of earlier builds, which are still finished)
//   24  8  length of the file before the change
//   32  8  position in the file where the payload goes
//   40  8  payload length; the file ends with the payload
//   48  12 zero
//   60  4  checksum of bytes 0 to 59
//   64     the payload
#pragma once

#include <cstddef>
#include <cstdint>

#include "file/file4.h"

namespace tessaly {

struct Code4;

namespace image4 {
constexpr std::size_t headerSize = 64;
constexpr std::size_t magicLen = 8;
}  // namespace image4

struct Image4 {
  File4 file;
  char magic[image4::magicLen];
  std::uint32_t words[3];        // the owner's
  std::uint32_t checksum;        // of the payload, as the header keeps it
  std::uint64_t sumState;        // running checksum while the payload is written
  std::uint64_t originalLength;
  std::uint64_t start;
  std::uint64_t payloadLength;
  bool committed;                // its header is written
  bool entryDurable;             // its directory entry is synced (by its first commit)
  bool fnvSums;                  // its sums are FNV-1a, as builds before the Fletcher sum wrote them
};

// Running checksum, the same however the bytes are split: a Fletcher sum
// (a byte sum from 1 and the sum of those sums, each modulo 2^32), which
// takes an add per byte where a multiply chain would take several cycles.
std::uint64_t image4checksum(std::uint64_t state, const void* bytes, std::size_t length);
constexpr std::uint64_t image4checksumStart = 1;
// The 32 bits a header keeps of a running checksum.
std::uint32_t image4checksumValue(std::uint64_t state);

// The image's path for a file: in the directory that really holds the file
// (its links resolved at its open), the file's own name there in upper case
// followed by `suffix`. False when it does not fit.
bool image4name(char* out, std::size_t size, const File4* target, const char* suffix);

// Images live beside their target, a file opened for writing: whoever may
// write that directory may plant links or files under an image's name, so
// an image is created exclusively and never through a link (an entry left
// under its name is removed first), and an image found there is opened only
// when it is a regular file with one link that belongs to the target's
// owner or to the user running the engine; anything else is refused with
// its reason and left alone.
//
// Creates the image beside `target`; 0 or a negative code after a report.
int image4create(Image4* image, Code4* c4, File4* target, const char* suffix, const char* magic);
// Opens the existing image beside the file (its name in any case) as it
// stands, reading nothing: for an owner that keeps a layout of its own in
// it. 0, 1 when there is none, or a negative code after a report.
int image4open(Image4* image, Code4* c4, File4* target, const char* suffix, const char* magic);
// Writes the header once the payload's writes are made: from here on the
// change is finished by the next open if this process dies. Syncs the
// payload first, then the header and (at its first commit) the image's
// directory. An image may be committed again with a longer payload.
int image4commit(Image4* image);
// Writes the header as the image holds it, unsynced: for an owner whose
// payload follows its header and commits itself (file/journal4.h), which
// syncs the header with what follows it. From here on the image counts as
// committed.
int image4writeHeader(Image4* image);
// Reads the payload back and puts its checksum in `sum`; 0, or a negative
// code after a report.
int image4sum(Image4* image, std::uint32_t* sum, char* buffer, std::uint32_t bufferLen);
// Whether the image file is as long as its header says and its payload
// matches the checksum.
bool image4whole(Image4* image);
// Copies the committed payload to its place in `target` (without cutting
// it). `buffer` (may be null) speeds the copy.
int image4copy(Image4* image, File4* target, char* buffer, std::uint32_t bufferLen);
// After the copy and the cut: syncs the target, so that the image may go.
int image4finish(File4* target);
// Closes the image; deletes it when `remove` is set, once its header is
// wiped, so that an image that outlives a failed delete is never applied
// over later changes, and then syncs the directory of a committed one. A
// failure standing in the context stays.
void image4close(Image4* image, bool remove);

// Looks for an image of `magic` beside the target, at an open that holds the
// file exclusively and writable: 0 none (an image never committed is
// deleted), 1 a committed image, now open in `image` with its header read,
// or a negative code after a report.
int image4find(Image4* image, Code4* c4, File4* target, const char* suffix, const char* magic);
// The same for an owner whose images have one of `count` magics (kinds of
// several builds): image->magic tells which one was found.
int image4findAny(Image4* image, Code4* c4, File4* target, const char* suffix, const char* const* magics,
                  int count);

// What recovery asks of the owner of a kind of image.
struct Image4owner {
  void* self;
  // Whether a committed image belongs to the file as it is now.
  bool (*fits)(void* self, Image4* image);
  // Applies it: the payload and whatever else the owner keeps; 0 or a
  // negative code.
  int (*apply)(void* self, Image4* image);
  // Reports an image that does not fit; `imageName` names it.
  void (*refuse)(void* self, const char* imageName);
};

// At an open that holds the file exclusively and writable, before any of
// it is read: finds an image of `magic` (in `image`), applies and deletes a
// committed one that fits, and deletes one never committed. One that does
// not fit is reported through the owner and stays for the next try. 0 when
// there was nothing to do or the change was finished; a negative code after
// a report otherwise (the open then fails).
int image4recover(Image4* image, Code4* c4, File4* target, const char* suffix, const char* magic,
                  const Image4owner& owner);
// The same for an image of any of `count` magics (see image4findAny).
int image4recoverAny(Image4* image, Code4* c4, File4* target, const char* suffix, const char* const* magics,
                     int count, const Image4owner& owner);

}  // namespace tessaly
