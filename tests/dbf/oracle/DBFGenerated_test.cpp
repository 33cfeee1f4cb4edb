// Tables written at test time by independent tools (GDAL's shapefile driver with a language driver id,
// python3-dbf), read by our reader and compared with python3-dbfread and with the text that went in.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbf/DBFDBase.h"
#include "tests/dbf/DBFTestSupport.h"

namespace {

using namespace dbftest;

// Each case pairs a language driver id, handed to ogr2ogr as LDID/<Id>, with the name of the code
// page the oracle decodes with, so our reader and python3-dbfread must turn the same bytes into
// the same text.
struct LanguageDriverCase {
    int Id;
    const char* Codec; // the code page as python names it
    const char* Text;  // a text the code page can hold
};

TEST(DBFGeneratedTables, GdalTablesWithALanguageDriverReadAsTheirText)
{
    const LanguageDriverCase cases[] = {
        {0x01, "cp437", "Ça c'est ü"},  {0x02, "cp850", "Ação é ÃO"},  {0x03, "cp1252", "Ação €"},
        {0x26, "cp866", "Привет мир"},  {0x64, "cp852", "Łódź Žižka"}, {0xC8, "cp1250", "Łódź Žižka"},
        {0xC9, "cp1251", "Привет мир"}, {0xCB, "cp1253", "Καλημέρα"},  {0x4D, "cp936", "中文字"},
        {0x13, "cp932", "日本語"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Codec);
        TempDir dir;
        // Two rows: the case's text with a decimal and a date, then a plain ASCII row with a
        // negative number, so each table has one non-ASCII field next to plain ones.
        dir.Write("in.csv", fmt::format("NOME,QTD,DT\n{},12.5,2024/01/02\nplain,-3,2023/12/31\n", c.Text));
        // The .csvt sidecar fixes the column types, so ogr2ogr writes a character field of width
        // 30, a real with two decimals and a date rather than guessing them from the data.
        dir.Write("in.csvt", "\"String(30)\",\"Real(10.2)\",\"Date\"\n");
        auto out = dir.Path() / "out.dbf";
        // The command changes into the temporary folder first, so out.dbf is written next to
        // in.csv.
        ASSERT_TRUE(testsupport::RunPeer(fmt::format(
            "cd {} && ogr2ogr -f \"ESRI Shapefile\" out.dbf in.csv -lco ENCODING=LDID/{}", dir.Path().string(), c.Id)));
        TDBFDBase table(dir.Path(), "OUT.DBF", dfdBaseIII);
        dbf::TDBFOptions tableOptions = table.Options();
        // Fields are read as nullable, as in the python-dbf test below, where unset values then
        // dump as \N.
        tableOptions.AllFieldsAsNullable = true;
        table.SetOptions(tableOptions);
        table.Open();
        ASSERT_EQ(table.GetFieldCount(), 3);
        table.First();
        // The first record holds the case's text, so field 0 must come back decoded through the
        // code page of the language driver.
        ASSERT_TRUE(table.ReadRecord());
        EXPECT_EQ(table.GetFieldText(0), c.Text);
        // Rewinds to the first record after the read above, before the whole table is dumped.
        table.First();
        // The oracle is told the code page by its python name, not the language driver id, so an
        // id we map to the wrong code page shows up as a different dump.
        auto theirs = RunOracle(fmt::format("dbfread {} {}", out.string(), c.Codec));
        EXPECT_EQ(DumpTable(table), theirs);
    }
}

TEST(DBFGeneratedTables, PythonDbfTableWithUnsetLogicals)
{
    TempDir dir;
    auto path = dir.Path() / "p.dbf";
    // The second append leaves QTD, DT and OK as None, giving one record with unset number, date
    // and logical fields.
    std::string script = fmt::format(
        "import dbf, datetime\n"
        "t = dbf.Table('{}', 'NOME C(20); QTD N(10,2); DT D; OK L', dbf_type='db3', codepage='cp1252')\n"
        "t.open(dbf.READ_WRITE)\n"
        "t.append(('Ação', 1.5, datetime.date(2024, 1, 2), True))\n"
        "t.append(('x', None, None, None))\n"
        "t.append(('€uro', -123456.25, datetime.date(1900, 2, 28), False))\n"
        "t.close()\n",
        path.string());
    dir.Write("make.py", script);
    // A failed python run fails the test before the table is opened.
    ASSERT_TRUE(testsupport::RunPeer("/usr/bin/python3 " + (dir.Path() / "make.py").string()));
    TDBFDBase table(dir.Path(), "p.dbf", dfdBaseIII);
    dbf::TDBFOptions tableOptions = table.Options();
    tableOptions.AllFieldsAsNullable = true;
    table.SetOptions(tableOptions);
    table.Open();
    auto theirs = RunOracle(fmt::format("dbfread {} cp1252", path.string()));
    auto ours = DumpTable(table);
    EXPECT_EQ(ours, theirs);
    ASSERT_EQ(ours.size(), 3u);
    // Row 1 is the None row: NOME keeps its text while QTD, DT and OK all dump as \N.
    EXPECT_EQ(ours[1], " |x|\\N|\\N|\\N"); // "?" in a logical field is no value
}

} // namespace
