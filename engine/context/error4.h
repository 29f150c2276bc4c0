// The central error routine and the code table.
//
// Every failure is reported once, where it happens: the code and extended
// code are stored in the context (when there is one) and handed to the
// program's error hook. While the context's code is negative every engine
// operation returns at once.
#pragma once

namespace tessaly {

struct Code4;

// The program's error hook: the context (null for a report without one),
// the code, the extended code and up to three descriptions (null where not
// given). It may be called from any thread (a worker reports a failed
// delayed write), so one that prints must print each report in one call.
using Error4hook = void (*)(Code4* c4, int errCode, long errCode2, const char* desc1, const char* desc2,
                            const char* desc3);

// Registers the hook of one context (set after code4init; null: the
// process's hook).
void code4errorHook(Code4* c4, Error4hook hook);
// Registers the process's hook, which takes the reports without a context
// and those of contexts without a hook of their own; returns the one it
// replaces. Null: such reports are only stored and returned.
Error4hook error4hookSet(Error4hook hook);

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
constexpr int e4tranCommit = -1230;
constexpr int e4tranState = -1250;
constexpr int e4logAppend = -1240;
constexpr int e4max = -1400;
constexpr int e4name = -1420;

// Extended codes: the place that raised a report, by room. A number may
// stand for several places; it only identifies where a report came from.
namespace ext4 {
// context
constexpr long code4initSize = 80059;  // the context's size differs from the caller's
constexpr long u4allocClear = 80219;
constexpr long code4init = 90111;
constexpr long u4ncpy = 90339;
constexpr long mem4allocDefault = 90408;
constexpr long mem4createDefault = 90409;
constexpr long mem4freeDefault = 90410;
constexpr long u4allocErDefault = 90412;  // also the rebuild's allocations
// file
constexpr long tempAttempts = 80012;  // no temporary file after 100 attempts
constexpr long lenSetReadOnly = 80014;  // a length change of a file opened read-only
constexpr long lockNotOpen = 80015;  // a lock on a file that is not open
constexpr long environMissing = 80176;  // an environment variable that is not set
constexpr long file4close = 90057;
constexpr long file4create = 90058;  // also an image file's name that does not fit
constexpr long file4len = 90061;
constexpr long file4lenSet = 90062;
constexpr long file4readAll = 90063;
constexpr long file4lowFlush = 90066;
constexpr long file4flush = 90067;
constexpr long file4refresh = 90068;
constexpr long file4lock = 90069;
constexpr long file4unlock = 90070;
constexpr long file4open = 90071;
constexpr long file4optimize = 90072;
constexpr long file4optimizeWrite = 90073;
constexpr long file4temp = 90074;
constexpr long file4write = 90075;  // also queued and direct writes
constexpr long cacheGather = 90076;  // the cache's write gather cannot grow
constexpr long file4readError = 90077;
constexpr long file4sync = 90078;  // a file or its directory could not be synced to the disk (as e4write)
constexpr long workerRequest = 90080;  // no request for the write-behind or read-ahead worker
constexpr long file4seqRead = 90081;
constexpr long file4seqReadAll = 90082;
constexpr long file4seqReadInit = 90083;
constexpr long file4seqWrite = 90084;
constexpr long file4seqWriteFlush = 90085;
constexpr long file4seqWriteRepeat = 90087;
constexpr long sideFileOpen = 90086;  // a side file found beside a table cannot be opened or is not ours
constexpr long code4optStart = 90207;
constexpr long code4optSuspend = 90208;
constexpr long cacheCorrupt = 90211;  // a cache list with no block to give
constexpr long u4environ = 90340;
constexpr long u4nameRetExt = 90343;
// table
constexpr long fieldDescriptor = 80006;  // a descriptor's type refused
constexpr long readOnly = 80013;  // a write to a table or file opened read-only
constexpr long fieldTypeRefuses = 80053;  // the field's type refuses the operation
constexpr long packInTransaction = 80070;
constexpr long lockNoRetry = 80074;  // a lock that must wait while locks may not be retried
constexpr long shareMode = 80115;  // an unknown share mode
constexpr long appendGap = 80117;  // a record beyond the one after the last
constexpr long dataHeader = 80137;  // a damaged data file header, or a pack image that does not fit it
constexpr long descriptorRead = 80155;  // the descriptors could not be read whole
constexpr long openModeConflict = 80156;  // a second open in a conflicting mode
constexpr long skipNoRecord = 80177;  // a skip with no current record
constexpr long f4assignDouble = 90017;
constexpr long f4blank = 90021;
constexpr long f4assignLong = 90029;
constexpr long f4assignN = 90047;
constexpr long f4double = 90048;
constexpr long f4long = 90049;
constexpr long f4ptr = 90050;
constexpr long f4len = 90051;
constexpr long f4decimals = 90052;
constexpr long f4type = 90053;
constexpr long f4null = 90054;
constexpr long f4number = 90055;
constexpr long f4name = 90056;
constexpr long dataFile = 90130;  // opening, reading or locking the data file
constexpr long d4bottom = 90139;
constexpr long d4close = 90140;
constexpr long d4seek = 90154;
constexpr long d4top = 90199;
constexpr long d4write = 90215;
constexpr long d4writeData = 90216;
constexpr long d4writeKeys = 90217;
constexpr long d4lockTest = 90218;  // also d4unwriteKeys
constexpr long d4lock = 90219;
constexpr long d4lockAppend = 90220;
constexpr long d4lockFile = 90221;
constexpr long d4lockAll = 90222;
constexpr long d4unlock = 90235;
constexpr long code4unlock = 90241;
constexpr long d4bof = 90244;
constexpr long d4eof = 90245;
constexpr long d4reindex = 90251;
constexpr long d4go = 90252;
constexpr long d4goEof = 90253;
constexpr long d4goBof = 90254;
constexpr long d4blank = 90258;
constexpr long d4recCount = 90267;
constexpr long d4recordExists = 90273;
constexpr long d4field = 90296;
constexpr long d4fieldJ = 90297;
constexpr long d4fieldNumber = 90298;
constexpr long d4changed = 90299;
constexpr long d4alias = 90300;
constexpr long d4recWidth = 90301;
constexpr long d4numFields = 90302;
constexpr long d4flush = 90303;
constexpr long d4updateRecord = 90304;
constexpr long d4recNo = 90305;
constexpr long d4open = 90307;  // also a tag's key of a record
constexpr long d4verify = 90309;
constexpr long nameLength = 90346;  // a file name too long for its buffer
constexpr long d4pack = 90349;
constexpr long d4packData = 90350;
constexpr long d4skip = 90356;
// memo
constexpr long memoTooLong = 80186;
constexpr long f4memoSetLen = 90032;
constexpr long f4memoLen = 90035;
constexpr long f4memoPtr = 90037;
constexpr long memo4file = 90038;  // reading and writing the memo file
// expr
constexpr long exprFieldType = 80017;  // a field an expression cannot load
constexpr long expr4true = 80021;
constexpr long exprParameterCount = 80022;
constexpr long exprOtherTable = 80025;  // a tag expression naming another table
constexpr long tfile4selectConversions = 80119;
constexpr long collation = 80184;  // a collation the engine does not have
constexpr long e4massage = 90089;
constexpr long expr4parse = 90092;
constexpr long e4getOperator = 90093;
constexpr long expr4parseFunction = 90097;
constexpr long expr4parseValue = 90098;
constexpr long exprRoom = 90099;  // the parser's fixed work areas are full
constexpr long expr4key = 90101;
constexpr long expr4keyLen = 90102;
constexpr long expr4execute = 90104;
constexpr long expr4context = 90105;
constexpr long collate4buildWide = 90338;
constexpr long code4dateFormatSet = 90431;
constexpr long code4dateFormat = 90432;
// index
constexpr long tagMoved = 80080;  // a tag that keeps changing under a walk
constexpr long indexBlock = 80081;  // a damaged index block
constexpr long tagHeaderPlace = 80097;  // a tag header outside the file; also a rebuild image that does not fit
constexpr long rebuildDuplicate = 80109;
constexpr long tagKeyLength = 80178;
constexpr long staleSibling = 90157;  // a leaf's sibling keeps changing under a shared walk
constexpr long tagFilter = 80180;
constexpr long indexBlockSize = 85305;
constexpr long node4alloc = 90012;
constexpr long i4open = 90164;
constexpr long index4open = 90165;
constexpr long i4versionCheck = 90169;
constexpr long sort4put = 90181;
constexpr long sort4spools = 90184;
constexpr long sort4init = 90186;
constexpr long sort4next = 90190;
constexpr long tag4build = 90197;
constexpr long t4addRecord = 90383;
// log
constexpr long logNotClosed = 80133;
constexpr long logBackedUp = 80147;
constexpr long logClients = 80148;  // no free client number
constexpr long log4entry = 90280;
constexpr long code4tranStart = 90281;
constexpr long logCheck = 90282;
constexpr long code4tranCommit = 90283;
constexpr long code4tranRollback = 90284;
constexpr long log4tranNumber = 90285;
constexpr long code4logOpen = 90286;
constexpr long log4close = 90287;
constexpr long log4writeBegin = 90288;
// objects
constexpr long field4lockCheck = 60021;
constexpr long str4double = 60031;
constexpr long str4assign = 60039;
constexpr long str4set = 60057;
constexpr long str4trim = 60062;
constexpr long field4changed = 60107;
}  // namespace ext4

int error4raise(Code4* c4, int code, long extendedCode);
int error4raiseText(Code4* c4, int code, long extendedCode, const char* desc1, const char* desc2 = nullptr,
                    const char* desc3 = nullptr);
int error4set(Code4* c4, int code);
int error4code(const Code4* c4);

}  // namespace tessaly
