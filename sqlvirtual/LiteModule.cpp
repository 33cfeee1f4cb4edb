// The virtual-table module "LiteModule".
//
//   CREATE VIRTUAL TABLE "T" USING LiteModule;   -- T must be registered on the module first
//
// Planning contract between xBestIndex and xFilter: a plan is self-contained. xBestIndex writes into
// idxStr (freed by SQLite) the columns the statement reads (SQLite's colUsed, in hex) and "/", then, when
// idxNum is 1 or more, the plan: "<IndexItem>|" followed by one "<FieldIndex>,<ArgIndex>,<Operation>,
// <CanIndex>;" per aConstraint entry, in aConstraint order (FieldIndex -100 for an entry the plan does
// not use); idxNum is the plan's number in the data's plan registry (0: no plan, full scan). xFilter
// rebuilds the plan from idxStr, so a statement prepared before the registry was cleared still filters
// with its own plan; argv[k-1] is the value of the used item whose ArgIndex is k. The cursor's scan
// carries the columns (TVirtualConstraint::ColumnsUsed), so that a data source can take the values it
// must read together when it moves to a row.
// Only terms with the BINARY collation are handed over (a data source compares bytes), never a term
// on the rowid; every handed-over term is marked omit, so the data source must filter exactly. SQLite
// compares a date/time column by the text xColumn hands it (DateTimeToSQLiteText with GetFieldScale
// fraction digits); vvtext::CompareDateTimeWithTerm gives a data source the same answers.
// Plan costs are records read and plan rows records returned, estimated from the data's record count
// (GetPlanningRecordCount), so SQLite orders joins by the tables' sizes.
#include "sqlvirtual/LiteModule.h"

#include "sqlvirtual/SQLiteGuard.h"
#include "sqlvirtual/VirtualValueText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

using namespace vvtext;

