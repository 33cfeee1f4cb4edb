/*
 * Implements the base record source behind one virtual table: quoting of column names for the
 * CREATE TABLE declaration, lazy creation of the SQL dialect and field accessor, the registry of
 * scan plans, and record matching. A scan walks records through the abstract MoveNext and
 * IsEndOfData. MatchConstraintItem tests each record item by item. It first converts the term
 * value to the column's type with ValueToFieldVariant, then calls the source's MatchField
 * operations. PrepareConstraint rewrites term values into the key kind of a plan's local index and
 * sets TypedCompare, so matching can take the typed paths. Operations the base cannot perform
 * raise EAbstractError, which GetPlanningRecordCount turns into -1.
 */
#include "sqlvirtual/VirtualData.h"

#include "sqlvirtual/VirtualValueText.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace vvtext;

// ---------------------------------------------------------------------------------------------
// TVirtualSQLInfo

namespace {

// Builds the keyword set once, on first call, from SQLite's keyword table, and returns the same
// set afterwards. Each name is taken by pointer and length, as sqlite3_keyword_name reports it.
const std::set<std::string>& SQLiteKeywords()
{
    static const std::set<std::string> words = [] {
        std::set<std::string> w;
        for (int i = 0, n = sqlite3_keyword_count(); i < n; ++i) {
            const char* z = nullptr;
            int len = 0;
            if (sqlite3_keyword_name(i, &z, &len) == SQLITE_OK) w.emplace(z, static_cast<size_t>(len));
        }
        return w;
    }();
    return words;
}

// Folds only ASCII a to z, so bytes of multi-byte UTF-8 characters pass through unchanged and the
// keyword lookup does not depend on a locale.
std::string AsciiUpper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Bracket quoting closes with ']', and every other supported quote character closes with itself.
char ClosingQuote(char open) { return open == '[' ? ']' : open; }

} // namespace

// Doubles every double quote inside the name, so a"b becomes "a""b" and the name cannot end its
// quotes early.
std::string QuoteSQLiteIdentifier(const std::string& name)
{
    std::string r;
    r.reserve(name.size() + 2);
    r += '"';
    for (char c : name) {
        if (c == '"') r += '"';
        r += c;
    }
    r += '"';
    return r;
}

TVirtualSQLInfo::TVirtualSQLInfo(std::set<std::string> keywords) : FKeywords(std::move(keywords))
{
    // An empty set falls back to SQLite's own keywords, so a default-constructed dialect still
    // recognises reserved words.
    if (FKeywords.empty()) FKeywords = SQLiteKeywords();
}

bool TVirtualSQLInfo::IsQuoted(const std::string& name) const
{
    // A single character cannot be both the opening and the closing quote, so names shorter than
    // two characters count as unquoted.
    if (name.size() < 2) return false;
    char f = name.front(), l = name.back();
    return (f == '[' && l == ']') || (f == '"' && l == '"') || (f == '`' && l == '`') || (f == '\'' && l == '\'');
}

std::string TVirtualSQLInfo::Unquote(const std::string& name) const
{
    if (!IsQuoted(name)) return name;
    char close = ClosingQuote(name.front());
    std::string r;
    // Walks the characters between the outer quotes and skips the second of a doubled closing
    // quote. For example, [a]]b] gives a]b. The i + 2 bound keeps the final outer quote from being
    // taken as part of a pair.
    for (size_t i = 1; i + 1 < name.size(); ++i) {
        r += name[i];
        if (name[i] == close && i + 2 < name.size() && name[i + 1] == close) ++i; // doubled quote
    }
    return r;
}

bool TVirtualSQLInfo::QuotesNeeded(const std::string& name)
{
    // An empty name, or one starting with a digit, cannot be written as a bare identifier.
    if (name.empty()) return true;
    if (name[0] >= '0' && name[0] <= '9') return true;
    for (unsigned char c : name) {
        // Bytes of 0x80 and above are accepted, so UTF-8 letters in names stay unquoted; any other
        // punctuation or whitespace forces quoting.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
                  c >= 0x80;
        if (!ok) return true;
    }
    return false;
}

