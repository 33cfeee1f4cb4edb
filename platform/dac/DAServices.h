// The services a provider hands out beside its driver classes (TDAProvider::CreateDataSetService and
// CreateConnectDialogService): the data-set service, which writes a data set's changes back through its
// record set and whose updater reads the identity of a row just inserted, and the switches of the
// connect dialog. A provider derives from these bases to change one answer.
// Services borrow the record set they serve; it must outlive them. Not thread-safe.
#pragma once

#include "platform/rtl/Variant.h"

#include <memory>

class TDrvRecordSet;

// Writes the changes of a data set back through its record set (borrowed).
class TDADataSetUpdater {
public:
    explicit TDADataSetUpdater(TDrvRecordSet* recordSet) : RecordSet(recordSet) {}
    virtual ~TDADataSetUpdater() = default;
    TDADataSetUpdater(const TDADataSetUpdater&) = delete;
    TDADataSetUpdater& operator=(const TDADataSetUpdater&) = delete;

    // The identity value of the row just inserted; false when the provider has none.
    virtual bool ReadIdentity(rtl::Variant& value) { return false; }

    TDrvRecordSet* RecordSet;
};

// The data-set service of one record set (borrowed): owns the updater it creates.
class TDADataSetService {
public:
    explicit TDADataSetService(TDrvRecordSet* recordSet) : RecordSet(recordSet) {}
    virtual ~TDADataSetService() = default;
    TDADataSetService(const TDADataSetService&) = delete;
    TDADataSetService& operator=(const TDADataSetService&) = delete;

    // Makes the updater of the provider and sets it as Updater.
    virtual void CreateDataSetUpdater() { Updater = std::make_unique<TDADataSetUpdater>(RecordSet); }

    TDrvRecordSet* RecordSet;
    std::unique_ptr<TDADataSetUpdater> Updater;
};

// The connect dialog's seven switches, asked by number (1 to 7); the base answers False for the
// first and True for the others.
class TConnectDialogService {
public:
    virtual ~TConnectDialogService() = default;
    virtual bool GetFlag(int number) const { return number != 1; }
};
