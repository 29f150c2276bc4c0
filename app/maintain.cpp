#include "maintain.h"

#include <cstdio>

#include "repair.h"

int runMaintenance(obj4::Code4& code) {
  code.openShareMode = 1;  // exclusive: nobody else may use the files meanwhile
  // The pack's sequential buffers at 64512 bytes: halves of 32256, the
  // largest a sequential writer takes, so that the workers are handed half
  // as many transfers as with the default of 32768. Nothing it writes
  // changes.
  code.seqBufferSize = 64512;

  obj4::Data4 table(code, "ldapext");
  const bool failed = code.openErrorReport ? code.errorCode() < 0 : code.errorCode() != 0;
  if (failed) {
    std::printf("Error opening database\n");
  } else {
    if (table.reindex() != 0) {
      std::printf("Error reindexing database\n");
    } else if (table.pack() != 0) {
      std::printf("Error packing database\n");
    } else {
      std::printf("Database Pack succeeded\n");
      std::printf("%lu Records\n", static_cast<unsigned long>(table.recCount()));
      // The repair pass reads and writes one record at a time; the block
      // cache turns that into transfers of whole buffers (written back in
      // whole records). The table's close writes everything back. Its
      // blocks are the system's pages: a missed index node then brings its
      // neighbours along, and the records a block holds take a quarter of
      // the cache's work that 1024-byte blocks take.
      if (!tessaly::code4cacheRuns(&code)) code.cacheBlockSize = 4096;
      tessaly::code4optStart(&code);
      repairRecords(table);
    }
    table.close();
  }
  std::fflush(stdout);
  return code.initUndo();
}
