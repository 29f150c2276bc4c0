#include "table/packimage4.h"

#include <cstring>

#include "format/coding.h"
#include "context/error4.h"
#include "record/data4.h"
#include "table/table4.h"

namespace tessaly {
namespace {

constexpr char magic[image4::magicLen] = {'T', 'S', 'P', 'A', 'C', 'K', '1', '\0'};
constexpr char suffix[] = "-pack";

// Checks a committed image against the data file it is to be applied to:
// the same layout, a length the pack can have left, and a payload that is
// whole and unchanged.
bool imageFits(PackImage4* pack, Data4file* d) {
  const Image4& image = pack->image;
  unsigned char head[dbf::headerSize];
  if (file4readAll(&d->file, 0, head, sizeof head) != 0) return false;
  if (load16le(head + dbf::offHeaderLen) != pack->headerLen) return false;
  if (load16le(head + dbf::offRecordLen) != pack->recWidth || pack->recWidth == 0) return false;
  if (image.payloadLength == 0 || image.start < pack->headerLen) return false;
  // The payload ends the packed table, which a pack never makes longer
  // than it was: anything else would write past the table's end.
  const std::uint64_t finalLength = pack->headerLen + std::uint64_t{pack->kept} * pack->recWidth + 1;
  if (image.payloadLength > finalLength || image.start != finalLength - image.payloadLength ||
      finalLength > image.originalLength) {
    return false;
  }
  const std::uint64_t length = file4len(&d->file);
  if (length != image.originalLength && length != finalLength) return false;
  return image4whole(&pack->image);
}

// Copies the committed payload into the data file, writes the record count
// and cuts the file.
int applyImage(PackImage4* pack, Data4file* d) {
  Image4* image = &pack->image;
  if (image4copy(image, &d->file, nullptr, 0) != 0) return -1;
  unsigned char count[4];
  store32le(count, pack->kept);
  if (file4write(&d->file, dbf::offCount, count, sizeof count) != 0) return -1;
  // Every write above is made, and synced, before the image goes (see
  // image4commit).
  if (file4lenSet(&d->file, image->start + image->payloadLength) != 0) return -1;
  return image4finish(&d->file);
}

}  // namespace

int packImage4recover(Data4file* d, const char* asPassed) {
  struct Recovery {
    PackImage4 pack;
    Data4file* d;
    const char* asPassed;
  } r{};
  r.d = d;
  r.asPassed = asPassed;
  const Image4owner owner{
      &r,
      [](void* self, Image4* image) {
        auto* rec = static_cast<Recovery*>(self);
        rec->pack.headerLen = image->words[0];
        rec->pack.recWidth = image->words[1];
        rec->pack.kept = image->words[2];
        return imageFits(&rec->pack, rec->d);
      },
      [](void* self, Image4*) {
        auto* rec = static_cast<Recovery*>(self);
        return applyImage(&rec->pack, rec->d);
      },
      [](void* self, const char* imageName) {
        auto* rec = static_cast<Recovery*>(self);
        error4raiseText(rec->d->c4, e4data, ext4::dataHeader, rec->asPassed, rec->d->file.name, imageName);
      }};
  return image4recover(&r.pack.image, d->c4, &d->file, suffix, magic, owner);
}

}  // namespace tessaly
