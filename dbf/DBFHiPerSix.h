// HiPer-Six tables: dBase III tables whose memos live in ".SMT" files without block headers; the 10-byte
// memo field holds a binary reference: 1 (16-bit) when there is a memo, its length and its first block
// (32-bit each, little-endian).
#pragma once

#include "dbf/DBFDBase.h"

class TDBFHiPerSix : public TDBFDBase {
public:
    TDBFHiPerSix(const std::filesystem::path& Dir, const std::string& FileName, TDBFFormat FileFormat);
    std::unique_ptr<TDBFMemoFile> NewMemoFile(const std::filesystem::path& FileName, bool CreateNew) override;
    bool IsFieldNull(int N) override;
    void GetFieldValue(int N, rtl::Variant& Value) override;
    bool MemoBlockInItsBytes() const override { return false; }
    void PutMemoBlockNo(int N, std::int64_t BlockNo, std::int64_t Size) override;
    // The memo mark is bits 7 and 3 of the version byte.
    void SetHasMemo(bool Value) override;
};
