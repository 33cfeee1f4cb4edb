/*
 * Tests the TDBFDatabase catalogue of a connected folder: which directory entries the scan takes
 * as tables, how any spelling of a name in SQL finds or adds an entry, and how entries are opened
 * on first use and can be forgotten. It also checks that a name never reaches a file outside the
 * folder. SmallTable builds dBase tables byte by byte. The fixture registers the provider in
 * SetUp, and a test must call Open, or OpenFolder on another folder, before Catalogue, Drv, Column
 * or ErrorOf, since these all dereference Connection. Other tests cover links and FIFOs, broken
 * tables, disconnect and reconnect, quoting of odd folder and file names, and options taken at
 * first open.
 */
#include "dbfprovider/DBFDatabase.h"

#include "DBFCatalogueTestSupport.h"
#include "dbfprovider/DBFConnection.h"
#include "dbfprovider/DBFProvider.h"
#include "platform/dac/DAComponents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "BoundedRun.h"

using dbfprovidertest::TempFolder;
using namespace dbfprovider;

namespace {

// A minimal dBase III table: one character field NOME C(10) and the given rows.
std::string SmallTable(const std::vector<std::string>& rows, char version = 0x03)
{
    // The 32-byte file header starts zero-filled, and only the bytes the reader needs are set.
    std::string out(32, '\0');
    // The version byte is 0x03 by default. Tests pass 0x30 for a Visual FoxPro table and 0x01 for
    // one no dialect accepts.
    out[0] = version;
    out[1] = 124;
    out[2] = 1;
    out[3] = 1;
    // Only the low byte of the record count is written, so a table built here holds at most 255
    // rows.
    out[4] = char(rows.size());
    out[8] = 65;  // header: 32 + 32 + 1
    out[10] = 11; // record: flag + 10
    // The single field descriptor has its name at offset 0, its type at offset 11 and its length
    // at offset 16.
    std::string field(32, '\0');
    field.replace(0, 4, "NOME");
    field[11] = 'C';
    field[16] = 10;
    out += field;
    // The '\r' ends the field descriptors; it is the final byte counted in the header length of
    // 65.
    out += '\r';
    for (auto r : rows) {
        // Each row is padded or cut to the field's 10 bytes and preceded by a blank deletion flag,
        // which gives the 11-byte record.
        r.resize(10, ' ');
        out += " " + r;
    }
    // 0x1A marks the end of the file after the last record.
    out += '\x1A';
    return out;
}

class DBFDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterDBFProvider(); }

    // The static_cast relies on the DBF provider's driver connection being a TDBFConnection.
    TDBFConnection& Drv() { return static_cast<TDBFConnection&>(Connection->GetDrvConnection()); }
    // The result of DBFDatabaseOf is dereferenced without a check, so this is only valid while
    // connected.
    TDBFDatabase& Catalogue() { return *DBFDatabaseOf(&Drv()); }
    void Open() { Connection = dbfprovidertest::OpenFolder(Folder.Str()); }

    // The values of one field over every row of a statement.
    std::vector<std::string> Column(const std::string& sql, const std::string& field)
    {
        TDAQuery q;
        q.SetConnection(Connection.get());
        q.SQL().SetText(sql);
        q.Open();
        std::vector<std::string> values;
        for (; !q.Eof(); q.Next()) values.push_back(q.FieldByName(field).AsString());
        return values;
    }
    // The message of the error a statement gives, "" when it runs.
    std::string ErrorOf(const std::string& sql)
    {
        // Only Open is attempted; the what() of any std::exception it throws becomes the result.
        TDAQuery q;
        q.SetConnection(Connection.get());
        q.SQL().SetText(sql);
        try {
            q.Open();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    TempFolder Folder;
    std::unique_ptr<TDAConnection> Connection;
};

TEST_F(DBFDatabaseTest, ScanCataloguesDbfFilesOfAnyCaseAndNothingElse)
{
    // Of these, only names ending in ".dbf" in any letter case with a non-empty stem are tables.
    // ".dbf", "tdbf", "y.dbf.bak", "readme.txt" and the directory "dir.dbf" are all skipped.
    for (const char* name : {"Latex.DBF", "a.b.dbf", "x.DbF", "readme.txt", ".dbf", "tdbf", "y.dbf.bak"})
        Folder.Write(name, "");
    std::filesystem::create_directory(Folder.Path() / "dir.dbf");
    Open();
    std::set<std::string> names, files;
    for (int i = 0; i < Catalogue().Tables.Count(); ++i) {
        const TDBFTable& t = Catalogue().Tables.Items(i);
        names.insert(t.TableName);
        files.insert(t.FileName);
        EXPECT_FALSE(t.Opened) << "connecting opens no table file";
        EXPECT_EQ(t.Schema, Catalogue().SchemaName());
    }
    // The table name is the file name without its extension, in upper case: "a.b.dbf" gives "A.B".
    // The file name is kept as written.
    EXPECT_EQ(names, (std::set<std::string>{"LATEX", "A.B", "X"}));
    EXPECT_EQ(files, (std::set<std::string>{"Latex.DBF", "a.b.dbf", "x.DbF"}));
    // A quoted lookup finds the dotted name, and its key is the quoted upper-case form.
    TDBFTable* ab = Catalogue().Tables.FindByName("\"a.b\"");
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(ab->Key, "\"A.B\"") << "a name with a dot is keyed in its quoted form";
    // Lookup ignores letter case: both spellings give the same entry.
    EXPECT_EQ(Catalogue().Tables.FindByName("latex"), &*Catalogue().Tables.FindByName("LATEX"));
}

// The import's road: the connection string of the source data module, a table written by python3-dbf,
// fields read by name.
TEST_F(DBFDatabaseTest, ImportStatementsReadTablesWrittenByPythonDbf)
{
    // The test fails, rather than being skipped, when python3-dbf cannot write the tables.
    // "precos" is stored under a mixed-case file name.
    DBFPROV_WRITE_TABLES(Folder.Path(), {{"latex", "latex.dbf"}, {"precos", "Precos.DBF"}});
    Open();
    TDAQuery q;
    q.SetConnection(Connection.get());
    q.SQL().SetText("select * from latex limit 1");
    q.Open();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 1);
    EXPECT_EQ(q.FieldByName("GRUPO").AsString(), "999");
    EXPECT_EQ(q.FieldByName("DESCRICAO").AsString(), "Azul Céu");
    EXPECT_EQ(q.FieldByName("EMBALAGEM").AsString(), "3600");
    q.Next();
    EXPECT_TRUE(q.Eof());
    q.Close();

    EXPECT_EQ(Column("select * from latex where (grupo = '999')", "CODIGO"),
              (std::vector<std::string>{"AZ 001", "VD 003", "AM 004"}));
    EXPECT_EQ(Column("select * from precos where (descricao like 'BASE %') and (ultpreco > 0)", "PRODUTO"),
              (std::vector<std::string>{"P1", "P3"}));
    EXPECT_EQ(Column("select * from precos where (descricao not like 'BASE %') and (ultpreco > 0)", "ULTPRECO"),
              (std::vector<std::string>{"12.5"}));
    // Statements open the tables they use, and the mixed-case file name survives opening.
    EXPECT_TRUE(Catalogue().Tables.FindByName("LATEX")->Opened);
    EXPECT_TRUE(Catalogue().Tables.FindByName("PRECOS")->Opened);
    EXPECT_EQ(Catalogue().Tables.FindByName("PRECOS")->FileName, "Precos.DBF");
}

