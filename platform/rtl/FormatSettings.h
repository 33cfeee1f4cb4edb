// Number and date text settings of the run time. Nothing in the product reads the C locale: every routine
// that writes or reads a number or a date with separators takes a TFormatSettings, by default the process
// default below.
#pragma once

#include <array>
#include <string>
#include <vector>

// Separators and date/time patterns, as the run time's format settings hold them.
// Separators are single ASCII characters. Date patterns use the run time's letters: d dd (day), m mm (month),
// yy yyyy (year); time patterns h hh (hour), n nn (minute), s ss (second), z zzz (millisecond).
struct TFormatSettings {
    char DecimalSeparator = '.';
    char ThousandSeparator = ',';
    char DateSeparator = '/';
    char TimeSeparator = ':';
    std::string ShortDateFormat = "dd/mm/yyyy";
    std::string LongDateFormat = "dd/mm/yyyy";
    std::string ShortTimeFormat = "hh:nn";
    std::string LongTimeFormat = "hh:nn:ss";
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
    // Month names (January first) and day names (Sunday first) for the mmm/mmmm and ddd/dddd patterns.
    std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::array<std::string, 12> LongMonthNames{"January", "February", "March",     "April",   "May",      "June",
                                               "July",    "August",   "September", "October", "November", "December"};
    std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
    // A two-digit year read from text lands within this many years before the current year and the years
    // after it up to a century (50 in 2026: 76 reads as 1976, 75 as 2075); 0 puts it in the current century.
    int TwoDigitYearCenturyWindow = 50;
    // Words read as Boolean values (compared without regard to ASCII case); the first of each is written.
    std::vector<std::string> TrueBoolStrs{"True"};
    std::vector<std::string> FalseBoolStrs{"False"};
};

namespace rtl {

// Settings that never change: "." decimal, "," thousands, "/" date and ":" time separators.
// Used where text is meant for machines (SQL, files) rather than people.
TFormatSettings InvariantFormatSettings();

// Brazilian Portuguese settings: "," decimal, "." thousands, dd/mm/yyyy, hh:nn:ss.
TFormatSettings PtBrFormatSettings();

// The process default used when a routine is given no settings. It starts as InvariantFormatSettings();
// the program or a test may change it. Not synchronised: change it before other threads read it.
TFormatSettings& DefaultFormatSettings();

// Replaces the process default for the life of the object and restores the previous one afterwards
// (for tests and for the program's start-up).
class ScopedFormatSettings {
public:
    explicit ScopedFormatSettings(const TFormatSettings& settings);
    ~ScopedFormatSettings();
    ScopedFormatSettings(const ScopedFormatSettings&) = delete;
    ScopedFormatSettings& operator=(const ScopedFormatSettings&) = delete;

private:
    TFormatSettings FSaved;
};

} // namespace rtl
