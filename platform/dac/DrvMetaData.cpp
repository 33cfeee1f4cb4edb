/*
 * Holds the rows of metadata requests in memory and sends each request kind to the provider method
 * that fills them. A layout method clears the result and adds named fields, each Append adds a row
 * of nulls, and SetValue fills that row by field name. GetMetaData then rewinds the result so that
 * Next reaches the first row. The base answers no kind: every Get method raises, so a provider
 * overrides only the kinds it supports and reads restrictions through Restriction.
 */
#include "platform/dac/DrvMetaData.h"

#include "platform/dac/DAError.h"
#include "platform/rtl/SysUtils.h"

using namespace dac;

// With no fetch procedure, the data holds only the rows added through Append.
TMetaDataResult::TMetaDataResult() { FData.Open(nullptr); }
TMetaDataResult::~TMetaDataResult() = default;

void TMetaDataResult::ClearFields()
{
    FNames.clear();
    FData.Data().ClearFields();
    // Changing the fields drops every row, so the cursor is reset and SetValue raises "No row to
    // set" until the next Append.
    FData.Open(nullptr);
    FLast = nullptr;
}

void TMetaDataResult::AddField(const std::string& name, TFieldType dataType, int length)
{
    FNames.push_back(name);
    // Adding a field also drops the rows held so far, so all fields must be defined before the
    // first Append.
    FData.Data().AddField(dataType, length);
    FData.Open(nullptr);
}

int TMetaDataResult::FindField(std::string_view name) const
{
    const std::string upper = rtl::UpperCase(name);
    for (std::size_t i = 0; i < FNames.size(); ++i)
        if (rtl::UpperCase(FNames[i]) == upper) return static_cast<int>(i);
    return -1;
}

void TMetaDataResult::Append() { FLast = FData.Data().AppendRecord(); }

void TMetaDataResult::SetValue(std::string_view field, const rtl::Variant& value)
{
    const int i = FindField(field);
    if (i < 0) throw EDAError("Field '" + std::string(field) + "' not found");
    if (!FLast) throw EDAError("No row to set");
    TData& d = FData.Data();
    // An empty or null value only sets the null flag and leaves the cell as Append left it.
    if (value.IsEmptyOrNull()) {
        d.SetNull(FLast, i, true);
        return;
    }
    // Converts by storage kind: text kinds take the string form, Single and Double take the float
    // form, and every other kind goes through PutInt.
    switch (d.Field(i).Kind) {
    case TCellKind::InlineBytes:
    case TCellKind::HeapBytes: d.PutText(FLast, i, value.AsString()); break;
    case TCellKind::Single:
    case TCellKind::Double: d.PutFloat(FLast, i, value.AsFloat()); break;
    default: d.PutInt(FLast, i, value.AsInt64()); break;
    }
}

bool TMetaDataResult::Next() { return FData.Next(); }

rtl::Variant TMetaDataResult::FieldByName(std::string_view field) const
{
    const int i = FindField(field);
    if (i < 0) throw EDAError("Field '" + std::string(field) + "' not found");
    return FData.GetVariant(i);
}

void TDrvMetaData::GetMetaData(const std::string& kind, const std::vector<std::string>& r, TMetaDataResult& result)
{
    // Kind names match after upper-casing, so "tables" and "Tables" both reach GetTables.
    const std::string k = rtl::UpperCase(kind);
    if (k == "TABLES")
        GetTables(r, result);
    else if (k == "COLUMNS")
        GetColumns(r, result);
    else if (k == "PROCEDURES")
        GetProcedures(r, result);
    else if (k == "PROCEDUREPARAMETERS")
        GetProcedureParameters(r, result);
    else if (k == "INDEXES")
        GetIndexes(r, result);
    else if (k == "INDEXCOLUMNS")
        GetIndexColumns(r, result);
    else if (k == "CONSTRAINTS")
        GetConstraints(r, result);
    else if (k == "CONSTRAINTCOLUMNS")
        GetConstraintColumns(r, result);
    else
        RaiseUnsupportedKind();
    // Reached only when a Get method returned; an unknown kind raises before this line.
    result.First();
}

// Replaces whatever the vector held before.
void TDrvMetaData::ListKinds(std::vector<std::string>& kinds) const { kinds = {"MetaDataKinds", "Restrictions"}; }

std::unique_ptr<TDrvRecordSet> TDrvMetaData::CreateRecordSet()
{
    // Raises when the metadata was built without a connection; the transaction it binds may be
    // null.
    if (!FConnection) throw EDAError("Connection is not defined");
    auto rs = FConnection->CreateRecordSet();
    rs->SetConnection(FConnection);
    rs->SetTransaction(FTransaction);
    return rs;
}

