/*
 * Exercises TSQLiteCommand and its companions against live connections from the shared test
 * helpers. The tests cover how SQL text is scanned for named and positional parameters and
 * statement kinds, how each field type is bound, and how prepared statements rebind by name across
 * executions, list rebuilds and re-preparations. They also cover how multi-statement, comment-only
 * and batch executions run and count. Further tests cover waiting on a database locked by an
 * outside writer, transaction tracking, user functions and collations. Open and Scalar come from
 * SQLiteTestUtil. Bound wraps a one-parameter query so that each case reads back SQLite's own type
 * name and quoted literal.
 */
#include "SQLiteTestUtil.h"

#include "platform/rtl/DateTime.h"
#include "platform/rtl/FormatSettings.h"
#include "sqlvirtual/SQLiteCollationVirtual.h"
#include "sqlvirtual/SQLiteConstsVirtual.h"
#include "sqlvirtual/SQLiteFunctionVirtual.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace sqlitetest;
using rtl::Variant;

namespace {

// Runs "select typeof(:p) || ' ' || quote(:p)" with one parameter.
std::string Bound(TSQLiteConnection& c, dac::TFieldType type, const Variant& value, std::uint16_t subType = 0)
{
    TSQLiteCommand cmd;
    cmd.SetConnection(&c);
    cmd.SetSQL("select typeof(:p) || ' ' || quote(:p)");
    // The text uses :p twice but yields one list entry, so index 0 feeds both places.
    cmd.GetParams()[0].SetDataType(type);
    cmd.GetParams()[0].SetSubDataType(subType);
    cmd.GetParams()[0].SetValue(value);
    cmd.Prepare();
    cmd.Execute();
    // The result is copied into a std::string before cmd goes out of scope, because the column
    // text belongs to the command's statement.
    return reinterpret_cast<const char*>(sqlite3_column_text(cmd.Statement(), 0));
}

} // namespace

TEST(SQLiteCommandTest, ParsesParametersAndStatementKinds)
{
    auto c = Open();
    // Each case gives the source text, the text after parameter rewriting, the parameter names in
    // order of appearance, and the expected kind. In the first case the quoted name "b c" is kept
    // as the name but written :b_c in the final SQL, and markers inside a string literal or a line
    // comment are not parameters. A repeated :a gives one entry. ": b", with a space after the
    // colon, gives none.
    struct Case {
        const char* sql;
        const char* finalSql;
        std::vector<std::string> names;
        int kind;
    } cases[] = {
        {"select :a, :\"b c\", :1 from t where x = ':no' -- :no",
         "select :a, :b_c, :1 from t where x = ':no' -- :no",
         {"a", "b c", "1"},
         sqlvirtual::skSelect},
        {"/*x*/ insert into t values (:a, :a)", "/*x*/ insert into t values (:a, :a)", {"a"}, sqlvirtual::skInsert},
        {"with q as (select 1) select * from q", "with q as (select 1) select * from q", {}, sqlvirtual::skSelect},
        {"PRAGMA table_info(t)", "PRAGMA table_info(t)", {}, sqlvirtual::skPragmaRows},
        {"PRAGMA cache_size", "PRAGMA cache_size", {}, sqlvirtual::skOther},
        {"delete from t", "delete from t", {}, sqlvirtual::skDelete},
        {"update t set a = : b", "update t set a = : b", {}, sqlvirtual::skUpdate},
    };
    for (const auto& k : cases) {
        TSQLiteCommand cmd;
        cmd.SetConnection(c.get());
        cmd.SetSQL(k.sql);
        EXPECT_EQ(cmd.GetFinalSQL(), k.finalSql);
        // ASSERT ends the test on a count mismatch, before the loop below indexes past the list.
        ASSERT_EQ(cmd.GetParams().Count(), static_cast<int>(k.names.size())) << k.sql;
        for (std::size_t i = 0; i < k.names.size(); ++i)
            EXPECT_EQ(cmd.GetParams()[static_cast<int>(i)].GetName(), k.names[i]);
        EXPECT_EQ(cmd.StatementKind(), k.kind) << k.sql;
    }
    // DetectStatementKind needs no connection, and it skips a leading block comment before reading
    // the keyword.
    TSQLiteCommand cmd;
    cmd.SetSQL("/* c */ create table x(a)");
    EXPECT_EQ(cmd.DetectStatementKind(), sqlvirtual::skCreate);
    cmd.SetSQL("drop table x");
    EXPECT_EQ(cmd.DetectStatementKind(), sqlvirtual::skDrop);
}

