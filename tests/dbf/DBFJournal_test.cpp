// The write journal: before-images, undo, the journal file and its damage, the writer lock and sessions.
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "BoundedRun.h"
#include "DBFTestSupport.h"
#include "dbf/DBFJournal.h"
#include "platform/rtl/Exception.h"

using namespace dbftest;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<dbf::TDBFFileStream> OpenRW(const std::filesystem::path& path)
{
    return std::make_unique<dbf::TDBFFileStream>(path, false, dbf::TShareMode::DenyNone);
}

// One change of a script: bytes written at an offset, or the file cut or extended to a size.
struct Change {
    int File;
    std::int64_t Offset; // -1: SetSize(Size)
    std::string Bytes;
    std::int64_t Size = 0;
};
Change W(int file, std::int64_t offset, std::string bytes) { return {file, offset, std::move(bytes)}; }
Change S(int file, std::int64_t size) { return {file, -1, {}, size}; }

void Apply(dbf::TDBFStream& stream, const Change& c)
{
    if (c.Offset < 0)
        stream.SetSize(c.Size);
    else
        ASSERT_EQ(stream.WriteAt(c.Offset, c.Bytes.data(), c.Bytes.size()), c.Bytes.size());
}

// The images of a journal file as "offset:bytes" items, in the order they were written.
std::string Images(const dbf::TJournalContents& contents)
{
    std::string out;
    for (const auto& image : contents.Images) {
        if (!out.empty()) out += '|';
        out += fmt::format("{}{}:{}", contents.Files[image.File].Name, image.Offset,
                           std::string(image.Bytes.begin(), image.Bytes.end()));
    }
    return out;
}

// A journal record encoded here from the file layout, not by the journal's own code.
std::string Record(const std::string& payload)
{
    auto le32 = [](std::uint32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[i] = char(v >> (8 * i));
        return s;
    };
    const auto crc = std::uint32_t(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(payload.data()), uInt(payload.size())));
    return le32(std::uint32_t(payload.size())) + le32(crc) + payload;
}
std::string LE32(std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string LE64(std::int64_t v)
{
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = char(std::uint64_t(v) >> (8 * i));
    return s;
}
std::string FileRecord(std::uint32_t number, std::int64_t size, const std::string& name)
{
    return Record(std::string(1, '\1') + LE32(number) + LE64(size) + name);
}
std::string ImageRecord(std::uint32_t number, std::int64_t offset, const std::string& bytes)
{
    return Record(std::string(1, '\2') + LE32(number) + LE64(offset) + bytes);
}
const std::string Magic = "DBFJRNL1";

// A stream whose writes fail, as a file on a full or failing disk does.
class RefusingStream : public dbf::TDBFStream {
public:
    explicit RefusingStream(std::unique_ptr<dbf::TDBFStream> inner) : FInner(std::move(inner)) {}
    std::size_t ReadAt(std::int64_t o, void* b, std::size_t c) override { return FInner->ReadAt(o, b, c); }
    std::int64_t Size() override { return FInner->Size(); }
    bool IsReadOnly() const override { return false; }

protected:
    std::size_t DoWriteAt(std::int64_t, const void*, std::size_t) override { return 0; }
    void DoSetSize(std::int64_t) override { throw Exception("Cannot change the size"); }

private:
    std::unique_ptr<dbf::TDBFStream> FInner;
};

} // namespace

