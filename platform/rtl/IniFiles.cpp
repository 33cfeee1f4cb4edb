/*
 * Reads the whole file once, in the constructor, into a map of sections, each a map of keys to
 * values, both keyed by ASCII lower-case name. Every read method goes through Find, which lowers
 * the requested names the same way, so lookups ignore case and never touch the file again. A
 * missing file leaves the map empty, so every read returns its default.
 */
#include "platform/rtl/IniFiles.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Files.h"

namespace {

std::string LowerAscii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Lowers ASCII letters only, so bytes outside A..Z, such as UTF-8 sequences, must match exactly.
bool SameText(const std::string& a, const char* b) { return LowerAscii(a) == LowerAscii(b); }

// Every byte up to and including space counts as blank, so tabs, the carriage return of a CRLF
// line end and other control bytes are stripped at both ends.
std::string_view Trim(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

} // namespace

TIniFile::TIniFile(const std::string& fileName) : FFileName(fileName)
{
    std::string text, error;
    switch (rtl::ReadRegularFile(rtl::ToPath(fileName), text, error, MaxFileSize)) {
    case rtl::TReadFileResult::Read: break;
    case rtl::TReadFileResult::Missing: return;
    case rtl::TReadFileResult::Refused: throw Exception(fmt::format("Cannot read file \"{}\". {}", fileName, error));
    case rtl::TReadFileResult::TooLarge:
        throw EIniFileTooLarge(fmt::format("Cannot read file \"{}\". It is larger than {} MiB", fileName,
                                           MaxFileSize / (1024 * 1024)));
    }
    std::string_view rest(text);
    // Removed before the loop so the first line starts at byte 0; otherwise a "[Main]" on the
    // first line would not begin with "[" and would not be seen as a section.
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);

    TSection* current = nullptr;
    while (!rest.empty()) {
        const size_t eol = rest.find('\n');
        const std::string_view line = Trim(rest.substr(0, eol));
        // A last line without a newline consumes the rest, which ends the loop.
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[') {
            const auto close = line.find(']');
            // Without a closing bracket the name runs to the end of the line. For example,
            // "[Main]" gives close 5 and substr(1, 4), which is "Main".
            const std::string_view name = line.substr(1, close == std::string_view::npos ? close : close - 1);
            // operator[] creates the section when it is new and returns the existing one
            // otherwise, so later keys go into the first section of that name.
            current = &FSections[LowerAscii(Trim(name))];
            continue;
        }
        const auto eq = line.find('=');
        // Lines before the first section header, and lines without "=", are dropped.
        if (!current || eq == std::string_view::npos) continue;
        const std::string_view key = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        // Quotes are removed only when both ends carry the same quote character, so "'a\"" stays
        // as it is.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!key.empty()) current->try_emplace(LowerAscii(key), value); // the first occurrence stays
    }
}

const std::string* TIniFile::Find(const std::string& section, const std::string& key) const
{
    const auto s = FSections.find(LowerAscii(section));
    if (s == FSections.end()) return nullptr;
    const auto v = s->second.find(LowerAscii(key));
    return v == s->second.end() ? nullptr : &v->second;
}

bool TIniFile::SectionExists(const std::string& section) const { return FSections.count(LowerAscii(section)) > 0; }

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const
{
    return Find(section, key) != nullptr;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const
{
    const std::string* v = Find(section, key);
    return v ? *v : defaultValue;
}

std::int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key, std::int32_t defaultValue) const
{
    const std::string* v = Find(section, key);
    if (!v || v->empty()) return defaultValue;
    std::string text = *v;
    int base = 10;
    // "$1F" and "0x1F" both read as 31.
    if (text[0] == '$') {
        text.erase(0, 1);
        base = 16;
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.erase(0, 2);
        base = 16;
    }
    // Without this check, strtoll would skip white space left after the prefix, as in "$ 1F".
    // Refusing it keeps the text strict.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return defaultValue;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, base);
    // errno catches values beyond long long, and *end catches trailing characters such as "12abc".
    if (errno != 0 || *end != '\0') return defaultValue;
    if (base == 10 && (n < INT32_MIN || n > INT32_MAX)) return defaultValue;
    // Hex text up to 0xFFFFFFFF is accepted and wraps through uint32, so "$FFFFFFFF" gives -1.
    if (base == 16 && (n < 0 || n > 0xFFFFFFFFLL)) return defaultValue;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool defaultValue) const
{
    const std::string* v = Find(section, key);
    if (!v) return defaultValue;
    if (*v == "1" || SameText(*v, "True")) return true;
    if (*v == "0" || SameText(*v, "False")) return false;
    return defaultValue;
}
