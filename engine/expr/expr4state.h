// The process-wide evaluation state and the handlers of the function table.
// Only the expression module includes this header.
#pragma once

#include "expr/expr4.h"

namespace tessaly {

// Valid only while an evaluation runs.
// REQUIRES: the evaluation lock for every read and write (not checked: the
// lock does not tell who holds it).
struct Expr4state {
  char* buf;                        // work buffer of the expression being evaluated
  char* stack[expr4valuesMax];      // value pointers
  int top;                          // next free slot
  const Expr4item* cur;             // entry being evaluated
  const char* constants;
  Expr4* expr;
};
extern Expr4state e4state;

// Function-table rows with a meaning of their own to the parser.
namespace e4row {
constexpr int fieldStr = 0;
constexpr int fieldWide = 1;
constexpr int fieldWideField = 2;
constexpr int fieldStrCopy = 3;
constexpr int fieldWideCopy = 4;
constexpr int fieldLog = 5;
constexpr int fieldDateDoub = 6;
constexpr int fieldDateStr = 7;
constexpr int fieldNumDoub = 8;
constexpr int fieldNumStr = 9;
constexpr int fieldCurrency = 10;
constexpr int fieldDouble = 11;
constexpr int fieldInt = 12;
constexpr int fieldUint = 13;
constexpr int fieldInt16 = 14;
constexpr int fieldUint16 = 15;
constexpr int fieldDateTime = 16;
constexpr int fieldIntDoub = 17;
constexpr int fieldCurrencyDoub = 18;
constexpr int fieldInt64 = 19;
constexpr int field2 = 20;
constexpr int field3 = 21;
constexpr int field4 = 22;
constexpr int fieldMemo = 23;
constexpr int constNum = 24;
constexpr int constStr = 25;
constexpr int logicalFirst = 26;   // .TRUE. .. .NOT.
constexpr int logicalLast = 30;
constexpr int notOp = 30;
constexpr int operatorFirst = 31;
constexpr int operatorLast = 83;
constexpr int concat = 33;
constexpr int concatWide = 34;
constexpr int concatO = 35;
constexpr int concatTrim = 36;
constexpr int minusStr = 40;
constexpr int greaterStr = 69;
constexpr int lessStr = 74;
constexpr int functionFirst = 84;
constexpr int chr = 84;
constexpr int del = 85;
constexpr int str = 86;
constexpr int strWide = 87;
constexpr int strZero = 88;
constexpr int substr = 89;
constexpr int time = 90;
constexpr int upper = 91;
constexpr int dtos = 92;
constexpr int dtosDoub = 93;
constexpr int dtoc = 94;
constexpr int dtocDoub = 95;
constexpr int trim = 96;
constexpr int ltrim = 97;
constexpr int alltrim = 98;
constexpr int left = 99;
constexpr int right = 100;
constexpr int padl = 101;
constexpr int padr = 102;
constexpr int iif = 103;
constexpr int stod = 107;
constexpr int ctod = 108;
constexpr int deleted = 116;
constexpr int reccount = 117;
constexpr int recno = 118;
constexpr int calc = 120;
constexpr int total = 121;
constexpr int pageno = 122;
constexpr int descendFirst = 123;
constexpr int descendLast = 139;
constexpr int ascendFirst = 140;
constexpr int ascendLast = 157;
constexpr int emptyFirst = 158;    // EMPTY, added after the numbered rows
}  // namespace e4row

// Function codes.
namespace e4code {
constexpr int str = 140;
constexpr int strZero = 145;
constexpr int substr = 150;
constexpr int left = 240;
constexpr int right = 245;
constexpr int padl = 246;
constexpr int padr = 247;
constexpr int dtoc = 200;
}  // namespace e4code

// Handlers, one per kind of row.
// REQUIRES: the evaluation lock (mem4evalLock), held by expr4execute (not
// checked, as above).
namespace e4 {
void fieldRef();
void fieldCopy();
void fieldLog();
void fieldDateDoub();
void fieldNumDoub();
void fieldIntDoub();
void fieldCurrencyDoub();
void fieldMemo();
void constant();
void trueValue();
void falseValue();
void notOp();
void orOp();
void andOp();
void concat();
void concatO();
void concatTrim();
void addDoub();
void addDate();
void subStr();
void subDoub();
void subDates();
void subDate();
void notEqualBytes();
void notEqualDoub();
void notEqualCurrency();
void notEqualDateTime();
void greaterEqStr();
void greaterEqDoub();
void greaterEqCurrency();
void greaterEqDateTime();
void lessEqStr();
void lessEqDoub();
void lessEqCurrency();
void lessEqDateTime();
void equalBytes();
void equalDoub();
void equalCurrency();
void equalDateTime();
void greaterStr();
void greaterDoub();
void greaterCurrency();
void greaterDateTime();
void lessStr();
void lessDoub();
void lessCurrency();
void lessDateTime();
void power();
void multiply();
void divide();
void contains();
void chr();
void del();
void str();
void strWide();
void strZero();
void substr();
void timeNow();
void upper();
void dtos();
void dtosDoub();
void dtoc();
void dtocDoub();
void trim();
void ltrim();
void alltrim();
void padl();
void padr();
void iif();
void stod();
void ctod();
void today();
void day();
void dayDoub();
void month();
void monthDoub();
void year();
void yearDoub();
void deleted();
void reccount();
void recno();
void val();
void descend();
void ascend();
void emptyStr();
void emptyDateStr();
void emptyDoub();
void emptyLog();
void emptyDateTime();
}  // namespace e4

}  // namespace tessaly
