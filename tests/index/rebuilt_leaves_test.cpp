// After our own rebuild of a table opened alone, leaves read back are taken
// as stored the way a rewrite stores them, and edited in place without the
// check that leaves of unknown origin get. The edits must leave the very
// bytes they leave when every leaf is checked first.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "index/context_fixture.h"
#include "index/index4.h"
#include "index/tag_faults.h"
#include "record/data4.h"
#include "support/support.h"
#include "table/table4.h"

namespace {

class RebuiltLeaves : public ExclusiveContextTest {
 protected:
  // Copies fixture `table` into `where`, rebuilds its index, edits records
  // at random (keys of several tags move, across the whole tree) and
  // returns the index file's bytes. `checked`: every leaf read is checked
  // before its first edit in place, as after an open.
  std::string rebuildAndEdit(const char* table, const std::string& where, bool checked) {
    EXPECT_TRUE(testing_support::copyFixture(table, where));
    // Scratch tables: a flush per edit need not reach the disk.
    c4.syncToDisk = 0;
    tessaly::Data4* d = tessaly::d4open(&c4, (where + "/ldapext").c_str());
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return "";
    EXPECT_EQ(tessaly::d4reindex(d), 0);
    tessaly::Index4file* i = tessaly::index4fromLink(tessaly::l4first(&d->indexes))->indexFile;
    EXPECT_EQ(i->leavesAsWritten, 1);
    if (checked) i->leavesAsWritten = 0;
    std::mt19937 random(1217);
    const long count = tessaly::d4recCount(d);
    for (int step = 0; step < 3000; step++) {
      EXPECT_EQ(tessaly::d4go(d, 1 + static_cast<long>(random() % static_cast<unsigned>(count))), 0);
      std::string text(1 + random() % 12, ' ');
      for (char& c : text) c = "ABCDEFGH  0123"[random() % 14];
      const char* field = random() % 2 == 0 ? "CN" : "_OBJECTID";
      EXPECT_EQ(tessaly::f4assignN(tessaly::d4field(d, field), text.data(), static_cast<unsigned>(text.size())), 0);
      if (random() % 3 == 0) {
        EXPECT_EQ(tessaly::f4assignLong(tessaly::d4field(d, "UIDNUM"), static_cast<long>(random() % 5000)), 0);
      }
      EXPECT_EQ(tessaly::d4flush(d), 0);
    }
    EXPECT_EQ(tagFaults(d), 0);
    EXPECT_EQ(tessaly::d4close(d), 0);
    return testing_support::readFile(where + "/ldapext.cdx");
  }
};

// The deep fixture (FoxPro 2, trees of several levels) and the Visual
// FoxPro one (its own key padding and null flags).
TEST_F(RebuiltLeaves, EditsWithoutTheCheckLeaveTheSameBytes) {
  for (const char* table : {"cdxdeep", "vfpcdx"}) {
    SCOPED_TRACE(table);
    testing_support::ScratchDir first;
    testing_support::ScratchDir second;
    const std::string unchecked = rebuildAndEdit(table, first.path(), false);
    const std::string checked = rebuildAndEdit(table, second.path(), true);
    ASSERT_FALSE(checked.empty());
    EXPECT_TRUE(unchecked == checked);
  }
  EXPECT_TRUE(testing_support::hookLines().empty());
}

}  // namespace
