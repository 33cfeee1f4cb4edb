// Helpers of the DBF tests: small table files built byte by byte, the independent readers run as
// oracles, values for row writes, and our own reading of a table in the oracle's line format.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "OracleText.h"
#include "ReaderProcess.h"
#include "dbf/DBFDBase.h"
#include "platform/rtl/Blob.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/SqlTimSt.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"

namespace dbftest {

struct FieldDefinition {
    std::string Name;
    char Letter;
    int Length;
    int Decimals = 0;
};

struct TableDefinition {
    unsigned char Version = 0x03;
    unsigned char LanguageDriver = 0;
    std::vector<FieldDefinition> Fields;
    std::vector<std::string> Records; // each with its deletion byte when it starts with '*' or ' '
    long RecordCount = -1;            // header count; -1 = number of records
    int RecordLength = -1;            // -1 = computed
    int HeaderLength = -1;            // -1 = computed
    bool Terminator = true;
    bool EofByte = true;
};

// The bytes of a table file: header, field descriptors, terminator and records.
inline std::string TableBytes(const TableDefinition& t)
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

// The bytes of a file; a file that is not there fails the test (a comparison of two missing files would
// compare nothing).
inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) ADD_FAILURE() << "no file " << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Describes every field as the engine does, which hands out the null-flag bits.
inline void Describe(TDBFDBase& table)
{
    int counter = 1;
    TVirtualFieldDesc desc;
    for (int i = 0; i < table.GetFieldCount(); ++i) table.GetFieldDesc(i, counter, desc);
}

// Opens a table object as the engine does: options first, then the header, the field descriptions and the
// files (read-only, or for writing).
inline std::unique_ptr<TDBFDBase> OpenDescribed(std::unique_ptr<TDBFDBase> table, const dbf::TDBFOptions& options,
                                                bool readOnly)
{
    table->SetOptions(options);
    table->Open();
    Describe(*table);
    table->OpenFile(readOnly, false);
    return table;
}

// The values of record RecNo (from 0), one per field, as a row write takes them.
inline TVirtualValues RecordValues(TDBFDBase& table, std::int32_t recNo)
{
    table.SetRecNo(recNo);
    EXPECT_TRUE(table.ReadRecord());
    TVirtualValues values(std::size_t(table.GetFieldCount()));
    for (int i = 0; i < table.GetFieldCount(); ++i) {
        if (table.IsNullFlagsField(i) || table.IsFieldNull(i)) continue;
        table.GetFieldValue(i, values[std::size_t(i)].Value);
        values[std::size_t(i)].ValueKind = TDBFDBase::VariantValueKind(values[std::size_t(i)].Value);
    }
    return values;
}

// Every file of the folder but write journals, by name.
inline std::map<std::string, std::string> FolderFiles(const std::filesystem::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with("-journal")) continue;
        files[name] = ReadFile(entry.path());
    }
    return files;
}

// The work files and replace plans of whole-table rewrites left in the folder, by name ("" when none).
inline std::string LeftWorkFiles(const std::filesystem::path& dir)
{
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with("~new") || name.ends_with("-replace")) names += name + " ";
    }
    return names;
}

// Names the files that differ from Expected and where they first differ ("" when none does).
inline std::string FileDifferences(const std::map<std::string, std::string>& Expected,
                                   const std::map<std::string, std::string>& Actual)
{
    std::string out;
    for (const auto& [name, bytes] : Expected) {
        auto it = Actual.find(name);
        if (it == Actual.end()) {
            out += name + " is missing; ";
            continue;
        }
        if (it->second == bytes) continue;
        std::size_t at = 0;
        while (at < bytes.size() && at < it->second.size() && bytes[at] == it->second[at]) ++at;
        out += fmt::format("{} differs from byte {} (size {} instead of {}); ", name, at, it->second.size(),
                           bytes.size());
    }
    for (const auto& [name, bytes] : Actual)
        if (!Expected.count(name)) out += name + " is new; ";
    return out;
}

