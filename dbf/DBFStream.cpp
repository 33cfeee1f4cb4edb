#include "dbf/DBFStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Files.h"

namespace fs = std::filesystem;

namespace dbf {

namespace {

// Takes the advisory lock that stands for a Windows sharing mode; false when another opener holds a
// conflicting one.
bool Lock(int fd, TShareMode share)
{
    if (share == TShareMode::DenyNone) return true;
    int op = (share == TShareMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    while (flock(fd, op) != 0) {
        if (errno == EINTR) continue;
        return errno != EWOULDBLOCK;
    }
    return true;
}

// Sets or clears an open-file-description lock on count bytes at offset, waiting for a conflicting one to
// go; false where the file system has no such locks.
bool SetRangeLock(int fd, short type, std::int64_t offset, std::int64_t count)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(offset);
    lock.l_len = off_t(count);
    while (fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &lock) != 0)
        if (errno != EINTR) return false;
    return true;
}

// Holds an open-file-description lock on count bytes at offset for its lifetime, waiting for conflicting
// holders (which hold theirs only while they read or write). Where the file system has no such locks the
// call goes on unlocked rather than fail.
class TRangeLock {
public:
    TRangeLock(int fd, bool on, short type, std::int64_t offset, std::size_t count)
        : FHandle(fd), FOffset(offset), FCount(std::int64_t(count)),
          FHeld(on && count > 0 && SetRangeLock(fd, type, offset, FCount))
    {
    }
    ~TRangeLock()
    {
        if (FHeld) SetRangeLock(FHandle, F_UNLCK, FOffset, FCount);
    }
    TRangeLock(const TRangeLock&) = delete;
    TRangeLock& operator=(const TRangeLock&) = delete;

private:
    int FHandle;
    std::int64_t FOffset, FCount;
    bool FHeld;
};

bool IsLink(const fs::path& path)
{
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

// Where the chain of symbolic links starting at path ends: absolute, its folders resolved; empty when the
// chain loops or cannot be read. The end need not exist.
fs::path EndOfLinks(const fs::path& path)
{
    std::error_code ec;
    fs::path end = fs::canonical(path, ec);
    if (!ec) return end;
    fs::path current = fs::absolute(path, ec);
    if (ec) return {};
    for (int hops = 0; hops < 40; ++hops) {
        if (!IsLink(current)) {
            end = fs::weakly_canonical(current, ec);
            return ec ? fs::path() : end;
        }
        const fs::path target = fs::read_symlink(current, ec);
        if (ec) return {};
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return {};
}

// The folder holding path, resolved like the end of a chain of links.
fs::path HoldingFolder(const fs::path& path)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return {};
    fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
    return ec ? fs::path() : folder;
}

// True when file lies in folder or below it (both resolved).
bool IsInside(const fs::path& file, const fs::path& folder)
{
    if (file.empty() || folder.empty()) return false;
    auto part = file.begin();
    for (const auto& name : folder) {
        if (part == file.end() || *part != name) return false;
        ++part;
    }
    return part != file.end();
}

} // namespace

TDBFFileStream::TDBFFileStream(const fs::path& path, bool readOnly, TShareMode share)
    : FReadOnly(readOnly), FName(path.string())
{
    // The end of a chain of links is checked once and then opened without following links: a link planted
    // after the check is refused, not followed.
    const fs::path file = ConfinedFile(path);
    const rtl::TRegularFileOpen opened = rtl::OpenRegularFile(file, (readOnly ? O_RDONLY : O_RDWR) | O_NOFOLLOW);
    if (opened.Handle < 0) throw Exception(fmt::format("Cannot open file \"{}\". {}", FName, opened.Reason()));
    FHandle = opened.Handle;
    if (!Lock(FHandle, share)) {
        ::close(FHandle);
        FHandle = -1;
        throw Exception(fmt::format("Cannot open file \"{}\". The file is in use by another process", FName));
    }
}

std::unique_ptr<TDBFFileStream> TDBFFileStream::Create(const fs::path& path, TShareMode share, TCreateMode mode)
{
    const std::string name = path.string();
    auto failure = [&name](const std::string& reason) {
        return Exception(fmt::format("Cannot create file \"{}\". {}", name, reason));
    };
    // A link under the new name is never followed: CREATE TABLE would otherwise write wherever it leads.
    int fd = -1;
    bool reused = false;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (mode == TCreateMode::Fresh) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw failure(std::strerror(errno));
        } else if (S_ISLNK(st.st_mode)) {
            throw failure("It is a symbolic link");
        } else {
            const rtl::TRegularFileOpen opened = rtl::OpenRegularFile(path, O_RDWR | O_NOFOLLOW);
            if (opened.Handle < 0) throw failure(opened.Reason());
            fd = opened.Handle;
            reused = true;
        }
    }
    if (fd < 0) {
        // O_EXCL: whatever appears under the name after the look-up makes this fail rather than be used.
        do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) throw failure(std::strerror(errno));
    }
    std::unique_ptr<TDBFFileStream> stream(new TDBFFileStream(fd, false, name));
    if (!Lock(fd, share))
        throw Exception(fmt::format("Cannot open file \"{}\". The file is in use by another process", name));
    // Emptied only once locked: a file another opener holds is left as it is.
    if (reused && ftruncate(fd, 0) != 0) throw failure(std::strerror(errno));
    return stream;
}

