#include "dbf/DBFStream.h"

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

// Holds an open-file-description lock on count bytes at offset for its lifetime, waiting for conflicting
// holders (which hold theirs only while they read or write). Where the file system has no such locks the
// call goes on unlocked rather than fail.
class TRangeLock {
public:
    TRangeLock(int fd, bool on, short type, std::int64_t offset, std::size_t count) : FHandle(fd)
    {
        if (!on || count == 0) return;
        FLock.l_type = type;
        FLock.l_whence = SEEK_SET;
        FLock.l_start = off_t(offset);
        FLock.l_len = off_t(count);
        while (fcntl(fd, F_OFD_SETLKW, &FLock) != 0)
            if (errno != EINTR) return;
        FHeld = true;
    }
    ~TRangeLock()
    {
        if (!FHeld) return;
        FLock.l_type = F_UNLCK;
        fcntl(FHandle, F_OFD_SETLK, &FLock);
    }
    TRangeLock(const TRangeLock&) = delete;
    TRangeLock& operator=(const TRangeLock&) = delete;

private:
    int FHandle;
    struct flock FLock {};
    bool FHeld = false;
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
        do
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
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
    TRangeLock lock(FHandle, FRangeLocks, F_RDLCK, offset, count);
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
    return done;
}

std::size_t TDBFFileStream::DoWriteAt(std::int64_t offset, const void* buffer, std::size_t count)
{
    if (offset < 0 || FReadOnly) return 0;
    TRangeLock lock(FHandle, FRangeLocks, F_WRLCK, offset, count);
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

std::int64_t TDBFFileStream::Size()
{
    struct stat st;
    if (fstat(FHandle, &st) != 0) return 0;
    return std::int64_t(st.st_size);
}

void TDBFFileStream::DoSetSize(std::int64_t size)
{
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
        throw Exception(fmt::format("Cannot open file \"{}\". It is a link to a file outside its folder", path.string()));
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

} // namespace dbf
