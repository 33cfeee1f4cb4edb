// The table data source: dialect detection, field descriptions, constrained scans, and damaged files.
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "BoundedRun.h"
#include "DBFEngineTestSupport.h"
#include "dbf/DBFTestSupport.h"

namespace {

using namespace dbfenginetest;
using namespace std::string_literals;
using dbftest::FieldDefinition;
using dbftest::TableBytes;
using dbftest::TableDefinition;
using dbftest::TempDir;

// --- Dialect detection

struct DetectCase {
    unsigned char Version;
    char Letter;             // the type letter of the only field
    TDBFFormat Format;       // the class the file calls for
    TDBFFormat HeaderFormat; // the layout of its version byte
};

TEST(DBFDataDetection, VersionByteAndFieldTypesChooseTheDialect)
{
    const DetectCase cases[] = {
        {0xF5, 'C', dfFoxPro2, dfFoxPro2},
        {0x75, 'C', dfFoxPro2, dfFoxPro2},
        {0x30, 'C', dfVisualFoxPro, dfVisualFoxPro},
        {0x31, 'I', dfVisualFoxPro, dfVisualFoxPro},
        {0x32, 'C', dfVisualFoxPro, dfVisualFoxPro},
        {0x8B, 'C', dfdBaseV, dfdBaseV},
        {0x8C, 'C', dfdBaseVII, dfdBaseVII},
        {0x03, 'C', dfdBaseIII, dfdBaseIII},
        {0x83, 'M', dfdBaseIII, dfdBaseIII},
        {0xE5, 'I', dfHiPerSix, dfHiPerSix},
        {0x03, '+', dfdBaseVII, dfdBaseIII},
        {0x03, 'I', dfVisualFoxPro, dfdBaseIII},
        {0xF5, 'F', dfVisualFoxPro, dfFoxPro2},
        {0x03, 'F', dfVisualFoxPro, dfdBaseIII},
        {0x03, 'Y', dfVisualFoxPro, dfdBaseIII},
        // The letters the dBase V class reads keep a dBase IV or V header's class (a dBase memo file, not a
        // FoxPro one); the others still call for a richer class.
        {0x8B, 'F', dfdBaseV, dfdBaseV},
        {0x0B, 'B', dfdBaseV, dfdBaseV},
        {0x8B, 'G', dfdBaseV, dfdBaseV},
        {0x0B, 'O', dfdBaseV, dfdBaseV},
        {0x8B, 'I', dfVisualFoxPro, dfdBaseV},
        {0x8B, '+', dfdBaseVII, dfdBaseV},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("version {:#x}, field {}", c.Version, c.Letter));
        TableDefinition definition;
        definition.Version = c.Version;
        definition.Fields = {{"A", 'C', 5}, {"B", c.Letter, c.Letter == 'C' ? 5 : 4}};
        auto path = dir.Write("t.dbf", TableBytes(definition));
        TDBFFormat header = dfAuto;
        EXPECT_EQ(TDBFData::DetectFileFormat(path, dfAuto, header), c.Format);
        EXPECT_EQ(header, c.HeaderFormat);
        // A forced dialect is taken as it is.
        EXPECT_EQ(TDBFData::DetectFileFormat(path, dfClipper, header), dfClipper);
        EXPECT_EQ(header, dfClipper);
    }
}

