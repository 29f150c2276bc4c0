// A test fixture for index files opened on their own (raw keys, no table):
// one engine context without workers and a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/code4.h"
#include "context/error4.h"
#include "index/cdx_builder.h"
#include "index/context_fixture.h"
#include "index/index4.h"
#include "index/index4verify.h"
#include "index/tag4.h"
#include "support/support.h"

// Opens index files written by a test and closes those the test left open. Bytes go to the scratch
// directory through put, openRaw opens the path it returns, and tag and faults then look inside
// the open index. An index that opened is listed in opened, and close takes it off that list
// before closing it, so TearDown does not close it a second time.
class IndexTest : public ExclusiveContextTest {
 protected:
  void TearDown() override {
    // These indexes were opened on c4, so they are closed before the base class tears down.
    for (tessaly::Index4file* i : opened) tessaly::index4close(i);
    ExclusiveContextTest::TearDown();
  }

  std::string put(const std::string& name, const std::string& bytes) {
    testing_support::writeFile(dir.file(name), bytes);
    return dir.file(name);
  }
  tessaly::Index4file* openRaw(const std::string& path) {
    tessaly::Index4file* i = tessaly::index4openFile(&c4, nullptr, path.c_str(), nullptr);
    if (i != nullptr) opened.push_back(i);
    return i;
  }
  void close(tessaly::Index4file* i) {
    for (auto it = opened.begin(); it != opened.end(); ++it) {
      if (*it == i) {
        opened.erase(it);
        break;
      }
    }
    tessaly::index4close(i);
  }
  tessaly::Tag4file* tag(tessaly::Index4file* i, int n) {
    // Positions count from 0; the walk stops early at the end of the list.
    tessaly::Link4* l = tessaly::l4first(&i->tags);
    while (n-- > 0 && l != nullptr) l = tessaly::l4next(&i->tags, l);
    return tessaly::tfile4fromLink(l);
  }
  // Structural faults of the whole file (each reported as a failure).
  long faults(tessaly::Index4file* i) {
    tessaly::Verify4 v;
    v.report = [](void*, const char* tag, const char* fault) { ADD_FAILURE() << tag << ": " << fault; };
    return tessaly::index4verify(i, &v);
  }
  int lastCode() const {
    auto lines = testing_support::hookLines();
    return lines.empty() ? 0 : lines.back().code;
  }
  long lastExtended() const {
    auto lines = testing_support::hookLines();
    return lines.empty() ? 0 : lines.back().extended;
  }

  std::vector<tessaly::Index4file*> opened;
};
