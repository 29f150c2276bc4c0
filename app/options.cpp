/*
 * Turns the command line into one Options value and holds the texts for help and refusals. One
 * pass over the arguments sets flags and collects directories, and the action is chosen only after
 * it, so the order of the flags does not matter. A refusal wins over everything, then help,
 * version and check in that order; with none of them the default action, run, stands.
 */
#include "options.h"

#include <cstring>

const char usageLine[] = "usage: ldapmaint [-C DIR] [--check] | -h | --help | --version\n";

const char helpText[] =
    "usage: ldapmaint [-C DIR] [--check]\n"
    "       ldapmaint -h | --help | --version\n"
    "\n"
    "Maintains the table ldapext (ldapext.dbf, with its index ldapext.cdx and\n"
    "memo file ldapext.fpt) in the current directory: opens it exclusively,\n"
    "rebuilds every index tag, packs away the records marked deleted, prints\n"
    "the record count and fills in missing bookkeeping fields.\n"
    "\n"
    "Options:\n"
    "  -C DIR      run in DIR, as if started there\n"
    "  --check     check the table without changing it (shared, read-only):\n"
    "              records, memo references and every index tag; prints one\n"
    "              line per fault and a verdict\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0   success: no error was printed (--check: the table is sound)\n"
    "  1   failure: an error was printed (--check: the table has faults)\n"
    "  2   the command line was refused; nothing was opened\n"
    "  75  the table, its index or its memo file is in use by another\n"
    "      program; try again later\n";

Options parseOptions(int argc, const char* const* argv) {
  Options o;
  bool check = false, help = false, version = false;
  auto refuse = [&o](const std::string& complaint) {
    // Only the first complaint is kept, so this test must come before the action is set.
    if (o.action != Options::Action::refused) o.complaint = complaint;
    o.action = Options::Action::refused;
  };
  bool optionsEnd = false;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    // A lone "-" is refused here, and after "--" so is everything: "-- --check" does not ask for a
    // check.
    if (optionsEnd || a[0] != '-' || a[1] == '\0') {
      refuse(std::string("unexpected argument '") + a + "'");
    } else if (std::strcmp(a, "--") == 0) {
      optionsEnd = true;
    } else if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      help = true;
    } else if (std::strcmp(a, "--version") == 0) {
      version = true;
    } else if (std::strcmp(a, "--check") == 0) {
      check = true;
    } else if (std::strncmp(a, "-C", 2) == 0) {
      // "-Cdata" yields "data" from the same argument; "-C data" takes the next one and advances i
      // so that it is not parsed again. The next one is taken whatever it looks like: "-C --check"
      // names a directory.
      const char* dir = a[2] != '\0' ? a + 2 : (i + 1 < argc ? argv[++i] : nullptr);
      if (dir == nullptr || *dir == '\0') {
        refuse("option -C needs a directory");
      } else {
        o.directories.push_back(dir);
      }
    } else {
      refuse(std::string("unknown option '") + a + "'");
    }
  }
  if (o.action == Options::Action::refused) return o;
  if (help) {
    o.action = Options::Action::help;
  } else if (version) {
    o.action = Options::Action::version;
  } else if (check) {
    o.action = Options::Action::check;
  }
  return o;
}