// A dBase IV table with F fields (dbase_8b, written with its dBase memo file) opens with the dBase V class,
// not the Visual FoxPro one whose memo file it lacks: its memos read.
TEST(DBFDataDetection, ADBaseIVTableWithFloatFieldsKeepsItsClassAndReadsItsMemos)
{
    if (!dbftest::HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << dbftest::SharedFixtures();
    const std::filesystem::path folder = dbftest::SharedFixtures() + "/dbf-real/infused-dbf";
    TDBFFormat header = dfAuto;
    EXPECT_EQ(TDBFData::DetectFileFormat(folder / "dbase_8b.dbf", dfAuto, header), dfdBaseV);
    EXPECT_EQ(header, dfdBaseV);
    Connection conn;
    conn.Add("t", MakeData(folder.string(), "dbase_8b.dbf"));
    // As python3-dbfread reads them: nine memos, the first "First memo" and CR LF.
    EXPECT_EQ(conn.Rows("select count(*) from t where length(memo) > 0"), std::vector<std::string>{"9"});
    EXPECT_EQ(conn.Rows("select memo, float from t where rowid = 1"),
              std::vector<std::string>{"First memo\r\\n|1.23456789012346"});
}

TEST(DBFDataDetection, BadHeadersAreRefusedNamingTheTable)
{
    TempDir dir;
    TableDefinition definition;
    definition.Version = 0x02;
    definition.Fields = {{"A", 'C', 5}};
    auto path = dir.Write("v2.dbf", TableBytes(definition));
    TDBFFormat header;
    try {
        TDBFData::DetectFileFormat(path, dfAuto, header);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid table header");
    }
    try {
        TDBFData data(dir.Path().string(), "v2", dfAuto);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid table header\r\n" + path.string());
    }

    // Shorter than a header: refused even when the dialect is forced.
    auto shortPath = dir.Write("short.dbf", std::string(10, '\x03'));
    for (TDBFFormat requested : {dfAuto, dfdBaseIII}) {
        try {
            TDBFData::DetectFileFormat(shortPath, requested, header);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid header size (10): " + shortPath.string());
        }
    }

    // A file that is not there cannot be detected; its class is unknown.
    EXPECT_EQ(TDBFData::DetectFileFormat(dir.Path() / "none.dbf", dfAuto, header), dfAuto);
    EXPECT_EQ(header, dfAuto);
    try {
        TDBFData data(dir.Path().string(), "none", dfAuto);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Unknown DBFFormat dfAuto");
    }
}

// A FIFO named like a table hung the open when the dialect was forced (detection then read nothing and the
// table object opened the FIFO for reading). Every kind of entry that is no table file is refused by name.
TEST(DBFDataDetection, WhatIsNoTableFileIsRefusedWithoutWaitingWhateverTheFormat)
{
    TempDir dir, outside;
    TableDefinition definition;
    definition.Fields = {{"A", 'C', 5}};
    outside.Write("x.dbf", TableBytes(definition));
    ASSERT_EQ(::mkfifo((dir.Path() / "fila.dbf").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.Path() / "pasta.dbf");
    std::filesystem::create_symlink("nada.dbf", dir.Path() / "quebrada.dbf");
    std::filesystem::create_symlink(outside.Path() / "x.dbf", dir.Path() / "fora.dbf");
    const std::pair<const char*, const char*> cases[] = {
        {"fila", "Not a regular file (a FIFO)"},
        {"pasta", "Not a regular file (a folder)"},
        {"quebrada", "It is a link to a missing file"},
        {"fora", "It is a link to a file outside its folder"},
    };
    for (TDBFFormat format : {dfAuto, dfdBaseIII}) {
        for (const auto& [table, reason] : cases) {
            SCOPED_TRACE(fmt::format("{} as {}", table, DBFFormatName(format)));
            const auto run = testsupport::RunBounded([&, table = table] {
                TDBFData data(dir.Path().string(), table, format);
                data.Prepare();
                return std::string("opened");
            });
            ASSERT_TRUE(run.Finished) << "the open did not return";
            EXPECT_EQ(run.Text, fmt::format("error: Cannot open file \"{}\". {}",
                                            (dir.Path() / (std::string(table) + ".dbf")).string(), reason));
        }
    }
}

TEST(DBFDataDetection, VisualFoxProTableReadsThroughSQL)
{
    const std::string folder = std::string(SHARED_FIXTURES_DIR) + "/harbour";
    if (!std::filesystem::exists(folder + "/vfp.dbf")) GTEST_SKIP() << "shared fixtures folder not found: " << folder;
    Connection c;
    auto data = MakeData(folder, "vfp.dbf");
    data->SetProp(dbfprovider::prCodePage, rtl::Variant(int(dpWesternEuropeanDOS)));
    c.Add("vfp", std::move(data));
    // Null flags, varying-length text and binary, doubles, currency, date-times and 4-byte memo references;
    // an empty memo reads as null. Deleted records are left out (the writer's dump counts 286 live ones).
    EXPECT_EQ(c.Rows("select id, cnull, vc, hex(vb), amount, bnull, price, stamp, tnull, inull, lnull, notes "
                     "from vfp where id in (9, 79)"),
              (std::vector<std::string>{
                  "9|exterior|Código antigo substituído|EFDB|55576.35|-708.58|-45135.632|1991-02-07 06:04:34|"
                  "2031-08-22 07:59:18|-451380053|F|\\N",
                  "79|||AD419EA4572358|16273.873|\\N|-24144.7596|1990-04-01 18:09:47|\\N|-961199301|\\N|\\N"}));
    EXPECT_EQ(c.Rows("select count(*), count(cnull), count(tnull) from vfp"),
              (std::vector<std::string>{"286|213|197"}));
}

// SELECTs over tables other programs wrote give their writer's values, without IgnoreDataErrors: date-times
// to the millisecond, varchar texts with their trailing blanks, empty dates of fields that may be null whose
// null bit is clear as NULL, and HiPer-Six memos assigned an empty text as NULL (the engine's empty memo).
TEST(DBFDataValues, SelectsGiveTheValuesOfTheWritersDump)
{
    const std::string folder = std::string(SHARED_FIXTURES_DIR) + "/harbour";
    if (!std::filesystem::exists(folder + "/vfp.dbf")) GTEST_SKIP() << "shared fixtures folder not found: " << folder;
    const struct {
        const char* Table;
        const char* Column;
    } cases[] = {{"vfp", "STAMP"}, {"vfp", "TNULL"},     {"vfp", "VC"},
                 {"vfp", "DNULL"}, {"six_smt", "NOTES"}, {"six_smt", "DATE"}};
    // A value as the module hands it to SQLite: dates YYYY-MM-DD, date-times without zero fraction digits.
    auto sqliteText = [](const std::string& column, const std::string& text) {
        if (column == "DNULL" || column == "DATE")
            return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6);
        if (column != "STAMP" && column != "TNULL") return text;
        std::string out = text;
        while (out.back() == '0') out.pop_back();
        if (out.back() == '.') out.pop_back();
        return out;
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.Table) + "." + k.Column);
        Connection c;
        c.Add("t", MakeData(folder, std::string(k.Table) + ".dbf", ikNative, cmShared, dpWesternEuropeanDOS));
        const auto rows = c.Rows(fmt::format("select rowid, {0} is null, hex({0}) from t order by rowid", k.Column));
        std::vector<std::string> expected;
        const auto dump = dbftest::ReadDump(folder + "/" + k.Table + ".jsonl");
        ASSERT_FALSE(dump.empty());
        for (std::size_t r = 0; r < dump.size(); ++r) {
            if (dump[r].Deleted) continue;
            for (const auto& [name, value] : dump[r].Fields) {
                if (name != k.Column) continue;
                // The writer's empty date and memo are the engine's NULL; an empty varchar is a text.
                const bool null = value.Null || (value.Text.empty() && name != "VC");
                std::string hex;
                if (!null)
                    for (unsigned char ch : sqliteText(name, value.Text)) hex += fmt::format("{:02X}", ch);
                expected.push_back(fmt::format("{}|{}|{}", r + 1, null ? 1 : 0, hex));
            }
        }
        EXPECT_EQ(rows, expected);
    }
}