TEST(SQLiteCommandTest, BindsEveryDataType)
{
    auto c = Open();
    rtl::ScopedFormatSettings ptBr(rtl::PtBrFormatSettings()); // "," must never reach SQLite
    TDateTime dt = rtl::EncodeDateTime(2024, 1, 2, 10, 20, 30, 0);
    // Each case holds a field type, a value, the expected "typeof quote" result and an optional
    // subtype. The cases pin these rules: the text "42" under dtInt32 binds as an integer. UInt64
    // and Extended bind as text. Date and time values bind as text with "-" and ":" despite the
    // pt-BR settings. Milliseconds print without trailing zeros, so 500 gives .5 and 5 gives .005.
    // An empty TBlob binds an empty blob, while an unassigned Variant binds NULL. dtUnknown
    // follows the Variant's own type.
    struct Case {
        dac::TFieldType type;
        Variant value;
        const char* expected;
        // For dtGuid, subtype 0 binds 16 bytes with the first three groups in reversed byte order,
        // as the expected blob shows. Subtype 1 binds the braced text unchanged.
        std::uint16_t subType = 0;
    } cases[] = {
        {dac::dtInt32, Variant("42"), "integer 42"},
        {dac::dtInt64, Variant(std::int64_t(1) << 40), "integer 1099511627776"},
        {dac::dtFloat, Variant(1.5), "real 1.5"},
        {dac::dtString, Variant(1.5), "text '1.5'"},
        {dac::dtUInt64, Variant(std::uint64_t(7)), "text '7'"},
        {dac::dtExtended, Variant(2.25), "text '2.25'"},
        {dac::dtBoolean, Variant(true), "integer 1"},
        {dac::dtDate, Variant::FromDateTime(dt), "text '2024-01-02'"},
        {dac::dtTime, Variant::FromDateTime(dt), "text '10:20:30'"},
        {dac::dtDateTime, Variant::FromDateTime(dt), "text '2024-01-02 10:20:30'"},
        {dac::dtSQLTimeStamp, Variant(TSQLTimeStamp{2024, 1, 2, 10, 20, 30, 500}), "text '2024-01-02 10:20:30.5'"},
        {dac::dtSQLTimeStamp, Variant(TSQLTimeStamp{2024, 1, 2, 10, 20, 30, 5}), "text '2024-01-02 10:20:30.005'"},
        {dac::dtSQLTimeStampOffset, Variant(TSQLTimeStampOffset{2024, 1, 2, 10, 20, 30, 0, -3, 0}),
         "text '2024-01-02 10:20:30 -03:00'"},
        {dac::dtBlob, Variant(rtl::TBytes{1, 2, 255}), "blob X'0102FF'"},
        {dac::dtBlob, Variant(std::make_shared<TBlob>()), "blob X''"},
        {dac::dtMemo, Variant("ação"), "text 'ação'"},
        {dac::dtInt32, Variant::Null(), "null NULL"},
        {dac::dtBlob, Variant(), "null NULL"},
        {dac::dtUnknown, Variant(3), "integer 3"},
        {dac::dtUnknown, Variant(0.25), "real 0.25"},
        {dac::dtGuid, Variant("{00112233-4455-6677-8899-AABBCCDDEEFF}"), "blob X'33221100554477668899AABBCCDDEEFF'"},
        {dac::dtGuid, Variant("{00112233-4455-6677-8899-AABBCCDDEEFF}"),
         "text '{00112233-4455-6677-8899-AABBCCDDEEFF}'", 1},
    };
    for (const auto& k : cases) EXPECT_EQ(Bound(*c, k.type, k.value, k.subType), k.expected) << k.expected;
    // A 70000-byte blob, filled before binding and cleared after execution, checks that the result
    // depends on a copy rather than the TBlob's storage.
    auto blob = std::make_shared<TBlob>();
    blob->SetAsString(std::string(70000, 'x'));
    EXPECT_EQ(Scalar(*c, "select 1"), "1");
    TSQLiteCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetSQL("select length(:p)");
    cmd.GetParams()[0].SetDataType(dac::dtBlob);
    cmd.GetParams()[0].SetValue(Variant(blob));
    cmd.Prepare();
    cmd.Execute();
    blob->Clear(); // SQLite kept its own copy
    // length() of a blob counts bytes, so 70000 shows every byte was bound.
    EXPECT_EQ(sqlite3_column_int(cmd.Statement(), 0), 70000);
}

