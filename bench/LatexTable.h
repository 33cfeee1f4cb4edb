// The formula table the benches read: its fields and the header of a dBase III file of it in code page 850.
// Each bench fills the records its own way; the header and the field layout are the same for all.
#pragma once

#include <cstring>
#include <ostream>
#include <string>

namespace bench {

struct TLatexField {
    const char* Name;
    char Letter;
    int Length;
};

inline constexpr TLatexField LatexFields[] = {{"ID", 'C', 10},       {"GRUPOBASE", 'C', 3},   {"GRUPO", 'C', 3},
                                              {"LINHA", 'C', 6},     {"CODIGO", 'C', 12},     {"DESCRICAO", 'C', 40},
                                              {"BASE", 'C', 10},     {"BASEAPELID", 'C', 10}, {"EMBALAGEM", 'C', 4},
                                              {"ULTATUALIZ", 'D', 8}};

// The descriptions the rows take in turn, as UTF-8 texts.
inline const char* const LatexNames[] = {"GRAFIATO CAMURÇA", "ESMALTE SINTÉTICO PALHA", "ACRÍLICO FOSCO AÇAÍ",
                                         "LÁTEX PVA NÉVOA"};

// Writes the header of a table of rows records and returns its record length (the deleted flag included).
inline int WriteLatexHeader(std::ostream& out, long rows)
{
    const int fieldCount = int(std::size(LatexFields));
    int recordLength = 1;
    for (const auto& f : LatexFields) recordLength += f.Length;
    const int headerLength = 32 + 32 * fieldCount + 1;
    std::string header(32, '\0');
    header[0] = 0x03;
    header[1] = 124;
    header[2] = 12;
    header[3] = 14;
    for (int i = 0; i < 4; ++i) header[4 + i] = char((rows >> (8 * i)) & 0xFF);
    header[8] = char(headerLength & 0xFF);
    header[9] = char(headerLength >> 8);
    header[10] = char(recordLength & 0xFF);
    header[11] = char(recordLength >> 8);
    header[29] = 0x02; // code page 850
    for (const auto& f : LatexFields) {
        std::string d(32, '\0');
        std::memcpy(d.data(), f.Name, std::strlen(f.Name));
        d[11] = f.Letter;
        d[16] = char(f.Length);
        header += d;
    }
    header += '\r';
    out << header;
    return recordLength;
}

} // namespace bench
