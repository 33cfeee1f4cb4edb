#include "dbf/DBFDBase.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include <fmt/format.h>

#include "dbf/DBFDialects.h"
#include "dbf/DBFFoxPro.h"
#include "dbf/DBFHiPerSix.h"
#include "dbf/DBFIndexesCDX.h"
#include "dbf/DBFMemos.h"
#include "dbf/DBFNumberText.h"
#include "dbf/DBFRestructurer.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"

namespace {

constexpr TDateTime ZeroDate = 0; // 1899-12-30

std::string_view TrimBlanks(std::string_view s)
{
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

bool IsBlank(std::string_view s)
{
    for (char c : s)
        if (c != ' ') return false;
    return true;
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

// A whole number as a variant-to-integer conversion reads a text: an integer, or a number whose
// fraction is zero.
bool ParseWholeNumber(std::string_view s, std::int64_t& result)
{
    s = TrimBlanks(s);
    if (s.empty()) return false;
    std::string_view digits = s.front() == '+' ? s.substr(1) : s;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
    if (ec == std::errc() && end == digits.data() + digits.size()) return true;
    double d;
    if (!dbf::ParseNumber(s, d) || d != std::trunc(d) || std::fabs(d) > 9.0e18) return false;
    result = static_cast<std::int64_t>(d);
    return true;
}

// Whether a descriptor list that the header length ended without a terminator really ends there: the
// terminator stands in the bytes left (too few for a descriptor), or the records start at the header
// length with a deletion flag (a blank or "*"), or the end-of-file byte or the end of the file is there.
// A table without deletion flags gives no such sign, and its header is taken as it is.
bool EndsDescriptors(dbf::TDBFStream& stream, std::int64_t position, std::int64_t headerLength, bool flagged)
{
    unsigned char byte = 0;
    if (position < headerLength && stream.ReadAt(position, &byte, 1) == 1 && byte == dbf::DescriptorsEnd) return true;
    if (!flagged) return true;
    if (stream.ReadAt(headerLength, &byte, 1) == 0) return true;
    return byte == dbf::RecordLive || byte == dbf::RecordDeleted || byte == dbf::EofByte;
}

std::string DateText(TDateTime value)
{
    int y, m, d;
    rtl::DecodeDateParts(value, y, m, d);
    return fmt::format("{:04d}{:02d}{:02d}", y, m, d);
}

} // namespace

TDBFDBase::TDBFDBase(const std::filesystem::path& Dir, const std::string& Name, TDBFFormat FileFormat_)
    : FileFormat(FileFormat_)
{
    FileName = Dir / Name;
    if (!FileName.has_extension()) FileName += ".DBF";
    Calculator = std::make_unique<TDBFExpressionCalculator>();
}

TDBFDBase::~TDBFDBase()
{
    // The streams go first; a write session still open is then rolled back (its destructor), never
    // committed: a transaction nobody committed leaves nothing behind.
    Close();
}

std::unique_ptr<TDBFDBase> TDBFDBase::CreateForFormat(TDBFFormat Format, const std::filesystem::path& Dir,
                                                      const std::string& Name, TDBFFormat FileFormat)
{
    switch (Format) {
    case dfdBaseIII: return std::make_unique<TDBFDBase>(Dir, Name, FileFormat);
    case dfClipper: return std::make_unique<TDBFClipper>(Dir, Name, FileFormat);
    // dBase IV files are served by the dBase V class, which knows their field types too.
    case dfdBaseIV:
    case dfdBaseV: return std::make_unique<TDBFDBaseV>(Dir, Name, FileFormat);
    case dfdBaseVII: return std::make_unique<TDBFDBaseVII>(Dir, Name, FileFormat);
    case dfFoxPro2: return std::make_unique<TDBFFoxPro>(Dir, Name, FileFormat);
    case dfVisualFoxPro: return std::make_unique<TDBFVisualFoxPro>(Dir, Name, FileFormat);
    case dfCodebase: return std::make_unique<TDBFCodebase>(Dir, Name, FileFormat);
    case dfHiPerSix: return std::make_unique<TDBFHiPerSix>(Dir, Name, FileFormat);
    case dfAuto: break;
    }
    throw Exception(fmt::format("Unknown DBFFormat {}", DBFFormatName(Format)));
}

TDBFDBase::TFileMode TDBFDBase::GetFileMode(bool ReadOnly, bool) const
{
    TFileMode mode;
    mode.ReadOnly = ReadOnly && FOptions.ConnectMode != cmExclusive;
    mode.Share = FOptions.ConnectMode == cmShared      ? dbf::TShareMode::DenyWrite
                 : FOptions.ConnectMode == cmExclusive ? dbf::TShareMode::Exclusive
                                                       : dbf::TShareMode::DenyNone;
    return mode;
}

void TDBFDBase::ReadHeader()
{
    DBF_ASSERT(FStream);
    Header.fill(0);
    std::size_t n = FStream->ReadAt(0, Header.data(), std::size_t(HeaderSize));
    if (n < std::size_t(dbf::header::Size))
        throw Exception(fmt::format("Error reading file header: {}\r\nFile size: {}, readed: {}", FileName.string(),
                                    FStream->Size(), n));
    // Records read ahead before the header was read again may have been changed since.
    DropReadAhead();
    Encoding.reset();
    if (FOptions.UseFileCodepage) {
        int cp = 0;
        if (FOptions.CodePage != dpDefault)
            cp = WindowsCodePage(FOptions.CodePage);
        else if (FileFormat == dfdBaseVII) {
            const char* name = reinterpret_cast<const char*>(&Header[dbf::header::DriverName]);
            cp = ParseLanguageDriverName(std::string_view(name, strnlen(name, dbf::header::DriverNameLength - 1)));
        } else
            cp = WindowsCodePage(LanguageDriverToCodePage(Header[dbf::header::LanguageDriver]));
        // A code page no converter knows leaves the texts as UTF-8.
        if (cp != 0) Encoding = rtl::TEncoding::ForCodePage(cp);
    }
    HasMemo = (Header[dbf::header::Version] & dbf::VersionMemo) != 0 ||
              (FTraits->MemoInTableFlags && (Header[dbf::header::TableFlags] & dbf::TableHasMemo));
    TakeRecordsEnd();
}

void TDBFDBase::TakeRecordsEnd()
{
    FEndDamage.clear();
    FStoredCount = HeaderRecordCount();
    const std::int64_t recordLength = RecordLength();
    if (recordLength == 0) return;
    const std::int64_t headerLength = HeaderLength();
    const std::int64_t counted = FStoredCount;
    // The header is read before the size: an append writes its record before the header counts it, so a
    // count read first never runs past the records of a size read after it.
    const std::int64_t size = FStream->Size();
    const std::int64_t whole = size > headerLength ? (size - headerLength) / recordLength : 0;
    std::int64_t end = counted;
    if (counted > whole) {
        // A writer that stopped between its header and its record leaves a count ahead of the end-of-file
        // byte: the records end at that byte, for readers and writers alike. Anything else there is no end a
        // writer may append at; readers meet it as a short record.
        const std::int64_t at = headerLength + whole * recordLength;
        unsigned char byte = 0;
        if (at >= size || FStream->ReadAt(at, &byte, 1) != 1 || byte != dbf::EofByte) {
            FEndDamage = fmt::format("Damaged table: the header counts {} records, the file holds {} ({}).", counted,
                                     whole, FileName.string());
            return;
        }
        end = whole;
    }
    // Record numbers are 32-bit: readers stop at the last one, writers cannot add behind it.
    if (end > INT32_MAX) {
        FEndDamage = fmt::format("Damaged table: the header counts {} records, more than a table can hold ({}).", end,
                                 FileName.string());
        return;
    }
    // Mended in memory only: a read never changes another program's file.
    if (end != counted) SetRecordCount(std::int32_t(end));
}

void TDBFDBase::CheckRecordsEnd() const
{
    if (!FEndDamage.empty()) throw Exception(FEndDamage);
}

std::uint8_t TDBFDBase::IndexLanguageDriver() const
{
    if (FileFormat != dfdBaseVII) return Header[dbf::header::LanguageDriver];
    const char* name = reinterpret_cast<const char*>(&Header[dbf::header::DriverName]);
    return LanguageDriverNameToId(std::string_view(name, strnlen(name, dbf::header::DriverNameLength - 1)));
}

void TDBFDBase::Open()
{
    DataStart = 0;
    DropReadAhead();
    // Opening changes nothing in the folder: what a dead writer left is finished by the next writer, under
    // the writer lock, and refused to readers (CheckReadable). The header and descriptors it reads are the
    // same before and after such a change (only rewrites change them, and a rewrite's new files are put in
    // place whole).
    FStream = OpenStream(GetFileMode(true, false));
    struct Closer {
        TDBFDBase* Table;
        ~Closer() { Table->FStream.reset(); }
    } closer{this};

    if (FileFormat == dfdBaseVII) {
        HeaderSize = dbf::header::SizeVII;
        DescriptorSize = dbf::descriptorVII::Size;
    }
    ReadHeader();
    FieldCount = 0;
    Descriptors.clear();
    FieldLayout.clear();
    RecordBuffer.clear();
    const int recordLength = RecordLength();
    if (recordLength == 0) {
        if (FOptions.IgnoreBrokenTables) return;
        throw Exception(fmt::format("Invalid record size ({}): {}", recordLength, FileName.string()));
    }
    RecordBuffer.assign(std::size_t(recordLength), ' ');

    const std::int64_t headerLength = HeaderLength();
    std::int64_t position = HeaderSize;
    bool terminated = false;
    while (position + DescriptorSize <= headerLength) {
        std::size_t slot = Descriptors.size();
        Descriptors.resize(slot + std::size_t(DescriptorSize));
        std::size_t n = FStream->ReadAt(position, &Descriptors[slot], std::size_t(DescriptorSize));
        if (n >= 1 && Descriptors[slot] == dbf::DescriptorsEnd) {
            Descriptors.resize(slot);
            position += 1;
            terminated = true;
            break;
        }
        if (n < std::size_t(DescriptorSize)) throw Exception(fmt::format("error: readed {}", n));
        position += DescriptorSize;
        ++FieldCount;
        FieldLayout.emplace_back();
    }
    // A header length that ends inside the descriptors would show the table with fewer columns, or none,
    // and read its records from the middle of the descriptors.
    if (!terminated && !EndsDescriptors(*FStream, position, headerLength, SkipFlagByte))
        throw Exception(fmt::format("Damaged table header: the field descriptors run past the header length {} ({}).",
                                    headerLength, FileName.string()));
    if (FieldCount == 0 && recordLength > (SkipFlagByte ? 1 : 0))
        throw Exception(fmt::format("Damaged table header: no field descriptor for records of {} bytes ({}).",
                                    recordLength, FileName.string()));

    NullFlagsField = -1;
    const std::string file = FileName.string();
    std::int32_t offset = SkipFlagByte ? 1 : 0;
    for (int i = 0; i < FieldCount; ++i) {
        FieldLayout[std::size_t(i)].Offset = offset;
        const int length = GetFieldLength(i);
        const char letter = GetFieldType(i);
        auto sizeError = [&] {
            return Exception(fmt::format("Field \"{}\" of type \"{}\" has a wrong size {} ({}).", GetFieldName(i),
                                         std::string(1, letter), length, file));
        };
        if (letter == 0)
            throw Exception(fmt::format("Type \"{}\" of the field \"{}\" is not allowed for a table of type {} ({}).",
                                        "0", GetFieldName(i), DBFFormatName(Format), file));
        if (!IsFieldTypeAllowed(letter) && !FOptions.IgnoreMetadataErrors)
            throw Exception(fmt::format("Type \"{}\" of the field \"{}\" is not allowed for a table of type {} ({}).",
                                        std::string(1, letter), GetFieldName(i), DBFFormatName(Format), file));
        const bool relief = FOptions.IgnoreMetadataErrors;
        switch (letter) {
        case dbf::ftype::Character:
        case dbf::ftype::VarBinary:
        case dbf::ftype::VarChar:
            if (!relief && (length < 1 || length > 254)) throw sizeError();
            break;
        case dbf::ftype::Float:
        case dbf::ftype::Numeric:
            if (!relief && (length < 1 || length > 32)) throw sizeError();
            break;
        case dbf::ftype::Date:
        case dbf::ftype::DateTime:
        case dbf::ftype::Timestamp:
        case dbf::ftype::Currency:
            if (relief ? length < 8 : length != 8) throw sizeError();
            break;
        case dbf::ftype::Binary:
            if (Format == dfVisualFoxPro) {
                if (relief ? length < 8 : length != 8) throw sizeError();
            } else if (length < 1)
                throw sizeError();
            break;
        case dbf::ftype::Integer:
        case dbf::ftype::AutoIncrement:
            if (relief ? length < 4 : length != 4) throw sizeError();
            break;
        case dbf::ftype::Logical:
            if (relief ? length < 1 : length != 1) throw sizeError();
            break;
        case dbf::ftype::General:
        case dbf::ftype::Memo:
        case dbf::ftype::Double:
        case dbf::ftype::Picture:
        case dbf::ftype::Blob:
            if (length < 1) throw sizeError();
            break;
        case dbf::ftype::NullFlags:
            if (length < 1) throw sizeError();
            NullFlagsField = i;
            break;
        default: throw Exception(fmt::format("Unknown type {}\r\n{}", std::string(1, letter), file));
        }
        // Every field must lie inside the record, or reading it would run past the record buffer.
        if (std::int64_t(offset) + length > recordLength)
            throw Exception(fmt::format("Field \"{}\" does not fit in the record length {} ({}).", GetFieldName(i),
                                        recordLength, file));
        FillFieldLayout(i);
        offset += length;
    }
    DataStart = position;
}

void TDBFDBase::FillFieldLayout(int N)
{
    dbf::TDBFFieldLayout& field = FieldLayout[std::size_t(N)];
    field.Letter = GetFieldType(N);
    field.Length = GetFieldLength(N);
    field.Decimals = std::uint8_t(GetFieldDecimals(N));
    field.Flags = GetFieldFlags(N);
}

bool TDBFDBase::OpenFile(bool ReadOnly, bool SecondFlag)
{
    if (FStream && FOptions.ConnectMode != cmExclusive) {
        if (ReadOnly == OpenReadOnly && SecondFlag == OpenSecondFlag) return true;
        Close();
    }
    OpenReadOnly = ReadOnly;
    OpenSecondFlag = SecondFlag;
    if (!FStream) {
        DropReadAhead();
        FStream = OpenStream(GetFileMode(ReadOnly, SecondFlag));
        ReadHeader();
    }
    // A companion file that fails to open closes the table again: a table left open without it would
    // take the next OpenFile for done and be read or written without its memo or index file.
    try {
        // The memo file is opened when a field keeps its data there, whatever the header's memo mark says:
        // some writers leave the mark off, others set it on tables without memo fields.
        bool memoFields = false;
        for (int i = 0; i < FieldCount && !memoFields; ++i) memoFields = IsMemoStored(GetFieldType(i));
        // A missing memo file leaves the other fields readable; reading a memo then names the file.
        // Anything under the memo file's name is opened, so that a FIFO or a broken link is named as such.
        if (memoFields && !MemoFile && dbf::EntryExists(MemoFileName())) MemoFile = CreateMemoFile();
        if (!IndexFile) OpenProductionIndex();
    } catch (...) {
        Close();
        throw;
    }
    FWriter.AttachStreams();
    FWriter.ShowKeptWrites();
    return true;
}

std::unique_ptr<TDBFIndexFile> TDBFDBase::CreateIndexFile(const std::filesystem::path& Name, bool CreateNew,
                                                          const TIndexFieldArray& Tags)
{
    return CreateIndexFileOfKind(IndexKindOfFile(Name), Name, CreateNew, Tags);
}

std::unique_ptr<TDBFIndexFile> TDBFDBase::CreateIndexFileOfKind(std::uint8_t Kind, const std::filesystem::path& Name,
                                                                bool CreateNew, const TIndexFieldArray& Tags)
{
    switch (Kind) {
    case 1: return std::make_unique<TMDXFile>(this, Name, CreateNew, Tags);
    case 2: return std::make_unique<TCDXFile>(this, Name, CreateNew, Tags);
    default: return nullptr;
    }
}

std::uint8_t TDBFDBase::IndexKindOfFile(const std::filesystem::path& Name)
{
    const std::string ext = rtl::UpperCase(Name.extension().string());
    return ext == ".MDX" ? 1 : ext == ".CDX" ? 2 : 0;
}

std::vector<std::filesystem::path> TDBFDBase::IndexFilesPresent() const
{
    std::vector<std::filesystem::path> present;
    std::vector<std::string> exts;
    if (!GetIndexExt().empty()) exts.push_back(rtl::UpperCase(GetIndexExt()));
    for (const char* ext : {".MDX", ".CDX"})
        if (std::find(exts.begin(), exts.end(), ext) == exts.end()) exts.push_back(ext);
    for (const auto& ext : exts) {
        const auto path = CompanionFile(ext);
        if (dbf::EntryExists(path)) present.push_back(path);
    }
    return present;
}

std::filesystem::path TDBFDBase::IndexFileName() const
{
    if (IndexFile) return dbf::ResolveNoCase(IndexFile->FileName);
    const auto present = IndexFilesPresent();
    if (!present.empty()) return present.front();
    return CompanionFile(GetIndexExt());
}

void TDBFDBase::OpenProductionIndex()
{
    // The index is found by the header's flag and the file beside the table, whatever the dialect: other
    // writers flag a production index in dBase III and HiPer-Six headers too, and keep it up to date.
    auto present = IndexFilesPresent();
    if (Header[dbf::header::TableFlags] & dbf::TableHasIndex) {
        if (!present.empty()) {
            try {
                OpenIndexFile(present.front());
            } catch (const Exception& e) {
                // An index that cannot be read leaves the records readable when index errors are ignored;
                // writes would leave it behind.
                if (!FOptions.IgnoreIndexErrors) throw;
                RefuseWrites(fmt::format("Index file {} cannot be read ({}); the table can only be read\r\n{}",
                                         present.front().string(), e.what(), FileName.string()));
            }
            present.erase(present.begin());
        } else {
            // A dBase IV or later table without its production index cannot be kept as its writer keeps it;
            // it is read only when index errors are ignored. Other dialects read such copies as they are.
            std::filesystem::path expected = FileName;
            expected.replace_extension(GetIndexExt().empty() ? ".CDX" : GetIndexExt());
            if (GetIndexExt() == ".MDX" && !FOptions.IgnoreIndexErrors)
                throw Exception(fmt::format("Production index {} not found\r\n{}", expected.string(),
                                            FileName.string()));
            RefuseWrites(fmt::format("Production index {} not found; the table can only be read\r\n{}",
                                     expected.string(), FileName.string()));
        }
    }
    // Whoever else writes the table keeps an index file beside it up to date; writes that leave it behind
    // would make it lie to them.
    for (const auto& file : present)
        RefuseWrites(fmt::format("Index file {} is not open; the table can only be read\r\n{}", file.string(),
                                 FileName.string()));
}

void TDBFDBase::OpenIndexFile(const std::filesystem::path& File)
{
    std::unique_ptr<TDBFIndexFile> index;
    try {
        index = CreateIndexFile(File, false, {});
        if (!index) {
            RefuseWrites(fmt::format("Index file {} is not open; the table can only be read\r\n{}", File.string(),
                                     FileName.string()));
            return;
        }
        index->Open();
    } catch (const Exception& e) {
        // The index's own messages do not all name it.
        const std::string message = e.what();
        if (typeid(e) != typeid(Exception) || message.find(File.filename().string()) != std::string::npos) throw;
        throw Exception(fmt::format("{}\r\n{}", message, File.string()));
    }
    std::set<std::string> expressions;
    index->GetTagExpressions(expressions);
    for (int j = 0; j < FieldCount; ++j)
        if (expressions.count(rtl::UpperCase(GetFieldName(j)))) FieldLayout[std::size_t(j)].Indexed = 1;
    IndexFile = std::move(index);
    IndexKind = IndexKindOfFile(File);
    CheckIndexTags();
}

void TDBFDBase::CheckIndexTags()
{
    TDBFIndexFile& index = *IndexFile;
    const std::string file = index.FileName.string();
    const int tags = index.GetTagCount();
    for (int t = 0; t < tags; ++t) {
        const TDBFExpression* expression = index.GetTagExpression(t);
        // Tags from one whose expression could not be read on (IgnoreIndexErrors) get no keys.
        if (!expression) {
            RefuseWrites(fmt::format("Index {} has a key expression that cannot be read; the table can only be "
                                     "read\r\n{}",
                                     index.GetTagName(t), file));
            return;
        }
        // Keys written without evaluating the condition would corrupt the tag for every other program.
        if (index.HasForCondition(t))
            RefuseWrites(fmt::format("Index {} has a FOR condition and cannot be kept up to date; the table can "
                                     "only be read\r\n{}",
                                     index.GetTagName(t), file));
        for (const auto& name : expression->ReferencedFields)
            if (FindField(name) < 0)
                RefuseWrites(fmt::format("Index {} names the field {}, which the table does not have; the table "
                                         "can only be read\r\n{}",
                                         index.GetTagName(t), name, file));
    }
}

void TDBFDBase::RefuseWrites(std::string Reason)
{
    if (FWriteRefusal.empty()) FWriteRefusal = std::move(Reason);
}

void TDBFDBase::OpenForWrite()
{
    OpenFile(false, false);
    if (!FWriteRefusal.empty()) throw Exception(FWriteRefusal);
}

void TDBFDBase::VerifyIndexForWrite()
{
    if (!FWriteRefusal.empty()) throw Exception(FWriteRefusal);
    if (FIndexVerified || !MaintainsIndex()) return;
    // Under the writer lock: no other writer is changing the pages read here, so a failure is the index's
    // own.
    try {
        FKeys.ProbeIndexKeys();
        IndexFile->CheckWritable();
        FKeys.LearnKeyForms();
    } catch (const Exception& e) {
        RefuseWrites(e.what());
        throw;
    }
    FIndexVerified = true;
}

bool TDBFDBase::TagHolds(int Tag, const std::vector<unsigned char>& Key, std::int32_t RecNo)
{
    bool exact = false;
    TKeyPath from = IndexFile->FindKey(Tag, Key, exact);
    if (!from || !exact) return false;
    TKeyPath to = IndexFile->FindLastEqual(Tag, Key, exact);
    if (!to || !exact) return false;
    std::vector<std::int32_t> recNos;
    IndexFile->CollectRecNos(from.get(), to.get(), Tag, recNos);
    return std::find(recNos.begin(), recNos.end(), RecNo) != recNos.end();
}

std::unique_ptr<TDBFIndexFile> TDBFDBase::SetIndexFile(std::unique_ptr<TDBFIndexFile> Index, std::uint8_t Kind)
{
    std::swap(IndexFile, Index);
    IndexKind = Kind;
    // The index handed back no longer belongs to the table: its changes are not journalled.
    if (Index && Index->Stream) Index->Stream->SetWriteObserver(nullptr);
    FWriter.AttachStreams();
    return Index;
}

void TDBFDBase::SetFieldIndexed(int N, bool Indexed)
{
    DBF_ASSERT(N >= 0 && N < int(FieldLayout.size()));
    FieldLayout[std::size_t(N)].Indexed = Indexed ? 1 : 0;
}

void TDBFDBase::MakeIndexKey(std::vector<unsigned char>& Key, const TVirtualValue& Value, int FieldNo, int Tag)
{
    FKeys.MakeKey(Key, Value, FieldNo, Tag);
}

void TDBFDBase::GetKeyFieldValue(rtl::Variant& Result, const TVirtualValue& Value, std::int32_t Number,
                                 std::int32_t FieldNo, const std::string& FieldName)
{
    const int n = Number < 0 ? -1 : FieldNo >= 0 ? FieldNo : FindField(FieldName);
    if (n < 0)
        Result = rtl::Variant::Null();
    else if (n == Number)
        Result = Value.Value;
    else
        GetStoredKeyValue(n, Result);
}

void TDBFDBase::GetStoredKeyValue(int N, rtl::Variant& Result)
{
    CheckField(N);
    const bool isNull = IsFieldNull(N);
    // Keys other programs store take a character field at its full width: GRUPO+STR(QTY,12,4) of a blank
    // GRUPO starts with three blanks, SUBSTR(NAME,1,10)+ID pads a short name. Only a NULL of a table with
    // null flags (field flag 0x02) is no value.
    if (FieldLayout[N].Letter == dbf::ftype::Character && !(isNull && (GetFieldFlags(N) & dbf::FieldNullable))) {
        std::string text;
        if (Encoding)
            Encoding->DecodeAppend(FieldBytes(N), text);
        else
            text.assign(FieldBytes(N));
        Result = rtl::Variant(std::move(text));
        return;
    }
    if (isNull && !(GetFieldFlags(N) & dbf::FieldNullable)) {
        // Empty, not NULL: a blank number counts 0 and a blank logical false, as for the programs that wrote
        // the keys; an empty date stays empty (DTOS gives blanks), or is day 0 in a tag whose writer keyed
        // it so (LearnKeyForms).
        switch (FieldLayout[N].Letter) {
        case dbf::ftype::Numeric:
        case dbf::ftype::Float: Result = rtl::Variant(0.0); return;
        case dbf::ftype::Logical: Result = rtl::Variant(false); return;
        case dbf::ftype::Date:
            if (FKeys.KeyFormOf(FKeyTag).EmptyDateDayZero) {
                Result = rtl::Variant::FromDateTime(0);
                return;
            }
            break;
        default: break;
        }
    }
    if (isNull)
        Result = rtl::Variant::Null();
    else
        GetFieldValue(N, Result);
}

std::unique_ptr<TDBFMemoFile> TDBFDBase::CreateMemoFile()
{
    auto memo = NewMemoFile(MemoFileName(), false);
    memo->ReadHeader();
    return memo;
}

std::unique_ptr<TDBFMemoFile> TDBFDBase::NewMemoFile(const std::filesystem::path& Name, bool CreateNew)
{
    return std::make_unique<TDBFMemoFile>(this, Name, CreateNew);
}

void TDBFDBase::Close()
{
    DropReadAhead();
    FRecordLock.reset();
    FStream.reset();
    MemoFile.reset();
    IndexFile.reset();
    IndexKind = 0;
    FWriteRefusal.clear();
    FIndexVerified = false;
    FKeys.Forget();
}

std::unique_ptr<dbf::TDBFStream> TDBFDBase::CreateStream(const TFileMode& Mode)
{
    return std::make_unique<dbf::TDBFFileStream>(dbf::ResolveNoCase(FileName), Mode.ReadOnly, Mode.Share);
}

std::unique_ptr<dbf::TDBFStream> TDBFDBase::OpenStream(const TFileMode& Mode)
{
    auto stream = CreateStream(Mode);
    // Unless the table is the only opener's, records are read and written under short range locks: a
    // reader in another process sees a record before or after a write, never half written.
    if (auto* file = dynamic_cast<dbf::TDBFFileStream*>(stream.get()))
        file->SetRangeLocks(FOptions.ConnectMode != cmExclusive);
    return stream;
}

std::filesystem::path TDBFDBase::NewFileName(std::filesystem::path FileName, const std::string& Ext)
{
    const std::filesystem::path base = FileName.parent_path() / FileName.stem();
    const std::string whole = base.string();
    const bool lower = std::any_of(whole.begin(), whole.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    return base.string() + (lower ? rtl::LowerCase(Ext) : rtl::UpperCase(Ext));
}

std::filesystem::path TDBFDBase::CompanionFile(const std::string& Ext) const
{
    return dbf::ResolveNoCase(NewFileName(FileName, Ext));
}

void TDBFDBase::WriteHeader()
{
    DBF_ASSERT(FStream);
    DropReadAhead();
    FStoredCount = -1;
    std::size_t n = FStream->WriteAt(0, Header.data(), std::size_t(HeaderSize));
    if (n != std::size_t(HeaderSize)) throw Exception(fmt::format("Written {} bytes instead of {}", n, HeaderSize));
    FStoredCount = HeaderRecordCount();
}

void TDBFDBase::WriteFieldDescriptor(int N)
{
    DBF_ASSERT(FStream);
    DBF_ASSERT(N >= 0 && N < FieldCount);
    DropReadAhead();
    std::size_t n = FStream->WriteAt(std::int64_t(HeaderSize) + std::int64_t(N) * DescriptorSize,
                                     &Descriptors[std::size_t(N) * DescriptorSize], std::size_t(DescriptorSize));
    if (n != std::size_t(DescriptorSize))
        throw Exception(fmt::format("Written {} bytes instead of {}", n, DescriptorSize));
}

void TDBFDBase::SetRecordCount(std::int32_t N)
{
    WriteLE32(&Header[dbf::header::RecordCount], std::uint32_t(std::max(N, 0)));
}

void TDBFDBase::SeekCheck()
{
    if (!FStream) OpenFile(true, false);
}

bool TDBFDBase::ReadRecord()
{
    if (RecNo < 0) return false;
    // Behind the records' end (ReadHeader) no record is read: a writer would write it where no reader
    // looks, and a scan would take the end-of-file byte for one.
    if (RecNo >= GetRecordCount()) {
        std::fill(RecordBuffer.begin(), RecordBuffer.end(), ' ');
        return false;
    }
    SeekCheck();
    const std::size_t length = RecordBuffer.size();
    if (length == 0) return false;
    const std::int64_t offset = std::int64_t(HeaderLength()) + std::int64_t(RecNo) * std::int64_t(length);
    std::size_t n;
    if (FOptions.ConnectMode == cmUnsafe) {
        n = FStream->ReadAt(offset, RecordBuffer.data(), length);
    } else {
        n = FScan.ReadAhead(*FStream, offset, RecordBuffer.data(), length);
    }
    if (n == length) return true;
    // When the header was read the file held every record it counted (TakeRecordsEnd noted no damage): it was
    // cut since (another writer's rollback), and the records end here. The count is mended in memory only; a
    // read never changes another program's file. A file that never held the record is damaged.
    if (FEndDamage.empty() || (n >= 1 && RecordBuffer[0] == dbf::EofByte)) {
        SetRecordCount(RecNo);
        std::fill(RecordBuffer.begin(), RecordBuffer.end(), ' ');
        return false;
    }
    throw Exception(fmt::format("Read {} bytes instead of {}", n, length));
}

TDBFDBase::TRecordCheck TDBFDBase::CheckRecord()
{
    DBF_ASSERT(RecNo >= 0);
    SeekCheck();
    const std::size_t length = RecordBuffer.size();
    const std::int64_t offset = std::int64_t(HeaderLength()) + std::int64_t(RecNo) * std::int64_t(length);
    std::vector<unsigned char>& recheck = FScan.Recheck(length);
    // A record held (HoldRecord) is read through the lock's descriptor: no writer can write it meanwhile.
    const std::size_t n = FRecordLock && FRecordLock->Held() ? FRecordLock->ReadAt(offset, recheck.data(), length)
                                                             : FStream->ReadAt(offset, recheck.data(), length);
    if (n < length) return TRecordCheck::Gone;
    if (std::memcmp(recheck.data(), RecordBuffer.data(), length) == 0) return TRecordCheck::Same;
    RecordBuffer.swap(recheck);
    // The block read ahead holds the record as it was; later reads of it take the file again.
    DropReadAhead();
    return TRecordCheck::Changed;
}

void TDBFDBase::HoldRecord()
{
    DBF_ASSERT(RecNo >= 0);
    if (FOptions.ConnectMode == cmExclusive) return;
    if (!FRecordLock) FRecordLock = std::make_unique<dbf::TRecordLock>(RealFileName());
    const std::size_t length = RecordBuffer.size();
    FRecordLock->Hold(std::int64_t(HeaderLength()) + std::int64_t(RecNo) * std::int64_t(length), length);
}

void TDBFDBase::ReleaseRecord()
{
    if (FRecordLock) FRecordLock->Release();
}

std::int32_t TDBFDBase::HoldRecords(std::int32_t First, std::int32_t Count, std::vector<unsigned char>& Bytes)
{
    DBF_ASSERT(First >= 0 && Count > 0);
    SeekCheck();
    if (FOptions.ConnectMode != cmExclusive) {
        if (!FRecordLock) FRecordLock = std::make_unique<dbf::TRecordLock>(RealFileName());
        const std::size_t length = RecordBuffer.size();
        FRecordLock->Hold(std::int64_t(HeaderLength()) + std::int64_t(First) * std::int64_t(length),
                          std::size_t(Count) * length);
    }
    return ReadHeldRecords(First, Count, Bytes);
}

std::int32_t TDBFDBase::ReadHeldRecords(std::int32_t First, std::int32_t Count, std::vector<unsigned char>& Bytes)
{
    SeekCheck();
    const std::size_t length = RecordBuffer.size();
    if (length == 0) return 0;
    Bytes.resize(std::size_t(Count) * length);
    const std::int64_t offset = std::int64_t(HeaderLength()) + std::int64_t(First) * std::int64_t(length);
    const std::size_t n = FRecordLock && FRecordLock->Held() ? FRecordLock->ReadAt(offset, Bytes.data(), Bytes.size())
                                                             : FStream->ReadAt(offset, Bytes.data(), Bytes.size());
    return std::int32_t(n / length);
}

void TDBFDBase::BeginMemoReads()
{
    if (MemoFile) MemoFile->Stream->BeginReadWindow();
}

bool TDBFDBase::EndMemoReads() { return !MemoFile || MemoFile->Stream->EndReadWindow(); }

void TDBFDBase::SetCurrentRecord(std::int32_t N, std::span<const unsigned char> Bytes)
{
    DBF_ASSERT(Bytes.size() == RecordBuffer.size());
    RecNo = N;
    std::copy(Bytes.begin(), Bytes.end(), RecordBuffer.begin());
}

void TDBFDBase::WriteRecord(const unsigned char* Before)
{
    DBF_ASSERT(RecNo >= 0);
    SeekCheck();
    const std::size_t length = RecordBuffer.size();
    const std::int64_t offset = std::int64_t(HeaderLength()) + std::int64_t(RecNo) * std::int64_t(length);
    std::size_t n = 0;
    try {
        n = Before ? FStream->WriteOverAt(offset, RecordBuffer.data(), length, Before)
                   : FStream->WriteAt(offset, RecordBuffer.data(), length);
    } catch (...) {
        DropReadAhead();
        throw;
    }
    if (n != length) {
        DropReadAhead();
        throw Exception(fmt::format("Written {} bytes instead of {}", n, length));
    }
    // An UPDATE's scan goes on reading the block it read ahead rather than the file again after each row.
    FScan.WroteAt(offset, RecordBuffer.data(), length);
}

std::string_view TDBFDBase::GetDescriptor(int N) const
{
    DBF_ASSERT(N >= 0 && N < FieldCount);
    return {reinterpret_cast<const char*>(&Descriptors[std::size_t(N) * DescriptorSize]), std::size_t(DescriptorSize)};
}

char TDBFDBase::GetFieldType(int N) const { return GetDescriptor(N)[dbf::DescriptorType(DescriptorSize)]; }

int TDBFDBase::GetFieldLength(int N) const
{
    return static_cast<unsigned char>(GetDescriptor(N)[dbf::DescriptorLength(DescriptorSize)]);
}

int TDBFDBase::GetFieldDecimals(int N) const
{
    return static_cast<unsigned char>(GetDescriptor(N)[dbf::DescriptorDecimals(DescriptorSize)]);
}

std::string TDBFDBase::GetFieldName(int N) const
{
    return DecodeFieldName(GetDescriptor(N).substr(0, dbf::DescriptorNameLength(DescriptorSize)), Encoding.get());
}

int TDBFDBase::FindField(std::string_view Name) const
{
    for (int i = 0; i < FieldCount; ++i)
        if (rtl::SameText(GetFieldName(i), Name)) return i;
    return -1;
}

bool TDBFDBase::IsFieldTypeAllowed(char Letter) const { return FTraits->AllowsField(Letter); }

bool TDBFDBase::IsIndexableType(char Letter) const { return FTraits->AllowsKey(Letter); }

std::uint16_t TDBFDBase::GetFieldDataType(int N) const
{
    char letter = GetFieldType(N);
    std::uint16_t code = DBFDataTypeOfLetter(letter, Format);
    if (code == 0) throw Exception(fmt::format("Unknown field type {}", std::string(1, letter)));
    return code;
}

namespace {

// Whether the engine can ever read a field of this letter and flags as NULL. Only a field that cannot is
// declared NOT NULL: SQLite answers "x IS NULL" on a NOT NULL column with false without asking the table.
// - The dBase III, IV, V, Clipper, FoxPro 2, Codebase and HiPer-Six codecs read a blank character,
//   number, date or logical and a memo without a block as NULL: every field of theirs can be NULL.
// - Visual FoxPro reads a field without the nullable flag (0x02) from its bytes alone (a blank number is
//   0, a blank date 1899-12-30); only a memo without a block and a date-time of eight zero bytes read NULL,
//   and a logical whose byte is no logical when IgnoreDataErrors turns it into no value. A nullable field can
//   be NULL.
// - dBase VII binary integers, autoincrement counters and doubles always hold a number; its other letters
//   read as the dBase III ones do.
bool FieldCanReadNull(TDBFFormat Format, char Letter, std::uint8_t Flags, bool IgnoreDataErrors)
{
    switch (Format) {
    case dfVisualFoxPro:
        if (Flags & dbf::FieldNullable) return true;
        switch (Letter) {
        case dbf::ftype::Character:
        case dbf::ftype::VarChar:
        case dbf::ftype::VarBinary:
        case dbf::ftype::Numeric:
        case dbf::ftype::Float:
        case dbf::ftype::Date:
        case dbf::ftype::Integer:
        case dbf::ftype::AutoIncrement:
        case dbf::ftype::Binary:
        case dbf::ftype::Currency:
        case dbf::ftype::NullFlags: return false;
        case dbf::ftype::DateTime: return true; // eight zero bytes hold no date-time
        case dbf::ftype::Logical: return IgnoreDataErrors;
        default: return true;
        }
    case dfdBaseVII:
        return !(Letter == dbf::ftype::Integer || Letter == dbf::ftype::AutoIncrement || Letter == dbf::ftype::Double);
    default: return true;
    }
}

} // namespace

void TDBFDBase::GetFieldDesc(int N, int&, TVirtualFieldDesc& Desc)
{
    const std::uint8_t flags = GetFieldFlags(N);
    const char letter = GetFieldType(N);
    std::uint16_t code = GetFieldDataType(N);
    std::string name = GetFieldName(N);
    if (FOptions.IdentifierCase == icLower)
        for (auto& c : name) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    else if (FOptions.IdentifierCase == icUpper)
        for (auto& c : name) c = UpperAscii(c);
    Desc = TVirtualFieldDesc();
    Desc.Name = std::move(name);
    if (Format == dfVisualFoxPro && (flags & dbf::FieldAutoIncrement)) code = dbfAutoincrement;
    if (letter == dbf::ftype::Character || letter == dbf::ftype::Float || letter == dbf::ftype::Numeric ||
        letter == dbf::ftype::VarBinary || letter == dbf::ftype::VarChar)
        Desc.Length = std::uint16_t(GetFieldLength(N));
    Desc.Scale = std::uint16_t(GetFieldDecimals(N));
    Desc.DBType = code;
    switch (code) {
    case dbfCurrency: Desc.DataType = dtMoney; break;
    case dbfAutoincrement: Desc.DataType = dtInteger; break;
    case dbfChar:
    case dbfVarChar: Desc.DataType = dtVarChar; break;
    case dbfMemo: Desc.DataType = dtMemo; break;
    case dbfInteger: Desc.DataType = dtInteger; break;
    case dbfFloat: Desc.DataType = dtReal; break;
    case dbfDouble: Desc.DataType = dtFloat; break;
    case dbfNumeric: Desc.DataType = Desc.Scale != 0 ? dtFloat : dtBigInt; break;
    case dbfDate: Desc.DataType = dtDate; break;
    case dbfTime: Desc.DataType = dtDateTime; break;
    case dbfTimeStamp: Desc.DataType = dtTimeStamp; break;
    case dbfLogical: Desc.DataType = dtBoolean; break;
    case dbfVarBinary: Desc.DataType = dtVarBytes; break;
    case dbfBlob: Desc.DataType = dtBlob; break;
    default: throw Exception(fmt::format("Unknown dbfType {}", code));
    }
    Desc.IsKey = IsFieldIndexed(N);
    Desc.IsAutoIncrement = code == dbfAutoincrement;
    Desc.Required = !FOptions.AllFieldsAsNullable &&
                    !FieldCanReadNull(Format, letter, flags, FOptions.IgnoreDataErrors);
    Desc.Hidden = (flags & dbf::FieldHidden) != 0;
    Desc.ActualIndex = N;
}

void TDBFDBase::RaiseFieldOutsideRecord() const { throw EAssertionFailed("DBFDBase", __LINE__); }

[[noreturn]] void TDBFDBase::RaiseInvalidFieldData(int N) const
{
    throw Exception(fmt::format("Invalid data for the field \"{}\".\r\n{}", GetFieldName(N), FileName.string()));
}

bool TDBFDBase::NumberBytesNull(int N, std::string_view Bytes)
{
    if (Bytes.empty()) return true;
    if (!FieldLayout[N].NumericLeftAligned) {
        if (Bytes.back() == ' ') {
            if (Bytes.front() == ' ') return true;
            FieldLayout[N].NumericLeftAligned = 1;
        }
        return false;
    }
    return Bytes.front() == ' ';
}

bool TDBFDBase::IsFieldNull(int N)
{
    CheckField(N);
    std::string_view bytes = FieldBytes(N);
    const char letter = FieldLayout[N].Letter;
    switch (letter) {
    case dbf::ftype::Character: return IsBlank(bytes);
    case dbf::ftype::Date:
    case dbf::ftype::Logical: return bytes.empty() || bytes[0] == ' ';
    case dbf::ftype::Float:
    case dbf::ftype::Numeric: return NumberBytesNull(N, bytes);
    case dbf::ftype::Binary:
    case dbf::ftype::General:
    case dbf::ftype::Memo:
    case dbf::ftype::Picture:
    case dbf::ftype::Blob: {
        std::string_view text = TrimBlanks(bytes);
        if (text.empty()) return true;
        if (bytes.size() == 10) {
            std::int64_t block;
            if (!ParseWholeNumber(text, block) || block < 1) return true;
        }
        return false;
    }
    default: throw Exception(fmt::format("Unknown type {}", std::string(1, letter)));
    }
}

bool TDBFDBase::GetFieldTextTo(int N, std::string& Text)
{
    CheckField(N);
    Text.clear();
    const std::string_view field = FieldBytes(N);
    std::string_view bytes = field;
    // The field's padding would be trimmed from the text: trailing blanks are left out before decoding,
    // eight at a time, then the other trailing bytes below 33 that decode to themselves.
    std::uint64_t word;
    while (bytes.size() >= 8 && (std::memcpy(&word, bytes.data() + bytes.size() - 8, 8), word == 0x2020202020202020u))
        bytes.remove_suffix(8);
    while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
    const bool blank = bytes.empty();
    // A code page where a blank is another character keeps them.
    if (Encoding && !Encoding->DecodesToItself(' ')) bytes = field;
    while (!bytes.empty() && static_cast<unsigned char>(bytes.back()) < 33 &&
           (!Encoding || Encoding->DecodesToItself(static_cast<unsigned char>(bytes.back()))))
        bytes.remove_suffix(1);
    if (Encoding) {
        // The leading bytes that decode to themselves (often all of them) are copied as they are.
        const rtl::TEncoding& encoding = *Encoding;
        const std::size_t same = encoding.SamePrefix(bytes);
        Text.append(bytes.data(), same);
        if (same == bytes.size()) return !blank; // its last byte, if any, is above 32: nothing to trim
        encoding.DecodeAppend(bytes.substr(same), Text);
    } else {
        Text.append(bytes);
    }
    while (!Text.empty() && static_cast<unsigned char>(Text.back()) < 33) Text.pop_back();
    return !blank;
}

std::string TDBFDBase::GetFieldText(int N)
{
    std::string text;
    GetFieldTextTo(N, text);
    return text;
}

double TDBFDBase::GetFieldFloat(int N, bool Quiet)
{
    CheckField(N);
    std::string_view text = TrimBlanks(FieldBytes(N));
    if (text.empty() || rtl::SameText(text, "OUT")) return 0;
    char buf[40];
    if (text.size() >= sizeof buf) {
        if (Quiet || FOptions.IgnoreDataErrors) return 0;
        RaiseInvalidFieldData(N);
    }
    std::memcpy(buf, text.data(), text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (buf[i] == ',' || buf[i] == '.') {
            buf[i] = '.';
            break;
        }
    double value;
    if (dbf::ParseNumber(std::string_view(buf, text.size()), value)) return value;
    if (Quiet || FOptions.IgnoreDataErrors) return 0;
    RaiseInvalidFieldData(N);
}

bool TDBFDBase::ParseLogical(int N, unsigned char Byte, bool& Result)
{
    const char c = UpperAscii(char(Byte));
    std::uint8_t& style = FieldLayout[N].LogicalStyle;
    if ((style == 0 || style == 1) && (c == 'T' || c == 'F')) {
        style = 1;
        Result = c == 'T';
        return true;
    }
    if ((style == 0 || style == 2) && (c == 'Y' || c == 'N')) {
        style = 2;
        Result = c == 'Y';
        return true;
    }
    return false;
}

bool TDBFDBase::ReadDateParts(int N, int& Year, int& Month, int& Day, TDateTime& Result)
{
    std::string_view bytes = FieldBytes(N);
    std::string_view text = TrimBlanks(bytes);
    std::int64_t year, month, day;
    if (text.size() >= 8 && ParseWholeNumber(text.substr(0, 4), year) && ParseWholeNumber(text.substr(4, 2), month) &&
        ParseWholeNumber(text.substr(6, 2), day) && year != 0 && year >= INT16_MIN && year <= INT16_MAX && month >= 1 &&
        month <= 12 && day >= 1 && day <= 31) {
        double date;
        // A day the month does not have (30 February) is invalid data like any other.
        if (rtl::TryEncodeDateParts(int(year), int(month), int(day), date)) {
            Year = int(year);
            Month = int(month);
            Day = int(day);
            Result = date;
            return true;
        }
    }
    return false;
}

bool TDBFDBase::ReadDate(int N, TDateTime& Result)
{
    int year, month, day;
    return ReadDateParts(N, year, month, day, Result);
}

bool TDBFDBase::TryGetFieldNumber(int N, double& Value)
{
    CheckField(N);
    const char letter = FieldLayout[N].Letter;
    if (letter != dbf::ftype::Float && letter != dbf::ftype::Numeric) return false;
    const std::string_view text = TrimBlanks(FieldBytes(N));
    if (text.empty()) return false;
    // A short decimal (a key, a count, a price) is read exactly as the general reading would, without its copy
    // and checks (a scan asks it of every record).
    if (dbf::ParseShortDecimal(text, Value)) return true;
    Value = GetFieldFloat(N, false);
    return true;
}

int TDBFDBase::ReadFieldNumber(int N, double& Value)
{
    CheckField(N);
    const char letter = FieldLayout[N].Letter;
    if (letter != dbf::ftype::Float && letter != dbf::ftype::Numeric) return 0;
    const std::string_view bytes = FieldBytes(N);
    if (NumberBytesNull(N, bytes)) return -1;
    const std::string_view text = TrimBlanks(bytes);
    if (text.empty()) return 0;
    if (dbf::ParseShortDecimal(text, Value)) return 1;
    Value = GetFieldFloat(N, false);
    return 1;
}

bool TDBFDBase::TryGetFieldDate(int N, int& Year, int& Month, int& Day)
{
    CheckField(N);
    if (FieldLayout[N].Letter != dbf::ftype::Date) return false;
    TDateTime date;
    return ReadDateParts(N, Year, Month, Day, date) && Year >= 1000 && Year <= 9999;
}

bool TDBFDBase::TryGetFieldLogical(int N, bool& Value)
{
    CheckField(N);
    if (FieldLayout[N].Letter != dbf::ftype::Logical) return false;
    const std::string_view bytes = FieldBytes(N);
    return !bytes.empty() && ParseLogical(N, static_cast<unsigned char>(bytes[0]), Value);
}

void TDBFDBase::GetFieldValue(int N, rtl::Variant& Value)
{
    CheckField(N);
    Value = rtl::Variant();
    const char letter = FieldLayout[N].Letter;
    std::string_view bytes = FieldBytes(N);
    switch (letter) {
    case dbf::ftype::Character:
        GetFieldTextTo(N, FTextBuffer);
        Value = rtl::Variant(FTextBuffer);
        return;
    case dbf::ftype::Date: {
        if (IsBlank(TrimBlanks(bytes)) || TrimBlanks(bytes).empty()) {
            Value = IsNullableType(letter, FieldLayout[N].Flags) ? rtl::Variant::Null()
                                                                 : rtl::Variant::FromDateTime(ZeroDate);
            return;
        }
        TDateTime date;
        if (ReadDate(N, date))
            Value = rtl::Variant::FromDateTime(date);
        else if (FOptions.IgnoreDataErrors)
            Value = rtl::Variant::FromDateTime(ZeroDate);
        else
            RaiseInvalidFieldData(N);
        return;
    }
    case dbf::ftype::Float:
    case dbf::ftype::Numeric:
        if (TrimBlanks(bytes).empty()) {
            Value = IsNullableType(letter, FieldLayout[N].Flags) ? rtl::Variant::Null() : rtl::Variant(std::int32_t(0));
            return;
        }
        Value = rtl::Variant(GetFieldFloat(N, false));
        return;
    case dbf::ftype::Logical: {
        // A blank and "?" (not yet set) both mean no value.
        const unsigned char byte = bytes.empty() ? ' ' : static_cast<unsigned char>(bytes[0]);
        if (byte == ' ' || byte == '?') {
            Value = IsNullableType(letter, FieldLayout[N].Flags) ? rtl::Variant::Null() : rtl::Variant(false);
            return;
        }
        bool result;
        if (ParseLogical(N, byte, result))
            Value = rtl::Variant(result);
        else if (!FOptions.IgnoreDataErrors)
            RaiseInvalidFieldData(N);
        return;
    }
    case dbf::ftype::Binary:
    case dbf::ftype::General:
    case dbf::ftype::Memo:
    case dbf::ftype::Picture:
    case dbf::ftype::Blob: {
        std::string_view text = TrimBlanks(bytes);
        std::int64_t block = 0;
        if (!text.empty() && (!ParseWholeNumber(text, block) || block < INT32_MIN || block > INT32_MAX)) {
            if (!FOptions.IgnoreDataErrors) RaiseInvalidFieldData(N);
            block = 0;
        }
        // Binary contents (pictures, objects) come back byte for byte; only memo texts are converted.
        if (block > 0) ReadMemoValue(N, block, -1, false, letter != dbf::ftype::Memo, Value);
        return;
    }
    default: throw Exception(fmt::format("Unknown type {}", std::string(1, letter)));
    }
}

void TDBFDBase::ReadMemoValue(int N, std::int64_t BlockNo, std::int64_t Size, bool FromRecord, bool Binary,
                              rtl::Variant& Value)
{
    std::shared_ptr<TBlob> blob = std::move(FMemoBlob);
    if (blob) {
        blob->Clear();
        blob->SetIsUnicode(false);
    } else {
        blob = std::make_shared<TBlob>();
    }
    if (FromRecord) {
        CheckField(N);
        std::size_t size = Size < 0 ? 0 : std::min<std::size_t>(std::size_t(Size), std::size_t(FieldLayout[N].Length));
        blob->AddPiece(FieldData(N), size);
    } else {
        if (!MemoFile)
            throw Exception(fmt::format("Memo file not found for the field \"{}\" ({}).\r\n{}", GetFieldName(N),
                                        MemoFileName().string(), FileName.string()));
        MemoFile->ReadMemo(*blob, BlockNo, Size, Binary);
        MemoFile->CheckLastRead(BlockNo);
    }
    Value = rtl::Variant(std::move(blob));
}

bool TDBFDBase::GetMemoFieldValue(int N, rtl::Variant& Value)
{
    if (Value.IsBlob() && Value.AsBlob() && Value.AsBlob().use_count() == 1) FMemoBlob = Value.AsBlob();
    struct TForget {
        std::shared_ptr<TBlob>& Blob;
        ~TForget() { Blob.reset(); }
    } forget{FMemoBlob};
    CheckField(N);
    const char letter = FieldLayout[N].Letter;
    const bool blockField = letter == dbf::ftype::Binary || letter == dbf::ftype::General ||
                            letter == dbf::ftype::Memo || letter == dbf::ftype::Picture || letter == dbf::ftype::Blob;
    if (!blockField || !MemoBlockInItsBytes()) {
        if (IsFieldNull(N)) {
            Value = rtl::Variant();
            return true;
        }
        GetFieldValue(N, Value);
        return false;
    }
    // IsFieldNull's answer and GetFieldValue's from one parse of the block number.
    Value = rtl::Variant();
    const std::string_view bytes = FieldBytes(N);
    const std::string_view text = TrimBlanks(bytes);
    if (text.empty()) return true;
    std::int64_t block = 0;
    const bool parsed = ParseWholeNumber(text, block);
    if (bytes.size() == 10 && (!parsed || block < 1)) return true;
    if (!parsed || block < INT32_MIN || block > INT32_MAX) {
        if (!FOptions.IgnoreDataErrors) RaiseInvalidFieldData(N);
        return false;
    }
    if (block > 0) ReadMemoValue(N, block, -1, false, letter != dbf::ftype::Memo, Value);
    return false;
}

TDateTime TDBFDBase::ParseDateTimeText(std::string_view Text) const
{
    rtl::TTimeStampTextFormat format;
    format.DateSeparator = FormatSettings.DateSeparator;
    format.ShortDateFormat = FormatSettings.ShortDateFormat;
    format.TimeSeparator = FormatSettings.TimeSeparator;
    TSQLTimeStampOffset stamp;
    if (!rtl::TryStrToSQLTimeStampOffset(TrimBlanks(Text), stamp, format)) return 0;
    try {
        return rtl::SQLTimeStampOffsetToDateTime(stamp);
    } catch (const Exception&) {
        return 0;
    }
}

bool TDBFDBase::HasValue(const TVirtualValue& Value) const
{
    return Value.ValueKind != vkNull && !Value.Value.IsEmptyOrNull();
}

void TDBFDBase::PutNumber(int N, double Value)
{
    if (!std::isfinite(Value)) RaiseInvalidFieldData(N);
    const dbf::TDBFFieldLayout& layout = FieldLayout[N];
    const int length = layout.Length;
    char text[dbf::NumberTextMax];
    const std::size_t size = dbf::NumberFieldText(Value, length, layout.Decimals, text);
    // The integer part must fit in fixed notation (a shorter text of it, "1.2E5", would store another
    // number), and some text must fit at all. A text in fixed notation that fits holds the whole integer part
    // (rounded up to the next power of ten at most, which the digit count below allows as well): only a text
    // with an exponent needs the count.
    const auto fits = [&] {
        if (int(size) > length) return false;
        if (std::find(text, text + size, 'E') == text + size) return true;
        const double magnitude = std::fabs(Value);
        return magnitude < 1 || std::floor(std::log10(magnitude)) + 1 + (Value < 0 ? 1 : 0) <= length;
    };
    if (!fits())
        throw Exception(fmt::format("Value {} does not fit in the field \"{}\" of length {}.\r\n{}",
                                    dbf::FormatGeneral(Value, 15), GetFieldName(N), length, FileName.string()));
    unsigned char* field = FieldData(N);
    const std::size_t blanks = std::size_t(length) - size;
    if (layout.NumericLeftAligned) {
        std::memcpy(field, text, size);
        std::memset(field + size, ' ', blanks);
    } else {
        std::memset(field, ' ', blanks);
        std::memcpy(field + blanks, text, size);
    }
}

void TDBFDBase::PutDate(int N, const TVirtualValue& Value)
{
    unsigned char* field = FieldData(N);
    const int length = FieldLayout[N].Length;
    std::memset(field, ' ', std::size_t(length));
    if (!HasValue(Value)) return;
    // A date is written from its value, never through the locale's date text.
    std::string text;
    const auto& v = Value.Value;
    if (v.VarType() == rtl::varDate || v.IsNumeric())
        text = DateText(v.AsDateTime());
    else {
        std::string raw = v.AsString();
        std::string digits;
        for (char c : raw)
            if (c != '-') digits += c;
        bool eightDigits = digits.size() >= 8 &&
                           std::all_of(digits.begin(), digits.begin() + 8, [](char c) { return c >= '0' && c <= '9'; });
        if (eightDigits)
            text = digits.substr(0, 8);
        else {
            TDateTime parsed = ParseDateTimeText(raw);
            if (parsed == 0) RaiseInvalidFieldData(N);
            text = DateText(parsed);
        }
    }
    std::memcpy(field, text.data(), std::min<std::size_t>(8, std::min<std::size_t>(text.size(), std::size_t(length))));
}

namespace {

// The number a numeric field is given as text: blanks around it ignored, a decimal comma read as the point.
double NumberOfText(const std::string& Value)
{
    std::string text(TrimBlanks(Value));
    for (auto& c : text)
        if (c == ',') {
            c = '.';
            break;
        }
    double number;
    if (!dbf::ParseNumber(text, number))
        throw EConvertError(fmt::format("'{}' is not a valid floating point value", text));
    return number;
}

} // namespace

void TDBFDBase::SetFieldValue(int N, const TVirtualValue& Value, bool)
{
    CheckField(N);
    const dbf::TDBFFieldLayout& layout = FieldLayout[N];
    switch (layout.Letter) {
    case dbf::ftype::Binary:
    case dbf::ftype::General:
    case dbf::ftype::Memo:
    case dbf::ftype::Picture:
    case dbf::ftype::Blob:
        if (HasValue(Value))
            PutStringValue(N, false, layout.Letter != dbf::ftype::Memo, false, Value);
        else
            PutMemoBlockNo(N, 0, 0);
        return;
    case dbf::ftype::Character: PutStringValue(N, true, false, false, Value); return;
    case dbf::ftype::Date: PutDate(N, Value); return;
    case dbf::ftype::Float:
    case dbf::ftype::Numeric: {
        // No value leaves the field blank; a number fills all of it.
        if (!HasValue(Value)) {
            std::memset(FieldData(N), ' ', std::size_t(layout.Length));
            return;
        }
        const auto& v = Value.Value;
        PutNumber(N, v.IsText() ? NumberOfText(*v.TextPtr()) : v.AsFloat());
        return;
    }
    case dbf::ftype::Logical: {
        unsigned char* field = FieldData(N);
        field[0] = ' ';
        if (HasValue(Value)) {
            bool b = Value.Value.AsBoolean();
            field[0] = layout.LogicalStyle == 2 ? (b ? 'Y' : 'N') : (b ? 'T' : 'F');
        }
        return;
    }
    default: throw Exception(fmt::format("Unknown type {}", std::string(1, layout.Letter)));
    }
}

inline void TDBFDBase::PutFieldText(int N, std::string_view Bytes, bool Whole, bool StoreLength)
{
    const std::size_t length = std::size_t(FieldLayout[N].Length);
    // A text is cut on a character boundary, never inside a multi-byte character.
    std::size_t count = Bytes.size();
    if (count > length)
        count = Whole      ? length
                : Encoding ? Encoding->CharBoundary(Bytes, length)
                           : rtl::Utf8CharBoundary(Bytes, length);
    unsigned char* field = FieldData(N);
    std::memcpy(field, Bytes.data(), count);
    std::memset(field + count, ' ', length - count);
    FStoredLength = count;
    if (StoreLength && count < length) field[length - 1] = static_cast<unsigned char>(count);
}

void TDBFDBase::PutStringValue(int N, bool IsCharField, bool IsBinary, bool StoreLength, const TVirtualValue& Value)
{
    CheckField(N);
    if (!IsCharField) {
        PutMemoValue(N, IsBinary, Value);
        return;
    }
    // A text the code page keeps byte for byte (ASCII, say) is copied from the value straight into the field.
    const std::string* text = Value.Value.TextPtr();
    if (text && (Value.ValueKind == vkVariantText || Value.ValueKind == vkAnsiText || Value.ValueKind == vkWideText) &&
        (IsBinary || !Encoding || Encoding->EncodesUnchanged(*text)))
        PutFieldText(N, *text, IsBinary, StoreLength);
    else
        PutConvertedValue(N, IsBinary, StoreLength, Value);
}

void TDBFDBase::PutConvertedValue(int N, bool IsBinary, bool StoreLength, const TVirtualValue& Value)
{
    const std::size_t length = std::size_t(FieldLayout[N].Length);
    std::string owned;
    std::string_view bytes;
    switch (Value.ValueKind) {
    case vkNull: {
        // Nothing is written, but a varying-length field still records its byte count 0.
        unsigned char* field = FieldData(N);
        std::memset(field, ' ', length);
        FStoredLength = 0;
        if (StoreLength && length > 0) field[length - 1] = 0;
        return;
    }
    case vkVariantText:
    case vkAnsiText:
    case vkWideText:
        if (Value.Value.IsText())
            bytes = *Value.Value.TextPtr();
        else if (Value.ValueKind == vkAnsiText)
            bytes = Value.AnsiValue;
        else
            bytes = owned = Value.ValueKind == vkWideText ? rtl::Utf16ToUtf8(Value.WideValue) : Value.Value.AsString();
        if (!IsBinary && Encoding && !Encoding->EncodesUnchanged(bytes)) bytes = owned = Encoding->Encode(bytes);
        PutFieldText(N, bytes, IsBinary, StoreLength);
        return;
    case vkBlob:
        if (Value.Value.IsBlob()) {
            const auto& blob = Value.Value.AsBlob();
            if (blob) bytes = owned.assign(blob->View().substr(0, length));
        } else if (const auto* array = Value.Value.BytesPtr())
            bytes = owned.assign(array->begin(), array->end());
        else
            throw Exception(fmt::format("Data type mismatch in field {}", GetFieldName(N)));
        PutFieldText(N, bytes, true, StoreLength);
        return;
    default: throw Exception(fmt::format("Data type mismatch in field {}", GetFieldName(N)));
    }
}

void TDBFDBase::PutMemoValue(int N, bool IsBinary, const TVirtualValue& Value)
{
    if (!MemoFile)
        throw Exception(fmt::format("Memo file not found for the field \"{}\".\r\n{}", GetFieldName(N),
                                    FileName.string()));
    if (!IsFieldNull(N)) {
        rtl::Variant current;
        GetFieldValue(N, current);
        if (current.IsBlob() && current.AsBlob()) {
            std::string newBytes = ValueToBytes(Value, Encoding.get());
            if (!newBytes.empty() && current.AsBlob()->View() == std::string_view(newBytes)) return;
        }
    } else if (Value.Value.IsEmptyOrNull())
        return;
    std::int64_t blockNo = 0, size = 0;
    MemoFile->WriteMemo(Value, IsBinary, blockNo, size);
    PutMemoBlockNo(N, blockNo, size);
}

void TDBFDBase::PutMemoBlockNo(int N, std::int64_t BlockNo, std::int64_t)
{
    CheckField(N);
    const std::size_t length = std::size_t(FieldLayout[N].Length);
    unsigned char* field = FieldData(N);
    std::string digits = BlockNo > 0 ? std::to_string(BlockNo) : std::string();
    // A block number wider than the field would overwrite the field before it.
    if (digits.size() > length)
        throw Exception(fmt::format("Memo block number {} does not fit in the field \"{}\".\r\n{}", BlockNo,
                                    GetFieldName(N), FileName.string()));
    std::memset(field, ' ', length);
    std::memcpy(field + (length - digits.size()), digits.data(), digits.size());
}

// ---------------------------------------------------------------------------------------------
// Whole-table rewrites: the restructurer does the work.

void TDBFDBase::AddColumn(const TTableMembers& Members) { dbf::TDBFRestructurer(*this).AddColumn(Members); }

void TDBFDBase::DropColumn(const TTableMembers& Members) { dbf::TDBFRestructurer(*this).DropColumn(Members); }

void TDBFDBase::AlterColumn(const TTableMembers& Members) { dbf::TDBFRestructurer(*this).AlterColumn(Members); }

void TDBFDBase::CreateIndex(const TTableMembers& Members) { dbf::TDBFRestructurer(*this).CreateIndex(Members); }

void TDBFDBase::DropIndex(const TTableMembers& Members) { dbf::TDBFRestructurer(*this).DropIndex(Members); }

void TDBFDBase::Pack(bool PackMemo, bool PackDbf) { dbf::TDBFRestructurer(*this).Pack(PackMemo, PackDbf); }

void TDBFDBase::Zap() { dbf::TDBFRestructurer(*this).Zap(); }

void TDBFDBase::Reindex() { dbf::TDBFRestructurer(*this).Reindex(); }
