// Adding, dropping and altering a column, the result read by python3-dbfread (or compared with another writer's
// dump of its table, structure by GDAL's ogrinfo); index tags created and dropped on an existing table, walked by
// Perl XBase's index_dump.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ReaderProcess.h"
#include "tests/dbf/DBFFoxProSupport.h"
#include "tests/dbf/DBFTestSupport.h"

namespace {

using namespace dbftest;

// A dialect with a production index: the index file a table N gets, and how index_dump walks its tags.
struct IndexedDialect {
    const char* Name;
    TDBFFormat Format;
    const char* Index;
    const char* Dump;
};
constexpr IndexedDialect kDBaseIV{"dBase IV", dfdBaseV, "N.mdx", "index_dump {} {}"};
constexpr IndexedDialect kFoxPro2{"FoxPro 2", dfFoxPro2, "N.cdx", "index_dump -type=char {} {}"};
constexpr IndexedDialect kVisualFoxPro{"Visual FoxPro", dfVisualFoxPro, "N.cdx", "index_dump -type=char {} {}"};

TEST(DBFAddColumn, NewFieldGoesBehindEveryRecordWithItsFiller)
{
    TempDir dir;
    TableDefinition definition;
    definition.Version = 0xF5;
    definition.Fields = {{"A", 'C', 3}, {"N", 'N', 4}};
    definition.Records = {" abc  12", "*xyz   7"};
    auto path = dir.Write("fox.dbf", TableBytes(definition));
    auto table = OpenForWriting(dfFoxPro2, path);
    table->AddColumn(OneColumn("NEWC", "CHAR", 5));
    EXPECT_TRUE(table->IsOpen());
    EXPECT_EQ(table->GetFieldCount(), 3);
    EXPECT_EQ(table->GetFieldName(2), "NEWC");
    table->Close();
    const std::string bytes = ReadFile(path);
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_EQ(ReadLE16(b + 8), 32 * 3 + 297);
    EXPECT_EQ(ReadLE16(b + 10), 13);
    EXPECT_EQ(ReadLE32(b + 4), 2u);
    EXPECT_EQ(Records(bytes, 393), " abc  12     *xyz   7     \x1A");
    auto lines = RunOracle("dbfread " + path.string() + " ascii");
    EXPECT_EQ(lines, (std::vector<std::string>{" |abc|12|", "D|xyz|7|"}));
}

TEST(DBFDropColumn, FieldLeavesEveryRecordAndTheMemoFileGoesWithTheLastMemo)
{
    TempDir dir;
    TableDefinition definition;
    definition.Version = 0x83;
    definition.Fields = {{"A", 'C', 2}, {"M", 'M', 10}, {"B", 'C', 3}};
    definition.Records = {" ab         1xyz", "*cd          uvw"};
    auto path = dir.Write("d.dbf", TableBytes(definition));
    std::string dbt(1024, '\0');
    dbt[0] = 2;
    dbt.replace(512, 5, "memo\x1A");
    dir.Write("d.dbt", dbt);
    auto table = OpenForWriting(dfdBaseIII, path);
    ASSERT_TRUE(table->GetMemoFile());
    table->DropColumn(OneColumn("m"));
    EXPECT_EQ(table->GetFieldCount(), 2);
    EXPECT_EQ(table->RecordLength(), 6);
    EXPECT_FALSE(table->GetMemoFile());
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "d.dbt"));
    table->First();
    ASSERT_TRUE(table->ReadRecord());
    EXPECT_EQ(table->GetFieldText(1), "xyz"); // the table object knows its new fields
    table->Close();
    const std::string bytes = ReadFile(path);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x03);
    EXPECT_EQ(ReadLE16(reinterpret_cast<const unsigned char*>(bytes.data()) + 8), 32 + 64 + 1);
    EXPECT_EQ(Records(bytes, 97), " abxyz*cduvw\x1A");
    auto lines = RunOracle("dbfread " + path.string() + " ascii");
    EXPECT_EQ(lines, (std::vector<std::string>{" |ab|xyz", "D|cd|uvw"}));
}

// The field names of a table as GDAL's ogrinfo lists them, the null flags left out.
std::vector<std::string> OgrFieldNames(const std::filesystem::path& table)
{
    std::vector<std::string> names;
    for (const std::string& line : testsupport::ReaderLines("ogrinfo -ro -so -al " + table.string())) {
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos || line.find(" (") == std::string::npos || line.back() != ')') continue;
        const std::string name = line.substr(0, colon);
        if (name.find(' ') == std::string::npos && name != "_NullFlags") names.push_back(name);
    }
    return names;
}

