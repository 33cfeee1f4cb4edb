/*
 * Reads a table file through one block kept in memory, rereading only when a request falls outside
 * it, and patches that block with the table's own record writes so later reads see them.
 */
#include "dbf/DBFScanState.h"

#include <algorithm>
#include <cstring>

namespace dbf {

std::size_t TDBFScanState::ReadAhead(TDBFStream& Stream, std::int64_t Offset, unsigned char* Into, std::size_t Length)
{
    // A short block read at the file's end also forces a reread, at Offset, for any range past its
    // last byte.
    if (FBlockSize == 0 || Offset < FBlockStart ||
        Offset + std::int64_t(Length) > FBlockStart + std::int64_t(FBlockSize)) {
        FBlock.resize(std::max(BlockSize, Length));
        FBlockStart = Offset;
        FBlockSize = Stream.ReadAt(Offset, FBlock.data(), FBlock.size());
    }
    // Short only at the file's end: a reread block of 10 bytes at Offset 90 gives 10 of 20 asked.
    const std::size_t n = std::size_t(std::min<std::int64_t>(std::int64_t(Length),
                                                             FBlockStart + std::int64_t(FBlockSize) - Offset));
    std::memcpy(Into, FBlock.data() + (Offset - FBlockStart), n);
    return n;
}

void TDBFScanState::WroteAt(std::int64_t Offset, const unsigned char* Bytes, std::size_t Length)
{
    if (FBlockSize == 0) return;
    const std::int64_t from = std::max(Offset, FBlockStart);
    // Only the overlap of the write and the block is copied.
    const std::int64_t to = std::min(Offset + std::int64_t(Length), FBlockStart + std::int64_t(FBlockSize));
    if (from < to) std::memcpy(FBlock.data() + (from - FBlockStart), Bytes + (from - Offset), std::size_t(to - from));
}

} // namespace dbf