// A statement prepared once binds every execution's values by name from the parameter list as it stands then:
// each row's values, the list rebuilt in another order between executions (and a name the statement does not
// use put first), and the date settings changed between them.
TEST(SQLiteCommandTest, RepeatedExecutionsBindTheListAsItStands)
{
    auto c = Open();
    TSQLiteCommand cmd;
    cmd.SetConnection(c.get());
    // The text writes :a and :B, but the rebuilt list below names them "A" and "b", so binding by
    // name ignores case.
    cmd.SetSQL("select :a || ',' || :B || ',' || :d");
    const TDateTime day = rtl::EncodeDateTime(2024, 3, 9, 0, 0, 0, 0);
    // set updates every entry with that name and does nothing when none matches.
    auto set = [&](const char* name, const Variant& value, dac::TFieldType type) {
        for (int i = 0; i < cmd.GetParams().Count(); ++i)
            if (cmd.GetParams()[i].GetName() == name) {
                cmd.GetParams()[i].SetDataType(type);
                cmd.GetParams()[i].SetValue(value);
            }
    };
    auto run = [&] {
        cmd.Execute();
        // The text is copied out because the next Execute replaces the row the pointer refers to.
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(cmd.Statement(), 0)));
    };
    // Prepared once. Every later run reuses this statement and rebinds it.
    cmd.Prepare();
    for (int row = 1; row <= 3; ++row) {
        set("a", Variant(row), dac::dtInt32);
        set("B", Variant(fmt::format("b{}", row)), dac::dtString);
        set("d", Variant::FromDateTime(day + row), dac::dtDate);
        // day + row adds whole days, so row 1 gives 2024-03-10 and row 3 gives 2024-03-12.
        EXPECT_EQ(run(), fmt::format("{},b{},2024-03-{:02d}", row, row, 9 + row));
    }
    // The rebuilt list puts the unused "x" first and changes both order and case, so binding by
    // list position would misplace every value.
    std::vector<std::unique_ptr<TSQLiteParamDesc>> rebuilt;
    for (const char* name : {"x", "d", "b", "A"}) {
        auto p = std::make_unique<TSQLiteParamDesc>();
        p->SetName(name);
        p->SetBindName(name);
        rebuilt.push_back(std::move(p));
    }
    // The list is replaced without re-preparing, so the next run must look up the statement's
    // places in the new entries.
    cmd.GetParams().Clear();
    for (auto& p : rebuilt) cmd.GetParams().Add(std::move(p));
    set("x", Variant("unused"), dac::dtString);
    set("A", Variant(7), dac::dtInt32);
    set("b", Variant("bee"), dac::dtString);
    set("d", Variant::FromDateTime(day), dac::dtDate);
    EXPECT_EQ(run(), "7,bee,2024-03-09");
    // The date settings are read at each run, so the same prepared statement now writes 9 March as
    // 09/03/2024.
    cmd.DateSeparator = '/';
    cmd.DateFormat = "dd/mm/yyyy";
    EXPECT_EQ(run(), "7,bee,09/03/2024");
}

// Texts bound row after row: each execution binds the parameters' values as they stand then (short and
// long texts in turn, a zero byte inside: length stops there, the bytes go whole), and a statement still reading its
// rows keeps the texts it was run with when the parameters change meanwhile.
TEST(SQLiteCommandTest, TextsReboundEachExecutionAndKeptWhileTheRowsAreRead)
{
    auto c = Open();
    TSQLiteCommand cmd;
    cmd.SetConnection(c.get());
    // The values clause gives two rows. After Execute one row is still pending, and the
    // sqlite3_step below reads it.
    cmd.SetSQL("select length(:a) || ',' || hex(:a) || ',' || :B || ',' || typeof(:a) from (values (1), (2))");
    cmd.Prepare();
    std::string longHex;
    // Each 'x' is hex 78, so 100 of them give 200 hex digits.
    for (int i = 0; i < 100; ++i) longHex += "78";
    // The rows alternate short and long texts so each run must bind the current length. The empty
    // row still binds text rather than NULL, since typeof gives text and length gives 0.
    const struct {
        std::string A, B, Expected;
    } rows[] = {
        {"ab", "short", "2,6162,short,text"},
        {std::string(100, 'x'), "a text longer than the one before",
         "100," + longHex + ",a text longer than the one before,text"},
        {"", "", "0,,,text"},
        {std::string("a\0b", 3), "after a zero byte", "1,610062,after a zero byte,text"},
        {"c", "short again", "1,63,short again,text"},
    };
    for (const auto& row : rows) {
        // FindParam looks up "A" and "b" for the places :a and :B, again regardless of case.
        cmd.FindParam("A")->SetValue(Variant(row.A));
        cmd.FindParam("b")->SetValue(Variant(row.B));
        cmd.Execute();
        const std::string expected = row.Expected;
        EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(cmd.Statement(), 0)), expected);
        // Set anew while the second row is still to come: that row is the statement's as it was run.
        cmd.FindParam("A")->SetValue(Variant(std::string(200, 'z')));
        cmd.FindParam("b")->SetValue(Variant("changed meanwhile"));
        ASSERT_EQ(sqlite3_step(cmd.Statement()), SQLITE_ROW);
        EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(cmd.Statement(), 0)), expected);
    }
}

