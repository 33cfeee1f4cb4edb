// The write journal of a table: what lets a rollback, or the next writer after a killed one, put the table
// file, its memo file and its index file back byte for byte, and what keeps two processes from changing one
// table at once.
//
// A write session records, before any byte of an attached file changes for the first time, that range's
// old bytes (its before-image) and, before the file's first change, the file's size. Undoing the session
// writes the before-images back and cuts every file to its old size: every record, header, memo block and
// index page is as it was, whatever the change was, so undo needs no index logic and cannot meet a
// duplicate key.
//
// The records go to a journal file beside the table ("<table file name>-journal"), each written before
// the change it covers and carrying its length and a CRC-32, so that a record torn by a killed process
// (whose change therefore never happened) is recognised and ignored. The journal reaches the disk before
// the change it covers, the changed files reach it before the journal goes, and the folder after the
// journal is created or removed: after a power cut the journal and the files still agree.
//
// A journal acts only on the files of its own table (the table file named by the journal's name, and that
// table's memo and index files), and every record is checked before anything is changed: a journal
// planted beside a table can undo nothing but that table's own files, and only to sizes it holds the bytes
// for.
//
// Savepoints nest inside a session: the bytes a change replaces are also kept for every open savepoint
// that has not kept them yet (in memory, or in a temporary file once they grow), so that a statement that
// fails half way is taken back to where it started while the session goes on.
//
// Tables changed in one transaction commit together: each journal is made durable, a master file naming
// every journal is written, each journal gets the master's name, and the master's removal is the moment the
// transaction commits. A journal that names a master that no longer exists belongs to a committed
// transaction: it is removed, not undone.
//
// Layout of the journal file (integers little-endian):
//   header   8 bytes "DBFJRNL1"
//   record   u32 payload length, u32 CRC-32 of the payload, payload
//   payload  kind 1, a file:   u8 1, u32 file number, i64 size before the session, the file name (UTF-8,
//                              a plain name of the journal's folder: the table or its memo or index file)
//            kind 2, an image: u8 2, u32 file number, i64 offset, the old bytes (at most ImageChunk)
//            kind 3, a master: u8 3, the master file's name (UTF-8, a plain name of the journal's folder;
//                              earlier writers wrote its absolute path); the last record of a journal whose
//                              transaction was committing
//
// Layout of a master file ("<table file name>-mj<16 hex digits>", beside the first table of its transaction):
// "DBFMSTR1\n", then each journal's name (earlier writers: its absolute path) followed by "\n". A master and
// its journals lie in one folder and name each other by name, so that the folder may be spelled any way
// (relative, through a link) or moved as a whole after a crash. A journal's master is accepted only beside
// it, whole, at most 1 MiB, and naming the journal; anything else makes the journal damaged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dbf/DBFStream.h"

namespace dbf {

// Opens a file of a journal for reading and writing; raises naming the file when it cannot.
using TJournalOpener = std::function<std::unique_ptr<TDBFStream>(const std::filesystem::path&)>;

// The contents of a journal file as far as its records are whole: the files with their sizes before the
// session and the before-images in the order they were written (their bytes stay in the journal file).
struct TJournalContents {
    struct TFile {
        std::string Name;
        std::int64_t OriginalSize = 0;
    };
    struct TImage {
        std::uint32_t File = 0;  // index into Files
        std::int64_t Offset = 0; // in the file
        std::uint32_t Length = 0;
        std::int64_t At = 0; // where its bytes lie in the journal file
    };
    std::vector<TFile> Files;
    std::vector<TImage> Images;
    std::filesystem::path Master; // the master file of a committing transaction, or empty
};

// The before-images of one write session. Attached streams report their changes to it; outside a session
// (before Begin, after Commit or a successful Rollback) it lets every change pass unrecorded.
// Attached streams borrow it: it must outlive them. One thread at a time. Raises Exception on I/O errors,
// naming the journal file; a change whose record could not be written (or flushed) is refused (the stream's
// observer call raises before the change).
class TDBFJournal {
public:
    // Bytes of one image record at most; longer ranges take several records.
    static constexpr std::size_t ImageChunk = 64 * 1024;

    // JournalFile lies in the folder of the files it covers and is named after their table file. Opener
    // opens those files for undo; by default a read-write file stream that takes no sharing lock.
    explicit TDBFJournal(std::filesystem::path JournalFile, TJournalOpener Opener = {});
    ~TDBFJournal();
    TDBFJournal(const TDBFJournal&) = delete;
    TDBFJournal& operator=(const TDBFJournal&) = delete;

