// The context's progress hook as the rebuild and the pack call it: each
// operation starts at 0, never goes back or past its total within one
// total, and ends at its total; the files are the same with a hook as
// without one.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "context/code4.h"
#include "index/context_fixture.h"
#include "record/data4.h"
#include "support/support.h"
#include "table/table4.h"

namespace {

struct Call {
  int phase;
  std::uint64_t done, total;
};

class ProgressHook : public ExclusiveContextTest {
 protected:
  static void record(tessaly::Code4* c4, int phase, std::uint64_t done, std::uint64_t total) {
    static_cast<std::vector<Call>*>(c4->progressContext)->push_back({phase, done, total});
  }
  std::vector<Call> calls;
};

// Splits the calls into runs of one operation: a run starts where the
// phase changes or the count starts again at 0.
std::vector<std::vector<Call>> runsOf(const std::vector<Call>& calls) {
  std::vector<std::vector<Call>> runs;
  for (const Call& c : calls) {
    if (runs.empty() || runs.back().back().phase != c.phase || c.done == 0) runs.emplace_back();
    runs.back().push_back(c);
  }
  return runs;
}

TEST_F(ProgressHook, RebuildAndPackCountUpToTheirTotals) {
  // Enough records for many calls between start and end; deleted records
  // for the pack to drop; a memo file and the five tags.
  ASSERT_TRUE(testing_support::makeTable(dir.path(), {"--records", "30000", "--memo", "--index"}));
  testing_support::ScratchDir quiet;
  ASSERT_TRUE(testing_support::makeTable(quiet.path(), {"--records", "30000", "--memo", "--index"}));

  c4.progress = record;
  c4.progressContext = &calls;
  tessaly::Data4* d = tessaly::d4open(&c4, dir.file("ldapext").c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tessaly::d4reindex(d), 0);
  ASSERT_EQ(tessaly::d4pack(d), 0);
  const long kept = tessaly::d4recCount(d);
  ASSERT_EQ(tessaly::d4close(d), 0);

  const std::vector<std::vector<Call>> runs = runsOf(calls);
  ASSERT_EQ(runs.size(), 3u);  // the rebuild, the pack's copy, the pack's rebuild
  const int phases[] = {tessaly::progress4rebuild, tessaly::progress4pack, tessaly::progress4rebuild};
  for (std::size_t k = 0; k < runs.size(); k++) {
    SCOPED_TRACE(k);
    const std::vector<Call>& run = runs[k];
    EXPECT_EQ(run.front().phase, phases[k]);
    EXPECT_EQ(run.front().done, 0u);
    EXPECT_GT(run.size(), 4u);  // calls along the way, not only at the ends
    for (std::size_t i = 1; i < run.size(); i++) {
      EXPECT_LE(run[i].done, run[i].total);
      if (run[i].total == run[i - 1].total) {
        EXPECT_GE(run[i].done, run[i - 1].done);
      }
    }
    EXPECT_EQ(run.back().done, run.back().total);
    EXPECT_GT(run.back().total, 0u);
  }
  EXPECT_EQ(runs[1].back().total, 30000u);  // the pack counts the records it reads
  EXPECT_LT(static_cast<std::uint64_t>(kept), 30000u);

  // A context without the hook writes the same files.
  c4.progress = nullptr;
  tessaly::Data4* q = tessaly::d4open(&c4, quiet.file("ldapext").c_str());
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(tessaly::d4reindex(q), 0);
  ASSERT_EQ(tessaly::d4pack(q), 0);
  ASSERT_EQ(tessaly::d4close(q), 0);
  for (const char* name : {"ldapext.dbf", "ldapext.cdx", "ldapext.fpt"}) {
    SCOPED_TRACE(name);
    const std::string withHook = testing_support::readFile(dir.file(name));
    const std::string without = testing_support::readFile(quiet.file(name));
    EXPECT_EQ(withHook, without);
  }
}

}  // namespace