// Another writer's Visual FoxPro table with nullable fields of most types, a varchar and a varbinary (null and
// length bits), an index and a memo file: a field dropped before, between or after the fields with bits leaves
// every other field with the values its writer dumped, NULLs and varying lengths included.
TEST(DBFDropColumn, VisualFoxProTableOfAnotherWriterKeepsItsNulls)
{
    if (!HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures();
    const std::string base = SharedFixtures() + "/harbour/vfp";
    const std::vector<std::string> fields = {"ID",    "NAME",  "CNULL", "VC",    "VB",    "AMOUNT", "BNULL", "PRICE",
                                             "STAMP", "TNULL", "DNULL", "NNULL", "INULL", "LNULL",  "NOTES", "MNULL"};
    // NAME (before every field with bits; its tag NAMEU goes), CNULL (the first null bit), VC (a length and a
    // null bit), AMOUNT (between, no bits; its tag goes), LNULL, MNULL (the last null bit).
    for (const char* drop : {"NAME", "CNULL", "VC", "AMOUNT", "LNULL", "MNULL"}) {
        SCOPED_TRACE(drop);
        TempDir dir;
        for (const char* ext : {".dbf", ".cdx", ".fpt"})
            std::filesystem::copy_file(base + ext, dir.Path() / (std::string("vfp") + ext));
        const auto path = dir.Path() / "vfp.dbf";
        {
            auto table = TDBFDBase::CreateForFormat(dfVisualFoxPro, dir.Path(), "vfp.dbf", dfVisualFoxPro);
            dbf::TDBFOptions options = table->Options();
            options.CodePage = dpWesternEuropeanDOS;
            options.ConnectMode = cmExclusive;
            table->SetOptions(options);
            table->Open();
            table->OpenFile(false, false);
            table->DropColumn(OneColumn(drop));
        }
        auto table = OpenFox(path, dfVisualFoxPro, dpWesternEuropeanDOS);
        // MNULL's writer leaves its null bit set over real memo references: it is compared as a bit.
        ExpectSameLines(DumpFox(*table, {"MNULL"}),
                        RunFoxOracle(fmt::format("jsonl {}.jsonl --skip MNULL --skip {}", base, drop)), drop);
        const int mnull = table->FindField("MNULL");
        if (mnull >= 0) {
            for (table->First(); !table->Eof() && table->ReadRecord(); table->Next())
                EXPECT_TRUE(dynamic_cast<TDBFVisualFoxPro&>(*table).IsNullBitSet(mnull)) << table->GetRecNo();
        }
        table->Close();
        std::vector<std::string> kept = fields;
        kept.erase(std::find(kept.begin(), kept.end(), drop));
        EXPECT_EQ(OgrFieldNames(path), kept);
        EXPECT_EQ(LeftWorkFiles(dir.Path()), "");
    }
}

// N: NAME CHAR(8), QTY NUMERIC(4); rows of names out of order, the second one deleted.
std::unique_ptr<TDBFDBase> NamesTable(TDBFFormat format, const std::filesystem::path& dir)
{
    TTableMembers m;
    TColumnInfo name, qty;
    name.Name = "NAME";
    name.DataType = "CHAR";
    name.Length = 8;
    qty.Name = "QTY";
    qty.DataType = "NUMERIC";
    qty.Length = 4;
    m.Columns = {name, qty};
    auto t = TDBFDBase::CreateForFormat(format, dir, "N", format);
    t->CreateTable(dir, "N", m);
    const char* names[] = {"pear", "apple", "fig", "kiwi", "banana"};
    for (int i = 0; i < 5; ++i) {
        TVirtualValues row{Text(names[i]), Int(i + 1)};
        t->AppendRecord(row);
    }
    t->SetRecNo(1);
    t->SetDeleted(true);
    t->Close();
    return OpenForWriting(format, dir / "N.dbf");
}

TTableMembers TagOn(const std::string& field, int fieldNo, const std::string& tag)
{
    TTableMembers m = OneColumn(field);
    TConstraintInfo c;
    c.Kind = ckUnique;
    c.Name = tag;
    c.Columns.push_back({fieldNo, false});
    m.Constraints.push_back(c);
    return m;
}

// The entries of tag Tag as Perl XBase's index_dump walks them, "key@record number" (Dump: the command with
// {} for the index file and the tag).
std::vector<std::string> DumpedTag(const std::string& Dump, const std::filesystem::path& Index, const std::string& Tag)
{
    std::vector<std::string> entries;
    for (std::string line : testsupport::ReaderLines(fmt::format(fmt::runtime(Dump), Index.string(), Tag))) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        const auto space = line.find_last_of(' ');
        std::string key = space == std::string::npos ? std::string() : line.substr(0, space);
        key.erase(key.find_last_not_of(' ') + 1);
        // A Visual FoxPro key of a field that may be null starts with the marker of a value.
        if (!key.empty() && key[0] == '\x80') key.erase(0, 1);
        entries.push_back(key + "@" + line.substr(space + 1));
    }
    return entries;
}

