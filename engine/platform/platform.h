// The engine's only window on the operating system. Everything outside this
// directory reaches files, locks, threads, clocks and the environment through
// these declarations; the POSIX implementation lives in the .cpp files here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaly::os {

// ---- files ---------------------------------------------------------------

using FileHandle = int;

// The longest path name the system takes, its terminating NUL included.
constexpr std::size_t maxPath = 4096;
constexpr FileHandle invalidHandle = -1;
// The handle of an open file that has no operating-system file behind it
// (yet): no system call is ever made with it.
constexpr FileHandle noSystemFile = -2;

// Operating-system failures, told apart by condition.
enum class Fail {
  none = 0,
  notFound,      // not found, not a directory, is a directory, name too long
  tooManyFiles,  // descriptor table full
  denied,        // access denied, read-only file system, sharing conflict
  diskFull,      // no space or quota
  unsafe,        // a side file that is a link, not a regular file, or someone else's
  other,
};

// Share modes as the engine counts them: 0 others may read and write,
// 1 others may do nothing, 2 others may only read.
//
// Share modes are kept between processes in two ways at once, so that both
// kinds of other xBase programs see them and are seen: an open-file-
// description lock on the single byte 0x7FFFFFFF of the file (a read lock
// for mode 0, a write lock for modes 1 and 2) and a whole-file flock()
// (shared for mode 0, exclusive for modes 1 and 2). When either cannot be
// had at once the open fails as a sharing conflict (Fail::denied).
constexpr std::uint64_t shareLockByte = 0x7FFFFFFFull;

// Opens an existing file, never creating it. When the exact name is absent,
// the one file of that directory whose name matches without regard to case
// is opened instead. An open for reading may still get a description that
// allows writing (so that it can hold write locks); the caller does not write.
Fail fileOpen(const char* name, bool readWrite, int shareMode, bool writeThrough, FileHandle* out);

// Creates a file for reading and writing: only if new (newOnly), or
// create-or-truncate; never through a link in the name's last part. The
// share-mode lock is taken as for fileOpen.
Fail fileCreate(const char* name, bool newOnly, int shareMode, bool writeThrough, FileHandle* out);

// True when some other open of the file holds its share byte or a flock()
// (that is, the file could not be opened with no sharing at all right now).
bool fileInUse(const char* name);

// Positioned transfers at 64-bit positions, retried on interruption and on
// short transfers. The result is the number of bytes moved, or -1 on failure
// (the read stops early only at the end of the file).
std::int64_t fileRead(FileHandle h, std::uint64_t position, void* buffer, std::uint32_t length);
std::int64_t fileWrite(FileHandle h, std::uint64_t position, const void* buffer, std::uint32_t length);
Fail lastFail();  // the condition behind the last failed call on this thread
// The system's own words for the last failed call on this thread ("No such
// file or directory"), or a text of ours for a refused side file.
const char* lastFailText();

// Size, or -1 on failure.
std::int64_t fileSize(FileHandle h);
// Time of the last access, in seconds since 1970, or -1 on failure.
std::int64_t fileAccessTime(FileHandle h);
bool fileSetSize(FileHandle h, std::uint64_t length);
bool fileFlush(FileHandle h);
// Makes the file's written data durable: fdatasync when `dataOnly` (the
// file's length did not change since its last sync), else fsync. A failure
// is final: after it the system may have dropped the unwritten pages, so a
// second try that succeeds proves nothing.
bool fileSync(FileHandle h, bool dataOnly);
// Starts writing the file's changed pages to the disk without waiting for
// them, so that a later fileSync finds less to do. Only a hint: nothing is
// reported, and the data is not durable until fileSync says so.
void fileStartWriteBack(FileHandle h);
// Makes the entries of the directory that holds `fileName` durable (the
// files created and deleted there).
bool directorySync(const char* fileName);
bool fileClose(FileHandle h);

// Makes sure descriptors 0 to 2 are open (on /dev/null when closed), so that
// what the program prints never lands in a file it opens. Called first
// thing by a program.
void standardStreamsOpen();

// ---- side files: made and found in the directory that holds a file ------
//
// Whoever may write a table's directory may plant a link under the name of
// a file the engine is about to make, or swap the directory for another.
// So the files the engine makes beside a table are made relative to an
// open descriptor of the directory that really holds the table (its links
// resolved once, when the table is opened), exclusively and never through a
// link, and found again the same way.
struct Directory;  // opaque: an open directory

