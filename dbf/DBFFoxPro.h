// The FoxPro family: FoxPro 2 tables keep their memos in ".FPT" files (big-endian block headers) and their
// production index in a ".CDX" file; their memo fields hold the first block as decimal text.
//
// Visual FoxPro adds binary fields (I, +, B, Y, T, 4-byte memo references), varying-length character and
// binary fields (V, Q) and the hidden field "_NullFlags" (letter 0), whose bits say which fields are null
// and which varying-length fields are shorter than their width. Codebase writes FoxPro 2 files whose
// fields start at the first byte of the record and whose empty memo reference is "0".
#pragma once

#include "dbf/DBFDBase.h"

class TDBFFoxPro : public TDBFDBase {
public:
    TDBFFoxPro(const std::filesystem::path& Dir, const std::string& FileName, TDBFFormat FileFormat);
    std::unique_ptr<TDBFMemoFile> NewMemoFile(const std::filesystem::path& FileName, bool CreateNew) override;
    // FoxPro-family descriptors carry no production-index mark.
    void MarkIndexedField(unsigned char* Descriptor, const TConstraintInfo& Constraint) override {}
    // The memo mark is bit 1 of the table flags; the version byte stays as it is.
    void SetHasMemo(bool Value) override;
    bool MemoBlockInItsBytes() const override { return false; }
};

class TDBFVisualFoxPro : public TDBFFoxPro {
public:
    TDBFVisualFoxPro(const std::filesystem::path& Dir, const std::string& FileName, TDBFFormat FileFormat);

    void Open() override;
    void CreateTable(const std::filesystem::path& Dir, const std::string& TableName,
                     const TTableMembers& Members) override;
    void AdjustColumnType(unsigned char* Descriptor, const TColumnInfo& Column, char& Letter) override;
    void FillFieldDescriptor(unsigned char* Descriptor, const TColumnInfo& Column, int& Offset) override;
    void PutMemoBlockNo(int N, std::int64_t BlockNo, std::int64_t Size) override;
    bool IsNullFlagsField(int N) const override { return GetNullFlagsField() >= 0 && N == GetNullFlagsField(); }
    bool IsNullableType(char Letter, std::uint8_t Flags) const override;
    void PutStringValue(int N, bool IsCharField, bool IsBinary, bool StoreLength, const TVirtualValue& Value) override;
    std::uint8_t GetFieldFlags(int N) const override;
    bool IsFieldNullable(int N) const override { return (GetFieldFlags(N) & 0x02) != 0; }
    bool IsFieldNull(int N) override;
    // A character field is null by its null bit only: blanks are an empty text.
    bool BlankCharacterFieldIsNull() const override { return false; }
    // A number is null by its null bit too.
    bool NumberNullInItsBytes() const override { return false; }
    void GetFieldValue(int N, rtl::Variant& Value) override;
    double GetFieldFloat(int N, bool Quiet) override;
    void SetFieldValue(int N, const TVirtualValue& Value, bool Appending) override;
    void GetFieldDesc(int N, int& Counter, TVirtualFieldDesc& Desc) override;
    int GetNullFlagBitCount() const override;
    // The bits a field of this letter and these flags takes in the null flags: its varying length, its null.
    static int NullFlagBitsOf(char Letter, std::uint8_t Flags)
    {
        return (Letter == dbf::ftype::VarChar || Letter == dbf::ftype::VarBinary ? 1 : 0) + (Flags & 0x02 ? 1 : 0);
    }
    using TDBFDBase::GetNullFlagsSize;
    int GetNullFlagsSize(int Bits) const override { return Bits <= 0 ? 0 : (Bits + 7) / 8; }

    // Bits of the null-flags field of the current record.
    bool IsNullBitSet(int N);
    void SetNullBit(int N, bool On);
    bool IsVarLengthBitSet(int N);
    void SetVarLengthBit(int N, bool On);

private:
    // Hands out the null and length bits in field order.
    void AssignFlagBits();
    bool IsFlagBitSet(std::int32_t BitNo) const;
    void SetFlagBit(int N, std::int32_t BitNo, bool On);
    // Bytes of a V or Q field that hold data: the count in its last byte when its length bit is set.
    std::size_t VarLength(int N);
};

class TDBFCodebase : public TDBFFoxPro {
public:
    TDBFCodebase(const std::filesystem::path& Dir, const std::string& FileName, TDBFFormat FileFormat);
    void PutMemoBlockNo(int N, std::int64_t BlockNo, std::int64_t Size) override;
    bool IsFieldNull(int N) override;
};
