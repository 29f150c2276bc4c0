// The small table the fuzz targets over the index, memo and side files put
// their input beside: 120 records with a memo field and a production index
// of five tags (ascending, descending, filtered, unique; keys of type C, N
// and D) deep enough for branch nodes. The same bytes every run, so that
// the seed corpora fit it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "context/code4.h"
#include "index/cdx_builder.h"
#include "record/data4.h"
#include "support/support.h"
#include "table/table4.h"
#include "table/table_builder.h"

namespace fuzz_fixture {

constexpr int records = 120;
constexpr int memoValues = 40;

// The memo file: values of one 64-byte block each from block 8 on.
inline std::string memoFile() {
  std::vector<std::string> values;
  for (int i = 0; i < memoValues; i++) values.push_back("memo value " + std::to_string(i));
  return table_builder::memoFile(64, values);
}

// Record i (from 1) points at block 8 + i % 48: most at a value, a few
// past the last (blank or zero in the rest of the records).
inline std::string table(char deletedEvery = 0) {
  table_builder::TableShape t;
  t.version = tessaly::dbf::versionPlain | tessaly::dbf::versionMemoBit;
  t.tableFlags = tessaly::dbf::flagProduction;
  t.fields = {{"NAME", 'C', 10}, {"NUM", 'N', 6}, {"WHEN", 'D', 8}, {"OK", 'L', 1}, {"NOTE", 'M', 10}};
  for (int i = 1; i <= records; i++) {
    const std::string name = std::string(1, static_cast<char>('A' + i * 7 % 26)) + std::to_string(i * 37 % 101);
    const std::string num = std::to_string(i * 613 % 2000 - 1000);
    const std::string when = i % 5 == 0 ? std::string() : "20" + std::to_string(10 + i % 15) + "0" +
                                                              std::to_string(1 + i % 9) + std::to_string(10 + i % 18);
    const std::string note = i % 6 == 0 ? std::string() : table_builder::memoRef(static_cast<std::uint32_t>(8 + i % 48));
    const char flag = deletedEvery != 0 && i % deletedEvery == 0 ? '*' : ' ';
    t.records.push_back(table_builder::record(
        t, flag, {name, std::string(6 - num.size(), ' ') + num, when, i % 3 == 0 ? "T" : "F", note}));
  }
  return table_builder::build(t);
}

// The index's tags, empty: a rebuild fills them (see indexFile).
inline std::string emptyIndex(unsigned blockSize, unsigned multiplier) {
  cdx_builder::FileShape f;
  f.tags = {cdx_builder::TagDef{"NAME", "Upper(NAME)", 10}, cdx_builder::TagDef{"NUM", "NUM", 8},
            cdx_builder::TagDef{"WHEN", "DToS(WHEN)+NAME", 18}, cdx_builder::TagDef{"UNAME", "NAME", 10},
            cdx_builder::TagDef{"DAY", "WHEN", 8}};
  f.tags[1].descending = true;
  f.tags[2].filter = "!Empty(WHEN)";
  f.tags[3].typeCode |= tessaly::cdx::typeUnique;
  if (blockSize != tessaly::cdx::defaultBlockSize || multiplier != 1) {
    f.large = true;
    f.blockSize = blockSize;
    f.multiplier = multiplier;
  }
  return cdx_builder::build(f);
}

// Writes T.DBF, T.FPT and T.CDX into `dir`, the index rebuilt by the engine
// from the records; false when the engine fails.
inline bool write(tessaly::Code4* c4, const std::string& dir, char deletedEvery = 0,
                  unsigned blockSize = tessaly::cdx::defaultBlockSize, unsigned multiplier = 1) {
  testing_support::writeFile(dir + "/T.DBF", table(deletedEvery));
  testing_support::writeFile(dir + "/T.FPT", memoFile());
  testing_support::writeFile(dir + "/T.CDX", emptyIndex(blockSize, multiplier));
  const char mode = c4->openShareMode;
  c4->openShareMode = tessaly::share4exclusive;
  tessaly::Data4* d = tessaly::d4open(c4, (dir + "/T").c_str());
  c4->openShareMode = mode;
  if (d == nullptr) return false;
  const int rc = tessaly::d4reindex(d);
  return tessaly::d4close(d) == 0 && rc == 0 && c4->currentError == 0;
}

}  // namespace fuzz_fixture