namespace {

constexpr char kNoTableMessage[] = "virtual table is no longer registered";

TSQLiteVirtualTable* TableOf(sqlite3_vtab* vtab) { return reinterpret_cast<TLiteVTabRecord*>(vtab)->Table; }

TSQLiteVirtualTableCursor* CursorOf(sqlite3_vtab_cursor* cur)
{
    return reinterpret_cast<TLiteCursorRecord*>(cur)->Cursor;
}

void StoreVTabError(sqlite3_vtab* vtab, const char* text)
{
    sqlite3_free(vtab->zErrMsg);
    vtab->zErrMsg = sqlite3_mprintf("%s", text);
}

// Every callback that has a table runs inside the shared guard, which turns any exception into a
// result code and a message in the table's zErrMsg.
template <class Body>
int Guarded(sqlite3_vtab* vtab, Body&& body) noexcept
{
    return sqlvirtual::GuardCallback(&vtab->zErrMsg, std::forward<Body>(body));
}

// Share of the records a handed-over term lets through, in the way SQLite guesses without statistics:
// an equality keeps about ten records, a range a quarter, the rest half.
double TermShare(uint8_t op, double records)
{
    switch (op) {
    case vop::Equal:
    case vop::IsNull: return std::min(1.0, 10.0 / records);
    case vop::Greater:
    case vop::GreaterOrEqual:
    case vop::Less:
    case vop::LessOrEqual: return 0.25;
    default: return 0.5;
    }
}

// Cost and rows of a plan over a source of the given record count. A plan served by a local index
// seeks (log2 of the records) and then reads the records its indexed term lets through; any other
// plan reads every record and tests it. The rows are what all the terms let through. A term more
// never makes a plan dearer, so SQLite hands over every term it can.
void PlanEstimate(const TVirtualConstraint& plan, double records, sqlite3_index_info* info)
{
    records = std::max(records, 1.0);
    double rows = records;
    for (const auto& item : plan.Items)
        if (item.FieldIndex != NoFieldIndex) rows *= TermShare(item.Operation, records);
    double cost = records + 1;
    if (plan.LocalIndex >= 0 && plan.IndexItem >= 0) {
        const auto& indexed = plan.Items[static_cast<size_t>(plan.IndexItem)];
        cost = std::log2(records) + 1 + records * TermShare(indexed.Operation, records);
    }
    info->estimatedCost = cost;
    info->estimatedRows = std::max<sqlite3_int64>(1, static_cast<sqlite3_int64>(rows));
}

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string PlainName(const std::string& name)
{
    static const TVirtualSQLInfo info({"_"});
    return info.Unquote(name);
}

// idxStr: the columns read, then the plan when there is one (see the head comment).
std::string EncodePlan(uint64_t columnsUsed, const TVirtualConstraint* plan)
{
    char columns[24];
    std::snprintf(columns, sizeof columns, "%llx/", static_cast<unsigned long long>(columnsUsed));
    std::string s = columns;
    if (!plan) return s;
    s += std::to_string(plan->IndexItem) + "|";
    for (const auto& it : plan->Items) {
        s += std::to_string(it.FieldIndex) + "," + std::to_string(it.ArgIndex) + "," +
             std::to_string(static_cast<int>(it.Operation)) + "," + (it.CanIndex ? "1" : "0") + ";";
    }
    return s;
}

// The columns at the head of idxStr (every column when it has none); returns the plan's text behind them.
const char* DecodeColumns(const char* text, uint64_t& columnsUsed)
{
    columnsUsed = ~uint64_t(0);
    if (!text) return text;
    const char* slash = std::strchr(text, '/');
    if (!slash) return text;
    char* end = nullptr;
    const unsigned long long mask = std::strtoull(text, &end, 16);
    if (end != slash) return text;
    columnsUsed = mask;
    return slash + 1;
}

bool DecodePlan(const char* text, TVirtualConstraint& plan)
{
    plan = TVirtualConstraint();
    if (!text) return false;
    std::istringstream in(text);
    char sep = 0;
    if (!(in >> plan.IndexItem >> sep) || sep != '|') return false;
    for (;;) {
        TVirtualConstraintItem it;
        int op = 0, can = 0;
        char c1, c2, c3, c4;
        if (!(in >> it.FieldIndex)) break;
        if (!(in >> c1 >> it.ArgIndex >> c2 >> op >> c3 >> can >> c4) || c1 != ',' || c2 != ',' || c3 != ',' ||
            c4 != ';')
            return false;
        it.Operation = static_cast<uint8_t>(op);
        it.CanIndex = can != 0;
        it.CollationName = "BINARY";
        plan.Items.push_back(std::move(it));
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Host defaults

std::string TSQLiteModuleHost::DateTimeToSQLiteText(uint16_t dataType, int fractionDigits, const rtl::Variant& value)
{
    return vvtext::DateTimeToSQLiteText(dataType, fractionDigits, value);
}

std::string TSQLiteModuleHost::VariantToSQLiteText(const rtl::Variant& value)
{
    if (VIsBlob(value)) return BlobText(value);
    return VAsText(value);
}

std::string TSQLiteModuleHost::VariantToBlob(const rtl::Variant& value) { return VAsBytes(value); }

void TSQLiteModuleHost::Check(int resultCode)
{
    if (resultCode == SQLITE_OK) return;
    sqlite3* db = GetDatabaseHandle();
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(resultCode);
    throw Exception(msg ? msg : sqlite3_errstr(resultCode));
}

void ExecSingleStatement(TSQLiteModuleHost& host, const std::string& sql)
{
    sqlite3* db = host.GetDatabaseHandle();
    if (!db) throw Exception("Connection is not active");
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        host.Check(rc);
        throw Exception(sqlite3_errstr(rc));
    }
    struct Finalizer {
        sqlite3_stmt* s;
        ~Finalizer() { sqlite3_finalize(s); }
    } fin{stmt};
    for (const char* p = tail; p && *p; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != ';')
            throw Exception("Internal statement holds more than one statement: " + sql);
    }
    if (!stmt) return;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {}
    if (rc != SQLITE_DONE) {
        host.Check(sqlite3_errcode(db) != SQLITE_OK ? sqlite3_errcode(db) : rc);
        throw Exception(sqlite3_errstr(rc));
    }
}

// ---------------------------------------------------------------------------------------------
// TSQLiteVirtualTableCursor

TSQLiteVirtualTableCursor::TSQLiteVirtualTableCursor(TSQLiteVirtualTable& table) : Table(table) {}

TSQLiteVirtualTableCursor::~TSQLiteVirtualTableCursor()
{
    if (Record) Record->Cursor = nullptr;
}

void TSQLiteVirtualTableCursor::Init() { Data = Table.Data.get(); }

void TSQLiteVirtualTableCursor::Release()
{
    if (Data) Data->EndScan(Constraint);
    Data = nullptr;
}

void TSQLiteVirtualTableCursor::GetFieldValue(rtl::Variant& v, int32_t column, bool& isNull)
{
    MoveToRow(*Table.Data);
    Table.Data->GetFieldValue(v, column, isNull);
}

void TSQLiteVirtualTableCursor::SetOtherResult(sqlite3_context* ctx, uint16_t, const rtl::Variant&)
{
    sqlite3_result_null(ctx);
}

void TSQLiteVirtualTableCursor::Filter(int idxNum, const char* idxStr, int argc, sqlite3_value** argv)
{
    TVirtualData& data = *Table.Data;
    // The data source's state of the scan outlives the plan: a cursor filtered again is the same scan.
    const int32_t scan = Constraint.Scan;
    Constraint = TVirtualConstraint();
    Constraint.Scan = scan;
    const char* planText = DecodeColumns(idxStr, Constraint.ColumnsUsed);
    TVirtualConstraint plan;
    bool havePlan = false;
    if (idxNum >= 1) {
        havePlan = DecodePlan(planText, plan);
        if (!havePlan && idxNum <= data.GetConstraintCount()) {
            plan = data.GetConstraint(idxNum - 1);
            havePlan = true;
        }
        if (!havePlan) throw Exception("stale scan plan");
    }
    if (havePlan) {
        // The local index is found again by its key: positions in the index list change when indexes go.
        plan.LocalIndex = -1;
        if (plan.IndexItem >= 0) plan.LocalIndex = data.FindOrCreateLocalIndex(plan);
        Constraint.LocalIndex = plan.LocalIndex;
        int32_t copied = 0;
        for (size_t i = 0; i < plan.Items.size() && copied < argc; ++i) {
            const auto& q = plan.Items[i];
            if (q.FieldIndex == NoFieldIndex) continue;
            if (q.ArgIndex != copied + 1) break;
            if (static_cast<int32_t>(i) == plan.IndexItem) Constraint.IndexItem = copied;
            TVirtualConstraintItem item = q;
            item.Value = Table.ReadValue(argv[copied]);
            Constraint.Items.push_back(std::move(item));
            ++copied;
        }
        if (Constraint.IndexItem >= copied) Constraint.IndexItem = 0;
        if (Constraint.IndexItem < 0 && Constraint.LocalIndex >= 0) Constraint.IndexItem = 0;
    }
    Constraint.CurrentItem = -1;
    Init();
    First();
}

void TSQLiteVirtualTableCursor::First()
{
    TVirtualData& data = *Table.Data;
    if (Constraint.LocalIndex >= 0) {
        data.PrepareConstraint(Constraint);
        // A term value that does not convert to the key's type cannot be sought in the sorted index
        // (an integer column is below every text in SQLite's order); the scan filters every record.
        if (Constraint.LocalIndex >= 0 && Constraint.IndexItem >= 0 &&
            Constraint.IndexItem < static_cast<int32_t>(Constraint.Items.size())) {
            const auto& item = Constraint.Items[Constraint.IndexItem];
            rtl::Variant v;
            if (!item.TypedCompare && item.Value.ValueKind != vkNull &&
                (!data.ValueToFieldVariant(item.FieldIndex, item.Value, v) || VIsEmpty(v)))
                Constraint.LocalIndex = -1;
        }
    }
    Position = data.FindFirst(&Constraint);
}

void TSQLiteVirtualTableCursor::Next() { Position = Table.Data->FindNext(Position, &Constraint); }

void TSQLiteVirtualTableCursor::Column(sqlite3_context* ctx, int32_t column)
{
    // An UPDATE asks this way for the columns it does not assign; given no result, SQLite hands xUpdate
    // a no-change marker in their place, and the table reads them there.
    if (sqlite3_vtab_nochange(ctx)) return;
    if (Table.SyntheticKey) {
        sqlite3_result_null(ctx);
        return;
    }
    if (Table.DirectColumns) {
        TVirtualData& data = *Table.Data;
        MoveToRow(data);
        if (data.ColumnToResult(ctx, column)) return;
    }
    ColumnThroughValue(ctx, column);
}

void TSQLiteVirtualTableCursor::ColumnThroughValue(sqlite3_context* ctx, int32_t column)
{
    rtl::Variant v;
    bool isNull = false;
    GetFieldValue(v, column, isNull);
    // A text the value holds goes to SQLite as it is: SQLite makes the only copy.
    if (!isNull) {
        const uint16_t dt = Table.Data->GetFieldType(column);
        if ((dt >= 1 && dt <= 6) || dt == 39) {
            if (const std::string* t = v.TextPtr()) {
                sqlite3_result_text(ctx, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
                return;
            }
        }
    }
    Table.ConvertColumn(FValue, column, v, isNull);
    switch (FValue.Type) {
    case SQLITE_NULL: sqlite3_result_null(ctx); break;
    case SQLITE_INTEGER: sqlite3_result_int64(ctx, FValue.Int); break;
    case SQLITE_FLOAT: sqlite3_result_double(ctx, FValue.Real); break;
    case SQLITE_TEXT:
        sqlite3_result_text(ctx, FValue.Bytes.data(), static_cast<int>(FValue.Bytes.size()), SQLITE_TRANSIENT);
        break;
    case SQLITE_BLOB: {
        // No data and length 0 is an empty blob, not NULL.
        const char* bytes = FValue.Bytes.empty() ? "" : FValue.Bytes.data();
        sqlite3_result_blob(ctx, bytes, static_cast<int>(FValue.Bytes.size()), SQLITE_TRANSIENT);
        break;
    }
    default: SetOtherResult(ctx, Table.Data->GetFieldType(column), v); break;
    }
}

// ---------------------------------------------------------------------------------------------
// TSQLiteVirtualTable

TSQLiteVirtualTable::TSQLiteVirtualTable(TSQLiteModule& module, std::string schema, std::string tableName,
                                         std::unique_ptr<TVirtualData> data)
    : Module(module), Schema(std::move(schema)), TableName(std::move(tableName)), Data(std::move(data))
{
}

TSQLiteVirtualTable::~TSQLiteVirtualTable()
{
    for (TLiteVTabRecord* r : FRecords) r->Table = nullptr;
    Cursors.clear();
    Data.reset();
}

std::unique_ptr<TSQLiteVirtualTableCursor> TSQLiteVirtualTable::CreateCursor()
{
    return std::make_unique<TSQLiteVirtualTableCursor>(*this);
}

int TSQLiteVirtualTable::ExceptionToResultCode(const std::exception&) { return SQLITE_ERROR; }

void TSQLiteVirtualTable::AttachRecord(TLiteVTabRecord* record) { FRecords.push_back(record); }

void TSQLiteVirtualTable::DetachRecord(TLiteVTabRecord* record)
{
    for (auto it = FRecords.begin(); it != FRecords.end(); ++it)
        if (*it == record) {
            FRecords.erase(it);
            return;
        }
}

void TSQLiteVirtualTable::Declare()
{
    TSQLiteModuleHost& host = Module.Connection;
    Data->PrepareFields(host.GetTypeNameRegistry());
    SyntheticKey = false;
    if (Data->FieldDescs.empty()) {
        TVirtualFieldDesc id;
        id.Name = "_id";
        id.DataType = dtWideVarChar;
        id.Length = 24;
        id.IsKey = true;
        Data->FieldDescs.push_back(std::move(id));
        SyntheticKey = true;
    }
    const std::string sql = Data->BuildCreateTableSQL();
    if (sql.empty()) return;
    sqlite3* db = host.GetDatabaseHandle();
    host.Check(sqlite3_declare_vtab(db, sql.c_str()));
    host.Check(sqlite3_vtab_config(db, SQLITE_VTAB_CONSTRAINT_SUPPORT, 1));
}

void TSQLiteVirtualTable::BestIndex(sqlite3_index_info* info)
{
    TVirtualData& data = *Data;
    data.PrepareForPlanning();
    // Costs are records read and rows are records returned, both from the source's record count, so
    // that SQLite can order a join: a full scan reads and returns every record.
    const int64_t records = data.GetPlanningRecordCount();
    if (records >= 0) {
        info->estimatedCost = static_cast<double>(records) + 1;
        info->estimatedRows = std::max<int64_t>(records, 1);
    }
    if (!data.UseConstraints || SyntheticKey) {
        SetPlanText(info, nullptr);
        return;
    }

    TVirtualConstraint plan;
    int32_t used = 0;
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto& c = info->aConstraint[i];
        TVirtualConstraintItem item;
        uint8_t op = 0;
        switch (c.op) {
        case SQLITE_INDEX_CONSTRAINT_EQ: op = vop::Equal; break;
        case SQLITE_INDEX_CONSTRAINT_GT: op = vop::Greater; break;
        case SQLITE_INDEX_CONSTRAINT_LE: op = vop::LessOrEqual; break;
        case SQLITE_INDEX_CONSTRAINT_LT: op = vop::Less; break;
        case SQLITE_INDEX_CONSTRAINT_GE: op = vop::GreaterOrEqual; break;
        case SQLITE_INDEX_CONSTRAINT_NE: op = vop::NotEqual; break;
        case SQLITE_INDEX_CONSTRAINT_ISNOTNULL: op = vop::IsNotNull; break;
        case SQLITE_INDEX_CONSTRAINT_ISNULL: op = vop::IsNull; break;
        default: break;
        }
        const char* coll = sqlite3_vtab_collation(info, i);
        const std::string collName = coll ? coll : "BINARY";
        // Terms on the rowid stay with SQLite, and so do terms under another collation than BINARY:
        // a data source compares bytes, and SQLite will not test a handed-over term again.
        const bool binary = EqualsNoCase(collName, "BINARY");
        if (c.usable && op != 0 && c.iColumn >= 0 && c.iColumn < static_cast<int>(data.FieldDescs.size()) && binary) {
            item.FieldIndex = c.iColumn;
            item.ArgIndex = ++used;
            item.Operation = op;
            item.CanIndex = data.CanIndexField(c.iColumn);
            item.CollationName = collName;
            item.CollationKind = vcoll::Binary;
        }
        plan.Items.push_back(std::move(item));
    }
    if (used == 0) {
        SetPlanText(info, nullptr);
        return;
    }

    int32_t cost = 0;
    data.GetEstimatedCost(plan, cost);
    for (size_t i = 0; i < plan.Items.size(); ++i) {
        const auto& it = plan.Items[i];
        if (it.FieldIndex != NoFieldIndex && it.CanIndex && it.Operation >= vop::Equal &&
            it.Operation <= vop::LessOrEqual) {
            plan.IndexItem = static_cast<int32_t>(i);
            break;
        }
    }
    plan.LocalIndex = plan.IndexItem >= 0 ? data.FindOrCreateLocalIndex(plan) : -1;
    for (int i = 0; i < info->nConstraint; ++i) {
        info->aConstraintUsage[i].argvIndex = plan.Items[i].ArgIndex;
        info->aConstraintUsage[i].omit = plan.Items[i].FieldIndex != NoFieldIndex ? 1 : 0;
    }
    if (records >= 0) {
        PlanEstimate(plan, static_cast<double>(records), info);
    } else {
        if (plan.LocalIndex == -1) cost *= 100;
        info->estimatedCost = cost;
    }
    const int32_t found = data.FindConstraint(plan);
    info->idxNum = found >= 0 ? found + 1 : data.AddConstraint(plan);
    SetPlanText(info, &plan);
}

void TSQLiteVirtualTable::SetPlanText(sqlite3_index_info* info, const TVirtualConstraint* plan)
{
    const std::string text = EncodePlan(info->colUsed, plan);
    info->idxStr = sqlite3_mprintf("%s", text.c_str());
    if (!info->idxStr) throw Exception("out of memory");
    info->needToFreeIdxStr = 1;
}

void TSQLiteVirtualTable::ConvertColumn(TSQLiteColumnValue& out, int32_t column, rtl::Variant& v, bool isNull)
{
    out.Bytes.clear();
    if (isNull) {
        out.Type = SQLITE_NULL;
        return;
    }
    TVirtualData& data = *Data;
    const uint16_t dt = data.GetFieldType(column);
    TSQLiteModuleHost& host = Module.Connection;
    switch (dt) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 39:
        out.Type = SQLITE_TEXT;
        out.Bytes = VAsText(v);
        break;
    case 7:
    case 8:
    case 9:
    case 11:
    case 12:
    case 10:
    case 13:
    case 14: {
        int64_t i = 0;
        if (!VTryInt64(v, i)) {
            double d = 0;
            if (VTryDouble(v, d)) {
                // A real beyond the 64-bit range stays a real, as SQLite stores it in an integer column.
                if (!WholeNumberFits(d)) {
                    out.Type = SQLITE_FLOAT;
                    out.Real = d;
                    break;
                }
                i = static_cast<int64_t>(d);
            }
        }
        out.Type = SQLITE_INTEGER;
        out.Int = i;
        break;
    }
    case 15:
    case 16:
    case 17:
    case 18: {
        double d = 0;
        VTryDouble(v, d);
        out.Type = SQLITE_FLOAT;
        out.Real = d;
        break;
    }
    case 19:
    case 20:
        if (VIsBCD(v)) {
            out.Type = SQLITE_TEXT;
            out.Bytes = VAsText(v);
            if (out.Bytes.empty()) out.Bytes = "0";
        } else {
            double d = 0;
            VTryDouble(v, d);
            out.Type = SQLITE_FLOAT;
            out.Real = d;
        }
        break;
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
        out.Type = SQLITE_TEXT;
        out.Bytes = host.DateTimeToSQLiteText(dt, data.GetFieldScale(column), v);
        break;
    case 26: {
        int64_t i = 0;
        double d = 0;
        if (!VTryInt64(v, i) && VTryDouble(v, d)) i = d != 0;
        out.Type = SQLITE_INTEGER;
        out.Int = i != 0 ? 1 : 0;
        break;
    }
    case 27:
    case 28:
    case 30:
    case 31:
        out.Type = SQLITE_BLOB;
        out.Bytes = VIsBlob(v) ? VAsBytes(v) : host.VariantToBlob(v);
        data.FreeFieldValue(v);
        break;
    case 32:
    case 33:
        out.Type = SQLITE_TEXT;
        out.Bytes = host.VariantToSQLiteText(v);
        data.FreeFieldValue(v);
        break;
    default: out.Type = 0; break;
    }
}

