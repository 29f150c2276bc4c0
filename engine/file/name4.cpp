#include "file/name4.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "context/code4.h"
#include "context/error4.h"
#include "context/setting4.h"
#include "context/util4.h"
#include "file/file4low.h"
#include "platform/platform.h"

namespace tessaly {
namespace {

void trimTrailingBlanks(char* s) {
  std::size_t n = std::strlen(s);
  while (n > 0 && s[n - 1] == ' ') s[--n] = '\0';
}

char* lastSlash(char* s) { return std::strrchr(s, '/'); }
const char* lastSlash(const char* s) { return std::strrchr(s, '/'); }

// The extension's dot: the last '.' after the last '/', or null.
const char* extensionDot(const char* name) {
  const char* slash = lastSlash(name);
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr || (slash != nullptr && dot < slash)) return nullptr;
  return dot;
}

// A name that does not fit its buffer, reported with the context when the
// caller has one (so that the failed open leaves the context in error).
int overflow(Code4* c4) { return error4raise(c4, e4parm, ext4::nameLength); }

}  // namespace

void u4nameUpperFile(char* name) {
  if (name == nullptr) return;
  char* slash = lastSlash(name);
  os::upperString(slash == nullptr ? name : slash + 1);
}

int u4nameExt(char* name, std::size_t nameSize, const char* extension, int replace) {
  trimTrailingBlanks(name);
  if (extension[0] == '.') extension++;
  const char* dot = extensionDot(name);
  if (dot == nullptr || replace) {
    std::size_t at = dot == nullptr ? std::strlen(name) : static_cast<std::size_t>(dot - name);
    if (at + 1 < nameSize) {
      name[at] = '.';
      u4ncpy(name + at + 1, extension, nameSize - at - 1);
    }
  }
  u4nameUpperFile(name);
  return 0;
}

int u4nameFix(char* name) {
  // "./" as a whole component is dropped first, so that "./../" climbs
  // from the directory it stands in.
  for (std::size_t i = 0; (i = std::string_view(name).find("./", i)) != std::string_view::npos;) {
    if (i == 0 || name[i - 1] == '/') {
      std::memmove(name + i, name + i + 2, std::strlen(name + i + 2) + 1);
    } else {
      i += 2;
    }
  }
  // "../" as a whole component removes itself and the directory before it.
  // Dots that end a longer name ("ab../") are part of that name: POSIX
  // directories may be called so.
  for (std::size_t i = 0; (i = std::string_view(name).find("../", i)) != std::string_view::npos;) {
    std::size_t len = std::strlen(name);
    if (i > 0 && name[i - 1] != '/') {
      i += 3;
      continue;
    }
    if (i >= 2) {
      // Back to the start of the directory before it; a leading '/' stays.
      std::size_t start = i - 1;
      while (start > 0 && name[start - 1] != '/') start--;
      std::memmove(name + start, name + i + 3, len - (i + 3) + 1);
      i = start;
    } else {
      std::memmove(name + i, name + i + 3, len - (i + 3) + 1);
    }
  }
  u4nameUpperFile(name);
  return 0;
}

int u4nameCurrent(char* result, std::size_t resultSize, const char* name) {
  return u4nameCurrent(nullptr, result, resultSize, name);
}

int u4nameCurrent(Code4* c4, char* result, std::size_t resultSize, const char* name) {
  if (result == nullptr || name == nullptr || resultSize == 0) return overflow(c4);
  if (name[0] == '/') {
    if (std::strlen(name) + 1 > resultSize) return overflow(c4);
    std::strcpy(result, name);
    return u4nameFix(result);
  }
  // The directory is kept exactly as the system spells it, trailing blanks
  // included.
  if (!os::currentDirectory(result, resultSize)) return overflow(c4);
  if (name[0] == '\0') return 0;
  const char* rest = name;
  while (std::strncmp(rest, "../", 3) == 0) {
    rest += 3;
    char* slash = lastSlash(result);
    if (slash != nullptr) {
      if (slash == result) {
        result[1] = '\0';  // never above the root
      } else {
        *slash = '\0';
      }
    }
  }
  std::size_t len = std::strlen(result);
  const bool needSlash = len == 0 || result[len - 1] != '/';
  if (len + (needSlash ? 1 : 0) + std::strlen(rest) + 1 > resultSize) return overflow(c4);
  if (needSlash) result[len++] = '/';
  std::strcpy(result + len, rest);
  return u4nameFix(result);
}

