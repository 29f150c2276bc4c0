#include "file/image4.h"

#include <cassert>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "context/code4.h"
#include "format/coding.h"
#include "context/error4.h"
#include "context/setting4.h"
#include "file/name4.h"
#include "platform/platform.h"

namespace tessaly {
namespace {

constexpr std::size_t offWords = 8;
constexpr std::size_t offChecksum = 20;
constexpr std::size_t offOriginal = 24;
constexpr std::size_t offStart = 32;
constexpr std::size_t offPayload = 40;
constexpr std::size_t offHeaderSum = 60;
constexpr std::size_t copyChunk = 8192;

void encodeHeader(const Image4* image, unsigned char* h) {
  std::memset(h, 0, image4::headerSize);
  std::memcpy(h, image->magic, image4::magicLen);
  for (std::size_t k = 0; k < 3; k++) store32le(h + offWords + 4 * k, image->words[k]);
  store32le(h + offChecksum, image->checksum);
  store64le(h + offOriginal, image->originalLength);
  store64le(h + offStart, image->start);
  store64le(h + offPayload, image->payloadLength);
  store32le(h + offHeaderSum, image4checksumValue(image4checksum(image4checksumStart, h, offHeaderSum)));
}

// The sum of earlier builds: FNV-1a over the bytes.
std::uint32_t fnvSum(std::uint32_t sum, const void* bytes, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < length; i++) sum = (sum ^ p[i]) * 16777619u;
  return sum;
}
constexpr std::uint32_t fnvStart = 2166136261u;

// False when the bytes are not a committed image's header of `magic`. An
// image committed by an earlier build (FNV-1a sums) may have been cut short
// while it was copied into place: it is still recognised and finished.
bool decodeHeader(const unsigned char* h, const char* const* magics, int count, Image4* image) {
  int kind = 0;
  while (kind < count && std::memcmp(h, magics[kind], image4::magicLen) != 0) kind++;
  if (kind == count) return false;
  std::memcpy(image->magic, magics[kind], image4::magicLen);
  const std::uint32_t stored = load32le(h + offHeaderSum);
  if (stored == image4checksumValue(image4checksum(image4checksumStart, h, offHeaderSum))) {
    image->fnvSums = false;
  } else if (stored == fnvSum(fnvStart, h, offHeaderSum)) {
    image->fnvSums = true;
  } else {
    return false;
  }
  for (std::size_t k = 0; k < 3; k++) image->words[k] = load32le(h + offWords + 4 * k);
  image->checksum = load32le(h + offChecksum);
  image->originalLength = load64le(h + offOriginal);
  image->start = load64le(h + offStart);
  image->payloadLength = load64le(h + offPayload);
  return true;
}

void reset(Image4* image, const char* magic) {
  std::memset(static_cast<void*>(image), 0, sizeof *image);
  image->file.handle = os::invalidHandle;
  std::memcpy(image->magic, magic, image4::magicLen);
  image->sumState = image4checksumStart;
}

// Opens or creates the image file beside `target`, in the directory that
// really holds it: created exclusively, never through a link; opened only
// when it is a regular file of the target's owner or ours. `name` is the
// image's path, its last part its name in that directory.
int openImage(Image4* image, Code4* c4, File4* target, const char* name, bool create) {
  const char* slash = std::strrchr(name, '/');
  const char* base = slash == nullptr ? name : slash + 1;
  const int rc = create ? file4createIn(&image->file, c4, target, base, name)
                        : file4openIn(&image->file, c4, target, base, name);
  if (rc < 0) return rc;
  // The image's delete and its directory's syncs go through the same
  // directory.
  image->file.directory = os::directoryDuplicate(target->directory);
  if (image->file.directory == nullptr) {
    file4close(&image->file);
    return error4raiseText(c4, e4open, ext4::sideFileOpen, name, os::lastFailText());
  }
  return 0;
}

// The image's path beside `target`, with the failure reported: 0, or a
// negative code.
int imagePath(char* name, std::size_t size, Code4* c4, const File4* target, const char* suffix, bool create) {
  if (!image4name(name, size, target, suffix)) return error4raise(c4, e4name, ext4::file4create);
  if (target->directory != nullptr) return 0;
  return error4raiseText(c4, create ? e4create : e4open, create ? ext4::file4create : ext4::sideFileOpen, name,
                         "the directory that holds the file cannot be found");
}

std::uint32_t chunkOf(std::uint64_t left, std::uint32_t bufferLen) {
  return static_cast<std::uint32_t>(left < bufferLen ? left : bufferLen);
}

}  // namespace

