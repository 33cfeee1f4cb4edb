// The write journal of a table: what lets a rollback, or the next opener after a killed writer, put the
// table file, its memo file and its index file back byte for byte, and what keeps two processes from
// changing one table at once.
//
// A write session records, before any byte of an attached file changes for the first time, that range's
// old bytes (its before-image) and, before the file's first change, the file's size. Undoing the session
// writes the before-images back and cuts every file to its old size: every record, header, memo block and
// index page is as it was, whatever the change was, so undo needs no index logic and cannot meet a
// duplicate key.
//
// The records go to a journal file beside the table ("<table file name>-journal"), each written before
// the change it covers and carrying its length and a CRC-32, so that a record torn by a killed process
// (whose change therefore never happened) is recognised and ignored. Nothing is flushed to the disk: the
// page cache keeps what a killed process wrote, but a power cut can leave the journal and the files out
// of step.
//
// Layout of the journal file (integers little-endian):
//   header   8 bytes "DBFJRNL1"
//   record   u32 payload length, u32 CRC-32 of the payload, payload
//   payload  kind 1, a file:  u8 1, u32 file number, i64 size before the session, the file name (UTF-8,
//                             a plain name of the journal's folder)
//            kind 2, an image: u8 2, u32 file number, i64 offset, the old bytes (at most ImageChunk)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbf/DBFStream.h"

namespace dbf {

// Opens a file of a journal for reading and writing; raises naming the file when it cannot.
using TJournalOpener = std::function<std::unique_ptr<TDBFStream>(const std::filesystem::path&)>;

// The contents of a journal file as far as its records are whole: the files with their sizes before the
// session and the before-images in the order they were written.
struct TJournalContents {
    struct TFile {
        std::string Name;
        std::int64_t OriginalSize = 0;
    };
    struct TImage {
        std::uint32_t File = 0; // index into Files
        std::int64_t Offset = 0;
        std::vector<unsigned char> Bytes;
    };
    std::vector<TFile> Files;
    std::vector<TImage> Images;
};

// The before-images of one write session. Attached streams report their changes to it; outside a session
// (before Begin, after Commit or a successful Rollback) it lets every change pass unrecorded.
// Attached streams borrow it: it must outlive them. One thread at a time. Raises Exception on I/O errors,
// naming the journal file; a change whose record could not be written is refused (the stream's observer
// call raises before the change).
class TDBFJournal {
public:
    // Bytes of one image record at most; longer ranges take several records.
    static constexpr std::size_t ImageChunk = 64 * 1024;

    // JournalFile lies in the folder of the files it covers. Opener opens those files for undo; by default
    // a read-write file stream that takes no sharing lock.
    explicit TDBFJournal(std::filesystem::path JournalFile, TJournalOpener Opener = {});
    ~TDBFJournal();
    TDBFJournal(const TDBFJournal&) = delete;
    TDBFJournal& operator=(const TDBFJournal&) = delete;

    // The journal file of a table file: its path with "-journal" added to the name.
    static std::filesystem::path FileFor(const std::filesystem::path& TableFile);

    const std::filesystem::path& FileName() const { return FFileName; }

    // Makes Stream report its changes as changes of File, a file of the journal's folder. Any number of
    // streams may stand for one file, one after the other or at once.
    void Attach(TDBFStream& Stream, const std::filesystem::path& File);

    // Starts recording. The journal file is created with the first change.
    void Begin();
    bool Active() const { return FActive; }
    // Whether the session has changed anything.
    bool HasChanges() const { return FHandle >= 0; }
    // Ends the session keeping its changes: the journal file is removed.
    void Commit();
    // Ends the session undoing its changes. When undo fails the error says so, the journal file is kept and
    // the session stays open, so that Rollback can be called again.
    void Rollback();
    // Ends the session leaving its journal file for the next writer or opener to undo.
    void Abandon();

    // Undoes the changes a journal file records (files opened with Opener, or the default) and removes it;
    // nothing when the file does not exist. Raises when a file cannot be restored; the journal file stays.
    static void Undo(const std::filesystem::path& JournalFile, const TJournalOpener& Opener = {});
    // Reads the whole records of a journal file; a torn or damaged last record ends the reading. Raises
    // when the file cannot be read or a whole record makes no sense (a name outside the folder, an image
    // of an unknown file).
    static TJournalContents Read(const std::filesystem::path& JournalFile);

private:
    class TFileEntry;
    friend class TFileEntry;

    void Touch(TFileEntry& File, TDBFStream& Stream);
    void SaveRange(TFileEntry& File, TDBFStream& Stream, std::int64_t Begin, std::int64_t End);
    void Append(const std::vector<unsigned char>& Payload);
    void CloseFile();
    void Reset();

    std::filesystem::path FFileName;
    TJournalOpener FOpener;
    std::map<std::string, std::unique_ptr<TFileEntry>> FFiles; // by name; kept as long as the journal
    bool FActive = false;
    bool FBroken = false;      // a failed record write could not be taken back: every change is refused
    std::uint32_t FTouched = 0; // files numbered in this session
    int FHandle = -1;          // the journal file, open once the session changed something
    std::int64_t FEnd = 0;     // end of the last whole record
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

private:
    std::filesystem::path FTableFile;
    int FHandle = -1;
};

// One writer's session on a table: the writer lock held from Begin to Commit or Rollback and the journal
// of the session. The destructor rolls back a session still open (a failed undo leaves the journal file
// for the next opener).
class TDBFWriteSession {
public:
    explicit TDBFWriteSession(const std::filesystem::path& TableFile, TJournalOpener Opener = {});
    ~TDBFWriteSession();
    TDBFWriteSession(const TDBFWriteSession&) = delete;
    TDBFWriteSession& operator=(const TDBFWriteSession&) = delete;

    TDBFJournal& Journal() { return FJournal; }
    void Attach(TDBFStream& Stream, const std::filesystem::path& File) { FJournal.Attach(Stream, File); }

    // Takes the writer lock (waiting at most Wait) and rolls back the journal a dead writer left. True
    // when the files were changed by that rollback. Either way the caller re-reads, under the lock, the
    // headers other writers may have changed before it writes.
    bool Begin(std::chrono::milliseconds Wait);
    bool Active() const { return FJournal.Active(); }
    void Commit();
    // Undoes the session and releases the lock; when undo fails the lock and the journal stay for a retry.
    void Rollback();
    // Releases the lock leaving the journal file of the session: the next writer or opener undoes it.
    void Abandon();

    // Opening a table: when its journal file exists and no writer holds the lock, the writer died; its
    // changes are undone and the journal removed. True when that happened. Raises, naming the journal file
    // and saying that the table has an unfinished change, when undo fails.
    static bool RecoverAbandoned(const std::filesystem::path& TableFile, const TJournalOpener& Opener = {});

private:
    TJournalOpener FOpener;
    TDBFWriterLock FLock;
    TDBFJournal FJournal;
};

} // namespace dbf