TVirtualValue TSQLiteVirtualTable::TextValue(std::string text)
{
    TVirtualValue r;
    r.ValueKind = Module.Connection.UseUnicode() ? vkWideText : vkAnsiText;
    r.Value = rtl::Variant(std::move(text));
    return r;
}

// Inline: a row's values are read in one loop (Update), which pays the call's frame once.
[[gnu::always_inline]] inline void TSQLiteVirtualTable::ReadValueInto(sqlite3_value* value, TVirtualValue& r)
{
    // Every member as a new value has it; the text keeps its storage for the next row's.
    r.ValueKind = vkNull;
    r.IntValue = 0;
    r.FloatValue = 0;
    r.AnsiValue.clear();
    r.WideValue.clear();
    r.ChangeKind = ckNone;
    if (!r.OldValue.IsEmpty()) r.OldValue = rtl::Variant();
    switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
        r.ValueKind = vkInt64;
        r.IntValue = sqlite3_value_int64(value);
        r.Value = rtl::Variant(r.IntValue);
        break;
    case SQLITE_FLOAT:
        r.ValueKind = vkDouble;
        r.FloatValue = sqlite3_value_double(value);
        r.Value = rtl::Variant(r.FloatValue);
        break;
    case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
        const std::string_view text(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(value)));
        // As TextValue gives it: the text in Value alone, the kind telling the connection's text form.
        r.ValueKind = Module.Connection.UseUnicode() ? vkWideText : vkAnsiText;
        r.Value.AssignText(text);
        break;
    }
    case SQLITE_BLOB: {
        // An empty blob is a value like any other: taking it for NULL would store NULL where a statement
        // wrote x'' (and an UPDATE that copies an empty blob would turn it into NULL).
        const int n = sqlite3_value_bytes(value);
        r.ValueKind = vkBlob;
        r.Value = VBlob(n > 0 ? sqlite3_value_blob(value) : nullptr, static_cast<size_t>(std::max(n, 0)));
        break;
    }
    default:
        if (!r.Value.IsEmpty()) r.Value = rtl::Variant();
        break;
    }
}

