// Memo files (extension "FPT") beside a table.
//
// The file's byte layout is in format/fpt4format.h.
#pragma once

#include <cstdint>

#include "format/fpt4format.h"
#include "record/memo4state.h"

namespace tessaly {

struct Data4;
struct Data4file;
struct Field4;

int memo4fileOpen(Memo4file* m, Data4file* d, const char* name);
int memo4fileClose(Memo4file* m);
bool memo4fileIsOpen(const Memo4file* m);
int memo4fileRead(Memo4file* m, long block, char** buffer, std::uint32_t* capacity, std::uint32_t* length,
                  std::uint32_t offset, std::uint32_t maximum, long* type);
int memo4fileWrite(Memo4file* m, long* block, const char* bytes, std::uint32_t valueLength, std::uint32_t offset,
                   std::uint32_t count, long type);
// Writes a value into the blocks that start at `block`, which the caller
// knows to be its own and large enough (a rollback putting a value back).
int memo4fileWriteAt(Memo4file* m, long block, const char* bytes, std::uint32_t length, long type);
int memo4lock(Memo4file* m);
int memo4unlock(Memo4file* m);
int memo4fileWritePart(Memo4file* m, long* nextFree, int* lockedHere);
// Blocks a value of `length` bytes takes.
std::uint64_t memo4blocksFor(std::uint64_t length, unsigned blockSize);

int f4memoAssign(Field4* field, const char* bytes, std::uint32_t length);
int f4memoSetLen(Field4* field, std::uint32_t length);
std::uint32_t f4memoLen(Field4* field);
const char* f4memoPtr(Field4* field);
int f4memoRead(Field4* field);
int f4memoReadLow(Field4* field);
void f4memoReset(Field4* field);
void f4memoFree(Field4* field);
// The block number a memo field's reference holds (0 for none).
long f4memoBlock(const Field4* field, const char* record);
void f4memoSetBlock(Field4* field, char* record, long block);

}  // namespace tessaly
