// Text forms in which dates, times and declared types travel through SQLite: a tolerant date/time
// parser, the time stamp with offset, the split of "NUMERIC(10,2)", the text of a fraction of a second
// and of a time-zone offset, and date-time formatting with format letters.
// Text written for SQLite always uses "." as the decimal point, and numeric texts read from SQLite are
// read with ".", whatever the process format settings say. Stateless; safe on any thread.
#pragma once

#include "platform/dac/DataTypes.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/SqlTimSt.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Parses a date, time or date-time text (or a number) as the data type (21 DATE, 22 TIME, else both).
// fraction: the milliseconds found in the text (0..999); failed: a date/time text did not parse (the
// result is then 0). Numbers: "." as the decimal point; with numbersAsEpoch a real is a Julian day and
// an integer Unix seconds (UTC). A numeric text that is no number raises EConvertError.
TDateTime ParseDateTimeText(dac::TFieldType dataType, std::string_view text, char dateSeparator, char timeSeparator,
                            const std::string& dateFormat, const std::string& timeFormat, bool numbersAsEpoch,
                            int& fraction, bool& failed);
// ISO forms first ("yyyy-mm-dd", "hh:nn:ss"), then the process's own formats; 0 when both fail.
TDateTime ParseDateTimeValue(dac::TFieldType dataType, std::string_view text);
// A time stamp with time-zone offset under the given formats; raises EConvertError
// "Could not parse SQL TimeStamp Offset string". The process settings are not touched.
void ParseTimeStampOffsetText(TSQLTimeStampOffset& timeStamp, std::string_view text, char dateSeparator,
                              char timeSeparator, const std::string& dateFormat, const std::string& timeFormat);
// "NUMERIC(10, 2)" -> "NUMERIC", 10, 2. Sizes that are missing or no integer stay -1.
void SplitTypeSize(std::string& typeText, int& length, int& scale);
// 0 -> ""; else "." and the value's digits left-padded with "0" to `digits`, trailing "0" removed.
std::string FractionToText(std::uint32_t value, int digits);
// "" when both are 0; else "+hh<sep>mm" or "-hh<sep>mm".
std::string TimeZoneOffsetToText(int hours, int minutes, char separator);

namespace sqlvirtual {

// "yyyy-mm-dd" and a terminator, of a date whose year has four digits (1000-9999), as FormatDateTime writes
// it, without the general formatter. The terminator lets SQLite keep the text as it is handed over.
inline std::array<char, 11> IsoDateText(int y, int m, int d)
{
    return {char('0' + y / 1000),
            char('0' + y / 100 % 10),
            char('0' + y / 10 % 10),
            char('0' + y % 10),
            '-',
            char('0' + m / 10),
            char('0' + m % 10),
            '-',
            char('0' + d / 10),
            char('0' + d % 10),
            '\0'};
}

// Formats a date-time with the run time's format letters: yyyy yy m mm d dd h hh n nn s ss z zzz,
// "/" the date separator, ":" the time separator, '...' and "..." literal.
std::string FormatDateTime(std::string_view format, TDateTime value, const TFormatSettings& settings);
// The run time's text-to-date-time conversion: date fields in the order of y, m and d in
// ShortDateFormat separated by DateSeparator, an optional time h:n[:s[.zzz]] with TimeSeparator;
// a date alone, a time alone, or both separated by a blank (or "T"). Two-digit years: 00-49 -> 20xx.
bool TryStrToDateTime(std::string_view text, TDateTime& value, const TFormatSettings& settings);

} // namespace sqlvirtual
