// The stream's write observer and its record range locks.
#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "DBFTestSupport.h"
#include "dbf/DBFStream.h"
#include "platform/rtl/Exception.h"

using namespace dbftest;

namespace {

// Keeps, for every change it is told of, what the stream held at that moment; refuses changes when asked.
class RecordingObserver : public dbf::TDBFWriteObserver {
public:
    void BeforeWrite(dbf::TDBFStream& Stream, std::int64_t offset, std::size_t count) override
    {
        std::string before(count, '\0');
        before.resize(Stream.ReadAt(offset, before.data(), count));
        Seen.push_back(fmt::format("w{}+{}:{}", offset, count, before));
        if (Refuse) throw Exception("refused");
    }
    void BeforeSetSize(dbf::TDBFStream& Stream, std::int64_t size) override
    {
        Seen.push_back(fmt::format("s{}:{}", size, Stream.Size()));
        if (Refuse) throw Exception("refused");
    }
    std::vector<std::string> Seen;
    bool Refuse = false;
};

std::string Contents(dbf::TDBFStream& Stream)
{
    std::string bytes(std::size_t(Stream.Size()), '\0');
    bytes.resize(Stream.ReadAt(0, bytes.data(), bytes.size()));
    return bytes;
}

// Holds an open-file-description lock of another opening of the file, as another process would.
class ForeignLock {
public:
    ForeignLock(const std::filesystem::path& Path, short Type, off_t Start, off_t Length)
    {
        FHandle = ::open(Path.c_str(), O_RDWR | O_CLOEXEC);
        FLock.l_type = Type;
        FLock.l_whence = SEEK_SET;
        FLock.l_start = Start;
        FLock.l_len = Length;
        Held = FHandle >= 0 && fcntl(FHandle, F_OFD_SETLK, &FLock) == 0;
    }
    ~ForeignLock()
    {
        Release();
        if (FHandle >= 0) ::close(FHandle);
    }
    void Release()
    {
        if (!Held) return;
        FLock.l_type = F_UNLCK;
        fcntl(FHandle, F_OFD_SETLK, &FLock);
        Held = false;
    }
    int Handle() const { return FHandle; }
    bool Held = false;

private:
    int FHandle = -1;
    struct flock FLock {};
};

// Whether another opening of the file could take a lock of Type on the range now.
bool RangeFree(const std::filesystem::path& Path, short Type, off_t Start, off_t Length)
{
    ForeignLock probe(Path, Type, Start, Length);
    return probe.Held;
}

} // namespace