std::uint64_t image4checksum(std::uint64_t state, const void* bytes, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  auto a = static_cast<std::uint32_t>(state);
  auto b = static_cast<std::uint32_t>(state >> 32);
#if defined(__SSE2__)
  // Sixteen bytes at a time. Over n bytes, a grows by their sum and b by
  // n * a plus each byte times (n - its position): for the byte at j of
  // block k of N, 16 * (N - 1 - k) + (16 - j). The first part is 16 times
  // the sum of the block sums before each block, the second a weighted sum
  // within the block. Every lane wraps modulo 2^32 (or 2^64, cut to 32
  // bits), as the byte-at-a-time loop below does.
  if (length >= 16) {
    const std::size_t blocks = length / 16;
    const __m128i zero = _mm_setzero_si128();
    const __m128i weightsLow = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weightsHigh = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i sums = zero;      // two lanes of byte sums
    __m128i before = zero;    // two lanes: the sums before each block, added up
    __m128i weighted = zero;  // four lanes of weighted bytes
    for (std::size_t k = 0; k < blocks; k++) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      before = _mm_add_epi64(before, sums);
      sums = _mm_add_epi64(sums, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weightsLow));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weightsHigh));
    }
    std::uint64_t sum[2];
    std::uint64_t prior[2];
    std::uint32_t weight[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sum), sums);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(prior), before);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(weight), weighted);
    const std::size_t n = blocks * 16;
    b += static_cast<std::uint32_t>(n) * a + 16u * static_cast<std::uint32_t>(prior[0] + prior[1]) +
         (weight[0] + weight[1] + weight[2] + weight[3]);
    a += static_cast<std::uint32_t>(sum[0] + sum[1]);
    p += n;
    length -= n;
  }
#endif
  for (std::size_t i = 0; i < length; i++) {
    a += p[i];
    b += a;
  }
  return static_cast<std::uint64_t>(b) << 32 | a;
}

std::uint32_t image4checksumValue(std::uint64_t state) {
  return static_cast<std::uint32_t>(state) ^ static_cast<std::uint32_t>(state >> 32) * 0x9E3779B1u;
}

bool image4name(char* out, std::size_t size, const File4* target, const char* suffix) {
  // Beside the file itself, named after its own name there in upper case
  // (the names earlier builds gave), whatever name it was opened under.
  const char* path = target->realName != nullptr ? target->realName : target->name;
  const char* slash = std::strrchr(path, '/');
  const std::size_t dirLen = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
  const std::size_t len = std::strlen(path);
  const std::size_t suffixLen = std::strlen(suffix);
  if (len + suffixLen + 1 > size) return false;
  std::memcpy(out, path, len);
  for (std::size_t k = dirLen; k < len; k++) out[k] = static_cast<char>(os::upper(static_cast<unsigned char>(out[k])));
  std::memcpy(out + len, suffix, suffixLen + 1);
  return true;
}

int image4create(Image4* image, Code4* c4, File4* target, const char* suffix, const char* magic) {
  reset(image, magic);
  char name[name4size];
  if (imagePath(name, sizeof name, c4, target, suffix, true) < 0) return -1;
  return openImage(image, c4, target, name, true);
}

int image4open(Image4* image, Code4* c4, File4* target, const char* suffix, const char* magic) {
  reset(image, magic);
  char name[name4size];
  if (imagePath(name, sizeof name, c4, target, suffix, false) < 0) return -1;
  // Found under its name in any case, as the files of the table are.
  char* base = std::strrchr(name, '/');
  base = base == nullptr ? name : base + 1;
  char found[name4size];
  if (!os::fileFindIn(target->directory, base, found, sizeof name - static_cast<std::size_t>(base - name))) return 1;
  std::memcpy(base, found, std::strlen(found) + 1);
  return openImage(image, c4, target, name, false) < 0 ? -1 : 0;
}

int image4commit(Image4* image) {
  assert(file4isOpen(&image->file));
  // The payload's writes have all been made, so the header follows them
  // into the system's cache: a process that dies keeps that order. Against
  // a power cut the payload is synced before the header is written, and the
  // header and the image's directory entry before the target is touched.
  // With syncing off the syncs do nothing.
  Code4* c4 = image->file.context;
  if (file4sync(&image->file) < 0 || image4writeHeader(image) < 0) return -1;
  if (file4sync(&image->file) < 0) return -1;
  if (image->entryDurable) return 0;
  if (file4syncDirectory(c4, &image->file) < 0) return -1;
  image->entryDurable = true;
  return 0;
}

int image4writeHeader(Image4* image) {
  assert(file4isOpen(&image->file));
  unsigned char h[image4::headerSize];
  encodeHeader(image, h);
  if (file4write(&image->file, 0, h, sizeof h) < 0) return -1;
  image->committed = true;
  return 0;
}

int image4sum(Image4* image, std::uint32_t* sum, char* buffer, std::uint32_t bufferLen) {
  char small[copyChunk];
  if (buffer == nullptr || bufferLen < sizeof small) {
    buffer = small;
    bufferLen = sizeof small;
  }
  std::uint64_t s = image4checksumStart;
  std::uint32_t fnv = fnvStart;
  for (std::uint64_t at = 0; at < image->payloadLength;) {
    const std::uint32_t n = chunkOf(image->payloadLength - at, bufferLen);
    if (file4readAll(&image->file, image4::headerSize + at, buffer, n) != 0) return -1;
    if (image->fnvSums) {
      fnv = fnvSum(fnv, buffer, n);
    } else {
      s = image4checksum(s, buffer, n);
    }
    at += n;
  }
  *sum = image->fnvSums ? fnv : image4checksumValue(s);
  return 0;
}