int u4namePiece(char* result, std::size_t resultSize, const char* name, int withPath, int withExtension) {
  if (result == nullptr || resultSize == 0) return 0;
  result[0] = '\0';
  if (name == nullptr || name[0] == '\0') return 0;
  const char* slash = lastSlash(name);
  const char* start = (withPath || slash == nullptr) ? name : slash + 1;
  const char* dot = extensionDot(name);
  const char* end = (withExtension || dot == nullptr) ? name + std::strlen(name) : dot;
  std::size_t n = end > start ? static_cast<std::size_t>(end - start) : 0;
  if (n > resultSize - 1) n = resultSize - 1;
  std::memcpy(result, start, n);
  result[n] = '\0';
  if (withPath) {
    u4nameUpperFile(result);
  } else {
    os::upperString(result);
  }
  return 0;
}

int u4nameRetExt(char* result, std::size_t resultSize, const char* name) {
  if (result != nullptr && resultSize > 0) result[0] = '\0';
  if (result == nullptr || name == nullptr || resultSize <= 2) return error4raise(nullptr, e4parm, ext4::u4nameRetExt);
  char piece[251];
  u4namePiece(piece, sizeof piece, name, 0, 1);
  const char* dot = std::strchr(piece, '.');
  if (dot == nullptr) return 0;
  return u4ncpy(result, dot + 1, resultSize);
}

void u4nameMake(char* result, std::size_t resultSize, const char* /*drive*/, const char* directory, const char* name) {
  if (result == nullptr || resultSize == 0) return;
  result[0] = '\0';
  std::size_t len = 0;
  auto append = [&](const char* text) {
    if (len + 1 < resultSize) len += static_cast<std::size_t>(u4ncpy(result + len, text, resultSize - len));
  };
  if (name[0] != '/' && directory != nullptr && directory[0] != '\0') {
    if (std::strlen(directory) + 1 >= resultSize) return;
    append(directory);
  }
  if (len > 0 && result[len - 1] != '/') append("/");
  append(len > 0 && name[0] == '/' ? name + 1 : name);
}

const char* u4environ(const char* variableName, int reportMissing) {
  if (variableName == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::u4environ);
    return nullptr;
  }
  const char* value = os::environment(variableName);
  if (value == nullptr && reportMissing) error4raiseText(nullptr, e4info, ext4::environMissing, variableName);
  return value;
}

namespace {

// A temporary file that cannot be made says where and why, at once: a
// directory that is missing or may not be written stays so however often
// the create is tried.
int tempFailed(File4* f, Code4* c4, const char* directory) {
  file4clear(f, c4);
  char current[os::maxPath];
  if (directory == nullptr || directory[0] == '\0') {
    directory = os::currentDirectory(current, sizeof current) ? current : ".";
  }
  return error4raiseText(c4, e4create, ext4::file4temp, directory, os::lastFailText());
}

}  // namespace