// The name is upper-cased before the lookup, so select and SELECT both match the upper-case table.
bool TVirtualSQLInfo::IsKeyword(const std::string& name) const { return FKeywords.count(AsciiUpper(name)) > 0; }

std::string TVirtualSQLInfo::QuoteIfNeeded(const std::string& name) const
{
    // The name is unquoted first so an already quoted name is not quoted twice. For example,
    // [order] unquotes to order, which as a keyword comes back as [order] under the default
    // brackets.
    std::string n = Unquote(name);
    if (!IsKeyword(n) && !QuotesNeeded(n)) return n;
    // Brackets read best and need no escaping when the name has no "]"; any other name takes
    // double quotes with the ones inside doubled, so no name can end its quotes early.
    if (n.find(']') == std::string::npos) return std::string(1, LeftQuote()) + n + RightQuote();
    // For example, x]y cannot go in brackets, so it comes back as "x]y".
    return QuoteSQLiteIdentifier(n);
}

// ---------------------------------------------------------------------------------------------
// TVirtualData: life, declaration, plan registry

TVirtualData::TVirtualData() = default;

// Local indexes hold a reference to this object, so they are released here while the whole object
// is still alive.
TVirtualData::~TVirtualData() { ClearConstraints(); }

std::unique_ptr<TVirtualLocalIndex> TVirtualData::CreateLocalIndex(size_t capacity)
{
    // The new index borrows this data object, and the caller owns the result.
    return std::make_unique<TVirtualLocalIndex>(*this, capacity);
}

std::unique_ptr<TFieldAccessor> TVirtualData::CreateFieldAccessor() { throw EAbstractError(); }

std::unique_ptr<TVirtualSQLInfo> TVirtualData::CreateSQLInfo() { return std::make_unique<TVirtualSQLInfo>(); }

// Created on first use and kept for the object's life; later calls return the same dialect.
TVirtualSQLInfo& TVirtualData::GetSQLInfo()
{
    if (!FSQLInfo) FSQLInfo = CreateSQLInfo();
    return *FSQLInfo;
}

const TFieldAccessor& TVirtualData::GetFieldAccessor()
{
    // If CreateFieldAccessor throws, nothing is stored, and the next call tries again.
    if (!FFieldAccessor) FFieldAccessor = CreateFieldAccessor();
    return *FFieldAccessor;
}

void TVirtualData::PrepareFields(TTypeNameRegistry* registry)
{
    // Prepares the source if needed and then lets it describe its columns and register type names.
    // FieldsDescribed then lets PrepareForPlanning skip reactivation.
    if (!IsPrepared()) Prepare();
    DescribeFields(registry);
    FieldsDescribed = true;
}

void TVirtualData::ReactivateIfClosed()
{
    // Only sources that close when idle are reopened; any other source is left as it is.
    if (CloseWhenIdle && !IsActive()) Reactivate();
}

void TVirtualData::PrepareForPlanning()
{
    if (!FieldsDescribed) ReactivateIfClosed();
}

// Codes 1 to 33 (dtVarChar through dtWideMemo) count as supported. dtNull and every code above 33,
// such as dtObject or dtXML, do not.
bool TVirtualData::IsSupportedDataType(uint16_t dataType) { return dataType >= 1 && dataType <= 33; }