// A column added with tags: the tags land in a new index file (or are added to the existing one) holding the
// keys of every record, deleted ones too; the other tags keep walking their records. Visual FoxPro's new
// column goes in before its null flags. A unique tag on the new column of a table of several records is
// refused.
TEST(DBFAddColumn, TagsOfTheDefinitionHoldTheKeysOfEveryRecord)
{
    for (const IndexedDialect& c : {kDBaseIV, kFoxPro2, kVisualFoxPro})
        for (bool existing : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {} index", c.Name, existing ? "existing" : "no"));
            TempDir dir;
            auto t = NamesTable(c.Format, dir.Path());
            if (existing) t->CreateIndex(TagOn("NAME", 0, "byName"));
            const int count = t->GetFieldCount();
            // A tag on the new field (numbered as the field count) and, without an index, one on NAME.
            TTableMembers m = TagOn("code", count, "byCode");
            m.Columns[0].DataType = "CHAR";
            m.Columns[0].Length = 6;
            if (!existing) m.Constraints.push_back(TagOn("NAME", 0, "byName").Constraints[0]);
            const auto before = FolderFiles(dir.Path());
            // A tag that exists already, or a constraint on no field: nothing changes.
            TTableMembers wrong = m;
            wrong.Constraints[0].Name = "BYNAME";
            if (!existing) wrong.Constraints[0].Columns[0].ColumnIndex = 99;
            try {
                t->AddColumn(wrong);
                ADD_FAILURE() << "no error";
            } catch (const Exception& e) {
                EXPECT_STREQ(e.what(), existing ? "Index BYNAME already exists"
                                                : "Constraint BYNAME names no column of the table");
            }
            EXPECT_EQ(FileDifferences(before, FolderFiles(dir.Path())), "");
            // A unique tag on the new field: its five records would all get the blank key, which the tag would
            // keep once. Refused, nothing changed.
            EXPECT_EQ(dbftest::ErrorOf([&] { t->AddColumn(m); }),
                      "Column \"code\" cannot be UNIQUE or PRIMARY KEY: the table's 5 records would all get the same "
                      "key");
            EXPECT_EQ(FileDifferences(before, FolderFiles(dir.Path())), "");
            m.Constraints[0].Kind = ckIndex;
            t->AddColumn(m);
            ASSERT_TRUE(t->GetIndexFile());
            EXPECT_EQ(t->FindField("CODE"), 2);
            t->Close();
            EXPECT_EQ(ReadFile(dir.Path() / "N.dbf")[28] & 0x01, 0x01);
            const auto index = dir.Path() / c.Index;
            EXPECT_EQ(DumpedTag(c.Dump, index, "BYNAME"),
                      (std::vector<std::string>{"apple@2", "banana@5", "fig@3", "kiwi@4", "pear@1"}));
            // Every record holds the same blank code, in the tag in record order.
            EXPECT_EQ(DumpedTag(c.Dump, index, "BYCODE"), (std::vector<std::string>{"@1", "@2", "@3", "@4", "@5"}));
            std::vector<std::string> rows = {" |pear|1|", "D|apple|2|", " |fig|3|", " |kiwi|4|", " |banana|5|"};
            if (c.Format == dfVisualFoxPro)
                for (auto& row : rows) row += "|b'\\\\x00'";
            EXPECT_EQ(RunOracle("dbfread " + (dir.Path() / "N.dbf").string() + " ascii"), rows);
            EXPECT_EQ(LeftWorkFiles(dir.Path()), "");
        }
}