// The harbour fixtures' vfp.dbf (code page 850) in native, filtered by SQLite (ikNative), and in local, filtered
// by the data (ikLocal).
void AddVfp(const std::string& folder, Connection& native, Connection& local)
{
    for (auto [c, kind] : {std::pair{&native, ikNative}, std::pair{&local, ikLocal}}) {
        auto data = MakeData(folder, "vfp.dbf", kind);
        data->SetProp(dbfprovider::prCodePage, rtl::Variant(int(dpWesternEuropeanDOS)));
        c->Add("vfp", std::move(data));
    }
}

// Each WHERE term gives the same rows of vfp whether the data filters them or SQLite does.
template <std::size_t N>
void ExpectLocalRowsAsNative(Connection& native, Connection& local, const char* const (&wheres)[N])
{
    for (const char* w : wheres) {
        SCOPED_TRACE(w);
        const std::string sql = std::string("select rowid from vfp where ") + w;
        EXPECT_EQ(Sorted(local.Rows(sql)), Sorted(native.Rows(sql)));
    }
}

// Date-time terms with a fraction give the rows SQLite gives for the texts the columns hand it, whether
// the data filters them (ikLocal) or SQLite does (ikNative): date-times (T, kept to the millisecond)
// and dates (D, served by local indexes), against terms written as the column writes or otherwise.
TEST(DBFDataDateTimes, TermsWithFractionsGiveTheRowsOfSQLite)
{
    const std::string folder = std::string(SHARED_FIXTURES_DIR) + "/harbour";
    if (!std::filesystem::exists(folder + "/vfp.dbf")) GTEST_SKIP() << "shared fixtures folder not found: " << folder;
    Connection native, local;
    AddVfp(folder, native, local);
    const char* wheres[] = {
        "stamp = '2022-06-03 17:39:15'",
        "stamp = '2022-06-03 17:39:15.000'",
        "stamp > '2022-06-03 17:39:15.5'",
        "stamp <= '2022-06-03 17:39:15.999'",
        "stamp >= '2022-06-03 17:39:14.9995'",
        "stamp < '2022-06-03T17:39:15.5'",
        "stamp between '2020-01-01 00:00:00.5' and '2023-01-01 00:00:00.5'",
        "tnull > '2030-01-01 00:00:00.001'",
        "tnull <> '2031-08-22 07:59:18.25'",
        "dnull < '2000-01-01 12:00:00.5'",
        "dnull >= '2000-01-01 00:00:00'",
        "dnull = '2000-01-01 00:00:00.000'",
        "dnull > '1999'",
    };
    ExpectLocalRowsAsNative(native, local, wheres);
    EXPECT_EQ(native.Rows("select rowid from vfp where stamp = '2022-06-03 17:39:15'"), std::vector<std::string>{"9"});
    EXPECT_FALSE(native.Rows("select rowid from vfp where dnull < '2000-01-01 12:00:00.5'").empty());
}

