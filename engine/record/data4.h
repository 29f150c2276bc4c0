// The records of a table: the data file format, the shared Data4file of one
// data file and the Data4 handles on it, fields, reading records and the
// record count, and whether a handle holds a record's lock. What changes a
// table (open, write, pack, navigation, locking) is in table/table4.h.
//
// The data file's byte layout is in format/dbf4format.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "context/list4.h"
#include "file/file4.h"
#include "format/dbf4format.h"
#include "record/memo4state.h"

namespace tessaly {

struct Code4;
struct Data4;
struct Data4file;
struct Journal4;
struct PackMap4;

struct Field4 {
  char name[11];
  std::uint16_t len;
  std::uint16_t dec;
  char type;
  int offset;
  Data4* data;
  char nullCapable;
  std::uint16_t nullBit;
  char binary;   // 1 binary data, 2 memo, 0 otherwise (Visual FoxPro tables)
  F4memo* memo;
};

// A record lock held by a handle of this process.
struct Lock4 {
  Link4 link;
  Data4* data;
  long recNum;
  int kind;
};

struct Data4file {
  Link4 link;         // on the context's list of data files
  List4 data;         // handles open on it
  Code4* c4;
  int userCount;
  File4 file;
  Memo4file memoFile;
  unsigned char header[10];     // bytes 0..9 as read or last written
  long recCount;                // count known to this process, -1 unset
  std::uint32_t diskCount;      // count as last read from or written to disk
  unsigned recWidth;
  unsigned headerLen;
  int nFields;
  int nFieldsMemo;
  char* info;                   // descriptor area, headerLen - 32 bytes
  unsigned infoLen;
  unsigned char flags;          // byte 28
  signed char codePage;         // byte 29
  int compatibility;            // 30 Visual FoxPro, else 25 or 26
  int openMode;                 // share mode the file was opened in
  int doHeaderWrite;
  List4 indexes;                // index files open on it
  long fileLockHolder;
  long appendLockHolder;
  int recordLockCount;
  int markedForRemoval;
  // Records written or moved since the open: lets an index tell whether
  // the records are still those its last rebuild read.
  std::uint64_t recordWrites;
  // Set by a pack around its index rebuild: the records kept and their new
  // numbers. Null otherwise.
  const PackMap4* packMap;
  // Overwrites of records held for a commit of their own (file/journal4.h):
  // set while the file is open exclusively and writable, null otherwise.
  Journal4* journal;
};

struct Data4 {
  Link4 link;           // on the context's list of handles
  Link4 dataFileLink;   // on its data file's list of handles
  Code4* c4;
  Data4file* dataFile;
  char alias[33];
  char* record;
  char* recordOld;
  char* recordBlank;
  Field4* fields;
  int nFields;          // all descriptors, _NullFlags included
  F4memo* memoFields;
  int nFieldsMemo;
  Field4* nullFlags;    // the _NullFlags field, or null
  long recNum;
  long recNumOld;       // record held in recordOld, -1 none
  int oldIsLocked;      // recordOld holds recNum as read under a lock
  long countCached;
  int eofFlag;
  int bofFlag;
  int recordChanged;
  int readOnly;
  long handleId;
  List4 indexes;        // index handles
  void* tagSelected;
  List4 locks;          // Lock4 records, newest first
  int logChanges;
  int openLogged;
  int memoValidated;
  void* block;          // the one allocation of buffers and fields, or null
};

Data4* data4fromContextLink(Link4* link);
Data4* data4fromFileLink(Link4* link);
bool dfile4isVfp(const Data4file* d);

// ---- fields ----
int d4fieldNumber(Data4* d, const char* name);
Field4* d4field(Data4* d, const char* name);
Field4* d4fieldJ(Data4* d, int number);
int f4number(const Field4* f);
char* f4ptr(const Field4* f);
unsigned f4len(const Field4* f);
int f4decimals(const Field4* f);
const char* f4name(const Field4* f);
int f4type(const Field4* f);
double f4double(Field4* f);
long f4long(Field4* f);
int f4null(const Field4* f);
int f4assignN(Field4* f, const char* bytes, unsigned length);
int f4assignLong(Field4* f, long value);
int f4assignDouble(Field4* f, double value);
int f4blank(Field4* f);
int d4blank(Data4* d);
int d4changed(Data4* d, int flag);
void f4blankBytes(const Field4* f, char* record);  // fill by type, no checks
void f4setNull(Field4* f, int isNull);
// Number text conversions in a field's width.
double c4atod(const char* text, unsigned length);
long c4atol(const char* text, unsigned length);
void c4ltoa45(long value, char* out, unsigned width);
int c4dtoa45(double value, char* out, unsigned width, unsigned decimals);

// ---- the handle ----
// The rule a handle's calls start with: e4parmNull (with `extendedCode`) for
// no handle, -1 while the context holds an error, else 0.
int d4enter(Data4* d, long extendedCode);
const char* d4alias(const Data4* d);
unsigned d4recWidth(const Data4* d);
int d4numFields(const Data4* d);

// ---- reading records ----
// The record count: the file's count for a handle that holds the append or
// file lock (or an exclusive open), else the count last read from the disk.
long d4recCount(Data4* d);
int d4readRecord(Data4* d, long recordNumber, char* buffer);  // 0, 5 or an error
int d4recordExists(Data4* d, long recordNumber);              // 1, 0 or negative
bool d4holdsAppendOrFile(const Data4* d);

// ---- lock state ----
// 1 when the handle may change the record (its lock, the file lock or a file
// nobody else can open), 50 when another handle holds it, else 0.
int d4lockTest(Data4* d, long recordNumber);
int d4lockTestAppend(Data4* d);
bool dfile4shared(const Data4file* d);  // opened with share mode 0
Lock4* lock4fromLink(Link4* link);

}  // namespace tessaly
