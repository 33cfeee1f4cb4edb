// A TVirtualData over rows held in memory, for the virtual-table tests. It behaves like a table
// source: positions are stable row numbers starting at 1 (the rowid), deleted rows keep their slot,
// term values compare the way SQLite compares a column with a value (NULL < numbers < texts < blobs),
// and with CanIndex it builds, sorts and walks local indexes as a real source does. Every call of
// interest is logged, and any logged operation can be made to throw.
#pragma once

#include "sqlvirtual/LiteModule.h"
#include "sqlvirtual/VirtualData.h"
#include "sqlvirtual/VirtualValueText.h"

#include <sqlite3.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fake {

using Row = std::vector<rtl::Variant>; // Null for an SQL NULL

// SQLite's order of values of different classes: NULL, numbers, texts, blobs.
inline int ClassOf(const rtl::Variant& v)
{
    // Empty and Null both count as SQL NULL, class 0; a varDate joins the numbers in class 1 and
    // compares by its numeric value.
    if (v.IsEmptyOrNull()) return 0;
    if (v.IsNumeric() || v.VarType() == rtl::varDate) return 1;
    if (v.IsText()) return 2;
    return 3;
}

inline std::string BytesOf(const rtl::Variant& v)
{
    // Blob content first, then a byte array, then any other value through its text form.
    if (v.IsBlob()) return v.AsBlob()->AsString();
    if (const auto* b = v.BytesPtr()) return std::string(b->begin(), b->end());
    return v.AsString();
}

