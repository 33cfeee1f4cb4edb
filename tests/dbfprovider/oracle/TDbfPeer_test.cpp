// dBase IV and VII tables with production indexes shared with a live second writer, Free Pascal's TDbf (the
// common writer of such files in Delphi and Lazarus programs). Each case makes a table (with TDbf, or with the
// engine's CREATE TABLE), runs a series of the engine's statements on it, and after every step:
//
//   - TDbf walks every tag against the records sorted by TDbf's own key and looks every live record's key up
//     (TDbfFindsEverything), and reads the same values as the engine;
//   - at the "tdbf" steps TDbf appends, updates and deletes records itself, and the engine then walks every
//     tag in its order and finds every record under its key in every tag (EngineFindsEverything), before
//     its own next statements change those records again.
//
// The tags are of every kind TDbf makes: character, UPPER() (on a short field: TDbf crashes making one over
// 30 characters), numeric with decimals, a whole number (unique), DTOS() of a date, NAME+DTOS(BORN),
// descending character and numeric. Names are long (60 characters) so that a few hundred records fill
// interior pages; numbers have three decimals, so that many of their keys
// hold the binary double's digits (130.73 is keyed 130.72999999999999); dates are often empty.
//
// EngineMadeTables: tables the engine creates (CREATE TABLE with a primary key, CREATE INDEX) are found by
// TDbf with their index and memo files, and their character tags are in the order of the table's language
// driver (DBWINWE0 for a dBase VII table of ANSI 1252).
//
// TDbfPeerIntegers: the engine's writes keep the numeric tags TDbf makes over a dBase VII table's
// autoincrement and integer fields usable by both.
#include "tests/dbfprovider/oracle/OracleWrites.h"
#include "tests/dbfprovider/oracle/TDbfPeer.h"

#include <gtest/gtest.h>

#include "dbf/DBFDBase.h"
#include "platform/rtl/CodePages.h"

namespace {

using namespace dbforacle;

constexpr const char* kTable = "peer";
// The fields TDbf makes (and the engine's CREATE TABLE, in the same order).
constexpr const char* kFields = "field NAME C 60 0\n"
                                "field QTY N 12 3\n"
                                "field ID N 9 0\n"
                                "field BORN D 8 0\n"
                                "field OK L 1 0\n"
                                "field CODE C 12 0\n"
                                "field NOTE C 20 0\n"
                                "field MEMO M 10 0\n";
constexpr const char* kTags = "tag NAME NAME\n"
                              "tag CODEU UPPER(CODE)\n"
                              "tag NAMED NAME D\n"
                              "tag QTY QTY\n"
                              "tag QTYD QTY D\n"
                              "tag ID ID U\n"
                              "tag BORNS DTOS(BORN)\n"
                              "tag NAMEBORN NAME+DTOS(BORN)\n";
// TDbf cannot keep an UPPER() tag of a table whose code page it lacks (OEM 437 here): even its own keys
// miss. Such tables get the other tags.
std::string TagsFor(int codePage)
{
    return codePage == 1252 ? kTags : std::string(kTags).erase(std::string(kTags).find("tag CODEU"), 22);
}
std::size_t TagCountFor(int codePage) { return codePage == 1252 ? 8 : 7; }

struct TPeerCase {
    const char* Name;
    int Level;    // TDbf's table level: 4 (dBase IV) or 7 (dBase VII)
    int Lang;     // the table's language driver id as TDbf takes it
    int CodePage; // the code page of its texts
    int Rows;     // records TDbf appends before it makes the tags
    std::vector<std::string> Steps;
};

// ANSI 1252 (0x58, DBWINWE0) and OEM 437 (0x01, DB437US0) language drivers; TDbf orders the first's character
// keys by its own table and the second's by their bytes.
const std::vector<TPeerCase>& Cases()
{
    static const std::vector<TPeerCase> cases = {
        // An empty table TDbf made: every key is the engine's, the first ones in empty tags.
        {"EmptyDBaseIVAnsi", 4, 0x58, 1252, 0, {"write 400", "tdbf 40", "write 100", "rollback 40", "commit 40"}},
        {"FilledDBaseIVAnsi",
         4,
         0x58,
         1252,
         220,
         {"write 100", "rollback 30", "pack", "tdbf 40", "write 50", "reindex", "create-index", "write 30",
          "drop-index", "add", "write 20", "alter", "drop"}},
        {"FilledDBaseIVOem", 4, 0x01, 437, 250, {"write 120", "tdbf 30", "commit 60", "pack", "reindex"}},
        {"FilledDBaseIVAnsi1252Id57", 4, 0x57, 1252, 120, {"write 80", "tdbf 20", "write 40"}},
        {"EmptyDBaseVIIAnsi", 7, 0x58, 1252, 0, {"write 300", "tdbf 40", "rollback 30", "write 60"}},
        {"FilledDBaseVIIAnsi",
         7,
         0x58,
         1252,
         250,
         {"write 120", "tdbf 30", "pack", "write 40", "reindex", "create-index", "commit 40", "add", "alter"}},
        {"FilledDBaseVIIOem", 7, 0x01, 437, 150, {"write 100", "tdbf 30", "write 30"}},
        // Records enough for tags of several levels, built at once by the engine and walked by TDbf (3,000
        // keep the case to seconds; 10,000 took a minute and a half).
        {"LargeDBaseIVAnsi", 4, 0x58, 1252, 3000, {"reindex"}},
    };
    return cases;
}

// A value as tdbfpeer.pas writes it: bytes of the table's code page, "\xHH" outside printable ASCII.
std::string PeerText(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes)
        out += (c < 0x20 || c >= 0x7F || c == '|' || c == '\\') ? fmt::format("\\x{:02x}", c) : std::string(1, char(c));
    return out;
}

