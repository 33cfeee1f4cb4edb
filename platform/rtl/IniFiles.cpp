#include "platform/rtl/IniFiles.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Files.h"

namespace {

bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

}  // namespace

TIniFile::TIniFile(const std::string& fileName) : FFileName(fileName) {
    std::string text, error;
    switch (rtl::ReadRegularFile(rtl::ToPath(fileName), text, error)) {
    case rtl::TReadFileResult::Read: break;
    case rtl::TReadFileResult::Missing: return;
    case rtl::TReadFileResult::Refused: throw Exception(fmt::format("Cannot read file \"{}\". {}", fileName, error));
    }
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);

    TSection* current = nullptr;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[') {
            const auto close = line.find(']');
            const std::string name = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            current = nullptr;
            for (auto& s : FSections)
                if (SameText(s.Name, name)) current = &s;
            if (!current) {
                FSections.push_back({name, {}});
                current = &FSections.back();
            }
            continue;
        }
        const auto eq = line.find('=');
        if (!current || eq == std::string::npos) continue;
        const std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        bool seen = false;
        for (const auto& kv : current->Values)
            if (SameText(kv.first, key)) seen = true;
        if (!seen && !key.empty()) current->Values.emplace_back(key, value);
    }
}

const std::string* TIniFile::Find(const std::string& section, const std::string& key) const {
    for (const auto& s : FSections)
        if (SameText(s.Name, section)) {
            for (const auto& kv : s.Values)
                if (SameText(kv.first, key)) return &kv.second;
            return nullptr;
        }
    return nullptr;
}

bool TIniFile::SectionExists(const std::string& section) const {
    for (const auto& s : FSections)
        if (SameText(s.Name, section)) return true;
    return false;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    return Find(section, key) != nullptr;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
    const std::string* v = Find(section, key);
    return v ? *v : defaultValue;
}

std::int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key,
                                   std::int32_t defaultValue) const {
    const std::string* v = Find(section, key);
    if (!v || v->empty()) return defaultValue;
    std::string text = *v;
    int base = 10;
    if (text[0] == '$') {
        text.erase(0, 1);
        base = 16;
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.erase(0, 2);
        base = 16;
    }
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return defaultValue;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0') return defaultValue;
    if (base == 10 && (n < INT32_MIN || n > INT32_MAX)) return defaultValue;
    if (base == 16 && (n < 0 || n > 0xFFFFFFFFLL)) return defaultValue;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool defaultValue) const {
    const std::string* v = Find(section, key);
    if (!v) return defaultValue;
    if (*v == "1" || SameText(*v, "True")) return true;
    if (*v == "0" || SameText(*v, "False")) return false;
    return defaultValue;
}
