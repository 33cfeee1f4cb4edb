// A small in-memory index format for the tests of the index framework and of the table's key builders: a
// two-level tree per tag, a root page (page 1) over leaf pages of LeafCapacity entries (pages 2, 3, ...).
// Keys are compared as bytes. The file itself is only opened, never read.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dbf/DBFIndexes.h"
#include "platform/rtl/Exception.h"

namespace dbftest {

// Serves a tag's entries straight from memory as a two-level tree. Page 1 is the root, and each of
// its entries numbers a leaf. Leaf page 2 + n holds entries n*LeafCapacity up to the next
// multiple. Page reads and writes do nothing.
class FakeIndexFile : public TDBFIndexFile {
public:
    // One tag: its name and key expression, its key type letter and length, and its keys with
    // their record numbers.
    struct Tag {
        std::string Name;
        std::string Expression;
        char KeyType = 0;
        int KeyLength = 0;
        // Entry i sits on leaf page 2 + i / LeafCapacity at position i % LeafCapacity; with three
        // per leaf, entry 7 is on page 4 at position 1.
        std::vector<std::pair<std::vector<unsigned char>, std::int32_t>> Entries; // in key order
    };
    // Kept small so that a few keys already span several leaves: seven entries fill leaves of 3, 3
    // and 1.
    static constexpr int LeafCapacity = 3;

    FakeIndexFile(TDBFDBase* Owner, const std::filesystem::path& FileName, std::vector<Tag> Tags)
        : TDBFIndexFile(Owner, FileName, false), FTags(std::move(Tags))
    {
    }

    std::vector<Tag>& Tags() { return FTags; }

    // Ignores the key type: every key is compared byte by byte over Length bytes.
    int CompareKeys(const unsigned char* A, const unsigned char* B, char, int Length) override
    {
        return CompareKeyBytes(A, B, Length);
    }
    // The offset is the page number times the base's PageSize, though no page is ever read from
    // it.
    std::int64_t SeekBlock(std::uint32_t Page) override { return std::int64_t(Page) * PageSize; }
    void ReadPage(std::uint32_t, std::vector<unsigned char>&) override {}
    void WritePage(std::uint32_t, const std::vector<unsigned char>&) override {}
    void CreateFile(const TIndexFieldArray&) override {}
    // Parses the tags' expressions in tag order. An empty expression throws, unless index errors
    // are ignored; then parsing stops there and KeyExpressions holds fewer entries than there are
    // tags.
    void Open() override
    {
        KeyExpressions.clear();
        for (auto& t : FTags) {
            if (t.Expression.empty()) {
                if (IgnoreIndexErrors()) break;
                throw Exception("Index expression is empty");
            }
            KeyExpressions.push_back(ParseKeyExpression(t.Expression));
        }
    }
    // Empties every tag's keys but keeps the tags themselves.
    void Clear() override
    {
        for (auto& t : FTags) t.Entries.clear();
    }
    // Exact, case-sensitive match on the name; the first match wins, and -1 means no tag has it.
    int FindTag(std::string_view Name) override
    {
        for (std::size_t i = 0; i < FTags.size(); ++i)
            if (FTags[i].Name == Name) return int(i);
        return -1;
    }
    int GetTagCount() override { return int(FTags.size()); }
    // These accessors use at(), so a tag number out of range throws std::out_of_range.
    std::string GetTagName(int T) override { return FTags.at(std::size_t(T)).Name; }
    bool CanSeekTag(int) override { return true; }
    char GetKeyType(int T) override { return FTags.at(std::size_t(T)).KeyType; }
    void SetKeyType(int T, char Letter) override { FTags.at(std::size_t(T)).KeyType = Letter; }
    int GetKeyLength(int T) override { return FTags.at(std::size_t(T)).KeyLength; }
    // The set drops tags with an empty expression and merges tags that share one.
    void GetTagExpressions(std::set<std::string>& List) override
    {
        List.clear();
        for (auto& t : FTags)
            if (!t.Expression.empty()) List.insert(t.Expression);
    }
    // The first argument is ignored. Whatever the expression, a new tag gets key type 'C', key
    // length 10 and no keys.
    void AddTag(std::int32_t, const std::string& TagName, const std::string& Expression) override
    {
        if (TagExists(TagName)) throw Exception("Index " + TagName + " already exists");
        FTags.push_back({TagName, Expression, 'C', 10, {}});
    }
    void DeleteTag(const std::string&) override {}

