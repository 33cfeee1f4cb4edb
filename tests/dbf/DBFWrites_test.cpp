// Table creation, row writes and the undo journal, checked byte by byte (the checks through independent
// readers are in oracle/DBFWrites_test.cpp).
#include <cstdint>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "DBFWritesSupport.h"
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

// New files take extensions in the case of the table's whole name, as another writer on a case-sensitive file
// system looks for them: upper case only where the name, folder included, has no lower-case letter.
TEST(DBFCreateTable, NewFilesTakeExtensionsInTheCaseOfTheName)
{
    const struct {
        const char* Table;
        const char* Ext;
        const char* Expected;
    } cases[] = {
        {"/data/r4", ".DBF", "/data/r4.dbf"},     {"/data/r4.dbf", ".MDX", "/data/r4.mdx"},
        {"/data/R4.DBF", ".MDX", "/data/R4.mdx"}, {"/DATA/R4.DBF", ".DBT", "/DATA/R4.DBT"},
        {"/DATA/R4", ".dbf", "/DATA/R4.DBF"},     {"/data/a.b.DBF", ".FPT", "/data/a.b.fpt"},
    };
    for (const auto& c : cases) EXPECT_EQ(TDBFDBase::NewFileName(c.Table, c.Ext).string(), c.Expected) << c.Table;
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
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "PEOPLE.dbf"));
    EXPECT_EQ(t->GetFieldName(0), "NAME");
    for (std::string bad : {"../evil", "a/b", "..", "c:x"}) {
        auto u = NewTable(dfdBaseIII, dir.Path(), "y");
        EXPECT_THROW(u->CreateTable(dir.Path(), bad, Members({{"A", "CHAR", 1}})), Exception) << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.Path().parent_path() / "evil.dbf"));
}

TEST(DBFRowWrites, DBaseVIIRowsHandOutTheAutoincrementCounter)
{
    TempDir dir;
    auto t = NewTable(dfdBaseVII, dir.Path(), "seven");
    TTableMembers m = Members({{"ID", "AUTOINC"}, {"N", "INTEGER"}, {"D", "DOUBLE"}, {"T", "CHAR", 4}});
    m.Columns[0].AutoIncrement = true;
    t->CreateTable(dir.Path(), "seven", m);
    for (int i = 0; i < 2; ++i) {
        TVirtualValues row{Int(99), Int(-5 + i), Real(2.5 * i), AnsiText("r")};
        t->AppendRecord(row);
        EXPECT_EQ(row[0].IntValue, i + 1);
    }
    t->Close();
    auto again = Reopen(dfdBaseVII, dir.Path() / "seven.dbf");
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
    TVirtualValues row{AnsiText("one")};
    t.AppendRecord(row);
    const std::int64_t secondRecord = t.HeaderLength() + 5;
    struct Case {
        std::int64_t FailFrom;
        const char* What;
    };
    const std::string before = ReadFile(dir.Path() / "f.dbf");
    for (auto c : {Case{secondRecord + 1, "record"}, Case{secondRecord + 5, "end-of-file byte"}}) {
        for (bool inTransaction : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.What, inTransaction ? "in a transaction" : "alone"));
            t.Close();
            t.FailFrom = c.FailFrom;
            t.SetInTransaction(inTransaction);
            TVirtualValues two{AnsiText("two")};
            EXPECT_THROW(t.AppendRecord(two), Exception);
            EXPECT_EQ(t.GetRecordCount(), 1);
            EXPECT_EQ(ReadLE32(reinterpret_cast<const unsigned char*>(ReadFile(dir.Path() / "f.dbf").data()) + 4), 1u);
            // Alone the write's own session undid what it wrote; in a transaction the rollback does.
            if (inTransaction) t.RollbackTransactionData();
            EXPECT_EQ(ReadFile(dir.Path() / "f.dbf"), before);
            t.SetInTransaction(false);
        }
    }
}

// A file stream that looks, at every write of a table header, whether the file already holds every record
// that header counts, and notes each header that counts more.
class CountCheckingStream : public ForwardingStream {
public:
    CountCheckingStream(std::unique_ptr<dbf::TDBFStream> file, std::vector<std::string>& faults)
        : ForwardingStream(std::move(file)), FFaults(faults)
    {
    }

protected:
    std::size_t DoWriteAt(std::int64_t offset, const void* buffer, std::size_t count) override
    {
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        if (offset == 0 && count >= 12) {
            const std::int64_t records = ReadLE32(bytes + 4), header = ReadLE16(bytes + 8),
                               length = ReadLE16(bytes + 10);
            if (FFile->Size() < header + records * length)
                FFaults.push_back(fmt::format("a header counting {} records over a file of {} bytes", records,
                                              FFile->Size()));
        }
        return ForwardingStream::DoWriteAt(offset, buffer, count);
    }

private:
    std::vector<std::string>& FFaults;
};

class CountCheckingTable : public TDBFDBase {
public:
    using TDBFDBase::TDBFDBase;
    std::vector<std::string> Faults;

protected:
    std::unique_ptr<dbf::TDBFStream> CreateStream(const TFileMode& Mode) override
    {
        return std::make_unique<CountCheckingStream>(TDBFDBase::CreateStream(Mode), Faults);
    }
};

