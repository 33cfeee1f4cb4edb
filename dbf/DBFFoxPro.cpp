/*
 * Implements the FoxPro 2, Visual FoxPro and Codebase dialects on top of the dBase table code,
 * with the byte-level rules each one uses to describe, read and write its fields. The Visual
 * FoxPro class numbers the null and varying-length bits of every field layout after the table is
 * opened or created. It numbers them again, in the same order, as fields are described. Those bit
 * numbers index the hidden null-flags field of the current record buffer. Its value methods decode
 * and encode the little-endian binary layouts and fall back to the FoxPro 2 text forms for the
 * other types. Codebase changes only how an empty memo reference is written and recognised.
 */
#include "dbf/DBFFoxPro.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "dbf/DBFIndexes.h"
#include "dbf/DBFMemos.h"
#include "dbf/DBFTableLayout.h"
#include "platform/rtl/Blob.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exception.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"

#define FOX_ASSERT(cond) RTL_ASSERT("DBFFoxPro", cond)

namespace {

// Builds the value from the last byte down, so p[0] is the least significant byte: bytes 01 00 00
// 00 00 00 00 00 read as 1.
std::int64_t ReadLE64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return std::int64_t(v);
}

// Stores the lowest byte first, the exact inverse of ReadLE64.
void WriteLE64(unsigned char* p, std::int64_t value)
{
    const auto v = std::uint64_t(value);
    for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// Copies the raw bits rather than converting the integer, so the eight bytes are taken as the
// double they encode.
double ReadLEDouble(const unsigned char* p)
{
    const std::int64_t bits = ReadLE64(p);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

void WriteLEDouble(unsigned char* p, double d)
{
    std::int64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    WriteLE64(p, bits);
}

// Rounds toward negative infinity where C++ division truncates: for a = -1, b = 86400000, q starts
// at 0, the remainder is nonzero and the signs differ, so q becomes -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// FoxPro 2

TDBFFoxPro::TDBFFoxPro(const std::filesystem::path& Dir, const std::string& Name, TDBFFormat FileFormat_)
    : TDBFDBase(Dir, Name, FileFormat_)
{
    SetTraits(dbf::dialect::FoxPro);
}

std::unique_ptr<TDBFMemoFile> TDBFFoxPro::NewMemoFile(const std::filesystem::path& Name, bool CreateNew)
{
    return std::make_unique<TDBFFoxProMemo>(this, Name, CreateNew);
}

void TDBFFoxPro::SetHasMemo(bool Value)
{
    if (Value)
        HeaderBytes()[dbf::header::TableFlags] |= dbf::TableHasMemo;
    else
        HeaderBytes()[dbf::header::TableFlags] &= static_cast<unsigned char>(~dbf::TableHasMemo);
}

// ---------------------------------------------------------------------------------------------
// Visual FoxPro

TDBFVisualFoxPro::TDBFVisualFoxPro(const std::filesystem::path& Dir, const std::string& Name, TDBFFormat FileFormat_)
    : TDBFFoxPro(Dir, Name, FileFormat_)
{
    SetTraits(dbf::dialect::VisualFoxPro);
}

void TDBFVisualFoxPro::Open()
{
    TDBFFoxPro::Open();
    // Runs after the base open has built the field layouts, because it writes the bit numbers into
    // them.
    AssignFlagBits();
}

void TDBFVisualFoxPro::CreateTable(const std::filesystem::path& Dir, const std::string& TableName,
                                   const TTableMembers& Members)
{
    TDBFFoxPro::CreateTable(Dir, TableName, Members);
    // As in Open, the layouts must exist before bits can be assigned to them.
    AssignFlagBits();
}

void TDBFVisualFoxPro::AssignFlagBits()
{
    // The bits are handed out here in the order the field descriptions hand them out, so that a table
    // used without describing its fields first (restructuring, keys, pack) still sees its nulls.
    std::int32_t counter = 1;
    // Numbers start at 1 because 0 means "no bit", and a varying-length bit comes before a null
    // bit. Example: a nullable V, then a nullable N, then a non-nullable C gives V length bit 1
    // and null bit 2, N null bit 3, and nothing for C.
    for (dbf::TDBFFieldLayout& field : FieldLayouts()) {
        field.VarLengthBitNo = field.Letter == dbf::ftype::VarChar || field.Letter == dbf::ftype::VarBinary ? counter++
                                                                                                            : 0;
        field.NullBitNo = field.Flags & dbf::FieldNullable ? counter++ : 0;
    }
}

void TDBFVisualFoxPro::AdjustColumnType(unsigned char* Descriptor, const TColumnInfo& Column, char& Letter)
{
    if (Column.TypeCode == 5016)
        Letter = dbf::ftype::Binary;
    else if (Letter == dbf::ftype::AutoIncrement) {
        Letter = dbf::ftype::Integer;
        Descriptor[dbf::descriptor::Flags] |= dbf::FieldAutoIncrement;
    } else if (Letter == dbf::ftype::Double)
        Letter = dbf::ftype::Binary;
}

void TDBFVisualFoxPro::FillFieldDescriptor(unsigned char* Descriptor, const TColumnInfo& Column, int& Offset)
{
    // Works on a copy so the name, NotNull and AutoIncrement can be forced without touching the
    // caller's column; the null-flags length below still reads the caller's requested length.
    TColumnInfo column = Column;
    // Flags start cleared; every bit set below, and any set during the type lookup, is OR'd into
    // this byte.
    Descriptor[dbf::descriptor::Flags] = 0;
    const char letter = GetColumnTypeLetter(Descriptor, column);
    // An autoincrement column counts by itself and is never null.
    if (letter == dbf::ftype::Integer && column.AutoIncrement)
        Descriptor[dbf::descriptor::Flags] |= dbf::FieldAutoIncrement;
    if (Descriptor[dbf::descriptor::Flags] & dbf::FieldAutoIncrement) {
        // Forcing NotNull keeps the nullable flag off an autoincrement field, and AutoIncrement
        // makes it get a counter below.
        column.NotNull = true;
        column.AutoIncrement = true;
    }
    if (letter == dbf::ftype::NullFlags) {
        column.Name = "_NullFlags";
        // As many bytes as the fields' bits need, or more when asked (room made before a field takes bits).
        column.Length = std::max(Column.Length, GetNullFlagsSize(GetNullFlagBitCount()));
        column.NotNull = true;
    } else
        for (auto& c : column.Name)
            if (c >= 'a' && c <= 'z') c = char(c - 32);

    std::string name = column.Name;
    for (auto& c : name) {
        if (Options().IdentifierCase == icLower && c >= 'A' && c <= 'Z') c = char(c + 32);
        if (Options().IdentifierCase == icUpper && c >= 'a' && c <= 'z') c = char(c - 32);
    }
    if (GetEncoding()) name = GetEncoding()->Encode(name);
    // The name area is zeroed first so a short name ends in zeros; a longer encoded name is cut at
    // NameLength.
    std::memset(Descriptor, 0, dbf::descriptor::NameLength);
    std::memcpy(Descriptor, name.data(), std::min<std::size_t>(name.size(), dbf::descriptor::NameLength));
    Descriptor[dbf::descriptor::Type] = static_cast<unsigned char>(letter);

    int length;
    switch (letter) {
    // Binary numbers, dates, logicals and memo references have one size; another would make the table
    // unreadable.
    case dbf::ftype::General:
    case dbf::ftype::Memo:
    case dbf::ftype::Picture:
    case dbf::ftype::Blob:
    case dbf::ftype::Integer:
    case dbf::ftype::AutoIncrement: length = 4; break;
    case dbf::ftype::Binary:
    case dbf::ftype::Date:
    case dbf::ftype::DateTime:
    case dbf::ftype::Currency: length = 8; break;
    case dbf::ftype::Logical: length = 1; break;
    default:
        length = column.Length;
        if (length < 1) {
            length = DefaultFieldLength(letter);
            if (length == 0)
                throw Exception(fmt::format("Unknown field length for field {} type {}", column.Name, column.DataType));
        }
    }
    // N and F widths stop at 32 and all others at 254, so the single length byte written next
    // never overflows: a C column of 300 throws here.
    if (length > ((letter == dbf::ftype::Numeric || letter == dbf::ftype::Float) ? 32 : 254))
        throw Exception(fmt::format("Field \"{}\" of type \"{}\" has a wrong size {} ({}).", column.Name,
                                    std::string(1, letter), length, GetFileName().string()));
    Descriptor[dbf::descriptor::Length] = static_cast<unsigned char>(length);
    // The caller's running offset is written and then advanced, so each descriptor's field starts
    // where the previous one ended.
    WriteLE32(Descriptor + dbf::descriptor::Offset, std::uint32_t(Offset));
    Offset += length;
    // A negative scale is stored as 0, and only the low byte of a positive one is kept.
    Descriptor[dbf::descriptor::Decimals] = column.Scale < 0 ? 0 : static_cast<unsigned char>(column.Scale & 0xFF);

    if (letter == dbf::ftype::NullFlags) Descriptor[dbf::descriptor::Flags] |= dbf::FieldHidden | dbf::FieldBinary;
    // The null-flags field and autoincrement columns were forced NotNull above, so they never get
    // the nullable flag.
    if (!column.NotNull) Descriptor[dbf::descriptor::Flags] |= dbf::FieldNullable;
    if (letter == dbf::ftype::Binary || letter == dbf::ftype::Integer || letter == dbf::ftype::DateTime ||
        letter == dbf::ftype::Currency)
        Descriptor[dbf::descriptor::Flags] |= dbf::FieldBinary;
    // An autoincrement field starts with next value 1 and step 1; every other field has both
    // zeroed.
    WriteLE32(Descriptor + dbf::descriptor::AutoIncNext, column.AutoIncrement ? 1 : 0);
    Descriptor[dbf::descriptor::AutoIncStep] = column.AutoIncrement ? 1 : 0;
}

std::uint8_t TDBFVisualFoxPro::GetFieldFlags(int N) const
{
    return static_cast<std::uint8_t>(GetDescriptor(N)[dbf::descriptor::Flags]);
}

bool TDBFVisualFoxPro::IsNullableType(char Letter, std::uint8_t Flags) const
{
    return Letter != dbf::ftype::AutoIncrement && (Flags & dbf::FieldNullable) != 0;
}

int TDBFVisualFoxPro::GetNullFlagBitCount() const
{
    int bits = 0;
    // The null-flags field itself is NotNull and not V or Q, so it adds no bits to the count.
    for (int i = 0; i < GetFieldCount(); ++i) bits += NullFlagBitsOf(GetFieldType(i), GetFieldFlags(i));
    return bits;
}

void TDBFVisualFoxPro::GetFieldDesc(int N, int& Counter, TVirtualFieldDesc& Desc)
{
    TDBFFoxPro::GetFieldDesc(N, Counter, Desc);
    const char letter = GetFieldType(N);
    if (letter == dbf::ftype::Binary && Desc.Length == 0 && Desc.Scale != 0)
        Desc.Length = std::uint16_t(GetFieldLength(N) + Desc.Scale);
    dbf::TDBFFieldLayout& field = FieldLayoutOf(N);
    // Assigns bits in the same order as AssignFlagBits (length bit, then null bit), using the
    // Counter the caller carries from field to field, so the two numberings agree when fields are
    // described in order.
    if (letter == dbf::ftype::VarChar || letter == dbf::ftype::VarBinary) field.VarLengthBitNo = Counter++;
    if (GetFieldFlags(N) & dbf::FieldNullable) field.NullBitNo = Counter++;
}

bool TDBFVisualFoxPro::IsFlagBitSet(std::int32_t BitNo) const
{
    const std::int32_t flagsField = GetNullFlagsField();
    // A table without a null-flags field, or a field with bit number 0, has no bit and reads as
    // clear. Bit numbers are 1-based: BitNo 10 is bit 1 of byte 1.
    if (flagsField < 0 || BitNo <= 0) return false;
    const std::int32_t bit = BitNo - 1;
    const dbf::TDBFFieldLayout& flags = FieldLayoutOf(flagsField);
    // A bit past the end of a short null-flags field reads as clear instead of reading outside the
    // field.
    if (bit / 8 >= flags.Length) return false;
    return (GetRecordBuffer()[std::size_t(flags.Offset + bit / 8)] >> (bit % 8)) & 1;
}

void TDBFVisualFoxPro::SetFlagBit(int N, std::int32_t BitNo, bool On)
{
    const std::int32_t flagsField = GetNullFlagsField();
    // Missing fields and bits are ignored quietly, and the null-flags field never writes a bit
    // into itself.
    if (flagsField < 0 || N == flagsField || BitNo <= 0) return;
    const std::int32_t bit = BitNo - 1;
    const dbf::TDBFFieldLayout& flags = FieldLayoutOf(flagsField);
    if (bit / 8 >= flags.Length) return;
    unsigned char& byte = GetRecordBuffer()[std::size_t(flags.Offset + bit / 8)];
    const auto mask = static_cast<unsigned char>(1u << (bit % 8));
    byte = On ? static_cast<unsigned char>(byte | mask) : static_cast<unsigned char>(byte & ~mask);
}

bool TDBFVisualFoxPro::IsNullBitSet(int N)
{
    CheckField(N);
    return IsFlagBitSet(FieldLayoutOf(N).NullBitNo);
}

void TDBFVisualFoxPro::SetNullBit(int N, bool On)
{
    CheckField(N);
    SetFlagBit(N, FieldLayoutOf(N).NullBitNo, On);
}

bool TDBFVisualFoxPro::IsVarLengthBitSet(int N)
{
    CheckField(N);
    return IsFlagBitSet(FieldLayoutOf(N).VarLengthBitNo);
}

void TDBFVisualFoxPro::SetVarLengthBit(int N, bool On)
{
    CheckField(N);
    SetFlagBit(N, FieldLayoutOf(N).VarLengthBitNo, On);
}

std::size_t TDBFVisualFoxPro::VarLength(int N)
{
    const std::size_t length = std::size_t(FieldLayoutOf(N).Length);
    // With the length bit clear, the value fills the whole field.
    if (length == 0 || !IsVarLengthBitSet(N)) return length;
    // A count beyond the field (a damaged record) reads the whole field.
    return std::min<std::size_t>(FieldData(N)[length - 1], length);
}

void TDBFVisualFoxPro::PutMemoBlockNo(int N, std::int64_t BlockNo, std::int64_t Size)
{
    CheckField(N);
    // Only a 4-byte field holds a binary block number; other widths use the FoxPro 2 form, and
    // Size is ignored here.
    if (FieldLayoutOf(N).Length != 4) {
        TDBFFoxPro::PutMemoBlockNo(N, BlockNo, Size);
        return;
    }
    WriteLE32(FieldData(N), std::uint32_t(BlockNo));
}

void TDBFVisualFoxPro::PutStringValue(int N, bool IsCharField, bool IsBinary, bool StoreLength,
                                      const TVirtualValue& Value)
{
    TDBFFoxPro::PutStringValue(N, IsCharField, IsBinary, StoreLength, Value);
    // Called after the base store so the stored length belongs to this value; the bit is set only
    // when a character value is shorter than the field.
    SetVarLengthBit(N, IsCharField && GetStoredLength() < std::size_t(FieldLayoutOf(N).Length));
}

bool TDBFVisualFoxPro::IsFieldNull(int N)
{
    CheckField(N);
    const char letter = FieldLayoutOf(N).Letter;
    switch (letter) {
    case dbf::ftype::AutoIncrement:
    case dbf::ftype::NullFlags: return false;
    case dbf::ftype::General:
    case dbf::ftype::Memo:
    case dbf::ftype::Picture:
    case dbf::ftype::Blob:
        // A 4-byte reference below 1 points at no memo; a 10-byte one uses the text rules, and any
        // other width relies on its null bit.
        if (FieldLayoutOf(N).Length == 4) return std::int32_t(ReadLE32(FieldData(N))) < 1;
        if (FieldLayoutOf(N).Length == 10) return TDBFFoxPro::IsFieldNull(N);
        return IsNullBitSet(N);
    case dbf::ftype::VarBinary:
    // A V or Q field is null only when its null bit is set and its length byte is 0.
    case dbf::ftype::VarChar: return IsNullBitSet(N) && FieldData(N)[FieldLayoutOf(N).Length - 1] == 0;
    case dbf::ftype::DateTime: {
        if (IsNullBitSet(N)) return true;
        // Eight zero bytes hold no date-time, in a field that may be null or not: other programs read them as
        // empty (not as 1899-12-30) and key them as an empty date.
        const unsigned char* bytes = FieldData(N);
        return std::all_of(bytes, bytes + FieldLayoutOf(N).Length, [](unsigned char c) { return c == 0; });
    }
    case dbf::ftype::Date:
    case dbf::ftype::Float:
    case dbf::ftype::Logical:
    case dbf::ftype::Numeric:
        if (IsNullBitSet(N)) return true;
        // Blanks are an empty date, number or logical, not invalid data: a field that may be null reads them as
        // null whatever its null bit says (other writers leave an empty date blank with the bit clear). A field
        // that may not be null reads them as its type's zero.
        return IsNullableType(letter, FieldLayoutOf(N).Flags) && TDBFFoxPro::IsFieldNull(N);
    default: return IsNullBitSet(N);
    }
}

void TDBFVisualFoxPro::GetFieldValue(int N, rtl::Variant& Value)
{
    CheckField(N);
    Value = rtl::Variant();
    const char letter = FieldLayoutOf(N).Letter;
    const unsigned char* bytes = FieldData(N);
    const std::size_t length = std::size_t(FieldLayoutOf(N).Length);
    switch (letter) {
    case dbf::ftype::Integer:
    case dbf::ftype::AutoIncrement: Value = rtl::Variant(std::int32_t(ReadLE32(bytes))); return;
    case dbf::ftype::NullFlags: Value = rtl::Variant(rtl::TBytes(bytes, bytes + length)); return;
    case dbf::ftype::Binary:
        FOX_ASSERT(length == 8);
        Value = rtl::Variant(ReadLEDouble(bytes));
        return;
    case dbf::ftype::General:
    case dbf::ftype::Memo:
    case dbf::ftype::Picture:
    case dbf::ftype::Blob:
        // Pictures and blobs come back byte for byte.
        if (length == 4) {
            ReadMemoValue(N, std::int32_t(ReadLE32(bytes)), -1, false,
                          letter == dbf::ftype::Blob || letter == dbf::ftype::Picture, Value);
            return;
        }
        if (length == 10) {
            TDBFFoxPro::GetFieldValue(N, Value);
            return;
        }
        ReadMemoValue(N, 0, std::int64_t(length), true, true, Value);
        return;
    case dbf::ftype::VarBinary: ReadMemoValue(N, 0, std::int64_t(VarLength(N)), true, true, Value); return;
    case dbf::ftype::VarChar: {
        std::string_view data(reinterpret_cast<const char*>(bytes), VarLength(N));
        TextBuffer().clear();
        if (GetEncoding())
            GetEncoding()->DecodeAppend(data, TextBuffer());
        else
            TextBuffer().append(data);
        // The bytes the field holds are the value, trailing blanks included: unlike C fields, V fields are
        // not padded (the count in the last byte gives a shorter value's length).
        Value = rtl::Variant(TextBuffer());
        return;
    }
    case dbf::ftype::DateTime: {
        // The first four bytes hold a Julian day number and the next four hold milliseconds, both
        // read as signed.
        const std::int64_t day = std::int32_t(ReadLE32(bytes));
        const std::int64_t msecs = std::int32_t(ReadLE32(bytes + 4));
        // The milliseconds are kept: other programs store them and their keys hold them.
        const std::int64_t extraDays = FloorDiv(msecs, rtl::MSecsPerDay);
        // Milliseconds outside one day move whole days: -1 ms gives extraDays -1 and a time of
        // MSecsPerDay - 1, the last millisecond of the day before.
        const std::int64_t msecOfDay = msecs - extraDays * rtl::MSecsPerDay;
        std::int64_t stampDate;
        // Day 0 is counted from DateDelta instead of through the Julian offset.
        if (day == 0)
            stampDate = rtl::DateDelta + extraDays;
        else
            stampDate = day - JulianDayOfTimeStampZero + extraDays;
        // Days 1 to 3652059 are the years 1 to 9999.
        if (stampDate < 1 || stampDate > 3652059) {
            if (!Options().IgnoreDataErrors) RaiseInvalidFieldData(N);
            Value = rtl::Variant::FromDateTime(0);
            return;
        }
        rtl::TTimeStamp stamp;
        stamp.Date = int(stampDate);
        stamp.Time = int(msecOfDay);
        Value = rtl::Variant::FromDateTime(rtl::TimeStampToDateTime(stamp));
        return;
    }
    // The eight bytes are the currency's scaled 64-bit integer, used as they are.
    case dbf::ftype::Currency: Value = rtl::Variant(rtl::Currency{ReadLE64(bytes)}); return;
    default: TDBFFoxPro::GetFieldValue(N, Value);
    }
}

double TDBFVisualFoxPro::GetFieldFloat(int N, bool Quiet)
{
    CheckField(N);
    if (FieldLayoutOf(N).Letter != dbf::ftype::Binary) return TDBFFoxPro::GetFieldFloat(N, Quiet);
    FOX_ASSERT(FieldLayoutOf(N).Length == 8);
    return ReadLEDouble(FieldData(N));
}

void TDBFVisualFoxPro::SetFieldValue(int N, const TVirtualValue& Value, bool Appending)
{
    CheckField(N);
    // The null bit is set or cleared first for every type, before the type decides how the bytes
    // are written.
    SetNullBit(N, Value.ValueKind == vkNull);
    char letter = FieldLayoutOf(N).Letter;
    unsigned char* field = FieldData(N);
    const std::size_t length = std::size_t(FieldLayoutOf(N).Length);
    const bool has = HasValue(Value);
    // A double given a blob, and a picture, are stored as a binary memo.
    if ((letter == dbf::ftype::Binary && Value.Value.IsBlob()) || letter == dbf::ftype::Picture)
        letter = dbf::ftype::Blob;
    if (letter == dbf::ftype::Integer && (FieldLayoutOf(N).Flags & dbf::FieldAutoIncrement))
        letter = dbf::ftype::AutoIncrement;
    switch (letter) {
    case dbf::ftype::Integer: {
        std::int64_t v = 0;
        if (has) {
            v = Value.Value.AsInt64();
            // A value outside 32 bits would be stored as another number.
            if (v < INT32_MIN || v > INT32_MAX) RaiseInvalidFieldData(N);
        }
        WriteLE32(field, std::uint32_t(std::int32_t(v)));
        return;
    }
    case dbf::ftype::AutoIncrement: {
        // The counter advances only when a record is appended, so updates leave the value alone.
        // With next 5 and step 1, the field gets 5 and the descriptor stores 6; the sum wraps as a
        // 32-bit unsigned value.
        if (!Appending) return;
        unsigned char* descriptor = DescriptorBytes(N);
        const std::uint32_t next = ReadLE32(descriptor + dbf::descriptor::AutoIncNext);
        WriteLE32(field, next);
        WriteLE32(descriptor + dbf::descriptor::AutoIncNext, next + descriptor[dbf::descriptor::AutoIncStep]);
        // The new next value is written back through WriteFieldDescriptor.
        WriteFieldDescriptor(N);
        return;
    }
    case dbf::ftype::NullFlags: {
        // The whole null-flags field is replaced only by a byte array of exactly its length.
        if (!has) return;
        const rtl::TBytes* array = Value.Value.BytesPtr();
        FOX_ASSERT(array != nullptr);
        FOX_ASSERT(array->size() == length);
        std::memcpy(field, array->data(), length);
        return;
    }
    case dbf::ftype::Binary:
        FOX_ASSERT(length == 8);
        WriteLEDouble(field, has ? Value.Value.AsFloat() : 0.0);
        return;
    case dbf::ftype::General:
    case dbf::ftype::Memo:
    case dbf::ftype::Blob:
        // 4- and 10-byte fields point to a memo block; wider fields store the value inside the
        // record.
        if (length == 4 || length == 10) {
            // A new record refers to no memo yet, whatever its blank fill holds.
            if (Appending) PutMemoBlockNo(N, 0, 0);
            if (!has)
                PutMemoBlockNo(N, 0, 0);
            else
                PutStringValue(N, false, letter == dbf::ftype::Blob, false, Value);
        } else
            PutStringValue(N, true, letter == dbf::ftype::Blob, false, Value);
        return;
    case dbf::ftype::VarBinary: PutStringValue(N, true, true, true, Value); return;
    case dbf::ftype::VarChar: PutStringValue(N, true, false, true, Value); return;
    case dbf::ftype::DateTime: {
        // Cleared first, so a missing value leaves eight zero bytes, which IsFieldNull reads as
        // null.
        std::memset(field, 0, 8);
        if (!has) return;
        const auto& v = Value.Value;
        TDateTime stamp;
        if (v.VarType() == rtl::varDate || v.IsNumeric())
            stamp = v.AsDateTime();
        else {
            // A text that is no date-time must not be stored as some other moment.
            stamp = ParseDateTimeText(v.AsString());
            // A parse result of 0 is taken as failure.
            if (stamp == 0) RaiseInvalidFieldData(N);
        }
        const rtl::TTimeStamp parts = rtl::DateTimeToTimeStamp(stamp);
        // Stored as a Julian day plus milliseconds of the day, the inverse of the decoding in
        // GetFieldValue.
        WriteLE32(field, std::uint32_t(std::int32_t(parts.Date + JulianDayOfTimeStampZero)));
        WriteLE32(field + 4, std::uint32_t(parts.Time));
        return;
    }
    // A missing currency value is stored as 0.
    case dbf::ftype::Currency: WriteLE64(field, has ? Value.Value.AsCurrency().Scaled : 0); return;
    default: TDBFFoxPro::SetFieldValue(N, Value, Appending);
    }
}

// ---------------------------------------------------------------------------------------------
// Codebase

TDBFCodebase::TDBFCodebase(const std::filesystem::path& Dir, const std::string& Name, TDBFFormat FileFormat_)
    : TDBFFoxPro(Dir, Name, FileFormat_)
{
    SetTraits(dbf::dialect::Codebase);
}

void TDBFCodebase::PutMemoBlockNo(int N, std::int64_t BlockNo, std::int64_t Size)
{
    CheckField(N);
    // Only a positive block number is a real reference; 0 or less writes the empty form below.
    if (BlockNo > 0) {
        TDBFFoxPro::PutMemoBlockNo(N, BlockNo, Size);
        return;
    }
    const std::size_t length = std::size_t(FieldLayoutOf(N).Length);
    unsigned char* field = FieldData(N);
    // An empty reference is blanks ending in '0': a width of 10 becomes nine spaces and "0".
    std::memset(field, ' ', length);
    if (length > 0) field[length - 1] = '0';
}

bool TDBFCodebase::IsFieldNull(int N)
{
    CheckField(N);
    if (FieldLayoutOf(N).Letter != dbf::ftype::Memo) return TDBFFoxPro::IsFieldNull(N);
    // Bytes up to and including the space are trimmed from both ends, so padding on either side
    // still matches "0", the form PutMemoBlockNo writes.
    std::string_view text = FieldBytes(N);
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    return text == "0";
}