// Dialects without a production index add or alter the column and add no tag.
TEST(DBFColumnChanges, DialectsWithoutAProductionIndexAddNoTag)
{
    for (TDBFFormat format : {dfdBaseIII, dfClipper, dfHiPerSix})
        for (bool alter : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}", int(format), alter ? "alter" : "add"));
            TempDir dir;
            auto t = NamesTable(format, dir.Path());
            TTableMembers m = alter ? TagOn("NAME", 0, "NAMEU") : TagOn("CODE", 2, "BYCODE");
            m.Columns[0].DataType = "CHAR";
            m.Columns[0].Length = alter ? 10 : 6;
            if (alter)
                t->AlterColumn(m);
            else
                t->AddColumn(m);
            EXPECT_FALSE(t->GetIndexFile());
            EXPECT_EQ(t->GetFieldCount(), alter ? 2 : 3);
            t->Close();
            EXPECT_EQ(ReadFile(dir.Path() / "N.dbf")[28] & 0x01, 0);
            EXPECT_EQ(FolderFiles(dir.Path()).size(), 1u);
            EXPECT_EQ(RunOracle("dbfread " + (dir.Path() / "N.dbf").string() + " ascii").size(), 5u);
        }
}

// CREATE INDEX on an existing table built the tag's keys over every record into a file an independent reader
// walks in key order; DROP INDEX of the last tag takes the file and the header's flag with it.
TEST(DBFCreateIndex, TagOverEveryRecordThatAnIndependentReaderWalks)
{
    for (const IndexedDialect& c : {kDBaseIV, kFoxPro2}) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        auto t = NamesTable(c.Format, dir.Path());
        t->CreateIndex(TagOn("name", 0, "byName"));
        ASSERT_TRUE(t->GetIndexFile());
        EXPECT_EQ(t->GetIndexFile()->GetTagName(0), "BYNAME");
        EXPECT_EQ(dbftest::ErrorOf([&] { t->CreateIndex(TagOn("NAME", 0, "BYNAME")); }), "Index BYNAME already exists");
        t->Close();
        const std::string table = ReadFile(dir.Path() / "N.dbf");
        EXPECT_EQ(table[28] & 0x01, 0x01);
        const auto theirs = DumpedTag(c.Dump, dir.Path() / c.Index, "BYNAME");
        // Deleted records keep their keys, as their writers keep them.
        EXPECT_EQ(theirs, (std::vector<std::string>{"apple@2", "banana@5", "fig@3", "kiwi@4", "pear@1"}));

        t = OpenForWriting(c.Format, dir.Path() / "N.dbf");
        EXPECT_EQ(dbftest::ErrorOf([&] { t->DropIndex(TagOn("NAME", 0, "NOSUCH")); }), "Index NOSUCH not found");
        t->DropIndex(TagOn("NAME", 0, "BYNAME"));
        EXPECT_FALSE(t->GetIndexFile());
        t->Close();
        EXPECT_FALSE(std::filesystem::exists(dir.Path() / c.Index));
        EXPECT_EQ(ReadFile(dir.Path() / "N.dbf")[28] & 0x01, 0);
        EXPECT_EQ(LeftWorkFiles(dir.Path()), "");
        EXPECT_EQ(RunOracle("dbfread " + (dir.Path() / "N.dbf").string() + " ascii").size(), 5u);
    }
}

TEST(DBFCreateIndex, DialectsWithoutAProductionIndexRefuseAndKeepTheirFiles)
{
    for (TDBFFormat format : {dfdBaseIII, dfClipper, dfHiPerSix}) {
        SCOPED_TRACE(int(format));
        TempDir dir;
        auto t = NamesTable(format, dir.Path());
        const auto before = FolderFiles(dir.Path());
        EXPECT_EQ(dbftest::ErrorOf([&] { t->CreateIndex(TagOn("NAME", 0, "BYNAME")); }),
                  "CREAETE INDEX is not supported");
        t->Close();
        EXPECT_EQ(FileDifferences(before, FolderFiles(dir.Path())), "");
    }
}

