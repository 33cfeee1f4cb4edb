// File and folder helpers of the run time over std::filesystem. Paths are std::filesystem::path; texts
// given to or taken from users are UTF-8 and convert with ToPath / PathToString. None of these routines
// raises on a file-system error: they report it by their result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtl {

// The platform's path separator: '\\' on Windows, '/' elsewhere.
#ifdef _WIN32
inline constexpr char PathDelim = '\\';
#else
inline constexpr char PathDelim = '/';
#endif

// UTF-8 text to a path and back (lossless on both platforms).
std::filesystem::path ToPath(std::string_view utf8);
std::string PathToString(const std::filesystem::path& path);

// The running program's file and the folder that holds it (absolute, no trailing separator).
// Empty when the platform cannot tell.
std::filesystem::path ExecutableFile();
std::filesystem::path ExecutableFolder();

// True when the path names an existing file (anything but a folder) / an existing folder.
bool FileExists(const std::filesystem::path& path);
bool DirectoryExists(const std::filesystem::path& path);
// Creates the folder and every missing parent; true when the folder exists afterwards.
bool ForceDirectories(const std::filesystem::path& path);
// Deletes a file (never a folder); true when it was deleted, false when missing or not deletable.
bool DeleteFile(const std::filesystem::path& path);

// Text forms, splitting at the platform's separators ('/' and, on Windows, '\\' and the drive colon):
// the name after the last separator; the folder before it (the root keeps its separator: "/a" gives "/");
// the extension with its dot ("" when none); the name with its extension replaced (`ext` with its dot).
std::string ExtractFileName(std::string_view path);
std::string ExtractFileDir(std::string_view path);
std::string ExtractFileExt(std::string_view path);
std::string ChangeFileExt(std::string_view path, std::string_view ext);

// Opening files whose path comes from outside (a user, a setting, a folder's listing). Such a path may name a
// FIFO (opening it waits for a writer, forever when none comes), a device (opening some acts on them) or a
// folder: these are refused by their kind before they are opened, and the opened file is checked again,
// because the entry can be replaced in between; the open itself never blocks (O_NONBLOCK, cleared after).
#ifndef _WIN32
struct TRegularFileOpen {
    int Handle = -1;            // the descriptor (blocking, close-on-exec), owned by the caller; -1 when refused
    int Error = 0;              // errno of the failed look-up or open; 0 when refused for its kind
    const char* Kind = nullptr; // when refused for its kind: "a FIFO", "a device", "a folder", "a socket", ...
    // Why there is no descriptor, to end a message: "Not a regular file (a FIFO)" or the system's text.
    std::string Reason() const;
};
// flags: the access mode and any of O_NOFOLLOW, O_NOATIME...; never O_CREAT (this opens existing files).
TRegularFileOpen OpenRegularFile(const std::filesystem::path& path, int flags);
#endif

// Reads a whole regular file into `text`, refusing other kinds of entry as above. Missing when nothing
// exists at the path (a dangling link included); Refused, with the reason in `error`, for anything else that
// is not a readable regular file; TooLarge, with `text` empty, as soon as more than `maxSize` bytes were read
// (at most one read buffer more), so an endless or huge file costs no more than the cap.
enum class TReadFileResult { Read, Missing, Refused, TooLarge };
TReadFileResult ReadRegularFile(const std::filesystem::path& path, std::string& text, std::string& error,
                                size_t maxSize = SIZE_MAX);

// Finds the entry `name` inside `folder` regardless of ASCII letter case: the exact name when it exists,
// else the first (in byte order) whose name matches it case-insensitively. Empty when none matches or the
// folder cannot be read. `name` is a plain file name (no separators).
std::optional<std::filesystem::path> FindFileNoCase(const std::filesystem::path& folder, std::string_view name);

// The regular files directly inside `folder` whose extension equals `extension` (with its dot, e.g.
// ".dbf") regardless of ASCII case, sorted by name. Empty when the folder cannot be read.
std::vector<std::filesystem::path> ListFilesWithExtension(const std::filesystem::path& folder,
                                                          std::string_view extension);

} // namespace rtl
