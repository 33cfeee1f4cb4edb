/*
 * Reads the rows of a SQLite statement into blocks of typed records. Open lets the base class
 * prepare, which describes each column from table metadata or its declared type, and then execute
 * once. FinishDescription then types expressions and still-untyped columns from the first row's
 * values. BuildLayout turns the field descriptions into record fields and per-column read steps,
 * and FData pulls blocks through FetchBlock. Each block read takes the row the statement stands on
 * and then steps, so the current row is always the next unread one.
 */
#include "sqlvirtual/SQLiteRecordSetVirtual.h"

#include "platform/dac/DAError.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/FmtBcd.h"
#include "platform/rtl/SqlTimSt.h"
#include "platform/rtl/SysUtils.h"
#include "sqlvirtual/SQLiteClassesVirtual.h"
#include "sqlvirtual/SQLiteDataTypeMapVirtual.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"
#include "sqlvirtual/VirtualDataText.h"

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <type_traits>

using namespace dac;
using namespace sqlvirtual;

namespace sqlvirtual {

namespace {

// ASCII-only upper-casing: bytes outside 'a' to 'z', UTF-8 multibyte sequences included, pass
// through unchanged.
std::string Upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// Strips whitespace from the back first, then skips it at the front; input made only of spaces
// gives an empty string.
std::string Trimmed(std::string s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

// A view into the statement's own buffer, sized by sqlite3_column_bytes after the text call so the
// length is that of the UTF-8 form. It is empty for NULL and lasts only until the statement steps.
std::string_view ColumnText(sqlite3_stmt* stmt, int c)
{
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
    return t ? std::string_view(t, std::size_t(sqlite3_column_bytes(stmt, c))) : std::string_view{};
}

// The same for blob bytes; a zero-length blob gives a null pointer too, and so an empty view.
std::string_view ColumnBlob(sqlite3_stmt* stmt, int c)
{
    const auto* b = static_cast<const char*>(sqlite3_column_blob(stmt, c));
    return b ? std::string_view(b, std::size_t(sqlite3_column_bytes(stmt, c))) : std::string_view{};
}

// The ValueText and ValueBlob forms work on a sqlite3_value, as ReadValue receives it from
// sqlite3_column_value.
std::string_view ValueText(sqlite3_value* v)
{
    const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return t ? std::string_view(t, std::size_t(sqlite3_value_bytes(v))) : std::string_view{};
}

std::string_view ValueBlob(sqlite3_value* v)
{
    const auto* b = static_cast<const char*>(sqlite3_value_blob(v));
    return b ? std::string_view(b, std::size_t(sqlite3_value_bytes(v))) : std::string_view{};
}

// Null C strings, as SQLite's column-name and metadata calls give for absent names, become empty
// strings.
std::string Str(const char* s) { return s ? s : ""; }

// The value of n decimal digits at p; False when one is no digit.
template <int n>
bool Digits(const char* p, unsigned& value)
{
    value = 0;
    for (int i = 0; i < n; ++i) {
        // Unsigned subtraction makes a byte below '0' wrap to a huge number, so the one test d > 9
        // rejects bytes on both sides of the digits.
        const unsigned d = unsigned(static_cast<unsigned char>(p[i])) - '0';
        if (d > 9) return false;
        value = value * 10 + d;
    }
    return true;
}

// The forms SQLite's date functions write, "yyyy-mm-dd" and "yyyy-mm-dd hh:nn:ss", read without the
// general parser (the hot path of date columns): years 1 to 9999, real calendar days, hours 0 to 23.
// False for any other text, which the general parser reads.
bool ReadIsoDateTime(std::string_view t, double& value)
{
    // Only the two exact lengths can match: 10 for a date, 19 for a date with time. Any other
    // text, for example text with fractional seconds, goes to the general parser.
    if (t.size() != 10 && t.size() != 19) return false;
    const char* p = t.data();
    unsigned y, m, d;
    if (p[4] != '-' || p[7] != '-' || !Digits<4>(p, y) || !Digits<2>(p + 5, m) || !Digits<2>(p + 8, d)) return false;
    static constexpr unsigned char kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    // The day limit is the month's length, and February gets one more day in leap years;
    // 1900-02-29 fails because 1900 is divisible by 100 but not by 400.
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + unsigned(m == 2 && leap)) return false;
    // Days since 0000-03-01 of the proleptic Gregorian calendar, then from the day zero of TDateTime
    // (1899-12-30, day 693899 of that count).
    const unsigned ys = y - (m <= 2);
    // Day of the year counted from March 1, so a leap day falls last; (153*k+2)/5 gives the days
    // before month k, where k = 0 is March.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    // Example: 1899-12-30 gives ys 1899, doy 304 and a count of 693899, so 0. 2000-01-01 counts as
    // month 11 of 1999 from March and gives 36526.
    const long days = long(ys) * 365 + ys / 4 - ys / 100 + ys / 400 + doy - 693899;
    double time = 0;
    if (t.size() == 19) {
        unsigned h, n, sec;
        if (p[10] != ' ' || p[13] != ':' || p[16] != ':' || !Digits<2>(p + 11, h) || !Digits<2>(p + 14, n) ||
            !Digits<2>(p + 17, sec) || h > 23 || n > 59 || sec > 59)
            return false;
        // The time as a fraction of a day, by way of milliseconds; 12:00:00 gives 43200000 /
        // 86400000 = 0.5.
        time = double((h * 60 + n) * 60 + sec) * 1000 / 86400000.0;
    }
    // Before day zero the time is subtracted, keeping the TDateTime rule that the fraction's
    // magnitude is the time of day: day -1 at 06:00 gives -1.25, not -0.75.
    value = days < 0 ? double(days) - time : double(days) + time;
    return true;
}

} // namespace

} // namespace sqlvirtual

TSQLiteRecordSet::TSQLiteRecordSet()
{
    // The block size follows FFetchRows; SetProp renews both the block size and the record hookup
    // when prFetchRows changes.
    FData.Data().SetBlockRows(FFetchRows);
    SetRecordData(&FData); // typed reads take the cells of the current record
    // The components read forward only: one fetch block stays in memory.
    FData.SetUniDirectional(true);
}