// The directory that really holds the open file `h` (opened as `name`),
// every link on the way resolved: null on failure. Its path, with the
// file's own name there, goes to `realPath` (`size` bytes).
Directory* directoryOfFile(FileHandle h, const char* name, char* realPath, std::size_t size);
Directory* directoryDuplicate(const Directory* d);  // null on failure
void directoryClose(Directory* d);                  // null is harmless
// Makes the directory's entries durable (the files made and deleted in it).
bool directorySyncOpen(const Directory* d);
// Creates `base` in the directory, for reading and writing, only if no entry
// of that name exists and never through a link (an entry left under the
// exact name is removed first: the entry itself, never what a link points
// at). It gets the permissions of the open file `like` (whose data it
// holds) and, made by the superuser, that file's owner. The share-mode lock
// is taken as for fileOpen. `path` is the name the file is known by (for
// the fault injector).
Fail fileCreateIn(const Directory* d, const char* base, const char* path, FileHandle like, int shareMode,
                  FileHandle* out);
// Finds an entry of the directory (links and anything else included) under
// `base` or, when that is absent, the one that matches without regard to
// case; its name goes to `found` (`size` bytes). False when there is none.
bool fileFindIn(const Directory* d, const char* base, char* found, std::size_t size);
// Opens the existing side file `base` (its exact name) for reading and
// writing without following a link. Fail::unsafe unless it is a regular
// file with one link, owned by the owner of the open file `owner` or by the
// user running the engine.
Fail fileOpenIn(const Directory* d, const char* base, const char* path, FileHandle owner, int shareMode,
                FileHandle* out);
bool fileRemoveIn(const Directory* d, const char* base, const char* path);

// ---- temporary files ------------------------------------------------------

// Makes a file for this process alone that has no name in the directory
// `directory` (the current one when null or empty) and so vanishes with the
// process: an anonymous file where the system offers one, else one created
// under a random name and unlinked at once. Its name for messages (the
// directory and "TEMP", four digits, ".TMP") goes to `shownName`.
Fail fileCreateTemporary(const char* directory, char* shownName, std::size_t size, FileHandle* out);
// A random number for generated names, from the system's random source.
std::uint32_t randomNumber();

bool fileRemove(const char* name);  // exact name, or the one case-insensitive match
bool fileExists(const char* name);  // exact name, or a case-insensitive match
bool fileIsReadOnly(const char* name);

// ---- byte-range locks (open-file-description locks, exclusive) -----------

enum class LockResult { ok, heldElsewhere, failed };
LockResult lockRange(FileHandle h, std::uint64_t position, std::uint64_t length);
bool unlockRange(FileHandle h, std::uint64_t position, std::uint64_t length);

// ---- threads and synchronisation ----------------------------------------

struct Thread;  // opaque
using ThreadProc = void (*)(void* argument);
// Starts a detached thread running proc(argument). The stack is at least
// stackSize bytes (raised to what the system and its sanitizers need).
bool threadStart(ThreadProc proc, void* argument, std::size_t stackSize);

// Manual-reset event: stays signalled until reset.
struct Event;
Event* eventCreate();  // null on failure; not signalled
bool eventSet(Event* e);
void eventReset(Event* e);
void eventWait(Event* e);  // without a time limit
void eventClose(Event* e);

// Recursive critical section.
struct CriticalSection;
CriticalSection* criticalCreate();
void criticalEnter(CriticalSection* cs);
void criticalLeave(CriticalSection* cs);
void criticalDelete(CriticalSection* cs);

// Brackets work a thread does beside the program's own (a helper's task):
// meanwhile it holds a spare processor as a spinning waiter does, so that
// waiters block instead of spinning beside it.
void processorTake();
void processorGive();

// Sleep for milliseconds; 0 yields the processor.
void sleepMs(unsigned milliseconds);
// Blocks while *word holds `value`, at most about a millisecond: a thread
// that waits for another thread's store to a shared word sleeps instead of
// spinning (which on a busy machine hands whole time slices away). Stores
// that others may wait on are followed by wordWake.
void wordWait(const int* word, int value);
void wordWake(int* word);

// ---- time and identity ---------------------------------------------------

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime localTime();
std::int64_t timeSeconds();  // seconds since 1970
std::uint32_t tickCount();   // milliseconds since some fixed moment
std::uint32_t processId();
std::uint32_t threadId();

// ---- system information ---------------------------------------------------

// The current directory, without a trailing separator (except the root).
// False when it does not fit.
bool currentDirectory(char* out, std::size_t size);
const char* environment(const char* name);  // null when unset
// Makes `path` the current directory; false when it cannot be.
bool changeDirectory(const char* path);
// Whether descriptor `fd` (0 to 2: the standard streams) is a terminal.
bool isTerminal(int fd);

// Single-byte casing by the Windows-1252 code page.
unsigned char upper(unsigned char c);
unsigned char lower(unsigned char c);
void upperString(char* text);

}  // namespace tessaly::os
