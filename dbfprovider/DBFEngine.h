// The table data source of the direct DBF engine: TDBFData serves one table file of a folder to the
// virtual-table module as a TVirtualData.
//
//   auto data = std::make_unique<TDBFData>("/data", "LATEX.DBF", dfAuto);  // dialect read from the header
//   data->SetProp(dbfprovider::prConnectMode, int(cmShared));            // the connection's options
//   module.AddTable(std::make_unique<TSQLiteVirtualTable>(module, schema, "LATEX", std::move(data)));
//
// The row position SQLite sees is the 1-based record number. Records marked deleted are never returned.
// Under IndexOnReading = ikNative (the default) the module hands no WHERE terms to the data and every
// scan reads the whole table; under ikLocal the terms are handed over and tested here exactly, since
// SQLite does not test a handed-over term again.
//
// Class-returning operations of the design are factories here: CreateLocalIndex, CreateFieldAccessor,
// CreateSQLInfo in place of GetLocalIndexClass, GetFieldAccessorClass and the SQL-info class.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbf/DBFConsts.h"
#include "dbf/DBFDBase.h"
#include "platform/rtl/Variant.h"
#include "sqlvirtual/VirtualData.h"

class TDBFData : public TVirtualData {
public:
    // Detects the dialect of the file (Format dfAuto) or takes the forced one, and creates the table
    // object of that dialect; the file itself is opened by Prepare. FileName is a file of Folder
    // (".DBF" is added when it has no extension; the letter case on disk does not matter).
    TDBFData(const std::string& Folder, const std::string& FileName, TDBFFormat Format);
    ~TDBFData() override;

    // Stores an option of the connection (ids of DBFProvider.h); enumerations as their ordinal or member
    // name, switches as Booleans. Unknown ids are ignored. Always true.
    bool SetProp(int prop, const rtl::Variant& value);

    // The dialect the file's header and field types call for, and in HeaderFormat the layout its
    // version byte alone gives. A missing file answers Requested.
    TDBFFormat DetectFormat(TDBFFormat Requested, TDBFFormat& HeaderFormat);
    // The same for a table file given by its path.
    static TDBFFormat DetectFileFormat(const std::filesystem::path& Path, TDBFFormat Requested,
                                       TDBFFormat& HeaderFormat);

    // Factories.
    std::unique_ptr<TVirtualSQLInfo> CreateSQLInfo() override;

    // TVirtualData.
    bool FindNextMatch(TVirtualConstraint& constraint) override;
    void DescribeFields(TTypeNameRegistry* registry) override;
    void MoveNext() override {}
    bool IsEndOfData(const TVirtualConstraint*) override { return true; }
    bool MatchFieldValue(int32_t field, uint8_t operation, const rtl::Variant& value,
                         uint8_t collationKind) override;
    bool MatchFieldInt64(int32_t field, uint8_t operation, int64_t value) override;
    bool MatchFieldFloat(int32_t field, uint8_t operation, double value) override;
    std::string GetFieldTypeName(const TVirtualFieldDesc& desc) override;
    std::string GetFieldTypeDefinition(const TVirtualFieldDesc& desc) override;
    bool IsActive() override;
    void Prepare() override;
    int64_t FindFirst(TVirtualConstraint* constraint) override;
    void Close() override;
    int64_t GetRecordPosition() override;
    void SetRecordPosition(int64_t position) override;
    int64_t GetRecordCount() override;
    bool IsFieldNull(int32_t field) override;
    void ReadFieldValue(rtl::Variant& v, int32_t field) override;
    void GetFieldValue(rtl::Variant& v, int32_t field, bool& isNull) override;
    void FreeFieldValue(rtl::Variant& v) override;
    void UpdateRecord(TVirtualValues& values) override;
    void InsertRecord(TVirtualValues& values) override;
    void DeleteRecord(TVirtualValues& values) override;
    bool InTransaction() override;
    void StartTransaction() override {}
    void Commit() override {}
    void Rollback() override {}
    bool CanIndexField(int32_t) override { return true; }
    void GetEstimatedCost(const TVirtualConstraint& constraint, int32_t& cost) override;

    // Table transactions of the direct connection (not SQLite's): the table object's undo journal.
    void BeginTableTransaction();
    void CommitTableTransaction();
    void RollbackTableTransaction();

    TDBFDBase& GetTable() const { return *Table; }

    std::string Folder;
    std::string FileName;
    std::unique_ptr<TDBFDBase> Table;

    // The connection's options, copied into the table object when it is opened.
    TDBFCodePage CodePage = dpDefault;
    TDBFConnectMode ConnectMode = cmShared;
    TDBFIndexKind IndexOnReading = ikNative;
    bool IgnoreDataErrors = false;
    bool IgnoreMetadataErrors = false;
    bool IgnoreBrokenTables = false;
    TDBFIdentifierCase IdentifierCase = icOriginal;
    bool AllFieldsAsNullable = false;
    bool UseFileCodepage = true;

private:
    // The table file: Folder / the unquoted FileName (+ ".DBF"), found whatever its letter case.
    std::filesystem::path TablePath() const;
    // Rethrows an error of the table, naming the table file on a second line when the error does not.
    [[noreturn]] void RaiseNamingTable(const Exception& e) const;
    // Runs a row write with the values in the table's field order.
    void WithFieldOrder(TVirtualValues& values, const std::function<void(TVirtualValues&)>& write);
    // Scan step: the next record that is not marked deleted and passes every item.
    bool ScanNext(TVirtualConstraint& constraint);
    // The table object's production index can serve the scan (an MDX or CDX file is open).
    bool HasNativeIndex() const;
    void FreeNativeScan();

    // Native-index scan state of the current scan: one list of 1-based record numbers per item.
    struct TNativeList {
        std::vector<int32_t> RecNos;
        bool Usable = false;
    };
    bool FBuilt = false;
    bool FAnyUsable = false;
    int32_t FDriverItem = -1;
    int32_t FCursor = 0;
    std::vector<TNativeList> FLists;

    std::string FTableName;    // FileName without its quotes
    rtl::Variant FMatchValue;  // reused by MatchFieldValue for the field's value
};