// An append writes its record before the header that counts it: no reader, and no writer killed between the
// two writes, finds a header counting a record the file does not hold. The writes reach the file in this
// order whenever the journal publishes between them (a statement's kept bytes pass its limit there); this
// stream takes every write at once, in the order the append makes them.
TEST(DBFRowWrites, AnAppendWritesItsRecordBeforeTheHeaderCountsIt)
{
    for (bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "in a transaction" : "alone");
        TempDir dir;
        CountCheckingTable t(dir.Path(), "f", dfdBaseIII);
        t.CreateTable(dir.Path(), "f", Members({{"A", "CHAR", 4}}));
        t.Close();
        t.SetInTransaction(inTransaction);
        for (const char* value : {"one", "two", "six"}) {
            TVirtualValues row{AnsiText(value)};
            t.AppendRecord(row);
        }
        if (inTransaction) t.ClearTransactionData();
        t.SetInTransaction(false);
        EXPECT_EQ(t.Faults, std::vector<std::string>{});
        const std::string bytes = ReadFile(dir.Path() / "f.dbf");
        EXPECT_EQ(ReadLE32(reinterpret_cast<const unsigned char*>(bytes.data()) + 4), 3u);
        EXPECT_EQ(bytes.substr(bytes.size() - 6), " six \x1A");
    }
}

