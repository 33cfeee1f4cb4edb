// Table creation, row writes and the undo journal, checked byte by byte and through independent readers.
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "DBFTestSupport.h"
#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFDialects.h"
#include "dbf/DBFMemos.h"
#include "dbf/DBFStream.h"
#include "platform/dac/MemData.h"
#include "platform/rtl/Exception.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"

namespace {

using namespace dbftest;

struct Col {
    std::string Name;
    std::string Type;
    int Length = -1;
    int Scale = -1;
};

TTableMembers Members(const std::vector<Col>& cols)
{
    TTableMembers m;
    for (const auto& c : cols) {
        TColumnInfo info;
        info.Name = c.Name;
        info.DataType = c.Type;
        info.Length = c.Length;
        info.Scale = c.Scale;
        m.Columns.push_back(info);
    }
    return m;
}

TVirtualValue Text(const std::string& s)
{
    TVirtualValue v;
    v.ValueKind = vkAnsiText;
    v.AnsiValue = s;
    v.Value = rtl::Variant(s);
    return v;
}

TVirtualValue Int(std::int64_t n)
{
    TVirtualValue v;
    v.ValueKind = vkInt64;
    v.IntValue = n;
    v.Value = rtl::Variant(n);
    return v;
}

TVirtualValue Float(double d)
{
    TVirtualValue v;
    v.ValueKind = vkDouble;
    v.FloatValue = d;
    v.Value = rtl::Variant(d);
    return v;
}

TVirtualValue Null() { return TVirtualValue(); }

std::vector<std::string> Oracle(const std::string& args)
{
    std::string command =
        "/usr/bin/python3 " + std::string(PROJECT_SOURCE_DIR) + "/tests/dbf/write_oracle.py " + args + " 2>&1";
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
    if (!line.empty()) lines.push_back(line);
    pclose(pipe);
    return lines;
}

std::unique_ptr<TDBFDBase> NewTable(TDBFFormat format, const std::filesystem::path& dir, const std::string& name)
{
    return TDBFDBase::CreateForFormat(format, dir, name, format);
}

// Opens an existing table as the engine does: Open, then the file for reading.
std::unique_ptr<TDBFDBase> Reopen(TDBFFormat format, const std::filesystem::path& path)
{
    auto t = TDBFDBase::CreateForFormat(format, path.parent_path(), path.filename().string(), format);
    t->Open();
    t->OpenFile(true, false);
    return t;
}

const std::vector<Col> kPeople = {{"NAME", "CHAR", 10}, {"QTY", "NUMERIC", 6, 2}, {"BORN", "DATE"},
                                  {"OK", "LOGICAL"},       {"NOTES", "MEMO"}};

TEST(DBFCreateTable, HeadersFollowTheDialect)
{
    struct Case {
        TDBFFormat Format;
        std::vector<Col> Cols;
        int Version, HeaderLength, RecordLength;
        std::string MemoExt;
    };
    const std::vector<Case> cases = {
        {dfdBaseIII, {{"A", "CHAR", 5}, {"B", "NUMERIC", 4}}, 0x03, 97, 10, ""},
        {dfdBaseIII, {{"A", "CHAR", 5}, {"M", "MEMO"}}, 0x83, 97, 16, ".DBT"},
        {dfClipper, {{"A", "CHAR", 5}, {"B", "NUMERIC", 4}}, 0x0B, 97, 10, ""},
        {dfdBaseV, {{"A", "CHAR", 5}, {"M", "MEMO"}}, 0x8B, 97, 16, ".DBT"},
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
        std::string bytes = ReadFile(dir.Path() / "t.DBF");
        ASSERT_EQ(bytes.size(), std::size_t(c.HeaderLength + 1));
        if (c.Format != dfdBaseVII) {
            // python3-dbfread reads the layout (it knows no 48-byte descriptors).
            auto lines = Oracle(fmt::format("dbfread {} ascii", (dir.Path() / "t.DBF").string()));
            if (!lines.empty() && lines[0].rfind("count", 0) == 0) {
                EXPECT_EQ(lines, std::vector<std::string>{"count 0"});
            }
        }
        EXPECT_EQ((unsigned char)bytes[0], c.Version);
        EXPECT_EQ(ReadLE32((const unsigned char*)&bytes[4]), 0u);
        EXPECT_EQ(ReadLE16((const unsigned char*)&bytes[8]), c.HeaderLength);
        EXPECT_EQ(ReadLE16((const unsigned char*)&bytes[10]), c.RecordLength);
        EXPECT_EQ(bytes.back(), '\x1A');
        EXPECT_EQ(std::filesystem::exists(dir.Path() / ("t" + c.MemoExt)), !c.MemoExt.empty());
        // The new file opens again with the same fields.
        auto again = Reopen(c.Format, dir.Path() / "t.DBF");
        EXPECT_EQ(again->GetFieldCount(), int(c.Cols.size()));
        EXPECT_EQ(again->GetFieldName(0), "A");
    }
}

TEST(DBFCreateTable, ColumnsBecomeDescriptors)
{
    struct Case {
        Col Column;
        char Letter;
        int Length, Decimals;
        std::string Error; // part of the message when creation must fail
    };
    const std::vector<Case> cases = {
        {{"PRICE", "NUMBER", 10, 2}, 'N', 10, 2, ""},
        {{"DAY", "DATE"}, 'D', 8, 0, ""},
        {{"DAY", "DATE", 10}, 'D', 8, 0, ""},
        {{"FLAG", "LOGICAL", 3}, 'L', 1, 0, ""},
        {{"TXT", "MEMO", 4}, 'M', 10, 0, ""},
        {{"NAME", "CHAR", 40}, 'C', 40, 0, ""},
        {{"WHAT", "FROBNICATE", 4}, 0, 0, 0, "Unknown type \"FROBNICATE\" of the field \"WHAT\""},
        {{"LONG", "CHAR", 300}, 0, 0, 0, "has a wrong size 300"},
        {{"BIG", "NUMERIC", 40}, 0, 0, 0, "has a wrong size 40"},
        {{"DBL", "DOUBLE"}, 0, 0, 0, "is not allowed for a table of type dfdBaseIII"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Column.Name + " " + c.Column.Type);
        TempDir dir;
        auto t = NewTable(dfdBaseIII, dir.Path(), "t");
        if (!c.Error.empty()) {
            try {
                t->CreateTable(dir.Path(), "t", Members({{"ID", "CHAR", 3}, c.Column}));
                ADD_FAILURE() << "created";
            } catch (const Exception& e) {
                EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
            }
            // Nothing is left behind by a refused definition.
            EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
            continue;
        }
        t->CreateTable(dir.Path(), "t", Members({{"ID", "CHAR", 3}, c.Column}));
        EXPECT_EQ(t->GetFieldType(1), c.Letter);
        EXPECT_EQ(t->GetFieldLength(1), c.Length);
        EXPECT_EQ(t->GetFieldDecimals(1), c.Decimals);
    }
}

TEST(DBFCreateTable, NamesAreCasedAndKeptInsideTheFolder)
{
    TempDir dir;
    auto t = NewTable(dfdBaseIII, dir.Path(), "x");
    dbf::TDBFOptions tableOptions = t->Options();
    tableOptions.IdentifierCase = icUpper;
    t->SetOptions(tableOptions);
    t->CreateTable(dir.Path(), "people", Members({{"name", "CHAR", 4}}));
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "PEOPLE.DBF"));
    EXPECT_EQ(t->GetFieldName(0), "NAME");
    for (std::string bad : {"../evil", "a/b", "..", "c:x"}) {
        auto u = NewTable(dfdBaseIII, dir.Path(), "y");
        EXPECT_THROW(u->CreateTable(dir.Path(), bad, Members({{"A", "CHAR", 1}})), Exception) << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.Path().parent_path() / "evil.DBF"));
}