std::string TVirtualData::GetFieldTypeName(const TVirtualFieldDesc& desc)
{
    // Codes without a case fall back to BLOB.
    switch (desc.DataType) {
    case 0: return "NULL";
    case 1: return "VARCHAR";
    case 2: return "EXTVARCHAR";
    case 3: return "WVARCHAR";
    case 4: return "EXTWVARCHAR";
    case 5: return "CHAR";
    case 6: return "WCHAR";
    case 7: return "TINYINT";
    case 8: return "SMALLINT";
    case 9: return "INTEGER";
    case 10: return "BIGINT";
    case 11: return "BYTE";
    case 12: return "WORD";
    case 13: return "LONGWORD";
    case 14: return "UBIGINT";
    case 15: return "REAL";
    // A float with decimals is declared NUMERIC, and one without decimals is declared FLOAT.
    case 16: return desc.Scale != 0 ? "NUMERIC" : "FLOAT";
    case 17: return "EXTENDED";
    case 18: return "MONEY";
    case 19: return "BCD";
    case 20: return "FMTBCD";
    case 21: return "DATE";
    case 22: return "TIME";
    case 23: return "DATETIME";
    case 24: return "TIMESTAMP";
    case 25: return "TIMESTAMPOFFSET";
    case 26: return "BOOLEAN";
    case 27: return "BYTES";
    case 28: return "VARBYTES";
    case 30: return "EXTVARBYTES";
    case 31: return "BLOB";
    case 32: return "TEXT";
    case 33: return "WTEXT";
    case 35: return "OBJECT";
    case 37: return "ARRAY";
    case 38: return "ATABLE";
    case 39: return "GUID";
    case 40: return "CURSOR";
    case 41: return "XML";
    default: return "BLOB";
    }
}

std::string TVirtualData::GetFieldTypeDefinition(const TVirtualFieldDesc& desc)
{
    std::string n = GetFieldTypeName(desc);
    // Length and scale are appended where the type takes them. For example, dtFloat with Length 10
    // and Scale 2 gives NUMERIC(10, 2), and dtVarChar with Length 40 gives VARCHAR(40).
    const std::string len = std::to_string(desc.Length), scale = std::to_string(desc.Scale);
    switch (desc.DataType) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 27:
    case 28:
    case 30:
    case 39: return n + "(" + len + ")";
    case 16: return n + "(" + len + ", " + scale + ")";
    case 19:
    case 20: return n + "(" + len + ", " + scale + ") COLLATE BCD";
    case 22:
    case 23:
    // Time types carry only their scale, the digits of fractional seconds, and only when it is
    // non-zero. For example, TIMESTAMP with Scale 3 gives TIMESTAMP(3).
    case 24: return desc.Scale != 0 ? n + "(" + scale + ")" : n;
    default: return n;
    }
}

std::string TVirtualData::BuildCreateTableSQL()
{
    // No fields give an empty string. Key names are collected first, without duplicates, because
    // their count decides between a column PRIMARY KEY and a table-level PRIMARY KEY(...) clause.
    if (FieldDescs.empty()) return {};
    std::vector<std::string> keys;
    for (const auto& f : FieldDescs)
        if (f.IsKey && std::find(keys.begin(), keys.end(), f.Name) == keys.end()) keys.push_back(f.Name);
    const TVirtualSQLInfo& info = GetSQLInfo();
    std::string sql = "CREATE TABLE VT(";
    for (size_t i = 0; i < FieldDescs.size(); ++i) {
        const auto& f = FieldDescs[i];
        sql += info.QuoteIfNeeded(f.Name);
        sql += ' ';
        if (f.Hidden) sql += "HIDDEN ";
        sql += GetFieldTypeDefinition(f);
        // NOT NULL is left off only for a single-column dtInteger key. For example, a Required key
        // id gives id INTEGER PRIMARY KEY, while a Required dtBigInt key gives BIGINT NOT NULL
        // PRIMARY KEY.
        if (f.Required && (!f.IsKey || keys.size() > 1 || f.DataType != dtInteger)) sql += " NOT NULL";
        if (f.IsKey && keys.size() == 1) sql += " PRIMARY KEY";
        if (i + 1 < FieldDescs.size()) sql += ", ";
    }
    // With two or more keys, each key stays a plain column and the key is declared at the end. For
    // example, two Required keys give CREATE TABLE VT(a INTEGER NOT NULL, b TEXT NOT NULL, PRIMARY
    // KEY(a, b)).
    if (keys.size() > 1) {
        sql += ", PRIMARY KEY(";
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i) sql += ", ";
            sql += info.QuoteIfNeeded(keys[i]);
        }
        sql += ")";
    }
    sql += ")";
    return sql;
}

