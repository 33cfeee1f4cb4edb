/*
 * Tests of the InterBase provider against a Firebird test database. The fixture prepares the
 * environment, registers the provider, creates a database and opens Conn. It then points a
 * read-only Read transaction and a Write transaction at Conn. Each test binds a query or statement
 * to a connection and a transaction, starts the transaction before running it, and commits or
 * rolls back afterwards. The tests check typed fields, named parameters, EXECUTE BLOCK headers,
 * visibility and rollback on disconnect, read-only refusal, immediate lock conflicts, and error
 * texts that carry Firebird messages but never the password.
 */
#include "platform/dac/DAComponents.h"
#include "platform/interbase/FBClasses.h"
#include "platform/interbase/InterBaseProvider.h"

#include "fixtures/firebird/FirebirdFixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

class FBProvider : public ::testing::Test {
protected:
    // The order matters: the environment and the provider must be ready before the database is
    // made, and Db must exist before Open, since Open reads Db->Path().
    void SetUp() override
    {
        fbtest::PrepareEnvironment();
        RegisterInterBaseProvider();
        Db = std::make_unique<fbtest::TTestDatabase>();
        Open(Conn);
        Read.SetDefaultConnection(&Conn);
        Read.SetReadOnly(true);
        Write.SetDefaultConnection(&Conn);
    }

    // Opens any connection on the test database, so a test can make a second attachment the same
    // way as Conn.
    void Open(TDAConnection& conn)
    {
        conn.SetProviderName("InterBase");
        conn.SetDatabase(Db->Path());
        conn.SetUsername("SYSDBA");
        conn.Connect();
    }

    // Runs one statement without rows in its own committed write transaction.
    void Exec(const std::string& sql)
    {
        TDASQL s;
        s.SetConnection(&Conn);
        s.SetTransaction(&Write);
        s.SQL().Add(sql);
        // The commit makes the row visible to other transactions, such as the reader behind
        // Db->Value.
        Write.StartTransaction();
        s.Execute();
        Write.Commit();
    }

    // Members are destroyed in reverse order, so Read and Write go first, then Conn, and Db last,
    // after nothing uses it.
    std::unique_ptr<fbtest::TTestDatabase> Db;
    TDAConnection Conn;
    TDATransaction Read, Write;
};

} // namespace

TEST_F(FBProvider, ReadsTypedFieldsInOrderWithNulls)
{
    TDAQuery q;
    q.SetConnection(&Conn);
    q.SetTransaction(&Read);
    q.SQL().Add("select cast(-7 as smallint) s, cast(2147483647 as integer) i, cast(9007199254740993 as bigint) b,");
    q.SQL().Add("cast(12.3456 as numeric(18,4)) n, cast(0.5 as double precision) d, cast('ab' as char(4)) c,");
    q.SQL().Add("cast('ação' as varchar(10)) v, date '2024-02-29' dt, time '13:30:15' tm,");
    q.SQL().Add("timestamp '2024-02-29 06:00:00' ts, true bo, cast(null as integer) nu from rdb$database");
    Read.StartTransaction();
    q.Open();
    ASSERT_FALSE(q.Eof());
    ASSERT_EQ(q.FieldCount(), 12);
    // Unquoted aliases come back in upper case, and FieldByName matches "s" and "I" whatever their
    // case.
    EXPECT_EQ(q.Fields(0).GetFieldName(), "S");
    EXPECT_EQ(q.FieldByName("s").AsInteger(), -7);
    EXPECT_EQ(q.FieldByName("I").AsInteger(), 2147483647);
    EXPECT_EQ(q.FieldByName("b").AsLargeInt(), 9007199254740993LL);
    EXPECT_DOUBLE_EQ(q.FieldByName("n").AsFloat(), 12.3456);
    EXPECT_DOUBLE_EQ(q.FieldByName("d").AsFloat(), 0.5);
    EXPECT_EQ(q.FieldByName("c").AsString(), "ab"); // CHAR padding dropped
    EXPECT_EQ(q.FieldByName("v").AsString(), "ação");
    EXPECT_DOUBLE_EQ(q.FieldByName("dt").AsDateTime(), 45351.0); // 2024-02-29
    // 13:30:15 is 48615 seconds, and 48615 / 86400 ≈ 0.5627 of a day; a time alone has no
    // whole-day part.
    EXPECT_NEAR(q.FieldByName("tm").AsDateTime(), (13 * 3600 + 30 * 60 + 15) / 86400.0, 1e-9);
    // 06:00 is a quarter of a day, so the serial is 45351 + 0.25.
    EXPECT_NEAR(q.FieldByName("ts").AsDateTime(), 45351.25, 1e-9);
    EXPECT_TRUE(q.FieldByName("bo").AsBoolean());
    EXPECT_TRUE(q.FieldByName("nu").IsNull());
    // A null integer reads as 0, so IsNull is the only way to tell it from a real zero.
    EXPECT_EQ(q.FieldByName("nu").AsInteger(), 0);
    q.Next();
    EXPECT_TRUE(q.Eof());
    Read.Commit();
    // Closed, the query has no fields, so the lookup throws the not-found error.
    q.Close();
    try {
        q.FieldByName("nada");
        FAIL();
    } catch (const EDAError& e) {
        EXPECT_STREQ(e.what(), "Field 'nada' not found");
    }
}

