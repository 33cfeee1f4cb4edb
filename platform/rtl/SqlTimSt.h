// The SQL time stamp records of the run time: a calendar date and time with fractions (milliseconds), and the same with
// a time-zone offset. Plain values; conversions to TDateTime (days since 1899-12-30) and to text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

using TDateTime = double;

struct TSQLTimeStamp {
    std::int16_t Year = 0;
    std::uint16_t Month = 0;
    std::uint16_t Day = 0;
    std::uint16_t Hour = 0;
    std::uint16_t Minute = 0;
    std::uint16_t Second = 0;
    std::uint32_t Fractions = 0; // milliseconds (0..999), as the run time fills it
    bool operator==(const TSQLTimeStamp&) const = default;
};
static_assert(sizeof(TSQLTimeStamp) == 16);

struct TSQLTimeStampOffset {
    std::int16_t Year = 0;
    std::uint16_t Month = 0;
    std::uint16_t Day = 0;
    std::uint16_t Hour = 0;
    std::uint16_t Minute = 0;
    std::uint16_t Second = 0;
    std::uint32_t Fractions = 0;     // milliseconds (0..999)
    std::int16_t TimeZoneHour = 0;   // signed offset from UTC
    std::int16_t TimeZoneMinute = 0; // same sign as the hours (or the sign when the hours are 0)
    bool operator==(const TSQLTimeStampOffset&) const = default;
};
static_assert(sizeof(TSQLTimeStampOffset) == 20);

namespace rtl {

// Calendar helpers over TDateTime. Encode functions return false for out-of-range parts.
bool TryEncodeDateParts(int year, int month, int day, double& result);
void DecodeDateParts(TDateTime value, int& year, int& month, int& day);
// Hours, minutes, seconds and milliseconds of the value's time of day (rounded to the millisecond).
void DecodeTimeParts(TDateTime value, int& hour, int& minute, int& second, int& msec);

TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime value);
// Raises EConvertError when a field is out of range.
TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& value);
TSQLTimeStampOffset DateTimeToSQLTimeStampOffset(TDateTime value, int tzHour = 0, int tzMinute = 0);
// The local time the record shows; the offset is kept apart, not applied.
TDateTime SQLTimeStampOffsetToDateTime(const TSQLTimeStampOffset& value);
TSQLTimeStamp SQLTimeStampOffsetToSQLTimeStamp(const TSQLTimeStampOffset& value);
TSQLTimeStampOffset SQLTimeStampToSQLTimeStampOffset(const TSQLTimeStamp& value);

// "yyyy-mm-dd hh:nn:ss" with ".fff" when the fraction is not 0 (milliseconds, trailing zeros cut).
std::string SQLTimeStampToStr(const TSQLTimeStamp& value);
// As above, then " +hh:mm" / " -hh:mm" when the offset is not 0.
std::string SQLTimeStampOffsetToStr(const TSQLTimeStampOffset& value);

// Formats for parsing: the date separator and short date format (letters y, m, d in any order), the
// time separator. The run time's default is "-", "yyyy-mm-dd", ":".
struct TTimeStampTextFormat {
    char DateSeparator = '-';
    std::string ShortDateFormat = "yyyy-mm-dd";
    char TimeSeparator = ':';
};

// Parses "<date>[ <h>:<n>[:<s>[.<fraction>]]][ ][+|-hh[:mm]]"; raises EConvertError
// "Could not parse SQL TimeStamp Offset string" on anything else or on an impossible date or time.
TSQLTimeStampOffset StrToSQLTimeStampOffset(std::string_view text, const TTimeStampTextFormat& format = {});
bool TryStrToSQLTimeStampOffset(std::string_view text, TSQLTimeStampOffset& result,
                                const TTimeStampTextFormat& format = {});

} // namespace rtl