TSQLiteRecordSet::~TSQLiteRecordSet() = default;

// Commands made here are SQLite commands on the record set's connection, which SQLiteCommand
// requires.
std::unique_ptr<TDrvCommand> TSQLiteRecordSet::CreateCommand()
{
    auto command = std::make_unique<TSQLiteCommand>();
    command->SetConnection(GetConnection());
    return command;
}

// Raises instead of returning null when the assigned command is of another type, so callers can
// use the reference directly.
TSQLiteCommand& TSQLiteRecordSet::SQLiteCommand()
{
    auto* command = dynamic_cast<TSQLiteCommand*>(&GetCommand());
    if (!command) throw EDAError("The command of a SQLite record set is not a SQLite command");
    return *command;
}

sqlite3_stmt* TSQLiteRecordSet::GetStatement() { return SQLiteCommand().Statement(); }

void TSQLiteRecordSet::UpdateCursorState()
{
    TSQLiteCommand& command = SQLiteCommand();
    // Only a row-producing statement whose last step gave SQLITE_ROW has a current row. Anything
    // else, SQLITE_DONE on an empty result included, marks the cursor fetched, and FetchBlock then
    // reads nothing.
    const bool rows = command.ResultKind() == rkRows && command.LastStepResult() == SQLITE_ROW;
    command.SetCursorState(rows ? TCursorState::csFetching : TCursorState::csFetched);
}

bool TSQLiteRecordSet::SetProp(int prop, const rtl::Variant& value)
{
    switch (prop) {
    // Each known property is stored and reported handled; any other property returns false.
    case prValuesAsLiterals: FValuesAsLiterals = value.AsBoolean(); return true;
    case prUnknownAsString: FUnknownAsString = value.AsBoolean(); return true;
    case prDetectFieldTypes: FDetectFieldTypes = value.AsBoolean(); return true;
    case prLongStrings: FLongStrings = value.AsBoolean(); return true;
    case prFlatBuffers: FFlatBuffers = value.AsBoolean(); return true;
    case prEnableBCD: FEnableBCD = value.AsBoolean(); return true;
    case prEnableFMTBCD: FEnableFMTBCD = value.AsBoolean(); return true;
    case prDefaultValues: FDefaultValues = value.AsBoolean(); return true;
    case prExtendedFieldsInfo: FExtendedFieldsInfo = value.AsBoolean(); return true;
    case prFetchRows:
        // Values below 1 become 1, so a block always holds at least one row. The data's block size
        // and the record hookup are renewed to match.
        FFetchRows = std::max(1, value.AsInteger());
        FData.Data().SetBlockRows(FFetchRows);
        SetRecordData(&FData); // typed reads take the cells of the current record
        return true;
    default: return false;
    }
}

bool TSQLiteRecordSet::GetProp(int prop, rtl::Variant& value) const
{
    switch (prop) {
    case prUnknownAsString: value = FUnknownAsString; return true;
    case prDetectFieldTypes: value = FDetectFieldTypes; return true;
    case prLongStrings: value = FLongStrings; return true;
    case prFlatBuffers: value = FFlatBuffers; return true;
    case prEnableBCD: value = FEnableBCD; return true;
    case prEnableFMTBCD: value = FEnableFMTBCD; return true;
    case prDefaultValues: value = FDefaultValues; return true;
    case prExtendedFieldsInfo: value = FExtendedFieldsInfo; return true;
    case prFetchRows: value = FFetchRows; return true;
    default: return false;
    }
}

TSQLiteRecordSet::TOptions TSQLiteRecordSet::ReadOptions() const
{
    TOptions o;
    const TDrvConnection* c = GetConnection();
    // Connection-level switches are taken only from a TSQLiteConnection; with any other connection
    // the TOptions defaults stay.
    if (const auto* sc = dynamic_cast<const TSQLiteConnection*>(c)) {
        o.RealAsDouble = sc->RealAsDouble;
        o.IntegerAsBigInt = sc->IntegerAsBigInt;
        o.UseUnicode = sc->UseUnicode();
        o.NumericDateAsEpoch = sc->NumericDateAsEpoch;
    }
    rtl::Variant v;
    if (c && c->GetProp(prEnableBCD, v)) o.EnableBCD = v.AsBoolean();
    if (c && c->GetProp(prEnableFMTBCD, v)) o.EnableFMTBCD = v.AsBoolean();
    // The BCD switches are OR-ed, so either the connection or the record set can turn them on, but
    // the record set cannot turn off what the connection enables.
    o.EnableBCD = o.EnableBCD || FEnableBCD;
    o.EnableFMTBCD = o.EnableFMTBCD || FEnableFMTBCD;
    return o;
}

std::uint16_t TSQLiteRecordSet::GetDBType(const std::string& declaredType, int&, int&) const
{
    // The length and scale parameters are not used here: the type code comes from the trimmed
    // declared name alone.
    return TSQLiteConverterManager::GetDBType(Trimmed(declaredType), FOptions.IntegerAsBigInt);
}

std::uint16_t TSQLiteRecordSet::ConvertDBType(int storageClass) const
{
    return TSQLiteConverterManager::GetDBTypeByStorageClass(storageClass, FOptions.IntegerAsBigInt);
}

std::uint16_t TSQLiteRecordSet::GetUnknownDBType() const { return sqliteUnknown; }

bool TSQLiteRecordSet::IsFixedCharType(std::uint16_t dbType) const { return dbType == sqliteChar; }

