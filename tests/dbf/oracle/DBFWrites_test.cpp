// Tables we create and rows we write, read back by independent readers (write_oracle.py: python3-dbfread,
// python3-dbf and Perl XBase), and rows written into a table python3-dbf made.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFDialects.h"
#include "platform/dac/MemData.h"
#include "tests/dbf/DBFWritesSupport.h"

namespace {

using namespace dbftest;

// What write_oracle.py prints: "count N", then one line per record; a missing or failing reader fails the
// calling test.
std::vector<std::string> Oracle(const std::string& args)
{
    // The script path is built from PROJECT_SOURCE_DIR, so it is found whatever the working
    // directory of the test run; its first argument picks the reader (dbfread, pydbf or xbase).
    return testsupport::ReaderLines("/usr/bin/python3 " + std::string(PROJECT_SOURCE_DIR) +
                                    "/tests/dbf/write_oracle.py " + args);
}

// Each case creates an empty table and checks the header bytes its dialect writes: the version
// byte at 0, the record count at 4, the header length at 8 and the record length at 10.
TEST(DBFCreateTable, HeadersFollowTheDialect)
{
    struct Case {
        TDBFFormat Format;
        std::vector<Col> Cols;
        int Version, HeaderLength, RecordLength;
        std::string MemoExt;
    };
    // Worked lengths: dBase III has a 32-byte header plus 32 per field plus a terminator, 32 + 64
    // + 1 = 97; its record is a deletion flag plus the field widths, 1 + 5 + 4 = 10, or 1 + 5 + 10
    // = 16 with a memo. FoxPro 2 adds 264 bytes to the 97; dBase VII has a 68-byte header and
    // 48-byte descriptors, 68 + 96 + 1 = 165, and a 4-byte INTEGER.
    const std::vector<Case> cases = {
        {dfdBaseIII, {{"A", "CHAR", 5}, {"B", "NUMERIC", 4}}, 0x03, 97, 10, ""},
        {dfdBaseIII, {{"A", "CHAR", 5}, {"M", "MEMO"}}, 0x83, 97, 16, ".dbt"},
        {dfClipper, {{"A", "CHAR", 5}, {"B", "NUMERIC", 4}}, 0x0B, 97, 10, ""},
        {dfdBaseV, {{"A", "CHAR", 5}, {"M", "MEMO"}}, 0x8B, 97, 16, ".dbt"},
        {dfFoxPro2, {{"A", "CHAR", 5}, {"B", "NUMERIC", 4}}, 0x75, 361, 10, ""},
        {dfdBaseVII, {{"A", "CHAR", 5}, {"B", "INTEGER"}}, 0x04, 68 + 2 * 48 + 1, 10, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", DBFFormatName(c.Format), c.Version));
        TempDir dir;
        auto t = NewTable(c.Format, dir.Path(), "t");
        t->CreateTable(dir.Path(), "t", Members(c.Cols));
        EXPECT_TRUE(t->IsOpen());
        t->Close();
        std::string bytes = ReadFile(dir.Path() / "t.dbf");
        // With no records the file is exactly the header plus the 0x1A end-of-file byte.
        ASSERT_EQ(bytes.size(), std::size_t(c.HeaderLength + 1));
        if (c.Format != dfdBaseVII) {
            // python3-dbfread reads the layout (it knows no 48-byte descriptors).
            auto lines = Oracle(fmt::format("dbfread {} ascii", (dir.Path() / "t.dbf").string()));
            EXPECT_EQ(lines, std::vector<std::string>{"count 0"});
        }
        EXPECT_EQ((unsigned char)bytes[0], c.Version);
        EXPECT_EQ(ReadLE32((const unsigned char*)&bytes[4]), 0u);
        EXPECT_EQ(ReadLE16((const unsigned char*)&bytes[8]), c.HeaderLength);
        EXPECT_EQ(ReadLE16((const unsigned char*)&bytes[10]), c.RecordLength);
        EXPECT_EQ(bytes.back(), '\x1A');
        // A memo file is expected exactly when the case names an extension.
        EXPECT_EQ(std::filesystem::exists(dir.Path() / ("t" + c.MemoExt)), !c.MemoExt.empty());
        // The new file opens again with the same fields.
        auto again = Reopen(c.Format, dir.Path() / "t.dbf");
        EXPECT_EQ(again->GetFieldCount(), int(c.Cols.size()));
        EXPECT_EQ(again->GetFieldName(0), "A");
    }
}

// The table's code page option must decide both the language driver byte and the bytes of each
// text.
TEST(DBFCreateTable, TextsAreWrittenInTheDeclaredCodePage)
{
    TempDir dir;
    auto t = NewTable(dfdBaseIII, dir.Path(), "cp");
    dbf::TDBFOptions tableOptions = t->Options();
    tableOptions.CodePage = dpWindowsANSILatin1;
    t->SetOptions(tableOptions);
    t->CreateTable(dir.Path(), "cp", Members({{"NOME", "CHAR", 8}}));
    TVirtualValues row{AnsiText("Ação")};
    t->AppendRecord(row);
    t->Close();
    std::string bytes = ReadFile(dir.Path() / "cp.dbf");
    EXPECT_EQ((unsigned char)bytes[29], LanguageDriverId(dpWindowsANSILatin1));
    // The first record starts right after the header; skipping its deletion flag leaves the 8-byte
    // field, "Ação" in cp1252 (ç as E7, ã as E3) padded with spaces.
    EXPECT_EQ(bytes.substr(ReadLE16((const unsigned char*)&bytes[8]) + 1, 8), std::string("A\xE7\xE3o    "));
    auto lines = Oracle(fmt::format("dbfread {} cp1252", (dir.Path() / "cp.dbf").string()));
    EXPECT_EQ(lines, (std::vector<std::string>{"count 1", " |Ação"}));
}

// Rows written by us, read back by three independent readers.
TEST(DBFRowWrites, IndependentReadersSeeTheRows)
{
    TempDir dir;
    const auto path = dir.Path() / "people.dbf";
    {
        auto t = NewTable(dfdBaseIII, dir.Path(), "people");
        t->CreateTable(dir.Path(), "people", Members(kPeople));
        // Both date spellings, with and without dashes, are stored as the same 8-digit form;
        // Int(1) and Int(0) in the logical field come back as T and F.
        TVirtualValues a{AnsiText("Ana"), Real(12.5), AnsiText("2024-02-29"), Int(1), AnsiText("first memo")};
        TVirtualValues b{AnsiText("Bruno"), Int(7), Null(), Null(), Null()};
        TVirtualValues c{AnsiText("Carla"), Real(-0.25), AnsiText("19991231"), Int(0), AnsiText("third\nline")};
        t->AppendRecord(a);
        t->AppendRecord(b);
        t->AppendRecord(c);
        // Change the second row, delete the third.
        t->SetRecNo(1);
        TVirtualValues b2{AnsiText("Bruna"), Int(8), AnsiText("2000-01-01"), Int(1), AnsiText("added later")};
        t->UpdateRecord(b2);
        t->SetRecNo(2);
        t->SetDeleted(true);
    }
    std::string bytes = ReadFile(path);
    EXPECT_EQ(ReadLE32((const unsigned char*)&bytes[4]), 3u);
    // Three records of 36 bytes follow the header, then the end-of-file byte.
    EXPECT_EQ(bytes.size(), std::size_t(ReadLE16((const unsigned char*)&bytes[8]) + 3 * 36 + 1));
    EXPECT_EQ(bytes.back(), '\x1A');

    const std::vector<std::string> expected = {"count 3", " |Ana|12.5|20240229|T|first memo",
                                               " |Bruna|8|20000101|T|added later",
                                               "D|Carla|-0.25|19991231|F|third\\nline"};
    auto dbfread = Oracle(fmt::format("dbfread {} ascii", path.string()));
    // dbfread lists the live records first, then the deleted ones.
    EXPECT_EQ(dbfread, expected);
    auto pydbf = Oracle(fmt::format("pydbf {}", path.string()));
    EXPECT_EQ(pydbf, expected);
    auto xbase = Oracle(fmt::format("xbase {}", path.string()));
    // Perl XBase prints logicals as 1 and 0 where the Python readers print T and F; everything
    // else matches.
    EXPECT_EQ(xbase,
              (std::vector<std::string>{"count 3", " |Ana|12.5|20240229|1|first memo",
                                        " |Bruna|8|20000101|1|added later", "D|Carla|-0.25|19991231|0|third\\nline"}));
}

TEST(DBFRowWrites, ATableOfAnotherWriterTakesOurRows)
{
    TempDir dir;
    const auto path = dir.Path() / "theirs.dbf";
    // python3-dbf builds a dBase III table with a memo field and one record, so the table's layout
    // and memo file come from another writer.
    std::string script = fmt::format(
        "/usr/bin/python3 -c \"import dbf; t = dbf.Table('{}', 'name C(10); qty N(5,0); memo M', "
        "dbf_type='db3'); t.open(dbf.READ_WRITE); t.append(('old', 1, 'their memo')); t.close()\"",
        path.string());
    ASSERT_TRUE(testsupport::RunPeer(script));
    ASSERT_TRUE(std::filesystem::exists(path));
    {
        auto t = Reopen(dfdBaseIII, path);
        TVirtualValues row{AnsiText("new"), Int(2), AnsiText("our memo")};
        t->AppendRecord(row);
        // Record 0 is the one python3-dbf wrote.
        t->SetRecNo(0);
        TVirtualValues changed{AnsiText("older"), Int(1), AnsiText("their memo")};
        t->UpdateRecord(changed);
        // UpdateRecord reports, per value, whether it changed and what it held before: the name
        // changed from "old", the quantity stayed.
        EXPECT_EQ(changed[0].ChangeKind, ckChanged);
        EXPECT_EQ(changed[0].OldValue.AsString(), "old");
        EXPECT_EQ(changed[1].ChangeKind, ckNone);
    }
    EXPECT_EQ(Oracle(fmt::format("pydbf {}", path.string())),
              (std::vector<std::string>{"count 2", " |older|1|their memo", " |new|2|our memo"}));
}

// A header counting more records than the file held made an append write where the count said: a count of 100
// over two records left 98 blank rows before the new one (Perl XBase counted 101 records, python3-dbfread stopped
// at the end-of-file byte and never saw the new row, python3-dbf failed). The new row now goes behind the last
// record, and every reader sees it.
TEST(DBFRowWrites, AnOverstatedCountTakesTheNewRowBehindTheLastRecord)
{
    // Rewrites the little-endian record count at offset 4 and writes the whole file back over
    // itself, leaving the records untouched.
    const auto overstate = [](const std::filesystem::path& path, std::uint32_t count) {
        std::string bytes = ReadFile(path);
        WriteLE32(reinterpret_cast<unsigned char*>(&bytes[4]), count);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    TempDir dir;
    const auto path = dir.Path() / "theirs.dbf";
    ASSERT_TRUE(testsupport::RunPeer(
        fmt::format("/usr/bin/python3 -c \"import dbf; t = dbf.Table('{}', 'name C(10); qty N(5,0)', dbf_type='db3'); "
                    "t.open(dbf.READ_WRITE); t.append(('old1', 1)); t.append(('old2', 2)); t.close()\"",
                    path.string())));
    // The header now claims 100 records while only two follow it.
    overstate(path, 100);
    {
        auto t = Reopen(dfdBaseIII, path);
        TVirtualValues row{AnsiText("new"), Int(3)};
        t->AppendRecord(row);
    }
    const std::vector<std::string> expected = {"count 3", " |old1|1", " |old2|2", " |new|3"};
    EXPECT_EQ(Oracle(fmt::format("dbfread {} ascii", path.string())), expected);
    EXPECT_EQ(Oracle(fmt::format("pydbf {}", path.string())), expected);
    EXPECT_EQ(Oracle(fmt::format("xbase {}", path.string())), expected);

    // A table of the shared fixtures, another writer's, with its deleted record.
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    const auto people = dir.Path() / "people.dbf";
    std::filesystem::copy_file(std::filesystem::path(SharedFixtures()) / "dbf-real/dbfread/people.dbf", people);
    // 50 is more than the fixture's three records, one of them deleted; the new row must still
    // land right after the third.
    overstate(people, 50);
    {
        auto t = Reopen(dfdBaseIII, people);
        TVirtualValues row{AnsiText("Carol"), AnsiText("2001-02-03")};
        t->AppendRecord(row);
    }
    // dbfread lists the deleted record last, so Carol appears before it although she was appended
    // after it.
    EXPECT_EQ(Oracle(fmt::format("dbfread {} ascii", people.string())),
              (std::vector<std::string>{"count 4", " |Alice|19870301", " |Bob|19801112", " |Carol|20010203",
                                        "D|Deleted Guy|19791222"}));
}

// An in-memory record set whose fields line up with the table's columns by position is copied row
// by row into the table.
TEST(DBFRowWrites, RowsOfAnInMemoryRecordSetAreCopied)
{
    TempDir dir;
    auto t = NewTable(dfdBaseIII, dir.Path(), "c");
    t->CreateTable(dir.Path(), "c", Members({{"A", "CHAR", 6}, {"N", "NUMERIC", 4}, {"L", "LOGICAL"}}));
    dac::TMemoryData source;
    auto& data = source.Data();
    // A 6-character string, a 32-bit integer and a boolean, matching CHAR(6), NUMERIC(4) and
    // LOGICAL.
    data.AddField(dac::dtString, 6);
    data.AddField(dac::dtInt32, 0);
    data.AddField(dac::dtBoolean, 0);
    int rows = 0;
    // The loader is called repeatedly: each call that returns true has appended one record, and
    // the call that returns false, once two rows exist, ends loading.
    source.Open([&](dac::TData& d) {
        if (rows == 2) return false;
        auto* rec = d.AppendRecord();
        d.PutText(rec, 0, rows == 0 ? "first" : "second");
        // Each value is marked as not null after being put, so it is copied instead of being left
        // blank.
        d.SetNull(rec, 0, false);
        d.PutInt(rec, 1, 10 + rows);
        d.SetNull(rec, 1, false);
        // The boolean is put as the integer 1 or 0 and comes back from dbfread as T or F.
        d.PutInt(rec, 2, rows == 0 ? 1 : 0);
        d.SetNull(rec, 2, false);
        ++rows;
        return true;
    });
    t->AppendRecordsFrom(source);
    t->Close();
    auto lines = Oracle(fmt::format("dbfread {} ascii", (dir.Path() / "c.dbf").string()));
    EXPECT_EQ(lines, (std::vector<std::string>{"count 2", " |first|10|T", " |second|11|F"}));
}

} // namespace