// Varchar values keep their trailing blanks: a term gives the same rows whether the data filters it (ikLocal)
// or SQLite does (ikNative), with and without the blanks.
TEST(DBFDataValues, VarcharTermsGiveTheRowsOfSQLite)
{
    const std::string folder = std::string(SHARED_FIXTURES_DIR) + "/harbour";
    if (!std::filesystem::exists(folder + "/vfp.dbf")) GTEST_SKIP() << "shared fixtures folder not found: " << folder;
    Connection native, local;
    AddVfp(folder, native, local);
    const char* wheres[] = {
        "vc = 'Código '", "vc = 'Código'", "vc > 'Código'", "vc <= 'Código '", "vc = ''", "vc <> 'Código '",
    };
    ExpectLocalRowsAsNative(native, local, wheres);
    // The writer's dump holds "Código " in records 39 and 203, "Código" in record 123.
    EXPECT_EQ(Sorted(native.Rows("select rowid from vfp where vc = 'Código '")),
              (std::vector<std::string>{"203", "39"}));
    EXPECT_EQ(native.Rows("select rowid from vfp where vc = 'Código'"), std::vector<std::string>{"123"});
}

// --- Options and field descriptions

TEST(DBFDataOptions, ConnectModeAndIndexKindSetTheModuleFlags)
{
    TempDir dir;
    TableDefinition definition;
    definition.Fields = {{"A", 'C', 5}};
    dir.Write("t.dbf", TableBytes(definition));
    TDBFData data(dir.Path().string(), "t.dbf", dfAuto);
    EXPECT_FALSE(data.UseConstraints);
    EXPECT_FALSE(data.CloseWhenIdle);
    EXPECT_TRUE(data.Options().UseFileCodepage);
    using namespace dbfprovider;
    struct Case {
        int Prop;
        rtl::Variant Value;
        bool UseConstraints, CloseWhenIdle, CloseAfterChanges;
    };
    const Case cases[] = {
        {prConnectMode, rtl::Variant(int(cmShared)), false, true, false},
        {prConnectMode, rtl::Variant(int(cmExclusive)), false, false, false},
        {prConnectMode, rtl::Variant("cmUnsafe"), false, true, true},
        {prIndexOnReading, rtl::Variant(int(ikLocal)), true, true, true},
        {prIndexOnReading, rtl::Variant("ikNative"), false, true, true},
        {prIgnoreIndexErrors, rtl::Variant(true), false, true, true}, // not the data's
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(data.SetProp(c.Prop, c.Value));
        EXPECT_EQ(data.UseConstraints, c.UseConstraints) << c.Prop;
        EXPECT_EQ(data.CloseWhenIdle, c.CloseWhenIdle) << c.Prop;
        EXPECT_EQ(data.CloseAfterChanges, c.CloseAfterChanges) << c.Prop;
    }
    data.SetProp(prCodePage, rtl::Variant(int(dpWesternEuropeanDOS)));
    EXPECT_EQ(data.GetTable().Options().CodePage, dpWesternEuropeanDOS); // at once
    EXPECT_THROW(data.SetProp(prConnectMode, rtl::Variant(7)), Exception);
}

