/*
 * Stores a failure's code in its context, if there is one, and hands the report to a single hook,
 * the context's own before the process's.
 */
#include "context/error4.h"

#include <atomic>

#include "context/code4.h"

namespace tessaly {
namespace {

// The process's hook: read on any thread that reports.
std::atomic<Error4hook> processHook{nullptr};

}  // namespace

int error4raiseText(Code4* c4, int code, long extendedCode, const char* desc1, const char* desc2,
                    const char* desc3) {
  if (c4 != nullptr) {
    c4->currentError = code;
    c4->currentErrorExt = static_cast<int>(extendedCode);
  }
  // The acquire load pairs with the exchange in error4hookSet, so a reporting thread sees whatever
  // was written before the hook was registered.
  const Error4hook hook = c4 != nullptr && c4->errorHook != nullptr ? c4->errorHook
                                                                     : processHook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(c4, code, extendedCode, desc1, desc2, desc3);
  return code;
}

void code4errorHook(Code4* c4, Error4hook hook) {
  if (c4 == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::code4init);
    return;
  }
  c4->errorHook = hook;
}

Error4hook error4hookSet(Error4hook hook) { return processHook.exchange(hook, std::memory_order_acq_rel); }

int error4raise(Code4* c4, int code, long extendedCode) {
  return error4raiseText(c4, code, extendedCode, nullptr, nullptr, nullptr);
}

// Changes the code without calling a hook and returns the old one, so a caller can put it back;
// null gives 0, whereas error4code gives e4parmNull.
int error4set(Code4* c4, int code) {
  if (c4 == nullptr) return 0;
  int previous = c4->currentError;
  c4->currentError = code;
  return previous;
}

int error4code(const Code4* c4) { return c4 == nullptr ? e4parmNull : c4->currentError; }

}  // namespace tessaly