TEST_F(FBProvider, BindsTypedParametersByName)
{
    TDAQuery q;
    q.SetConnection(&Conn);
    q.SetTransaction(&Read);
    // :i appears twice but counts once, and ':i' inside quotes is a literal, so the parameters are
    // i, n, t, d and z, five in all.
    q.SQL().Add("select cast(:i as integer) + cast(:i as integer) i2, cast(:n as numeric(18,4)) n,");
    q.SQL().Add(
        "cast(:t as varchar(20)) t, cast(:d as timestamp) d, cast(:z as integer) z, ':i' lit from rdb$database");
    Read.StartTransaction();
    q.Prepare();
    EXPECT_EQ(q.ParamCount(), 5);
    q.ParamByName("I").SetAsInteger(21);
    q.ParamByName("n").SetAsFloat(0.1234);
    // The quote and semicolon come back unchanged, because the text is bound as a value and not
    // spliced into the SQL.
    q.ParamByName("t").SetAsString("ção'; drop");
    q.ParamByName("d").SetAsDateTime(45351.5);
    q.ParamByName("z").Clear();
    q.Open();
    EXPECT_EQ(q.FieldByName("i2").AsInteger(), 42);
    EXPECT_DOUBLE_EQ(q.FieldByName("n").AsFloat(), 0.1234);
    EXPECT_EQ(q.FieldByName("t").AsString(), "ção'; drop");
    EXPECT_NEAR(q.FieldByName("d").AsDateTime(), 45351.5, 1e-9);
    EXPECT_TRUE(q.FieldByName("z").IsNull());
    EXPECT_EQ(q.FieldByName("lit").AsString(), ":i");
    Read.Commit();
    try {
        q.ParamByName("nada");
        FAIL();
    } catch (const EDAError& e) {
        EXPECT_STREQ(e.what(), "Parameter 'nada' not found");
    }
}

TEST_F(FBProvider, ExecuteBlockBindsOnlyHeaderParametersAndOpensSelectableBlockAsCursor)
{
    TDAQuery q;
    q.SetConnection(&Conn);
    q.SetTransaction(&Read);
    // Only :p_a and :p_b in the header are client parameters; the :v and :p_a in the body are
    // block variables and stay in the SQL.
    q.SQL().Add("execute block(p_a integer = :p_a, p_b varchar(10) = :p_b)");
    q.SQL().Add("returns(r integer, s varchar(20)) as");
    q.SQL().Add("declare variable v integer = 0;");
    q.SQL().Add("begin");
    q.SQL().Add("  while (:v < :p_a) do begin v = :v + 1; r = :v; s = :p_b || ':x'; suspend; end");
    q.SQL().Add("end");
    Read.StartTransaction();
    q.Prepare();
    ASSERT_EQ(q.ParamCount(), 2);
    q.ParamByName("p_a").SetAsInteger(3);
    q.ParamByName("p_b").SetAsString("b");
    q.Open();
    int rows = 0;
    // With p_a = 3 the loop suspends three rows, r = 1, 2, 3, each with s = "b:x".
    for (; !q.Eof(); q.Next()) {
        ++rows;
        EXPECT_EQ(q.FieldByName("r").AsInteger(), rows);
        EXPECT_EQ(q.FieldByName("s").AsString(), "b:x");
    }
    EXPECT_EQ(rows, 3);
    Read.Commit();
}

TEST_F(FBProvider, ExecuteBlockWithoutHeaderHasNoParameters)
{
    // The command is parsed without a connection, which shows that finding parameters is plain
    // text work.
    TFBCommand cmd;
    cmd.SetSQL("execute block as declare variable v integer; begin select 1 from rdb$database into :v; end");
    EXPECT_EQ(cmd.GetParams().Count(), 0);
    EXPECT_NE(cmd.GetFinalSQL().find("into :v"), std::string::npos);
    // A header with nested parentheses and a string holding ")".
    cmd.SetSQL("EXECUTE BLOCK (a numeric(18,4) = :a, b varchar(5) = ')') returns (r integer) as begin r = :a; end");
    // The nested parentheses of numeric(18,4) and the quoted ")" must not end the header early, so
    // only a is found.
    ASSERT_EQ(cmd.GetParams().Count(), 1);
    EXPECT_EQ(cmd.GetParams()[0].GetName(), "a");
    EXPECT_NE(cmd.GetFinalSQL().find("r = :a"), std::string::npos);
}

