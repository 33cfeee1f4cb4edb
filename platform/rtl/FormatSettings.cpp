/*
 * Builds the invariant and Brazilian Portuguese settings sets and holds the process default in a
 * function-local static, created on first use. ScopedFormatSettings copies that default in its
 * member initialiser, before its body overwrites it, and writes the copy back in its destructor,
 * so nested scopes restore in reverse order.
 */
#include "platform/rtl/FormatSettings.h"

namespace rtl {

TFormatSettings InvariantFormatSettings() { return TFormatSettings{}; }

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
    s.ShortMonthNames = {"jan", "fev", "mar", "abr", "mai", "jun", "jul", "ago", "set", "out", "nov", "dez"};
    s.LongMonthNames = {"janeiro", "fevereiro", "março",    "abril",   "maio",     "junho",
                        "julho",   "agosto",    "setembro", "outubro", "novembro", "dezembro"};
    s.ShortDayNames = {"dom", "seg", "ter", "qua", "qui", "sex", "sáb"};
    s.LongDayNames = {"domingo",      "segunda-feira", "terça-feira", "quarta-feira",
                      "quinta-feira", "sexta-feira",   "sábado"};
    return s;
}

TFormatSettings& DefaultFormatSettings()
{
    // Initialised once, on the first call. Every caller gets a reference to this same object, so
    // an assignment through it is seen by the whole process.
    static TFormatSettings settings = InvariantFormatSettings();
    return settings;
}

ScopedFormatSettings::ScopedFormatSettings(const TFormatSettings& settings) : FSaved(DefaultFormatSettings())
{
    DefaultFormatSettings() = settings;
}

ScopedFormatSettings::~ScopedFormatSettings() { DefaultFormatSettings() = FSaved; }

} // namespace rtl
