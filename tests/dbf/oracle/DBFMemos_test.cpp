// Memo fields of whole tables, against independent writers and readers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbf/DBFMemos.h"
#include "tests/dbf/DBFTestSupport.h"

namespace {

using namespace dbftest;

// Runs memo_oracle.py with the given mode and arguments and returns its output lines.
std::vector<std::string> RunMemoOracle(const std::string& args)
{
    return testsupport::ReaderLines("/usr/bin/python3 " + std::string(PROJECT_SOURCE_DIR) +
                                    "/tests/dbf/memo_oracle.py " + args);
}

// Gives one line per record: the hex of each M, G, B or W field joined by '|', other fields
// skipped; a null or empty value leaves an empty segment, and the walk stops at the first record
// that fails to read.
std::vector<std::string> DumpMemos(TDBFDBase& table)
{
    std::vector<std::string> lines;
    rtl::Variant value;
    for (table.First(); !table.Eof(); table.Next()) {
        if (!table.ReadRecord()) break;
        std::string line;
        bool first = true;
        for (int i = 0; i < table.GetFieldCount(); ++i) {
            char letter = table.GetFieldType(i);
            if (letter != 'M' && letter != 'G' && letter != 'B' && letter != 'W') continue;
            if (!first) line += '|';
            first = false;
            // Reset before each field, so a blob from the previous field can never be dumped for
            // this one.
            value = rtl::Variant::Null();
            table.GetFieldValue(i, value);
            if (value.IsBlob() && value.AsBlob()) line += Hex(value.AsBlob()->View());
        }
        lines.push_back(line);
    }
    return lines;
}

// Opens with the given code page and every field nullable, then calls OpenFile(true, false); the
// round-trip test below calls OpenFile(false, false) before it writes.
std::unique_ptr<TDBFDBase> OpenForReading(const std::filesystem::path& file, TDBFFormat format, TDBFCodePage codePage)
{
    auto table = TDBFDBase::CreateForFormat(format, file.parent_path(), file.filename().string(), format);
    dbf::TDBFOptions tableOptions = table->Options();
    tableOptions.CodePage = codePage;
    tableOptions.AllFieldsAsNullable = true;
    table->SetOptions(tableOptions);
    table->Open();
    table->OpenFile(true, false);
    return table;
}

void ExpectSameMemos(const std::vector<std::string>& ours, const std::vector<std::string>& theirs)
{
    // An empty oracle output is refused first, so a failed oracle run cannot pass as two empty
    // tables.
    ASSERT_FALSE(theirs.empty()) << "the oracle gave nothing";
    ASSERT_EQ(ours.size(), theirs.size());
    int shown = 0;
    // Reports at most three differing records, each cut to 200 characters, so one long memo
    // mismatch does not flood the log.
    for (std::size_t i = 0; i < ours.size() && shown < 3; ++i)
        if (ours[i] != theirs[i]) {
            ADD_FAILURE() << "record " << i << "\n ours:   " << ours[i].substr(0, 200)
                          << "\n theirs: " << theirs[i].substr(0, 200);
            ++shown;
        }
}

// Each fixture has a .jsonl file dumped by its writer, read by the oracle in its jsonl mode.
TEST(DBFMemoTables, RealMemoFilesReadAsTheirWritersDumpedThem)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    const struct {
        const char* Name;
        TDBFFormat Format;
    } tables[] = {{"clip_dbt", dfdBaseIII}, {"fox_cdx", dfFoxPro2}, {"six_smt", dfHiPerSix}};
    for (const auto& t : tables) {
        SCOPED_TRACE(t.Name);
        const std::string base = SharedFixtures() + "/harbour/" + t.Name;
        auto table = OpenForReading(base + ".dbf", t.Format, dpWesternEuropeanDOS);
        ExpectSameMemos(DumpMemos(*table), RunMemoOracle("jsonl " + base + ".jsonl"));
    }
}

TEST(DBFMemoTables, RealMemoFilesReadAsAnIndependentReaderReadsThem)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    const struct {
        const char* Path;
        TDBFFormat Format;
        const char* Encoding;
    } tables[] = {
        {"dbf-real/infused-dbf/dbase_83.dbf", dfdBaseIII, "utf-8"},
        {"dbf-real/dbd-xbase/test.dbf", dfdBaseIII, "utf-8"},
        {"dbf-real/infused-dbf/dbase_f5.dbf", dfFoxPro2, "utf-8"},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.Path);
        auto path = SharedFixtures() + "/" + t.Path;
        auto theirs = RunMemoOracle(fmt::format("dbfread {} {}", path, t.Encoding));
        // These tables are read with the default code page, while the oracle decodes them as
        // UTF-8.
        auto table = OpenForReading(path, t.Format, dpDefault);
        ExpectSameMemos(DumpMemos(*table), theirs);
    }
}

// A dBase III table with memos written by python3-dbf, read back through the table object and checked
// against python3-dbfread; then a memo written by us is read by python3-dbfread.
TEST(DBFMemoTables, DBaseIIIMemosOfPythonDbfRoundTrip)
{
    TempDir dir;
    // Five memos: empty, short, 511 and 512 copies of one letter, one character apart, and 300
    // copies of "café " (1500 characters, one byte each in cp1252).
    const std::string script = fmt::format(
        "import dbf\n"
        "t = dbf.Table('{0}/pyt.dbf', 'NAME C(10); NOTES M', dbf_type='db3', codepage='cp1252')\n"
        "t.open(dbf.READ_WRITE)\n"
        "for i, text in enumerate(['', 'short', 'x' * 511, 'y' * 512, 'caf\\u00e9 ' * 300]):\n"
        "    t.append((str(i), text))\n"
        "t.close()\n",
        dir.Path().string());
    dir.Write("make.py", script);
    ASSERT_TRUE(testsupport::RunPeer("/usr/bin/python3 " + (dir.Path() / "make.py").string()));
    const auto table = dir.Path() / "pyt.dbf";
    auto theirs = RunMemoOracle(fmt::format("dbfread {} cp1252", table.string()));
    {
        auto ours = OpenForReading(table, dfdBaseIII, dpDefault);
        ExpectSameMemos(DumpMemos(*ours), theirs);
        // Our write: the memo is appended and the reference put in the record.
        ours->OpenFile(false, false);
        // Record 1 is the one written with "short".
        ours->SetRecNo(1);
        ASSERT_TRUE(ours->ReadRecord());
        // The hex the oracle gives for record 1 afterwards must equal the hex of these same bytes.
        ours->SetFieldValue(1, Text("written \xC3\xA9"), false);
        ours->WriteRecord();
    }
    // The block above has ended and the table object is gone before python3-dbfread reads the file
    // again.
    auto after = RunMemoOracle(fmt::format("dbfread {} cp1252", table.string()));
    ASSERT_EQ(after.size(), theirs.size());
    EXPECT_EQ(after[1], Hex("written \xC3\xA9"));
    // Record 2, the 511-letter memo, must be unchanged by the write to record 1.
    EXPECT_EQ(after[2], theirs[2]);
}

} // namespace
