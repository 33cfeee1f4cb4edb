// Local indexes of the DBF table data source: under IndexOnReading = ikLocal an indexed query must
// return exactly the rows of a full scan, whatever the operation, key type and collation.
// Tables are written by python3-dbf (make_index_tables.py).
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DBFEngineTestSupport.h"
#include "dbf/DBFStream.h"
#include "dbf/DBFTestSupport.h"

using namespace dbfenginetest;
using dbftest::TempDir;

namespace {

const std::string kScript = std::string(PROJECT_SOURCE_DIR) + "/tests/dbfprovider/make_index_tables.py";

bool Python(const std::string& args) { return Shell("/usr/bin/python3 " + kScript + " " + args); }

// Field numbers of itens.dbf.
enum { fNome = 0, fVal = 1, fQtd = 2, fDt = 3, fAtivo = 4 };

class DBFLocalIndex : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Python(Dir.Path().string())) FAIL() << "python3-dbf is not installed (apt-get install python3-dbf)";
    }
    // A connection with itens.dbf registered as "itens"; the data stays owned by the connection.
    TDBFData* Open(Connection& c, TDBFIndexKind index, bool ignoreIndexErrors = false)
    {
        auto data = MakeData(Dir.Path().string(), "itens.dbf", index);
        dbf::TDBFOptions options = data->Options();
        options.IgnoreIndexErrors = ignoreIndexErrors;
        data->SetOptions(options);
        TDBFData* raw = data.get();
        c.Add("itens", std::move(data));
        return raw;
    }
    TempDir Dir;
};

TVirtualConstraintItem Term(int field, uint8_t op, const std::string& text, uint8_t collation = vcoll::Binary)
{
    TVirtualConstraintItem item;
    item.FieldIndex = field;
    item.ArgIndex = 1;
    item.Operation = op;
    item.CanIndex = true;
    item.CollationKind = collation;
    item.Value.ValueKind = vkAnsiText;
    item.Value.AnsiValue = text;
    item.Value.Value = rtl::Variant(text);
    return item;
}

// Row positions a plan returns, in order, walking its local index when it has one.
std::vector<int64_t> Positions(TDBFData& data, TVirtualConstraint plan)
{
    std::vector<int64_t> rows;
    for (int64_t p = data.FindFirst(&plan); p != -1; p = data.FindNext(p, &plan)) rows.push_back(p);
    return rows;
}

std::vector<int64_t> SortedPositions(std::vector<int64_t> rows)
{
    std::sort(rows.begin(), rows.end());
    return rows;
}

} // namespace

TEST_F(DBFLocalIndex, IndexedQueriesReturnTheRowsOfAScan)
{
    struct Case {
        const char* Sql;
        bool Indexed; // a local index serves it
    };
    const Case cases[] = {
        {"select rowid, nome from itens where nome = 'abc'", true},
        {"select rowid, nome from itens where nome = 'ABC'", true},
        {"select rowid, nome from itens where nome > 'B'", true},
        {"select rowid, nome from itens where nome >= 'ab' and nome < 'b'", true},
        {"select rowid, nome from itens where nome <= 'ábc'", true},
        {"select rowid, nome from itens where nome < 'a'", true},
        {"select rowid, nome from itens where nome = 'ábc'", true},
        {"select rowid, nome from itens where nome = 'zzz'", true},
        {"select rowid, nome from itens where nome = 5", true},
        {"select rowid, val from itens where val = 1", true},
        {"select rowid, val from itens where val = 1.0000000000001", true},
        {"select rowid, val from itens where val > 1", true},
        {"select rowid, val from itens where val >= -2 and val < 1.5", true},
        {"select rowid, val from itens where val <= '0'", true},
        {"select rowid, val from itens where val < -100", true},
        {"select rowid, qtd from itens where qtd = 3", true},
        {"select rowid, qtd from itens where qtd > 2.5", true},
        {"select rowid, qtd from itens where qtd <= -4", true},
        {"select rowid, dt from itens where dt = '2024-01-02'", true},
        {"select rowid, dt from itens where dt < '2000-01-01'", true},
        {"select rowid, dt from itens where dt >= '2000-02-29'", true},
        {"select rowid, dt from itens where dt = 'garbage'", true},
        // Date-time terms: SQLite compares the date's text with them, fraction and all.
        {"select rowid, dt from itens where dt = '2024-01-02 00:00:00'", true},
        {"select rowid, dt from itens where dt < '2024-01-02 10:20:30.5'", true},
        {"select rowid, dt from itens where dt >= '2000-02-29 00:00:00.001'", true},
        {"select rowid, dt from itens where dt > '2000-2-29'", true},
        {"select rowid, dt from itens where dt <= '2024'", true},
        {"select rowid, nome, qtd from itens where qtd > 0 and nome = 'b'", true},
        // Terms no local index serves: other operations and a logical key.
        {"select rowid, nome from itens where nome <> 'abc'", false},
        {"select rowid, nome from itens where nome is null", false},
        {"select rowid, ativo from itens where ativo = 1", false},
    };
    Connection native, local;
    Open(native, ikNative);
    TDBFData* data = Open(local, ikLocal);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Sql);
        data->ClearConstraints();
        const auto expected = native.Rows(k.Sql);
        EXPECT_EQ(Sorted(local.Rows(k.Sql)), Sorted(expected));
        EXPECT_EQ(!data->LocalIndexes.empty(), k.Indexed);
    }
    // Rows of one key come back in record order, as a scan returns them.
    EXPECT_EQ(local.Rows("select rowid from itens where nome = 'abc'"),
              native.Rows("select rowid from itens where nome = 'abc'"));
    // Blank keys are null: they sort first and no walk visits them.
    EXPECT_TRUE(local.Rows("select rowid from itens where nome < 'a' and nome is null").empty());
}

