#include "dbf/DBFFoxPro.h"

#include <fmt/format.h>

#include "dbf/DBFMemos.h"
#include "platform/rtl/Exception.h"

TDBFFoxPro::TDBFFoxPro(const std::filesystem::path& Dir, const std::string& Name, TDBFFormat FileFormat_)
    : TDBFDBase(Dir, Name, FileFormat_)
{
    Format = dfFoxPro2;
}

std::unique_ptr<TDBFMemoFile> TDBFFoxPro::NewMemoFile(const std::filesystem::path& Name, bool CreateNew)
{
    return std::make_unique<TDBFFoxProMemo>(this, Name, CreateNew);
}

void TDBFFoxPro::OpenProductionIndex()
{
    // Reading in record order needs no index. Writing would leave the production index stale, so a table
    // that has one is not opened for writing until the index can be kept up to date.
    if ((Header[28] & 0x01) == 0 || OpenReadOnly) return;
    throw Exception(fmt::format("CDX index files are not supported yet: {}", CompanionFile(GetIndexExt()).string()));
}