TVirtualValue TSQLiteVirtualTable::ReadValue(sqlite3_value* value)
{
    TVirtualValue r;
    ReadValueInto(value, r);
    return r;
}

TVirtualValue TSQLiteVirtualTable::ValueOf(const TSQLiteColumnValue& value)
{
    TVirtualValue r;
    switch (value.Type) {
    case SQLITE_INTEGER:
        r.ValueKind = vkInt64;
        r.IntValue = value.Int;
        r.Value = VInt64(r.IntValue);
        break;
    case SQLITE_FLOAT:
        r.ValueKind = vkDouble;
        r.FloatValue = value.Real;
        r.Value = VDouble(r.FloatValue);
        break;
    case SQLITE_TEXT: r = TextValue(value.Bytes); break;
    case SQLITE_BLOB:
        r.ValueKind = vkBlob;
        r.Value = VBlob(value.Bytes.data(), value.Bytes.size());
        break;
    default: break;
    }
    return r;
}

int64_t TSQLiteVirtualTable::Update(int argc, sqlite3_value** argv)
{
    TVirtualData& data = *Data;
    int64_t rowid = 0;
    if (argc == 1) {
        TVirtualValue old = ReadValue(argv[0]);
        data.EnsureActive();
        data.SetRecordPosition(old.IntValue);
        TVirtualValues values{old};
        values[0].ChangeKind = ckDeleted;
        data.DeleteRecord(values);
        data.UpdateLocalIndexes(values);
        rowid = data.GetRecordPosition();
    } else {
        // The rowid is the record position: a statement that sets it is refused instead of ignored.
        const int oldType = sqlite3_value_type(argv[0]), newType = sqlite3_value_type(argv[1]);
        const int64_t oldRowid = oldType == SQLITE_INTEGER ? sqlite3_value_int64(argv[0]) : 0;
        if (newType != SQLITE_NULL &&
            (oldType == SQLITE_NULL || newType != SQLITE_INTEGER || sqlite3_value_int64(argv[1]) != oldRowid))
            throw Exception("The rowid of a virtual table cannot be set");
        // The values go into the storage of the last row's (given back however the write ends; a write
        // that reaches this table again meanwhile takes new storage).
        struct TRowValues {
            TVirtualValues& Kept;
            TVirtualValues Values;
            explicit TRowValues(TVirtualValues& kept) : Kept(kept), Values(std::move(kept)) {}
            ~TRowValues() { Kept = std::move(Values); }
        } row(FRowValues);
        TVirtualValues& values = row.Values;
        values.resize(static_cast<size_t>(argc - 2));
        for (int i = 2; i < argc; ++i) ReadValueInto(argv[i], values[static_cast<size_t>(i - 2)]);
        if (SyntheticKey) throw Exception("Table " + TableName + " has no columns to write");
        data.EnsureActive();
        if (oldType == SQLITE_NULL) {
            data.InsertRecord(values);
            for (auto& v : values) v.ChangeKind = ckInserted;
            data.UpdateLocalIndexes(values);
            rowid = data.GetRecordPosition();
        } else {
            data.SetRecordPosition(oldRowid);
            // Columns the statement does not assign come as no-change markers; they get the value SQLite
            // would have read back, so a data source that ignores the mark keeps working as before (one that
            // leaves them as stored needs none).
            const bool readUnassigned = !data.LeavesUnassignedAsStored();
            TSQLiteColumnValue current;
            for (int i = 2; i < argc; ++i) {
                if (!sqlite3_value_nochange(argv[i])) continue;
                const int32_t column = i - 2;
                if (readUnassigned) {
                    rtl::Variant v;
                    bool isNull = false;
                    data.GetFieldValue(v, column, isNull);
                    ConvertColumn(current, column, v, isNull);
                    values[static_cast<size_t>(column)] = ValueOf(current);
                }
                values[static_cast<size_t>(column)].ChangeKind = ckUnassigned;
            }
            data.UpdateRecord(values);
            data.UpdateLocalIndexes(values);
            rowid = oldRowid;
        }
    }
    if (data.CloseAfterChanges && Cursors.empty()) data.Close();
    return rowid;
}

