// The context every index suite starts from: one engine context without
// workers that opens files exclusively, the hook's lines cleared, and a
// scratch directory.
#pragma once

#include <gtest/gtest.h>

#include "context/code4.h"
#include "start/start4.h"
#include "support/support.h"

class ExclusiveContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::clearHook();
    ASSERT_EQ(tessaly::code4init(&c4, nullptr, 6500, 0, 1), 0);
    c4.openShareMode = tessaly::share4exclusive;
  }
  void TearDown() override {
    if (c4.initDone) tessaly::code4initUndo(&c4);
  }

  tessaly::Code4 c4{};
  testing_support::ScratchDir dir;
};
