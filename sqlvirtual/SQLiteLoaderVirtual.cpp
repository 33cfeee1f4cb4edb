/*
 * Bulk loader for an SQLite connection that wraps the base loader's per-row inserts in
 * transactions. SetProp and GetProp handle two properties: whether to use transactions and how
 * many rows go into each. PrepareLoad decides once per load and begins a transaction. LoadRow
 * commits and begins again at each interval, and FinishLoad commits the last transaction before
 * the base class finishes.
 */
#include "sqlvirtual/SQLiteLoaderVirtual.h"

#include "sqlvirtual/SQLiteClassesVirtual.h"

// Finishes an open load so that its last rows are committed; exceptions are swallowed so that
// destruction never throws.
TSQLiteLoader::~TSQLiteLoader()
{
    try {
        if (GetConnection()) TSQLiteLoader::FinishLoad();
    } catch (...) {
    }
}

bool TSQLiteLoader::SetProp(int prop, const rtl::Variant& value)
{
    switch (prop) {
    case sqlvirtual::prLoaderUseTransactions: FTransactionsOn = value.AsBoolean(); return true;
    // The value is narrowed to 32 bits.
    case sqlvirtual::prCommitInterval: FCommitInterval = static_cast<std::int32_t>(value.AsInt64()); return true;
    default: return TDrvSimpleLoader::SetProp(prop, value);
    }
}

bool TSQLiteLoader::GetProp(int prop, rtl::Variant& value) const
{
    switch (prop) {
    case sqlvirtual::prLoaderUseTransactions: value = rtl::Variant(FTransactionsOn); return true;
    case sqlvirtual::prCommitInterval: value = rtl::Variant(FCommitInterval); return true;
    default: return TDrvSimpleLoader::GetProp(prop, value);
    }
}

std::unique_ptr<TDrvCommand> TSQLiteLoader::CreateCommand()
{
    if (!GetConnection()) throw EDAError("Connection is not defined");
    auto command = std::make_unique<TSQLiteCommand>();
    command->SetConnection(GetConnection());
    return command;
}

TDrvTransaction* TSQLiteLoader::Transaction() const
{
    // When the loader has no transaction of its own, a connection must be set.
    if (TDrvTransaction* own = GetTransaction()) return own;
    return &GetConnection()->GetInternalTransaction();
}

void TSQLiteLoader::CommitIfActive()
{
    TDrvTransaction* t = Transaction();
    if (t->GetActive()) t->Commit();
}

void TSQLiteLoader::PrepareLoad()
{
    TDrvSimpleLoader::PrepareLoad();
    FUseTransactions = false;
    if (!GetConnection()) return;
    rtl::Variant connectionUses;
    // Both the loader's flag and the connection's prUseTransactions must be on; a connection that
    // does not report the property counts as off.
    FUseTransactions = FTransactionsOn && GetConnection()->GetProp(dac::prUseTransactions, connectionUses) &&
                       connectionUses.AsBoolean();
    if (!FUseTransactions) return;
    // A transaction left open on the loader's transaction object is committed before the load begins.
    CommitIfActive();
    Transaction()->StartTransaction();
}

void TSQLiteLoader::LoadRow(const std::vector<rtl::Variant>& values)
{
    TDrvSimpleLoader::LoadRow(values);
    // An interval of 0 or less: no commit before the end of the load.
    if (FUseTransactions && FCommitInterval > 0 && LoadedRows() % FCommitInterval == 0) {
        CommitIfActive();
        Transaction()->StartTransaction();
    }
}

void TSQLiteLoader::FinishLoad()
{
    if (FUseTransactions) {
        // The flag is cleared before committing, so a second FinishLoad, such as the destructor's,
        // does not commit again.
        FUseTransactions = false;
        CommitIfActive();
    }
    TDrvSimpleLoader::FinishLoad();
}
