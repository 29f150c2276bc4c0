// The pack in place: live records are copied down over the dropped ones in
// the data file itself, under a log beside it ("<data file name>-pack")
// that lets the next open finish a pack cut short at any instant. Each
// record is written once, where a pack through a file image writes it
// twice.
//
// Copying down never overwrites a record that has not been read: record s
// goes to slot d <= s. What a crash must not lose are the records read but
// not yet on the disk in their new slots. So the pack moves records in
// windows. At a checkpoint (s, d) the slots below d hold, on the disk, the
// packed records of every record below s; the records from s on are as
// they were. The next window may write the slots d to s + B - 1, where the
// records s to s + B - 1 are saved in the log first: B is chosen so that
// the window holds at least packLog4window bytes (0 once s - d records
// were dropped before s, which then make room enough on their own). When
// the window is full, or every record is moved, the table is synced and
// the next checkpoint written and synced.
//
// The log has two slots of equal size, each for one checkpoint and the
// most records a window saves. A checkpoint goes into the slot the last one
// does not stand in, so that a checkpoint torn by a power cut leaves the
// one before it whole. The first fills both slots: the log never grows
// after it, so a disk that fills up meanwhile stops neither the pack once
// it has changed the table nor its finish at the next open.
//
// The next open takes the whole checkpoint of the higher sequence number:
// it writes the saved records back (the window's writes may have reached
// any of them), then moves the rest of the records as the pack would have,
// and finishes. The final checkpoint (s = the records before the pack) is
// followed by the end-of-file byte, the record count and the cut of the
// file, then the table's sync, and the log is deleted. A log without a
// whole checkpoint was cut short before the table changed and is deleted.
//
// A slot (integers little-endian); the second begins at the slot size:
//   0   8  magic "TSPACK2\0"
//   8   4  the table's header length
//   12  4  its record length
//   16  4  the records before the pack, n
//   20  4  s: the next record to move, from 0 (n: all moved)
//   24  4  d: the slot it goes to, which is also the records kept so far
//   28  4  B: the records saved
//   32  8  the table's length before the pack
//   40  4  checksum of the saved records (image4checksumValue)
//   44  4  sequence number, from 1
//   48  8  slot size
//   56  4  zero
//   60  4  checksum of bytes 0 to 59
//   64     the records s to s + B - 1 as they were
// Every checkpoint repeats the first's table layout, count, length and
// slot size.
#pragma once

#include <cstdint>

namespace tessaly {

struct Data4file;
struct PackMap4;

// The least bytes of records a window holds (tests lower it to see many
// windows on a small table).
extern std::uint32_t packLog4window;

// Packs the data file's `count` records in place; with `map`, enters the
// records kept in it. The buffers (either may be null, `bufferLen` 0) speed
// the sequential transfers. Puts the number of records kept in `kept` once
// the table on the disk is packed (even when deleting the log then fails);
// leaves it alone otherwise. 0, or a negative code after a report: a
// failure before the first checkpoint leaves the table as it was, after it
// the log stays and the next exclusive open finishes the pack.
// REQUIRES: the table held alone (file lock or exclusive open), its changes
// written; the header's count is `count`.
int packLog4pack(Data4file* d, long count, PackMap4* map, char* readBuffer, char* writeBuffer,
                 std::uint32_t bufferLen, long* kept);

// At the open of a data file held exclusively and writable, before its
// header is read: finishes a pack its log describes, deletes a log
// without a whole checkpoint, and hands a pack image of an earlier build to
// its own recovery. 0 when there was nothing to do or the pack was
// finished; a negative code after a report otherwise (the open then fails,
// and a log that does not fit the table stays).
int packLog4recover(Data4file* d, const char* asPassed);

}  // namespace tessaly
