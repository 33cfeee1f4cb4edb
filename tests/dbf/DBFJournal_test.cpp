// The write journal: before-images, undo, the journal file and its damage, the writer lock and sessions.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The bytes of an image, read from the journal file where the reader says they lie.
std::string ImageBytes(const std::filesystem::path& journalFile, const dbf::TJournalContents::TImage& image)
{
    return ReadFile(journalFile).substr(std::size_t(image.At), image.Length);
}

// The images of a journal file as "offset:bytes" items, in the order they were written.
std::string Images(const std::filesystem::path& journalFile)
{
    const auto contents = dbf::TDBFJournal::Read(journalFile);
    std::string out;
    for (const auto& image : contents.Images) {
        if (!out.empty()) out += '|';
        out += fmt::format("{}{}:{}", contents.Files[image.File].Name, image.Offset, ImageBytes(journalFile, image));
    }
    return out;
}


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
        {"a write bridging two saved ranges saves the gap",
         {W(0, 1, "a"), W(0, 5, "b"), W(0, 0, "xxxxxxx")},
         "T.DBF1:1|T.DBF5:5|T.DBF0:0|T.DBF2:234|T.DBF6:6"},
        {"a write across the end saves the part below it", {W(0, 8, "abcd")}, "T.DBF8:89"},
        {"writes beyond the end save nothing", {W(0, 10, "abc"), W(0, 20, "zz")}, ""},
        {"a cut saves what it removes", {S(0, 4), W(0, 6, "q")}, "T.DBF4:456789"},
        {"a cut after a write saves only the rest", {W(0, 5, "ab"), S(0, 3)}, "T.DBF5:56|T.DBF3:34|T.DBF7:789"},
        {"an extension saves nothing", {S(0, 20), W(0, 15, "x")}, ""},
        {"a cut to more than the old size saves nothing", {W(0, 12, "x"), S(0, 11)}, ""},
        {"each file has its own ranges", {W(0, 1, "ab"), W(1, 1, "ab"), W(0, 2, "cd")}, "T.DBF1:12|T.FPT1:bc|T.DBF3:3"},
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
        EXPECT_EQ(Images(journal.FileName()), c.Images);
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
        EXPECT_LE(image.Length, dbf::TDBFJournal::ImageChunk);
        EXPECT_EQ(image.Offset, 1000 + std::int64_t(saved.size()));
        saved += ImageBytes(journal.FileName(), image);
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
        cases.push_back({fmt::format("second image with byte {} damaged", at), journalAfterFirst + flipped,
                         afterFirst});
    }
    cases.push_back({"length field of ~4 GiB",
                     journalAfterFirst + std::string("\xFF\xFF\xFF\xFF", 4) + second.substr(4), afterFirst});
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
         "it names \"../T.DBF\", which is not a file of the table \"T.DBF\""},
        {"a path as name", Magic + FileRecord(0, 10, "sub/T.DBF"),
         "it names \"sub/T.DBF\", which is not a file of the table"},
        {"a negative size", Magic + FileRecord(0, -1, "T.DBF"), "a wrong file record"},
        {"files numbered out of order", Magic + FileRecord(1, 10, "T.DBF"), "a wrong file record"},
        {"an image of an unknown file", Magic + FileRecord(0, 10, "T.DBF") + ImageRecord(1, 0, "x"),
         "an image of an unknown file"},
        {"an image beyond the old size", Magic + FileRecord(0, 10, "T.DBF") + ImageRecord(0, 8, "xyz"),
         "an image outside the file \"T.DBF\""},
        {"an image at a negative offset", Magic + FileRecord(0, 10, "T.DBF") + ImageRecord(0, -2, "xy"),
         "an image outside the file"},
        {"an unknown kind",
         Magic + FileRecord(0, 10, "T.DBF") +
             Record("\x07"
                    "abc"),
         "a record of unknown kind 7"},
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
        {"writes refused", [](const std::filesystem::path& p) { return std::make_unique<RefusingStream>(OpenRW(p)); },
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
    {
        dbf::TDBFFileStream other(path, false, dbf::TShareMode::DenyNone);
    }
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
        // The statement's end: its kept writes reach the file.
        session.Journal().Publish();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

// A reader never changes the folder: it refuses a table a dead writer left half changed, naming the journal,
// and leaves every byte as it is; the next writer undoes the change under the lock.
TEST(DBFWriteSession, DeadWritersChangeIsRefusedToReadersAndUndoneByTheNextWriter)
{
    TempDir dir;
    auto path = dir.Write("T.DBF", "0123456789");
    DieInSession(path);
    const auto journal = dbf::TDBFJournal::FileFor(path);
    const std::string journalBytes = ReadFile(journal);
    try {
        dbf::TDBFWriteSession::CheckReadable(path);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The table \"" + path.string() + "\" has an unfinished change of a writer that stopped (journal \"" +
                      journal.string() + "\"); the next statement that writes the table undoes it");
    }
    EXPECT_EQ(ReadFile(path), "XY23456789appended");
    EXPECT_EQ(ReadFile(journal), journalBytes);

    dbf::TDBFWriteSession session(path);
    EXPECT_TRUE(session.Begin(1s));
    session.Commit();
    EXPECT_EQ(ReadFile(path), "0123456789");
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_NO_THROW(dbf::TDBFWriteSession::CheckReadable(path));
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
    // The writer keeps its changes until it publishes them; readers then see them.
    EXPECT_EQ(ReadFile(path), "0123456789");
    std::string seen(10, '\0');
    EXPECT_EQ(stream->ReadAt(0, seen.data(), seen.size()), 10u);
    EXPECT_EQ(seen, "XY23456789");
    writer.Journal().Publish();
    EXPECT_NO_THROW(dbf::TDBFWriteSession::CheckReadable(path));
    EXPECT_EQ(ReadFile(path), "XY23456789");
    dbf::TDBFWriteSession other(path);
    EXPECT_THROW(other.Begin(50ms), Exception);
    writer.Commit();
    EXPECT_FALSE(std::filesystem::exists(dbf::TDBFJournal::FileFor(path)));
    EXPECT_FALSE(other.Begin(1s));
    other.Commit();
    EXPECT_EQ(ReadFile(path), "XY23456789");
}

