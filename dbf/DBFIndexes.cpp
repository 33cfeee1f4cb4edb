/*
 * Holds the part of index files shared by every format: how key paths are owned, a bulk sort of
 * the gathered tag keys by collation weights, and range searches built only from the primitives a
 * format supplies (FindPath, ReadLeafEntry, NextEntry, PriorEntry). It also keeps per-tag key
 * order verdicts and parses and types key expressions. Paths are built root first with
 * AppendPathNode and freed from the leaf up by TKeyPathDeleter. FKeyOrder holds one verdict per
 * tag: CheckTagOrder fills it on demand through WalkTagOrder, Close empties it, and Reload
 * restores it only when the tag names are unchanged.
 */
#include "dbf/DBFIndexes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "dbf/DBFDBase.h"
#include "platform/rtl/SysUtils.h"

// Key types are the field type letters of the values they order.
namespace ftype = dbf::ftype;

// Each parent's Down is cleared before its child is deleted, so no remaining node points at freed
// memory; nodes below the one passed in are not freed.
void TKeyPathDeleter::operator()(TKeyPathNode* Leaf) const noexcept
{
    while (Leaf) {
        TKeyPathNode* up = Leaf->Up;
        if (up) up->Down = nullptr;
        delete Leaf;
        Leaf = up;
    }
}

