// Watches what the program gives back to the heap. FreedBlockWatch.cpp replaces the global operator new and
// delete of the test program it is linked into: while a TFreedBlockWatch is alive, every block freed through
// operator delete (std::string, std::vector and every other C++ container) is searched for the watched bytes
// before it goes back to malloc, and each block that still holds them is counted. Blocks freed with free()
// (C libraries, the Firebird client's own pools) are not seen, nor are bytes on the stack or inside a string
// object's own small buffer: watched texts must be longer than 15 bytes. One watch at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace testsupport {

class TFreedBlockWatch {
public:
    // Starts watching for the bytes (1 to 256 of them).
    explicit TFreedBlockWatch(std::string_view needle);
    ~TFreedBlockWatch();
    TFreedBlockWatch(const TFreedBlockWatch&) = delete;
    TFreedBlockWatch& operator=(const TFreedBlockWatch&) = delete;

    // The number of freed blocks that held the bytes so far.
    int Hits() const;
};

// Watches what the program asks of the heap, through the same operator new: while a TLargestBlockWatch is
// alive, the size of the largest block asked for. Shows that a length read from a file was checked before
// anything the size of it was allocated. One watch at a time.
class TLargestBlockWatch {
public:
    TLargestBlockWatch();
    ~TLargestBlockWatch();
    TLargestBlockWatch(const TLargestBlockWatch&) = delete;
    TLargestBlockWatch& operator=(const TLargestBlockWatch&) = delete;

    // The size of the largest block asked for so far.
    std::size_t Largest() const;
};

} // namespace testsupport
