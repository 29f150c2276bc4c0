// The data file (DBF) layout, written down once.
//
// All integers are little-endian.
//   0     version byte: 0x30 Visual FoxPro (0x31 with an autoincrement
//         field, 0x32 with Varchar/Varbinary fields); otherwise bit 7 says a
//         memo exists
//   1..3  date of the last update: year modulo 100, month, day
//   4     record count (4 bytes)
//   8     header length (2 bytes): 32 + descriptors + terminator and filler
//   10    record length (2 bytes), the deletion flag included
//   28    table flags: bit 0 production index, bit 1 memo (Visual FoxPro)
//   29    code page mark
//   32    32-byte field descriptors, ended by 0x0D, then one filler byte or
//         (Visual FoxPro) the 263-byte backlink area
// then the records, then 0x1A. A descriptor holds the name (11 bytes, NUL
// padded) at 0, the type at 11, (Visual FoxPro) the field's offset in the
// record at 12, the length at 16 (16 bits at 16..17 for C, O
// and W), the decimals at 17 and the flags at 18 (bit 1 null-capable, bit 2
// binary, bit 3 autoincrement); an autoincrement field keeps its next value
// at 19 (4 bytes) and its step at 23.
#pragma once

#include <cstddef>

namespace tessaly {
namespace dbf {
constexpr std::size_t headerSize = 32;
constexpr std::size_t descriptorSize = 32;
constexpr std::size_t offVersion = 0;
constexpr std::size_t offYear = 1;
constexpr std::size_t offCount = 4;
constexpr std::size_t offHeaderLen = 8;
constexpr std::size_t offRecordLen = 10;
constexpr std::size_t offFlags = 28;
constexpr std::size_t offCodePage = 29;
constexpr std::size_t fieldName = 0;
constexpr std::size_t fieldType = 11;
constexpr std::size_t fieldOffset = 12;  // Visual FoxPro: the field's place in the record
constexpr std::size_t fieldLen = 16;
constexpr std::size_t fieldDec = 17;
constexpr std::size_t fieldFlags = 18;
constexpr std::size_t fieldAutoNext = 19;  // Visual FoxPro autoincrement: the next value
constexpr std::size_t fieldAutoStep = 23;  // and the step added for each new record
constexpr unsigned char terminator = 0x0D;
constexpr std::size_t vfpBacklinkSize = 263;  // after the terminator in Visual FoxPro tables
constexpr unsigned char endOfFile = 0x1A;
constexpr unsigned char versionVfp = 0x30;
constexpr unsigned char versionVfpAuto = 0x31;     // Visual FoxPro, an autoincrement field
constexpr unsigned char versionVfpVarchar = 0x32;  // Visual FoxPro, Varchar/Varbinary fields
constexpr unsigned char versionPlain = 0x03;     // FoxPro, no memo
constexpr unsigned char versionFoxMemo = 0xF5;   // FoxPro with a memo file
constexpr unsigned char versionMemoBit = 0x80;   // not Visual FoxPro: a memo file exists
constexpr unsigned char flagProduction = 0x01;
constexpr unsigned char flagVfpMemo = 0x02;
constexpr unsigned char fieldSystem = 0x01;
constexpr unsigned char fieldNullable = 0x02;
constexpr unsigned char fieldBinary = 0x04;
constexpr unsigned char fieldAutoIncrement = 0x08;
constexpr char deletedMark = '*';
constexpr char liveMark = ' ';

// Whether a version byte marks a Visual FoxPro table (backlink area, memo
// named by the flags byte, its field types).
constexpr bool isVfpVersion(unsigned char version) {
  return version == versionVfp || version == versionVfpAuto || version == versionVfpVarchar;
}
}  // namespace dbf
}  // namespace tessaly
