// Index files of a table: the multi-tag production index that belongs to one open table object. Each tag is
// a B-tree of fixed-length keys over one key expression. TDBFIndexFile is the abstract base; TMDXFile (".MDX",
// dBase IV, V and VII) and TCDXFile (".CDX", the FoxPro family) are its formats.
//
// The table builds the key bytes (TDBFDBase::MakeIndexKey); index files only store, compare and search them.
// A position in a tag is a key path: one TKeyPathNode per tree level, linked up and down, handled through its
// leaf node. A TKeyPath owns the whole chain (leaf up to root) and frees it when it goes; FreePath is reset.
//
// Every failure is an Exception with the format's message; internal consistency checks fail with an
// assertion naming the module "DBFIndexes".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/DBFParser.h"
#include "dbf/DBFStream.h"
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

// The process-wide IgnoreIndexErrors switch, written by every DBF connection when its options are applied:
// when set, opening an index stops reading tags at the first tag whose key expression is empty instead of
// failing with "Index expression is empty".
namespace dbf {
bool IgnoreIndexErrors();
void SetIgnoreIndexErrors(bool Value);
} // namespace dbf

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
    // The upper-cased key expression texts of the tags (sorted, no duplicates).
    virtual void GetTagExpressions(std::set<std::string>& List) = 0;
    // Adds a tag on FieldNo named TagName (empty: the field's name) over Expression (empty: the field's name).
    virtual void AddTag(std::int32_t FieldNo, const std::string& TagName, const std::string& Expression) = 0;
    virtual void DeleteTag(const std::string& TagName) = 0;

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
    // Base: leaves List as it is.
    virtual void SplitRange(TKeyPathNode* From, const TKeyPathNode* To, int Tag, std::vector<TKeyPath>& List) {}
    // Searches from Page (0: the tag's root) below the path Up (null: start a new path); returns the whole path
    // to the leaf, which owns Up.
    virtual TKeyPath FindPath(TKeyPath Up, std::uint32_t Page, int Tag, TIndexKey Key, bool& Exact) = 0;
    // The key and record number of the leaf entry a path stands on; False when it stands on no entry (after
    // the last entry of its page, or an empty page). Used by the range operations of this class.
    virtual bool ReadLeafEntry(const TKeyPathNode* Leaf, int Tag, std::vector<unsigned char>& Key,
                               std::int32_t& RecNo) = 0;

    // --- Key maintenance (record numbers count from 1) -------------------------------------------------
    virtual void InsertKey(int Tag, std::int32_t RecNo, TIndexKey Key) = 0;
    virtual void DeleteKey(int Tag, std::int32_t RecNo, TIndexKey Key) = 0;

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
    // Compares an entry's key with Key under the tag's type and length; an empty Key is equal.
    int CompareWithKey(int Tag, const std::vector<unsigned char>& EntryKey, TIndexKey Key);
};

// Internal consistency checks of the index code.
#define DBFINDEX_ASSERT(cond) RTL_ASSERT("DBFIndexes", cond)
#define DBFINDEX_ASSERT_MSG(cond, detail) RTL_ASSERT_MSG("DBFIndexes", cond, detail)

// =====================================================================================================
// MDX index files (dBase IV, V and VII): TMDXFile, implemented in dbf/DBFIndexesMDX.cpp.
// =====================================================================================================

// (TMDXFile is declared here.)

// =====================================================================================================
// CDX index files (FoxPro 2, Visual FoxPro, Codebase): TCDXFile, implemented in dbf/DBFIndexesCDX.cpp.
// =====================================================================================================

// (TCDXFile is declared here.)
