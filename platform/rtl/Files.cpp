/*
 * Implements the run time's path and file helpers: text splitting of paths at separators,
 * existence, creation and deletion checks over std::filesystem with error codes turned into
 * results, and reading files whose path comes from outside. Every text splitter starts from
 * NameStart. On POSIX, ReadRegularFile goes through OpenRegularFile, which checks the entry's kind
 * by stat before opening and by fstat after. On Windows, ReadRegularFile checks the status and
 * reads with an ifstream.
 */
#include "platform/rtl/Files.h"

#include "platform/rtl/SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fstream>
#include <iterator>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace rtl {

namespace {

// On Windows the drive colon counts as a delimiter, so "C:a.txt" splits into "C:" and "a.txt";
// IsPathSeparator leaves it out.
bool IsDelimiter(char c)
{
#ifdef _WIN32
    return c == '\\' || c == '/' || c == ':';
#else
    return c == '/';
#endif
}

bool IsPathSeparator(char c)
{
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

// Position just past the last separator (or drive colon); 0 when there is none.
size_t NameStart(std::string_view path)
{
    // Scans back from the end: "/a/b.txt" stops at 3, giving the name "b.txt"; "name" gives 0.
    size_t i = path.size();
    while (i > 0 && !IsDelimiter(path[i - 1])) --i;
    return i;
}

} // namespace

fs::path ToPath(std::string_view utf8)
{
    // The bytes are reinterpreted as char8_t so that fs::path decodes them as UTF-8 rather than in
    // the narrow locale encoding.
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string PathToString(const fs::path& path)
{
    const std::u8string s = path.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

fs::path ExecutableFile()
{
#ifdef _WIN32
    // A result of 0, or one that fills the whole buffer (the name was cut off), counts as failure
    // and gives an empty path.
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size()) return {};
    buffer.resize(n);
    return fs::path(buffer);
#else
    std::error_code ec;
    // On a system without /proc the link cannot be read, and the result is an empty path.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
#endif
}

fs::path ExecutableFolder() { return ExecutableFile().parent_path(); }

bool FileExists(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // Anything that exists and is not a folder counts, FIFOs, devices and sockets included; a
    // failed status counts as absent.
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool DirectoryExists(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool ForceDirectories(const fs::path& path)
{
    // The result comes from checking again, so a folder that already existed gives true, and the
    // error code of create_directories is not consulted.
    if (path.empty()) return false;
    std::error_code ec;
    fs::create_directories(path, ec);
    return DirectoryExists(path);
}

bool DeleteFile(const fs::path& path)
{
    std::error_code ec;
    // symlink_status looks at a link itself, so a link (even dangling or pointing to a folder) is
    // removed as the link and its target is kept.
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
    // remove returns false when nothing was removed, e.g. the entry vanished after the status
    // check.
    return fs::remove(path, ec) && !ec;
}

std::string ExtractFileName(std::string_view path) { return std::string(path.substr(NameStart(path))); }

std::string ExtractFileDir(std::string_view path)
{
    // Examples: "/a" gives i 1 and "/"; "/a/b" gives i 3, trimmed to 2, so "/a"; on Windows "C:\x"
    // keeps i 3 because a colon precedes the separator, giving "C:\".
    size_t i = NameStart(path);
    // Drop the separator before the name unless it is the root's (or follows a drive colon).
    if (i > 1 && IsPathSeparator(path[i - 1]) && !IsDelimiter(path[i - 2])) --i;
    return std::string(path.substr(0, i));
}

std::string ExtractFileExt(std::string_view path)
{
    const size_t start = NameStart(path);
    // A dot before NameStart belongs to a folder: for "dir.v2/file", dot 3 is below start 7, so
    // there is no extension.
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || dot < start) return {};
    return std::string(path.substr(dot));
}

std::string ChangeFileExt(std::string_view path, std::string_view ext)
{
    const size_t start = NameStart(path);
    size_t dot = path.rfind('.');
    // With no extension the new one is appended: "a/b" with ".txt" gives "a/b.txt"; "a/b.tar.gz"
    // loses only ".gz".
    if (dot == std::string_view::npos || dot < start) dot = path.size();
    return std::string(path.substr(0, dot)) + std::string(ext);
}

#ifndef _WIN32
namespace {

// Symbolic links never reach here because stat and fstat both follow them.
const char* KindOf(mode_t mode)
{
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

} // namespace

std::string TRegularFileOpen::Reason() const
{
    // Kind is set only when the refusal was for the entry's kind, when Error stays 0.
    if (Kind) return std::string("Not a regular file (") + Kind + ")";
    return std::strerror(Error);
}

TRegularFileOpen OpenRegularFile(const fs::path& path, int flags)
{
    TRegularFileOpen result;
    struct stat st {};
    // stat follows links, so a link to a regular file passes and a dangling one fails with ENOENT.
    if (::stat(path.c_str(), &st) != 0) {
        result.Error = errno;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.Kind = KindOf(st.st_mode);
        return result;
    }
    int fd;
    // Retried while a signal interrupts the call; O_NONBLOCK keeps a FIFO swapped in after the
    // stat from making the open wait.
    do fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        result.Error = errno;
        return result;
    }
    int mode = -1;
    // fstat checks the file actually opened, not the name, catching an entry replaced between stat
    // and open.
    if (::fstat(fd, &st) != 0)
        result.Error = errno;
    else if (!S_ISREG(st.st_mode))
        result.Kind = KindOf(st.st_mode);
    else if ((mode = ::fcntl(fd, F_GETFL)) < 0 || ::fcntl(fd, F_SETFL, mode & ~O_NONBLOCK) != 0)
        result.Error = errno;
    else {
        result.Handle = fd;
        return result;
    }
    ::close(fd);
    // Every failure after a successful open reaches this point with the descriptor closed and
    // Handle still -1.
    return result;
}

TReadFileResult ReadRegularFile(const fs::path& path, std::string& text, std::string& error, size_t maxSize)
{
    text.clear();
    error.clear();
    const TRegularFileOpen file = OpenRegularFile(path, O_RDONLY);
    if (file.Handle < 0) {
        // ENOTDIR (a component of the path is a file) is treated like nothing existing at the
        // path.
        if (file.Error == ENOENT || file.Error == ENOTDIR) return TReadFileResult::Missing;
        error = file.Reason();
        return TReadFileResult::Refused;
    }
    char buffer[65536];
    for (;;) {
        // The cap is checked after each append, so the text never grows past maxSize plus one
        // buffer of 65536 bytes.
        const ssize_t n = ::read(file.Handle, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            ::close(file.Handle);
            text.clear();
            return TReadFileResult::Refused;
        }
        // A read of 0 bytes is the end of the file.
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > maxSize) {
            ::close(file.Handle);
            text.clear();
            return TReadFileResult::TooLarge;
        }
    }
    ::close(file.Handle);
    return TReadFileResult::Read;
}
#else
TReadFileResult ReadRegularFile(const fs::path& path, std::string& text, std::string& error, size_t maxSize)
{
    text.clear();
    error.clear();
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // A failed status leaves a status that exists() rejects, so it is also reported as Missing.
    if (!fs::exists(st)) return TReadFileResult::Missing;
    if (!fs::is_regular_file(st)) {
        error = "Not a regular file";
        return TReadFileResult::Refused;
    }
    std::ifstream in(path, std::ios::binary);
    char buffer[65536];
    // The loop also runs for the final partial read, which sets failbit but leaves gcount above
    // zero.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (text.size() > maxSize) {
            text.clear();
            return TReadFileResult::TooLarge;
        }
    }
    // Only a normal end sets eof; a stream that failed to open or to read falls here and is
    // Refused.
    if (!in.eof() || in.bad()) {
        text.clear();
        error = "Read error";
        return TReadFileResult::Refused;
    }
    return TReadFileResult::Read;
}
#endif

std::optional<fs::path> FindFileNoCase(const fs::path& folder, std::string_view name)
{
    std::error_code ec;
    const fs::path exact = folder / ToPath(name);
    // symlink_status does not follow links, so an exact name that is a dangling link still wins.
    if (fs::exists(fs::symlink_status(exact, ec))) return exact;
    std::optional<fs::path> best;
    std::string bestName;
    // increment(ec) ends the loop at the first error, keeping any match found before it.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = PathToString(it->path().filename());
        // Among several case variants ("README", "Readme") the smallest name in byte order wins,
        // so the result does not depend on listing order.
        if (SameText(entry, name) && (!best || entry < bestName)) {
            best = it->path();
            bestName = entry;
        }
    }
    return best;
}

std::vector<fs::path> ListFilesWithExtension(const fs::path& folder, std::string_view extension)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // is_regular_file follows links; an error on the entry skips it.
        if (!it->is_regular_file(sec)) continue;
        if (SameText(PathToString(it->path().extension()), extension)) files.push_back(it->path());
    }
    // Directory iteration order is unspecified, so the list is sorted by path.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace rtl
