/*
 * Parses and writes "Key=Value;" connection strings. ParseConnectionString walks the text once
 * with a single cursor: it reads a key up to "=" or ";", then either a quoted value up to its
 * closing quote or a raw value up to the next ";". QuoteConnectionStringValue writes a value so
 * that this parser reads it back unchanged. SameKey is the ASCII case-insensitive comparison that
 * TConnectionStringKey::Matches applies to a key's name and to each alias.
 */
#include "platform/dac/DAConnectionString.h"

#include "platform/dac/DAError.h"

#include <cctype>

namespace dac {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimView(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

} // namespace

bool SameKey(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool TConnectionStringKey::Matches(std::string_view key) const
{
    if (SameKey(Name, key)) return true;
    for (const auto& alias : Aliases)
        if (SameKey(alias, key)) return true;
    return false;
}

std::vector<TConnectionStringPair> ParseConnectionString(std::string_view text)
{
    std::vector<TConnectionStringPair> result;
    size_t pos = 0;
    const size_t n = text.size();
    while (pos < n) {
        // Key: up to "=" (or the end of the segment, which is an error unless the segment is blank).
        size_t keyStart = pos;
        while (pos < n && text[pos] != '=' && text[pos] != ';') ++pos;
        std::string_view key = TrimView(text.substr(keyStart, pos - keyStart));
        // A segment with no "=" ends here. A blank one, as between ";;" or after a trailing ";",
        // is skipped by stepping past its ";" (or past the end, which ends the loop).
        if (pos >= n || text[pos] == ';') {
            if (!key.empty()) throw EDAError("Invalid connection string: \"" + std::string(key) + "\" has no value");
            ++pos;
            continue;
        }
        if (key.empty()) throw EDAError("Invalid connection string: a value has no key");
        ++pos; // "="
        while (pos < n && IsBlank(text[pos])) ++pos;
        std::string value;
        // Example: Password="a""b" reads a, turns the doubled quote into one, reads b, stops at
        // the closing quote and gives a"b.
        if (pos < n && (text[pos] == '"' || text[pos] == '\'')) {
            const char quote = text[pos++];
            bool closed = false;
            while (pos < n) {
                if (text[pos] == quote) {
                    if (pos + 1 < n && text[pos + 1] == quote) {
                        value += quote;
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    closed = true;
                    break;
                }
                value += text[pos++];
            }
            if (!closed)
                throw EDAError("Invalid connection string: the value of \"" + std::string(key) +
                               "\" has no closing quote");
            while (pos < n && IsBlank(text[pos])) ++pos;
            // Only blanks may follow the closing quote before ";", so 'x' y is rejected rather
            // than joined.
            if (pos < n && text[pos] != ';')
                throw EDAError("Invalid connection string: text after the quoted value of \"" + std::string(key) +
                               "\"");
        } else {
            size_t valueStart = pos;
            while (pos < n && text[pos] != ';') ++pos;
            // An unquoted value may itself hold "=": Key=a=b gives "a=b".
            value = std::string(TrimView(text.substr(valueStart, pos - valueStart)));
        }
        if (pos < n) ++pos; // ";"
        result.emplace_back(std::string(key), std::move(value));
    }
    return result;
}

std::string QuoteConnectionStringValue(std::string_view value)
{
    // Outer blanks would be trimmed on reading, and a leading single quote would be read as an
    // opening quote. An empty value stays as it is, and "Key=" reads back as empty.
    bool needs = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) || value.front() == '\'');
    for (char c : value)
        if (c == ';' || c == '"' || c == '=') needs = true;
    if (!needs) return std::string(value);
    std::string out = "\"";
    for (char c : value) {
        // Only double quotes are doubled, since the wrapper is a double quote: a"b is written as
        // "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

} // namespace dac
