// The command line of ldapmaint.
#pragma once

#include <string>
#include <vector>

// Exit statuses.
constexpr int exitOk = 0;       // nothing went wrong; with --check, the table is sound
constexpr int exitFailed = 1;   // an error was printed; with --check, the table is not sound
constexpr int exitUsage = 2;    // the command line was refused; nothing was opened
constexpr int exitInUse = 75;   // the table, its index or its memo file is in use elsewhere (EX_TEMPFAIL)

struct Options {
  enum class Action { run, check, help, version, refused };
  Action action = Action::run;
  std::vector<std::string> directories;  // -C, in order, each from the one before
  std::string complaint;                 // Action::refused: what was wrong
};

// Reads the arguments after the program's name. Options: -h, --help,
// --version, --check, -C DIR (also -CDIR); "--" ends the options. Anything
// else, and any argument that is not an option, refuses the line.
Options parseOptions(int argc, const char* const* argv);

// The help text (standard output) and the one-line usage (standard error,
// after a refusal).
extern const char helpText[];
extern const char usageLine[];