TEST_F(DBFLocalIndex, EveryCollationFindsTheRowsOfAScan)
{
    // SQLite keeps terms under NOCASE and RTRIM; the rows must still be those of a full scan.
    const char* statements[] = {
        "select rowid from itens where nome = 'abc' collate nocase",
        "select rowid from itens where nome > 'ab' collate nocase",
        "select rowid from itens where nome = 'abc  ' collate rtrim",
        "select rowid from itens where nome <= 'B' collate rtrim",
        "select rowid from itens where nome = 'abc' collate binary",
    };
    Connection native, local;
    Open(native, ikNative);
    Open(local, ikLocal);
    for (const char* sql : statements) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(Sorted(local.Rows(sql)), Sorted(native.Rows(sql)));
    }
    EXPECT_EQ(local.Rows(statements[0]).size(), 4u * 5u); // abc, ABC, Abc and "abc  " in every 12 records

    // The data source itself: a walk of an index sorted under each collation returns the scan's rows.
    Connection c;
    TDBFData& data = *Open(c, ikLocal);
    struct Case {
        uint8_t Collation;
        uint8_t Op;
        const char* Value;
    };
    const Case cases[] = {
        {vcoll::Binary, vop::Equal, "abc"},     {vcoll::NoCase, vop::Equal, "abc"},
        {vcoll::NoCase, vop::Equal, "AB"},      {vcoll::NoCase, vop::Greater, "abc"},
        {vcoll::NoCase, vop::LessOrEqual, "B"}, {vcoll::RTrim, vop::Equal, "abc   "},
        {vcoll::RTrim, vop::Less, "b "},        {vcoll::Binary, vop::GreaterOrEqual, "B"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.Value) + " collation " + std::to_string(k.Collation) + " op " +
                     std::to_string(k.Op));
        TVirtualConstraint plan;
        plan.Items.push_back(Term(fNome, k.Op, k.Value, k.Collation));
        plan.IndexItem = 0;
        TVirtualConstraint scan = plan;
        plan.LocalIndex = data.FindOrCreateLocalIndex(plan);
        ASSERT_GE(plan.LocalIndex, 0);
        data.PrepareConstraint(plan);
        const auto expected = Positions(data, scan);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(SortedPositions(Positions(data, plan)), expected);
    }
    // One index per collation of a field and operation; a second plan reuses its own.
    TVirtualConstraint binary, nocase;
    binary.Items.push_back(Term(fNome, vop::Equal, "abc"));
    nocase.Items.push_back(Term(fNome, vop::Equal, "abc", vcoll::NoCase));
    binary.IndexItem = nocase.IndexItem = 0;
    EXPECT_NE(data.FindOrCreateLocalIndex(binary), data.FindOrCreateLocalIndex(nocase));
    EXPECT_EQ(data.FindOrCreateLocalIndex(nocase), data.FindOrCreateLocalIndex(nocase));
}