TEST(DBFWriteSession, UnfinishedChangeThatCannotBeUndoneFailsTheWriterNamingTheJournal)
{
    TempDir dir;
    auto path = dir.Write("T.DBF", "0123456789");
    DieInSession(path);
    const auto journal = dbf::TDBFJournal::FileFor(path);
    {
        dbf::TDBFWriteSession session(path, [](const std::filesystem::path& p) {
            return std::make_unique<RefusingStream>(OpenRW(p));
        });
        try {
            session.Begin(1s);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("The table \"" + path.string() +
                                                 "\" has an unfinished change that could not be undone (journal \"" +
                                                 journal.string() + "\")."),
                      std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(session.Active());
    }
    EXPECT_TRUE(std::filesystem::exists(journal));
    // The lock went with the failure: the next writer gets it and undoes the change.
    dbf::TDBFWriteSession session(path);
    EXPECT_TRUE(session.Begin(1s));
    session.Commit();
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

// ---------------------------------------------------------------------------------------------
// Planted journals

// A journal file is outside input: anyone who can write the folder can plant one beside a table. It may act
// on nothing but that table's own files, and only to sizes it holds the bytes for; every record is checked
// before the first byte is written, by the writer that undoes it and by the reader that refuses the table.
TEST(DBFJournal, PlantedJournalActsOnNothingButItsTablesOwnBytes)
{
    const std::string table = "0123456789";
    struct Case {
        const char* Name;
        std::string Journal;
        const char* Message;
    } cases[] = {
        {"another table of the folder", Magic + FileRecord(0, 8, "precos.dbf") + ImageRecord(0, 0, "XXXXXXXX"),
         "it names \"precos.dbf\", which is not a file of the table \"latex.dbf\""},
        {"another table's memo file", Magic + FileRecord(0, 8, "precos.dbt"),
         "it names \"precos.dbt\", which is not a file of the table \"latex.dbf\""},
        {"a size before the session it holds no bytes for",
         Magic + FileRecord(0, std::int64_t(1) << 40, "latex.dbf") + ImageRecord(0, 0, "AB"),
         "it would make \"latex.dbf\" 1099511627776 bytes long without holding the bytes beyond 10"},
        {"one file twice", Magic + FileRecord(0, 10, "latex.dbf") + FileRecord(1, 10, "latex.dbf"),
         "it names \"latex.dbf\" twice"},
        {"a master record naming any file", Magic + FileRecord(0, 10, "latex.dbf") + Record("\x03/etc/passwd"),
         "a master record that names no master file"},
        {"a master record naming a path below the folder",
         Magic + FileRecord(0, 10, "latex.dbf") + Record("\x03sub/latex.dbf-mj0123456789abcdef"),
         "a master record that names a file outside the journal's folder"},
        {"a master record naming a master of another folder",
         Magic + FileRecord(0, 10, "latex.dbf") + Record("\x03/tmp/latex.dbf-mj0123456789abcdef"),
         "a master record that names a file outside the journal's folder"},
        {"a record behind the master record",
         Magic + FileRecord(0, 10, "latex.dbf") + Record("\x03latex.dbf-mj0123456789abcdef") + ImageRecord(0, 0, "AB"),
         "a record behind the master record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        const auto path = dir.Write("latex.dbf", table);
        const auto victim = dir.Write("precos.dbf", "precious");
        dir.Write("precos.dbt", "memo");
        const auto journal = dir.Write("latex.dbf-journal", c.Journal);
        const auto before = FolderFiles(dir.Path());
        for (bool writer : {false, true}) {
            try {
                if (writer) {
                    dbf::TDBFWriteSession session(path);
                    session.Begin(1s);
                } else
                    dbf::TDBFWriteSession::CheckReadable(path);
                ADD_FAILURE() << "no error";
            } catch (const Exception& e) {
                EXPECT_NE(std::string(e.what()).find("\"" + journal.string() + "\" is damaged: " + c.Message),
                          std::string::npos)
                    << e.what();
            }
            EXPECT_EQ(FolderFiles(dir.Path()), before);
        }
        EXPECT_EQ(std::filesystem::file_size(path), table.size());
    }
}

// A journal whose transaction committed (its master file is gone) is only removed; one whose master still
// exists did not commit and is undone, and the master goes with the last journal that names it. A journal
// and its master name each other by name; those of earlier writers, by absolute path, are read as well.
TEST(DBFJournal, JournalOfACommittedTransactionIsRemovedNotUndone)
{
    for (bool byPath : {false, true})
        for (bool committed : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", committed ? "master gone" : "master present",
                                     byPath ? "named by absolute path" : "named by name"));
            TempDir dir;
            const auto path = dir.Write("T.DBF", "XY23456789");
            const auto master = dir.Path() / "T.DBF-mj00112233445566ff";
            const auto named = [&](const std::filesystem::path& file) {
                return byPath ? file.string() : file.filename().string();
            };
            const auto journal = dir.Write("T.DBF-journal", Magic + FileRecord(0, 10, "T.DBF") +
                                                                ImageRecord(0, 0, "01") +
                                                                Record("\x03" + named(master)));
            if (!committed) dir.Write(master.filename().string(), "DBFMSTR1\nU.DBF-journal\n" + named(journal) + "\n");
            if (committed)
                EXPECT_NO_THROW(dbf::TDBFWriteSession::CheckReadable(path));
            else
                EXPECT_THROW(dbf::TDBFWriteSession::CheckReadable(path), Exception);
            dbf::TDBFWriteSession session(path);
            EXPECT_TRUE(session.Begin(1s));
            session.Commit();
            EXPECT_EQ(ReadFile(path), committed ? "XY23456789" : "0123456789");
            EXPECT_FALSE(std::filesystem::exists(journal));
            EXPECT_FALSE(std::filesystem::exists(master));
        }
}

namespace {

// The bytes this process has read so far (the kernel's count of every read call); -1 where it is not kept.
std::int64_t BytesRead()
{
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        std::int64_t value = 0;
        io >> value;
        if (key == "rchar:") return value;
    }
    return -1;
}

// The entries of a folder: each file's bytes, or its size for one larger than a master may be (read no further).
std::map<std::string, std::string> Entries(const std::filesystem::path& dir)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const auto size = std::filesystem::file_size(entry.path());
        entries[entry.path().filename().string()] = size > (1u << 20) ? fmt::format("{} bytes", size)
                                                                      : ReadFile(entry.path());
    }
    return entries;
}

} // namespace

