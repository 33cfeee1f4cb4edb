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

    std::string TableName;
    std::vector<std::string> Columns;

    // Builds and prepares the INSERT; raises "Table name is not set" or "No columns to load".
    void PrepareLoad();
    // Inserts one row: one value per column, in order.
    void LoadRow(const std::vector<rtl::Variant>& values);
    // Unprepares the statement.
    void FinishLoad();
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
};
