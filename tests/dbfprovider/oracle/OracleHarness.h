// Write-and-verify harness: SQL writes through the "DBF" provider on copies of tables other programs wrote,
// checked against readers no one here wrote.
//
//   - CopyTable copies a fixture table with its memo and index files into a fresh folder;
//   - Connect opens a direct connection on it; Exec runs a statement; TDATransaction starts and rolls back;
//   - EngineWalks walks every tag with the engine's own index code, IndexDumpWalk with Perl XBase's
//     index_dump (XBaseTagIsUnique reads a tag's unique flag with the same library), ExpectedWalks computes each tag's
//     order from the records python3-dbfread reads (oracle_tables.py: a small evaluator of the tags' key and FOR
//     expressions, with the writer's collation);
//   - ReadWithDbfread and ReadWithXBase read every record's values, deletion mark included;
//   - OracleWrites.h: TTableModel keeps the rows a series of writes must leave, TWriteGenerator makes such
//     a series;
//   - TakeSnapshot and DiffSnapshots compare all tag walks and all values of two states of a table.
//
// Independent readers run as child processes. A reader that is missing, fails or prints anything unexpected
// raises TReaderFailure, whose text holds the command and the reader's stderr: the test fails, never skips.
// Everything here runs on the test's thread.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbfprovider/DBFProvider.h"
#include "platform/dac/DAComponents.h"
#include "platform/rtl/CodePages.h"