TEST_F(DBFLocalIndex, KeysCompareByTypeWithNullsFirst)
{
    Connection c;
    TDBFData& data = *Open(c, ikLocal);
    struct Case {
        uint16_t Type;
        TVirtualDBFIndexItem A, B;
        uint8_t Collation;
        int Order;
    };
    auto text = [](const char* t, bool null = false) {
        TVirtualDBFIndexItem i(1);
        i.NeedsRead = false;
        i.IsNull = null;
        i.TextValue = t;
        return i;
    };
    auto number = [](double v) {
        TVirtualDBFIndexItem i(1);
        i.NeedsRead = false;
        i.FloatValue = v;
        i.IntValue = int64_t(v);
        return i;
    };
    const Case cases[] = {
        {dbfChar, text("a"), text("B"), vcoll::Binary, 1}, // with case: a lower-case a after an upper-case B
        {dbfChar, text("a"), text("B"), vcoll::NoCase, -1},
        {dbfChar, text("abc"), text("ABC"), vcoll::NoCase, 0},
        {dbfChar, text("a "), text("a"), vcoll::RTrim, 0},
        {dbfChar, text("", true), text("A"), vcoll::Binary, -1},
        {dbfChar, text("", true), text("", true), vcoll::Binary, 0},
        {dbfNumeric, number(1.0000000000001), number(1.0), vcoll::Binary, 1}, // exact, as a scan compares
        {dbfNumeric, number(1.0), number(1.001), vcoll::Binary, -1},
        {dbfDate, number(45000), number(44999), vcoll::Binary, 1},
        {dbfInteger, number(-5), number(3), vcoll::Binary, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.Type) + " " + k.A.TextValue + " / " + k.B.TextValue);
        TVirtualDBFIndex index(data, 0, k.Type);
        EXPECT_EQ(index.CompareKeys(k.A, k.B, k.Collation), k.Order);
        EXPECT_EQ(index.CompareKeys(k.B, k.A, k.Collation), -k.Order);
    }
}

TEST_F(DBFLocalIndex, BuildFailuresFollowIgnoreIndexErrors)
{
    // An impossible date in record 2 makes the key unreadable.
    const auto file = Dir.Path() / "itens.dbf";
    {
        dbf::TDBFFileStream f(file, false, dbf::TShareMode::DenyNone);
        unsigned char header[12];
        ASSERT_EQ(f.ReadAt(0, header, sizeof header), sizeof header);
        const int headerLength = header[8] | header[9] << 8, recordLength = header[10] | header[11] << 8;
        const int dateAt = 1 + 8 + 19 + 6;
        ASSERT_EQ(f.WriteAt(headerLength + recordLength + dateAt, "20241301", 8), 8u);
    }
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "IgnoreIndexErrors" : "errors raised");
        Connection c;
        TDBFData& data = *Open(c, ikLocal, ignore);
        TVirtualConstraint plan;
        plan.Items.push_back(Term(fDt, vop::Equal, "2024-01-02"));
        plan.IndexItem = 0;
        if (ignore) {
            EXPECT_EQ(data.FindOrCreateLocalIndex(plan), -1);
        } else {
            try {
                data.FindOrCreateLocalIndex(plan);
                ADD_FAILURE() << "no error";
            } catch (const Exception& e) {
                EXPECT_NE(std::string(e.what()).find("Invalid data for the field \"DT\""), std::string::npos)
                    << e.what();
            }
        }
        // No half-built index stays behind.
        EXPECT_TRUE(data.LocalIndexes.empty());
        // Other keys still build.
        TVirtualConstraint other;
        other.Items.push_back(Term(fNome, vop::Equal, "abc"));
        other.IndexItem = 0;
        EXPECT_GE(data.FindOrCreateLocalIndex(other), 0);
    }
}

TEST_F(DBFLocalIndex, NoIndexIsBuiltUnderNativeIndexes)
{
    Connection c;
    TDBFData* data = Open(c, ikNative);
    EXPECT_FALSE(c.Rows("select rowid from itens where nome = 'abc'").empty());
    TVirtualConstraint plan;
    plan.Items.push_back(Term(fNome, vop::Equal, "abc"));
    plan.IndexItem = 0;
    EXPECT_EQ(data->FindOrCreateLocalIndex(plan), -1);
    EXPECT_TRUE(data->LocalIndexes.empty());
}