TEST_F(FBProvider, CommittedWritesAreSeenByAnIndependentReaderAndDisconnectRollsBackOpenWork)
{
    // Committed through Exec, so the later disconnect cannot undo it.
    Exec("insert into bases(cod_base, nome_base) values (1, 'committed')");
    TDASQL s;
    s.SetConnection(&Conn);
    s.SetTransaction(&Write);
    s.SQL().Add("insert into bases(cod_base, nome_base) values (:c, :n)");
    Write.StartTransaction();
    s.ParamByName("c").SetAsInteger(2);
    s.ParamByName("n").SetAsString("pending");
    s.Execute();
    EXPECT_EQ(s.RowsAffected(), 1);
    Conn.Disconnect(); // with the write transaction still open
    // Disconnect also ends the open transaction, and its pending insert of row 2 is rolled back.
    EXPECT_FALSE(Write.GetActive());
    EXPECT_EQ(Db->Value("select count(*) from bases"), "1");
    EXPECT_EQ(Db->Value("select nome_base from bases"), "committed");
    // flag_excluido is not set by the insert, so the 'N' comes from the table itself.
    EXPECT_EQ(Db->Value("select flag_excluido from bases where cod_base = 1"), "N");
}

TEST_F(FBProvider, ReadOnlyTransactionRefusesWrites)
{
    TDASQL s;
    s.SetConnection(&Conn);
    // Read was made read-only in SetUp, so the server refuses the insert.
    s.SetTransaction(&Read);
    s.SQL().Add("insert into bases(cod_base, nome_base) values (1, 'x')");
    Read.StartTransaction();
    try {
        s.Execute();
        FAIL();
    } catch (const EDAError& e) {
        EXPECT_NE(std::string(e.what()).find("read-only transaction"), std::string::npos) << e.what();
    }
    Read.Rollback();
}

TEST_F(FBProvider, SecondAttachmentHoldingARowGivesLockConflictAtOnce)
{
    Exec("insert into bases(cod_base, nome_base) values (1, 'x')");
    TDAConnection other;
    Open(other);
    TDATransaction otherWrite;
    otherWrite.SetDefaultConnection(&other);
    TDASQL hold;
    hold.SetConnection(&other);
    hold.SetTransaction(&otherWrite);
    hold.SQL().Add("update bases set nome_base = 'held' where cod_base = 1");
    otherWrite.StartTransaction();
    hold.Execute();

    TDASQL s;
    s.SetConnection(&Conn);
    s.SetTransaction(&Write);
    s.SQL().Add("update bases set nome_base = 'mine' where cod_base = 1");
    Write.StartTransaction();
    try {
        // Had the transaction waited for the lock, this call would block instead of throwing.
        s.Execute();
        FAIL();
    } catch (const EDAError& e) {
        // No waiting: the update conflict is reported at once (isc_deadlock with the conflict detail).
        EXPECT_EQ(e.ErrorCode(), 335544336);
        EXPECT_NE(std::string(e.what()).find("update conflicts with concurrent update"), std::string::npos) << e.what();
    }
    Write.Rollback();
    otherWrite.Rollback();
}

TEST_F(FBProvider, FailuresCarryFirebirdTextAndNeverThePassword)
{
    TDAConnection conn;
    conn.SetConnectionString("Provider Name=InterBase;Database=\"" + Db->Path() +
                             ".missing\";User ID=SYSDBA;Password=\"s3cr;et\";Client Library=libfbclient.so.2;"
                             "Character Set=UTF8;Use Unicode=True;Login Prompt=False");
    try {
        conn.Connect();
        FAIL();
    } catch (const EDAError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("I/O error"), std::string::npos) << text;
        EXPECT_EQ(text.find("s3cr"), std::string::npos);
    }
    EXPECT_FALSE(conn.GetConnected());
    EXPECT_EQ(conn.GetConnectionString().find("s3cr"), std::string::npos);

    TDAConnection bad;
    bad.SetProviderName("InterBase");
    // A client library that does not exist fails at Connect, and the message names the path in
    // quotes.
    bad.SpecificOptions().SetValue("InterBase.ClientLibrary", "/nonexistent/libfbclient.so.2");
    bad.SetDatabase(Db->Path());
    try {
        bad.Connect();
        FAIL();
    } catch (const EDAError& e) {
        EXPECT_NE(std::string(e.what()).find("\"/nonexistent/libfbclient.so.2\""), std::string::npos) << e.what();
    }

    TDAQuery q;
    q.SetConnection(&Conn);
    q.SetTransaction(&Read);
    q.SQL().Add("select nada from bases");
    Read.StartTransaction();
    try {
        q.Open();
        FAIL();
    } catch (const EDAError& e) {
        EXPECT_NE(std::string(e.what()).find("Column unknown"), std::string::npos) << e.what();
    }
    // A failed Open leaves the query inactive, so the transaction can still be rolled back
    // cleanly.
    EXPECT_FALSE(q.GetActive());
    Read.Rollback();
}

TEST_F(FBProvider, TransactionStateErrorsUseTheLibraryTexts)
{
    try {
        Read.Commit();
        FAIL();
    } catch (const EDAError& e) {
        EXPECT_STREQ(e.what(), "Can't perform operation on inactive transaction");
    }
    Read.StartTransaction();
    // Starting an active transaction a second time is an error, not a no-op.
    EXPECT_THROW(Read.StartTransaction(), EDAError);
    Read.Commit();
    TDATransaction loose;
    // A transaction with no default connection cannot start.
    EXPECT_THROW(loose.StartTransaction(), EDAError);
}