std::vector<std::uint32_t> SortTagKeysByWeight(TTagKeys& Keys, const dbf::TCollation* Weights, bool StopAtZero,
                                               bool Descending, bool Unique)
{
    // A negative KeyLength counts as 0.
    const std::size_t count = Keys.Count(), length = std::size_t(std::max(Keys.KeyLength, 0));
    // The weights are a permutation of the byte values, so comparing weights byte by byte as unsigned
    // numbers orders the keys as the collation does. A key ending at a zero byte keeps its bytes after it
    // aside, zeroed while sorting: equal up to that byte, two keys then compare equal, as they must.
    std::array<unsigned char, 256> to{}, back{};
    for (int b = 0; b < 256; ++b) {
        // Without Weights both tables are the identity, and only the chunked sort and the
        // StopAtZero handling apply.
        to[std::size_t(b)] = static_cast<unsigned char>(Weights ? Weights->Weight(static_cast<unsigned char>(b)) : b);
        back[to[std::size_t(b)]] = static_cast<unsigned char>(b);
    }
    // Holds the record position and the bytes from the first zero on, only for keys whose bytes
    // after that zero were not all zero; they are written back at the end.
    std::vector<std::pair<std::uint32_t, std::string>> tails;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char* key = Keys.Key(i);
        std::size_t end = length;
        if (StopAtZero) {
            // Example: the 4-byte key 41 42 00 43 gives end 2, its tail 00 43 goes into tails, and
            // the key becomes 41 42 00 00.
            end = std::size_t(std::find(key, key + length, 0) - key);
            if (end < length && std::any_of(key + end, key + length, [](unsigned char b) { return b != 0; })) {
                tails.emplace_back(std::uint32_t(i),
                                   std::string(reinterpret_cast<const char*>(key) + end, length - end));
                std::fill(key + end, key + length, 0);
            }
        }
        if (Weights)
            for (std::size_t j = 0; j < end; ++j) key[j] = to[key[j]];
        // The weight of a zero byte that ends the key stands for every byte after it: all zero, all the same.
        if (end < length) std::fill(key + end, key + length, Weights ? to[0] : 0);
    }
    // Sorted 8 bytes at a time: by the first 8 bytes of each key held beside its position, then each run of
    // keys equal so far by their next 8 bytes, and so on; a key's bytes are fetched once a level rather than
    // at every comparison (the gathered keys are far larger than the caches). Descending orders the
    // complement; equal keys stay in record order, as they were gathered.
    struct TItem {
        std::uint64_t Chunk;
        std::uint32_t Index;
    };
    // Packs 8 bytes from offset at, big-endian, so comparing the numbers compares the bytes in
    // order; a shorter last piece is padded with zeros on the right, so 41 42 43 gives
    // 0x4142430000000000.
    auto chunk = [&](std::uint32_t i, std::size_t at) {
        const unsigned char* key = Keys.Key(i) + at;
        const std::size_t n = std::min<std::size_t>(length - at, 8);
        std::uint64_t c = 0;
        if (n == 8) {
            std::memcpy(&c, key, 8);
            if constexpr (std::endian::native == std::endian::little) c = __builtin_bswap64(c);
        } else
            for (std::size_t j = 0; j < 8; ++j) c = c << 8 | (j < n ? key[j] : 0);
        return Descending ? ~c : c;
    };
    // std::sort is not stable, so ties fall back to the gather position, which keeps record order
    // in descending tags too.
    const auto before = [](const TItem& a, const TItem& b) {
        return a.Chunk != b.Chunk ? a.Chunk < b.Chunk : a.Index < b.Index;
    };
    std::unique_ptr<TItem[]> items(new TItem[count]);
    // With a key length of 0 every chunk is 0, and the result is the gather order.
    for (std::size_t i = 0; i < count; ++i) items[i] = {length > 0 ? chunk(std::uint32_t(i), 0) : 0, std::uint32_t(i)};
    struct TRun {
        std::size_t From, To, At;
    };
    // A stack of runs stands in for recursion: a run is sorted on its current chunk, then each
    // group with an equal chunk gets its next chunk and is pushed as a new run.
    std::vector<TRun> runs{{0, count, 0}};
    while (!runs.empty()) {
        const TRun run = runs.back();
        runs.pop_back();
        std::sort(items.get() + run.From, items.get() + run.To, before);
        const std::size_t next = run.At + 8;
        // There are no bytes past this chunk, so keys that are equal so far are equal and the
        // position tie-break has settled them; a 10-byte key sorts on bytes 0 to 7, then its runs
        // on bytes 8 and 9, and stops.
        if (next >= length) continue;
        for (std::size_t i = run.From; i < run.To;) {
            std::size_t j = i + 1;
            while (j < run.To && items[j].Chunk == items[i].Chunk) ++j;
            if (j - i > 1) {
                // The keys of a run lie anywhere among the gathered ones: each is asked for a few ahead.
                for (std::size_t k = i; k < j; ++k) {
                    if (k + 8 < j) __builtin_prefetch(Keys.Key(items[k + 8].Index) + next);
                    items[k].Chunk = chunk(items[k].Index, next);
                }
                runs.push_back({i, j, next});
            }
            i = j;
        }
    }
    std::size_t kept = count;
    // The keys are still in weight form and sorted, so equal keys are adjacent and std::unique
    // keeps the first of each group, the lowest record position. With StopAtZero the zeroed tails
    // make keys that are equal up to their first zero compare equal here.
    if (Unique)
        kept = std::size_t(std::unique(items.get(), items.get() + count,
                                       [&](const TItem& a, const TItem& b) {
                                           return std::memcmp(Keys.Key(a.Index), Keys.Key(b.Index), length) == 0;
                                       }) -
                           items.get());
    std::vector<std::uint32_t> order(kept);
    for (std::size_t i = 0; i < kept; ++i) order[i] = items[i].Index;
    items.reset();
    // Turns each key back into its bytes through back, the inverse of to.
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char* key = Keys.Key(i);
        if (StopAtZero) {
            // Zero bytes at the end came from zero bytes: keep them as they were.
            std::size_t end = length;
            while (end > 0 && key[end - 1] == (Weights ? to[0] : 0)) --end;
            for (std::size_t j = 0; j < end; ++j) key[j] = back[key[j]];
            std::fill(key + end, key + length, 0);
        } else if (Weights)
            for (std::size_t j = 0; j < length; ++j) key[j] = back[key[j]];
    }
    // A tail's size is length minus end, so it goes back at end; in the example, 00 43 returns to
    // bytes 2 and 3.
    for (const auto& [i, tail] : tails) std::memcpy(Keys.Key(i) + (length - tail.size()), tail.data(), tail.size());
    // These are positions into Keys, not record numbers: Keys.RecNos[order[k]] is the k-th record
    // in the tag's order.
    return order;
}

TDBFIndexFile::TDBFIndexFile(TDBFDBase* Owner_, const std::filesystem::path& FileName_, bool CreateNew)
    : Owner(Owner_), FileName(FileName_)
{
    if (!CreateNew) {
        // Without an owner the file opens read-only with share mode DenyWrite.
        auto mode = Owner ? Owner->GetOpenFileMode() : TDBFDBase::TFileMode{true, dbf::TShareMode::DenyWrite};
        Stream = std::make_unique<dbf::TDBFFileStream>(dbf::ResolveNoCase(FileName), mode.ReadOnly, mode.Share);
    }
}

