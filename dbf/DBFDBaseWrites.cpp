// Table creation, row writes, write sessions and dropping a table: the writing side of TDBFDBase.
#include <algorithm>
#include <chrono>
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

// How long a write waits for another process's write session on the table before it gives up: sessions
// last one statement or one transaction.
constexpr std::chrono::milliseconds WriterWait(5000);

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
    case 'D':
    case 'T':
    case '@':
    case 'Y':
    case 'O': return 8;
    case 'I':
    case '+': return 4;
    case 'L': return 1;
    case 'B': return Format == dfVisualFoxPro ? 8 : 0;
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
    // One key per tag from the whole record, whichever fields the expression names.
    int field = -1;
    for (const auto& name : expression->ReferencedFields)
        if ((field = FindField(name)) >= 0) break;
    TVirtualValue value;
    if (field >= 0) GetStoredKeyValue(field, value.Value);
    value.ValueKind = VariantValueKind(value.Value);
    MakeIndexKey(Key, value, field, Tag);
}

namespace {

using TRecordKeys = std::vector<std::vector<unsigned char>>;

// Inserts the keys of record RecNo (counted from 0); a failure takes back the keys already inserted.
void InsertKeys(TDBFIndexFile& Index, const TRecordKeys& Keys, std::int32_t RecNo)
{
    std::size_t t = 0;
    try {
        for (; t < Keys.size(); ++t)
            if (!Keys[t].empty()) Index.InsertKey(int(t), RecNo + 1, Keys[t]);
    } catch (...) {
        while (t-- > 0)
            if (!Keys[t].empty()) Index.DeleteKey(int(t), RecNo + 1, Keys[t]);
        throw;
    }
}

void DeleteKeys(TDBFIndexFile& Index, const TRecordKeys& Keys, std::int32_t RecNo)
{
    for (std::size_t t = 0; t < Keys.size(); ++t)
        if (!Keys[t].empty()) Index.DeleteKey(int(t), RecNo + 1, Keys[t]);
}

// Replaces the keys that changed between two versions of record RecNo; a failure restores the old ones.
void ChangeKeys(TDBFIndexFile& Index, const TRecordKeys& Old, const TRecordKeys& New, std::int32_t RecNo)
{
    std::size_t t = 0;
    try {
        for (; t < Old.size() && t < New.size(); ++t) {
            if (Old[t] == New[t]) continue;
            if (!Old[t].empty()) Index.DeleteKey(int(t), RecNo + 1, Old[t]);
            try {
                if (!New[t].empty()) Index.InsertKey(int(t), RecNo + 1, New[t]);
            } catch (...) {
                if (!Old[t].empty()) Index.InsertKey(int(t), RecNo + 1, Old[t]);
                throw;
            }
        }
    } catch (...) {
        while (t-- > 0) {
            if (Old[t] == New[t]) continue;
            if (!New[t].empty()) Index.DeleteKey(int(t), RecNo + 1, New[t]);
            if (!Old[t].empty()) Index.InsertKey(int(t), RecNo + 1, Old[t]);
        }
        throw;
    }
}

} // namespace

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
    std::memcpy(Descriptor, name.data(), std::min<std::size_t>(name.size(), 11));
    const char letter = GetColumnTypeLetter(Descriptor, Column);
    Descriptor[11] = static_cast<unsigned char>(letter);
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
    const int limit = (letter == 'N' || letter == 'F') ? 32 : 254;
    if (length > limit)
        throw Exception(fmt::format("Field \"{}\" of type \"{}\" has a wrong size {} ({}).", Column.Name,
                                    std::string(1, letter), length, FileName.string()));
    Descriptor[16] = static_cast<unsigned char>(length);
    Offset += length;
    Descriptor[17] = Column.Scale < 0 || fixed > 0 ? 0 : static_cast<unsigned char>(Column.Scale & 0xFF);
    if (Descriptor[17] >= length && Descriptor[17] > 0 && (letter == 'N' || letter == 'F'))
        throw Exception(fmt::format("Field \"{}\" of type \"{}\" has a wrong size {} ({}).", Column.Name,
                                    std::string(1, letter), length, FileName.string()));
}