TEST(SQLiteCommandTest, BindsByNameWhateverTheListOrder)
{
    auto c = Open();
    TSQLiteCommand cmd;
    cmd.SetConnection(c.get());
    // :a and :A name one parameter, so setting "a" fills both places. The result BAA follows the
    // order of the text, not of the list.
    cmd.SetSQL("select :b || :a || :A");
    cmd.FindParam("a")->SetValue(Variant("A"));
    cmd.FindParam("b")->SetValue(Variant("B"));
    cmd.Prepare();
    cmd.Execute();
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(cmd.Statement(), 0)), "BAA");
    // With the list emptied the statement still has places, and Execute raises "Incorrect
    // parameter." instead of binding NULL.
    cmd.GetParams().Clear();
    try {
        cmd.Execute();
        FAIL();
    } catch (const EDAError& e) {
        EXPECT_STREQ(e.what(), "Incorrect parameter.");
    }
}

// The places a statement binds are found once a statement: a text prepared again after its parameters changed
// (a new text naming them in another order, kept values; the list rebuilt with the same count; the statements of
// one text; positional places after named ones) binds its own places, never the ones the statement before it had.
TEST(SQLiteCommandTest, RePreparedStatementBindsItsOwnPlaces)
{
    auto c = Open();
    TSQLiteCommand cmd;
    cmd.SetConnection(c.get());
    auto run = [&] {
        // run prepares only when the command is not prepared, so a new text set by SetSQL is
        // prepared here.
        if (!cmd.IsPrepared()) cmd.Prepare();
        cmd.Execute();
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(cmd.Statement(), 0)));
    };
    cmd.SetSQL("select :a || ',' || :b");
    cmd.FindParam("a")->SetValue(Variant("1"));
    cmd.FindParam("b")->SetValue(Variant("2"));
    EXPECT_EQ(run(), "1,2");
    // The new text keeps a and b with their values and adds c, so the places now run b, c, a and
    // give "2,3,1".
    cmd.SetSQL("select :b || ',' || :c || ',' || :a");
    cmd.FindParam("c")->SetValue(Variant("3"));
    EXPECT_EQ(run(), "2,3,1");
    // Unprepared first, then rebuilt with the same count of three in a new order, so a match by
    // old position would give the wrong values.
    cmd.Unprepare();
    cmd.GetParams().Clear();
    for (const char* name : {"c", "a", "b"}) {
        auto p = std::make_unique<TSQLiteParamDesc>();
        p->SetName(name);
        p->SetBindName(name);
        p->SetValue(Variant(std::string("new ") + name));
        cmd.GetParams().Add(std::move(p));
    }
    EXPECT_EQ(run(), "new b,new c,new a");
    // Each statement of a text binds its own places from the same list.
    cmd.SetSQL("create table m(n, v); insert into m values (1, :b); insert into m values (2, :c || :a)");
    cmd.Prepare();
    cmd.Execute();
    EXPECT_EQ(Scalar(*c, "select group_concat(v, ',') from (select v from m order by n)"), "new b,new cnew a");
    // Unnamed entries are added in order, and they fill the ? places by position.
    cmd.SetSQL("select ? || ',' || ?");
    for (const char* value : {"first", "second"}) {
        auto p = std::make_unique<TSQLiteParamDesc>();
        p->SetValue(Variant(value));
        cmd.GetParams().Add(std::move(p));
    }
    EXPECT_EQ(run(), "first,second");
}

