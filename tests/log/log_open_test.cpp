// Opening the log from the engine: the names it takes, the user entry, and
// two processes sharing one log, of which only the last closes it.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "format/log4format.h"
#include "log/log_engine.h"
#include "start/start4.h"

namespace {

using log_file::Entry;
using log_file::userData;
using testing_support::hookLines;

using LogOpen = LogEngineTest;

TEST_F(LogOpen, NamesAndTheUserEntry) {
  // No file of that name: no log, nothing made, and not an error.
  EXPECT_EQ(tessaly::code4logOpen(&c4, dir.file("OTHER").c_str(), nullptr), tessaly::r4noOpen);
  EXPECT_FALSE(testing_support::fileExists(dir.file("OTHER.log")));
  EXPECT_FALSE(tessaly::log4inUse(&c4));
  tessaly::error4set(&c4, 0);

  // The extension is added; a long user name is cut to 10 characters.
  testing_support::writeFile(dir.file("OTHER.log"), log_file::closedLog());
  const std::size_t before = log_file::closedLog().size();
  EXPECT_EQ(tessaly::code4logOpen(&c4, dir.file("OTHER").c_str(), "MAINTENANCE_USER"), 0);
  EXPECT_EQ(tessaly::code4logOpen(&c4, logPath().c_str(), nullptr), tessaly::r4logOpen) << "one log per context";
  const std::vector<Entry> added =
      log_file::readBackwards(testing_support::readFile(dir.file("OTHER.log")).substr(before));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].type, 15u);
  EXPECT_EQ(added[0].data, userData("MAINTENANC"));
  EXPECT_EQ(logBytes(), log_file::closedLog()) << "the default log is untouched";
  EXPECT_TRUE(hookLines().empty());
}

TEST_F(LogOpen, LogThatCannotBeOpenedIsReportedNotIgnored) {
  testing_support::OtherProcessHolds other(logPath(), 1);  // opened exclusively elsewhere
  ASSERT_TRUE(other.held());
  EXPECT_LT(tessaly::code4logOpen(&c4, logPath().c_str(), nullptr), 0);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].code, tessaly::e4permiss);
  EXPECT_FALSE(tessaly::log4inUse(&c4));
}

// A table opened while tables are created as temporary ones is entered
// with its own type.
TEST_F(LogOpen, TableOpenEntryTellsATemporarySetting) {
  putTable({"one"}, {""}, {""});
  ASSERT_EQ(tessaly::code4logOpen(&c4, logPath().c_str(), nullptr), 0);
  for (const int temporary : {0, 1}) {
    SCOPED_TRACE(temporary);
    c4.createAsTemporary = temporary;
    const std::size_t before = logBytes().size();
    tessaly::Data4* d = tessaly::d4open(&c4, dir.file("T").c_str());
    ASSERT_NE(d, nullptr);
    c4.createAsTemporary = 0;
    ASSERT_EQ(tessaly::d4close(d), 0);
    const std::vector<Entry> added = entriesSince(before);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].type, temporary == 1 ? 2u : 1u);
    EXPECT_EQ(added[1].type, 3u);
  }
  EXPECT_TRUE(hookLines().empty());
}

// With every client number taken by other processes the log is refused,
// and nothing is written to it.
TEST_F(LogOpen, EveryClientNumberTakenIsRefused) {
  const std::string path = logPath();
  testing_support::OtherProcess others([&path] {
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(tessaly::logfmt::lockClient0);
    fl.l_len = tessaly::logfmt::maxClients;
    return fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0;
  });
  ASSERT_TRUE(others.held());
  EXPECT_LT(tessaly::code4logOpen(&c4, path.c_str(), nullptr), 0);
  EXPECT_EQ(c4.currentError, tessaly::e4max);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].code, tessaly::e4max);
  EXPECT_EQ(hookLines()[0].extended, 80148);
  EXPECT_FALSE(tessaly::log4inUse(&c4));
  EXPECT_EQ(logBytes(), log_file::closedLog());
  tessaly::error4set(&c4, 0);
  // Once one is free again, the log opens.
  others.release();
  EXPECT_EQ(tessaly::code4logOpen(&c4, path.c_str(), nullptr), 0);
}

// Two processes of this engine on one log: each takes its own client
// number and writes its own user entries; whichever closes last marks the
// log closed.
TEST(LogShared, OnlyTheLastOfTwoProcessesMarksTheLogClosed) {
  for (const bool childLast : {false, true}) {
    SCOPED_TRACE(childLast ? "the other process closes last" : "this process closes last");
    testing_support::ScratchDir dir;
    table_builder::TableShape t;
    t.fields = {{"NAME", 'C', 4}};
    t.records = {table_builder::record(t, ' ', {"one"})};
    testing_support::writeFile(dir.file("T.DBF"), table_builder::build(t));
    const std::string log = dir.file("C4.LOG");
    testing_support::writeFile(log, log_file::closedLog());
    const std::size_t before = log_file::closedLog().size();
    const std::string table = dir.file("T");

    // Each process opens the log and the table shared, with workers, so that
    // its teardown closes the log.
    const auto start = [&](tessaly::Code4* c4, const char* user) {
      return tessaly::code4init(c4, nullptr, 6500, 0, 0) == 0 && tessaly::code4logOpen(c4, log.c_str(), user) == 0 &&
             tessaly::d4open(c4, table.c_str()) != nullptr;
    };
    auto childContext = std::make_unique<tessaly::Code4>();
    testing_support::OtherProcess other([&] { return start(childContext.get(), "OTHER"); },
                                        [&] { tessaly::code4initUndo(childContext.get()); });
    ASSERT_TRUE(other.held());
    tessaly::Code4 c4{};
    ASSERT_TRUE(start(&c4, nullptr));
    if (childLast) {
      EXPECT_EQ(tessaly::code4initUndo(&c4), 0);
      other.release();
    } else {
      other.release();
      EXPECT_EQ(tessaly::code4initUndo(&c4), 0);
    }

    std::vector<std::pair<unsigned, unsigned>> seen;  // type, client
    for (const Entry& e : log_file::readBackwards(testing_support::readFile(log).substr(before))) {
      seen.emplace_back(e.type, e.client);
      if (e.type == 15) {
        EXPECT_EQ(e.data, userData(e.client == 0 ? "OTHER" : "PUBLIC"));
      }
    }
    const unsigned first = childLast ? 1 : 0;  // the process that leaves first
    const unsigned last = 1 - first;
    EXPECT_EQ(seen, (std::vector<std::pair<unsigned, unsigned>>{
                        {15, 0}, {1, 0}, {15, 1}, {1, 1}, {3, first}, {18, first}, {3, last}, {18, last}, {16, last}}));
  }
}

}  // namespace