TDBFIndexFile::~TDBFIndexFile() { TDBFIndexFile::Close(); }

bool TDBFIndexFile::IgnoreIndexErrors() const { return Owner && Owner->Options().IgnoreIndexErrors; }

void TDBFIndexFile::Close()
{
    // With the verdicts gone, a reopened file is walked again before its tags are written or
    // searched.
    Stream.reset();
    KeyExpressions.clear();
    ResetKeyOrder();
}

// --- Search over the format's primitives ---------------------------------------------------------------

int TDBFIndexFile::CompareWithKey(int Tag, const std::vector<unsigned char>& EntryKey, TIndexKey Key)
{
    if (Key.empty()) return 0;
    // The shortest of the tag's key length, the entry and Key sets the length, so a shorter Key
    // matches as a prefix: Key AB against entry ABC with key length 10 compares only 2 bytes.
    int length = std::min({GetKeyLength(Tag), int(EntryKey.size()), int(Key.size())});
    return CompareKeys(EntryKey.data(), Key.data(), GetKeyType(Tag), length);
}

TKeyPath TDBFIndexFile::FindKey(int Tag, TIndexKey Key, bool& Exact) { return FindPath(nullptr, 0, Tag, Key, Exact); }

TKeyPath TDBFIndexFile::FindLastEqual(int Tag, TIndexKey Key, bool& Exact)
{
    TKeyPath path = FindKey(Tag, Key, Exact);
    // When nothing equal is found, the FindKey path is returned as it is.
    if (!Exact) return path;
    bool found = false;
    return ForwardToLastEqual(path.get(), Tag, Key, found);
}

TKeyPath TDBFIndexFile::ForwardToLastEqual(const TKeyPathNode* Path, int Tag, TIndexKey Key, bool& Found)
{
    Found = false;
    // The work is done on a copy, so the caller's path stays where it was.
    TKeyPath path = CopyPath(Path);
    std::vector<unsigned char> key;
    std::int32_t recNo = 0;
    // When no entry can be read there, or the entry differs from Key, the copy comes back unmoved
    // with Found false.
    if (!path || !ReadLeafEntry(path.get(), Tag, key, recNo) || CompareWithKey(Tag, key, Key) != 0) return path;
    Found = true;
    while (NextEntry(path.get(), Tag)) {
        if (ReadLeafEntry(path.get(), Tag, key, recNo) && CompareWithKey(Tag, key, Key) == 0) continue;
        // The step went past the equal entries or onto no entry, so one step back is the last
        // equal one; when NextEntry fails at the tag's end, the path already stands on it.
        PriorEntry(path.get(), Tag);
        break;
    }
    return path;
}

void TDBFIndexFile::CollectRecNos(TKeyPathNode* From, const TKeyPathNode* To, int Tag, std::vector<std::int32_t>& List)
{
    if (!From) return;
    std::vector<unsigned char> key;
    std::int32_t recNo = 0;
    for (;;) {
        // Only the pages are compared, so To only counts once From reaches To's page.
        bool onTo = To && From->Page == To->Page;
        // From is already past To on that page, so nothing more is collected.
        if (onTo && From->Entry > To->Entry) break;
        if (!ReadLeafEntry(From, Tag, key, recNo)) break;
        List.push_back(recNo);
        // Example: with From on entry 1 and To on entry 3 of the same page, entries 1, 2 and 3 are
        // collected and the loop stops here.
        if (onTo && From->Entry >= To->Entry) break;
        std::uint32_t page = From->Page;
        if (!NextEntry(From, Tag)) break;
        // To's page is left without meeting To's entry (it stood after the page's last entry).
        if (onTo && From->Page != page) break;
    }
}

// --- Order of the keys -----------------------------------------------------------------------------------

