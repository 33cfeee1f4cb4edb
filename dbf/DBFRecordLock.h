// The shared lock a reader holds on one record of a table file while it reads what the record points at.
//
// Writers of other processes write a record under an exclusive lock of its bytes (TDBFFileStream's range
// locks), a rollback putting a record back among them: while a reader holds its lock, the record cannot be
// written, only cut off by a rollback that shortens the file. The lock goes through a descriptor of its own,
// so that the table stream's own locks of the same bytes, on another descriptor, neither conflict with it nor
// release it. The locks are advisory: other programs do not take them. One thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>

namespace dbf {

class TRecordLock {
public:
    // TableFile: the table file itself (not a link to it); opened on the first Hold.
    explicit TRecordLock(std::filesystem::path TableFile) : FTableFile(std::move(TableFile)) {}
    ~TRecordLock();
    TRecordLock(const TRecordLock&) = delete;
    TRecordLock& operator=(const TRecordLock&) = delete;

    // Takes a shared lock on Count bytes at Offset, waiting while a writer writes them; one lock at a time (a
    // lock still held is released first). Where the file system has no such locks it goes on unlocked, as the
    // streams do. Raises an Exception naming the file when it cannot be opened.
    void Hold(std::int64_t Offset, std::size_t Count);
    // Releases the lock held, if any.
    void Release();
    bool Held() const { return FHeld; }
    // Reads up to Count bytes at Offset through the lock's own descriptor, taking no lock for the call: bytes
    // under the lock held cannot be written meanwhile. Returns the count read (short at the end of the file);
    // raises naming the file on a read error.
    std::size_t ReadAt(std::int64_t Offset, void* Buffer, std::size_t Count);

private:
    std::filesystem::path FTableFile;
    int FHandle = -1;
    bool FHeld = false;
    std::int64_t FOffset = 0;
    std::size_t FCount = 0;
};

} // namespace dbf
