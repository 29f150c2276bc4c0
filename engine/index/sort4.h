// The external sort of the tag rebuild.
//
// Fixed-length entries (key bytes, a 4-byte record number in native order,
// optional information bytes) are kept in pool units and ordered through an
// array of pointers to them; only the pointers move. When memory is full the
// sorted entries are written as one run ("spool") to a temporary file, and
// the output merges the spools in fixed memory. Entries order by key bytes
// (unsigned) and then by record number ascending.
#pragma once

#include <cstdint>

#include "context/helper4.h"
#include "context/list4.h"
#include "file/file4.h"
#include "file/file4seq.h"

namespace tessaly {

struct Code4;
struct Mem4;

// One spool while merging: its chunk in memory and where the rest lies.
struct Spool4 {
  char* buffer;
  std::uint32_t position;      // of the current entry in the buffer
  std::uint32_t bytes;         // in the buffer
  std::int64_t fileOffset;     // of the next read; -1: nothing more on disk
  std::int64_t spoolEnd;       // file offset where this spool ends
};

// Where a spool stands in the merge. One not yet loaded comes before every
// entry, so that the next step loads it; one used up comes after them all.
enum : std::int32_t { head4unloaded = -1, head4entry = 0, head4usedUp = 1 };

// The current entry of a spool as the merge compares it: its first sixteen
// key bytes as two big-endian numbers (zero filled) and its record number.
struct Head4 {
  std::uint64_t high;
  std::uint64_t low;
  std::int32_t record;
  std::int32_t state;          // head4unloaded, head4entry or head4usedUp
};

struct Sort4 {
  Code4* c4;

  // The spool file and its writer.
  File4 file;
  int fileOpen;
  File4seqWrite writer;
  char* writeBuffer;
  std::uint32_t writeBufferLen;

  int keyLen;
  int infoLen;
  int infoOffset;              // keyLen + 4
  int entryLen;                // keyLen + 4 + infoLen

  // Pointer slots: capacity, how many have entry memory behind them, how
  // many hold entries put since the last spool, and the output position.
  char** pointers;
  long capacity;
  long slotsWithMemory;
  long nPut;
  long readPosition;

  // Entry memory: pool units, each a Link4 followed by entries.
  Mem4* pool;
  std::uint32_t unitSize;
  long entriesPerUnit;
  List4 units;
  int moreMemory;

  // Spools written and, while merging, a tournament over their current
  // entries: a loser tree with spool s at leaf spoolCount + s, node n's
  // children at 2n and 2n + 1. Node n > 0 holds the spool that lost the
  // match there, tree[0] the winner, whose entry is the next out.
  long spoolCount;
  long lastSpoolEntries;
  Spool4* spools;              // by spool number
  Head4* heads;                // by spool number: its current entry
  long* tree;                  // spoolCount spool numbers
  long spoolActive;            // spools not used up
  std::uint32_t bufferPerSpool;
  std::int64_t bytesPerSpool;  // on disk, every spool but the last
  char* previous;              // a spool's last entry before a reload
  int merging;

  // Sorts full runs while new entries arrive when set (by the owner, after
  // sort4init); the sort neither starts nor stops it. The run it sorts is a
  // copy of the entries, put in order where they lie and written as the
  // next spool before any other. While merging, the run's entries and slots
  // hold spool buffers.
  Helper4* helper;
  Helper4job runJob;
  int runPosted;   // a run is with the helper or not yet written
  long runSpool;   // the spool number the run becomes
  char* runEntries;
  void* runSlots;
  long runCount;

  // A merge run ahead on the helper (sort4mergeAhead): it writes every
  // entry in order to a second temporary file, which the output then reads
  // back as the one spool. The helper reads and writes the files itself,
  // through their guards, and reports nothing: what stopped it is kept here.
  Helper4job mergeJob;
  int mergePosted;             // with the helper, or done and not yet taken
  int mergeFault;              // 0, or what stopped the merge
  std::int64_t mergeFaultAt;   // a failed read's place and length
  std::uint32_t mergeFaultLen;
  File4 mergedFile;
  int mergedFileOpen;
  int readingMerged;           // the one spool left is the merged file
  std::int64_t mergedEnd;      // its length (the bytes written so far)
  char* mergedBuffer;
  std::uint32_t mergedBufferLen;
};

// REQUIRES: `sort` holds nothing (never initialised, freed, or past 210);
// not checked, as a sort never initialised may hold anything.
int sort4init(Sort4* sort, Code4* c4, int keyLen, int infoLen);
int sort4initSet(Sort4* sort, Code4* c4, int keyLen, int infoLen);
int sort4initAlloc(Sort4* sort);
int sort4put(Sort4* sort, long recordNumber, const void* key, const void* info);
int sort4getInit(Sort4* sort);
// Hands the whole merge to the sort's helper, which merges while this
// thread does other work; sort4get then waits for it and returns its
// entries. Does nothing without a helper, without spools, or when the block
// cache holds the sort's files. 0, or negative after a report.
// REQUIRES: sort4getInit returned 0 and no entry was taken since.
int sort4mergeAhead(Sort4* sort);
// 0 with the next entry (valid until the next call), 210 when every entry
// was returned (the sort then holds nothing), negative on error.
int sort4get(Sort4* sort, long* recordNumber, const char** key, const char** info);
int sort4free(Sort4* sort);

}  // namespace tessaly
