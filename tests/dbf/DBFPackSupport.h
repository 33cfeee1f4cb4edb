// Helpers of the pack tests: a table of five records with memos, two of them deleted, and its rows.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sqlvirtual/SQLiteMetaDataVirtual.h"
#include "tests/dbf/DBFTestSupport.h"

namespace dbftest {

// NAME CHAR(8) and NOTES MEMO.
inline TTableMembers TwoFields()
{
    TTableMembers m;
    TColumnInfo name;
    name.Name = "NAME";
    name.DataType = "CHAR";
    name.Length = 8;
    TColumnInfo memo;
    memo.Name = "NOTES";
    memo.DataType = "MEMO";
    m.Columns = {name, memo};
    return m;
}

// Five records "r1".."r5" with memos "memo é 1".."memo é 5" (the first one rewritten once, leaving its
// old memo unreferenced), records 2 and 4 marked deleted.
inline std::unique_ptr<TDBFDBase> FiveRecords(TDBFFormat format, const std::filesystem::path& dir)
{
    auto t = TDBFDBase::CreateForFormat(format, dir, "p", format);
    dbf::TDBFOptions tableOptions = t->Options();
    tableOptions.CodePage = dpWindowsANSILatin1;
    t->SetOptions(tableOptions);
    t->CreateTable(dir, "p", TwoFields());
    for (int i = 1; i <= 5; ++i) {
        TVirtualValues row{Text(fmt::format("r{}", i)), Text(fmt::format("memo é {}", i))};
        t->AppendRecord(row);
    }
    t->SetRecNo(0);
    TVirtualValues changed{Text("r1"), Text("memo é 1, second version")};
    t->UpdateRecord(changed);
    for (int n : {1, 3}) {
        t->SetRecNo(n);
        t->SetDeleted(true);
    }
    return t;
}

// Each record as its deletion mark, its name and its memo.
inline std::vector<std::string> Rows(TDBFDBase& t)
{
    std::vector<std::string> rows;
    for (t.First(); !t.Eof() && t.ReadRecord(); t.Next())
        rows.push_back((t.IsDeleted() ? "*" : " ") + t.GetFieldText(0) + "|" +
                       (t.IsFieldNull(1) ? std::string("<null>") : MemoText(t, 1, "<none>")));
    return rows;
}

} // namespace dbftest
