// The table the write and memo benches share: a dBase V table of rows records ID CHAR(10) = "K000000",
// "K000001", ..., QTY NUMERIC(10) = the record's number, NOTES MEMO = notes with the ID in place of {0} and the
// number in place of {1}; keyed, a unique tag ID on ID. Appended in one session, as a loader would.
#pragma once

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "dbf/DBFDBase.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"

inline void MakeNotesTable(const std::filesystem::path& dir, const char* name, int rows, bool keyed, const char* notes)
{
    auto column = [](const char* n, const char* type, int length) {
        TColumnInfo c;
        c.Name = n;
        c.DataType = type;
        c.Length = length;
        return c;
    };
    TTableMembers m;
    m.Columns = {column("ID", "CHAR", 10), column("QTY", "NUMERIC", 10), column("NOTES", "MEMO", -1)};
    if (keyed) {
        TConstraintInfo pk;
        pk.Kind = ckPrimaryKey;
        pk.Name = "ID";
        pk.Columns.push_back({0, false});
        m.Constraints.push_back(pk);
    }
    auto t = TDBFDBase::CreateForFormat(dfdBaseV, dir, name, dfdBaseV);
    t->CreateTable(dir, name, m);
    t->SetInTransaction(true);
    for (int i = 0; i < rows; ++i) {
        const std::string id = fmt::format("K{:06d}", i);
        TVirtualValues row(3);
        row[0].ValueKind = vkAnsiText;
        row[0].Value = rtl::Variant(id);
        row[1].ValueKind = vkInt64;
        row[1].Value = rtl::Variant(std::int64_t(i));
        row[2].ValueKind = vkAnsiText;
        row[2].Value = rtl::Variant(fmt::format(fmt::runtime(notes), id, i));
        t->AppendRecord(row);
    }
    t->ClearTransactionData();
    t->SetInTransaction(false);
}
