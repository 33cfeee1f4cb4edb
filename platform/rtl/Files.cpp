#include "platform/rtl/Files.h"

#include "platform/rtl/SysUtils.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace rtl {

namespace {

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
    size_t i = path.size();
    while (i > 0 && !IsDelimiter(path[i - 1]))
        --i;
    return i;
}

} // namespace

fs::path ToPath(std::string_view utf8)
{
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
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size())
        return {};
    buffer.resize(n);
    return fs::path(buffer);
#else
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
#endif
}

fs::path ExecutableFolder()
{
    return ExecutableFile().parent_path();
}

bool FileExists(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool DirectoryExists(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool ForceDirectories(const fs::path& path)
{
    if (path.empty())
        return false;
    std::error_code ec;
    fs::create_directories(path, ec);
    return DirectoryExists(path);
}

bool DeleteFile(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st))
        return false;
    return fs::remove(path, ec) && !ec;
}

std::string ExtractFileName(std::string_view path)
{
    return std::string(path.substr(NameStart(path)));
}

std::string ExtractFileDir(std::string_view path)
{
    size_t i = NameStart(path);
    // Drop the separator before the name unless it is the root's (or follows a drive colon).
    if (i > 1 && IsPathSeparator(path[i - 1]) && !IsDelimiter(path[i - 2]))
        --i;
    return std::string(path.substr(0, i));
}

std::string ExtractFileExt(std::string_view path)
{
    const size_t start = NameStart(path);
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || dot < start)
        return {};
    return std::string(path.substr(dot));
}

std::string ChangeFileExt(std::string_view path, std::string_view ext)
{
    const size_t start = NameStart(path);
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || dot < start)
        dot = path.size();
    return std::string(path.substr(0, dot)) + std::string(ext);
}

std::optional<fs::path> FindFileNoCase(const fs::path& folder, std::string_view name)
{
    std::error_code ec;
    const fs::path exact = folder / ToPath(name);
    if (fs::exists(fs::symlink_status(exact, ec)))
        return exact;
    std::optional<fs::path> best;
    std::string bestName;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = PathToString(it->path().filename());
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
        if (!it->is_regular_file(sec))
            continue;
        if (SameText(PathToString(it->path().extension()), extension))
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace rtl