TEST_F(DBFDatabaseTest, LookupsFindATableByAnySpellingOfItsName)
{
    Folder.Write("Latex.DBF", SmallTable({"azul"}));
    Open();
    // The folder followed by "." works as a schema prefix, as does SchemaName().
    const std::string folderPrefix = Catalogue().Folder + ".";
    for (const std::string& name : {std::string("latex"), std::string("LATEX"), std::string("[latex]"),
                                    std::string("\"Latex\""), std::string("`latex`"), folderPrefix + "latex",
                                    Catalogue().SchemaName() + ".latex", Catalogue().SchemaName() + ".\"LATEX\""}) {
        SCOPED_TRACE(name);
        // Each spelling is resolved and opened through FindOrAddTable, which gives the entry a
        // virtual table.
        TDBFTable* t = Catalogue().FindOrAddTable(name);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->TableName, "LATEX");
        EXPECT_TRUE(t->Opened);
        EXPECT_NE(t->VirtualTable, nullptr);
    }
    // All spellings land on the one entry; no lookup adds a duplicate.
    EXPECT_EQ(Catalogue().Tables.Count(), 1);
    // The folder's text followed directly by the name, with no dot, is not taken as a prefix, so
    // nothing is found.
    EXPECT_EQ(Catalogue().FindOrAddTable(Catalogue().Folder + "latex"), nullptr)
        << "a name that merely begins with the folder's text is not stripped";
    EXPECT_EQ(Column("select nome from " + Catalogue().SchemaName() + ".latex", "NOME"),
              (std::vector<std::string>{"azul"}));
    EXPECT_EQ(Column("select nome from [LaTeX]", "nome"), (std::vector<std::string>{"azul"}));
}