TFieldType TSQLiteRecordSet::GetDataType(std::uint16_t dbType, std::uint16_t& sub) const
{
    sub = 0;
    switch (dbType) {
    case sqliteInteger:
    case sqliteInt:
    case sqliteMediumInt: return dtInt32;
    case sqliteReal: sub = FOptions.RealAsDouble ? dtFloat : dtSingle; return sub;
    case sqliteFloat:
    case sqliteDouble: sub = dtFloat; return dtFloat;
    case sqliteText:
    case sqliteClob: return dtMemo;
    case sqliteBlob: return dtBlob;
    case sqliteTinyInt:
    case sqliteSmallInt: return dtInt16;
    case sqliteBigInt:
    case sqliteUnsignedBigInt: return dtInt64;
    case sqliteChar: sub = dtFixedChar; return dtString;
    case sqliteVarChar: sub = dtString; return dtString;
    case sqliteNumeric:
    case sqliteDecimal:
    // NUMERIC, DECIMAL and NUMBER become FMTBCD when that is enabled, else BCD when that is
    // enabled, else a plain float.
    case sqliteNumber: return FOptions.EnableFMTBCD ? dtFMTBCD : FOptions.EnableBCD ? dtBCD : dtFloat;
    case sqliteMoney: return dtCurrency;
    case sqliteBool:
    case sqliteBit: return dtBoolean;
    case sqliteBinary:
    case sqliteVarBinary: return dtVarBytes;
    case sqliteDate: return dtDate;
    case sqliteTime: return dtTime;
    case sqliteDateTime: sub = dtDateTime; return dtDateTime;
    case sqliteTimestamp: return dtDateTime;
    case sqliteTimestampTZ: return dtSQLTimeStampOffset;
    case sqliteGuid: return dtGuid;
    default: return dtUnknown;
    }
}

std::unique_ptr<TDrvMapRules> TSQLiteRecordSet::CreateMapRules() const { return std::make_unique<TSQLiteMapRules>(); }

std::optional<TFieldTypeMapping> TSQLiteRecordSet::FindMapping(const TFieldDesc& f, std::uint16_t dbType, int length,
                                                               int scale) const
{
    const TDrvConnection* connection = GetConnection();
    // Mapping is tried only when the record set or its connection has a non-empty data type map;
    // otherwise no rules object is created.
    const bool own = !GetDataTypeMap().Empty(), shared = connection && !connection->GetDataTypeMap().Empty();
    if (!own && !shared) return std::nullopt;
    // The rules object is created lazily, on the first lookup that needs its converter manager,
    // and is then kept.
    if (!FMapRules) FMapRules = CreateMapRules();
    const TConverterManager& manager = FMapRules->GetConverterManager();
    // The record set's own map is tried first; the connection's map is consulted only when the own
    // one is empty or finds nothing.
    if (own)
        if (auto m = GetDataTypeMap().Find(manager, f.Name, dbType, length, scale)) return m;
    if (shared) return connection->GetDataTypeMap().Find(manager, f.Name, dbType, length, scale);
    return std::nullopt;
}

void TSQLiteRecordSet::RaiseUnknownDataType(const TFieldDesc& field) const
{
    throw EDAError(rtl::Format("The %s field has unknown data type %d", {field.Name, int(field.DataType)}));
}

void TSQLiteRecordSet::InitFieldDescriptions()
{
    // Options are read before describing, because DescribeColumn's type choices depend on them.
    FOptions = ReadOptions();
    DescribeColumns(GetStatement());
}

void TSQLiteRecordSet::DescribeColumns(sqlite3_stmt* stmt)
{
    const int count = sqlite3_column_count(stmt);
    FFields.assign(std::size_t(count), TFieldDesc{});
    FDatabaseNames.assign(std::size_t(count), std::string());
    FTypedByRow.assign(std::size_t(count), false);
    // FDetection is sized only when field type detection is on: -1 means not wanted, 0 means
    // pending, and a positive value is a detected type code.
    FDetection.assign(FDetectFieldTypes ? std::size_t(count) : 0, -1);
    std::map<std::string, int> keyColumns; // per table
    for (int i = 0; i < count; ++i) {
        DescribeColumn(stmt, i, FFields[std::size_t(i)]);
        // Key columns are counted per table name; columns from no table all share the empty name.
        if (FFields[std::size_t(i)].IsKey) ++keyColumns[FFields[std::size_t(i)].TableName];
    }
    // A table keyed by more than one column has no auto-increment field.
    for (TFieldDesc& f : FFields)
        if (keyColumns[f.TableName] > 1) f.IsAutoIncrement = false;
}

void TSQLiteRecordSet::DescribeColumn(sqlite3_stmt* stmt, int i, TFieldDesc& f)
{
    f.Name = Str(sqlite3_column_name(stmt, i));
    f.FieldNo = i + 1;
    f.ActualFieldNo = i;
    // The origin name is the column's name in its table; for an aliased column it differs from
    // f.Name and is the one the metadata lookup needs.
    std::string origin = Str(sqlite3_column_origin_name(stmt, i));
    f.TableName = Str(sqlite3_column_table_name(stmt, i));
    FDatabaseNames[std::size_t(i)] = Str(sqlite3_column_database_name(stmt, i));
    std::string declared;
    if (!f.TableName.empty()) {
        const char *type = nullptr, *collation = nullptr;
        int notNull = 0, primaryKey = 0, autoInc = 0;
        const std::string column = origin.empty() ? f.Name : origin;
        const std::string& db = FDatabaseNames[std::size_t(i)];
        // An empty database name is passed as null, which lets SQLite search every attached
        // database for the table.
        if (sqlite3_table_column_metadata(sqlite3_db_handle(stmt), db.empty() ? nullptr : db.c_str(),
                                          f.TableName.c_str(), column.c_str(), &type, &collation, &notNull, &primaryKey,
                                          &autoInc) == SQLITE_OK) {
            // A declared type from the table's metadata takes precedence over
            // sqlite3_column_decltype. It is unquoted and upper-cased before its size is split
            // off.
            declared = Upper(UnquoteIdentifier(Str(type)));
            f.Required = notNull != 0;
            f.IsKey = primaryKey != 0;
            f.IsAutoIncrement = autoInc != 0;
        }
    }
    if (FValuesAsLiterals) {
        // With values as literals, every column is a wide memo holding SQL literal text, whatever
        // its declared type; no type detection follows.
        f.DataType = dtWideMemo;
        f.SubDataType = 0;
        f.Length = f.Scale = 0;
        f.Fixed = false;
    } else {
        if (declared.empty()) declared = Upper(Str(sqlite3_column_decltype(stmt, i)));
        std::uint16_t code;
        int length = -1, scale = -1;
        if (!declared.empty()) {
            ::SplitTypeSize(declared, length, scale);
            // A declared type decides the code; a table column with no declared type gets the
            // unknown code, which marks it for detection.
            code = GetDBType(declared, length, scale);
        } else if (!origin.empty())
            code = GetUnknownDBType();
        else {
            // An expression: its type is that of the current row's value (NULL before the first row).
            code = ConvertDBType(sqlite3_column_type(stmt, i));
            // FinishDescription retypes these columns from the first row, once execution stands on
            // it.
            FTypedByRow[std::size_t(i)] = true;
        }
        ApplyFieldTypeRules(f, code, length, scale);
    }
    f.ActualName = origin.empty() ? f.Name : origin;
    if (FDetectFieldTypes) {
        // Detection is wanted only for unknown- or GUID-typed columns that no mapping rule gave a
        // fetch type; 0 marks the column pending.
        const bool wanted = !FValuesAsLiterals && (f.DBType == GetUnknownDBType() || f.DBType == sqliteGuid) &&
                            f.FetchType == dtUnknown;
        FDetection[std::size_t(i)] = wanted ? 0 : -1;
    }
}

