// Local indexes of the DBF table data source: in-memory sorted lists of a table's records that serve
// the indexed term of a scan plan under IndexOnReading = ikLocal.
//
// The sort, the seek and the walk compare alike: texts under the collation of the term the index
// serves (the collation is part of the index key, so plans under different collations never share
// one), numbers and dates by value. Records marked deleted stay in an index; walks skip them.
#include "dbfprovider/DBFEngine.h"

#include <vector>

#include "dbfprovider/DBFProvider.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"

namespace {

// Numbers and dates compare exactly, as the scan and SQLite compare them: with a tolerance, "> 1"
// would miss a key of 1.0000000000001 that a scan returns.
int CompareFloats(double a, double b) { return a == b ? 0 : (a < b ? -1 : 1); }

TVirtualDBFIndexItem& ItemOf(void* item) { return *static_cast<TVirtualDBFIndexItem*>(item); }

} // namespace

// ---------------------------------------------------------------------------------------------
// TVirtualDBFIndex

TVirtualDBFIndex::TVirtualDBFIndex(TDBFData& data, std::size_t recordCount, std::uint16_t keyType)
    : TVirtualLocalIndex(data, recordCount), KeyType(keyType), FData(data)
{
}

TVirtualDBFIndex::~TVirtualDBFIndex() { Clear(); }

bool TVirtualDBFIndex::IsSortableType(std::uint16_t t)
{
    switch (t) {
    case dbfChar:
    case dbfVarChar:
    case dbfInteger:
    case dbfFloat:
    case dbfDouble:
    case dbfNumeric:
    case dbfDate: return true;
    default: return false;
    }
}

bool TVirtualDBFIndex::IsInt64Key(std::int64_t) { return KeyType == dbfInteger; }
bool TVirtualDBFIndex::IsDateTimeKey(std::int64_t) { return KeyType >= dbfDate && KeyType <= dbfTimeStamp; }
bool TVirtualDBFIndex::IsFloatKey(std::int64_t)
{
    return KeyType == dbfFloat || KeyType == dbfDouble || KeyType == dbfNumeric;
}
bool TVirtualDBFIndex::IsWideStringKey(std::int64_t) { return KeyType == dbfChar || KeyType == dbfVarChar; }

void TVirtualDBFIndex::RemoveRecord(std::int64_t recNo)
{
    for (std::size_t i = Items.size(); i-- > 0;) {
        if (static_cast<TVirtualDBFIndexItem*>(Items[i])->RecNo != recNo) continue;
        // Null keys lead the list: seeks start after them.
        if (int32_t(i) < FirstItem) --FirstItem;
        DeleteItem(int32_t(i));
        State = StateDeleted;
    }
}

void TVirtualDBFIndex::RereadRecord(std::int64_t recNo)
{
    if (recNo < 1 || recNo > std::int64_t(FStore.size())) return;
    TVirtualDBFIndexItem& item = FStore[std::size_t(recNo - 1)];
    if (item.NeedsRead) return;
    const TVirtualDBFIndexItem before = item;
    FData.ReadIndexKey(item, FieldNumber);
    if (CompareKeys(before, item, Plan.Items[std::size_t(Plan.IndexItem)].CollationKind) != 0 ||
        before.IsNull != item.IsNull)
        State = StateChanged;
}

void TVirtualDBFIndex::AddRecords(std::int32_t count)
{
    for (std::int32_t n = 1; n <= count; ++n) {
        FStore.emplace_back(n);
        AddItem(&FStore.back());
    }
    RecordCount = count;
}

void TVirtualDBFIndex::Clear()
{
    TVirtualLocalIndex::Clear();
    FStore.clear();
}