namespace dbforacle {

namespace fs = std::filesystem;

inline fs::path FixturesDir() { return SHARED_FIXTURES_DIR; }
inline fs::path ScriptDir() { return fs::path(PROJECT_SOURCE_DIR) / "tests" / "dbfprovider" / "oracle"; }

// ---------------------------------------------------------------------------------------------------------
// Child processes

// An independent reader that is missing, failed, or printed what it should not.
struct TReaderFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TToolRun {
    std::string Command;
    int Status = -1; // the exit status; -1 when it did not exit normally
    std::string Out;
    std::string Err;
};

inline std::string ShellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command, collecting its stdout and, through a temporary file, its stderr.
inline TToolRun RunTool(const std::string& command)
{
    TToolRun run;
    run.Command = command;
    char errName[] = "/tmp/dbforacle-errXXXXXX";
    const int fd = mkstemp(errName);
    if (fd < 0) throw TReaderFailure("cannot make a temporary file for " + command);
    close(fd);
    FILE* pipe = popen((command + " 2>" + ShellQuote(errName)).c_str(), "r");
    if (!pipe) {
        std::remove(errName);
        throw TReaderFailure("cannot start " + command);
    }
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.Out.append(buffer, n);
    const int status = pclose(pipe);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(errName, std::ios::binary);
    run.Err.assign(std::istreambuf_iterator<char>(err), {});
    std::remove(errName);
    return run;
}

[[noreturn]] inline void ReaderFailed(const TToolRun& run, const std::string& what)
{
    throw TReaderFailure(fmt::format("{}\n  command: {}\n  exit status: {}\n  stderr: {}", what, run.Command,
                                     run.Status, run.Err.substr(0, 4000)));
}

inline std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out = Split(text, '\n');
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// The oracle script's run; any failure or stray stderr output is a reader failure.
inline std::vector<std::string> RunOracleScript(const std::string& arguments)
{
    const TToolRun run = RunTool("/usr/bin/python3 " + ShellQuote((ScriptDir() / "oracle_tables.py").string()) + " " +
                                 arguments);
    if (run.Status != 0) ReaderFailed(run, "the independent reader failed");
    if (!run.Err.empty()) ReaderFailed(run, "the independent reader wrote to stderr");
    return Lines(run.Out);
}

// ---------------------------------------------------------------------------------------------------------
// Free Pascal's TDbf peer programs (tdbf/, built into the build tree; TDbfPeer.h reads their walks)

inline fs::path TDbfTool(const std::string& name)
{
#ifdef TDBF_TOOLS_DIR
    const fs::path tool = fs::path(TDBF_TOOLS_DIR) / name;
    if (fs::exists(tool)) return tool;
    throw TReaderFailure(fmt::format("the TDbf peer program {} was not built", tool.string()));
#else
    throw TReaderFailure("the TDbf peer programs were not built: Free Pascal (fpc, fp-units-db, see "
                         "scripts/install-deps.sh) was missing when the build was configured");
#endif
}

// Runs a peer program on a table of folder, with a text file of input when given.
inline std::string RunTDbf(const std::string& tool, const fs::path& folder, const std::string& table,
                           const std::string& input = {})
{
    std::string command = ShellQuote(TDbfTool(tool).string()) + " " + ShellQuote(folder.string()) + " " +
                          ShellQuote(table);
    fs::path file;
    if (!input.empty()) {
        file = folder.parent_path() / (folder.filename().string() + "-" + tool + ".txt");
        std::ofstream(file, std::ios::binary) << input;
        command += " " + ShellQuote(file.string());
    }
    TToolRun run = RunTool(command);
    // A run that fails keeps its input for a look; the run's output says what the program last did.
    if (run.Status != 0 || !run.Err.empty()) {
        run.Err += "\n  stdout: " + run.Out.substr(0, 2000);
        ReaderFailed(run, run.Status != 0 ? "the TDbf peer failed" : "the TDbf peer wrote to stderr");
    }
    if (!file.empty()) fs::remove(file);
    return run.Out;
}

inline void TDbfMake(const fs::path& folder, const std::string& table, const std::string& description)
{
    RunTDbf("tdbf_make", folder, table, description);
}

inline void TDbfEdit(const fs::path& folder, const std::string& table, const std::string& operations)
{
    RunTDbf("tdbf_edit", folder, table, operations);
}

// A deterministic generator (splitmix64): the same seed gives the same statements on every platform.
class TRandom {
public:
    explicit TRandom(std::uint64_t seed) : FState(seed) {}
    std::uint64_t Next()
    {
        std::uint64_t z = (FState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 <= n < bound
    std::int64_t Below(std::int64_t bound) { return bound <= 0 ? 0 : std::int64_t(Next() % std::uint64_t(bound)); }
    std::int64_t Between(std::int64_t low, std::int64_t high) { return low + Below(high - low + 1); }
    bool Chance(int percent) { return Below(100) < percent; }
    template <typename T>
    const T& Pick(const std::vector<T>& items)
    {
        return items[std::size_t(Below(std::int64_t(items.size())))];
    }

private:
    std::uint64_t FState;
};

// ---------------------------------------------------------------------------------------------------------
// Fixture tables

// A table of the shared fixtures and what reading and writing it needs.
struct TFixtureTable {
    std::string Name;     // case name
    std::string Folder;   // below the fixtures folder
    std::string Stem;     // table file name without extension
    std::string IndexExt; // extension of the production index file as it is spelled
    std::string Codec;    // python codec of the table's code page
    int CodePage = 0;     // the same as a Windows code page number
    std::string Options;  // connection options added to the import's
    std::string Profile;  // the index writer's rules: "bytes", "pt850" or "tdbf" (oracle_tables.py)

    // The folder of the table's files: the shared fixtures' one, or, where that is absent and an installed
    // independent writer makes tables of the same kind, a folder of such a table (TDbfMdxStandIn).
    fs::path Source() const;
    // Whether Source() holds the table: false only for a table of the shared fixtures that is absent.
    bool Available() const;
    std::string ProfileArgument() const
    {
        return Profile == "pt850" ? "pt850:" + (FixturesDir() / "harbour" / "collation_pt850.csv").string() : Profile;
    }
};

// A fresh folder under /tmp, removed with its contents (kept, and named on stderr, when the environment
// variable DBFORACLE_KEEP is set: the files of a failed case can then be looked at).
class TTempFolder {
public:
    TTempFolder()
    {
        char pattern[] = "/tmp/dbforacleXXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary folder");
        FPath = pattern;
    }
    ~TTempFolder()
    {
        if (std::getenv("DBFORACLE_KEEP")) {
            std::fprintf(stderr, "kept %s\n", FPath.c_str());
            return;
        }
        std::error_code ec;
        fs::remove_all(FPath, ec);
    }
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;
    const fs::path& Path() const { return FPath; }

private:
    fs::path FPath;
};

// The folder of the shared fixtures that TDbf's stand-in replaces.
constexpr const char* kTDbfMdxFolder = "tdbf-mdx";

// A table of the kind of tdbf-mdx/tdbf4 made by TDbf at test time, for where the shared fixtures are absent
// (the real file stays the stronger check: its writer's history is longer). Made once per test program: a
// dBase IV table (language driver 0x58) of the same five fields, 400 records appended, the same ten tags
// (character, descending, unique, UPPER(), numeric, DTOS()+NAME, STR()) built over them, then 100 appends,
// 25 edits and 25 deletions through TDbf in a pseudo-random order. The texts are printable ASCII in every
// letter case with the punctuation TDbf's collation reorders, leading blanks and blank names; numbers have
// duplicates and no value strictly between -0.1 and 0.1 but zero (TDbf sorts those before zero). An edit
// changes QTY only of a record alone with its value, to a value no record holds: TDbf's unique tag keeps
// exactly one key per value then (it drops another record's key where two share the old value). Record 1
// keeps its first values, a name among them: the tests repeat the first record's NAME.
inline fs::path TDbfMdxStandIn()
{
    static const TTempFolder folder;
    static bool made = false;
    if (made) return folder.Path();
    TRandom random(20261);
    std::map<std::string, int> qtyHolders; // QTY text -> records holding it, deleted ones included
    std::vector<std::string> qtys;         // per record
    std::vector<bool> deleted;
    const auto name = [&](bool given) -> std::string {
        static const std::vector<std::string> first = {"Ana",     "ana",     "ANA",     "Bob",    "KiM",     "Kim",
                                                       "O'Brien", "O-Brien", "O Brien", "OBrien", "O.Brien", "O_Brien",
                                                       "o'brien", "Unit",    "unit",    "UNIT",   "a",       "A",
                                                       "Zz",      "zz",      "007",     "Eve"};
        static const std::vector<std::string> last = {
            "Smith", "SMITH", "smith", "Davis", "Jones", "7", "12", "Jr.", "", "Lee", "Montgomery-Smithson", "Downing"};
        if (!given && random.Chance(4)) return "\\N";
        std::string text = random.Pick(first);
        const std::string second = random.Pick(last);
        if (!second.empty()) text += " " + second;
        if (random.Chance(5)) text = "  " + text;
        return text.substr(0, 20);
    };
    const auto qty = [&](bool fresh) {
        std::string text;
        do {
            std::int64_t thousandths = random.Chance(30) ? random.Between(-2000, 2000) * 125
                                                         : random.Between(-999999999, 999999999);
            if (random.Chance(8)) thousandths = 0;
            if (thousandths != 0 && std::abs(thousandths) < 100) thousandths *= 1000;
            text = fmt::format("{}{}.{:03}", thousandths < 0 ? "-" : "", std::abs(thousandths) / 1000,
                               std::abs(thousandths) % 1000);
        } while (fresh && qtyHolders.count(text));
        return text;
    };
    const auto born = [&]() -> std::string {
        if (random.Chance(8)) return "\\N";
        return fmt::format("{}{:02}{:02}", random.Between(1900, 2030), random.Between(1, 12), random.Between(1, 28));
    };
    const auto row = [&](const std::string& qtyText, std::int64_t id, bool named) {
        const char* ok = random.Chance(6) ? "\\N" : random.Chance(50) ? "T" : "F";
        return fmt::format("{}|{}|{}|{}|{}", name(named), qtyText, id, born(), ok);
    };
    const auto add = [&](bool fresh, bool named) {
        qtys.push_back(qty(fresh));
        ++qtyHolders[qtys.back()];
        deleted.push_back(false);
        const std::int64_t id = random.Chance(10) ? std::int64_t(deleted.size() % 7)
                                                  : random.Between(-99999999, 999999999);
        return row(qtys.back(), id, named);
    };
    std::string description = "level 4\nlang 88\nfield NAME C 20 0\nfield QTY N 12 3\nfield ID N 9 0\n"
                              "field BORN D 8 0\nfield OK L 1 0\n";
    for (int i = 0; i < 400; ++i) description += "row " + add(random.Chance(70), i == 0) + "\n";
    description += "tag NAME NAME\ntag NAMED NAME D\ntag QTYU QTY U\ntag NAMEU UPPER(NAME)\ntag QTY QTY\n"
                   "tag ID ID\ntag IDD ID D\ntag BORNNAME DTOS(BORN)+NAME\ntag BORNS DTOS(BORN)\n"
                   "tag QTYSTR STR(QTY,12,3)\n";
    TDbfMake(folder.Path(), "tdbf4.dbf", description);

    std::vector<int> operations(150, 0); // 0 append, 1 edit, 2 delete
    std::fill(operations.begin() + 100, operations.begin() + 125, 1);
    std::fill(operations.begin() + 125, operations.end(), 2);
    for (std::size_t i = operations.size() - 1; i > 0; --i)
        std::swap(operations[i], operations[std::size_t(random.Below(std::int64_t(i + 1)))]);
    std::string edits;
    for (int operation : operations) {
        std::vector<std::int32_t> live;
        for (std::size_t r = 1; r < deleted.size(); ++r)
            if (!deleted[r]) live.push_back(std::int32_t(r + 1));
        if (operation == 0) {
            edits += "append " + add(random.Chance(70), false) + "\n";
            continue;
        }
        const std::int32_t target = random.Pick(live);
        const std::size_t at = std::size_t(target - 1);
        if (operation == 2) {
            deleted[at] = true;
            edits += fmt::format("delete {}\n", target);
            continue;
        }
        std::string qtyText = "\\U";
        if (qtyHolders[qtys[at]] == 1 && random.Chance(60)) {
            qtyHolders.erase(qtys[at]);
            qtys[at] = qtyText = qty(true);
            qtyHolders[qtyText] = 1;
        }
        const std::string newName = random.Chance(60) ? name(false) : "\\U";
        const std::string id = random.Chance(50) ? fmt::format("{}", random.Between(-99999999, 999999999)) : "\\U";
        const std::string newBorn = random.Chance(50) ? born() : "\\U";
        edits += fmt::format("update {} {}|{}|{}|{}|{}\n", target, newName, qtyText, id, newBorn,
                             random.Chance(30) ? "\\N" : "\\U");
    }
    TDbfEdit(folder.Path(), "tdbf4.dbf", edits);
    made = true;
    return folder.Path();
}

inline fs::path TFixtureTable::Source() const
{
    const fs::path shared = FixturesDir() / Folder;
    if (Folder == kTDbfMdxFolder && !fs::is_directory(shared)) return TDbfMdxStandIn();
    return shared;
}

inline bool TFixtureTable::Available() const
{
    return Folder == kTDbfMdxFolder || fs::is_directory(FixturesDir() / Folder);
}

inline std::string Lower(std::string text)
{
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Copies the table file with every companion file of the same name (memo, index, any letter case) into
// Folder, writable; returns the copy of the table file.
inline fs::path CopyTable(const TFixtureTable& table, const fs::path& folder)
{
    fs::path dbf;
    for (const auto& entry : fs::directory_iterator(table.Source())) {
        if (Lower(entry.path().stem().string()) != Lower(table.Stem)) continue;
        const fs::path target = folder / entry.path().filename();
        fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
        if (Lower(entry.path().extension().string()) == ".dbf") dbf = target;
    }
    if (dbf.empty()) throw std::runtime_error("no table file " + table.Stem + " in " + table.Source().string());
    return dbf;
}

inline fs::path IndexOf(const fs::path& dbf, const TFixtureTable& table)
{
    return fs::path(dbf).replace_extension(table.IndexExt);
}

// The bytes of a file; a file that is not there fails the test (two missing files would compare equal).
inline std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) ADD_FAILURE() << "no file " << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes of every file of a folder, by file name.
inline std::map<std::string, std::string> FolderBytes(const fs::path& folder)
{
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out[entry.path().filename().string()] = ReadBytes(entry.path());
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Values: the line format of oracle_tables.py

struct TField {
    std::string Name;
    char Type = 'C';
    int Length = 0;
    int Decimals = 0;
    int Flags = 0;    // Visual FoxPro descriptor flags (0x02 nullable)
    bool Read = true; // the reader reads this field
    bool Nullable() const { return (Flags & 0x02) != 0; }
};

struct TRecord {
    bool Deleted = false;
    std::vector<std::string> Values; // one per field, in the format of oracle_tables.py
};

struct TTableValues {
    std::int64_t HeaderCount = 0; // records the header counts
    std::int64_t FileCount = 0;   // records the file holds
    std::vector<TField> Fields;
    std::vector<TRecord> Records;

    int FieldIndex(const std::string& name) const
    {
        for (std::size_t i = 0; i < Fields.size(); ++i)
            if (Lower(Fields[i].Name) == Lower(name)) return int(i);
        return -1;
    }
};

inline TTableValues ParseValues(const std::vector<std::string>& lines, const std::string& what)
{
    TTableValues out;
    for (const std::string& line : lines) {
        const auto parts = Split(line, '\t');
        if (parts[0] == "table" && parts.size() == 5) {
            out.HeaderCount = std::stoll(parts[1]);
            out.FileCount = std::stoll(parts[2]);
        } else if (parts[0] == "field" && parts.size() == 7) {
            out.Fields.push_back({parts[1], parts[2].empty() ? '?' : parts[2][0], std::stoi(parts[3]),
                                  std::stoi(parts[4]), std::stoi(parts[5]), parts[6] == "1"});
        } else if (parts[0] == "r" && parts.size() == out.Fields.size() + 2) {
            out.Records.push_back({parts[1] == "D", {parts.begin() + 2, parts.end()}});
        } else {
            throw TReaderFailure(what + " printed an unexpected line: " + line.substr(0, 300));
        }
    }
    return out;
}

// Every record of a table as python3-dbfread parses it.
inline TTableValues ReadWithDbfread(const fs::path& dbf, const std::string& codec)
{
    return ParseValues(RunOracleScript("values " + ShellQuote(dbf.string()) + " " + codec), "python3-dbfread");
}

// Every record of a table as Perl XBase reads it (fields it cannot read are marked unread).
inline TTableValues ReadWithXBase(const fs::path& dbf, const std::string& codec)
{
    return ParseValues(RunOracleScript("xbase " + ShellQuote(dbf.string()) + " " + codec), "Perl XBase");
}

// ---------------------------------------------------------------------------------------------------------
// Tags and walks

struct TTagDef {
    std::string Name;
    std::string KeyType; // C, L, N, D, T, I (4-byte integer), or ? when unknown
    int KeyLength = 0;
    bool Descending = false;
    bool Unique = false;
    bool Mdx = false;
    std::string Expression;
    std::string ForExpression;
};

struct TWalkEntry {
    std::int32_t RecNo = 0;
    std::string Key;      // '"' text, or '#' number (see oracle_tables.py)
    bool Deleted = false; // the record is marked deleted (known to expectations only)
};

// A tag's entries in the tag's order (a descending compound-index tag, stored ascending, walked backwards).
struct TTagWalk {
    TTagDef Def;
    std::vector<TWalkEntry> Entries;
    // Expectations of a unique tag: per key value, in key order, the records that hold it (one of them owns
    // the entry). Empty for other tags and for walks read from files.
    std::vector<std::pair<std::string, std::vector<std::int32_t>>> Holders;
    // Why the expectation has no entries: the table's fields cannot give the tag's keys (empty otherwise).
    std::string Uncomputable;
};

inline std::vector<TTagWalk> ParseWalks(const std::vector<std::string>& lines)
{
    std::vector<TTagWalk> out;
    for (const std::string& line : lines) {
        const auto parts = Split(line, '\t');
        if (parts[0] == "tag" && parts.size() == 9) {
            TTagWalk w;
            w.Def = {parts[1], parts[2], std::stoi(parts[3]), parts[4] == "desc", parts[5] == "1", parts[6] == "mdx",
                     parts[7], parts[8]};
            out.push_back(std::move(w));
        } else if (parts[0] == "k" && parts.size() == 4 && !out.empty()) {
            out.back().Entries.push_back({std::stoi(parts[1]), parts[2], parts[3] == "D"});
        } else if (parts[0] == "u" && parts.size() == 3 && !out.empty()) {
            std::vector<std::int32_t> recnos;
            for (const auto& r : Split(parts[2], ',')) recnos.push_back(std::stoi(r));
            out.back().Holders.emplace_back(parts[1], recnos);
        } else if (parts[0] == "x" && parts.size() == 2 && !out.empty()) {
            out.back().Uncomputable = parts[1];
        } else {
            throw TReaderFailure("the expected-order evaluator printed an unexpected line: " + line.substr(0, 300));
        }
    }
    return out;
}

// The tags of the index file, read from its headers (no entries).
inline std::vector<TTagWalk> ReadTags(const fs::path& dbf, const fs::path& index, const TFixtureTable& table)
{
    return ParseWalks(RunOracleScript("tags " + ShellQuote(dbf.string()) + " " + ShellQuote(index.string()) + " " +
                                      table.Codec));
}

// The tags of the index file, read from its headers, and the order of each computed from the records that
// python3-dbfread reads, independently of the engine.
inline std::vector<TTagWalk> ExpectedWalks(const fs::path& dbf, const fs::path& index, const TFixtureTable& table)
{
    return ParseWalks(RunOracleScript("expect " + ShellQuote(dbf.string()) + " " + ShellQuote(index.string()) + " " +
                                      table.Codec + " " + ShellQuote(table.ProfileArgument())));
}

inline std::string EscapeText(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

inline std::string NumberKey(double value) { return "#" + fmt::format("{}", value); }

// The text form of a key as a tag stores it.
inline std::string KeyText(const std::vector<unsigned char>& key, const TTagDef& def, const rtl::TEncoding* encoding)
{
    const std::string& t = def.KeyType;
    if (t == "C" || t == "L") {
        std::size_t n = key.size();
        while (n > 0 && (key[n - 1] == ' ' || key[n - 1] == 0)) --n;
        const std::string bytes(reinterpret_cast<const char*>(key.data()), n);
        return "\"" + EscapeText(encoding ? encoding->Decode(bytes) : bytes);
    }
    if (!def.Mdx && (t == "N" || t == "D" || t == "T") && key.size() == 8) {
        // Ordered IEEE double: big-endian, sign bit flipped for values >= 0, all bits inverted below 0.
        std::uint64_t bits = 0;
        for (unsigned char b : key) bits = bits << 8 | b;
        bits = (bits & 0x8000000000000000ull) ? bits & 0x7FFFFFFFFFFFFFFFull : ~bits;
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return NumberKey(v);
    }
    if (!def.Mdx && t == "I" && key.size() == 4) {
        const std::uint32_t u = (std::uint32_t(key[0]) << 24 | std::uint32_t(key[1]) << 16 |
                                 std::uint32_t(key[2]) << 8 | std::uint32_t(key[3])) ^
                                0x80000000u;
        return NumberKey(double(std::int32_t(u)));
    }
    if (def.Mdx && t == "N" && key.size() == 12) {
        // Packed decimal: byte 0 is 52 + the exponent, bit 7 of byte 1 the sign, then 20 digits.
        std::string digits;
        for (int i = 2; i < 12; ++i) {
            digits += char('0' + (key[std::size_t(i)] >> 4));
            digits += char('0' + (key[std::size_t(i)] & 0x0F));
        }
        const int exponent = int(key[0]) - 52;
        const double mantissa = std::stod("0." + digits);
        const double v = mantissa * std::pow(10.0, exponent);
        return NumberKey((key[1] & 0x80) ? -v : v);
    }
    if (def.Mdx && t == "D" && key.size() == 8) {
        double v;
        std::memcpy(&v, key.data(), sizeof v);
        return NumberKey(v);
    }
    std::string hex = "?";
    for (unsigned char b : key) hex += fmt::format("{:02x}", b);
    return hex;
}

// Every tag of the table's production index walked with the engine's index code, from the first entry
// through NextEntry, for the tags Defs names. The table is opened read-only with the class of its index
// format, whatever the provider would choose for it.
inline std::vector<TTagWalk> EngineWalks(const fs::path& dbf, const std::vector<TTagDef>& defs, int codePage)
{
    const bool mdx = !defs.empty() && defs.front().Mdx;
    char head = 0;
    std::ifstream(dbf, std::ios::binary).read(&head, 1);
    const unsigned char version = static_cast<unsigned char>(head);
    const TDBFFormat format = mdx ? dfdBaseIV : (version >= 0x30 && version <= 0x32) ? dfVisualFoxPro : dfFoxPro2;
    auto table = TDBFDBase::CreateForFormat(format, dbf.parent_path(), dbf.filename().string(), format);
    dbf::TDBFOptions options = table->Options();
    options.ConnectMode = cmUnsafe;
    table->SetOptions(options);
    table->Open();
    table->OpenFile(true, false);
    TDBFIndexFile* index = table->GetIndexFile();
    if (!index) throw std::runtime_error("the engine opened no production index for " + dbf.string());
    if (index->GetTagCount() != int(defs.size()))
        throw std::runtime_error(fmt::format("the engine reads {} tags in {}, the file's headers hold {}",
                                             index->GetTagCount(), index->FileName.string(), defs.size()));
    const auto encoding = rtl::TEncoding::ForCodePage(codePage);
    const std::size_t limit = std::size_t(table->GetRecordCount()) * 2 + 1000;
    std::vector<TTagWalk> out;
    for (const TTagDef& def : defs) {
        TTagWalk walk;
        walk.Def = def;
        const int tag = index->FindTag(def.Name);
        if (tag < 0) throw std::runtime_error("the engine finds no tag " + def.Name);
        TKeyPath path = index->FirstPath(tag);
        std::vector<unsigned char> key;
        std::int32_t recNo = 0;
        // A Visual FoxPro key of a field that may be null starts with the marker of a value.
        const bool nullable = index->IsKeyNullable(tag);
        while (path && index->ReadLeafEntry(path.get(), tag, key, recNo)) {
            if (nullable && !key.empty() && key[0] == 0x80) key.erase(key.begin());
            walk.Entries.push_back({recNo, KeyText(key, def, encoding.get())});
            if (walk.Entries.size() > limit)
                throw std::runtime_error("tag " + def.Name + " does not end: more entries than twice the records");
            if (!index->NextEntry(path.get(), tag)) break;
        }
        if (def.Descending && !def.Mdx) std::reverse(walk.Entries.begin(), walk.Entries.end());
        out.push_back(std::move(walk));
    }
    return out;
}

// index_dump prints a harmless warning of its page writer while it reads a compound index.
inline bool HarmlessIndexDumpWarning(const std::string& line)
{
    return line.find("Negative repeat count does nothing at /usr/share/perl5/XBase/Index.pm") != std::string::npos;
}

// The record numbers of a tag in the tag's order as Perl XBase's index_dump walks it (down the tree from
// the root; a descending compound-index tag backwards).
inline std::vector<std::int32_t> IndexDumpWalk(const fs::path& index, const TTagDef& def)
{
    std::string type;
    if (!def.Mdx) type = (def.KeyType == "C" || def.KeyType == "L") ? "-type=char " : "-type=num ";
    const TToolRun run = RunTool("/usr/bin/index_dump " + type + ShellQuote(index.string()) + " " +
                                 ShellQuote(def.Name));
    if (run.Status != 0) ReaderFailed(run, "index_dump failed on tag " + def.Name);
    for (const std::string& line : Lines(run.Err))
        if (!HarmlessIndexDumpWarning(line)) ReaderFailed(run, "index_dump wrote to stderr on tag " + def.Name);
    std::vector<std::int32_t> out;
    for (const std::string& line : Lines(run.Out)) {
        // "<key> <record number>"; the key may hold blanks or, for a multiple index's numbers, raw bytes.
        const std::size_t blank = line.rfind(' ');
        const std::string number = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
            ReaderFailed(run, "index_dump printed an unexpected line on tag " + def.Name + ": " + line.substr(0, 200));
        out.push_back(std::stoi(number));
    }
    if (!def.Mdx && def.Descending) std::reverse(out.begin(), out.end());
    return out;
}

// Whether a tag is unique as Perl XBase reads the index file's headers: a compound index's tag options (bit 0
// or bit 2), a multiple index's key format (bit 6).
inline bool XBaseTagIsUnique(const fs::path& index, const std::string& tag)
{
    const std::string script = "my $i = XBase::Index->new($ARGV[0], tag => $ARGV[1], type => 'C') or die "
                               "XBase::Index->errstr; print ref($i) eq 'XBase::mdx' ? ($i->{active}{key_format_1} & "
                               "0x40 ? 1 : 0) : ($i->{index_options} & 5 ? 1 : 0);";
    const TToolRun run = RunTool("perl -MXBase::Index -e " + ShellQuote(script) + " " + ShellQuote(index.string()) +
                                 " " + ShellQuote(tag));
    if (run.Status != 0 || !run.Err.empty() || (run.Out != "0" && run.Out != "1"))
        ReaderFailed(run, "Perl XBase could not read the flags of tag " + tag + " (it printed \"" + run.Out + "\")");
    return run.Out == "1";
}

// ---------------------------------------------------------------------------------------------------------
// Comparisons

// Keys compare as texts, or as numbers to a relative 1e-12 (key codecs round-trip through decimal text).
inline bool SameKey(const std::string& a, const std::string& b)
{
    if (a == b) return true;
    if (a.size() < 2 || b.size() < 2 || a[0] != '#' || b[0] != '#') return false;
    const double x = std::stod(a.substr(1)), y = std::stod(b.substr(1));
    return std::fabs(x - y) <= 1e-12 * std::max({1.0, std::fabs(x), std::fabs(y)});
}

inline std::string Describe(const std::vector<TWalkEntry>& entries, std::size_t at)
{
    std::string out;
    const std::size_t from = at > 2 ? at - 2 : 0;
    for (std::size_t i = from; i < entries.size() && i < at + 3; ++i)
        out += fmt::format("{}#{} {}={}", i == from ? "" : ", ", i, entries[i].RecNo, entries[i].Key);
    return out.empty() ? "(none)" : out;
}

// Whether a walk gives the expected entries. Equal keys: in a compound index by record number; in a multiple
// index in any order within the run. A unique tag: one entry per key value, each owned by a record that
// holds the value (keys in MissingKeys may lack their entry). WithKeys: compare the keys too (a walk read
// with index_dump has record numbers only).
inline ::testing::AssertionResult SameWalk(const TTagWalk& expected, std::vector<TWalkEntry> got, bool withKeys,
                                           const std::set<std::string>& missingKeys = {})
{
    const std::string tag = "tag " + expected.Def.Name + " (" + expected.Def.Expression +
                            (expected.Def.ForExpression.empty() ? "" : " FOR " + expected.Def.ForExpression) + ")";
    if (expected.Def.Unique) {
        // An entry belongs to the current key value when it has that key (or, without keys, points to a record
        // holding it); a value in MissingKeys may have no entry.
        std::size_t g = 0;
        for (const auto& [key, holders] : expected.Holders) {
            const bool owned = g < got.size() &&
                               std::find(holders.begin(), holders.end(), got[g].RecNo) != holders.end();
            const bool keyed = g < got.size() && (!withKeys || SameKey(got[g].Key, key));
            if (owned && keyed) {
                ++g;
                continue;
            }
            if (missingKeys.count(key)) continue;
            if (g >= got.size())
                return ::testing::AssertionFailure()
                       << tag << ": the walk ends before the key " << key << " held by record " << holders.front();
            const bool anywhere = std::any_of(got.begin(), got.end(), [&](const TWalkEntry& e) {
                return withKeys ? SameKey(e.Key, key)
                                : std::find(holders.begin(), holders.end(), e.RecNo) != holders.end();
            });
            const std::string owners = fmt::format("{}", fmt::join(holders, ","));
            if (!anywhere)
                return ::testing::AssertionFailure() << tag << ": the key " << key << " of record(s) " << owners
                                                     << " has no entry; walk where it belongs: " << Describe(got, g);
            if (!keyed)
                return ::testing::AssertionFailure()
                       << tag << ": entry " << g << " has key " << got[g].Key << " where the key " << key
                       << " of record(s) " << owners << " belongs; walk near it: " << Describe(got, g);
            return ::testing::AssertionFailure() << tag << ": entry " << g << " (key " << key << ") points to record "
                                                 << got[g].RecNo << ", which does not hold that key";
        }
        if (g != got.size())
            return ::testing::AssertionFailure()
                   << tag << ": " << got.size() - g << " entries past the last key value; " << Describe(got, g);
        return ::testing::AssertionSuccess();
    }
    std::vector<TWalkEntry> want = expected.Entries;
    if (expected.Def.Mdx) {
        // Within a run of equal keys (by the expectation) any order is right: sort both by record number.
        for (std::size_t i = 0; i < want.size();) {
            std::size_t j = i;
            while (j < want.size() && want[j].Key == want[i].Key) ++j;
            std::sort(want.begin() + long(i), want.begin() + long(j),
                      [](const TWalkEntry& a, const TWalkEntry& b) { return a.RecNo < b.RecNo; });
            if (j <= got.size()) {
                std::sort(got.begin() + long(i), got.begin() + long(j),
                          [](const TWalkEntry& a, const TWalkEntry& b) { return a.RecNo < b.RecNo; });
            }
            i = j;
        }
    }
    // The order of the records first, then the keys they carry. A failure names the first difference and
    // counts, over the whole tag, the records without an entry, the entries that must not be there and (with
    // keys) the entries whose key is not the one their record gives.
    std::map<std::int32_t, const TWalkEntry*> wanted, walked;
    std::map<std::int32_t, std::vector<std::string>> keysOf; // the keys of each record's entries
    for (const auto& e : want) wanted[e.RecNo] = &e;
    for (const auto& e : got) {
        walked[e.RecNo] = &e;
        keysOf[e.RecNo].push_back(e.Key);
    }
    std::size_t missing = 0, extra = 0, stale = 0, doubled = 0;
    for (const auto& [r, keys] : keysOf) doubled += keys.size() > 1 ? 1 : 0;
    for (const auto& [r, e] : wanted) {
        auto it = walked.find(r);
        if (it == walked.end())
            ++missing;
        else if (withKeys && !SameKey(it->second->Key, e->Key))
            ++stale;
    }
    for (const auto& [r, e] : walked) extra += wanted.count(r) ? 0 : 1;
    const std::string counts = fmt::format(
        "\n    over the tag: {} records without an entry, {} entries of records that "
        "must have none, {} records with more than one entry{}",
        missing, extra, doubled, withKeys ? fmt::format(", {} entries with a stale key", stale) : "");
    const std::size_t n = std::min(want.size(), got.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (got[i].RecNo == want[i].RecNo) continue;
        std::string why;
        const auto own = walked.find(want[i].RecNo);
        if (keysOf[got[i].RecNo].size() > 1)
            why = fmt::format("record {} has {} entries (keys {})", got[i].RecNo, keysOf[got[i].RecNo].size(),
                              fmt::join(keysOf[got[i].RecNo], ", "));
        else if (own == walked.end())
            why = fmt::format("record {} ({}, key {}) has no entry", want[i].RecNo,
                              want[i].Deleted ? "deleted" : "live", want[i].Key);
        else if (!wanted.count(got[i].RecNo))
            why = fmt::format("record {} has an entry it must not have (key {})", got[i].RecNo, got[i].Key);
        else if (withKeys && !SameKey(own->second->Key, want[i].Key))
            why = fmt::format("the entry of record {} has the key {}, its fields give {} (a stale key)", want[i].RecNo,
                              own->second->Key, want[i].Key);
        else
            why = "records out of order";
        return ::testing::AssertionFailure()
               << tag << ": " << why << "; first difference at entry " << i << " of " << want.size()
               << "\n    expected: " << Describe(want, i) << "\n    walked:   " << Describe(got, i) << counts;
    }
    if (want.size() != got.size())
        return ::testing::AssertionFailure()
               << tag << ": " << got.size() << " entries walked, " << want.size()
               << " expected; first extra: " << (got.size() > n ? Describe(got, n) : Describe(want, n)) << counts;
    for (std::size_t i = 0; withKeys && i < n; ++i)
        if (!SameKey(got[i].Key, want[i].Key))
            return ::testing::AssertionFailure()
                   << tag << ": records in order, but entry " << i << " of " << want.size()
                   << " carries another key\n    expected: " << Describe(want, i)
                   << "\n    walked:   " << Describe(got, i) << counts;
    return ::testing::AssertionSuccess();
}

inline std::vector<TWalkEntry> RecNosOnly(const std::vector<std::int32_t>& recnos)
{
    std::vector<TWalkEntry> out;
    for (std::int32_t r : recnos) out.push_back({r, ""});
    return out;
}

// Whether a reader's values are the expected ones: the record count in the header and in the file, every
// deletion mark, and every value of the fields the reader reads.
inline ::testing::AssertionResult SameValues(const TTableValues& expected, const TTableValues& read,
                                             const std::string& reader)
{
    if (read.HeaderCount != read.FileCount)
        return ::testing::AssertionFailure()
               << reader << ": the header counts " << read.HeaderCount << " records, the file holds " << read.FileCount;
    if (read.Fields.size() != expected.Fields.size())
        return ::testing::AssertionFailure()
               << reader << ": " << read.Fields.size() << " fields, expected " << expected.Fields.size();
    std::vector<std::string> problems;
    if (read.Records.size() != expected.Records.size())
        problems.push_back(fmt::format("{} records, expected {}", read.Records.size(), expected.Records.size()));
    for (std::size_t r = 0; r < read.Records.size() && r < expected.Records.size() && problems.size() < 8; ++r) {
        const TRecord& a = expected.Records[r];
        const TRecord& b = read.Records[r];
        if (a.Deleted != b.Deleted)
            problems.push_back(fmt::format("record {}: {}, expected {}", r + 1, b.Deleted ? "deleted" : "live",
                                           a.Deleted ? "deleted" : "live"));
        for (std::size_t f = 0; f < read.Fields.size() && problems.size() < 8; ++f)
            if (read.Fields[f].Read && a.Values[f] != b.Values[f])
                problems.push_back(fmt::format("record {} field {}: read \"{}\", expected \"{}\"", r + 1,
                                               read.Fields[f].Name, b.Values[f].substr(0, 120),
                                               a.Values[f].substr(0, 120)));
    }
    if (problems.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << reader << " reads other values than expected:";
    for (const auto& p : problems) failure << "\n    " << p;
    return failure;
}

// ---------------------------------------------------------------------------------------------------------
// Snapshots

struct TSnapshot {
    TTableValues Values;
    std::vector<TTagWalk> Walks;
};

// The values python3-dbfread reads and every tag walked by the engine.
inline TSnapshot TakeSnapshot(const fs::path& dbf, const TFixtureTable& table, const std::vector<TTagDef>& defs)
{
    return {ReadWithDbfread(dbf, table.Codec), EngineWalks(dbf, defs, table.CodePage)};
}

// A readable account of the differences between two snapshots; empty when they are equal.
inline std::string DiffSnapshots(const TSnapshot& before, const TSnapshot& after)
{
    std::string out;
    if (before.Values.HeaderCount != after.Values.HeaderCount)
        out += fmt::format("  the header counts {} records, before {}\n", after.Values.HeaderCount,
                           before.Values.HeaderCount);
    if (auto same = SameValues(before.Values, after.Values, "python3-dbfread"); !same)
        out += std::string("  ") + same.message() + "\n";
    for (std::size_t t = 0; t < before.Walks.size(); ++t) {
        if (t >= after.Walks.size()) {
            out += "  tag " + before.Walks[t].Def.Name + " is gone\n";
            continue;
        }
        TTagWalk want = before.Walks[t];
        want.Def.Mdx = false; // a state of the same file: exact order
        want.Def.Unique = false;
        if (auto same = SameWalk(want, after.Walks[t].Entries, true); !same)
            out += std::string("  ") + same.message() + "\n";
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// The provider

// A direct connection of the "DBF" provider on folder, with the import's options and the table's own.
// DBFORACLE_OPTIONS in the environment adds options of its own: a way to look past one fault at the next
// while diagnosing (for example IgnoreDataErrors=True), never used by the tests themselves.
inline std::unique_ptr<TDAConnection> Connect(const fs::path& folder, const std::string& options)
{
    RegisterDBFProvider();
    auto c = std::make_unique<TDAConnection>();
    std::string text = TDBFConnectionStringBuilder::FormatWithFolder(dbfprovider::kImportConnectionString,
                                                                     folder.string());
    if (!options.empty()) text += ";" + options;
    if (const char* extra = std::getenv("DBFORACLE_OPTIONS")) text += std::string(";") + extra;
    c->SetConnectionString(text);
    c->Connect();
    return c;
}

// Runs one statement; returns the rows it changed.
inline std::int64_t Exec(TDAConnection& c, const std::string& sql)
{
    TDAQuery q;
    q.SetConnection(&c);
    q.SQL().SetText(sql);
    q.Execute();
    return q.RowsAffected();
}

// The message of the statement's failure; empty when it succeeds.
inline std::string ErrorOf(TDAConnection& c, const std::string& sql)
{
    try {
        Exec(c, sql);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

} // namespace dbforacle