TEST(DBFCreateTable, TextsAreWrittenInTheDeclaredCodePage)
{
    TempDir dir;
    auto t = NewTable(dfdBaseIII, dir.Path(), "cp");
    dbf::TDBFOptions tableOptions = t->Options();
    tableOptions.CodePage = dpWindowsANSILatin1;
    t->SetOptions(tableOptions);
    t->CreateTable(dir.Path(), "cp", Members({{"NOME", "CHAR", 8}}));
    TVirtualValues row{Text("Ação")};
    t->AppendRecord(row);
    t->Close();
    std::string bytes = ReadFile(dir.Path() / "cp.DBF");
    EXPECT_EQ((unsigned char)bytes[29], LanguageDriverId(dpWindowsANSILatin1));
    EXPECT_EQ(bytes.substr(ReadLE16((const unsigned char*)&bytes[8]) + 1, 8), std::string("A\xE7\xE3o    "));
    auto lines = Oracle(fmt::format("dbfread {} cp1252", (dir.Path() / "cp.DBF").string()));
    if (lines.empty() || lines[0].rfind("count", 0) != 0) GTEST_SKIP() << "python3-dbfread is not available";
    EXPECT_EQ(lines, (std::vector<std::string>{"count 1", " |Ação"}));
}

// Rows written by us, read back by three independent readers.
TEST(DBFRowWrites, IndependentReadersSeeTheRows)
{
    TempDir dir;
    const auto path = dir.Path() / "people.DBF";
    {
        auto t = NewTable(dfdBaseIII, dir.Path(), "people");
        t->CreateTable(dir.Path(), "people", Members(kPeople));
        TVirtualValues a{Text("Ana"), Float(12.5), Text("2024-02-29"), Int(1), Text("first memo")};
        TVirtualValues b{Text("Bruno"), Int(7), Null(), Null(), Null()};
        TVirtualValues c{Text("Carla"), Float(-0.25), Text("19991231"), Int(0), Text("third\nline")};
        t->AppendRecord(a);
        t->AppendRecord(b);
        t->AppendRecord(c);
        // Change the second row, delete the third.
        t->SetRecNo(1);
        TVirtualValues b2{Text("Bruna"), Int(8), Text("2000-01-01"), Int(1), Text("added later")};
        t->UpdateRecord(b2);
        t->SetRecNo(2);
        t->SetDeleted(true);
    }
    std::string bytes = ReadFile(path);
    EXPECT_EQ(ReadLE32((const unsigned char*)&bytes[4]), 3u);
    EXPECT_EQ(bytes.size(), std::size_t(ReadLE16((const unsigned char*)&bytes[8]) + 3 * 36 + 1));
    EXPECT_EQ(bytes.back(), '\x1A');

    const std::vector<std::string> expected = {"count 3", " |Ana|12.5|20240229|T|first memo",
                                               " |Bruna|8|20000101|T|added later",
                                               "D|Carla|-0.25|19991231|F|third\\nline"};
    auto dbfread = Oracle(fmt::format("dbfread {} ascii", path.string()));
    if (dbfread.empty() || dbfread[0].rfind("count", 0) != 0) GTEST_SKIP() << "python3-dbfread is not available";
    // dbfread lists the live records first, then the deleted ones.
    EXPECT_EQ(dbfread, expected);
    auto pydbf = Oracle(fmt::format("pydbf {}", path.string()));
    EXPECT_EQ(pydbf, expected);
    auto xbase = Oracle(fmt::format("xbase {}", path.string()));
    EXPECT_EQ(xbase, (std::vector<std::string>{"count 3", " |Ana|12.5|20240229|1|first memo",
                                               " |Bruna|8|20000101|1|added later",
                                               "D|Carla|-0.25|19991231|0|third\\nline"}));
}

