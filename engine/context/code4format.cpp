// The context's index and memo file formats and extensions.
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"

namespace tessaly {

// A null context is reported through the process's hook and still yields a number, 204 instead of
// 200.
int code4indexFormat(Code4* c4) {
  if (c4 == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::code4init);
    return 204;
  }
  return 200;
}

const char* code4indexExtension(Code4* c4) {
  if (c4 == nullptr) return "CDX";
  // Four bytes include the terminating null and fill the field exactly; an extension already set
  // stays.
  if (c4->indexExtension[0] == '\0') std::memcpy(c4->indexExtension, "CDX", 4);
  return c4->indexExtension;
}

const char* code4memoExtension(Code4* c4) {
  if (c4 == nullptr) return "FPT";
  if (c4->memoExtension[0] == '\0') std::memcpy(c4->memoExtension, "FPT", 4);
  return c4->memoExtension;
}

}  // namespace tessaly