int file4tempCreate(File4* f, Code4* c4, int deleteOnClose, int useTempDirectory, const char* extension) {
  assert(f != nullptr && c4 != nullptr);
  // A record that failed to become a file is left closed, as create leaves it.
  if (c4->currentError < 0) {
    file4clear(f, c4);
    return -1;
  }
  const char* directory = nullptr;
  if (useTempDirectory) {
    directory = u4environ("TEMP", 0);
    if (directory == nullptr) directory = u4environ("TMP", 0);
  }
  char fullName[255];
  const char* suffix = extension != nullptr ? extension : "TMP";
  // "TEMP", four digits, '.', the extension: the whole name must fit, or the
  // file would be made under a cut name.
  const std::size_t tailLength = 9 + std::strlen(suffix);
  const std::size_t directoryLength = directory != nullptr ? std::strlen(directory) : 0;
  if (directoryLength + 1 + tailLength + 1 > sizeof fullName) {
    file4clear(f, c4);
    return error4raise(c4, e4parm, ext4::file4temp);
  }
  const bool table = extension != nullptr && std::strcmp(extension, "DBF") == 0;

  // A file deleted on close needs no name (a temporary table does: its index
  // and memo files are named after it). It never has one in the directory,
  // so nobody can open it, take its name over, or find it left behind after
  // a kill.
  if (deleteOnClose && !table) {
    file4clear(f, c4);
    os::FileHandle h = os::invalidHandle;
    if (os::fileCreateTemporary(directory, fullName, sizeof fullName, &h) != os::Fail::none) {
      return tempFailed(f, c4, directory);
    }
    if (file4takeHandle(f, c4, h, fullName) < 0) return -1;
    f->shareMode = 1;
    f->isTemporary = 1;
    f->nameless = 1;
    return 0;
  }
  char tail[sizeof fullName];

  // Names are tried until one is free: a taken one is no error to report, and
  // the file is created for this process alone, only if new and never
  // through a link.
  const Setting4<int> quietCreate(c4->createErrorReport, 0);
  const Setting4<char> exclusive(c4->openShareMode, 1);
  const Setting4<char> onlyNew(c4->createCheckExisting, 1);

  int rc = 0;
  for (int attempt = 1;; attempt++) {
    // Random digits: a name nobody can foresee and take first.
    const int digits = static_cast<int>(os::randomNumber() % 10000);
    std::snprintf(tail, sizeof tail, "TEMP%04d.%s", digits, suffix);
    os::upperString(tail);
    u4nameMake(fullName, sizeof fullName, nullptr, directory, tail);
    rc = file4createNamed(f, c4, fullName, 1);
    if (rc < 0) break;
    if (rc == r4noCreate && os::lastFail() != os::Fail::other) {
      // Not a name taken: the directory itself refuses.
      c4->currentError = 0;
      return tempFailed(f, c4, directory);
    }
    if (rc == 0 && table) {
      char companion[sizeof fullName];
      bool clash = false;
      for (const char* ext : {code4indexExtension(c4), code4memoExtension(c4)}) {
        std::strcpy(companion, fullName);
        u4nameExt(companion, sizeof companion, ext, 1);
        if (os::fileExists(companion)) clash = true;
      }
      if (clash) {
        char created[sizeof fullName];
        std::strcpy(created, fullName);
        file4closeHandle(f);
        os::fileRemove(created);
        rc = r4noCreate;
      }
    }
    if (rc == 0) break;
    if (c4->currentError == r4noCreate) c4->currentError = 0;
    if (attempt >= 100) {
      rc = error4raise(c4, e4create, ext4::tempAttempts);
      break;
    }
  }
  if (rc < 0) return rc;
  if (deleteOnClose) f->isTemporary = 1;
  return 0;
}

void file4tempInMemory(File4* f, Code4* c4) {
  file4clear(f, c4);
  f->handle = os::noSystemFile;
  f->name = "";
  f->isTemporary = 1;
  f->onDisk = 0;
  f->shareMode = 1;
  f->cachedLength = 0;
}

int file4tempToDisk(File4* f) {
  assert(f->handle == os::noSystemFile && !f->onDisk && f->isTemporary);
  Code4* c4 = f->context;
  // Made in a record of its own: this one stays on the cache's lists, whole,
  // while the file is created.
  File4 disk{};
  int rc = 0;
  {
    const Setting4<int> refresh(c4->cacheRefresh, 1);
    rc = file4tempCreate(&disk, c4, 1, 1, nullptr);
  }
  if (rc != 0) return rc < 0 ? rc : error4raise(c4, e4create, ext4::tempAttempts);
  f->handle = disk.handle;
  f->guard = disk.guard;
  f->name = disk.name;
  f->nameCopy = disk.nameCopy;
  f->ownsName = disk.ownsName;
  f->nameless = disk.nameless;
  f->onDisk = 1;
  f->changedSinceSync = disk.changedSinceSync;
  f->syncedLength = disk.syncedLength;
  // The disk file is as long as the file: the bytes no block holds read as
  // zeros there, as they did in the cache.
  if (!lengthIsFailed(f->cachedLength) && f->cachedLength != 0) return file4sizeSetLow(f, f->cachedLength);
  return 0;
}

}  // namespace tessaly