TEST(DBFRowWrites, ATableOfAnotherWriterTakesOurRows)
{
    TempDir dir;
    const auto path = dir.Path() / "theirs.dbf";
    std::string script = fmt::format(
        "/usr/bin/python3 -c \"import dbf; t = dbf.Table('{}', 'name C(10); qty N(5,0); memo M', "
        "dbf_type='db3'); t.open(dbf.READ_WRITE); t.append(('old', 1, 'their memo')); t.close()\" 2>/dev/null",
        path.string());
    if (std::system(script.c_str()) != 0 || !std::filesystem::exists(path))
        GTEST_SKIP() << "python3-dbf is not available";
    {
        auto t = Reopen(dfdBaseIII, path);
        TVirtualValues row{Text("new"), Int(2), Text("our memo")};
        t->AppendRecord(row);
        t->SetRecNo(0);
        TVirtualValues changed{Text("older"), Int(1), Text("their memo")};
        t->UpdateRecord(changed);
        EXPECT_EQ(changed[0].ChangeKind, ckChanged);
        EXPECT_EQ(changed[0].OldValue.AsString(), "old");
        EXPECT_EQ(changed[1].ChangeKind, ckNone);
    }
    EXPECT_EQ(Oracle(fmt::format("pydbf {}", path.string())),
              (std::vector<std::string>{"count 2", " |older|1|their memo", " |new|2|our memo"}));
}