bool image4whole(Image4* image) {
  if (file4len(&image->file) != image4::headerSize + image->payloadLength) return false;
  std::uint32_t sum = 0;
  return image4sum(image, &sum, nullptr, 0) == 0 && sum == image->checksum;
}

int image4finish(File4* target) {
  // The target's new bytes and length are on the disk before the image that
  // could bring them back is deleted.
  return file4sync(target);
}

int image4copy(Image4* image, File4* target, char* buffer, std::uint32_t bufferLen) {
  char small[copyChunk];
  if (buffer == nullptr || bufferLen < sizeof small) {
    buffer = small;
    bufferLen = sizeof small;
  }
  for (std::uint64_t at = 0; at < image->payloadLength;) {
    const std::uint32_t n = chunkOf(image->payloadLength - at, bufferLen);
    if (file4readAll(&image->file, image4::headerSize + at, buffer, n) != 0) return -1;
    if (file4write(target, image->start + at, buffer, n) != 0) return -1;
    at += n;
  }
  return 0;
}

void image4close(Image4* image, bool remove) {
  if (!file4isOpen(&image->file)) return;
  Code4* c4 = image->file.context;
  // Closing after a failure must not lose the failure's code.
  const int remembered = c4->currentError;
  c4->currentError = 0;
  if (remove && image->committed) {
    const unsigned char wiped[image4::magicLen] = {};
    file4write(&image->file, 0, wiped, sizeof wiped);
  }
  if (remove) image->file.isTemporary = 1;  // deleted as it is closed, unsynced
  // A committed image's delete is made durable before anything else changes
  // its target: one that came back after a power cut would be applied over
  // the later changes. One never committed is deleted by the next open
  // anyway. The sync goes to the directory that held the image.
  os::Directory* directory = nullptr;
  char name[name4size] = "";
  if (remove && image->committed && c4->syncToDisk) {
    if (std::strlen(image->file.name) < sizeof name) std::strcpy(name, image->file.name);
    directory = os::directoryDuplicate(image->file.directory);
    if (directory == nullptr) error4raiseText(c4, e4write, ext4::file4sync, name, "directory");
  }
  file4close(&image->file);
  if (directory != nullptr && c4->currentError >= 0 && !os::directorySyncOpen(directory)) {
    error4raiseText(c4, e4write, ext4::file4sync, name, "directory");
  }
  os::directoryClose(directory);
  if (remembered != 0) c4->currentError = remembered;
}

int image4find(Image4* image, Code4* c4, File4* target, const char* suffix, const char* magic) {
  return image4findAny(image, c4, target, suffix, &magic, 1);
}

int image4findAny(Image4* image, Code4* c4, File4* target, const char* suffix, const char* const* magics,
                  int count) {
  assert(count > 0);
  const int opened = image4open(image, c4, target, suffix, magics[0]);
  if (opened != 0) return opened < 0 ? -1 : 0;
  unsigned char h[image4::headerSize];
  const std::uint32_t n = file4read(&image->file, 0, h, sizeof h);
  if (c4->currentError < 0) {
    image4close(image, false);
    return -1;
  }
  if (n < sizeof h || !decodeHeader(h, magics, count, image)) {
    // Never committed: the change stopped before it touched the file.
    image4close(image, true);
    return 0;
  }
  image->committed = true;
  return 1;
}

int image4recover(Image4* image, Code4* c4, File4* target, const char* suffix, const char* magic,
                  const Image4owner& owner) {
  return image4recoverAny(image, c4, target, suffix, &magic, 1, owner);
}

int image4recoverAny(Image4* image, Code4* c4, File4* target, const char* suffix, const char* const* magics,
                     int count, const Image4owner& owner) {
  assert(owner.fits != nullptr && owner.apply != nullptr && owner.refuse != nullptr);
  const int found = image4findAny(image, c4, target, suffix, magics, count);
  if (found <= 0) return found;
  if (!owner.fits(owner.self, image)) {
    // The file changed since, or the image is damaged: applying it could
    // only do harm, and dropping it could hide a half-finished change.
    if (c4->currentError >= 0) {
      char name[name4size];
      image4name(name, sizeof name, target, suffix);
      owner.refuse(owner.self, name);
    }
    image4close(image, false);
    return -1;
  }
  if (owner.apply(owner.self, image) != 0) {
    image4close(image, false);
    return -1;
  }
  image4close(image, true);
  return c4->currentError < 0 ? -1 : 0;
}

}  // namespace tessaly
