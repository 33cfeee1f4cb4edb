// The record writer of a table: its write sessions (the writer lock and the journal of every change), the
// savepoints of a transaction's statements, and the row writes made in them (append, update, deletion mark)
// with the index keys they keep.
#include "dbf/DBFRecordWriter.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "dbf/DBFDBase.h"
#include "dbf/DBFMemos.h"
#include "platform/rtl/Exception.h"

namespace dbf {

namespace {

// How long a write waits for another process's write session on the table before it gives up: sessions
// last one statement or one transaction.
constexpr std::chrono::milliseconds WriterWait(5000);

// The savepoint of one row write inside a transaction; above any savepoint of a statement.
constexpr int RowSavepoint = 1 << 30;

// ---------------------------------------------------------------------------------------------
// Index keys

using TRecordKeys = std::vector<std::vector<unsigned char>>;

// Inserts the keys of record RecNo (counted from 0); a failure takes back the keys already inserted.
void InsertKeys(TDBFIndexFile& Index, const TRecordKeys& Keys, std::int32_t RecNo)
{
    std::size_t t = 0;
    try {
        for (; t < Keys.size(); ++t)
            if (!Keys[t].empty()) Index.InsertKey(int(t), RecNo + 1, Keys[t]);
    } catch (...) {
        while (t-- > 0)
            if (!Keys[t].empty()) Index.DeleteKey(int(t), RecNo + 1, Keys[t]);
        throw;
    }
}

void DeleteKeys(TDBFIndexFile& Index, const TRecordKeys& Keys, std::int32_t RecNo)
{
    for (std::size_t t = 0; t < Keys.size(); ++t)
        if (!Keys[t].empty()) Index.DeleteKey(int(t), RecNo + 1, Keys[t]);
}

// Replaces the keys that changed between two versions of record RecNo; a failure restores the old ones.
void ChangeKeys(TDBFIndexFile& Index, const TRecordKeys& Old, const TRecordKeys& New, std::int32_t RecNo)
{
    std::size_t t = 0;
    try {
        for (; t < Old.size() && t < New.size(); ++t) {
            if (Old[t] == New[t]) continue;
            if (!Old[t].empty()) Index.DeleteKey(int(t), RecNo + 1, Old[t]);
            try {
                if (!New[t].empty()) Index.InsertKey(int(t), RecNo + 1, New[t]);
            } catch (...) {
                if (!Old[t].empty()) Index.InsertKey(int(t), RecNo + 1, Old[t]);
                throw;
            }
        }
    } catch (...) {
        while (t-- > 0) {
            if (Old[t] == New[t]) continue;
            if (!New[t].empty()) Index.DeleteKey(int(t), RecNo + 1, New[t]);
            if (!Old[t].empty()) Index.InsertKey(int(t), RecNo + 1, Old[t]);
        }
        throw;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Write sessions

TDBFRecordWriter::TWriteScope::TWriteScope(TDBFDBase& Table) : FTable(Table), FOwn(Table.FWriter.EnterWriteSession())
{
    try {
        FTable.VerifyIndexForWrite();
        TDBFRecordWriter& writer = FTable.FWriter;
        const int fresh = writer.FFreshSavepoint;
        writer.FFreshSavepoint = -1; // the change follows
        if (FOwn || writer.FStatementUndoneWhole) {
            // Nothing to open: a failure ends the session, or the statement's rollback takes the change back.
        } else if (fresh >= 0) {
            // A savepoint opened just before (a statement's) with nothing changed in it: going back to it
            // takes back this change alone, so the change needs no savepoint of its own.
            FBorrowed = fresh;
        } else {
            writer.FSession->Journal().Savepoint(RowSavepoint);
            FSavepoint = true;
        }
    } catch (...) {
        if (FOwn) FTable.RollbackTransactionData();
        throw;
    }
}

TDBFRecordWriter::TWriteScope::~TWriteScope()
{
    try {
        if (FOwn)
            FTable.RollbackTransactionData();
        else if (FSavepoint)
            FTable.RollbackToSavepoint(RowSavepoint);
        else if (FBorrowed >= 0)
            FTable.RollbackToSavepoint(FBorrowed); // it stays open for its owner
    } catch (...) {
        // The journal file stays; the next writer of the table undoes it.
    }
    if (FSavepoint && FTable.InWriteSession()) FTable.FWriter.FSession->Journal().ReleaseSavepoint(RowSavepoint);
}

void TDBFRecordWriter::TWriteScope::Commit()
{
    FBorrowed = -1;
    if (FSavepoint) {
        FSavepoint = false;
        // The row's end is no statement's end: its writes stay kept.
        FTable.FWriter.FSession->Journal().ReleaseSavepoint(RowSavepoint);
    }
    if (!FOwn) return;
    FOwn = false;
    FTable.ClearTransactionData();
}

TDBFRecordWriter::TRewriteScope::TRewriteScope(TDBFDBase& Table, const char* What) : FTable(Table)
{
    Table.FWriter.CheckNoSessionChanges(What);
    Table.OpenForWrite();
    FOwn = Table.FWriter.EnterWriteSession();
    try {
        Table.VerifyIndexForWrite();
    } catch (...) {
        if (FOwn) Table.ClearTransactionData();
        throw;
    }
}

TDBFRecordWriter::TRewriteScope::~TRewriteScope()
{
    if (!FOwn) return;
    try {
        // A rewrite changes no byte of the files in place (they are replaced whole): nothing to keep or undo.
        FTable.ClearTransactionData();
    } catch (...) {
    }
}

void TDBFRecordWriter::AttachStreams()
{
    if (!FTable.FStream) return;
    const std::filesystem::path file = ResolveNoCase(FTable.FileName);
    if (!FSession || (file != FSessionFile && !FSession->Active())) {
        // Every stream is attached to the new session below: none keeps an observer of the old one.
        FSession = std::make_unique<TDBFWriteSession>(file);
        FSessionFile = file;
    }
    FSession->Attach(*FTable.FStream, FSessionFile);
    if (FTable.MemoFile && FTable.MemoFile->Stream)
        FSession->Attach(*FTable.MemoFile->Stream, FTable.MemoFile->FileName);
    if (FTable.IndexFile && FTable.IndexFile->Stream)
        FSession->Attach(*FTable.IndexFile->Stream, ResolveNoCase(FTable.IndexFile->FileName));
}

void TDBFRecordWriter::ShowKeptWrites()
{
    if (InWriteSession() && FSession->Journal().HoldsKeptBytes()) ReloadFileState();
}

bool TDBFRecordWriter::EnterWriteSession()
{
    if (InWriteSession()) return false;
    DBF_ASSERT(FTable.FStream);
    FFreshSavepoint = -1;
    AttachStreams();
    FSession->Begin(WriterWait);
    // Records read ahead before the lock was taken may have been changed by another writer since: an update
    // writes over the bytes it reads in the session, and its row savepoint keeps them as the file's.
    FTable.DropReadAhead();
    try {
        // A rewrite (finished just now, or another process's since this object opened the files) put new
        // files under the names: writes to the old ones would be lost.
        if (!StreamsAreCurrent()) ReopenReplacedFiles();
        ReloadFileState();
    } catch (...) {
        FSession->Rollback(); // nothing changed yet: only the lock goes
        throw;
    }
    return !FTable.InTransaction;
}

bool TDBFRecordWriter::StreamsAreCurrent() const
{
    auto current = [](TDBFStream* stream, const std::filesystem::path& name) {
        auto* file = dynamic_cast<TDBFFileStream*>(stream);
        return !file || file->IsFileAt(ResolveNoCase(name));
    };
    if (!current(FTable.FStream.get(), FTable.FileName)) return false;
    if (FTable.MemoFile && FTable.MemoFile->Stream &&
        !current(FTable.MemoFile->Stream.get(), FTable.MemoFile->FileName))
        return false;
    if (FTable.IndexFile && FTable.IndexFile->Stream &&
        !current(FTable.IndexFile->Stream.get(), FTable.IndexFile->FileName))
        return false;
    return true;
}

void TDBFRecordWriter::ReopenReplacedFiles()
{
    // The fields as this object knows them; a pack or a rebuilt index keeps them, a restructuring does not.
    auto fields = [this] {
        std::vector<std::tuple<std::string, char, int, int>> list;
        for (int i = 0; i < FTable.FieldCount; ++i)
            list.emplace_back(FTable.GetFieldName(i), FTable.GetFieldType(i), FTable.GetFieldLength(i),
                              FTable.GetFieldDecimals(i));
        return list;
    };
    const auto before = fields();
    const bool readOnly = FTable.OpenReadOnly, secondFlag = FTable.OpenSecondFlag;
    FTable.Close();
    FTable.OpenFile(readOnly, secondFlag);
    ReloadFileState();
    if (fields() != before)
        throw Exception(fmt::format("The table was restructured by another program; open it again. {}",
                                    FTable.FileName.string()));
}

void TDBFRecordWriter::ReloadFileState()
{
    DBF_ASSERT(FTable.FStream);
    const auto header = FTable.Header;
    FTable.ReadHeader();
    // Another program's restructuring moved every record: what this object knows of the fields is wrong.
    if (FTable.HeaderLength() != ReadLE16(&header[header::HeaderLength]) ||
        FTable.RecordLength() != ReadLE16(&header[header::RecordLength])) {
        FTable.Header = header;
        throw Exception(fmt::format("The table was restructured by another program; open it again. {}",
                                    FTable.FileName.string()));
    }
    // The descriptors hold the autoincrement counters other writers move on.
    if (!FTable.Descriptors.empty()) {
        std::vector<unsigned char> bytes(FTable.Descriptors.size());
        const std::size_t n = FTable.FStream->ReadAt(FTable.HeaderSize, bytes.data(), bytes.size());
        if (n != bytes.size()) throw Exception(fmt::format("error: readed {}", n));
        FTable.Descriptors = std::move(bytes);
    }
    if (FTable.MemoFile) FTable.MemoFile->ReadHeader();
    if (FTable.IndexFile) FTable.IndexFile->Reload();
}

void TDBFRecordWriter::BeginWrites()
{
    FTable.OpenForWrite();
    if (InWriteSession()) return;
    EnterWriteSession();
    try {
        FTable.VerifyIndexForWrite();
    } catch (...) {
        RollbackTransactionData();
        throw;
    }
}

void TDBFRecordWriter::PrepareCommit()
{
    if (InWriteSession()) FSession->Journal().PrepareCommit();
}

void TDBFRecordWriter::ClearTransactionData()
{
    FFreshSavepoint = -1;
    FStatementUndoneWhole = false;
    if (InWriteSession()) FSession->Commit();
}

void TDBFRecordWriter::RollbackTransactionData()
{
    FFreshSavepoint = -1;
    FStatementUndoneWhole = false;
    if (!InWriteSession()) return;
    const bool changed = FSession->Journal().HasChanges();
    FTable.RecNo = -1;
    try {
        FSession->Rollback();
    } catch (...) {
        // The files are partly restored: nothing of them is trusted any more. The lock goes and the journal
        // stays, so the next writer (this one included) undoes it before anything else.
        FTable.Close();
        FSession->Abandon();
        throw;
    }
    if (changed && FTable.FStream) ReloadFileState();
}

void TDBFRecordWriter::UndoSessionChanges()
{
    FFreshSavepoint = -1;
    if (!InWriteSession()) return;
    FTable.RecNo = -1;
    FTable.DropReadAhead();
    try {
        FSession->RollbackKeepingLock();
    } catch (...) {
        // As RollbackTransactionData: nothing of the files is trusted any more, and the journal stays.
        FTable.Close();
        FSession->Abandon();
        throw;
    }
    if (FTable.FStream) ReloadFileState();
}

void TDBFRecordWriter::Savepoint(int Level)
{
    FFreshSavepoint = -1;
    if (!InWriteSession()) return;
    FSession->Journal().Savepoint(Level);
    FFreshSavepoint = Level;
}

void TDBFRecordWriter::ReleaseSavepoint(int Level)
{
    FFreshSavepoint = -1;
    if (!InWriteSession()) return;
    // A statement of a transaction ends with its savepoint; its writes stay kept until the commit (or until
    // the kept bytes pass their bound), so that readers see the transaction's changes at once.
    FSession->Journal().ReleaseSavepoint(Level);
}

void TDBFRecordWriter::RollbackToSavepoint(int Level)
{
    FFreshSavepoint = -1;
    if (!InWriteSession()) return;
    FTable.RecNo = -1;
    FTable.DropReadAhead();
    FSession->Journal().RollbackToSavepoint(Level);
    if (FTable.FStream) ReloadFileState();
}

void TDBFRecordWriter::CheckReadable() const { TDBFWriteSession::CheckReadable(ResolveNoCase(FTable.FileName)); }

void TDBFRecordWriter::PrepareRead()
{
    CheckReadable();
    if (FTable.FStream && !InWriteSession() && !StreamsAreCurrent()) ReopenReplacedFiles();
}

void TDBFRecordWriter::CheckNoSessionChanges(const char* What) const
{
    if (InWriteSession() && FSession->Journal().HasChanges())
        throw Exception(fmt::format("{} needs the changes of the open transaction committed or rolled back first. {}",
                                    What, FTable.FileName.string()));
}

// ---------------------------------------------------------------------------------------------
// Row writes

void TDBFRecordWriter::AppendRecord(TVirtualValues& Values)
{
    FTable.OpenForWrite();
    TWriteScope session(FTable);
    // The record goes where readers see the records end (the session read the header again).
    FTable.CheckRecordsEnd();
    const std::int32_t count = FTable.GetRecordCount();
    if (count == INT32_MAX)
        throw Exception(fmt::format("The table holds {} records, the most a table can hold; no record can be added "
                                    "({}).",
                                    count, FTable.FileName.string()));
    FTable.RecNo = count;
    // A fresh record: no byte of the previous one survives into a field that gets no value.
    std::fill(FTable.RecordBuffer.begin(), FTable.RecordBuffer.end(), ' ');
    if (FTable.NullFlagsField >= 0) {
        FTable.CheckField(FTable.NullFlagsField);
        std::memset(FTable.FieldData(FTable.NullFlagsField), 0,
                    std::size_t(FTable.FieldLayout[FTable.NullFlagsField].Length));
    }
    const TVirtualValue none;
    for (int i = 0; i < FTable.FieldCount; ++i) {
        if (FTable.IsNullFlagsField(i)) continue;
        const bool given = std::size_t(i) < Values.size();
        FTable.SetFieldValue(i, given ? Values[std::size_t(i)] : none, true);
        // A value the table hands out itself (an autoincrement counter) goes back to the caller.
        if (given && FTable.FieldLayout[std::size_t(i)].Letter == ftype::AutoIncrement) {
            auto& v = Values[std::size_t(i)];
            FTable.GetFieldValue(i, v.Value);
            v.ValueKind = vkInt64;
            v.IntValue = v.Value.AsInt64();
        }
    }
    // The index takes the keys first (a unique tag may refuse them); then the record goes behind the
    // last one, and only then does the header count it. A failure takes back what was done.
    TRecordKeys keys;
    const bool indexed = FTable.MaintainsIndex();
    if (indexed) {
        FTable.RecordKeys(keys);
        InsertKeys(*FTable.IndexFile, keys, FTable.RecNo);
    }
    const std::int64_t recordLength = std::int64_t(FTable.RecordBuffer.size());
    const std::int64_t oldEnd = std::int64_t(FTable.HeaderLength()) + std::int64_t(count) * recordLength;
    try {
        // The record and the end-of-file byte behind it in one write. When the header counts exactly the
        // records before it, no reader takes these bytes before the header below counts them: they are
        // written without the range lock readers would otherwise wait on.
        FAppendBuffer.assign(FTable.RecordBuffer.begin(), FTable.RecordBuffer.end());
        FAppendBuffer.push_back(EofByte);
        FTable.DropReadAhead();
        const std::size_t n = FTable.FStoredCount == count
                                  ? FTable.FStream->WriteUnpublishedAt(oldEnd, FAppendBuffer.data(),
                                                                       FAppendBuffer.size())
                                  : FTable.FStream->WriteAt(oldEnd, FAppendBuffer.data(), FAppendBuffer.size());
        if (n != FAppendBuffer.size())
            throw Exception(fmt::format("Written {} bytes instead of {}", n, FAppendBuffer.size()));
        FTable.SetRecordCount(count + 1);
        FTable.WriteHeader();
    } catch (...) {
        FTable.SetRecordCount(count);
        if (indexed) DeleteKeys(*FTable.IndexFile, keys, FTable.RecNo);
        throw;
    }
    session.Commit();
}

void TDBFRecordWriter::UpdateRecord(TVirtualValues& Values)
{
    FTable.OpenForWrite();
    TWriteScope session(FTable);
    // Read in the session: the file's bytes now (the block read ahead before the session was dropped when it
    // began), which the row savepoint's image takes as they are.
    if (!FTable.ReadRecord()) throw Exception(fmt::format("No current record to update. {}", FTable.FileName.string()));
    std::vector<unsigned char>& before = FBefore;
    before.assign(FTable.RecordBuffer.begin(), FTable.RecordBuffer.end());
    // A record marked deleted keeps its keys like any other (its readers skip it; a recall relies on them).
    const bool indexed = FTable.MaintainsIndex();
    TRecordKeys& oldKeys = FOldKeys;
    TRecordKeys& newKeys = FNewKeys;
    // Tags whose keys the update leaves alone: both keys stay empty, and ChangeKeys passes them by.
    const int tags = indexed ? FTable.IndexFile->GetTagCount() : 0;
    oldKeys.resize(std::size_t(std::max(tags, 0)));
    newKeys.resize(oldKeys.size());
    try {
        for (int t = 0; t < tags; ++t) {
            oldKeys[std::size_t(t)].clear();
            newKeys[std::size_t(t)].clear();
            if (!KeyFieldsAssigned(t, Values)) continue;
            FTable.TagKey(t, oldKeys[std::size_t(t)]);
        }
        for (int i = 0; i < FTable.FieldCount && std::size_t(i) < Values.size(); ++i) {
            if (FTable.IsNullFlagsField(i)) continue;
            auto& value = Values[std::size_t(i)];
            // A field the statement does not assign keeps its bytes, and with them its null and length bits:
            // its value as read back (a date-time without milliseconds, a trimmed text) would store another.
            if (value.ChangeKind == ckUnassigned) continue;
            TVirtualValue old;
            if (!FTable.IsFieldNull(i)) FTable.GetFieldValue(i, old.Value);
            old.ValueKind = FTable.VariantValueKind(old.Value);
            if (FTable.ValuesDiffer(old, value)) {
                value.ChangeKind = ckChanged;
                value.OldValue = old.Value;
            }
            FTable.SetFieldValue(i, value, false);
        }
        if (indexed) {
            for (int t = 0; t < tags; ++t) {
                if (!KeyFieldsAssigned(t, Values)) continue;
                if (KeyFieldsKept(t, before))
                    newKeys[std::size_t(t)] = oldKeys[std::size_t(t)];
                else
                    FTable.TagKey(t, newKeys[std::size_t(t)]);
            }
            ChangeKeys(*FTable.IndexFile, oldKeys, newKeys, FTable.RecNo);
        }
    } catch (...) {
        // The record in memory stays the one in the file; memos already written are left unreferenced.
        FTable.RecordBuffer.swap(before);
        throw;
    }
    try {
        FTable.WriteRecord(before.data());
    } catch (...) {
        if (indexed) ChangeKeys(*FTable.IndexFile, newKeys, oldKeys, FTable.RecNo);
        FTable.RecordBuffer.swap(before);
        throw;
    }
    session.Commit();
}

const TDBFExpression* TDBFRecordWriter::KeyOfFieldsAlone(int Tag) const
{
    const TDBFExpression* expression = FTable.IndexFile->GetTagExpression(Tag);
    if (!expression || !expression->FieldsResolved || !expression->FieldsOnly || FTable.IndexFile->HasForCondition(Tag))
        return nullptr;
    return expression;
}

bool TDBFRecordWriter::KeyFieldsAssigned(int Tag, const TVirtualValues& Values) const
{
    const TDBFExpression* expression = KeyOfFieldsAlone(Tag);
    if (!expression) return true;
    for (const std::int32_t field : expression->FieldNumbers)
        if (std::size_t(field) < Values.size() && Values[std::size_t(field)].ChangeKind != ckUnassigned) return true;
    return false;
}

bool TDBFRecordWriter::KeyFieldsKept(int Tag, const std::vector<unsigned char>& Before) const
{
    const TDBFExpression* expression = KeyOfFieldsAlone(Tag);
    if (!expression || Before.size() != FTable.RecordBuffer.size()) return false;
    auto same = [&](int Field) {
        const TDBFFieldLayout& layout = FTable.FieldLayout[std::size_t(Field)];
        const std::size_t offset = std::size_t(layout.Offset), length = std::size_t(layout.Length);
        return offset + length <= Before.size() &&
               std::memcmp(Before.data() + offset, FTable.RecordBuffer.data() + offset, length) == 0;
    };
    // The null and length bits of every field live in one hidden field.
    if (FTable.NullFlagsField >= 0 && !same(FTable.NullFlagsField)) return false;
    for (const std::int32_t field : expression->FieldNumbers) {
        if (field < 0 || field >= FTable.FieldCount) return false;
        // A memo's text may change behind a reference that keeps its bytes.
        if (FTable.IsMemoStored(FTable.FieldLayout[std::size_t(field)].Letter) || !same(field)) return false;
    }
    return true;
}

void TDBFRecordWriter::SetDeleted(bool Deleted)
{
    FTable.OpenForWrite();
    TWriteScope session(FTable);
    if (!FTable.ReadRecord()) throw Exception(fmt::format("No current record to delete. {}", FTable.FileName.string()));
    const unsigned char previous = FTable.RecordBuffer[0];
    FBefore.assign(FTable.RecordBuffer.begin(), FTable.RecordBuffer.end());
    // The mark alone changes: a deleted record keeps its keys, as every writer of these files leaves them (their
    // readers skip deleted records, and a recall relies on the keys being there).
    FTable.RecordBuffer[0] = Deleted ? '*' : ' ';
    try {
        FTable.WriteRecord(FBefore.data());
    } catch (...) {
        FTable.RecordBuffer[0] = previous;
        throw;
    }
    session.Commit();
}

} // namespace dbf
