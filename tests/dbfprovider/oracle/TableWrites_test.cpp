// SQL writes on copies of tables other programs wrote, checked by readers no one here wrote. Every fixture
// table with a production index is a case; each check is its own test, so a failure names one table and one
// check:
//
//   UntouchedEngineWalks      before any write, the engine walks every tag in the order computed from the
//                             records, independently of the engine (this checks the harness itself too);
//   UntouchedIndexDumpWalks   the same for Perl XBase's index_dump;
//   UntouchedReadersAgree     python3-dbfread and Perl XBase read the same values;
//   WritesKeepEngineWalks     after a few hundred pseudo-random INSERT, UPDATE and DELETE statements, every tag
//                             walked by the engine holds the live and deleted records in the order of its key
//                             expression (FOR condition, unique and descending flags, the writer's collation);
//   WritesKeepIndexDumpWalks  the same walked by index_dump;
//   WritesReadByDbfread       python3-dbfread reads the rows the writes must leave;
//   WritesReadByXBase         so does Perl XBase;
//   RollbackRestoresSnapshot  a batch of such writes inside a direct transaction, rolled back, leaves every tag
//                             walk and every value as they were;
//   FailedStatementsLeaveNothing  inside an SQL transaction and inside a direct one, statements that fail on their
//                             second row among successful ones, then COMMIT: python3-dbfread and index_dump find
//                             exactly what the successful statements wrote;
//   SavepointRollbacksTakeBackTheirWrites  inside an SQL transaction and inside a direct one, writes after a
//                             savepoint (nested ones too, the table joining after the first one, a statement
//                             past the journal's memory bounds) rolled back to it, writes before and after kept,
//                             then COMMIT: python3-dbfread and index_dump find exactly what the kept writes
//                             wrote;
//   WritesAreRefused          (tables the engine cannot keep up to date) every write fails with a message
//                             naming the file or a tag, and every file stays byte for byte as it was.
#include "tests/dbfprovider/oracle/OracleHarness.h"
#include "tests/dbfprovider/oracle/OracleWrites.h"

#include <gtest/gtest.h>