TEST(DBFRowWrites, DBaseVIIRowsHandOutTheAutoincrementCounter)
{
    TempDir dir;
    auto t = NewTable(dfdBaseVII, dir.Path(), "seven");
    TTableMembers m = Members({{"ID", "AUTOINC"}, {"N", "INTEGER"}, {"D", "DOUBLE"}, {"T", "CHAR", 4}});
    m.Columns[0].AutoIncrement = true;
    t->CreateTable(dir.Path(), "seven", m);
    for (int i = 0; i < 2; ++i) {
        TVirtualValues row{Int(99), Int(-5 + i), Float(2.5 * i), Text("r")};
        t->AppendRecord(row);
        EXPECT_EQ(row[0].IntValue, i + 1);
    }
    t->Close();
    auto again = Reopen(dfdBaseVII, dir.Path() / "seven.DBF");
    again->SetRecNo(1);
    ASSERT_TRUE(again->ReadRecord());
    rtl::Variant v;
    again->GetFieldValue(0, v);
    EXPECT_EQ(v.AsInt64(), 2);
    again->GetFieldValue(1, v);
    EXPECT_EQ(v.AsInt64(), -4);
    again->GetFieldValue(2, v);
    EXPECT_DOUBLE_EQ(v.AsFloat(), 2.5);
}

// A file stream whose writes fail from a given offset on.
class FailingStream : public dbf::TDBFStream {
public:
    FailingStream(std::unique_ptr<dbf::TDBFStream> file, std::int64_t failFrom)
        : FFile(std::move(file)), FFailFrom(failFrom)
    {
    }
    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override
    {
        return FFile->ReadAt(offset, buffer, count);
    }
    std::int64_t Size() override { return FFile->Size(); }
    bool IsReadOnly() const override { return FFile->IsReadOnly(); }

protected:
    std::size_t DoWriteAt(std::int64_t offset, const void* buffer, std::size_t count) override
    {
        if (offset + std::int64_t(count) > FFailFrom) return 0;
        return FFile->WriteAt(offset, buffer, count);
    }
    void DoSetSize(std::int64_t size) override { FFile->SetSize(size); }

private:
    std::unique_ptr<dbf::TDBFStream> FFile;
    std::int64_t FFailFrom;
};

// A dBase III table whose file, once opened again, refuses writes from FailFrom on.
class FailingTable : public TDBFDBase {
public:
    using TDBFDBase::TDBFDBase;
    std::int64_t FailFrom = INT64_MAX;

protected:
    std::unique_ptr<dbf::TDBFStream> CreateStream(const TFileMode& Mode) override
    {
        return std::make_unique<FailingStream>(TDBFDBase::CreateStream(Mode), FailFrom);
    }
};

TEST(DBFRowWrites, AFailedAppendLeavesTheHeaderCountingOnlyWrittenRecords)
{
    TempDir dir;
    FailingTable t(dir.Path(), "f", dfdBaseIII);
    t.CreateTable(dir.Path(), "f", Members({{"A", "CHAR", 4}}));
    TVirtualValues row{Text("one")};
    t.AppendRecord(row);
    const std::int64_t secondRecord = t.HeaderLength() + 5;
    struct Case {
        std::int64_t FailFrom;
        const char* What;
    };
    const std::string before = ReadFile(dir.Path() / "f.DBF");
    for (auto c : {Case{secondRecord + 1, "record"}, Case{secondRecord + 5, "end-of-file byte"}}) {
        for (bool inTransaction : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.What, inTransaction ? "in a transaction" : "alone"));
            t.Close();
            t.FailFrom = c.FailFrom;
            t.SetInTransaction(inTransaction);
            TVirtualValues two{Text("two")};
            EXPECT_THROW(t.AppendRecord(two), Exception);
            EXPECT_EQ(t.GetRecordCount(), 1);
            EXPECT_EQ(ReadLE32(reinterpret_cast<const unsigned char*>(ReadFile(dir.Path() / "f.DBF").data()) + 4), 1u);
            // Alone the write's own session undid what it wrote; in a transaction the rollback does.
            if (inTransaction) t.RollbackTransactionData();
            EXPECT_EQ(ReadFile(dir.Path() / "f.DBF"), before);
            t.SetInTransaction(false);
        }
    }
}