TEST(DBFJournal, SavesEachRangeOnceAndOnlyBelowTheSizeBeforeTheSession)
{
    struct Case {
        const char* Name;
        std::vector<Change> Changes;
        const char* Images;
    } cases[] = {
        {"a write inside the file", {W(0, 2, "ab")}, "T.DBF2:23"},
        {"overlapping writes save only the new part", {W(0, 2, "abcd"), W(0, 4, "xxxx")}, "T.DBF2:2345|T.DBF6:67"},
        {"a write over a saved range saves nothing", {W(0, 0, "ab"), W(0, 0, "cd"), W(0, 1, "e")}, "T.DBF0:01"},
        {"a write bridging two saved ranges saves the gap", {W(0, 1, "a"), W(0, 5, "b"), W(0, 0, "xxxxxxx")},
         "T.DBF1:1|T.DBF5:5|T.DBF0:0|T.DBF2:234|T.DBF6:6"},
        {"a write across the end saves the part below it", {W(0, 8, "abcd")}, "T.DBF8:89"},
        {"writes beyond the end save nothing", {W(0, 10, "abc"), W(0, 20, "zz")}, ""},
        {"a cut saves what it removes", {S(0, 4), W(0, 6, "q")}, "T.DBF4:456789"},
        {"a cut after a write saves only the rest", {W(0, 5, "ab"), S(0, 3)}, "T.DBF5:56|T.DBF3:34|T.DBF7:789"},
        {"an extension saves nothing", {S(0, 20), W(0, 15, "x")}, ""},
        {"a cut to more than the old size saves nothing", {W(0, 12, "x"), S(0, 11)}, ""},
        {"each file has its own ranges", {W(0, 1, "ab"), W(1, 1, "ab"), W(0, 2, "cd")},
         "T.DBF1:12|T.FPT1:bc|T.DBF3:3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        std::filesystem::path files[] = {dir.Write("T.DBF", "0123456789"), dir.Write("T.FPT", "abcdef")};
        dbf::TDBFJournal journal(dbf::TDBFJournal::FileFor(files[0]));
        auto table = OpenRW(files[0]);
        auto memo = OpenRW(files[1]);
        journal.Attach(*table, files[0]);
        journal.Attach(*memo, files[1]);
        journal.Begin();
        for (const auto& change : c.Changes) Apply(change.File == 0 ? *table : *memo, change);
        const auto contents = dbf::TDBFJournal::Read(journal.FileName());
        EXPECT_EQ(Images(contents), c.Images);
        // Every touched file is listed once with its size before the session.
        for (const auto& file : contents.Files)
            EXPECT_EQ(file.OriginalSize, file.Name == "T.DBF" ? 10 : 6) << file.Name;
        journal.Commit();
    }
}

TEST(DBFJournal, LongRangesAreSavedInSeveralRecords)
{
    TempDir dir;
    std::string original(200000, '\0');
    for (std::size_t i = 0; i < original.size(); ++i) original[i] = char('a' + i % 26);
    auto path = dir.Write("T.DBF", original);
    dbf::TDBFJournal journal(dbf::TDBFJournal::FileFor(path));
    auto stream = OpenRW(path);
    journal.Attach(*stream, path);
    journal.Begin();
    const std::string change(150000, 'x');
    stream->WriteAt(1000, change.data(), change.size());
    const auto contents = dbf::TDBFJournal::Read(journal.FileName());
    ASSERT_EQ(contents.Images.size(), 3u);
    std::string saved;
    for (const auto& image : contents.Images) {
        EXPECT_LE(image.Bytes.size(), dbf::TDBFJournal::ImageChunk);
        EXPECT_EQ(image.Offset, 1000 + std::int64_t(saved.size()));
        saved.append(image.Bytes.begin(), image.Bytes.end());
    }
    EXPECT_EQ(saved, original.substr(1000, 150000));
    journal.Rollback();
    EXPECT_EQ(ReadFile(path), original);
}

TEST(DBFJournal, RollbackRestoresEveryFileAndCommitKeepsTheChanges)
{
    struct Case {
        const char* Name;
        std::vector<Change> Changes;
    } cases[] = {
        {"nothing changed", {}},
        {"records rewritten", {W(0, 3, "abc"), W(0, 0, "zz"), W(0, 2, "yyyy")}},
        {"records appended", {W(0, 10, "new record"), W(0, 20, "another"), W(0, 0, "hd")}},
        {"memo blocks appended and the memo header rewritten", {W(1, 6, "block"), W(1, 0, "NF"), W(1, 11, "more")}},
        {"a file cut, then written beyond the cut", {S(0, 3), W(0, 5, "xx"), W(0, 12, "far")}},
        {"a file emptied and refilled", {S(1, 0), W(1, 0, "fresh contents")}},
        {"a file extended with a hole", {S(0, 30), W(0, 25, "x"), W(0, 2, "y")}},
        {"both files, many times", {W(0, 1, "a"), W(1, 1, "b"), S(0, 5), W(1, 0, "cccccccccc"), W(0, 4, "dddd")}},
    };
    for (const auto& c : cases) {
        for (bool commit : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.Name, commit ? "commit" : "rollback"));
            TempDir dir;
            std::filesystem::path files[] = {dir.Write("T.DBF", "0123456789"), dir.Write("T.FPT", "abcdef")};
            const std::string originals[] = {"0123456789", "abcdef"};
            dbf::TDBFJournal journal(dbf::TDBFJournal::FileFor(files[0]));
            std::unique_ptr<dbf::TDBFFileStream> streams[] = {OpenRW(files[0]), OpenRW(files[1])};
            journal.Attach(*streams[0], files[0]);
            journal.Attach(*streams[1], files[1]);
            // A second stream of the table file, as when the table is closed and opened again.
            auto again = OpenRW(files[0]);
            journal.Attach(*again, files[0]);
            journal.Begin();
            std::size_t n = 0;
            for (const auto& change : c.Changes)
                Apply(change.File == 0 ? (n++ % 2 ? *again : *streams[0]) : *streams[1], change);
            EXPECT_EQ(journal.HasChanges(), !c.Changes.empty());
            const std::string changed[] = {ReadFile(files[0]), ReadFile(files[1])};
            if (commit)
                journal.Commit();
            else
                journal.Rollback();
            EXPECT_FALSE(journal.Active());
            EXPECT_FALSE(std::filesystem::exists(journal.FileName()));
            for (int f = 0; f < 2; ++f) EXPECT_EQ(ReadFile(files[f]), commit ? changed[f] : originals[f]) << f;
            // Outside a session changes pass unrecorded.
            streams[0]->WriteAt(0, "Z", 1);
            EXPECT_FALSE(std::filesystem::exists(journal.FileName()));
        }
    }
}

