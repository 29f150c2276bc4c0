// Copies into buffers that another thread writes out.
//
// A buffer handed to a worker comes back with its cache lines held by the
// other processor, which read them for the write. An ordinary copy into it
// must first take each line back; streaming stores skip that and go to
// memory, where the worker reads them next anyway. Streaming stores are not
// ordered with the stores that follow them: whatever hands such a buffer to
// another thread calls copy4streamFence() first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaly {

// The alignment, and the size, of one streaming store.
constexpr std::size_t copy4streamUnit = 16;

// Copies n bytes, bypassing the caches where the processor can: whole units
// to an aligned destination go by streaming stores, any other bytes by
// ordinary ones.
inline void copy4stream(void* destination, const void* source, std::size_t n) {
#if defined(__SSE2__)
  if (reinterpret_cast<std::uintptr_t>(destination) % copy4streamUnit == 0) {
    auto* d = static_cast<__m128i*>(destination);
    const auto* s = static_cast<const __m128i*>(source);
    const std::size_t units = n / copy4streamUnit;
    for (std::size_t i = 0; i < units; i++) _mm_stream_si128(d + i, _mm_loadu_si128(s + i));
    const std::size_t done = units * copy4streamUnit;
    std::memcpy(static_cast<char*>(destination) + done, static_cast<const char*>(source) + done, n - done);
    return;
  }
#endif
  std::memcpy(destination, source, n);
}

// Orders every streaming store made so far before the stores that follow.
inline void copy4streamFence() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace tessaly
