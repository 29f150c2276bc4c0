// Dates: stored CCYYMMDD text, Julian day numbers, pictures, today and now.
#include "values/date4.h"

#include <cstdint>
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "platform/platform.h"

namespace tessaly {
namespace {

// Julian day number of 0000-12-31 of the proleptic Gregorian calendar, less
// the days of the years before year 1 (date4daysBefore(1) is 0).
constexpr long julianBase = 1721425;

// Days before each month of a common year; the last entry is the year.
constexpr int daysBeforeMonth[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// Month names, each in a 10-character slot: the name, a zero byte, blanks.
constexpr char monthNames[12][10] = {
    {'J', 'a', 'n', 'u', 'a', 'r', 'y', 0, ' ', ' '}, {'F', 'e', 'b', 'r', 'u', 'a', 'r', 'y', 0, ' '},
    {'M', 'a', 'r', 'c', 'h', 0, ' ', ' ', ' ', ' '}, {'A', 'p', 'r', 'i', 'l', 0, ' ', ' ', ' ', ' '},
    {'M', 'a', 'y', 0, ' ', ' ', ' ', ' ', ' ', ' '}, {'J', 'u', 'n', 'e', 0, ' ', ' ', ' ', ' ', ' '},
    {'J', 'u', 'l', 'y', 0, ' ', ' ', ' ', ' ', ' '}, {'A', 'u', 'g', 'u', 's', 't', 0, ' ', ' ', ' '},
    {'S', 'e', 'p', 't', 'e', 'm', 'b', 'e', 'r', 0}, {'O', 'c', 't', 'o', 'b', 'e', 'r', 0, ' ', ' '},
    {'N', 'o', 'v', 'e', 'm', 'b', 'e', 'r', 0, ' '}, {'D', 'e', 'c', 'e', 'm', 'b', 'e', 'r', 0, ' '},
};

bool isLeap(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int yearLength(long year) { return isLeap(year) ? 366 : 365; }

// Days of all years before `year`, in the width of a long.
long daysBeforeYear(long year) {
  long y = year - 1;
  return y * 365 + y / 4 - y / 100 + y / 400;
}

// Month and day of a day of the year; month and day 0 and -1 when the day
// lies outside the year.
int monthDayOf(long year, long dayOfYear, int* month, int* day) {
  *month = 0;
  *day = 0;
  if (dayOfYear < 1 || dayOfYear > yearLength(year)) return -1;
  bool leap = isLeap(year);
  for (int m = 1; m <= 12; m++) {
    int through = daysBeforeMonth[m] + ((leap && dayOfYear >= 60) ? 1 : 0);
    if (dayOfYear <= through) {
      *month = m;
      *day = static_cast<int>(dayOfYear) - daysBeforeMonth[m - 1] - ((leap && m > 2) ? 1 : 0);
      return 0;
    }
  }
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number from at most `length` characters the way the C
// library does: leading blanks skipped, digits up to the first non-digit.
long readNumber(const char* text, int length) {
  int i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) i++;
  long value = 0;
  for (; i < length && isDigit(text[i]); i++) value = value * 10 + (text[i] - '0');
  return value;
}

// Writes `value` as `width` decimal digits with leading zeros.
void writeDigits(char* out, long value, int width) {
  for (int i = width - 1; i >= 0; i--) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Upper-cases a picture in place.
void upperPicture(char* picture) {
  for (char* p = picture; *p != '\0'; p++) *p = static_cast<char>(os::upper(static_cast<unsigned char>(*p)));
}

}  // namespace

const char* code4dateFormat(Code4* c4) {
  if (c4 == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::code4dateFormat);
    return nullptr;
  }
  return c4->dateFormat;
}

int code4dateFormatSet(Code4* c4, const char* picture) {
  if (c4 == nullptr) return error4raise(nullptr, e4parmNull, ext4::code4dateFormatSet);
  if (c4->currentError < 0) return -1;
  if (picture == nullptr) return error4raise(c4, e4parmNull, ext4::code4dateFormatSet);
  if (std::strlen(picture) >= sizeof c4->dateFormat) return error4raise(c4, e4parm, ext4::code4dateFormatSet);
  std::strcpy(c4->dateFormat, picture);
  return 0;
}

long date4daysBefore(int year) { return daysBeforeYear(year); }

int date4dayOfYear(int year, int month, int day) {
  if (year < 0 || month < 1 || month > 12 || day < 1) return -1;
  int leapDay = (isLeap(year) && month > 2) ? 1 : 0;
  int monthLength = daysBeforeMonth[month] - daysBeforeMonth[month - 1] + ((isLeap(year) && month == 2) ? 1 : 0);
  if (day > monthLength) return -1;
  return daysBeforeMonth[month - 1] + day + leapDay;
}

long date4dayNumberYmd(int year, int month, int day) {
  int dayOfYear = date4dayOfYear(year, month, day);
  if (dayOfYear < 0) return -1;
  return date4daysBefore(year) + dayOfYear + julianBase;
}

long date4dayNumber(const char* stored8) {
  bool allBlank = true;
  for (int i = 0; i < 8; i++) {
    if (stored8[i] != ' ') allBlank = false;
    if (stored8[i] != ' ' && !isDigit(stored8[i])) return -1;
  }
  long year = readNumber(stored8, 4);
  if (year == 0 && allBlank) return 0;
  long month = readNumber(stored8 + 4, 2);
  long day = readNumber(stored8 + 6, 2);
  return date4dayNumberYmd(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day));
}

int date4monthDay(int year, int dayOfYear, int* month, int* day) { return monthDayOf(year, dayOfYear, month, day); }

void date4assign(char* out8, long dayNumber, int zeroFill) {
  if (dayNumber <= 0) {
    std::memset(out8, zeroFill ? '0' : ' ', 8);
    return;
  }
  // Before 0001-01-01 there is no stored form, and a number beyond 32 bits
  // is no day number: both are written as asterisks, as a year past 9999's
  // places are.
  if (dayNumber <= julianBase || dayNumber > INT32_MAX) {
    std::memset(out8, '*', 8);
    return;
  }
  long b = dayNumber - julianBase;
  // The year estimate multiplies by 1/365.2425 with its sign inverted and
  // truncates; the two corrections below settle the rest.
  long year = 1 - static_cast<long>(static_cast<double>(b) * -0.002737907006988508);
  long d = b - daysBeforeYear(year);
  if (d <= 0) {
    year--;
    d = b - daysBeforeYear(year);
  }
  if (d > yearLength(year)) {
    d -= yearLength(year);
    year++;
  }
  int month = 0, day = 0;
  monthDayOf(year, d, &month, &day);
  if (year >= 10000)
    std::memset(out8, '*', 4);
  else
    writeDigits(out8, year, 4);
  writeDigits(out8 + 4, month, 2);
  writeDigits(out8 + 6, day, 2);
}

void date4format(const char* stored8, char* out, char* picture) {
  std::size_t length = std::strlen(picture);
  std::memset(out, ' ', length);
  upperPicture(picture);
  std::memcpy(out, picture, length);

  // Place the stored digits, one run of a template letter at a time.
  static constexpr char templ[] = "CCYYMMDD";
  for (int start = 0; start < 8;) {
    char letter = templ[start];
    int run = 1;
    while (start + run < 8 && templ[start + run] == letter) run++;
    const char* first = std::strchr(picture, letter);
    if (first != nullptr) {
      std::size_t pos = static_cast<std::size_t>(first - picture);
      out[pos] = stored8[start];
      for (int k = 1; k < run && picture[pos + k] == letter; k++) out[pos + k] = stored8[start + k];
    }
    start += run;
  }

  // Three or more M in a row write the month's name.
  const char* firstM = std::strchr(picture, 'M');
  if (firstM == nullptr) return;
  std::size_t pos = static_cast<std::size_t>(firstM - picture);
  std::size_t run = 0;
  while (picture[pos + run] == 'M') run++;
  if (run < 3) return;
  if (stored8[4] == ' ' && stored8[5] == ' ') {
    std::memset(out + pos, ' ', run);
    return;
  }
  long month = readNumber(stored8 + 4, 2);
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  const char* name = monthNames[month - 1];
  bool ended = false;
  for (std::size_t i = 0; i < run; i++) {
    if (i >= 9 || ended || name[i] == '\0') {
      ended = true;
      out[pos + i] = ' ';
    } else {
      out[pos + i] = name[i];
    }
  }
}

void date4fromText(char* out8, const char* text, char* picture) {
  std::memset(out8, ' ', 8);
  upperPicture(picture);

  // Each kind of letter takes the text's characters for its first two places.
  int placedC = 0, placedY = 0, placedM = 0, placedD = 0;
  std::size_t textLength = std::strlen(text);
  for (std::size_t i = 0; picture[i] != '\0' && i < textLength; i++) {
    switch (picture[i]) {
      case 'C':
        if (placedC < 2) out8[placedC++] = text[i];
        break;
      case 'Y':
        if (placedY < 2) out8[2 + placedY++] = text[i];
        break;
      case 'M':
        if (placedM < 2) out8[4 + placedM++] = text[i];
        break;
      case 'D':
        if (placedD < 2) out8[6 + placedD++] = text[i];
        break;
      default:
        break;
    }
  }
  if (std::memcmp(out8, "        ", 8) == 0) return;

  if (std::strchr(picture, 'C') == nullptr) writeDigits(out8, os::localTime().year / 100, 2);
  if (std::strchr(picture, 'Y') == nullptr) std::memcpy(out8 + 2, "01", 2);
  if (std::strchr(picture, 'D') == nullptr) std::memcpy(out8 + 6, "01", 2);
  const char* firstM = std::strchr(picture, 'M');
  if (firstM == nullptr) {
    std::memcpy(out8 + 4, "01", 2);
  } else {
    int countM = 0;
    for (const char* p = firstM; *p != '\0'; p++) countM += (*p == 'M');
    if (countM >= 3) {
      // The month as a name: up to three letters at the first M.
      std::size_t pos = static_cast<std::size_t>(firstM - picture);
      std::size_t take = 0;
      while (take < 3 && picture[pos + take] == 'M' && pos + take < textLength) take++;
      char name[4] = {0, 0, 0, 0};
      std::memcpy(name, text + pos, take);
      while (take > 0 && name[take - 1] == ' ') name[--take] = '\0';
      for (std::size_t i = 0; i < take; i++) {
        auto c = static_cast<unsigned char>(name[i]);
        name[i] = static_cast<char>(i == 0 ? os::upper(c) : os::lower(c));
      }
      std::memcpy(out8 + 4, "  ", 2);
      if (take > 0) {
        for (int m = 0; m < 12; m++) {
          if (std::memcmp(monthNames[m], name, take) == 0) {
            writeDigits(out8 + 4, m + 1, 2);
            break;
          }
        }
      }
    }
  }
  for (int i = 0; i < 8; i++) {
    if (out8[i] == ' ') out8[i] = '0';
  }
}

void date4today(char* out8) {
  os::LocalTime now = os::localTime();
  writeDigits(out8, now.year, 4);
  writeDigits(out8 + 4, now.month, 2);
  writeDigits(out8 + 6, now.day, 2);
}

void date4timeNow(char* out8) {
  os::LocalTime now = os::localTime();
  writeDigits(out8, now.hour, 2);
  out8[2] = ':';
  writeDigits(out8 + 3, now.minute, 2);
  out8[5] = ':';
  writeDigits(out8 + 6, now.second, 2);
}

}  // namespace tessaly
