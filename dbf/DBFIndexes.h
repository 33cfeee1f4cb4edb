// Index files of a table: the multi-tag production index that belongs to one open table object. Each tag is
// a B-tree of fixed-length keys over one key expression. TDBFIndexFile is the abstract base; TMDXFile (".MDX",
// dBase IV, V and VII) and TCDXFile (".CDX", the FoxPro family, declared in dbf/DBFIndexesCDX.h) are its formats.
//
// The table builds the key bytes (TDBFDBase::MakeIndexKey); index files only store, compare and search them.
// A position in a tag is a key path: one TKeyPathNode per tree level, linked up and down, handled through its
// leaf node. A TKeyPath owns the whole chain (leaf up to root) and frees it when it goes; FreePath is reset.
//
// Every failure is an Exception with the format's message; internal consistency checks fail with an
// assertion naming the module "DBFIndexes".
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/DBFCollation.h"
#include "dbf/DBFParser.h"
#include "dbf/DBFStream.h"
#include "dbf/DBFTableLayout.h"
#include "platform/rtl/Exception.h"

class TDBFDBase;

// One tag to create: a field (0-based) and the tag's name (empty: the field's name).
struct TIndexFieldValue {
    std::int32_t FieldNo = -1;
    std::string TagName;
};
using TIndexFieldArray = std::vector<TIndexFieldValue>;

// One level of a key path.
struct TKeyPathNode {
    TKeyPathNode* Up = nullptr;   // the level above; null at the root
    TKeyPathNode* Down = nullptr; // the level below; null at the leaf
    std::uint32_t Page = 0;       // MDX: block number in 512-byte units; CDX: byte offset of the node
    std::int32_t Entry = 0;       // current entry in that page
    bool Leaf = false;
};

// Frees a path from its leaf node up to the root.
struct TKeyPathDeleter {
    void operator()(TKeyPathNode* Leaf) const noexcept;
};
// A key path, held through its leaf node; owns every node above the leaf.
using TKeyPath = std::unique_ptr<TKeyPathNode, TKeyPathDeleter>;

// Key bytes. An empty key compares equal to every entry.
using TIndexKey = std::span<const unsigned char>;

// The keys of one tag gathered for a bulk build, in record order: each cut or padded with zero bytes to the
// tag's key length (Lengths keeps how many bytes were the key's own, so that a format pads its own way).
struct TTagKeys {
    int KeyLength = 0;
    std::vector<unsigned char> Bytes;
    std::vector<std::uint16_t> Lengths;
    std::vector<std::int32_t> RecNos;

    std::size_t Count() const { return RecNos.size(); }
    const unsigned char* Key(std::size_t I) const { return Bytes.data() + I * std::size_t(KeyLength); }
    unsigned char* Key(std::size_t I) { return Bytes.data() + I * std::size_t(KeyLength); }
    void Add(std::int32_t RecNo, TIndexKey Key)
    {
        const std::size_t n = std::min(Key.size(), std::size_t(KeyLength));
        Bytes.insert(Bytes.end(), Key.data(), Key.data() + n);
        Bytes.insert(Bytes.end(), std::size_t(KeyLength) - n, 0);
        Lengths.push_back(std::uint16_t(n));
        RecNos.push_back(RecNo);
    }
};

// The positions of Keys in a tag's order (Compare: negative, 0 or positive over two keys), equal keys in
// record order; with Unique, only the first record of each key.
template <class TCompare>
std::vector<std::uint32_t> SortTagKeys(const TTagKeys& Keys, TCompare Compare, bool Unique)
{
    std::vector<std::uint32_t> order(Keys.Count());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return Compare(Keys.Key(a), Keys.Key(b)) < 0; });
    if (Unique)
        order.erase(std::unique(order.begin(), order.end(),
                                [&](std::uint32_t a, std::uint32_t b) {
                                    return Compare(Keys.Key(a), Keys.Key(b)) == 0;
                                }),
                    order.end());
    return order;
}

// SortTagKeys for keys compared byte by byte by their weights in Weights (null: the byte values), each key
// ending at its first zero byte when StopAtZero (as TCollation::Compare and text keys end), descending when
// Descending. The same order as SortTagKeys with that comparison, found by comparing the weights as unsigned
// bytes (an 8-byte prefix first): the keys are turned into their weights in place while sorting and back after.
std::vector<std::uint32_t> SortTagKeysByWeight(TTagKeys& Keys, const dbf::TCollation* Weights, bool StopAtZero,
                                               bool Descending, bool Unique);

