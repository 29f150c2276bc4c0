// An engine context with the all-types table T open on its first record.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/code4.h"
#include "context/error4.h"
#include "expr/expr4.h"
#include "expr/expr4state.h"
#include "expr/expr_table.h"
#include "index/tag4conv.h"
#include "index/tag4file.h"
#include "record/data4.h"
#include "start/start4.h"
#include "support/support.h"
#include "table/table4.h"

// Each test writes its own copy of the table into a scratch directory, opens it and compiles
// expressions against it through parse(). value() and key() evaluate on whichever record d stands
// on, so a test calls d4go first when it wants another record. Both turn a negative length into
// text starting with "<error", so a failed evaluation shows up in an ordinary string comparison.
class ExprTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::clearHook();
    ASSERT_EQ(tessaly::code4init(&c4, nullptr, 6500, 0, 1), 0);
    expr_table::write(dir.path(), testing_support::writeFile);
    d = tessaly::d4open(&c4, dir.file("T").c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(tessaly::d4go(d, 1), 0);
    tag.c4 = &c4;
    tag.collateNum = 1;
  }
  void TearDown() override {
    // The expressions were compiled against d and c4, so they are freed while both still exist. A
    // test must not free what parse() returned, or it would be freed twice.
    for (tessaly::Expr4* e : compiled) e->free();
    tessaly::code4initUndo(&c4);
  }

  // Compiles and keeps the expression until the test ends.
  tessaly::Expr4* parse(const std::string& text, tessaly::Tag4file* t = nullptr) {
    tessaly::Expr4* e = tessaly::expr4parse(d, text.c_str(), t);
    if (e != nullptr) compiled.push_back(e);
    return e;
  }
  static std::vector<int> rows(const tessaly::Expr4* e) {
    std::vector<int> r;
    for (int i = 0; i < e->infoN; i++) r.push_back(e->info[i].row);
    return r;
  }
  // The value as bytes of the result length.
  std::string value(tessaly::Expr4* e) {
    char* v = nullptr;
    const int len = tessaly::expr4execute(e, &v);
    if (len < 0) return "<error>";
    // Built with an explicit length because values may hold zero bytes, as a logical's "\1\0\0\0"
    // does.
    return std::string(v, static_cast<std::size_t>(len));
  }
  std::string key(tessaly::Expr4* e, tessaly::Tag4file* t = nullptr) {
    char* k = nullptr;
    const int len = tessaly::expr4key(e, e->data->record, &k, t);
    if (len < 0) return "<error " + std::to_string(len) + ">";
    return std::string(k, static_cast<std::size_t>(len));
  }

  tessaly::Code4 c4{};
  testing_support::ScratchDir dir;
  tessaly::Data4* d = nullptr;
  tessaly::Tag4file tag{};
  std::vector<tessaly::Expr4*> compiled;
};

// Bytes from hexadecimal text ("40 07 ff").
inline std::string hexBytes(const std::string& hex) {
  std::string out;
  // Stopping at i + 1 ignores a lone last digit.
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      i++;
      continue;
    }
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

inline std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that 0xff gives the indexes 15 and 15, not a negative one.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
