// Clocks, identities, the current directory, the environment, terminals and
// casing.
#include "platform/platform.h"
#include "platform/fault.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tessaly::os {

// Thin wrappers over POSIX clocks, ids, directories and terminals, plus case mapping for
// Windows-1252 bytes. Nothing is cached here, so a call asks the system afresh; the millisecond
// counter alone first consults the shared fault injector, which may supply a fixed value. upper
// and lower undo each other on letters that have both cases, and upperString applies upper in
// place up to the terminator.
LocalTime localTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tmv;
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &tmv);
  return LocalTime{tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
                   tmv.tm_min,         tmv.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
}

std::int64_t timeSeconds() { return static_cast<std::int64_t>(::time(nullptr)); }

// The count keeps the low 32 bits and wraps to 0 after 4294967296 ms, about 49.7 days. Take an
// interval as an unsigned 32-bit difference, which stays right across one wrap.
std::uint32_t tickCount() {
  std::uint32_t fixed;
  FaultInjector* injector = faultInjector.load(std::memory_order_acquire);
  if (injector != nullptr && injector->clock(&fixed)) return fixed;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(ts.tv_nsec / 1000000));
}

std::uint32_t processId() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t threadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

bool currentDirectory(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return false;
  // getcwd fails instead of cutting a long path, so size must also leave room for the terminator.
  return ::getcwd(out, size) != nullptr;
}

// The pointer leads into the process environment and is null for an unset name; a later setenv or
// putenv may invalidate it.
const char* environment(const char* name) { return std::getenv(name); }

bool changeDirectory(const char* path) { return path != nullptr && *path != '\0' && ::chdir(path) == 0; }

bool isTerminal(int fd) { return fd >= 0 && fd <= 2 && ::isatty(fd) == 1; }

// Windows-1252: ASCII letters, the Latin-1 letters 0xE0-0xFE (but the
// division sign 0xF7) and the four letters of the 0x80 block that have a case.
unsigned char upper(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 0x20);
  switch (c) {
    case 0x9A: return 0x8A;
    case 0x9C: return 0x8C;
    case 0x9E: return 0x8E;
    // Subtracting 0x20 would give 0xDF, a different letter, so the capital comes from the 0x80
    // block.
    case 0xFF: return 0x9F;
    default: return c;
  }
}

unsigned char lower(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 0x20);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 0x20);
  switch (c) {
    case 0x8A: return 0x9A;
    case 0x8C: return 0x9C;
    case 0x8E: return 0x9E;
    case 0x9F: return 0xFF;
    default: return c;
  }
}

void upperString(char* text) {
  if (text == nullptr) return;
  for (; *text; ++text) *text = static_cast<char>(upper(static_cast<unsigned char>(*text)));
}

}  // namespace tessaly::os
