// Threads, events and critical sections on POSIX threads.
#include "platform/platform.h"
#include "platform/fault.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <new>

namespace tessaly::os {

namespace {
struct Start {
  ThreadProc proc;
  void* argument;
};

void* trampoline(void* p) {
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  s.proc(s.argument);
  return nullptr;
}

// The smallest stack handed to a thread: small stacks as other systems give
// them are below what glibc and the sanitizers need.
constexpr std::size_t minimumStack = 256 * 1024;
}  // namespace

bool threadStart(ThreadProc proc, void* argument, std::size_t stackSize) {
  auto* start = new (std::nothrow) Start{proc, argument};
  if (start == nullptr) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete start;
    return false;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stackSize < minimumStack ? minimumStack : stackSize);
  pthread_t id;
  int r = pthread_create(&id, &attr, trampoline, start);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    delete start;
    return false;
  }
  return true;
}

// A manual-reset event. A waiter yields a little while before it blocks,
// and a setter wakes the system's waiters only when somebody blocks, so an
// event set a moment before it is needed costs no system call. The setter
// holds the mutex throughout, and a waiter that saw the flag passes through
// the mutex before it returns: once a wait has returned, no setter touches
// the event any more and it may be closed.
struct Event {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  std::atomic<bool> signalled;
  int sleepers;  // guarded by the mutex
};

namespace {
constexpr int spinsBeforeBlocking = 4;
// How long a waiter watches the flag before it yields and then blocks: a
// worker handed a request every hundred microseconds or so takes the next
// one without the setter paying for a wake-up (a system call, and on a
// virtual machine an interrupt between processors).
constexpr long spinNanoseconds = 200000;

long long monotonicNanoseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Threads watching a flag now. Spinning pays only while a processor is
// free for it: with one spinner per processor beyond the first, a spinning
// waiter never takes the processor of the thread that will set its flag.
std::atomic<int> spinners{0};

int spinnersAllowed() {
  static const int allowed = [] {
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return processors > 1 ? static_cast<int>(processors - 1) : 0;
  }();
  return allowed;
}

// Watches the flag for up to spinNanoseconds; true when it was set.
bool spinFor(const std::atomic<bool>& flag) {
  if (spinners.fetch_add(1, std::memory_order_acq_rel) >= spinnersAllowed()) {
    spinners.fetch_sub(1, std::memory_order_acq_rel);
    return flag.load(std::memory_order_acquire);
  }
  struct Leave {
    ~Leave() { spinners.fetch_sub(1, std::memory_order_acq_rel); }
  } leave;
  const long long until = monotonicNanoseconds() + spinNanoseconds;
  for (;;) {
    for (int i = 0; i < 64; i++) {
      if (flag.load(std::memory_order_acquire)) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (monotonicNanoseconds() >= until) return flag.load(std::memory_order_acquire);
  }
}
}

void processorTake() { spinners.fetch_add(1, std::memory_order_acq_rel); }

void processorGive() { spinners.fetch_sub(1, std::memory_order_acq_rel); }

Event* eventCreate() {
  auto* e = new (std::nothrow) Event;
  if (e == nullptr) return nullptr;
  if (pthread_mutex_init(&e->mutex, nullptr) != 0) {
    delete e;
    return nullptr;
  }
  if (pthread_cond_init(&e->cond, nullptr) != 0) {
    pthread_mutex_destroy(&e->mutex);
    delete e;
    return nullptr;
  }
  e->signalled.store(false);
  e->sleepers = 0;
  return e;
}

bool eventSet(Event* e) {
  if (e == nullptr) return false;
  pthread_mutex_lock(&e->mutex);
  e->signalled.store(true, std::memory_order_release);
  if (e->sleepers > 0) pthread_cond_broadcast(&e->cond);
  pthread_mutex_unlock(&e->mutex);
  return true;
}

void eventReset(Event* e) {
  pthread_mutex_lock(&e->mutex);
  e->signalled.store(false, std::memory_order_release);
  pthread_mutex_unlock(&e->mutex);
}

void eventWait(Event* e) {
  if (spinFor(e->signalled)) {
    // Passing through the mutex: a setter still inside eventSet is done
    // with the event once this returns.
    pthread_mutex_lock(&e->mutex);
    pthread_mutex_unlock(&e->mutex);
    return;
  }
  for (int i = 0; i < spinsBeforeBlocking && !e->signalled.load(std::memory_order_acquire); i++) sched_yield();
  pthread_mutex_lock(&e->mutex);
  e->sleepers++;
  while (!e->signalled.load(std::memory_order_acquire)) pthread_cond_wait(&e->cond, &e->mutex);
  e->sleepers--;
  pthread_mutex_unlock(&e->mutex);
}

void eventClose(Event* e) {
  if (e == nullptr) return;
  pthread_cond_destroy(&e->cond);
  pthread_mutex_destroy(&e->mutex);
  delete e;
}

// Recursive over a mutex that spins a little before it sleeps (as a
// critical section with a spin count does): the sections guard a few
// pointer moves or one transfer, so a thread that finds one held mostly
// gets it a moment later without a sleep, and its holder without a wake.
// The owner is the address of a thread-local, compared only by the thread
// that might be it; the depth is touched only by the owner.
thread_local char threadTag;

struct CriticalSection {
  pthread_mutex_t mutex;
  std::atomic<const char*> owner{nullptr};
  int depth = 0;
};

CriticalSection* criticalCreate() {
  auto* cs = new (std::nothrow) CriticalSection;
  if (cs == nullptr) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  int r = pthread_mutex_init(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (r != 0) {
    delete cs;
    return nullptr;
  }
  return cs;
}

void criticalEnter(CriticalSection* cs) {
  if (cs->owner.load(std::memory_order_relaxed) == &threadTag) {
    cs->depth++;
    return;
  }
  pthread_mutex_lock(&cs->mutex);
  cs->owner.store(&threadTag, std::memory_order_relaxed);
  cs->depth = 1;
}

void criticalLeave(CriticalSection* cs) {
  assert(cs->owner.load(std::memory_order_relaxed) == &threadTag && cs->depth > 0);
  if (--cs->depth > 0) return;
  cs->owner.store(nullptr, std::memory_order_relaxed);
  pthread_mutex_unlock(&cs->mutex);
}

void criticalDelete(CriticalSection* cs) {
  if (cs == nullptr) return;
  pthread_mutex_destroy(&cs->mutex);
  delete cs;
}

void sleepMs(unsigned milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  faultSleeping(milliseconds);
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

namespace {
// Threads inside wordWait; a store nobody waits for costs no system call.
std::atomic<int> wordWaiters{0};
}  // namespace

void wordWait(const int* word, int value) {
  wordWaiters.fetch_add(1, std::memory_order_seq_cst);
  // The time limit bounds the cost of a store that was not followed by a
  // wake.
  struct timespec limit = {0, 1000000L};
  if (std::atomic_ref<int>(*const_cast<int*>(word)).load(std::memory_order_seq_cst) == value) {
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, &limit, nullptr, 0);
  }
  wordWaiters.fetch_sub(1, std::memory_order_seq_cst);
}

void wordWake(int* word) {
  if (wordWaiters.load(std::memory_order_seq_cst) == 0) return;
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace tessaly::os