TEST(DBFDataFields, DuplicateNamesAreNumberedAndTypesDeclared)
{
    TempDir dir;
    TableDefinition definition;
    definition.Fields = {{"NOME", 'C', 30}, {"nome", 'C', 10}, {"QTD", 'N', 10, 2}, {"N5", 'N', 5},
                         {"DT", 'D', 8},    {"OK", 'L', 1},    {"NOME", 'C', 1},    {"ORDER", 'C', 2}};
    dir.Write("t.dbf", TableBytes(definition));
    TDBFData data(dir.Path().string(), "t.dbf", dfAuto);
    data.PrepareFields(nullptr);
    // A blank value of any of these fields reads NULL: none is NOT NULL.
    EXPECT_EQ(data.BuildCreateTableSQL(),
              "CREATE TABLE VT(NOME VARCHAR(30), [nome 2] VARCHAR(10), QTD NUMERIC(10, 2), N5 BIGINT, DT DATE, "
              "OK BOOLEAN, [NOME 3] VARCHAR(1), [ORDER] VARCHAR(2))");
    TDBFData lower(dir.Path().string(), "t.dbf", dfAuto);
    lower.SetProp(dbfprovider::prIdentifierCase, rtl::Variant(int(icLower)));
    lower.PrepareFields(nullptr);
    EXPECT_EQ(lower.BuildCreateTableSQL(),
              "CREATE TABLE VT(nome VARCHAR(30), [nome 2] VARCHAR(10), qtd NUMERIC(10, 2), n5 BIGINT, dt DATE, "
              "ok BOOLEAN, [nome 3] VARCHAR(1), [order] VARCHAR(2))");
}

// A column is declared NOT NULL only where no record can read NULL: SQLite answers "x IS NULL" on a NOT
// NULL column with false without asking the table (0 rows where a blank date read NULL).
TEST(DBFDataFields, OnlyColumnsThatNeverReadNullAreNotNull)
{
    // dBase III: a blank character, number, date or logical and an empty memo read NULL.
    TableDefinition db3;
    db3.Fields = {{"C", 'C', 3}, {"N", 'N', 4, 1}, {"D", 'D', 8}, {"L", 'L', 1}, {"M", 'M', 10}};
    db3.Records = {"abc 1.520240102T          ", std::string(26, ' ')};
    // Visual FoxPro: fields without the nullable flag read from their bytes (a blank number is 0), a
    // nullable one (CN) by its null bit, a 4-byte memo reference by its block number; a blank date of a
    // nullable field (DN) whose null bit is clear, as other writers leave an empty date, reads NULL too.
    TableDefinition vfp;
    vfp.Version = 0x30;
    vfp.Fields = {{"C", 'C', 3}, {"CN", 'C', 3}, {"N", 'N', 4, 1}, {"D", 'D', 8},  {"L", 'L', 1},
                  {"I", 'I', 4}, {"T", 'T', 8},  {"M", 'M', 4},    {"DN", 'D', 8}, {"_NullFlags", '0', 1}};
    const std::vector<unsigned char> vfpFlags = {0, 0x02, 0, 0, 0, 0x04, 0x04, 0, 0x02, 0x05};
    const std::string zeros(16, '\0');
    vfp.Records = {" abcxyz 1.520240102T\x07\0\0\0\x60\x89\x25\0\0\0\0\0\0\0\0\0\0"s + "20240102\x00"s,
                   std::string(20, ' ') + zeros + "        \x01"};
    TableDefinition vfpBadLogical = vfp;
    vfpBadLogical.Records[1][19] = 'X';
    struct Case {
        const char* What;
        const TableDefinition& Definition;
        std::vector<unsigned char> Flags;
        bool IgnoreDataErrors, AllFieldsAsNullable;
        const char* NotNull; // the columns declared NOT NULL
    };
    const Case cases[] = {
        {"dBase III", db3, {}, false, false, ""},
        {"Visual FoxPro", vfp, vfpFlags, false, false, "C,N,D,L,I"},
        // A logical whose byte is no logical reads NULL under IgnoreDataErrors.
        {"Visual FoxPro, IgnoreDataErrors", vfpBadLogical, vfpFlags, true, false, "C,N,D,I"},
        {"Visual FoxPro, AllFieldsAsNullable", vfp, vfpFlags, false, true, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.What);
        TempDir dir;
        std::string bytes = TableBytes(k.Definition);
        for (std::size_t i = 0; i < k.Flags.size(); ++i) bytes[32 + 32 * i + 18] = char(k.Flags[i]);
        dir.Write("t.dbf", bytes);
        auto data = MakeData(dir.Path().string(), "t.dbf");
        data->SetProp(dbfprovider::prIgnoreDataErrors, rtl::Variant(k.IgnoreDataErrors));
        data->SetProp(dbfprovider::prAllFieldsAsNullable, rtl::Variant(k.AllFieldsAsNullable));
        Connection c;
        c.Add("t", std::move(data));
        std::string notNull;
        for (const auto& name : c.Rows("select name from pragma_table_info('t') where \"notnull\"")) {
            notNull += (notNull.empty() ? "" : ",") + name;
        }
        EXPECT_EQ(notNull, k.NotNull);
        for (const auto& name : c.Rows("select name from pragma_table_info('t')")) {
            const std::string column = QuoteSQLiteIdentifier(name);
            EXPECT_EQ(c.Rows("select count(*) from t where " + column + " is null"),
                      c.Rows("select count(*) - count(" + column + ") from t"))
                << name;
            EXPECT_EQ(c.Rows("select count(*) from t where " + column + " is not null"),
                      c.Rows("select count(" + column + ") from t"))
                << name;
        }
    }
}