// A journal whose master record named "*-mj<16 hex>" in another folder made the first writer delete that file,
// and a planted sparse 2 GiB master beside a journal was read whole by the next writer (172 s, 2.1 GB). A master
// is now its journal's only when it lies beside the journal, is a master (whole, at most 1 MiB, its size asked
// before a byte is read) and names the journal: anything else makes the journal damaged, refused to readers and
// writers alike, and nothing changes in either folder. A file named like a master that no journal names is
// left as it is, unread.
TEST(DBFJournal, PlantedMasterIsRefusedAndNothingChanges)
{
    constexpr std::uint64_t Huge = std::uint64_t(2) << 30;
    struct Case {
        const char* Name;
        bool Elsewhere;     // the master lies in another folder, named by its absolute path
        std::string Master; // the master's name
        std::string Bytes;  // the master's bytes ("" and Sparse: a 2 GiB hole)
        bool Sparse;
        bool Named;          // the journal's master record names it
        const char* Message; // the journal's damage; null: the journal is undone, the master left alone
    } cases[] = {
        {"an empty master of another folder", true, "latex.dbf-mj0123456789abcdef", "", false, true,
         "a master record that names a file outside the journal's folder"},
        {"a master of another folder holding only its magic", true, "latex.dbf-mj0123456789abcdef", "DBFMSTR1\n", false,
         true, "a master record that names a file outside the journal's folder"},
        {"a master of another folder naming the journal", true, "latex.dbf-mj0123456789abcdef",
         "DBFMSTR1\nlatex.dbf-journal\n", false, true,
         "a master record that names a file outside the journal's folder"},
        {"a master named after another table", false, "precos.dbf-mj0123456789abcdef", "DBFMSTR1\nprecos.dbf-journal\n",
         false, true, "does not name it"},
        {"a master holding only its magic", false, "latex.dbf-mj0123456789abcdef", "DBFMSTR1\n", false, true,
         "does not name it"},
        {"a master that is no master", false, "latex.dbf-mj0123456789abcdef", "precious bytes\n", false, true,
         "is no master file"},
        {"a sparse 2 GiB master", false, "latex.dbf-mj0123456789abcdef", "", true, true, "is no master file"},
        {"a sparse 2 GiB file named like a master, named by no journal", false, "latex.dbf-mj0123456789abcdef", "",
         true, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir, other;
        const auto path = dir.Write("latex.dbf", "XY23456789");
        dir.Write("precos.dbf", "precious");
        const auto master = (c.Elsewhere ? other : dir).Write(c.Master, c.Bytes);
        if (c.Sparse) std::filesystem::resize_file(master, Huge);
        const std::string record = c.Elsewhere ? master.string() : master.filename().string();
        const auto journal = dir.Write("latex.dbf-journal", Magic + FileRecord(0, 10, "latex.dbf") +
                                                                ImageRecord(0, 0, "01") +
                                                                (c.Named ? Record("\x03" + record) : ""));
        const auto before = std::make_pair(Entries(dir.Path()), Entries(other.Path()));
        // Neither a reader nor the writer reads more of a master than a master may hold (1 MiB).
        const std::int64_t readBefore = BytesRead();
        const auto readBounded = [&] {
            if (readBefore >= 0) {
                EXPECT_LT(BytesRead() - readBefore, 16 << 20);
            }
        };
        // A reader refuses the table either way: the journal is damaged, or a dead writer's to undo.
        EXPECT_THROW(dbf::TDBFWriteSession::CheckReadable(path), Exception);
        readBounded();
        EXPECT_EQ(std::make_pair(Entries(dir.Path()), Entries(other.Path())), before);
        dbf::TDBFWriteSession session(path);
        if (!c.Message) {
            EXPECT_TRUE(session.Begin(1s));
            readBounded();
            session.Commit();
            EXPECT_EQ(ReadFile(path), "0123456789");
            EXPECT_FALSE(std::filesystem::exists(journal));
            EXPECT_EQ(std::filesystem::file_size(master), Huge);
            continue;
        }
        try {
            session.Begin(1s);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("\"" + journal.string() + "\" is damaged: "), std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
        }
        readBounded();
        EXPECT_EQ(std::make_pair(Entries(dir.Path()), Entries(other.Path())), before);
    }
}

// ---------------------------------------------------------------------------------------------
// Savepoints

// A script of savepoint steps on a table file and its memo file: "S n" opens savepoint n, "R n" rolls back to
// it, "L n" releases it, "W f offset bytes" writes into file f (0 table, 1 memo), "C f size" cuts or extends.
TEST(DBFJournal, SavepointsTakeBackWhatFollowedThemAndTheSessionGoesOn)
{
    struct Case {
        const char* Name;
        std::vector<std::string> Steps;
        const char* Table;
        const char* Memo;
    } cases[] = {
        {"a rollback takes back what followed the savepoint",
         {"W 0 2 ab", "S 0", "W 0 4 cd", "W 0 12 tail", "R 0"},
         "01ab456789",
         "abcdef"},
        {"an inner rollback keeps the outer changes",
         {"S 0", "W 0 0 A", "S 1", "W 0 0 B", "W 0 5 C", "R 1"},
         "A123456789",
         "abcdef"},
        {"an outer rollback takes back the inner changes too",
         {"S 0", "W 0 0 A", "S 1", "W 0 0 B", "W 1 1 C", "R 1", "W 0 3 D", "R 0"},
         "0123456789",
         "abcdef"},
        {"a released savepoint's changes belong to the one around it",
         {"S 0", "S 1", "W 0 0 A", "L 1", "W 0 1 B", "R 0"},
         "0123456789",
         "abcdef"},
        // Savepoints opened with nothing changed between them stand for one moment.
        {"an inner savepoint opened at once rolls back alone and the outer stays open",
         {"W 0 0 Z", "S 0", "S 1", "W 0 1 A", "R 1", "W 0 2 B", "L 1", "W 0 3 C", "R 0", "W 0 4 D"},
         "Z123D56789",
         "abcdef"},
        {"savepoints opened at once, the outer rolled back",
         {"S 0", "S 1", "S 2", "W 0 0 A", "R 2", "W 1 0 B", "R 0", "W 0 9 E"},
         "012345678E",
         "abcdef"},
        {"a savepoint opened after a rollback to the one below",
         {"S 0", "W 0 0 A", "R 0", "S 1", "W 0 1 B", "R 1", "W 0 2 C", "R 0", "S 1", "W 1 5 F", "L 1"},
         "0123456789",
         "abcdeF"},
        {"a cut and a regrowth", {"W 0 0 Z", "S 0", "C 0 4", "W 0 6 xx", "W 1 6 grown", "R 0"}, "Z123456789", "abcdef"},
        // The inner rollback cuts off the only image of byte 0 the outer savepoint had.
        {"an outer rollback after an inner one was rolled back and released",
         {"S 0", "W 0 9 x", "S 1", "W 0 0 A", "R 1", "L 1", "W 0 0 B", "R 0"},
         "0123456789",
         "abcdef"},
        {"an outer rollback after an inner one rolled back twice",
         {"S 0", "W 1 5 x", "S 1", "W 0 2 A", "W 1 0 y", "R 1", "W 0 2 B", "R 1", "L 1", "W 0 2 C", "W 1 0 z", "R 0"},
         "0123456789",
         "abcdef"},
        {"a rollback below every open savepoint takes back to the lowest",
         {"W 0 9 q", "S 3", "W 0 0 Q", "R 1"},
         "012345678q",
         "abcdef"},
        {"a rollback above every open savepoint takes back nothing", {"S 0", "W 0 0 Q", "R 5"}, "Q123456789", "abcdef"},
        {"the savepoint stays open after a rollback to it",
         {"S 0", "W 1 0 X", "R 0", "W 1 1 Y", "R 0"},
         "0123456789",
         "abcdef"},
        {"a change before any savepoint stays", {"W 1 0 M", "S 0", "W 1 0 N", "R 0"}, "0123456789", "Mbcdef"},
        // Under the writer lock the cut publishes what was kept: K and A reach the disk, B and Z stay kept.
        {"a rollback after a publish takes back on the disk only what was written there since",
         {"W 0 5 K", "S 0", "W 0 0 A", "C 1 4", "W 0 2 B", "W 1 1 Z", "R 0"},
         "01234K6789",
         "abcdef"},
        // O writes over the bytes the stream shows, handing them to the journal (an update over the record it
        // read): kept bytes among them, several savepoints, a range partly saved before.
        {"writes over the bytes read are taken back like any others",
         {"W 0 0 A", "S 0", "O 0 0 BC", "S 1", "O 0 1 DE", "O 1 2 xy", "R 1", "O 0 3 F", "R 0", "O 1 0 G"},
         "A123456789",
         "Gbcdef"},
        {"a write over bytes read, released into the savepoint around it",
         {"S 0", "O 0 4 PQ", "S 1", "O 0 3 RST", "L 1", "W 0 9 U", "R 0"},
         "0123456789",
         "abcdef"},
    };
    for (const auto& c : cases) {
        for (auto [commit, locked] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
            // A session under the writer lock keeps the files' sizes itself rather than asking for them.
            SCOPED_TRACE(fmt::format("{}, {}{}", c.Name, commit ? "commit" : "rollback",
                                     locked ? ", writer locked" : ""));
            TempDir dir;
            std::filesystem::path files[] = {dir.Write("T.DBF", "0123456789"), dir.Write("T.FPT", "abcdef")};
            dbf::TDBFJournal journal(dbf::TDBFJournal::FileFor(files[0]));
            std::unique_ptr<dbf::TDBFFileStream> streams[] = {OpenRW(files[0]), OpenRW(files[1])};
            journal.Attach(*streams[0], files[0]);
            journal.Attach(*streams[1], files[1]);
            journal.Begin(locked);
            for (const auto& step : c.Steps) {
                std::istringstream in(step);
                char kind;
                in >> kind;
                int a = 0;
                in >> a;
                if (kind == 'S') journal.Savepoint(a);
                if (kind == 'R') journal.RollbackToSavepoint(a);
                if (kind == 'L') journal.ReleaseSavepoint(a);
                std::int64_t b = 0;
                std::string bytes;
                if (kind == 'W') {
                    in >> b >> bytes;
                    Apply(*streams[a], W(a, b, bytes));
                }
                if (kind == 'O') {
                    in >> b >> bytes;
                    std::string before(bytes.size(), '\0');
                    ASSERT_EQ(streams[a]->ReadAt(b, before.data(), before.size()), before.size());
                    ASSERT_EQ(streams[a]->WriteOverAt(b, bytes.data(), bytes.size(), before.data()), bytes.size());
                }
                if (kind == 'C') {
                    in >> b;
                    Apply(*streams[a], S(a, b));
                }
            }
            // The streams show the changes; under the writer lock they are kept unwritten until the commit,
            // rollbacks to savepoints included (a cut is written at once, and what was kept before it).
            const auto shown = [](dbf::TDBFStream& stream) {
                std::string bytes(std::size_t(stream.Size()), '\0');
                bytes.resize(stream.ReadAt(0, bytes.data(), bytes.size()));
                return bytes;
            };
            EXPECT_EQ(shown(*streams[0]), c.Table);
            EXPECT_EQ(shown(*streams[1]), c.Memo);
            const bool cuts = std::any_of(c.Steps.begin(), c.Steps.end(),
                                          [](const std::string& step) { return step[0] == 'C'; });
            if (!locked || cuts) {
                EXPECT_EQ(ReadFile(files[0]), c.Table);
                EXPECT_EQ(ReadFile(files[1]), c.Memo);
            } else {
                EXPECT_EQ(ReadFile(files[0]), "0123456789");
                EXPECT_EQ(ReadFile(files[1]), "abcdef");
            }
            if (commit) {
                journal.Commit();
                EXPECT_EQ(ReadFile(files[0]), c.Table);
                EXPECT_EQ(ReadFile(files[1]), c.Memo);
            } else {
                journal.Rollback();
                EXPECT_EQ(ReadFile(files[0]), "0123456789");
                EXPECT_EQ(ReadFile(files[1]), "abcdef");
            }
        }
    }
}

// Long scripts of scattered writes, cuts and nested savepoints, checked after every step against a model that
// keeps a copy of both files for each open savepoint: a savepoint's changes spread over many ranges, rolled
// back in part and released in any order.
TEST(DBFJournal, ScatteredChangesUnderNestedSavepointsMatchAModel)
{
    std::string original[2] = {std::string(3000, '\0'), std::string(500, '\0')};
    for (std::size_t i = 0; i < original[0].size(); ++i) original[0][i] = char('a' + i % 26);
    for (std::size_t i = 0; i < original[1].size(); ++i) original[1][i] = char('A' + i % 26);
    for (std::uint32_t seed = 1; seed <= 24; ++seed) {
        const bool locked = seed % 2 == 0;
        SCOPED_TRACE(fmt::format("seed {}{}", seed, locked ? ", writer locked" : ""));
        std::mt19937 rng(seed);
        const auto below = [&](std::uint32_t n) { return std::uint32_t(rng() % n); };
        TempDir dir;
        std::filesystem::path files[] = {dir.Write("T.DBF", original[0]), dir.Write("T.FPT", original[1])};
        dbf::TDBFJournal journal(dbf::TDBFJournal::FileFor(files[0]));
        std::unique_ptr<dbf::TDBFFileStream> streams[] = {OpenRW(files[0]), OpenRW(files[1])};
        journal.Attach(*streams[0], files[0]);
        journal.Attach(*streams[1], files[1]);
        journal.Begin(locked);
        // The files as they stand, and as they stood when each open savepoint opened (lowest first).
        std::string now[2] = {original[0], original[1]};
        struct Open {
            int Level;
            std::string Files[2];
        };
        std::vector<Open> open;
        std::string script;
        for (int step = 0; step < 300; ++step) {
            const std::uint32_t kind = below(100);
            const int level = int(below(4));
            if (kind < 8) {
                std::erase_if(open, [&](const Open& o) { return o.Level >= level; });
                open.push_back({level, {now[0], now[1]}});
                journal.Savepoint(level);
                script += fmt::format(" S{}", level);
            } else if (kind < 13) {
                auto it = std::find_if(open.begin(), open.end(), [&](const Open& o) { return o.Level >= level; });
                if (it != open.end()) {
                    now[0] = it->Files[0];
                    now[1] = it->Files[1];
                    open.erase(std::next(it), open.end());
                }
                journal.RollbackToSavepoint(level);
                script += fmt::format(" R{}", level);
            } else if (kind < 17) {
                std::erase_if(open, [&](const Open& o) { return o.Level >= level; });
                journal.ReleaseSavepoint(level);
                script += fmt::format(" L{}", level);
            } else if (kind < 19) {
                const int f = int(below(2));
                const std::size_t size = original[f].size() - 200 + below(400);
                now[f].resize(size, '\0');
                streams[f]->SetSize(std::int64_t(size));
                script += fmt::format(" C{}:{}", f, size);
            } else {
                const int f = kind < 30 ? 1 : 0;
                const std::size_t offset = below(std::uint32_t(now[f].size() + 10));
                const std::string bytes(1 + below(kind < 90 ? 8 : 300), char('0' + step % 10));
                if (now[f].size() < offset + bytes.size()) now[f].resize(offset + bytes.size(), '\0');
                now[f].replace(offset, bytes.size(), bytes);
                ASSERT_EQ(streams[f]->WriteAt(std::int64_t(offset), bytes.data(), bytes.size()), bytes.size());
                script += fmt::format(" W{}:{}+{}", f, offset, bytes.size());
            }
            for (int f = 0; f < 2; ++f) {
                std::string shown(std::size_t(streams[f]->Size()), '\0');
                shown.resize(streams[f]->ReadAt(0, shown.data(), shown.size()));
                ASSERT_EQ(shown, now[f]) << "file " << f << " after" << script;
            }
        }
        if (seed % 4 < 2) {
            journal.Commit();
            EXPECT_EQ(ReadFile(files[0]), now[0]);
            EXPECT_EQ(ReadFile(files[1]), now[1]);
        } else {
            journal.Rollback();
            EXPECT_EQ(ReadFile(files[0]), original[0]);
            EXPECT_EQ(ReadFile(files[1]), original[1]);
        }
    }
}

// Scripts of the writes a statement of many rows makes under the writer lock, each step checked against a model
// of the file: records appended behind the last over its end-of-file byte and the header written again, so that
// the run they grow passes the size at which it gets pages of its own (grown without being copied, its new bytes
// never zeroed), publishes that leave that memory for the next runs, rollbacks to savepoints that cut a grown run
// or drop it, and sessions that end and leave nothing behind for the next one. "A n" appends n records, "G n"
// writes a byte n bytes beyond the end, "X n" writes over record n, "Y n" writes n bytes from 10 bytes
// before the records' end, "P" publishes, "S n", "R n", "L n" open,
// roll back to and release savepoint n, "E c" or "E r" commits or rolls back the session and begins the next one.
TEST(DBFJournal, GrownKeptRunsMatchAModel)
{
    struct Case {
        const char* Name;
        std::vector<std::string> Steps;
    } cases[] = {
        {"a run grows past its own pages and is published", {"A 3000", "P", "A 3000", "E c"}},
        {"a run grows again in the memory a publish left", {"A 3000", "P", "A 5000", "P", "A 100", "E r", "A 7000"}},
        {"a rollback to a savepoint after a run grew", {"A 10", "S 0", "A 3000", "R 0", "A 20", "L 0"}},
        {"a rollback cuts a grown run that grows again",
         {"S 0", "A 2000", "S 1", "A 3000", "X 2500", "R 1", "A 500", "R 0", "A 5"}},
        {"a rollback after a grown run was published", {"A 100", "S 0", "A 3000", "P", "A 2000", "R 0", "A 10"}},
        // The records' run, grown last, meets the run beyond it: the two are joined.
        {"a write from a grown run into the next one", {"A 2000", "G 5", "Y 12", "Y 30", "A 3", "P", "A 2"}},
        {"bytes written beyond the end show zeros before them",
         {"A 1500", "G 70000", "A 10", "P", "G 100", "S 0", "A 3000", "G 5", "R 0", "A 1"}},
        {"the next session starts with none of the last one's runs",
         {"A 3000", "P", "A 3000", "E r", "G 200000", "A 40", "E c", "A 3000", "E r", "A 1"}},
        // Records past the appended bound go to the file ahead of the header that counts them.
        {"records written ahead, then rolled back to a savepoint",
         {"A 5", "S 0", "A 40000", "R 0", "A 40000", "X 3", "X 30000", "G 3", "A 2", "S 1", "A 20000", "R 1", "L 0"}},
        // More than the kept bound in one statement: published by the bound, then rolled back.
        {"a statement past the kept bound", {"A 5", "S 0", "A 150000", "X 7", "R 0", "A 2", "S 0", "A 150000", "L 0"}},
    };
    // The header's first 32 bytes are written again with every record; the records start further on.
    constexpr std::size_t Header = 96, Record = 60;
    for (const auto& c : cases) {
        for (bool commit : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.Name, commit ? "commit" : "rollback"));
            TempDir dir;
            const std::string original = std::string(Header, 'h') + '\x1a';
            auto path = dir.Write("T.DBF", original);
            dbf::TDBFJournal journal(dbf::TDBFJournal::FileFor(path));
            auto stream = OpenRW(path);
            journal.Attach(*stream, path);
            journal.Begin(true);
            std::string now = original, atBegin = original;
            std::vector<std::string> open; // the file when each open savepoint opened
            std::size_t written = 0;
            const auto write = [&](std::size_t offset, const std::string& bytes, bool append) {
                if (now.size() < offset + bytes.size()) now.resize(offset + bytes.size(), '\0');
                now.replace(offset, bytes.size(), bytes);
                const std::size_t n = append
                                          ? stream->WriteUnpublishedAt(std::int64_t(offset), bytes.data(), bytes.size())
                                          : stream->WriteAt(std::int64_t(offset), bytes.data(), bytes.size());
                ASSERT_EQ(n, bytes.size());
            };
            for (const auto& step : c.Steps) {
                std::istringstream in(step);
                char kind;
                std::string arg;
                in >> kind >> arg;
                const std::size_t n = arg.empty() || !std::isdigit(static_cast<unsigned char>(arg[0]))
                                          ? 0
                                          : std::stoul(arg);
                if (kind == 'A') {
                    for (std::size_t i = 0; i < n; ++i, ++written) {
                        std::string record(Record, char('a' + written % 26));
                        record[0] = ' ';
                        write(now.size() - 1, record + '\x1a', true);
                        write(0, fmt::format("{:<32}", written), false);
                    }
                } else if (kind == 'G') {
                    write(now.size() + n, "g", false);
                } else if (kind == 'X') {
                    write(Header + n * Record, std::string(Record, 'X'), false);
                } else if (kind == 'Y') {
                    write(Header + written * Record + 1 - 10, std::string(n, 'y'), false);
                } else if (kind == 'P') {
                    journal.Publish();
                } else if (kind == 'S') {
                    journal.Savepoint(int(n));
                    open.resize(n);
                    open.push_back(now);
                } else if (kind == 'R') {
                    journal.RollbackToSavepoint(int(n));
                    now = open.at(n);
                    open.resize(n + 1);
                } else if (kind == 'L') {
                    journal.ReleaseSavepoint(int(n));
                    open.resize(n);
                } else if (kind == 'E') {
                    open.clear();
                    if (arg == "c") {
                        journal.Commit();
                        atBegin = now;
                    } else {
                        journal.Rollback();
                        now = atBegin;
                    }
                    ASSERT_EQ(ReadFile(path), now) << "after " << step;
                    journal.Begin(true);
                }
                std::string shown(std::size_t(stream->Size()), '\0');
                shown.resize(stream->ReadAt(0, shown.data(), shown.size()));
                ASSERT_EQ(shown.size(), now.size()) << "after " << step;
                ASSERT_TRUE(shown == now) << "after " << step;
                // A read across a run's edges shows the same bytes as a read of the whole.
                const std::size_t at = now.size() > 100 ? now.size() - 100 : 0;
                std::string tail(now.size() - at, '\0');
                ASSERT_EQ(stream->ReadAt(std::int64_t(at), tail.data(), tail.size()), tail.size());
                ASSERT_TRUE(tail == now.substr(at)) << "after " << step;
            }
            if (commit) {
                journal.Commit();
                EXPECT_TRUE(ReadFile(path) == now);
            } else {
                journal.Rollback();
                EXPECT_TRUE(ReadFile(path) == atBegin);
            }
        }
    }
}