TDBFFileStream::~TDBFFileStream()
{
    if (FHandle >= 0) ::close(FHandle);
}

std::size_t TDBFFileStream::ReadAt(std::int64_t offset, void* buffer, std::size_t count)
{
    if (offset < 0) return 0;
    if (FWindowOn && count <= WindowBlock) [[unlikely]]
        return ReadThroughWindow(offset, buffer, count);
    return ReadFile(offset, buffer, count);
}

std::size_t TDBFFileStream::ReadFile(std::int64_t offset, void* buffer, std::size_t count)
{
    TRangeLock lock(FHandle, FRangeLocks && !WritersExcluded() && !InSpan(offset, count), F_RDLCK, offset, count);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(FHandle, static_cast<char*>(buffer) + done, count - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Exception(fmt::format("Read error in file \"{}\". {}", FName, std::strerror(errno)));
        }
        if (n == 0) break;
        done += std::size_t(n);
    }
    return Observer() ? Observer()->Overlay(offset, buffer, count, done) : done;
}

std::size_t TDBFFileStream::ReadThroughWindow(std::int64_t offset, void* buffer, std::size_t count)
{
    const std::int64_t end = FWindowStart + std::int64_t(FWindowSize);
    // A block shorter than a whole one ends where the file did.
    const bool held = FWindowSize > 0 && offset >= FWindowStart &&
                      (offset + std::int64_t(count) <= end || (FWindowSize < WindowBlock && offset <= end));
    if (!held) {
        FWindow.resize(WindowBlock);
        FWindowSize = 0;
        FWindowSize = ReadFile(offset, FWindow.data(), WindowBlock);
        FWindowStart = offset;
        // Cut below the bytes it holds while it was read, the block may hold the bytes the cut emptied.
        FWindowCut = FWindowCut || FileSize() < FWindowStart + std::int64_t(FWindowSize);
    }
    const std::size_t n = std::size_t(
        std::max<std::int64_t>(0, std::min(std::int64_t(count), FWindowStart + std::int64_t(FWindowSize) - offset)));
    std::memcpy(buffer, FWindow.data() + (offset - FWindowStart), n);
    return n;
}

void TDBFFileStream::BeginReadWindow()
{
    FWindowFileSize = Size();
    FWindowSize = 0;
    FWindowCut = false;
    FWindowOn = true;
}

bool TDBFFileStream::EndReadWindow()
{
    if (!FWindowOn) return true;
    FWindowOn = false;
    FWindowSize = 0;
    // Bytes read before a cut are the file's as they were: only a cut during a read leaves others.
    return !FWindowCut;
}

