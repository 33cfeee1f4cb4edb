// SQL over tables other programs wrote, checked with python3-dbfread (dbfread_oracle.py beside this file):
// a one-column UPDATE leaves every other field's bytes, null and length bits as they were and the reader
// reads the untouched values as before; IS NULL and IS NOT NULL count the NULLs the reader sees. A missing
// reader fails these tests; a missing shared fixtures folder skips them.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbf/DBFTestSupport.h"
#include "dbfprovider/DBFEngineTestSupport.h"
#include "dbfprovider/oracle/ReaderOracle.h"

namespace {

using namespace dbfenginetest;
using dbftest::ReadFile;
using dbftest::SharedFixtures;
using dbftest::TempDir;
using readeroracle::Reader;
using readeroracle::RunCommand;
using readeroracle::Split;

// The fields of a table file as its header lays them out.
struct FieldLayout {
    std::string Name;
    char Letter;
    int Offset, Length;
    int LengthBit = -1, NullBit = -1; // Visual FoxPro null-flag bits, -1 none
};

struct TableLayout {
    int HeaderLength = 0, RecordLength = 0, Records = 0;
    std::vector<FieldLayout> Fields;
    int FlagsField = -1;
};

TableLayout LayoutOf(const std::string& bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    TableLayout t;
    t.Records = int(ReadLE32(b + 4));
    t.HeaderLength = ReadLE16(b + 8);
    t.RecordLength = ReadLE16(b + 10);
    int offset = 1, bit = 0;
    for (std::size_t d = 32; d + 32 <= std::size_t(t.HeaderLength) && b[d] != 0x0D; d += 32) {
        FieldLayout f;
        f.Name = std::string(reinterpret_cast<const char*>(b + d), strnlen(reinterpret_cast<const char*>(b + d), 11));
        f.Letter = char(b[d + 11]);
        f.Offset = offset;
        f.Length = b[d + 16];
        offset += f.Length;
        // Bits are handed out in field order: a length bit for V and Q, then a null bit for a nullable field.
        if (f.Letter == 'V' || f.Letter == 'Q') f.LengthBit = bit++;
        if (b[d + 18] & 0x02) f.NullBit = bit++;
        if (f.Letter == '0') t.FlagsField = int(t.Fields.size());
        t.Fields.push_back(f);
    }
    return t;
}

// Every byte of every record but those of field `assigned`, and of the null flags every bit but its own,
// are as before.
void ExpectOnlyFieldChanged(const std::string& before, const std::string& after, const std::string& assigned)
{
    const TableLayout t = LayoutOf(before);
    ASSERT_EQ(LayoutOf(after).Records, t.Records);
    const FieldLayout* own = nullptr;
    for (const auto& f : t.Fields)
        if (f.Name == assigned) own = &f;
    ASSERT_NE(own, nullptr) << assigned;
    for (int r = 0; r < t.Records; ++r) {
        const std::size_t start = std::size_t(t.HeaderLength) + std::size_t(r) * std::size_t(t.RecordLength);
        const std::string was = before.substr(start, std::size_t(t.RecordLength));
        const std::string is = after.substr(start, std::size_t(t.RecordLength));
        EXPECT_EQ(is[0], was[0]) << "deletion flag of record " << r;
        for (const auto& f : t.Fields) {
            if (&f == own) continue;
            if (f.Letter != '0') {
                EXPECT_EQ(is.substr(std::size_t(f.Offset), std::size_t(f.Length)),
                          was.substr(std::size_t(f.Offset), std::size_t(f.Length)))
                    << f.Name << " of record " << r;
                continue;
            }
            for (int bit = 0; bit < f.Length * 8; ++bit) {
                if (bit == own->LengthBit || bit == own->NullBit) continue;
                auto at = [&](const std::string& rec) {
                    return (rec[std::size_t(f.Offset + bit / 8)] >> (bit % 8)) & 1;
                };
                EXPECT_EQ(at(is), at(was)) << "null flag " << bit << " of record " << r;
            }
        }
    }
}

struct UpdateCase {
    const char* Set;      // the assignment
    const char* Column;   // the field it assigns
    const char* Check;    // a query that reads the assigned value back
    const char* Expected; // its rows
};

// Runs each UPDATE on a fresh copy of the table's files and checks the bytes and the reader's values of
// every field the statement does not assign.
void ExpectUpdatesKeepOtherFields(const std::filesystem::path& source, const std::vector<std::string>& companions,
                                  const std::string& encoding, TDBFCodePage codePage, const std::string& where,
                                  const std::vector<UpdateCase>& cases)
{
    const std::string file = source.filename().string();
    const auto theirsBefore = Reader(fmt::format("values {} {}", source.string(), encoding));
    ASSERT_FALSE(theirsBefore.empty());
    for (const auto& k : cases) {
        SCOPED_TRACE(fmt::format("{}: set {} where {}", file, k.Set, where));
        TempDir dir;
        for (const auto& name : companions) std::filesystem::copy_file(source.parent_path() / name, dir.Path() / name);
        const std::filesystem::path path = dir.Path() / file;
        const std::string before = ReadFile(path);
        {
            Connection c;
            c.Add("t", MakeData(dir.Path().string(), file, ikNative, cmShared, codePage));
            c.Rows(fmt::format("update t set {} where {}", k.Set, where));
            EXPECT_EQ(c.Rows(k.Check), std::vector<std::string>{k.Expected});
            c.C.Disconnect();
        }
        const std::string after = ReadFile(path);
        ExpectOnlyFieldChanged(before, after, k.Column);

        const auto theirsAfter = Reader(fmt::format("values {} {}", path.string(), encoding));
        ASSERT_EQ(theirsAfter.size(), theirsBefore.size());
        const TableLayout t = LayoutOf(before);
        // The reader's columns: every field but the null flags, after the deletion flag.
        std::size_t column = 1, assigned = 0;
        for (const auto& f : t.Fields) {
            if (f.Letter == '0') continue;
            if (f.Name == k.Column) assigned = column;
            ++column;
        }
        ASSERT_NE(assigned, 0u);
        for (std::size_t r = 0; r < theirsBefore.size(); ++r) {
            auto was = Split(theirsBefore[r]), is = Split(theirsAfter[r]);
            ASSERT_EQ(is.size(), was.size()) << "record " << r;
            for (std::size_t i = 0; i < was.size(); ++i) {
                if (i == assigned) continue;
                EXPECT_EQ(is[i], was[i]) << "record " << r << ", reader column " << i;
            }
        }
    }
}

bool HaveFixture(const std::string& relative) { return std::filesystem::exists(SharedFixtures() + "/" + relative); }

} // namespace

