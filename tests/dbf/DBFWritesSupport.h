// Helpers of the table creation and row write tests: column definitions and tables made or opened again as
// the engine does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dbf/DBFStream.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"
#include "tests/dbf/DBFTestSupport.h"

namespace dbftest {

// A column of a new table: name, type name, length and scale (-1: the type's own).
struct Col {
    std::string Name;
    std::string Type;
    int Length = -1;
    int Scale = -1;
};

inline TTableMembers Members(const std::vector<Col>& cols)
{
    TTableMembers m;
    for (const auto& c : cols) {
        TColumnInfo info;
        info.Name = c.Name;
        info.DataType = c.Type;
        info.Length = c.Length;
        info.Scale = c.Scale;
        m.Columns.push_back(info);
    }
    return m;
}

inline std::unique_ptr<TDBFDBase> NewTable(TDBFFormat format, const std::filesystem::path& dir, const std::string& name)
{
    return TDBFDBase::CreateForFormat(format, dir, name, format);
}

// Opens an existing table as the engine does: Open, then the file for reading.
inline std::unique_ptr<TDBFDBase> Reopen(TDBFFormat format, const std::filesystem::path& path)
{
    auto t = TDBFDBase::CreateForFormat(format, path.parent_path(), path.filename().string(), format);
    t->Open();
    t->OpenFile(true, false);
    return t;
}

// NAME, QTY, BORN, OK and NOTES: a column of each common type.
inline const std::vector<Col> kPeople = {
    {"NAME", "CHAR", 10}, {"QTY", "NUMERIC", 6, 2}, {"BORN", "DATE"}, {"OK", "LOGICAL"}, {"NOTES", "MEMO"}};

// A file stream over another that passes every call on; a test stream overrides the writes it watches.
class ForwardingStream : public dbf::TDBFStream {
public:
    explicit ForwardingStream(std::unique_ptr<dbf::TDBFStream> file) : FFile(std::move(file)) {}
    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override
    {
        return FFile->ReadAt(offset, buffer, count);
    }
    std::int64_t Size() override { return FFile->Size(); }
    bool IsReadOnly() const override { return FFile->IsReadOnly(); }

protected:
    std::size_t DoWriteAt(std::int64_t offset, const void* buffer, std::size_t count) override
    {
        return FFile->WriteAt(offset, buffer, count);
    }
    void DoSetSize(std::int64_t size) override { FFile->SetSize(size); }

    std::unique_ptr<dbf::TDBFStream> FFile;
};

// A file stream whose writes fail from an offset on: the one FailFrom (owned by the caller, who may move it
// while the stream lives) holds when the write comes.
class FailingStream : public ForwardingStream {
public:
    FailingStream(std::unique_ptr<dbf::TDBFStream> file, const std::int64_t& failFrom)
        : ForwardingStream(std::move(file)), FFailFrom(failFrom)
    {
    }

protected:
    std::size_t DoWriteAt(std::int64_t offset, const void* buffer, std::size_t count) override
    {
        if (offset + std::int64_t(count) > FFailFrom) return 0;
        return ForwardingStream::DoWriteAt(offset, buffer, count);
    }

private:
    const std::int64_t& FFailFrom;
};

} // namespace dbftest
