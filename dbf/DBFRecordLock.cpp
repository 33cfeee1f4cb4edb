/*
 * Holds a shared read lock on a byte range of a table file through a descriptor of its own, and
 * reads bytes through that descriptor. Hold drops any earlier range, opens the file on first use
 * and then waits for the new range. Release undoes only a range actually held. The locks belong to
 * this opening rather than the process.
 */
#include "dbf/DBFRecordLock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Files.h"

namespace dbf {

namespace {

// Retries only calls interrupted by a signal; any other failure returns false.
bool SetLock(int Handle, short Type, std::int64_t Offset, std::size_t Count, bool Wait)
{
    struct flock lock {};
    lock.l_type = Type;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(Offset);
    lock.l_len = off_t(Count);
    while (fcntl(Handle, Wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0)
        if (errno != EINTR) return false;
    return true;
}

} // namespace

TRecordLock::~TRecordLock()
{
    // Closing the only descriptor of the opening releases its lock.
    if (FHandle >= 0) ::close(FHandle);
}

void TRecordLock::Hold(std::int64_t Offset, std::size_t Count)
{
    Release();
    if (FHandle < 0) {
        const rtl::TRegularFileOpen opened = rtl::OpenRegularFile(FTableFile, O_RDONLY | O_NOFOLLOW);
        if (opened.Handle < 0)
            throw Exception(fmt::format("Cannot open file \"{}\". {}", FTableFile.string(), opened.Reason()));
        FHandle = opened.Handle;
    }
    // A zero count would lock to end of file, so it is skipped. A refused range leaves FHeld
    // false, which makes Release a no-op.
    if (Count == 0 || !SetLock(FHandle, F_RDLCK, Offset, Count, true)) return;
    FHeld = true;
    FOffset = Offset;
    FCount = Count;
}

void TRecordLock::Release()
{
    if (!FHeld) return;
    // Cleared first, so a failed unlock is never retried.
    FHeld = false;
    SetLock(FHandle, F_UNLCK, FOffset, FCount, false);
}

std::size_t TRecordLock::ReadAt(std::int64_t Offset, void* Buffer, std::size_t Count)
{
    std::size_t done = 0;
    while (FHandle >= 0 && done < Count) {
        const ssize_t n = ::pread(FHandle, static_cast<char*>(Buffer) + done, Count - done,
                                  off_t(Offset) + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw Exception(fmt::format("Read error in file \"{}\". {}", FTableFile.string(), std::strerror(errno)));
        // At end of file a short count is returned; before any Hold, nothing is read.
        if (n == 0) break;
        done += std::size_t(n);
    }
    return done;
}

} // namespace dbf