int TVirtualDBFIndex::CompareItems(std::int64_t handle, void* item1, void* item2, std::uint8_t collationKind,
                                   const std::string&)
{
    TVirtualDBFIndexItem& a = ItemOf(item1);
    TVirtualDBFIndexItem& b = ItemOf(item2);
    if (a.NeedsRead) FData.ReadIndexKey(a, int(handle));
    if (b.NeedsRead) FData.ReadIndexKey(b, int(handle));
    LeftKeyIsNull = a.IsNull;
    RightKeyIsNull = b.IsNull;
    const int c = CompareKeys(a, b, collationKind);
    // Equal keys keep record order, so the rows of one key come back as a scan returns them.
    if (c != 0 || &a == &b) return c;
    return a.RecNo < b.RecNo ? -1 : (a.RecNo > b.RecNo ? 1 : 0);
}

int TVirtualDBFIndex::CompareKeys(const TVirtualDBFIndexItem& a, const TVirtualDBFIndexItem& b,
                                  std::uint8_t collationKind) const
{
    if (a.IsNull || b.IsNull) return a.IsNull == b.IsNull ? 0 : (a.IsNull ? -1 : 1);
    switch (KeyType) {
    case dbfChar:
    case dbfVarChar: return CompareCollatedTexts(a.TextValue, b.TextValue, collationKind);
    case dbfInteger: return a.IntValue == b.IntValue ? 0 : (a.IntValue < b.IntValue ? -1 : 1);
    case dbfFloat:
    case dbfDouble:
    case dbfNumeric:
    case dbfDate: return CompareFloats(a.FloatValue, b.FloatValue);
    default: return 0;
    }
}

void TVirtualDBFIndex::Sort(const TVirtualConstraint& plan)
{
    if (Items.empty() || plan.IndexItem < 0 || plan.IndexItem >= int32_t(plan.Items.size())) return;
    const int field = int(GetFieldHandle(
        FData.FieldDescs.at(std::size_t(plan.Items[std::size_t(plan.IndexItem)].FieldIndex)).ActualIndex));
    // The keys not read yet are read first, in record order: one sequential pass that the table's
    // read-ahead serves, where reading them as the sort compares them would jump about the file.
    std::vector<bool> pending(FStore.size(), false);
    for (void* item : Items) {
        const TVirtualDBFIndexItem& i = ItemOf(item);
        if (i.NeedsRead && i.RecNo >= 1 && std::size_t(i.RecNo) <= pending.size())
            pending[std::size_t(i.RecNo - 1)] = true;
    }
    for (std::size_t n = 0; n < FStore.size(); ++n)
        if (pending[n]) FData.ReadIndexKey(FStore[n], field);
    TVirtualLocalIndex::Sort(plan);
}

// ---------------------------------------------------------------------------------------------
// TDBFFieldAccessor

const TVirtualDBFIndexItem& TDBFFieldAccessor::Key(std::int64_t handle, const void* record) const
{
    auto& item = *static_cast<TVirtualDBFIndexItem*>(const_cast<void*>(record));
    if (item.NeedsRead) FData.ReadIndexKey(item, int(handle));
    return item;
}

std::int64_t TDBFFieldAccessor::GetAsInt64(std::int64_t handle, const void* record) const
{
    return Key(handle, record).IntValue;
}

double TDBFFieldAccessor::GetAsFloat(std::int64_t handle, const void* record) const
{
    return Key(handle, record).FloatValue;
}

void TDBFFieldAccessor::GetAsAnsiString(std::string& text, std::int64_t handle, const void* record) const
{
    // Texts are UTF-8 whatever their kind.
    text = Key(handle, record).TextValue;
}

void TDBFFieldAccessor::GetAsWideString(std::string& text, std::int64_t handle, const void* record) const
{
    text = Key(handle, record).TextValue;
}

// ---------------------------------------------------------------------------------------------
// TDBFData: building, finding and keeping local indexes

std::unique_ptr<TVirtualLocalIndex> TDBFData::CreateLocalIndex(size_t capacity)
{
    return std::make_unique<TVirtualDBFIndex>(*this, capacity, dbfChar);
}

int TDBFData::CompareAsFloat(int64_t handle, const void* record, double value)
{
    return CompareFloats(GetFieldAccessor().GetAsFloat(handle, record), value);
}

