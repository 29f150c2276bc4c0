// Fixed-unit pools shared across the process, and the plain allocators.
#include "context/mem4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "context/code4.h"
#include "start/start4.h"
#include "context/error4.h"
#include "support/fault_injection.h"
#include "support/support.h"

namespace {

using tessaly::Mem4;
using testing_support::clearHook;
using testing_support::hookLines;

// Checks the fixed-size unit pools and the zeroing allocators through returned pointers, the
// pools' counters and the captured error lines. Most tests start from a freshly initialised
// context with no captured lines, so an error held by one test's context does not stop the next.
// Shared pools are matched by unit size across the process, which is why tests needing exact block
// counts ask for private pools, or for a size that is used nowhere else. Units are taken from a
// pool, filled, freed and taken again to show growth, reuse and clearing.
class Pools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tessaly::code4init(&c4, nullptr, 6500, 0, 1), 0);
    // Cleared after the context is set up, so that a test counts only the lines its own calls
    // cause.
    clearHook();
  }
  void TearDown() override { tessaly::code4initUndo(&c4); }
  tessaly::Code4 c4{};
};

TEST_F(Pools, SameUnitSizeSharesOnePoolWithTheLargerCounts) {
  Mem4* a = tessaly::mem4createDefault(&c4, 10, 42, 10, 0);
  ASSERT_NE(a, nullptr);
  // A shared pool may already have users from elsewhere in the process, so the count is compared
  // with this starting value and not with 1.
  const int shares = a->nShares;
  Mem4* b = tessaly::mem4createDefault(&c4, 20, 42, 5, 0);
  EXPECT_EQ(b, a);
  // Each count keeps the larger request separately: max(10, 20) = 20 to start and max(10, 5) = 10
  // to expand.
  EXPECT_EQ(a->unitStart, 20);
  EXPECT_EQ(a->unitExpand, 10);
  EXPECT_EQ(a->nShares, shares + 1);
  EXPECT_NE(tessaly::mem4createDefault(&c4, 10, 43, 10, 0), a);

  // The pool lives until its last user drops it.
  void* unit = tessaly::mem4allocDefault(a, &c4, 1);
  ASSERT_NE(unit, nullptr);
  // a and b are the same pool, so this gives up one of two shares and the pointer stays usable for
  // the allocation below.
  tessaly::mem4drop(b);
  EXPECT_EQ(a->nShares, shares);
  EXPECT_NE(tessaly::mem4allocDefault(a, &c4, 1), nullptr);
  EXPECT_TRUE(hookLines().empty());
}

TEST_F(Pools, PrivatePoolsAreNeverShared) {
  Mem4* mine = tessaly::mem4createDefault(&c4, 2, 88, 2, 1);
  ASSERT_NE(mine, nullptr);
  // A private pool is marked by -1 in the share count instead of counting its users.
  EXPECT_EQ(mine->nShares, -1);
  Mem4* shared = tessaly::mem4createDefault(&c4, 2, 88, 2, 0);
  EXPECT_NE(shared, mine);
  // The lookup passes over the private pool of the same unit size and finds the shared one; the
  // private request after it makes yet another pool.
  EXPECT_EQ(tessaly::mem4createDefault(&c4, 2, 88, 2, 0), shared);
  EXPECT_NE(tessaly::mem4createDefault(&c4, 2, 88, 2, 1), mine);
}

