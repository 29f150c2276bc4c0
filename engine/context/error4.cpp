#include "context/error4.h"

#include "context/code4.h"

namespace tessaly {

int error4raiseText(Code4* c4, int code, long extendedCode, const char* desc1, const char* desc2,
                    const char* desc3) {
  if (c4 != nullptr) {
    c4->currentError = code;
    c4->currentErrorExt = static_cast<int>(extendedCode);
  }
  e4hook(c4, code, extendedCode, desc1, desc2, desc3);
  return code;
}

int error4raise(Code4* c4, int code, long extendedCode) {
  return error4raiseText(c4, code, extendedCode, nullptr, nullptr, nullptr);
}

int error4set(Code4* c4, int code) {
  if (c4 == nullptr) return 0;
  int previous = c4->currentError;
  c4->currentError = code;
  return previous;
}

int error4code(const Code4* c4) { return c4 == nullptr ? e4parmNull : c4->currentError; }

}  // namespace tessaly
