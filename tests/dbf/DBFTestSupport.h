// Helpers of the DBF tests: small table files built byte by byte, the independent readers run as
// oracles, and our own reading of a table in the oracle's line format.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dbf/DBFDBase.h"

namespace dbftest {

struct FieldSpec {
    std::string Name;
    char Letter;
    int Length;
    int Decimals = 0;
};

struct TableSpec {
    unsigned char Version = 0x03;
    unsigned char LanguageDriver = 0;
    std::vector<FieldSpec> Fields;
    std::vector<std::string> Records; // each with its deletion byte when it starts with '*' or ' '
    long RecordCount = -1;            // header count; -1 = number of records
    int RecordLength = -1;            // -1 = computed
    int HeaderLength = -1;            // -1 = computed
    bool Terminator = true;
    bool EofByte = true;
};

// The bytes of a table file: header, field descriptors, terminator and records.
inline std::string TableBytes(const TableSpec& t)
{
    int recordLength = 1;
    for (const auto& f : t.Fields) recordLength += f.Length;
    if (t.RecordLength >= 0) recordLength = t.RecordLength;
    int headerLength = 32 + 32 * int(t.Fields.size()) + (t.Terminator ? 1 : 0);
    if (t.HeaderLength >= 0) headerLength = t.HeaderLength;
    std::string out(32, '\0');
    out[0] = char(t.Version);
    out[1] = 124;
    out[2] = 1;
    out[3] = 2;
    long count = t.RecordCount >= 0 ? t.RecordCount : long(t.Records.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = char((count >> (8 * i)) & 0xFF);
    out[8] = char(headerLength & 0xFF);
    out[9] = char(headerLength >> 8);
    out[10] = char(recordLength & 0xFF);
    out[11] = char(recordLength >> 8);
    out[29] = char(t.LanguageDriver);
    for (const auto& f : t.Fields) {
        std::string d(32, '\0');
        for (std::size_t i = 0; i < f.Name.size() && i < 11; ++i) d[i] = f.Name[i];
        d[11] = f.Letter;
        d[16] = char(f.Length);
        d[17] = char(f.Decimals);
        out += d;
    }
    if (t.Terminator) out += '\r';
    if (int(out.size()) < headerLength) out.resize(std::size_t(headerLength), '\0');
    for (const auto& r : t.Records) {
        std::string rec = (!r.empty() && (r[0] == '*' || r[0] == ' ')) ? r : " " + r;
        rec.resize(std::size_t(recordLength), ' ');
        out += rec;
    }
    if (t.EofByte) out += '\x1A';
    return out;
}

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/dbftestXXXXXX";
        FPath = mkdtemp(pattern);
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    const std::filesystem::path& Path() const { return FPath; }
    std::filesystem::path Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(FPath / name, std::ios::binary) << bytes;
        return FPath / name;
    }

private:
    std::filesystem::path FPath;
};

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string SharedFixtures() { return SHARED_FIXTURES_DIR; }

inline bool HaveFixtures() { return std::filesystem::is_directory(SharedFixtures()); }

// Output of the oracle script, one entry per record; empty when python3 or its reader is missing.
inline std::vector<std::string> RunOracle(const std::string& args)
{
    std::string command = "/usr/bin/python3 " + std::string(PROJECT_SOURCE_DIR) + "/tests/dbf/dbf_oracle.py " + args +
                          " 2>/dev/null";
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return lines;
    std::string line;
    int c;
    while ((c = fgetc(pipe)) != EOF) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else
            line += char(c);
    }
    pclose(pipe);
    return lines;
}

// One value of a writer's dump (.jsonl): null, or a string's UTF-8 text, or the text of a number or logical.
struct DumpValue {
    bool Null = false;
    bool String = false;
    std::string Text;
};

struct DumpRecord {
    bool Deleted = false;
    std::vector<std::pair<std::string, DumpValue>> Fields; // in the table's field order
};

// Every record of a writer's dump (one JSON object per line: "deleted" and "fields"), in file order.
inline std::vector<DumpRecord> ReadDump(const std::filesystem::path& path)
{
    std::vector<DumpRecord> records;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        std::size_t p = line.find("\"fields\":{");
        if (p == std::string::npos) continue;
        p += 10;
        auto readString = [&](std::string& out) {
            for (++p; p < line.size() && line[p] != '"'; ++p) {
                if (line[p] != '\\') {
                    out += line[p];
                    continue;
                }
                const char e = line[++p];
                if (e == 'u') {
                    unsigned code = unsigned(std::stoul(line.substr(p + 1, 4), nullptr, 16));
                    p += 4;
                    if (code >= 0xD800 && code < 0xDC00 && line.compare(p + 1, 2, "\\u") == 0) {
                        code = 0x10000 + ((code - 0xD800) << 10) + (unsigned(std::stoul(line.substr(p + 3, 4), nullptr, 16)) - 0xDC00);
                        p += 6;
                    }
                    if (code < 0x80) out += char(code);
                    else if (code < 0x800) out += {char(0xC0 | (code >> 6)), char(0x80 | (code & 0x3F))};
                    else if (code < 0x10000)
                        out += {char(0xE0 | (code >> 12)), char(0x80 | ((code >> 6) & 0x3F)), char(0x80 | (code & 0x3F))};
                    else
                        out += {char(0xF0 | (code >> 18)), char(0x80 | ((code >> 12) & 0x3F)),
                                char(0x80 | ((code >> 6) & 0x3F)), char(0x80 | (code & 0x3F))};
                } else
                    out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
            }
            ++p;
        };
        DumpRecord record;
        record.Deleted = line.find("\"deleted\":true") != std::string::npos;
        auto& fields = record.Fields;
        while (p < line.size() && line[p] == '"') {
            std::string name;
            readString(name);
            ++p; // the colon
            DumpValue value;
            if (line[p] == '"') {
                value.String = true;
                readString(value.Text);
            } else {
                const std::size_t end = line.find_first_of(",}", p);
                value.Text = line.substr(p, end - p);
                value.Null = value.Text == "null";
                p = end;
            }
            fields.emplace_back(std::move(name), std::move(value));
            if (line[p] == ',') ++p;
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::string FormatValue(const rtl::Variant& v, char letter);
// Every record of an opened table in the oracle's format (memo-stored fields skipped).
std::vector<std::string> DumpTable(TDBFDBase& table);

} // namespace dbftest
