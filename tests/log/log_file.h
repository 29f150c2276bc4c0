// Log files for tests: entries built byte by byte, and a whole log read
// back from its end the way a reader of the format walks it.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "table/table_builder.h"

namespace log_file {

struct Entry {
  std::uint32_t transaction = 0;
  std::uint32_t client = 0;
  std::uint32_t id1 = 0;
  std::uint32_t id2 = 0;
  unsigned type = 0;
  std::uint32_t time = 0;
  std::string data;
};

inline std::string entry(unsigned type, std::uint32_t client = 0, const std::string& data = "",
                         std::uint32_t transaction = 0) {
  std::string b(4, '\0');
  table_builder::put32(b, 0, static_cast<std::uint32_t>(data.size() + 30));
  b += data;
  std::string h(26, '\0');
  table_builder::put32(h, 0, transaction);
  table_builder::put32(h, 4, client);
  table_builder::put16(h, 16, type);
  table_builder::put32(h, 18, static_cast<std::uint32_t>(data.size()));
  table_builder::put32(h, 22, 1700000000u);
  return b + h;
}

// The data of a user entry.
inline std::string userData(const std::string& name) {
  std::string d(4, '\0');
  table_builder::put16(d, 2, static_cast<unsigned>(name.size()));
  return d + name;
}

// A log its last user closed: it starts with an entry without data, then
// one user came and went.
inline std::string closedLog() { return entry(16) + entry(15, 0, userData("PUBLIC")) + entry(18) + entry(16); }

// Every entry of `bytes`, first to last, found by walking from the end
// backwards; a layout fault fails the test.
inline std::vector<Entry> readBackwards(const std::string& bytes) {
  using table_builder::get16;
  using table_builder::get32;
  std::vector<Entry> entries;
  std::size_t end = bytes.size();
  while (end > 0) {
    EXPECT_GE(end, 30u) << "an entry is at least 30 bytes";
    if (end < 30) break;
    const std::size_t header = end - 26;
    Entry e;
    e.transaction = get32(bytes, header);
    e.client = get32(bytes, header + 4);
    e.id1 = get32(bytes, header + 8);
    e.id2 = get32(bytes, header + 12);
    e.type = get16(bytes, header + 16);
    const std::uint32_t dataLen = get32(bytes, header + 18);
    e.time = get32(bytes, header + 22);
    EXPECT_LE(dataLen + 30u, end);
    if (dataLen + 30u > end) break;
    const std::size_t start = end - 30 - dataLen;
    EXPECT_EQ(get32(bytes, start), dataLen + 30u) << "entry length in front of the data";
    e.data = bytes.substr(start + 4, dataLen);
    entries.insert(entries.begin(), e);
    end = start;
  }
  return entries;
}

inline std::vector<unsigned> types(const std::vector<Entry>& entries) {
  std::vector<unsigned> t;
  for (const Entry& e : entries) t.push_back(e.type);
  return t;
}

// The directory as the system spells it, which is how the engine names
// files in it.
inline std::string realDir(const std::string& dir) {
  char buffer[PATH_MAX];
  return ::realpath(dir.c_str(), buffer) != nullptr ? std::string(buffer) : dir;
}

}  // namespace log_file
