// Dates: stored as 8 characters CCYYMMDD, computed with as Julian day
// numbers (0 the blank date, -1 an invalid one), formatted through pictures.
#pragma once

namespace tessaly {

struct Code4;

const char* code4dateFormat(Code4* c4);
int code4dateFormatSet(Code4* c4, const char* picture);

void date4assign(char* out8, long dayNumber, int zeroFill);
long date4dayNumber(const char* stored8);
long date4dayNumberYmd(int year, int month, int day);
int date4dayOfYear(int year, int month, int day);
long date4daysBefore(int year);
int date4monthDay(int year, int dayOfYear, int* month, int* day);
void date4format(const char* stored8, char* out, char* picture);
void date4fromText(char* out8, const char* text, char* picture);
void date4today(char* out8);
void date4timeNow(char* out8);

}  // namespace tessaly