class TDBFIndexFile {
public:
    // Keeps the owner and the file name; with CreateNew false the file is opened at once in the owner's file
    // mode. The formats' constructors then call CreateFile(Tags) when CreateNew is true. Open is never called
    // here: the owner calls it next (also after creating a file, so that the new tags are read back).
    TDBFIndexFile(TDBFDBase* Owner, const std::filesystem::path& FileName, bool CreateNew);
    // Frees the stream and the parsed expressions. A format whose Close does more calls it from its own
    // destructor (a virtual call from here reaches only this class).
    virtual ~TDBFIndexFile();
    TDBFIndexFile(const TDBFIndexFile&) = delete;
    TDBFIndexFile& operator=(const TDBFIndexFile&) = delete;

    // --- Page and file access -------------------------------------------------------------------------
    // Negative, 0 or positive as Key1 sorts before, with or after Key2.
    virtual int CompareKeys(const unsigned char* Key1, const unsigned char* Key2, char KeyType, int KeyLength) = 0;
    // Checks a page number and returns the byte offset where the page starts (streams read and write at
    // positions, so there is no stream position to move).
    virtual std::int64_t SeekBlock(std::uint32_t Page) = 0;
    // Reads one page into Buffer, sized by the format.
    virtual void ReadPage(std::uint32_t Page, std::vector<unsigned char>& Buffer) = 0;
    virtual void WritePage(std::uint32_t Page, const std::vector<unsigned char>& Buffer) = 0;
    // Creates a new file holding the given tags (the format creates the stream itself).
    virtual void CreateFile(const TIndexFieldArray& Tags) = 0;

    // --- Lifetime -------------------------------------------------------------------------------------
    // Reads the header and every tag and parses the key expressions; reuses an open stream.
    virtual void Open() = 0;
    // Opens the file again over its stream (another writer, or an undo, may have changed its header and
    // tags), keeping the verdicts of the key order walks while the tags keep their names.
    void Reload();
    // Frees the stream and the parsed expressions; the object can be opened again.
    virtual void Close();
    // Empties every tag, keeping the tags (zap and reindex).
    virtual void Clear() = 0;

    // --- Tags -----------------------------------------------------------------------------------------
    virtual int FindTag(std::string_view Name) = 0; // tag number or -1
    virtual int GetTagCount() { return 0; }
    virtual std::string GetTagName(int Tag) = 0;
    // Whether the engine may search this tag with a key built from one field value.
    virtual bool CanSeekTag(int Tag) { return false; }
    virtual bool IsDescending(int Tag) { return false; }
    virtual bool IsUnique(int Tag) { return false; }
    virtual char GetKeyType(int Tag) = 0; // 0 while not yet known
    virtual void SetKeyType(int Tag, char Letter) = 0;
    virtual int GetKeyLength(int Tag) = 0;
    // Whether the key starts with a NULL marker byte.
    virtual bool IsKeyNullable(int Tag) { return false; }
    // Whether the tag holds the keys of the records that meet a condition only (a FOR expression). Such a tag
    // is never searched, and no write can keep it: the condition is not evaluated.
    virtual bool HasForCondition(int Tag) { return false; }
    // The tag's FOR expression as stored; empty when it has none or the file does not hold its text.
    virtual std::string GetForExpression(int Tag) { return {}; }
    // The tag's key expression as stored, without surrounding blanks.
    virtual std::string GetKeyExpression(int Tag) { return {}; }
    // Whether the file bears the mark of a writer that builds keys as Free Pascal's TDbf does (an empty date as
    // day 0, a number with decimals from its binary double): where no key shows how a tag's writer builds them,
    // new keys follow that writer.
    virtual bool HasBinaryKeyWriterMark() { return false; }
    // The upper-cased key expression texts of the tags (sorted, no duplicates).
    virtual void GetTagExpressions(std::set<std::string>& List) = 0;
    // Adds a tag on FieldNo named TagName (empty: the field's name) over Expression (empty: the field's name).
    virtual void AddTag(std::int32_t FieldNo, const std::string& TagName, const std::string& Expression) = 0;
    virtual void DeleteTag(const std::string& TagName) = 0;
    // Gives a tag the key type and length AddTag gives a new tag over a value of type ValueType,
    // ValueLength bytes long (Nullable: a field that may be null), keeping its place, name, expressions and
    // unique and descending marks. Its entries no longer fit it: the tag must be emptied (Clear) and filled
    // again. Raises, changing nothing, for a value no key of this format can hold. Base: refuses.
    virtual void ReformTag(int Tag, char ValueType, int ValueLength, bool Nullable);

