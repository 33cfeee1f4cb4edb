// Free Pascal's TDbf as a live second writer of dBase IV and VII tables with production indexes: the three
// peer programs of tdbf/ (built into the build tree, see CMakeLists.txt) make tables, walk and search every
// tag, and append and update records, the way a program sharing the files with this engine does.
//
//   - TDbfMake makes a table and its tags from a description (tdbf_make.pas says the form; OracleHarness.h,
//     whose stand-in for a shared fixture is made with it);
//   - TDbfWalk reads every record and, for every tag, walks it, compares the walk with the records sorted by
//     TDbf's own key, and looks every live record's key up (tdbf_walk.pas);
//   - TDbfEdit appends, updates and deletes records (tdbf_edit.pas; OracleHarness.h as well);
//   - TDbfFindsEverything turns a walk into a test result naming each tag TDbf cannot use.
//
// A peer program that was not built, fails or writes to stderr raises TReaderFailure: the test fails, never
// skips.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/dbfprovider/oracle/OracleHarness.h"

namespace dbforacle {

// What tdbf_walk printed.
struct TDbfTag {
    std::string Name;
    int Walk = 0;
    bool Order = false;
    bool Set = false;
    int Lookups = 0;
    int Missed = 0;
    std::vector<std::int32_t> RecNos;
    std::vector<std::int32_t> MissedRecNos;
};

struct TDbfRecord {
    bool Deleted = false;
    std::vector<std::string> Values; // as tdbfpeer.pas writes them: "\N" for none, bytes as "\xHH"
};

struct TDbfWalkResult {
    std::vector<TDbfRecord> Records; // in file order
    std::vector<TDbfTag> Tags;
};

inline TDbfWalkResult TDbfWalk(const fs::path& folder, const std::string& table)
{
    TDbfWalkResult result;
    std::map<std::string, std::size_t> tags;
    for (const std::string& line : Lines(RunTDbf("tdbf_walk", folder, table))) {
        const std::vector<std::string> words = Split(line, ' ');
        if (words[0] == "rec" && words.size() >= 3) {
            TDbfRecord r;
            r.Deleted = words[2] == "D";
            r.Values = Split(line.substr(line.find(' ', line.find(' ', 4) + 1) + 1), '|');
            result.Records.push_back(std::move(r));
        } else if (words[0] == "tag") {
            TDbfTag t;
            t.Name = words[1];
            for (std::size_t i = 2; i < words.size(); ++i) {
                const auto eq = words[i].find('=');
                const std::string key = words[i].substr(0, eq), value = words[i].substr(eq + 1);
                if (key == "walk") t.Walk = std::stoi(value);
                if (key == "order") t.Order = value == "ok";
                if (key == "set") t.Set = value == "ok";
                if (key == "lookups") t.Lookups = std::stoi(value);
                if (key == "missed") t.Missed = std::stoi(value);
            }
            tags[t.Name] = result.Tags.size();
            result.Tags.push_back(std::move(t));
        } else if (words[0] == "recnos" && tags.count(words[1])) {
            for (std::size_t i = 2; i < words.size(); ++i)
                result.Tags[tags[words[1]]].RecNos.push_back(std::stoi(words[i]));
        } else if (words[0] == "missed" && tags.count(words[1])) {
            result.Tags[tags[words[1]]].MissedRecNos.push_back(std::stoi(words[2]));
        }
    }
    return result;
}

// Every tag TDbf reads is in TDbf's own order, holds every record once and finds every live record by its key.
inline ::testing::AssertionResult TDbfFindsEverything(const TDbfWalkResult& walk, std::size_t tags)
{
    std::string faults;
    if (walk.Tags.size() != tags) faults += fmt::format("  TDbf reads {} tags, not {}\n", walk.Tags.size(), tags);
    for (const TDbfTag& t : walk.Tags) {
        if (!t.Order) faults += fmt::format("  tag {}: TDbf's walk is not in TDbf's key order\n", t.Name);
        if (!t.Set)
            faults += fmt::format("  tag {}: TDbf's walk meets {} entries, not each record once\n", t.Name, t.Walk);
        if (t.Missed)
            faults += fmt::format("  tag {}: TDbf misses {} of {} live records' keys (records {})\n", t.Name, t.Missed,
                                  t.Lookups, fmt::join(t.MissedRecNos, " "));
    }
    if (faults.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "TDbf cannot use the index the engine wrote:\n" << faults;
}

} // namespace dbforacle
