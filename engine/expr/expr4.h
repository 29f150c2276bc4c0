// Expressions: the dBASE expression language of index keys and filters.
//
// expr4parse compiles a text against one data handle into an Expr4: a
// postfix list of entries, each naming one row of the fixed function table,
// with every result type, length and work-buffer offset settled at compile
// time. expr4execute walks the entries and calls one handler per entry,
// against the record image it is given or the bound handle's current
// record; the index turns the result into key bytes (index/tag4conv.h).
#pragma once

#include <cstdint>

namespace tessaly {

struct Code4;
struct Data4;
struct Field4;
struct Tag4file;

// Value type codes.
namespace e4type {
constexpr char str = 'C';
constexpr char wide = 'W';
constexpr char wideField = 'O';
constexpr char log = 'L';
constexpr char dateStr = 'D';
constexpr char dateDoub = 'd';
constexpr char numStr = 'N';
constexpr char numDoub = 'n';
constexpr char currency = 'Y';
constexpr char int32 = 'I';
constexpr char uint32 = 'P';
constexpr char int16 = 'Q';
constexpr char uint16 = 'R';
constexpr char dateTime = 'T';
constexpr char int64 = '1';
constexpr char date2 = '2';
constexpr char time3 = '3';
constexpr char stamp4 = '4';
}  // namespace e4type

// One row of the function table.
struct Expr4function {
  void (*handler)();       // evaluation routine, works on the evaluation state;
                           // null: a function this engine does not build
  const char* name;        // null: reachable only as a variant of the row before
  std::int16_t code;       // equal for every variant of one function or operator
  std::uint8_t nameLen;    // characters of the name that must match
  std::int8_t priority;    // operators only; 0 for functions
  char type;               // result type
  std::int8_t numParms;    // -1: any number, all of the first parameter type
  char parmTypes[3];
};

// The function table: rows 0..157 in their fixed order, then rows this
// engine adds (EMPTY), then a terminator whose code is -1.
extern const Expr4function expr4functions[];
constexpr int expr4rowCount = 158;  // rows with fixed numbers

// One compiled entry, in postfix order.
struct Expr4item {
  std::int16_t fieldNo;    // 1-based field number (field entries)
  Field4* fieldPtr;        // field handle (field entries)
  int isOwnData;           // the field belongs to the handle compiled for
  void* ref;               // by row: address of the record pointer read, data file, tie result
  int len;                 // result length
  int size;                // entries of the sub-expression this one closes
  int numParms;
  int resultPos;           // result offset in the work buffer
  int detail;              // by row: field offset, constant offset, start, decimals ...
  int row;                 // function-table row
  void (*handler)();
};

// A compiled expression: one block holding this header, the entries, the
// constants area and the source text; the work buffer is separate.
struct Expr4 {
  Expr4item* info;
  int infoN;
  const char* source;
  char* constants;
  int len;                 // result length
  char type;               // result type
  Tag4file* tag;           // the tag the expression belongs to, or null
  Data4* data;             // the handle it is bound to
  Code4* c4;
  // The record image the evaluation running reads its own table's fields
  // from: set at its start. Entries of those fields point here.
  const char* record;
  int lenEval;             // work-buffer length needed
  char hasTrim;            // contains TRIM, LTRIM or ALLTRIM
  char* buf;               // work buffer
  unsigned bufLen;

  // Releases the work buffer and then the block.
  void free();
};

constexpr int expr4constantsMax = 512;   // bytes of the constants area
constexpr int expr4operatorsMax = 32;    // slots of the operator stack
constexpr int expr4valuesMax = 20;       // values on the compile and evaluation stacks
constexpr int expr4lengthMax = 65535;    // longest length a function's constant may give

// Compiles `text` for data handle `d`; `tag` is the tag the expression
// belongs to or null. Null on failure (reported when exprErrorReport says).
Expr4* expr4parse(Data4* d, const char* text, Tag4file* tag);

// Evaluates against the bound handle's current record; the result length,
// or negative. *result points at the result until the next evaluation or
// record change.
int expr4execute(Expr4* e, char** result);
// Evaluates against `record`, an image of a record of the expression's own
// table (its layout): fields of its table are read there, other tables'
// fields in their handles' records; the bound handle still answers memo
// values, RECNO() and RECCOUNT(). *result may point into `record`.
int expr4execute(Expr4* e, const char* record, char** result);
// 1 or 0 for a logical result, -1 on failure; the bound handle's current
// record or `record`, as expr4execute.
int expr4true(Expr4* e);
int expr4true(Expr4* e, const char* record);
// Binds the expression to a data handle: its fields become that handle's.
int expr4context(Expr4* e, Data4* d);
int expr4type(const Expr4* e);

// True when the expression surely gives the same value for the record
// images `a` and `b` (same layout): it reads only fields of its own table
// and pure functions, and those fields are equal byte for byte. False when
// it may differ or cannot tell.
bool expr4sameInputs(const Expr4* e, const char* a, const char* b);
// The same for two record images that differ only in the bytes from offset
// `from` up to `to`: true when the expression reads none of those bytes.
bool expr4inputsOutside(const Expr4* e, int from, int to);
// True when the expression's value depends on nothing but the bytes of
// its own table's fields (memo fields excepted) and pure functions: the
// same record gives the same value at any time and at any record number.
bool expr4recordOnly(const Expr4* e);

}  // namespace tessaly