TSQLiteVirtualTableCursor& TSQLiteVirtualTable::OpenCursor()
{
    Cursors.push_back(CreateCursor());
    return *Cursors.back();
}

void TSQLiteVirtualTable::CloseCursor(TSQLiteVirtualTableCursor* cursor)
{
    cursor->Release();
    for (auto it = Cursors.begin(); it != Cursors.end(); ++it)
        if (it->get() == cursor) {
            Cursors.erase(it);
            break;
        }
    if (Cursors.empty()) {
        if (Data->CloseWhenIdle)
            Data->Close();
        else
            Data->LastCursorClosed();
    }
}

void TSQLiteVirtualTable::SetErrorMessage(sqlite3_vtab* vtab, const std::string& text)
{
    StoreVTabError(vtab, text.c_str());
}

// ---------------------------------------------------------------------------------------------
// TSQLiteModule

TSQLiteModule::TSQLiteModule(TSQLiteModuleHost& connection, std::string moduleName)
    : Connection(connection), ModuleName(std::move(moduleName))
{
}

TSQLiteModule::~TSQLiteModule() { ClearTables(); }

TSQLiteVirtualTable* TSQLiteModule::FindTable(const std::string& schema, const std::string& name) const
{
    const std::string s = PlainName(schema), n = PlainName(name);
    for (const auto& t : Tables) {
        if (!EqualsNoCase(PlainName(t->TableName), n)) continue;
        if (!s.empty() && !EqualsNoCase(PlainName(t->Schema), s)) continue;
        return t.get();
    }
    return nullptr;
}