// Each base request raises, so a kind is answered only where a provider overrides its method.
void TDrvMetaData::GetTables(const TRestrictions&, TMetaDataResult&) { RaiseUnsupportedKind(); }
void TDrvMetaData::GetColumns(const TRestrictions&, TMetaDataResult&) { RaiseUnsupportedKind(); }
void TDrvMetaData::GetProcedures(const TRestrictions&, TMetaDataResult&) { RaiseUnsupportedKind(); }
void TDrvMetaData::GetProcedureParameters(const TRestrictions&, TMetaDataResult&) { RaiseUnsupportedKind(); }
void TDrvMetaData::GetIndexes(const TRestrictions&, TMetaDataResult&) { RaiseUnsupportedKind(); }
void TDrvMetaData::GetIndexColumns(const TRestrictions&, TMetaDataResult&) { RaiseUnsupportedKind(); }
void TDrvMetaData::GetConstraints(const TRestrictions&, TMetaDataResult&) { RaiseUnsupportedKind(); }
void TDrvMetaData::GetConstraintColumns(const TRestrictions&, TMetaDataResult&) { RaiseUnsupportedKind(); }

void TDrvMetaData::TablesLayout(TMetaDataResult& r)
{
    r.ClearFields();
    // Field order sets the indexes: TABLE_CATALOG is 0 and TABLE_TYPE is 3.
    for (const char* n : {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE"}) r.AddField(n, dtString, 100);
}

void TDrvMetaData::ColumnsLayout(TMetaDataResult& r)
{
    r.ClearFields();
    for (const char* n : {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME"}) r.AddField(n, dtString, 100);
    r.AddField("POSITION", dtInt32);
    r.AddField("DATA_TYPE", dtString, 50);
    for (const char* n : {"DATA_LENGTH", "DATA_PRECISION", "DATA_SCALE", "NULLABLE"}) r.AddField(n, dtInt32);
    // Indexes: the four names are 0 to 3, POSITION is 4, DATA_TYPE is 5, DATA_LENGTH to NULLABLE
    // are 6 to 9, and DEFAULT_VALUE is 10, a memo with no length limit.
    r.AddField("DEFAULT_VALUE", dtMemo);
}

void TDrvMetaData::IndexesLayout(TMetaDataResult& r)
{
    r.ClearFields();
    for (const char* n : {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_CATALOG", "INDEX_SCHEMA", "INDEX_NAME"})
        r.AddField(n, dtString, 100);
    r.AddField("UNIQUE", dtInt32);
}

void TDrvMetaData::IndexColumnsLayout(TMetaDataResult& r)
{
    r.ClearFields();
    for (const char* n :
         {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_CATALOG", "INDEX_SCHEMA", "INDEX_NAME", "COLUMN_NAME"})
        r.AddField(n, dtString, 100);
    r.AddField("COLUMN_POSITION", dtInt32);
    r.AddField("SORT_ORDER", dtString, 4);
}

void TDrvMetaData::ConstraintsLayout(TMetaDataResult& r)
{
    r.ClearFields();
    for (const char* n : {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "CONSTRAINT_TYPE",
                          "INDEX_CATALOG", "INDEX_SCHEMA", "INDEX_NAME"})
        r.AddField(n, dtString, 100);
}

void TDrvMetaData::ConstraintColumnsLayout(TMetaDataResult& r)
{
    r.ClearFields();
    for (const char* n : {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME"})
        r.AddField(n, dtString, 100);
    r.AddField("COLUMN_POSITION", dtInt32);
}

std::string TDrvMetaData::Restriction(const TRestrictions& r, std::string_view name)
{
    const std::string upper = rtl::UpperCase(name);
    for (const std::string& item : r) {
        // Items without '=' are skipped; the first '=' splits each item, so "A=b=c" has name A and
        // value "b=c".
        const auto eq = item.find('=');
        if (eq == std::string::npos) continue;
        // Example: asking for "TABLE_NAME" in " table_name = EMP " returns "EMP"; the first
        // matching item wins.
        if (rtl::UpperCase(rtl::Trim(item.substr(0, eq))) == upper) return rtl::Trim(item.substr(eq + 1));
    }
    // An absent restriction and an empty value such as "A=" both give "", so callers cannot tell
    // them apart.
    return {};
}

void TDrvMetaData::RaiseRestrictionNotSet(const std::string& name)
{
    // With the name TABLE_NAME the message reads "TABLE_NAME restriction must be set".
    throw EDAError(rtl::Format("%s restriction must be set", {name}));
}

void TDrvMetaData::RaiseUnsupportedKind() { throw EDAError("Unsupported metadata kind"); }