void TSQLiteRecordSet::ApplyFieldTypeRules(TFieldDesc& f, std::uint16_t code, int length, int scale) const
{
    // The database type, length and scale are stored first; DetectTypes later reads DBLength and
    // DBScale back to reapply these rules.
    f.DBType = code;
    f.DBLength = length;
    f.DBScale = scale;
    std::uint16_t sub = 0;
    TFieldType dt = GetDataType(code, sub);
    f.FetchType = dtUnknown;
    // A caller's mapping overrides every default below, including the string-to-memo and Unicode
    // choices.
    if (const auto mapped = FindMapping(f, code, length, scale)) {
        // A caller's data type mapping rule decides the type.
        dt = mapped->DataType;
        f.FetchType = mapped->FetchType;
    } else {
        if (dt == dtUnknown) dt = dtString;
        if (dt == dtVarBytes && length <= 0) dt = dtBlob;
        // A string becomes a memo when longer than 8000, when longer than 254 without long
        // strings, or when of unknown length unless unknown-as-string is on; VARCHAR(300) is a
        // memo unless prLongStrings is set.
        if (dt == dtString && (length > 8000 || (length > 254 && !FLongStrings) || (length < 0 && !FUnknownAsString)))
            dt = dtMemo;
        if (FOptions.UseUnicode) {
            if (dt == dtString)
                dt = dtWideString;
            else if (dt == dtMemo)
                dt = dtWideMemo;
        }
    }
    f.Fixed = IsFixedCharType(code);
    int len = length < 0 ? 0 : length;
    // An unknown scale becomes 3 for SQL timestamps and 0 for everything else.
    int sc = scale < 0 ? (dt == dtSQLTimeStamp ? 3 : 0) : scale;
    if (!FOptions.UseUnicode && (dt == dtString || dt == dtWideString || dt == dtFixedChar || dt == dtFixedWideChar))
        len *= 4; // bytes of UTF-8 text
    switch (dt) {
    case dtVarBytes:
        // Values of 32 bytes or more are kept outside the record unless flat buffers are asked
        // for.
        if (len >= 32 && !FFlatBuffers) dt = dtExtVarBytes;
        break;
    case dtFMTBCD:
        // FMTBCD precision is kept within 1 to 32, with 0 or unknown becoming 32, and the scale
        // never exceeds the precision.
        if (len > 32 || len <= 0) len = 32;
        if (sc > len) sc = len;
        break;
    case dtBCD:
        // BCD precision is capped at 18 and the scale at 4, matching the four implied decimals
        // ReadValue stores.
        if (len > 18 || len <= 0) len = 18;
        if (sc > 4) sc = 4;
        break;
    // 38 characters: the braced text form that GuidText writes.
    case dtGuid: len = 38; break;
    case dtString:
    case dtWideString:
        // Strings of unknown length get 8192, so with the 32 threshold they are always external
        // unless flat buffers are on.
        if (len <= 0) len = 8192;
        if (len >= 32 && !FFlatBuffers) dt = dt == dtString ? dtExtString : dtExtWideString;
        break;
    default: break;
    }
    f.DataType = dt;
    f.SubDataType = sub;
    f.Length = len;
    f.Scale = sc;
}

void TSQLiteRecordSet::Open()
{
    if (GetActive()) return;
    TSQLiteCommand& command = SQLiteCommand();
    // The command's date and time formats are refreshed before execution; FIsoDates and ReadValue
    // read them afterwards.
    command.UpdateDateTimeFormats();
    // The flag is set only while the base Open runs the command and is cleared on both paths.
    // AfterExecute is told whether execution succeeded.
    command.RunByRecordSet = true;
    try {
        TDrvRecordSet::Open(); // prepares (describing the fields) and executes once: the first row is current
    } catch (...) {
        command.RunByRecordSet = false;
        if (command.AfterExecute) command.AfterExecute(false);
        throw;
    }
    command.RunByRecordSet = false;
    if (command.AfterExecute) command.AfterExecute(true);
    // The ISO fast path is used only when the command's formats are exactly those SQLite's date
    // functions write.
    FIsoDates = command.DateSeparator == '-' && command.DateFormat == "yyyy-mm-dd" && command.TimeSeparator == ':' &&
                command.TimeFormat == "hh:nn:ss";
    try {
        UpdateCursorState();
        sqlite3_stmt* stmt = GetStatement();
        FinishDescription(stmt);
        BuildLayout();
        // FData calls FetchBlock whenever it needs another block of rows.
        FData.Open([this](TData& data) { return FetchBlock(data); });
    } catch (...) {
        Close();
        throw;
    }
}

