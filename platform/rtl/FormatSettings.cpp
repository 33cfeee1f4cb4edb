#include "platform/rtl/FormatSettings.h"

namespace rtl {

TFormatSettings InvariantFormatSettings()
{
    return TFormatSettings{};
}

TFormatSettings PtBrFormatSettings()
{
    TFormatSettings s;
    s.DecimalSeparator = ',';
    s.ThousandSeparator = '.';
    s.DateSeparator = '/';
    s.TimeSeparator = ':';
    s.ShortDateFormat = "dd/mm/yyyy";
    s.LongDateFormat = "dd/mm/yyyy";
    s.ShortTimeFormat = "hh:nn";
    s.LongTimeFormat = "hh:nn:ss";
    return s;
}

TFormatSettings& DefaultFormatSettings()
{
    static TFormatSettings settings = InvariantFormatSettings();
    return settings;
}

ScopedFormatSettings::ScopedFormatSettings(const TFormatSettings& settings) : FSaved(DefaultFormatSettings())
{
    DefaultFormatSettings() = settings;
}

ScopedFormatSettings::~ScopedFormatSettings()
{
    DefaultFormatSettings() = FSaved;
}

} // namespace rtl
