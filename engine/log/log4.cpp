#include "log/log4.h"

#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "file/file4.h"
#include "file/name4.h"
#include "platform/platform.h"

namespace tessaly {

// The log file is looked for but not written by this build: a missing log
// is the normal case and returns the open's positive result; an existing
// one is left untouched.
int code4logOpen(Code4* c4, const char* fileName, const char* /*userName*/) {
  if (c4 == nullptr) return error4raise(nullptr, e4parmNull, 90111);
  if (c4->trans.log.isOpen) return r4logOpen;
  char name[name4size];
  if (u4nameCurrent(name, sizeof name, fileName != nullptr && fileName[0] ? fileName : "C4.LOG") < 0) return -1;
  u4nameExt(name, sizeof name, "log", 0);
  if (!os::fileExists(name)) return r4noOpen;
  return 0;
}

int log4close(Code4* /*c4*/) { return 0; }
int log4rollback(Code4* /*c4*/) { return 0; }
bool log4inUse(const Code4* c4) { return c4->trans.log.isOpen != 0; }
bool log4transactionActive(const Code4* c4) {
  return c4->trans.log.isOpen != 0 && c4->trans.log.status == log4transaction;
}
int log4tableOpened(Data4* /*d*/) { return 0; }
int log4tableClosed(Data4* /*d*/) { return 0; }
int log4tablePacked(Data4* /*d*/) { return 0; }
void log4flushBeforeData(Code4* c4) {
  Log4& log = c4->trans.log;
  if (log.isOpen && log.entriesUnflushed && log.file != nullptr) {
    file4flush(log.file);
    log.entriesUnflushed = 0;
  }
}

}  // namespace tessaly
