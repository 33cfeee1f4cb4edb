// Table files and their companions are opened only when they are regular files of the table's folder:
// what else stands under their names is refused by name, never waited on, followed out or written through.
#include <sys/stat.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "BoundedRun.h"
#include "DBFTestSupport.h"
#include "dbf/DBFDialects.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFStream.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"

namespace {

namespace fs = std::filesystem;
using namespace dbftest;
using testsupport::RunBounded;

// ID CHAR(5) with a primary key (a production index T.mdx) and NOTES MEMO (a memo file T.dbt).
TTableMembers KeyAndMemo()
{
    TTableMembers m;
    TColumnInfo id;
    id.Name = "ID";
    id.DataType = "CHAR";
    id.Length = 5;
    TColumnInfo notes;
    notes.Name = "NOTES";
    notes.DataType = "MEMO";
    m.Columns = {id, notes};
    TConstraintInfo pk;
    pk.Kind = ckPrimaryKey;
    pk.Name = "pk_t_id";
    pk.Columns.push_back({0, false});
    m.Constraints.push_back(pk);
    return m;
}

// A table T of the dialect with its memo and index files in dir, holding the given rows (ID, NOTES).
void MakeTable(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& rows,
               TDBFFormat format = dfdBaseV)
{
    auto t = TDBFDBase::CreateForFormat(format, dir, "T", format);
    t->CreateTable(dir, "T", KeyAndMemo());
    for (const auto& [id, notes] : rows) {
        TVirtualValues row{Text(id), Text(notes)};
        t->AppendRecord(row);
    }
}

// Opens the table as the engine does, and reads each row (memo included) and the index's tag count.
std::string ReadTable(const fs::path& dir, TDBFFormat format = dfdBaseV)
{
    auto t = TDBFDBase::CreateForFormat(format, dir, "T", format);
    t->Open();
    t->OpenFile(true, false);
    std::string out = "ok:";
    for (t->First(); !t->Eof() && t->ReadRecord(); t->Next())
        out += fmt::format(" {}{}={}", t->IsDeleted() ? "*" : "", rtl::Trim(t->GetFieldText(0)),
                           MemoText(*t, 1, "<none>"));
    return out + fmt::format(" tags={}", t->GetIndexFile() ? t->GetIndexFile()->GetTagCount() : 0);
}

enum class Entry { Fifo, Folder, Dangling, Loop, Outside, Inside };

// Puts the entry in place of dir/name (an existing file of the table).
void Plant(Entry entry, const fs::path& dir, const std::string& name, const fs::path& outside)
{
    const fs::path at = dir / name;
    switch (entry) {
    case Entry::Fifo:
        fs::remove(at);
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
    case Entry::Folder:
        fs::remove(at);
        fs::create_directory(at);
        break;
    case Entry::Dangling:
        fs::remove(at);
        fs::create_symlink("gone.bin", at);
        break;
    case Entry::Loop:
        fs::remove(at);
        fs::create_symlink("other.lnk", at);
        fs::create_symlink(name, dir / "other.lnk");
        break;
    case Entry::Outside:
        fs::rename(at, outside / name);
        fs::create_symlink(outside / name, at);
        break;
    case Entry::Inside:
        fs::create_directory(dir / "kept");
        fs::rename(at, dir / "kept" / name);
        fs::create_symlink(fs::path("kept") / name, at);
        break;
    }
}

} // namespace

