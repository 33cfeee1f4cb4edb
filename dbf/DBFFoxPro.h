// The FoxPro family: FoxPro 2 tables keep their memos in ".FPT" files (big-endian block headers) and their
// production index in a ".CDX" file; their memo fields hold the first block as decimal text.
#pragma once

#include "dbf/DBFDBase.h"

class TDBFFoxPro : public TDBFDBase {
public:
    TDBFFoxPro(const std::filesystem::path& Dir, const std::string& FileName, TDBFFormat FileFormat);
    std::unique_ptr<TDBFMemoFile> NewMemoFile(const std::filesystem::path& FileName, bool CreateNew) override;
    std::string GetMemoExt() const override { return ".FPT"; }
    std::string GetIndexExt() const override { return ".CDX"; }
    void OpenProductionIndex() override;
};