namespace {

using namespace dbforacle;

enum class TGroup { Writable, Refused };

struct TTableCase {
    TFixtureTable Table;
    TGroup Group;
    int Statements;                          // writes of the series
    int Batch;                               // writes rolled back
    std::set<std::string> MissingUniqueKeys; // keys a unique tag of the untouched file lacks (writer's fault)
    const char* Why;                         // why the engine must refuse the table's writes
    const char* Large = nullptr;             // a statement that changes every record, past the journal's memory bounds
};

// The Harbour files record no code page; of the members that give code page 850, the Portuguese one is
// Harbour's PT850. Their character keys are in PT850 order.
const std::string kPT850 = "CodePage=dpPortugueseDOSInternational";

const std::vector<TTableCase>& Cases()
{
    static const std::vector<TTableCase> cases = {
        // Writable: every tag can be kept by the engine's index code. six_smt (a HiPer-Six table) and big
        // (version byte 0x03) carry the production-index flag and a compound index of the FoxPro layout beside
        // them, without FOR tags, so their writes must keep it. The big table (100,000 records, trees of four
        // levels) takes fewer writes to keep its share of the run short.
        {{"HarbourVfp", "harbour", "vfp", ".cdx", "cp850", 850, kPT850, "pt850"}, TGroup::Writable, 300, 60, {}, ""},
        {{"HarbourSixSmt", "harbour", "six_smt", ".cdx", "cp850", 850, kPT850, "pt850"},
         TGroup::Writable,
         300,
         60,
         {},
         ""},
        {{"HarbourBig", "harbour", "big", ".cdx", "cp850", 850, kPT850, "pt850"},
         TGroup::Writable,
         40,
         15,
         {},
         "",
         "update big set descricao = 'past the bounds ' || id, "
         "codigo = case when id like '%7' then 'Z' || substr(codigo, 2) else codigo end"},
        {{"FoxProCalls", "dbf-real/infused-dbf/foxprodb", "calls", ".CDX", "cp1252", 1252, "", "bytes"},
         TGroup::Writable,
         300,
         60,
         {},
         ""},
        {{"FoxProSetup", "dbf-real/infused-dbf/foxprodb", "setup", ".CDX", "cp1252", 1252, "", "bytes"},
         TGroup::Writable,
         200,
         40,
         {},
         ""},
        // TDbf orders character keys by its own table for language driver 0x58 (punctuation and digits first,
        // each lower-case letter just before its capital), which the engine keeps for printable ASCII: the
        // series writes ASCII texts only (the "ascii" codec), and the expected order is that collation's.
        // Its unique tag QTYU lacks three values after the writer's own edits (its README), before and after
        // the series, whose QTY values are always new ones (see FreshValue).
        {{"TdbfMdx", "tdbf-mdx", "tdbf4", ".mdx", "ascii", 1252, "", "tdbf"},
         TGroup::Writable,
         300,
         60,
         {"#-0.001", "#0.125", "#3.25"},
         ""},
        // Refused: the engine cannot keep every tag, so a write would leave the index wrong for other programs.
        {{"HarbourFoxCdx", "harbour", "fox_cdx", ".cdx", "cp850", 850, kPT850, "pt850"},
         TGroup::Refused,
         0,
         0,
         {},
         "tags IDOK and NAMEPOS have FOR conditions, which the engine does not evaluate"},
        {{"DbdXbaseRooms", "dbf-real/dbd-xbase", "rooms", ".cdx", "ascii", 1252, "", "bytes"},
         TGroup::Refused,
         0,
         0,
         {},
         "tags AUDIO, FILM and MAIN have FOR conditions"},
        {{"FoxProContacts", "dbf-real/infused-dbf/foxprodb", "contacts", ".CDX", "cp1252", 1252, "", "bytes"},
         TGroup::Refused,
         0,
         0,
         {},
         "tag TYPE_ID reads contact_type_id, a long field name of the database container that the table file "
         "does not hold, so its keys cannot be built"},
        {{"FoxProTypes", "dbf-real/infused-dbf/foxprodb", "types", ".CDX", "cp1252", 1252, "", "bytes"},
         TGroup::Refused,
         0,
         0,
         {},
         "tag TYPE_ID reads contact_type_id, which the table file does not hold"},
    };
    return cases;
}

enum class TCheck {
    UntouchedEngineWalks,
    UntouchedIndexDumpWalks,
    UntouchedReadersAgree,
    WritesKeepEngineWalks,
    WritesKeepIndexDumpWalks,
    WritesReadByDbfread,
    WritesReadByXBase,
    RollbackRestoresSnapshot,
    FailedStatementsLeaveNothing,
    SavepointRollbacksTakeBackTheirWrites,
    WritesAreRefused,
};

const char* CheckName(TCheck c)
{
    switch (c) {
    case TCheck::UntouchedEngineWalks: return "UntouchedEngineWalks";
    case TCheck::UntouchedIndexDumpWalks: return "UntouchedIndexDumpWalks";
    case TCheck::UntouchedReadersAgree: return "UntouchedReadersAgree";
    case TCheck::WritesKeepEngineWalks: return "WritesKeepEngineWalks";
    case TCheck::WritesKeepIndexDumpWalks: return "WritesKeepIndexDumpWalks";
    case TCheck::WritesReadByDbfread: return "WritesReadByDbfread";
    case TCheck::WritesReadByXBase: return "WritesReadByXBase";
    case TCheck::RollbackRestoresSnapshot: return "RollbackRestoresSnapshot";
    case TCheck::FailedStatementsLeaveNothing: return "FailedStatementsLeaveNothing";
    case TCheck::SavepointRollbacksTakeBackTheirWrites: return "SavepointRollbacksTakeBackTheirWrites";
    case TCheck::WritesAreRefused: return "WritesAreRefused";
    }
    return "?";
}

struct TParam {
    std::size_t Case;
    TCheck Check;
};

// Names a case in ctest's listing (else gtest prints the parameter's raw bytes, padding included).
void PrintTo(const TParam& p, std::ostream* out) { *out << Cases()[p.Case].Table.Name << " " << CheckName(p.Check); }

std::vector<TParam> Params()
{
    std::vector<TParam> out;
    for (std::size_t i = 0; i < Cases().size(); ++i) {
        for (TCheck c : {TCheck::UntouchedEngineWalks, TCheck::UntouchedIndexDumpWalks, TCheck::UntouchedReadersAgree})
            out.push_back({i, c});
        if (Cases()[i].Group == TGroup::Refused) {
            out.push_back({i, TCheck::WritesAreRefused});
            continue;
        }
        for (TCheck c : {TCheck::WritesKeepEngineWalks, TCheck::WritesKeepIndexDumpWalks, TCheck::WritesReadByDbfread,
                         TCheck::WritesReadByXBase, TCheck::RollbackRestoresSnapshot,
                         TCheck::FailedStatementsLeaveNothing, TCheck::SavepointRollbacksTakeBackTheirWrites})
            out.push_back({i, c});
    }
    return out;
}

std::vector<TTagDef> Defs(const std::vector<TTagWalk>& walks)
{
    std::vector<TTagDef> out;
    for (const auto& w : walks) out.push_back(w.Def);
    return out;
}

// A tag whose keys the table's own fields cannot give has no computed order; its walks by the engine and by
// index_dump must then agree with each other.
::testing::AssertionResult WalksAgree(const TTagWalk& tag, const std::vector<TWalkEntry>& engine,
                                      const std::vector<std::int32_t>& dump)
{
    TTagWalk reference = tag;
    reference.Def.Mdx = reference.Def.Unique = false;
    reference.Entries = RecNosOnly(dump);
    auto same = SameWalk(reference, engine, false);
    if (!same) same << "\n    (no computed order: " << tag.Uncomputable << "; index_dump's walk stands for it)";
    return same;
}

// The names of the files whose bytes differ between two states of a folder.
std::string ChangedFiles(const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after)
{
    std::string out;
    for (const auto& [name, bytes] : after) {
        auto it = before.find(name);
        if (it == before.end() || it->second != bytes) out += (out.empty() ? "" : ", ") + name;
    }
    for (const auto& [name, bytes] : before)
        if (!after.count(name)) out += (out.empty() ? "" : ", ") + name + " (removed)";
    return out;
}

class TableWrites : public ::testing::TestWithParam<TParam> {
protected:
    void SetUp() override
    {
        if (!Table().Available()) GTEST_SKIP() << "shared fixtures not found at " << Table().Source();
        Dbf = CopyTable(Case().Table, Folder.Path());
        Index = IndexOf(Dbf, Case().Table);
    }