void TDBFIndexFile::Reload()
{
    // A walk tells in which order the file's writer compared keys; changes made since, by this library's
    // writers, keep that order, so the verdicts of tags that are still there stand.
    auto tagNames = [this] {
        std::vector<std::string> names;
        for (int t = 0, n = GetTagCount(); t < n; ++t) names.push_back(GetTagName(t));
        return names;
    };
    // The verdicts are copied before Open and put back only when the tag names, in order, are the
    // same as before.
    const std::vector<std::string> before = tagNames();
    std::vector<dbf::TKeyOrder> verdicts = FKeyOrder;
    Open();
    if (tagNames() == before) FKeyOrder = std::move(verdicts);
}

void TDBFIndexFile::CheckWritable()
{
    const int tags = GetTagCount();
    // Tags without a parsed expression get no keys, so they are not walked.
    for (int t = 0; t < tags; ++t)
        if (GetTagExpression(t)) CheckTagOrder(t);
}

void TDBFIndexFile::CheckTagOrder(int Tag)
{
    if (Tag < 0) return; // a compound index's directory: tag names, in byte order
    // The verdict list grows on demand, and new entries start as Unchecked.
    if (FKeyOrder.size() <= std::size_t(Tag)) FKeyOrder.resize(std::size_t(Tag) + 1, dbf::TKeyOrder::Unchecked);
    dbf::TKeyOrder& verdict = FKeyOrder[std::size_t(Tag)];
    // A kept verdict spares any further walk; a walk that itself returns Unchecked is tried again
    // at the next check.
    if (verdict == dbf::TKeyOrder::Unchecked) verdict = WalkTagOrder(Tag);
    switch (verdict) {
    case dbf::TKeyOrder::InOrder:
    // A walk that could not decide does not block writes or searches.
    case dbf::TKeyOrder::Unchecked: return;
    case dbf::TKeyOrder::OutOfOrder:
        throw Exception(fmt::format("Index {} is not in {} order and cannot be written or searched\r\n{}",
                                    GetTagName(Tag), FCollation->Name(), FileName.string()));
    case dbf::TKeyOrder::UnknownWeights:
        throw Exception(fmt::format("Index {} holds characters whose place in {} order is not known and cannot be "
                                    "written or searched\r\n{}",
                                    GetTagName(Tag), FCollation->Name(), FileName.string()));
    }
}

void TDBFIndexFile::BuildTag(int Tag, TTagKeys& Keys)
{
    // Keys arrive in record order, so a unique tag takes the first record of each key and skips
    // later records with an equal key.
    const bool unique = IsUnique(Tag);
    for (std::size_t i = 0; i < Keys.Count(); ++i) {
        // Lengths[i] limits the key to its own bytes, without the zero padding that Add put after
        // them.
        const TIndexKey key(Keys.Key(i), Keys.Lengths[i]);
        if (unique) {
            bool exact = false;
            FindKey(Tag, key, exact);
            if (exact) continue;
        }
        InsertKey(Tag, Keys.RecNos[i], key);
    }
}

void TDBFIndexFile::CheckKeyWeights(int Tag, char KeyType, TIndexKey Key)
{
    // Only text keys are checked, and only over as many bytes as the tag's key holds.
    if (!dbf::IsTextKeyType(KeyType) || Key.empty()) return;
    if (!FCollation->KnowsAll(Key.data(), int(std::min<std::size_t>(Key.size(), std::size_t(GetKeyLength(Tag))))))
        throw Exception(fmt::format("A key of index {} holds characters whose place in {} order is not known\r\n{}",
                                    GetTagName(Tag), FCollation->Name(), FileName.string()));
}