TEST(SQLiteCommandTest, RunsMultiStatementAndCommentOnlyTexts)
{
    auto c = Open();
    TSQLiteCommand cmd;
    cmd.SetConnection(c.get());
    // The blanks and newline after the last semicolon must not count as another statement.
    cmd.SetSQL("create table t(a); insert into t values (1); insert into t values (2);  \n ");
    cmd.Prepare();
    cmd.Execute();
    EXPECT_EQ(Scalar(*c, "select count(*) from t"), "2");
    EXPECT_EQ(c->LastInsertId, 0); // the Scalar query returned rows
    TSQLiteCommand ins;
    ins.SetConnection(c.get());
    ins.SetSQL("insert into t values (3); insert into t values (4)");
    ins.Prepare();
    ins.Execute();
    // GetRowsAffected sums both inserts, and LastInsertId is the rowid of the later one, 4.
    EXPECT_EQ(ins.GetRowsAffected(), 2);
    EXPECT_EQ(c->LastInsertId, 4);
    ins.Execute(); // a second run starts again from the first statement
    // Rows 3 and 4 inserted twice, plus 1 and 2, make 6.
    EXPECT_EQ(Scalar(*c, "select count(*) from t"), "6");
    // Scalar returns the last statement's value.
    EXPECT_EQ(Scalar(*c, "select 1; select 2"), "2");
    // Texts holding only comments, a bare semicolon, or a statement followed by a comment must
    // prepare and run without error.
    for (const char* text : {"-- only a comment", "/* c */", "  -- leading blank", ";", "select 1; -- tail"}) {
        TSQLiteCommand k;
        k.SetConnection(c.get());
        k.SetSQL(text);
        k.Prepare();
        EXPECT_NO_THROW(k.Execute()) << text;
    }
    TSQLiteCommand empty;
    empty.SetConnection(c.get());
    // Whitespace alone fails at Prepare with its own message, unlike a comment-only text.
    empty.SetSQL("   ");
    try {
        empty.Prepare();
        FAIL();
    } catch (const EDAError& e) {
        EXPECT_STREQ(e.what(), "No SQL statement provided");
    }
    TSQLiteCommand lonely;
    // No connection is set, so Prepare fails before any SQL is compiled.
    lonely.SetSQL("select 1");
    try {
        lonely.Prepare();
        FAIL();
    } catch (const EDAError& e) {
        EXPECT_STREQ(e.what(), "Connection is not defined");
    }
    // CreateProcCall raises EDAError for this command.
    EXPECT_THROW(cmd.CreateProcCall("p"), EDAError);
}

TEST(SQLiteCommandTest, BatchBindsTheValuesOfEachRow)
{
    auto c = Open();
    Scalar(*c, "create table t(id integer primary key, a text)");
    TSQLiteCommand ins;
    ins.SetConnection(c.get());
    ins.SetSQL("insert into t(id, a) values (:id, :a)");
    TParamDesc& id = *ins.FindParam("id");
    TParamDesc& a = *ins.FindParam("a");
    // The nullptr at index 2 is bound as an explicit null by SetItemNull.
    const char* texts[] = {"zero", "one", nullptr, "three", "four"};
    for (int row = 0; row < 5; ++row) {
        // Setting items by index grows each parameter's array, so five rows give ArraySize 5.
        id.SetItemValue(row, Variant(10 + row));
        if (texts[row])
            a.SetItemValue(row, Variant(texts[row]));
        else
            a.SetItemNull(row);
    }
    ASSERT_EQ(ins.GetParams().ArraySize(), 5);
    bool succeeded = false;
    ins.AfterExecute = [&](bool ok) { succeeded = ok; };
    // Three runs starting at index 1 insert ids 11, 12 and 13 with 'one', NULL and 'three'. Rows 0
    // and 4 are never used.
    ins.InternalExecuteBatch(3, 1);
    EXPECT_TRUE(succeeded);
    EXPECT_FALSE(ins.IsPrepared()); // prepared for the batch only
    EXPECT_EQ(c->LastInsertId, 13);
    EXPECT_EQ(Scalar(*c, "select group_concat(id || '=' || quote(a), ',') from (select * from t order by id)"),
              "11='one',12=NULL,13='three'");
    // Both counters cover the whole batch: three rows affected over three runs.
    EXPECT_EQ(ins.GetRowsAffected(), 3);
    EXPECT_EQ(ins.GetExecutedCount(), 3);

    // A parameter with a single value binds it on every run.
    Scalar(*c, "delete from t");
    // a now has a single value, which every run reuses, while id keeps its five. Runs at indexes 3
    // and 4 give ids 13 and 14.
    a.SetArraySize(1);
    a.SetValue(Variant("same"));
    ins.InternalExecuteBatch(2, 3);
    EXPECT_EQ(Scalar(*c, "select group_concat(id || '=' || a, ',') from (select * from t order by id)"),
              "13=same,14=same");

    // A row beyond the array of a parameter with several values is an error, not a stale value.
    Scalar(*c, "delete from t where id = 14");
    // This asks for indexes 4 and 5, but id holds only 0 to 4. The run for index 4 inserts 14,
    // then index 5 raises, AfterExecute reports failure, and the count stops at 1.
    EXPECT_THROW(ins.InternalExecuteBatch(2, 4), EDAError);
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(ins.GetExecutedCount(), 1);
    EXPECT_EQ(Scalar(*c, "select group_concat(id, ',') from (select id from t order by id)"), "13,14");

    // A single run keeps the first row's values and counts nothing.
    Scalar(*c, "delete from t");
    // A plain Execute binds index 0 of each array: id 10 and a "same".
    ins.Prepare();
    ins.Execute();
    EXPECT_EQ(Scalar(*c, "select id || '=' || a from t"), "10=same");
    EXPECT_EQ(ins.GetExecutedCount(), 0);
}

