// Search of the production index (".MDX" or ".CDX") for the terms of a scan that no local index serves.
//
// A term is served by a tag only when the tag's key is the bare field (no expression around it, no FOR
// condition, not unique, ascending) and its keys were found in the order this engine compares them in. Even
// then the keys are not the values the scan compares: a character key keeps the trailing blanks and control
// characters the scan drops and is cut at the field's width, a number key may be rounded by its writer, and
// text keys sort in the writer's collation rather than in the order the scan uses. So a tag never decides a
// term: it gives a superset of the records that can meet it, and every candidate is tested against all terms
// as the scan tests it. Where no superset can be told from the keys (text ranges, logicals, "<>", dates
// against other than a YYYY-MM-DD text),
// the term takes no tag and the records come from the other terms' tags or from the scan.
#include "dbfprovider/DBFEngine.h"

#include <algorithm>
#include <cmath>

#include "dbf/DBFIndexes.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exception.h"

namespace {

// The tag whose key expression is the bare field N, that may be searched; -1 when there is none. A unique
// tag holds one record per key only, the others that share it are missing.
int BareFieldTag(TDBFIndexFile& index, const TDBFDBase& table, int n)
{
    const std::string name = table.GetFieldName(n);
    for (int tag = 0, count = index.GetTagCount(); tag < count; ++tag) {
        if (!index.GetTagExpression(tag) || !index.CanSeekTag(tag) || index.HasForCondition(tag) ||
            index.IsUnique(tag) || index.IsDescending(tag))
            continue;
        const std::string field = index.GetTagFieldName(tag);
        if (field.empty() || table.FindField(field) != n) continue;
        return tag;
    }
    return -1;
}

bool HasPrefix(const std::vector<unsigned char>& key, const std::vector<unsigned char>& prefix)
{
    return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Every entry whose key starts with Prefix: they stand together in any order that compares keys position by
// position. Key (Prefix followed by blanks) is among them, so the search for it lands in or right after them.
void CollectPrefix(TDBFIndexFile& index, int tag, const std::vector<unsigned char>& key,
                   const std::vector<unsigned char>& prefix, std::vector<int32_t>& list)
{
    bool exact = false;
    TKeyPath path = index.FindKey(tag, key, exact);
    if (!path) return;
    std::vector<unsigned char> entry;
    int32_t recNo = 0;
    TKeyPath back = TDBFIndexFile::CopyPath(path.get());
    while (index.PriorEntry(back.get(), tag)) {
        if (!index.ReadLeafEntry(back.get(), tag, entry, recNo)) continue;
        if (!HasPrefix(entry, prefix)) break;
        list.push_back(recNo);
    }
    do {
        if (!index.ReadLeafEntry(path.get(), tag, entry, recNo)) continue;
        if (!HasPrefix(entry, prefix)) break;
        list.push_back(recNo);
    } while (index.NextEntry(path.get(), tag));
}

// Every entry from the first whose key is not below Low (null: the first entry) while its key is not above
// High (null: to the last entry).
void CollectRange(TDBFIndexFile& index, int tag, const std::vector<unsigned char>* low,
                  const std::vector<unsigned char>* high, std::vector<int32_t>& list)
{
    bool exact = false;
    TKeyPath path = low ? index.FindKey(tag, *low, exact) : index.FirstPath(tag);
    if (!path) return;
    const char type = index.GetKeyType(tag);
    const int length = index.GetKeyLength(tag);
    std::vector<unsigned char> entry;
    int32_t recNo = 0;
    do {
        if (!index.ReadLeafEntry(path.get(), tag, entry, recNo)) continue;
        if (high && int(entry.size()) >= length && index.CompareKeys(entry.data(), high->data(), type, length) > 0)
            break;
        list.push_back(recNo);
    } while (index.NextEntry(path.get(), tag));
}

// A date written YYYY-MM-DD: the scan compares a date field's text with such a term in date order.
bool ParseTermDate(const rtl::Variant& value, TDateTime& date)
{
    const std::string* text = value.TextPtr();
    if (!text || text->size() != 10 || (*text)[4] != '-' || (*text)[7] != '-') return false;
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
        if ((*text)[std::size_t(i)] < '0' || (*text)[std::size_t(i)] > '9') return false;
    const int year = std::stoi(text->substr(0, 4)), month = std::stoi(text->substr(5, 2)),
              day = std::stoi(text->substr(8, 2));
    return year >= 1 && rtl::TryEncodeDate(year, month, day, date);
}

bool IsNumberField(char letter)
{
    return letter == dbf::ftype::Numeric || letter == dbf::ftype::Float || letter == dbf::ftype::Binary ||
           letter == dbf::ftype::Integer || letter == dbf::ftype::AutoIncrement;
}

} // namespace

bool TDBFData::CollectNativeCandidates(const TVirtualConstraintItem& item, std::vector<int32_t>& List)
{
    if (item.FieldIndex < 0 || std::size_t(item.FieldIndex) >= FieldDescs.size()) return false;
    if (item.Operation < vop::Equal || item.Operation > vop::LessOrEqual) return false;
    if (!Table->HasValue(item.Value)) return false;
    TDBFIndexFile* index = Table->GetIndexFile();
    if (!index || !index->Stream) return false;
    const int n = FieldDescs[std::size_t(item.FieldIndex)].ActualIndex;
    const char letter = Table->GetFieldType(n);
    const rtl::Variant& value = item.Value.Value;
    try {
        const int tag = BareFieldTag(*index, *Table, n);
        if (tag < 0) return false;
        // A tag in another order than the one this engine compares in is never searched.
        index->CheckTagOrder(tag);
        const char keyType = index->GetKeyType(tag);
        std::vector<unsigned char> key;
        // Keys of the range [Lowest, Highest] of a number or date tag; an operation open on one side needs
        // only the other.
        const bool below = item.Operation == vop::Less || item.Operation == vop::LessOrEqual;
        const bool above = item.Operation == vop::Greater || item.Operation == vop::GreaterOrEqual;
        auto collectRange = [&](const rtl::Variant& lowest, const rtl::Variant& highest) {
            auto makeKey = [&](const rtl::Variant& x, std::vector<unsigned char>& out) {
                TVirtualValue v;
                v.Value = x;
                if (x.IsFloat() || x.VarType() == rtl::varDate) {
                    v.ValueKind = vkDouble;
                    v.FloatValue = x.AsFloat();
                } else
                    v.ValueKind = vkVariantText;
                Table->MakeIndexKey(out, v, n, tag);
                return int(out.size()) == index->GetKeyLength(tag);
            };
            std::vector<unsigned char> low, high;
            if (!above && !makeKey(highest, high)) return false;
            if (!below && !makeKey(lowest, low)) return false;
            CollectRange(*index, tag, below ? nullptr : &low, above ? nullptr : &high, List);
            return true;
        };
        if (letter == dbf::ftype::Character) {
            // Equality only: the scan compares texts in another order than the tag's collation. Under NOCASE
            // other spellings are equal too, which the keys cannot show.
            if (item.Operation != vop::Equal || keyType != dbf::ftype::Character || !value.IsText()) return false;
            if (item.CollationKind != vcoll::Binary && item.CollationKind != vcoll::RTrim) return false;
            std::string text = *value.TextPtr();
            while (!text.empty() && static_cast<unsigned char>(text.back()) < 33) text.pop_back();
            if (text.empty()) return false;
            TVirtualValue v;
            v.ValueKind = vkVariantText;
            v.Value = rtl::Variant(text);
            Table->MakeIndexKey(key, v, n, tag);
            if (int(key.size()) != index->GetKeyLength(tag)) return false;
            // A record equal to the text holds it, then blanks or control characters: its key starts with the
            // text's bytes (all of them that fit), whatever fills the rest of a key.
            std::vector<unsigned char> prefix = key;
            while (!prefix.empty() && (prefix.back() == ' ' || prefix.back() == 0)) prefix.pop_back();
            CollectPrefix(*index, tag, key, prefix, List);
        } else if (IsNumberField(letter)) {
            if (keyType == dbf::ftype::Character || keyType == dbf::ftype::Date || keyType == dbf::ftype::Logical ||
                keyType == 0)
                return false;
            if (!value.IsNumeric() || value.VarType() == rtl::varBoolean) return false;
            const double number = value.AsFloat();
            if (!std::isfinite(number)) return false;
            // Keys a writer rounded, and values the scan reads in single precision, lie within the margin.
            const double margin = 1e-6 * std::max(1.0, std::fabs(number));
            double lowest = number - margin, highest = number + margin;
            if (letter == dbf::ftype::Integer || letter == dbf::ftype::AutoIncrement) {
                lowest = std::floor(lowest);
                highest = std::ceil(highest);
            }
            if (!collectRange(rtl::Variant(lowest), rtl::Variant(highest))) return false;
        } else if (letter == dbf::ftype::Date) {
            // Dates only against a date written YYYY-MM-DD; a day on each side covers a key the writer
            // gave a fraction.
            TDateTime date = 0;
            if (keyType != dbf::ftype::Date || !ParseTermDate(value, date)) return false;
            if (!collectRange(rtl::Variant::FromDateTime(date - 1), rtl::Variant::FromDateTime(date + 1))) return false;
        } else
            return false;
    } catch (const Exception&) {
        // A key that cannot be built or a tag that cannot be read: the scan gives the records.
        List.clear();
        return false;
    }
    std::sort(List.begin(), List.end());
    List.erase(std::unique(List.begin(), List.end()), List.end());
    return true;
}

void TDBFData::BuildNativeLists(const TVirtualConstraint& constraint)
{
    FreeNativeScan();
    FBuilt = true;
    FLists.resize(constraint.Items.size());
    for (std::size_t i = 0; i < constraint.Items.size(); ++i) {
        TNativeList& list = FLists[i];
        list.Usable = CollectNativeCandidates(constraint.Items[i], list.RecNos);
        if (!list.Usable) continue;
        FAnyUsable = true;
        // The shortest list drives the scan.
        if (FDriverItem < 0 || list.RecNos.size() < FLists[std::size_t(FDriverItem)].RecNos.size())
            FDriverItem = int32_t(i);
    }
}

bool TDBFData::NativeIndexNext(TVirtualConstraint& constraint)
{
    TDBFDBase& t = *Table;
    std::vector<int32_t>& driver = FLists[std::size_t(FDriverItem)].RecNos;
    const int32_t count = t.GetRecordCount();
    while (std::size_t(FCursor) < driver.size()) {
        const int32_t recNo = driver[std::size_t(FCursor++)];
        // A key that points past the records belongs to no record.
        if (recNo < 1 || recNo > count) continue;
        bool everywhere = true;
        for (std::size_t i = 0; i < FLists.size() && everywhere; ++i)
            if (int32_t(i) != FDriverItem && FLists[i].Usable)
                everywhere = std::binary_search(FLists[i].RecNos.begin(), FLists[i].RecNos.end(), recNo);
        if (!everywhere) continue;
        FCurrentRow = -1;
        t.SetRecNo(recNo - 1);
        if (!t.ReadRecord()) continue;
        if (AcceptRow(constraint)) return true;
    }
    // Exhausted: the lists go, the scan stays answered.
    for (TNativeList& list : FLists) std::vector<int32_t>().swap(list.RecNos);
    return false;
}
