// Moving a handle in the key order of its selected tag, and seeking a key.
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "format/cdx4format.h"
#include "index/index4.h"
#include "index/tag4.h"
#include "record/data4.h"
#include "table/table4.h"

namespace tessaly {
namespace {

// Moves a table handle through the key order of its selected tag: to either end, by a count of
// keys, or to a sought key; it also finds and selects tags. Each move first writes back a changed
// record and lets the tag catch up with deferred changes, and only then uses a tag position. The
// tag file is positioned first, and d4go then brings the handle to the record number found there.
// When the keys run out, the handle goes to end of file, or a backward skip stays at the top with
// the beginning flag.
Tag4* selected(const Data4* d) { return static_cast<Tag4*>(d->tagSelected); }

// Any nonzero result, positive ones included, makes the callers give up the move before the tag is
// touched.
int writeBack(Data4* d) {
  if (d->recordChanged) return d4updateRecord(d, 0, 1);
  return 0;
}

// Makes sure the tag's file is current before it is positioned.
int current(Tag4* tag) { return i4versionCheck(tag->index, 0, 0); }

// Goes to the record under the tag's position, passing keys of records
// beyond the known count in direction `step`; 3 when the tag runs out.
int landOn(Data4* d, Tag4file* t, long step) {
  while (!tfile4atEnd(t)) {
    const long rec = tfile4record(t);
    // A record number of -1 counts as the end of the tag; other negative numbers are failures.
    if (rec < 0) return rec == -1 ? r4eof : -1;
    const int exists = d4recordExists(d, rec);
    if (exists < 0) return exists;
    if (exists) return d4go(d, rec);
    const long moved = tfile4move(t, step);
    if (d->c4->currentError < 0) return -1;
    if (moved == 0) break;
  }
  return r4eof;
}

int toEnd(Data4* d, bool last) {
  Tag4* tag = selected(d);
  Tag4file* t = tag->tagFile;
  if (int rc = writeBack(d); rc != 0) return rc;
  if (int rc = d4tagCatchUp(d, tag); rc != 0) return rc;
  if (int rc = current(tag); rc < 0) return rc;
  const int rc = last ? tfile4last(t) : tfile4first(t);
  if (rc < 0) return rc;
  // Physical steps: a descending tag is read backwards.
  const long inward = (last != (t->header.descending != 0)) ? -1 : 1;
  // Going to the bottom of an ascending tag searches inward with -1, of a descending one with 1;
  // for the top the signs swap.
  const int landed = landOn(d, t, inward);
  if (landed != r4eof) return landed;
  // No key led to a known record, so the handle stands at the beginning and the end at once.
  d->bofFlag = 1;
  return d4goEof(d);
}

}  // namespace

// A tag must be selected before this call, as toEnd reads through it at once.
int d4topTag(Data4* d) { return toEnd(d, false); }
int d4bottomTag(Data4* d) { return toEnd(d, true); }

int d4skipTag(Data4* d, long count) {
  Tag4* tag = selected(d);
  Tag4file* t = tag->tagFile;
  if (int rc = writeBack(d); rc != 0) return rc;
  if (int rc = d4tagCatchUp(d, tag); rc != 0) return rc;
  // From end of file only a backward skip can move. Going to the bottom uses up one step: -1 ends
  // on the last record, -3 leaves -2 to do.
  if (d->eofFlag) {
    if (count >= 0) return r4eof;
    const int rc = d4bottom(d);
    if (rc != 0) return rc == r4eof ? r4bof : rc;
    count++;
    if (count == 0) return 0;
  }
  if (d->recNum <= 0) {
    if (d->c4->skipErrorReport) return error4raise(d->c4, e4info, ext4::skipNoRecord);
    return e4info;
  }
  const bool descending = t->header.descending != 0;
  // The tag may stand elsewhere, for instance after the handle was moved by record number, so it
  // is first searched for this record's own key and number.
  if (!tfile4positioned(t) || tfile4record(t) != d->recNum) {
    // Put the tag on the handle's record as it is on disk.
    char* record = d->recordOld;
    const int rc = d4readRecord(d, d->recNum, record);
    if (rc != 0) return rc < 0 ? rc : -1;
    const unsigned char* built = nullptr;
    if (tfile4keyOf(t, d, record, &built) < 0) return -1;
    unsigned char key[cdx::maxKeyBuffer];
    std::memcpy(key, built, static_cast<std::size_t>(t->header.keyLen));
    // recordOld served as scratch space above, so it must no longer pass for the old image of a
    // record.
    d->recNumOld = -1;
    d->oldIsLocked = 0;
    const int found = tfile4findEntry(t, key, static_cast<std::uint32_t>(d->recNum), 0);
    if (found < 0) return found;
    if (found != 0 && ((!descending && count > 0) || (descending && count < 0))) count--;
  }
  d->bofFlag = 0;
  const long step = descending ? -1 : 1;
  // tfile4move counts physical steps. On a descending tag a skip of 3 moves by -3, and the result
  // is negated again so that it compares with count.
  long moved = count == 0 ? 0 : tfile4move(t, descending ? -count : count);
  if (d->c4->currentError < 0) return -1;
  if (descending) moved = -moved;
  for (;;) {
    // A move shorter than asked means the keys ran out; the sign of count then decides which end
    // is reported.
    if (tfile4atEnd(t) || moved != count) break;
    const long rec = tfile4record(t);
    const int exists = d4recordExists(d, rec);
    if (exists < 0) return exists;
    if (exists) return d4go(d, rec);
    // A key of a record this process does not know yet: pass it.
    const long again = tfile4move(t, count < 0 ? -step : step);
    if (d->c4->currentError < 0) return -1;
    if (again == 0) break;
  }
  if (count < 0) {
    // Off the start: stay on the first record with the beginning flag.
    const int rc = d4topTag(d);
    // A positive result, such as r4eof when no record can be reached, still ends in r4bof below.
    if (rc < 0) return rc;
    d->bofFlag = 1;
    return r4bof;
  }
  return d4goEof(d);
}

int d4seek(Data4* d, const char* text) {
  if (d == nullptr || text == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4seek);
  if (d->c4->currentError < 0) return -1;
  Tag4* tag = selected(d);
  if (tag == nullptr) return error4raiseText(d->c4, e4notIndex, ext4::d4seek, d->alias);
  Tag4file* t = tag->tagFile;
  if (int rc = writeBack(d); rc != 0) return rc;
  if (int rc = d4tagCatchUp(d, tag); rc != 0) return rc;
  if (int rc = current(tag); rc < 0) return rc;
  char key[cdx::maxKeyBuffer];
  int length = 0;
  const int textLen = static_cast<int>(std::strlen(text));
  // The tag's own converter turns the text into key bytes, so the search compares like with like.
  if (t->stok == nullptr || t->stok(t, key, text, textLen, &length) < 0) return -1;
  if (length > t->header.keyLen) length = t->header.keyLen;
  const int rc = tfile4find(t, reinterpret_cast<const unsigned char*>(key), length, tfile4order(t));
  if (rc < 0) return rc;
  if (rc == 3 || tfile4atEnd(t)) return d4goEof(d);
  const int landed = d4go(d, tfile4record(t));
  if (landed != 0) return landed;
  // Only an exact find gives 0; r4after tells the caller that the handle stands on a record other
  // than the one sought.
  return rc == 0 ? 0 : r4after;
}

// Letters a to z are raised and the name is cut at cdx::tagNameLen, then compared exactly with
// each alias. The first match in list order wins; null means none.
Tag4* d4tag(Data4* d, const char* name) {
  if (d == nullptr || name == nullptr) return nullptr;
  char wanted[cdx::tagNameLen + 1];
  std::size_t n = 0;
  for (; name[n] != '\0' && n < cdx::tagNameLen; n++) {
    wanted[n] = static_cast<char>(name[n] >= 'a' && name[n] <= 'z' ? name[n] - 'a' + 'A' : name[n]);
  }
  wanted[n] = '\0';
  for (Link4* l = l4first(&d->indexes); l != nullptr; l = l4next(&d->indexes, l)) {
    Index4* index = index4fromLink(l);
    for (Link4* k = l4first(&index->tags); k != nullptr; k = l4next(&index->tags, k)) {
      Tag4* tag = tag4fromLink(k);
      if (std::strcmp(tag->tagFile->alias, wanted) == 0) return tag;
    }
  }
  return nullptr;
}

// Only the choice is stored and the handle stays on its record; a null tag clears it, after which
// d4seek raises e4notIndex.
void d4tagSelect(Data4* d, Tag4* tag) {
  if (d != nullptr) d->tagSelected = tag;
}

}  // namespace tessaly