TEST(SQLiteCommandTest, BatchStopsAtTheFailingRunAndReportsItsError)
{
    auto c = Open();
    Scalar(*c, "create table t(id integer primary key)");
    // The batch binds 1, 2 and 3, so the second run collides with the existing id 2.
    Scalar(*c, "insert into t values (2)");
    TSQLiteCommand ins;
    ins.SetConnection(c.get());
    ins.SetSQL("insert into t values (:id)");
    for (int row = 0; row < 3; ++row) ins.GetParams()[0].SetItemValue(row, Variant(1 + row));
    try {
        // The batch stops at the failing run: 3 is never inserted, and only the first run is
        // counted.
        ins.InternalExecuteBatch(3, 0);
        FAIL() << "the second run must fail";
    } catch (const ESQLiteError& e) {
        EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed: t.id"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ins.GetExecutedCount(), 1);
    EXPECT_EQ(Scalar(*c, "select group_concat(id, ',') from (select id from t order by id)"), "1,2");
}

TEST(SQLiteCommandTest, WaitsForABusyDatabaseOnlyWithABusyTimeout)
{
    // python3 runs the outside writer, and the sqlite3 shell creates the database file beforehand.
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) FAIL() << "python3 missing";
    auto path = TempFile("busy");
    ASSERT_EQ(std::system(("sqlite3 '" + path.string() + "' 'create table t(a)'").c_str()), 0);
    auto c = std::make_unique<TSQLiteConnection>();
    c->SetProp(sqlvirtual::prDirect, true);
    c->SetProp(sqlvirtual::prLockingMode, 0);
    c->SetDatabase(path.string());
    c->Connect("");
    // An independent writer holds the database until told to let go (at most 60 s).
    const std::string held = path.string() + ".held", release = path.string() + ".release";
    std::string holder = "python3 -c \"import sqlite3,time,os; d=sqlite3.connect('" + path.string() +
                         "', isolation_level=None); d.execute('begin exclusive'); open('" + held +
                         "','w').close(); t=time.time()\nwhile not os.path.exists('" + release +
                         "') and time.time()-t<60: time.sleep(0.01)\nd.execute('commit')\" &";
    ASSERT_EQ(std::system(holder.c_str()), 0);
    // This polls for up to 6000 × 10 ms, 60 s, until the holder signals that it has the lock.
    for (int i = 0; i < 6000 && !std::filesystem::exists(held); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(held));
    try {
        c->ExecSQL("insert into t values (1)");
        FAIL();
    } catch (const ESQLiteError& e) {
        // The low byte of the extended code is the primary result code. 5 is SQLITE_BUSY, raised
        // at once because no busy timeout is set yet.
        EXPECT_EQ(e.ErrorCode() & 0xFF, 5);
    }
    c->SetProp(sqlvirtual::prBusyTimeout, 30); // the retry counts seconds
    // Release is signalled only after the timeout is set, so the insert below can start while the
    // lock is still held and must wait.
    std::ofstream(release).put('x');
    c->ExecSQL("insert into t values (1)"); // waits for the holder to let go
    EXPECT_EQ(Scalar(*c, "select count(*) from t"), "1");
}

