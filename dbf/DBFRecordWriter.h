// The record writer of a table: its write sessions (the writer lock and the journal of every change), the
// savepoints of a transaction's statements, and the row writes made in them (append, update, deletion mark)
// with the index keys they keep.
//
// A table owns one writer for its life: TDBFDBase's operations of these names call it. Every change of the
// table, memo and index files is made in a session the writer opens (see TDBFDBase's write sessions).
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "dbf/DBFJournal.h"
#include "sqlvirtual/VirtualData.h"

class TDBFDBase;
class TDBFExpression;

namespace dbf {

class TDBFRecordWriter {
public:
    explicit TDBFRecordWriter(TDBFDBase& Table) : FTable(Table) {}
    TDBFRecordWriter(const TDBFRecordWriter&) = delete;
    TDBFRecordWriter& operator=(const TDBFRecordWriter&) = delete;

    // As TDBFDBase's operations of these names say.
    void BeginWrites();
    void PrepareCommit();
    void ClearTransactionData();
    void RollbackTransactionData();
    void UndoSessionChanges();
    bool InWriteSession() const { return FSession && FSession->Active(); }
    void SetStatementUndoneWhole(bool Value) { FStatementUndoneWhole = Value; }
    void Savepoint(int Level);
    void ReleaseSavepoint(int Level);
    void RollbackToSavepoint(int Level);
    void CheckReadable() const;
    void PrepareRead();
    void AppendRecord(TVirtualValues& Values);
    void UpdateRecord(TVirtualValues& Values);
    void SetDeleted(bool Deleted);

    // Makes the streams of the table, memo and index files report their changes to the journal of the
    // table file's session object (made for the file's current name).
    void AttachStreams();
    // Reads the files' state again once streams opened inside a session are attached: the header, memo header
    // and index they read as they opened missed the writes the session keeps (a table closed between two
    // statements of a transaction and opened again).
    void ShowKeptWrites();
    // Refuses to replace the table's files while a session holds changes: undoing them would write old
    // bytes into the new files.
    void CheckNoSessionChanges(const char* What) const;

    // Runs a change in the open write session, or in a session of its own that Commit ends and the
    // destructor rolls back when Commit was not reached. Inside the open session the change runs in a
    // savepoint, so that a change that fails half way leaves none of its bytes behind: its own, or the
    // innermost open one when nothing was changed since that one opened (the first row of a statement),
    // whose rollback then takes back the same bytes; none while the statement is undone whole on failure.
    class TWriteScope {
    public:
        explicit TWriteScope(TDBFDBase& Table);
        ~TWriteScope();
        TWriteScope(const TWriteScope&) = delete;
        TWriteScope& operator=(const TWriteScope&) = delete;
        void Commit();

    private:
        TDBFDBase& FTable;
        bool FOwn;
        bool FSavepoint = false; // inside a transaction: the row write's savepoint is open
        int FBorrowed = -1;      // else the fresh savepoint the change runs in (kept open), -1 when none
    };

    // Runs a whole-table rewrite (or a drop) under the writer lock: the session of the open transaction when
    // there is one (it must hold no changes: undoing them would write old bytes into the new files), else a
    // session of its own that ends with the scope.
    class TRewriteScope {
    public:
        TRewriteScope(TDBFDBase& Table, const char* What);
        ~TRewriteScope();
        TRewriteScope(const TRewriteScope&) = delete;
        TRewriteScope& operator=(const TRewriteScope&) = delete;

    private:
        TDBFDBase& FTable;
        bool FOwn = false;
    };

private:
    // Starts the write session a change runs in unless one is open: takes the writer lock (finishing what a
    // dead writer left), opens again the files a rewrite replaced, reads the header, the descriptors, the
    // memo header and the index again, and verifies the index once per open. True when the caller started it
    // and ends it.
    bool EnterWriteSession();
    // Whether the open table, memo and index streams are still the files under their names (no rewrite
    // replaced them since they were opened).
    bool StreamsAreCurrent() const;
    // Opens the files again after a rewrite replaced them; raises when their fields are no longer the ones
    // this object knows (the table was restructured).
    void ReopenReplacedFiles();
    // Reads again what other writers, or an undo, may have changed behind the open objects: the header and
    // the descriptors (autoincrement counters), the memo file's header, the index file's header and tags.
    void ReloadFileState();
    // Tag Tag's key expression when its key is made of the record's fields alone (no function, no FOR
    // condition, every field resolved): the key then changes only with those fields' bytes. Null otherwise.
    const TDBFExpression* KeyOfFieldsAlone(int Tag) const;
    // Whether an update of Values may change tag Tag's key: its expression reads a field the update assigns,
    // or reads more than fields (a function may read anything). A tag it may not change keeps its key as is.
    bool KeyFieldsAssigned(int Tag, const TVirtualValues& Values) const;
    // Whether tag Tag's key is the same for the record's bytes Before as for its bytes now: its expression
    // reads fields alone and every one of them kept its bytes (and its null and length bits; never a memo,
    // whose text may change behind the same reference).
    bool KeyFieldsKept(int Tag, const std::vector<unsigned char>& Before) const;

    TDBFDBase& FTable; // the table written; owns the writer
    std::unique_ptr<TDBFWriteSession> FSession;
    // The innermost savepoint of the session when nothing was changed since it opened, -1 otherwise: every
    // change of a session runs in a TWriteScope or a TRewriteScope (which changes no byte in place), so the
    // first scope after Savepoint takes it, and any end of a savepoint or of the session forgets it.
    int FFreshSavepoint = -1;
    bool FStatementUndoneWhole = false;       // as TDBFDBase::SetStatementUndoneWhole says
    std::filesystem::path FSessionFile;       // the table file FSession was made for
    std::vector<unsigned char> FAppendBuffer; // AppendRecord's record with the end-of-file byte behind it
    std::vector<std::vector<unsigned char>> FOldKeys, FNewKeys; // UpdateRecord's keys of each tag, reused
    std::vector<unsigned char> FBefore; // the record as read before a row write changes it, reused
};

} // namespace dbf
