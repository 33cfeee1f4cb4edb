// SQLite transactions whose outcome another reader of the file (Python's sqlite3 module) checks.
#include "ReaderProcess.h"
#include "sqlvirtual/SQLiteTestUtil.h"

#include <gtest/gtest.h>

using namespace sqlitetest;

// Checks that an unsupported isolation level is refused, and that savepoints and rollback decide
// which rows survive.
TEST(SQLiteTransactionTest, BeginsCommitsAndRollsBack)
{
    auto path = TempFile("transaction");
    auto c = std::make_unique<TSQLiteConnection>();
    c->SetProp(sqlvirtual::prDirect, true);
    c->SetProp(sqlvirtual::prCreateDatabase, true);
    c->SetProp(sqlvirtual::prLockingMode, 0);
    c->SetDatabase(path.string());
    c->Connect("");
    c->ExecSQL("create table t(a)");
    TSQLiteTransaction tr;
    tr.AddConnection(c.get());
    tr.SetIsolationLevel(dac::TDrvIsolationLevel::ilCustom);
    // StartTransaction must throw for ilCustom with this exact message; FAIL() runs only if no
    // exception is raised.
    try {
        tr.StartTransaction();
        FAIL();
    } catch (const EDAError& e) {
        EXPECT_STREQ(e.what(), "Unsupported transaction isolation level");
    }
    tr.SetIsolationLevel(dac::TDrvIsolationLevel::ilSnapshot);
    tr.StartTransaction();
    c->ExecSQL("insert into t values (1)");
    // The savepoint name holds double quotes, and the same name is passed to the rollback and
    // release calls.
    tr.Savepoint("sp \"1\"");
    c->ExecSQL("insert into t values (2)");
    // Undoes row 2 only, so the commit below writes just row 1.
    tr.RollbackToSavepoint("sp \"1\"");
    tr.ReleaseSavepoint("sp \"1\"");
    tr.Commit();
    EXPECT_FALSE(tr.GetActive());
    // A separate Python process counts the rows, so "1" shows the commit reached the file.
    std::string count = "python3 -c \"import sqlite3; print(sqlite3.connect('" + path.string() +
                        "').execute('select count(*) from t').fetchone()[0])\"";
    EXPECT_EQ(testsupport::RunReader(count), "1\n");
    tr.SetIsolationLevel(dac::TDrvIsolationLevel::ilReadCommitted);
    tr.StartTransaction();
    c->ExecSQL("insert into t values (3)");
    // Discards row 3, so the count stays 1.
    tr.Rollback();
    EXPECT_EQ(Scalar(*c, "select count(*) from t"), "1");
    // After the rollback no transaction is active, so Commit is expected to throw.
    EXPECT_THROW(tr.Commit(), EDAError);
}