void TSQLiteRecordSet::FinishDescription(sqlite3_stmt* stmt)
{
    FOptions = ReadOptions();
    // Whether a current row exists comes from the cursor state that UpdateCursorState has just
    // set.
    const bool hasRow = GetCommand().GetCursorState() == TCursorState::csFetching;
    // Expressions take the type of the first row's value, now that the execution stands on it.
    if (hasRow && !FValuesAsLiterals)
        for (std::size_t i = 0; i < FFields.size(); ++i)
            if (FTypedByRow[i]) {
                // Length and scale are -1 because an expression has no declared size.
                ApplyFieldTypeRules(FFields[i], ConvertDBType(sqlite3_column_type(stmt, int(i))), -1, -1);
                if (FDetectFieldTypes)
                    FDetection[i] = FFields[i].DBType == GetUnknownDBType() && FFields[i].FetchType == dtUnknown ? 0
                                                                                                                 : -1;
            }
    // Detection needs a current row; for an empty result the pending columns keep their type.
    if (FDetectFieldTypes && hasRow) DetectTypes(stmt);
    // Key fields are found last, once every field's type and names are final.
    DetectKeyFields();
}

// Columns still untyped take the storage class of their first non-null value. The first row is looked at
// where it stands; looking further means stepping on and executing the statement again, which is done
// only for a statement that changes nothing (an INSERT ... RETURNING must run once).
void TSQLiteRecordSet::DetectTypes(sqlite3_stmt* stmt)
{
    // Fills each pending column whose value on the current row is non-null with that value's type
    // code, and reports whether any column is still pending.
    auto pending = [&] {
        bool any = false;
        for (std::size_t i = 0; i < FDetection.size(); ++i)
            if (FDetection[i] == 0) {
                const int cls = sqlite3_column_type(stmt, int(i));
                if (cls != SQLITE_NULL)
                    FDetection[i] = ConvertDBType(cls);
                else
                    any = true;
            }
        return any;
    };
    // Only a read-only statement steps further; a writing statement keeps what its first row
    // showed.
    if (pending() && sqlite3_stmt_readonly(stmt)) {
        int rc;
        // Steps until every pending column has a type or the rows end; the rows stepped over are
        // not kept.
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            if (!pending()) break;
        // Any result other than a row or the end is raised through Check.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) SQLiteCommand().Check(rc);
        // Back to the start: the statement runs again from its first row.
        TSQLiteCommand& command = SQLiteCommand();
        command.Check(sqlite3_reset(stmt));
        // The cursor is set back to prepared so Execute runs the statement again and makes its
        // first row current.
        command.SetCursorState(TCursorState::csPrepared);
        command.RunByRecordSet = true;
        try {
            command.Execute();
        } catch (...) {
            command.RunByRecordSet = false;
            throw;
        }
        command.RunByRecordSet = false;
        UpdateCursorState();
    }
    for (std::size_t i = 0; i < FDetection.size(); ++i) {
        // Columns still pending after the search (0) or never wanted (-1) keep their type.
        if (FDetection[i] <= 0) continue;
        TFieldDesc& f = FFields[i];
        if (f.DataType == dtGuid) {
            std::uint16_t sub = 0;
            // A GUID column keeps dtGuid; the detected storage class only sets its sub-type.
            f.SubDataType = GetDataType(std::uint16_t(FDetection[i]), sub);
        } else
            ApplyFieldTypeRules(f, std::uint16_t(FDetection[i]), f.DBLength, f.DBScale);
    }
}

// The identity field is the first field of the updating table that is auto-increment or whose
// actual name is ROWID, compared case-insensitively. Without an updating table, the first field
// with a table name gives the table; -1 means none.
void TSQLiteRecordSet::DetectKeyFields()
{
    FIdentityField = -1;
    std::string updating = FUpdatingTable;
    if (updating.empty())
        for (const TFieldDesc& f : FFields)
            if (!f.TableName.empty()) {
                updating = f.TableName;
                break;
            }
    for (std::size_t i = 0; i < FFields.size(); ++i) {
        const TFieldDesc& f = FFields[i];
        if ((f.IsAutoIncrement || rtl::UpperCase(f.ActualName) == "ROWID") && !f.TableName.empty() &&
            rtl::UpperCase(f.TableName) == rtl::UpperCase(updating)) {
            FIdentityField = int(i);
            return;
        }
    }
}

void TSQLiteRecordSet::BuildLayout()
{
    TData& d = FData.Data();
    d.ClearFields();
    d.SetBlockRows(FFetchRows);
    for (const TFieldDesc& f : FFields) {
        // Each type is checked against those the record store holds; any other type raises before
        // a field is added.
        switch (f.DataType) {
        case dtString:
        case dtExtString:
        case dtFixedChar:
        case dtWideString:
        case dtExtWideString:
        case dtFixedWideChar:
        case dtInt8:
        case dtInt16:
        case dtInt32:
        case dtInt64:
        case dtUInt8:
        case dtUInt16:
        case dtUInt32:
        case dtUInt64:
        case dtSingle:
        case dtFloat:
        case dtExtended:
        case dtCurrency:
        case dtBCD:
        case dtFMTBCD:
        case dtDate:
        case dtTime:
        case dtDateTime:
        case dtSQLTimeStamp:
        case dtSQLTimeStampOffset:
        case dtBoolean:
        case dtBytes:
        case dtVarBytes:
        case dtExtVarBytes:
        case dtBlob:
        case dtMemo:
        case dtWideMemo:
        case dtGuid: break;
        default: RaiseUnknownDataType(f);
        }
        d.AddField(f.DataType, f.Length);
    }
    FReadSteps.clear();
    for (std::size_t i = 0; i < FFields.size(); ++i) {
        const TFieldDesc& f = FFields[i];
        if (f.ActualFieldNo < 0) continue; // not from the statement: stays null
        TReadOp op = TReadOp::Other;
        // The fast read ops apply only when no mapping asks for a different fetch type; otherwise
        // the field goes through ReadValue.
        if (f.FetchType == dtUnknown || f.FetchType == f.DataType) switch (f.DataType) {
            case dtString:
            case dtExtString:
            case dtFixedChar:
            case dtWideString:
            case dtExtWideString:
            case dtFixedWideChar:
            case dtMemo:
            case dtWideMemo: op = TReadOp::Text; break;
            case dtInt8:
            case dtInt16:
            case dtUInt8:
            case dtUInt16:
            case dtInt32: op = TReadOp::Int32; break;
            case dtInt64:
            case dtUInt64: op = TReadOp::Int64; break;
            case dtSingle:
            case dtFloat:
            case dtCurrency: op = TReadOp::Double; break;
            case dtDate:
            case dtTime:
            case dtDateTime: op = TReadOp::Date; break;
            default: break;
            }
        // A step holds the statement column, the field index, the read op and the data type, so
        // ReadRow needs no field lookup on the fast paths.
        FReadSteps.push_back({f.ActualFieldNo, int(i), op, f.DataType});
    }
}

