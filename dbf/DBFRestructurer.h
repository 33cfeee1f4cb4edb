// Whole-table rewrites of one table: adding, dropping and altering a column, creating and dropping index
// tags, packing, zapping and reindexing, and the work tables and index rebuilds they share.
//
// A restructurer works on the table object it is given, for one operation: TDBFDBase's own operations of
// these names construct one and call it. Every rewrite builds the new files under work names and puts them
// in place only when all are complete, so a failure leaves the table as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbf/DBFIndexes.h"

class TDBFDBase;
class TDBFIndexFile;
struct TTableMembers;

namespace dbf {

class TFileReplacement;

class TDBFRestructurer {
public:
    explicit TDBFRestructurer(TDBFDBase& Table) : FTable(Table) {}
    TDBFRestructurer(const TDBFRestructurer&) = delete;
    TDBFRestructurer& operator=(const TDBFRestructurer&) = delete;

    // One column added, dropped or redefined (Members.Columns holds exactly the one column); every record is
    // rewritten and the table ends open for writing with its new field definitions.
    void AddColumn(const TTableMembers& Members);
    void DropColumn(const TTableMembers& Members);
    void AlterColumn(const TTableMembers& Members);
    // Index tags of the production index: one per column of each constraint of Members, named after it.
    void CreateIndex(const TTableMembers& Members);
    void DropIndex(const TTableMembers& Members);
    // As TDBFDBase::Pack, Zap and Reindex say.
    void Pack(bool PackMemo, bool PackDbf);
    void Zap();
    void Reindex();

private:
    // Rebuilds the production index for the table work file TableWork into a work copy of the index file in
    // Replace, reading the records from TableWork; the open table and index objects stay as they were.
    void RebuildIndexInto(TFileReplacement& Replace, const std::filesystem::path& TableWork);
    // Fills the index work file IndexWork (of Kind) with the keys of every record of the table work file
    // TableWork; the open table and index objects stay as they were.
    void BuildKeysInto(const std::filesystem::path& TableWork, const std::filesystem::path& IndexWork,
                       std::uint8_t Kind);
    // Empties the open index and inserts the keys of every record.
    void InsertAllKeys();
    // A table object of this table's dialect and options, exclusive, on the new table file TableWork of a
    // rewrite, its fields read from it.
    std::unique_ptr<TDBFDBase> WorkTable(const std::filesystem::path& TableWork) const;
    // The index work file of a rewrite, under Replace: a copy of the open index with Tags added, or a new
    // index file holding them (Kind receives its kind). Builder, the table object that builds the keys, is
    // given the empty-date forms of the tags already in the file. With ReformField, the copy's tags whose key
    // reads that field of Builder first take the key form Builder's definition gives them (ReformTagsReading).
    std::filesystem::path IndexWorkWithTags(TFileReplacement& Replace, TDBFDBase& Builder, const TIndexFieldArray& Tags,
                                            std::uint8_t& Kind, int ReformField = -1);
    // Gives every tag of Index (opened over this table) whose key expression reads field Field the key type
    // and length a new tag over that expression gets on this table's definition, as AddTag computes them
    // from the value the expression gives over empty fields (blanks at full width, zero, false, day 0, never
    // NULL). Raises, naming the tag, when the expression cannot be evaluated on the definition or no key of
    // the format holds its value.
    void ReformTagsReading(TDBFIndexFile& Index, int Field);
    // The tags a definition's constraints ask for, each marked in its field's descriptor (the descriptor of
    // field f at Descriptors + f x DescriptorSize): one per field, named by the first constraint naming the
    // field (or UnnamedTag of the field), unique when that constraint is a primary key or unique. FieldOf
    // gives the field of a constraint column's number, or -1 for a number naming no column of the table.
    struct TDefinitionTags {
        TIndexFieldArray Tags;
        std::vector<bool> Unique;
    };
    TDefinitionTags DefinitionTags(const TTableMembers& Members, unsigned char* Descriptors,
                                   const std::function<int(int)>& FieldOf,
                                   const std::function<std::string(int)>& UnnamedTag);
    // Refuses tags a table with an index cannot take: the index is one writes do not keep, or a tag of the
    // name exists.
    void CheckNewTags(const TIndexFieldArray& Tags);
    // Whether the table's dialect has a production index file of its own (dBase IV to Visual FoxPro).
    bool HasIndexDialect() const;
    // Closes the table, puts the rewrite's files in place and opens the table again: its header and field
    // definitions are read again, as the old ones would read and write records of the old layout.
    void PutInPlace(TFileReplacement& Replace);

    TDBFDBase& FTable; // the table rewritten; outlives the restructurer
};

} // namespace dbf