void TDBFDBase::MarkIndexedField(unsigned char* Descriptor, const TConstraintInfo& Constraint)
{
    Descriptor[31] = (Format == dfdBaseIV || Format == dfdBaseV) && Constraint.Kind == ckPrimaryKey ? 1 : 0;
}

void TDBFDBase::SetHasMemo(bool Value)
{
    if (Value)
        Header[0] |= 0x80;
    else
        Header[0] &= 0x7F;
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
    case dfClipper: Header[0] = 0x0B; break;
    case dfdBaseVII: Header[0] = 0x04; break;
    case dfFoxPro2: Header[0] = 0x75; break;
    case dfVisualFoxPro: Header[0] = 0x30; break;
    case dfHiPerSix: Header[0] = 0x65; break;
    default: Header[0] = 0x03; break;
    }
    std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    Header[1] = static_cast<unsigned char>(Format == dfVisualFoxPro ? today.tm_year - 100 : today.tm_year);
    Header[2] = static_cast<unsigned char>(today.tm_mon + 1);
    Header[3] = static_cast<unsigned char>(today.tm_mday);
    WriteLE16(&Header[8], 768);
    std::string ld;
    if (layout7) {
        ld = BuildLanguageDriverName(FOptions.CodePage, Format);
        std::memcpy(&Header[32], ld.data(), std::min<std::size_t>(ld.size(), 31));
    } else
        Header[29] = LanguageDriverId(FOptions.CodePage);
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
                Header[28] |= 0x01;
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
    WriteLE16(&Header[8], std::uint16_t(headerLength));
    WriteLE16(&Header[10], std::uint16_t(offset));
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
// Write sessions

namespace {

// The savepoint of one row write inside a transaction; above any savepoint of a statement.
constexpr int RowSavepoint = 1 << 30;

} // namespace

TDBFDBase::TWriteScope::TWriteScope(TDBFDBase& Table) : FTable(Table), FOwn(Table.EnterWriteSession())
{
    try {
        FTable.VerifyIndexForWrite();
        if (!FOwn) {
            FTable.FSession->Journal().Savepoint(RowSavepoint);
            FSavepoint = true;
        }
    } catch (...) {
        if (FOwn) FTable.RollbackTransactionData();
        throw;
    }
}

TDBFDBase::TWriteScope::~TWriteScope()
{
    try {
        if (FOwn)
            FTable.RollbackTransactionData();
        else if (FSavepoint)
            FTable.RollbackToSavepoint(RowSavepoint);
    } catch (...) {
        // The journal file stays; the next writer of the table undoes it.
    }
    if (FSavepoint && FTable.InWriteSession()) FTable.FSession->Journal().ReleaseSavepoint(RowSavepoint);
}

void TDBFDBase::TWriteScope::Commit()
{
    if (FSavepoint) {
        FSavepoint = false;
        // The row's end is no statement's end: its writes stay kept.
        FTable.FSession->Journal().ReleaseSavepoint(RowSavepoint);
    }
    if (!FOwn) return;
    FOwn = false;
    FTable.ClearTransactionData();
}

TDBFDBase::TRewriteScope::TRewriteScope(TDBFDBase& Table, const char* What) : FTable(Table)
{
    Table.CheckNoSessionChanges(What);
    Table.OpenForWrite();
    FOwn = Table.EnterWriteSession();
    try {
        Table.VerifyIndexForWrite();
    } catch (...) {
        if (FOwn) Table.ClearTransactionData();
        throw;
    }
}

TDBFDBase::TRewriteScope::~TRewriteScope()
{
    if (!FOwn) return;
    try {
        // A rewrite changes no byte of the files in place (they are replaced whole): nothing to keep or undo.
        FTable.ClearTransactionData();
    } catch (...) {
    }
}