    // --- Paths and search -----------------------------------------------------------------------------
    // Step the node of one level (climbing through Up when its page is exhausted); False leaves the path
    // where it was.
    virtual bool NextEntry(TKeyPathNode* Node, int Tag) = 0;
    virtual bool PriorEntry(TKeyPathNode* Node, int Tag) = 0;
    virtual TKeyPath FirstPath(int Tag) = 0;
    virtual TKeyPath LastPath(int Tag) = 0;
    // The first entry not below Key in the tag's order (or after the last entry); Exact tells equality.
    // Base: FindPath(nullptr, 0, Tag, Key, Exact).
    virtual TKeyPath FindKey(int Tag, TIndexKey Key, bool& Exact);
    // FindKey; when Exact, the last entry equal to Key.
    virtual TKeyPath FindLastEqual(int Tag, TIndexKey Key, bool& Exact);
    // From a path standing on an entry equal to Key: a new path on the last entry equal to Key (crossing
    // leaf pages); Found tells whether an equal entry was passed. Path is not changed.
    virtual TKeyPath ForwardToLastEqual(const TKeyPathNode* Path, int Tag, TIndexKey Key, bool& Found);
    // Appends the record numbers of the leaf entries from From to To inclusive; From's leaf node moves.
    virtual void CollectRecNos(TKeyPathNode* From, const TKeyPathNode* To, int Tag, std::vector<std::int32_t>& List);
    // Cuts the leaf entries from From to To inclusive at the leaf pages: for each page they lie on, in the
    // tag's order, appends to List the path of the first and the path of the last of them on it. Raises when
    // the walk leaves the tag before it reaches To's page. Base: leaves List as it is.
    virtual void SplitRange(TKeyPathNode* From, const TKeyPathNode* To, int Tag, std::vector<TKeyPath>& List) {}
    // Searches from Page (0: the tag's root) below the path Up (null: start a new path); returns the whole path
    // to the leaf, which owns Up.
    virtual TKeyPath FindPath(TKeyPath Up, std::uint32_t Page, int Tag, TIndexKey Key, bool& Exact) = 0;
    // The key and record number of the leaf entry a path stands on; False when it stands on no entry (after
    // the last entry of its page, or an empty page). Used by the range operations of this class.
    virtual bool ReadLeafEntry(const TKeyPathNode* Leaf, int Tag, std::vector<unsigned char>& Key,
                               std::int32_t& RecNo) = 0;

    // --- Key maintenance (record numbers count from 1) -------------------------------------------------
    // Both refuse (CheckTagOrder) a tag whose keys are not in the order this file compares them in.
    virtual void InsertKey(int Tag, std::int32_t RecNo, TIndexKey Key) = 0;
    // Removes RecNo's entry under Key, or else under whatever key it has (an empty Key: under any key).
    virtual void DeleteKey(int Tag, std::int32_t RecNo, TIndexKey Key) = 0;
    // Fills an emptied tag (Clear) with all its keys at once: the walk of the tag is the one InsertKey gives
    // key by key, but a unique tag keeps the first record of each key instead of refusing the others, as a
    // rebuild does. Base: InsertKey for each key.
    virtual void BuildTag(int Tag, TTagKeys& Keys);

    // --- Order of the keys ----------------------------------------------------------------------------
    // The engine cannot learn from a file in which order its writer compared character keys; it takes the
    // order from the table's code page or the file's language driver (Collation) and, before it first
    // writes to or searches a tag, walks the tag once to see that its keys are in that order. A tag in
    // another order is never written or searched: other programs would no longer find what lands in it.
    //
    // The order character keys of this file are compared in; byte order until the file is opened.
    const dbf::TCollation& Collation() const { return *FCollation; }
    // Walks every tag a row write touches (each tag with a key expression) that was not walked since the
    // file was opened, before the table changes anything; raises an Exception naming the first tag that is
    // not in order, and the file. Nothing is changed.
    void CheckWritable();
    // The same for one tag. The verdict is kept until the file is opened, cleared or its tags change.
    void CheckTagOrder(int Tag);
    // The verdict of one walk over the tag, without keeping it.
    virtual dbf::TKeyOrder WalkTagOrder(int Tag) { return dbf::TKeyOrder::InOrder; }

