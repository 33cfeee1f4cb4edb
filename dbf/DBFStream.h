// The byte streams under the table, memo and index objects: a file opened with a sharing mode, or bytes held
// in memory. Reads and writes are positioned (no shared file offset).
//
// Every change of a stream's bytes goes through WriteAt or SetSize, and a write observer (the table's
// write journal) sees each change before it happens, or keeps it to make later (a file stream then shows
// the kept bytes in its reads and size).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace dbf {

// How other openers may share a file: Windows sharing modes, kept on POSIX as advisory locks
// (deny-write takes a shared lock, exclusive an exclusive one, deny-none none), which every
// opener of this product honours; other programs are not stopped by them.
enum class TShareMode { DenyWrite, Exclusive, DenyNone };

class TDBFStream;

// Told of every change of a stream before it is made. A call that raises stops the change: the stream's
// bytes and size stay as they were.
class TDBFWriteObserver {
public:
    // count (> 0) bytes at offset are about to be written.
    virtual void BeforeWrite(TDBFStream& Stream, std::int64_t offset, std::size_t count) = 0;
    // The stream is about to be cut or extended to size bytes.
    virtual void BeforeSetSize(TDBFStream& Stream, std::int64_t size) = 0;
    // A change announced by BeforeWrite or BeforeSetSize failed or was made only in part.
    virtual void ChangeFailed(TDBFStream&) {}
    // Whether no other writer can change the stream's file now (this one holds the table's writer lock):
    // reads then need no lock against a write in progress.
    virtual bool ExcludesWriters() const { return false; }
    // Whether the observer keeps this write in memory and makes it later itself (the stream then writes
    // nothing now). Meanwhile every read of a stream it observes, and its size, show the bytes it keeps.
    // Unpublished: the bytes are ones no reader takes until a later write publishes them
    // (TDBFStream::WriteUnpublishedAt), so that making them later needs no range lock either. Before: the
    // count bytes the stream shows at offset now, when the writer holds them (TDBFStream::WriteOverAt), else
    // null; the observer may take them rather than read the file.
    virtual bool Defer(TDBFStream&, std::int64_t, const void*, std::size_t, bool /*Unpublished*/,
                       const void* /*Before*/)
    {
        return false;
    }
    // Lays the bytes kept for the file over a read of count bytes at offset, of which the file gave the first
    // read; returns the count read now (longer where kept bytes lie beyond the file's end).
    virtual std::size_t Overlay(std::int64_t, void*, std::size_t, std::size_t read) const { return read; }
    // The end of the bytes kept for the file; 0 when none are.
    virtual std::int64_t KeptEnd() const { return 0; }

protected:
    ~TDBFWriteObserver() = default;
};

class TDBFStream {
public:
    virtual ~TDBFStream() = default;
    // Reads up to count bytes at offset; returns the count read (short at the end of the data).
    virtual std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) = 0;
    // Writes count bytes at offset; returns the count written. The observer sees the write first; a
    // read-only stream writes nothing and tells no one.
    std::size_t WriteAt(std::int64_t offset, const void* buffer, std::size_t count)
    {
        return Write(offset, buffer, count, false);
    }
    // WriteAt for bytes no reader takes until a later write publishes them (a record appended behind the
    // records' end the header counts, before the header counts it): no reader needs to wait for this write,
    // so it takes no range lock.
    std::size_t WriteUnpublishedAt(std::int64_t offset, const void* buffer, std::size_t count)
    {
        return Write(offset, buffer, count, true);
    }
    // WriteAt of bytes over Before, the count bytes the stream shows at offset now as the caller read them (a
    // record an update read): the observer takes its images of them from there rather than from the file.
    // Before must be those bytes; a debug build checks them against the file.
    std::size_t WriteOverAt(std::int64_t offset, const void* buffer, std::size_t count, const void* Before)
    {
        return Write(offset, buffer, count, false, Before);
    }
    virtual std::int64_t Size() = 0;
    // Cuts or extends the stream; the observer sees the change first.
    void SetSize(std::int64_t size)
    {
        if (!FObserver || IsReadOnly()) return DoSetSize(size);
        FObserver->BeforeSetSize(*this, size);
        try {
            DoSetSize(size);
        } catch (...) {
            FObserver->ChangeFailed(*this);
            throw;
        }
    }
    virtual bool IsReadOnly() const = 0;
    // Holds a range lock on count bytes at offset until ReleaseSpan (or the next HoldSpan), waiting for
    // conflicting holders: exclusive (readers there wait) or shared (writers wait). Meanwhile a read, and
    // under an exclusive one a write, inside the span takes no lock of its own (many runs published under
    // one lock). Streams without range locks hold nothing.
    virtual void HoldSpan(std::int64_t, std::size_t, bool /*Exclusive*/) {}
    virtual void ReleaseSpan() {}
    // Between BeginReadWindow and EndReadWindow (a reader taking the memos of many records at once, while it
    // holds those records) the stream's size is the one taken at the start, and short reads go through a
    // block of the file read ahead. EndReadWindow is false when the file was found cut after one of those
    // reads (another writer's rollback): the reads may have met the bytes the cut emptied. Streams without a
    // file read as they always do.
    virtual void BeginReadWindow() {}
    virtual bool EndReadWindow() { return true; }

    // The observer of the stream's changes, or null. It is borrowed and must outlive the stream or be
    // removed before it goes.
    void SetWriteObserver(TDBFWriteObserver* Observer) { FObserver = Observer; }

