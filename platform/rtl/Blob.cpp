/*
 * Holds blob bytes in memory with position-based reads and writes; writes past the end grow the
 * data with zero bytes, truncation only shrinks, and the wide-string forms convert through UTF-8.
 */
#include "platform/rtl/Blob.h"

#include "platform/rtl/Variant.h"

#include <cstring>

std::size_t TBlob::Read(std::size_t position, std::size_t count, void* dest) const
{
    if (position >= FData.size() || count == 0) return 0;
    std::size_t n = std::min(count, FData.size() - position);
    std::memcpy(dest, FData.data() + position, n);
    return n;
}

void TBlob::Write(std::size_t position, std::size_t count, const void* source)
{
    // Example: with 4 bytes, Write(10, 0, src) still grows the data to 10 bytes.
    if (count == 0) {
        if (position > FData.size()) FData.resize(position, '\0');
        return;
    }
    // Example: with 4 bytes, Write(6, 3, src) grows to 9, zeros at 4 and 5.
    if (position + count > FData.size()) FData.resize(position + count, '\0');
    std::memcpy(FData.data() + position, source, count);
}

void TBlob::Truncate(std::size_t size)
{
    // A size at or above the current length leaves the data unchanged.
    if (size < FData.size()) FData.resize(size);
}

std::u16string TBlob::AsWideString() const { return rtl::Utf8ToUtf16(FData); }

void TBlob::SetAsWideString(std::u16string_view value) { FData = rtl::Utf16ToUtf8(value); }
