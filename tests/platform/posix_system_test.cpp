// Casing, the current directory, clocks, threads and synchronisation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/support.h"

namespace {

namespace os = tessaly::os;

TEST(Casing, Windows1252PairsRoundTrip) {
  struct Pair {
    unsigned char lower, upper;
  } pairs[] = {{'a', 'A'},   {'z', 'Z'},   {0xE0, 0xC0}, {0xFE, 0xDE},
               {0x9A, 0x8A}, {0x9C, 0x8C}, {0x9E, 0x8E}, {0xFF, 0x9F}};
  for (const Pair& p : pairs) {
    EXPECT_EQ(os::upper(p.lower), p.upper) << int(p.lower);
    EXPECT_EQ(os::lower(p.upper), p.lower) << int(p.upper);
  }
  // Signs without a case stay as they are: division and multiplication
  // signs, the German sharp s, micro, digits and separators.
  for (int c : {0xF7, 0xD7, 0xDF, 0xB5, int{'5'}, int{'/'}, int{'.'}, int{'_'}}) {
    EXPECT_EQ(os::upper(static_cast<unsigned char>(c)), c) << c;
    EXPECT_EQ(os::lower(static_cast<unsigned char>(c)), c) << c;
  }
  // Casing is a bijection between the letters of each case.
  for (int c = 0; c < 256; c++) {
    const unsigned char u = os::upper(static_cast<unsigned char>(c));
    if (u != c) {
      EXPECT_EQ(os::lower(u), c) << c;
    }
    const unsigned char l = os::lower(static_cast<unsigned char>(c));
    if (l != c) {
      EXPECT_EQ(os::upper(l), c) << c;
    }
  }
  char text[] = "ldap\xe9xt.dbf";
  os::upperString(text);
  EXPECT_STREQ(text, "LDAP\xc9XT.DBF");
  os::upperString(nullptr);
}

TEST(CurrentDirectory, FitsOrFails) {
  testing_support::ScratchDir dir;
  dir.enter();
  char buffer[PATH_MAX];
  ASSERT_TRUE(os::currentDirectory(buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), dir.path());
  char small[4];
  EXPECT_FALSE(os::currentDirectory(small, sizeof small));
  EXPECT_FALSE(os::currentDirectory(buffer, 0));
}

TEST(Environment, SetAndUnset) {
  ::setenv("TESSALY_TEST_VARIABLE", "value", 1);
  ASSERT_NE(os::environment("TESSALY_TEST_VARIABLE"), nullptr);
  EXPECT_STREQ(os::environment("TESSALY_TEST_VARIABLE"), "value");
  ::unsetenv("TESSALY_TEST_VARIABLE");
  EXPECT_EQ(os::environment("TESSALY_TEST_VARIABLE"), nullptr);
}

TEST(Clocks, LocalTimeIsInRange) {
  const os::LocalTime t = os::localTime();
  EXPECT_GE(t.year, 2020);
  EXPECT_TRUE(t.month >= 1 && t.month <= 12);
  EXPECT_TRUE(t.day >= 1 && t.day <= 31);
  EXPECT_TRUE(t.second >= 0 && t.second <= 60);
  EXPECT_TRUE(t.millisecond >= 0 && t.millisecond <= 999);
  EXPECT_EQ(os::processId(), static_cast<std::uint32_t>(::getpid()));
}

struct Shared {
  os::CriticalSection* section;
  os::Event* started;
  os::Event* go;
  std::atomic<int> trying{0};
  std::atomic<int> counter{0};
  std::atomic<std::uint32_t> threadId{0};
};

void worker(void* argument) {
  auto* s = static_cast<Shared*>(argument);
  s->threadId = os::threadId();
  os::eventSet(s->started);
  os::eventWait(s->go);
  s->trying = 1;
  os::criticalEnter(s->section);
  s->counter++;
  os::criticalLeave(s->section);
  os::eventSet(s->started);
}

// Whether the counter moved within about `ms` milliseconds of looking.
bool enteredWithin(const std::atomic<int>& counter, int ms) {
  for (int i = 0; i < ms; i++) {
    if (counter.load() != 0) return true;
    os::sleepMs(1);
  }
  return counter.load() != 0;
}

TEST(Threads, EventsAndARecursiveSection) {
  Shared s;
  s.section = os::criticalCreate();
  s.started = os::eventCreate();
  s.go = os::eventCreate();
  ASSERT_NE(s.section, nullptr);
  ASSERT_NE(s.started, nullptr);

  // The section may be entered again by its holder; the worker gets in only
  // after both leaves.
  os::criticalEnter(s.section);
  os::criticalEnter(s.section);
  ASSERT_TRUE(os::threadStart(worker, &s, 5000));
  os::eventWait(s.started);
  EXPECT_NE(s.threadId.load(), os::threadId());
  os::eventReset(s.started);
  ASSERT_TRUE(os::eventSet(s.go));
  os::eventWait(s.go);  // manual reset: stays signalled
  // The worker is at the section's door; held once or twice, the section
  // keeps it out for as long as we look.
  while (s.trying.load() == 0) os::sleepMs(1);
  EXPECT_FALSE(enteredWithin(s.counter, 50));
  os::criticalLeave(s.section);
  EXPECT_FALSE(enteredWithin(s.counter, 20));
  os::criticalLeave(s.section);
  os::eventWait(s.started);
  EXPECT_EQ(s.counter.load(), 1);

  os::criticalDelete(s.section);
  os::eventClose(s.started);
  os::eventClose(s.go);
  os::eventClose(nullptr);
  os::criticalDelete(nullptr);
  EXPECT_FALSE(os::eventSet(nullptr));
}

// Threads that take the section in turn, each entering it twice, never
// overlap inside it: a plain counter comes out exact.
struct Contended {
  os::CriticalSection* section;
  os::Event* done[2];
  long counter = 0;
  int next = 0;
};

constexpr long contendedRounds = 100000;

void contender(void* argument) {
  auto* c = static_cast<Contended*>(argument);
  os::criticalEnter(c->section);
  const int me = c->next++;
  os::criticalLeave(c->section);
  for (long i = 0; i < contendedRounds; i++) {
    os::criticalEnter(c->section);
    os::criticalEnter(c->section);
    c->counter++;
    os::criticalLeave(c->section);
    os::criticalLeave(c->section);
  }
  os::eventSet(c->done[me]);
}

TEST(Threads, ASectionKeepsContendingThreadsApart) {
  Contended c;
  c.section = os::criticalCreate();
  c.done[0] = os::eventCreate();
  c.done[1] = os::eventCreate();
  ASSERT_NE(c.section, nullptr);
  ASSERT_NE(c.done[0], nullptr);
  ASSERT_NE(c.done[1], nullptr);
  ASSERT_TRUE(os::threadStart(contender, &c, 5000));
  ASSERT_TRUE(os::threadStart(contender, &c, 5000));
  for (long i = 0; i < contendedRounds; i++) {
    os::criticalEnter(c.section);
    c.counter++;
    os::criticalLeave(c.section);
  }
  os::eventWait(c.done[0]);
  os::eventWait(c.done[1]);
  os::criticalEnter(c.section);
  EXPECT_EQ(c.counter, 3 * contendedRounds);
  os::criticalLeave(c.section);
  os::criticalDelete(c.section);
  os::eventClose(c.done[0]);
  os::eventClose(c.done[1]);
}

}  // namespace