// The statements of a series, and TDbf's writes, for the table as TDbf last read it.
class TSeries {
public:
    TSeries(int codePage, std::uint64_t seed) : FRandom(seed), FEncoding(rtl::TEncoding::ForCodePage(codePage)) {}

    void Learn(const TDbfWalkResult& walk)
    {
        FDeleted.clear();
        for (const TDbfRecord& r : walk.Records) {
            FDeleted.push_back(r.Deleted);
            if (r.Values.size() > 2 && r.Values[2] != "\\N") FNextId = std::max(FNextId, std::stoi(r.Values[2]) + 1);
        }
    }
    std::vector<std::int32_t> Live() const
    {
        std::vector<std::int32_t> out;
        for (std::size_t i = 0; i < FDeleted.size(); ++i)
            if (!FDeleted[i]) out.push_back(std::int32_t(i + 1));
        return out;
    }

    // One INSERT (half of them), UPDATE or DELETE; the record numbers of the live records are kept.
    std::string Statement()
    {
        const auto live = Live();
        const std::int64_t kind = live.empty() ? 0 : FRandom.Below(100);
        if (kind < 50) {
            FDeleted.push_back(false);
            return fmt::format(
                "insert into {} (NAME, QTY, ID, BORN, OK, CODE, NOTE, MEMO) values ({}, {}, {}, {}, {}, {}, {}, {})",
                kTable, Name().first, Qty().first, FNextId++, Born().first, Ok().first, Code().first, Note().first,
                Memo().first);
        }
        const std::int32_t target = FRandom.Pick(live);
        if (kind < 85) {
            std::vector<std::string> sets;
            if (FRandom.Chance(60)) sets.push_back("NAME = " + Name().first);
            if (FRandom.Chance(50)) sets.push_back("QTY = " + Qty().first);
            if (FRandom.Chance(40)) sets.push_back("BORN = " + Born().first);
            if (FRandom.Chance(20)) sets.push_back("NOTE = " + Note().first);
            if (FRandom.Chance(30)) sets.push_back("CODE = " + Code().first);
            if (sets.empty()) sets.push_back("OK = " + Ok().first);
            return fmt::format("update {} set {} where rowid = {}", kTable, fmt::join(sets, ", "), target);
        }
        FDeleted[std::size_t(target - 1)] = true;
        return fmt::format("delete from {} where rowid = {}", kTable, target);
    }