bool TSQLiteRecordSet::FetchBlock(TData& data)
{
    sqlite3_stmt* stmt = GetStatement();
    TDrvCommand& command = GetCommand();
    // Needs the cursor on a current row; Open and DetectTypes leave the statement standing on the
    // next unread row.
    if (command.GetCursorState() != TCursorState::csFetching) return false;
    // rows starts at 1 because the row just read counts. With a block of 25 rows the call returns
    // after the 25th read, with the 26th row already current.
    for (int rows = 1;; ++rows) {
        if (FValuesAsLiterals)
            ReadRowAsLiterals(stmt, data);
        else
            ReadRow(stmt, data);
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
            // At the end the last row has already been read into the block, so false means no
            // further block.
            command.SetCursorState(TCursorState::csFetched);
            // A statement that wrote (INSERT ... RETURNING) committed at its last step.
            SQLiteCommand().CheckCommitError();
            return false;
        }
        if (rc != SQLITE_ROW) {
            // The rows read stay; the statement cannot go on.
            command.SetCursorState(TCursorState::csFetched);
            SQLiteCommand().Check(rc);
        }
        if (rows >= data.BlockRows()) return true;
    }
}

namespace {

// Used by ReadConverted to tell whether a mapping fetches a field as text.
bool IsTextField(TFieldType t)
{
    switch (t) {
    case dtString:
    case dtExtString:
    case dtFixedChar:
    case dtWideString:
    case dtExtWideString:
    case dtFixedWideChar:
    case dtMemo:
    case dtWideMemo: return true;
    default: return false;
    }
}

std::string GuidText(const unsigned char* b)
{
    // The first three groups are little-endian numbers, the last two bytes as they stand.
    char buf[40];
    // Example: bytes 00 01 02 … 0F give {03020100-0504-0706-0809-0A0B0C0D0E0F}. The 38 characters
    // and terminator fit in buf.
    std::snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3], b[2],
                  b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}

// Puts a number read from v. A number reads as 0 for NULL: only a 0 asks for the storage class.
template <typename T>
void PutNumber(TData& data, std::uint8_t* rec, int field, sqlite3_value* v, T x)
{
    // Testing for zero first means the storage class is asked for only on a 0. A NULL leaves the
    // field null, as AppendRecord made it.
    if (x == 0 && sqlite3_value_type(v) == SQLITE_NULL) return;
    if constexpr (std::is_floating_point_v<T>)
        data.PutFloat(rec, field, x);
    else
        data.PutInt(rec, field, x);
}

} // namespace

void TSQLiteRecordSet::ReadRow(sqlite3_stmt* stmt, TData& data)
{
    // The fast-path reader: text, integers, floats and ISO dates are stored directly, and
    // everything else goes to ReadValue.
    std::uint8_t* rec = data.AppendRecord(); // every field null
    for (const TReadStep& step : FReadSteps) {
        // One call into the statement per column; the value's own reads take no lock and check nothing
        // further (the connection is used by one thread, see TSQLiteConnection::Connect).
        sqlite3_value* v = sqlite3_column_value(stmt, step.Column);
        switch (step.Op) {
        case TReadOp::Text: {
            // The text pointer is null only for NULL (or an empty blob, or no memory to convert): only then
            // is the storage class asked for.
            const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
            // A non-null value whose text pointer is still null is stored as empty text, so it
            // does not read as null.
            if (t)
                data.PutText(rec, step.Field, std::string_view(t, std::size_t(sqlite3_value_bytes(v))));
            else if (sqlite3_value_type(v) != SQLITE_NULL)
                data.PutText(rec, step.Field, {});
            break;
        }
        case TReadOp::Int32: PutNumber(data, rec, step.Field, v, sqlite3_value_int(v)); break;
        case TReadOp::Int64: PutNumber(data, rec, step.Field, v, sqlite3_value_int64(v)); break;
        case TReadOp::Double: PutNumber(data, rec, step.Field, v, sqlite3_value_double(v)); break;
        case TReadOp::Date: {
            // Dates as SQLite writes them directly; NULL, numbers and other forms through ReadValue.
            const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
            double value;
            // A date keeps the whole days; a time keeps the fraction's magnitude, so -1.25 gives
            // 0.25.
            if (t && FIsoDates && ReadIsoDateTime(std::string_view(t, std::size_t(sqlite3_value_bytes(v))), value)) {
                if (step.DataType == dtDate)
                    value = std::trunc(value);
                else if (step.DataType == dtTime)
                    value = std::fabs(value - std::trunc(value));
                data.PutFloat(rec, step.Field, value);
            } else
                ReadValue(v, FFields[std::size_t(step.Field)], data, rec, step.Field);
            break;
        }
        case TReadOp::Other: ReadValue(v, FFields[std::size_t(step.Field)], data, rec, step.Field); break;
        }
    }
}