// A FIFO named like a table or its memo file once hung the open forever; a link named like a table led the
// engine to a file the folder does not hold.
TEST(DBFSafeOpen, WhatStandsUnderATableOrCompanionNameIsOpenedOnlyWhenItIsAFileOfTheFolder)
{
    const std::string full = "ok: 1=uma nota 2=outra nota tags=1";
    struct Case {
        const char* What;
        TDBFFormat Format;
        std::string Name; // the table, memo or index file
        Entry Planted;
        std::string Reason; // the end of the message; "" = the table reads in full
    };
    std::vector<Case> cases;
    for (const auto& [format, names] : {std::pair{dfdBaseV, std::vector<std::string>{"T.dbf", "T.dbt", "T.mdx"}},
                                        std::pair{dfFoxPro2, std::vector<std::string>{"T.dbf", "T.fpt", "T.cdx"}}}) {
        for (const std::string& name : names) {
            cases.push_back({"FIFO without a writer", format, name, Entry::Fifo, "Not a regular file (a FIFO)"});
            cases.push_back({"folder", format, name, Entry::Folder, "Not a regular file (a folder)"});
            cases.push_back({"dangling link", format, name, Entry::Dangling, "It is a link to a missing file"});
            cases.push_back({"link out of the folder", format, name, Entry::Outside,
                             "It is a link to a file outside its folder"});
            cases.push_back({"link into a subfolder", format, name, Entry::Inside, ""});
        }
    }
    cases.push_back({"link loop", dfdBaseV, "T.dbf", Entry::Loop, "It is a link to a missing file"});
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} as {} of {}", c.What, c.Name, DBFFormatName(c.Format)));
        TempDir dir, outside;
        MakeTable(dir.Path(), {{"1", "uma nota"}, {"2", "outra nota"}}, c.Format);
        Plant(c.Planted, dir.Path(), c.Name, outside.Path());
        const auto run = RunBounded([&] { return ReadTable(dir.Path(), c.Format); });
        ASSERT_TRUE(run.Finished) << "the open did not return";
        if (c.Reason.empty())
            EXPECT_EQ(run.Text, full);
        else
            EXPECT_EQ(run.Text,
                      fmt::format("error: Cannot open file \"{}\". {}", (dir.Path() / c.Name).string(), c.Reason));
    }
    const auto device = RunBounded([] {
        dbf::TDBFFileStream stream("/dev/null", true, dbf::TShareMode::DenyNone);
        return std::string("opened");
    });
    ASSERT_TRUE(device.Finished);
    EXPECT_EQ(device.Text, "error: Cannot open file \"/dev/null\". Not a regular file (a device)");
}

// CREATE TABLE over a link planted under the new name wrote the table wherever the link led.
TEST(DBFSafeOpen, CreatingATableNeverGoesThroughWhatStandsUnderItsNames)
{
    struct Case {
        const char* What;
        std::string Name;
        bool Link; // a link to a file outside the folder, else a FIFO
    };
    const Case cases[] = {
        {"link as the table", "T.dbf", true},
        {"link as the memo file", "T.dbt", true},
        {"link as the index file", "T.mdx", true},
        {"FIFO as the table", "T.dbf", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TempDir dir, outside;
        const fs::path victim = outside.Write("victim.bin", "not a table");
        const fs::path at = dir.Path() / c.Name;
        if (c.Link)
            fs::create_symlink(victim, at);
        else
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        const auto run = RunBounded([&] {
            TDBFDBaseV t(dir.Path(), "T", dfdBaseV);
            t.CreateTable(dir.Path(), "T", KeyAndMemo());
            return std::string("created");
        });
        ASSERT_TRUE(run.Finished) << "the creation did not return";
        EXPECT_EQ(run.Text, fmt::format("error: Cannot create file \"{}\". {}", at.string(),
                                        c.Link ? "It is a symbolic link" : "Not a regular file (a FIFO)"));
        EXPECT_EQ(ReadFile(victim), "not a table");
        // What was planted stays, and nothing the failed creation made is left behind.
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir.Path())) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{c.Name});
    }
    // A regular file under the name is replaced, as creating a table always did.
    TempDir dir;
    dir.Write("T.dbt", std::string(3000, 'x'));
    {
        TDBFDBaseV t(dir.Path(), "T", dfdBaseV);
        t.CreateTable(dir.Path(), "T", KeyAndMemo());
    }
    EXPECT_EQ(fs::file_size(dir.Path() / "T.dbt"), 1024u);
    EXPECT_EQ(ReadTable(dir.Path()), "ok: tags=1");
}

