// The SQLite loader: rows through one prepared INSERT, committed every N rows when both the loader and
// the connection use transactions; the loaded file is counted by the sqlite3 shell.
#include "sqlvirtual/SQLiteLoaderVirtual.h"

#include "ReaderProcess.h"
#include "sqlvirtual/SQLiteTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Number of INSERTs run when each COMMIT ran, and the count of BEGINs.
struct Trace {
    int Inserts = 0;
    int Begins = 0;
    std::vector<int> Commits;
};

int OnStatement(unsigned, void* context, void*, void* text)
{
    auto& trace = *static_cast<Trace*>(context);
    const char* sql = static_cast<const char*>(text);
    if (std::strncmp(sql, "INSERT", 6) == 0) ++trace.Inserts;
    if (std::strncmp(sql, "BEGIN", 5) == 0) ++trace.Begins;
    if (std::strncmp(sql, "COMMIT", 6) == 0) trace.Commits.push_back(trace.Inserts);
    return 0;
}

// What the sqlite3 shell prints for a query on a file, without the final line end; the test fails when the
// shell is missing or fails.
std::string Sqlite3(const std::string& file, const std::string& sql)
{
    std::string out = testsupport::RunReader("sqlite3 " + testsupport::ShellQuote(file) + " " +
                                             testsupport::ShellQuote(sql));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

} // namespace

TEST(SQLiteLoader, CommitsEveryIntervalWhenBothSidesUseTransactions)
{
    struct Case {
        bool ConnectionUses, LoaderUses;
        int Interval, Rows;
        std::vector<int> Commits; // inserts done at each COMMIT
    };
    const Case cases[] = {
        {true, true, 100, 250, {100, 200, 250}},
        {true, true, 50, 100, {50, 100, 100}}, // the last commit of an interval leaves an empty transaction
        {true, false, 100, 250, {}},
        {false, true, 100, 250, {}},
        {true, true, 0, 30, {30}}, // no interval: one transaction for the load
        {true, true, -5, 30, {30}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.ConnectionUses) + std::to_string(k.LoaderUses) + " every " +
                     std::to_string(k.Interval));
        const auto file = sqlitetest::TempFile("loader");
        auto c = sqlitetest::Open(file.string());
        c->ExecSQL("CREATE TABLE t (id INTEGER, nome TEXT)");
        c->SetProp(dac::prUseTransactions, rtl::Variant(k.ConnectionUses));
        Trace trace;
        sqlite3_trace_v2(c->Handle(), SQLITE_TRACE_STMT, OnStatement, &trace);
        {
            auto base = c->CreateLoader();
            auto* loader = dynamic_cast<TSQLiteLoader*>(base.get());
            ASSERT_NE(loader, nullptr);
            loader->SetProp(sqlvirtual::prLoaderUseTransactions, rtl::Variant(k.LoaderUses));
            loader->SetProp(sqlvirtual::prCommitInterval, rtl::Variant(k.Interval));
            rtl::Variant v;
            ASSERT_TRUE(loader->GetProp(sqlvirtual::prCommitInterval, v));
            EXPECT_EQ(v.AsInt64(), k.Interval);
            loader->TableName = "t";
            loader->Columns = {"id", "nome"};
            loader->PrepareLoad();
            EXPECT_EQ(loader->UseTransactions(), k.ConnectionUses && k.LoaderUses);
            for (int i = 1; i <= k.Rows; ++i) loader->LoadRow({rtl::Variant(i), rtl::Variant("n" + std::to_string(i))});
            loader->FinishLoad();
        }
        sqlite3_trace_v2(c->Handle(), 0, nullptr, nullptr);
        EXPECT_EQ(trace.Inserts, k.Rows);
        EXPECT_EQ(trace.Commits, k.Commits);
        EXPECT_EQ(trace.Begins, int(k.Commits.size()));
        EXPECT_FALSE(c->GetInternalTransaction().GetActive());
        c->Disconnect();
        EXPECT_EQ(Sqlite3(file.string(), "select count(*), sum(id) from t"),
                  std::to_string(k.Rows) + "|" + std::to_string(k.Rows * (k.Rows + 1) / 2));
        std::filesystem::remove_all(file.parent_path());
    }
}