void TSQLiteRecordSet::ReadValue(sqlite3_value* v, const TFieldDesc& f, TData& data, std::uint8_t* rec, int field)
{
    // A mapping to another fetch type gets the first try. When ReadConverted declines, the value
    // is read by its data type below.
    if (f.FetchType != dtUnknown && f.FetchType != f.DataType && ReadConverted(v, f, data, rec, field)) return;
    const int cls = sqlite3_value_type(v);
    if (cls == SQLITE_NULL) return;
    switch (f.DataType) {
    case dtString:
    case dtExtString:
    case dtFixedChar:
    case dtWideString:
    case dtExtWideString:
    case dtFixedWideChar:
    case dtMemo:
    case dtWideMemo: data.PutText(rec, field, ValueText(v)); break;
    case dtInt8:
    case dtInt16:
    case dtUInt8:
    case dtUInt16:
    case dtInt32: data.PutInt(rec, field, sqlite3_value_int(v)); break;
    // An unsigned 32-bit field takes the low 32 bits of the 64-bit value, so -1 becomes
    // 4294967295.
    case dtUInt32: data.PutInt(rec, field, sqlite3_value_int64(v) & 0xFFFFFFFF); break;
    case dtInt64:
    case dtUInt64: data.PutInt(rec, field, sqlite3_value_int64(v)); break;
    case dtSingle:
    case dtFloat:
    case dtCurrency: data.PutFloat(rec, field, sqlite3_value_double(v)); break;
    case dtExtended:
        data.PutFloat(rec, field, cls == SQLITE_INTEGER ? double(sqlite3_value_int64(v)) : sqlite3_value_double(v));
        break;
    case dtBCD: {
        // Four implied decimals; a value too large for them is left null rather than wrapped.
        std::int64_t scaled;
        if (cls == SQLITE_INTEGER) {
            // Integers are scaled exactly with an overflow check; 5 becomes 50000.
            if (__builtin_mul_overflow(sqlite3_value_int64(v), std::int64_t(10000), &scaled)) break;
        } else {
            // Floats are rounded to four decimals; 12.34567 becomes 123457. The !(x < 9.2e18) test
            // also rejects NaN.
            const double x = std::round(sqlite3_value_double(v) * 10000.0);
            if (!(std::fabs(x) < 9.2e18)) break;
            scaled = std::int64_t(x);
        }
        data.PutInt(rec, field, scaled);
        break;
    }
    case dtFMTBCD: {
        TBcd bcd;
        bool ok = true;
        // Integers convert exactly, text is parsed as written, and floats go through their default
        // text form, so they keep that text's precision.
        if (cls == SQLITE_INTEGER)
            bcd = rtl::Int64ToBcd(sqlite3_value_int64(v));
        else if (cls == SQLITE_TEXT)
            ok = rtl::TryStrToBcd(ValueText(v), bcd);
        else
            ok = rtl::TryStrToBcd(rtl::FloatToDefaultText(sqlite3_value_double(v)), bcd);
        if (ok) data.PutBcd(rec, field, bcd);
        break;
    }
    case dtDate:
    case dtTime:
    case dtDateTime:
    case dtSQLTimeStamp: {
        // Text that names no date or time is left null rather than read as day zero.
        const std::string_view text = ValueText(v);
        double value;
        if (FIsoDates && ReadIsoDateTime(text, value)) {
            if (f.DataType == dtDate)
                value = std::trunc(value);
            else if (f.DataType == dtTime)
                value = std::fabs(value - std::trunc(value));
        } else {
            const TSQLiteCommand& command = SQLiteCommand();
            int fraction = 0;
            bool failed = false;
            try {
                // A parse error or a failed flag leaves the field null.
                value = ParseDateTimeText(f.DataType, text, command.DateSeparator, command.TimeSeparator,
                                          command.DateFormat, command.TimeFormat, FOptions.NumericDateAsEpoch, fraction,
                                          failed);
            } catch (const EConvertError&) {
                break;
            }
            if (failed) break;
            // The returned fraction, in milliseconds, is added with the sign of the value,
            // following the same negative-day rule as ReadIsoDateTime.
            if (f.DataType != dtDate) value += (value < 0 ? -fraction : fraction) / 86400000.0;
        }
        if (f.DataType == dtSQLTimeStamp)
            data.PutTimeStamp(rec, field, rtl::DateTimeToSQLTimeStamp(value));
        else
            data.PutFloat(rec, field, value);
        break;
    }
    case dtSQLTimeStampOffset: {
        TSQLTimeStampOffset ts;
        const TSQLiteCommand& command = SQLiteCommand();
        try {
            ParseTimeStampOffsetText(ts, ValueText(v), command.DateSeparator, command.TimeSeparator, command.DateFormat,
                                     command.TimeFormat);
        } catch (const EConvertError&) {
            break; // unreadable: null
        }
        data.PutTimeStampOffset(rec, field, ts);
        break;
    }
    // Any non-zero 64-bit value is true.
    case dtBoolean: data.PutInt(rec, field, sqlite3_value_int64(v) != 0 ? 1 : 0); break;
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes:
    case dtBlob: data.PutBytes(rec, field, ValueBlob(v)); break;
    case dtGuid:
        // GUID text is kept as stored, and a blob is formatted by GuidText. Integers and floats
        // give empty text, since NULL already returned above.
        if (cls == SQLITE_TEXT)
            data.PutText(rec, field, ValueText(v));
        else if (cls == SQLITE_BLOB) {
            const std::string_view b = ValueBlob(v);
            // A GUID is 16 bytes; a shorter blob is no GUID and reads as null.
            if (b.size() >= 16) data.PutText(rec, field, GuidText(reinterpret_cast<const unsigned char*>(b.data())));
        } else
            data.PutText(rec, field, {});
        break;
    default: RaiseUnknownDataType(f);
    }
}

