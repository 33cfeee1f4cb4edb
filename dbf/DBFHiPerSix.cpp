/*
 * Gives HiPer-Six tables their memo handling: memo fields hold a 10-byte binary reference, and
 * every other field type goes to TDBFDBase. PutMemoBlockNo writes the reference once a memo is
 * stored, GetFieldValue reads it back and fetches the text with ReadMemoValue, and IsFieldNull
 * judges from the reference alone.
 */
#include "dbf/DBFHiPerSix.h"

#include <cstring>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFMemos.h"
#include "platform/rtl/Exception.h"

TDBFHiPerSix::TDBFHiPerSix(const std::filesystem::path& Dir, const std::string& Name, TDBFFormat FileFormat_)
    : TDBFDBase(Dir, Name, FileFormat_)
{
    SetTraits(dbf::dialect::HiPerSix);
}

std::unique_ptr<TDBFMemoFile> TDBFHiPerSix::NewMemoFile(const std::filesystem::path& Name, bool CreateNew)
{
    return std::make_unique<TDBFHiPerSixMemo>(this, Name, CreateNew);
}

bool TDBFHiPerSix::IsFieldNull(int N)
{
    CheckField(N);
    if (FieldLayoutOf(N).Letter != dbf::ftype::Memo) return TDBFDBase::IsFieldNull(N);
    // A memo assigned an empty text is stored as a reference of length 0 (and block 0): the empty memo.
    const int length = FieldLayoutOf(N).Length;
    const unsigned char* field = FieldData(N);
    // The memo is null when the field is shorter than 2 bytes, its marker is not 1, or its stored
    // length is 0. For example, a blank field reads 0x2020 as its marker and counts as null.
    return length < 2 || ReadLE16(field) != 1 || (length >= 6 && ReadLE32(field + 2) == 0);
}

void TDBFHiPerSix::GetFieldValue(int N, rtl::Variant& Value)
{
    CheckField(N);
    if (FieldLayoutOf(N).Letter != dbf::ftype::Memo) {
        TDBFDBase::GetFieldValue(N, Value);
        return;
    }
    RTL_ASSERT("DBFHiPerSix", FieldLayoutOf(N).Length == 10);
    Value = rtl::Variant();
    const unsigned char* field = FieldData(N);
    if (ReadLE16(field) != 1) return;
    const std::uint32_t length = ReadLE32(field + 2);
    const std::uint32_t block = ReadLE32(field + 6);
    // Block 0 means no memo, so the Variant stays empty.
    if (block > 0) ReadMemoValue(N, block, length, false, false, Value);
}

void TDBFHiPerSix::PutMemoBlockNo(int N, std::int64_t BlockNo, std::int64_t Size)
{
    CheckField(N);
    RTL_ASSERT("DBFHiPerSix", FieldLayoutOf(N).Length == 10);
    unsigned char* field = FieldData(N);
    // A size below 1 blanks the whole field, which both readers above take as no memo.
    if (Size < 1) {
        std::memset(field, ' ', 10);
        return;
    }
    WriteLE16(field, 1);
    WriteLE32(field + 2, std::uint32_t(Size));
    WriteLE32(field + 6, std::uint32_t(BlockNo));
}

void TDBFHiPerSix::SetHasMemo(bool Value)
{
    // Clearing with 0x77 keeps the byte's other six bits.
    if (Value)
        HeaderBytes()[0] |= 0x88;
    else
        HeaderBytes()[0] &= 0x77;
}