    // Operations for tdbf_edit: appends, updates of live records, deletions.
    std::string PeerOperations(int count)
    {
        std::string out;
        for (int i = 0; i < count; ++i) {
            const auto live = Live();
            const std::int64_t kind = live.empty() ? 0 : FRandom.Below(100);
            if (kind < 50) {
                FDeleted.push_back(false);
                out += fmt::format("append {}|{}|{}|{}|{}|{}|{}|{}\n", Name().second, Qty().second, FNextId++,
                                   Born().second, Ok().second, Code().second, Note().second, Memo().second);
            } else if (kind < 90) {
                const std::int32_t target = FRandom.Pick(live);
                out += fmt::format("update {} {}|{}|\\U|{}|\\U|{}|\\U|\\U\n", target, Name().second, Qty().second,
                                   Born().second, Code().second);
            } else {
                const std::int32_t target = FRandom.Pick(live);
                FDeleted[std::size_t(target - 1)] = true;
                out += fmt::format("delete {}\n", target);
            }
        }
        return out;
    }

private:
    using TBoth = std::pair<std::string, std::string>; // SQL literal, peer value

    TBoth Name()
    {
        static const std::vector<std::string> first = {"Ana",   "bob",   "O'Brien", "unit", "Zoe",     "a",
                                                       "Kim",   "DAVIS", "zz",      "Eve",  "o-brien", "Lee",
                                                       "MARIA", "jose",  "Unit 7",  "_x"};
        static const std::vector<std::string> last = {"Smith",  "SMITH",      "smith",
                                                      "Jones",  "de la Cruz", "Montgomery-Smithson",
                                                      "",       "7",          "Souza",
                                                      "o'neil", "X",          "Quintana Alvarenga Pereira"};
        if (FRandom.Chance(4)) return {"NULL", "\\N"};
        std::string text = FRandom.Pick(first) + " " + FRandom.Pick(last);
        if (FRandom.Chance(10)) text = "  " + text;
        // Long names fill the key: few keys a page, many pages.
        while (text.size() < 40 && FRandom.Chance(50)) text += " " + FRandom.Pick(last);
        text = text.substr(0, 60);
        return {SqlText(text), PeerText(text)};
    }
    TBoth Qty()
    {
        if (FRandom.Chance(5)) return {"NULL", "\\N"};
        std::int64_t thousandths = FRandom.Chance(30) ? FRandom.Between(-99999, 99999)
                                                      : FRandom.Between(-999999999, 999999999);
        // TDbf sorts numbers between 0 and 0.1 before zero (its comparison tests the first two key bytes in the
        // wrong order): the series leaves them out, as the fixture of that writer does.
        if (thousandths != 0 && std::abs(thousandths) < 100) thousandths *= 1000;
        const std::string text = fmt::format("{}{}.{:03}", thousandths < 0 ? "-" : "", std::abs(thousandths) / 1000,
                                             std::abs(thousandths) % 1000);
        return {text, text};
    }
    TBoth Born()
    {
        if (FRandom.Chance(15)) return {"NULL", "\\N"};
        const int y = int(FRandom.Between(1900, 2030)), m = int(FRandom.Between(1, 12)),
                  d = int(FRandom.Between(1, 28));
        return {fmt::format("'{:04}-{:02}-{:02}'", y, m, d), fmt::format("{:04}{:02}{:02}", y, m, d)};
    }
    TBoth Ok()
    {
        if (FRandom.Chance(10)) return {"NULL", "\\N"};
        return FRandom.Chance(50) ? TBoth{"1", "T"} : TBoth{"0", "F"};
    }
    TBoth Code()
    {
        static const std::vector<std::string> codes = {"ab-1", "AB-1", "Ab-2", "x_9", "X 9",
                                                       "zz",   "ZZ",   "0a",   "_",   "a.b"};
        if (FRandom.Chance(10)) return {"NULL", "\\N"};
        const std::string text = FRandom.Pick(codes) + std::to_string(FRandom.Below(30));
        return {SqlText(text), text};
    }
    // TDbf writes a dBase VII memo reference without memo as ten zeros.
    TBoth Memo()
    {
        if (FRandom.Chance(50)) return {"NULL", "\\N"};
        const std::string text = fmt::format("memo {}", FRandom.Below(1000));
        return {SqlText(text), text};
    }
    TBoth Note()
    {
        // Letters both code pages hold: the texts are stored in the table's own code page.
        static const std::vector<std::string> notes = {"Müller", "façade", "crème brûlée", "Ça va", "Ärger", "plain"};
        if (FRandom.Chance(20)) return {"NULL", "\\N"};
        const std::string text = FRandom.Pick(notes);
        return {SqlText(text), PeerText(FEncoding ? FEncoding->Encode(text) : text)};
    }