TEST(SQLiteTransactionTest, FollowsTransactionsBegunBySQL)
{
    auto c = Open();
    c->ExecSQL("create table t(a)");
    c->ExecSQL("BEGIN");
    // The internal transaction sees a BEGIN sent as plain SQL, but marks it as not started by
    // itself.
    TDrvTransaction& internal = c->GetInternalTransaction();
    EXPECT_TRUE(internal.GetActive());
    EXPECT_FALSE(internal.GetStartedHere());
    internal.Commit(); // not started here: sends nothing
    // An autocommit value of 0 shows the connection is still inside the SQL transaction after
    // Commit.
    EXPECT_EQ(c->API().sqlite3_get_autocommit(c->Handle()), 0);
    c->ExecSQL("COMMIT");
    // Once COMMIT runs as SQL, the check reports no transaction.
    EXPECT_FALSE(internal.CheckInTransaction(false));
}

// The transaction follows the first connection of its list as the list stands: one added, another put in
// front of it by removing the first (closed and opened again meanwhile), then none.
TEST(SQLiteTransactionTest, FollowsTheFirstConnectionAsTheListChanges)
{
    auto a = Open();
    auto b = Open();
    TSQLiteTransaction t;
    t.AddConnection(a.get());
    a->ExecSQL("BEGIN");
    EXPECT_TRUE(t.CheckInTransaction(false));
    t.AddConnection(b.get());
    // Removing a makes b the first connection, and b has no transaction, even though a still has
    // one.
    t.RemoveConnection(a.get());
    EXPECT_FALSE(t.CheckInTransaction(false));
    t.StartTransaction();
    EXPECT_EQ(b->API().sqlite3_get_autocommit(b->Handle()), 0);
    // a keeps its own SQL BEGIN, which StartTransaction on t left alone.
    EXPECT_EQ(a->API().sqlite3_get_autocommit(a->Handle()), 0);
    t.Commit();
    EXPECT_EQ(b->API().sqlite3_get_autocommit(b->Handle()), 1);
    EXPECT_EQ(a->API().sqlite3_get_autocommit(a->Handle()), 0); // a's own transaction, not t's
    a->ExecSQL("COMMIT");
    b->Disconnect();
    // A disconnected first connection counts as not in a transaction.
    EXPECT_FALSE(t.CheckInTransaction(false));
    b->Connect("");
    b->ExecSQL("BEGIN");
    EXPECT_TRUE(t.CheckInTransaction(false)); // the same connection, opened again
    b->ExecSQL("COMMIT");
    t.RemoveConnection(b.get());
    // b is destroyed after removal, leaving t with an empty list, so StartTransaction raises.
    b.reset();
    try {
        t.StartTransaction();
        FAIL();
    } catch (const EDAError& e) {
        EXPECT_STREQ(e.what(), "There are no connections in the transaction");
    }
}

