/*
 * Hands out fixed-size units from pools that callers with the same unit size share; a pool grows
 * by heap blocks that it cuts into a free list. Units go back to that list, and a block returns to
 * the heap only when its pool loses its last user or the whole system is reset. One critical
 * section guards the lists, and a second is lent to expression evaluation. mem4systemInit must run
 * before pools are made; starts are counted, so the last mem4reset is the one that takes things
 * down.
 */
#include "context/mem4.h"

#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "platform/fault.h"
#include "platform/platform.h"

namespace tessaly {

// Pools are kept on lists by their link, which must come first.
static_assert(offsetof(Mem4, link) == 0);
namespace {

constexpr int headersPerBlock = 10;

struct MemorySystem {
  List4 pools;         // live pools
  List4 spareHeaders;  // headers ready for reuse
  List4 headerBlocks;  // blocks the headers are cut from
  int startCount;
  int stopping;
  os::CriticalSection* poolLock;
  os::CriticalSection* evalLock;
};

MemorySystem sys;

bool running() { return sys.startCount > 0 || sys.stopping; }

struct PoolLock {
  PoolLock() {
    // Before the first start and after the last reset there is no critical section, and the guard
    // then does nothing.
    if (sys.poolLock != nullptr) os::criticalEnter(sys.poolLock);
  }
  ~PoolLock() {
    if (sys.poolLock != nullptr) os::criticalLeave(sys.poolLock);
  }
};

// Units are laid out on pointer-sized strides so that every object placed in
// a unit is aligned, whatever unit size was asked for.
std::size_t stride(unsigned unitSize) { return (static_cast<std::size_t>(unitSize) + 7u) & ~std::size_t{7}; }

// Free units lie inside the chunks, so their list is simply emptied once the blocks are gone. The
// caller holds the pool lock.
void freeChunks(Mem4* pool) {
  while (Link4* chunk = l4pop(&pool->chunks)) std::free(chunk);
  pool->freeUnits = List4{};
}

void emptyLists() {
  sys.pools = List4{};
  sys.spareHeaders = List4{};
  sys.headerBlocks = List4{};
}

}  // namespace

bool mem4systemRunning() { return running(); }

// The evaluation lock is recursive: the rebuild holds it around all of a
// record's keys, and a critical section that its holder enters again only
// counts the nesting.
void mem4evalLock() {
  if (sys.evalLock != nullptr) os::criticalEnter(sys.evalLock);
}
void mem4evalUnlock() {
  if (sys.evalLock != nullptr) os::criticalLeave(sys.evalLock);
}

void mem4systemInit() {
  if (sys.startCount > 0) {
    sys.startCount++;
    return;
  }
  sys.startCount = 1;
  if (!sys.stopping) {
    sys.poolLock = os::criticalCreate();
    sys.evalLock = os::criticalCreate();
  }
  PoolLock guard;
  emptyLists();
}

void mem4reset() {
  if (sys.startCount > 1) {
    sys.startCount--;
    return;
  }
  if (sys.startCount != 1) return;
  // With stopping set, mem4systemInit below keeps the existing critical sections instead of making
  // a second pair; they are deleted only after the guards that use them have ended.
  sys.stopping = 1;
  {
    PoolLock guard;
    // Chunks go before header blocks, because the pool headers walked here lie inside those
    // blocks.
    for (Link4* l = l4first(&sys.pools); l != nullptr; l = l4next(&sys.pools, l)) {
      freeChunks(reinterpret_cast<Mem4*>(l));
    }
    while (Link4* block = l4pop(&sys.headerBlocks)) std::free(block);
  }
  sys.startCount = 0;
  mem4systemInit();  // empties the lists; keeps the critical sections
  os::criticalDelete(sys.poolLock);
  os::criticalDelete(sys.evalLock);
  sys.poolLock = nullptr;
  sys.evalLock = nullptr;
  sys.startCount = 0;
  sys.stopping = 0;
}

Mem4* mem4createDefault(Code4* c4, int unitStart, unsigned unitSize, int unitExpand, int isPrivate) {
  if (unitStart <= 0 || unitExpand <= 0) {
    error4raise(c4, e4parm, ext4::mem4createDefault);
    return nullptr;
  }
  if (!running()) return nullptr;
  if (c4 != nullptr && c4->currentError < 0) return nullptr;
  // A free unit stores its link in itself, so no unit may be smaller than one. This comes before
  // the search, which compares the adjusted size.
  if (unitSize < sizeof(Link4)) unitSize = sizeof(Link4);

  PoolLock guard;
  if (!isPrivate) {
    for (Link4* l = l4first(&sys.pools); l != nullptr; l = l4next(&sys.pools, l)) {
      auto* pool = reinterpret_cast<Mem4*>(l);
      // Private pools carry -1 and so are passed over. A match keeps the larger of each growth
      // figure: a pool made with 10 and 5 and asked for again with 4 and 20 goes on with 10 and
      // 20.
      if (pool->unitSize == unitSize && pool->nShares > 0) {
        if (unitStart > pool->unitStart) pool->unitStart = unitStart;
        if (unitExpand > pool->unitExpand) pool->unitExpand = unitExpand;
        pool->nShares++;
        return pool;
      }
    }
  }
  if (sys.spareHeaders.nLink == 0) {
    auto* block = static_cast<char*>(std::calloc(1, sizeof(Link4) + headersPerBlock * sizeof(Mem4)));
    if (block == nullptr) {
      if (c4 != nullptr) error4set(c4, e4memory);
      return nullptr;
    }
    l4add(&sys.headerBlocks, reinterpret_cast<Link4*>(block));
    auto* headers = reinterpret_cast<Mem4*>(block + sizeof(Link4));
    for (int i = 0; i < headersPerBlock; i++) l4add(&sys.spareHeaders, &headers[i].link);
  }
  auto* pool = reinterpret_cast<Mem4*>(l4pop(&sys.spareHeaders));
  *pool = Mem4{};
  l4add(&sys.pools, &pool->link);
  pool->unitStart = unitStart;
  pool->unitSize = unitSize;
  pool->unitExpand = unitExpand;
  pool->nShares = isPrivate ? -1 : 1;
  return pool;
}

void* mem4allocDefault(Mem4* pool, Code4* c4, int clear) {
  if (pool == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::mem4allocDefault);
    return nullptr;
  }
  if (!running()) return nullptr;
  if (c4 != nullptr && c4->currentError < 0) return nullptr;
  void* unit = nullptr;
  {
    PoolLock guard;
    Link4* free = l4pop(&pool->freeUnits);
    if (free == nullptr) {
      // The first chunk holds unitStart units, later ones unitExpand. The loop below halves the
      // count until the block's byte size stays under 4294967295.
      std::size_t count = static_cast<std::size_t>(pool->chunks.nLink == 0 ? pool->unitStart : pool->unitExpand);
      // Unit size 20 gives a step of 24: 27 with its low three bits cleared.
      const std::size_t step = stride(pool->unitSize);
      while (count > 1 && count * step + sizeof(Link4) >= 4294967295ull) count /= 2;
      auto* block = os::faultAt(os::FaultOp::allocation)
                        ? nullptr
                        : static_cast<char*>(std::calloc(1, count * step + sizeof(Link4)));
      if (block != nullptr) {
        for (std::size_t i = 0; i < count; i++) {
          l4add(&pool->freeUnits, reinterpret_cast<Link4*>(block + sizeof(Link4) + i * step));
        }
        l4add(&pool->chunks, reinterpret_cast<Link4*>(block));
        free = l4pop(&pool->freeUnits);
      }
    }
    unit = free;
  }
  if (unit == nullptr) {
    if (c4 != nullptr) error4set(c4, e4memory);
    return nullptr;
  }
  // A reused unit still has old bytes in it, and even a fresh one has held a link, so the zeros
  // from calloc are not enough.
  if (clear) std::memset(unit, 0, pool->unitSize);
  return unit;
}