TEST(DBFStream, ObserverSeesEveryChangeWhileTheOldBytesAreStillThere)
{
    TempDir dir;
    auto path = dir.Write("T.DBF", "0123456789");
    struct Case {
        const char* Name;
        bool File;
    } cases[] = {{"file stream", true}, {"memory stream", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::unique_ptr<dbf::TDBFStream> stream;
        if (c.File)
            stream = std::make_unique<dbf::TDBFFileStream>(path, false, dbf::TShareMode::DenyNone);
        else
            stream = std::make_unique<dbf::TDBFMemoryStream>(std::vector<unsigned char>{'0', '1', '2', '3', '4', '5',
                                                                                        '6', '7', '8', '9'});
        RecordingObserver observer;
        stream->SetWriteObserver(&observer);
        EXPECT_EQ(stream->WriteAt(2, "ab", 2), 2u);
        stream->SetSize(4);
        EXPECT_EQ(stream->WriteAt(3, "xyz", 3), 3u);
        stream->WriteAt(0, "", 0); // nothing changes, nothing is told
        EXPECT_EQ(observer.Seen, (std::vector<std::string>{"w2+2:23", "s4:10", "w3+3:b"}));
        EXPECT_EQ(Contents(*stream), "01axyz");
        // Changes the observer refuses are not made.
        observer.Refuse = true;
        EXPECT_THROW(stream->WriteAt(0, "QQ", 2), Exception);
        EXPECT_THROW(stream->SetSize(1), Exception);
        EXPECT_EQ(Contents(*stream), "01axyz");
        stream->SetWriteObserver(nullptr);
        EXPECT_EQ(stream->WriteAt(0, "QQ", 2), 2u);
        EXPECT_EQ(observer.Seen.size(), 5u);
    }
}

TEST(DBFStream, ReadOnlyStreamTellsTheObserverNothing)
{
    TempDir dir;
    auto path = dir.Write("T.DBF", "0123456789");
    dbf::TDBFFileStream stream(path, true, dbf::TShareMode::DenyNone);
    RecordingObserver observer;
    observer.Refuse = true;
    stream.SetWriteObserver(&observer);
    EXPECT_EQ(stream.WriteAt(0, "ab", 2), 0u);
    EXPECT_TRUE(observer.Seen.empty());
    EXPECT_EQ(ReadFile(path), "0123456789");
}

// A reader of the table in another process must see a record whole before or whole after a write: a
// read waits while another opening holds an exclusive lock on its range.
TEST(DBFStream, ReadWithRangeLocksWaitsForAWriterOfItsRange)
{
    TempDir dir;
    auto path = dir.Write("T.DBF", std::string(100, 'a'));
    dbf::TDBFFileStream stream(path, true, dbf::TShareMode::DenyNone);
    stream.SetRangeLocks(true);
    ForeignLock writer(path, F_WRLCK, 40, 20);
    ASSERT_TRUE(writer.Held);

    std::atomic<bool> started{false}, done{false};
    std::string seen(30, '\0');
    std::thread reader([&] {
        started = true;
        stream.ReadAt(35, seen.data(), seen.size());
        done = true;
    });
    while (!started) std::this_thread::yield();
    // The writer writes its record in two pieces; a reader that did not wait would see one of them.
    ASSERT_EQ(::pwrite(writer.Handle(), std::string(10, 'b').data(), 10, 40), 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    ASSERT_EQ(::pwrite(writer.Handle(), std::string(10, 'b').data(), 10, 50), 10);
    writer.Release();
    reader.join();
    EXPECT_EQ(seen, std::string(5, 'a') + std::string(20, 'b') + std::string(5, 'a'));
}

TEST(DBFStream, WriteWithRangeLocksWaitsForAReaderOfItsRange)
{
    TempDir dir;
    auto path = dir.Write("T.DBF", std::string(100, 'a'));
    dbf::TDBFFileStream stream(path, false, dbf::TShareMode::DenyNone);
    stream.SetRangeLocks(true);
    ForeignLock reader(path, F_RDLCK, 0, 64);
    ASSERT_TRUE(reader.Held);

    std::atomic<bool> started{false}, done{false};
    std::thread writer([&] {
        started = true;
        stream.WriteAt(60, "bbbbbbbb", 8);
        done = true;
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    std::string during(100, '\0');
    ASSERT_EQ(::pread(reader.Handle(), during.data(), 100, 0), 100);
    EXPECT_EQ(during, std::string(100, 'a'));
    reader.Release();
    writer.join();
    EXPECT_EQ(ReadFile(path), std::string(60, 'a') + std::string(8, 'b') + std::string(32, 'a'));
}

TEST(DBFStream, RangeLocksAreHeldOnlyForTheCall)
{
    TempDir dir;
    auto path = dir.Write("T.DBF", std::string(100, 'a'));
    struct Case {
        const char* Name;
        bool RangeLocks;
    } cases[] = {{"with range locks", true}, {"without", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        dbf::TDBFFileStream stream(path, false, dbf::TShareMode::DenyNone);
        stream.SetRangeLocks(c.RangeLocks);
        char buffer[10];
        EXPECT_EQ(stream.ReadAt(10, buffer, 10), 10u);
        EXPECT_EQ(stream.WriteAt(10, "bb", 2), 2u);
        EXPECT_TRUE(RangeFree(path, F_WRLCK, 0, 0));
        // A reader's shared lock does not stop another reader.
        ForeignLock otherReader(path, F_RDLCK, 0, 100);
        ASSERT_TRUE(otherReader.Held);
        EXPECT_EQ(stream.ReadAt(0, buffer, 10), 10u);
    }
}

// Bytes no reader takes yet (a record appended behind the counted records) and reads while this writer holds
// the writer lock need no range lock: neither waits for a lock another opening holds on its range, and the
// observer still sees the write first. Every other call keeps waiting.
TEST(DBFStream, UnpublishedWritesAndReadsOfTheLockHolderTakeNoRangeLock)
{
    class ExcludingObserver : public RecordingObserver {
    public:
        bool ExcludesWriters() const override { return Excludes; }
        bool Excludes = false;
    };
    struct Case {
        const char* Name;
        short Foreign;    // the lock another opening holds on bytes 40..59
        bool Excludes;    // the observer excludes other writers
        bool Unpublished; // the call is WriteUnpublishedAt, else ReadAt
        bool Waits;
    } cases[] = {
        {"unpublished write beside a reader", F_RDLCK, false, true, false},
        {"read of the lock holder beside a writer's lock", F_WRLCK, true, false, false},
        {"read of a session that does not exclude writers", F_WRLCK, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        auto path = dir.Write("T.DBF", std::string(100, 'a'));
        dbf::TDBFFileStream stream(path, false, dbf::TShareMode::DenyNone);
        stream.SetRangeLocks(true);
        ExcludingObserver observer;
        observer.Excludes = c.Excludes;
        stream.SetWriteObserver(&observer);
        ForeignLock other(path, c.Foreign, 40, 20);
        ASSERT_TRUE(other.Held);

        std::atomic<bool> done{false};
        std::string seen(10, '\0');
        std::thread call([&] {
            if (c.Unpublished)
                stream.WriteUnpublishedAt(45, "bbbbbbbbbb", 10);
            else
                stream.ReadAt(45, seen.data(), seen.size());
            done = true;
        });
        for (int i = 0; i < (c.Waits ? 10 : 200) && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(bool(done), !c.Waits);
        other.Release();
        call.join();
        if (c.Unpublished) {
            EXPECT_EQ(observer.Seen, std::vector<std::string>{"w45+10:aaaaaaaaaa"});
            EXPECT_EQ(ReadFile(path), std::string(45, 'a') + std::string(10, 'b') + std::string(45, 'a'));
        } else {
            EXPECT_EQ(seen, std::string(10, 'a'));
        }
    }
}

// A reader taking many memos at once reads the memo file through a window: the file's size taken once, a block
// read ahead serving the reads it holds. A cut of the file (another writer's rollback) found below the bytes a
// block read makes the window's reads suspect; a cut before or after a read does not.
TEST(DBFStream, ReadWindowTakesTheSizeOnceAndTellsACutMetByARead)
{
    // Cuts the file when the stream lays kept bytes over a read of its: right after the read, before the
    // stream looks at the size.
    class CuttingObserver : public RecordingObserver {
    public:
        std::size_t Overlay(std::int64_t, void*, std::size_t, std::size_t read) const override
        {
            if (CutTo >= 0) {
                EXPECT_EQ(::truncate(Path.c_str(), CutTo), 0);
                CutTo = -1;
            }
            return read;
        }
        std::filesystem::path Path;
        mutable std::int64_t CutTo = -1;
    };
    constexpr std::int64_t Size = 200 * 1024;
    std::string bytes(std::size_t(Size), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i * 7 + i / 1024) % 26);
    const struct Case {
        const char* Name;
        std::int64_t CutTo; // where the file is cut; -1 none
        bool DuringRead;    // by the second block read, else before it
        std::size_t Read;   // what the second block read gives of 100 bytes at 120 KiB
        bool Whole;         // what EndReadWindow tells
    } cases[] = {
        {"no cut", -1, false, 100, true},
        {"a cut before a read", 120 * 1024 + 50, false, 50, true},
        {"a cut while a block was read", 130 * 1024, true, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        auto path = dir.Write("T.DBT", bytes);
        dbf::TDBFFileStream stream(path, true, dbf::TShareMode::DenyNone);
        CuttingObserver observer;
        observer.Path = path;
        stream.SetWriteObserver(&observer);
        stream.BeginReadWindow();
        std::string got(100, '\0');
        ASSERT_EQ(stream.ReadAt(1000, got.data(), got.size()), got.size());
        EXPECT_EQ(got, bytes.substr(1000, 100));
        if (c.CutTo >= 0 && !c.DuringRead) {
            ASSERT_EQ(::truncate(path.c_str(), c.CutTo), 0);
        }
        // The size taken at the start; the bytes the block holds come from it.
        EXPECT_EQ(stream.Size(), Size);
        ASSERT_EQ(stream.ReadAt(60 * 1024, got.data(), got.size()), got.size());
        EXPECT_EQ(got, bytes.substr(60 * 1024, 100));
        // Past the block: a new block from the file as it is.
        if (c.DuringRead) observer.CutTo = c.CutTo;
        got.resize(stream.ReadAt(120 * 1024, got.data(), got.size()));
        EXPECT_EQ(got, bytes.substr(120 * 1024, c.Read));
        EXPECT_EQ(stream.EndReadWindow(), c.Whole);
        EXPECT_EQ(stream.Size(), c.CutTo < 0 ? Size : c.CutTo);
        stream.SetWriteObserver(nullptr);
    }
}
