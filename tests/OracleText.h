// Texts in the line format of the independent readers' dumps: a value's backslashes, bars and line feeds
// written out ("\\", "\p", "\n"), so that a value never splits a line or its "|"-separated fields.
#pragma once

#include <string>
#include <string_view>

namespace oracletext {

// The text as the readers write it; with escapeReturns, a carriage return too ("\r"), as the FoxPro
// reader writes it.
inline std::string Escaped(std::string_view text, bool escapeReturns = false)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '|')
            out += "\\p";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r' && escapeReturns)
            out += "\\r";
        else
            out += c;
    }
    return out;
}

} // namespace oracletext