TEST(SQLiteFunctionTest, RegistersReplacesAndConvertsValues)
{
    auto c = Open();
    auto& m = c->GetFunctionManager();
    m.RegisterFunction("f", 1, [](const std::vector<Variant>& a, Variant& r) { r = Variant("one"); });
    // Names match regardless of case, so "F" replaces the one-argument f. The two-argument f is a
    // separate entry because the arity differs.
    m.RegisterFunction("F", 1, [](const std::vector<Variant>& a, Variant& r) { r = Variant("replaced"); });
    m.RegisterFunction("f", 2, [](const std::vector<Variant>& a, Variant& r) { r = a[1]; });
    EXPECT_EQ(Scalar(*c, "select f(1)"), "replaced");
    EXPECT_EQ(Scalar(*c, "select f(1, 'two')"), "two");
    m.RegisterFunction("big", 0, [](const std::vector<Variant>&, Variant& r) { r = Variant(std::int64_t(1) << 40); });
    // A 64-bit result comes back as a SQLite integer with all its bits.
    EXPECT_EQ(Scalar(*c, "select typeof(big()) || big()"), "integer1099511627776");
    m.RegisterFunction("day", 0, [](const std::vector<Variant>&, Variant& r) {
        r = Variant::FromDateTime(rtl::EncodeDateTime(2024, 1, 2, 10, 20, 30, 0));
    });
    // A date-time result reaches SQL as text with "-" and ":" separators.
    EXPECT_EQ(Scalar(*c, "select day()"), "2024-01-02 10:20:30");
    m.RegisterFunction("echo", 1, [](const std::vector<Variant>& a, Variant& r) { r = a[0]; });
    // Blobs, NULL, non-ASCII text and reals pass through a function and back with their SQLite
    // types intact.
    EXPECT_EQ(Scalar(*c, "select typeof(echo(x'00ff')) || hex(echo(x'00ff'))"), "blob00FF");
    EXPECT_EQ(Scalar(*c, "select echo(null) is null"), "1");
    EXPECT_EQ(Scalar(*c, "select echo('ação')"), "ação");
    EXPECT_EQ(Scalar(*c, "select echo(2.5)"), "2.5");
    // An exception thrown in the callback surfaces as the SQL error, with its own message.
    m.RegisterFunction("boom", 0, [](const std::vector<Variant>&, Variant&) { throw EConvertError("bad value"); });
    try {
        Scalar(*c, "select boom()");
        FAIL();
    } catch (const ESQLiteError& e) {
        EXPECT_STREQ(e.what(), "bad value");
    }
    // Removing the echo entry for one argument also removes it from the connection, so the call
    // fails with "no such function".
    m.RemoveFunction(m.FindFunction("echo", 1));
    try {
        Scalar(*c, "select echo(1)");
        FAIL();
    } catch (const ESQLiteError& e) {
        EXPECT_STREQ(e.what(), "no such function: echo");
    }
}

TEST(SQLiteFunctionTest, ReplacingAFunctionInUseKeepsItsDescriptorAlive)
{
    auto c = Open();
    auto& m = c->GetFunctionManager();
    m.RegisterFunction("g", 1, [](const std::vector<Variant>& a, Variant& r) { r = Variant(a[0].AsInt64() * 2); });
    TSQLiteCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetSQL("with recursive n(i) as (select 1 union all select i + 1 from n where i < 3) select g(i) from n");
    cmd.Prepare();
    cmd.Execute(); // the first row is out; the statement still uses g
    // Replacing and then unregistering g while the statement still has rows to step must keep what
    // the statement calls usable, so the remaining rows finish with SQLITE_DONE.
    m.RegisterFunction("g", 1, [](const std::vector<Variant>& a, Variant& r) { r = Variant(0); });
    m.UnregisterAll();
    int rc;
    while ((rc = sqlite3_step(cmd.Statement())) == SQLITE_ROW) {}
    EXPECT_EQ(rc, SQLITE_DONE);
}

TEST(SQLiteCollationTest, UniNoCaseFoldsUnicodeCase)
{
    auto c = Open();
    EXPECT_EQ(Scalar(*c, "select 'ação' = 'AÇÃO' collate UniNoCase"), "1");
    c->ExecSQL("create table n(s); insert into n values ('b'), ('Á'), ('a'), ('C')");
    // Under UniNoCase the order is a, b, C, Á: C sorts among the plain letters regardless of case,
    // and Á comes after them.
    EXPECT_EQ(Scalar(*c, "select group_concat(s, '') from (select s from n order by s collate UniNoCase)"), "abCÁ");
    // ß and SS compare unequal under this case folding.
    EXPECT_EQ(UniNoCaseCompare(u"straße", u"STRASSE") != 0, true);
    // Turning the property off removes UniNoCase from the open connection at once.
    c->SetProp(sqlvirtual::prUniNoCaseCollation, false);
    try {
        Scalar(*c, "select 'a' = 'A' collate UniNoCase");
        FAIL();
    } catch (const ESQLiteError& e) {
        EXPECT_STREQ(e.what(), "no such collation sequence: UniNoCase");
    }
    c->GetCollationManager().RegisterCollation("Rev",
                                               [](std::string_view a, std::string_view b) { return b.compare(a); });
    EXPECT_EQ(Scalar(*c, "select group_concat(s, '') from (select s from n order by s collate Rev)"),
              Scalar(*c, "select group_concat(s, '') from (select s from n order by s desc)"));
    c->GetCollationManager().RegisterCollation("Throws",
                                               [](std::string_view, std::string_view) -> int { throw Exception("x"); });
    EXPECT_EQ(Scalar(*c, "select count(*) from (select s from n order by s collate Throws)"), "4");
}
