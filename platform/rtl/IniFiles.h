// TIniFile: a read-only INI file reader. The file is UTF-8 (a leading byte-order mark is skipped); section
// and key names compare without regard to ASCII case; names and values are trimmed and a value wrapped in
// one pair of matching quotes loses them; lines starting with ";" or "#" are comments. The first occurrence
// of a section or key wins (a section named again goes on adding to the first). A missing file reads as
// empty; an entry that is not a regular file (a FIFO, a device, a folder) or cannot be read raises Exception
// naming it, one larger than MaxFileSize EIniFileTooLarge. Reading takes time in proportion to the file's size.
#pragma once

#include "platform/rtl/Exception.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

// A file larger than TIniFile::MaxFileSize, refused by name; a caller may word the refusal its own way.
class EIniFileTooLarge : public Exception {
public:
    using Exception::Exception;
};

class TIniFile {
public:
    // A configuration file is a few lines; a larger file is not one (and would only cost memory and time).
    static constexpr std::size_t MaxFileSize = 4 * 1024 * 1024;

    explicit TIniFile(const std::string& fileName);

    const std::string& FileName() const { return FFileName; }
    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& key) const;
    std::string ReadString(const std::string& section, const std::string& key, const std::string& defaultValue) const;
    // A decimal (or "$"/"0x" hexadecimal) 32-bit integer; anything else gives the default.
    std::int32_t ReadInteger(const std::string& section, const std::string& key, std::int32_t defaultValue) const;
    // "1"/"0" and "True"/"False" (any case); anything else gives the default.
    bool ReadBool(const std::string& section, const std::string& key, bool defaultValue) const;

private:
    using TSection = std::unordered_map<std::string, std::string>; // key -> value
    const std::string* Find(const std::string& section, const std::string& key) const;

    std::string FFileName;
    // Sections and their keys by ASCII lower-case name.
    std::unordered_map<std::string, TSection> FSections;
};