TEST_F(Pools, UnitsSmallerThanALinkAreRaised) {
  Mem4* pool = tessaly::mem4createDefault(&c4, 2, 1, 2, 1);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->unitSize, sizeof(tessaly::Link4));
  auto* a = static_cast<unsigned char*>(tessaly::mem4allocDefault(pool, &c4, 0));
  auto* b = static_cast<unsigned char*>(tessaly::mem4allocDefault(pool, &c4, 0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::memset(a, 0xAA, sizeof(tessaly::Link4));
  std::memset(b, 0xBB, sizeof(tessaly::Link4));
  EXPECT_EQ(a[sizeof(tessaly::Link4) - 1], 0xAA);
}

// unitStart 3, unitExpand 2: the fourth unit comes from a second block of two.
TEST_F(Pools, GrowsByBlocks) {
  Mem4* pool = tessaly::mem4createDefault(&c4, 3, 50, 2, 1);
  ASSERT_NE(pool, nullptr);
  std::vector<unsigned char*> units;
  for (int i = 0; i < 3; i++) units.push_back(static_cast<unsigned char*>(tessaly::mem4allocDefault(pool, &c4, 0)));
  // The first block holds exactly the three starting units, so one block exists and no unit is
  // left over.
  EXPECT_EQ(pool->chunks.nLink, 1u);
  EXPECT_EQ(pool->freeUnits.nLink, 0u);
  // A fresh block hands out its units from the highest address down.
  EXPECT_GT(units[0], units[1]);
  EXPECT_GT(units[1], units[2]);

  // The fourth request finds no free unit and adds a block of two: one is handed out and one stays
  // free.
  units.push_back(static_cast<unsigned char*>(tessaly::mem4allocDefault(pool, &c4, 0)));
  EXPECT_EQ(pool->chunks.nLink, 2u);
  EXPECT_EQ(pool->freeUnits.nLink, 1u);
  // The fifth request takes the unit left from the second block; the sixth needs a third block.
  units.push_back(static_cast<unsigned char*>(tessaly::mem4allocDefault(pool, &c4, 0)));
  units.push_back(static_cast<unsigned char*>(tessaly::mem4allocDefault(pool, &c4, 0)));
  EXPECT_EQ(pool->chunks.nLink, 3u);

  // Every unit holds unitSize bytes of its own.
  EXPECT_EQ(std::set<unsigned char*>(units.begin(), units.end()).size(), units.size());
  // All units are filled with their own value, 1 to 6, before any is read back, because an overlap
  // shows only after the later writes.
  for (std::size_t i = 0; i < units.size(); i++) std::memset(units[i], static_cast<int>(i + 1), pool->unitSize);
  for (std::size_t i = 0; i < units.size(); i++) {
    for (unsigned k = 0; k < pool->unitSize; k++) ASSERT_EQ(units[i][k], i + 1) << "unit " << i << " byte " << k;
  }

  // A freed unit is the next one handed out; clearing zeroes all of it.
  EXPECT_EQ(tessaly::mem4freeDefault(pool, units[1]), 0);
  // The third block still has a free unit, but the one just freed comes first. It was filled with
  // 2, so the zeros below come from the clearing flag.
  auto* again = static_cast<unsigned char*>(tessaly::mem4allocDefault(pool, &c4, 1));
  EXPECT_EQ(again, units[1]);
  for (unsigned k = 0; k < pool->unitSize; k++) ASSERT_EQ(again[k], 0) << k;
  EXPECT_TRUE(hookLines().empty());
}

// The pool is made on first use and kept in its slot; units come cleared.
// A unit that cannot be had is reported once, as e4memory with the caller's
// extended code, and only where there is a context.
TEST_F(Pools, AllocPoolMakesThePoolOnFirstUseAndReportsAFailure) {
  constexpr unsigned size = 777;  // a unit size no other pool has
  Mem4* pool = nullptr;
  // With a start and an expansion of one unit, each block holds a single unit, which the failure
  // case below relies on.
  auto* a = static_cast<unsigned char*>(tessaly::mem4allocPool(&pool, &c4, 1, size, 1, 4242));
  ASSERT_NE(pool, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(pool->unitSize, size);
  // Dirties the unit before freeing it, so that the zeros seen after the second call cannot be
  // left from the first.
  std::memset(a, 0xAA, size);
  tessaly::mem4freeDefault(pool, a);
  Mem4* const made = pool;
  auto* again = static_cast<unsigned char*>(tessaly::mem4allocPool(&pool, &c4, 1, size, 1, 4242));
  EXPECT_EQ(pool, made);
  ASSERT_EQ(again, a);
  for (unsigned k = 0; k < size; k++) ASSERT_EQ(again[k], 0) << k;
  EXPECT_TRUE(hookLines().empty());

  testing_support::FaultInjection faults({testing_support::FaultOp::allocation});
  // The pool's only unit is in use again, so the next request has to get a new block, and that
  // allocation is the one made to fail.
  faults.failAt(1);
  EXPECT_EQ(tessaly::mem4allocPool(&pool, &c4, 1, size, 1, 4242), nullptr);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].code, tessaly::e4memory);
  EXPECT_EQ(hookLines()[0].extended, 4242);
  EXPECT_EQ(c4.currentError, tessaly::e4memory);

  clearHook();
  // Armed again for the call without a context: the same failure must now return null and leave no
  // line.
  faults.failAt(1);
  EXPECT_EQ(tessaly::mem4allocPool(&pool, nullptr, 1, size, 1, 4242), nullptr);
  EXPECT_TRUE(hookLines().empty());
  tessaly::mem4drop(pool);
}