TEST_F(DBFLocalIndex, IndexesFollowTheTable)
{
    Connection c;
    TDBFData& data = *Open(c, ikLocal);
    const std::string byName = "select rowid from itens where nome = 'NOVO'";
    EXPECT_TRUE(c.Rows(byName).empty());
    ASSERT_EQ(data.LocalIndexes.size(), 1u);

    // Records another program appends are found: the index is built again over them all.
    ASSERT_TRUE(Python(Dir.Path().string() + " append NOVO"));
    EXPECT_EQ(c.Rows(byName), std::vector<std::string>{"61"});

    // A changed key: the items of the old key read their keys again and the index is sorted again.
    ASSERT_TRUE(Python(Dir.Path().string() + " set 2 NOVO"));
    TVirtualValues changed(data.FieldDescs.size());
    changed[fNome].ChangeKind = ckChanged;
    changed[fNome].OldValue = rtl::Variant(std::string("ABC"));
    data.SetRecordPosition(2);
    data.UpdateLocalIndexes(changed);
    EXPECT_EQ(c.Rows(byName), (std::vector<std::string>{"2", "61"}));
    EXPECT_EQ(c.Rows("select count(*) from itens where nome = 'ABC'"), std::vector<std::string>{"4"});

    // A deleted record leaves every index.
    const auto* before = data.LocalIndexes.back().second.get();
    const size_t count = before->Items.size();
    TVirtualValues deleted(1);
    deleted[0].ValueKind = vkInt64;
    deleted[0].IntValue = 61;
    deleted[0].Value = rtl::Variant(int64_t(61));
    deleted[0].ChangeKind = ckDeleted;
    data.UpdateLocalIndexes(deleted);
    EXPECT_EQ(before->Items.size(), count - 1);
    EXPECT_EQ(before->State, TVirtualLocalIndex::StateInUse);

    // An insert invalidates the indexes on its fields; the next plan builds a new one.
    TVirtualValues inserted(data.FieldDescs.size());
    for (auto& v : inserted) v.ChangeKind = ckInserted;
    data.UpdateLocalIndexes(inserted);
    EXPECT_EQ(before->State, TVirtualLocalIndex::StateInvalid);
    EXPECT_TRUE(before->Items.empty());
    const size_t indexes = data.LocalIndexes.size();
    EXPECT_EQ(c.Rows(byName), (std::vector<std::string>{"2", "61"}));
    EXPECT_EQ(data.LocalIndexes.size(), indexes + 1);
}

TEST_F(DBFLocalIndex, IndexedQueriesFollowWritesThroughSQL)
{
    // The same writes on two copies of the table: one read through local indexes, one by scans.
    TempDir other;
    std::filesystem::copy_file(Dir.Path() / "itens.dbf", other.Path() / "itens.dbf");
    Connection native, local;
    native.Add("itens", MakeData(other.Path().string(), "itens.dbf", ikNative));
    TDBFData* data = Open(local, ikLocal);
    const char* queries[] = {
        "select rowid, nome from itens where nome = 'ABC'", "select rowid, nome from itens where nome = 'NOVO'",
        "select rowid, nome from itens where nome >= 'b'",  "select rowid, val from itens where val = 1.5",
        "select rowid, val from itens where val > 50",      "select rowid, qtd from itens where qtd < 0",
    };
    const char* writes[] = {
        "",
        "update itens set nome = 'NOVO' where nome = 'ABC' and qtd > 0",
        "insert into itens (nome, val, qtd) values ('ABC', 75, -9)",
        "delete from itens where nome = 'b'",
        "update itens set val = 99 where val = 1.5 and nome <> 'x y'",
        "delete from itens where val > 50",
    };
    for (const char* write : writes) {
        SCOPED_TRACE(write);
        if (*write) {
            native.Rows(write);
            local.Rows(write);
        }
        for (const char* sql : queries) {
            SCOPED_TRACE(sql);
            EXPECT_EQ(Sorted(local.Rows(sql)), Sorted(native.Rows(sql)));
        }
    }
    EXPECT_FALSE(data->LocalIndexes.empty());
}
