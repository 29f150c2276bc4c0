// The shared log file "C4.LOG": the places where opening, closing and
// writing tables record themselves in it.
#pragma once

namespace tessaly {

struct Code4;
struct Data4;

constexpr int log4idle = 110;
constexpr int log4transaction = 120;
constexpr int log4rollingBack = 130;
constexpr int log4shuttingDown = -2;

int code4logOpen(Code4* c4, const char* fileName, const char* userName);
int log4close(Code4* c4);
int log4rollback(Code4* c4);
bool log4inUse(const Code4* c4);
bool log4transactionActive(const Code4* c4);
// Entries of table events; each does nothing while no log is open.
int log4tableOpened(Data4* d);
int log4tableClosed(Data4* d);
int log4tablePacked(Data4* d);
// A data file is never written ahead of the log entries describing it.
void log4flushBeforeData(Code4* c4);

}  // namespace tessaly