protected:
    // Whether the stream lays the observer's kept bytes over its reads and size, so that its writes may be
    // kept (TDBFWriteObserver::Defer).
    virtual bool ShowsKeptBytes() const { return false; }
    const TDBFWriteObserver* Observer() const { return FObserver; }
    virtual std::size_t DoWriteAt(std::int64_t offset, const void* buffer, std::size_t count) = 0;
    // DoWriteAt of bytes no reader takes yet; streams without locks write them as any others.
    virtual std::size_t DoWriteUnpublishedAt(std::int64_t offset, const void* buffer, std::size_t count)
    {
        return DoWriteAt(offset, buffer, count);
    }
    virtual void DoSetSize(std::int64_t size) = 0;
    bool WritersExcluded() const { return FObserver && FObserver->ExcludesWriters(); }

private:
    std::size_t Write(std::int64_t offset, const void* buffer, std::size_t count, bool unpublished,
                      const void* before = nullptr)
    {
        auto write = [&] {
            return unpublished ? DoWriteUnpublishedAt(offset, buffer, count) : DoWriteAt(offset, buffer, count);
        };
        if (!FObserver || count == 0 || offset < 0 || IsReadOnly()) return write();
        if (ShowsKeptBytes() && FObserver->Defer(*this, offset, buffer, count, unpublished, before)) return count;
        FObserver->BeforeWrite(*this, offset, count);
        std::size_t n = 0;
        try {
            n = write();
        } catch (...) {
            FObserver->ChangeFailed(*this);
            throw;
        }
        if (n != count) FObserver->ChangeFailed(*this);
        return n;
    }

    TDBFWriteObserver* FObserver = nullptr;
};

// What TDBFFileStream::Create does with an entry already under the new name. Neither follows a link there.
enum class TCreateMode {
    Replace, // a regular file is emptied and reused (a table, memo or index file being created); others refused
    Fresh    // the entry goes and a new file is made (work files: their names belong to the engine)
};

// A table file or a companion, opened without blocking and only when it is a regular file: a FIFO, a device
// or a folder under the name is refused, and so is a link that leads out of the folder holding the name.
class TDBFFileStream : public TDBFStream {
public:
    // Opens an existing file; raises Exception naming the file when it cannot be opened or is locked.
    TDBFFileStream(const std::filesystem::path& path, bool readOnly, TShareMode share);
    // Creates a file, opened for reading and writing; raises Exception naming it when that fails.
    static std::unique_ptr<TDBFFileStream> Create(const std::filesystem::path& path, TShareMode share,
                                                  TCreateMode mode = TCreateMode::Replace);
    ~TDBFFileStream() override;
    TDBFFileStream(const TDBFFileStream&) = delete;
    TDBFFileStream& operator=(const TDBFFileStream&) = delete;

    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override;
    std::int64_t Size() override;
    bool IsReadOnly() const override { return FReadOnly; }
    void HoldSpan(std::int64_t offset, std::size_t count, bool Exclusive) override;
    void ReleaseSpan() override;
    void BeginReadWindow() override;
    bool EndReadWindow() override;