    // The journal file of a table file: its path with "-journal" added to the name.
    static std::filesystem::path FileFor(const std::filesystem::path& TableFile);
    // The table file a journal file belongs to; empty when the name does not end in "-journal".
    static std::filesystem::path TableFileOf(const std::filesystem::path& JournalFile);

    const std::filesystem::path& FileName() const { return FFileName; }

    // Makes Stream report its changes as changes of File, one of the table's own files (IsOwnFile). Any
    // number of streams may stand for one file, one after the other or at once.
    void Attach(TDBFStream& Stream, const std::filesystem::path& File);

    // Starts recording. The journal file is created with the first change. WriterLocked: the caller holds
    // the table's writer lock until the session ends, so no other writer changes the files meanwhile: the
    // attached streams then read without range locks, and the journal keeps the files' sizes rather than
    // asking the file system for them at every savepoint.
    void Begin(bool WriterLocked = false);
    bool Active() const { return FActive; }
    // Whether the session has changed anything.
    bool HasChanges() const { return FHandle >= 0; }
    // While the session holds the writer lock, the writes of the attached streams are kept in memory (their
    // reads and sizes show them) until they are published: the before-images of all of them are written to
    // the journal and flushed once, then the files are written, each run of adjacent bytes in one write under
    // its range lock: the memo files first, then the index files, then the table file, each from its end to
    // its start (so that records and memo blocks precede the header that counts them). Published here, at
    // commit, before a change of a file's size or a write that is not kept, and once the kept bytes pass a
    // bound; records appended behind the count (which no reader takes) go ahead of the rest once they fill a
    // smaller bound. A rollback of the session drops them.
    void Publish();
    // Whether writes are kept unpublished now.
    bool HoldsKeptBytes() const { return FKeptBytes > 0; }
    // The first phase of a commit: every file the session changed is flushed to the disk, and the session
    // joins the commit of the transaction on this thread, so that the tables of one transaction commit
    // together. Nothing when the session changed nothing.
    void PrepareCommit();
    // Ends the session keeping its changes: the journal file goes. When other sessions of the same
    // transaction were prepared, the first of them to commit makes the transaction's commit atomic first
    // (the master file). A failure before the commit point raises with the session still open; one after it
    // (a flush of the folder) ends the session and raises saying that the changes are committed.
    void Commit();
    // Ends the session undoing its changes. When undo fails the error says so, the journal file is kept and
    // the session stays open, so that Rollback can be called again.
    void Rollback();
    // Ends the session leaving its journal file for the next writer to undo.
    void Abandon();

    // Savepoints, numbered by the caller; a higher number nests inside a lower one. Savepoint opens Level
    // (ending any at or above it); ReleaseSavepoint ends Level and those above it, keeping their changes;
    // RollbackToSavepoint puts every file back as it was when the lowest savepoint at or above Level opened
    // (Level stays open, those above it end): nothing when none is open there. Outside a session they do
    // nothing. After a rollback to a savepoint the caller reads the files again.
    void Savepoint(int Level);
    void ReleaseSavepoint(int Level);
    void RollbackToSavepoint(int Level);

    // Undoes the changes a journal file records (files opened with Opener, or the default) and removes it;
    // a journal of a committed transaction is only removed; nothing when the file does not exist. Every
    // record is checked, and every file opened, before anything is written. Raises when the journal is
    // damaged or a file cannot be restored; the journal file then stays.
    static void Undo(const std::filesystem::path& JournalFile, const TJournalOpener& Opener = {});
    // Reads and checks the whole records of a journal file; a torn or damaged last record ends the reading.
    // Raises when the file cannot be read or a whole record makes no sense (a file that is not the table's
    // own, an image of an unknown file or outside it, a master that is no master's name or lies in another
    // folder), or when its master exists and is no master naming it. Master is the master's path beside the
    // journal, spelled as JournalFile's folder is.
    static TJournalContents Read(const std::filesystem::path& JournalFile);
    // Whether a journal belongs to a transaction that committed (it names a master file that is gone).
    static bool IsCommitted(const TJournalContents& Contents);
    // Raises, naming the journal, when undoing it would make file number File (now Size bytes long) longer
    // than the bytes the journal holds for it.
    static void CheckSize(const std::filesystem::path& JournalFile, const TJournalContents& Contents,
                          std::uint32_t File, std::int64_t Size);

private:
    class TRunBytes;
    class TFileEntry;
    friend class TFileEntry;
    class TSubJournal;
    struct TSavepointState;
    friend class TDBFCommitRound;