void TDBFDBase::AttachStreams()
{
    if (!FStream) return;
    const std::filesystem::path file = dbf::ResolveNoCase(FileName);
    if (!FSession || (file != FSessionFile && !FSession->Active())) {
        // Every stream is attached to the new session below: none keeps an observer of the old one.
        FSession = std::make_unique<dbf::TDBFWriteSession>(file);
        FSessionFile = file;
    }
    FSession->Attach(*FStream, FSessionFile);
    if (MemoFile && MemoFile->Stream) FSession->Attach(*MemoFile->Stream, MemoFile->FileName);
    if (IndexFile && IndexFile->Stream) FSession->Attach(*IndexFile->Stream, dbf::ResolveNoCase(IndexFile->FileName));
}

bool TDBFDBase::EnterWriteSession()
{
    if (InWriteSession()) return false;
    DBF_ASSERT(FStream);
    AttachStreams();
    FSession->Begin(WriterWait);
    try {
        // A rewrite (finished just now, or another process's since this object opened the files) put new
        // files under the names: writes to the old ones would be lost.
        if (!StreamsAreCurrent()) ReopenReplacedFiles();
        ReloadFileState();
    } catch (...) {
        FSession->Rollback(); // nothing changed yet: only the lock goes
        throw;
    }
    return !InTransaction;
}

bool TDBFDBase::StreamsAreCurrent() const
{
    auto current = [](dbf::TDBFStream* stream, const std::filesystem::path& name) {
        auto* file = dynamic_cast<dbf::TDBFFileStream*>(stream);
        return !file || file->IsFileAt(dbf::ResolveNoCase(name));
    };
    if (!current(FStream.get(), FileName)) return false;
    if (MemoFile && MemoFile->Stream && !current(MemoFile->Stream.get(), MemoFile->FileName)) return false;
    if (IndexFile && IndexFile->Stream && !current(IndexFile->Stream.get(), IndexFile->FileName)) return false;
    return true;
}

void TDBFDBase::ReopenReplacedFiles()
{
    // The fields as this object knows them; a pack or a rebuilt index keeps them, a restructuring does not.
    auto fields = [this] {
        std::vector<std::tuple<std::string, char, int, int>> list;
        for (int i = 0; i < FieldCount; ++i)
            list.emplace_back(GetFieldName(i), GetFieldType(i), GetFieldLength(i), GetFieldDecimals(i));
        return list;
    };
    const auto before = fields();
    const bool readOnly = OpenReadOnly, secondFlag = OpenSecondFlag;
    Close();
    OpenFile(readOnly, secondFlag);
    ReloadFileState();
    if (fields() != before)
        throw Exception(fmt::format("The table was restructured by another program; open it again. {}",
                                    FileName.string()));
}

void TDBFDBase::ReloadFileState()
{
    DBF_ASSERT(FStream);
    const auto header = Header;
    ReadHeader();
    // Another program's restructuring moved every record: what this object knows of the fields is wrong.
    if (HeaderLength() != ReadLE16(&header[8]) || RecordLength() != ReadLE16(&header[10])) {
        Header = header;
        throw Exception(fmt::format("The table was restructured by another program; open it again. {}",
                                    FileName.string()));
    }
    // The descriptors hold the autoincrement counters other writers move on.
    if (!Descriptors.empty()) {
        std::vector<unsigned char> bytes(Descriptors.size());
        const std::size_t n = FStream->ReadAt(HeaderSize, bytes.data(), bytes.size());
        if (n != bytes.size()) throw Exception(fmt::format("error: readed {}", n));
        Descriptors = std::move(bytes);
    }
    if (MemoFile) MemoFile->ReadHeader();
    if (IndexFile) IndexFile->Reload();
}

void TDBFDBase::BeginWrites()
{
    OpenForWrite();
    if (InWriteSession()) return;
    EnterWriteSession();
    try {
        VerifyIndexForWrite();
    } catch (...) {
        RollbackTransactionData();
        throw;
    }
}

void TDBFDBase::PrepareCommit()
{
    if (InWriteSession()) FSession->Journal().PrepareCommit();
}

void TDBFDBase::ClearTransactionData()
{
    if (InWriteSession()) FSession->Commit();
}