    TRandom FRandom;
    std::shared_ptr<const rtl::TEncoding> FEncoding;
    std::vector<bool> FDeleted; // per record number, from 1
    int FNextId = 1;
};

// The engine's values of the live records, as tdbfpeer.pas writes them.
std::vector<std::string> EngineRows(TDAConnection& c, const rtl::TEncoding* encoding)
{
    TDAQuery q;
    q.SetConnection(&c);
    q.SQL().SetText(fmt::format("select NAME, QTY, ID, BORN, OK, CODE, NOTE, MEMO from {}", kTable));
    q.Open();
    std::vector<std::string> rows;
    for (; !q.Eof(); q.Next()) {
        std::vector<std::string> values;
        for (int i = 0; i < q.FieldCount(); ++i) {
            const auto& f = q.Fields(i);
            if (f.IsNull()) {
                values.push_back("\\N");
                continue;
            }
            switch (i) {
            case 1: values.push_back(fmt::format("{}", f.AsFloat())); break;
            case 2: values.push_back(fmt::format("{}", f.AsInteger())); break;
            case 3: {
                std::string d = f.AsString();
                d.erase(std::remove(d.begin(), d.end(), '-'), d.end());
                values.push_back(d.substr(0, 8));
                break;
            }
            case 4: values.push_back(f.AsBoolean() ? "T" : "F"); break;
            default: {
                std::string text = f.AsString();
                while (!text.empty() && text.back() == ' ') text.pop_back();
                values.push_back(PeerText(encoding ? encoding->Encode(text) : text));
            }
            }
        }
        rows.push_back(fmt::format("{}", fmt::join(values, "|")));
    }
    return rows;
}

// TDbf's values of the live records, numbers as the engine's are written.
std::vector<std::string> PeerRows(const TDbfWalkResult& walk)
{
    std::vector<std::string> rows;
    for (const TDbfRecord& r : walk.Records) {
        if (r.Deleted) continue;
        std::vector<std::string> values(r.Values.begin(), r.Values.begin() + std::min<std::size_t>(8, r.Values.size()));
        if (values.size() > 1 && values[1] != "\\N") values[1] = fmt::format("{}", std::stod(values[1]));
        if (values.size() > 7 && values[7].empty()) values[7] = "\\N"; // TDbf reads an empty memo as ''
        rows.push_back(fmt::format("{}", fmt::join(values, "|")));
    }
    return rows;
}

