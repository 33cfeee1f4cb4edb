// The two roads of a field value into SQLite: TDBFData::ColumnToResult straight from the record, and
// GetFieldValue through a variant and the module's conversions. Every table must read the same through
// both, value for value: the SQLite type, the bytes of a text or blob, the bits of a real, NULL, and the
// same error where the data is invalid.
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "DBFEngineTestSupport.h"
#include "dbf/DBFTestSupport.h"

namespace {

using namespace dbfenginetest;
using dbftest::TableBytes;
using dbftest::TableDefinition;
using dbftest::TempDir;

// One value as SQLite holds it, exactly: type, then the integer, the real's bits or the bytes in hex.
std::string ExactValue(sqlite3_stmt* stmt, int i)
{
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL: return "null";
    case SQLITE_INTEGER: return fmt::format("int:{}", sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: {
        const double d = sqlite3_column_double(stmt, i);
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return fmt::format("real:{:016x}", bits);
    }
    default: {
        const bool text = sqlite3_column_type(stmt, i) == SQLITE_TEXT;
        const auto* p = static_cast<const unsigned char*>(text ? static_cast<const void*>(sqlite3_column_text(stmt, i))
                                                               : sqlite3_column_blob(stmt, i));
        std::string out = text ? "text:" : "blob:";
        for (int k = 0, n = sqlite3_column_bytes(stmt, i); k < n; ++k) out += fmt::format("{:02x}", p[k]);
        return out;
    }
    }
}

struct Road {
    TDBFCodePage CodePage = dpDefault;
    bool IgnoreDataErrors = false;
    bool AllFieldsAsNullable = false;
    std::string Name() const
    {
        return fmt::format("code page {}{}{}", int(CodePage), IgnoreDataErrors ? ", IgnoreDataErrors" : "",
                           AllFieldsAsNullable ? ", AllFieldsAsNullable" : "");
    }
};

const Road Roads[] = {{}, {dpWesternEuropeanDOS, true, false}, {dpDefault, false, true}};

// Every value of every statement, or the error that stopped it, read with the direct road on or off.
std::vector<std::string> ReadTable(const std::string& folder, const std::string& file, const Road& road, bool direct,
                                   const std::function<std::vector<std::string>(const std::vector<std::string>&)>& sqls)
{
    std::vector<std::string> out;
    Connection c;
    std::vector<std::string> columns;
    try {
        auto data = MakeData(folder, file, ikNative, cmShared, road.CodePage);
        data->SetProp(dbfprovider::prIgnoreDataErrors, rtl::Variant(road.IgnoreDataErrors));
        data->SetProp(dbfprovider::prAllFieldsAsNullable, rtl::Variant(road.AllFieldsAsNullable));
        c.Add("t", std::move(data));
        TSQLiteVirtualTable& table = *c.C.GetVirtualTables()->back();
        table.DirectColumns = direct;
        for (const auto& d : table.Data->FieldDescs) columns.push_back(d.Name);
    } catch (const std::exception& e) {
        return {std::string("open: ") + e.what()};
    }
    sqlite3* db = c.C.Handle();
    for (const std::string& sql : sqls(columns)) {
        out.push_back("# " + sql);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            out.push_back(std::string("prepare: ") + sqlite3_errmsg(db));
            continue;
        }
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::string line;
            for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) line += ExactValue(stmt, i) + "|";
            out.push_back(std::move(line));
        }
        if (rc != SQLITE_DONE) out.push_back(std::string("error: ") + sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
    }
    return out;
}

// The whole table, then each column alone (so that one column's invalid data does not hide the others; the
// first 64 columns of a wider table); the first 3,000 rows of a larger table.
std::vector<std::string> EveryColumn(const std::vector<std::string>& columns)
{
    std::vector<std::string> sqls = {"select rowid, * from t limit 3000"};
    for (const auto& name : std::span(columns).first(std::min<std::size_t>(columns.size(), 64)))
        sqls.push_back(fmt::format("select rowid, {} from t limit 3000", QuoteSQLiteIdentifier(name)));
    return sqls;
}

void ExpectSameOnBothRoads(const std::string& folder, const std::string& file,
                           const std::function<std::vector<std::string>(const std::vector<std::string>&)>& sqls)
{
    for (const Road& road : Roads) {
        SCOPED_TRACE(file + ", " + road.Name());
        const auto direct = ReadTable(folder, file, road, true, sqls);
        const auto variant = ReadTable(folder, file, road, false, sqls);
        ASSERT_EQ(direct.size(), variant.size());
        for (std::size_t i = 0; i < direct.size(); ++i) ASSERT_EQ(direct[i], variant[i]) << "line " << i;
    }
}

