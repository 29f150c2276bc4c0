// File names and temporary files.
//
// Names are compared and stored in one normalised form: absolute, with the
// directories spelled as the system spells them and the file's own name and
// extension in upper case ("/data/dir/LDAPEXT.DBF"). '/' separates
// directories; there are no drive letters.
//
// Temporary files are made through the handle room (file/file4low.h): the
// entry points (file/file4.h) hand a create without a name down to here.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace tessaly {

struct Code4;
struct File4;

// Buffer size for every name the engine forms: as long as the system allows.
constexpr std::size_t name4size = os::maxPath;

int u4nameExt(char* name, std::size_t nameSize, const char* extension, int replace);
int u4nameFix(char* name);
int u4nameCurrent(char* result, std::size_t resultSize, const char* name);
// The same, reporting an overflow with the context (null: without one).
int u4nameCurrent(Code4* c4, char* result, std::size_t resultSize, const char* name);
int u4namePiece(char* result, std::size_t resultSize, const char* name, int withPath, int withExtension);
int u4nameRetExt(char* result, std::size_t resultSize, const char* name);
void u4nameMake(char* result, std::size_t resultSize, const char* drive, const char* directory, const char* name);
const char* u4environ(const char* variableName, int reportMissing);
// Creates a temporary file under a generated name (the entry point
// file4temp, file/file4.h, also gives it to a running block cache).
// REQUIRES: f and c4 are not null.
int file4tempCreate(File4* f, Code4* c4, int deleteOnClose, int useTempDirectory, const char* extension);
// Opens a temporary file that lives only in the block cache: no disk file
// is made until a block of it has to leave the cache (file4tempToDisk).
// REQUIRES: the block cache runs.
void file4tempInMemory(File4* f, Code4* c4);
// Gives a memory-only temporary file its disk file, under a newly generated
// name in the temporary directory; the record keeps everything else (its
// cached blocks, held writes and length). 0, or negative after a report.
// REQUIRES: the file is open and not on disk.
int file4tempToDisk(File4* f);

// Upper-cases the last component of a name (its file name and extension).
void u4nameUpperFile(char* name);

}  // namespace tessaly