// The work files of pack and of a column change are made afresh: a link left under their names is not
// followed; and a table reached through a link keeps the link, the file it leads to getting the new data.
TEST(DBFSafeOpen, RewritesNeverFollowALinkUnderAWorkFileAndReplaceTheFileALinkLeadsTo)
{
    struct Case {
        const char* What;
        std::string WorkName;
        bool ThroughLinks; // table, memo and index files are links into a subfolder
        std::function<void(TDBFDBaseV&)> Rewrite;
        std::string Expected;
    };
    const auto pack = [](TDBFDBaseV& t) { t.Pack(true, true); };
    const auto addColumn = [](TDBFDBaseV& t) {
        TTableMembers m;
        TColumnInfo extra;
        extra.Name = "EXTRA";
        extra.DataType = "CHAR";
        extra.Length = 3;
        m.Columns = {extra};
        t.AddColumn(m);
    };
    const Case cases[] = {
        {"pack", "T.dbf~new", false, pack, "ok: 1=uma nota 3=terceira tags=1"},
        {"pack of the memo file", "T.dbt~new", false, pack, "ok: 1=uma nota 3=terceira tags=1"},
        {"pack of the index file", "T.mdx~new", false, pack, "ok: 1=uma nota 3=terceira tags=1"},
        {"added column", "T.dbf~new", false, addColumn, "ok: 1=uma nota *2=outra nota 3=terceira tags=1"},
        {"pack through links", "", true, pack, "ok: 1=uma nota 3=terceira tags=1"},
        {"added column through links", "", true, addColumn, "ok: 1=uma nota *2=outra nota 3=terceira tags=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TempDir dir, outside;
        MakeTable(dir.Path(), {{"1", "uma nota"}, {"2", "outra nota"}, {"3", "terceira"}});
        {
            TDBFDBaseV t(dir.Path(), "T", dfdBaseV);
            t.Open();
            t.SetRecNo(1);
            t.SetDeleted(true);
        }
        const fs::path victim = outside.Write("victim.bin", "not a work file");
        if (!c.WorkName.empty()) fs::create_symlink(victim, dir.Path() / c.WorkName);
        if (c.ThroughLinks)
            for (const char* name : {"T.dbf", "T.dbt", "T.mdx"}) Plant(Entry::Inside, dir.Path(), name, outside.Path());
        {
            TDBFDBaseV t(dir.Path(), "T", dfdBaseV);
            t.Open();
            t.OpenFile(false, false);
            c.Rewrite(t);
        }
        EXPECT_EQ(ReadFile(victim), "not a work file");
        if (!c.WorkName.empty()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Path() / c.WorkName)));
        }
        EXPECT_EQ(ReadTable(dir.Path()), c.Expected);
        if (c.ThroughLinks) {
            for (const char* name : {"T.dbf", "T.dbt", "T.mdx"}) EXPECT_TRUE(fs::is_symlink(dir.Path() / name)) << name;
            EXPECT_EQ(ReadTable(dir.Path() / "kept"), c.Expected);
        }
    }
}