void TDBFDBase::RollbackTransactionData()
{
    if (!InWriteSession()) return;
    const bool changed = FSession->Journal().HasChanges();
    RecNo = -1;
    try {
        FSession->Rollback();
    } catch (...) {
        // The files are partly restored: nothing of them is trusted any more. The lock goes and the journal
        // stays, so the next writer (this one included) undoes it before anything else.
        Close();
        FSession->Abandon();
        throw;
    }
    if (changed && FStream) ReloadFileState();
}

void TDBFDBase::Savepoint(int Level)
{
    if (InWriteSession()) FSession->Journal().Savepoint(Level);
}

void TDBFDBase::ReleaseSavepoint(int Level)
{
    if (!InWriteSession()) return;
    FSession->Journal().ReleaseSavepoint(Level);
    // A statement of a transaction ends with its savepoint: readers see its changes from here.
    FSession->Journal().Publish();
}

void TDBFDBase::RollbackToSavepoint(int Level)
{
    if (!InWriteSession()) return;
    RecNo = -1;
    DropReadAhead();
    FSession->Journal().RollbackToSavepoint(Level);
    if (FStream) ReloadFileState();
}

void TDBFDBase::CheckReadable() const { dbf::TDBFWriteSession::CheckReadable(dbf::ResolveNoCase(FileName)); }

void TDBFDBase::PrepareRead()
{
    CheckReadable();
    if (FStream && !InWriteSession() && !StreamsAreCurrent()) ReopenReplacedFiles();
}

void TDBFDBase::CheckNoSessionChanges(const char* What) const
{
    if (InWriteSession() && FSession->Journal().HasChanges())
        throw Exception(fmt::format("{} needs the changes of the open transaction committed or rolled back first. {}",
                                    What, FileName.string()));
}

// ---------------------------------------------------------------------------------------------
// Row writes

void TDBFDBase::AppendRecord(TVirtualValues& Values)
{
    OpenForWrite();
    TWriteScope session(*this);
    // The record goes where readers see the records end (the session read the header again).
    CheckRecordsEnd();
    const std::int32_t count = GetRecordCount();
    if (count == INT32_MAX)
        throw Exception(fmt::format("The table holds {} records, the most a table can hold; no record can be added "
                                    "({}).",
                                    count, FileName.string()));
    RecNo = count;
    // A fresh record: no byte of the previous one survives into a field that gets no value.
    std::fill(RecordBuffer.begin(), RecordBuffer.end(), ' ');
    if (NullFlagsField >= 0) {
        CheckField(NullFlagsField);
        std::memset(FieldData(NullFlagsField), 0, std::size_t(FieldLayout[NullFlagsField].Length));
    }
    const TVirtualValue none;
    for (int i = 0; i < FieldCount; ++i) {
        if (IsNullFlagsField(i)) continue;
        const bool given = std::size_t(i) < Values.size();
        SetFieldValue(i, given ? Values[std::size_t(i)] : none, true);
        // A value the table hands out itself (an autoincrement counter) goes back to the caller.
        if (given && FieldLayout[std::size_t(i)].Letter == '+') {
            auto& v = Values[std::size_t(i)];
            GetFieldValue(i, v.Value);
            v.ValueKind = vkInt64;
            v.IntValue = v.Value.AsInt64();
        }
    }
    // The index takes the keys first (a unique tag may refuse them); then the record goes behind the
    // last one, and only then does the header count it. A failure takes back what was done.
    TRecordKeys keys;
    const bool indexed = MaintainsIndex();
    if (indexed) {
        RecordKeys(keys);
        InsertKeys(*IndexFile, keys, RecNo);
    }
    const std::int64_t recordLength = std::int64_t(RecordBuffer.size());
    const std::int64_t oldEnd = std::int64_t(HeaderLength()) + std::int64_t(count) * recordLength;
    try {
        // The record and the end-of-file byte behind it in one write. When the header counts exactly the
        // records before it, no reader takes these bytes before the header below counts them: they are
        // written without the range lock readers would otherwise wait on.
        FAppendBuffer.assign(RecordBuffer.begin(), RecordBuffer.end());
        FAppendBuffer.push_back(dbf::EofByte);
        DropReadAhead();
        const std::size_t n = FStoredCount == count
                                  ? FStream->WriteUnpublishedAt(oldEnd, FAppendBuffer.data(), FAppendBuffer.size())
                                  : FStream->WriteAt(oldEnd, FAppendBuffer.data(), FAppendBuffer.size());
        if (n != FAppendBuffer.size())
            throw Exception(fmt::format("Written {} bytes instead of {}", n, FAppendBuffer.size()));
        SetRecordCount(count + 1);
        WriteHeader();
    } catch (...) {
        SetRecordCount(count);
        if (indexed) DeleteKeys(*IndexFile, keys, RecNo);
        throw;
    }
    session.Commit();
}