TSQLiteVirtualTable& TSQLiteModule::AddTable(std::unique_ptr<TSQLiteVirtualTable> table)
{
    Tables.push_back(std::move(table));
    return *Tables.back();
}

void TSQLiteModule::RemoveTable(TSQLiteVirtualTable* table)
{
    for (auto it = Tables.begin(); it != Tables.end(); ++it)
        if (it->get() == table) {
            Tables.erase(it);
            return;
        }
}

void TSQLiteModule::ClearTables()
{
    while (!Tables.empty()) Tables.pop_back();
}

// ---------------------------------------------------------------------------------------------
// Callbacks, in sqlite3_module slot order

namespace {

// xCreate and xConnect alike: find the registered table named by the statement and declare it.
int LiteConnect(sqlite3* db, void* pAux, int argc, const char* const* argv, sqlite3_vtab** ppVTab,
                char** pzErr) noexcept
{
    *ppVTab = nullptr;
    auto* module = static_cast<TSQLiteModule*>(pAux);
    return sqlvirtual::GuardCallback(pzErr, [&] {
        if (argc < 3) return SQLITE_ERROR;
        std::string schema = argv[1] ? argv[1] : "";
        if (EqualsNoCase(schema, "main")) schema.clear();
        std::string name = argv[2] ? argv[2] : "";
        TSQLiteModuleHost& host = module->Connection;
        if (!schema.empty()) schema = host.NormalizeName(schema);
        name = host.NormalizeName(name);
        TSQLiteVirtualTable* table = module->FindTable(schema, name);
        if (!table) return SQLITE_ERROR;
        auto record = std::make_unique<TLiteVTabRecord>();
        table->Declare();
        record->Table = table;
        table->AttachRecord(record.get());
        *ppVTab = &record.release()->Base;
        return SQLITE_OK;
    });
}

template <void (TVirtualData::*Op)()>
int TransactionCall(sqlite3_vtab* vtab) noexcept;

// A table created inside a transaction joins it without xBegin: SQLite adds it to the transaction's tables
// as it is created, and calls only its savepoint, sync, commit and rollback slots from then on.
int xCreate(sqlite3* db, void* pAux, int argc, const char* const* argv, sqlite3_vtab** ppVTab, char** pzErr) noexcept
{
    const int rc = LiteConnect(db, pAux, argc, argv, ppVTab, pzErr);
    if (rc != SQLITE_OK || sqlite3_get_autocommit(db)) return rc;
    return TransactionCall<&TVirtualData::JoinTransaction>(*ppVTab);
}

int xConnect(sqlite3* db, void* pAux, int argc, const char* const* argv, sqlite3_vtab** ppVTab, char** pzErr) noexcept
{
    return LiteConnect(db, pAux, argc, argv, ppVTab, pzErr);
}

int xBestIndex(sqlite3_vtab* vtab, sqlite3_index_info* info) noexcept
{
    return Guarded(vtab, [&] {
        TSQLiteVirtualTable* t = TableOf(vtab);
        if (!t) throw Exception(kNoTableMessage);
        t->BestIndex(info);
        return SQLITE_OK;
    });
}

void FreeVTabRecord(sqlite3_vtab* vtab) noexcept
{
    auto* record = reinterpret_cast<TLiteVTabRecord*>(vtab);
    if (record->Table) record->Table->DetachRecord(record);
    sqlite3_free(record->Base.zErrMsg);
    delete record;
}

int xDisconnect(sqlite3_vtab* vtab) noexcept
{
    FreeVTabRecord(vtab);
    return SQLITE_OK;
}

int xDestroy(sqlite3_vtab* vtab) noexcept
{
    int rc = Guarded(vtab, [&] {
        if (TSQLiteVirtualTable* t = TableOf(vtab)) t->Data->Close();
        return SQLITE_OK;
    });
    // A failed Close keeps the table in the schema, so SQLite still holds the record.
    if (rc == SQLITE_OK) FreeVTabRecord(vtab);
    return rc;
}

int xOpen(sqlite3_vtab* vtab, sqlite3_vtab_cursor** ppCursor) noexcept
{
    *ppCursor = nullptr;
    return Guarded(vtab, [&] {
        TSQLiteVirtualTable* t = TableOf(vtab);
        if (!t) throw Exception(kNoTableMessage);
        auto record = std::make_unique<TLiteCursorRecord>();
        TSQLiteVirtualTableCursor& cursor = t->OpenCursor();
        cursor.Record = record.get();
        record->Cursor = &cursor;
        *ppCursor = &record.release()->Base;
        return SQLITE_OK;
    });
}

int xClose(sqlite3_vtab_cursor* cur) noexcept
{
    auto* record = reinterpret_cast<TLiteCursorRecord*>(cur);
    int rc = SQLITE_OK;
    if (TSQLiteVirtualTableCursor* c = record->Cursor) {
        rc = Guarded(cur->pVtab, [&] {
            c->Record = nullptr;
            record->Cursor = nullptr;
            c->Table.CloseCursor(c);
            return SQLITE_OK;
        });
    }
    delete record;
    return rc;
}

int xFilter(sqlite3_vtab_cursor* cur, int idxNum, const char* idxStr, int argc, sqlite3_value** argv) noexcept
{
    return Guarded(cur->pVtab, [&] {
        TSQLiteVirtualTableCursor* c = CursorOf(cur);
        if (!c) throw Exception(kNoTableMessage);
        try {
            c->Filter(idxNum, idxStr, argc, argv);
        } catch (const EVariantTypeCastError&) {
            // A term value that the column's type cannot take (for example a text on a decimal column).
            return SQLITE_CONSTRAINT;
        }
        return SQLITE_OK;
    });
}

int xNext(sqlite3_vtab_cursor* cur) noexcept
{
    return Guarded(cur->pVtab, [&] {
        TSQLiteVirtualTableCursor* c = CursorOf(cur);
        if (!c) throw Exception(kNoTableMessage);
        c->Next();
        return SQLITE_OK;
    });
}

int xEof(sqlite3_vtab_cursor* cur) noexcept
{
    TSQLiteVirtualTableCursor* c = CursorOf(cur);
    return (!c || c->Eof()) ? 1 : 0;
}

int xColumn(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int column) noexcept
{
    bool failed = true;
    sqlvirtual::GuardFunction(ctx, [&] {
        TSQLiteVirtualTableCursor* c = CursorOf(cur);
        if (!c) throw Exception(kNoTableMessage);
        c->Column(ctx, column);
        failed = false;
    });
    return failed ? SQLITE_ERROR : SQLITE_OK;
}

int xRowid(sqlite3_vtab_cursor* cur, sqlite3_int64* pRowid) noexcept
{
    TSQLiteVirtualTableCursor* c = CursorOf(cur);
    if (!c) {
        StoreVTabError(cur->pVtab, kNoTableMessage);
        return SQLITE_ERROR;
    }
    *pRowid = c->Rowid();
    return SQLITE_OK;
}

int xUpdate(sqlite3_vtab* vtab, int argc, sqlite3_value** argv, sqlite3_int64* pRowid) noexcept
{
    if (argc == 0) return SQLITE_MISUSE;
    return Guarded(vtab, [&] {
        TSQLiteVirtualTable* t = TableOf(vtab);
        if (!t) throw Exception(kNoTableMessage);
        try {
            *pRowid = t->Update(argc, argv);
        } catch (const ESQLiteError&) {
            throw;
        } catch (const std::exception& e) {
            throw ESQLiteError(t->ExceptionToResultCode(e), e.what());
        }
        return SQLITE_OK;
    });
}

template <void (TVirtualData::*Op)()>
int TransactionCall(sqlite3_vtab* vtab) noexcept
{
    return Guarded(vtab, [&] {
        TSQLiteVirtualTable* t = TableOf(vtab);
        if (!t) throw Exception(kNoTableMessage);
        (t->Data.get()->*Op)();
        return SQLITE_OK;
    });
}

// Outside BEGIN..COMMIT each statement is a transaction of its own, which SQLite rolls back whole when the
// statement fails (every error of xUpdate is SQLITE_ERROR, never a conflict SQLite could skip).
int xBegin(sqlite3_vtab* vtab) noexcept
{
    return Guarded(vtab, [&] {
        TSQLiteVirtualTable* t = TableOf(vtab);
        if (!t) throw Exception(kNoTableMessage);
        if (sqlite3_get_autocommit(t->Module.Connection.GetDatabaseHandle()))
            t->Data->StartStatementTransaction();
        else
            t->Data->StartTransaction();
        return SQLITE_OK;
    });
}
int xSync(sqlite3_vtab* vtab) noexcept { return TransactionCall<&TVirtualData::PrepareCommit>(vtab); }
// SQLite ignores what xCommit returns: an error goes to the connection, and the statement that committed
// reports it.
int xCommit(sqlite3_vtab* vtab) noexcept
{
    return Guarded(vtab, [&] {
        TSQLiteVirtualTable* t = TableOf(vtab);
        if (!t) throw Exception(kNoTableMessage);
        try {
            t->Data->Commit();
        } catch (const std::exception& e) {
            t->Module.Connection.CommitFailed(e.what());
            throw;
        }
        return SQLITE_OK;
    });
}
int xRollback(sqlite3_vtab* vtab) noexcept { return TransactionCall<&TVirtualData::Rollback>(vtab); }

// A registered table's data keeps the name it was registered under (a table file keeps its file name), so
// a rename is refused rather than reported done with nothing renamed.
int xRename(sqlite3_vtab* vtab, const char* newName) noexcept
{
    return Guarded(vtab, [&]() -> int {
        const TSQLiteVirtualTable* t = TableOf(vtab);
        throw Exception("Table \"" + (t ? PlainName(t->TableName) : std::string()) + "\" cannot be renamed to \"" +
                        std::string(newName ? newName : "") + "\": renaming a table is not supported");
    });
}
template <void (TVirtualData::*Op)(int)>
int SavepointCall(sqlite3_vtab* vtab, int level) noexcept
{
    return Guarded(vtab, [&] {
        TSQLiteVirtualTable* t = TableOf(vtab);
        if (!t) throw Exception(kNoTableMessage);
        (t->Data.get()->*Op)(level);
        return SQLITE_OK;
    });
}

// SQLite opens a savepoint around every statement of a transaction that may fail half way (and for SAVEPOINT),
// and rolls back to it when the statement fails: the data takes its changes back.
int xSavepoint(sqlite3_vtab* vtab, int level) noexcept
{
    const TSQLiteVirtualTable* t = TableOf(vtab);
    if (t && t->Module.NotingSavepoints) return SavepointCall<&TVirtualData::NoteSavepoint>(vtab, level);
    return SavepointCall<&TVirtualData::Savepoint>(vtab, level);
}
int xRelease(sqlite3_vtab* vtab, int level) noexcept
{
    const TSQLiteVirtualTable* t = TableOf(vtab);
    if (t && t->Module.NotingSavepoints) return SQLITE_OK;
    return SavepointCall<&TVirtualData::ReleaseSavepoint>(vtab, level);
}
int xRollbackTo(sqlite3_vtab* vtab, int level) noexcept
{
    return SavepointCall<&TVirtualData::RollbackToSavepoint>(vtab, level);
}

// The module table: one entry per slot, in SQLite's order.
const sqlite3_module kLiteModule = {
    2,           // iVersion: the savepoint slots are called
    xCreate,     // CREATE VIRTUAL TABLE: declare a registered table
    xConnect,    // schema reload: the same
    xBestIndex,  // scan plans from usable BINARY terms (see head comment)
    xDisconnect, // frees SQLite's record only
    xDestroy,    // DROP TABLE: closes the data
    xOpen,       // a cursor owned by the table
    xClose,      // frees it; the last one closes or idles the data
    xFilter,     // rebuilds the plan, reads term values, finds the first record
    xNext,       // next record that passes the plan
    xEof,        // no current record
    xColumn,     // the data's ColumnToResult, else the value by data type; nothing for an unassigned column
    xRowid,      // the record position
    xUpdate,     // INSERT, UPDATE, DELETE as TVirtualValues; unassigned UPDATE columns marked
    xBegin,      // StartStatementTransaction of the data outside BEGIN, else StartTransaction
    xSync,       // PrepareCommit of the data
    xCommit,     // Commit of the data
    xRollback,   // Rollback of the data
    nullptr,     // xFindFunction: overloads no function
    xRename,     // refused: the data keeps its name
    xSavepoint,  // Savepoint of the data
    xRelease,    // ReleaseSavepoint of the data
    xRollbackTo, // RollbackToSavepoint of the data
    nullptr,     // xShadowName: no shadow tables
};

} // namespace

void TSQLiteModule::RegisterModule()
{
    Connection.Check(sqlite3_create_module_v2(Connection.GetDatabaseHandle(), ModuleName.c_str(), &kLiteModule, this,
                                              nullptr));
}