    // --- Services -------------------------------------------------------------------------------------
    // Some tag's name equals Name, ASCII case ignored.
    bool TagExists(std::string_view Name);
    // The parsed key expression of a tag; null for a tag that has none (tags from an empty expression on,
    // when IgnoreIndexErrors stopped the reading of tags). Such a tag is not searchable and gets no keys.
    TDBFExpression* GetTagExpression(int Tag) const;
    // The field name when the tag's key is a single field, else empty text.
    std::string GetTagFieldName(int Tag) const;
    // Parses and normalises a key expression; a field-reference root gets the owner's field number.
    std::unique_ptr<TDBFExpression> ParseKeyExpression(std::string_view Text) const;

    static TKeyPath CopyPath(const TKeyPathNode* Path);
    static void FreePath(TKeyPath& Path) { Path.reset(); }
    // Appends a new node below the leaf of Path (Path may be empty: the node is a root) and returns the path
    // that ends on it. Formats build paths top-down with it.
    static TKeyPath AppendPathNode(TKeyPath Path, std::uint32_t Page, std::int32_t Entry, bool Leaf);

    // Unsigned byte comparison over Length bytes: -1, 0 or 1.
    static int CompareKeyBytes(const unsigned char* A, const unsigned char* B, int Length);
    // The same, but equal as soon as either key has a zero byte at the position just compared.
    static int CompareKeyText(const unsigned char* A, const unsigned char* B, int Length);

    TDBFDBase* Owner = nullptr; // not owned
    std::uint32_t PageSize = 512;
    std::filesystem::path FileName;
    std::unique_ptr<dbf::TDBFStream> Stream;
    // One parsed key expression per tag, in tag order (shorter than the tag count after an
    // IgnoreIndexErrors stop).
    std::vector<std::unique_ptr<TDBFExpression>> KeyExpressions;

protected:
    // The owner's IgnoreIndexErrors option (off without an owner): when set, opening the file stops reading
    // tags at the first tag whose key expression is empty or unusable instead of failing.
    bool IgnoreIndexErrors() const;
    // Compares an entry's key with Key under the tag's type and length; an empty Key is equal.
    int CompareWithKey(int Tag, const std::vector<unsigned char>& EntryKey, TIndexKey Key);
    // Forgets every tag's verdict (the file was opened or cleared, or its tags changed).
    void ResetKeyOrder() { FKeyOrder.clear(); }
    // Refuses a character key holding a byte whose place in the file's order is not known: it could not be
    // put where the file's writer would put it.
    void CheckKeyWeights(int Tag, char KeyType, TIndexKey Key);

    const dbf::TCollation* FCollation = &dbf::TCollation::Bytes();

private:
    std::vector<dbf::TKeyOrder> FKeyOrder; // per tag
};

namespace dbf {
// The type of the value a key expression gives, told from the expression alone (no record is read): 'C'
// text, 'N' number, 'D' date, 'T' date-time, 'L' logical; 0 when it cannot be told (a name that is no field of
// Table, a function that gives nothing). Operators follow the calculator: a sum or difference of numbers is a
// number, of anything else text; a comparison is logical. A compound index stores no key type, so its tags'
// types come from here.
char ExpressionResultType(const TDBFExpression& Expression, const TDBFDBase* Table);
// Whether keys of a key type are compared as text in the file's collation.
inline bool IsTextKeyType(char KeyType) { return KeyType == ftype::Character || KeyType == ftype::VarChar; }
} // namespace dbf

// Internal consistency checks of the index code.
#define DBFINDEX_ASSERT(cond) RTL_ASSERT("DBFIndexes", cond)
#define DBFINDEX_ASSERT_MSG(cond, detail) RTL_ASSERT_MSG("DBFIndexes", cond, detail)

