// Connection strings: "Key=Value;Key=Value" with keys compared without regard to ASCII case, and the
// quoting that lets a value hold ";", "=", quotes or outer blanks. Building a string from outside values
// goes through QuoteConnectionStringValue, so no value can add or change another key.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dac {

using TConnectionStringPair = std::pair<std::string, std::string>;

// Splits a connection string into its key/value pairs, in order. Keys and unquoted values are trimmed;
// a value wrapped in double or single quotes is taken as it stands inside them, a doubled quote standing
// for one. Empty segments (";;") are skipped. Raises EDAError for a segment without "=", an empty key,
// an unterminated quote or text after a closing quote.
std::vector<TConnectionStringPair> ParseConnectionString(std::string_view text);

// The value as it must be written into a connection string to read back unchanged: as it is when it
// holds nothing special, else wrapped in double quotes with inner double quotes doubled.
std::string QuoteConnectionStringValue(std::string_view value);

// ASCII case-insensitive equality of two names, blanks included (the library's key comparison).
bool SameKey(std::string_view a, std::string_view b);

// One key a provider accepts, with its aliases (e.g. "Data Source" / "DataSource" / "Server").
struct TConnectionStringKey {
    std::string Name;                 // the name the value is stored under
    std::vector<std::string> Aliases; // other spellings accepted in a connection string
    bool Matches(std::string_view key) const;
};

} // namespace dac
