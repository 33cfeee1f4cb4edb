// Helpers of the DBF tests: small table files built byte by byte, the independent readers run as
// oracles, and our own reading of a table in the oracle's line format.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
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

std::string FormatValue(const rtl::Variant& v, char letter);
// Every record of an opened table in the oracle's format (memo-stored fields skipped).
std::vector<std::string> DumpTable(TDBFDBase& table);

} // namespace dbftest
