// Runs a stretch of code with the context's error code cleared, so that the
// operations in it, which refuse to work while the code is negative, still
// run. When the scope ends the code that stood before comes back: always, or
// (keepNewer) only when the stretch left no error of its own.
#pragma once

#include <cassert>

#include "context/code4.h"

namespace tessaly {

class Error4cleared {
 public:
  enum Mode { restore, keepNewer };

  explicit Error4cleared(Code4* c4, Mode mode = restore) : c4_(c4), standing_(c4->currentError), mode_(mode) {
    assert(c4 != nullptr);
    c4_->currentError = 0;
  }
  ~Error4cleared() {
    if (mode_ == restore || c4_->currentError == 0) c4_->currentError = standing_;
  }
  Error4cleared(const Error4cleared&) = delete;
  Error4cleared& operator=(const Error4cleared&) = delete;

  // The code that stood when the scope began.
  int standing() const { return standing_; }

 private:
  Code4* c4_;
  const int standing_;
  const Mode mode_;
};

}  // namespace tessaly
