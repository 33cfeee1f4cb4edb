#include "dbf/DBFIndexesCDX.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "dbf/DBFCodecs.h"
#include "platform/rtl/Exception.h"

#define CDX_ASSERT(cond) RTL_ASSERT("DBFIndexes", cond)

namespace dbf::cdx {

namespace {

// Deepest tree a file may hold: 512-byte nodes hold at least two entries, so 64 levels are never reached
// by a sound file; deeper means a cycle of child offsets.
constexpr int MaxDepth = 64;

std::uint64_t ShiftRight(std::uint64_t v, int bits) { return bits >= 64 ? 0 : v >> bits; }
std::uint64_t ShiftLeft(std::uint64_t v, int bits) { return bits >= 64 ? 0 : v << bits; }

unsigned char Filler(char KeyType) { return KeyType == 'C' ? 0x20 : 0x00; }

[[noreturn]] void RaiseDamaged(std::int64_t Offset, const char* What, const std::string& FileName)
{
    throw Exception(fmt::format("Damaged index node at offset {} ({})\r\n{}", Offset, What, FileName));
}

} // namespace

int BitLength(std::uint64_t n)
{
    int bits = 0;
    while (n != 0) {
        ++bits;
        n >>= 1;
    }
    return bits;
}

std::uint32_t BitMask(int bits)
{
    if (bits <= 0) return 0;
    if (bits >= 32) return 0xFFFFFFFFu;
    return (std::uint32_t(1) << bits) - 1;
}

TCDXCompKeyParams GetRecInfo(const unsigned char* Info, const TCDXLeafLayout& Layout)
{
    std::uint64_t v = 0;
    for (int i = Layout.BytesPerEntry - 1; i >= 0; --i) v = (v << 8) | Info[i];
    TCDXCompKeyParams p;
    p.RecNo = std::uint32_t(v & Layout.RecNoMask);
    p.Duplicates = std::int32_t(ShiftRight(v, Layout.RecNoBits) & Layout.DupMask);
    p.Trailing = std::int32_t(ShiftRight(v, Layout.RecNoBits + Layout.DupBits) & Layout.TrailMask);
    return p;
}

void PutRecInfo(unsigned char* Info, const TCDXLeafLayout& Layout, const TCDXCompKeyParams& Params)
{
    std::uint64_t v = (std::uint64_t(Params.RecNo) & Layout.RecNoMask) |
                      ShiftLeft(std::uint64_t(std::uint32_t(Params.Duplicates) & Layout.DupMask), Layout.RecNoBits) |
                      ShiftLeft(std::uint64_t(std::uint32_t(Params.Trailing) & Layout.TrailMask),
                                Layout.RecNoBits + Layout.DupBits);
    for (int i = 0; i < Layout.BytesPerEntry; ++i) {
        Info[i] = std::uint8_t(v);
        v >>= 8;
    }
}

TCDXLeafLayout MakeLeafLayout(std::uint32_t MaxRecNo, int KeyLength)
{
    TCDXLeafLayout l;
    int countBits = BitLength(std::uint64_t(KeyLength));
    l.DupBits = l.TrailBits = std::uint8_t(countBits);
    l.DupMask = l.TrailMask = std::uint8_t(BitMask(countBits));
    int recBits = BitLength(std::max<std::uint32_t>(MaxRecNo, 0xFFFF));
    int bytes = (recBits + 2 * countBits + 7) / 8;
    l.BytesPerEntry = std::uint8_t(bytes);
    l.RecNoBits = std::uint8_t(bytes * 8 - 2 * countBits);
    l.RecNoMask = BitMask(l.RecNoBits);
    return l;
}

void ExpandNode(const unsigned char* Image, int KeyLength, char KeyType, TCDXNode& Node, std::int64_t Offset,
                const std::string& FileName)
{
    Node.Attributes = ReadLE16(Image);
    int count = ReadLE16(Image + 2);
    Node.Left = std::int32_t(ReadLE32(Image + 4));
    Node.Right = std::int32_t(ReadLE32(Image + 8));
    Node.EntryLength = KeyLength + 8;
    const std::size_t entryLength = std::size_t(Node.EntryLength);
    if (!Node.IsLeaf()) {
        if (std::size_t(count) * entryLength > std::size_t(InteriorRoom))
            RaiseDamaged(Offset, "key count", FileName);
        Node.Entries.assign(Image + 12, Image + 12 + std::size_t(count) * entryLength);
        return;
    }
    TCDXLeafLayout layout;
    layout.RecNoMask = ReadLE32(Image + 14);
    layout.DupMask = Image[18];
    layout.TrailMask = Image[19];
    layout.RecNoBits = Image[20];
    layout.DupBits = Image[21];
    layout.TrailBits = Image[22];
    layout.BytesPerEntry = Image[23];
    if (count > 0) {
        if (layout.BytesPerEntry < 1 || layout.BytesPerEntry > 8 ||
            int(layout.RecNoBits) + layout.DupBits + layout.TrailBits > 8 * layout.BytesPerEntry)
            RaiseDamaged(Offset, "entry bit widths", FileName);
        if (24 + count * int(layout.BytesPerEntry) > NodeSize) RaiseDamaged(Offset, "key count", FileName);
    }
    const int infoEnd = 24 + count * int(layout.BytesPerEntry);
    Node.Entries.resize(std::size_t(count) * entryLength);
    int position = NodeSize;
    const unsigned char filler = Filler(KeyType);
    for (int i = 0; i < count; ++i) {
        TCDXCompKeyParams p = GetRecInfo(Image + 24 + i * layout.BytesPerEntry, layout);
        if (p.Duplicates + p.Trailing > KeyLength) RaiseDamaged(Offset, "key compression counts", FileName);
        // The first entry has no previous key to copy from.
        if (i == 0 && p.Duplicates > 0) RaiseDamaged(Offset, "key compression counts", FileName);
        int stored = KeyLength - p.Duplicates - p.Trailing;
        position -= stored;
        if (position < infoEnd) RaiseDamaged(Offset, "stored key bytes", FileName);
        unsigned char* entry = Node.Entry(i);
        if (p.Duplicates > 0) std::memcpy(entry, Node.Entry(i - 1), std::size_t(p.Duplicates));
        std::memcpy(entry + p.Duplicates, Image + position, std::size_t(stored));
        std::memset(entry + p.Duplicates + stored, filler, std::size_t(p.Trailing));
        WriteBE32(entry + KeyLength, p.RecNo);
        WriteBE32(entry + KeyLength + 4, 0);
    }
}

bool BuildNode(unsigned char* Image, int KeyLength, char KeyType, const TCDXNode& Node)
{
    std::memset(Image, 0, NodeSize);
    const int count = Node.Count();
    if (count > 0xFFFF) return false;
    WriteLE16(Image, Node.Attributes);
    WriteLE16(Image + 2, std::uint16_t(count));
    WriteLE32(Image + 4, std::uint32_t(Node.Left));
    WriteLE32(Image + 8, std::uint32_t(Node.Right));
    if (!Node.IsLeaf()) {
        if (Node.Entries.size() > std::size_t(InteriorRoom)) return false;
        if (!Node.Entries.empty()) std::memcpy(Image + 12, Node.Entries.data(), Node.Entries.size());
        return true;
    }
    int freeBytes = LeafRoom;
    int position = NodeSize;
    std::uint32_t maxRecNo = 0;
    std::vector<TCDXCompKeyParams> params(static_cast<std::size_t>(count));
    const unsigned char* previous = nullptr;
    for (int i = 0; i < count; ++i) {
        const unsigned char* key = Node.Entry(i);
        int trailing = 0;
        while (trailing < KeyLength) {
            unsigned char b = key[KeyLength - 1 - trailing];
            if (b == 0 || (KeyType == 'C' && b == 0x20)) ++trailing;
            else break;
        }
        int duplicates = 0;
        if (previous != nullptr)
            while (duplicates < KeyLength - trailing && key[duplicates] == previous[duplicates]) ++duplicates;
        int stored = KeyLength - duplicates - trailing;
        if (stored > freeBytes) return false;
        position -= stored;
        std::memcpy(Image + position, key + duplicates, std::size_t(stored));
        freeBytes -= stored;
        std::uint32_t recNo = Node.RecNo(i);
        maxRecNo = std::max(maxRecNo, recNo);
        params[std::size_t(i)] = {recNo, duplicates, trailing};
        previous = key;
    }
    TCDXLeafLayout layout = MakeLeafLayout(maxRecNo, KeyLength);
    for (int i = 0; i < count; ++i) {
        if (freeBytes < layout.BytesPerEntry) return false;
        PutRecInfo(Image + 24 + i * layout.BytesPerEntry, layout, params[std::size_t(i)]);
        freeBytes -= layout.BytesPerEntry;
    }
    WriteLE16(Image + 12, std::uint16_t(freeBytes));
    WriteLE32(Image + 14, layout.RecNoMask);
    Image[18] = layout.DupMask;
    Image[19] = layout.TrailMask;
    Image[20] = layout.RecNoBits;
    Image[21] = layout.DupBits;
    Image[22] = layout.TrailBits;
    Image[23] = layout.BytesPerEntry;
    return true;
}

bool DecodeTagHeader(const unsigned char* Image, TCDXTagHeader& Header)
{
    Header.Root = std::int32_t(ReadLE32(Image));
    Header.FreeList = std::int32_t(ReadLE32(Image + 4));
    Header.KeyLength = ReadLE16(Image + 12);
    Header.Options = Image[14];
    Header.Signature = Image[15];
    Header.Descending = ReadLE16(Image + 502);
    const int exprLength = ReadLE16(Image + 504);
    const int forLength = ReadLE16(Image + 506);
    if (exprLength + forLength > 512) return false;
    auto text = [&](int start, int length) {
        if (length <= 1) return std::string();
        const char* p = reinterpret_cast<const char*>(Image) + 512 + start;
        std::size_t n = std::size_t(length - 1);
        return std::string(p, strnlen(p, n));
    };
    Header.KeyExpression = text(0, exprLength);
    Header.ForExpression = text(std::max(exprLength, 0), forLength);
    return true;
}

void EncodeTagHeader(unsigned char* Image, const TCDXTagHeader& Header)
{
    std::memset(Image, 0, HeaderSize);
    WriteLE32(Image, std::uint32_t(Header.Root));
    WriteLE32(Image + 4, std::uint32_t(Header.FreeList));
    WriteLE16(Image + 12, Header.KeyLength);
    Image[14] = Header.Options;
    Image[15] = Header.Signature;
    WriteLE16(Image + 502, Header.Descending);
    const std::size_t exprLength = std::min<std::size_t>(Header.KeyExpression.size(), 511);
    const std::uint16_t stored = std::uint16_t(exprLength + 1);
    WriteLE16(Image + 504, stored);
    WriteLE16(Image + 506, 1);
    WriteLE16(Image + 510, stored);
    std::memcpy(Image + 512, Header.KeyExpression.data(), exprLength);
}

int CompareCDXKeys(const unsigned char* Key1, const unsigned char* Key2, char KeyType, int KeyLength)
{
    bool text;
    switch (KeyType) {
    case 'B': case 'D': case 'F': case 'I': case 'L': case 'N': case 'T': case 'Y': text = false; break;
    case 'C': case 'Q': case 'V': text = true; break;
    default: throw Exception(fmt::format("Unknown type {} or cannot be indexed", std::string(1, KeyType)));
    }
    for (int i = 0; i < KeyLength; ++i) {
        if (Key1[i] != Key2[i]) return Key1[i] < Key2[i] ? -1 : 1;
        if (text && Key1[i] == 0) return 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// TCDXTree

TCDXTree::TCDXTree(TDBFStream& Stream, const std::string& FileName, std::int32_t Root, int KeyLength,
                   char KeyType, bool Unique)
    : FStream(Stream), FFileName(FileName), FRoot(Root), FKeyLength(KeyLength), FKeyType(KeyType), FUnique(Unique)
{
}

void TCDXTree::Damaged(std::int64_t Offset, const char* What) const { RaiseDamaged(Offset, What, FFileName); }

void TCDXTree::ReadNode(std::uint32_t Offset, TCDXNode& Node)
{
    // Offset 0 holds the directory header, never a node.
    if (Offset == 0 || std::int64_t(Offset) + NodeSize > FStream.Size()) Damaged(Offset, "node offset");
    unsigned char image[NodeSize];
    if (FStream.ReadAt(Offset, image, NodeSize) != std::size_t(NodeSize)) throw Exception("Read FPageSize exception");
    ExpandNode(image, FKeyLength, FKeyType, Node, Offset, FFileName);
}

void TCDXTree::WriteNode(std::uint32_t Offset, const TCDXNode& Node)
{
    unsigned char image[NodeSize];
    if (!BuildNode(image, FKeyLength, FKeyType, Node)) throw Exception("Error compressing node");
    if (FStream.WriteAt(Offset, image, NodeSize) != std::size_t(NodeSize))
        throw Exception("Write FPageSize exception");
}

std::uint32_t TCDXTree::AppendNode(const TCDXNode& Node)
{
    std::int64_t end = FStream.Size();
    if (end + NodeSize > std::numeric_limits<std::int32_t>::max())
        throw Exception(fmt::format("Index file is full\r\n{}", FFileName));
    WriteNode(std::uint32_t(end), Node);
    return std::uint32_t(end);
}

void TCDXTree::SetSiblings(std::int64_t Offset, std::int32_t Left, std::int32_t Right)
{
    CDX_ASSERT(Offset > 0);
    unsigned char image[NodeSize];
    if (Offset + NodeSize > FStream.Size()) Damaged(Offset, "node offset");
    if (FStream.ReadAt(Offset, image, NodeSize) != std::size_t(NodeSize)) throw Exception("Read FPageSize exception");
    // 0 keeps a link (no node lives at offset 0); -1 clears it.
    if (Left != 0) WriteLE32(image + 4, std::uint32_t(Left));
    if (Right != 0) WriteLE32(image + 8, std::uint32_t(Right));
    if (FStream.WriteAt(Offset, image, NodeSize) != std::size_t(NodeSize))
        throw Exception("Write FPageSize exception");
}

int TCDXTree::Compare(std::string_view Key, const unsigned char* EntryKey) const
{
    if (Key.empty()) return 0;
    return CompareCDXKeys(reinterpret_cast<const unsigned char*>(Key.data()), EntryKey, FKeyType, FKeyLength);
}

void TCDXTree::CheckChild(std::uint32_t Parent, std::uint32_t Child) const
{
    if (Child == 0 || std::int64_t(Child) + NodeSize > FStream.Size()) Damaged(Parent, "child offset");
}

TCDXPath TCDXTree::FirstPath()
{
    TCDXPath path;
    std::uint32_t offset = std::uint32_t(FRoot);
    TCDXNode node;
    for (;;) {
        if (path.size() >= std::size_t(MaxDepth)) Damaged(offset, "tree depth");
        ReadNode(offset, node);
        path.push_back({offset, 0, node.IsLeaf()});
        if (node.IsLeaf()) return path;
        if (node.Count() == 0) Damaged(offset, "interior node without keys");
        std::uint32_t child = node.Child(0);
        CheckChild(offset, child);
        offset = child;
    }
}

TCDXPath TCDXTree::LastPath()
{
    TCDXPath path;
    std::uint32_t offset = std::uint32_t(FRoot);
    TCDXNode node;
    for (;;) {
        if (path.size() >= std::size_t(MaxDepth)) Damaged(offset, "tree depth");
        ReadNode(offset, node);
        path.push_back({offset, node.Count() - 1, node.IsLeaf()});
        if (node.IsLeaf()) return path;
        if (node.Count() == 0) Damaged(offset, "interior node without keys");
        std::uint32_t child = node.Child(node.Count() - 1);
        CheckChild(offset, child);
        offset = child;
    }
}

TCDXPath TCDXTree::FindPath(std::string_view Key, bool& Exact)
{
    TCDXPath path;
    std::uint32_t offset = std::uint32_t(FRoot);
    TCDXNode node;
    for (;;) {
        if (path.size() >= std::size_t(MaxDepth)) Damaged(offset, "tree depth");
        ReadNode(offset, node);
        const int count = node.Count();
        int position = count;
        Exact = false;
        for (int i = 0; i < count; ++i) {
            int c = Compare(Key, node.Entry(i));
            if (c <= 0) {
                position = i;
                Exact = c == 0;
                break;
            }
        }
        if (node.IsLeaf()) {
            path.push_back({offset, position, true});
            return path;
        }
        if (count == 0) Damaged(offset, "interior node without keys");
        if (position == count) position = count - 1;
        path.push_back({offset, position, false});
        std::uint32_t child = node.Child(position);
        CheckChild(offset, child);
        offset = child;
    }
}

TCDXPath TCDXTree::FindKey(std::string_view Key, bool& Exact)
{
    TCDXPath path = FindPath(Key, Exact);
    TCDXLevel& leaf = path.back();
    TCDXNode node;
    ReadNode(leaf.Page, node);
    if (leaf.Entry < node.Count() || node.Count() == 0 || node.Right == NoSibling) return path;
    // The key of a node above only bounds its subtree from above (a removed last entry leaves it as it
    // was), so a key above every key of this leaf may still be found in the leaves after it.
    const int level = int(path.size()) - 1;
    TCDXPath saved = path;
    leaf.Entry = node.Count() - 1;
    const std::int64_t limit = StepLimit();
    for (std::int64_t step = 0; NextEntry(path, level); ++step) {
        if (step > limit) Damaged(path.back().Page, "sibling chain");
        ReadNode(path.back().Page, node);
        for (int i = 0; i < node.Count(); ++i) {
            int c = Compare(Key, node.Entry(i));
            if (c <= 0) {
                path.back().Entry = i;
                Exact = c == 0;
                return path;
            }
        }
        path.back().Entry = node.Count() - 1;
    }
    Exact = false;
    return saved;
}

TCDXPath TCDXTree::ForwardToLastEqual(const TCDXPath& Path, std::string_view Key, bool& Found)
{
    TCDXPath path = Path;
    Found = false;
    const int level = int(path.size()) - 1;
    TCDXNode node;
    const std::int64_t limit = StepLimit();
    for (std::int64_t step = 0;; ++step) {
        if (step > limit) Damaged(path.back().Page, "sibling chain");
        TCDXLevel& leaf = path.back();
        ReadNode(leaf.Page, node);
        while (leaf.Entry + 1 < node.Count() && Compare(Key, node.Entry(leaf.Entry + 1)) == 0) {
            ++leaf.Entry;
            Found = true;
        }
        if (leaf.Entry + 1 < node.Count()) return path;
        if (!NextEntry(path, level)) return path;
        ReadNode(path.back().Page, node);
        if (Compare(Key, node.Entry(path.back().Entry)) != 0) {
            PriorEntry(path, level);
            return path;
        }
        Found = true;
    }
}

TCDXPath TCDXTree::FindLastEqual(std::string_view Key, bool& Exact)
{
    TCDXPath path = FindKey(Key, Exact);
    if (!Exact) return path;
    bool found = false;
    return ForwardToLastEqual(path, Key, found);
}

bool TCDXTree::NextEntry(TCDXPath& Path, int Level)
{
    CDX_ASSERT(Level >= 0 && Level < int(Path.size()));
    TCDXLevel& lv = Path[std::size_t(Level)];
    TCDXNode node;
    ReadNode(lv.Page, node);
    if (lv.Entry + 1 < node.Count()) {
        ++lv.Entry;
        return true;
    }
    if (Level == 0 || node.Right == NoSibling) return false;
    const std::uint32_t right = std::uint32_t(node.Right);
    if (!NextEntry(Path, Level - 1)) return false;
    ReadNode(right, node);
    if (node.Count() == 0) Damaged(right, "empty node");
    lv.Page = right;
    lv.Entry = 0;
    lv.Leaf = node.IsLeaf();
    return true;
}

bool TCDXTree::PriorEntry(TCDXPath& Path, int Level)
{
    CDX_ASSERT(Level >= 0 && Level < int(Path.size()));
    TCDXLevel& lv = Path[std::size_t(Level)];
    if (lv.Entry > 0) {
        --lv.Entry;
        return true;
    }
    if (Level == 0) return false;
    TCDXNode node;
    ReadNode(lv.Page, node);
    if (node.Left == NoSibling) return false;
    const std::uint32_t left = std::uint32_t(node.Left);
    if (!PriorEntry(Path, Level - 1)) return false;
    ReadNode(left, node);
    if (node.Count() == 0) Damaged(left, "empty node");
    lv.Page = left;
    lv.Entry = node.Count() - 1;
    lv.Leaf = node.IsLeaf();
    return true;
}

void TCDXTree::CollectRecNos(TCDXPath& From, const TCDXPath& To, std::vector<std::int32_t>& List)
{
    const int level = int(From.size()) - 1;
    const TCDXLevel& to = To.back();
    TCDXNode node;
    const std::int64_t limit = StepLimit();
    for (std::int64_t step = 0;; ++step) {
        if (step > limit) Damaged(From.back().Page, "sibling chain");
        TCDXLevel& leaf = From.back();
        ReadNode(leaf.Page, node);
        const bool lastPage = leaf.Page == to.Page;
        const int last = lastPage ? std::min(to.Entry, node.Count() - 1) : node.Count() - 1;
        for (int e = std::max(leaf.Entry, 0); e <= last; ++e) List.push_back(std::int32_t(node.RecNo(e)));
        if (lastPage || node.Count() == 0) return;
        leaf.Entry = node.Count() - 1;
        if (!NextEntry(From, level)) return;
        From.back().Entry = 0;
    }
}

bool TCDXTree::EntryAt(const TCDXPath& Path, std::string& Key, std::uint32_t& RecNo)
{
    TCDXNode node;
    ReadNode(Path.back().Page, node);
    const int e = Path.back().Entry;
    if (e < 0 || e >= node.Count()) return false;
    Key.assign(reinterpret_cast<const char*>(node.Entry(e)), std::size_t(FKeyLength));
    RecNo = node.RecNo(e);
    return true;
}

std::int64_t TCDXTree::StepLimit() { return FStream.Size() / NodeSize + 2; }

void TCDXTree::InsertKey(std::uint32_t RecNo, std::string_view Key)
{
    std::string key(Key.substr(0, std::size_t(FKeyLength)));
    key.resize(std::size_t(FKeyLength), char(Filler(FKeyType)));
    bool exact = false;
    TCDXPath path = FindLastEqual(key, exact);
    if (exact) {
        if (FUnique) throw Exception("Attemp to insert duplicate values to a unique index");
        ++path.back().Entry;
    }
    CDX_ASSERT(path.back().Page >= 1);
    std::vector<unsigned char> entry(std::size_t(EntryLength()), 0);
    std::memcpy(entry.data(), key.data(), key.size());
    WriteBE32(entry.data() + FKeyLength, RecNo);
    InsertIntoNode(path, int(path.size()) - 1, entry.data());
}

bool TCDXTree::BuildHalf(unsigned char* Image, const TCDXNode& Node) const
{
    return BuildNode(Image, FKeyLength, FKeyType, Node);
}

void TCDXTree::InsertIntoNode(TCDXPath& Path, int Level, const unsigned char* Entry)
{
    TCDXLevel& lv = Path[std::size_t(Level)];
    const std::uint32_t offset = lv.Page;
    TCDXNode node;
    ReadNode(offset, node);
    const int oldCount = node.Count();
    const int e = lv.Entry;
    CDX_ASSERT(e >= 0 && e <= oldCount);
    const std::size_t entryLength = std::size_t(EntryLength());
    node.Entries.insert(node.Entries.begin() + std::ptrdiff_t(std::size_t(e) * entryLength), Entry,
                        Entry + entryLength);
    unsigned char image[NodeSize];
    if (BuildNode(image, FKeyLength, FKeyType, node)) {
        if (FStream.WriteAt(offset, image, NodeSize) != std::size_t(NodeSize))
            throw Exception("Write FPageSize exception");
        if (Level > 0 && e >= oldCount) {
            std::vector<unsigned char> up(Entry, Entry + entryLength);
            WriteBE32(up.data() + FKeyLength + 4, offset);
            UpdateParentKey(Path, Level - 1, Path[std::size_t(Level) - 1].Entry, up.data());
        }
        return;
    }

    // Split: the right half goes to the end of the file; the left half stays in place, or, when the root
    // splits, goes after the right half while the root keeps its offset and gets the two halves as entries.
    const int total = oldCount + 1;
    const bool hasUp = Level > 0;
    const std::int64_t end = FStream.Size();
    if (end + 2 * NodeSize > std::numeric_limits<std::int32_t>::max())
        throw Exception(fmt::format("Index file is full\r\n{}", FFileName));
    const std::uint32_t l = std::uint32_t(end);
    const std::uint32_t m = hasUp ? offset : l + NodeSize;
    TCDXNode left, right;
    left.EntryLength = right.EntryLength = node.EntryLength;
    left.Attributes = right.Attributes = std::uint16_t(node.Attributes & ~naRoot);
    left.Left = node.Left;
    left.Right = std::int32_t(l);
    right.Left = std::int32_t(m);
    right.Right = node.Right;
    unsigned char leftImage[NodeSize], rightImage[NodeSize];
    auto tryAt = [&](int s) {
        if (s < 1 || s >= total) return false;
        left.Entries.assign(node.Entries.begin(), node.Entries.begin() + std::ptrdiff_t(std::size_t(s) * entryLength));
        right.Entries.assign(node.Entries.begin() + std::ptrdiff_t(std::size_t(s) * entryLength), node.Entries.end());
        return BuildHalf(leftImage, left) && BuildHalf(rightImage, right);
    };
    int s = e < oldCount ? oldCount / 2 + 1 : oldCount;
    if (!tryAt(s)) {
        // Leaves compress unevenly: take the split nearest the middle whose halves both fit.
        bool found = false;
        for (int d = 0; d < total && !found; ++d)
            for (int candidate : {total / 2 - d, total / 2 + d + 1})
                if (tryAt(candidate)) {
                    s = candidate;
                    found = true;
                    break;
                }
        if (!found) throw Exception("Error compressing node");
    }
    std::vector<unsigned char> leftLast(left.Entry(left.Count() - 1), left.Entry(left.Count() - 1) + entryLength);
    WriteBE32(leftLast.data() + FKeyLength + 4, m);
    std::vector<unsigned char> wholeLast(right.Entry(right.Count() - 1),
                                         right.Entry(right.Count() - 1) + entryLength);
    WriteBE32(wholeLast.data() + FKeyLength + 4, l);

    if (FStream.WriteAt(l, rightImage, NodeSize) != std::size_t(NodeSize))
        throw Exception("Write FPageSize exception");
    if (FStream.WriteAt(m, leftImage, NodeSize) != std::size_t(NodeSize))
        throw Exception("Write FPageSize exception");
    if (node.Left > 0) SetSiblings(node.Left, 0, std::int32_t(m));
    if (node.Right > 0) SetSiblings(node.Right, std::int32_t(l), 0);
    if (hasUp) {
        UpdateParentKey(Path, Level - 1, Path[std::size_t(Level) - 1].Entry, wholeLast.data());
        InsertIntoNode(Path, Level - 1, leftLast.data());
    } else {
        TCDXNode root;
        root.EntryLength = node.EntryLength;
        root.Attributes = std::uint16_t(node.Attributes & ~naLeaf);
        root.Entries = leftLast;
        root.Entries.insert(root.Entries.end(), wholeLast.begin(), wholeLast.end());
        WriteNode(offset, root);
    }
}

void TCDXTree::UpdateParentKey(TCDXPath& Path, int Level, int I, const unsigned char* Entry)
{
    const std::uint32_t offset = Path[std::size_t(Level)].Page;
    TCDXNode node;
    ReadNode(offset, node);
    CDX_ASSERT(node.Count() > 0 && I >= 0 && I < node.Count());
    std::memcpy(node.Entry(I), Entry, std::size_t(EntryLength()));
    WriteNode(offset, node);
    if (I == node.Count() - 1 && Level > 0) {
        std::vector<unsigned char> up(Entry, Entry + EntryLength());
        WriteBE32(up.data() + FKeyLength + 4, offset);
        UpdateParentKey(Path, Level - 1, Path[std::size_t(Level) - 1].Entry, up.data());
    }
}

void TCDXTree::RemoveFromNode(TCDXPath& Path, int Level, int I)
{
    const std::uint32_t offset = Path[std::size_t(Level)].Page;
    TCDXNode node;
    ReadNode(offset, node);
    CDX_ASSERT(I >= 0 && I < node.Count());
    const std::size_t entryLength = std::size_t(EntryLength());
    auto at = node.Entries.begin() + std::ptrdiff_t(std::size_t(I) * entryLength);
    node.Entries.erase(at, at + std::ptrdiff_t(entryLength));
    const bool empty = node.Count() == 0;
    if (empty && Level == 0) node.Attributes |= naLeaf;
    WriteNode(offset, node);
    if (!empty || Level == 0) return;
    // Unlink the emptied node; a missing neighbour is written as -1 so that no link points at it.
    if (node.Left > 0) SetSiblings(node.Left, 0, node.Right);
    if (node.Right > 0) SetSiblings(node.Right, node.Left, 0);
    RemoveFromNode(Path, Level - 1, Path[std::size_t(Level) - 1].Entry);
}

bool TCDXTree::DeleteKey(std::uint32_t RecNo, std::string_view Key)
{
    std::string key;
    if (!Key.empty()) {
        key.assign(Key.substr(0, std::size_t(FKeyLength)));
        key.resize(std::size_t(FKeyLength), char(Filler(FKeyType)));
    }
    bool exact = false;
    TCDXPath path = FindKey(key, exact);
    if (!exact) return false;
    bool found = false;
    const TCDXPath last = ForwardToLastEqual(path, key, found);
    const int level = int(path.size()) - 1;
    TCDXNode node;
    const std::int64_t limit = StepLimit();
    for (std::int64_t step = 0;; ++step) {
        if (step > limit) Damaged(path.back().Page, "sibling chain");
        TCDXLevel& leaf = path.back();
        ReadNode(leaf.Page, node);
        const bool lastPage = leaf.Page == last.back().Page;
        const int end = lastPage ? std::min(last.back().Entry, node.Count() - 1) : node.Count() - 1;
        for (int e = std::max(leaf.Entry, 0); e <= end; ++e)
            if (node.RecNo(e) == RecNo) {
                leaf.Entry = e;
                RemoveFromNode(path, level, e);
                return true;
            }
        if (lastPage || node.Count() == 0) return false;
        leaf.Entry = node.Count() - 1;
        if (!NextEntry(path, level)) return false;
    }
}

} // namespace dbf::cdx