// A statement that rewrites megabytes inside a transaction keeps its savepoint images on disk, not in memory.
TEST(DBFJournal, LargeSavepointImagesAreTakenBackWhole)
{
    TempDir dir;
    std::string original(6 << 20, '\0');
    for (std::size_t i = 0; i < original.size(); ++i) original[i] = char('a' + (i * 7) % 26);
    auto path = dir.Write("T.DBF", original);
    dbf::TDBFJournal journal(dbf::TDBFJournal::FileFor(path));
    auto stream = OpenRW(path);
    journal.Attach(*stream, path);
    journal.Begin();
    stream->WriteAt(0, "first", 5);
    journal.Savepoint(0);
    const std::string block(100000, 'x');
    for (std::size_t at = 3; at < original.size(); at += block.size())
        stream->WriteAt(std::int64_t(at), block.data(), block.size());
    journal.RollbackToSavepoint(0);
    EXPECT_EQ(ReadFile(path), "first" + original.substr(5));
    journal.Rollback();
    EXPECT_EQ(ReadFile(path), original);
}

// A publish writes its image records to the journal together, more than one write's bound of them here: every
// record is read back whole, and undo puts every byte back.
TEST(DBFJournal, PublishOfManyImagesIsReadBackAndUndoneWhole)
{
    TempDir dir;
    std::string original(3 << 20, '\0');
    for (std::size_t i = 0; i < original.size(); ++i) original[i] = char('a' + (i * 11) % 26);
    auto path = dir.Write("T.DBF", original);
    dbf::TDBFJournal journal(dbf::TDBFJournal::FileFor(path));
    auto stream = OpenRW(path);
    journal.Attach(*stream, path);
    journal.Begin(true);
    const std::string bytes(40, '#');
    std::size_t runs = 0;
    for (std::size_t at = 0; at + bytes.size() <= original.size(); at += 100, ++runs)
        ASSERT_EQ(stream->WriteAt(std::int64_t(at), bytes.data(), bytes.size()), bytes.size());
    journal.Publish();
    const auto contents = dbf::TDBFJournal::Read(journal.FileName());
    ASSERT_EQ(contents.Images.size(), runs);
    for (std::size_t i : {std::size_t(0), runs / 2, runs - 1}) {
        const auto& image = contents.Images[i];
        EXPECT_EQ(image.Offset, std::int64_t(i * 100));
        EXPECT_EQ(ImageBytes(journal.FileName(), image), original.substr(i * 100, bytes.size()));
    }
    EXPECT_NE(ReadFile(path), original);
    journal.Rollback();
    EXPECT_EQ(ReadFile(path), original);
}

