#include "table/packimage4.h"

#include <cassert>
#include <cstring>

#include "context/code4.h"
#include "context/coding.h"
#include "context/error4.h"
#include "file/name4.h"
#include "platform/platform.h"
#include "table/data4.h"

namespace tessaly {
namespace {

constexpr char magic[8] = {'T', 'S', 'P', 'A', 'C', 'K', '1', '\0'};
constexpr std::size_t offHeaderLen = 8;
constexpr std::size_t offRecWidth = 12;
constexpr std::size_t offKept = 16;
constexpr std::size_t offChecksum = 20;
constexpr std::size_t offOriginal = 24;
constexpr std::size_t offStart = 32;
constexpr std::size_t offPayload = 40;
constexpr std::size_t offHeaderSum = 60;
constexpr std::size_t copyChunk = 8192;

void encodeHeader(const PackImage4* image, unsigned char* h) {
  std::memset(h, 0, packImage::headerSize);
  std::memcpy(h, magic, sizeof magic);
  store32le(h + offHeaderLen, image->headerLen);
  store32le(h + offRecWidth, image->recWidth);
  store32le(h + offKept, image->kept);
  store32le(h + offChecksum, image->checksum);
  store64le(h + offOriginal, image->originalLength);
  store64le(h + offStart, image->start);
  store64le(h + offPayload, image->payloadLength);
  store32le(h + offHeaderSum, packImage4checksumValue(packImage4checksum(packImage4checksumStart, h, offHeaderSum)));
}

// False when the bytes are not a committed image's header.
bool decodeHeader(const unsigned char* h, PackImage4* image) {
  if (std::memcmp(h, magic, sizeof magic) != 0) return false;
  if (load32le(h + offHeaderSum) != packImage4checksumValue(packImage4checksum(packImage4checksumStart, h, offHeaderSum))) {
    return false;
  }
  image->headerLen = load32le(h + offHeaderLen);
  image->recWidth = load32le(h + offRecWidth);
  image->kept = load32le(h + offKept);
  image->checksum = load32le(h + offChecksum);
  image->originalLength = load64le(h + offOriginal);
  image->start = load64le(h + offStart);
  image->payloadLength = load64le(h + offPayload);
  return true;
}

// Opens or creates the image file with the settings a pack needs,
// whatever the context's say: the image is private to this process.
int openImage(PackImage4* image, Data4file* d, bool create) {
  Code4* c4 = d->c4;
  char name[name4size];
  if (!packImage4name(name, sizeof name, d->file.name)) return error4raise(c4, e4name, 90058);
  const char savedCheck = c4->createCheckExisting;
  const int savedTemporary = c4->createAsTemporary;
  const int savedOpenReport = c4->openErrorReport;
  const int savedCreateReport = c4->createErrorReport;
  c4->createCheckExisting = 0;
  c4->createAsTemporary = 0;
  c4->openErrorReport = 1;
  c4->createErrorReport = 1;
  const int rc = create ? file4create(&image->file, c4, name, 1) : file4open(&image->file, c4, name, 1);
  c4->createCheckExisting = savedCheck;
  c4->createAsTemporary = savedTemporary;
  c4->openErrorReport = savedOpenReport;
  c4->createErrorReport = savedCreateReport;
  return rc < 0 ? rc : 0;
}

// Checks a committed image against the data file it is to be applied to:
// the same layout, a length the pack can have left, and a payload that is
// whole and unchanged.
bool imageFits(PackImage4* image, Data4file* d) {
  unsigned char head[dbf::headerSize];
  if (file4readAll(&d->file, 0, head, sizeof head) != 0) return false;
  if (load16le(head + dbf::offHeaderLen) != image->headerLen) return false;
  if (load16le(head + dbf::offRecordLen) != image->recWidth || image->recWidth == 0) return false;
  if (image->payloadLength == 0 || image->start < image->headerLen) return false;
  const std::uint64_t finalLength = image->start + image->payloadLength;
  if (finalLength != image->headerLen + std::uint64_t{image->kept} * image->recWidth + 1) return false;
  const std::uint64_t length = file4len(&d->file);
  if (length != image->originalLength && length != finalLength) return false;
  if (file4len(&image->file) != packImage::headerSize + image->payloadLength) return false;
  char chunk[copyChunk];
  std::uint64_t sum = packImage4checksumStart;
  for (std::uint64_t at = 0; at < image->payloadLength;) {
    const auto n = static_cast<std::uint32_t>(image->payloadLength - at < copyChunk ? image->payloadLength - at
                                                                                  : copyChunk);
    if (file4readAll(&image->file, packImage::headerSize + at, chunk, n) != 0) return false;
    sum = packImage4checksum(sum, chunk, n);
    at += n;
  }
  return packImage4checksumValue(sum) == image->checksum;
}

}  // namespace

std::uint64_t packImage4checksum(std::uint64_t state, const void* bytes, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  auto a = static_cast<std::uint32_t>(state);
  auto b = static_cast<std::uint32_t>(state >> 32);
  for (std::size_t i = 0; i < length; i++) {
    a += p[i];
    b += a;
  }
  return static_cast<std::uint64_t>(b) << 32 | a;
}

std::uint32_t packImage4checksumValue(std::uint64_t state) {
  return static_cast<std::uint32_t>(state) ^ static_cast<std::uint32_t>(state >> 32) * 0x9E3779B1u;
}

bool packImage4name(char* out, std::size_t size, const char* dataFileName) {
  static constexpr char suffix[] = "-pack";
  const std::size_t len = std::strlen(dataFileName);
  if (len + sizeof suffix > size) return false;
  std::memcpy(out, dataFileName, len);
  std::memcpy(out + len, suffix, sizeof suffix);
  return true;
}

int packImage4create(PackImage4* image, Data4file* d) {
  std::memset(static_cast<void*>(image), 0, sizeof *image);
  image->file.handle = os::invalidHandle;
  return openImage(image, d, true);
}

int packImage4commit(PackImage4* image) {
  assert(file4isOpen(&image->file));
  // The payload's writes have all been made (the sequential writer settled
  // them), so the header follows them into the system's cache. A process
  // that dies keeps that order; a flush to the disk would be needed only
  // against power loss, and would triple the pack's cost.
  unsigned char h[packImage::headerSize];
  encodeHeader(image, h);
  return file4write(&image->file, 0, h, sizeof h) < 0 ? -1 : 0;
}

int packImage4apply(PackImage4* image, Data4file* d, char* buffer, std::uint32_t bufferLen) {
  char small[copyChunk];
  if (buffer == nullptr || bufferLen < sizeof small) {
    buffer = small;
    bufferLen = sizeof small;
  }
  for (std::uint64_t at = 0; at < image->payloadLength;) {
    const auto n =
        static_cast<std::uint32_t>(image->payloadLength - at < bufferLen ? image->payloadLength - at : bufferLen);
    if (file4readAll(&image->file, packImage::headerSize + at, buffer, n) != 0) return -1;
    if (file4write(&d->file, image->start + at, buffer, n) != 0) return -1;
    at += n;
  }
  unsigned char count[4];
  store32le(count, image->kept);
  if (file4write(&d->file, dbf::offCount, count, sizeof count) != 0) return -1;
  // Every write above is made before the image goes (see packImage4commit).
  return file4lenSet(&d->file, image->start + image->payloadLength) != 0 ? -1 : 0;
}

void packImage4close(PackImage4* image, bool remove) {
  if (!file4isOpen(&image->file)) return;
  Code4* c4 = image->file.context;
  // Closing after a failure must not lose the failure's code.
  const int remembered = c4->currentError;
  c4->currentError = 0;
  if (remove) image->file.isTemporary = 1;  // deleted as it is closed
  file4close(&image->file);
  if (remembered != 0) c4->currentError = remembered;
}

int packImage4recover(Data4file* d, const char* asPassed) {
  Code4* c4 = d->c4;
  char name[name4size];
  if (!packImage4name(name, sizeof name, d->file.name) || !os::fileExists(name)) return 0;
  PackImage4 image;
  std::memset(static_cast<void*>(&image), 0, sizeof image);
  image.file.handle = os::invalidHandle;
  if (openImage(&image, d, false) < 0) return -1;
  unsigned char h[packImage::headerSize];
  const std::uint32_t n = file4read(&image.file, 0, h, sizeof h);
  if (c4->currentError < 0) {
    packImage4close(&image, false);
    return -1;
  }
  if (n < sizeof h || !decodeHeader(h, &image)) {
    // Never committed: the pack stopped before it changed the table.
    packImage4close(&image, true);
    return 0;
  }
  if (!imageFits(&image, d)) {
    // The table changed since, or the image is damaged: applying it could
    // only do harm, and dropping it could hide a half-finished pack.
    if (c4->currentError >= 0) error4raiseText(c4, e4data, 80137, asPassed, d->file.name, name);
    packImage4close(&image, false);
    return -1;
  }
  if (packImage4apply(&image, d, nullptr, 0) != 0) {
    packImage4close(&image, false);
    return -1;
  }
  packImage4close(&image, true);
  return c4->currentError < 0 ? -1 : 0;
}

}  // namespace tessaly
