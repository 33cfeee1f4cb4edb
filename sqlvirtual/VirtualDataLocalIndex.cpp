// Local indexes of the virtual data interface: sorting, seeking and the typed key comparisons.
#include "sqlvirtual/VirtualData.h"

#include "sqlvirtual/VirtualValueText.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace vvtext;

namespace {

// Reduces any comparison result to -1, 0 or 1, so callers can test it against fixed values.
int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Orders by unsigned bytes over the shared prefix, then by length: "abc" is below "abcd", and two
// empty strings are equal. With n zero the memcmp call is skipped.
int CompareBytes(const std::string& a, const std::string& b)
{
    const size_t n = std::min(a.size(), b.size());
    int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c != 0) return Sign(c);
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Folds only ASCII A-Z to lower case. Bytes of 0x80 and above compare by their unsigned value.
// "ABC" against "abd" stops at c against d and gives -1.
int CompareNoCase(const std::string& a, const std::string& b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// SQLite's RTRIM collation ignores trailing blanks only.
std::string TrimTrailingBlanks(const std::string& s)
{
    // Spaces alone are dropped, not tabs: "ab  " becomes "ab", while "ab\t" stays unchanged.
    size_t n = s.size();
    while (n > 0 && s[n - 1] == ' ') --n;
    return s.substr(0, n);
}

// Returns -1, 0 or 1 of k against v. A collation kind outside the four listed makes every pair
// compare equal.
int CompareTexts(const std::string& k, const std::string& v, uint8_t collationKind)
{
    switch (collationKind) {
    case vcoll::NoCase: return CompareNoCase(k, v);
    case vcoll::RTrim: return CompareBytes(TrimTrailingBlanks(k), TrimTrailingBlanks(v));
    case vcoll::Binary:
    case vcoll::Other: return CompareBytes(k, v);
    default: return 0;
    }
}

// Tests a sign result against a constraint operation. For Greater, c = 1 passes and c = 0 fails.
// An unknown operation never passes.
bool Satisfies(int c, uint8_t op)
{
    switch (op) {
    case vop::Equal: return c == 0;
    case vop::Greater: return c > 0;
    case vop::Less: return c < 0;
    case vop::GreaterOrEqual: return c >= 0;
    case vop::LessOrEqual: return c <= 0;
    default: return false;
    }
}

} // namespace

// Unlike CompareTexts, every kind other than NoCase and RTrim, including unknown ones, falls back
// to byte order instead of equality.
int CompareCollatedTexts(const std::string& a, const std::string& b, uint8_t collationKind)
{
    return collationKind == vcoll::NoCase || collationKind == vcoll::RTrim ? CompareTexts(a, b, collationKind)
                                                                           : CompareBytes(a, b);
}

// ---------------------------------------------------------------------------------------------
// Typed comparisons of TVirtualData

int TVirtualData::CompareAsInt64(int64_t handle, const void* record, int64_t value)
{
    // The key is read through the field accessor with the caller's field handle and record
    // pointer, and compared exactly.
    const int64_t k = GetFieldAccessor().GetAsInt64(handle, record);
    return k == value ? 0 : (k > value ? 1 : -1);
}

int TVirtualData::CompareAsFloat(int64_t handle, const void* record, double value)
{
    const double k = GetFieldAccessor().GetAsFloat(handle, record);
    // Equality tolerance is relative, with an absolute floor of 1e-12. Example: key 1e6 and value
    // 1e6 + 1e-7 give t = 1e-6; the difference 1e-7 is within t, so the result is 0.
    const double t = std::max(1e-12 * std::min(std::fabs(k), std::fabs(value)), 1e-12);
    if (std::fabs(k - value) <= t) return 0;
    return k > value ? 1 : -1;
}

int TVirtualData::CompareAsAnsiString(int64_t handle, const void* record, const std::string& value,
                                      uint8_t collationKind, const std::string&)
{
    std::string k;
    // The collation name is ignored; only the collation kind chooses the ordering.
    GetFieldAccessor().GetAsAnsiString(k, handle, record);
    return CompareTexts(k, value, collationKind);
}

int TVirtualData::CompareAsWideString(int64_t handle, const void* record, const std::string& value,
                                      uint8_t collationKind, const std::string&)
{
    // Texts are UTF-8 whatever their kind, and UTF-8 byte order is code-point order.
    std::string k;
    GetFieldAccessor().GetAsWideString(k, handle, record);
    return CompareTexts(k, value, collationKind);
}

// ---------------------------------------------------------------------------------------------
// Local-index registry of TVirtualData

int32_t TVirtualData::FindLocalIndex(const TVirtualConstraint& plan, std::string& key) const
{
    // The lookup key names each constrained field with its operation. Fields ID and NAME with
    // operations 2 and 0 give "ID_2;NAME_0;". Items without a field add nothing. FieldDescs.at
    // throws for an index out of range.
    key.clear();
    for (const auto& item : plan.Items) {
        if (item.FieldIndex == NoFieldIndex) continue;
        key += FieldDescs.at(item.FieldIndex).Name;
        key += '_';
        key += std::to_string(item.Operation);
        key += ';';
    }
    for (size_t i = 0; i < LocalIndexes.size(); ++i) {
        // Names match without regard to ASCII case. Entries in the invalid state are passed over,
        // so a later valid entry with the same name can still be found.
        if (CompareNoCase(LocalIndexes[i].first, key) != 0) continue;
        if (LocalIndexes[i].second->State != TVirtualLocalIndex::StateInvalid) return static_cast<int32_t>(i);
    }
    return -1;
}

void TVirtualData::DropLocalIndex(const std::string& key)
{
    for (auto it = LocalIndexes.begin(); it != LocalIndexes.end(); ++it) {
        // Only the first entry whose name matches is removed, whatever its state.
        if (CompareNoCase(it->first, key) == 0) {
            LocalIndexes.erase(it);
            return;
        }
    }
}

void TVirtualData::RemoveFromLocalIndexes(void* item)
{
    // Each index drops the pointer, so no index keeps an item that the data set no longer holds.
    for (auto& entry : LocalIndexes) entry.second->RemoveItem(item);
}

// ---------------------------------------------------------------------------------------------
// TVirtualLocalIndex

TVirtualLocalIndex::TVirtualLocalIndex(TVirtualData& data, size_t capacity) : Data(data) { Items.reserve(capacity); }

// Items belong to the subclass, which frees them in its Clear (called from its own destructor).
TVirtualLocalIndex::~TVirtualLocalIndex() = default;

// Each of these base hooks throws. A concrete index must override all of them before Sort, Seek or
// MatchItemAt can run.
int64_t TVirtualLocalIndex::GetFieldHandle(int32_t) { throw EAbstractError(); }
const void* TVirtualLocalIndex::GetItemRecord(void*) { throw EAbstractError(); }
int TVirtualLocalIndex::CompareItems(int64_t, void*, void*, uint8_t, const std::string&) { throw EAbstractError(); }
bool TVirtualLocalIndex::IsInt64Key(int64_t) { throw EAbstractError(); }
bool TVirtualLocalIndex::IsDateTimeKey(int64_t) { throw EAbstractError(); }
bool TVirtualLocalIndex::IsFloatKey(int64_t) { throw EAbstractError(); }
bool TVirtualLocalIndex::IsAnsiStringKey(int64_t) { throw EAbstractError(); }
bool TVirtualLocalIndex::IsWideStringKey(int64_t) { throw EAbstractError(); }

// Only the pointer list is emptied; the items themselves are not freed here.
void TVirtualLocalIndex::Clear() { Items.clear(); }

void TVirtualLocalIndex::RemoveItem(void* item)
{
    // A linear search that removes only the first occurrence of the pointer. An item that is not
    // present is ignored.
    auto it = std::find(Items.begin(), Items.end(), item);
    if (it != Items.end()) Items.erase(it);
}

void TVirtualLocalIndex::DeleteItem(int32_t n)
{
    // A position out of range is ignored, not reported.
    if (n >= 0 && n < static_cast<int32_t>(Items.size())) Items.erase(Items.begin() + n);
}

void TVirtualLocalIndex::Sort(const TVirtualConstraint& plan)
{
    // Sorting uses only the plan's IndexItem term. If the list is empty or that term index is
    // invalid, the method returns without touching FirstItem.
    if (Items.empty() || plan.IndexItem < 0 || plan.IndexItem >= static_cast<int32_t>(plan.Items.size())) return;
    const auto& item = plan.Items[plan.IndexItem];
    const int64_t h = GetFieldHandle(Data.FieldDescs.at(item.FieldIndex).ActualIndex);
    // Quicksort that recurses into the smaller part and loops on the larger: the stack stays logarithmic.
    auto sort = [&](auto& self, int32_t lo, int32_t hi) -> void {
        while (lo < hi) {
            int32_t i = lo, j = hi;
            // The middle element is the pivot. Items whose key equals the pivot can end up on
            // either side, so the run of equal keys is not stable.
            void* pivot = Items[lo + (hi - lo) / 2];
            while (i <= j) {
                while (CompareItems(h, Items[i], pivot, item.CollationKind, item.CollationName) < 0) ++i;
                while (CompareItems(h, Items[j], pivot, item.CollationKind, item.CollationName) > 0) --j;
                if (i <= j) {
                    // When i equals j the element is in place. The indices still step past it so
                    // the two parts do not overlap.
                    if (i < j) std::swap(Items[i], Items[j]);
                    ++i;
                    --j;
                }
            }
            // Example: lo = 0, hi = 99, j = 30 and i = 31. The left part holds 31 items and the
            // right part 68, so the left is handled by recursion and the loop continues with lo =
            // 31.
            if (j - lo < hi - i) {
                self(self, lo, j);
                lo = i;
            } else {
                self(self, i, hi);
                hi = j;
            }
        }
    };
    sort(sort, 0, static_cast<int32_t>(Items.size()) - 1);
    // Items with a null key sort first; seeks start after them.
    FirstItem = 0;
    while (FirstItem < static_cast<int32_t>(Items.size())) {
        // Comparing an item with itself is used only as a probe. The code depends on CompareItems
        // setting LeftKeyIsNull for its left item.
        CompareItems(h, Items[FirstItem], Items[FirstItem], item.CollationKind, item.CollationName);
        if (!LeftKeyIsNull) break;
        ++FirstItem;
    }
}

TVirtualLocalIndex::KeyKind TVirtualLocalIndex::KeyKindOf(int64_t h)
{
    // The first predicate that matches wins, so a handle that passes both the Int64 and the
    // DateTime test is treated as Int64.
    if (IsInt64Key(h)) return KeyKind::Int64;
    if (IsDateTimeKey(h)) return KeyKind::DateTime;
    if (IsFloatKey(h)) return KeyKind::Float;
    if (IsAnsiStringKey(h)) return KeyKind::Ansi;
    if (IsWideStringKey(h)) return KeyKind::Wide;
    return KeyKind::None;
}

int TVirtualLocalIndex::CompareWithTerm(int64_t h, KeyKind kind, const void* record, const TVirtualConstraintItem& item)
{
    // Returns -1, 0 or 1 for the record's key against the term, or -2 when the term cannot be
    // converted to the field's type or converts to an empty value. Callers treat -2 as no match.
    const TVirtualValue& val = item.Value;
    if (kind == KeyKind::DateTime) {
        // By instant at the column's precision, as the scan compares: date-time numbers before 1899-12-30
        // do not order as their instants, and one millisecond reached two ways may differ in its last bit.
        rtl::Variant term;
        // A typed term already carries its date-time number in FloatValue and skips conversion.
        if (item.TypedCompare)
            term = VDate(val.FloatValue);
        else if (!Data.ValueToFieldVariant(item.FieldIndex, val, term) || VIsEmpty(term))
            return -2;
        const double key = Data.GetFieldAccessor().GetAsFloat(h, record);
        const int32_t field = item.FieldIndex;
        return CompareDateTimeWithTerm(Data.GetFieldType(field), Data.GetFieldScale(field), key, term);
    }
    if (item.TypedCompare) {
        switch (kind) {
        // Typed terms use the raw value that matches the key kind, with no conversion through the
        // field.
        case KeyKind::Int64: return Data.CompareAsInt64(h, record, val.IntValue);
        case KeyKind::Float: return Data.CompareAsFloat(h, record, val.FloatValue);
        case KeyKind::Ansi:
            return Data.CompareAsAnsiString(h, record, TermText(val), item.CollationKind, item.CollationName);
        case KeyKind::Wide:
            return Data.CompareAsWideString(h, record, TermText(val), item.CollationKind, item.CollationName);
        default: return Data.CompareAsOther(h, record, val.Value);
        }
    }
    rtl::Variant v;
    if (!Data.ValueToFieldVariant(item.FieldIndex, val, v) || VIsEmpty(v)) return -2;
    switch (kind) {
    case KeyKind::Int64: {
        int64_t i = 0;
        // A converted term that fits in an integer compares exactly as an integer. Only otherwise
        // is it read as a double.
        if (VTryInt64(v, i)) return Data.CompareAsInt64(h, record, i);
        double d = 0;
        if (!VTryDouble(v, d)) return -2;
        // An integer key against a fraction compares exactly: 2 is below 2.5, not equal to it.
        const double k = static_cast<double>(Data.GetFieldAccessor().GetAsInt64(h, record));
        return k == d ? 0 : (k > d ? 1 : -1);
    }
    case KeyKind::Float: {
        double d = 0;
        return VTryDouble(v, d) ? Data.CompareAsFloat(h, record, d) : -2;
    }
    case KeyKind::Ansi: return Data.CompareAsAnsiString(h, record, VAsText(v), item.CollationKind, item.CollationName);
    case KeyKind::Wide: return Data.CompareAsWideString(h, record, VAsText(v), item.CollationKind, item.CollationName);
    default: return Data.CompareAsOther(h, record, v);
    }
}

int32_t TVirtualLocalIndex::BinarySearch(int64_t h, KeyKind kind, int32_t lo, int32_t hi,
                                         const TVirtualConstraintItem& item)
{
    // Returns the first probed position that satisfies the operation, not necessarily the leftmost
    // one. Example: keys 1, 3, 5, 7 with Equal 5: mid 1 holds 3, c = -1, so lo becomes 2; mid 2
    // holds 5 and is returned.
    const uint8_t op = item.Operation;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int c = CompareWithTerm(h, kind, GetItemRecord(Items[mid]), item);
        // A term that cannot be compared ends the search as not found.
        if (c == -2) return -1;
        if (Satisfies(c, op)) return mid;
        // The search moves right when the key lies below the term that Equal, Greater or
        // GreaterOrEqual needs, or when it equals the term under Greater. Every other failure,
        // such as c >= 0 under Less, moves left.
        if ((c < 0 && (op == vop::Equal || op == vop::Greater || op == vop::GreaterOrEqual)) ||
            (c == 0 && op == vop::Greater))
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

int32_t TVirtualLocalIndex::Seek(TVirtualConstraint& plan)
{
    plan.CurrentItem = -1;
    if (plan.IndexItem < 0 || plan.IndexItem >= static_cast<int32_t>(plan.Items.size())) return -1;
    const auto& item = plan.Items[plan.IndexItem];
    // A null term matches nothing.
    if (item.Value.ValueKind == vkNull) return -1;
    const int64_t h = GetFieldHandle(Data.FieldDescs.at(item.FieldIndex).ActualIndex);
    const KeyKind kind = KeyKindOf(h);
    // The search skips the null-key prefix counted by Sort, so that prefix must be current.
    int32_t lo = FirstItem, hi = static_cast<int32_t>(Items.size()) - 1, found = -1;
    for (;;) {
        // Each hit is remembered, and the search repeats on a range that ends just before it. The
        // last hit found is the earliest match reached, and plan.CurrentItem records it.
        const int32_t p = BinarySearch(h, kind, lo, hi, item);
        if (p == -1) break;
        found = p;
        plan.CurrentItem = p;
        hi = p - 1;
        lo = std::max((p - 1) / 2, FirstItem);
    }
    return found;
}

int32_t TVirtualLocalIndex::MatchItemAt(int32_t position, TVirtualConstraint& plan)
{
    plan.CurrentItem = -1;
    // Positions inside the null-key prefix or past the end match nothing, and leave CurrentItem at
    // -1.
    if (position < FirstItem || position >= static_cast<int32_t>(Items.size())) return -1;
    if (plan.IndexItem < 0 || plan.IndexItem >= static_cast<int32_t>(plan.Items.size())) return -1;
    const auto& item = plan.Items[plan.IndexItem];
    if (item.Value.ValueKind == vkNull) return -1;
    const int64_t h = GetFieldHandle(Data.FieldDescs.at(item.FieldIndex).ActualIndex);
    // The same comparison as the seek: a walk must stop exactly where the sorted run of matches ends.
    const int c = CompareWithTerm(h, KeyKindOf(h), GetItemRecord(Items[position]), item);
    // CurrentItem records the position even when the item does not match, so a walk knows where it
    // stopped.
    plan.CurrentItem = position;
    if (c == -2) return -1;
    return Satisfies(c, item.Operation) ? position : -1;
}