// The engine opens the table for writing (every tag walked in the order it keeps, each tag's key of an empty
// record built, the key forms of the tags' writers learnt) and finds every record, deleted ones too, under its
// key in every tag; a unique tag by the key alone.
::testing::AssertionResult EngineFindsEverything(const fs::path& folder, TDBFFormat format)
{
    auto t = TDBFDBase::CreateForFormat(format, folder, std::string(kTable) + ".dbf", format);
    t->Open();
    try {
        t->BeginWrites(); // under the writer lock, as a write: the tags and their key forms are learnt
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "the engine refuses the table TDbf wrote: " << e.what();
    }
    if (!t->GetIndexFile()) return ::testing::AssertionFailure() << "the engine opens the table without its index";
    TDBFIndexFile& index = *t->GetIndexFile();
    std::string faults;
    std::vector<unsigned char> key;
    for (int tag = 0; tag < index.GetTagCount(); ++tag) {
        int missed = 0;
        for (std::int32_t r = 0; r < t->GetRecordCount(); ++r) {
            t->SetRecNo(r);
            t->ReadRecord();
            t->TagKey(tag, key);
            bool exact = false;
            TKeyPath from = index.FindKey(tag, key, exact);
            bool found = exact && index.IsUnique(tag);
            if (exact && !found) {
                TKeyPath to = index.FindLastEqual(tag, key, exact);
                std::vector<std::int32_t> recNos;
                index.CollectRecNos(from.get(), to.get(), tag, recNos);
                found = std::find(recNos.begin(), recNos.end(), r + 1) != recNos.end();
            }
            if (!found && ++missed <= 5)
                faults += fmt::format("  tag {}: record {} not found\n", index.GetTagName(tag), r + 1);
        }
        if (missed > 5) faults += fmt::format("  tag {}: {} records not found in all\n", index.GetTagName(tag), missed);
    }
    if (faults.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the engine does not find records TDbf keyed:\n" << faults;
}

class TDbfPeer : public ::testing::TestWithParam<std::size_t> {
protected:
    const TPeerCase& Case() const { return Cases()[GetParam()]; }
    TDBFFormat Format() const { return Case().Level == 7 ? dfdBaseVII : dfdBaseIV; }
    std::string Options() const { return Case().Level == 7 ? "DBFFormat=dBaseVII" : "DBFFormat=dBaseIV"; }

    // TDbf and the engine read the same live records, and TDbf can use every tag.
    void CheckWithTDbf(TDAConnection& c, TSeries& series, const std::string& step)
    {
        SCOPED_TRACE("after " + step);
        const TDbfWalkResult walk = TDbfWalk(FFolder.Path(), std::string(kTable) + ".dbf");
        EXPECT_TRUE(TDbfFindsEverything(walk, TagCountFor(Case().CodePage)));
        const auto encoding = rtl::TEncoding::ForCodePage(Case().CodePage);
        EXPECT_EQ(EngineRows(c, encoding.get()), PeerRows(walk));
        series.Learn(walk);
    }

    TTempFolder FFolder;
};

TEST_P(TDbfPeer, BothWritersUseEveryTag)
{
    const TPeerCase& pc = Case();
    std::string description = fmt::format("level {}\nlang {}\n{}", pc.Level, pc.Lang, kFields);
    TSeries series(pc.CodePage, 20270 + GetParam());
    for (int i = 0; i < pc.Rows; ++i) {
        // The first records are TDbf's own, keyed when TDbf builds the tags after them.
        const std::string ops = series.PeerOperations(1);
        if (ops.rfind("append ", 0) == 0) description += "row " + ops.substr(7);
    }
    description += TagsFor(pc.CodePage);
    TDbfMake(FFolder.Path(), std::string(kTable) + ".dbf", description);

    auto c = Connect(FFolder.Path(), Options());
    CheckWithTDbf(*c, series, "TDbf made the table");
    for (const std::string& step : pc.Steps) {
        SCOPED_TRACE(step);
        const auto space = step.find(' ');
        const std::string verb = step.substr(0, space);
        const int count = space == std::string::npos ? 0 : std::stoi(step.substr(space + 1));
        if (verb == "write") {
            for (int i = 0; i < count; ++i) {
                const std::string sql = series.Statement();
                ASSERT_EQ(ErrorOf(*c, sql), "") << sql;
            }
        } else if (verb == "commit" || verb == "rollback") {
            TDATransaction t;
            t.SetDefaultConnection(c.get());
            t.StartTransaction();
            for (int i = 0; i < count; ++i) {
                const std::string sql = series.Statement();
                ASSERT_EQ(ErrorOf(*c, sql), "") << sql;
            }
            if (verb == "commit")
                t.Commit();
            else
                t.Rollback();
        } else if (verb == "pack" || verb == "reindex") {
            ASSERT_EQ(ErrorOf(*c, fmt::format("{} {}", verb == "pack" ? "PACK" : "REINDEX", kTable)), "");
        } else if (verb == "create-index") {
            // The new tag is built with all the others again.
            ASSERT_EQ(ErrorOf(*c, fmt::format("CREATE INDEX IDX ON {} (ID)", kTable)), "");
            ASSERT_EQ(ErrorOf(*c, fmt::format("DROP INDEX IDX ON {}", kTable)), "");
        } else if (verb == "drop-index") {
            ASSERT_EQ(ErrorOf(*c, fmt::format("CREATE INDEX IDX2 ON {} (ID)", kTable)), "");
            ASSERT_EQ(ErrorOf(*c, fmt::format("DROP INDEX IDX2 ON {}", kTable)), "");
        } else if (verb == "add") {
            ASSERT_EQ(ErrorOf(*c, fmt::format("ALTER TABLE {} ADD COLUMN EXTRA CHAR(8)", kTable)), "");
        } else if (verb == "drop") {
            ASSERT_EQ(ErrorOf(*c, fmt::format("ALTER TABLE {} DROP COLUMN EXTRA", kTable)), "");
        } else if (verb == "alter") {
            ASSERT_EQ(ErrorOf(*c, fmt::format("ALTER TABLE {} ALTER EXTRA CHAR(12)", kTable)), "");
        } else if (verb == "tdbf") {
            c.reset();
            TDbfEdit(FFolder.Path(), std::string(kTable) + ".dbf", series.PeerOperations(count));
            EXPECT_TRUE(EngineFindsEverything(FFolder.Path(), Format()));
            c = Connect(FFolder.Path(), Options());
        } else {
            FAIL() << "unknown step " << step;
        }
        CheckWithTDbf(*c, series, step);
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TDbfPeer, ::testing::Range<std::size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return Cases()[info.param].Name; });

struct TMadeCase {
    const char* Name;
    const char* Table; // as the statement names it: the new files take lower-case extensions, as the
                       // whole name (the folder's lower-case letters included) is not in upper case
    const char* Options;
    const char* Files; // the files the folder then holds
};

class TDbfPeerMade : public ::testing::TestWithParam<TMadeCase> {};

TEST_P(TDbfPeerMade, EngineMadeTables)
{
    const TMadeCase& mc = GetParam();
    TTempFolder folder;
    auto c = Connect(folder.Path(), mc.Options);
    ASSERT_EQ(ErrorOf(*c,
                      fmt::format("CREATE TABLE {} (ID NUMERIC(9) PRIMARY KEY, NAME CHAR(30), NOTE MEMO)", mc.Table)),
              "");
    ASSERT_EQ(ErrorOf(*c, fmt::format("CREATE INDEX NAMEX ON {} (NAME)", mc.Table)), "");
    // Names that differ in letter case and punctuation, each once (both tags are unique).
    TRandom random(7);
    static const std::vector<std::string> words = {"ana",     "Ana", "ANA", "_ana", "o'brien",
                                                   "O Brien", "zz",  "Zz",  "7 up"};
    for (int i = 1; i <= 300; ++i) {
        const std::string name = fmt::format("{} {}", random.Pick(words), i);
        ASSERT_EQ(ErrorOf(*c, fmt::format("insert into {} values ({}, {}, {})", mc.Table, i, SqlText(name),
                                          i % 3 ? "'nota'" : "NULL")),
                  "");
    }
    ASSERT_EQ(ErrorOf(*c, fmt::format("update {} set NAME = 'a ' || NAME where ID % 7 = 0", mc.Table)), "");
    c.reset();
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder.Path())) files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(fmt::format("{}", fmt::join(files, " ")), mc.Files);
    const std::string table = files.empty() ? std::string() : files.front();
    const TDbfWalkResult walk = TDbfWalk(folder.Path(), table);
    EXPECT_EQ(walk.Records.size(), 300u);
    EXPECT_TRUE(TDbfFindsEverything(walk, 2));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TDbfPeerMade,
    ::testing::Values(TMadeCase{"LowerCaseDBaseIV", "r4", "DBFFormat=dBaseIV;CodePage=dpWesternEuropeanANSI",
                                "r4.dbf r4.dbt r4.mdx"},
                      TMadeCase{"UpperCaseDBaseVIIAnsi", "R7", "DBFFormat=dBaseVII;CodePage=dpWesternEuropeanANSI",
                                "R7.dbf R7.dbt R7.mdx"},
                      TMadeCase{"MixedCaseDBaseVIIDefault", "Rx", "DBFFormat=dBaseVII", "Rx.dbf Rx.dbt Rx.mdx"}),
    [](const ::testing::TestParamInfo<TMadeCase>& info) { return std::string(info.param.Name); });