// ALTER COLUMN in each dialect: the records keep their count, deletion marks and other fields; the altered
// field holds each old value converted by its new definition; python3-dbfread reads the result.
TEST(DBFAlterColumn, ValuesTravelIntoTheNewDefinitionInEveryDialect)
{
    struct Case {
        const char* Name;
        TDBFFormat Format;
    } cases[] = {{"dBase III", dfdBaseIII},
                 {"Clipper", dfClipper},
                 {"dBase IV", dfdBaseV},
                 {"FoxPro 2", dfFoxPro2},
                 {"Visual FoxPro", dfVisualFoxPro}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A Visual FoxPro table carries its null flags, read as bytes.
        const auto withFlags = [&](std::vector<std::string> lines) {
            if (c.Format == dfVisualFoxPro)
                for (auto& line : lines) line += "|b'\\\\x00'";
            return lines;
        };
        const auto rows = withFlags({" |pear|1", "D|apple|2", " |fig|3", " |kiwi|4", " |banana|5"});
        TempDir dir;
        auto t = NamesTable(c.Format, dir.Path());
        const auto path = dir.Path() / "N.dbf";
        // Wider text, then a wider number with decimals: every value stays.
        t->AlterColumn(OneColumn("name", "CHAR", 12));
        t->AlterColumn(OneColumn("QTY", "NUMERIC", 9));
        EXPECT_EQ(t->GetFieldLength(0), 12);
        EXPECT_EQ(t->GetFieldLength(1), 9);
        t->Close();
        EXPECT_EQ(RunOracle("dbfread " + path.string() + " ascii"), rows);
        // A narrower text keeps what fits.
        t = OpenForWriting(c.Format, path);
        t->AlterColumn(OneColumn("NAME", "CHAR", 4));
        t->Close();
        EXPECT_EQ(RunOracle("dbfread " + path.string() + " ascii"),
                  withFlags({" |pear|1", "D|appl|2", " |fig|3", " |kiwi|4", " |bana|5"}));
        EXPECT_EQ(LeftWorkFiles(dir.Path()), "");
        // An unknown field changes nothing.
        const auto before = FolderFiles(dir.Path());
        t = OpenForWriting(c.Format, path);
        EXPECT_EQ(dbftest::ErrorOf([&] { t->AlterColumn(OneColumn("NOSUCH", "CHAR", 4)); }), "Field NOSUCH not found");
        t->Close();
        EXPECT_EQ(FileDifferences(before, FolderFiles(dir.Path())), "");
    }
}

// A text column becomes a memo column in a table without a memo file: the memo file is created with the
// table and holds every text, as an independent reader finds.
TEST(DBFAlterColumn, TextBecomesMemoInATableWithoutAMemoFile)
{
    struct Case {
        const char* Name;
        TDBFFormat Format;
        const char* Memo;
    } cases[] = {{"dBase III", dfdBaseIII, "N.dbt"},
                 {"FoxPro 2", dfFoxPro2, "N.fpt"},
                 {"Visual FoxPro", dfVisualFoxPro, "N.fpt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        auto t = NamesTable(c.Format, dir.Path());
        t->AlterColumn(OneColumn("NAME", "MEMO"));
        EXPECT_TRUE(t->GetMemoFile());
        t->Close();
        EXPECT_TRUE(std::filesystem::exists(dir.Path() / c.Memo));
        const auto lines = testsupport::ReaderLines(
            "/usr/bin/python3 -c \"import sys, dbfread; [print(r['NAME'], r['QTY']) for r in dbfread.DBF(sys.argv[1], "
            "load=True, encoding='ascii')]\" " +
            (dir.Path() / "N.dbf").string());
        EXPECT_EQ(lines, (std::vector<std::string>{"pear 1", "fig 3", "kiwi 4", "banana 5"}));
        EXPECT_EQ(LeftWorkFiles(dir.Path()), "");
    }
}

// With a production index: the keys are built again over the new records. A tag whose key reads the altered
// field takes the key type and length a new tag gets over its expression on the new definition (the field's
// own tag, and UPPER(NAME)+STR(QTY,4) whose key grows with NAME), keeping its place and unique mark; ALTER
// COLUMN once refused such a field ("Field NAME is in the key of index tag BYNAME"). Where the expression no
// longer evaluates (UPPER() of a number) the change is refused, naming the tag, and no file changes.
TEST(DBFAlterColumn, TagsReadingTheFieldTakeItsNewKeyForm)
{
    for (const IndexedDialect& c : {kDBaseIV, kFoxPro2, kVisualFoxPro}) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        auto t = NamesTable(c.Format, dir.Path());
        t->CreateIndex(TagOn("NAME", 0, "BYNAME"));
        // A tag over an expression, as other writers make them (its first key form is the field's).
        t->GetIndexFile()->AddTag(0, "NAMEQ", "UPPER(NAME)+STR(QTY,4)");
        t->Close();
        t = OpenForWriting(c.Format, dir.Path() / "N.dbf");
        t->Reindex();
        const int nullMarker = c.Format == dfVisualFoxPro ? 1 : 0;

        t->AlterColumn(OneColumn("name", "CHAR", 10));
        TDBFIndexFile* index = t->GetIndexFile();
        ASSERT_TRUE(index);
        ASSERT_EQ(index->GetTagCount(), 2);
        EXPECT_EQ(index->GetTagName(0), "BYNAME");
        EXPECT_TRUE(index->IsUnique(0));
        EXPECT_EQ(index->GetKeyLength(0), 10 + nullMarker);
        EXPECT_EQ(index->GetKeyLength(1), 14);
        // The field behind the key changes the key of NAMEQ only by its values.
        t->AlterColumn(OneColumn("QTY", "NUMERIC", 12));
        const auto files = FolderFiles(dir.Path());
        EXPECT_EQ(dbftest::ErrorOf([&] {
                      t->AlterColumn(OneColumn("NAME", "NUMERIC", 5));
                  }).rfind("Index NAMEQ cannot be kept over the new definition of field NAME (", 0),
                  0u);
        t->Close();
        EXPECT_EQ(FileDifferences(files, FolderFiles(dir.Path())), "");

        const auto theirs = DumpedTag(c.Dump, dir.Path() / c.Index, "BYNAME");
        EXPECT_EQ(theirs, (std::vector<std::string>{"apple@2", "banana@5", "fig@3", "kiwi@4", "pear@1"}));
        EXPECT_EQ(DumpedTag(c.Dump, dir.Path() / c.Index, "NAMEQ"),
                  (std::vector<std::string>{"APPLE        2@2", "BANANA       5@5", "FIG          3@3",
                                            "KIWI         4@4", "PEAR         1@1"}));
        EXPECT_EQ(RunOracle("dbfread " + (dir.Path() / "N.dbf").string() + " ascii").size(), 5u);
        EXPECT_EQ(LeftWorkFiles(dir.Path()), "");
    }
}

