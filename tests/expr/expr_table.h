// A small Visual FoxPro table with a field of every type expressions can
// read, and its memo file; shared by the expression tests and the fuzzer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "table/table_builder.h"

namespace expr_table {

// Builds the bytes of a table in three steps: the small helpers turn numbers and text into
// little-endian field contents, record() joins one Row's contents in field order, and write() puts
// the records into a table image and saves it with its memo file. The field list, the Row members
// and the value list in record() describe the same layout, so a change to one needs the others
// changed too. File output goes through a function the caller passes in.
inline std::string le16(std::uint16_t v) {
  std::string s(2, '\0');
  table_builder::put16(s, 0, v);
  return s;
}
inline std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  table_builder::put32(s, 0, v);
  return s;
}
// Low half first: 0x0000000100000002 becomes 02 00 00 00 01 00 00 00.
inline std::string le64(std::uint64_t v) {
  return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32));
}
// Copies the bit pattern, since a cast would convert the number: 1.5 is stored as six zero bytes,
// then f8 3f.
inline std::string dbl(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return le64(bits);
}
// Two bytes per character, filled up with two-byte blanks and cut to the field's size: "Wide" in
// 10 bytes is four characters and one blank.
inline std::string wide(const std::string& ascii, std::size_t bytes) {
  std::string s;
  for (char c : ascii) s += std::string(1, c) + '\0';
  while (s.size() < bytes) s += std::string(" \0", 2);
  s.resize(bytes);
  return s;
}

// rows() fills this by position, so members cannot be reordered alone. price is the stored integer
// with four implied decimals: 123450 means 12.3450.
struct Row {
  char flag;
  std::string name, wideText, wfld;
  char logical;
  std::string birth, amount, flt;
  std::int64_t price;
  double ratio;
  std::int32_t cnt;
  std::uint32_t ucnt;
  std::int16_t shortValue;
  std::uint16_t ushortValue;
  std::int32_t seenDay, seenMs;
  std::int64_t big;
  std::uint16_t d2[3], t3[3], s4[8];
  std::uint32_t notesBlock;
  std::string nick;
  bool nickNull;
};

// Field names, in record order.
inline const std::vector<table_builder::FieldShape>& fields() {
  // NICK is the one field whose null state the records carry; record() writes it into _NullFlags
  // as 1 or 0.
  static const std::vector<table_builder::FieldShape> f = {
      {"NAME", 'C', 10},  {"WIDE", 'W', 8},    {"WFLD", 'O', 10},  {"FLAG", 'L', 1},   {"BIRTH", 'D', 8},
      {"AMOUNT", 'N', 10, 2}, {"FLT", 'F', 8, 2}, {"PRICE", 'Y', 8, 4}, {"RATIO", 'B', 8, 4}, {"CNT", 'I', 4},
      {"UCNT", 'P', 4},   {"SHORT", 'Q', 2},   {"USHORT", 'R', 2}, {"SEEN", 'T', 8},   {"BIG", '1', 8},
      {"D2", '2', 6},     {"T3", '3', 6},      {"S4", '4', 16},    {"NOTES", 'M', 4},  {"PIC", 'G', 4},
      {"NICK", 'C', 6, 0, 0x02}, {"_NullFlags", '0', 1, 0, 0x05},
  };
  return f;
}

inline std::string shorts(const std::uint16_t* v, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += le16(v[i]);
  return s;
}

inline std::string record(const table_builder::TableShape& t, const Row& r) {
  // The values are matched to fields() by position. PIC has no Row member and is always block 0.
  return table_builder::record(
      t, r.flag,
      {r.name, wide(r.wideText, 8), wide(r.wfld, 10), std::string(1, r.logical), r.birth, r.amount, r.flt,
       le64(static_cast<std::uint64_t>(r.price)), dbl(r.ratio), le32(static_cast<std::uint32_t>(r.cnt)), le32(r.ucnt),
       le16(static_cast<std::uint16_t>(r.shortValue)), le16(r.ushortValue),
       le32(static_cast<std::uint32_t>(r.seenDay)) + le32(static_cast<std::uint32_t>(r.seenMs)),
       le64(static_cast<std::uint64_t>(r.big)), shorts(r.d2, 3), shorts(r.t3, 3), shorts(r.s4, 8), le32(r.notesBlock),
       le32(0), r.nick, std::string(1, r.nickNull ? '\x01' : '\0')});
}

// The three records every expression test sees: ordinary values, blank
// values with a null NICK, and an invalid date with negative numbers.
inline std::vector<Row> rows(std::uint32_t memoBlock) {
  // Only the first record points at a memo. The third holds range limits: 4000000000 does not fit
  // a signed 32-bit integer, and the largest 64-bit value has no exact double.
  return {
      {' ', "AB", "AB", "Wide", 'T', "20020123", "     -1.50", "    2.50", 123450, 1.5, -1, 7, -2, 65535, 2451545,
       3600000, -5, {2002, 1, 23}, {1, 2, 3}, {1, 2, 3, 4, 5, 6, 7, 8}, memoBlock, "nick", false},
      {'*', "", "", "", 'F', "        ", "      0.00", "    0.00", 0, 0.0, 0, 0, 0, 0, 0, 0, 0, {0, 0, 0}, {0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0}, 0, "", true},
      {' ', "  staff", "x", "y", '?', "2002XX01", "  -12345.6", "   -0.01", -99990000, -2.25, 2147483647, 4000000000u,
       32767, 1, 2451545, -1, 0x7FFFFFFFFFFFFFFFLL, {1999, 12, 31}, {9, 8, 7}, {9, 9, 9, 9, 9, 9, 9, 9}, 0, "x", false},
  };
}

inline table_builder::TableShape shape() {
  table_builder::TableShape t;
  t.version = 0x30;
  t.tableFlags = 0x02;
  t.fields = fields();
  t.filler = 263;
  return t;
}

// Writes T.DBF and T.FPT into `dir`.
inline void write(const std::string& dir, void (*writeFile)(const std::string&, const std::string&)) {
  std::vector<std::uint32_t> blocks;
  // The memo file is built first because the first record must store the block number it reports.
  const std::string memo = table_builder::memoFile(64, {"hello memo"}, &blocks);
  table_builder::TableShape t = shape();
  for (const Row& r : rows(blocks[0])) t.records.push_back(record(t, r));
  writeFile(dir + "/T.DBF", table_builder::build(t));
  writeFile(dir + "/T.FPT", memo);
}

}  // namespace expr_table