void TVirtualData::GetEstimatedCost(const TVirtualConstraint& constraint, int32_t& cost)
{
    // Each used item costs 5 on a key or auto-increment column and 10 on any other; items marked
    // NoFieldIndex cost nothing. One key item plus one other gives 15. A plan with no used items
    // costs 10 per column, so four columns give 40.
    cost = 0;
    for (const auto& item : constraint.Items) {
        if (item.FieldIndex == NoFieldIndex) continue;
        const auto& f = FieldDescs.at(item.FieldIndex);
        cost += (f.IsKey || f.IsAutoIncrement) ? 5 : 10;
    }
    if (cost == 0) cost = 10 * static_cast<int32_t>(FieldDescs.size());
}

int64_t TVirtualData::GetPlanningRecordCount()
{
    // A source without GetRecordCount reports -1 instead of failing planning; any other exception
    // passes through.
    try {
        return GetRecordCount();
    } catch (const EAbstractError&) {
        return -1;
    }
}

int32_t TVirtualData::AddConstraint(const TVirtualConstraint& plan)
{
    // Plans are only appended, so the returned count minus one is the new plan's position.
    Constraints.push_back(plan);
    ConstraintCount = static_cast<int32_t>(Constraints.size());
    return ConstraintCount;
}

int32_t TVirtualData::FindConstraint(const TVirtualConstraint& plan) const
{
    // Plans match on local index and indexed item, then item by item in order on field, argument
    // position and operation. Term values, collations and ColumnsUsed are ignored. The first
    // match's position is returned.
    for (int32_t n = 0; n < ConstraintCount; ++n) {
        const auto& c = Constraints[n];
        if (c.LocalIndex != plan.LocalIndex || c.IndexItem != plan.IndexItem || c.Items.size() != plan.Items.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < c.Items.size() && same; ++i)
            same = c.Items[i].FieldIndex == plan.Items[i].FieldIndex && c.Items[i].ArgIndex == plan.Items[i].ArgIndex &&
                   c.Items[i].Operation == plan.Items[i].Operation;
        if (same) return n;
    }
    return -1;
}

void TVirtualData::ClearConstraints()
{
    // Indexes go first, because plans refer to them by their position in LocalIndexes.
    ClearLocalIndexes();
    Constraints.clear();
    ConstraintCount = 0;
}

void TVirtualData::ClearLocalIndexes() { LocalIndexes.clear(); }

// ---------------------------------------------------------------------------------------------
// TVirtualData: values and matching