// A publish writes runs that lie close together in one write of the span from the first to the last, the
// bytes between them as the file holds them: the changed records of an update take a write for many of them,
// and the file holds the changed bytes and nothing else changed, after the publish and after undo.
TEST(DBFJournal, CloseRunsArePublishedInOneWriteAndTheBytesBetweenKept)
{
    // Counts the writes of the publishing stream.
    class CountingStream : public dbf::TDBFStream {
    public:
        CountingStream(std::unique_ptr<dbf::TDBFStream> Inner, int& Writes) : FInner(std::move(Inner)), FWrites(Writes)
        {
        }
        std::size_t ReadAt(std::int64_t o, void* b, std::size_t c) override { return FInner->ReadAt(o, b, c); }
        std::int64_t Size() override { return FInner->Size(); }
        bool IsReadOnly() const override { return false; }

    protected:
        std::size_t DoWriteAt(std::int64_t o, const void* b, std::size_t c) override
        {
            ++FWrites;
            return FInner->WriteAt(o, b, c);
        }
        void DoSetSize(std::int64_t size) override { FInner->SetSize(size); }

    private:
        std::unique_ptr<dbf::TDBFStream> FInner;
        int& FWrites;
    };
    struct Case {
        const char* Name;
        std::size_t Step, Length, Count; // Count runs of Length bytes, one every Step bytes from 1,000 on
        int MaxWrites;
    } cases[] = {
        {"records of an update, every tenth", 600, 60, 1500, 20},
        {"runs more than the gap apart: one write each", 5000, 60, 40, 40},
        {"runs as long as a write's bound: one write each", 70000, 65536, 6, 6},
        // The last runs lie beyond the file's end: the last is written alone (the bytes below it are not in
        // the file yet), the others with the zeros the file holds between them once it is.
        {"runs beyond the file's end", 600, 60, 2000, 25},
    };
    const std::string original = [] {
        std::string bytes(1 << 20, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i * 7) % 26);
        return bytes;
    }();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        auto path = dir.Write("T.DBF", original);
        int writes = 0;
        dbf::TDBFJournal journal(dbf::TDBFJournal::FileFor(path), [&](const std::filesystem::path& file) {
            auto stream = OpenRW(file);
            stream->SetRangeLocks(true);
            return std::make_unique<CountingStream>(std::move(stream), writes);
        });
        auto stream = OpenRW(path);
        journal.Attach(*stream, path);
        journal.Begin(true);
        std::string now = original;
        for (std::size_t i = 0; i < c.Count; ++i) {
            const std::size_t at = 1000 + i * c.Step;
            const std::string bytes(c.Length, char('A' + i % 26));
            ASSERT_EQ(stream->WriteAt(std::int64_t(at), bytes.data(), bytes.size()), bytes.size());
            if (now.size() < at + bytes.size()) now.resize(at + bytes.size(), '\0');
            now.replace(at, bytes.size(), bytes);
        }
        journal.Publish();
        EXPECT_LE(writes, c.MaxWrites);
        ASSERT_TRUE(ReadFile(path) == now);
        journal.Rollback();
        EXPECT_TRUE(ReadFile(path) == original);
    }
}

