// Helpers of the FoxPro-family tests: tables opened and filled as the engine does, and their records in the
// line format of the independent reader's dump (fox_oracle.py).
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "dbf/DBFFoxPro.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"
#include "tests/OracleText.h"
#include "tests/dbf/DBFTestSupport.h"

namespace dbftest {

inline std::unique_ptr<TDBFDBase> OpenFox(const std::filesystem::path& file, TDBFFormat format = dfVisualFoxPro,
                                          TDBFCodePage codePage = dpDefault, bool forWriting = false)
{
    auto table = TDBFDBase::CreateForFormat(format, file.parent_path(), file.filename().string(), format);
    dbf::TDBFOptions tableOptions = table->Options();
    tableOptions.CodePage = codePage;
    table->SetOptions(tableOptions);
    table->Open();
    table->OpenFile(!forWriting, false);
    return table;
}

// Appends a record as the row writer will: a blank record with clear null flags, then every field.
inline void Append(TDBFDBase& table, const std::vector<TVirtualValue>& values)
{
    const int n = table.GetRecordCount();
    table.SetRecNo(n);
    // Blanks for text, numbers, dates and logicals; zero bytes for binary fields and the null flags.
    std::fill(table.GetRecordBuffer().begin(), table.GetRecordBuffer().end(), ' ');
    for (int i = 0; i < table.GetFieldCount(); ++i)
        if (std::strchr("IBYTVQ0", table.GetFieldType(i)) || table.GetFieldLayout(i).Length == 4)
            std::memset(table.GetRecordBuffer().data() + table.GetFieldLayout(i).Offset, 0,
                        std::size_t(table.GetFieldLayout(i).Length));
    std::size_t v = 0;
    for (int i = 0; i < table.GetFieldCount(); ++i)
        if (!table.IsNullFlagsField(i)) table.SetFieldValue(i, values.at(v++), true);
    table.WriteRecord();
    table.SetRecordCount(n + 1);
    table.WriteHeader();
}

// The shortest text that reads back as the double, laid out as python3 prints floats.
inline std::string NumberText(double x)
{
    if (x == std::trunc(x) && std::fabs(x) < 1e15) return fmt::format("{}", static_cast<long long>(x));
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string text(buf, r.ptr);
    const std::size_t e = text.find('e');
    const int exponent = std::stoi(text.substr(e + 1));
    std::string digits = text.substr(0, e);
    const bool negative = digits[0] == '-';
    if (negative) digits.erase(0, 1);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    std::string out;
    if (exponent < -4 || exponent >= 16) {
        out = digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "") +
              fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
    } else if (exponent < 0)
        out = "0." + std::string(std::size_t(-exponent - 1), '0') + digits;
    else if (std::size_t(exponent) + 1 >= digits.size())
        out = digits + std::string(std::size_t(exponent) + 1 - digits.size(), '0') + ".0";
    else
        out = digits.substr(0, std::size_t(exponent) + 1) + "." + digits.substr(std::size_t(exponent) + 1);
    return negative ? "-" + out : out;
}

inline std::string Escaped(std::string_view text)
{
    while (!text.empty() && static_cast<unsigned char>(text.back()) < 33) text.remove_suffix(1);
    return oracletext::Escaped(text, true);
}

// One value in the oracle's format.
inline std::string FoxValue(TDBFDBase& table, int i)
{
    // A blank character field of a table without null flags is empty text.
    if (table.IsFieldNull(i)) return table.GetFieldType(i) == 'C' && table.GetNullFlagsField() < 0 ? "" : "\\N";
    rtl::Variant v;
    table.GetFieldValue(i, v);
    const char letter = table.GetFieldType(i);
    if (v.IsEmptyOrNull()) return "\\N";
    if (letter == 'T') {
        int y, mo, d, h, mi, s, ms;
        rtl::DecodeDateTime(v.AsDateTime(), y, mo, d, h, mi, s, ms);
        return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", y, mo, d, h, mi, s, ms);
    }
    if (letter == 'D') {
        int y, mo, d;
        rtl::DecodeDate(v.AsDateTime(), y, mo, d);
        return fmt::format("{:04d}{:02d}{:02d}", y, mo, d);
    }
    if (v.VarType() == rtl::varBoolean) return v.AsBoolean() ? "T" : "F";
    if (v.IsBlob()) {
        std::string_view bytes = v.AsBlob() ? v.AsBlob()->View() : std::string_view();
        return letter == 'Q' || letter == 'G' || letter == 'W' || letter == 'P' ? Hex(bytes) : Escaped(bytes);
    }
    if (v.IsOrdinal()) return std::to_string(v.AsInt64());
    if (v.IsFloat()) return NumberText(v.AsFloat());
    return Escaped(v.AsString());
}

inline std::vector<std::string> DumpFox(TDBFDBase& table, const std::vector<std::string>& skip = {})
{
    std::vector<std::string> lines;
    for (table.First(); !table.Eof(); table.Next()) {
        if (!table.ReadRecord() || table.Eof()) break;
        std::string line = table.IsDeleted() ? "D" : " ";
        for (int i = 0; i < table.GetFieldCount(); ++i) {
            if (table.IsNullFlagsField(i)) continue;
            if (std::find(skip.begin(), skip.end(), table.GetFieldName(i)) != skip.end()) continue;
            line += '|';
            try {
                line += FoxValue(table, i);
            } catch (const Exception& e) {
                line += std::string("\\E ") + e.what();
            }
        }
        lines.push_back(line);
    }
    return lines;
}

// Columns of a new table: name, type name, length (-1: the type's own) and whether it must hold a value.
inline TTableMembers Columns(const std::vector<std::tuple<std::string, std::string, int, bool>>& cols)
{
    TTableMembers m;
    for (const auto& [name, type, length, notNull] : cols) {
        TColumnInfo info;
        info.Name = name;
        info.DataType = type;
        info.Length = length;
        info.NotNull = notNull;
        m.Columns.push_back(info);
    }
    return m;
}

// Output of fox_oracle.py, one entry per record; a missing or failing reader fails the calling test.
inline std::vector<std::string> RunFoxOracle(const std::string& args)
{
    return testsupport::ReaderLines("/usr/bin/python3 " + std::string(PROJECT_SOURCE_DIR) +
                                    "/tests/dbf/fox_oracle.py " + args);
}

} // namespace dbftest
