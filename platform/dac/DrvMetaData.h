// Metadata requests of a provider: a kind ("Tables", "Columns", "Indexes", "IndexColumns", "Constraints",
// "ConstraintColumns", ...) and its restrictions (name and value pairs) give a small result table, left
// before its first row. A provider overrides the kinds it answers; the others raise
// "Unsupported metadata kind".
#pragma once

#include "platform/dac/DrvClasses.h"
#include "platform/dac/MemData.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The rows of one metadata request: named fields over in-memory record data.
class TMetaDataResult {
public:
    TMetaDataResult();
    ~TMetaDataResult();

    // Layout: clears the fields (and rows) and defines them in order.
    void ClearFields();
    void AddField(const std::string& name, dac::TFieldType dataType, int length = 0);
    int FieldCount() const { return static_cast<int>(FNames.size()); }
    const std::string& FieldName(int index) const { return FNames.at(static_cast<std::size_t>(index)); }
    // Index of the field of that name (ASCII case-insensitive), or -1.
    int FindField(std::string_view name) const;

    // Appends a row of nulls; SetValue fills the row last appended.
    void Append();
    void SetValue(std::string_view field, const rtl::Variant& value);
    std::int64_t RecordCount() const { return FData.Data().RecordCount(); }

    // Reading: before the first row after a request; Next moves on, False past the last row.
    void First() { FData.BeforeFirst(); }
    bool Next();
    // The value of a field of the current row (Null when null or when there is no current row).
    rtl::Variant FieldByName(std::string_view field) const;

private:
    std::vector<std::string> FNames;
    dac::TMemoryData FData;
    std::uint8_t* FLast = nullptr;
};

class TDrvMetaData {
public:
    explicit TDrvMetaData(TDrvConnection* connection, TDrvTransaction* transaction = nullptr)
        : FConnection(connection), FTransaction(transaction)
    {
    }
    TDrvMetaData(const TDrvMetaData&) = delete;
    TDrvMetaData& operator=(const TDrvMetaData&) = delete;
    virtual ~TDrvMetaData() = default;

    // Answers one request (kind names compare without regard to ASCII case); result is left before its
    // first row. Restrictions are "NAME=value" texts.
    void GetMetaData(const std::string& kind, const std::vector<std::string>& restrictions, TMetaDataResult& result);
    // The kinds this metadata answers.
    virtual void ListKinds(std::vector<std::string>& kinds) const;

    TDrvConnection* GetConnection() const { return FConnection; }
    TDrvTransaction* GetTransaction() const { return FTransaction; }

protected:
    using TRestrictions = std::vector<std::string>;

    // The record set used for the metadata's own queries; the base asks the connection.
    virtual std::unique_ptr<TDrvRecordSet> CreateRecordSet();

    virtual void GetTables(const TRestrictions& r, TMetaDataResult& result);
    virtual void GetColumns(const TRestrictions& r, TMetaDataResult& result);
    virtual void GetProcedures(const TRestrictions& r, TMetaDataResult& result);
    virtual void GetProcedureParameters(const TRestrictions& r, TMetaDataResult& result);
    virtual void GetIndexes(const TRestrictions& r, TMetaDataResult& result);
    virtual void GetIndexColumns(const TRestrictions& r, TMetaDataResult& result);
    virtual void GetConstraints(const TRestrictions& r, TMetaDataResult& result);
    virtual void GetConstraintColumns(const TRestrictions& r, TMetaDataResult& result);

    // The platform's layouts of the kinds.
    virtual void TablesLayout(TMetaDataResult& result);
    virtual void ColumnsLayout(TMetaDataResult& result);
    virtual void IndexesLayout(TMetaDataResult& result);
    virtual void IndexColumnsLayout(TMetaDataResult& result);
    virtual void ConstraintsLayout(TMetaDataResult& result);
    virtual void ConstraintColumnsLayout(TMetaDataResult& result);

    // The value of a restriction (name compared without regard to ASCII case), trimmed; "" when absent.
    static std::string Restriction(const TRestrictions& r, std::string_view name);
    // Raises "%s restriction must be set" with the name.
    [[noreturn]] static void RaiseRestrictionNotSet(const std::string& name);
    [[noreturn]] static void RaiseUnsupportedKind();

private:
    TDrvConnection* FConnection;
    TDrvTransaction* FTransaction;
};