std::unique_ptr<TFieldAccessor> TDBFData::CreateFieldAccessor() { return std::make_unique<TDBFFieldAccessor>(*this); }

void TDBFData::ReadIndexKey(TVirtualDBFIndexItem& item, int field)
{
    item.NeedsRead = false;
    SetRecordPosition(item.RecNo);
    TDBFDBase& t = *Table;
    item.IsNull = t.IsFieldNull(field);
    if (item.IsNull) return;
    rtl::Variant v;
    // Keys read as the scan reads the field, so an index walk and a scan see the same values.
    switch (t.GetFieldDataType(field)) {
    case dbfChar: t.GetFieldTextTo(field, item.TextValue); break;
    case dbfVarChar:
        t.GetFieldValue(field, v);
        if (v.IsEmptyOrNull())
            item.IsNull = true;
        else
            item.TextValue = v.AsString();
        break;
    case dbfInteger:
        t.GetFieldValue(field, v);
        if (v.IsEmptyOrNull())
            item.IsNull = true;
        else
            item.IntValue = v.AsInt64();
        break;
    case dbfFloat:
    case dbfNumeric: item.FloatValue = t.GetFieldFloat(field, true); break;
    case dbfDouble:
        // Stored as a binary double: read through the dialect.
        t.GetFieldValue(field, v);
        if (v.IsEmptyOrNull())
            item.IsNull = true;
        else
            item.FloatValue = v.AsFloat();
        break;
    case dbfDate:
        // An impossible date raises the table's invalid-data error (a zero date under IgnoreDataErrors).
        t.GetFieldValue(field, v);
        if (v.IsEmptyOrNull())
            item.IsNull = true;
        else
            item.FloatValue = v.AsDateTime();
        break;
    default: item.IsNull = true; break;
    }
}

namespace {

// The index key of a plan whose indexed term is under a collation other than BINARY carries it.
std::string CollatedKey(const std::string& key, const TVirtualConstraint& c)
{
    const std::uint8_t kind = c.Items[std::size_t(c.IndexItem)].CollationKind;
    if (kind == vcoll::NoCase || kind == vcoll::RTrim) return key + "COLLATE_" + std::to_string(int(kind)) + ";";
    return key;
}

bool SameKey(const std::string& a, const std::string& b) { return rtl::SameText(a, b); }

} // namespace

int32_t TDBFData::FindServingIndex(const TVirtualConstraint& c, std::string& key) const
{
    std::string plain;
    int32_t found = FindLocalIndex(c, plain);
    key = CollatedKey(plain, c);
    if (key == plain) return found;
    for (std::size_t i = 0; i < LocalIndexes.size(); ++i)
        if (SameKey(LocalIndexes[i].first, key) && LocalIndexes[i].second->State != TVirtualLocalIndex::StateInvalid)
            return int32_t(i);
    return -1;
}

TVirtualDBFIndex* TDBFData::LocalIndexOf(const TVirtualConstraint& c) const
{
    if (FOptions.IndexOnReading != ikLocal || c.LocalIndex < 0 || c.LocalIndex >= int32_t(LocalIndexes.size()))
        return nullptr;
    if (c.IndexItem < 0 || c.IndexItem >= int32_t(c.Items.size())) return nullptr;
    auto* index = dynamic_cast<TVirtualDBFIndex*>(LocalIndexes[std::size_t(c.LocalIndex)].second.get());
    if (!index || index->State == TVirtualLocalIndex::StateInvalid) return nullptr;
    return index;
}

