// Fuzzes the expression compiler and evaluator: every input is compiled
// against a table with a field of every type, once for no tag and once for
// a tag under the general collation, and every compiled expression is
// evaluated and turned into keys on each record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "context/code4.h"
#include "context/error4.h"
#include "expr/expr4.h"
#include "expr/expr_table.h"
#include "index/tag4conv.h"
#include "index/tag4file.h"
#include "record/data4.h"
#include "start/start4.h"
#include "table/table4.h"
#include "values/collate4.h"

// Errors are expected here; no hook is registered, so nothing is printed.
namespace {

tessaly::Code4 c4{};
tessaly::Data4* table = nullptr;
std::string dir;

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void tearDown() {
  if (table != nullptr) tessaly::d4close(table);
  tessaly::code4initUndo(&c4);
  std::remove((dir + "/T.DBF").c_str());
  std::remove((dir + "/T.FPT").c_str());
  std::remove(dir.c_str());
}

bool setUp() {
  char name[] = "/tmp/exprfuzzXXXXXX";
  if (mkdtemp(name) == nullptr) std::abort();
  dir = name;
  expr_table::write(dir, writeFile);
  if (tessaly::code4init(&c4, nullptr, 6500, 0, 1) != 0) std::abort();
  table = tessaly::d4open(&c4, (dir + "/T").c_str());
  if (table == nullptr) std::abort();
  std::atexit(tearDown);
  return true;
}

void run(const char* text, tessaly::Tag4file* tag) {
  tessaly::Expr4* e = tessaly::expr4parse(table, text, tag);
  tessaly::error4set(&c4, 0);
  if (e == nullptr) return;
  if (tag != nullptr) tessaly::tfile4selectConversions(tag, e->type);
  tessaly::error4set(&c4, 0);
  const int keyLen = tessaly::expr4keyLen(e);
  for (long r = 1; r <= 3; r++) {
    if (tessaly::d4go(table, r) != 0) std::abort();
    char* value = nullptr;
    const int len = tessaly::expr4execute(e, &value);
    if (len >= 0 && len != e->len) std::abort();
    char* key = nullptr;
    const int k = tessaly::expr4key(e, table->record, &key, tag);
    if (k >= 0 && k != keyLen) std::abort();
    if (e->type == 'L') tessaly::expr4true(e);
    tessaly::error4set(&c4, 0);
  }
  e->free();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = setUp();
  (void)ready;
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  c4.exprErrorReport = static_cast<int>(size & 1);
  run(text.c_str(), nullptr);
  tessaly::Tag4file tag{};
  tag.c4 = &c4;
  tag.collateNum = tessaly::collate4general1252;
  tag.header.keyLen = 240;
  run(text.c_str(), &tag);
  return 0;
}
