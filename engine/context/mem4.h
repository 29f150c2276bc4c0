// Fixed-unit memory pools shared by unit size across the process, and the
// plain allocation routines.
#pragma once

#include <cstddef>

#include "context/list4.h"

namespace tessaly {

struct Code4;

struct Mem4 {
  Link4 link;          // on the process-wide list of pools
  List4 chunks;        // blocks taken from the heap: a Link4, then the units
  List4 freeUnits;     // free units; each starts with its Link4
  int unitStart;
  unsigned unitSize;
  int unitExpand;
  int nShares;         // -1: private, never shared
};

Mem4* mem4createDefault(Code4* c4, int unitStart, unsigned unitSize, int unitExpand, int isPrivate);
void* mem4allocDefault(Mem4* pool, Code4* c4, int clear);
void* mem4alloc(Mem4* pool);  // short form: no context, not cleared
// One cleared unit from the pool in *pool, which is created (shared by unit
// size) on first use. Null on failure, after e4memory with `extended` is
// raised in the context; without a context nothing is raised.
// REQUIRES: pool != nullptr.
void* mem4allocPool(Mem4** pool, Code4* c4, int unitStart, unsigned unitSize, int unitExpand, long extended);
int mem4freeDefault(Mem4* pool, void* unit);
int mem4drop(Mem4* pool);
void mem4systemInit();
void mem4reset();

// The process-wide critical section of expression evaluation.
void mem4evalLock();
void mem4evalUnlock();
bool mem4systemRunning();

void* u4allocClear(long size);
void* u4allocAgainDefault(Code4* c4, long size);
void* u4allocErDefault(Code4* c4, long size);
int u4freeDefault(void* block);

}  // namespace tessaly
