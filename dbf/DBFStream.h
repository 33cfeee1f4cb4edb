// The byte streams under the table, memo and index objects: a file opened with a sharing mode, or bytes held
// in memory. Reads and writes are positioned (no shared file offset).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace dbf {

// How other openers may share a file: Windows sharing modes, kept on POSIX as advisory locks
// (deny-write takes a shared lock, exclusive an exclusive one, deny-none none), which every
// opener of this product honours; other programs are not stopped by them.
enum class TShareMode { DenyWrite, Exclusive, DenyNone };

class TDBFStream {
public:
    virtual ~TDBFStream() = default;
    // Reads up to count bytes at offset; returns the count read (short at the end of the data).
    virtual std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) = 0;
    // Writes count bytes at offset; returns the count written.
    virtual std::size_t WriteAt(std::int64_t offset, const void* buffer, std::size_t count) = 0;
    virtual std::int64_t Size() = 0;
    virtual void SetSize(std::int64_t size) = 0;
    virtual bool IsReadOnly() const = 0;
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
    std::size_t WriteAt(std::int64_t offset, const void* buffer, std::size_t count) override;
    std::int64_t Size() override;
    void SetSize(std::int64_t size) override;
    bool IsReadOnly() const override { return FReadOnly; }

private:
    TDBFFileStream(int fd, bool readOnly, std::string name) : FHandle(fd), FReadOnly(readOnly), FName(std::move(name)) {}
    int FHandle = -1;
    bool FReadOnly = true;
    std::string FName;
};

class TDBFMemoryStream : public TDBFStream {
public:
    TDBFMemoryStream() = default;
    explicit TDBFMemoryStream(std::vector<unsigned char> bytes) : FBytes(std::move(bytes)) {}
    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override;
    std::size_t WriteAt(std::int64_t offset, const void* buffer, std::size_t count) override;
    std::int64_t Size() override { return std::int64_t(FBytes.size()); }
    void SetSize(std::int64_t size) override { FBytes.resize(std::size_t(size)); }
    bool IsReadOnly() const override { return false; }
    const std::vector<unsigned char>& Bytes() const { return FBytes; }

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

// path itself when it exists, else the file of its folder whose name matches it ignoring ASCII letter case
// (table files and their companions come from Windows, where names ignore case), else path.
std::filesystem::path ResolveNoCase(const std::filesystem::path& path);

} // namespace dbf