// Returns true when it has handled the value, which may mean leaving the field null; false lets
// ReadValue read by data type.
bool TSQLiteRecordSet::ReadConverted(sqlite3_value* v, const TFieldDesc& f, TData& data, std::uint8_t* rec, int field)
{
    const int cls = sqlite3_value_type(v);
    if (f.FetchType == dtGuid) {
        // A GUID presented as text or bytes: the GUID's text.
        std::string text;
        if (cls == SQLITE_TEXT)
            text = ValueText(v);
        else if (cls == SQLITE_BLOB) {
            const std::string_view b = ValueBlob(v);
            if (b.size() < 16) return true; // no GUID: null
            text = GuidText(reinterpret_cast<const unsigned char*>(b.data()));
        } else
            return true;
        // A blob target gets the bytes of the GUID's text.
        if (f.DataType == dtBlob)
            data.PutBytes(rec, field, text);
        else
            data.PutText(rec, field, text);
        return true;
    }
    if (f.DataType == dtBoolean && IsTextField(f.FetchType)) {
        // Truth read from text ("True", "False", numbers); text that names none is null.
        bool value;
        // Numbers are compared through double, so 0.5 is true.
        if (cls == SQLITE_INTEGER || cls == SQLITE_FLOAT)
            data.PutInt(rec, field, sqlite3_value_double(v) != 0 ? 1 : 0);
        else if (cls != SQLITE_NULL && rtl::TryStrToBool(ValueText(v), value))
            data.PutInt(rec, field, value ? 1 : 0);
        return true;
    }
    return false;
}

// Each column becomes SQL literal text: an integer in decimal, a float in its default text, text
// quoted with inner quotes doubled (it's gives 'it''s), a blob as X'0AFF' hex, and everything else
// as NULL.
void TSQLiteRecordSet::ReadRowAsLiterals(sqlite3_stmt* stmt, TData& data)
{
    std::uint8_t* rec = data.AppendRecord();
    std::string text;
    for (std::size_t i = 0; i < FFields.size(); ++i) {
        const int c = FFields[i].ActualFieldNo;
        text.clear();
        // A field from no statement column (ActualFieldNo below 0) becomes the literal NULL.
        switch (c < 0 ? SQLITE_NULL : sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: text = std::to_string(sqlite3_column_int64(stmt, c)); break;
        case SQLITE_FLOAT: text = rtl::FloatToDefaultText(sqlite3_column_double(stmt, c)); break;
        case SQLITE_TEXT: {
            text = "'";
            for (char ch : ColumnText(stmt, c)) {
                if (ch == '\'') text += '\'';
                text += ch;
            }
            text += '\'';
            break;
        }
        case SQLITE_BLOB: {
            static constexpr char kHex[] = "0123456789ABCDEF";
            text = "X'";
            for (unsigned char b : ColumnBlob(stmt, c)) {
                text += kHex[b >> 4];
                text += kHex[b & 15];
            }
            text += '\'';
            break;
        }
        default: text = "NULL";
        }
        data.PutText(rec, int(i), text);
    }
}

bool TSQLiteRecordSet::Fetch()
{
    if (!GetActive()) throw EDAError("Record set is not open");
    // Moves within FData, which calls FetchBlock for the next block when the current one runs out.
    return FData.Next();
}

bool TSQLiteRecordSet::FetchRow(std::vector<rtl::Variant>&) { return FData.Next(); }

void TSQLiteRecordSet::GetFieldAsVariant(int index, rtl::Variant& value) const
{
    if (index < 0 || index >= int(FFields.size())) throw EDAError("Field index out of range");
    // The value comes from FData's current record, not from the statement, which may already stand
    // rows further on.
    value = FData.GetVariant(index);
}

// Reads every remaining block into the data.
void TSQLiteRecordSet::SetToEnd() { FData.FetchAll(); }

void TSQLiteRecordSet::InternalClose()
{
    // The block data is closed before the base class closes.
    FData.Close();
    TDrvRecordSet::InternalClose();
}

bool TSQLiteRecordSet::SupportsColumnMetadata() const
{
    const auto* connection = dynamic_cast<const TSQLiteConnection*>(GetConnection());
    // Column metadata needs a TSQLiteConnection whose API offers it; any other connection gives
    // false.
    return connection && connection->API().HasColumnMetadata();
}

void TSQLiteRecordSet::FillColumnsFromMetadata(const TDrvTablesInfo& tables, TDrvColumnsInfo& columns)
{
    struct TColumnRow {
        std::string Name, Default;
    };
    for (std::size_t t = 0; t < tables.Count(); ++t) {
        const int table = int(t);
        const bool updating = table == tables.UpdatingTableIndex;
        // Without extended field info, only the updating table is queried.
        if (!FExtendedFieldsInfo && !updating) continue;
        TSQLiteMetaData metaData(GetConnection(), GetTransaction());
        TMetaDataResult result;
        // The table's columns come from the "Columns" metadata in definition order, with their
        // default values (empty when null).
        metaData.GetMetaData("Columns", {"TABLE_NAME=" + tables[t].TableName}, result);
        std::vector<TColumnRow> rows;
        while (result.Next()) {
            const rtl::Variant def = result.FieldByName("DEFAULT_VALUE");
            rows.push_back({result.FieldByName("COLUMN_NAME").AsString(), def.IsEmptyOrNull() ? "" : def.AsString()});
        }
        for (std::size_t k = 0; k < columns.size(); ++k) {
            // Entries bound to another table are skipped; unbound entries (TableIndex below 0) are
            // matched against every table in turn.
            if (columns[k].TableIndex >= 0 && columns[k].TableIndex != table) continue;
            if (columns[k].Name == "*") {
                // The columns of this table, in their order, right after the "*" entry, which stays.
                std::vector<TDrvColumnInfo> expanded;
                for (const TColumnRow& row : rows)
                    expanded.push_back({columns[k].Qualifier, row.Name, row.Name, table,
                                        updating && FDefaultValues ? row.Default : std::string()});
                columns.insert(columns.begin() + std::ptrdiff_t(k) + 1, expanded.begin(), expanded.end());
                // k moves past the inserted entries so they are not visited again. With "*" at 0
                // and three columns, entries 1 to 3 are inserted, k becomes 3, and the loop
                // continues at 4.
                k += expanded.size();
                continue;
            }
            TDrvColumnInfo& c = columns[k];
            // An entry already bound is revisited only to fill default values for the updating
            // table.
            if (c.TableIndex >= 0 && !(FDefaultValues && updating)) continue;
            for (const TColumnRow& row : rows)
                if (rtl::SameText(row.Name, c.Name)) {
                    c.TableIndex = table;
                    if (FDefaultValues) c.DefaultValue = row.Default;
                    break;
                }
        }
    }
}