// --- Damaged files

TEST(DBFDataDamagedFiles, EachGivesAClearErrorNamingTheTable)
{
    TempDir dir;
    TableDefinition good;
    good.Fields = {{"NOME", 'C', 10}, {"QTD", 'N', 5}};
    good.Records = {"ANA          12", "BIA           3"};
    dir.Write("good.dbf", TableBytes(good));

    // Ten records in the header, two and a half in the file, no end mark.
    TableDefinition truncated = good;
    truncated.RecordCount = 10;
    truncated.EofByte = false;
    std::string bytes = TableBytes(truncated) + " CAROL";
    auto truncatedPath = dir.Write("truncated.dbf", bytes);

    // A record shorter than its fields.
    TableDefinition shortRecord = good;
    shortRecord.RecordLength = 12;
    auto shortPath = dir.Write("shortrec.dbf", TableBytes(shortRecord));

    // A memo field whose memo file is missing.
    TableDefinition memo;
    memo.Version = 0x83;
    memo.Fields = {{"NOME", 'C', 10}, {"OBS", 'M', 10}};
    memo.Records = {"ANA                1"};
    auto memoPath = dir.Write("memo.dbf", TableBytes(memo));

    Connection c;
    c.Add("good", MakeData(dir.Path().string(), "good.dbf"));
    c.Add("truncated", MakeData(dir.Path().string(), "truncated.dbf"));
    c.Add("memo", MakeData(dir.Path().string(), "memo.dbf"));

    auto errorNames = [](const std::string& message, const std::filesystem::path& path) {
        return message.find(path.string()) != std::string::npos;
    };
    const std::string truncatedError = c.Error("select * from truncated");
    EXPECT_TRUE(errorNames(truncatedError, truncatedPath)) << truncatedError;
    EXPECT_NE(truncatedError.find("Read 6 bytes instead of 16"), std::string::npos) << truncatedError;
    const std::string memoError = c.Error("select * from memo");
    EXPECT_TRUE(errorNames(memoError, memoPath)) << memoError;
    EXPECT_EQ(c.Rows("select nome from memo"), std::vector<std::string>{"ANA"});
    try {
        c.Add("shortrec", MakeData(dir.Path().string(), "shortrec.dbf"));
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_TRUE(errorNames(e.what(), shortPath)) << e.what();
    }
    // The connection goes on serving the sound table.
    EXPECT_EQ(c.Rows("select * from good"), (std::vector<std::string>{"ANA|12", "BIA|3"}));
    EXPECT_EQ(c.Error("select * from truncated"), truncatedError);
}