    // With range locks on, a read holds a shared lock on the bytes it reads and a write an exclusive one on
    // the bytes it writes, each for the length of the call: a reader in another process sees a record
    // written in one call either whole before or whole after the write, never half. The locks are
    // open-file-description locks, which conflict between any two openings of the file. A read while the
    // observer excludes other writers, and a write of unpublished bytes, take none: no write can be in
    // progress under the one, no reader takes the other.
    void SetRangeLocks(bool On) { FRangeLocks = On; }
    // Whether the file open is still the one under path (a rewrite that renamed a new file into its place
    // leaves this stream on the old one).
    bool IsFileAt(const std::filesystem::path& path) const;

protected:
    std::size_t DoWriteAt(std::int64_t offset, const void* buffer, std::size_t count) override;
    std::size_t DoWriteUnpublishedAt(std::int64_t offset, const void* buffer, std::size_t count) override;
    void DoSetSize(std::int64_t size) override;
    bool ShowsKeptBytes() const override { return !FReadOnly; }

private:
    std::size_t WriteBytes(std::int64_t offset, const void* buffer, std::size_t count, bool locked);
    // The file's size (or the end of the observer's kept bytes, when further).
    std::int64_t FileSize() const;
    // ReadAt from the file itself (and the observer's kept bytes).
    std::size_t ReadFile(std::int64_t offset, void* buffer, std::size_t count);
    // ReadAt through the read window: from its block when the block holds the bytes (or all the file has of
    // them), else from a new block read at offset.
    std::size_t ReadThroughWindow(std::int64_t offset, void* buffer, std::size_t count);
    bool InSpan(std::int64_t offset, std::size_t count) const
    {
        return offset >= FSpanBegin && offset + std::int64_t(count) <= FSpanEnd;
    }
    TDBFFileStream(int fd, bool readOnly, std::string name) : FHandle(fd), FReadOnly(readOnly), FName(std::move(name))
    {
    }
    int FHandle = -1;
    bool FReadOnly = true;
    bool FRangeLocks = false;
    std::int64_t FSpanBegin = 0, FSpanEnd = 0; // the span HoldSpan locked, empty when none
    bool FSpanExclusive = false;
    std::string FName;
    static constexpr std::size_t WindowBlock = 64 * 1024;
    bool FWindowOn = false;             // between BeginReadWindow and EndReadWindow
    std::int64_t FWindowFileSize = 0;   // the size taken by BeginReadWindow
    std::vector<unsigned char> FWindow; // the block read ahead
    std::int64_t FWindowStart = 0;      // where it starts in the file
    std::size_t FWindowSize = 0;        // the bytes it holds; 0: none
    bool FWindowCut = false;            // the file was found shorter than FWindowFileSize after a block read
};

class TDBFMemoryStream : public TDBFStream {
public:
    TDBFMemoryStream() = default;
    explicit TDBFMemoryStream(std::vector<unsigned char> bytes) : FBytes(std::move(bytes)) {}
    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override;
    std::int64_t Size() override { return std::int64_t(FBytes.size()); }
    bool IsReadOnly() const override { return false; }
    const std::vector<unsigned char>& Bytes() const { return FBytes; }

protected:
    std::size_t DoWriteAt(std::int64_t offset, const void* buffer, std::size_t count) override;
    void DoSetSize(std::int64_t size) override { FBytes.resize(std::size_t(size)); }

private:
    std::vector<unsigned char> FBytes;
};

// The file that path stands for: path itself, or the end of its chain of symbolic links, which must lie in
// the folder holding path (or below it): the engine reads and writes only inside the folder it was given.
// Raises Exception naming path for a link that leads out of that folder or to no file. Rewriting a table
// or companion file replaces this file, so that every name of it sees the new contents.
std::filesystem::path ConfinedFile(const std::filesystem::path& path);

