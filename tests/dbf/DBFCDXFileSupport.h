// Helpers of the compound index file tests: an empty FoxPro table for an index to serve, a tag walked in
// order, and a key from text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexesCDX.h"
#include "tests/dbf/DBFTestSupport.h"

namespace dbftest {

// A FoxPro 2 table with the given fields and no records, opened (header read) for the index to use.
inline std::unique_ptr<TDBFDBase> MakeTable(const TempDir& dir, const std::vector<FieldDefinition>& fields,
                                            const std::string& name = "t.dbf")
{
    TableDefinition definition;
    definition.Version = 0xF5;
    definition.Fields = fields;
    dir.Write(name, TableBytes(definition));
    auto table = TDBFDBase::CreateForFormat(dfFoxPro2, dir.Path(), name, dfFoxPro2);
    table->Open();
    return table;
}

// Every entry of a tag in its order: key bytes and record number.
inline std::vector<std::pair<std::string, std::int32_t>> ScanTag(TCDXFile& cdx, int tag)
{
    std::vector<std::pair<std::string, std::int32_t>> out;
    TKeyPath p = cdx.FirstPath(tag);
    std::vector<unsigned char> key;
    std::int32_t rec = 0;
    if (!cdx.ReadLeafEntry(p.get(), tag, key, rec)) return out;
    do {
        cdx.ReadLeafEntry(p.get(), tag, key, rec);
        out.emplace_back(std::string(key.begin(), key.end()), rec);
    } while (cdx.NextEntry(p.get(), tag));
    return out;
}

inline TIndexKey KeyOf(const std::string& s)
{
    return TIndexKey(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

} // namespace dbftest
