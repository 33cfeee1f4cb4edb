// Index keys kept by row writes, rollback, pack and reindex, through the index interface: an in-memory
// index records every key, so that each test sees exactly which entries a write leaves behind.
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "DBFTestSupport.h"
#include "DBFWritesSupport.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFDialects.h"
#include "dbf/DBFIndexes.h"
#include "platform/rtl/Exception.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"

namespace {

using namespace dbftest;

// Tags over key expressions; entries are (key text, record number) pairs.
class MemoryIndex : public TDBFIndexFile {
public:
    MemoryIndex(TDBFDBase* Owner, std::vector<std::pair<std::string, bool>> Tags)
        : TDBFIndexFile(Owner, "memory", true), FTags(std::move(Tags))
    {
        Open();
    }
    std::map<int, std::multiset<std::pair<std::string, int>>> Entries;

    void Open() override
    {
        KeyExpressions.clear();
        for (const auto& t : FTags) KeyExpressions.push_back(ParseKeyExpression(t.first));
    }
    void Clear() override { Entries.clear(); }
    int GetTagCount() override { return int(FTags.size()); }
    bool IsUnique(int Tag) override { return FTags[std::size_t(Tag)].second; }
    void InsertKey(int Tag, std::int32_t RecNo, TIndexKey Key) override
    {
        std::string key(Key.begin(), Key.end());
        if (IsUnique(Tag))
            for (const auto& e : Entries[Tag])
                if (e.first == key) throw Exception("Attemp to insert duplicate values to a unique index");
        Entries[Tag].insert({key, RecNo});
    }
    void DeleteKey(int Tag, std::int32_t RecNo, TIndexKey Key) override
    {
        auto& set = Entries[Tag];
        auto it = set.find({std::string(Key.begin(), Key.end()), RecNo});
        if (it != set.end()) set.erase(it);
    }
    // What the tests look at: "key@recno" of a tag, in key order.
    std::vector<std::string> Dump(int Tag)
    {
        std::vector<std::string> out;
        for (const auto& e : Entries[Tag]) out.push_back(fmt::format("{}@{}", e.first, e.second));
        return out;
    }

    // Not used by row writes.
    int CompareKeys(const unsigned char*, const unsigned char*, char, int) override { return 0; }
    std::int64_t SeekBlock(std::uint32_t) override { return 0; }
    void ReadPage(std::uint32_t, std::vector<unsigned char>&) override {}
    void WritePage(std::uint32_t, const std::vector<unsigned char>&) override {}
    void CreateFile(const TIndexFieldArray&) override {}
    int FindTag(std::string_view) override { return -1; }
    std::string GetTagName(int) override { return {}; }
    char GetKeyType(int) override { return 'C'; }
    void SetKeyType(int, char) override {}
    int GetKeyLength(int) override { return 12; }
    void GetTagExpressions(std::set<std::string>&) override {}
    void AddTag(std::int32_t, const std::string&, const std::string&) override {}
    void DeleteTag(const std::string&) override {}
    bool NextEntry(TKeyPathNode*, int) override { return false; }
    bool PriorEntry(TKeyPathNode*, int) override { return false; }
    TKeyPath FirstPath(int) override { return nullptr; }
    TKeyPath LastPath(int) override { return nullptr; }
    TKeyPath FindPath(TKeyPath, std::uint32_t, int, TIndexKey, bool&) override { return nullptr; }
    bool ReadLeafEntry(const TKeyPathNode*, int, std::vector<unsigned char>&, std::int32_t&) override { return false; }

private:
    std::vector<std::pair<std::string, bool>> FTags;
};

// A table whose keys are the referenced fields' texts joined by "+", read through GetKeyFieldValue.
void JoinedKey(TDBFDBase& Table, std::vector<unsigned char>& Key, const TVirtualValue& Value, int FieldNo, int Tag)
{
    std::string key;
    for (const auto& name : Table.GetIndexFile()->GetTagExpression(Tag)->ReferencedFields) {
        rtl::Variant v;
        Table.GetKeyFieldValue(v, Value, FieldNo, -1, name);
        if (!key.empty()) key += "+";
        std::string text = v.IsEmptyOrNull() ? std::string("?") : v.AsString();
        text.erase(text.find_last_not_of(' ') + 1); // character fields come at their full width
        key += text;
    }
    Key.assign(key.begin(), key.end());
}

// Its file refuses writes from FailFrom on.
class KeyedTable : public TDBFDBase {
public:
    using TDBFDBase::TDBFDBase;
    std::int64_t FailFrom = INT64_MAX;
    std::map<int, int> KeysBuilt; // by tag
    void MakeIndexKey(std::vector<unsigned char>& Key, const TVirtualValue& Value, int FieldNo, int Tag) override
    {
        ++KeysBuilt[Tag];
        JoinedKey(*this, Key, Value, FieldNo, Tag);
    }

protected:
    std::unique_ptr<dbf::TDBFStream> CreateStream(const TFileMode& Mode) override
    {
        return std::make_unique<FailingStream>(TDBFDBase::CreateStream(Mode), FailFrom);
    }
};

struct Keyed {
    TempDir Dir;
    KeyedTable Table{Dir.Path(), "k", dfdBaseIII};
    MemoryIndex* Index = nullptr;

