// The record set of a direct DBF connection.
//
// TDBFDirectRecordSet reads a query's rows from the in-memory SQLite database of the folder; its command is
// a TDBFDirectCommand, so the tables a query names are opened on first use. Reopening under the shared and
// unsafe connect modes rereads the table files, so rows other programs wrote meanwhile are seen.
#pragma once

#include "sqlvirtual/VirtualQuery.h"

#include <memory>
#include <string>
#include <vector>

class TDBFConnection;

namespace dbfprovider {
constexpr int prCommandTimeout = 89;  // accepted and ignored: statements run in process
}

class TDBFDirectRecordSet : public TDrvVirtualRecordSet {
public:
    TDBFDirectRecordSet();

    // A TDBFConnection is kept as Connection; the base reads through its virtual connection.
    void SetConnection(TDrvConnection* connection) override;
    // Under cmShared and cmUnsafe every open table file is read again first.
    void Reopen() override;

    bool SetProp(int prop, const rtl::Variant& value);
    bool GetProp(int prop, rtl::Variant& value) const;

    TDBFConnection* Connection = nullptr;  // not owned

protected:
    std::unique_ptr<TDrvCommand> CreateCommand() override;
};
