// The production index a table opens (by the header's flag and the file beside the table, whatever the
// dialect), the one decision on whether the table may be written, and the keys of deleted records.
// The tables are other programs' files (../shared/fixtures) or copies changed in a few bytes; the tests skip
// when the fixtures folder is absent.
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexesCDX.h"
#include "platform/rtl/Exception.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"
#include "tests/dbf/DBFIndexWalk.h"
#include "tests/dbf/DBFTestSupport.h"

namespace {

using dbftest::ErrorOf;
using dbftest::OneColumn;
using dbftest::ReadFile;
using dbftest::RecordValues;
using dbftest::SharedFixtures;
using dbftest::TempDir;

#define NEED_FIXTURES()                                                                                                \
    if (!dbftest::HaveFixtures()) GTEST_SKIP() << "shared fixtures folder not found: " << SharedFixtures()

// Copies fixture files (paths under the fixtures folder) into dir under their own names.
void CopyFixtures(const TempDir& dir, const std::vector<std::string>& files)
{
    for (const auto& f : files)
        std::filesystem::copy_file(SharedFixtures() + "/" + f, dir.Path() / std::filesystem::path(f).filename());
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        files[e.path().filename().string()] = ReadFile(e.path());
    return files;
}

struct Options {
    TDBFCodePage CodePage = dpDefault;
    bool IgnoreIndexErrors = false;
};

// The table object of a dialect over dir/name, opened for reading as the engine opens it.
std::unique_ptr<TDBFDBase> OpenTable(const std::filesystem::path& dir, const std::string& name, TDBFFormat format,
                                     Options o = {})
{
    auto table = TDBFDBase::CreateForFormat(format, dir, name, format);
    dbf::TDBFOptions options;
    options.CodePage = o.CodePage;
    options.IgnoreIndexErrors = o.IgnoreIndexErrors;
    return dbftest::OpenDescribed(std::move(table), options, true);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first entries of a tag hold the keys the engine builds from their records; entries that start with
// quirk (a writer's own key for an empty date) are left out.
void ExpectKeysOfTheirRecords(TDBFDBase& table, int tag, std::size_t limit, const std::string& quirk = {})
{
    TDBFIndexFile& index = *table.GetIndexFile();
    SCOPED_TRACE(index.GetTagName(tag));
    const auto entries = dbftest::WalkTag(index, tag, limit);
    ASSERT_FALSE(entries.empty());
    std::vector<unsigned char> key;
    for (std::size_t i = 0; i < entries.size() && i < limit; ++i) {
        const auto& e = entries[i];
        if (!quirk.empty() && e.Key.compare(0, quirk.size(), quirk) == 0) continue;
        table.SetRecNo(e.RecNo - 1);
        ASSERT_TRUE(table.ReadRecord());
        table.TagKey(tag, key);
        // Numbers of a multiple index compare by value: the writer's digit count may differ from ours.
        ASSERT_EQ(key.size(), e.Key.size());
        EXPECT_EQ(index.CompareKeys(key.data(), reinterpret_cast<const unsigned char*>(e.Key.data()),
                                    index.GetKeyType(tag), int(key.size())),
                  0)
            << "record " << e.RecNo << ": " << std::string(key.begin(), key.end()) << " in place of " << e.Key;
    }
}

struct Fixture {
    std::string Folder;             // under the fixtures folder
    std::vector<std::string> Files; // the table first
    TDBFFormat Format;              // the class the engine picks for it
    TDBFCodePage CodePage;
};

const Fixture kTdbf4{"tdbf-mdx", {"tdbf4.dbf", "tdbf4.mdx"}, dfdBaseIII, dpDefault};
const Fixture kSixSmt{"harbour", {"six_smt.dbf", "six_smt.cdx", "six_smt.smt"}, dfHiPerSix, dpWesternEuropeanDOS};
const Fixture kVfp{"harbour", {"vfp.dbf", "vfp.cdx", "vfp.fpt"}, dfVisualFoxPro, dpWesternEuropeanDOS};
const Fixture kFoxCdx{"harbour", {"fox_cdx.dbf", "fox_cdx.cdx", "fox_cdx.fpt"}, dfFoxPro2, dpWesternEuropeanDOS};

std::vector<std::string> PathsOf(const Fixture& f)
{
    std::vector<std::string> paths;
    for (const auto& name : f.Files) paths.push_back(f.Folder + "/" + name);
    return paths;
}

std::unique_ptr<TDBFDBase> OpenCopy(const TempDir& dir, const Fixture& f, bool ignore = false)
{
    CopyFixtures(dir, PathsOf(f));
    return OpenTable(dir.Path(), f.Files[0], f.Format, {f.CodePage, ignore});
}

} // namespace

// Tables whose header flags a production index open the index file beside them with the class of its kind,
// whatever their own dialect (a dBase III header with a multiple or a compound index, a HiPer-Six table with
// a compound index), and build the keys that file's writer built.
TEST(DBFIndexOpen, TheFlaggedIndexBesideTheTableOpensWithItsOwnClass)
{
    NEED_FIXTURES();
    const struct {
        std::string Folder, Table;
        TDBFFormat Format;
        TDBFCodePage CodePage;
        std::uint8_t Kind;
        int Tags;
        const char* Refusal;                // part of the reason the table may not be written; empty when it may
        std::set<std::string> Inexact = {}; // tags whose writer cut the digits of its numbers' doubles
    } cases[] = {
        {"tdbf-mdx", "tdbf4.dbf", dfdBaseIII, dpDefault, 1, 10, "", {"QTY", "QTYU"}},
        {"harbour", "big.dbf", dfdBaseIII, dpWesternEuropeanDOS, 2, 2, ""},
        {"harbour", "six_smt.dbf", dfHiPerSix, dpWesternEuropeanDOS, 2, 2, ""},
        {"harbour", "vfp.dbf", dfVisualFoxPro, dpWesternEuropeanDOS, 2, 4, ""},
        {"harbour", "fox_cdx.dbf", dfFoxPro2, dpWesternEuropeanDOS, 2, 11, "Index IDOK has a FOR condition"},
        {"dbf-real/dbd-xbase", "rooms.dbf", dfdBaseIII, dpDefault, 2, 5, "has a FOR condition"},
        {"dbf-real/infused-dbf/foxprodb", "contacts.dbf", dfVisualFoxPro, dpDefault, 2, 2,
         "Index TYPE_ID names the field CONTACT_TYPE_ID, which the table does not have"},
        {"dbf-real/infused-dbf/foxprodb", "types.dbf", dfVisualFoxPro, dpDefault, 2, 1,
         "Index TYPE_ID names the field CONTACT_TYPE_ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Table);
        auto table = OpenTable(SharedFixtures() + "/" + c.Folder, c.Table, c.Format, {c.CodePage});
        TDBFIndexFile* index = table->GetIndexFile();
        ASSERT_NE(index, nullptr);
        EXPECT_EQ(table->GetIndexKind(), c.Kind);
        if (c.Kind == 1)
            EXPECT_NE(dynamic_cast<TMDXFile*>(index), nullptr);
        else
            EXPECT_NE(dynamic_cast<TCDXFile*>(index), nullptr);
        EXPECT_EQ(index->GetTagCount(), c.Tags);
        if (*c.Refusal) {
            EXPECT_TRUE(Contains(table->GetWriteRefusal(), c.Refusal)) << table->GetWriteRefusal();
            EXPECT_TRUE(Contains(table->GetWriteRefusal(), index->FileName.filename().string()));
            continue;
        }
        EXPECT_EQ(table->GetWriteRefusal(), "");
        // The writer's empty dates in multiple-index keys are its day 0.
        for (int t = 0; t < index->GetTagCount(); ++t)
            if (!c.Inexact.count(index->GetTagName(t))) ExpectKeysOfTheirRecords(*table, t, 400, "18991230");
    }
}

// TDbf keys an empty date as day 0 of its date type (DTOS gives "18991230"), where other writers key it as
// blanks. Writes keep the form the file holds (a copy of TDbf's file with its empty dates' keys changed to
// blanks stands for the others), so that a record with an empty date has one entry, found by its writer's
// own key, after an update and after an append.
TEST(DBFIndexOpen, EmptyDatesKeepTheFormTheirTagsWriterGaveThem)
{
    NEED_FIXTURES();
    for (const std::string form : {"18991230", "        "}) {
        SCOPED_TRACE("empty date keyed as \"" + form + "\"");
        TempDir dir;
        CopyFixtures(dir, PathsOf(kTdbf4));
        if (form != "18991230") {
            // Every key holding day 0 starts with it (BORNS, BORNNAME); blanks sort in the same place.
            std::string mdx = ReadFile(dir.Path() / "tdbf4.mdx");
            for (auto at = mdx.find("18991230"); at != std::string::npos; at = mdx.find("18991230", at))
                mdx.replace(at, 8, form);
            dir.Write("tdbf4.mdx", mdx);
        }
        auto table = OpenTable(dir.Path(), kTdbf4.Files[0], kTdbf4.Format, {kTdbf4.CodePage, false});
        const int name = table->FindField("NAME"), born = table->FindField("BORN");
        std::int32_t empty = -1;
        for (std::int32_t r = 0; r < table->GetRecordCount() && empty < 0; ++r) {
            table->SetRecNo(r);
            ASSERT_TRUE(table->ReadRecord());
            if (table->IsFieldNull(born)) empty = r;
        }
        ASSERT_GE(empty, 0);
        auto values = RecordValues(*table, empty);
        values[std::size_t(name)].ValueKind = vkVariantText;
        values[std::size_t(name)].Value = rtl::Variant(std::string("Zed Updated"));
        table->SetRecNo(empty);
        table->UpdateRecord(values);
        values[std::size_t(name)].Value = rtl::Variant(std::string("Zed Appended"));
        const int qty = table->FindField("QTY"); // unique tag QTYU: a value no record holds
        values[std::size_t(qty)].Value = rtl::Variant(4242.125);
        values[std::size_t(qty)].ValueKind = TDBFDBase::VariantValueKind(values[std::size_t(qty)].Value);
        table->AppendRecord(values);
        const std::int32_t appended = table->GetRecordCount();
        TDBFIndexFile& index = *table->GetIndexFile();
        const struct {
            const char* Tag;
            std::string Updated, Appended;
        } cases[] = {
            {"BORNS", form, form},
            {"BORNNAME", fmt::format("{:<28}", form + "Zed Updated"), fmt::format("{:<28}", form + "Zed Appended")},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Tag);
            std::map<std::int32_t, std::vector<std::string>> keys;
            for (const auto& e : dbftest::WalkTag(index, index.FindTag(c.Tag))) keys[e.RecNo].push_back(e.Key);
            EXPECT_EQ(keys[empty + 1], std::vector<std::string>{c.Updated});
            EXPECT_EQ(keys[appended], std::vector<std::string>{c.Appended});
            EXPECT_EQ(keys.size(), std::size_t(appended));
        }
    }
}

// Every write entry point raises the table's refusal before it changes a byte, and does so again when
// asked again; reading goes on.
TEST(DBFIndexOpen, EveryWriteEntryPointRaisesTheRefusalFirst)
{
    NEED_FIXTURES();
    TempDir dir;
    auto table = OpenCopy(dir, kFoxCdx);
    const std::string refusal = "Index IDOK has a FOR condition and cannot be kept up to date; the table can only be "
                                "read\r\n" +
                                (dir.Path() / "fox_cdx.cdx").string();
    ASSERT_EQ(table->GetWriteRefusal(), refusal);
    const auto before = Snapshot(dir.Path());
    const struct {
        const char* What;
        std::function<void(TDBFDBase&)> Write;
    } writes[] = {
        {"append",
         [](TDBFDBase& t) {
             auto v = RecordValues(t, 0);
             t.AppendRecord(v);
         }},
        {"update",
         [](TDBFDBase& t) {
             auto v = RecordValues(t, 1);
             t.UpdateRecord(v);
         }},
        {"delete",
         [](TDBFDBase& t) {
             t.SetRecNo(2);
             t.SetDeleted(true);
         }},
        {"recall",
         [](TDBFDBase& t) {
             t.SetRecNo(3);
             t.SetDeleted(false);
         }},
        {"pack", [](TDBFDBase& t) { t.Pack(false, false); }},
        {"zap", [](TDBFDBase& t) { t.Zap(); }},
        {"reindex", [](TDBFDBase& t) { t.Reindex(); }},
        {"add column", [](TDBFDBase& t) { t.AddColumn(OneColumn("EXTRA", "CHAR", 5)); }},
        {"drop column", [](TDBFDBase& t) { t.DropColumn(OneColumn("GRUPO", "", -1)); }},
        {"drop table", [](TDBFDBase& t) { t.DropTable(); }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.What);
        for (int attempt = 1; attempt <= 2; ++attempt) {
            EXPECT_EQ(ErrorOf([&] { w.Write(*table); }), refusal) << "attempt " << attempt;
            EXPECT_EQ(Snapshot(dir.Path()), before) << "attempt " << attempt;
        }
        // Reading goes on, with the index.
        table->OpenFile(true, false);
        table->SetRecNo(0);
        EXPECT_TRUE(table->ReadRecord());
        EXPECT_NE(table->GetIndexFile(), nullptr);
    }
}

// Each reason the table may not be written, on copies of other writers' files changed where the case says:
// reading works, every write is refused naming the file (and the tag), twice, and no file changes.
TEST(DBFIndexOpen, EachReasonRefusesWritesNamingTheFileAndTheTag)
{
    NEED_FIXTURES();
    // tdbf4.mdx with a change in its bytes.
    auto changeMdx = [](const std::function<void(std::string&)>& change) {
        return [change](const TempDir& dir) {
            std::string mdx = ReadFile(dir.Path() / "tdbf4.mdx");
            change(mdx);
            dir.Write("tdbf4.mdx", mdx);
        };
    };
    auto expression = [](const char* tag, const std::string& text) {
        return [tag, text](std::string& mdx) {
            const std::size_t at = dbftest::MDXTagHeaderAt(mdx, tag);
            ASSERT_NE(at, std::string::npos) << tag;
            mdx.replace(at + 24, text.size() + 1, text + '\0');
        };
    };
    const struct {
        const char* What;
        const Fixture& Table;
        std::function<void(const TempDir&)> Change;
        bool IgnoreIndexErrors;
        std::vector<std::string> Message;                // parts of the refusal
        std::function<void(TDBFDBase&)> Check = nullptr; // what else the case shows of the open table
    } cases[] = {
        {"a multiple-index tag with a FOR condition",
         kTdbf4,
         changeMdx([](std::string& mdx) {
             const std::size_t at = dbftest::MDXTagHeaderAt(mdx, "QTY");
             ASSERT_NE(at, std::string::npos);
             mdx[at + 245] = 1;
             mdx.replace(at + 478, 8, std::string("QTY > 0\0", 8));
         }),
         false,
         {"Index QTY has a FOR condition", "tdbf4.mdx"},
         [](TDBFDBase& t) {
             // The condition is read from the tag's header page; the tag is never searched.
             const int tag = t.GetIndexFile()->FindTag("QTY");
             EXPECT_EQ(t.GetIndexFile()->GetForExpression(tag), "QTY > 0");
             EXPECT_FALSE(t.GetIndexFile()->CanSeekTag(tag));
             EXPECT_TRUE(t.GetIndexFile()->CanSeekTag(t.GetIndexFile()->FindTag("NAME")));
         }},
        {"an index file the header does not flag",
         kTdbf4,
         [](const TempDir& dir) {
             std::string dbf = ReadFile(dir.Path() / "tdbf4.dbf");
             dbf[28] = 0;
             dir.Write("tdbf4.dbf", dbf);
         },
         false,
         {"Index file ", "tdbf4.mdx is not open"}},
        {"a second index file",
         kTdbf4,
         [](const TempDir& dir) {
             std::filesystem::copy_file(SharedFixtures() + "/harbour/big.cdx", dir.Path() / "TDBF4.CDX");
         },
         false,
         {"TDBF4.CDX is not open"}},
        {"a compound index missing",
         kFoxCdx,
         [](const TempDir& dir) { std::filesystem::remove(dir.Path() / "fox_cdx.cdx"); },
         false,
         {"Production index ", "fox_cdx.CDX not found"}},
        {"a tag on a field the table lacks",
         kTdbf4,
         changeMdx(expression("NAMEU", "UPPER(NOME)")),
         false,
         {"Index NAMEU names the field NOME, which the table does not have", "tdbf4.mdx"}},
        {"a tag that cannot be evaluated",
         kTdbf4,
         changeMdx(expression("QTYSTR", "UPPER(QTY)")),
         false,
         {"Index QTYSTR cannot be evaluated", "tdbf4.mdx"}},
        {"a tag whose expression cannot be read",
         kTdbf4,
         changeMdx(expression("NAMEU", "NOSUCHFN(NAME)")),
         true,
         {"Index NAMEU has a key expression that cannot be read", "tdbf4.mdx"}},
        {"a tag in an order the engine does not keep",
         kTdbf4,
         changeMdx([](std::string& mdx) { mdx[31] = 0; }),
         false,
         {"Index NAME is not in", "tdbf4.mdx"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TempDir dir;
        CopyFixtures(dir, PathsOf(c.Table));
        c.Change(dir);
        const auto before = Snapshot(dir.Path());
        auto table = OpenTable(dir.Path(), c.Table.Files[0], c.Table.Format, {c.Table.CodePage, c.IgnoreIndexErrors});
        table->SetRecNo(0);
        ASSERT_TRUE(table->ReadRecord());
        rtl::Variant value;
        table->GetFieldValue(0, value);
        const std::string first = ErrorOf([&] {
            auto v = RecordValues(*table, 0);
            table->AppendRecord(v);
        });
        for (const auto& part : c.Message) EXPECT_TRUE(Contains(first, part)) << first;
        EXPECT_EQ(table->GetWriteRefusal(), first);
        EXPECT_EQ(ErrorOf([&] {
                      auto v = RecordValues(*table, 0);
                      table->AppendRecord(v);
                  }),
                  first);
        EXPECT_EQ(ErrorOf([&] {
                      auto v = RecordValues(*table, 1);
                      table->UpdateRecord(v);
                  }),
                  first);
        EXPECT_EQ(ErrorOf([&] {
                      table->SetRecNo(1);
                      table->SetDeleted(true);
                  }),
                  first);
        EXPECT_EQ(Snapshot(dir.Path()), before);
        if (c.Check) c.Check(*table);
    }
}

// A dBase IV or later table whose flagged production index is missing, or whose tag uses a function the
// engine does not know, opens for reading only when index errors are ignored, and otherwise fails naming
// the file; a FoxPro table without its flagged compound index opens for reading either way.
TEST(DBFIndexOpen, AMissingOrUnreadableIndexOpensByIgnoreIndexErrors)
{
    NEED_FIXTURES();
    dbftest::TableDefinition dBaseIV;
    dBaseIV.Version = 0x0B;
    dBaseIV.Fields = {{"NAME", 'C', 10}, {"QTY", 'F', 8, 2}};
    dBaseIV.Records = {"Ana          1.50"};
    std::string flagged = dbftest::TableBytes(dBaseIV);
    flagged[28] = 1;
    const struct {
        const char* What;
        std::function<void(const TempDir&)> Make;
        std::string Table;
        TDBFFormat Format;
        bool Ignore;
        const char* Error;   // part of the open's error; empty when it opens
        const char* Refusal; // part of the write refusal when it opens
    } cases[] = {
        {"dBase VII, index missing", [](const TempDir& d) { CopyFixtures(d, {"dbf-real/infused-dbf/dbase_8c.dbf"}); },
         "dbase_8c.dbf", dfdBaseVII, false, "Production index ", ""},
        {"dBase VII, index missing, ignored",
         [](const TempDir& d) { CopyFixtures(d, {"dbf-real/infused-dbf/dbase_8c.dbf"}); }, "dbase_8c.dbf", dfdBaseVII,
         true, "", "dbase_8c.MDX not found; the table can only be read"},
        {"dBase IV, index missing", [&](const TempDir& d) { d.Write("iv.dbf", flagged); }, "iv.dbf", dfdBaseV, false,
         "iv.MDX not found", ""},
        {"dBase IV, index missing, ignored", [&](const TempDir& d) { d.Write("iv.dbf", flagged); }, "iv.dbf", dfdBaseV,
         true, "", "iv.MDX not found"},
        {"dBase IV, index unreadable",
         [&](const TempDir& d) {
             d.Write("iv.dbf", flagged);
             d.Write("iv.mdx", std::string(600, '\xFF'));
         },
         "iv.dbf", dfdBaseV, false, "iv.mdx", ""},
        {"dBase IV, index unreadable, ignored",
         [&](const TempDir& d) {
             d.Write("iv.dbf", flagged);
             d.Write("iv.mdx", std::string(600, '\xFF'));
         },
         "iv.dbf", dfdBaseV, true, "", "iv.mdx cannot be read"},
        {"unknown function",
         [](const TempDir& d) {
             CopyFixtures(d, PathsOf(kTdbf4));
             std::string mdx = ReadFile(d.Path() / "tdbf4.mdx");
             const std::size_t at = dbftest::MDXTagHeaderAt(mdx, "NAMEU");
             mdx.replace(at + 24, 15, std::string("NOSUCHFN(NAME)\0", 15));
             d.Write("tdbf4.mdx", mdx);
         },
         "tdbf4.dbf", dfdBaseIII, false, "tdbf4.mdx", ""},
        {"FoxPro, index missing",
         [](const TempDir& d) {
             CopyFixtures(d, {"harbour/fox_cdx.dbf", "harbour/fox_cdx.fpt"});
         },
         "fox_cdx.dbf", dfFoxPro2, false, "", "fox_cdx.CDX not found"},
        {"FoxPro, index missing, ignored",
         [](const TempDir& d) {
             CopyFixtures(d, {"harbour/fox_cdx.dbf", "harbour/fox_cdx.fpt"});
         },
         "fox_cdx.dbf", dfFoxPro2, true, "", "fox_cdx.CDX not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TempDir dir;
        c.Make(dir);
        const auto files = Snapshot(dir.Path());
        auto table = TDBFDBase::CreateForFormat(c.Format, dir.Path(), c.Table, c.Format);
        dbf::TDBFOptions options;
        options.IgnoreIndexErrors = c.Ignore;
        table->SetOptions(options);
        table->Open();
        const std::string error = ErrorOf([&] { table->OpenFile(true, false); });
        if (*c.Error) {
            EXPECT_TRUE(Contains(error, c.Error)) << error;
            EXPECT_FALSE(table->IsOpen());
            // A write fails the same way, and so does the next one: no half-open table lets it through.
            for (int attempt = 1; attempt <= 2; ++attempt)
                EXPECT_EQ(ErrorOf([&] {
                              table->SetRecNo(0);
                              table->SetDeleted(true);
                          }),
                          error)
                    << attempt;
            EXPECT_EQ(Snapshot(dir.Path()), files);
            continue;
        }
        ASSERT_EQ(error, "<no error>");
        table->SetRecNo(0);
        EXPECT_TRUE(table->ReadRecord());
        EXPECT_TRUE(Contains(table->GetWriteRefusal(), c.Refusal)) << table->GetWriteRefusal();
        const auto before = Snapshot(dir.Path());
        EXPECT_EQ(ErrorOf([&] { table->SetDeleted(true); }), table->GetWriteRefusal());
        EXPECT_EQ(Snapshot(dir.Path()), before);
    }
}

// Deleting records and recalling them changes the deletion marks only: the index files stay byte for byte
// as they were (deleted records keep their keys, as these files' writers keep them).
TEST(DBFIndexOpen, DeletingAndRecallingLeavesEveryTagAsItWas)
{
    NEED_FIXTURES();
    for (const Fixture* f : {&kTdbf4, &kSixSmt, &kVfp}) {
        SCOPED_TRACE(f->Files[0]);
        TempDir dir;
        auto table = OpenCopy(dir, *f);
        const auto before = Snapshot(dir.Path());
        const std::string index = table->GetIndexFile()->FileName.filename().string();
        std::vector<std::int32_t> live;
        for (std::int32_t r = 0; r < table->GetRecordCount() && live.size() < 3; ++r) {
            table->SetRecNo(r);
            ASSERT_TRUE(table->ReadRecord());
            if (!table->IsDeleted()) live.push_back(r);
        }
        for (std::int32_t r : live) {
            table->SetRecNo(r);
            table->SetDeleted(true);
        }
        EXPECT_EQ(Snapshot(dir.Path()).at(index), before.at(index));
        for (std::int32_t r : live) {
            table->SetRecNo(r);
            table->SetDeleted(false);
        }
        table->Close();
        EXPECT_EQ(Snapshot(dir.Path()), before);
    }
}

// Reindex gives every record its keys, deleted ones included, where the file's writer put them: each tag's
// walk is the writer's own walk (which counts deleted records); a descending tag walked backwards.
TEST(DBFIndexOpen, ReindexKeepsTheKeysOfDeletedRecordsAsTheWriterDid)
{
    NEED_FIXTURES();
    const struct {
        const Fixture& Table;
        std::vector<std::string> Tags;
    } cases[] = {{kVfp, {"ID", "NAMEU", "STAMP", "AMOUNT"}}, {kSixSmt, {"CODE", "DESCR"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Table.Files[0]);
        TempDir dir;
        auto table = OpenCopy(dir, c.Table);
        table->Reindex();
        TDBFIndexFile& index = *table->GetIndexFile();
        for (const auto& tag : c.Tags) {
            SCOPED_TRACE(tag);
            const int t = index.FindTag(tag);
            ASSERT_GE(t, 0);
            const std::string stem = std::filesystem::path(c.Table.Files[0]).stem().string();
            const std::string json = ReadFile(SharedFixtures() + "/harbour/" + stem + ".tag." + tag + ".json");
            const std::size_t from = json.find('[', json.find("\"recnos\"")) + 1;
            std::vector<std::int32_t> theirs;
            for (std::size_t at = from; at < json.size() && json[at - 1] != ']';) {
                std::size_t end = json.find_first_of(",]", at);
                theirs.push_back(std::stoi(json.substr(at, end - at)));
                at = end + 1;
            }
            std::vector<std::int32_t> ours;
            for (const auto& e : dbftest::WalkTag(index, t)) ours.push_back(e.RecNo);
            if (index.IsDescending(t)) std::reverse(ours.begin(), ours.end());
            EXPECT_EQ(ours, theirs);
        }
    }
}
