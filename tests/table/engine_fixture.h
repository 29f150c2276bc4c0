// A test fixture with one engine context (no workers) and a scratch
// directory to build tables in.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "context/code4.h"
#include "record/data4.h"
#include "start/start4.h"
#include "support/support.h"
#include "table/table4.h"
#include "table/table_builder.h"

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::clearHook();
    ASSERT_EQ(tessaly::code4init(&c4, nullptr, 6500, 0, 1), 0);
  }
  void TearDown() override { tessaly::code4initUndo(&c4); }

  // Writes `bytes` as <NAME>.DBF in the scratch directory; returns the path
  // without extension.
  std::string put(const std::string& name, const std::string& bytes) {
    testing_support::writeFile(dir.file(name + ".DBF"), bytes);
    return dir.file(name);
  }
  std::string put(const std::string& name, const table_builder::TableShape& shape) {
    return put(name, table_builder::build(shape));
  }
  std::string bytesOf(const std::string& name, const char* ext = ".DBF") {
    return testing_support::readFile(dir.file(name + ext));
  }
  tessaly::Data4* open(const std::string& path) { return tessaly::d4open(&c4, path.c_str()); }

  tessaly::Code4 c4{};
  testing_support::ScratchDir dir;
};