int32_t TDBFData::FindOrCreateLocalIndex(TVirtualConstraint& c)
{
    if (FOptions.IndexOnReading != ikLocal) return -1;
    if (c.IndexItem < 0 || c.IndexItem >= int32_t(c.Items.size())) return -1;
    const int32_t field = c.Items[std::size_t(c.IndexItem)].FieldIndex;
    if (field < 0 || field >= int32_t(FieldDescs.size())) return -1;
    // A key the index cannot sort would read as null everywhere and hide every row: the scan serves it.
    if (!TVirtualDBFIndex::IsSortableType(Table->GetFieldDataType(FieldDescs[std::size_t(field)].ActualIndex)))
        return -1;

    std::string collated;
    const int32_t found = FindServingIndex(c, collated);
    if (found >= 0) return found;
    try {
        return BuildLocalIndex(c, collated);
    } catch (const Exception&) {
        if (FOptions.IgnoreIndexErrors) return -1;
        throw;
    }
}

int32_t TDBFData::BuildLocalIndex(TVirtualConstraint& c, const std::string& key)
{
    if (!Table->IsOpen()) Table->OpenFile(true, false);
    const int32_t field = c.Items[std::size_t(c.IndexItem)].FieldIndex;
    const int actual = FieldDescs[std::size_t(field)].ActualIndex;
    const int32_t count = Table->GetRecordCount();
    auto index = std::make_unique<TVirtualDBFIndex>(*this, std::size_t(count), Table->GetFieldDataType(actual));
    index->AddRecords(count);
    index->Plan = c;
    index->FieldNumber = actual;
    index->Sort(c);
    // Stored only once complete: a failed build leaves nothing a later plan could find half made.
    LocalIndexes.emplace_back(key, std::move(index));
    return int32_t(LocalIndexes.size()) - 1;
}

bool TDBFData::WalkLocalIndex(TVirtualConstraint& c, bool first)
{
    TVirtualDBFIndex* index = LocalIndexOf(c);
    if (!index) return false;
    int32_t p = first ? index->Seek(c) : index->MatchItemAt(c.CurrentItem + 1, c);
    while (p >= 0) {
        const auto& item = *static_cast<TVirtualDBFIndexItem*>(index->GetItem(std::size_t(p)));
        SetRecordPosition(item.RecNo);
        // A record the file no longer holds (cut by another writer's rollback) is no row.
        if (Table->GetRecNo() < Table->GetRecordCount() && AcceptRow(c)) return true;
        p = index->MatchItemAt(c.CurrentItem + 1, c);
    }
    return false;
}

void TDBFData::UpdateLocalIndexes(TVirtualValues& values)
{
    if (FOptions.IndexOnReading != ikLocal) {
        TVirtualData::UpdateLocalIndexes(values);
        return;
    }
    bool inserted = false, deleted = false;
    for (const TVirtualValue& v : values) {
        inserted = inserted || v.ChangeKind == ckInserted;
        deleted = deleted || v.ChangeKind == ckDeleted;
    }
    const int64_t current = GetRecordPosition();
    for (auto& entry : LocalIndexes) {
        auto* index = dynamic_cast<TVirtualDBFIndex*>(entry.second.get());
        if (!index || index->State != TVirtualLocalIndex::StateInUse) continue;
        if (inserted) {
            // A new record is in no index: the next plan builds a new one over every record.
            index->State = TVirtualLocalIndex::StateInvalid;
        } else if (deleted) {
            const TVirtualValue& v = values.front();
            const int64_t recNo = v.ValueKind == vkInt64 ? v.IntValue : v.Value.AsInt64();
            index->RemoveRecord(recNo);
        } else {
            // An update of the current record: its key is read again, and the index sorted again when the
            // key moved. The record tells, not the change marks, so every changed key is seen.
            index->RereadRecord(current);
        }
    }
    for (auto& entry : LocalIndexes) {
        auto* index = dynamic_cast<TVirtualDBFIndex*>(entry.second.get());
        if (!index) continue;
        switch (index->State) {
        case TVirtualLocalIndex::StateChanged:
            index->Sort(index->Plan);
            index->State = TVirtualLocalIndex::StateInUse;
            break;
        case TVirtualLocalIndex::StateDeleted: index->State = TVirtualLocalIndex::StateInUse; break;
        case TVirtualLocalIndex::StateInvalid: index->Clear(); break;
        default: break;
        }
    }
}
