// Small data and memo files built byte by byte, so that a test can show
// exactly the layout (or the damage) it is about.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "format/dbf4format.h"
#include "format/fpt4format.h"

namespace table_builder {

namespace dbf = tessaly::dbf;
namespace fpt = tessaly::fpt;

struct FieldShape {
  std::string name;
  char type;
  unsigned len;
  unsigned dec = 0;
  unsigned char flags = 0;  // Visual FoxPro: 0x02 null-capable, 0x04 binary
};

struct TableShape {
  unsigned char version = dbf::versionPlain;
  unsigned char tableFlags = 0;
  std::vector<FieldShape> fields;
  std::vector<std::string> records;  // whole records, deletion flag first
  unsigned filler = 0;               // header bytes after the terminator
  bool endMark = true;               // 0x1A after the last record
  long countOverride = -1;           // header count other than the records'
  long widthOverride = -1;           // header record length other than the sum
};

inline void put16(std::string& b, std::size_t at, unsigned v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
inline void put32be(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}
inline std::uint32_t get16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8;
}
inline std::uint32_t get32(const std::string& b, std::size_t at) { return get16(b, at) | get16(b, at + 2) << 16; }
inline std::uint32_t get32be(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

inline unsigned recordWidth(const TableShape& t) {
  unsigned w = 1;
  for (const FieldShape& f : t.fields) w += f.len;
  return w;
}

inline unsigned headerLength(const TableShape& t) {
  return static_cast<unsigned>(dbf::headerSize + dbf::descriptorSize * t.fields.size()) + 1 + t.filler;
}

// One record: the deletion flag, then each field's bytes left-aligned and
// blank-padded (values longer than the field are cut). Fields not given
// are blank.
inline std::string record(const TableShape& t, char flag, const std::vector<std::string>& values) {
  std::string r(1, flag);
  for (std::size_t i = 0; i < t.fields.size(); i++) {
    std::string v = i < values.size() ? values[i] : std::string();
    v.resize(t.fields[i].len, ' ');
    r += v;
  }
  return r;
}

inline std::string build(const TableShape& t) {
  std::string b(headerLength(t), '\0');
  b[dbf::offVersion] = static_cast<char>(t.version);
  b[dbf::offYear] = 99;  // an old date, so that a rewrite shows
  b[dbf::offYear + 1] = 1;
  b[dbf::offYear + 2] = 2;
  put32(b, dbf::offCount,
        static_cast<std::uint32_t>(t.countOverride >= 0 ? t.countOverride : static_cast<long>(t.records.size())));
  put16(b, dbf::offHeaderLen, headerLength(t));
  put16(b, dbf::offRecordLen, t.widthOverride >= 0 ? static_cast<unsigned>(t.widthOverride) : recordWidth(t));
  b[dbf::offFlags] = static_cast<char>(t.tableFlags);
  for (std::size_t i = 0; i < t.fields.size(); i++) {
    const FieldShape& f = t.fields[i];
    const std::size_t at = dbf::headerSize + dbf::descriptorSize * i;
    for (std::size_t c = 0; c < f.name.size() && c < 11; c++) b[at + dbf::fieldName + c] = f.name[c];
    b[at + dbf::fieldType] = f.type;
    if (f.type == 'C' || f.type == 'O' || f.type == 'W') {
      put16(b, at + dbf::fieldLen, f.len);
    } else {
      b[at + dbf::fieldLen] = static_cast<char>(f.len);
      b[at + dbf::fieldDec] = static_cast<char>(f.dec);
    }
    b[at + dbf::fieldFlags] = static_cast<char>(f.flags);
  }
  b[dbf::headerSize + dbf::descriptorSize * t.fields.size()] = static_cast<char>(dbf::terminator);
  for (const std::string& r : t.records) b += r;
  if (t.endMark) b += static_cast<char>(dbf::endOfFile);
  return b;
}

// A memo file: the header block (8 used bytes, then zeros up to 512 bytes or
// one block), then each value in its blocks. `blocks` receives each value's
// first block.
inline std::string memoFile(unsigned blockSize, const std::vector<std::string>& values,
                            std::vector<std::uint32_t>* blocks = nullptr) {
  const unsigned first = (fpt::headerSize + blockSize - 1) / blockSize;
  std::string b(static_cast<std::size_t>(first) * blockSize, '\0');
  for (const std::string& v : values) {
    const std::uint32_t at = static_cast<std::uint32_t>(b.size() / blockSize);
    if (blocks != nullptr) blocks->push_back(at);
    std::string head(fpt::blockHeader, '\0');
    put32be(head, fpt::offValueType, fpt::typeText);
    put32be(head, fpt::offValueLength, static_cast<std::uint32_t>(v.size()));
    b += head + v;
    b.resize((b.size() + blockSize - 1) / blockSize * blockSize, '\0');
  }
  put32be(b, fpt::offNextFree, static_cast<std::uint32_t>(b.size() / blockSize));
  b[fpt::offBlockSize] = static_cast<char>((blockSize >> 8) & 0xFF);
  b[fpt::offBlockSize + 1] = static_cast<char>(blockSize & 0xFF);
  return b;
}

// A block number as a 10-character memo reference.
inline std::string memoRef(std::uint32_t block) {
  std::string s = std::to_string(block);
  return std::string(10 - s.size(), ' ') + s;
}

}  // namespace table_builder