char dbf::ExpressionResultType(const TDBFExpression& Expression, const TDBFDBase* Table)
{
    switch (Expression.Kind) {
    case ekField: {
        // A field is looked up by its name; without a table, or with a name that is no field, the
        // type is unknown.
        const int field = Table ? Table->FindField(Expression.Value.AsString()) : -1;
        if (field < 0) return 0;
        switch (Table->GetFieldType(field)) {
        case ftype::Character:
        case ftype::VarChar:
        case ftype::Memo: return ftype::Character;
        case ftype::Numeric:
        case ftype::Float:
        case ftype::Integer:
        case ftype::Binary:
        case ftype::Currency:
        case ftype::AutoIncrement:
        case ftype::Double: return ftype::Numeric;
        case ftype::Date: return ftype::Date;
        case ftype::DateTime:
        case ftype::Timestamp: return ftype::DateTime;
        case ftype::Logical: return ftype::Logical;
        default: return 0;
        }
    }
    case ekConstant:
        if (Expression.Value.IsText()) return ftype::Character;
        if (Expression.Value.VarType() == rtl::varBoolean) return ftype::Logical;
        return Expression.Value.IsNumeric() ? ftype::Numeric : 0;
    case ekList:
    // A list or a group takes the type of its first item.
    case ekGroup: return Expression.Children.empty() ? 0 : ExpressionResultType(*Expression.Children.front(), Table);
    case ekOperator: {
        switch (Expression.Code) {
        case lcLess:
        case lcEqual:
        case lcGreater:
        case lcNotEqual:
        case lcGreaterOrEqual:
        // A comparison is logical whatever its operands are, even when their types are unknown.
        case lcLessOrEqual: return ftype::Logical;
        default: break;
        }
        if (!Expression.Left || !Expression.Right) return 0;
        const bool joins = Expression.Code == lcPlus || Expression.Code == lcMinus;
        const char left = ExpressionResultType(*Expression.Left, Table);
        const char right = ExpressionResultType(*Expression.Right, Table);
        // With text on either side, plus or minus gives text (a numeric field plus a text
        // constant, for example), and any other operator gives 0.
        if (left == ftype::Character || right == ftype::Character) return joins ? ftype::Character : 0;
        if (left == 0 || right == 0) return 0;
        // Numbers and logicals (as 0 and 1) compute as numbers; dates and date-times turn both into text.
        const bool numbers = (left == ftype::Numeric || left == ftype::Logical) &&
                             (right == ftype::Numeric || right == ftype::Logical);
        // Example: a date minus a number is not all numbers, so it gives text, while a logical
        // times a number gives a number.
        if (joins) return numbers ? ftype::Numeric : ftype::Character;
        return numbers ? ftype::Numeric : 0;
    }
    case ekFunction:
        switch (Expression.Code) {
        case 1017: // IIF: the type of its second argument
            return Expression.Children.size() > 1 ? ExpressionResultType(*Expression.Children[1], Table) : 0;
        case 1001:
        case 1002:
        case 1005:
        case 1006:
        case 1007:
        case 1008:
        case 1010:
        case 1011:
        case 1012:
        case 1013:
        case 1022:
        case 1023:
        case 1029:
        case 1034:
        case 1035:
        case 1036:
        case 1037:
        case 1039:
        case 1040:
        case 1043:
        case 1044:
        case 1047: return ftype::Character;
        case 1000:
        case 1003:
        case 1004:
        case 1009:
        case 1014:
        case 1015:
        case 1016:
        case 1018:
        case 1019:
        case 1020:
        case 1021:
        case 1024:
        case 1025:
        case 1026:
        case 1027:
        case 1028:
        case 1048:
        case 1049:
        case 1050:
        case 1051:
        case 1055: return ftype::Numeric;
        case 1038:
        case 1041: return ftype::Date; // CTOD, TTOD
        case 130:
        case 1030:
        case 1031:
        case 1032:
        case 1033:
        case 1042:
        case 1045: return ftype::Logical;
        // Any function code not listed above gives 0.
        default: return 0;
        }
    default: return 0;
    }
}

// --- Tags and expressions --------------------------------------------------------------------------------

bool TDBFIndexFile::TagExists(std::string_view Name)
{
    int count = GetTagCount();
    for (int i = 0; i < count; ++i)
        if (rtl::SameText(GetTagName(i), Name)) return true;
    return false;
}

void TDBFIndexFile::ReformTag(int Tag, char, int, bool)
{
    throw Exception(fmt::format("Index {} cannot be given another key form\r\n{}", GetTagName(Tag), FileName.string()));
}

TDBFExpression* TDBFIndexFile::GetTagExpression(int Tag) const
{
    // Tags out of range, including those past an IgnoreIndexErrors stop, have no expression.
    if (Tag < 0 || std::size_t(Tag) >= KeyExpressions.size()) return nullptr;
    return KeyExpressions[std::size_t(Tag)].get();
}

std::string TDBFIndexFile::GetTagFieldName(int Tag) const
{
    const TDBFExpression* expression = GetTagExpression(Tag);
    // Only a root that is a single field reference names a field; a computed key gives empty text.
    if (!expression || expression->Kind != ekField || expression->ReferencedFields.empty()) return {};
    return expression->ReferencedFields.front();
}