namespace {

std::span<const unsigned char> AsBytes(const std::string& text)
{
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

} // namespace

// The new files of a rewrite replace the old ones together, the removed companions go after them; without
// Commit the old files stay byte for byte and no work file is left. A plan left by a killed process is
// finished by the next opener when whole and dropped with its work files when torn.
TEST(DBFFileReplacement, ReplacesAllOrNothingAndFinishesAWholePlan)
{
    const auto folder = [](const fs::path& dir) {
        std::string listing;
        for (const auto& [name, bytes] : FolderFiles(dir)) listing += name + "=" + bytes + " ";
        return listing;
    };
    {
        TempDir dir;
        for (const char* name : {"T.DBF", "T.DBT", "T.MDX"}) dir.Write(name, std::string("old ") + name);
        {
            dbf::TFileReplacement r(dir.Path() / "T.DBF");
            r.Write(dir.Path() / "T.DBF", AsBytes("new table"));
            r.Write(dir.Path() / "T.MDX", AsBytes("new index"));
            r.Remove(dir.Path() / "T.DBT");
            r.Commit();
        }
        EXPECT_EQ(folder(dir.Path()), "T.DBF=new table T.MDX=new index ");
    }
    {
        TempDir dir;
        for (const char* name : {"T.DBF", "T.DBT"}) dir.Write(name, std::string("old ") + name);
        {
            dbf::TFileReplacement r(dir.Path() / "T.DBF");
            r.Write(dir.Path() / "T.DBT", AsBytes("new memo"));
            r.Copy(dir.Path() / "T.DBF");
            r.Remove(dir.Path() / "T.DBT");
        }
        EXPECT_EQ(folder(dir.Path()), "T.DBF=old T.DBF T.DBT=old T.DBT ");
    }
    struct Case {
        const char* What;
        std::string Plan;
        std::string Expected;
    } cases[] = {
        {"whole, nothing renamed yet", "R\tT.DBT~new\tT.DBT\nR\tT.DBF~new\tT.DBF\nD\tT.MDX\nEND\n",
         "T.DBF=new table T.DBT=new memo "},
        {"whole, the memo renamed", "R\tT.DBT~new\tT.DBT\nR\tT.DBF~new\tT.DBF\nD\tT.MDX\nEND\n",
         "T.DBF=new table T.DBT=old T.DBT "},
        {"torn", "R\tT.DBT~new\tT.DBT\nR\tT.DBF~new\tT.DBF\nD\tT.MDX\n",
         "T.DBF=old T.DBF T.DBT=old T.DBT T.MDX=old T.MDX "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TempDir dir;
        for (const char* name : {"T.DBF", "T.DBT", "T.MDX"}) dir.Write(name, std::string("old ") + name);
        dir.Write("T.DBF~new", "new table");
        dir.Write("T.DBT~new", "new memo");
        if (std::string(c.What) == "whole, the memo renamed") fs::remove(dir.Path() / "T.DBT~new");
        dir.Write("T.DBF-replace", c.Plan);
        // The next opener finishes or drops the plan.
        EXPECT_TRUE(dbf::TFileReplacement::FinishAbandoned(dir.Path() / "T.DBF"));
        EXPECT_EQ(folder(dir.Path()), c.Expected);
    }
}

// A plan file is outside input: one planted beside a table may rename or remove nothing but that table's own
// files and their work files, and is read only when it is as small as a rewrite's plan. Anything else is
// refused before any step is taken.
TEST(DBFFileReplacement, PlantedPlanActsOnNothingButItsTablesOwnFiles)
{
    struct Case {
        const char* What;
        std::string Plan;
        const char* Message;
    } cases[] = {
        {"a work name outside the folder", "R\t../x\tT.DBF\nEND\n", "it renames \"../x\" to \"T.DBF\""},
        {"another table renamed", "R\tprecos.dbf~new\tprecos.dbf\nEND\n",
         "it renames \"precos.dbf~new\" to \"precos.dbf\""},
        {"another table put in place of this one", "R\tprecos.dbf\tT.DBF\nEND\n",
         "it renames \"precos.dbf\" to \"T.DBF\""},
        {"another table removed", "D\tprecos.dbf\nEND\n", "it removes \"precos.dbf\""},
        {"the table itself removed", "D\tT.DBF\nEND\n", "it removes \"T.DBF\""},
        {"a torn plan naming another table's file", "R\tprecos.dbf\tT.DBF\n", "it renames \"precos.dbf\""},
        {"a plan of 30 MB", "R\tT.DBF~new\tT.DBF\n" + std::string(30 << 20, '\n') + "END\n",
         "it is 31457302 bytes long"},
        {"text behind the end", "R\tT.DBF~new\tT.DBF\nEND\nD\tprecos.dbf\n", "text behind its end"},
        {"an unknown step", "X\tT.DBF\nEND\n", "a line of unknown kind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TempDir dir;
        for (const char* name : {"T.DBF", "T.DBF~new", "precos.dbf", "precos.dbf~new"}) dir.Write(name, name);
        const auto plan = dir.Write("T.DBF-replace", c.Plan);
        const auto before = FolderFiles(dir.Path());
        try {
            dbf::TFileReplacement::FinishAbandoned(dir.Path() / "T.DBF");
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("The replace plan \"" + plan.string() + "\" is damaged: " + c.Message),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(FolderFiles(dir.Path()), before);
    }
}