// True when path is a symbolic link whose chain of links ends outside the folder holding path.
bool LinksOutsideFolder(const std::filesystem::path& path);

// True when an entry of any kind stands under path (a dangling link included).
bool EntryExists(const std::filesystem::path& path);

// Whether Name (a plain file name) is one of the table file's own files: the table file itself, or its memo
// or index file (the table's name with .DBT, .FPT, .SMT, .MDX or .CDX in place of its extension, in any
// letter case). Journals and replace plans act on nothing else.
bool IsOwnFile(const std::filesystem::path& TableFile, const std::string& Name);

// path itself when it exists, else the file of its folder whose name matches it ignoring ASCII letter case
// (table files and their companions come from Windows, where names ignore case), else path.
std::filesystem::path ResolveNoCase(const std::filesystem::path& path);

} // namespace dbf

namespace dbf {

// The new files of a whole-table rewrite (table, memo, index), put in place of the old ones together. The
// caller holds the table's writer lock from before the first work file to the end of Commit, so that a plan
// found by a writer holding the lock belongs to no live rewrite.
//
// Every new file is first written completely under a work name beside its target (the target's name with
// "~new" behind it: no name the folder catalogue takes for a table). Each work file is listed in the plan
// file ("<table file name>-replace") before it is made, the list left without its end mark; the plan is
// always rewritten under its work name and renamed into place, so it never loses a work file it listed. Commit flushes
// each work file to the disk, writes the whole plan of the renames and removals with its end mark and
// flushes it, renames the companions' work files, the table's last, removes the files that go, flushes the
// folder and removes the plan. A process killed once the plan is whole is finished by the next writer
// (FinishAbandoned rolls the plan forward); one killed earlier leaves the old files as they were and a plan
// without its end, whose work files the next writer removes. Without Commit, the destructor removes the work
// files and the plan: the old files are never touched before the plan is whole. A plan acts only on the
// table's own files and their work names (IsOwnFile), and a plan larger than any rewrite writes is refused.
class TFileReplacement {
public:
    // TableFile: the table file being replaced (the file itself, not a link to it).
    explicit TFileReplacement(std::filesystem::path TableFile);
    ~TFileReplacement();
    TFileReplacement(const TFileReplacement&) = delete;
    TFileReplacement& operator=(const TFileReplacement&) = delete;

    // The work name of a file of the table's folder.
    static std::filesystem::path WorkName(const std::filesystem::path& Target);
    // The plan file of a table file.
    static std::filesystem::path PlanFor(const std::filesystem::path& TableFile);

    // A work file for Target, made empty (an older entry under the work name goes), to be written by the
    // caller; returns its name. The table file's entry is renamed last, whatever the order of the calls.
    std::filesystem::path Add(const std::filesystem::path& Target);
    // A work file for Target holding Bytes.
    std::filesystem::path Write(const std::filesystem::path& Target, std::span<const unsigned char> Bytes);
    // A work file for Target holding a copy of Target.
    std::filesystem::path Copy(const std::filesystem::path& Target);
    // Target goes after the table file is in place (a companion the new table no longer uses).
    void Remove(const std::filesystem::path& Target);
    // Drops Target's work file: Target stays as it is.
    void Discard(const std::filesystem::path& Target);

    // Puts the work files in place; raises when a work file cannot be flushed or the plan written (the old
    // files then stay) or when a rename fails (the plan stays for the next opener to finish).
    void Commit();

    // A plan left by a killed process: when whole, its renames and removals are made; when torn, its work
    // files go. True when a plan was found. Raises, acting on nothing, for a plan that is too large or names
    // anything but the table's own files and their work names.
    static bool FinishAbandoned(const std::filesystem::path& TableFile);
    // Whether the table has a whole plan waiting to be finished.
    static bool IsPlanWhole(const std::filesystem::path& TableFile);

private:
    struct TEntry {
        std::filesystem::path Work; // empty: Target is removed
        std::filesystem::path Target;
    };
    // Writes the plan: the entries in the order Commit puts them in place, with the end mark when Whole.
    void WritePlan(bool Whole) const;
    std::filesystem::path FTableFile;
    std::vector<TEntry> FEntries;
    bool FDone = false;
};

} // namespace dbf
