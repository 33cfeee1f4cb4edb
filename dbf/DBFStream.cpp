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

} // namespace

TDBFFileStream::TDBFFileStream(const std::filesystem::path& path, bool readOnly, TShareMode share)
    : FReadOnly(readOnly), FName(path.string())
{
    FHandle = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (FHandle < 0)
        throw Exception(fmt::format("Cannot open file \"{}\". {}", FName, std::strerror(errno)));
    struct stat st;
    if (fstat(FHandle, &st) == 0 && !S_ISREG(st.st_mode)) {
        ::close(FHandle);
        FHandle = -1;
        throw Exception(fmt::format("Cannot open file \"{}\". Not a regular file", FName));
    }
    if (!Lock(FHandle, share)) {
        ::close(FHandle);
        FHandle = -1;
        throw Exception(fmt::format("Cannot open file \"{}\". The file is in use by another process", FName));
    }
}

std::unique_ptr<TDBFFileStream> TDBFFileStream::Create(const std::filesystem::path& path, TShareMode share)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Exception(fmt::format("Cannot create file \"{}\". {}", path.string(), std::strerror(errno)));
    std::unique_ptr<TDBFFileStream> stream(new TDBFFileStream(fd, false, path.string()));
    if (!Lock(fd, share))
        throw Exception(fmt::format("Cannot open file \"{}\". The file is in use by another process", path.string()));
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

std::filesystem::path ResolveNoCase(const std::filesystem::path& path)
{
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return path;
    auto found = rtl::FindFileNoCase(path.parent_path(), path.filename().string());
    return found ? *found : path;
}

} // namespace dbf
