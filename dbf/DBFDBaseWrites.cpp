// Table creation and dropping a table; the write operations of TDBFDBase call the record writer (DBFRecordWriter.h).
#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFMemos.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/Exception.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"

namespace {

std::string CasedName(std::string Name, TDBFIdentifierCase Case)
{
    for (auto& c : Name) {
        if (Case == icLower && c >= 'A' && c <= 'Z') c = char(c + 32);
        if (Case == icUpper && c >= 'a' && c <= 'z') c = char(c - 32);
    }
    return Name;
}

std::string UpperAscii(std::string Text) { return CasedName(std::move(Text), icUpper); }

// The fixed length a letter always has; 0 for letters whose length the column chooses.
int FixedFieldLength(char Letter, TDBFFormat Format)
{
    switch (Letter) {
    case dbf::ftype::Date:
    case dbf::ftype::DateTime:
    case dbf::ftype::Timestamp:
    case dbf::ftype::Currency:
    case dbf::ftype::Double: return 8;
    case dbf::ftype::Integer:
    case dbf::ftype::AutoIncrement: return 4;
    case dbf::ftype::Logical: return 1;
    case dbf::ftype::Binary: return Format == dfVisualFoxPro ? 8 : 0;
    default: return 0;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Index keys

void TDBFDBase::RecordKeys(std::vector<std::vector<unsigned char>>& Keys)
{
    const int tags = IndexFile->GetTagCount();
    Keys.assign(std::size_t(std::max(tags, 0)), {});
    for (int t = 0; t < tags; ++t) TagKey(t, Keys[std::size_t(t)]);
}

void TDBFDBase::TagKey(int Tag, std::vector<unsigned char>& Key)
{
    Key.clear();
    // The field values follow the tag's own key forms (GetStoredKeyValue).
    struct TagScope {
        int& Slot;
        int Saved;
        ~TagScope() { Slot = Saved; }
    } scope{FKeyTag, FKeyTag};
    FKeyTag = Tag;
    // A tag without a readable expression takes no keys.
    const TDBFExpression* expression = IndexFile->GetTagExpression(Tag);
    if (!expression) return;
    // One key per tag from the whole record, whichever fields the expression names: the first of them the
    // table has stands for the field written.
    int field = expression->FieldsResolved ? expression->FirstFieldNumber : -1;
    if (!expression->FieldsResolved)
        for (const auto& name : expression->ReferencedFields)
            if ((field = FindField(name)) >= 0) break;
    TVirtualValue value;
    if (field >= 0) GetStoredKeyValue(field, value.Value);
    value.ValueKind = VariantValueKind(value.Value);
    MakeIndexKey(Key, value, field, Tag);
}

// ---------------------------------------------------------------------------------------------
// Column definitions

std::uint8_t TDBFDBase::VariantValueKind(const rtl::Variant& Value)
{
    switch (Value.VarType()) {
    case rtl::varSmallint:
    case rtl::varInteger:
    case rtl::varShortInt:
    case rtl::varByte:
    case rtl::varWord:
    case rtl::varLongWord:
    case rtl::varInt64:
    case rtl::varUInt64:
    // A logical value is carried as an integer so that copying rows keeps it.
    case rtl::varBoolean: return vkInt64;
    case rtl::varSingle:
    case rtl::varDouble:
    case rtl::varCurrency:
    case rtl::varDate:
    // Decimal numbers and time stamps keep their value the same way.
    case rtl::varFMTBcd:
    case rtl::varSQLTimeStamp:
    case rtl::varSQLTimeStampOffset: return vkDouble;
    case rtl::varOleStr:
    case rtl::varString:
    case rtl::varUString: return vkVariantText;
    case rtl::varSharedObject:
    case rtl::varBytes: return vkBlob;
    default: return vkNull;
    }
}

bool TDBFDBase::ValuesDiffer(const TVirtualValue& Old, const TVirtualValue& New)
{
    const bool oldNull = Old.ValueKind == vkNull, newNull = New.ValueKind == vkNull;
    if (oldNull != newNull) return true;
    if (Old.ValueKind == vkBlob || New.ValueKind == vkBlob) return false;
    auto isText = [](std::uint8_t k) { return k == vkVariantText || k == vkAnsiText || k == vkWideText; };
    if (isText(Old.ValueKind) && isText(New.ValueKind)) return !(Old.Value == New.Value);
    return Old.ValueKind == New.ValueKind && !(Old.Value == New.Value);
}

char TDBFDBase::GetColumnTypeLetter(unsigned char* Descriptor, const TColumnInfo& Column)
{
    char letter;
    if (!Column.DataType.empty()) {
        if (TypeNamesIndexOf(UpperAscii(Column.DataType)) < 0)
            throw Exception(fmt::format("Unknown type \"{}\" of the field \"{}\"", Column.DataType, Column.Name));
        letter = TypeNameLetter(Column.DataType);
    } else {
        letter = VirtualTypeLetter(Column.TypeCode);
        if (letter == 0)
            throw Exception(fmt::format("Unknown field DB type {} of the field \"{}\"", Column.TypeCode, Column.Name));
    }
    AdjustColumnType(Descriptor, Column, letter);
    if (!IsFieldTypeAllowed(letter))
        throw Exception(fmt::format("Type \"{}\" of the field \"{}\" is not allowed for a table of type {}. {}",
                                    std::string(1, letter), Column.Name, DBFFormatName(Format), FileName.string()));
    return letter;
}

void TDBFDBase::FillFieldDescriptor(unsigned char* Descriptor, const TColumnInfo& Column, int& Offset)
{
    std::string name = CasedName(Column.Name, FOptions.IdentifierCase);
    if (Encoding) name = Encoding->Encode(name);
    std::memcpy(Descriptor, name.data(), std::min<std::size_t>(name.size(), dbf::descriptor::NameLength));
    const char letter = GetColumnTypeLetter(Descriptor, Column);
    Descriptor[dbf::descriptor::Type] = static_cast<unsigned char>(letter);
    int length;
    const int fixed = FixedFieldLength(letter, Format);
    if (IsMemoStored(letter) && FixedFieldLength(letter, Format) == 0) {
        // The reference to a memo has the size the dialect reads it with, whatever the column says.
        length = Format == dfVisualFoxPro ? 4 : 10;
    } else if (fixed > 0)
        // Dates, logicals and the binary numbers have one size; another would make the table unreadable.
        length = fixed;
    else if (Column.Length < 1) {
        length = DefaultFieldLength(letter);
        if (length == 0)
            throw Exception(fmt::format("Unknown field length for field {} of type {}. {}", Column.Name,
                                        Column.DataType, FileName.string()));
    } else
        length = Column.Length;
    const bool numeric = letter == dbf::ftype::Numeric || letter == dbf::ftype::Float;
    const int limit = numeric ? 32 : 254;
    if (length > limit)
        throw Exception(fmt::format("Field \"{}\" of type \"{}\" has a wrong size {} ({}).", Column.Name,
                                    std::string(1, letter), length, FileName.string()));
    Descriptor[dbf::descriptor::Length] = static_cast<unsigned char>(length);
    Offset += length;
    const int decimals = Column.Scale < 0 || fixed > 0 ? 0 : Column.Scale & 0xFF;
    Descriptor[dbf::descriptor::Decimals] = static_cast<unsigned char>(decimals);
    if (decimals >= length && decimals > 0 && numeric)
        throw Exception(fmt::format("Field \"{}\" of type \"{}\" has a wrong size {} ({}).", Column.Name,
                                    std::string(1, letter), length, FileName.string()));
}

void TDBFDBase::MarkIndexedField(unsigned char* Descriptor, const TConstraintInfo& Constraint)
{
    const bool primary = (Format == dfdBaseIV || Format == dfdBaseV) && Constraint.Kind == ckPrimaryKey;
    Descriptor[dbf::descriptor::Indexed] = primary ? 1 : 0;
}

void TDBFDBase::SetHasMemo(bool Value)
{
    if (Value)
        Header[dbf::header::Version] |= dbf::VersionMemo;
    else
        Header[dbf::header::Version] &= std::uint8_t(~dbf::VersionMemo);
}

// ---------------------------------------------------------------------------------------------
// Creation

void TDBFDBase::CreateTable(const std::filesystem::path& Dir, const std::string& TableName,
                            const TTableMembers& Members)
{
    DBF_ASSERT(Descriptors.empty());
    DBF_ASSERT(!FStream);
    // The name is a file of Dir: a path in it would create the table somewhere else.
    if (TableName.empty() || TableName == "." || TableName == ".." ||
        TableName.find_first_of("/\\:") != std::string::npos)
        throw Exception(fmt::format("Invalid table name \"{}\"", TableName));

    const bool layout7 = FileFormat == dfdBaseVII;
    HeaderSize = layout7 ? 68 : 32;
    DescriptorSize = layout7 ? 48 : 32;
    Header.fill(0);
    switch (Format) {
    case dfdBaseIV:
    case dfdBaseV:
    case dfClipper: Header[dbf::header::Version] = 0x0B; break;
    case dfdBaseVII: Header[dbf::header::Version] = 0x04; break;
    case dfFoxPro2: Header[dbf::header::Version] = 0x75; break;
    case dfVisualFoxPro: Header[dbf::header::Version] = 0x30; break;
    case dfHiPerSix: Header[dbf::header::Version] = 0x65; break;
    default: Header[dbf::header::Version] = 0x03; break;
    }
    std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    Header[dbf::header::Year] = static_cast<unsigned char>(Format == dfVisualFoxPro ? today.tm_year - 100
                                                                                    : today.tm_year);
    Header[dbf::header::Month] = static_cast<unsigned char>(today.tm_mon + 1);
    Header[dbf::header::Day] = static_cast<unsigned char>(today.tm_mday);
    WriteLE16(&Header[dbf::header::HeaderLength], 768);
    std::string ld;
    if (layout7) {
        ld = BuildLanguageDriverName(FOptions.CodePage, Format);
        std::memcpy(&Header[dbf::header::DriverName], ld.data(), std::min<std::size_t>(ld.size(), 31));
    } else
        Header[dbf::header::LanguageDriver] = LanguageDriverId(FOptions.CodePage);
    // Names and texts are written in the code page the header declares, as ReadHeader reads them back (the
    // driver name of a dBase VII table without a code page names ANSI 1252).
    Encoding.reset();
    if (FOptions.UseFileCodepage) {
        const int cp = FOptions.CodePage != dpDefault ? WindowsCodePage(FOptions.CodePage)
                       : layout7                      ? ParseLanguageDriverName(ld)
                                                      : 0;
        if (cp != 0) Encoding = rtl::TEncoding::ForCodePage(cp);
    }

    std::string name = CasedName(TableName, FOptions.IdentifierCase);
    FileName = Dir / name;
    if (!FileName.has_extension()) FileName = NewFileName(FileName, ".DBF");

    const auto& columns = Members.Columns;
    FieldCount = int(columns.size());
    FieldLayout.assign(std::size_t(FieldCount), dbf::TDBFFieldLayout());
    NullFlagsField = -1;
    Descriptors.assign(std::size_t(FieldCount) * std::size_t(DescriptorSize), 0);
    HasMemo = false;
    if (FieldCount == 0) throw Exception(fmt::format("A table needs at least one field. {}", FileName.string()));

    const bool indexDialect = Format == dfdBaseIV || Format == dfdBaseV || Format == dfdBaseVII ||
                              Format == dfFoxPro2 || Format == dfVisualFoxPro;
    TIndexFieldArray tags;
    for (const auto& constraint : Members.Constraints) {
        // Each field of a key would get a tag of its own under one name and be unique on its own.
        if (constraint.Kind == ckPrimaryKey && indexDialect && constraint.Columns.size() > 1)
            throw Exception(fmt::format("A primary key of several fields ({}) is not supported for a table of type "
                                        "{}. {}",
                                        constraint.Name, DBFFormatName(Format), FileName.string()));
        for (const auto& column : constraint.Columns) {
            if (column.ColumnIndex < 0 || column.ColumnIndex >= FieldCount)
                throw Exception(fmt::format("Constraint {} names no column of the table", constraint.Name));
            MarkIndexedField(&Descriptors[std::size_t(column.ColumnIndex) * DescriptorSize], constraint);
            if (constraint.Kind == ckPrimaryKey && indexDialect) {
                Header[dbf::header::TableFlags] |= dbf::TableHasIndex;
                FieldLayout[std::size_t(column.ColumnIndex)].Indexed = 1;
                const bool known = std::any_of(tags.begin(), tags.end(),
                                               [&](const auto& t) { return t.FieldNo == column.ColumnIndex; });
                if (!known) tags.push_back({column.ColumnIndex, UpperAscii(constraint.Name)});
            }
        }
    }

    std::vector<unsigned char> buffer(std::size_t(FieldCount) * std::size_t(DescriptorSize) + 1, 0);
    int offset = SkipFlagByte ? 1 : 0;
    for (int i = 0; i < FieldCount; ++i) {
        unsigned char* descriptor = &Descriptors[std::size_t(i) * DescriptorSize];
        FieldLayout[std::size_t(i)].Offset = offset;
        FillFieldDescriptor(descriptor, columns[std::size_t(i)], offset);
        FillFieldLayout(i);
        if (IsMemoStored(FieldLayout[std::size_t(i)].Letter)) HasMemo = true;
        std::memcpy(&buffer[std::size_t(i) * DescriptorSize], descriptor, std::size_t(DescriptorSize));
    }
    // A Visual FoxPro table whose fields need null or length bits gets the hidden null-flags field last.
    if (Format == dfVisualFoxPro && GetNullFlagBitCount() > 0) {
        TColumnInfo flags;
        flags.DataType = "NULLFLAGS";
        flags.Length = 0;
        flags.Scale = 0;
        const int i = FieldCount++;
        Descriptors.resize(std::size_t(FieldCount) * DescriptorSize, 0);
        FieldLayout.emplace_back().Offset = offset;
        buffer.insert(buffer.end() - 1, std::size_t(DescriptorSize), 0);
        unsigned char* descriptor = &Descriptors[std::size_t(i) * DescriptorSize];
        FillFieldDescriptor(descriptor, flags, offset);
        FillFieldLayout(i);
        std::memcpy(&buffer[std::size_t(i) * DescriptorSize], descriptor, std::size_t(DescriptorSize));
        NullFlagsField = i;
    }
    if (offset > 0xFFFF) throw Exception(fmt::format("Record length {} is too large. {}", offset, FileName.string()));
    buffer.back() = dbf::DescriptorsEnd;
    if (Format == dfFoxPro2 || Format == dfVisualFoxPro) {
        std::size_t n = buffer.size() + 256;
        if (n % 8 != 0) n = (n / 8 + 1) * 8 + 1;
        buffer.resize(n, 0);
    }
    const std::size_t headerLength = std::size_t(HeaderSize) + buffer.size();
    if (headerLength > 0xFFFF)
        throw Exception(fmt::format("Header length {} is too large. {}", headerLength, FileName.string()));
    WriteLE16(&Header[dbf::header::HeaderLength], std::uint16_t(headerLength));
    WriteLE16(&Header[dbf::header::RecordLength], std::uint16_t(offset));
    SetHasMemo(HasMemo);
    DataStart = std::int64_t(headerLength);
    RecordBuffer.assign(std::size_t(offset), ' ');

    // The memo file first, then the table file; a failure removes what was created.
    auto mode = GetFileMode(false, false);
    std::filesystem::path memoName, indexName;
    try {
        // Each name is kept for the clean-up only once its file was made: what stood under a name that
        // could not be created is not ours to remove.
        if (HasMemo) {
            const std::filesystem::path name = NewFileName(FileName, GetMemoExt());
            MemoFile = NewMemoFile(name, true);
            memoName = name;
        }
        if (!tags.empty()) {
            const std::filesystem::path name = NewFileName(FileName, GetIndexExt());
            IndexFile = CreateIndexFile(name, true, tags);
            // Every dialect that keeps a production index has an index class.
            DBF_ASSERT(IndexFile);
            indexName = name;
            IndexFile->Open();
            IndexKind = IndexKindOfFile(name);
        }
        DBF_ASSERT(!FStream);
        FStream = dbf::TDBFFileStream::Create(FileName, mode.Share);
        OpenReadOnly = false;
        OpenSecondFlag = false;
        WriteHeader();
        std::size_t n = FStream->WriteAt(HeaderSize, buffer.data(), buffer.size());
        if (n != buffer.size()) throw Exception(fmt::format("Written {} bytes instead of {}", n, buffer.size()));
        n = FStream->WriteAt(std::int64_t(headerLength), &dbf::EofByte, 1);
        if (n != 1) throw Exception(fmt::format("Written {} bytes instead of {}", n, 1));
    } catch (...) {
        const bool created = FStream != nullptr;
        Close();
        std::error_code ec;
        if (created) std::filesystem::remove(FileName, ec);
        if (!memoName.empty()) std::filesystem::remove(memoName, ec);
        if (!indexName.empty()) std::filesystem::remove(indexName, ec);
        IndexKind = 0;
        throw;
    }
    // A journal a dead writer left describes the files just replaced: undone, it would damage the new ones.
    std::error_code ec;
    std::filesystem::remove(dbf::TDBFJournal::FileFor(FileName), ec);
}


// ---------------------------------------------------------------------------------------------
// Write sessions and row writes: the record writer's

void TDBFDBase::BeginWrites() { FWriter.BeginWrites(); }
void TDBFDBase::PrepareCommit() { FWriter.PrepareCommit(); }
void TDBFDBase::ClearTransactionData() { FWriter.ClearTransactionData(); }
void TDBFDBase::RollbackTransactionData() { FWriter.RollbackTransactionData(); }
void TDBFDBase::UndoSessionChanges() { FWriter.UndoSessionChanges(); }
void TDBFDBase::Savepoint(int Level) { FWriter.Savepoint(Level); }
void TDBFDBase::ReleaseSavepoint(int Level) { FWriter.ReleaseSavepoint(Level); }
void TDBFDBase::RollbackToSavepoint(int Level) { FWriter.RollbackToSavepoint(Level); }
void TDBFDBase::CheckReadable() const { FWriter.CheckReadable(); }
void TDBFDBase::PrepareRead() { FWriter.PrepareRead(); }
void TDBFDBase::AppendRecord(TVirtualValues& Values) { FWriter.AppendRecord(Values); }
void TDBFDBase::UpdateRecord(TVirtualValues& Values) { FWriter.UpdateRecord(Values); }
void TDBFDBase::SetDeleted(bool Deleted) { FWriter.SetDeleted(Deleted); }

// ---------------------------------------------------------------------------------------------
// Dropping

void TDBFDBase::DeleteTableFile(const std::filesystem::path& Name)
{
    std::error_code ec;
    if (!std::filesystem::exists(Name, ec)) return;
    if (!std::filesystem::remove(Name, ec) && ec)
        throw Exception(fmt::format("Cannot delete file, error \"{}\"", ec.message()));
}

void TDBFDBase::DeleteMemoFile()
{
    if (FStream) {
        // Every memo mark of the dialect goes, or the table would ask for the deleted file.
        SetHasMemo(false);
        Header[dbf::header::Version] &= std::uint8_t(~dbf::VersionMemo);
        if (Format == dfVisualFoxPro) Header[dbf::header::TableFlags] &= std::uint8_t(~dbf::TableHasMemo);
        WriteHeader();
    }
    HasMemo = false;
    MemoFile.reset();
    DeleteTableFile(MemoFileName());
}

void TDBFDBase::DeleteIndexFile()
{
    // The index file the table has open, or the one it would open, whatever the dialect.
    const std::filesystem::path name = IndexFileName();
    if (IndexKindOfFile(name) == 0) return;
    if (FStream) {
        Header[dbf::header::TableFlags] &= std::uint8_t(~dbf::TableHasIndex);
        WriteHeader();
    }
    IndexFile.reset();
    IndexKind = 0;
    DeleteTableFile(name);
}

void TDBFDBase::DropTable()
{
    // An open table has its header rewritten before its files go.
    std::optional<TRewriteScope> rewrite;
    if (FStream)
        rewrite.emplace(*this, "Dropping the table");
    else
        FWriter.CheckNoSessionChanges("Dropping the table");
    DeleteMemoFile();
    DeleteIndexFile();
    Close();
    const std::filesystem::path file = dbf::ResolveNoCase(FileName);
    DeleteTableFile(file);
    // A dead writer's journal goes with the files it describes.
    DeleteTableFile(dbf::TDBFJournal::FileFor(file));
}

std::filesystem::path TDBFDBase::RealFileName() const { return dbf::ConfinedFile(dbf::ResolveNoCase(FileName)); }
