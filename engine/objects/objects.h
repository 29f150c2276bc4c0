// The object layer the program works through: the context, a table handle,
// and one string vocabulary (length, pointer, assign, trim) over plain
// buffers and over fields of the current record. The classes live in their
// own namespace so that they hide none of the engine's structures.
#pragma once

#include "context/code4.h"
#include "context/error4.h"
#include "record/data4.h"
#include "table/table4.h"

namespace obj4 {

// An engine context tied to the object's lifetime: by default the constructor initialises it and
// the destructor undoes it. It derives from the engine's structure, so it can be passed wherever
// the engine takes a context pointer.
class Code4 : public tessaly::Code4 {
 public:
  // noWorkers 1 runs the context without the background workers.
  explicit Code4(int initialize = 1, int noWorkers = 0);
  ~Code4();
  // A copy would lead two destructors to undo the same context.
  Code4(const Code4&) = delete;
  Code4& operator=(const Code4&) = delete;
  int init();
  int initUndo();
  int errorCode() const { return currentError; }
  int errorCode(int code) { return tessaly::error4set(this, code); }
  bool initialised() const { return initialised_; }

 private:
  bool initialised_ = false;
  // Kept so that a later init() uses the same choice as the constructor.
  int noWorkers_ = 0;
};

// A thin handle without a destructor: going out of scope doesn't close the table, and copies refer
// to the same one. Apart from open(), close() and isValid(), the methods hand data straight to the
// engine.
class Data4 {
 public:
  Data4() = default;
  // The result of open() is dropped here, so callers must ask isValid().
  Data4(Code4& code, const char* name) { open(code, name); }
  int open(Code4& code, const char* name);
  int close();
  bool isValid() const { return data != nullptr; }
  int reindex() { return tessaly::d4reindex(data); }
  int pack() { return tessaly::d4pack(data); }
  int keysDefer() { return tessaly::d4keysDefer(data); }
  int keysCatchUp() { return tessaly::d4keysCatchUp(data); }
  long recCount() { return tessaly::d4recCount(data); }
  long recNo() const { return tessaly::d4recNo(data); }
  int top() { return tessaly::d4top(data); }
  int bottom() { return tessaly::d4bottom(data); }
  int goBof() { return tessaly::d4goBof(data); }
  int goEof() { return tessaly::d4goEof(data); }
  int go(long n) { return tessaly::d4go(data, n); }
  int skip(long n = 1) { return tessaly::d4skip(data, n); }
  int eof() { return tessaly::d4eof(data); }
  int bof() { return tessaly::d4bof(data); }
  int changed(int flag = -1) { return tessaly::d4changed(data, flag); }
  int flush() { return tessaly::d4flush(data); }

  // Null before a successful open() and after close().
  tessaly::Data4* data = nullptr;
};

// Base of the string classes. A subclass must supply ptr(); the other defaults describe
// NUL-terminated text of fixed length that needs no lock.
class Str4 {
 public:
  Str4() = default;
  virtual ~Str4();
  // Each object frees its own text_, so a copied pointer would be freed twice.
  Str4(const Str4&) = delete;
  Str4& operator=(const Str4&) = delete;

  virtual operator double();
  virtual int changed() { return 0; }
  virtual int decimals() const { return 0; }
  virtual unsigned long len();
  // The length assign() takes when this string is the source; a subclass may make it differ from
  // len().
  virtual unsigned long copyLen() { return len(); }
  // Nonzero refuses the change: assign(), set() and trim() then return it before calling
  // changed().
  virtual int lockCheck() { return 0; }
  virtual unsigned long terminatorLimit() { return len(); }
  virtual char* ptr() = 0;
  virtual const char* ptr() const = 0;
  virtual const char* str();
  // -1 means the length is fixed; assign() then fills the existing length instead.
  virtual int setLen(unsigned long) { return -1; }
  virtual int setMax(unsigned long) { return -1; }

  int assign(const char* text);
  int assign(Str4& other);
  int assign(const char* source, unsigned long length);
  int set(char character);
  int trim();
  void ncpy(char* target, unsigned size);

 protected:
  char* text_ = nullptr;  // 257 bytes, allocated by str() on first use
};

// A view of a caller's buffer with an explicit length. It never frees the buffer, which must
// outlive it, and NULs inside count as data.
class Str4len : public Str4 {
 public:
  Str4len(void* pointer, unsigned long length) : p_(static_cast<char*>(pointer)), len_(length) {}
  unsigned long len() override { return len_; }
  char* ptr() override { return p_; }
  const char* ptr() const override { return p_; }

 protected:
  char* p_;
  unsigned long len_;
};

class Str4max : public Str4len {
 public:
  // The value starts out as long as the buffer, whatever that holds, so set(' ') right after
  // construction blanks all of it.
  Str4max(void* pointer, unsigned long maximum) : Str4len(pointer, maximum), max_(maximum) {}
  int setLen(unsigned long n) override;
  unsigned long maximum() const { return max_; }

 private:
  unsigned long max_;
};

// A field of the current record seen as a string. Its setLen() is the refusing default, so
// assign() pads or cuts to the field's width. ptr() and len() ask the engine at each call instead
// of keeping a copy.
class Field4 : public Str4 {
 public:
  Field4() = default;
  // Looks the field up once by name; isValid() tells whether it was found.
  Field4(Data4& data, const char* name) : field(tessaly::d4field(data.data, name)) {}
  bool isValid() const { return field != nullptr; }
  operator double() override;
  int changed() override;
  int decimals() const override;
  unsigned long len() override;
  int lockCheck() override;
  char* ptr() override;
  const char* ptr() const override;
  const char* str() override;

  // Not owned: there is no destructor here to release it.
  tessaly::Field4* field = nullptr;
};

}  // namespace obj4