    // Tag 0: NAME+CITY, tag 1: unique on CODE.
    Keyed()
    {
        TTableMembers m;
        for (const char* name : {"CODE", "NAME", "CITY"}) {
            TColumnInfo c;
            c.Name = name;
            c.DataType = "CHAR";
            c.Length = 6;
            m.Columns.push_back(c);
        }
        Table.CreateTable(Dir.Path(), "k", m);
        // Opened again, so that the file is written through the stream that can refuse writes.
        Table.Close();
        Table.OpenFile(false, false);
        auto index = std::make_unique<MemoryIndex>(&Table, std::vector<std::pair<std::string, bool>>{
                                                               {"NAME+CITY", false}, {"CODE", true}});
        Index = index.get();
        Table.SetIndexFile(std::move(index), 1);
    }
    void Append(const std::string& code, const std::string& name, const std::string& city)
    {
        TVirtualValues row{Text(code), Text(name), Text(city)};
        Table.AppendRecord(row);
    }
    void Update(int recNo, const std::string& code, const std::string& name, const std::string& city)
    {
        Table.SetRecNo(recNo);
        TVirtualValues row{Text(code), Text(name), Text(city)};
        Table.UpdateRecord(row);
    }
};

TEST(DBFWritesIndex, EachRecordHasOneKeyPerTagFromTheWholeRecord)
{
    Keyed k;
    k.Append("A1", "ANA", "RIO");
    k.Append("B2", "BIA", "SP");
    k.Update(0, "A1", "ANA", "BH"); // only the second field of the composite key changes
    k.Update(1, "B3", "BIA", "SP"); // only the unique key changes
    EXPECT_EQ(k.Index->Dump(0), (std::vector<std::string>{"ANA+BH@1", "BIA+SP@2"}));
    EXPECT_EQ(k.Index->Dump(1), (std::vector<std::string>{"A1@1", "B3@2"}));
}

// An update builds the keys of a tag only when its expression reads a field the update assigns, or reads more
// than fields (a function may read anything); and only the old key when the fields it reads keep their bytes.
TEST(DBFWritesIndex, UpdatesBuildOnlyTheKeysTheirFieldsMayChange)
{
    Keyed k;
    auto index = std::make_unique<MemoryIndex>(&k.Table,
                                               std::vector<std::pair<std::string, bool>>{
                                                   {"NAME+CITY", false}, {"CODE", true}, {"UPPER(CODE)", false}});
    k.Index = index.get();
    k.Table.SetIndexFile(std::move(index), 1);
    k.Append("A1", "ANA", "RIO");
    k.Append("B2", "BIA", "SP");
    const TVirtualValue none = [] {
        TVirtualValue v;
        v.ChangeKind = ckUnassigned;
        return v;
    }();
    struct TCase {
        const char* What;
        std::vector<const char*> Row; // nullptr: not assigned
        std::map<int, int> Built;     // keys built by tag
        std::vector<std::string> Tag0, Tag1, Tag2;
    };
    const TCase cases[] = {
        {"a field of no tag but the function's",
         {nullptr, nullptr, "BH"},
         {{0, 2}, {2, 2}},
         {"ANA+BH@1", "BIA+SP@2"},
         {"A1@1", "B2@2"},
         {"A1@1", "B2@2"}},
        {"a tag's field to its own value",
         {"A1", nullptr, nullptr},
         {{1, 1}, {2, 2}},
         {"ANA+BH@1", "BIA+SP@2"},
         {"A1@1", "B2@2"},
         {"A1@1", "B2@2"}},
        {"a tag's field to a new value",
         {"A3", nullptr, nullptr},
         {{1, 2}, {2, 2}},
         {"ANA+BH@1", "BIA+SP@2"},
         {"A3@1", "B2@2"},
         {"A3@1", "B2@2"}},
        {"the second field of a composite key",
         {nullptr, "EVA", "BH"},
         {{0, 2}, {2, 2}},
         {"BIA+SP@2", "EVA+BH@1"},
         {"A3@1", "B2@2"},
         {"A3@1", "B2@2"}},
        {"nothing",
         {nullptr, nullptr, nullptr},
         {{2, 2}},
         {"BIA+SP@2", "EVA+BH@1"},
         {"A3@1", "B2@2"},
         {"A3@1", "B2@2"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        TVirtualValues row;
        for (const char* v : c.Row) row.push_back(v ? Text(v) : none);
        k.Table.KeysBuilt.clear();
        k.Table.SetRecNo(0);
        k.Table.UpdateRecord(row);
        EXPECT_EQ(k.Table.KeysBuilt, c.Built);
        EXPECT_EQ(k.Index->Dump(0), c.Tag0);
        EXPECT_EQ(k.Index->Dump(1), c.Tag1);
        EXPECT_EQ(k.Index->Dump(2), c.Tag2);
    }
}

TEST(DBFWritesIndex, ARefusedKeyLeavesTableIndexAndJournalAsTheyWere)
{
    Keyed k;
    k.Append("A1", "ANA", "RIO");
    k.Append("B2", "BIA", "SP");
    k.Table.SetInTransaction(true);
    const auto file = k.Dir.Path() / "k.dbf";
    const std::string before = ReadFile(file);
    const auto tag0 = k.Index->Dump(0);
    const auto tag1 = k.Index->Dump(1);
    EXPECT_THROW(k.Append("A1", "CAIO", "POA"), Exception);
    EXPECT_THROW(k.Update(1, "A1", "BIA", "SP"), Exception);
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_EQ(k.Table.GetRecordCount(), 2);
    EXPECT_EQ(k.Index->Dump(0), tag0);
    EXPECT_EQ(k.Index->Dump(1), tag1);
    // Nothing was written, so nothing was journalled.
    EXPECT_FALSE(std::filesystem::exists(k.Dir.Path() / "k.dbf-journal"));
    k.Table.ClearTransactionData();
    k.Table.SetInTransaction(false);
}

// A record write that failed after the index took its keys left them there inside a transaction: the
// rollback puts back the files, not an index that lives elsewhere. The append takes its keys back itself.
TEST(DBFWritesIndex, AFailedRecordWriteTakesBackTheKeysItInserted)
{
    Keyed k;
    k.Append("A1", "ANA", "RIO");
    k.Append("B2", "BIA", "SP");
    const auto file = k.Dir.Path() / "k.dbf";
    const std::string before = ReadFile(file);
    const auto tag0 = k.Index->Dump(0);
    const auto tag1 = k.Index->Dump(1);
    // The third record would go over the end-of-file byte: no write reaches past it.
    k.Table.FailFrom = std::int64_t(before.size());
    for (const bool inTransaction : {true, false}) {
        SCOPED_TRACE(inTransaction ? "in a transaction" : "alone");
        k.Table.SetInTransaction(inTransaction);
        EXPECT_THROW(k.Append("C3", "CAIO", "POA"), Exception);
        EXPECT_EQ(k.Table.GetRecordCount(), 2);
        EXPECT_EQ(k.Index->Dump(0), tag0);
        EXPECT_EQ(k.Index->Dump(1), tag1);
        if (inTransaction) k.Table.RollbackTransactionData();
        k.Table.SetInTransaction(false);
        EXPECT_EQ(ReadFile(file), before);
    }
    // The unique tag takes the code the failed append offered.
    k.Table.FailFrom = INT64_MAX;
    k.Append("C3", "CAIO", "POA");
    EXPECT_EQ(k.Index->Dump(1), (std::vector<std::string>{"A1@1", "B2@2", "C3@3"}));
}

// A deletion mark, set or cleared, leaves every tag as it was (deleted records keep their keys, as other
// writers leave them); a deleted record's update moves its keys. (This index lives in memory: rollback, which
// restores the files, is checked against real index files in the write-session tests.)
TEST(DBFWritesIndex, DeletionMarksKeepTheKeysAndUpdatesMoveThem)
{
    Keyed k;
    k.Append("A1", "ANA", "RIO");
    k.Append("B2", "BIA", "SP");
    k.Append("C3", "CAIO", "POA");
    const auto tag0 = k.Index->Dump(0);
    const auto tag1 = k.Index->Dump(1);
    k.Table.SetRecNo(2);
    k.Table.SetDeleted(true);
    EXPECT_EQ(k.Index->Dump(0), tag0);
    EXPECT_EQ(k.Index->Dump(1), tag1);
    k.Update(2, "C4", "CAIO", "POA");
    EXPECT_EQ(k.Index->Dump(1), (std::vector<std::string>{"A1@1", "B2@2", "C4@3"}));
    k.Table.SetRecNo(2);
    k.Table.SetDeleted(false);
    EXPECT_EQ(k.Index->Dump(1), (std::vector<std::string>{"A1@1", "B2@2", "C4@3"}));
}

// Reindex gives every record its keys, deleted ones too; pack's reindex numbers the remaining records anew.
TEST(DBFWritesIndex, PackAndReindexRebuildTheKeysOfEveryRecord)
{
    Keyed k;
    for (int i = 1; i <= 5; ++i) k.Append(fmt::format("K{}", i), fmt::format("N{}", i), "X");
    for (int n : {1, 3}) {
        k.Table.SetRecNo(n);
        k.Table.SetDeleted(true);
    }
    k.Index->Entries[0].insert({"STALE", 9});
    k.Table.Reindex();
    EXPECT_EQ(k.Index->Dump(0), (std::vector<std::string>{"N1+X@1", "N2+X@2", "N3+X@3", "N4+X@4", "N5+X@5"}));
    // Pack reopens the table, which opens its production index again: this one is put back by hand.
    auto index = k.Table.SetIndexFile(nullptr, 0);
    k.Table.Pack(false, true);
    k.Table.SetIndexFile(std::move(index), 1);
    k.Table.Reindex();
    EXPECT_EQ(k.Index->Dump(1), (std::vector<std::string>{"K1@1", "K3@2", "K5@3"}));
    k.Table.Zap();
    EXPECT_TRUE(k.Index->Dump(0).empty());
}

// A dBase V table whose index class is the in-memory index, created with the tags it is given.
class IndexedV : public TDBFDBaseV {
public:
    using TDBFDBaseV::TDBFDBaseV;
    TIndexFieldArray CreatedWith;
    void MakeIndexKey(std::vector<unsigned char>& Key, const TVirtualValue& Value, int FieldNo, int Tag) override
    {
        JoinedKey(*this, Key, Value, FieldNo, Tag);
    }
    std::unique_ptr<TDBFIndexFile> CreateIndexFile(const std::filesystem::path&, bool,
                                                   const TIndexFieldArray& Tags) override
    {
        CreatedWith = Tags;
        std::vector<std::pair<std::string, bool>> tags;
        for (const auto& t : Tags) tags.push_back({GetFieldName(t.FieldNo), true});
        return std::make_unique<MemoryIndex>(this, tags);
    }
};

TTableMembers KeyedMembers(std::vector<int> keyColumns)
{
    TTableMembers m;
    for (const char* name : {"ID", "NAME"}) {
        TColumnInfo c;
        c.Name = name;
        c.DataType = "CHAR";
        c.Length = 5;
        m.Columns.push_back(c);
    }
    TConstraintInfo pk;
    pk.Kind = ckPrimaryKey;
    pk.Name = "pk_t_id";
    for (int k : keyColumns) pk.Columns.push_back({k, false});
    m.Constraints.push_back(pk);
    return m;
}

TEST(DBFCreateIndexed, APrimaryKeyMakesOneTagOnlyWhereTheDialectHasIndexes)
{
    {
        TempDir dir;
        IndexedV t(dir.Path(), "t", dfdBaseV);
        t.CreateTable(dir.Path(), "t", KeyedMembers({0}));
        ASSERT_EQ(t.CreatedWith.size(), 1u);
        EXPECT_EQ(t.CreatedWith[0].FieldNo, 0);
        EXPECT_EQ(t.CreatedWith[0].TagName, "PK_T_ID");
        EXPECT_EQ(t.GetIndexKind(), 1);
        EXPECT_TRUE(t.IsFieldIndexed(0));
        EXPECT_FALSE(t.IsFieldIndexed(1));
        // The new table keeps its key from the first row on.
        TVirtualValues row{Text("1"), Text("ANA")};
        t.AppendRecord(row);
        TVirtualValues same{Text("1"), Text("BIA")};
        EXPECT_THROW(t.AppendRecord(same), Exception);
        EXPECT_EQ(t.GetRecordCount(), 1);
        t.Close();
        const std::string bytes = ReadFile(dir.Path() / "t.dbf");
        EXPECT_EQ(bytes[28] & 1, 1);
        EXPECT_EQ(bytes[32 + 31], 1);      // the key field's production-index mark
        EXPECT_EQ(bytes[32 + 32 + 31], 0); // the other field's
    }
    {
        // dBase III has no index files: the key leaves no mark.
        TempDir dir;
        TDBFDBase t(dir.Path(), "t", dfdBaseIII);
        t.CreateTable(dir.Path(), "t", KeyedMembers({0}));
        EXPECT_FALSE(t.GetIndexFile());
        t.Close();
        const std::string bytes = ReadFile(dir.Path() / "t.dbf");
        EXPECT_EQ(bytes[28], 0);
        EXPECT_EQ(bytes[32 + 31], 0);
    }
    {
        // A key of two fields would make each field unique on its own: refused before any file exists.
        TempDir dir;
        IndexedV t(dir.Path(), "t", dfdBaseV);
        EXPECT_THROW(t.CreateTable(dir.Path(), "t", KeyedMembers({0, 1})), Exception);
        EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    }
}

} // namespace
