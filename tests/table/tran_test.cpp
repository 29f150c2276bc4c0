// Transactions on logged tables: the entries of a commit, automatic
// transactions around single writes, transaction numbers, rollback of
// record images and memo values, and what a transaction refuses.
#include <string>
#include <vector>

#include "log/log_engine.h"
#include "start/start4.h"
#include "support/fault_injection.h"

namespace {

using log_file::entry;
using log_file::Entry;
using table_builder::get16;
using table_builder::get32;
using testing_support::hookLines;
using testing_support::readFile;

class LogTran : public LogEngineTest {
 protected:
  void SetUp() override {
    LogEngineTest::SetUp();
    c4.openShareMode = 1;
    putTable({"aaaa", "bbbb", "cccc"}, {std::string(100, 'a'), "", "three"}, {"", "b2", ""});
  }
  std::string records() {
    const std::string dbf = readFile(dir.file("T.DBF"));
    return dbf.substr(get16(dbf, 8));
  }
};

const std::vector<std::string> original = {"aaaa|" + std::string(100, 'a') + "|", "bbbb||b2", "cccc|three|"};

TEST_F(LogTran, RollbackRestoresRecordsAndMemoValues) {
  tessaly::Data4* d = openLogged();
  ASSERT_EQ(contents(d), original);
  const std::string before = records();
  const std::size_t logBefore = logBytes().size();

  ASSERT_EQ(tessaly::code4tranStart(&c4), 0);
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  assign(d, "NAME", "XXXX");
  assign(d, "A", "short");  // rewritten in its own blocks
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  assign(d, "A", "new");
  assign(d, "B", std::string(200, 'b'));  // no longer fits: moves
  ASSERT_EQ(tessaly::d4go(d, 3), 0);
  assign(d, "A", "");  // the value goes
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  assign(d, "A", "second write of record 1");
  ASSERT_EQ(tessaly::d4flush(d), 0);
  ASSERT_NE(records(), before);
  ASSERT_EQ(contents(d)[0], "XXXX|second write of record 1|");

  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  assign(d, "NAME", "pend");  // a change not yet written is dropped too
  ASSERT_EQ(tessaly::code4tranRollback(&c4), 0);
  EXPECT_EQ(text(d, "NAME"), "bbbb") << "the handle shows the restored record";
  EXPECT_EQ(records(), before);
  EXPECT_EQ(contents(d), original);
  const auto handle = static_cast<std::uint32_t>(d->handleId);
  ASSERT_EQ(tessaly::d4close(d), 0);
  d = tessaly::d4open(&c4, dir.file("T").c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(contents(d), original);
  EXPECT_TRUE(hookLines().empty());

  const std::vector<Entry> added = entriesSince(logBefore);
  ASSERT_EQ(log_file::types(added), (std::vector<unsigned>{4, 8, 8, 8, 8, 7, 3, 1}));
  for (const Entry& x : added) EXPECT_EQ(x.id1, x.type == 4 || x.type == 7 ? 0u : x.type == 1 ? handle + 1 : handle);
  // The first change of record 1: number, old and new image, then per memo
  // field the old and the new value.
  const std::string& e = added[1].data;
  const std::size_t width = 1 + 4 + 10 + 10;
  ASSERT_EQ(get32(e, 0), 1u);
  EXPECT_EQ(e.substr(4, width), before.substr(0, width));
  EXPECT_EQ(e.substr(4 + width, 5), " XXXX");
  std::size_t at = 4 + 2 * width;
  const std::vector<std::string> memos = {std::string(100, 'a'), "short", "", ""};
  for (const std::string& m : memos) {
    ASSERT_EQ(get32(e, at), m.size());
    EXPECT_EQ(e.substr(at + 4, m.size()), m);
    at += 4 + m.size();
  }
  EXPECT_EQ(at, e.size());
}

TEST_F(LogTran, CommitKeepsTheChangesAndSingleWritesGetTheirOwnTransaction) {
  // This client's last transaction in the log was 3000; client 1's do not count.
  testing_support::writeFile(logPath(), entry(16) + entry(4, 0, "", 3000) + entry(7, 0, "", 3000) +
                                            entry(4, 1, "", 7001) + entry(16));
  tessaly::Data4* d = openLogged();
  const std::size_t logBefore = logBytes().size();

  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  assign(d, "NAME", "one");
  ASSERT_EQ(tessaly::d4go(d, 2), 0);  // written in a transaction of its own
  ASSERT_EQ(tessaly::code4tranStart(&c4), 0);
  assign(d, "A", "two");
  ASSERT_EQ(tessaly::d4go(d, 3), 0);
  assign(d, "NAME", "thr");
  ASSERT_EQ(tessaly::code4tranCommit(&c4), 0);  // writes the pending change
  EXPECT_EQ(c4.trans.log->status, tessaly::log4idle);

  const std::vector<Entry> added = entriesSince(logBefore);
  ASSERT_EQ(log_file::types(added), (std::vector<unsigned>{4, 8, 5, 6, 4, 8, 8, 5, 6}));
  for (std::size_t i = 0; i < added.size(); i++) {
    EXPECT_EQ(added[i].transaction, i < 4 ? 4000u : 5000u) << i;
    EXPECT_EQ(added[i].client, 0u);
  }
  EXPECT_EQ(contents(d), (std::vector<std::string>{"one |" + std::string(100, 'a') + "|", "bbbb|two|b2", "thr |three|"}));
  // Nothing of the transaction holds the log any more: a pack is allowed.
  EXPECT_EQ(tessaly::d4pack(d), 0);
  EXPECT_TRUE(hookLines().empty());
}

TEST_F(LogTran, TeardownRollsBackAnActiveTransaction) {
  tessaly::Data4* d = openLogged();
  const std::string before = records();
  ASSERT_EQ(tessaly::code4tranStart(&c4), 0);
  ASSERT_EQ(tessaly::d4go(d, 3), 0);
  assign(d, "A", "gone at teardown");
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  EXPECT_EQ(tessaly::code4initUndo(&c4), 0);
  EXPECT_EQ(records(), before);
  const std::vector<unsigned> types = log_file::types(log_file::readBackwards(logBytes()));
  EXPECT_EQ(std::vector<unsigned>(types.end() - 2, types.end()), (std::vector<unsigned>{7, 3}));

  ASSERT_EQ(tessaly::code4init(&c4, nullptr, 6500, 0, 1), 0);
  c4.openShareMode = 1;
  c4.logOpen = 0;
  d = tessaly::d4open(&c4, dir.file("T").c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(contents(d), original);
}

TEST_F(LogTran, WriteThatFailsInItsOwnTransactionIsRolledBackAndStaysPending) {
  // Record 2's B refers to a block past the end of the memo file.
  std::string dbf = readFile(dir.file("T.DBF"));
  const std::size_t b2 = get16(dbf, 8) + 25 + 15;
  dbf.replace(b2, 10, table_builder::memoRef(999));
  testing_support::writeFile(dir.file("T.DBF"), dbf);
  tessaly::Data4* d = openLogged();
  const std::size_t logBefore = logBytes().size();
  ASSERT_EQ(tessaly::d4go(d, 2), 0);
  assign(d, "NAME", "fail");
  EXPECT_LT(tessaly::d4go(d, 3), 0);
  EXPECT_EQ(hookLines().size(), 1u) << "the memo read is reported once";
  EXPECT_EQ(log_file::types(entriesSince(logBefore)), (std::vector<unsigned>{4, 7}));
  EXPECT_EQ(c4.trans.log->status, tessaly::log4idle);
  EXPECT_EQ(d->recordChanged, 1);
  EXPECT_EQ(readFile(dir.file("T.DBF")), dbf);
}

TEST_F(LogTran, TableClosedDuringATransactionClosesWhenItEnds) {
  tessaly::Data4* d = openLogged();
  const std::size_t logBefore = logBytes().size();
  ASSERT_EQ(tessaly::code4tranStart(&c4), 0);
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  assign(d, "NAME", "shut");
  EXPECT_EQ(tessaly::d4close(d), 0);
  EXPECT_EQ(log_file::types(entriesSince(logBefore)), (std::vector<unsigned>{4, 8}));
  EXPECT_EQ(tessaly::d4open(&c4, dir.file("T").c_str()), nullptr) << "still open until the transaction ends";
  EXPECT_EQ(hookLines().back().code, tessaly::e4instance);
  tessaly::error4set(&c4, 0);

  ASSERT_EQ(tessaly::code4tranRollback(&c4), 0);
  EXPECT_EQ(log_file::types(entriesSince(logBefore)), (std::vector<unsigned>{4, 8, 7, 3}));
  d = tessaly::d4open(&c4, dir.file("T").c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(contents(d), original);
}

// A commit whose second phase fails (the log's last entry here) cannot take back
// what it wrote: it says so with -1230 after the failure under it, stays
// half committed, and a later commit finishes it.
TEST_F(LogTran, CommitFailingAfterItsFirstPhaseIsFinishedByTheNextCommit) {
  tessaly::Data4* d = openLogged();
  const std::size_t logBefore = logBytes().size();
  ASSERT_EQ(tessaly::code4tranStart(&c4), 0);
  ASSERT_EQ(tessaly::d4go(d, 1), 0);
  assign(d, "NAME", "half");
  {
    // The log's writes: the pending record's entry, the first phase's, then
    // the second phase's, which fails.
    testing_support::FaultInjection faults({testing_support::FaultOp::write});
    faults.onlyHandle(c4.trans.log->file->handle);
    faults.failAt(3);
    EXPECT_EQ(tessaly::code4tranCommit(&c4), tessaly::e4tranCommit);
  }
  ASSERT_GE(hookLines().size(), 2u);
  EXPECT_NE(hookLines()[hookLines().size() - 2].code, tessaly::e4tranCommit) << "the failure under it comes first";
  EXPECT_EQ(hookLines().back().code, tessaly::e4tranCommit);
  EXPECT_EQ(hookLines().back().extended, 90283);
  EXPECT_EQ(c4.trans.log->status, tessaly::log4committing);
  EXPECT_EQ(log_file::types(entriesSince(logBefore)), (std::vector<unsigned>{4, 8, 5}));
  tessaly::error4set(&c4, 0);
  testing_support::clearHook();

  EXPECT_EQ(tessaly::code4tranCommit(&c4), 0);
  EXPECT_EQ(c4.trans.log->status, tessaly::log4idle);
  EXPECT_EQ(log_file::types(entriesSince(logBefore)), (std::vector<unsigned>{4, 8, 5, 6}));
  EXPECT_EQ(contents(d)[0], "half|" + std::string(100, 'a') + "|");
  EXPECT_TRUE(hookLines().empty());
}

TEST_F(LogTran, RefusedOutsideTheirState) {
  const auto expectRefused = [&](int rc, int code, long extended) {
    EXPECT_EQ(rc, code);
    ASSERT_FALSE(hookLines().empty());
    EXPECT_EQ(hookLines().back().code, code);
    EXPECT_EQ(hookLines().back().extended, extended);
    tessaly::error4set(&c4, 0);
  };
  // No log open yet.
  expectRefused(tessaly::code4tranStart(&c4), tessaly::e4trans, 90281);
  tessaly::Data4* d = openLogged();
  expectRefused(tessaly::code4tranCommit(&c4), tessaly::e4trans, 90283);
  expectRefused(tessaly::code4tranRollback(&c4), tessaly::e4trans, 90284);
  ASSERT_EQ(tessaly::code4tranStart(&c4), 0);
  expectRefused(tessaly::code4tranStart(&c4), tessaly::e4trans, 90281);
  expectRefused(tessaly::d4pack(d), tessaly::e4transViolation, 80070);
  EXPECT_EQ(tessaly::code4tranCommit(&c4), 0);
  EXPECT_EQ(tessaly::code4tranStart(nullptr), tessaly::e4parmNull);
}

}  // namespace