// A dBase VII table TDbf made with an autoincrement and an integer field, a tag over each: TDbf keys them as
// numeric keys (key type N, 12 bytes), not as dBase VII's 4-byte integer keys, and the engine keeps them in
// that form through its inserts, updates and deletes. (TDbf cannot read tags of the 4-byte form, which the
// engine's own CREATE TABLE and CREATE INDEX make over such fields: no TDbf check of those.)
TEST(TDbfPeerIntegers, EngineKeepsTDbfNumericTagsOverIntegerFields)
{
    TTempFolder folder;
    const std::string table = std::string(kTable) + ".dbf";
    TDbfMake(folder.Path(), table,
             "level 7\nlang 88\nfield COD C 4 0\nfield K + 4 0\nfield N I 4 0\n"
             "row A|\\N|5\nrow B|\\N|-3\nrow C|\\N|40\ntag K K U\ntag N N\n");
    auto c = Connect(folder.Path(), "DBFFormat=dBaseVII");
    for (const char* sql : {"insert into peer (COD, N) values ('D', 7)", "insert into peer (COD, N) values ('E', -9)",
                            "insert into peer (COD, N) values ('F', NULL)", "update peer set N = 2 where COD = 'A'",
                            "update peer set N = -40 where COD = 'C'", "delete from peer where COD = 'B'"})
        ASSERT_EQ(ErrorOf(*c, sql), "") << sql;
    c.reset();
    const TDbfWalkResult walk = TDbfWalk(folder.Path(), table);
    std::vector<std::string> rows;
    for (const TDbfRecord& r : walk.Records)
        rows.push_back(fmt::format("{}|{}", r.Deleted ? "D" : "-", fmt::join(r.Values, "|")));
    // TDbf numbers its own records from 0; the engine goes on behind them.
    EXPECT_EQ(rows, (std::vector<std::string>{"-|A|0|2", "D|B|1|-3", "-|C|2|-40", "-|D|3|7", "-|E|4|-9", "-|F|5|\\N"}));
    EXPECT_TRUE(TDbfFindsEverything(walk, 2));
    ASSERT_EQ(walk.Tags.size(), 2u);
    EXPECT_EQ(walk.Tags[1].RecNos, (std::vector<std::int32_t>{3, 5, 2, 6, 1, 4}));
    EXPECT_TRUE(EngineFindsEverything(folder.Path(), dfdBaseVII));
}

} // namespace