TEST_F(DBFDatabaseTest, ATableFileCopiedInAfterConnectingIsFoundInAnyLetterCase)
{
    Open();
    // A lookup before the file exists finds nothing, and it leaves no entry that would keep the
    // later file from being found.
    EXPECT_EQ(Catalogue().FindOrAddTable("novo"), nullptr);
    // The file is written after connecting, and the statement still finds it by matching file
    // names without regard to letter case.
    Folder.Write("NoVo.dbf", SmallTable({"verde", "rosa"}));
    EXPECT_EQ(Column("select * from novo", "NOME"), (std::vector<std::string>{"verde", "rosa"}));
    TDBFTable* t = Catalogue().Tables.FindByName("NOVO");
    ASSERT_NE(t, nullptr);
    // An entry added after the scan keeps the name as written in SQL ("novo") and stores the full
    // path as FileName, while scanned entries keep the bare file name.
    EXPECT_EQ(t->TableName, "novo");
    EXPECT_EQ(t->FileName, (Folder.Path() / "NoVo.dbf").string());
}

// A table name in SQL text is a file of the folder, never a path.
TEST_F(DBFDatabaseTest, NamesThatLeaveTheFolderFindNothing)
{
    TempFolder outside;
    outside.Write("x.dbf", SmallTable({"fora"}));
    const auto inner = Folder.Path() / "inner";
    std::filesystem::create_directory(inner);
    Folder.Write("sub.dbf", SmallTable({"dentro"}));
    std::filesystem::create_directory(inner / "deep");
    std::ofstream(inner / "deep" / "y.dbf", std::ios::binary) << SmallTable({"fundo"});
    std::ofstream(Folder.Path() / "up.dbf", std::ios::binary) << SmallTable({"acima"});
    // The connection is on "inner", which holds no table itself, so every table named below would
    // have to come from elsewhere.
    Connection = dbfprovidertest::OpenFolder(inner.string());
    const std::string rel = "../" + outside.Path().filename().string() + "/x";
    // Parent steps with either slash, subpaths, absolute and relative paths out of the folder,
    // ".", "..", a drive-like "C:up" and the empty name are all rejected, bare and quoted alike.
    for (const std::string& name :
         {std::string("../up"), std::string("..\\up"), std::string("deep/y"), outside.Str() + "/x", rel,
          std::string(".."), std::string("."), std::string("C:up"), std::string("")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Catalogue().FindOrAddTable(name), nullptr);
        EXPECT_EQ(Catalogue().FindOrAddTable("\"" + name + "\""), nullptr);
    }
    const std::string error = ErrorOf("select * from \"../up\"");
    EXPECT_NE(error.find("no such table: ../up"), std::string::npos) << error;
    // The rejected names added no entries to the catalogue.
    EXPECT_EQ(Catalogue().Tables.Count(), 0);
}