// A write that stops half way (a full disk) leaves the file at a size no one announced: a session that keeps
// the files' sizes asks the file again, or a savepoint opened next would put back a size the file never had.
TEST(DBFJournal, SizeAfterAHalfWriteIsAskedAgain)
{
    class HalfWritingStream : public dbf::TDBFStream {
    public:
        explicit HalfWritingStream(std::unique_ptr<dbf::TDBFStream> inner) : FInner(std::move(inner)) {}
        std::size_t ReadAt(std::int64_t o, void* b, std::size_t c) override { return FInner->ReadAt(o, b, c); }
        std::int64_t Size() override { return FInner->Size(); }
        bool IsReadOnly() const override { return false; }
        bool Half = false;

    protected:
        std::size_t DoWriteAt(std::int64_t o, const void* b, std::size_t c) override
        {
            return FInner->WriteAt(o, b, Half ? c / 2 : c);
        }
        void DoSetSize(std::int64_t size) override { FInner->SetSize(size); }

    private:
        std::unique_ptr<dbf::TDBFStream> FInner;
    };
    TempDir dir;
    auto path = dir.Write("T.DBF", "0123456789");
    dbf::TDBFJournal journal(dbf::TDBFJournal::FileFor(path));
    HalfWritingStream stream(OpenRW(path));
    journal.Attach(stream, path);
    journal.Begin(true);
    stream.WriteAt(0, "A", 1);
    stream.Half = true;
    EXPECT_EQ(stream.WriteAt(10, "abcdefgh", 8), 4u);
    stream.Half = false;
    journal.Savepoint(0);
    stream.WriteAt(12, "XYZ", 3);
    journal.RollbackToSavepoint(0);
    EXPECT_EQ(ReadFile(path), "A123456789abcd");
    journal.Rollback();
    EXPECT_EQ(ReadFile(path), "0123456789");
}