// A process killed while it wrote a journal record had not yet made the change that record covers: undo
// ignores the torn record and restores the files as they were before the session.
TEST(DBFJournal, TornLastRecordIsIgnored)
{
    TempDir dir;
    auto path = dir.Write("T.DBF", "0123456789");
    const auto journalFile = dbf::TDBFJournal::FileFor(path);
    std::string afterFirst, journalAfterFirst, journalAfterSecond;
    {
        dbf::TDBFJournal journal(journalFile);
        auto stream = OpenRW(path);
        journal.Attach(*stream, path);
        journal.Begin();
        stream->WriteAt(1, "A", 1);
        afterFirst = ReadFile(path);
        journalAfterFirst = ReadFile(journalFile);
        stream->WriteAt(5, "B", 1);
        journalAfterSecond = ReadFile(journalFile);
        journal.Commit();
    }
    ASSERT_EQ(afterFirst, "0A23456789");
    ASSERT_GT(journalAfterSecond.size(), journalAfterFirst.size());
    const std::string second = journalAfterSecond.substr(journalAfterFirst.size());
    const std::size_t first = journalAfterFirst.size() - Magic.size(); // file record + image record

    struct Case {
        std::string Name;
        std::string Journal;
        std::string Table; // what the killed writer had changed
    };
    std::vector<Case> cases;
    for (std::size_t cut = 1; cut < second.size(); ++cut)
        cases.push_back({fmt::format("second image cut after {} bytes", cut), journalAfterFirst + second.substr(0, cut),
                         afterFirst});
    for (std::size_t at : {std::size_t(0), std::size_t(4), std::size_t(8), second.size() - 1}) {
        std::string flipped = second;
        flipped[at] = char(flipped[at] ^ 0x40);
        cases.push_back({fmt::format("second image with byte {} damaged", at), journalAfterFirst + flipped, afterFirst});
    }
    cases.push_back({"length field of ~4 GiB", journalAfterFirst + std::string("\xFF\xFF\xFF\xFF", 4) + second.substr(4),
                     afterFirst});
    cases.push_back({"file record cut", Magic + journalAfterFirst.substr(Magic.size(), first / 3), "0123456789"});
    cases.push_back({"header cut", Magic.substr(0, 5), "0123456789"});
    cases.push_back({"header only", Magic, "0123456789"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        dir.Write("T.DBF", c.Table);
        dir.Write(journalFile.filename().string(), c.Journal);
        dbf::TDBFJournal::Undo(journalFile);
        EXPECT_EQ(ReadFile(path), "0123456789");
        EXPECT_FALSE(std::filesystem::exists(journalFile));
    }
}

// A whole record that makes no sense is damage, not a torn end: undo refuses it and touches nothing, so a
// hostile journal can never make undo write outside the table's folder.
TEST(DBFJournal, DamagedJournalIsRefusedAndKept)
{
    struct Case {
        const char* Name;
        std::string Journal;
        const char* Message;
    } cases[] = {
        {"not a journal", "NOTAJRNL" + FileRecord(0, 10, "T.DBF"), "it is not a journal file"},
        {"a name outside the folder", Magic + FileRecord(0, 10, "../T.DBF") + ImageRecord(0, 0, "x"),
         "a wrong file record"},
        {"a path as name", Magic + FileRecord(0, 10, "sub/T.DBF"), "a wrong file record"},
        {"a negative size", Magic + FileRecord(0, -1, "T.DBF"), "a wrong file record"},
        {"files numbered out of order", Magic + FileRecord(1, 10, "T.DBF"), "a wrong file record"},
        {"an image of an unknown file", Magic + FileRecord(0, 10, "T.DBF") + ImageRecord(1, 0, "x"),
         "an image of an unknown file"},
        {"an image beyond the old size", Magic + FileRecord(0, 10, "T.DBF") + ImageRecord(0, 8, "xyz"),
         "an image outside the file \"T.DBF\""},
        {"an image at a negative offset", Magic + FileRecord(0, 10, "T.DBF") + ImageRecord(0, -2, "xy"),
         "an image outside the file"},
        {"an unknown kind", Magic + FileRecord(0, 10, "T.DBF") + Record("\x07" "abc"), "a record of unknown kind 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        auto path = dir.Write("T.DBF", "0123456789");
        const auto journalFile = dir.Write("T.DBF-journal", c.Journal);
        try {
            dbf::TDBFJournal::Undo(journalFile);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("is damaged: " + std::string(c.Message)), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(ReadFile(path), "0123456789");
        EXPECT_TRUE(std::filesystem::exists(journalFile));
    }
}

TEST(DBFJournal, FailedUndoKeepsTheJournalAndARetrySucceeds)
{
    struct Case {
        const char* Name;
        std::function<std::unique_ptr<dbf::TDBFStream>(const std::filesystem::path&)> Failing;
        const char* Message;
    } cases[] = {
        {"writes refused",
         [](const std::filesystem::path& p) { return std::make_unique<RefusingStream>(OpenRW(p)); },
         "written 0 bytes instead of"},
        {"file cannot be opened",
         [](const std::filesystem::path& p) -> std::unique_ptr<dbf::TDBFStream> {
             throw Exception("Cannot open file \"" + p.string() + "\". Input/output error");
         },
         "Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        auto path = dir.Write("T.DBF", "0123456789");
        bool failing = true;
        dbf::TDBFJournal journal(dbf::TDBFJournal::FileFor(path), [&](const std::filesystem::path& p) {
            return failing ? c.Failing(p) : std::unique_ptr<dbf::TDBFStream>(OpenRW(p));
        });
        auto stream = OpenRW(path);
        journal.Attach(*stream, path);
        journal.Begin();
        stream->WriteAt(2, "abc", 3);
        stream->WriteAt(10, "tail", 4);
        try {
            journal.Rollback();
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("The changes could not be undone; the journal \"" + journal.FileName().string() +
                                   "\" is kept for another attempt."),
                      std::string::npos)
                << message;
            EXPECT_NE(message.find(c.Message), std::string::npos) << message;
        }
        EXPECT_TRUE(journal.Active());
        EXPECT_TRUE(std::filesystem::exists(journal.FileName()));
        failing = false;
        journal.Rollback();
        EXPECT_FALSE(journal.Active());
        EXPECT_EQ(ReadFile(path), "0123456789");
        EXPECT_FALSE(std::filesystem::exists(journal.FileName()));
    }
}

TEST(DBFJournal, JournalFileSitsBesideTheTableAndNamesOnlyFilesOfItsFolder)
{
    TempDir dir;
    EXPECT_EQ(dbf::TDBFJournal::FileFor(dir.Path() / "People.dbf"), dir.Path() / "People.dbf-journal");
    auto path = dir.Write("T.DBF", "0123456789");
    std::filesystem::create_directory(dir.Path() / "sub");
    auto elsewhere = dir.Write("sub/T.FPT", "abc");
    dbf::TDBFJournal journal(dbf::TDBFJournal::FileFor(path));
    auto stream = OpenRW(elsewhere);
    EXPECT_THROW(journal.Attach(*stream, elsewhere), Exception);
}

// A link planted under the journal's name once made the journal write through it into another file; a
// FIFO there would hang the next opener. The journal writes only a file of its own, and reads only a regular
// file.
TEST(DBFJournal, WhatStandsUnderTheJournalsNameIsNeverFollowedOrWaitedOn)
{
    enum class Entry { LinkToFile, DanglingLink, Fifo };
    struct Case {
        const char* Name;
        Entry Kind;
    } cases[] = {{"a link to another file", Entry::LinkToFile},
                 {"a dangling link", Entry::DanglingLink},
                 {"a FIFO", Entry::Fifo}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        auto path = dir.Write("T.DBF", "0123456789");
        auto victim = dir.Write("victim.txt", "precious");
        const auto journalFile = dbf::TDBFJournal::FileFor(path);
        switch (c.Kind) {
        case Entry::LinkToFile: std::filesystem::create_symlink(victim, journalFile); break;
        case Entry::DanglingLink: std::filesystem::create_symlink(dir.Path() / "nowhere", journalFile); break;
        case Entry::Fifo: ASSERT_EQ(::mkfifo(journalFile.c_str(), 0644), 0); break;
        }
        // Undo refuses it by name instead of following or waiting on it.
        const auto undo = testsupport::RunBounded([&] {
            dbf::TDBFJournal::Undo(journalFile);
            return std::string("undone");
        });
        ASSERT_TRUE(undo.Finished) << undo.Text;
        EXPECT_NE(undo.Text.find("Cannot open the journal file \"" + journalFile.string() + "\""), std::string::npos)
            << undo.Text;
        // A session of a writer holding the lock replaces it with a journal of its own.
        dbf::TDBFJournal journal(journalFile);
        auto stream = OpenRW(path);
        journal.Attach(*stream, path);
        journal.Begin();
        stream->WriteAt(0, "abc", 3);
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(journalFile)));
        journal.Rollback();
        EXPECT_EQ(ReadFile(path), "0123456789");
        EXPECT_EQ(ReadFile(victim), "precious");
    }
}

// ---------------------------------------------------------------------------------------------
// Writer lock and sessions

TEST(DBFWriterLock, OneWriterAtATimeWhateverElseOpensAndClosesTheFile)
{
    TempDir dir;
    auto path = dir.Write("T.DBF", "0123456789");
    dbf::TDBFWriterLock first(path), second(path);
    ASSERT_TRUE(first.TryLock());
    EXPECT_FALSE(second.TryLock());
    // Another descriptor of the file opened and closed in this process does not drop the lock (a
    // process-associated lock would be gone now).
    { dbf::TDBFFileStream other(path, false, dbf::TShareMode::DenyNone); }
    EXPECT_FALSE(second.TryLock());
    try {
        second.Lock(100ms);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Another process is writing the table \"" + path.string() + "\"; gave up waiting after 100 ms");
    }
    // Another process is kept out as well.
    pid_t child = fork();
    if (child == 0) {
        alarm(10);
        dbf::TDBFWriterLock lock(path);
        _exit(lock.TryLock() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The waiting writer gets the lock when the first one lets go.
    std::thread release([&] {
        std::this_thread::sleep_for(30ms);
        first.Unlock();
    });
    second.Lock(10s);
    release.join();
    EXPECT_TRUE(second.Locked());
    EXPECT_FALSE(first.TryLock());
}

namespace {

// A writer in a child process that changes the table inside a session and dies without ending it.
void DieInSession(const std::filesystem::path& path)
{
    pid_t child = fork();
    if (child == 0) {
        alarm(10);
        dbf::TDBFWriteSession session(path);
        session.Begin(1s);
        auto stream = OpenRW(path);
        session.Attach(*stream, path);
        stream->WriteAt(0, "XY", 2);
        stream->WriteAt(10, "appended", 8);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

TEST(DBFWriteSession, DeadWritersChangesAreUndoneByTheNextOpenerOrWriter)
{
    for (bool byWriter : {false, true}) {
        SCOPED_TRACE(byWriter ? "next writer" : "next opener");
        TempDir dir;
        auto path = dir.Write("T.DBF", "0123456789");
        DieInSession(path);
        ASSERT_EQ(ReadFile(path), "XY23456789appended");
        ASSERT_TRUE(std::filesystem::exists(dbf::TDBFJournal::FileFor(path)));
        if (byWriter) {
            dbf::TDBFWriteSession session(path);
            EXPECT_TRUE(session.Begin(1s));
            session.Commit();
        } else
            EXPECT_TRUE(dbf::TDBFWriteSession::RecoverAbandoned(path));
        EXPECT_EQ(ReadFile(path), "0123456789");
        EXPECT_FALSE(std::filesystem::exists(dbf::TDBFJournal::FileFor(path)));
        EXPECT_FALSE(dbf::TDBFWriteSession::RecoverAbandoned(path));
    }
}

TEST(DBFWriteSession, LiveWritersJournalIsLeftAlone)
{
    TempDir dir;
    auto path = dir.Write("T.DBF", "0123456789");
    dbf::TDBFWriteSession writer(path);
    writer.Begin(1s);
    auto stream = OpenRW(path);
    writer.Attach(*stream, path);
    stream->WriteAt(0, "XY", 2);
    EXPECT_FALSE(dbf::TDBFWriteSession::RecoverAbandoned(path));
    EXPECT_EQ(ReadFile(path), "XY23456789");
    dbf::TDBFWriteSession other(path);
    EXPECT_THROW(other.Begin(50ms), Exception);
    writer.Commit();
    EXPECT_FALSE(std::filesystem::exists(dbf::TDBFJournal::FileFor(path)));
    EXPECT_FALSE(other.Begin(1s));
    other.Commit();
    EXPECT_EQ(ReadFile(path), "XY23456789");
}

TEST(DBFWriteSession, UnfinishedChangeThatCannotBeUndoneFailsTheOpenNamingTheJournal)
{
    TempDir dir;
    auto path = dir.Write("T.DBF", "0123456789");
    DieInSession(path);
    const auto journal = dbf::TDBFJournal::FileFor(path);
    try {
        dbf::TDBFWriteSession::RecoverAbandoned(
            path, [](const std::filesystem::path& p) { return std::make_unique<RefusingStream>(OpenRW(p)); });
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("The table \"" + path.string() +
                                              "\" has an unfinished change that could not be undone (journal \"" +
                                              journal.string() + "\")."),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(std::filesystem::exists(journal));
    EXPECT_TRUE(dbf::TDBFWriteSession::RecoverAbandoned(path));
    EXPECT_EQ(ReadFile(path), "0123456789");
}

TEST(DBFWriteSession, SessionLeftOpenIsRolledBackAndLetsTheNextWriterIn)
{
    TempDir dir;
    auto path = dir.Write("T.DBF", "0123456789");
    {
        dbf::TDBFWriteSession session(path);
        session.Begin(1s);
        auto stream = OpenRW(path);
        session.Attach(*stream, path);
        stream->WriteAt(3, "abc", 3);
    }
    EXPECT_EQ(ReadFile(path), "0123456789");
    EXPECT_FALSE(std::filesystem::exists(dbf::TDBFJournal::FileFor(path)));
    dbf::TDBFWriterLock lock(path);
    EXPECT_TRUE(lock.TryLock());
}