std::unique_ptr<TDBFExpression> TDBFIndexFile::ParseKeyExpression(std::string_view Text) const
{
    TDBFExpressionNormalizer normalizer;
    // The text is parsed, then normalised; without an owner there are no fields to look up, so the
    // tree is returned as it is.
    auto root = normalizer.Visit(TDBFExpressionParserExt::ParseExpression(Text));
    if (!Owner) return root;
    // The fields are looked up once, here, rather than by name at every key: the table's fields stay those
    // of this open (a rewrite that changes them opens the index again).
    bool fieldsOnly = true;
    // The lambda calls itself through Self; it sets each field node's number and gathers the
    // distinct field numbers of the whole tree onto the root, in the order they are first seen.
    const auto resolve = [&](TDBFExpression& Node, const auto& Self) -> void {
        switch (Node.Kind) {
        case ekField:
            Node.FieldNumber = Owner->FindField(Node.Value.AsString());
            // A name that is no field clears fieldsOnly, and so does any node kind not listed
            // below.
            if (Node.FieldNumber < 0)
                fieldsOnly = false;
            else if (std::find(root->FieldNumbers.begin(), root->FieldNumbers.end(), Node.FieldNumber) ==
                     root->FieldNumbers.end())
                root->FieldNumbers.push_back(Node.FieldNumber);
            break;
        case ekList:
        case ekGroup:
        case ekConstant:
        case ekOperator: break;
        default: fieldsOnly = false; break;
        }
        if (Node.Left) Self(*Node.Left, Self);
        if (Node.Right) Self(*Node.Right, Self);
        for (auto& child : Node.Children) Self(*child, Self);
    };
    resolve(*root, resolve);
    root->FieldsOnly = fieldsOnly;
    // Only a key made of known fields, constants, operators, lists and groups keeps its
    // FieldNumbers.
    if (!fieldsOnly) root->FieldNumbers.clear();
    for (const auto& name : root->ReferencedFields)
        if ((root->FirstFieldNumber = Owner->FindField(name)) >= 0) break;
    root->FieldsResolved = true;
    return root;
}

// --- Paths -----------------------------------------------------------------------------------------------

TKeyPath TDBFIndexFile::CopyPath(const TKeyPathNode* Path)
{
    if (!Path) return nullptr;
    // The chain is collected from the leaf to the root, then rebuilt root first so that
    // AppendPathNode links each new node below the one before; nodes below Path are not copied.
    std::vector<const TKeyPathNode*> levels; // root first
    for (const TKeyPathNode* n = Path; n; n = n->Up) levels.push_back(n);
    std::reverse(levels.begin(), levels.end());
    TKeyPath copy;
    for (const TKeyPathNode* n : levels) copy = AppendPathNode(std::move(copy), n->Page, n->Entry, n->Leaf);
    return copy;
}

TKeyPath TDBFIndexFile::AppendPathNode(TKeyPath Path, std::uint32_t Page, std::int32_t Entry, bool Leaf)
{
    auto node = new TKeyPathNode;
    node->Page = Page;
    node->Entry = Entry;
    node->Leaf = Leaf;
    // The old leaf gives up ownership, and the returned path holds the whole chain through the new
    // leaf, from which TKeyPathDeleter frees it all.
    TKeyPathNode* up = Path.release();
    node->Up = up;
    if (up) up->Down = node;
    return TKeyPath(node);
}

// --- Key comparison --------------------------------------------------------------------------------------

int TDBFIndexFile::CompareKeyBytes(const unsigned char* A, const unsigned char* B, int Length)
{
    for (int i = 0; i < Length; ++i)
        if (A[i] != B[i]) return A[i] < B[i] ? -1 : 1;
    return 0;
}

int TDBFIndexFile::CompareKeyText(const unsigned char* A, const unsigned char* B, int Length)
{
    for (int i = 0; i < Length; ++i) {
        if (A[i] != B[i]) return A[i] < B[i] ? -1 : 1;
        // Equal bytes that are zero end both keys, so 41 00 58 and 41 00 59 compare equal.
        if (A[i] == 0) return 0;
    }
    return 0;
}