// The message of the exception Action raises; "<no error>" when it raises none.
inline std::string ErrorOf(const std::function<void()>& Action)
{
    try {
        Action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

inline std::string SharedFixtures() { return SHARED_FIXTURES_DIR; }

inline bool HaveFixtures() { return std::filesystem::is_directory(SharedFixtures()); }

// Output of the oracle script (dbf_oracle.py), one entry per record; a missing or failing reader fails the
// calling test.
inline std::vector<std::string> RunOracle(const std::string& args)
{
    return testsupport::ReaderLines("/usr/bin/python3 " + std::string(PROJECT_SOURCE_DIR) +
                                    "/tests/dbf/dbf_oracle.py " + args);
}

// Bytes in lower-case hex.
inline std::string Hex(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// The bytes of a memo field of the record read, or none when it holds no memo.
inline std::string MemoText(TDBFDBase& table, int field, const std::string& none = {})
{
    rtl::Variant value;
    table.GetFieldValue(field, value);
    return value.IsBlob() && value.AsBlob() ? std::string(value.AsBlob()->View()) : none;
}

// Our lines of a table against an oracle's, record by record (the first few differences shown).
inline void ExpectSameLines(const std::vector<std::string>& ours, const std::vector<std::string>& theirs,
                            const std::string& what)
{
    ASSERT_FALSE(theirs.empty()) << "the oracle gave nothing for " << what;
    ASSERT_EQ(ours.size(), theirs.size()) << what;
    int shown = 0;
    for (std::size_t i = 0; i < ours.size() && shown < 5; ++i)
        if (ours[i] != theirs[i]) {
            ADD_FAILURE() << what << " record " << i << "\n ours:   " << ours[i] << "\n theirs: " << theirs[i];
            ++shown;
        }
}

// Values as a row write hands them to a table: the variant and the typed copy of their kind.
inline TVirtualValue Null() { return TVirtualValue(); }

inline TVirtualValue Text(const std::string& text)
{
    TVirtualValue v;
    v.ValueKind = vkVariantText;
    v.Value = rtl::Variant(text);
    return v;
}

// Text as SQLite's road hands it over: the text in Value alone, the kind saying the connection's text form.
inline TVirtualValue AnsiText(const std::string& text)
{
    TVirtualValue v;
    v.ValueKind = vkAnsiText;
    v.Value = rtl::Variant(text);
    return v;
}

inline TVirtualValue Int(std::int64_t n)
{
    TVirtualValue v;
    v.ValueKind = vkInt64;
    v.IntValue = n;
    v.Value = rtl::Variant(n);
    return v;
}

inline TVirtualValue Real(double x)
{
    TVirtualValue v;
    v.ValueKind = vkDouble;
    v.FloatValue = x;
    v.Value = rtl::Variant(x);
    return v;
}

// A logical as SQLite hands it over: an integer kind holding a Boolean variant.
inline TVirtualValue Bool(bool b)
{
    TVirtualValue v;
    v.ValueKind = vkInt64;
    v.IntValue = b ? 1 : 0;
    v.Value = rtl::Variant(b);
    return v;
}

// Bytes held by the variant itself.
inline TVirtualValue Bytes(const std::string& bytes)
{
    TVirtualValue v;
    v.ValueKind = vkBlob;
    v.Value = rtl::Variant(rtl::TBytes(bytes.begin(), bytes.end()));
    return v;
}

// Bytes in a shared blob, as a memo or binary column hands them over.
inline TVirtualValue Blob(const std::string& bytes)
{
    TVirtualValue v;
    v.ValueKind = vkBlob;
    auto blob = std::make_shared<TBlob>();
    blob->AddPiece(bytes.data(), bytes.size());
    v.Value = rtl::Variant(std::move(blob));
    return v;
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
                        code = 0x10000 + ((code - 0xD800) << 10) +
                               (unsigned(std::stoul(line.substr(p + 3, 4), nullptr, 16)) - 0xDC00);
                        p += 6;
                    }
                    if (code < 0x80)
                        out += char(code);
                    else if (code < 0x800)
                        out += {char(0xC0 | (code >> 6)), char(0x80 | (code & 0x3F))};
                    else if (code < 0x10000)
                        out += {char(0xE0 | (code >> 12)), char(0x80 | ((code >> 6) & 0x3F)),
                                char(0x80 | (code & 0x3F))};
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

// One value in the oracle's format.
inline std::string FormatValue(const rtl::Variant& v, char letter)
{
    if (v.IsEmptyOrNull()) return "\\N";
    switch (v.VarType()) {
    case rtl::varBoolean: return v.AsBoolean() ? "T" : "F";
    case rtl::varDate: {
        int y, m, d;
        rtl::DecodeDateParts(v.AsDateTime(), y, m, d);
        return fmt::format("{:04d}{:02d}{:02d}", y, m, d);
    }
    case rtl::varDouble: {
        double x = v.AsFloat();
        if (x == std::trunc(x) && std::fabs(x) < 1e15) return fmt::format("{}", static_cast<long long>(x));
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, x);
        return std::string(buf, r.ptr);
    }
    default:
        if (v.IsOrdinal()) return std::to_string(v.AsInt64());
        return oracletext::Escaped(v.AsString());
    }
}

// Every record of an opened table in the oracle's format (memo-stored fields skipped).
inline std::vector<std::string> DumpTable(TDBFDBase& table)
{
    std::vector<std::string> lines;
    rtl::Variant value;
    for (table.First(); !table.Eof(); table.Next()) {
        if (!table.ReadRecord() || table.Eof()) break;
        std::string line = table.IsDeleted() ? "D" : " ";
        for (int i = 0; i < table.GetFieldCount(); ++i) {
            char letter = table.GetFieldType(i);
            if (letter == 'M' || letter == 'G' || letter == 'B' || letter == 'P' || letter == 'W') continue;
            line += '|';
            try {
                table.GetFieldValue(i, value);
                line += FormatValue(value, letter);
            } catch (const Exception&) {
                line += "\\E";
            }
        }
        lines.push_back(line);
    }
    return lines;
}

// A table opened for reading as the dBase III class, metadata errors ignored.
inline std::unique_ptr<TDBFDBase> OpenTable(const std::filesystem::path& file, TDBFCodePage codePage = dpDefault,
                                            bool nullable = true)
{
    auto table = std::make_unique<TDBFDBase>(file.parent_path(), file.filename().string(), dfdBaseIII);
    dbf::TDBFOptions tableOptions = table->Options();
    tableOptions.CodePage = codePage;
    tableOptions.AllFieldsAsNullable = nullable;
    tableOptions.IgnoreMetadataErrors = true;
    table->SetOptions(tableOptions);
    table->Open();
    table->OpenFile(true, false);
    return table;
}

// A definition of one column (a column to add or drop).
inline TTableMembers OneColumn(const std::string& name, const std::string& type = {}, int length = -1)
{
    TTableMembers m;
    TColumnInfo c;
    c.Name = name;
    c.DataType = type;
    c.Length = length;
    m.Columns.push_back(c);
    return m;
}

// A table opened for writing in exclusive mode.
inline std::unique_ptr<TDBFDBase> OpenForWriting(TDBFFormat format, const std::filesystem::path& file)
{
    auto table = TDBFDBase::CreateForFormat(format, file.parent_path(), file.filename().string(), format);
    dbf::TDBFOptions tableOptions = table->Options();
    tableOptions.ConnectMode = cmExclusive;
    table->SetOptions(tableOptions);
    table->Open();
    table->OpenFile(false, false);
    return table;
}

// The records of a table file's bytes.
inline std::string Records(const std::string& file, int headerLength) { return file.substr(std::size_t(headerLength)); }

// Real-world tables of the shared fixtures that other programs wrote, with the code page they are read in.
struct RealTable {
    const char* Path;      // below the shared fixtures folder
    TDBFCodePage CodePage; // our connection option
    const char* Encoding;  // the same code page for the oracle
};

inline const RealTable RealTables[] = {
    {"harbour/big.dbf", dpWesternEuropeanDOS, "cp850"},
    {"harbour/clip_dbt.dbf", dpWesternEuropeanDOS, "cp850"},
    {"dbf-real/infused-dbf/dbase_03.dbf", dpDefault, "utf-8"},
    {"dbf-real/infused-dbf/dbase_03_cyrillic.dbf", dpDefault, "utf-8"},
    {"dbf-real/infused-dbf/dbase_83.dbf", dpDefault, "utf-8"},
    {"dbf-real/dbd-xbase/test.dbf", dpDefault, "utf-8"},
    {"dbf-real/dbd-xbase/ndx-char.dbf", dpDefault, "utf-8"},
    {"dbf-real/dbd-xbase/ndx-date.dbf", dpDefault, "utf-8"},
    {"dbf-real/dbd-xbase/ndx-num.dbf", dpDefault, "utf-8"},
    {"dbf-real/dbd-xbase/rooms.dbf", dpDefault, "utf-8"},
    {"dbf-real/dbfread/people.dbf", dpDefault, "utf-8"},
};

// Journal files written here from the file layout, not by the journal's own code: a record (length, CRC-32,
// payload), a file record, an image record, and the header.
inline std::string JournalLE32(std::uint32_t v)
{
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
inline std::string JournalLE64(std::int64_t v)
{
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[std::size_t(i)] = char(std::uint64_t(v) >> (8 * i));
    return s;
}
inline std::string Record(const std::string& payload)
{
    const auto crc = std::uint32_t(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(payload.data()),
                                         uInt(payload.size())));
    return JournalLE32(std::uint32_t(payload.size())) + JournalLE32(crc) + payload;
}
inline std::string FileRecord(std::uint32_t number, std::int64_t size, const std::string& name)
{
    return Record(std::string(1, '\1') + JournalLE32(number) + JournalLE64(size) + name);
}
inline std::string ImageRecord(std::uint32_t number, std::int64_t offset, const std::string& bytes)
{
    return Record(std::string(1, '\2') + JournalLE32(number) + JournalLE64(offset) + bytes);
}
const std::string Magic = "DBFJRNL1";

} // namespace dbftest
