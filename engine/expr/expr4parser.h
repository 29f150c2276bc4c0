// The parse state of one expr4parse call and the compiler's internal steps.
#pragma once

#include "expr/expr4.h"

namespace tessaly {

struct Expr4parser {
  const char* src;                      // scanner: text, position, length
  int pos;
  int len;
  int ops[expr4operatorsMax];           // operator stack: rows and markers
  int opN;
  int notDepth;                         // .NOT. values being parsed
  char constants[expr4constantsMax];    // constants area
  int constLen;
  Expr4item* items;                     // entry list
  int itemN;
  int itemCap;
  Code4* c4;
  Data4* data;
  Tag4file* tag;
  int lenEval;                          // running work-buffer length
  char hasTrim;
};

// Reports when exprErrorReport asks for it; returns the code either way.
int e4parseError(Expr4parser* p, int code, long extended);
int e4parseErrorText(Expr4parser* p, int code, long extended, const char* d1, const char* d2 = nullptr);

// A row in [first, last] (last -1: to the end of the table) whose name
// matches the text; nameLen -1 accepts any name length. -1 when none.
int e4lookup(const char* text, int textLen, int nameLen, int first, int last);
int expr4parseExpr(Expr4parser* p);
int expr4parseValue(Expr4parser* p);
int addFunctionItem(Expr4parser* p, int row, int count, int detail, int len);
int e4massage(Expr4parser* p);

}  // namespace tessaly
