// The central error routine and the code table.
//
// Every failure is reported once, where it happens: the code and extended
// code are stored in the context (when there is one) and handed to the
// program's hook, e4hook. While the context's code is negative every engine
// operation returns at once.
#pragma once

namespace tessaly {
struct Code4;
}

// Supplied by the program; may be called from any thread.
void e4hook(tessaly::Code4* c4, int errCode, long errCode2, const char* desc1, const char* desc2,
            const char* desc3);

namespace tessaly {

// Result codes: ordinary outcomes, not errors.
constexpr int r4success = 0;
constexpr int r4found = 1;
constexpr int r4locked = 1;
constexpr int r4after = 2;
constexpr int r4eof = 3;
constexpr int r4bof = 4;
constexpr int r4entry = 5;
constexpr int r4delay = 7;
constexpr int r4candidate = 15;
constexpr int r4unique = 20;
constexpr int r4uniqueContinue = 25;
constexpr int r4lockedElsewhere = 50;
constexpr int r4noCreate = 60;
constexpr int r4noOpen = 70;
constexpr int r4logOpen = 170;
constexpr int r4done = 210;

// Error codes used by the engine.
constexpr int e4close = -10;
constexpr int e4create = -20;
constexpr int e4len = -30;
constexpr int e4lenSet = -40;
constexpr int e4lock = -50;
constexpr int e4open = -60;
constexpr int e4permiss = -61;
constexpr int e4access = -62;
constexpr int e4numFiles = -63;
constexpr int e4fileFind = -64;
constexpr int e4instance = -69;
constexpr int e4read = -70;
constexpr int e4remove = -80;
constexpr int e4rename = -90;
constexpr int e4unlock = -110;
constexpr int e4write = -120;
constexpr int e4data = -200;
constexpr int e4fieldName = -210;
constexpr int e4fieldType = -220;
constexpr int e4recordLen = -230;
constexpr int e4append = -240;
constexpr int e4entry = -300;
constexpr int e4index = -310;
constexpr int e4tagName = -330;
constexpr int e4unique = -340;
constexpr int e4tagInfo = -350;
constexpr int e4candidate = -360;
constexpr int e4overflow = -440;
constexpr int e4optSuspend = -620;
constexpr int e4optFlush = -630;
constexpr int e4opt = -610;
constexpr int e4info = -910;
constexpr int e4memory = -920;
constexpr int e4parm = -930;
constexpr int e4parmNull = -935;
constexpr int e4result = -950;
constexpr int e4struct = -960;
constexpr int e4corrupt = -970;
constexpr int e4notIndex = -1010;
constexpr int e4notMemo = -1020;
constexpr int e4notSupported = -1090;
constexpr int e4version = -1095;
constexpr int e4memoCorrupt = -1110;
constexpr int e4transViolation = -1200;
constexpr int e4trans = -1210;
constexpr int e4rollback = -1220;
constexpr int e4logAppend = -1240;
constexpr int e4max = -1400;
constexpr int e4name = -1420;

int error4raise(Code4* c4, int code, long extendedCode);
int error4raiseText(Code4* c4, int code, long extendedCode, const char* desc1, const char* desc2 = nullptr,
                    const char* desc3 = nullptr);
int error4set(Code4* c4, int code);
int error4code(const Code4* c4);

// The message that stands for a code ("Invalid or Unknown Error Code" for a
// code the table does not have).
const char* error4text(int code);

}  // namespace tessaly
