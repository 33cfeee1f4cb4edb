// Helpers of the index tests: a tag walked through the engine's key paths, the independent reader's walk of
// the same tag (Perl XBase index_dump), and the multiple-index bytes that hand-made cases change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ReaderProcess.h"
#include "dbf/DBFIndexes.h"

namespace dbftest {

struct IndexEntry {
    std::string Key;
    std::int32_t RecNo = 0;
    bool operator==(const IndexEntry&) const = default;
};

// The entries of a tag in the tag's order, every one or the first limit.
inline std::vector<IndexEntry> WalkTag(TDBFIndexFile& index, int tag, std::size_t limit = SIZE_MAX)
{
    std::vector<IndexEntry> out;
    TKeyPath p = index.FirstPath(tag);
    std::vector<unsigned char> key;
    std::int32_t recNo = 0;
    if (!p || !index.ReadLeafEntry(p.get(), tag, key, recNo)) return out;
    do {
        if (index.ReadLeafEntry(p.get(), tag, key, recNo)) out.push_back({std::string(key.begin(), key.end()), recNo});
    } while (out.size() < limit && index.NextEntry(p.get(), tag));
    return out;
}

inline const char* const kIndexDump = "/usr/bin/index_dump";

// The record numbers index_dump lists for a tag, in its order (type "char" or "num" for a compound index);
// fails the test when the reader is missing or fails.
inline std::vector<std::int32_t> IndexDump(const std::filesystem::path& file, const std::string& tag, const char* type)
{
    std::vector<std::int32_t> out;
    const std::string command = std::string(kIndexDump) + " -type=" + type + " " +
                                testsupport::ShellQuote(file.string()) + " " + tag;
    const std::string text = testsupport::RunReader(command);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        const std::string line = text.substr(at, eol - at);
        at = eol + 1;
        const auto space = line.find_last_of(' ');
        out.push_back(std::stoi(line.substr(space == std::string::npos ? 0 : space + 1)));
    }
    EXPECT_FALSE(out.empty()) << command;
    return out;
}

// The byte offset of a tag's header in the bytes of a multiple index (.MDX); npos when no tag has the name.
inline std::size_t MDXTagHeaderAt(const std::string& mdx, const std::string& name)
{
    const auto byte = [&](std::size_t at) { return std::size_t(static_cast<unsigned char>(mdx[at])); };
    const std::size_t entry = byte(26), tags = byte(28) | (byte(29) << 8);
    for (std::size_t i = 0; i < tags; ++i) {
        const std::size_t at = 512 + (i + 1) * entry;
        if (mdx.compare(at + 4, name.size(), name) != 0 || mdx[at + 4 + name.size()] != '\0') continue;
        return 512 * (byte(at) | (byte(at + 1) << 8) | (byte(at + 2) << 16) | (byte(at + 3) << 24));
    }
    return std::string::npos;
}

} // namespace dbftest
