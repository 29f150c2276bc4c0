/*
 * Draws a percentage line on standard error and blanks it out again. Engine reports reach show
 * through engineHook, which finds the object by the context pointer that attach stored; what was
 * last drawn is read and changed under mutex_.
 */
#include "progress.h"

#include <cstdio>
#include <cstring>

namespace {
// Milliseconds between two redraws of the same phase.
constexpr std::uint32_t redrawEvery = 200;
// "ldapmaint: rebuild 100%": the widest line, so that erasing it with
// blanks covers any.
constexpr int lineWidth = 24;
}  // namespace

void ProgressLine::show(const char* phase, std::uint64_t done, std::uint64_t total) {
  if (!enabled_) return;
  // An empty total counts as 100 and an overshoot is capped there; 1 of 3 gives 33.
  const int percent = total == 0 ? 100 : static_cast<int>((done >= total ? total : done) * 100 / total);
  const std::uint32_t now = tessaly::os::tickCount();
  std::lock_guard<std::mutex> hold(mutex_);
  const bool samePhase = phase_ != nullptr && std::strcmp(phase_, phase) == 0;
  // The unsigned difference survives a wrap of the tick count: from 4294967200 to 104 is 200,
  // enough to redraw.
  if (samePhase && (percent == percent_ || now - drawnAt_ < redrawEvery)) return;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "\rldapmaint: %-7s %3d%%", phase, percent);
  std::fwrite(line, 1, static_cast<std::size_t>(n), stderr);
  std::fflush(stderr);
  drawn_ = true;
  phase_ = phase;
  percent_ = percent;
  drawnAt_ = now;
}

void ProgressLine::clear() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> hold(mutex_);
  eraseLocked();
}

// The caller must hold mutex_, which is not recursive and so cannot be taken again here.
void ProgressLine::eraseLocked() {
  if (!drawn_) return;
  char blank[lineWidth + 3];
  blank[0] = '\r';
  std::memset(blank + 1, ' ', lineWidth);
  blank[lineWidth + 1] = '\r';
  std::fwrite(blank, 1, lineWidth + 2, stderr);
  std::fflush(stderr);
  drawn_ = false;
  // With the phase forgotten, the next show draws at once, even within redrawEvery.
  phase_ = nullptr;
  percent_ = -1;
}

void ProgressLine::engineHook(tessaly::Code4* c4, int phase, std::uint64_t done, std::uint64_t total) {
  auto* line = static_cast<ProgressLine*>(c4->progressContext);
  if (line != nullptr) line->show(phase == tessaly::progress4pack ? "pack" : "rebuild", done, total);
}

void ProgressLine::attach(tessaly::Code4& code) {
  if (!enabled_) return;
  code.progress = engineHook;
  code.progressContext = this;
}