    void Touch(TFileEntry& File, TDBFStream& Stream);
    // Saves the before-image of [Begin, End) where the journal file lacks it, read through Stream, or taken from
    // Read (bytes of the file read at ReadAt) where they hold it.
    void SaveRange(TFileEntry& File, TDBFStream& Stream, std::int64_t Begin, std::int64_t End, std::int64_t ReadAt = 0,
                   const std::vector<unsigned char>* Read = nullptr);
    // The before-images of every kept run of File, the runs close to each other read in one read.
    void SaveKeptImages(TFileEntry& File);
    // Saves for the open savepoints that lack them the bytes [Begin, End) of File as they stand now: read
    // through Stream, or taken from Before (the bytes there now, from Begin on) where the writer gave them.
    void SaveForSavepoints(TFileEntry& File, TDBFStream& Stream, std::int64_t Begin, std::int64_t End,
                           const unsigned char* Before = nullptr);
    // The open savepoint at Index, or the one below it whose images it shares.
    TSavepointState& KeepingSavepoint(std::size_t Index);
    // Ends the open savepoints at or above Level, keeping their storage for the next ones.
    void EndSavepoints(int Level);
    // The place of the lowest open savepoint at or above Level; FOpenSavepoints when none is.
    std::size_t FirstSavepointFrom(int Level) const;
    // Ends the open savepoints from the one at First to the last, the same way.
    void EndSavepointsFrom(std::size_t First);
    // The open savepoints, lowest first: the first FOpenSavepoints of FSavepoints.
    std::span<TSavepointState> OpenSavepoints();
    // Tells the open savepoints that [Begin, End) of File is written on the disk now.
    void NoteWritten(TFileEntry& File, std::int64_t Begin, std::int64_t End);
    // Writes a savepoint's image of [Begin, End) back on the disk through Stream, no longer kept.
    void WriteBack(TFileEntry& File, TDBFStream& Stream, std::int64_t Begin, std::int64_t End,
                   const unsigned char* Bytes);
    bool ExcludesWritersNow() const { return FActive && FWriterLocked; }
    // Writes a record to the journal file, or while a publish gathers its image records adds it to them.
    void Append(const std::vector<unsigned char>& Payload);
    // Writes the records gathered (or the one record Append made) with one call.
    void WriteRecords();
    // Forgets the gathered records not written, their ranges no longer saved, and ends the gathering.
    void DropGathered();
    // Flushes the journal file when records were added since the last flush (before the change they cover).
    void FlushRecords();
    // Flushes every file the session changed.
    void SyncFiles();
    // Writes the run File's records grow (kept behind the count, no reader takes it) to the file, no longer
    // kept.
    void PublishAppended(TFileEntry& File);
    // Writes the master record and flushes it.
    void SetMaster(const std::filesystem::path& Master);
    void EndSession();
    void DropKept();
    // A spare run's memory with room for Size bytes (its bytes undefined), or an empty one when none has.
    TRunBytes TakeSpare(std::size_t Size);
    // Keeps a large run's memory for the runs that grow next, within the bound; frees the rest.
    void GiveSpare(TRunBytes&& Run);
    void CloseFile();
    void Reset();