// A link named like a table led the engine to a file the folder does not hold, and a FIFO named like one
// hung the statement that used it. A link out of the folder is no table; other entries are catalogued and
// give their error, naming the file, when a statement uses them.
TEST_F(DBFDatabaseTest, ALinkOutOfTheFolderIsNoTableAndWhatIsNoFileIsNamedWhenUsed)
{
    TempFolder outside;
    outside.Write("x.dbf", SmallTable({"fora"}));
    std::filesystem::create_directory(Folder.Path() / "sub");
    std::ofstream(Folder.Path() / "sub" / "y.dbf", std::ios::binary) << SmallTable({"dentro"});
    Folder.Write("boa.dbf", SmallTable({"ok"}));
    // "fora" links out by an absolute path and "volta" by a relative one through "sub". "dentro"
    // links to a file inside the folder, and "quebrada" links to a file that does not exist.
    std::filesystem::create_symlink(outside.Path() / "x.dbf", Folder.Path() / "fora.dbf");
    std::filesystem::create_symlink("sub/../../" + outside.Path().filename().string() + "/x.dbf",
                                    Folder.Path() / "volta.dbf");
    std::filesystem::create_symlink("sub/y.dbf", Folder.Path() / "dentro.dbf");
    std::filesystem::create_symlink("nada.dbf", Folder.Path() / "quebrada.dbf");
    ASSERT_EQ(::mkfifo((Folder.Path() / "fila.dbf").c_str(), 0600), 0);
    Open();
    std::set<std::string> names;
    for (int i = 0; i < Catalogue().Tables.Count(); ++i) names.insert(Catalogue().Tables.Items(i).TableName);
    // The scan drops both links that lead out of the folder. It keeps the link inside the folder,
    // the broken link and the FIFO.
    EXPECT_EQ(names, (std::set<std::string>{"BOA", "DENTRO", "FILA", "QUEBRADA"}));

    struct Case {
        const char* Table;
        std::string Expected; // the rows, or a part of the error
    };
    // Builds the expected error text: the file's full path followed by the reason.
    const auto named = [&](const char* file, const char* reason) {
        return "Cannot open file \"" + (Folder.Path() / file).string() + "\". " + reason;
    };
    const Case cases[] = {
        {"boa", "rows: ok"},
        {"dentro", "rows: dentro"},
        {"fora", "no such table: fora"},
        {"volta", "no such table: volta"},
        {"quebrada", named("quebrada.dbf", "It is a link to a missing file")},
        {"fila", named("fila.dbf", "Not a regular file (a FIFO)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Table);
        // RunBounded keeps a statement that hangs, such as one opening the FIFO, from blocking the
        // run; Finished reports whether it returned.
        const auto run = testsupport::RunBounded([&] {
            const std::string sql = std::string("select * from ") + c.Table;
            const std::string error = ErrorOf(sql);
            if (!error.empty()) return error;
            std::string rows = "rows:";
            for (const auto& v : Column(sql, "NOME")) rows += " " + v;
            return rows;
        });
        ASSERT_TRUE(run.Finished) << "the statement did not return";
        EXPECT_NE(run.Text.find(c.Expected), std::string::npos) << run.Text;
    }
    // Found by name after the scan, a link out of the folder is no table either.
    EXPECT_EQ(Catalogue().FindOrAddTable("fora"), nullptr);
    EXPECT_EQ(Catalogue().FindOrAddTable("volta"), nullptr);
}

TEST_F(DBFDatabaseTest, ABrokenTableGivesItsErrorEveryTimeAndTheOthersStayUsable)
{
    Folder.Write("boa.dbf", SmallTable({"ok"}));
    std::string shortRecord = SmallTable({"x"});
    // Byte 10 is the low byte of the record length; 5 no longer matches the 11 bytes the field
    // needs.
    shortRecord[10] = 5; // record length that does not match the fields
    std::string version = SmallTable({"x"});
    version[0] = 0x01; // no dialect has this version byte
    const std::pair<const char*, std::string> tables[] = {
        {"torta", shortRecord},
        {"curta", SmallTable({"x"}).substr(0, 20)}, // cut inside the header
        {"versao", version},
    };
    for (const auto& [table, bytes] : tables) Folder.Write(std::string(table) + ".dbf", bytes);
    Open();
    // For each broken table, the error names the table and is the same on the second try. The
    // entry stays catalogued but unopened, and the good table keeps reading.
    for (const auto& [table, bytes] : tables) {
        SCOPED_TRACE(table);
        const std::string first = ErrorOf(std::string("select * from ") + table);
        ASSERT_FALSE(first.empty());
        EXPECT_NE(first.find(table), std::string::npos) << "the error names the table: " << first;
        EXPECT_EQ(ErrorOf(std::string("select * from ") + table), first) << "the second try fails the same way";
        ASSERT_NE(Catalogue().Tables.FindByName(table), nullptr);
        EXPECT_FALSE(Catalogue().Tables.FindByName(table)->Opened);
        EXPECT_EQ(Column("select * from boa", "NOME"), (std::vector<std::string>{"ok"}));
    }
}

TEST_F(DBFDatabaseTest, DisconnectLeavesNoItemPointingAtFreedTablesAndReconnectReopens)
{
    Folder.Write("a.dbf", SmallTable({"um"}));
    Open();
    EXPECT_EQ(Column("select * from a", "NOME"), (std::vector<std::string>{"um"}));
    // The catalogue reference is kept across the driver's disconnect so that its entries can be
    // inspected afterwards.
    TDBFDatabase& before = Catalogue();
    ASSERT_TRUE(before.Tables.FindByName("A")->Opened);
    // Disconnecting the driver connection marks each entry unopened and clears its VirtualTable
    // pointer. The outer connection is then cycled, and the table reads again.
    Drv().Disconnect();
    EXPECT_FALSE(before.Tables.FindByName("A")->Opened);
    EXPECT_EQ(before.Tables.FindByName("A")->VirtualTable, nullptr);
    Connection->Disconnect();
    Connection->Connect();
    EXPECT_EQ(Column("select * from a", "NOME"), (std::vector<std::string>{"um"}));
}

TEST_F(DBFDatabaseTest, AForgottenTableIsOpenedAfreshOnItsNextUse)
{
    Folder.Write("a.dbf", SmallTable({"um"}));
    Open();
    ASSERT_EQ(Column("select * from a", "NOME").size(), 1u);
    // The virtual table of the first open is kept.
    TSQLiteVirtualTable* first = Catalogue().Tables.FindByName("A")->VirtualTable;
    ASSERT_NE(first, nullptr);
    // ForgetTable accepts the bracketed spelling and removes the entry. The second call has
    // nothing to remove and must not throw.
    Catalogue().ForgetTable("[a]");
    EXPECT_EQ(Catalogue().Tables.FindByName("A"), nullptr);
    Catalogue().ForgetTable("a"); // nothing left to forget
    // After forgetting, the rewritten two-row file is read afresh on its next use instead of
    // through the old entry.
    Folder.Write("a.dbf", SmallTable({"um", "dois"}));
    EXPECT_EQ(Column("select * from a", "NOME"), (std::vector<std::string>{"um", "dois"}));
    ASSERT_NE(Catalogue().Tables.FindByName("A"), nullptr);
    EXPECT_TRUE(Catalogue().Tables.FindByName("A")->Opened);
}

TEST_F(DBFDatabaseTest, PlainTableNames)
{
    struct Case {
        const char* Name;
        bool Plain;
    };
    // A plain name is non-empty, is not "." or "..", and has no "/", "\\", ":" or tab. Dots and
    // non-ASCII letters are allowed.
    const Case cases[] = {{"latex", true}, {"a.b", true},  {"Preços", true}, {"", false},
                          {".", false},    {"..", false},  {"../x", false},  {"a/b", false},
                          {"a\\b", false}, {"c:x", false}, {"a\tb", false}};
    for (const auto& c : cases) EXPECT_EQ(IsPlainTableName(c.Name), c.Plain) << c.Name;
    // All trailing slashes are removed, but the root "/" is kept as it is.
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/a/b//"), "/a/b");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
}

} // namespace

namespace {

// Folder and file names are outside input: spliced into ATTACH, CREATE VIRTUAL TABLE and DROP TABLE they
// are quoted with their quotes doubled, so they name a table and never change a statement.
TEST_F(DBFDatabaseTest, QuotesAndBracketsInFolderAndFileNamesStayNames)
{
    // The folder name holds a double quote, a bracket, a semicolon and comment dashes, and the
    // file names hold a quote, a bracket and an SQL keyword.
    const auto folder = Folder.Path() / "dados \"x\"]; drop table y; --";
    std::filesystem::create_directory(folder);
    std::ofstream(folder / "we\"ird.dbf", std::ios::binary) << SmallTable({"aspas"});
    std::ofstream(folder / "o]k.dbf", std::ios::binary) << SmallTable({"colchete"});
    std::ofstream(folder / "select.dbf", std::ios::binary) << SmallTable({"palavra"});
    Connection = dbfprovidertest::OpenFolder(folder.string());
    // In SQL the quote inside the quoted name is doubled.
    EXPECT_EQ(Column("select * from \"we\"\"ird\"", "NOME"), (std::vector<std::string>{"aspas"}));
    EXPECT_EQ(Column("select * from \"o]k\"", "NOME"), (std::vector<std::string>{"colchete"}));
    EXPECT_EQ(Column("select * from \"select\"", "NOME"), (std::vector<std::string>{"palavra"}));
    EXPECT_EQ(Column("select * from " + Catalogue().SchemaName() + ".\"o]k\"", "NOME"),
              (std::vector<std::string>{"colchete"}));
    // ForgetTable takes the odd bare names as they are and removes each entry; the next statement
    // adds it again.
    for (const char* name : {"we\"ird", "o]k", "select"}) {
        SCOPED_TRACE(name);
        Catalogue().ForgetTable(name);
        EXPECT_EQ(Catalogue().Tables.FindByName(name), nullptr);
    }
    EXPECT_EQ(Column("select * from \"we\"\"ird\"", "NOME"), (std::vector<std::string>{"aspas"}));
}

TEST_F(DBFDatabaseTest, TablesOpenWithTheOptionsTheConnectionHoldsWhenTheyAreFirstUsed)
{
    // Visual FoxPro tables: a character field without the nullable flag never reads NULL.
    Folder.Write("a.dbf", SmallTable({"um"}, 0x30));
    Folder.Write("b.dbf", SmallTable({"dois"}, 0x30));
    Open();
    ASSERT_EQ(Column("select * from a", "NOME").size(), 1u);
    // Switched without a disconnect: applies to tables opened from now on.
    Drv().SetProp(prAllFieldsAsNullable, true);
    ASSERT_TRUE(Drv().GetConnected());
    ASSERT_EQ(Column("select * from b", "NOME").size(), 1u);
    auto required = [&](const char* table) {
        const TSQLiteVirtualTable* t = Catalogue().Tables.FindByName(table)->VirtualTable;
        return t->Data->FieldDescs.at(0).Required;
    };
    EXPECT_TRUE(required("A"));
    EXPECT_FALSE(required("B"));
}

} // namespace
