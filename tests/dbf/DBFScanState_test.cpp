#include "dbf/DBFScanState.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A file in memory that counts its reads.
class CountingStream : public dbf::TDBFMemoryStream {
public:
    using dbf::TDBFMemoryStream::TDBFMemoryStream;
    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override
    {
        ++Reads;
        return dbf::TDBFMemoryStream::ReadAt(offset, buffer, count);
    }
    int Reads = 0;
};

std::vector<unsigned char> Numbered(std::size_t size)
{
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
    return bytes;
}

// Records read through the block read ahead hold the file's bytes wherever they lie: inside one block, across
// its end, past the file's end (cut short), larger than a block, and after the block was dropped. The reads
// column is how many reads of the file the step costs: a scan in record order reads each block once.
TEST(DBFScanState, ReadAheadGivesTheFilesBytesAndReadsEachBlockOnce)
{
    const std::size_t fileSize = 200'000;
    CountingStream file(Numbered(fileSize));
    const std::vector<unsigned char>& bytes = file.Bytes();
    dbf::TDBFScanState scan;
    const struct {
        const char* What;
        std::int64_t Offset;
        std::size_t Length;
        bool Drop;
        std::size_t Expected;
        int Reads;
    } cases[] = {
        {"first record", 100, 300, false, 300, 1},
        {"next record, same block", 400, 300, false, 300, 0},
        {"record across the block's end", 65'500, 300, false, 300, 1},
        {"record behind it, in the new block", 65'800, 300, false, 300, 0},
        {"a record before the block", 50, 300, false, 300, 1},
        {"the same record after a drop", 50, 300, true, 300, 1},
        {"a record the file holds in part", 199'900, 300, false, 100, 1},
        {"a record larger than a block", 1'000, 100'000, false, 100'000, 1},
        {"behind the file's end", 250'000, 300, false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        if (c.Drop) scan.DropReadAhead();
        std::vector<unsigned char> record(c.Length, 0xEE);
        const int before = file.Reads;
        ASSERT_EQ(scan.ReadAhead(file, c.Offset, record.data(), c.Length), c.Expected);
        EXPECT_EQ(file.Reads - before, c.Reads);
        if (c.Expected > 0) {
            EXPECT_EQ(std::memcmp(record.data(), bytes.data() + c.Offset, c.Expected), 0);
        }
    }
}

} // namespace