// A rollback once left appended records behind, marked deleted; it now puts the files back as they were.
TEST(DBFRowWrites, RollbackPutsTableAndMemoBackByteForByte)
{
    TempDir dir;
    auto t = NewTable(dfdBaseIII, dir.Path(), "j");
    t->CreateTable(dir.Path(), "j", Members({{"A", "CHAR", 4}, {"N", "NUMERIC", 3}, {"M", "MEMO"}}));
    TVirtualValues base{Text("keep"), Int(1), Text("first memo")};
    t->AppendRecord(base);
    TVirtualValues gone{Text("gone"), Int(2), Null()};
    t->AppendRecord(gone);
    t->SetRecNo(1);
    t->SetDeleted(true);
    const std::string table = ReadFile(dir.Path() / "j.DBF"), memo = ReadFile(dir.Path() / "j.DBT");

    t->SetInTransaction(true);
    for (int i = 0; i < 3; ++i) {
        TVirtualValues row{Text(fmt::format("n{}", i)), Int(i), Text(std::string(600, char('a' + i)))};
        t->AppendRecord(row);
    }
    t->SetRecNo(0);
    TVirtualValues changed{Text("chg"), Int(9), Text("another memo")};
    t->UpdateRecord(changed);
    t->SetRecNo(0);
    TVirtualValues twice{Text("chg2"), Int(8), Text("a third memo")};
    t->UpdateRecord(twice);
    t->SetRecNo(1);
    t->SetDeleted(false); // recall a record deleted before the transaction
    t->SetRecNo(0);
    t->SetDeleted(true);
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "j.DBF-journal"));
    t->RollbackTransactionData();
    t->SetInTransaction(false);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "j.DBF-journal"));
    EXPECT_EQ(ReadFile(dir.Path() / "j.DBF"), table);
    EXPECT_EQ(ReadFile(dir.Path() / "j.DBT"), memo);
    // The table object reads the restored files: two records, the first with its first memo.
    EXPECT_EQ(t->GetRecordCount(), 2);
    t->SetRecNo(0);
    ASSERT_TRUE(t->ReadRecord());
    rtl::Variant memoValue;
    t->GetFieldValue(2, memoValue);
    ASSERT_TRUE(memoValue.IsBlob() && memoValue.AsBlob());
    EXPECT_EQ(memoValue.AsBlob()->AsString(), "first memo");
}

TEST(DBFRowWrites, UpdateToIdenticalValuesMarksNothingButRewrites)
{
    TempDir dir;
    auto t = NewTable(dfdBaseIII, dir.Path(), "u");
    t->CreateTable(dir.Path(), "u", Members({{"A", "CHAR", 4}, {"N", "NUMERIC", 5, 1}, {"M", "MEMO"}}));
    TVirtualValues row{Text("x"), Float(1.5), Text("memo")};
    t->AppendRecord(row);
    const auto memoSize = std::filesystem::file_size(dir.Path() / "u.DBT");
    t->SetRecNo(0);
    TVirtualValues same{Text("x"), Float(1.5), Text("memo")};
    t->UpdateRecord(same);
    for (const auto& v : same) EXPECT_EQ(v.ChangeKind, ckNone);
    // An unchanged memo is not stored again.
    EXPECT_EQ(std::filesystem::file_size(dir.Path() / "u.DBT"), memoSize);
}

TEST(DBFDropTable, DeletesEveryFileEvenWithTheMemoFileMissing)
{
    TempDir dir;
    auto t = NewTable(dfdBaseIII, dir.Path(), "d");
    t->CreateTable(dir.Path(), "d", Members({{"A", "CHAR", 4}, {"M", "MEMO"}}));
    std::filesystem::remove(dir.Path() / "d.DBT");
    t->DropTable();
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));

    // A table file of another extension is the one deleted.
    auto u = NewTable(dfdBaseIII, dir.Path(), "e.tab");
    u->CreateTable(dir.Path(), "e.tab", Members({{"A", "CHAR", 4}}));
    u->DropTable();
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(DBFRowWrites, RowsOfAnInMemoryRecordSetAreCopied)
{
    TempDir dir;
    auto t = NewTable(dfdBaseIII, dir.Path(), "c");
    t->CreateTable(dir.Path(), "c", Members({{"A", "CHAR", 6}, {"N", "NUMERIC", 4}, {"L", "LOGICAL"}}));
    dac::TMemoryData source;
    auto& data = source.Data();
    data.AddField(dac::dtString, 6);
    data.AddField(dac::dtInt32, 0);
    data.AddField(dac::dtBoolean, 0);
    int rows = 0;
    source.Open([&](dac::TData& d) {
        if (rows == 2) return false;
        auto* rec = d.AppendRecord();
        d.PutText(rec, 0, rows == 0 ? "first" : "second");
        d.SetNull(rec, 0, false);
        d.PutInt(rec, 1, 10 + rows);
        d.SetNull(rec, 1, false);
        d.PutInt(rec, 2, rows == 0 ? 1 : 0);
        d.SetNull(rec, 2, false);
        ++rows;
        return true;
    });
    t->AppendRecordsFrom(source);
    t->Close();
    auto lines = Oracle(fmt::format("dbfread {} ascii", (dir.Path() / "c.DBF").string()));
    if (lines.empty() || lines[0].rfind("count", 0) != 0) GTEST_SKIP() << "python3-dbfread is not available";
    EXPECT_EQ(lines, (std::vector<std::string>{"count 2", " |first|10|T", " |second|11|F"}));
}

} // namespace
