#include "context/error4.h"

#include <atomic>

#include "context/code4.h"

namespace tessaly {
namespace {

// The process's hook: read on any thread that reports.
std::atomic<Error4hook> processHook{nullptr};

struct ErrorMessage {
  int code;
  const char* text;
};

// Every code with its message, in table order. Two rows carry -250; the
// engine raises neither.
constexpr ErrorMessage messages[] = {
    {-10, "Closing File"},
    {-20, "Creating File"},
    {-30, "Determining File Length"},
    {-40, "Setting File Length"},
    {-50, "Locking File"},
    {-60, "Opening File"},
    {-61, "Permission Error Opening File"},
    {-62, "Access Error Opening File"},
    {-63, "File Handle Count Overflow Error Opening File"},
    {-64, "File Find Error Opening File"},
    {-69, "Duplicate Instance Found Error Opening File"},
    {-70, "Reading File"},
    {-80, "Removing File"},
    {-90, "Renaming File"},
    {-250, "Seeking to File Position"},
    {-110, "Unlocking File"},
    {-120, "Writing to File"},
    {-200, "File is not a Data File"},
    {-210, "Unrecognized Field Name"},
    {-220, "Unrecognized Field Type"},
    {-230, "Record Length is too Large"},
    {-240, "Record Append Attempt Past End of File"},
    {-250, "Attempt to perform a d4seekDouble() on non-numeric tag"},
    {-300, "Tag Entry Missing"},
    {-310, "Not a Correct Index File"},
    {-330, "Tag Name not Found"},
    {-340, "Unique Key Error"},
    {-350, "Tag Information Invalid"},
    {-360, "Candidate Key Error"},
    {-400, "Comma or Bracket Expected"},
    {-410, "Expression not Complete"},
    {-420, "Data File Name not Located"},
    {-422, "IIF() Needs Parameters of Same Length"},
    {-425, "SUBSTR() and STR() need Constant Parameters"},
    {-430, "Number of Parameters is Wrong"},
    {-440, "Overflow while Evaluating Expression"},
    {-450, "Right Bracket Missing"},
    {-460, "Sub-expression Type is Wrong"},
    {-470, "Unrecognized Function"},
    {-480, "Unrecognized Operator"},
    {-490, "Unrecognized Value"},
    {-500, "Unterminated String"},
    {-510, "Expression Invalid for Tag"},
    {-610, "Optimization Error"},
    {-620, "Optimization Removal Failure"},
    {-630, "Optimization File Flushing Failure"},
    {-720, "Matching Slave Record Not Located"},
    {-710, "Relation Error"},
    {-730, "Relation Referred to Does Not Exist or is Not Initialized"},
    {-810, "Report Error"},
    {-811, "Error Creating Style"},
    {-812, "Error Selecting Style"},
    {-813, "Error Finding Style"},
    {-814, "Error Creating Area"},
    {-815, "Error Creating Group"},
    {-816, "Error Setting Group Reset-Expression"},
    {-817, "Error Creating Total"},
    {-818, "Error Creating Object"},
    {-819, "Error In Windows Output"},
    {-820, "Error In Report Output"},
    {-821, "Error Saving Report"},
    {-822, "Error Retrieving Report"},
    {-823, "Error In Sending Report to Data File"},
    {-910, "Unexpected Information"},
    {-920, "Out of Memory"},
    {-930, "Unexpected Parameter"},
    {-935, "Null Input Parameter unexpected"},
    {-950, "Unexpected Result"},
    {-960, "Structure Verification Failure"},
    {-970, "Data Structure Corrupt or not Initialized"},
    {-1010, "Function unsupported: library built without index support"},
    {-1020, "Function unsupported: library built without memo support"},
    {-1030, "Function unsupported: library built without rename support"},
    {-1040, "Function unsupported: library built without write support"},
    {-1050, "Function unsupported: library not built with the alternate index format"},
    {-1060, "Function unsupported: library not built with the lock hook"},
    {-1090, "Function unsupported"},
    {-1095, "Application/Library version mismatch"},
    {-1110, "Memo File Corrupt"},
    {-1120, "Error Creating Memo File"},
    {-1200, "Transaction Violation Error"},
    {-1210, "Transaction Error"},
    {-1220, "Transaction Rollback Failure"},
    {-1230, "Transaction Commit Failure"},
    {-1240, "Error Appending Information to Log File"},
    {-1250, "Transaction state confliction"},
    {-1300, "Communication Information Corrupt"},
    {-1310, "Connection Failure"},
    {-1320, "Socket Failure"},
    {-1330, "Network Failure"},
    {-1340, "Failure Loading Communication DLL"},
    {-1350, "Network Timed Out"},
    {-1360, "Communication Message Corrupt"},
    {-1370, "Communication Packet Length Mismatch"},
    {-1380, "Communication Packet Corrupt"},
    {-1390, "system-level communication failure"},
    {-1400, "Tessaly Capabilities Exceeded (system maxed out)"},
    {-1420, "Name not Found error"},
    {-1430, "Authorization Error (access denied)"},
    {-1440, "Invalid User ID Authorization Error (access denied)"},
    {-1450, "Invalid Password Authorization Error (access denied)"},
    {-1460, "Invalid TCP Address access Authorization Error (access denied)"},
    {-1470, "Server is not accepting any new connections at this time - contact System Administrator for details"},
    {-2100, "Server Failure"},
    {-2110, "Server Configuration Failure"},
};

}  // namespace

const char* error4text(int code) {
  for (const ErrorMessage& m : messages) {
    if (m.code == code) return m.text;
  }
  return "Invalid or Unknown Error Code";
}

int error4raiseText(Code4* c4, int code, long extendedCode, const char* desc1, const char* desc2,
                    const char* desc3) {
  if (c4 != nullptr) {
    c4->currentError = code;
    c4->currentErrorExt = static_cast<int>(extendedCode);
  }
  const Error4hook hook = c4 != nullptr && c4->errorHook != nullptr ? c4->errorHook
                                                                     : processHook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(c4, code, extendedCode, desc1, desc2, desc3);
  return code;
}

void code4errorHook(Code4* c4, Error4hook hook) {
  if (c4 == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::code4init);
    return;
  }
  c4->errorHook = hook;
}

Error4hook error4hookSet(Error4hook hook) { return processHook.exchange(hook, std::memory_order_acq_rel); }

int error4raise(Code4* c4, int code, long extendedCode) {
  return error4raiseText(c4, code, extendedCode, nullptr, nullptr, nullptr);
}

int error4set(Code4* c4, int code) {
  if (c4 == nullptr) return 0;
  int previous = c4->currentError;
  c4->currentError = code;
  return previous;
}

int error4code(const Code4* c4) { return c4 == nullptr ? e4parmNull : c4->currentError; }

}  // namespace tessaly
