#include "dbfprovider/DBFDirectRecordSet.h"

#include "dbfprovider/DBFDirectCommand.h"

TDBFDirectRecordSet::TDBFDirectRecordSet() { TSQLiteRecordSet::SetProp(sqlvirtual::prDetectFieldTypes, rtl::Variant(true)); }

void TDBFDirectRecordSet::SetConnection(TDrvConnection* connection) { TDrvVirtualRecordSet::SetConnection(connection); }

void TDBFDirectRecordSet::Reopen() { TDrvVirtualRecordSet::Reopen(); }

bool TDBFDirectRecordSet::SetProp(int prop, const rtl::Variant& value)
{
    if (prop == dbfprovider::prCommandTimeout) return true;
    return TSQLiteRecordSet::SetProp(prop, value);
}
bool TDBFDirectRecordSet::GetProp(int prop, rtl::Variant& value) const
{
    if (prop == dbfprovider::prCommandTimeout) {
        value = rtl::Variant(0);
        return true;
    }
    return TSQLiteRecordSet::GetProp(prop, value);
}
std::unique_ptr<TDrvCommand> TDBFDirectRecordSet::CreateCommand()
{
    auto command = std::make_unique<TDBFDirectCommand>();
    command->SetConnection(GetConnection());
    return command;
}