    // On a leaf the limit is that leaf's size; on the root it is the number of leaves. At the end
    // of a leaf, the root moves on first and the leaf restarts at entry 0 of the next page. With 7
    // keys, page 2 entry 2 becomes page 3 entry 0. If the root is already on its last leaf, false
    // is returned and the leaf is left as it was.
    bool NextEntry(TKeyPathNode* Node, int T) override
    {
        int limit = Node->Leaf ? LeafSize(T, Node->Page) : Leaves(T);
        if (Node->Entry + 1 < limit) {
            ++Node->Entry;
            return true;
        }
        if (!Node->Leaf || !Node->Up || !NextEntry(Node->Up, T)) return false;
        Node->Page = std::uint32_t(2 + Node->Up->Entry);
        Node->Entry = 0;
        return true;
    }
    // The mirror of NextEntry: stepping back from entry 0 moves the root back one leaf and lands
    // on that leaf's last entry, e.g. page 3 entry 0 becomes page 2 entry 2.
    bool PriorEntry(TKeyPathNode* Node, int T) override
    {
        if (Node->Entry > 0) {
            --Node->Entry;
            return true;
        }
        if (!Node->Leaf || !Node->Up || !PriorEntry(Node->Up, T)) return false;
        Node->Page = std::uint32_t(2 + Node->Up->Entry);
        Node->Entry = LeafSize(T, Node->Page) - 1;
        return true;
    }
    // Leaf 0, entry 0 even for an empty tag; a read there then fails in ReadLeafEntry.
    TKeyPath FirstPath(int T) override { return Path(0, 0); }
    TKeyPath LastPath(int T) override
    {
        // The max() keeps an empty tag at page 2 entry 0 rather than at a negative leaf or entry.
        int leaf = std::max(Leaves(T) - 1, 0);
        return Path(leaf, std::max(LeafSize(T, std::uint32_t(2 + leaf)) - 1, 0));
    }
    // Scans linearly for the first entry not below Key, ignoring Up and the page argument. An
    // empty Key stops at entry 0 and counts as exact whenever the tag has entries.
    TKeyPath FindPath(TKeyPath Up, std::uint32_t, int T, TIndexKey Key, bool& Exact) override
    {
        const auto& entries = FTags.at(std::size_t(T)).Entries;
        std::size_t i = 0;
        while (i < entries.size() && !Key.empty() && Compare(entries[i].first, Key) < 0) ++i;
        Exact = i < entries.size() && (Key.empty() || Compare(entries[i].first, Key) == 0);
        // After the last entry: the position after the last leaf's last entry.
        if (i == entries.size() && i > 0) return Path(int((i - 1) / LeafCapacity), int((i - 1) % LeafCapacity) + 1);
        return Path(int(i / LeafCapacity), int(i % LeafCapacity));
    }
    bool ReadLeafEntry(const TKeyPathNode* Leaf, int T, std::vector<unsigned char>& Key, std::int32_t& RecNo) override
    {
        // Worked out before the bounds check but used only after it.
        std::size_t i = std::size_t(Leaf->Page - 2) * LeafCapacity + std::size_t(Leaf->Entry);
        // A past-the-end position, such as FindPath's for a key above every entry, reads as no
        // entry.
        if (Leaf->Entry >= LeafSize(T, Leaf->Page)) return false;
        Key = FTags.at(std::size_t(T)).Entries.at(i).first;
        RecNo = FTags.at(std::size_t(T)).Entries.at(i).second;
        return true;
    }
    // The new key goes after every entry that compares equal or lower, so equal keys keep their
    // insertion order: inserting B into A,B,B puts it at index 3.
    void InsertKey(int T, std::int32_t RecNo, TIndexKey Key) override
    {
        auto& entries = FTags.at(std::size_t(T)).Entries;
        std::size_t i = 0;
        while (i < entries.size() && Compare(entries[i].first, Key) <= 0) ++i;
        entries.insert(entries.begin() + std::ptrdiff_t(i),
                       {std::vector<unsigned char>(Key.begin(), Key.end()), RecNo});
    }
    void DeleteKey(int, std::int32_t, TIndexKey) override {}

private:
    // Compares only the shared prefix, so "AB" and "ABC" compare equal, and a shorter search key
    // finds the first entry that starts with it.
    int Compare(const std::vector<unsigned char>& A, TIndexKey B)
    {
        return CompareKeyBytes(A.data(), B.data(), int(std::min(A.size(), B.size())));
    }
    // Rounds up: 7 keys give 3 leaves, and 0 keys give 0 leaves.
    int Leaves(int T) { return int((FTags.at(std::size_t(T)).Entries.size() + LeafCapacity - 1) / LeafCapacity); }
    // The keys left from the page's first index onward, clamped to 0..LeafCapacity: with 7 keys,
    // page 4 starts at 6 and holds 1.
    int LeafSize(int T, std::uint32_t Page)
    {
        int total = int(FTags.at(std::size_t(T)).Entries.size());
        int first = int(Page - 2) * LeafCapacity;
        return std::clamp(total - first, 0, LeafCapacity);
    }
    // Builds the root node first (page 1, its entry the leaf number, not a leaf), then the leaf
    // node (page 2 + Leaf, at Entry) below it.
    static TKeyPath Path(int Leaf, int Entry)
    {
        return AppendPathNode(AppendPathNode(nullptr, 1, Leaf, false), std::uint32_t(2 + Leaf), Entry, true);
    }

    std::vector<Tag> FTags;
};

} // namespace dbftest
