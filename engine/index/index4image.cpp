#include "index/index4image.h"

#include <algorithm>
#include <cstring>

#include "format/coding.h"
#include "context/error4.h"
#include "format/cdx4format.h"
#include "index/index4.h"

namespace tessaly {
namespace {

constexpr char magic[image4::magicLen] = {'T', 'S', 'I', 'N', 'D', 'X', '1', '\0'};
constexpr char suffix[] = "-reindex";
constexpr std::uint32_t guardAt = cdx::hKeyLen;  // key length, type code, signature

// Bytes 12 to 15 of the index file; false when they cannot be read.
bool guardOf(Index4file* i, std::uint32_t* guard) {
  unsigned char b[4];
  if (file4readAll(&i->file, guardAt, b, sizeof b) != 0) return false;
  *guard = load32le(b);
  return true;
}

// Whether a committed image belongs to the index as it is now.
bool imageFits(Image4* image, Index4file* i) {
  if (image->start != 0 || image->payloadLength < cdx::headerSize) return false;
  std::uint32_t guard = 0;
  if (!guardOf(i, &guard) || guard != image->words[0]) return false;
  // The copy only ever moves the length from the old one towards the new.
  const std::uint64_t length = file4len(&i->file);
  const std::uint64_t low = std::min(image->originalLength, image->payloadLength);
  const std::uint64_t high = std::max(image->originalLength, image->payloadLength);
  if (length < low || length > high) return false;
  return image4whole(image);
}

}  // namespace

int index4imageCreate(Image4* image, Index4file* i) {
  const int rc = image4create(image, i->c4, &i->file, suffix, magic);
  if (rc < 0) return rc;
  const std::uint64_t length = file4len(&i->file);
  if (lengthIsFailed(length) || !guardOf(i, &image->words[0])) return -1;
  image->originalLength = length;
  image->start = 0;
  return 0;
}

int index4imageCommit(Image4* image, char* buffer, std::uint32_t bufferLen) {
  // The nodes, headers and corrected links went in at their own places, so
  // the checksum is taken from what the image holds.
  if (image4sum(image, &image->checksum, buffer, bufferLen) < 0) return -1;
  return image4commit(image);
}

int index4imageApply(Image4* image, Index4file* i, char* buffer, std::uint32_t bufferLen) {
  if (image4copy(image, &i->file, buffer, bufferLen) != 0) return -1;
  // Every write above is made, and synced, before the image goes (see
  // image4commit).
  if (file4lenSet(&i->file, image->payloadLength) != 0) return -1;
  return image4finish(&i->file);
}

int index4imageRecover(Index4file* i) {
  const Image4owner owner{
      i,
      [](void* self, Image4* image) { return imageFits(image, static_cast<Index4file*>(self)); },
      [](void* self, Image4* image) { return index4imageApply(image, static_cast<Index4file*>(self), nullptr, 0); },
      [](void* self, const char* imageName) {
        auto* index = static_cast<Index4file*>(self);
        error4raiseText(index->c4, e4index, ext4::tagHeaderPlace, index->file.name, imageName,
                        "rebuild image does not fit");
      }};
  Image4 image;
  return image4recover(&image, i->c4, &i->file, suffix, magic, owner);
}

}  // namespace tessaly
