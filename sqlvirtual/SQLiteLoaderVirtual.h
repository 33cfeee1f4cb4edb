// The bulk loader of an SQLite connection: one prepared INSERT per table, run once per row, with the
// rows committed every CommitInterval rows when both the loader and the connection use transactions.
//
//   TSQLiteLoader l;
//   l.SetConnection(&connection);
//   l.SetProp(sqlvirtual::prLoaderUseTransactions, rtl::Variant(true));
//   l.SetProp(sqlvirtual::prCommitInterval, rtl::Variant(100));
//   l.TableName = "t"; l.Columns = {"a", "b"};
//   l.PrepareLoad();                 // commits an open transaction of the loader, then BEGIN
//   l.LoadRow({...}); ...            // COMMIT and BEGIN after every 100th row
//   l.FinishLoad();                  // COMMIT
//
// The transaction is the loader's own when one is set, else the connection's internal one. A commit
// interval of 0 or less means one transaction for the whole load.
#pragma once

#include "platform/dac/DrvLoader.h"

namespace sqlvirtual {
constexpr int prLoaderUseTransactions = 5; // loader: rows go into transactions (with the connection's property 5)
constexpr int prCommitInterval = 1017;     // loader: rows per transaction
} // namespace sqlvirtual

class TSQLiteLoader : public TDrvSimpleLoader {
public:
    TSQLiteLoader() = default;
    ~TSQLiteLoader() override;

    bool SetProp(int prop, const rtl::Variant& value) override;
    bool GetProp(int prop, rtl::Variant& value) const override;
    void PrepareLoad() override;
    void LoadRow(const std::vector<rtl::Variant>& values) override;
    void FinishLoad() override;

    bool UseTransactions() const { return FUseTransactions; }

protected:
    // A TSQLiteCommand on the loader's connection.
    std::unique_ptr<TDrvCommand> CreateCommand() override;

private:
    TDrvTransaction* Transaction() const;
    void CommitIfActive();

    bool FTransactionsOn = false;     // property 5
    std::int32_t FCommitInterval = 0; // property 1017
    bool FUseTransactions = false;
};
