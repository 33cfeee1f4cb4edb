// Figures of the SQLite client layer: a user SQL function called per row, the "UniNoCase" collation in
// a sort, parameter binding per execution, and variant conversions. Each SQL case runs beside the same
// query with SQLite's own built-in, so the ratio shows the layer's cost.
#include "sqlvirtual/SQLiteClassesVirtual.h"
#include "sqlvirtual/SQLiteCollationVirtual.h"
#include "sqlvirtual/SQLiteFunctionVirtual.h"

#include <benchmark/benchmark.h>

using rtl::Variant;

namespace {

// Google Benchmark cases for the SQLite client layer. Each SQL case builds a fresh in-memory
// connection with the same 100,000-row table before its timed loop, so building the table is never
// timed. Run prepares, executes and steps through a statement on every iteration, so preparing is
// part of each measured time. The cases report 100,000 items per iteration, so the
// items-per-second figure is rows per second.
std::unique_ptr<TSQLiteConnection> Connection()
{
    auto c = std::make_unique<TSQLiteConnection>();
    c->SetProp(sqlvirtual::prDirect, true);
    c->SetDatabase(":memory:");
    c->Connect("");
    // x runs from 1 to 100,000. s takes 977 distinct accented values, so the sorts compare many
    // equal keys. SQLite's built-in nocase folds only ASCII letters.
    c->ExecSQL("create table t(x, s); "
               "with recursive n(i) as (select 1 union all select i + 1 from n where i < 100000) "
               "insert into t select i, printf('Ação %d', i % 977) from n");
    c->GetFunctionManager().RegisterFunction("twice", 1, [](const std::vector<Variant>& a, Variant& r) {
        // The function uses 64-bit arithmetic because the sum over all rows is 2 × 5,000,050,000 =
        // 10,000,100,000, which is too large for 32 bits.
        r = Variant(a[0].AsInt64() * 2);
    });
    return c;
}

void Run(TSQLiteConnection& c, const char* sql)
{
    TSQLiteCommand cmd;
    cmd.SetConnection(&c);
    cmd.SetSQL(sql);
    cmd.Prepare();
    cmd.Execute();
    // Stepping until no row is left makes SQLite compute the whole result; the rows themselves are
    // not read.
    while (sqlite3_step(cmd.Statement()) == SQLITE_ROW) {}
}

void BM_UserFunctionPerRow(benchmark::State& state)
{
    auto c = Connection();
    for (auto _ : state) Run(*c, "select sum(twice(x)) from t");
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_UserFunctionPerRow)->Unit(benchmark::kMillisecond);

void BM_BuiltInExpressionPerRow(benchmark::State& state)
{
    auto c = Connection();
    for (auto _ : state) Run(*c, "select sum(x * 2) from t");
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_BuiltInExpressionPerRow)->Unit(benchmark::kMillisecond);

void BM_SortUniNoCase(benchmark::State& state)
{
    auto c = Connection();
    for (auto _ : state) Run(*c, "select s from t order by s collate UniNoCase");
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_SortUniNoCase)->Unit(benchmark::kMillisecond);

void BM_SortNoCase(benchmark::State& state)
{
    auto c = Connection();
    for (auto _ : state) Run(*c, "select s from t order by s collate nocase");
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_SortNoCase)->Unit(benchmark::kMillisecond);

void BM_InsertWithBoundParameters(benchmark::State& state)
{
    auto c = Connection();
    c->ExecSQL("create table p(a, b, c)");
    TSQLiteCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetSQL("insert into p values (:a, :b, :c)");
    cmd.Prepare();
    // Incrementing i gives each inserted row a different value of a.
    std::int64_t i = 0;
    for (auto _ : state) {
        cmd.GetParams()[0].SetValue(Variant(++i));
        cmd.GetParams()[1].SetValue(Variant(1.5));
        cmd.GetParams()[2].SetValue(Variant("texto"));
        cmd.Execute();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertWithBoundParameters);

void BM_VariantIntegerToText(benchmark::State& state)
{
    Variant v(std::int64_t(1234567));
    // DoNotOptimize keeps the returned text alive, so the conversion cannot be optimised away.
    for (auto _ : state) benchmark::DoNotOptimize(v.AsString());
}
BENCHMARK(BM_VariantIntegerToText);

void BM_VariantCopyFixedSize(benchmark::State& state)
{
    Variant v(1.5);
    for (auto _ : state) {
        // Copies a variant holding a double; the copy is the only work measured.
        Variant copy = v;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_VariantCopyFixedSize);

} // namespace

BENCHMARK_MAIN();
