// A test fixture with one engine context and a scratch directory holding a
// closed log and a small table with memo fields.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/code4.h"
#include "context/error4.h"
#include "log/log4.h"
#include "log/log_file.h"
#include "memo/memo4.h"
#include "record/data4.h"
#include "start/start4.h"
#include "support/support.h"
#include "table/table4.h"
#include "table/table_builder.h"

class LogEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::clearHook();
    ASSERT_EQ(tessaly::code4init(&c4, nullptr, 6500, 0, 1), 0);
    testing_support::writeFile(logPath(), log_file::closedLog());
  }
  void TearDown() override { tessaly::code4initUndo(&c4); }

  std::string logPath() const { return dir.file("C4.LOG"); }
  std::string logBytes() const { return testing_support::readFile(logPath()); }
  // The entries written since the log had `before` bytes.
  std::vector<log_file::Entry> entriesSince(std::size_t before) const {
    return log_file::readBackwards(logBytes().substr(before));
  }

  // FoxPro 2 table T with NAME (C 4) and memo fields A and B; record i holds
  // names[i] and the values a[i] and b[i] (empty: no value).
  void putTable(const std::vector<std::string>& names, const std::vector<std::string>& a,
                const std::vector<std::string>& b) {
    table_builder::TableShape t;
    t.version = 0xF5;
    t.fields = {{"NAME", 'C', 4}, {"A", 'M', 10}, {"B", 'M', 10}};
    std::vector<std::string> values;
    for (std::size_t i = 0; i < names.size(); i++) {
      if (!a[i].empty()) values.push_back(a[i]);
      if (!b[i].empty()) values.push_back(b[i]);
    }
    std::vector<std::uint32_t> blocks;
    testing_support::writeFile(dir.file("T.FPT"), table_builder::memoFile(64, values, &blocks));
    std::size_t next = 0;
    for (std::size_t i = 0; i < names.size(); i++) {
      const std::string refA = a[i].empty() ? "" : table_builder::memoRef(blocks[next++]);
      const std::string refB = b[i].empty() ? "" : table_builder::memoRef(blocks[next++]);
      t.records.push_back(table_builder::record(t, ' ', {names[i], refA, refB}));
    }
    testing_support::writeFile(dir.file("T.DBF"), table_builder::build(t));
  }

  // Opens T with the log opened first and its changes logged.
  tessaly::Data4* openLogged() {
    EXPECT_EQ(tessaly::code4logOpen(&c4, logPath().c_str(), nullptr), 0);
    c4.logTableDefault = 1;
    tessaly::Data4* d = tessaly::d4open(&c4, dir.file("T").c_str());
    EXPECT_NE(d, nullptr);
    return d;
  }

  static std::string text(tessaly::Data4* d, const char* field) {
    tessaly::Field4* f = tessaly::d4field(d, field);
    if (f->memo == nullptr) return std::string(tessaly::f4ptr(f), tessaly::f4len(f));
    const char* p = tessaly::f4memoPtr(f);
    return p == nullptr ? std::string("<none>") : std::string(p, tessaly::f4memoLen(f));
  }
  static void assign(tessaly::Data4* d, const char* field, const std::string& v) {
    tessaly::Field4* f = tessaly::d4field(d, field);
    if (f->memo == nullptr) {
      ASSERT_EQ(tessaly::f4assignN(f, v.data(), static_cast<unsigned>(v.size())), 0);
    } else {
      ASSERT_EQ(tessaly::f4memoAssign(f, v.data(), static_cast<std::uint32_t>(v.size())), 0);
    }
  }
  // NAME, A and B of every record, read through the handle.
  static std::vector<std::string> contents(tessaly::Data4* d) {
    std::vector<std::string> all;
    for (long n = 1; n <= tessaly::d4recCount(d); n++) {
      EXPECT_EQ(tessaly::d4go(d, n), 0);
      all.push_back(text(d, "NAME") + "|" + text(d, "A") + "|" + text(d, "B"));
    }
    return all;
  }

  tessaly::Code4 c4{};
  testing_support::ScratchDir dir;
};