TEST(DBFColumnRoads, EveryFixtureTableReadsTheSameThroughBothRoads)
{
    if (!dbftest::HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << dbftest::SharedFixtures();
    int tables = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dbftest::SharedFixtures())) {
        std::string ext = entry.path().extension().string();
        for (auto& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (!entry.is_regular_file() || ext != ".dbf") continue;
        ExpectSameOnBothRoads(entry.path().parent_path().string(), entry.path().filename().string(), EveryColumn);
        ++tables;
    }
    EXPECT_GE(tables, 30);
}

// Values at the edges of each letter the direct road reads: blanks, invalid data, numbers beyond the
// 64-bit range, a decimal comma, left-aligned numbers, dates before the year 1000 or on a day the month
// lacks, every logical letter, texts with trailing blanks and bytes of the code page; and two cursors
// on one table at once.
TEST(DBFColumnRoads, EdgeValuesReadTheSameThroughBothRoads)
{
    TableDefinition definition;
    definition.LanguageDriver = 0x02; // code page 850
    definition.Fields = {{"TXT", 'C', 6},     {"BIG", 'N', 20}, {"WHOLE", 'N', 5}, {"DEC", 'N', 8, 2},
                         {"FLT", 'F', 10, 3}, {"DAY", 'D', 8},  {"FLAG", 'L', 1}};
    const char* const rows[][7] = {
        {"abc  \x01", "99999999999999999999", "  -12", "   -1.50", "     2.125", "20241231", "T"},
        {"\x87\xa0o   ", "        -12345678.9", "12   ", "1,5     ", "  1.0E+02 ", "09990101", "f"},
        {"      ", "                    ", "     ", "        ", "          ", "        ", " "},
        {"  x   ", "-9300000000000000000", "  1.7", "   abc  ", "    -0.000", "20240230", "?"},
        {"\xff\xfe\xfd\xfc\xfb\xfa", "                   7", "-1.5 ", "   0.01 ", "1e400     ", "2024 101", "Y"},
        {"z     ", "  4611686018427387904", "    0", "  99.99 ", "     0.5  ", "00000000", "n"},
        {"q     ", "      -0.0          ", "  9.9", "  -0.00 ", "    -1.5  ", "99991231", "X"},
    };
    for (const auto& row : rows) {
        std::string record = " ";
        for (std::size_t i = 0; i < std::size(row); ++i) {
            std::string value = row[i];
            value.resize(std::size_t(definition.Fields[i].Length), ' ');
            record += value;
        }
        definition.Records.push_back(record);
    }
    TempDir dir;
    dir.Write("edges.dbf", TableBytes(definition));
    ExpectSameOnBothRoads(dir.Path().string(), "edges.dbf", [](const std::vector<std::string>& columns) {
        auto sqls = EveryColumn(columns);
        for (const auto& name : columns) {
            sqls.push_back(fmt::format("select a.rowid, b.rowid, a.{0}, b.{0} from t a, t b", name));
            sqls.push_back(fmt::format("select typeof({0}), count(*), max({0}) from t group by 1", name));
        }
        return sqls;
    });
    // Character fields of a table the dBase III class reads (the F field above makes it the Visual FoxPro
    // one), where blanks only are NULL: blanks, NULs only, blanks around a NUL, the code page's blank, a NUL
    // inside a text.
    TableDefinition texts;
    texts.LanguageDriver = 0x02;
    texts.Fields = {{"TXT", 'C', 10}, {"SHORT", 'C', 1}};
    for (const std::string& text :
         {std::string(10, ' '), std::string(10, '\0'), std::string("    \0     ", 10), std::string("\xff         "),
          std::string(" a        "), std::string("a\0\0\0\0\0\0\0\0\0", 10), std::string("a\0b       ", 10)})
        texts.Records.push_back(" " + text + text.substr(0, 1));
    dir.Write("texts.dbf", TableBytes(texts));
    ExpectSameOnBothRoads(dir.Path().string(), "texts.dbf", EveryColumn);

    // A number beyond the 64-bit range in a whole-number column keeps its value as a real, as SQLite keeps
    // it in an integer column (it was cast into a wrong integer); one within the range is truncated.
    Connection c;
    c.Add("t", MakeData(dir.Path().string(), "edges.dbf"));
    EXPECT_EQ(c.Rows("select rowid, typeof(big), big, typeof(whole), whole from t where rowid in (1, 4)"),
              (std::vector<std::string>{"1|real|1e+20|integer|-12", "4|real|-9.3e+18|integer|1"}));
}

} // namespace
