// Dates and times of the run time: TDateTime counts days since 1899-12-30 00:00 (local time), the fraction
// being the time of day. Before that day the value is negative and its fraction still counts forward from
// midnight of its day: -1.25 is 1899-12-29 06:00. Years run from 1 to 9999 (proleptic Gregorian calendar).
#pragma once

#include "platform/rtl/FormatSettings.h"

#include <cstdint>
#include <string>
#include <string_view>

using TDateTime = double;

namespace rtl {

inline constexpr int HoursPerDay = 24;
inline constexpr int MinsPerDay = 24 * 60;
inline constexpr int SecsPerDay = 24 * 60 * 60;
inline constexpr std::int64_t MSecsPerDay = 24LL * 60 * 60 * 1000;
// Days from 0001-01-01 to 1899-12-30.
inline constexpr int DateDelta = 693594;

// Proleptic Gregorian calendar in days since 1899-12-30 (no range check).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);
void CivilFromDays(std::int64_t days, int& year, int& month, int& day);

bool IsLeapYear(int year);
// 28..31; 0 for a month outside 1..12.
int DaysInMonth(int year, int month);

// Date of a day. The Try form returns false for a year outside 1..9999 or a month/day outside the
// calendar; EncodeDate raises EConvertError "Invalid argument to date encode".
bool TryEncodeDate(int year, int month, int day, TDateTime& date);
TDateTime EncodeDate(int year, int month, int day);
// Fraction of a day. Hours 0..23, minutes and seconds 0..59, milliseconds 0..999; EncodeTime raises
// EConvertError "Invalid argument to time encode".
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& time);
TDateTime EncodeTime(int hour, int min, int sec, int msec);
// Date and time together (the time counts forward from the day's midnight, also before 1899-12-30).
bool TryEncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec, TDateTime& value);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec);

// Parts of a value, rounded to the nearest millisecond (23:59:59.9996 reads as the next day's 00:00:00.000).
// A value outside the years 1..9999 (or not finite) gives all parts zero.
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec);
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec);
// 1 (Sunday) .. 7 (Saturday), as the run time numbers days of the week.
int DayOfWeek(TDateTime value);

// Whole days since 0001-01-01 (day 1) and milliseconds since midnight, the run time's time stamp.
struct TTimeStamp {
    int Time = 0; // milliseconds since midnight, 0..86399999
    int Date = 0; // 1 = 0001-01-01
};
TTimeStamp DateTimeToTimeStamp(TDateTime value);
TDateTime TimeStampToDateTime(const TTimeStamp& stamp);

// The local date and time now; today at midnight; the time of day now.
TDateTime Now();
TDateTime Date();
TDateTime Time();

// Date and time as text by a pattern of the run time's letters:
//   d dd        day (dd zero-padded)           ddd dddd   short / long day name
//   ddddd       ShortDateFormat                dddddd     LongDateFormat
//   m mm        month; minute right after h/hh mmm mmmm   short / long month name
//   yy yyyy     two-digit / full year          h hh       hour
//   n nn        minute                         s ss       second
//   z zzz       millisecond                    t tt       ShortTimeFormat / LongTimeFormat
//   c           ShortDateFormat, then LongTimeFormat unless the time is midnight
//   am/pm a/p ampm  12-hour clock with the marker ("ampm": TimeAMString / TimePMString)
//   /  :        DateSeparator / TimeSeparator  "..." '...'  literal text
// Letters are case-insensitive; any other character is copied. An empty pattern is "c".
std::string FormatDateTime(std::string_view pattern, TDateTime value,
                           const TFormatSettings& settings = DefaultFormatSettings());
// ShortDateFormat / LongTimeFormat / "c".
std::string DateToStr(TDateTime value, const TFormatSettings& settings = DefaultFormatSettings());
std::string TimeToStr(TDateTime value, const TFormatSettings& settings = DefaultFormatSettings());
std::string DateTimeToStr(TDateTime value, const TFormatSettings& settings = DefaultFormatSettings());

// Reads a date as the run time does: up to three numbers separated by DateSeparator, in the order
// ShortDateFormat gives (day-month-year, month-day-year or year-month-day); two numbers are day and month
// of the current year; a year of one or two digits follows TwoDigitYearCenturyWindow. Blanks around it allowed.
bool TryStrToDate(std::string_view text, TDateTime& value, const TFormatSettings& settings = DefaultFormatSettings());
// Reads a time: hours[:minutes[:seconds[.milliseconds]]] with TimeSeparator, an optional AM/PM marker.
bool TryStrToTime(std::string_view text, TDateTime& value, const TFormatSettings& settings = DefaultFormatSettings());
// A date, optionally followed by blanks and a time; or a time alone.
bool TryStrToDateTime(std::string_view text, TDateTime& value,
                      const TFormatSettings& settings = DefaultFormatSettings());
// As above, raising EConvertError "'<text>' is not a valid date" / "... valid time" / "... valid date and time".
TDateTime StrToDate(std::string_view text, const TFormatSettings& settings = DefaultFormatSettings());
TDateTime StrToTime(std::string_view text, const TFormatSettings& settings = DefaultFormatSettings());
TDateTime StrToDateTime(std::string_view text, const TFormatSettings& settings = DefaultFormatSettings());

} // namespace rtl