// A one-column UPDATE on the Visual FoxPro table Harbour wrote: date-times with milliseconds, varchar texts
// with trailing blanks, empty non-null dates and varbinaries, and memo references whose null bit Harbour
// left set all keep their bytes.
TEST(DBFUpdateColumns, HarbourVisualFoxProTableKeepsTheFieldsAnUpdateDoesNotAssign)
{
    if (!HaveFixture("harbour/vfp.dbf")) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    const std::vector<UpdateCase> cases = {
        {"name = 'Nome Novo'", "NAME", "select name from t where id = 9", "Nome Novo"},
        {"cnull = null", "CNULL", "select cnull is null from t where id = 9", "1"},
        {"vc = 'curto'", "VC", "select vc from t where id = 15", "curto"},
        {"vb = x'00ff01'", "VB", "select hex(vb) from t where id = 24", "00FF01"},
        {"amount = 1.25", "AMOUNT", "select amount from t where id = 79", "1.25"},
        {"stamp = '2001-02-03 04:05:06'", "STAMP", "select stamp from t where id = 9", "2001-02-03 04:05:06"},
        {"dnull = '2020-05-06'", "DNULL", "select dnull from t where id = 24", "20200506"},
        {"inull = null", "INULL", "select count(*) from t where id in (9, 15, 24, 79) and inull is null", "4"},
        {"lnull = 1", "LNULL", "select lnull from t where id = 15", "T"},
        {"notes = 'nota nova'", "NOTES", "select notes from t where id = 79", "nota nova"},
    };
    ExpectUpdatesKeepOtherFields(SharedFixtures() + "/harbour/vfp.dbf", {"vfp.dbf", "vfp.fpt", "vfp.cdx"}, "cp850",
                                 dpWesternEuropeanDOS, "id in (9, 15, 24, 79)", cases);
    // Every record at once, the field set to its own value.
    ExpectUpdatesKeepOtherFields(SharedFixtures() + "/harbour/vfp.dbf", {"vfp.dbf", "vfp.fpt", "vfp.cdx"}, "cp850",
                                 dpWesternEuropeanDOS, "1",
                                 {{"nnull = nnull", "NNULL", "select count(nnull) from t", "211"}});
}