// =====================================================================================================
// MDX index files (dBase IV, V and VII): TMDXFile, implemented in dbf/DBFIndexesMDX.cpp.
// =====================================================================================================

// The production index of dBase IV, V and VII tables: up to 48 tags, each a B-tree of fixed-length keys in
// pages of 1024 bytes (two 512-byte blocks). The file's records, pages and trees are handled by
// dbf::TMDXIndex (dbf/DBFIndexesMDX.h); this class ties them to the table: the tag names in the table's code
// page, the key expressions, the fields that new tags index. A position here is a key path whose nodes
// carry block numbers.
namespace dbf {
class TMDXIndex;
}

class TMDXFile : public TDBFIndexFile {
public:
    TMDXFile(TDBFDBase* Owner, const std::filesystem::path& FileName, bool CreateNew, const TIndexFieldArray& Tags);
    ~TMDXFile() override;

    int CompareKeys(const unsigned char* Key1, const unsigned char* Key2, char KeyType, int KeyLength) override;
    std::int64_t SeekBlock(std::uint32_t Page) override;
    void ReadPage(std::uint32_t Page, std::vector<unsigned char>& Buffer) override;
    void WritePage(std::uint32_t Page, const std::vector<unsigned char>& Buffer) override;
    // A new file with the tags (each on its field, named after it when the tag has no name); nothing for
    // an empty list.
    void CreateFile(const TIndexFieldArray& Tags) override;

    void Open() override;
    void Close() override;
    void Clear() override;

    int FindTag(std::string_view Name) override;
    int GetTagCount() override;
    std::string GetTagName(int Tag) override;
    // Only a tag whose key is the bare field the tag is named after: a key built from that field's value
    // finds exactly the records that hold it.
    bool CanSeekTag(int Tag) override;
    bool IsDescending(int Tag) override;
    bool IsUnique(int Tag) override;
    char GetKeyType(int Tag) override;
    void SetKeyType(int Tag, char Letter) override;
    int GetKeyLength(int Tag) override;
    bool HasForCondition(int Tag) override;
    std::string GetForExpression(int Tag) override;
    std::string GetKeyExpression(int Tag) override;
    // TDbf leaves the first root page of a tag header (offset 248) zero; this engine, as dBase, writes it.
    bool HasBinaryKeyWriterMark() override;
    void GetTagExpressions(std::set<std::string>& List) override;
    void AddTag(std::int32_t FieldNo, const std::string& TagName, const std::string& Expression) override;
    void DeleteTag(const std::string& TagName) override;
    void ReformTag(int Tag, char ValueType, int ValueLength, bool Nullable) override;

    bool NextEntry(TKeyPathNode* Node, int Tag) override;
    bool PriorEntry(TKeyPathNode* Node, int Tag) override;
    TKeyPath FirstPath(int Tag) override;
    TKeyPath LastPath(int Tag) override;
    TKeyPath ForwardToLastEqual(const TKeyPathNode* Path, int Tag, TIndexKey Key, bool& Found) override;
    void CollectRecNos(TKeyPathNode* From, const TKeyPathNode* To, int Tag, std::vector<std::int32_t>& List) override;
    // From is not moved.
    void SplitRange(TKeyPathNode* From, const TKeyPathNode* To, int Tag, std::vector<TKeyPath>& List) override;
    TKeyPath FindPath(TKeyPath Up, std::uint32_t Page, int Tag, TIndexKey Key, bool& Exact) override;
    bool ReadLeafEntry(const TKeyPathNode* Leaf, int Tag, std::vector<unsigned char>& Key,
                       std::int32_t& RecNo) override;

    void InsertKey(int Tag, std::int32_t RecNo, TIndexKey Key) override;
    void DeleteKey(int Tag, std::int32_t RecNo, TIndexKey Key) override;
    void BuildTag(int Tag, TTagKeys& Keys) override;
    // Character keys compare in the order of the file's language driver (0x58: DBWINWE0); descending tags
    // hold their keys in descending order.
    dbf::TKeyOrder WalkTagOrder(int Tag) override;

    // The tags and trees of the open file; null while closed.
    dbf::TMDXIndex* Index() const { return FIndex.get(); }

private:
    dbf::TMDXIndex& Checked() const;
    bool IsDBaseVII() const;
    std::unique_ptr<dbf::TMDXIndex> FIndex;
};
