// The journal of a file's overwrites: records of a fixed width written over
// records already on the disk are held in memory, and reach the file only
// through a file image beside it ("<file name>-redo", see file/image4.h),
// so that a power cut keeps each such record whole, as it was or as it was
// written, never a sector of each.
//
// Held records are laid over what is read from the file (journal4lay). When
// the journal fills they are committed: appended to the image's payload,
// which is synced; then its header (the commit point, covering every
// record since the last checkpoint) is written and synced, with the
// directory at the first commit; then the records are written in place,
// unsynced, in any order the file layer likes. A settle (a flush, a close,
// before the file is read in bulk or changed otherwise) commits what is
// held and makes a checkpoint: the file synced, then the header wiped and
// synced (or, at the last settle, the image deleted and the directory
// synced); so does a commit that leaves the payload above 64 MB. A power cut
// leaves the image either uncommitted (its records are in none of the
// file's bytes on the disk; the image is deleted by the next open) or
// committed with every record since the last checkpoint whole (the next
// exclusive open writes them all again, in order: the copy is idempotent).
//
// Before a commit the other file named at creation (such as the memo file
// the records point into) is synced when it changed since its last sync,
// and the file itself when its length did, so that no committed record can
// point at bytes the disk does not hold, and every record of the payload
// lies within the file's length on the disk.
//
// Only the bytes of a record that changed go to the journal: the span from
// its first changed byte to its last, against the record as held or as the
// file holds it (read before the record is first held). Bytes outside the
// span are the file's own, so a torn write in place cannot change them.
//
// The payload (integers little-endian), after the image's 64-byte header:
// for each record, the position in the file of its span (8 bytes), the
// span's length (4) and its bytes; a commit cut short may leave entries
// after it that the header does not cover. The image's own words: the
// record width, the position of the first record, the number of entries.
//
// Threads: the application thread only.
#pragma once

#include <cstdint>

#include "file/file4.h"

namespace tessaly {

struct Code4;
struct Journal4;

// Makes a journal for records of `width` bytes from `start` on in
// `target`; `alsoSync` (may be null) is synced before each commit with the
// target. Holds nothing and has no file until the first write. Null after a
// report (e4memory).
// REQUIRES: the target is open exclusively and writable.
Journal4* journal4create(Code4* c4, File4* target, File4* alsoSync, std::uint32_t start, std::uint32_t width);
// Drops whatever is held and closes an image left open (not deleted: the
// next open decides from it). Null does nothing.
void journal4free(Journal4* j);

// Holds the record at `position` (width bytes). 0 held (or the same as the
// file holds); 1 when the record does not lie within the file (the caller
// writes it itself); -1 after a report. A full journal is committed first.
int journal4write(Journal4* j, std::uint64_t position, const void* record);
// Lays a held record over `record` (width bytes read from `position`);
// whether one was held.
bool journal4lay(const Journal4* j, std::uint64_t position, void* record);

// Commits the held records, writes them to the file and makes a
// checkpoint: the file synced, the image's header wiped (`last`: the image
// deleted, the file being closed). 0, or -1 after a report: the held
// records are then dropped, and a committed image stays for the next open.
// After a failure every later write is refused.
int journal4settle(Journal4* j, bool last);

// At an open that holds the file exclusively and writable, before any of
// its records is read: writes again the records of a committed journal
// that fits the file (records of `width` from `start` on, all within the
// file), and deletes one never committed. `refuse` reports a committed one
// that does not fit, which stays. 0 when there was nothing to do or the
// records were written; a negative code after a report.
int journal4recover(Code4* c4, File4* target, std::uint32_t start, std::uint32_t width,
                    void (*refuse)(void* self, const char* imageName), void* self);

}  // namespace tessaly
