// Loading rows into one table of a connection. TDrvSimpleLoader runs one parameterised INSERT per row
// through a command of the connection; a provider replaces the command by overriding CreateCommand.
//
//   TDrvSimpleLoader l;
//   l.SetConnection(&connection);
//   l.TableName = "latex";
//   l.Columns = {"ID", "GRUPO"};
//   l.PrepareLoad();                       // INSERT INTO "latex" ("ID", "GRUPO") VALUES (:p1, :p2)
//   l.LoadRow({rtl::Variant(1), rtl::Variant(std::string("999"))});
//   l.FinishLoad();
//
// Table and column names are written between double quotes with inner quotes doubled, and values travel as
// parameters, so neither can change the statement. Borrows its connection, which must outlive it.
#pragma once

#include "platform/dac/DrvClasses.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TDrvSimpleLoader {
public:
    TDrvSimpleLoader() = default;
    TDrvSimpleLoader(const TDrvSimpleLoader&) = delete;
    TDrvSimpleLoader& operator=(const TDrvSimpleLoader&) = delete;
    virtual ~TDrvSimpleLoader();

    virtual void SetConnection(TDrvConnection* connection);
    TDrvConnection* GetConnection() const { return FConnection; }
    void SetTransaction(TDrvTransaction* transaction) { FTransaction = transaction; }
    TDrvTransaction* GetTransaction() const { return FTransaction; }

    // Numbered properties of a loader; both answer whether the id was handled (the base handles none).
    virtual bool SetProp(int prop, const rtl::Variant& value) { return false; }
    virtual bool GetProp(int prop, rtl::Variant& value) const { return false; }

    std::string TableName;
    std::vector<std::string> Columns;

    // Builds and prepares the INSERT; raises "Table name is not set" or "No columns to load".
    virtual void PrepareLoad();
    // Inserts one row: one value per column, in order; LoadedRows counts it.
    virtual void LoadRow(const std::vector<rtl::Variant>& values);
    // Unprepares the statement.
    virtual void FinishLoad();
    // Rows inserted since the last PrepareLoad.
    std::int64_t LoadedRows() const { return FLoadedRows; }
    // The INSERT of the current table and columns.
    std::string InsertSQL() const;
    // The command of the load (after PrepareLoad).
    TDrvCommand* Command() const { return FCommand.get(); }

protected:
    // The command the rows go through; the base asks the connection.
    virtual std::unique_ptr<TDrvCommand> CreateCommand();

private:
    TDrvConnection* FConnection = nullptr;
    TDrvTransaction* FTransaction = nullptr;
    std::unique_ptr<TDrvCommand> FCommand;
    std::int64_t FLoadedRows = 0;
};