void TDBFDBase::UpdateRecord(TVirtualValues& Values)
{
    OpenForWrite();
    TWriteScope session(*this);
    if (!ReadRecord()) throw Exception(fmt::format("No current record to update. {}", FileName.string()));
    std::vector<unsigned char> before = RecordBuffer;
    // A record marked deleted keeps its keys like any other (its readers skip it; a recall relies on them).
    const bool indexed = MaintainsIndex();
    TRecordKeys oldKeys, newKeys;
    try {
        if (indexed) RecordKeys(oldKeys);
        for (int i = 0; i < FieldCount && std::size_t(i) < Values.size(); ++i) {
            if (IsNullFlagsField(i)) continue;
            auto& value = Values[std::size_t(i)];
            // A field the statement does not assign keeps its bytes, and with them its null and length bits:
            // its value as read back (a date-time without milliseconds, a trimmed text) would store another.
            if (value.ChangeKind == ckUnassigned) continue;
            TVirtualValue old;
            if (!IsFieldNull(i)) GetFieldValue(i, old.Value);
            old.ValueKind = VariantValueKind(old.Value);
            if (ValuesDiffer(old, value)) {
                value.ChangeKind = ckChanged;
                value.OldValue = old.Value;
            }
            SetFieldValue(i, value, false);
        }
        if (indexed) {
            RecordKeys(newKeys);
            ChangeKeys(*IndexFile, oldKeys, newKeys, RecNo);
        }
    } catch (...) {
        // The record in memory stays the one in the file; memos already written are left unreferenced.
        RecordBuffer = std::move(before);
        throw;
    }
    try {
        WriteRecord();
    } catch (...) {
        if (indexed) ChangeKeys(*IndexFile, newKeys, oldKeys, RecNo);
        RecordBuffer = std::move(before);
        throw;
    }
    session.Commit();
}

void TDBFDBase::SetDeleted(bool Deleted)
{
    OpenForWrite();
    TWriteScope session(*this);
    if (!ReadRecord()) throw Exception(fmt::format("No current record to delete. {}", FileName.string()));
    const unsigned char previous = RecordBuffer[0];
    // The mark alone changes: a deleted record keeps its keys, as every writer of these files leaves them (their
    // readers skip deleted records, and a recall relies on the keys being there).
    RecordBuffer[0] = Deleted ? '*' : ' ';
    try {
        WriteRecord();
    } catch (...) {
        RecordBuffer[0] = previous;
        throw;
    }
    session.Commit();
}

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
        Header[0] &= 0x7F;
        if (Format == dfVisualFoxPro) Header[28] &= ~0x02;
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
        Header[28] &= ~0x01;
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
        CheckNoSessionChanges("Dropping the table");
    DeleteMemoFile();
    DeleteIndexFile();
    Close();
    const std::filesystem::path file = dbf::ResolveNoCase(FileName);
    DeleteTableFile(file);
    // A dead writer's journal goes with the files it describes.
    DeleteTableFile(dbf::TDBFJournal::FileFor(file));
}

std::filesystem::path TDBFDBase::RealFileName() const { return dbf::ConfinedFile(dbf::ResolveNoCase(FileName)); }
