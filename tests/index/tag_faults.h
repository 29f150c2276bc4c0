// Faults of a table's production index against its records: every tag's
// entries checked against freshly evaluated keys, then the file's structure.
// Each fault is reported as a test failure; the count is returned.
#pragma once

#include <gtest/gtest.h>

#include "index/index4.h"
#include "index/index4verify.h"
#include "record/data4.h"
#include "table/table4.h"

inline long tagFaults(tessaly::Data4* d) {
  tessaly::Verify4 v;
  v.report = [](void*, const char* tag, const char* fault) { ADD_FAILURE() << tag << ": " << fault; };
  long n = 0;
  tessaly::Index4* index = tessaly::index4fromLink(tessaly::l4first(&d->indexes));
  for (tessaly::Link4* l = tessaly::l4first(&index->tags); l != nullptr; l = tessaly::l4next(&index->tags, l)) {
    n += tessaly::tag4verifyRecords(tessaly::tag4fromLink(l), &v);
  }
  return n + tessaly::index4verify(index->indexFile, &v);
}