// ---------------------------------------------------------------------------------------------
// Tables committed together

// Two tables of one transaction commit as one: while both are prepared a master file names both journals and
// both journals name it; its removal is the commit. A writer killed before that leaves both to be undone,
// one killed after it leaves both committed.
TEST(DBFJournal, TablesOfOneTransactionCommitTogether)
{
    for (bool pastCommitPoint : {false, true}) {
        SCOPED_TRACE(pastCommitPoint ? "killed after the first commit" : "killed after the first phase");
        TempDir dir;
        std::filesystem::path files[] = {dir.Write("T.DBF", "0123456789"), dir.Write("U.DBF", "abcdef")};
        auto first = std::make_unique<dbf::TDBFWriteSession>(files[0]);
        auto second = std::make_unique<dbf::TDBFWriteSession>(files[1]);
        auto streams = std::make_pair(OpenRW(files[0]), OpenRW(files[1]));
        first->Begin(1s);
        second->Begin(1s);
        first->Attach(*streams.first, files[0]);
        second->Attach(*streams.second, files[1]);
        streams.first->WriteAt(0, "T", 1);
        streams.second->WriteAt(0, "U", 1);
        first->Journal().PrepareCommit();
        EXPECT_EQ(FolderFiles(dir.Path()).size(), 2u) << "no master for one table";
        second->Journal().PrepareCommit();
        EXPECT_EQ(FolderFiles(dir.Path()).size(), 3u);
        const auto master = dbf::TDBFJournal::Read(first->Journal().FileName()).Master;
        ASSERT_FALSE(master.empty());
        EXPECT_TRUE(std::filesystem::exists(master));
        EXPECT_EQ(dbf::TDBFJournal::Read(second->Journal().FileName()).Master, master);
        if (pastCommitPoint) first->Commit();
        // The process dies: what is left is what the next writers find.
        if (!pastCommitPoint) first->Abandon();
        second->Abandon();
        first.reset();
        second.reset();
        EXPECT_EQ(std::filesystem::exists(master), !pastCommitPoint);
        for (const auto& file : files) {
            dbf::TDBFWriteSession next(file);
            next.Begin(1s);
            next.Commit();
        }
        EXPECT_EQ(ReadFile(files[0]), pastCommitPoint ? "T123456789" : "0123456789");
        EXPECT_EQ(ReadFile(files[1]), pastCommitPoint ? "Ubcdef" : "abcdef");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2) << "journals and master gone";
    }
}

