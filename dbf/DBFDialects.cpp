/*
 * Gives each table dialect its traits and the behaviour that differs from TDBFDBase: the memo
 * class it creates, the header bit that marks a memo file, and for dBase VII the binary field
 * types and the field properties block. Each constructor runs the base constructor and then
 * SetTraits, so a class derived from TDBFDBaseIV replaces its parent's traits with its own. On
 * open, TDBFDBaseVII reads the properties block that follows the descriptors; GetFieldDesc then
 * takes field defaults from it through ReadPropertyDefault. The VII overrides handle
 * auto-increment, timestamp, integer and double fields and pass every other letter to the base
 * class.
 */
#include "dbf/DBFDialects.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFIndexesMDX.h"
#include "dbf/DBFMemos.h"
#include "dbf/DBFTableLayout.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"

namespace {

// Strips every byte at or below the space from both ends, control bytes and NUL padding included,
// so a field of only padding comes back empty.
std::string_view Trimmed(std::string_view s)
{
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

// Big-endian read: bytes 80 00 00 05 give 0x80000005.
std::uint32_t ReadBE32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// True for an empty view too.
bool AllZero(std::string_view bytes)
{
    for (char c : bytes)
        if (c != 0) return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Clipper

TDBFClipper::TDBFClipper(const std::filesystem::path& Dir, const std::string& Name, TDBFFormat FileFormat_)
    : TDBFDBase(Dir, Name, FileFormat_)
{
    SetTraits(dbf::dialect::Clipper);
}

std::unique_ptr<TDBFMemoFile> TDBFClipper::NewMemoFile(const std::filesystem::path& Name, bool CreateNew)
{
    return std::make_unique<TDBFClipperMemo>(this, Name, CreateNew);
}

// ---------------------------------------------------------------------------------------------
// dBase IV and V

TDBFDBaseIV::TDBFDBaseIV(const std::filesystem::path& Dir, const std::string& Name, TDBFFormat FileFormat_)
    : TDBFDBase(Dir, Name, FileFormat_)
{
    SetTraits(dbf::dialect::dBaseIV);
}

std::unique_ptr<TDBFMemoFile> TDBFDBaseIV::NewMemoFile(const std::filesystem::path& Name, bool CreateNew)
{
    return std::make_unique<TDBFIVMemo>(this, Name, CreateNew);
}

// dBase IV and its descendants mark a memo file with the VersionMemoIV bit of the version byte,
// not the base class's VersionMemo bit.
void TDBFDBaseIV::SetHasMemo(bool Value)
{
    if (Value)
        HeaderBytes()[dbf::header::Version] |= dbf::VersionMemoIV;
    else
        HeaderBytes()[dbf::header::Version] &= static_cast<unsigned char>(~dbf::VersionMemoIV);
}

// dBase V inherits the dBase IV memo class and memo bit and changes only the traits, set after
// TDBFDBaseIV's constructor has set its own.
TDBFDBaseV::TDBFDBaseV(const std::filesystem::path& Dir, const std::string& Name, TDBFFormat FileFormat_)
    : TDBFDBaseIV(Dir, Name, FileFormat_)
{
    SetTraits(dbf::dialect::dBaseV);
}

// ---------------------------------------------------------------------------------------------
// dBase VII

TDBFDBaseVII::TDBFDBaseVII(const std::filesystem::path& Dir, const std::string& Name, TDBFFormat FileFormat_)
    : TDBFDBaseIV(Dir, Name, FileFormat_)
{
    SetTraits(dbf::dialect::dBaseVII);
}

bool TDBFDBaseVII::OpenFile(bool ReadOnly, bool SecondFlag)
{
    // The base open must come first: the properties' position depends on the header size, field
    // count and descriptor size it reads.
    TDBFDBase::OpenFile(ReadOnly, SecondFlag);
    // Cleared on every open so that a reopened table never keeps an earlier file's properties.
    Properties.clear();
    PropertiesStart = 0;
    // The block lies directly behind the descriptors' terminator.
    const std::int64_t start = std::int64_t(GetHeaderSize()) + std::int64_t(GetFieldCount()) * GetDescriptorSize() + 1;
    // A table of another file format, or one whose header ends before a whole block header fits,
    // has no properties and still opens.
    if (GetFileFormat() != dfdBaseVII || start + dbf::properties::HeaderSize >= HeaderLength()) return true;
    PropertiesStart = start;
    unsigned char block[dbf::properties::HeaderSize];
    std::size_t n = GetStream()->ReadAt(PropertiesStart, block, sizeof block);
    if (n < sizeof block) throw Exception(fmt::format("error: readed {}", n));
    // The count and the offset of the standard properties are both read from the block header, and
    // the offset is relative to the block's start.
    const int count = ReadLE16(&block[dbf::properties::StandardCount]);
    const std::int64_t first = PropertiesStart + ReadLE16(&block[dbf::properties::StandardStart]);
    Properties.resize(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        auto& bytes = Properties[std::size_t(i)].Bytes;
        n = GetStream()->ReadAt(first + std::int64_t(i) * dbf::properties::StandardSize, bytes.data(), bytes.size());
        // A short read leaves no half-filled list behind the exception.
        if (n < bytes.size()) {
            Properties.clear();
            throw Exception(fmt::format("error: readed {}", n));
        }
    }
    return true;
}

void TDBFDBaseVII::GetFieldDesc(int N, int& Counter, TVirtualFieldDesc& Desc)
{
    TDBFDBase::GetFieldDesc(N, Counter, Desc);
    for (std::size_t i = 0; i < Properties.size(); ++i) {
        const auto& p = Properties[i];
        // Property field numbers count from 1, field indexes N from 0, so field 0 matches property
        // field number 1.
        if (p.FieldNo() != N + 1) continue;
        DBF_ASSERT(p.Check() == dbf::properties::CheckValue);
        switch (p.Kind()) {
        // A required field still reads NULL where it is blank: NOT NULL follows what the field can read.
        case dbf::properties::KindRequired:
        case dbf::properties::KindMinimum:
        case dbf::properties::KindMaximum:
        case dbf::properties::KindConstraint: break;
        // Only a default changes the description; with two defaults for one field, the later one
        // wins.
        case dbf::properties::KindDefault: Desc.Default = ReadPropertyDefault(int(i)); break;
        default: throw Exception(fmt::format("Unknown prop type {}", p.Kind()));
        }
    }
}

rtl::Variant TDBFDBaseVII::ReadPropertyDefault(int I)
{
    DBF_ASSERT(I >= 0 && std::size_t(I) < Properties.size());
    const auto& p = Properties[std::size_t(I)];
    const char letter = PropertyTypeLetter(p.TypeCode());
    const int width = p.DataWidth();
    DBF_ASSERT(width != 0);
    std::string data(std::size_t(width), '\0');
    const std::size_t n = GetStream()->ReadAt(PropertiesStart + p.DataOffset(), data.data(), data.size());
    if (n < data.size()) throw Exception(fmt::format("error: readed {}", n));
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    switch (letter) {
    // Stored values carry the top bit set (see SetFieldValue), so 80 00 00 05 reads as 5.
    case dbf::ftype::AutoIncrement: return rtl::Variant(std::int32_t(ReadBE32(bytes) & 0x7FFFFFFF));
    case dbf::ftype::Timestamp: DBF_ASSERT(width == 8); return rtl::Variant::FromDateTime(DecodeTimestamp(bytes));
    case dbf::ftype::Double: DBF_ASSERT(width == 8); return rtl::Variant(DecodeSortableDouble(bytes));
    case dbf::ftype::Character: {
        while (!data.empty() && static_cast<unsigned char>(data.back()) < 33) data.pop_back();
        return rtl::Variant(std::move(data));
    }
    case dbf::ftype::Date: {
        DBF_ASSERT(width == 8);
        std::string_view text = Trimmed(data);
        if (text.empty()) return {};
        // The eight digits are rearranged into a dashed text of four, two and two digits for
        // ParseDateTimeText; blank text gives NULL above.
        TDateTime date = ParseDateTimeText(fmt::format("{}-{}-{}", text.substr(0, 4), text.substr(4, 2),
                                                       text.substr(6)));
        return rtl::Variant::FromDateTime(date);
    }
    case dbf::ftype::Float:
    case dbf::ftype::Numeric: {
        // Kept as text with "." as the decimal separator: the SQL layer reads numbers that way.
        std::string_view text = Trimmed(data);
        if (text.empty()) return {};
        return rtl::Variant(std::string(text));
    }
    case dbf::ftype::Integer:
        DBF_ASSERT(width == 4 && GetFileFormat() == dfdBaseVII);
        return rtl::Variant(DecodeSortableInteger(bytes));
    case dbf::ftype::Logical:
        // Any byte other than 'T' or 'F' gives NULL.
        if (data[0] == 'T') return rtl::Variant(true);
        if (data[0] == 'F') return rtl::Variant(false);
        return {};
    case dbf::ftype::Binary:
    case dbf::ftype::General:
    case dbf::ftype::Memo:
    case dbf::ftype::Blob:
        throw Exception(fmt::format("Not supported: types memo, binary, blob in props {}", std::string(1, letter)));
    default: throw Exception(fmt::format("Unknown type {}", std::string(1, letter)));
    }
}

// The binary number types have no blank form and never read NULL; a timestamp is NULL only when
// all its bytes are zero.
bool TDBFDBaseVII::IsFieldNull(int N)
{
    CheckField(N);
    switch (FieldLayoutOf(N).Letter) {
    case dbf::ftype::AutoIncrement:
    case dbf::ftype::Integer:
    case dbf::ftype::Double: return false;
    case dbf::ftype::Timestamp: return AllZero(FieldBytes(N));
    // Memo, binary and general fields as in dBase IV: blanks or a block number below 1 ("0000000000") refer
    // to no memo.
    default: return TDBFDBase::IsFieldNull(N);
    }
}

void TDBFDBaseVII::GetFieldValue(int N, rtl::Variant& Value)
{
    CheckField(N);
    const auto* bytes = reinterpret_cast<const unsigned char*>(FieldBytes(N).data());
    switch (FieldLayoutOf(N).Letter) {
    case dbf::ftype::AutoIncrement: Value = rtl::Variant(std::int32_t(ReadBE32(bytes) & 0x7FFFFFFF)); return;
    case dbf::ftype::Timestamp: Value = rtl::Variant::FromDateTime(DecodeTimestamp(bytes)); return;
    case dbf::ftype::Integer: Value = rtl::Variant(DecodeSortableInteger(bytes)); return;
    case dbf::ftype::Double:
        DBF_ASSERT(FieldLayoutOf(N).Length == 8);
        Value = rtl::Variant(DecodeSortableDouble(bytes));
        return;
    default:
        // Memo, blob and general fields read their block number as dBase III does; binary contents come
        // back byte for byte and only memo texts are converted.
        TDBFDBase::GetFieldValue(N, Value);
    }
}

// Each case writes its type's byte form into the record buffer at the field's position; letters
// without a case here are written by TDBFDBase.
void TDBFDBaseVII::SetFieldValue(int N, const TVirtualValue& Value, bool Appending)
{
    CheckField(N);
    unsigned char* field = FieldData(N);
    const std::size_t length = std::size_t(FieldLayoutOf(N).Length);
    switch (FieldLayoutOf(N).Letter) {
    case dbf::ftype::AutoIncrement: {
        // An update leaves the number in place; only an append draws a new one.
        if (!Appending) return;
        auto* descriptor = DescriptorBytes(N);
        const std::uint32_t counter = ReadLE32(descriptor + dbf::descriptorVII::AutoIncNext);
        // The counter in the descriptor is advanced and the descriptor rewritten before the field
        // is filled: counter 5 writes 6 to the descriptor and 80 00 00 05 to the field, big-endian
        // with the top bit set.
        WriteLE32(descriptor + dbf::descriptorVII::AutoIncNext, counter + 1);
        WriteFieldDescriptor(N);
        const std::uint32_t stored = counter | 0x80000000u;
        for (int i = 0; i < 4; ++i) field[i] = std::uint8_t(stored >> (24 - 8 * i));
        return;
    }
    case dbf::ftype::Timestamp: {
        // A NULL value is encoded as stamp 0.
        TDateTime stamp = 0;
        if (HasValue(Value)) {
            const auto& v = Value.Value;
            // Dates and numbers convert directly; any other variant is parsed as date-time text.
            stamp = (v.VarType() == rtl::varDate || v.IsNumeric()) ? v.AsDateTime() : ParseDateTimeText(v.AsString());
        }
        auto bytes = EncodeTimestamp(stamp);
        std::memcpy(field, bytes.data(), std::min(length, bytes.size()));
        return;
    }
    case dbf::ftype::Integer: {
        std::memset(field, 0, length);
        if (!HasValue(Value)) return;
        const std::int64_t v = Value.Value.AsInt64();
        // Values outside the 32-bit range are refused instead of being truncated.
        if (v < INT32_MIN || v > INT32_MAX) RaiseInvalidFieldData(N);
        auto bytes = EncodeSortableInteger(std::int32_t(v));
        std::memcpy(field, bytes.data(), std::min(length, bytes.size()));
        return;
    }
    case dbf::ftype::Double: {
        DBF_ASSERT(length == 8);
        std::memset(field, 0, length);
        if (!HasValue(Value)) return;
        auto bytes = EncodeSortableDouble(Value.Value.AsFloat());
        std::memcpy(field, bytes.data(), 8);
        return;
    }
    case dbf::ftype::Binary:
    case dbf::ftype::General:
    case dbf::ftype::Memo:
    case dbf::ftype::Blob:
        // The third argument is true for every letter but memo, matching the read side where only
        // memo texts are converted; NULL writes block number 0, which reads back as no memo.
        if (HasValue(Value))
            PutStringValue(N, false, FieldLayoutOf(N).Letter != dbf::ftype::Memo, false, Value);
        else
            PutMemoBlockNo(N, 0, 0);
        return;
    default: TDBFDBase::SetFieldValue(N, Value, Appending);
    }
}

void TDBFDBaseVII::FillFieldDescriptor(unsigned char* Descriptor, const TColumnInfo& Column, int& Offset)
{
    // Only the 48-byte descriptor layout is filled here; any other descriptor size takes the base
    // layout.
    if (GetDescriptorSize() != 48) {
        TDBFDBase::FillFieldDescriptor(Descriptor, Column, Offset);
        return;
    }
    // The name is cased as the base class does it, but up to 32 bytes are copied instead of
    // dbf::descriptor::NameLength.
    std::string name = Column.Name;
    for (auto& c : name) {
        if (Options().IdentifierCase == icLower && c >= 'A' && c <= 'Z') c = char(c + 32);
        if (Options().IdentifierCase == icUpper && c >= 'a' && c <= 'z') c = char(c - 32);
    }
    if (GetEncoding()) name = GetEncoding()->Encode(name);
    std::memcpy(Descriptor, name.data(), std::min<std::size_t>(name.size(), 32));
    const char letter = GetColumnTypeLetter(Descriptor, Column);
    Descriptor[dbf::descriptorVII::Type] = static_cast<unsigned char>(letter);
    int length;
    switch (letter) {
    // Fixed sizes: another size would make the table unreadable.
    case dbf::ftype::Date:
    case dbf::ftype::Timestamp:
    case dbf::ftype::Double: length = 8; break;
    case dbf::ftype::Integer:
    case dbf::ftype::AutoIncrement: length = 4; break;
    case dbf::ftype::Logical: length = 1; break;
    case dbf::ftype::Binary:
    case dbf::ftype::General:
    case dbf::ftype::Memo:
    // The memo kinds hold a 10-byte block reference whatever length the column asks for.
    case dbf::ftype::Blob: length = 10; break;
    default:
        if (Column.Length < 1) {
            length = DefaultFieldLength(letter);
            if (length == 0)
                throw Exception(fmt::format("Unknown field length for field {} type {}", Column.Name, Column.DataType));
        } else
            length = Column.Length;
    }
    const int limit = (letter == dbf::ftype::Numeric || letter == dbf::ftype::Float) ? 32 : 254;
    if (length > limit)
        throw Exception(fmt::format("Field \"{}\" of type \"{}\" has a wrong size {} ({}).", Column.Name,
                                    std::string(1, letter), length, GetFileName().string()));
    Descriptor[dbf::descriptorVII::Length] = static_cast<unsigned char>(length);
    Offset += length;
    // Letters with fixed forms, and any negative scale, store 0 decimals; only the remaining
    // letters keep the low byte of Scale.
    Descriptor[dbf::descriptorVII::Decimals] = Column.Scale < 0 || std::strchr("D@OI+LBGMW", letter) != nullptr
                                                   ? 0
                                                   : static_cast<unsigned char>(Column.Scale & 0xFF);
    // An auto-increment column starts its counter at 1, so the first append stores 1; other
    // columns store 0.
    WriteLE32(Descriptor + dbf::descriptorVII::AutoIncNext, Column.AutoIncrement ? 1u : 0u);
}

void TDBFDBaseVII::MarkIndexedField(unsigned char* Descriptor, const TConstraintInfo& Constraint)
{
    if (GetDescriptorSize() != 48) {
        TDBFDBase::MarkIndexedField(Descriptor, Constraint);
        return;
    }
    // In this layout a primary key marks the field whatever the format, unlike the base rule,
    // which marks it only for dBase IV and V.
    Descriptor[dbf::descriptorVII::Indexed] = Constraint.Kind == ckPrimaryKey ? 1 : 0;
}
