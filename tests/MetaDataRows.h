// The rows of one metadata request as text, for comparing with what another program reports: the named
// fields of each row joined by "|" (NULL as nothing), the rows sorted.
#pragma once

#include "platform/dac/DrvMetaData.h"

#include <algorithm>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::string> MetaDataRows(TDrvMetaData& metadata, const std::string& kind,
                                             const std::vector<std::string>& restrictions,
                                             const std::vector<std::string>& fields)
{
    TMetaDataResult result;
    metadata.GetMetaData(kind, restrictions, result);
    std::vector<std::string> rows;
    while (result.Next()) {
        std::string row;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const rtl::Variant v = result.FieldByName(fields[i]);
            row += (i ? "|" : "") + (v.IsEmptyOrNull() ? std::string() : v.AsString());
        }
        rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The same rows as one text, each row ended by a line break.
inline std::string MetaDataText(TDrvMetaData& metadata, const std::string& kind,
                                const std::vector<std::string>& restrictions, const std::vector<std::string>& fields)
{
    std::string text;
    for (const std::string& row : MetaDataRows(metadata, kind, restrictions, fields)) text += row + "\n";
    return text;
}

} // namespace testsupport