std::int64_t TDBFFileStream::FileSize() const
{
    struct stat st;
    if (fstat(FHandle, &st) != 0) return 0;
    return std::max(std::int64_t(st.st_size), Observer() ? Observer()->KeptEnd() : 0);
}

bool TDBFFileStream::IsFileAt(const fs::path& path) const
{
    struct stat open, named;
    if (::fstat(FHandle, &open) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

std::size_t TDBFFileStream::DoWriteAt(std::int64_t offset, const void* buffer, std::size_t count)
{
    return WriteBytes(offset, buffer, count, FRangeLocks);
}

std::size_t TDBFFileStream::DoWriteUnpublishedAt(std::int64_t offset, const void* buffer, std::size_t count)
{
    return WriteBytes(offset, buffer, count, false);
}

void TDBFFileStream::HoldSpan(std::int64_t offset, std::size_t count, bool Exclusive)
{
    ReleaseSpan();
    if (!FRangeLocks || FReadOnly || offset < 0 || count == 0) return;
    if (!SetRangeLock(FHandle, Exclusive ? F_WRLCK : F_RDLCK, offset, std::int64_t(count))) return;
    FSpanBegin = offset;
    FSpanEnd = offset + std::int64_t(count);
    FSpanExclusive = Exclusive;
}

void TDBFFileStream::ReleaseSpan()
{
    if (FSpanBegin == FSpanEnd) return;
    SetRangeLock(FHandle, F_UNLCK, FSpanBegin, FSpanEnd - FSpanBegin);
    FSpanBegin = FSpanEnd = 0;
}

std::size_t TDBFFileStream::WriteBytes(std::int64_t offset, const void* buffer, std::size_t count, bool locked)
{
    if (offset < 0 || FReadOnly) return 0;
    FWindowSize = 0;
    if (FSpanExclusive && InSpan(offset, count)) locked = false;
    TRangeLock lock(FHandle, locked, F_WRLCK, offset, count);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(FHandle, static_cast<const char*>(buffer) + done, count - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        done += std::size_t(n);
    }
    return done;
}

std::int64_t TDBFFileStream::Size() { return FWindowOn ? FWindowFileSize : FileSize(); }

void TDBFFileStream::DoSetSize(std::int64_t size)
{
    FWindowSize = 0;
    if (FReadOnly || ftruncate(FHandle, off_t(size)) != 0)
        throw Exception(fmt::format("Cannot change the size of file \"{}\"", FName));
}

std::size_t TDBFMemoryStream::ReadAt(std::int64_t offset, void* buffer, std::size_t count)
{
    if (offset < 0 || std::uint64_t(offset) >= FBytes.size()) return 0;
    std::size_t n = std::min<std::size_t>(count, FBytes.size() - std::size_t(offset));
    std::memcpy(buffer, FBytes.data() + offset, n);
    return n;
}

std::size_t TDBFMemoryStream::DoWriteAt(std::int64_t offset, const void* buffer, std::size_t count)
{
    if (offset < 0) return 0;
    std::size_t end = std::size_t(offset) + count;
    if (end > FBytes.size()) FBytes.resize(end);
    std::memcpy(FBytes.data() + offset, buffer, count);
    return count;
}

fs::path ConfinedFile(const fs::path& path)
{
    if (!IsLink(path)) return path;
    const fs::path end = EndOfLinks(path);
    if (!end.empty() && !IsInside(end, HoldingFolder(path)))
        throw Exception(fmt::format("Cannot open file \"{}\". It is a link to a file outside its folder",
                                    path.string()));
    std::error_code ec;
    if (end.empty() || !fs::exists(fs::symlink_status(end, ec)))
        throw Exception(fmt::format("Cannot open file \"{}\". It is a link to a missing file", path.string()));
    return end;
}

bool LinksOutsideFolder(const fs::path& path)
{
    if (!IsLink(path)) return false;
    const fs::path end = EndOfLinks(path);
    return !end.empty() && !IsInside(end, HoldingFolder(path));
}

bool EntryExists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

std::filesystem::path ResolveNoCase(const std::filesystem::path& path)
{
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return path;
    auto found = rtl::FindFileNoCase(path.parent_path(), path.filename().string());
    return found ? *found : path;
}


namespace {

// Flushes a file (or a folder) to the disk; raises naming it when that fails.
void SyncPath(const fs::path& path, bool folder)
{
    const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw Exception(fmt::format("Cannot flush file \"{}\": {}", path.string(), std::strerror(errno)));
    int rc;
    while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {}
    const int error = errno;
    ::close(fd);
    if (rc != 0) throw Exception(fmt::format("Cannot flush file \"{}\": {}", path.string(), std::strerror(error)));
}

fs::path FolderOf(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// Whether two names of one folder are the same name.
bool SameName(const fs::path& a, const fs::path& b) { return a.filename() == b.filename(); }

} // namespace

TFileReplacement::TFileReplacement(fs::path TableFile) : FTableFile(std::move(TableFile)) {}

TFileReplacement::~TFileReplacement()
{
    if (FDone) return;
    std::error_code ec;
    for (const auto& e : FEntries)
        if (!e.Work.empty()) fs::remove(e.Work, ec);
    if (!FEntries.empty()) fs::remove(PlanFor(FTableFile), ec);
    fs::remove(WorkName(PlanFor(FTableFile)), ec);
}

fs::path TFileReplacement::WorkName(const fs::path& Target)
{
    fs::path work = Target;
    work += "~new";
    return work;
}

fs::path TFileReplacement::PlanFor(const fs::path& TableFile)
{
    fs::path plan = TableFile;
    plan += "-replace";
    return plan;
}

void TFileReplacement::Discard(const fs::path& Target)
{
    for (auto it = FEntries.begin(); it != FEntries.end(); ++it)
        if (SameName(it->Target, Target)) {
            std::error_code ec;
            if (!it->Work.empty()) fs::remove(it->Work, ec);
            FEntries.erase(it);
            return;
        }
}

fs::path TFileReplacement::Add(const fs::path& Target)
{
    Discard(Target);
    const fs::path work = FolderOf(FTableFile) / WorkName(Target.filename());
    FEntries.push_back({work, FolderOf(FTableFile) / Target.filename()});
    // Listed before it exists: a process killed from here on leaves a plan that names it.
    WritePlan(false);
    TDBFFileStream::Create(work, TShareMode::Exclusive, TCreateMode::Fresh);
    return work;
}

fs::path TFileReplacement::Write(const fs::path& Target, std::span<const unsigned char> Bytes)
{
    const fs::path work = Add(Target);
    auto stream = std::make_unique<TDBFFileStream>(work, false, TShareMode::Exclusive);
    const std::size_t written = stream->WriteAt(0, Bytes.data(), Bytes.size());
    if (written != Bytes.size()) throw Exception(fmt::format("Written {} bytes instead of {}", written, Bytes.size()));
    return work;
}

fs::path TFileReplacement::Copy(const fs::path& Target)
{
    TDBFFileStream source(Target, true, TShareMode::DenyNone);
    const fs::path work = Add(Target);
    TDBFFileStream copy(work, false, TShareMode::Exclusive);
    std::vector<unsigned char> buffer(1 << 16);
    const std::int64_t size = source.Size();
    for (std::int64_t at = 0; at < size;) {
        const std::size_t n = source.ReadAt(at, buffer.data(), buffer.size());
        if (n == 0) throw Exception(fmt::format("error: read {}", at));
        const std::size_t written = copy.WriteAt(at, buffer.data(), n);
        if (written != n) throw Exception(fmt::format("Written {} bytes instead of {}", written, n));
        at += std::int64_t(n);
    }
    return work;
}

void TFileReplacement::Remove(const fs::path& Target)
{
    Discard(Target);
    FEntries.push_back({{}, FolderOf(FTableFile) / Target.filename()});
}

void TFileReplacement::WritePlan(bool Whole) const
{
    // Companions first, the table last, then the files that go.
    std::vector<const TEntry*> order;
    for (const auto& e : FEntries)
        if (!e.Work.empty() && !SameName(e.Target, FTableFile)) order.push_back(&e);
    for (const auto& e : FEntries)
        if (!e.Work.empty() && SameName(e.Target, FTableFile)) order.push_back(&e);
    for (const auto& e : FEntries)
        if (e.Work.empty()) order.push_back(&e);
    std::string text;
    for (const TEntry* e : order)
        text += e->Work.empty()
                    ? fmt::format("D\t{}\n", e->Target.filename().string())
                    : fmt::format("R\t{}\t{}\n", e->Work.filename().string(), e->Target.filename().string());
    if (Whole) text += "END\n";
    // Written under a work name and renamed over the plan: a process killed meanwhile leaves the plan as it
    // was, every work file made so far listed in it.
    const fs::path plan = FolderOf(FTableFile) / PlanFor(FTableFile).filename();
    const fs::path work = WorkName(plan);
    {
        auto stream = TDBFFileStream::Create(work, TShareMode::Exclusive, TCreateMode::Fresh);
        const std::size_t written = stream->WriteAt(0, text.data(), text.size());
        if (written != text.size()) {
            stream.reset();
            std::error_code ec;
            fs::remove(work, ec);
            throw Exception(fmt::format("Written {} bytes instead of {}", written, text.size()));
        }
    }
    // The plan, its first one included, is on the disk before the work file it lists is made: a power cut
    // never leaves a work file that no plan names.
    SyncPath(work, false);
    std::error_code ec;
    fs::rename(work, plan, ec);
    if (ec) {
        fs::remove(work, ec);
        throw Exception(fmt::format("Cannot rename file, error \"{}\"", ec.message()));
    }
    SyncPath(FolderOf(FTableFile), true);
}

void TFileReplacement::Commit()
{
    for (const auto& e : FEntries)
        if (!e.Work.empty()) SyncPath(e.Work, false);
    // The old files stay until the plan is whole on the disk; on a failure here the destructor removes the work
    // files and the plan.
    WritePlan(true);
    // From here the plan finishes the change, in this process or the next writer: a failure is no failure of
    // the change, which a caller must not make again.
    FDone = true;
    try {
        FinishAbandoned(FTableFile);
    } catch (const std::exception& e) {
        throw Exception(fmt::format("The change is committed, but may not be in place or on the disk yet (the next "
                                    "statement that writes the table finishes it). {}",
                                    e.what()));
    }
}

namespace {

// A rewrite writes a few short lines; a larger plan is no plan of ours.
constexpr std::size_t MaxPlanSize = 64 * 1024;
constexpr std::size_t MaxPlanSteps = 16;

struct TPlanStep {
    std::string Work, Target; // Work empty: Target is removed
};

struct TPlan {
    std::vector<TPlanStep> Steps;
    bool Whole = false; // the end mark was written: the old files may have been replaced already
};

// Reads and checks a table's plan. Raises, naming the plan, for one that is too large or names anything but
// the table's own files and their work names (the table itself is never removed).
TPlan ReadPlan(const fs::path& TableFile, const fs::path& Plan)
{
    auto damaged = [&Plan](const std::string& what) {
        return Exception(fmt::format("The replace plan \"{}\" is damaged: {}", Plan.string(), what));
    };
    std::string text;
    {
        TDBFFileStream stream(Plan, true, TShareMode::DenyNone);
        const std::int64_t size = stream.Size();
        if (size > std::int64_t(MaxPlanSize)) throw damaged(fmt::format("it is {} bytes long", size));
        text.resize(std::size_t(size));
        text.resize(stream.ReadAt(0, text.data(), text.size()));
    }
    TPlan plan;
    const std::string table = TableFile.filename().string();
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        // A line without its end was being written when the writer died.
        if (end == std::string::npos) break;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line == "END") {
            if (at != text.size()) throw damaged("text behind its end");
            plan.Whole = true;
            break;
        }
        TPlanStep step;
        const auto tab = line.find('\t');
        if (tab == 1 && line[0] == 'R') {
            const auto tab2 = line.find('\t', tab + 1);
            if (tab2 == std::string::npos) throw damaged("a rename without its target");
            step.Work = line.substr(tab + 1, tab2 - tab - 1);
            step.Target = line.substr(tab2 + 1);
            if (!IsOwnFile(TableFile, step.Target) || step.Work != TFileReplacement::WorkName(step.Target).string())
                throw damaged(fmt::format("it renames \"{}\" to \"{}\", which is not a work file of the table \"{}\"",
                                          step.Work, step.Target, table));
        } else if (tab == 1 && line[0] == 'D') {
            step.Target = line.substr(tab + 1);
            if (!IsOwnFile(TableFile, step.Target) || step.Target == table)
                throw damaged(fmt::format("it removes \"{}\", which is not a companion file of the table \"{}\"",
                                          step.Target, table));
        } else
            throw damaged("a line of unknown kind");
        if (plan.Steps.size() == MaxPlanSteps) throw damaged("too many steps");
        plan.Steps.push_back(std::move(step));
    }
    return plan;
}

} // namespace

bool TFileReplacement::IsPlanWhole(const fs::path& TableFile)
{
    const fs::path plan = PlanFor(TableFile);
    if (!EntryExists(plan)) return false;
    try {
        return ReadPlan(TableFile, plan).Whole;
    } catch (const std::exception&) {
        // A plan that cannot be read stops the next writer; readers are told of it as of a whole one.
        return EntryExists(plan);
    }
}

bool TFileReplacement::FinishAbandoned(const fs::path& TableFile)
{
    const fs::path plan = PlanFor(TableFile);
    // A plan being rewritten when its writer died: the plan under its own name is the one that counts.
    std::error_code ignored;
    if (EntryExists(WorkName(plan))) fs::remove(WorkName(plan), ignored);
    if (!EntryExists(plan)) return false;
    const fs::path folder = FolderOf(TableFile);
    const TPlan read = ReadPlan(TableFile, plan);
    std::error_code ec;
    if (!read.Whole) {
        // The writer died before its plan was whole: no old file was touched yet.
        for (const auto& s : read.Steps)
            if (!s.Work.empty()) fs::remove(folder / s.Work, ec);
        fs::remove(plan, ec);
        return true;
    }
    for (const auto& s : read.Steps) {
        if (s.Work.empty()) {
            fs::remove(folder / s.Target, ec);
            if (ec) throw Exception(fmt::format("Cannot delete file, error \"{}\"", ec.message()));
            continue;
        }
        // A work file already renamed by an earlier attempt is gone.
        if (!EntryExists(folder / s.Work)) continue;
        fs::rename(folder / s.Work, folder / s.Target, ec);
        if (ec) throw Exception(fmt::format("Cannot rename file, error \"{}\"", ec.message()));
    }
    SyncPath(folder, true);
    fs::remove(plan, ec);
    if (ec) throw Exception(fmt::format("Cannot delete file, error \"{}\"", ec.message()));
    SyncPath(folder, true);
    return true;
}

bool IsOwnFile(const fs::path& TableFile, const std::string& Name)
{
    const std::string table = TableFile.filename().string();
    if (Name.empty() || Name == "." || Name == ".." || Name.find('/') != std::string::npos ||
        Name.find('\0') != std::string::npos)
        return false;
    if (Name == table) return true;
    auto lower = [](std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return text;
    };
    fs::path stem = TableFile.filename();
    stem.replace_extension();
    const std::string name = lower(Name);
    for (const char* ext : {".dbt", ".fpt", ".smt", ".mdx", ".cdx"})
        if (name == lower(stem.string() + ext)) return true;
    return false;
}
} // namespace dbf