TEST_F(Pools, BadArguments) {
  EXPECT_EQ(tessaly::mem4createDefault(nullptr, 0, 16, 1, 0), nullptr);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].code, tessaly::e4parm);
  EXPECT_EQ(hookLines()[0].extended, 90409);
  // No context was passed, so the report reaches the hook but this context's error stays zero.
  EXPECT_EQ(c4.currentError, 0);

  clearHook();
  EXPECT_EQ(tessaly::mem4alloc(nullptr), nullptr);
  char unit[32];
  EXPECT_EQ(tessaly::mem4freeDefault(nullptr, unit), 0);
  EXPECT_EQ(tessaly::mem4freeDefault(nullptr, nullptr), 0);  // nothing given, nothing said
  // Three calls leave two lines: the allocation from a null pool and the unit freed to a null
  // pool.
  const auto lines = hookLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].code, tessaly::e4parmNull);
  EXPECT_EQ(lines[0].extended, 90408);
  EXPECT_EQ(lines[1].extended, 90410);

  Mem4* pool = tessaly::mem4createDefault(&c4, 1, 16, 1, 1);
  // A null unit is accepted quietly and must not end up among the free units.
  EXPECT_EQ(tessaly::mem4freeDefault(pool, nullptr), 0);
  EXPECT_EQ(pool->freeUnits.nLink, 0u);

  // Bad counts are reported in the context, which then refuses further work.
  clearHook();
  EXPECT_EQ(tessaly::mem4createDefault(&c4, 5, 16, -1, 0), nullptr);
  EXPECT_EQ(c4.currentError, tessaly::e4parm);
  EXPECT_EQ(tessaly::mem4createDefault(&c4, 5, 16, 5, 0), nullptr);
  // The pool itself is usable; it is the error held by the context that makes this return null.
  // The refused calls add no lines, so the count stays at one.
  EXPECT_EQ(tessaly::mem4allocDefault(pool, &c4, 0), nullptr);
  EXPECT_EQ(hookLines().size(), 1u);
}

TEST(PlainAllocation, SizesAndClearing) {
  clearHook();
  EXPECT_EQ(tessaly::u4allocClear(0), nullptr);
  EXPECT_EQ(tessaly::u4allocClear(-4), nullptr);
  auto lines = hookLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].code, tessaly::e4parm);
  EXPECT_EQ(lines[0].extended, 80219);

  auto* block = static_cast<unsigned char*>(tessaly::u4allocErDefault(nullptr, 300));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 300; i++) ASSERT_EQ(block[i], 0);
  EXPECT_EQ(tessaly::u4freeDefault(block), 0);
  EXPECT_EQ(tessaly::u4freeDefault(nullptr), 0);
  // The captured lines were not cleared since the two bad sizes, so a count of 2 shows that
  // freeing null reported nothing.
  EXPECT_EQ(hookLines().size(), 2u);
}

}  // namespace