// ALTER COLUMN with a UNIQUE constraint: the tag goes into the table's index, or into a new index file the
// header then flags, holding the key of every record; a tag of the name already there is refused, changing
// nothing. It once failed outright ("Adding index tags with a column is not supported yet"). (Dialects
// without a production index: DialectsWithoutAProductionIndexAddNoTag.)
TEST(DBFAlterColumn, TagsOfTheDefinitionHoldTheKeysOfEveryRecord)
{
    for (const IndexedDialect& c : {kDBaseIV, kFoxPro2, kVisualFoxPro})
        for (bool existing : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {} index", c.Name, existing ? "existing" : "no"));
            TempDir dir;
            auto t = NamesTable(c.Format, dir.Path());
            if (existing) t->CreateIndex(TagOn("NAME", 0, "byName"));
            TTableMembers m = TagOn("name", 0, existing ? "byName" : "nameU");
            m.Columns[0].DataType = "CHAR";
            m.Columns[0].Length = 10;
            if (existing) {
                const auto files = FolderFiles(dir.Path());
                EXPECT_EQ(dbftest::ErrorOf([&] { t->AlterColumn(m); }), "Index BYNAME already exists");
                EXPECT_EQ(FileDifferences(files, FolderFiles(dir.Path())), "");
                m.Constraints[0].Name = "nameU";
            }
            t->AlterColumn(m);
            ASSERT_TRUE(t->GetIndexFile());
            const int tag = t->GetIndexFile()->FindTag("NAMEU");
            ASSERT_GE(tag, 0);
            EXPECT_TRUE(t->GetIndexFile()->IsUnique(tag));
            EXPECT_EQ(t->GetFieldLength(0), 10);
            t->Close();
            EXPECT_EQ(ReadFile(dir.Path() / "N.dbf")[28] & 0x01, 0x01);
            const std::vector<std::string> walk{"apple@2", "banana@5", "fig@3", "kiwi@4", "pear@1"};
            EXPECT_EQ(DumpedTag(c.Dump, dir.Path() / c.Index, "NAMEU"), walk);
            if (existing) {
                EXPECT_EQ(DumpedTag(c.Dump, dir.Path() / c.Index, "BYNAME"), walk);
            }
            EXPECT_EQ(RunOracle("dbfread " + (dir.Path() / "N.dbf").string() + " ascii").size(), 5u);
            EXPECT_EQ(LeftWorkFiles(dir.Path()), "");
        }
}

} // namespace