// A header counting more records than the file holds made an append write where the count said (a count of 100
// over two records left 98 blank phantom rows before the new one) and a pack copy one blank record more. Writers
// now take the end readers take: the records before the end-of-file byte; a count the file cannot hold
// otherwise refuses the table as damaged, naming the file, and changes nothing.
TEST(DBFRowWrites, WritersTakeTheRecordsEndReadersTake)
{
    const struct Case {
        const char* Name;
        long Count;
        bool EofByte;
        std::string After;    // bytes behind the two records
        std::string Read;     // the records a reader finds
        std::string Appended; // the records after appending "ccc", then the header count; empty: refused
        std::string Packed;   // the records after a pack (record "aaa" marked deleted)
    } cases[] = {
        {"a count of 100 over two records", 100, true, "", " aaa bbb", " aaa bbb ccc\x1A|3", " bbb\x1A|1"},
        {"a count of 3 over two records", 3, true, "", " aaa bbb", " aaa bbb ccc\x1A|3", " bbb\x1A|1"},
        {"a record the count leaves out", 1, true, "", " aaa", " aaa ccc\x1A|2", "\x1A|0"},
        {"a count of 5, the file ends behind two records", 5, false, "", "", "", ""},
        {"a count of 5, part of a third record", 5, false, " cc", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TableDefinition definition;
        definition.Fields = {{"N", 'C', 3}};
        definition.Records = {"aaa", "bbb"};
        definition.RecordCount = c.Count;
        definition.EofByte = c.EofByte;
        TempDir dir;
        const std::string file = TableBytes(definition) + c.After;
        const auto path = dir.Write("t.dbf", file);
        const int headerLength = 32 + 32 + 1;
        const std::string damage = fmt::format("Damaged table: the header counts {} records, the file holds 2 ({}).",
                                               c.Count, path.string());

        auto reader = Reopen(dfdBaseIII, path);
        std::string read;
        for (reader->First(); !reader->Eof() && !c.Read.empty() && reader->ReadRecord(); reader->Next())
            read += std::string(reader->GetRecordBuffer().begin(), reader->GetRecordBuffer().end());
        EXPECT_EQ(read, c.Read);
        reader.reset();

        auto writer = Reopen(dfdBaseIII, path);
        TVirtualValues row{AnsiText("ccc")};
        if (c.Appended.empty()) {
            EXPECT_EQ(ErrorOf([&] { writer->AppendRecord(row); }), damage);
            EXPECT_EQ(ErrorOf([&] { writer->Pack(false, true); }), damage);
            writer.reset();
            EXPECT_EQ(ReadFile(path), file);
            EXPECT_FALSE(std::filesystem::exists(dir.Path() / "t.dbf-journal"));
            continue;
        }
        writer->AppendRecord(row);
        writer.reset();
        std::string bytes = ReadFile(path);
        EXPECT_EQ(Records(bytes, headerLength) + "|" +
                      std::to_string(ReadLE32(reinterpret_cast<const unsigned char*>(bytes.data()) + 4)),
                  c.Appended);

        dir.Write("t.dbf", file);
        auto packer = Reopen(dfdBaseIII, path);
        packer->SetRecNo(0);
        packer->SetDeleted(true);
        packer->Pack(false, true);
        packer.reset();
        bytes = ReadFile(path);
        EXPECT_EQ(Records(bytes, headerLength) + "|" +
                      std::to_string(ReadLE32(reinterpret_cast<const unsigned char*>(bytes.data()) + 4)),
                  c.Packed);
    }
}

// Record numbers are 32-bit: a count of 0xFFFFFFFF over a file that holds that many records (a sparse file of
// 43 GB) wrapped to 0 when a record was appended (a signed overflow), and a table of INT32_MAX records has no
// number for another. Both are refused, naming the file, and change nothing.
TEST(DBFRowWrites, CountsBeyondTheRecordNumbersAreRefused)
{
    const struct Case {
        const char* Name;
        std::uint32_t Count;
        const char* Error;
    } cases[] = {
        {"a count of 0xFFFFFFFF", 0xFFFFFFFFu,
         "Damaged table: the header counts 4294967295 records, more than a "
         "table can hold ({})."},
        {"a count of INT32_MAX", 0x7FFFFFFFu,
         "The table holds 2147483647 records, the most a table can hold; no "
         "record can be added ({})."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TableDefinition definition;
        definition.Fields = {{"N", 'C', 9}};
        definition.RecordCount = long(c.Count);
        definition.EofByte = false;
        TempDir dir;
        const auto path = dir.Write("big.dbf", TableBytes(definition));
        const std::uintmax_t size = 32 + 32 + 1 + std::uintmax_t(c.Count) * 10 + 1;
        std::filesystem::resize_file(path, size);
        {
            std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(std::streamoff(size - 1));
            out.put('\x1A');
        }
        const auto headOf = [&] {
            std::string bytes(200, '\0');
            std::ifstream(path, std::ios::binary).read(bytes.data(), std::streamsize(bytes.size()));
            return bytes;
        };
        const std::string head = headOf();
        auto t = Reopen(dfdBaseIII, path);
        // Readers read the last record a number reaches.
        t->SetRecNo(INT32_MAX - 1);
        EXPECT_TRUE(t->ReadRecord());
        TVirtualValues row{AnsiText("new")};
        EXPECT_EQ(ErrorOf([&] { t->AppendRecord(row); }), fmt::format(fmt::runtime(c.Error), path.string()));
        t.reset();
        EXPECT_EQ(std::filesystem::file_size(path), size);
        EXPECT_EQ(headOf(), head);
    }
}

// A rollback once left appended records behind, marked deleted; it now puts the files back as they were.
TEST(DBFRowWrites, RollbackPutsTableAndMemoBackByteForByte)
{
    TempDir dir;
    auto t = NewTable(dfdBaseIII, dir.Path(), "j");
    t->CreateTable(dir.Path(), "j", Members({{"A", "CHAR", 4}, {"N", "NUMERIC", 3}, {"M", "MEMO"}}));
    TVirtualValues base{AnsiText("keep"), Int(1), AnsiText("first memo")};
    t->AppendRecord(base);
    TVirtualValues gone{AnsiText("gone"), Int(2), Null()};
    t->AppendRecord(gone);
    t->SetRecNo(1);
    t->SetDeleted(true);
    const std::string table = ReadFile(dir.Path() / "j.dbf"), memo = ReadFile(dir.Path() / "j.dbt");

    t->SetInTransaction(true);
    for (int i = 0; i < 3; ++i) {
        TVirtualValues row{AnsiText(fmt::format("n{}", i)), Int(i), AnsiText(std::string(600, char('a' + i)))};
        t->AppendRecord(row);
    }
    t->SetRecNo(0);
    TVirtualValues changed{AnsiText("chg"), Int(9), AnsiText("another memo")};
    t->UpdateRecord(changed);
    t->SetRecNo(0);
    TVirtualValues twice{AnsiText("chg2"), Int(8), AnsiText("a third memo")};
    t->UpdateRecord(twice);
    t->SetRecNo(1);
    t->SetDeleted(false); // recall a record deleted before the transaction
    t->SetRecNo(0);
    t->SetDeleted(true);
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "j.dbf-journal"));
    t->RollbackTransactionData();
    t->SetInTransaction(false);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "j.dbf-journal"));
    EXPECT_EQ(ReadFile(dir.Path() / "j.dbf"), table);
    EXPECT_EQ(ReadFile(dir.Path() / "j.dbt"), memo);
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
    TVirtualValues row{AnsiText("x"), Real(1.5), AnsiText("memo")};
    t->AppendRecord(row);
    const auto memoSize = std::filesystem::file_size(dir.Path() / "u.dbt");
    t->SetRecNo(0);
    TVirtualValues same{AnsiText("x"), Real(1.5), AnsiText("memo")};
    t->UpdateRecord(same);
    for (const auto& v : same) EXPECT_EQ(v.ChangeKind, ckNone);
    // An unchanged memo is not stored again.
    EXPECT_EQ(std::filesystem::file_size(dir.Path() / "u.dbt"), memoSize);
}

TEST(DBFDropTable, DeletesEveryFileEvenWithTheMemoFileMissing)
{
    TempDir dir;
    auto t = NewTable(dfdBaseIII, dir.Path(), "d");
    t->CreateTable(dir.Path(), "d", Members({{"A", "CHAR", 4}, {"M", "MEMO"}}));
    std::filesystem::remove(dir.Path() / "d.dbt");
    t->DropTable();
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));

    // A table file of another extension is the one deleted.
    auto u = NewTable(dfdBaseIII, dir.Path(), "e.tab");
    u->CreateTable(dir.Path(), "e.tab", Members({{"A", "CHAR", 4}}));
    u->DropTable();
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

} // namespace
