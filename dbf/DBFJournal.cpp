#include "dbf/DBFJournal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Files.h"

namespace dbf {

namespace {

constexpr char Magic[8] = {'D', 'B', 'F', 'J', 'R', 'N', 'L', '1'};
constexpr std::size_t RecordHead = 8;  // payload length, CRC-32
constexpr std::uint8_t KindFile = 1;
constexpr std::uint8_t KindImage = 2;
constexpr std::size_t FileHead = 1 + 4 + 8;   // kind, number, size
constexpr std::size_t ImageHead = 1 + 4 + 8;  // kind, number, offset
constexpr std::size_t MaxName = 4096;
constexpr std::size_t MaxPayload = ImageHead + TDBFJournal::ImageChunk;

// The writer lock's byte: far beyond any table (a record count and length give less than 2^48 bytes),
// below the largest offset a lock may take.
constexpr off_t WriterLockByte = off_t(1) << 62;

void PutLE32(std::vector<unsigned char>& Out, std::uint32_t Value)
{
    for (int i = 0; i < 4; ++i) Out.push_back(static_cast<unsigned char>(Value >> (8 * i)));
}

void PutLE64(std::vector<unsigned char>& Out, std::int64_t Value)
{
    for (int i = 0; i < 8; ++i) Out.push_back(static_cast<unsigned char>(std::uint64_t(Value) >> (8 * i)));
}

std::uint32_t GetLE32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::int64_t GetLE64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return std::int64_t(v);
}

std::uint32_t Crc(const unsigned char* Bytes, std::size_t Count)
{
    return std::uint32_t(crc32(crc32(0L, Z_NULL, 0), Bytes, uInt(Count)));
}

// A name the journal may name: a plain file name, so that a journal file never makes undo write outside
// its folder.
bool IsPlainName(const std::string& Name)
{
    return !Name.empty() && Name != "." && Name != ".." && Name.find('/') == std::string::npos &&
           Name.find('\0') == std::string::npos;
}

bool WriteAll(int Handle, const unsigned char* Bytes, std::size_t Count, std::int64_t Offset)
{
    std::size_t done = 0;
    while (done < Count) {
        ssize_t n = ::pwrite(Handle, Bytes + done, Count - done, off_t(Offset + std::int64_t(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

std::unique_ptr<TDBFStream> OpenForUndo(const std::filesystem::path& File)
{
    auto stream = std::make_unique<TDBFFileStream>(File, false, TShareMode::DenyNone);
    // Readers of the table may be reading while the old bytes go back.
    stream->SetRangeLocks(true);
    return stream;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// One file of the journal: the observer its streams report to.

class TDBFJournal::TFileEntry : public TDBFWriteObserver {
public:
    TFileEntry(TDBFJournal& Journal, std::string Name) : FJournal(Journal), Name(std::move(Name)) {}

    void BeforeWrite(TDBFStream& Stream, std::int64_t offset, std::size_t count) override
    {
        if (!FJournal.FActive) return;
        FJournal.Touch(*this, Stream);
        FJournal.SaveRange(*this, Stream, offset, offset + std::int64_t(count));
    }

    void BeforeSetSize(TDBFStream& Stream, std::int64_t size) override
    {
        if (!FJournal.FActive) return;
        FJournal.Touch(*this, Stream);
        // The bytes a cut removes; an extension changes nothing below the old size.
        FJournal.SaveRange(*this, Stream, size, Stream.Size());
    }

    // Ranges [begin, end) whose before-image was saved this session; disjoint and not touching.
    std::vector<std::pair<std::int64_t, std::int64_t>> Missing(std::int64_t Begin, std::int64_t End) const
    {
        std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
        auto it = Saved.upper_bound(Begin);
        if (it != Saved.begin() && std::prev(it)->second > Begin) --it;
        std::int64_t at = Begin;
        for (; it != Saved.end() && it->first < End; ++it) {
            if (it->first > at) gaps.emplace_back(at, it->first);
            at = std::max(at, it->second);
        }
        if (at < End) gaps.emplace_back(at, End);
        return gaps;
    }

    void MarkSaved(std::int64_t Begin, std::int64_t End)
    {
        auto it = Saved.upper_bound(Begin);
        if (it != Saved.begin() && std::prev(it)->second >= Begin) --it;
        while (it != Saved.end() && it->first <= End) {
            Begin = std::min(Begin, it->first);
            End = std::max(End, it->second);
            it = Saved.erase(it);
        }
        Saved.emplace(Begin, End);
    }

    TDBFJournal& FJournal;
    const std::string Name;
    bool Touched = false;             // this session
    std::uint32_t Number = 0;         // in this session's journal file
    std::int64_t OriginalSize = 0;    // at the file's first change in this session
    std::map<std::int64_t, std::int64_t> Saved;
};

// ---------------------------------------------------------------------------------------------
// TDBFJournal

TDBFJournal::TDBFJournal(std::filesystem::path JournalFile, TJournalOpener Opener)
    : FFileName(std::move(JournalFile)), FOpener(Opener ? std::move(Opener) : TJournalOpener(OpenForUndo))
{
}

TDBFJournal::~TDBFJournal()
{
    // The journal file of an unfinished session stays: the next opener of the table undoes it.
    CloseFile();
}

std::filesystem::path TDBFJournal::FileFor(const std::filesystem::path& TableFile)
{
    auto name = TableFile;
    name += "-journal";
    return name;
}

void TDBFJournal::Attach(TDBFStream& Stream, const std::filesystem::path& File)
{
    const std::filesystem::path folder = FFileName.parent_path();
    std::string name = File.filename().string();
    if (File.parent_path() != folder || !IsPlainName(name))
        throw Exception(fmt::format("The file \"{}\" is not in the folder of the journal \"{}\"", File.string(),
                                    FFileName.string()));
    auto& entry = FFiles[name];
    if (!entry) entry = std::make_unique<TFileEntry>(*this, name);
    Stream.SetWriteObserver(entry.get());
}

void TDBFJournal::Begin()
{
    if (FActive) throw Exception(fmt::format("A write session on \"{}\" is already open", FFileName.string()));
    Reset();
    FActive = true;
}

void TDBFJournal::Reset()
{
    CloseFile();
    FTouched = 0;
    FEnd = 0;
    FBroken = false;
    for (auto& [name, entry] : FFiles) {
        entry->Touched = false;
        entry->Saved.clear();
    }
}

void TDBFJournal::CloseFile()
{
    if (FHandle >= 0) ::close(FHandle);
    FHandle = -1;
}

void TDBFJournal::Touch(TFileEntry& File, TDBFStream& Stream)
{
    if (FBroken)
        throw Exception(fmt::format("The journal \"{}\" could not be written; the table is not changed further",
                                    FFileName.string()));
    if (File.Touched) return;
    const std::int64_t size = Stream.Size();
    std::vector<unsigned char> payload;
    payload.push_back(KindFile);
    PutLE32(payload, FTouched);
    PutLE64(payload, size);
    payload.insert(payload.end(), File.Name.begin(), File.Name.end());
    Append(payload);
    File.Touched = true;
    File.Number = FTouched++;
    File.OriginalSize = size;
}

void TDBFJournal::SaveRange(TFileEntry& File, TDBFStream& Stream, std::int64_t Begin, std::int64_t End)
{
    // Bytes at or beyond the size before the session need no image: undo cuts them off.
    End = std::min(End, File.OriginalSize);
    if (Begin < 0) Begin = 0;
    if (Begin >= End) return;
    std::vector<unsigned char> payload;
    for (auto [from, to] : File.Missing(Begin, End)) {
        for (std::int64_t at = from; at < to;) {
            const std::size_t count = std::size_t(std::min<std::int64_t>(to - at, std::int64_t(ImageChunk)));
            payload.clear();
            payload.push_back(KindImage);
            PutLE32(payload, File.Number);
            PutLE64(payload, at);
            payload.resize(ImageHead + count);
            // A range that lies beyond the current end (the file was cut this session and its bytes saved
            // then) never gets here; a short read means the file shrank under us.
            const std::size_t n = Stream.ReadAt(at, payload.data() + ImageHead, count);
            if (n != count)
                throw Exception(fmt::format("Cannot read the bytes a change replaces in \"{}\" (read {} of {})",
                                            File.Name, n, count));
            Append(payload);
            File.MarkSaved(at, at + std::int64_t(count));
            at += std::int64_t(count);
        }
    }
}

void TDBFJournal::Append(const std::vector<unsigned char>& Payload)
{
    if (FHandle < 0) {
        // Whatever stands under the name goes (a journal there was undone when the session began): a link
        // planted there must not lead the journal's writes to another file.
        if (::unlink(FFileName.c_str()) != 0 && errno != ENOENT)
            throw Exception(fmt::format("Cannot create the journal file \"{}\". {}", FFileName.string(),
                                        std::strerror(errno)));
        do
            FHandle = ::open(FFileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        while (FHandle < 0 && errno == EINTR);
        if (FHandle < 0)
            throw Exception(fmt::format("Cannot create the journal file \"{}\". {}", FFileName.string(),
                                        std::strerror(errno)));
        if (!WriteAll(FHandle, reinterpret_cast<const unsigned char*>(Magic), sizeof Magic, 0)) {
            const int error = errno;
            CloseFile();
            std::error_code ec;
            std::filesystem::remove(FFileName, ec);
            throw Exception(fmt::format("Cannot write the journal file \"{}\". {}", FFileName.string(),
                                        std::strerror(error)));
        }
        FEnd = sizeof Magic;
    }
    // One write call for the whole record: a record is only ever torn at the end of the file.
    std::vector<unsigned char> record;
    record.reserve(RecordHead + Payload.size());
    PutLE32(record, std::uint32_t(Payload.size()));
    PutLE32(record, Crc(Payload.data(), Payload.size()));
    record.insert(record.end(), Payload.begin(), Payload.end());
    if (!WriteAll(FHandle, record.data(), record.size(), FEnd)) {
        const int error = errno;
        // A part written would hide every later record from undo: it is cut off again, and when even that
        // fails no further change is allowed.
        if (::ftruncate(FHandle, off_t(FEnd)) != 0) FBroken = true;
        throw Exception(fmt::format("Cannot write the journal file \"{}\". {}", FFileName.string(),
                                    std::strerror(error)));
    }
    FEnd += std::int64_t(record.size());
}

void TDBFJournal::Commit()
{
    if (!FActive) return;
    const bool written = FHandle >= 0;
    CloseFile();
    FActive = false;
    Reset();
    if (written) {
        std::error_code ec;
        std::filesystem::remove(FFileName, ec);
        if (!ec) return;
        // A journal left whole would make the next opener undo committed changes; emptied, it undoes nothing.
        const int handle = ::open(FFileName.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (handle >= 0) {
            ::close(handle);
            return;
        }
        throw Exception(fmt::format("Cannot remove the journal file \"{}\": {}", FFileName.string(), ec.message()));
    }
}

void TDBFJournal::Rollback()
{
    if (!FActive) return;
    if (FHandle >= 0) {
        try {
            Undo(FFileName, FOpener);
        } catch (const std::exception& e) {
            throw Exception(fmt::format("The changes could not be undone; the journal \"{}\" is kept for another "
                                        "attempt. {}",
                                        FFileName.string(), e.what()));
        }
    }
    CloseFile();
    FActive = false;
    Reset();
}

void TDBFJournal::Abandon()
{
    if (!FActive) return;
    CloseFile();
    FActive = false;
    Reset();
}

TJournalContents TDBFJournal::Read(const std::filesystem::path& JournalFile)
{
    TJournalContents contents;
    // Only a regular file is a journal: a FIFO would hang the open, a link could lead anywhere.
    const rtl::TRegularFileOpen opened = rtl::OpenRegularFile(JournalFile, O_RDONLY | O_NOFOLLOW);
    const int handle = opened.Handle;
    if (handle < 0)
        throw Exception(fmt::format("Cannot open the journal file \"{}\". {}", JournalFile.string(), opened.Reason()));
    struct Closer {
        int Handle;
        ~Closer() { ::close(Handle); }
    } closer{handle};
    auto readAt = [&](std::int64_t offset, unsigned char* buffer, std::size_t count) -> std::size_t {
        std::size_t done = 0;
        while (done < count) {
            ssize_t n = ::pread(handle, buffer + done, count - done, off_t(offset + std::int64_t(done)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                throw Exception(fmt::format("Cannot read the journal file \"{}\". {}", JournalFile.string(),
                                            std::strerror(errno)));
            if (n == 0) break;
            done += std::size_t(n);
        }
        return done;
    };
    auto damaged = [&](const std::string& what) {
        return Exception(fmt::format("The journal file \"{}\" is damaged: {}", JournalFile.string(), what));
    };

    unsigned char magic[sizeof Magic];
    const std::size_t got = readAt(0, magic, sizeof magic);
    // A writer killed before its header was whole had changed nothing.
    if (got < sizeof magic) return contents;
    if (std::memcmp(magic, Magic, sizeof Magic) != 0) throw damaged("it is not a journal file");

    std::vector<unsigned char> payload;
    std::vector<std::uint32_t> numbers; // file number -> index into contents.Files
    std::int64_t at = sizeof Magic;
    for (;;) {
        unsigned char head[RecordHead];
        if (readAt(at, head, RecordHead) < RecordHead) break;
        const std::uint32_t length = GetLE32(head);
        // A length no writer writes, a record cut short or a wrong checksum: the writer was killed while
        // writing this record, so the change it covers never happened and nothing after it exists.
        if (length < 1 || length > MaxPayload) break;
        payload.resize(length);
        if (readAt(at + std::int64_t(RecordHead), payload.data(), length) < length) break;
        if (Crc(payload.data(), length) != GetLE32(head + 4)) break;
        at += std::int64_t(RecordHead + length);

        if (payload[0] == KindFile) {
            if (length < FileHead || length - FileHead > MaxName) throw damaged("a file record of a wrong size");
            const std::uint32_t number = GetLE32(&payload[1]);
            const std::int64_t size = GetLE64(&payload[5]);
            std::string name(payload.begin() + FileHead, payload.end());
            if (number != numbers.size() || size < 0 || !IsPlainName(name))
                throw damaged(fmt::format("a wrong file record at offset {}", at - std::int64_t(RecordHead + length)));
            numbers.push_back(std::uint32_t(contents.Files.size()));
            contents.Files.push_back({std::move(name), size});
        } else if (payload[0] == KindImage) {
            if (length <= ImageHead) throw damaged("an empty image record");
            const std::uint32_t number = GetLE32(&payload[1]);
            const std::int64_t offset = GetLE64(&payload[5]);
            if (number >= numbers.size()) throw damaged("an image of an unknown file");
            const auto& file = contents.Files[numbers[number]];
            if (offset < 0 || offset + std::int64_t(length - ImageHead) > file.OriginalSize)
                throw damaged(fmt::format("an image outside the file \"{}\"", file.Name));
            contents.Images.push_back(
                {numbers[number], offset, std::vector<unsigned char>(payload.begin() + ImageHead, payload.end())});
        } else
            throw damaged(fmt::format("a record of unknown kind {}", payload[0]));
    }
    return contents;
}

void TDBFJournal::Undo(const std::filesystem::path& JournalFile, const TJournalOpener& Opener)
{
    std::error_code ec;
    if (!EntryExists(JournalFile)) return;
    const TJournalContents contents = Read(JournalFile);
    const auto open = Opener ? Opener : TJournalOpener(OpenForUndo);
    const std::filesystem::path folder = JournalFile.parent_path();
    // The images of one file never overlap, so their order does not matter; the cut comes last because
    // an image may lie beyond a size the session cut the file to.
    for (std::size_t f = 0; f < contents.Files.size(); ++f) {
        const auto& file = contents.Files[f];
        const auto path = folder / file.Name;
        auto stream = open(path);
        for (const auto& image : contents.Images) {
            if (image.File != f) continue;
            const std::size_t n = stream->WriteAt(image.Offset, image.Bytes.data(), image.Bytes.size());
            if (n != image.Bytes.size())
                throw Exception(fmt::format("Cannot write \"{}\" back: written {} bytes instead of {}", path.string(),
                                            n, image.Bytes.size()));
        }
        if (stream->Size() != file.OriginalSize) stream->SetSize(file.OriginalSize);
    }
    std::filesystem::remove(JournalFile, ec);
    if (ec)
        throw Exception(fmt::format("Cannot remove the journal file \"{}\": {}", JournalFile.string(), ec.message()));
}

// ---------------------------------------------------------------------------------------------
// TDBFWriterLock

bool TDBFWriterLock::TryLock()
{
    if (FHandle >= 0) return true;
    // Opened like the table itself: only a regular file of the folder.
    const rtl::TRegularFileOpen opened = rtl::OpenRegularFile(ConfinedFile(FTableFile), O_RDWR | O_NOFOLLOW);
    const int handle = opened.Handle;
    if (handle < 0)
        throw Exception(fmt::format("Cannot open file \"{}\" for writing. {}", FTableFile.string(), opened.Reason()));
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = WriterLockByte;
    lock.l_len = 1;
    int result;
    while ((result = fcntl(handle, F_OFD_SETLK, &lock)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
        const int error = errno;
        ::close(handle);
        if (error == EAGAIN || error == EACCES) return false;
        throw Exception(fmt::format("Cannot lock file \"{}\". {}", FTableFile.string(), std::strerror(error)));
    }
    FHandle = handle;
    return true;
}

void TDBFWriterLock::Lock(std::chrono::milliseconds Wait)
{
    // Polled rather than waited for in the kernel, so that the wait is bounded; writers hold the lock for
    // one statement or one transaction.
    const auto deadline = std::chrono::steady_clock::now() + Wait;
    auto pause = std::chrono::milliseconds(1);
    while (!TryLock()) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw Exception(fmt::format("Another process is writing the table \"{}\"; gave up waiting after {} ms",
                                        FTableFile.string(), Wait.count()));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

void TDBFWriterLock::Unlock()
{
    // Closing the only descriptor of the opening releases its lock.
    if (FHandle >= 0) ::close(FHandle);
    FHandle = -1;
}

// ---------------------------------------------------------------------------------------------
// TDBFWriteSession

TDBFWriteSession::TDBFWriteSession(const std::filesystem::path& TableFile, TJournalOpener Opener)
    : FOpener(std::move(Opener)), FLock(TableFile), FJournal(TDBFJournal::FileFor(TableFile), FOpener)
{
}

TDBFWriteSession::~TDBFWriteSession()
{
    if (!FJournal.Active()) return;
    try {
        FJournal.Rollback();
    } catch (...) {
        // The journal file stays; the next opener undoes it once the lock is released below.
    }
}

bool TDBFWriteSession::Begin(std::chrono::milliseconds Wait)
{
    FLock.Lock(Wait);
    try {
        bool recovered = false;
        if (EntryExists(FJournal.FileName())) {
            // Under the lock a journal file can only be a dead writer's.
            TDBFJournal::Undo(FJournal.FileName(), FOpener);
            recovered = true;
        }
        FJournal.Begin();
        return recovered;
    } catch (...) {
        FLock.Unlock();
        throw;
    }
}

void TDBFWriteSession::Commit()
{
    // The journal goes before the lock: no other writer may see it and take it for a dead writer's.
    try {
        FJournal.Commit();
    } catch (...) {
        FLock.Unlock();
        throw;
    }
    FLock.Unlock();
}

void TDBFWriteSession::Rollback()
{
    FJournal.Rollback();
    FLock.Unlock();
}

void TDBFWriteSession::Abandon()
{
    FJournal.Abandon();
    FLock.Unlock();
}

bool TDBFWriteSession::RecoverAbandoned(const std::filesystem::path& TableFile, const TJournalOpener& Opener)
{
    // A whole-table rewrite killed while putting its files in place is finished first.
    {
        std::filesystem::path real = TableFile;
        try {
            real = ConfinedFile(TableFile);
        } catch (const std::exception&) {
        }
        TFileReplacement::FinishAbandoned(real);
    }
    const auto journal = TDBFJournal::FileFor(TableFile);
    if (!EntryExists(journal)) return false;
    TDBFWriterLock lock(TableFile);
    try {
        // A live writer owns the journal: the table is read as it is.
        if (!lock.TryLock()) return false;
        // The writer may have finished between the look and the lock.
        if (!EntryExists(journal)) return false;
        TDBFJournal::Undo(journal, Opener);
    } catch (const std::exception& e) {
        throw Exception(fmt::format("The table \"{}\" has an unfinished change that could not be undone (journal "
                                    "\"{}\"). {}",
                                    TableFile.string(), journal.string(), e.what()));
    }
    return true;
}

} // namespace dbf