    std::filesystem::path FFileName;
    std::filesystem::path FTableFile;
    TJournalOpener FOpener;
    std::map<std::string, std::unique_ptr<TFileEntry>> FFiles; // by name; kept as long as the journal
    bool FActive = false;
    bool FWriterLocked = false;               // Begin's WriterLocked
    bool FBroken = false;                     // a failed record write could not be taken back: every change is refused
    bool FUnflushed = false;                  // records were written since the journal was last flushed
    bool FUndoing = false;                    // a rollback to a savepoint is writing: its writes are not recorded again
    bool FPrepared = false;                   // PrepareCommit flushed the changed files
    bool FMastered = false;                   // the journal names the master file of its transaction
    std::uint32_t FTouched = 0;               // files numbered in this session
    int FHandle = -1;                         // the journal file, open once the session changed something
    std::int64_t FEnd = 0;                    // end of the last whole record
    std::size_t FKeptBytes = 0;               // bytes the files' entries keep unpublished
    std::vector<TSavepointState> FSavepoints; // the open savepoints, lowest first, then ended ones kept cleared
    std::size_t FOpenSavepoints = 0;          // how many of FSavepoints are open
    std::unique_ptr<TSubJournal> FSub;        // the images the open savepoints keep
    std::vector<unsigned char> FImagePayload; // SaveRange's image record, kept between calls
    std::vector<unsigned char> FRecords;      // Append's records not written yet, kept between calls
    bool FGathering = false;                  // a publish gathers its image records in FRecords
    struct TGatheredImage {
        TFileEntry* File;
        std::int64_t Begin, End;
    };
    std::vector<TGatheredImage> FGathered; // the ranges of the images gathered, saved once they are written
    std::vector<std::pair<std::int64_t, std::int64_t>> FGaps; // SaveForSavepoints' ranges, kept between calls
    // The memory of large runs published or dropped in this session, written once already, for the next ones
    // to grow into: a statement that publishes several times faults its runs' pages in once.
    std::vector<TRunBytes> FSpareRuns;
    std::size_t FSpareBytes = 0; // their capacity
};

// The lock that makes writers of one table take turns across processes: an open-file-description lock on
// one byte of the table file far beyond any size a table can reach, through a descriptor of its own (so
// closing and reopening the table's streams, or any other descriptor of the file, never drops it).
// Readers never take it. One thread at a time.
class TDBFWriterLock {
public:
    explicit TDBFWriterLock(std::filesystem::path TableFile) : FTableFile(std::move(TableFile)) {}
    ~TDBFWriterLock() { Unlock(); }
    TDBFWriterLock(const TDBFWriterLock&) = delete;
    TDBFWriterLock& operator=(const TDBFWriterLock&) = delete;

    // Takes the lock without waiting; false when another writer holds it. Raises when the file cannot be
    // opened for writing.
    bool TryLock();
    // Takes the lock, waiting at most Wait for another writer to finish; then raises an Exception saying
    // that another process is writing the table.
    void Lock(std::chrono::milliseconds Wait);
    void Unlock();
    bool Locked() const { return FHandle >= 0; }
    // Whether any writer holds the lock of the table file, asked without taking it (a file that cannot be
    // opened answers false).
    static bool IsHeld(const std::filesystem::path& TableFile);

private:
    std::filesystem::path FTableFile;
    int FHandle = -1;
};

// One writer's session on a table: the writer lock held from Begin to Commit or Rollback and the journal
// of the session. The destructor rolls back a session still open (a failed undo leaves the journal file
// for the next writer).
class TDBFWriteSession {
public:
    explicit TDBFWriteSession(const std::filesystem::path& TableFile, TJournalOpener Opener = {});
    ~TDBFWriteSession();
    TDBFWriteSession(const TDBFWriteSession&) = delete;
    TDBFWriteSession& operator=(const TDBFWriteSession&) = delete;

    TDBFJournal& Journal() { return FJournal; }
    void Attach(TDBFStream& Stream, const std::filesystem::path& File) { FJournal.Attach(Stream, File); }

    // Takes the writer lock (waiting at most Wait) and finishes what a dead writer left: its journal is
    // undone (or only removed when its transaction committed), and its whole-table rewrite is finished (or
    // its work files removed when it died before its plan was whole). True when the table's files were
    // changed by that. Either way the caller re-reads, under the lock, the headers other writers may have
    // changed before it writes.
    bool Begin(std::chrono::milliseconds Wait);
    bool Active() const { return FJournal.Active(); }
    // Commits the session and releases the lock. When the commit fails before its commit point the session
    // is undone first (or, when that fails too, its journal left for the next writer); see TDBFJournal::Commit.
    void Commit();
    // Undoes the session and releases the lock; when undo fails the lock and the journal stay for a retry.
    void Rollback();
    // Undoes the session's changes and goes on with a session of no changes under the same lock (a rollback
    // of a transaction to a savepoint it opened before the table joined it); when undo fails as Rollback.
    void RollbackKeepingLock();
    // Releases the lock leaving the journal file of the session: the next writer undoes it.
    void Abandon();

    // For readers, which never change the folder: raises, naming the file and saying what to do, when a
    // writer that is no longer running left the table with an unfinished change (a journal of a transaction
    // that did not commit, or a whole-table rewrite whose plan is whole). A live writer's journal, or a
    // committed transaction's, leaves the table readable.
    static void CheckReadable(const std::filesystem::path& TableFile);

private:
    TJournalOpener FOpener;
    TDBFWriterLock FLock;
    TDBFJournal FJournal;
};

} // namespace dbf
