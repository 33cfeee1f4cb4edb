// dBase VII tables written byte by byte: 68-byte header, 48-byte descriptors, the field-properties block.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dbf/DBFCodecs.h"

namespace dbftest {

// A dBase VII table: 68-byte header, 48-byte descriptors, binary fields and a field-properties block.
struct Field7 {
    std::string Name;
    char Letter;
    int Length;
    std::uint32_t Next = 0; // autoincrement counter
};

inline std::string Table7(const std::vector<Field7>& fields, const std::vector<std::string>& records,
                          const std::string& props)
{
    int recordLength = 1;
    for (const auto& f : fields) recordLength += f.Length;
    const int headerLength = 68 + 48 * int(fields.size()) + 1 + int(props.size());
    std::string out(68, '\0');
    out[0] = 0x04;
    WriteLE32(reinterpret_cast<unsigned char*>(&out[4]), std::uint32_t(records.size()));
    WriteLE16(reinterpret_cast<unsigned char*>(&out[8]), std::uint16_t(headerLength));
    WriteLE16(reinterpret_cast<unsigned char*>(&out[10]), std::uint16_t(recordLength));
    for (const auto& f : fields) {
        std::string d(48, '\0');
        std::memcpy(&d[0], f.Name.data(), f.Name.size());
        d[32] = f.Letter;
        d[33] = char(f.Length);
        WriteLE32(reinterpret_cast<unsigned char*>(&d[42]), f.Next);
        out += d;
    }
    out += '\r';
    out += props;
    for (const auto& r : records) {
        std::string rec = " " + r;
        rec.resize(std::size_t(recordLength), '\0');
        out += rec;
    }
    out += '\x1A';
    return out;
}

} // namespace dbftest