// -1, 0, 1 in SQLite's order (both values not NULL).
inline int CompareValues(const rtl::Variant& a, const rtl::Variant& b)
{
    // Values of different classes order by class alone, so any number sorts before any text and
    // any text before any blob.
    const int ca = ClassOf(a), cb = ClassOf(b);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 1) {
        // Two ordinals compare as Int64 and keep full 64-bit precision; any other numeric pair,
        // dates included, compares as doubles.
        if (a.IsOrdinal() && b.IsOrdinal()) {
            const int64_t x = a.AsInt64(), y = b.AsInt64();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        const double x = a.AsFloat(), y = b.AsFloat();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // Texts and blobs compare byte by byte with memcmp; on a common prefix the shorter value sorts
    // first, so "ab" < "abc".
    const std::string x = ca == 2 ? *a.TextPtr() : BytesOf(a), y = ca == 2 ? *b.TextPtr() : BytesOf(b);
    const int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
    if (c != 0) return c < 0 ? -1 : 1;
    return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
}

class Source;

// Reads index keys straight from the source's rows: record is a row slot encoded by ItemOf, and h
// is a column number into that row; a NULL reads as 0 or as empty text.
class Accessor : public TFieldAccessor {
public:
    explicit Accessor(const Source& d) : D(d) {}
    int64_t GetAsInt64(int64_t h, const void* record) const override;
    double GetAsFloat(int64_t h, const void* record) const override;
    void GetAsAnsiString(std::string& t, int64_t h, const void* record) const override;
    // Wide and ANSI texts share the same std::string, so the wide read delegates.
    void GetAsWideString(std::string& t, int64_t h, const void* record) const override
    {
        GetAsAnsiString(t, h, record);
    }
    const Source& D;
};

// Items and records are row slots encoded as pointers (slot + 1).
class Index : public TVirtualLocalIndex {
public:
    Index(Source& d, size_t capacity);
    // Removes the +100 that the Source constructor adds to ActualIndex, so a handle is a plain
    // column number into a Row: 102 gives 2.
    int64_t GetFieldHandle(int32_t actualIndex) override { return actualIndex - 100; }
    // An item is already the encoded row slot, so it serves as its own record.
    const void* GetItemRecord(void* item) override { return item; }
    int CompareItems(int64_t h, void* a, void* b, uint8_t, const std::string&) override;
    bool IsInt64Key(int64_t h) override;
    bool IsDateTimeKey(int64_t h) override;
    bool IsFloatKey(int64_t h) override;
    bool IsAnsiStringKey(int64_t h) override;
    // No key reports as wide text; every text key goes through the ANSI path.
    bool IsWideStringKey(int64_t) override { return false; }
    Source& D;
};

// Slot 0 is encoded as pointer value 1, so no item is ever a null pointer: ItemOf(0) is 1 and
// SlotOf of that is 0 again.
inline size_t SlotOf(const void* record) { return reinterpret_cast<uintptr_t>(record) - 1; }
inline void* ItemOf(size_t slot) { return reinterpret_cast<void*>(static_cast<uintptr_t>(slot + 1)); }

class Source : public TVirtualData {
public:
    Source(TVirtualFieldDescs fields, std::vector<Row> rows) : FFields(std::move(fields))
    {
        // The source's own column numbers differ from SQLite's, as a table file's would.
        for (size_t k = 0; k < FFields.size(); ++k) FFields[k].ActualIndex = static_cast<int32_t>(k) + 100;
        // Every given row starts present; only DeleteRecord empties a slot.
        for (auto& r : rows) Rows.emplace_back(std::move(r));
    }

    // Behaviour switches.
    bool CanIndex = false; // allow local indexes on every column
    std::string ThrowIn;   // an operation name that throws
    // IsActive reports this flag; Close clears it, and Reactivate and FindFirst set it again.
    bool Active = true;
    std::vector<std::string> Log;

    // Deleted rows keep their slot, so the rowids of later rows never shift.
    std::vector<std::optional<Row>> Rows; // slot i holds rowid i + 1; nullopt: deleted

    // The operation is logged before it can throw, so a failing operation still shows up in Log.
    void Touch(const std::string& op)
    {
        Log.push_back(op);
        if (op == ThrowIn) throw Exception("fake failure in " + op);
    }

    std::unique_ptr<TFieldAccessor> CreateFieldAccessor() override { return std::make_unique<Accessor>(*this); }
    std::unique_ptr<TVirtualLocalIndex> CreateLocalIndex(size_t capacity) override
    {
        return std::make_unique<Index>(*this, capacity);
    }

    void DescribeFields(TTypeNameRegistry*) override
    {
        Touch("DescribeFields");
        FieldDescs = FFields;
    }
    bool IsActive() override { return Active; }
    void Reactivate() override
    {
        Touch("Reactivate");
        Active = true;
    }
    void Close() override
    {
        Touch("Close");
        Active = false;
    }
    void LastCursorClosed() override { Touch("LastCursorClosed"); }
    void EndScan(TVirtualConstraint& scan) override { Touch("EndScan"); }
    // FindFirst adds one entry per call that has a constraint; a call without one adds nothing.
    std::vector<uint64_t> ColumnsUsed; // what every FindFirst was told the statement reads

    void MoveNext() override
    {
        // Skips deleted slots; reaching Rows.size() is the end that IsEndOfData reports.
        do ++FPos;
        while (FPos < static_cast<int64_t>(Rows.size()) && !Rows[FPos]);
    }
    bool IsEndOfData(const TVirtualConstraint*) override { return FPos >= static_cast<int64_t>(Rows.size()); }

    // Always starts before the first row. With a local index in the plan, it seeks the first index
    // position and walks from there, and -1 means no row; without one, the base class scans.
    int64_t FindFirst(TVirtualConstraint* c) override
    {
        Touch("FindFirst");
        if (c) ColumnsUsed.push_back(c->ColumnsUsed);
        Active = true;
        FPos = -1;
        if (c && c->LocalIndex >= 0) {
            Index& ix = static_cast<Index&>(*LocalIndexes.at(c->LocalIndex).second);
            const int32_t p = ix.Seek(*c);
            if (p < 0) return -1;
            return WalkFrom(ix, *c, p);
        }
        return TVirtualData::FindFirst(c);
    }

    int64_t FindNext(int64_t position, TVirtualConstraint* c) override
    {
        Touch("FindNext");
        // Resumes the index walk one past c->CurrentItem; a position of -1 means the walk already
        // ended, so that case goes to the base class.
        if (c && c->LocalIndex >= 0 && position != -1) {
            Index& ix = static_cast<Index&>(*LocalIndexes.at(c->LocalIndex).second);
            return WalkFrom(ix, *c, c->CurrentItem + 1);
        }
        return TVirtualData::FindNext(position, c);
    }

    // Positions are 1-based rowids: slot 0 is rowid 1.
    int64_t GetRecordPosition() override { return FPos + 1; }
    void SetRecordPosition(int64_t position) override { FPos = position - 1; }
    // The count includes deleted slots, so it is the highest rowid ever handed out, not the number
    // of live rows.
    int64_t GetRecordCount() override { return static_cast<int64_t>(Rows.size()); }

    bool IsFieldNull(int32_t field) override { return Cur().at(field).IsEmptyOrNull(); }
    void ReadFieldValue(rtl::Variant& v, int32_t field) override
    {
        Touch("ReadFieldValue");
        v = Cur().at(field);
    }
    void FreeFieldValue(rtl::Variant&) override { ++FreeCalls; }
    void BeginFetch(bool reopen) override { ++(reopen ? BeginReopens : BeginFetches); }
    void EndFetch() override { ++EndFetches; }
    int BeginFetches = 0, BeginReopens = 0, EndFetches = 0;
    int FreeCalls = 0;

    bool MatchFieldValue(int32_t field, uint8_t op, const rtl::Variant& value, uint8_t) override
    {
        const rtl::Variant& f = Cur().at(field);
        // IsNull and IsNotNull are decided first; for every other operator, a NULL on either side
        // never matches, as in SQL.
        if (op == vop::IsNull) return f.IsEmptyOrNull();
        if (op == vop::IsNotNull) return !f.IsEmptyOrNull();
        if (f.IsEmptyOrNull() || value.IsEmptyOrNull()) return false;
        // SQLite compares the text a date/time column hands it.
        const uint16_t type = FieldDescs.at(field).DataType;
        // Date and time columns compare the way SQLite compares the text it reads from them, at
        // the column's scale.
        const int c = type >= dtDate && type <= dtTimeStamp
                          ? vvtext::CompareDateTimeWithTerm(type, GetFieldScale(field), f.AsDateTime(), value)
                          : CompareValues(f, value);
        // -2 means the two values cannot be compared; the row then fails every operator, NotEqual
        // included.
        if (c == -2) return false;
        switch (op) {
        case vop::Equal: return c == 0;
        case vop::Greater: return c > 0;
        case vop::Less: return c < 0;
        case vop::GreaterOrEqual: return c >= 0;
        case vop::LessOrEqual: return c <= 0;
        case vop::NotEqual: return c != 0;
        default: return false;
        }
    }
    // The number is wrapped in a Variant and compared by the general rule.
    bool MatchFieldInt64(int32_t field, uint8_t op, int64_t value) override
    {
        return MatchFieldValue(field, op, rtl::Variant(value), 0);
    }
    bool MatchFieldFloat(int32_t field, uint8_t op, double value) override
    {
        return MatchFieldValue(field, op, rtl::Variant(value), 0);
    }

    bool CanIndexField(int32_t field) override
    {
        const uint16_t t = FFields.at(field).DataType; // binary columns have no sortable key
        // Both the CanIndex switch and the column type must allow an index.
        return CanIndex && t != dtBlob && t != dtBytes;
    }

    // Reuses the index whose key FindLocalIndex finds for this plan; otherwise it builds one over
    // every live slot, sorts it by the plan and appends it. The returned number is the index's
    // place in LocalIndexes, the same number FindFirst looks up through LocalIndex.
    int32_t FindOrCreateLocalIndex(TVirtualConstraint& plan) override
    {
        std::string key;
        int32_t found = FindLocalIndex(plan, key);
        if (found >= 0) return found;
        Touch("BuildIndex");
        auto ix = std::make_unique<Index>(*this, Rows.size());
        for (size_t i = 0; i < Rows.size(); ++i)
            if (Rows[i]) ix->AddItem(ItemOf(i));
        ix->Sort(plan);
        LocalIndexes.emplace_back(key, std::move(ix));
        return static_cast<int32_t>(LocalIndexes.size()) - 1;
    }

    void InsertRecord(TVirtualValues& values) override
    {
        Touch("InsertRecord");
        // The new row takes the next slot, so after two rows its rowid is 3; FPos points at it so
        // GetRecordPosition reports that rowid.
        Rows.emplace_back(ToRow(values));
        FPos = static_cast<int64_t>(Rows.size()) - 1;
    }
    void UpdateRecord(TVirtualValues& values) override
    {
        Touch("UpdateRecord");
        Updated.push_back(values);
        // Replaces the whole row at the current position with the converted values.
        Rows.at(FPos) = ToRow(values);
    }
    std::vector<TVirtualValues> Updated; // the values of every UpdateRecord, in call order
    void DeleteRecord(TVirtualValues& values) override
    {
        Touch("DeleteRecord");
        LastDeleted = values;
        // The slot stays in place but empty: MoveNext skips it, and Cur refuses it.
        Rows.at(FPos).reset();
    }
    TVirtualValues LastDeleted;

    bool InTransaction() override { return FInTx; }
    void StartTransaction() override
    {
        Touch("StartTransaction");
        FInTx = true;
    }
    void Commit() override
    {
        Touch("Commit");
        FInTx = false;
    }
    void Rollback() override
    {
        Touch("Rollback");
        FInTx = false;
    }

    const Row& RowAt(size_t slot) const { return *Rows.at(slot); }

private:
    const Row& Cur() const
    {
        // Throws before the first row, past the end, and on a deleted slot.
        if (FPos < 0 || FPos >= static_cast<int64_t>(Rows.size()) || !Rows[FPos]) throw Exception("no current record");
        return *Rows[FPos];
    }

    Row ToRow(const TVirtualValues& values) const
    {
        Row r;
        // vkNull becomes Null; resize then pads missing trailing values with Null up to the field
        // count, and drops any values beyond it.
        for (const auto& v : values) r.push_back(v.ValueKind == vkNull ? rtl::Variant::Null() : v.Value);
        r.resize(FFields.size(), rtl::Variant::Null());
        return r;
    }

    // Walks the sorted index from position p: the first item that passes the indexed term and every other term.
    int64_t WalkFrom(Index& ix, TVirtualConstraint& c, int32_t p)
    {
        for (;;) {
            // A negative result ends the walk: no item at or after p passes the indexed term.
            if (ix.MatchItemAt(p, c) < 0) return -1;
            FPos = static_cast<int64_t>(SlotOf(ix.GetItem(p)));
            // Returns the rowid of the first item that the plan's other terms do not filter out;
            // otherwise it goes on one past c.CurrentItem.
            if (!IsFilteredOut(c, c.IndexItem)) return FPos + 1;
            p = c.CurrentItem + 1;
        }
    }

    TVirtualFieldDescs FFields;
    int64_t FPos = -1;
    bool FInTx = false;
};

inline int64_t Accessor::GetAsInt64(int64_t h, const void* record) const
{
    const auto& v = D.RowAt(SlotOf(record)).at(h);
    // A NULL key reads as 0 for the numeric accessors.
    return v.IsEmptyOrNull() ? 0 : v.AsInt64();
}
inline double Accessor::GetAsFloat(int64_t h, const void* record) const
{
    const auto& v = D.RowAt(SlotOf(record)).at(h);
    return v.IsEmptyOrNull() ? 0 : v.AsFloat();
}
inline void Accessor::GetAsAnsiString(std::string& t, int64_t h, const void* record) const
{
    const auto& v = D.RowAt(SlotOf(record)).at(h);
    t = v.IsEmptyOrNull() ? std::string() : v.AsString();
}

inline Index::Index(Source& d, size_t capacity) : TVirtualLocalIndex(d, capacity), D(d) {}

inline int Index::CompareItems(int64_t h, void* a, void* b, uint8_t, const std::string&)
{
    const auto& x = D.RowAt(SlotOf(a)).at(h);
    const auto& y = D.RowAt(SlotOf(b)).at(h);
    LeftKeyIsNull = x.IsEmptyOrNull();
    RightKeyIsNull = y.IsEmptyOrNull();
    // NULLs sort first and two NULLs are equal; the two flags stay set for the index code to read.
    if (LeftKeyIsNull || RightKeyIsNull) return LeftKeyIsNull == RightKeyIsNull ? 0 : (LeftKeyIsNull ? -1 : 1);
    // Date-times sort by instant, as their texts do.
    if (IsDateTimeKey(h))
        return vvtext::CompareDateTimeWithTerm(D.FieldDescs.at(h).DataType, D.FieldDescs.at(h).Scale, x.AsDateTime(),
                                               y);
    // Every other key uses the same order as term matching, so sorting and seeking agree.
    return CompareValues(x, y);
}

inline bool Index::IsInt64Key(int64_t h)
{
    const uint16_t t = D.FieldDescs.at(h).DataType;
    // Each of these predicates relies on the order of the dt constants, classifying a type by its
    // range.
    return t >= dtTinyInt && t <= dtUBigInt;
}
inline bool Index::IsFloatKey(int64_t h)
{
    const uint16_t t = D.FieldDescs.at(h).DataType;
    return t >= dtReal && t <= dtMoney;
}
inline bool Index::IsDateTimeKey(int64_t h)
{
    const uint16_t t = D.FieldDescs.at(h).DataType;
    return t >= dtDate && t <= dtDateTime;
}
inline bool Index::IsAnsiStringKey(int64_t h)
{
    const uint16_t t = D.FieldDescs.at(h).DataType;
    return (t >= dtVarChar && t <= dtWideChar) || t == dtMemo || t == dtWideMemo;
}

// A module host over a bare SQLite handle.
class Host : public TSQLiteModuleHost {
public:
    // Defaults to no handle; the tests pass their own database.
    explicit Host(sqlite3* db = nullptr) : Db(db) {}
    sqlite3* GetDatabaseHandle() override { return Db; }
    sqlite3* Db;
};

inline TVirtualFieldDesc Field(std::string name, uint16_t type, uint16_t length = 0, uint16_t scale = 0)
{
    // Length and Scale default to 0, and ActualIndex is assigned later by the Source constructor.
    TVirtualFieldDesc f;
    f.Name = std::move(name);
    f.DataType = type;
    f.Length = length;
    f.Scale = scale;
    return f;
}

} // namespace fake
