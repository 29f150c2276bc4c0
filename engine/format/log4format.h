// The log file "C4.LOG": its entries and its lock bytes.
//
// The file is a sequence of entries, each written as
//   entry length   4   data length + 30
//   data           data length bytes, by type
//   header         26  below
// so that it can be read from its end backwards: the last 26 bytes are the
// last entry's header, and the 4 bytes in front of an entry's data hold its
// length. The header, all little-endian:
//   0   transaction number (0 outside transactions)
//   4   client number of the writing process
//   8   first object identity (the table handle, or 0)
//   12  second object identity (the table handle, or 0)
//   16  entry type (2 bytes)
//   18  data length
//   22  time stamp: seconds since 1970 plus 3600
//
// Data by type:
//   1/2  name length (2), data file name, record length (4), fields (2),
//        record count (4), last access time (4), header date bytes (3)
//   8    record number (4), old image, new image, then per memo field
//        the old value (length 4, bytes) and the new one (length 4, bytes)
//   9    record number (4), record image
//   15   2 zero bytes, user name length (2), user name
//   the other types carry none.
#pragma once

#include <cstdint>

#include "format/coding.h"

namespace tessaly::logfmt {

constexpr std::uint32_t lengthSize = 4;
constexpr std::uint32_t headerSize = 26;
constexpr std::uint32_t overhead = lengthSize + headerSize;  // an entry without data

constexpr std::uint32_t offTransaction = 0;
constexpr std::uint32_t offClient = 4;
constexpr std::uint32_t offId1 = 8;
constexpr std::uint32_t offId2 = 12;
constexpr std::uint32_t offType = 16;
constexpr std::uint32_t offDataLen = 18;
constexpr std::uint32_t offTime = 22;

// Entry types.
constexpr int tableOpen = 1;
constexpr int tableOpenTemporary = 2;
constexpr int tableClose = 3;
constexpr int tranStart = 4;
constexpr int tranCommitPartial = 5;
constexpr int tranCommitComplete = 6;
constexpr int tranRollback = 7;
constexpr int recordWrite = 8;
constexpr int recordAppend = 9;
constexpr int recordWriteFailed = 10;
constexpr int tablePack = 12;
constexpr int userStart = 15;
constexpr int logClosed = 16;
constexpr int backedUp = 17;
constexpr int userStop = 18;

constexpr std::int64_t timeOffset = 3600;

// Lock bytes, absolute positions (no lock offset base applies).
constexpr std::uint64_t lockBase = 1000000000ull;
constexpr std::uint64_t lockAppend = lockBase + 1;          // one append at a time
constexpr std::uint64_t lockClients = lockBase + 1000;      // 1001 bytes tested for other users
constexpr std::uint64_t lockClientCount = 1001;
constexpr std::uint64_t lockClient0 = lockClients + 1;      // client n holds lockClient0 + n
constexpr std::uint64_t lockCheck = lockBase + 2001;        // one opening check at a time
constexpr int maxClients = 1000;

struct Header {
  std::uint32_t transaction;
  std::uint32_t client;
  std::uint32_t id1;
  std::uint32_t id2;
  std::uint16_t type;
  std::uint32_t dataLen;
  std::uint32_t time;
};

inline void encodeHeader(const Header& h, unsigned char* out) {
  store32le(out + offTransaction, h.transaction);
  store32le(out + offClient, h.client);
  store32le(out + offId1, h.id1);
  store32le(out + offId2, h.id2);
  store16le(out + offType, h.type);
  store32le(out + offDataLen, h.dataLen);
  store32le(out + offTime, h.time);
}

inline Header decodeHeader(const unsigned char* in) {
  Header h;
  h.transaction = load32le(in + offTransaction);
  h.client = load32le(in + offClient);
  h.id1 = load32le(in + offId1);
  h.id2 = load32le(in + offId2);
  h.type = load16le(in + offType);
  h.dataLen = load32le(in + offDataLen);
  h.time = load32le(in + offTime);
  return h;
}

}  // namespace tessaly::logfmt
