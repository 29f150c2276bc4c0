// The progress line, through the built program on a pseudo-terminal: it
// names the phases, stays on one line, is erased before every line the run
// prints and at the end, and leaves standard output as it is without a
// terminal.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testing_support::readFile;
using testing_support::RunResult;
using testing_support::runProgram;
using testing_support::ScratchDir;

// Large enough that every phase draws: the repair pass draws from its
// 4096th record on.
const std::vector<std::string> table = {"--records", "20000", "--memo", "--index"};

RunResult onTerminal(const ScratchDir& dir, const ScratchDir& out, bool pipeOut) {
  std::vector<std::string> args = {TESSALY_PTY_RUN};
  if (pipeOut) args.push_back("--pipe-out");
  for (const std::string& a : {out.path(), dir.path(), std::string(TESSALY_LDAPMAINT)}) args.push_back(a);
  return runProgram("/usr/bin/python3", args, "/");
}

// What a terminal shows after receiving `bytes`: a carriage return goes
// back to the start of the line, a newline (the terminal turns "\n" into
// "\r\n") to the next one, and text overwrites what is there. Blanks at
// the ends of lines do not show.
std::vector<std::string> screen(const std::string& bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (char c : bytes) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      std::string& line = lines.back();
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.push_back(c);
      }
      column++;
    }
  }
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  return lines;
}

// The progress draws of a terminal's bytes: the text between carriage returns.
std::vector<std::string> draws(const std::string& bytes) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while ((at = bytes.find('\r', at)) != std::string::npos) {
    const std::size_t end = bytes.find_first_of("\r\n", at + 1);
    const std::string text = bytes.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (text.rfind("ldapmaint: ", 0) == 0) found.push_back(text);
    at = at + 1;
  }
  return found;
}

TEST(Progress, ShownOnStandardErrorWhenItIsATerminal) {
  ScratchDir piped, plain, out;
  ASSERT_TRUE(testing_support::makeTable(piped.path(), table));
  ASSERT_TRUE(testing_support::makeTable(plain.path(), table));
  const RunResult reference = runProgram(TESSALY_LDAPMAINT, {}, plain.path());
  ASSERT_EQ(reference.exitStatus, 0);

  const RunResult run = onTerminal(piped, out, true);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(readFile(out.file("stdout")), reference.out);

  const std::string terminal = readFile(out.file("terminal"));
  EXPECT_EQ(terminal.find('\n'), std::string::npos);  // one line, never a new one
  const std::string erase = "\r" + std::string(24, ' ') + "\r";
  ASSERT_GE(terminal.size(), erase.size());
  EXPECT_EQ(terminal.substr(terminal.size() - erase.size()), erase);
  const std::regex drawn("ldapmaint: (rebuild|pack   |repair ) ( {2}\\d| \\d\\d|100)%");
  std::vector<std::string> phases;
  std::string previous;
  for (const std::string& d : draws(terminal)) {
    EXPECT_TRUE(std::regex_match(d, drawn)) << d;
    EXPECT_NE(d, previous);  // a draw that would change nothing is not made
    previous = d;
    const std::string phase = d.substr(11, 7);
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  // The rebuild, the pack, the pack's rebuild, the repair pass and the
  // rebuild of the tags whose keys it changed.
  EXPECT_EQ(phases, (std::vector<std::string>{"rebuild", "pack   ", "rebuild", "repair ", "rebuild"}));
}

TEST(Progress, ErasedBeforeEveryLineOnTheSameTerminal) {
  ScratchDir dir, plain, out;
  ASSERT_TRUE(testing_support::makeTable(dir.path(), table));
  ASSERT_TRUE(testing_support::makeTable(plain.path(), table));
  const RunResult reference = runProgram(TESSALY_LDAPMAINT, {}, plain.path());
  const RunResult run = onTerminal(dir, out, false);
  EXPECT_EQ(run.exitStatus, 0);
  const std::string terminal = readFile(out.file("terminal"));
  EXPECT_FALSE(draws(terminal).empty());
  // Each line after a drawn progress line starts on an erased one.
  const std::string erase = "\r" + std::string(24, ' ') + "\r";
  EXPECT_NE(terminal.find(erase + "Database Pack succeeded\r\n"), std::string::npos);
  // The screen holds the run's lines and nothing of the progress line.
  EXPECT_EQ(screen(terminal), screen(reference.out));
}

// Standard error that is not a terminal gets nothing, as a pipe under cron.
TEST(Progress, NothingWithoutATerminal) {
  ScratchDir dir;
  ASSERT_TRUE(testing_support::makeTable(dir.path(), table));
  const std::string err = dir.file("stderr");
  const RunResult run = runProgram("/bin/sh", {"-c", std::string(TESSALY_LDAPMAINT) + " 2>" + err}, dir.path());
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(readFile(err), "");
}

}  // namespace