    const TTableCase& Case() const { return Cases()[GetParam().Case]; }
    const TFixtureTable& Table() const { return Case().Table; }
    // A fixed seed per table (from its case name, so adding cases changes no other table's writes).
    std::uint64_t Seed() const
    {
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : Table().Name) h = (h ^ c) * 1099511628211ull;
        return h;
    }

    // Runs the series of writes; the model holds the rows it must leave, Tags the tags as they were.
    ::testing::AssertionResult WriteSeries(TTableModel& model, std::vector<TTagWalk>& tags)
    {
        tags = ReadTags(Dbf, Index, Table());
        model.Rows = ReadWithDbfread(Dbf, Table().Codec);
        auto c = Connect(Folder.Path(), Table().Options);
        TWriteGenerator generator(Table().Stem, model, tags, Table().Codec, Seed());
        return RunWrites(*c, model, generator, Case().Statements);
    }

    TTempFolder Folder;
    fs::path Dbf;
    fs::path Index;
};

TEST_P(TableWrites, Check)
{
    const std::set<std::string> none;
    switch (GetParam().Check) {
    case TCheck::UntouchedEngineWalks: {
        const auto expected = ExpectedWalks(Dbf, Index, Table());
        const auto walked = EngineWalks(Dbf, Defs(expected), Table().CodePage);
        for (std::size_t t = 0; t < expected.size(); ++t) {
            if (expected[t].Uncomputable.empty())
                EXPECT_TRUE(SameWalk(expected[t], walked[t].Entries, true, Case().MissingUniqueKeys));
            else
                EXPECT_TRUE(WalksAgree(expected[t], walked[t].Entries, IndexDumpWalk(Index, expected[t].Def)));
        }
        break;
    }
    case TCheck::UntouchedIndexDumpWalks: {
        const auto expected = ExpectedWalks(Dbf, Index, Table());
        for (std::size_t t = 0; t < expected.size(); ++t) {
            const auto dump = IndexDumpWalk(Index, expected[t].Def);
            if (expected[t].Uncomputable.empty())
                EXPECT_TRUE(SameWalk(expected[t], RecNosOnly(dump), false, Case().MissingUniqueKeys));
            else
                EXPECT_TRUE(WalksAgree(expected[t], EngineWalks(Dbf, Defs(expected), Table().CodePage)[t].Entries,
                                       dump));
        }
        break;
    }
    case TCheck::UntouchedReadersAgree: {
        const TTableValues dbfread = ReadWithDbfread(Dbf, Table().Codec);
        TTableValues xbase = ReadWithXBase(Dbf, Table().Codec);
        ASSERT_FALSE(dbfread.Records.empty());
        EXPECT_TRUE(SameValues(dbfread, xbase, "Perl XBase"));
        break;
    }
    case TCheck::WritesKeepEngineWalks: {
        TTableModel model;
        std::vector<TTagWalk> tags;
        ASSERT_TRUE(WriteSeries(model, tags));
        const auto expected = ExpectedWalks(Dbf, Index, Table());
        const auto walked = EngineWalks(Dbf, Defs(expected), Table().CodePage);
        for (std::size_t t = 0; t < expected.size(); ++t)
            EXPECT_TRUE(SameWalk(expected[t], walked[t].Entries, true, Case().MissingUniqueKeys));
        break;
    }
    case TCheck::WritesKeepIndexDumpWalks: {
        TTableModel model;
        std::vector<TTagWalk> tags;
        ASSERT_TRUE(WriteSeries(model, tags));
        for (const auto& tag : ExpectedWalks(Dbf, Index, Table()))
            EXPECT_TRUE(SameWalk(tag, RecNosOnly(IndexDumpWalk(Index, tag.Def)), false, Case().MissingUniqueKeys));
        break;
    }
    case TCheck::WritesReadByDbfread: {
        TTableModel model;
        std::vector<TTagWalk> tags;
        ASSERT_TRUE(WriteSeries(model, tags));
        EXPECT_TRUE(SameValues(model.Rows, ReadWithDbfread(Dbf, Table().Codec), "python3-dbfread"));
        break;
    }
    case TCheck::WritesReadByXBase: {
        TTableModel model;
        std::vector<TTagWalk> tags;
        ASSERT_TRUE(WriteSeries(model, tags));
        EXPECT_TRUE(SameValues(model.Rows, ReadWithXBase(Dbf, Table().Codec), "Perl XBase"));
        break;
    }
    case TCheck::RollbackRestoresSnapshot: {
        const auto tags = ReadTags(Dbf, Index, Table());
        const TSnapshot before = TakeSnapshot(Dbf, Table(), Defs(tags));
        {
            TTableModel model;
            model.Rows = before.Values;
            auto c = Connect(Folder.Path(), Table().Options);
            TDATransaction t;
            t.SetDefaultConnection(c.get());
            t.StartTransaction();
            TWriteGenerator generator(Table().Stem, model, tags, Table().Codec, Seed() + 1);
            ASSERT_TRUE(RunWrites(*c, model, generator, Case().Batch));
            t.Rollback();
        }
        const std::string diff = DiffSnapshots(before, TakeSnapshot(Dbf, Table(), Defs(tags)));
        EXPECT_TRUE(diff.empty()) << "after the rollback the table differs from the snapshot before it:\n" << diff;
        break;
    }
    case TCheck::FailedStatementsLeaveNothing: {
        // A statement that failed half way inside BEGIN..COMMIT used to keep the rows it had written, and COMMIT
        // made them permanent. Nor does a failing statement write the transaction's kept changes early: the
        // files stay as they were until the commit.
        for (bool direct : {false, true}) {
            SCOPED_TRACE(direct ? "direct transaction" : "SQL transaction");
            const auto tags = ReadTags(Dbf, Index, Table());
            TTableModel model;
            model.Rows = ReadWithDbfread(Dbf, Table().Codec);
            const auto tableFiles = [&] {
                auto files = FolderBytes(Folder.Path());
                std::erase_if(files, [](const auto& file) { return file.first.ends_with("-journal"); });
                return files;
            };
            const auto before = tableFiles();
            {
                auto c = Connect(Folder.Path(), Table().Options);
                TDATransaction t;
                t.SetDefaultConnection(c.get());
                if (direct)
                    t.StartTransaction();
                else
                    Exec(*c, "begin");
                TWriteGenerator generator(Table().Stem, model, tags, Table().Codec, Seed() + (direct ? 3 : 2));
                for (int i = 0; i < Case().Batch; ++i) {
                    if (i % 4 == 3) {
                        const auto live = model.Live();
                        const TStatement s = i % 8 == 3 || live.size() < 2 ? generator.FailingInsert(model)
                                                                           : generator.FailingUpdate(model, live);
                        EXPECT_NE(ErrorOf(*c, s.Sql), "") << "did not fail: " << s.Sql;
                        continue;
                    }
                    ASSERT_TRUE(RunWrites(*c, model, generator, 1));
                }
                EXPECT_EQ(ChangedFiles(before, tableFiles()), "") << "written before the commit";
                if (direct)
                    t.Commit();
                else
                    Exec(*c, "commit");
            }
            EXPECT_TRUE(SameValues(model.Rows, ReadWithDbfread(Dbf, Table().Codec), "python3-dbfread"));
            for (const auto& tag : ExpectedWalks(Dbf, Index, Table()))
                EXPECT_TRUE(SameWalk(tag, RecNosOnly(IndexDumpWalk(Index, tag.Def)), false, Case().MissingUniqueKeys));
        }
        break;
    }
    case TCheck::SavepointRollbacksTakeBackTheirWrites: {
        // ROLLBACK TO kept the UPDATEs and DELETEs after the savepoint (and COMMIT made them permanent) when the
        // table joined SQLite's transaction after it, and in every direct transaction.
        const auto tags = ReadTags(Dbf, Index, Table());
        const TTableValues untouched = ReadWithDbfread(Dbf, Table().Codec);
        const int part = std::max(2, Case().Batch / 4);
        for (bool direct : {false, true}) {
            for (bool writesBefore : {false, true}) {
                SCOPED_TRACE(fmt::format("{}, {}", direct ? "direct transaction" : "SQL transaction",
                                         writesBefore ? "writes on both sides of nested savepoints"
                                                      : "the table joins after the savepoint"));
                TTempFolder folder;
                const fs::path dbf = CopyTable(Table(), folder.Path());
                const fs::path index = IndexOf(dbf, Table());
                TTableModel model;
                model.Rows = untouched;
                {
                    auto c = Connect(folder.Path(), Table().Options);
                    TDATransaction t;
                    t.SetDefaultConnection(c.get());
                    // The table is open before the transaction: it joins SQLite's at its first write.
                    Exec(*c, "select count(*) from " + Quoted(Table().Stem));
                    if (direct)
                        t.StartTransaction();
                    else
                        Exec(*c, "begin");
                    TWriteGenerator generator(Table().Stem, model, tags, Table().Codec,
                                              Seed() + (direct ? 5 : 4) + (writesBefore ? 2 : 0));
                    if (writesBefore) {
                        ASSERT_TRUE(RunWrites(*c, model, generator, part));
                    }
                    Exec(*c, "savepoint a");
                    TTableModel dropped = model;
                    ASSERT_TRUE(RunWrites(*c, dropped, generator, part));
                    if (Case().Large) Exec(*c, Case().Large);
                    if (writesBefore) {
                        Exec(*c, "savepoint b");
                        TTableModel inner = dropped;
                        ASSERT_TRUE(RunWrites(*c, inner, generator, part));
                        Exec(*c, "rollback to b");
                        ASSERT_TRUE(RunWrites(*c, dropped, generator, part));
                    }
                    Exec(*c, "rollback to a");
                    ASSERT_TRUE(RunWrites(*c, model, generator, part));
                    Exec(*c, "release a");
                    if (direct)
                        t.Commit();
                    else
                        Exec(*c, "commit");
                }
                EXPECT_FALSE(fs::exists(dbf.string() + "-journal"));
                EXPECT_TRUE(SameValues(model.Rows, ReadWithDbfread(dbf, Table().Codec), "python3-dbfread"));
                for (const auto& tag : ExpectedWalks(dbf, index, Table()))
                    EXPECT_TRUE(SameWalk(tag, RecNosOnly(IndexDumpWalk(index, tag.Def)), false,
                                         Case().MissingUniqueKeys));
            }
        }
        break;
    }
    case TCheck::WritesAreRefused: {
        SCOPED_TRACE(std::string("refused because ") + Case().Why);
        const auto tags = ReadTags(Dbf, Index, Table());
        TTableModel model;
        model.Rows = ReadWithDbfread(Dbf, Table().Codec);
        const auto original = FolderBytes(Folder.Path());
        std::set<std::string> names = {Lower(Table().Stem), Lower(Index.filename().string())};
        for (const auto& t : tags) names.insert(Lower(t.Def.Name));
        TWriteGenerator generator(Table().Stem, model, tags, Table().Codec, Seed());
        const auto live = model.Live();
        ASSERT_FALSE(live.empty());
        {
            auto c = Connect(Folder.Path(), Table().Options);
            for (const TStatement& s :
                 {generator.Insert(model), generator.Update(model, live), generator.Delete(live)}) {
                SCOPED_TRACE(s.Sql);
                const auto before = FolderBytes(Folder.Path());
                const std::string error = ErrorOf(*c, s.Sql);
                const std::string changed = ChangedFiles(before, FolderBytes(Folder.Path()));
                bool named = false;
                for (const auto& n : names) named = named || Lower(error).find(n) != std::string::npos;
                EXPECT_FALSE(error.empty())
                    << "the write succeeded" << (changed.empty() ? "" : " and changed " + changed);
                EXPECT_TRUE(error.empty() || named) << "the message names no file or tag: " << error;
                EXPECT_TRUE(error.empty() || changed.empty())
                    << "the refused write changed " << changed << ": " << error;
            }
        }
        EXPECT_EQ(ChangedFiles(original, FolderBytes(Folder.Path())), "")
            << "files differ from the originals at the end";
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TableWrites, ::testing::ValuesIn(Params()),
                         [](const ::testing::TestParamInfo<TParam>& info) {
                             return Cases()[info.param.Case].Table.Name + "_" + CheckName(info.param.Check);
                         });

} // namespace