// The same on tables python3-dbf wrote: a Visual FoxPro table with nullable fields and a dBase III table.
TEST(DBFUpdateColumns, Python3DbfTablesKeepTheFieldsAnUpdateDoesNotAssign)
{
    TempDir source;
    const std::string vfp = (source.Path() / "fox.dbf").string(), db3 = (source.Path() / "three.dbf").string();
    RunCommand(fmt::format("/usr/bin/python3 {}/tests/dbf/fox_oracle.py write {}", PROJECT_SOURCE_DIR, vfp));
    RunCommand(fmt::format(
        "/usr/bin/python3 -c \"import dbf, datetime; t = dbf.Table('{}', 'name C(10); qty N(8,2); born D; ok L; "
        "notes M', dbf_type='db3'); t.open(dbf.READ_WRITE); t.append(('ana', 1.5, datetime.date(2001, 2, 3), True, "
        "'first')); t.append(('', None, None, None, '')); t.append(('caio', -2, datetime.date(1999, 12, 31), False, "
        "'third')); t.close()\"",
        db3));
    ASSERT_TRUE(std::filesystem::exists(vfp) && std::filesystem::exists(db3));
    ExpectUpdatesKeepOtherFields(vfp, {"fox.dbf", "fox.fpt"}, "cp1252", dpWindowsANSILatin1, "i <> 7",
                                 {{"name = 'novo'", "NAME", "select count(*) from t where name = 'novo'", "2"},
                                  {"dt = '2010-01-02 03:04:05'", "DT", "select dt from t where i = 0",
                                   "2010-01-02 03:04:05"},
                                  {"m = 'outra'", "M", "select m from t where i = -5", "outra"},
                                  {"y = null", "Y", "select count(*) from t where y is null", "2"}});
    ExpectUpdatesKeepOtherFields(db3, {"three.dbf", "three.dbt"}, "ascii", dpDefault, "rowid <> 1",
                                 {{"qty = 7", "QTY", "select sum(qty) from t", "15.5"},
                                  {"notes = 'changed'", "NOTES", "select count(*) from t where notes = 'changed'", "2"},
                                  {"born = null", "BORN", "select count(*) from t where born is null", "2"}});
}

// x IS NULL and x IS NOT NULL count the NULLs an independent reader sees, per column: SQLite must not answer
// them from a NOT NULL declaration that the values contradict.
TEST(DBFNullCounts, IsNullCountsTheNullsTheReaderSees)
{
    if (!HaveFixture("harbour/vfp.dbf")) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    const struct {
        const char* Path;
        const char* Encoding;
        TDBFCodePage CodePage;
        const char* Dump; // the writer's dump, for the Visual FoxPro null flags
    } tables[] = {
        {"harbour/vfp.dbf", "cp850", dpWesternEuropeanDOS, "harbour/vfp.jsonl"},
        {"harbour/fox_cdx.dbf", "cp850", dpWesternEuropeanDOS, ""},
        {"harbour/clip_dbt.dbf", "cp850", dpWesternEuropeanDOS, ""},
        {"tdbf-mdx/tdbf4.dbf", "cp1252", dpDefault, ""},
        {"dbf-real/infused-dbf/dbase_30.dbf", "cp1252", dpDefault, ""},
        {"dbf-real/infused-dbf/dbase_31.dbf", "cp1252", dpDefault, ""},
        {"dbf-real/infused-dbf/dbase_83.dbf", "cp1252", dpDefault, ""},
        {"dbf-real/infused-dbf/dbase_f5.dbf", "cp850", dpWesternEuropeanDOS, ""},
        {"dbf-real/dbd-xbase/test.dbf", "cp1252", dpDefault, ""},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.Path);
        const std::filesystem::path path = SharedFixtures() + "/" + t.Path;
        const std::string dump = *t.Dump ? SharedFixtures() + "/" + t.Dump : "";
        const auto theirs = Reader(fmt::format("nulls {} {} {}", path.string(), t.Encoding, dump));
        ASSERT_FALSE(theirs.empty());
        Connection c;
        c.Add("t", MakeData(path.parent_path().string(), path.filename().string(), ikNative, cmShared, t.CodePage));
        const auto columns = c.Rows("select name from pragma_table_info('t')");
        ASSERT_EQ(columns.size(), theirs.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const std::string column = QuoteSQLiteIdentifier(columns[i]);
            const std::string nulls = c.Rows("select count(*) from t where " + column + " is null").at(0);
            const std::string values = c.Rows("select count(*) from t where " + column + " is not null").at(0);
            const std::string ours = fmt::format("{} {} {}", columns[i], nulls, values);
            EXPECT_EQ(ours, theirs[i]);
        }
    }
}