bool TVirtualData::ValueToFieldVariant(int32_t field, const TVirtualValue& value, rtl::Variant& v)
{
    // v starts empty. A case that does not set it leaves it empty, and MatchConstraintItem then
    // replaces it with the term as it came.
    v = rtl::Variant();
    const uint16_t dt = FieldDescs.at(field).DataType;
    const uint8_t kind = value.ValueKind;
    const bool isText = kind == vkVariantText || kind == vkAnsiText || kind == vkWideText;
    switch (dt) {
    case 0:
        // A dtNull column takes the term in its own kind, and a blob is turned into text.
        if (kind == vkInt64)
            v = VInt64(value.IntValue);
        else if (kind == vkDouble)
            v = VDouble(value.FloatValue);
        else if (isText)
            v = VText(TermText(value));
        else if (kind == vkBlob)
            v = VText(BlobText(value.Value));
        return true;
    // Text columns take every term kind as text; a double goes through RealToText and a blob
    // through BlobText.
    case 1:
    case 2:
    case 5:
    case 32:
    case 3:
    case 4:
    case 6:
    case 33:
        // Integers are written whole: a 64-bit value compared with a text column keeps its digits.
        if (kind == vkInt64)
            v = VText(std::to_string(value.IntValue));
        else if (kind == vkDouble)
            v = VText(RealToText(value.FloatValue));
        else if (isText)
            v = VText(TermText(value));
        else if (kind == vkBlob)
            v = VText(BlobText(value.Value));
        return true;
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18: {
        // Integer and float columns alike: the term keeps its own number kind.
        if (kind == vkInt64)
            v = VInt64(value.IntValue);
        else if (kind == vkDouble)
            v = VDouble(value.FloatValue);
        else if (isText) {
            // Text is tried as an integer first, then as a float. For example, "42" becomes 42,
            // "2.5" becomes 2.5, and "abc" returns false so the term is compared as its text.
            int64_t i = 0;
            double d = 0;
            const std::string t = TermText(value);
            if (TryTextToInt64(t, i))
                v = VInt64(i);
            else if (TryTextToDouble(t, d))
                v = VDouble(d); // "2.5" against an integer column stays 2.5
            else
                return false;
        }
        return true;
    }
    case 19:
    // BCD columns convert the variant form of any term kind to a double.
    case 20: v = VDouble(VariantToDoubleOrCastError(value.Value)); return true;
    case 21:
    case 22:
    case 23:
    case 24:
        // An integer or double is taken as a date-time value directly, with the integer widened to
        // a double.
        if (kind == vkInt64)
            v = VDate(static_cast<double>(value.IntValue));
        else if (kind == vkDouble)
            v = VDate(value.FloatValue);
        else if (isText) {
            // SQLite compares the column's text with the term: only a text written as the column writes
            // its values stands for a value (milliseconds kept). Any other text does not convert, and the
            // caller compares it as it came, as a text.
            double d = 0;
            if (!DateTimeTermValue(dt, GetFieldScale(field), TermText(value), d)) return false;
            v = VDate(d);
        }
        return true;
    case 25:
        // An offset timestamp is matched only as text; other kinds leave v empty.
        if (isText) v = VText(TermText(value));
        return true;
    case 26: {
        // Any non-zero number is true. Text must parse as a boolean, or the item falls back to the
        // raw term.
        if (kind == vkInt64)
            v = VBool(value.IntValue != 0);
        else if (kind == vkDouble)
            v = VBool(value.FloatValue != 0);
        else if (isText) {
            bool b = false;
            if (!TryTextToBool(TermText(value), b)) return false;
            v = VBool(b);
        }
        return true;
    }
    case 27:
    case 28:
    case 30:
    case 31:
        // Binary columns take text as bytes and keep a blob's variant unchanged; numbers leave v
        // empty.
        if (isText)
            v = VBytesFromText(TermText(value));
        else if (kind == vkBlob)
            v = value.Value;
        return true;
    // Types with no case, such as GUID or XML, convert nothing.
    default: return true;
    }
}

bool TVirtualData::MatchConstraintItem(const TVirtualConstraintItem& item)
{
    const auto& value = item.Value;
    // A NULL term can match only under IS NULL or IS NOT NULL, tested against a null variant. Any
    // other operation on NULL is false, as in SQL.
    if (value.ValueKind == vkNull) {
        if (item.Operation == vop::IsNull || item.Operation == vop::IsNotNull)
            return MatchFieldValue(item.FieldIndex, item.Operation, VNull(), vcoll::Binary);
        return false;
    }
    // Once PrepareConstraint has put the value in the index's key kind, the typed operations are
    // called directly and conversion is skipped.
    if (item.TypedCompare && item.CanIndex) {
        if (value.ValueKind == vkInt64) return MatchFieldInt64(item.FieldIndex, item.Operation, value.IntValue);
        if (value.ValueKind == vkDouble) return MatchFieldFloat(item.FieldIndex, item.Operation, value.FloatValue);
        return MatchFieldValue(item.FieldIndex, item.Operation, value.Value, item.CollationKind);
    }
    // The term is converted to the column's type the way SQLite applies a column's affinity; a value
    // that does not convert is compared as it came, never as an empty value that would match by accident.
    rtl::Variant v;
    if (!ValueToFieldVariant(item.FieldIndex, value, v) || VIsEmpty(v)) v = value.Value;
    return MatchFieldValue(item.FieldIndex, item.Operation, v, item.CollationKind);
}

