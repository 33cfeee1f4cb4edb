// What a table object keeps of its scan between calls: the current record (its number and bytes), a block
// of the table file read ahead, so that a scan in record order reads the file a block at a time rather than
// a record at a time, and the buffer a record is read into again to see whether another writer changed it.
// It owns its buffers and borrows the stream for each read only. One per table object, on its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dbf/DBFStream.h"

namespace dbf {

struct TDBFScanState {
    std::int32_t RecNo = -1;           // the current record, counted from 0; -1: none
    std::vector<unsigned char> Record; // its bytes, the deletion flag first; the table's record length once open

    // Copies Length bytes at Offset of Stream into Into through the block read ahead: from the block when it
    // holds them, else from a new block of at least Length bytes read at Offset. Returns the bytes copied:
    // fewer than Length only where the file ends before them.
    std::size_t ReadAhead(TDBFStream& Stream, std::int64_t Offset, unsigned char* Into, std::size_t Length);
    // Forgets the block read ahead: every new stream, every record found changed and every write other than
    // the table's own record writes drops it.
    void DropReadAhead() { FBlockSize = 0; }
    // A record the table wrote at Offset: the block shows its new bytes, as the file (or the session's kept
    // writes over it) now holds them, so a scan that changes its rows reads on from the block.
    void WroteAt(std::int64_t Offset, const unsigned char* Bytes, std::size_t Length);
    // The buffer a record is read into again (Length bytes); swapped with Record when the file's bytes differ.
    std::vector<unsigned char>& Recheck(std::size_t Length)
    {
        FRecheck.resize(Length);
        return FRecheck;
    }

private:
    static constexpr std::size_t BlockSize = 64 * 1024;
    std::vector<unsigned char> FBlock;   // the bytes read ahead
    std::int64_t FBlockStart = 0;        // where they start in the file
    std::size_t FBlockSize = 0;          // how many were read; 0: no block
    std::vector<unsigned char> FRecheck; // the record read again by the table's CheckRecord
};

} // namespace dbf
