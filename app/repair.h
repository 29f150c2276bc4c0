// The record repair pass: fills missing bookkeeping fields of every record.
#pragma once

#include "tessaly.h"

class ProgressLine;

// The object identifier for the record visited as number `visited` (from
// 0): 16 lower-case hex digits of the process id, thread id, visit count
// and tick count, each cut to 16 bits.
void makeObjectId(char out[17], long visited);

// Walks the table in record order, fills empty bookkeeping fields, prints
// "%lu Records fixed" and returns the number of records fixed. With
// `progress`, how far it has come is shown on it.
unsigned long repairRecords(obj4::Data4& db, ProgressLine* progress = nullptr);