bool TVirtualData::IsFilteredOut(const TVirtualConstraint& constraint, int32_t skip)
{
    // Stops at the first failing item. skip leaves out one item; for example, with three items and
    // skip 0, only items 1 and 2 are tested.
    for (size_t i = 0; i < constraint.Items.size(); ++i) {
        if (static_cast<int32_t>(i) == skip) continue;
        if (!MatchConstraintItem(constraint.Items[i])) return true;
    }
    return false;
}

bool TVirtualData::FindNextMatch(TVirtualConstraint& constraint)
{
    for (;;) {
        // The end is tested before MoveNext so a finished scan never moves past its end, and after
        // it so the end is not tested as a record. Only a passing record is loaded.
        if (IsEndOfData(&constraint)) return false;
        MoveNext();
        if (IsEndOfData(&constraint)) return false;
        if (!IsFilteredOut(constraint, -1)) {
            LoadCurrentRecord();
            return true;
        }
    }
}

int64_t TVirtualData::FindFirstMatch(TVirtualConstraint& constraint)
{
    // Returns the matched record's position, which the module uses as the rowid, or -1 at the end.
    return FindNextMatch(constraint) ? GetRecordPosition() : -1;
}

int64_t TVirtualData::FindFirst(TVirtualConstraint* constraint)
{
    // Without a constraint, nothing is scanned and -1 comes back.
    if (!constraint) return -1;
    return FindFirstMatch(*constraint);
}

int64_t TVirtualData::FindNext(int64_t position, TVirtualConstraint* constraint)
{
    // The record at position is made current, and FindNextMatch moves past it, so that record is
    // never returned twice.
    if (position == -1 || !constraint) return -1;
    SetRecordPosition(position);
    // The body of the base FindFirst, not the virtual one: a source's FindFirst restarts its scan.
    return FindFirstMatch(*constraint);
}

void TVirtualData::EnsureActive()
{
    // Activation goes through the virtual FindFirst with no constraint; the base version only
    // returns -1, so it opens nothing unless a source overrides it.
    if (!IsActive()) FindFirst(nullptr);
}

void TVirtualData::GetFieldValue(rtl::Variant& v, int32_t field, bool& isNull)
{
    // v is reset first so a null field leaves it empty, and ReadFieldValue is called only for
    // non-null fields.
    v = rtl::Variant();
    isNull = IsFieldNull(field);
    if (!isNull) ReadFieldValue(v, field);
}