// A COMMIT killed before its commit point ended half committed when the folder was named another way than the
// dead writer's absolute path: the leftover-master scan listed "<table>-mj*" under the connection's spelling,
// found no journal naming that path, and removed the master; the other table's journal then read as committed.
// A journal and its master now name each other by name in their one folder: spelled relative, through a link,
// or moved as a whole after the crash, both tables are undone before the commit point and both kept after it.
TEST(DBFJournal, TablesOfOneTransactionCommitTogetherHoweverTheFolderIsSpelled)
{
    enum class Spelling { Relative, Link, Real, Moved };
    struct Case {
        const char* Name;
        Spelling Writer, Next; // how the dead writer and the next writers name the folder
    } cases[] = {
        {"relative, as the dead writer did", Spelling::Relative, Spelling::Relative},
        {"through a link, the dead writer by its path", Spelling::Real, Spelling::Link},
        {"by its path, the dead writer through a link", Spelling::Link, Spelling::Real},
        {"moved after the crash", Spelling::Real, Spelling::Moved},
    };
    for (const auto& c : cases)
        for (bool pastCommitPoint : {false, true})
            for (bool tFirst : {true, false}) {
                SCOPED_TRACE(fmt::format("{}, {}, {} written first", c.Name,
                                         pastCommitPoint ? "killed after the commit point"
                                                         : "killed before the commit point",
                                         tFirst ? "T" : "U"));
                TempDir top;
                const auto real = top.Path() / "data";
                std::filesystem::create_directory(real);
                std::filesystem::create_directory_symlink(real, top.Path() / "link");
                const auto folder = [&](Spelling spelling) -> std::filesystem::path {
                    switch (spelling) {
                    case Spelling::Relative: return std::filesystem::relative(real);
                    case Spelling::Link: return top.Path() / "link";
                    case Spelling::Moved: return top.Path() / "moved";
                    default: return real;
                    }
                };
                std::ofstream(real / "T.DBF", std::ios::binary) << "0123456789";
                std::ofstream(real / "U.DBF", std::ios::binary) << "abcdef";
                {
                    const auto dir = folder(c.Writer);
                    auto first = std::make_unique<dbf::TDBFWriteSession>(dir / "T.DBF");
                    auto second = std::make_unique<dbf::TDBFWriteSession>(dir / "U.DBF");
                    auto streams = std::make_pair(OpenRW(dir / "T.DBF"), OpenRW(dir / "U.DBF"));
                    first->Begin(1s);
                    second->Begin(1s);
                    first->Attach(*streams.first, dir / "T.DBF");
                    second->Attach(*streams.second, dir / "U.DBF");
                    streams.first->WriteAt(0, "T", 1);
                    streams.second->WriteAt(0, "U", 1);
                    first->Journal().PrepareCommit();
                    second->Journal().PrepareCommit();
                    if (pastCommitPoint) first->Commit();
                    // The process dies.
                    if (!pastCommitPoint) first->Abandon();
                    second->Abandon();
                }
                if (c.Next == Spelling::Moved) std::filesystem::rename(real, folder(Spelling::Moved));
                const auto dir = folder(c.Next);
                // Either table may be the first to be written again.
                for (const char* table : {tFirst ? "T.DBF" : "U.DBF", tFirst ? "U.DBF" : "T.DBF"}) {
                    // Readers refuse what the next writer undoes, and read what it only cleans up.
                    if (pastCommitPoint)
                        EXPECT_NO_THROW(dbf::TDBFWriteSession::CheckReadable(dir / table)) << table;
                    else
                        EXPECT_THROW(dbf::TDBFWriteSession::CheckReadable(dir / table), Exception) << table;
                    dbf::TDBFWriteSession next(dir / table);
                    next.Begin(1s);
                    next.Commit();
                }
                EXPECT_EQ(ReadFile(dir / "T.DBF"), pastCommitPoint ? "T123456789" : "0123456789");
                EXPECT_EQ(ReadFile(dir / "U.DBF"), pastCommitPoint ? "Ubcdef" : "abcdef");
                EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2) << "journals or master left";
            }
}
