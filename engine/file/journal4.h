// The journal of a file's overwrites: records of a fixed width written over
// records already on the disk are held in memory, and reach the file only
// through a file image beside it ("<file name>-redo", see file/image4.h),
// so that a power cut keeps each such record whole, as it was or as it was
// written, never a sector of each.
//
// Held records are laid over what is read from the file (journal4lay). When
// the journal fills they are committed: their entries and a trailer are
// appended to the image's payload as one batch, and the image is synced
// once (with the directory at the first commit); the trailer is the commit
// point of its batch. Then the records are written in place, unsynced, in
// any order the file layer likes. A settle (a flush, a close, before the
// file is read in bulk or changed otherwise) commits what is held and makes
// a checkpoint: the file synced, then the image's header written again with
// a new epoch and synced, so that the batches before it are never replayed
// (or, at the last settle, the image deleted and the directory synced); so
// does a commit that leaves the payload above 64 MB. The next batch is then
// written over the old ones from the start of the payload.
//
// A power cut or a killed process leaves the image with a run of whole
// batches of the header's epoch, perhaps followed by one cut short and by
// batches of earlier epochs. The next exclusive open writes the run's
// records again, batch by batch in order (the copy is idempotent), and
// stops at the first batch that is not whole or not of the epoch: its
// records are in none of the file's bytes on the disk, since the records
// of a batch are written only after its sync. An image whose header is not
// whole was never synced with a batch behind it (or was cut while a
// checkpoint rewrote it, the file then synced): it is deleted.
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
// The image (integers little-endian): the 64-byte header of file/image4.h,
// magic "TSJRNL2\0", its three words the record width, the position of the
// first record and the epoch (its other fields zero), written unsynced
// when the image is created (the first commit's sync takes it along) and
// synced at each checkpoint. Then the batches: the first at byte 64, each
// later one at the first multiple of 512 bytes after the trailer before it
// (the gap is zero), so that a batch never shares a sector with a batch
// committed before it. A batch is its entries, in the order of their positions, then
// its trailer:
//   entry    0   8  position in the file of the span
//            8   4  the span's length, 1 to the record width
//            12     the span's bytes
//   trailer  0   8  length of the batch's entries in bytes
//            8   4  zero (where an entry has its length: no entry is empty)
//            12  4  number of entries
//            16  4  the epoch of the header it was written under
//            20  8  the file's length as synced before the commit
//            28  4  checksum (file/image4.h) of the entries and of bytes 0
//                   to 27 of the trailer
//
// An image of earlier builds (magic "TSJRNL1\0") is still replayed at the
// open: its header, written after its payload was synced, covered every
// entry since the last checkpoint, its words were the record width, the
// position of the first record and the number of entries, its checksum
// and length fields those of its entries (laid out as above, with no
// trailers), and its original length the file's.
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
// checkpoint: the file synced, the image's header written with a new
// epoch (`last`: the image deleted, the file being closed). 0, or -1 after
// a report: the held records are then dropped, and a committed image stays
// for the next open. After a failure every later write is refused.
int journal4settle(Journal4* j, bool last);

// At an open that holds the file exclusively and writable, before any of
// its records is read: writes again the records of a journal's whole
// batches of its epoch when they fit the file (records of `width` from
// `start` on, all within the file, whose length is the one the last batch
// relied on), and deletes the journal, or one never committed. `refuse` reports a committed one
// that does not fit, which stays. 0 when there was nothing to do or the
// records were written; a negative code after a report.
int journal4recover(Code4* c4, File4* target, std::uint32_t start, std::uint32_t width,
                    void (*refuse)(void* self, const char* imageName), void* self);

}  // namespace tessaly
