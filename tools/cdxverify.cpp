// cdxverify: checks the production index of a table. Run in the table's
// directory (the table ldapext) or given a directory or a table file, it
// opens the table shared and read-only and checks every tag: the tree
// (sibling links, separators, leaf byte accounting, key order), the free
// list, walks both ways, and that the tag holds exactly the keys its
// records give; and every record's deletion mark and memo references. One
// line per tag, then "ok" or the number of faults; the exit status is 1
// when anything is wrong.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "hook.h"
#include "tessaly.h"

namespace {

void printFault(void*, const char* tag, const char* fault) { std::printf("  %s: %s\n", tag, fault); }

void printPart(void*, const char* tag, long keys, long faults) {
  if (tag == nullptr) {
    std::printf("free list: faulty\n");
  } else if (keys < 0) {
    std::printf("%s: could not be read\n", tag);
  } else {
    std::printf("%s: %ld keys, %s\n", tag, keys, faults == 0 ? "ok" : "faulty");
  }
}

std::string tableName(const char* argument) {
  if (argument == nullptr) return "ldapext";
  std::error_code error;
  if (std::filesystem::is_directory(argument, error)) return std::string(argument) + "/ldapext";
  return argument;
}

const char usageLine[] = "usage: cdxverify [directory or table]\n";

const char helpText[] =
    "       cdxverify -h | --help\n"
    "Checks the production index of a table without changing it: opened\n"
    "shared and read-only, every tag's tree, its keys against the records,\n"
    "the free list and the records. Without an argument the table ldapext\n"
    "in the current directory; given a directory, ldapext in it; else the\n"
    "table file named.\n"
    "Exit status: 0 sound, 1 faulty or not checked, 2 a wrong command line.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "%s", usageLine);
    return 2;
  }
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::printf("%s%s", usageLine, helpText);
    return 0;
  }
  tessaly::error4hookSet(printErrorLine);
  tessaly::Code4 c4{};
  if (tessaly::code4init(&c4, nullptr, tessaly::versionId, sizeof c4, 1) != 0) return 2;
  c4.openShareMode = 0;
  c4.openReadOnly = 1;
  tessaly::Data4* d = tessaly::d4open(&c4, tableName(argc > 1 ? argv[1] : nullptr).c_str());
  if (d == nullptr) {
    std::printf("cannot open the table\n");
    tessaly::code4initUndo(&c4);
    return 1;
  }
  tessaly::Verify4 v;
  v.report = printFault;
  v.checked = printPart;
  const long faults = tessaly::d4verify(d, &v);
  if (v.indexes == 0) std::printf("no production index\n");
  tessaly::d4close(d);
  tessaly::code4initUndo(&c4);
  if (faults == 0) {
    std::printf("ok\n");
    return 0;
  }
  std::printf("%ld faults\n", faults);
  return 1;
}
