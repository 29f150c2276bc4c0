// Small utilities shared by every module.
#pragma once

#include <cstddef>

namespace tessaly {

// Copies at most size - 1 characters and always terminates; returns the
// number copied. A size of 0 reports -930 (90339) and copies nothing.
int u4ncpy(char* destination, const char* source, std::size_t size);

// Writes |width| characters holding |value| in decimal, right-justified,
// without a terminating NUL. Positive width: leading zeros become blanks and
// a negative value gets its minus sign just left of the first digit.
// Negative width: leading zeros stay. Digits (or the sign) that do not fit
// fill the whole field with '*'.
void c4ltoaFixed(long value, char* buffer, int width);

// Pauses n hundredths of a second.
void u4sleepHundredths(int n);

}  // namespace tessaly