void TVirtualData::PrepareConstraint(TVirtualConstraint& constraint)
{
    // A plan without a valid local-index position is marked as unindexed, and its values are left
    // as they are.
    if (constraint.LocalIndex < 0 || constraint.LocalIndex >= static_cast<int32_t>(LocalIndexes.size())) {
        constraint.LocalIndex = -1;
        return;
    }
    TVirtualLocalIndex& index = *LocalIndexes[constraint.LocalIndex].second;
    for (auto& item : constraint.Items) {
        // Items the plan does not use (NoFieldIndex is negative) are skipped.
        if (item.FieldIndex < 0) continue;
        auto& val = item.Value;
        const uint16_t dt = FieldDescs.at(item.FieldIndex).DataType;
        // The index is asked for a handle by the source's own column number, ActualIndex, not by
        // SQLite's column number.
        const int64_t h = index.GetFieldHandle(FieldDescs.at(item.FieldIndex).ActualIndex);
        const bool isText = val.ValueKind == vkVariantText || val.ValueKind == vkAnsiText ||
                            val.ValueKind == vkWideText;
        // Integer keys: text that parses as an integer, such as "17", is rewritten to the integer
        // 17 so the typed path can seek. Other text leaves TypedCompare false.
        if (index.IsInt64Key(h)) {
            item.TypedCompare = val.ValueKind == vkInt64;
            int64_t i = 0;
            if (isText && TryTextToInt64(TermText(val), i)) {
                val.ValueKind = vkInt64;
                val.IntValue = i;
                val.Value = VInt64(i);
                item.TypedCompare = true;
            }
        } else if (!index.IsFloatKey(h) && !index.IsDateTimeKey(h)) {
            // String keys compare typed only for ANSI or wide text terms; a variant-only text or a
            // number takes the converting path.
            item.TypedCompare = (val.ValueKind == vkAnsiText || val.ValueKind == vkWideText) &&
                                (index.IsAnsiStringKey(h) || index.IsWideStringKey(h));
        } else {
            // Float and date-time keys: an integer widens to a double, so 3 becomes 3.0. Text
            // parses as a number, or for date-time keys through DateTimeTermValue.
            item.TypedCompare = val.ValueKind == vkDouble;
            bool converted = false;
            double d = 0;
            if (val.ValueKind == vkInt64) {
                d = static_cast<double>(val.IntValue);
                converted = true;
            } else if (isText) {
                if (index.IsDateTimeKey(h)) {
                    // Only a text written as the column writes its values seeks; any other is compared as a
                    // text by the scan.
                    converted = DateTimeTermValue(dt, GetFieldScale(item.FieldIndex), TermText(val), d);
                } else {
                    converted = TryTextToDouble(TermText(val), d);
                }
            }
            // Only a converted value changes kind. A term that fails conversion keeps its form,
            // and TypedCompare stays as set above.
            if (converted) {
                val.ValueKind = vkDouble;
                val.FloatValue = d;
                val.Value = VDouble(d);
                item.TypedCompare = true;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Abstract operations

void TVirtualData::MoveNext() { throw EAbstractError(); }
// Each of these operations raises EAbstractError until a data source overrides it;
// GetPlanningRecordCount catches it to detect a missing GetRecordCount.
bool TVirtualData::IsEndOfData(const TVirtualConstraint*) { throw EAbstractError(); }
bool TVirtualData::MatchFieldValue(int32_t, uint8_t, const rtl::Variant&, uint8_t) { throw EAbstractError(); }
bool TVirtualData::MatchFieldInt64(int32_t, uint8_t, int64_t) { throw EAbstractError(); }
bool TVirtualData::MatchFieldFloat(int32_t, uint8_t, double) { throw EAbstractError(); }
bool TVirtualData::IsActive() { throw EAbstractError(); }
int64_t TVirtualData::GetRecordPosition() { throw EAbstractError(); }
void TVirtualData::SetRecordPosition(int64_t) { throw EAbstractError(); }
int64_t TVirtualData::GetRecordCount() { throw EAbstractError(); }
bool TVirtualData::IsFieldNull(int32_t) { throw EAbstractError(); }
void TVirtualData::ReadFieldValue(rtl::Variant&, int32_t) { throw EAbstractError(); }
void TVirtualData::UpdateRecord(TVirtualValues&) { throw EAbstractError(); }
void TVirtualData::InsertRecord(TVirtualValues&) { throw EAbstractError(); }
void TVirtualData::DeleteRecord(TVirtualValues&) { throw EAbstractError(); }
bool TVirtualData::InTransaction() { throw EAbstractError(); }
void TVirtualData::StartTransaction() { throw EAbstractError(); }
void TVirtualData::Commit() { throw EAbstractError(); }
void TVirtualData::Rollback() { throw EAbstractError(); }
bool TVirtualData::CanIndexField(int32_t) { throw EAbstractError(); }