void* mem4alloc(Mem4* pool) { return mem4allocDefault(pool, nullptr, 0); }

void* mem4allocPool(Mem4** pool, Code4* c4, int unitStart, unsigned unitSize, int unitExpand, long extended) {
  assert(pool != nullptr);
  if (*pool == nullptr) *pool = mem4createDefault(c4, unitStart, unitSize, unitExpand, 0);
  void* unit = *pool == nullptr ? nullptr : mem4allocDefault(*pool, c4, 1);
  if (unit == nullptr && c4 != nullptr) error4raise(c4, e4memory, extended);
  return unit;
}

int mem4freeDefault(Mem4* pool, void* unit) {
  if (pool == nullptr) {
    if (unit != nullptr) error4raise(nullptr, e4parmNull, ext4::mem4freeDefault);
    return 0;
  }
  if (unit == nullptr || !running()) return 0;
  // A free unit carries its link in its first bytes.
  assert(pool->unitSize >= sizeof(Link4));
  PoolLock guard;
  // The unit must have come from this pool, as it joins this pool's free list, and its first bytes
  // are overwritten by the link at once.
  l4add(&pool->freeUnits, static_cast<Link4*>(unit));
  return 0;
}

int mem4drop(Mem4* pool) {
  if (pool == nullptr) return 0;
  PoolLock guard;
  pool->nShares--;
  // A shared pool goes when its last user drops it, 1 to 0; a private one goes at the first drop,
  // -1 to -2. Units still held by callers go with the chunks, while the header is kept for the
  // next create.
  if (pool->nShares <= 0) {
    freeChunks(pool);
    l4remove(&sys.pools, &pool->link);
    l4add(&sys.spareHeaders, &pool->link);
  }
  return 0;
}

void* u4allocClear(long size) {
  if (size <= 0) {
    error4raise(nullptr, e4parm, ext4::u4allocClear);
    return nullptr;
  }
  if (os::faultAt(os::FaultOp::allocation)) return nullptr;
  return std::calloc(1, static_cast<std::size_t>(size));
}

// A failed allocation is tried again with the block cache's memory let go,
// when the cache runs.
void* u4allocAgainDefault(Code4* c4, long size) {
  void* p = u4allocClear(size);
  // The size test keeps a bad size, already reported by u4allocClear, from being tried again.
  if (p == nullptr && size > 0 && c4 != nullptr && c4->allocCacheSuspended != nullptr) {
    p = c4->allocCacheSuspended(c4, size);
  }
  return p;
}

void* u4allocErDefault(Code4* c4, long size) {
  void* p = u4allocAgainDefault(c4, size);
  if (p == nullptr && size > 0) error4raise(c4, e4memory, ext4::u4allocErDefault);
  return p;
}

int u4freeDefault(void* block) {
  std::free(block);
  return 0;
}

}  // namespace tessaly