// A header length shorter than the descriptors read as a table with fewer columns, or none. Detection reads
// such headers to their stated end and no further; opening the table then names the damage and the file.
TEST(DBFDataDamagedFiles, AHeaderShorterThanItsDescriptorsIsRefusedAfterDetection)
{
    TempDir dir;
    TableDefinition two;
    two.Fields = {{"NOME", 'C', 10}, {"QTD", 'N', 5}};
    two.Records = {"ANA          12"};
    struct Case {
        const char* Table;
        int HeaderLength;
        const char* Damage;
    };
    const Case cases[] = {
        {"cut", 65, "the field descriptors run past the header length 65"},
        {"zero", 0, "the field descriptors run past the header length 0"},
        {"fixed", 32, "the field descriptors run past the header length 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Table);
        TableDefinition definition = two;
        definition.HeaderLength = c.HeaderLength;
        const auto path = dir.Write(std::string(c.Table) + ".dbf", TableBytes(definition));
        const auto run = testsupport::RunBounded([&] {
            TDBFFormat header;
            const TDBFFormat format = TDBFData::DetectFileFormat(path, dfAuto, header);
            TDBFData data(dir.Path().string(), c.Table, dfAuto);
            try {
                data.Prepare();
            } catch (const std::exception& e) {
                return fmt::format("{} {}: {}", DBFFormatName(format), DBFFormatName(header), e.what());
            }
            return std::string("opened");
        });
        ASSERT_TRUE(run.Finished) << "detection or the open did not return";
        const std::string expected = fmt::format("dfdBaseIII dfdBaseIII: Damaged table header: {} (", c.Damage);
        EXPECT_EQ(run.Text.substr(0, expected.size()), expected) << run.Text;
        EXPECT_NE(run.Text.find(path.string()), std::string::npos) << run.Text;
    }
}

TEST(DBFDataDamagedFiles, ACountBeyondTheEndMarkEndsTheTable)
{
    TempDir dir;
    TableDefinition definition;
    definition.Fields = {{"NOME", 'C', 10}};
    definition.Records = {"ANA", "*BIA", "CAROL"};
    definition.RecordCount = 7;
    dir.Write("t.dbf", TableBytes(definition));
    Connection c;
    c.Add("t", MakeData(dir.Path().string(), "t.dbf"));
    EXPECT_EQ(c.Rows("select * from t"), (std::vector<std::string>{"ANA", "CAROL"}));
    EXPECT_EQ(c.Rows("select rowid from t"), (std::vector<std::string>{"1", "3"}));
}

TEST(DBFDataDamagedFiles, InvalidValuesRaiseOrReadAsNull)
{
    TempDir dir;
    TableDefinition definition;
    definition.Fields = {{"DT", 'D', 8}, {"OK", 'L', 1}};
    definition.Records = {"20241301T", "20240101X"};
    auto path = dir.Write("t.dbf", TableBytes(definition));
    {
        Connection c;
        c.Add("t", MakeData(dir.Path().string(), "t.dbf"));
        EXPECT_EQ(c.Error("select dt from t"), "Invalid data for the field \"DT\".\r\n" + path.string());
        EXPECT_EQ(c.Error("select ok from t"), "Invalid data for the field \"OK\".\r\n" + path.string());
    }
    {
        Connection c;
        auto data = MakeData(dir.Path().string(), "t.dbf");
        data->SetProp(dbfprovider::prIgnoreDataErrors, rtl::Variant(true));
        c.Add("t", std::move(data));
        EXPECT_EQ(c.Rows("select ok from t"), (std::vector<std::string>{"T", "\\N"}));
    }
    // A value the table reads without raising but cannot give (a HiPer-Six memo reference with a length and no
    // block) is an error, or NULL under either option: every field nullable admits a field without a value.
    TableDefinition six;
    six.Version = 0xE5;
    six.Fields = {{"NOTES", 'M', 10}};
    six.Records = {std::string(" \x01\x00\x05\x00\x00\x00\x00\x00\x00\x00", 11)};
    auto sixPath = dir.Write("six.dbf", TableBytes(six));
    for (const int option : {0, dbfprovider::prIgnoreDataErrors, dbfprovider::prAllFieldsAsNullable}) {
        SCOPED_TRACE(option);
        Connection c;
        auto data = MakeData(dir.Path().string(), "six.dbf");
        if (option != 0) data->SetProp(option, rtl::Variant(true));
        c.Add("six", std::move(data));
        if (option == 0)
            EXPECT_EQ(c.Error("select notes from six"), "Invalid data for the field \"NOTES\".\r\n" + sixPath.string());
        else
            EXPECT_EQ(c.Rows("select notes is null from six"), (std::vector<std::string>{"1"}));
    }
}

} // namespace
