// The one-line progress display on a terminal: the phase of the run and
// how far it has come, redrawn a few times a second on standard error and
// erased before anything else is printed.
#pragma once

#include <cstdint>
#include <mutex>

#include "tessaly.h"

class ProgressLine {
 public:
  // Shows nothing unless `enabled` (standard error is a terminal).
  explicit ProgressLine(bool enabled) : enabled_(enabled) {}
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool enabled() const { return enabled_; }
  // `done` of `total` of `phase`; drawn when the phase changes or a few
  // times a second, when the percentage changed.
  void show(const char* phase, std::uint64_t done, std::uint64_t total);
  // Erases the line, if one is drawn. Safe from any thread.
  void clear();

  // The engine's progress hook; progressContext is the ProgressLine.
  static void engineHook(tessaly::Code4* c4, int phase, std::uint64_t done, std::uint64_t total);
  // Makes `code` report its rebuilds and packs to this line.
  void attach(tessaly::Code4& code);

 private:
  void eraseLocked();

  const bool enabled_;
  std::mutex mutex_;
  bool drawn_ = false;
  const char* phase_ = nullptr;
  int percent_ = -1;
  std::uint32_t drawnAt_ = 0;
};
