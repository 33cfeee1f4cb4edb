// Restructuring a table: adding, dropping and altering a column. Each builds the new file as an image in
// memory (header, descriptors, every record with the field added, removed or redefined) and puts it in
// place of the table file only when it and every new companion file are complete, so a failure leaves the
// table as it was.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFFoxPro.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFMemos.h"
#include "platform/rtl/Exception.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"

namespace {

constexpr unsigned char EofByte = 0x1A;

void CheckOneColumn(const TTableMembers& Members)
{
    RTL_ASSERT_MSG("DBFDBase", Members.Columns.size() == 1,
                   fmt::format("Error: Members.Columns length {} isntead of 1", Members.Columns.size()));
}

// FoxPro tables keep a zero area behind the terminator (the backlink of Visual FoxPro).
void ApplyFoxProRule(TDBFFormat Format, std::vector<unsigned char>& B)
{
    if (Format != dfFoxPro2 && Format != dfVisualFoxPro) return;
    std::size_t n = B.size() + 256;
    if (n % 8 != 0) n = (n / 8 + 1) * 8 + 1;
    B.resize(n, 0);
}

bool IsMemoLetter(char Letter) { return Letter == 'G' || Letter == 'M' || Letter == 'P' || Letter == 'W'; }

// A dBase VII field-properties block (the bytes behind the descriptors' terminator) after field DroppedNo
// (from 0) left the table: the properties of that field go, those of the fields behind it name their field
// one lower. The block header holds the count and start (from the block's start) of the standard property
// descriptors at bytes 0-3 (15 bytes each) and of the custom ones at bytes 4-7 (14 bytes each), both with
// the field number from 1 at their bytes 2-3; the referential-integrity descriptors name no field. Every
// offset counts from the block's start, so the block moves as a whole; the descriptors kept close up and
// the slots they leave are zeroed.
void DropFieldProperties(std::vector<unsigned char>& Block, int DroppedNo)
{
    if (Block.size() < 16) return;
    const int dropped = DroppedNo + 1;
    for (const auto& [countAt, size] : {std::pair{0, 15}, std::pair{4, 14}}) {
        const std::size_t count = ReadLE16(&Block[std::size_t(countAt)]);
        const std::size_t start = ReadLE16(&Block[std::size_t(countAt) + 2]);
        const std::size_t width = std::size_t(size);
        // An array that does not lie inside the block is no array any reader finds: left as it is.
        if (count == 0 || start < 16 || start + count * width > Block.size()) continue;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            unsigned char* from = &Block[start + i * width];
            const int field = ReadLE16(from + 2);
            if (field == dropped) continue;
            if (field > dropped) WriteLE16(from + 2, std::uint16_t(field - 1));
            if (kept != i) std::memcpy(&Block[start + kept * width], from, width);
            ++kept;
        }
        std::fill(Block.begin() + std::ptrdiff_t(start + kept * width), Block.begin() + std::ptrdiff_t(start + count * width),
                  0);
        WriteLE16(&Block[std::size_t(countAt)], std::uint16_t(kept));
    }
}

// What lies behind the descriptors' terminator of a header of HeaderLength bytes whose terminator ends at
// AreaStart: the Visual FoxPro database backlink, the dBase VII field properties.
std::vector<unsigned char> ReadHeaderArea(dbf::TDBFStream& Stream, std::size_t AreaStart, std::size_t HeaderLength)
{
    std::vector<unsigned char> area;
    if (HeaderLength > AreaStart) {
        area.resize(HeaderLength - AreaStart);
        const std::size_t read = Stream.ReadAt(std::int64_t(AreaStart), area.data(), area.size());
        if (read < area.size()) throw Exception(fmt::format("error: read {}", read));
    }
    return area;
}

// B ends with the new descriptors' terminator: FoxPro tables get their zero area with the old area's bytes
// in it, other tables the old area as it was.
void PlaceHeaderArea(TDBFFormat Format, std::vector<unsigned char>& B, const std::vector<unsigned char>& Area)
{
    const std::size_t terminated = B.size();
    if (Format == dfFoxPro2 || Format == dfVisualFoxPro) {
        ApplyFoxProRule(Format, B);
        std::copy_n(Area.begin(), std::min(Area.size(), B.size() - terminated), B.begin() + std::ptrdiff_t(terminated));
    } else
        B.insert(B.end(), Area.begin(), Area.end());
}

} // namespace

// The image as bytes.
static std::span<const unsigned char> Bytes(const std::string& Image)
{
    return {reinterpret_cast<const unsigned char*>(Image.data()), Image.size()};
}

void TDBFDBase::AddColumn(const TTableMembers& Members)
{
    CheckOneColumn(Members);
    CheckNoSessionChanges("Adding a column");
    OpenForWrite();
    CheckRecordsEnd();
    // Visual FoxPro keeps its null flags behind the columns: the new field goes in before them, so that
    // the null and length bits of the other fields keep their numbers.
    const int at = NullFlagsField >= 0 && NullFlagsField < FieldCount ? NullFlagsField : FieldCount;
    const std::size_t a = std::size_t(HeaderSize) + std::size_t(FieldCount) * std::size_t(DescriptorSize);
    std::vector<unsigned char> b(a + std::size_t(DescriptorSize) + 1, 0);
    const std::size_t got = FStream->ReadAt(0, b.data(), a);
    if (got < a) throw Exception(fmt::format("error: read {}", got));
    const std::size_t slot = std::size_t(HeaderSize) + std::size_t(at) * std::size_t(DescriptorSize);
    std::memmove(&b[slot + std::size_t(DescriptorSize)], &b[slot], a - slot);
    std::fill(&b[slot], &b[slot] + DescriptorSize, 0);
    unsigned char* d = &b[slot];
    const bool layout7 = DescriptorSize == 48;
    int offset = RecordLength();
    FillFieldDescriptor(d, Members.Columns[0], offset);
    const char letter = char(d[layout7 ? 32 : 11]);
    const int length = d[layout7 ? 33 : 16];
    const bool nullable = !layout7 && (d[18] & 0x02);
    const int recordLength = RecordLength() + length;
    if (recordLength > 0xFFFF)
        throw Exception(fmt::format("Record length {} is too large. {}", recordLength, FileName.string()));
    WriteLE16(&b[10], std::uint16_t(recordLength));
    const int newCount = FieldCount + 1;
    if (Format == dfVisualFoxPro) {
        std::uint32_t running = 1;
        for (int i = 0; i < newCount; ++i) {
            unsigned char* descriptor = &b[std::size_t(HeaderSize) + std::size_t(i) * std::size_t(DescriptorSize)];
            WriteLE32(descriptor + 12, running);
            running += descriptor[16];
        }
    }

    // Tags of the definition. The statement numbers the new field as the field count before the addition.
    TIndexFieldArray tags;
    std::vector<bool> unique;
    for (const auto& constraint : Members.Constraints)
        for (const auto& column : constraint.Columns) {
            if (column.ColumnIndex < 0 || column.ColumnIndex > FieldCount)
                throw Exception(fmt::format("Constraint {} names no column of the table", constraint.Name));
            const int field = column.ColumnIndex == FieldCount ? at
                              : column.ColumnIndex >= at       ? column.ColumnIndex + 1
                                                               : column.ColumnIndex;
            MarkIndexedField(&b[std::size_t(HeaderSize) + std::size_t(field) * std::size_t(DescriptorSize)], constraint);
            if (std::any_of(tags.begin(), tags.end(), [&](const auto& t) { return t.FieldNo == field; })) continue;
            // A constraint the statement left unnamed names its tag after the field, as xBase tags are.
            std::string name = !constraint.Name.empty()          ? constraint.Name
                               : column.ColumnIndex == FieldCount ? Members.Columns[0].Name
                                                                  : GetFieldName(column.ColumnIndex);
            for (auto& c : name)
                if (c >= 'a' && c <= 'z') c = char(c - 32);
            tags.push_back({field, name});
            unique.push_back(constraint.Kind == ckPrimaryKey || constraint.Kind == ckUnique);
        }
    const bool indexDialect = Format == dfdBaseIV || Format == dfdBaseV || Format == dfdBaseVII ||
                              Format == dfFoxPro2 || Format == dfVisualFoxPro;
    // A dialect without a production index gets no tag, as when its tables are created.
    if (!IndexFile && !indexDialect) tags.clear();
    if (!tags.empty() && IndexFile && !MaintainsIndex())
        throw Exception(FWriteRefusal.empty() ? "CREAETE INDEX is not supported" : FWriteRefusal);
    for (const auto& tag : tags)
        if (IndexFile && IndexFile->FindTag(tag.TagName) >= 0)
            throw Exception(fmt::format("Index {} already exists", tag.TagName));

    // What the new field holds in every existing record.
    std::string filler(std::size_t(length), '\0');
    if (layout7) {
        if (std::strchr("CDFLMN", letter)) filler.assign(std::size_t(length), ' ');
    } else if (std::strchr("CDFLNV", letter))
        filler.assign(std::size_t(length), ' ');
    else if (IsMemoLetter(letter)) {
        if (Format == dfFoxPro2 || Format == dfVisualFoxPro)
            RTL_ASSERT_MSG("DBFDBase", length == 4, "Memo field size in VFP must be 4");
        else if (Format == dfHiPerSix) {
            RTL_ASSERT_MSG("DBFDBase", length == 10, "Memo field size in HiPerSix must be 10");
            filler[0] = 0x24;
            filler[1] = 0x20;
        } else
            filler.assign(std::size_t(length), ' ');
    }

    // What lies behind the terminator stays; a field added behind the others changes no property's field number.
    b.back() = 0x0D;
    PlaceHeaderArea(Format, b, ReadHeaderArea(*FStream, a + 1, std::size_t(HeaderLength())));
    if (b.size() > 0xFFFF) throw Exception(fmt::format("Header length {} is too large. {}", b.size(), FileName.string()));
    WriteLE16(&b[8], std::uint16_t(b.size()));
    if (!tags.empty() && !IndexFile) b[28] |= 0x01;

    // The new field's null and length bits follow every other field's; whatever other writers left in them
    // is cleared, so that the field reads as its filler.
    std::vector<int> clearBits;
    if (at < FieldCount) {
        int bit = GetNullFlagBitCount();
        if (letter == 'V' || letter == 'Q') clearBits.push_back(bit++);
        if (nullable) clearBits.push_back(bit++);
    }
    const std::size_t split = at < FieldCount ? std::size_t(FieldLayout[std::size_t(at)].Offset) : RecordBuffer.size();
    const int flagsLength = at < FieldCount ? FieldLayout[std::size_t(at)].Length : 0;

    std::string image(reinterpret_cast<const char*>(b.data()), b.size());
    image.reserve(b.size() + std::size_t(GetRecordCount()) * std::size_t(recordLength) + 1);
    for (First(); !Eof() && ReadRecord() && !Eof(); Next()) {
        const char* record = reinterpret_cast<const char*>(RecordBuffer.data());
        image.append(record, split);
        image += filler;
        const std::size_t flags = image.size();
        image.append(record + split, RecordBuffer.size() - split);
        for (int bit : clearBits)
            if (bit / 8 < flagsLength) image[flags + std::size_t(bit / 8)] &= char(~(1 << (bit % 8)));
    }
    image += char(EofByte);

    // A memo field in a table without a memo file: the header gets the dialect's memo mark and an empty
    // memo file is created, under a work name until the new table is put in place.
    const std::filesystem::path target = RealFileName();
    dbf::TFileReplacement replace(target);
    if ((IsBlobType(letter) || IsMemoLetter(letter)) && !MemoFile && !(Format == dfVisualFoxPro && letter == 'B')) {
        const auto header = Header;
        std::memcpy(Header.data(), b.data(), std::size_t(HeaderSize));
        SetHasMemo(true);
        std::memcpy(image.data(), Header.data(), std::size_t(HeaderSize));
        Header = header;
        NewMemoFile(replace.Add(MemoFileName()), true);
    }
    const std::filesystem::path tableWork = replace.Write(target, Bytes(image));
    image = {};

    // The new or changed index file is complete, with the keys of every record, before anything is renamed.
    // A table object on the work file knows the new fields the keys are built from.
    if (!tags.empty()) {
        auto t = WorkTable(tableWork);
        // A tag is unique when its constraint is a primary key or unique.
        for (std::size_t i = 0; i < tags.size(); ++i) t->SetFieldIndexed(tags[i].FieldNo, unique[i]);
        std::uint8_t kind;
        const std::filesystem::path indexWork = IndexWorkWithTags(replace, *t, tags, kind);
        t->BuildKeysInto(tableWork, indexWork, kind);
    }
    Close();
    replace.Commit();
    Open();
    OpenFile(false, false);
}

void TDBFDBase::DropColumn(const TTableMembers& Members)
{
    CheckOneColumn(Members);
    CheckNoSessionChanges("Dropping a column");
    OpenForWrite();
    CheckRecordsEnd();
    const int n = FindField(Members.Columns[0].Name);
    if (n < 0) throw Exception(fmt::format("Field {} not found", Members.Columns[0].Name));
    std::vector<unsigned char> b(std::size_t(HeaderSize), 0);
    const std::size_t got = FStream->ReadAt(0, b.data(), b.size());
    if (got < b.size()) throw Exception(fmt::format("error: read {}", got));
    std::string name = GetFieldName(n);
    for (auto& c : name)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    const int dropLength = FieldLayout[std::size_t(n)].Length;
    const int dropOffset = FieldLayout[std::size_t(n)].Offset;
    const int oldLength = RecordLength();
    WriteLE16(&b[10], std::uint16_t(oldLength - dropLength));

    // Visual FoxPro numbers the null and length bits in field order over the fields that have one, so the
    // bits of the fields behind a dropped field with bits move down by as many as it had. Without its null
    // flags field the other fields would lose their NULLs and the lengths of their varying-length values.
    const auto& dropped = FieldLayout[std::size_t(n)];
    struct TBitMove {
        int From, To; // bit numbers from 0
    };
    std::vector<TBitMove> bitMoves;
    const int flagsField = NullFlagsField;
    if (flagsField >= 0) {
        if (n == flagsField) {
            for (int i = 0; i < FieldCount; ++i)
                if (i != n && (FieldLayout[std::size_t(i)].NullBitNo || FieldLayout[std::size_t(i)].VarLengthBitNo))
                    throw Exception(fmt::format("Field {} holds the null flags of field {} and cannot be dropped. {}",
                                                GetFieldName(n), GetFieldName(i), FileName.string()));
        } else if (dropped.NullBitNo || dropped.VarLengthBitNo) {
            int next = 0;
            for (int i = 0; i < FieldCount; ++i) {
                if (i == n) continue;
                const auto& field = FieldLayout[std::size_t(i)];
                for (const std::int32_t bitNo : {field.VarLengthBitNo, field.NullBitNo})
                    if (bitNo) bitMoves.push_back({bitNo - 1, next++});
            }
        }
    }

    bool memoLeft = false;
    int running = 1;
    for (int i = 0; i < FieldCount; ++i) {
        if (i == n) continue;
        const std::size_t at = b.size();
        const std::string_view descriptor = GetDescriptor(i);
        b.insert(b.end(), descriptor.begin(), descriptor.end());
        if (Format == dfVisualFoxPro) WriteLE32(&b[at + 12], std::uint32_t(running));
        running += FieldLayout[std::size_t(i)].Length;
        const char letter = FieldLayout[std::size_t(i)].Letter;
        if (IsMemoLetter(letter) || (IsBlobType(letter) && !(Format == dfVisualFoxPro && letter == 'B'))) memoLeft = true;
    }
    b.push_back(0x0D);
    // What lies behind the terminator stays: the Visual FoxPro database backlink, the dBase VII field
    // properties (less those of the dropped field).
    auto area = ReadHeaderArea(*FStream, std::size_t(HeaderSize) + std::size_t(FieldCount) * std::size_t(DescriptorSize) + 1,
                               std::size_t(HeaderLength()));
    if (FileFormat == dfdBaseVII && DescriptorSize == 48) DropFieldProperties(area, n);
    PlaceHeaderArea(Format, b, area);
    if (!memoLeft) {
        // Every memo mark of the dialect goes, or the table would ask for a memo file that is gone.
        const auto header = Header;
        std::memcpy(Header.data(), b.data(), std::size_t(HeaderSize));
        SetHasMemo(false);
        std::memcpy(b.data(), Header.data(), std::size_t(HeaderSize));
        Header = header;
        b[0] &= 0x7F;
        if (Format == dfFoxPro2 || Format == dfVisualFoxPro) b[28] &= static_cast<unsigned char>(~0x02);
    }
    WriteLE16(&b[8], std::uint16_t(b.size()));

    std::string image(reinterpret_cast<const char*>(b.data()), b.size());
    // Where the null flags lie in the new record, and their bytes with every kept bit at its new number.
    const auto& flags = FieldLayout[std::size_t(std::max(flagsField, 0))];
    const std::size_t flagsAt = std::size_t(flags.Offset - (flags.Offset > dropOffset ? dropLength : 0));
    std::vector<unsigned char> moved(bitMoves.empty() ? 0 : std::size_t(flags.Length));
    std::uint32_t count = 0;
    for (First(); !Eof() && ReadRecord() && !Eof(); Next()) {
        const std::size_t start = image.size();
        const char* record = reinterpret_cast<const char*>(RecordBuffer.data());
        image.append(record, std::size_t(dropOffset));
        const std::size_t behind = std::size_t(dropOffset + dropLength);
        if (behind < RecordBuffer.size()) image.append(record + behind, RecordBuffer.size() - behind);
        if (!bitMoves.empty()) {
            const unsigned char* was = RecordBuffer.data() + flags.Offset;
            std::fill(moved.begin(), moved.end(), 0);
            for (const auto& m : bitMoves)
                if (m.From / 8 < flags.Length && (was[m.From / 8] >> (m.From % 8) & 1))
                    moved[std::size_t(m.To / 8)] |= static_cast<unsigned char>(1u << (m.To % 8));
            std::memcpy(&image[start + flagsAt], moved.data(), moved.size());
        }
        ++count;
    }
    image += char(EofByte);
    // The records copied, should the header have counted more than the file holds.
    WriteLE32(reinterpret_cast<unsigned char*>(&image[4]), count);

    // Every new file is written under a work name before any is put in place; the memo and index files
    // the new table no longer uses go only after it is in place.
    const std::filesystem::path target = RealFileName();
    dbf::TFileReplacement replace(target);
    if (!memoLeft && MemoFile) replace.Remove(dbf::ConfinedFile(MemoFileName()));
    // Tags whose key uses the field go; the others keep their entries, as record numbers stay.
    if (IndexFile) {
        std::vector<std::string> drop;
        for (int tag = IndexFile->GetTagCount() - 1; tag >= 0; --tag) {
            TDBFExpression* expression = IndexFile->GetTagExpression(tag);
            if (!expression) continue;
            expression->CollectReferencedFields();
            const auto& fields = expression->ReferencedFields;
            if (std::find(fields.begin(), fields.end(), name) != fields.end()) drop.push_back(IndexFile->GetTagName(tag));
        }
        const std::filesystem::path index = dbf::ConfinedFile(IndexFileName());
        if (!drop.empty() && int(drop.size()) >= IndexFile->GetTagCount()) {
            replace.Remove(index);
            image[28] = char(image[28] & ~0x01);
        } else if (!drop.empty()) {
            auto copy = CreateIndexFileOfKind(IndexKind, replace.Copy(index), false, {});
            copy->Open();
            for (const auto& tag : drop) copy->DeleteTag(tag);
            copy->Close();
        }
    }
    replace.Write(target, Bytes(image));
    image = {};
    Close();
    replace.Commit();
    // The field definitions are read again: the old ones would read and write records of the old length.
    Open();
    OpenFile(false, false);
}

void TDBFDBase::AlterColumn(const TTableMembers& Members)
{
    CheckOneColumn(Members);
    CheckNoSessionChanges("Altering a column");
    for (const auto& constraint : Members.Constraints)
        if (!constraint.Columns.empty())
            throw Exception(fmt::format("Adding index tags with a column is not supported yet. {}", FileName.string()));
    OpenForWrite();
    CheckRecordsEnd();
    const int n = FindField(Members.Columns[0].Name);
    if (n < 0) throw Exception(fmt::format("Field {} not found", Members.Columns[0].Name));
    std::string name = GetFieldName(n);
    for (auto& c : name)
        if (c >= 'a' && c <= 'z') c = char(c - 32);

    // The whole header is kept (the FoxPro area, dBase VII properties): only field N's descriptor changes.
    const std::size_t headerLength = std::size_t(HeaderLength());
    const std::size_t slot = std::size_t(HeaderSize) + std::size_t(n) * std::size_t(DescriptorSize);
    if (slot + std::size_t(DescriptorSize) > headerLength)
        throw Exception(fmt::format("error: read {}", headerLength));
    std::vector<unsigned char> b(headerLength);
    const std::size_t got = FStream->ReadAt(0, b.data(), b.size());
    if (got < b.size()) throw Exception(fmt::format("error: read {}", got));
    unsigned char* d = &b[slot];
    std::fill(d, d + DescriptorSize, 0);
    const bool layout7 = DescriptorSize == 48;
    const int oldOffset = FieldLayout[std::size_t(n)].Offset;
    const int oldLength = FieldLayout[std::size_t(n)].Length;
    int scratch = oldOffset;
    FillFieldDescriptor(d, Members.Columns[0], scratch);
    const char letter = char(d[layout7 ? 32 : 11]);
    const int length = d[layout7 ? 33 : 16];
    const int recordLength = RecordLength() - oldLength + length;
    if (recordLength > 0xFFFF)
        throw Exception(fmt::format("Record length {} is too large. {}", recordLength, FileName.string()));
    WriteLE16(&b[10], std::uint16_t(recordLength));
    if (Format == dfVisualFoxPro) {
        int running = 1;
        for (int i = 0; i < FieldCount; ++i) {
            WriteLE32(&b[std::size_t(HeaderSize) + std::size_t(i) * std::size_t(DescriptorSize) + 12], std::uint32_t(running));
            running += i == n ? length : FieldLayout[std::size_t(i)].Length;
        }
    }
    // A tag whose key uses the field would need keys of another type or length than its file holds.
    if (IndexFile && (letter != FieldLayout[std::size_t(n)].Letter || length != oldLength))
        for (int tag = 0; tag < IndexFile->GetTagCount(); ++tag) {
            TDBFExpression* expression = IndexFile->GetTagExpression(tag);
            if (!expression) continue;
            expression->CollectReferencedFields();
            const auto& fields = expression->ReferencedFields;
            if (std::find(fields.begin(), fields.end(), name) != fields.end())
                throw Exception(fmt::format("Field {} is in the key of index tag {}: drop the tag first. {}", name,
                                            IndexFile->GetTagName(tag), FileName.string()));
        }

    // The new field starts blank (or zero for binary letters) and receives each record's converted value.
    std::string filler(std::size_t(length), '\0');
    const bool memoLetter = IsMemoLetter(letter) || (IsBlobType(letter) && !(Format == dfVisualFoxPro && letter == 'B'));
    if (std::strchr(layout7 ? "CDFLMN" : "CDFLNV", letter) ||
        (memoLetter && !layout7 && Format != dfFoxPro2 && Format != dfVisualFoxPro && Format != dfHiPerSix))
        filler.assign(std::size_t(length), ' ');
    std::string image(reinterpret_cast<const char*>(b.data()), b.size());
    std::int32_t count = 0;
    for (First(); !Eof() && ReadRecord() && !Eof(); Next()) {
        const char* record = reinterpret_cast<const char*>(RecordBuffer.data());
        image.append(record, std::size_t(oldOffset));
        image += filler;
        const std::size_t behind = std::size_t(oldOffset + oldLength);
        if (behind < RecordBuffer.size()) image.append(record + behind, RecordBuffer.size() - behind);
        ++count;
    }
    image += char(EofByte);
    WriteLE32(reinterpret_cast<unsigned char*>(&image[4]), std::uint32_t(count));

    // Every new file is complete under its work name before the table file is replaced.
    const std::filesystem::path target = RealFileName();
    dbf::TFileReplacement replace(target);
    std::filesystem::path memoWork;
    bool memoCreated = false;
    if (memoLetter) {
        if (MemoFile)
            memoWork = replace.Copy(dbf::ConfinedFile(MemoFileName()));
        else {
            const auto header = Header;
            std::memcpy(Header.data(), image.data(), std::size_t(HeaderSize));
            SetHasMemo(true);
            std::memcpy(image.data(), Header.data(), std::size_t(HeaderSize));
            Header = header;
            memoWork = replace.Add(MemoFileName());
            memoCreated = true;
        }
    }
    const std::filesystem::path tableWork = replace.Write(target, Bytes(image));
    image = {};

    // The values travel through a table object on the work file: the old value of the field is stored by
    // the new field's own rules, as an insert; what cannot be read or converted becomes null.
    {
        auto t = WorkTable(tableWork);
        t->FStream = std::make_unique<dbf::TDBFFileStream>(tableWork, false, dbf::TShareMode::Exclusive);
        t->ReadHeader();
        if (memoLetter) t->MemoFile = t->NewMemoFile(memoWork, memoCreated);
        auto* oldFox = dynamic_cast<TDBFVisualFoxPro*>(this);
        auto* newFox = dynamic_cast<TDBFVisualFoxPro*>(t.get());
        First();
        t->First();
        while (!Eof() && !t->Eof() && ReadRecord() && t->ReadRecord()) {
            // The null-flags field itself is not copied as bytes: its bits are carried field by field below.
            if (n != NullFlagsField) {
                TVirtualValue value;
                try {
                    GetFieldValue(n, value.Value);
                    value.ValueKind = VariantValueKind(value.Value);
                    t->SetFieldValue(n, value, true);
                } catch (const std::exception&) {
                    TVirtualValue null;
                    try {
                        t->SetFieldValue(n, null, true);
                    } catch (const std::exception&) {
                    }
                }
            }
            // The null and length bits of the other fields, whose bit numbers may have moved.
            if (oldFox && newFox)
                for (int i = 0; i < FieldCount; ++i) {
                    if (i == n || i == NullFlagsField) continue;
                    const auto& was = FieldLayout[std::size_t(i)];
                    const auto& now = t->FieldLayout[std::size_t(i)];
                    if (now.NullBitNo) newFox->SetNullBit(i, was.NullBitNo && oldFox->IsNullBitSet(i));
                    if (now.VarLengthBitNo) newFox->SetVarLengthBit(i, was.VarLengthBitNo && oldFox->IsVarLengthBitSet(i));
                }
            t->WriteRecord();
            Next();
            t->Next();
        }
        t->MemoFile.reset();
        t->FStream.reset();
    }
    if (IndexFile) {
        // Keys of every tag are built again over the new records (the record numbers stay), empty dates in
        // the form the tags' writer gave them.
        auto t = WorkTable(tableWork);
        t->FEmptyDateDayZero = FEmptyDateDayZero;
        t->BuildKeysInto(tableWork, replace.Copy(dbf::ConfinedFile(IndexFileName())), IndexKind);
    }
    Close();
    replace.Commit();
    // The field definitions are read again: the old ones would read and write records of the old length.
    Open();
    OpenFile(false, false);
}

std::vector<bool> TDBFDBase::EmptyDateFormsFor(TDBFIndexFile& Index) const
{
    std::vector<bool> forms(std::size_t(std::max(Index.GetTagCount(), 0)), false);
    if (!IndexFile) return forms;
    for (int t = 0; t < IndexFile->GetTagCount() && std::size_t(t) < FEmptyDateDayZero.size(); ++t) {
        const int to = Index.FindTag(IndexFile->GetTagName(t));
        if (to >= 0 && std::size_t(to) < forms.size()) forms[std::size_t(to)] = FEmptyDateDayZero[std::size_t(t)];
    }
    return forms;
}

std::unique_ptr<TDBFDBase> TDBFDBase::WorkTable(const std::filesystem::path& TableWork) const
{
    dbf::TDBFOptions options = FOptions;
    options.ConnectMode = cmExclusive;
    auto t = CreateForFormat(Format, TableWork.parent_path(), TableWork.filename().string(), FileFormat);
    t->SetOptions(options);
    t->Open();
    return t;
}

std::filesystem::path TDBFDBase::IndexWorkWithTags(dbf::TFileReplacement& Replace, TDBFDBase& Builder,
                                                   const TIndexFieldArray& Tags, std::uint8_t& Kind)
{
    if (IndexFile) {
        Kind = IndexKind;
        std::filesystem::path work = Replace.Copy(dbf::ConfinedFile(IndexFileName()));
        auto copy = Builder.CreateIndexFileOfKind(Kind, work, false, {});
        copy->Open();
        for (const auto& tag : Tags) copy->AddTag(tag.FieldNo, tag.TagName, Builder.GetFieldName(tag.FieldNo));
        // The tags are numbered as the file now holds them.
        copy->Close();
        copy->Open();
        Builder.FEmptyDateDayZero = EmptyDateFormsFor(*copy);
        copy->Close();
        return work;
    }
    std::filesystem::path name = FileName;
    name.replace_extension(GetIndexExt());
    name = dbf::ResolveNoCase(name);
    Kind = IndexKindOfFile(name);
    std::filesystem::path work = Replace.Add(name);
    auto created = Builder.CreateIndexFileOfKind(Kind, work, true, Tags);
    if (!created) throw Exception("CREAETE INDEX is not supported");
    created->Close();
    return work;
}

void TDBFDBase::CreateIndex(const TTableMembers& Members)
{
    CheckNoSessionChanges("Creating an index");
    OpenForWrite();
    CheckRecordsEnd();
    const std::string field = Members.Columns.empty() ? std::string() : Members.Columns[0].Name;
    if (FindField(field) < 0) throw Exception(fmt::format("Field {} not found", field));
    // The marks go into the descriptors of the new table; the first constraint naming a field names its tag.
    std::vector<unsigned char> descriptors = Descriptors;
    TIndexFieldArray tags;
    std::vector<bool> unique;
    for (const auto& constraint : Members.Constraints)
        for (const auto& column : constraint.Columns) {
            if (column.ColumnIndex < 0 || column.ColumnIndex >= FieldCount)
                throw Exception(fmt::format("Constraint {} names no column of the table", constraint.Name));
            MarkIndexedField(&descriptors[std::size_t(column.ColumnIndex) * std::size_t(DescriptorSize)], constraint);
            if (std::any_of(tags.begin(), tags.end(), [&](const auto& t) { return t.FieldNo == column.ColumnIndex; }))
                continue;
            std::string name = constraint.Name;
            for (auto& c : name)
                if (c >= 'a' && c <= 'z') c = char(c - 32);
            tags.push_back({column.ColumnIndex, name});
            unique.push_back(constraint.Kind == ckPrimaryKey || constraint.Kind == ckUnique);
        }
    if (tags.empty()) return;
    const bool indexDialect = Format == dfdBaseIV || Format == dfdBaseV || Format == dfdBaseVII ||
                              Format == dfFoxPro2 || Format == dfVisualFoxPro;
    if (!IndexFile && !indexDialect) throw Exception("CREAETE INDEX is not supported");
    if (IndexFile && !MaintainsIndex()) throw Exception(FWriteRefusal.empty() ? "CREAETE INDEX is not supported" : FWriteRefusal);
    for (const auto& tag : tags)
        if (IndexFile && IndexFile->FindTag(tag.TagName) >= 0)
            throw Exception(fmt::format("Index {} already exists", tag.TagName));

    // The new table: the same records, the index flag and the fields' marks in its header.
    const std::filesystem::path target = RealFileName();
    dbf::TFileReplacement replace(target);
    std::vector<unsigned char> table(std::size_t(FStream->Size()));
    const std::size_t got = FStream->ReadAt(0, table.data(), table.size());
    if (got < table.size() || table.size() < std::size_t(HeaderSize) + descriptors.size())
        throw Exception(fmt::format("error: read {}", got));
    table[28] |= 0x01;
    std::copy(descriptors.begin(), descriptors.end(), table.begin() + HeaderSize);
    const std::filesystem::path tableWork = replace.Write(target, table);
    table = {};

    // A tag is unique when its constraint is a primary key or unique, whatever tags the field has.
    // The keys are built by this table object over the work files; what that changes in it (the unique
    // marks, the empty-date forms numbered by the new file's tags) is put back whatever happens.
    const auto layout = FieldLayout;
    const auto emptyDates = FEmptyDateDayZero;
    struct TRestore {
        TDBFDBase& Table;
        const std::vector<dbf::TDBFFieldLayout>& Layout;
        const std::vector<bool>& EmptyDates;
        ~TRestore()
        {
            Table.FieldLayout = Layout;
            Table.FEmptyDateDayZero = EmptyDates;
        }
    } restore{*this, layout, emptyDates};
    for (std::size_t i = 0; i < tags.size(); ++i) FieldLayout[std::size_t(tags[i].FieldNo)].Indexed = unique[i];
    std::uint8_t kind;
    const std::filesystem::path indexWork = IndexWorkWithTags(replace, *this, tags, kind);
    BuildKeysInto(tableWork, indexWork, kind);
    Close();
    replace.Commit();
    Open();
    OpenFile(false, false);
}

void TDBFDBase::DropIndex(const TTableMembers& Members)
{
    CheckNoSessionChanges("Dropping an index");
    OpenForWrite();
    CheckRecordsEnd();
    if (!IndexFile) return;
    for (const auto& constraint : Members.Constraints)
        if (IndexFile->FindTag(constraint.Name) < 0) throw Exception(fmt::format("Index {} not found", constraint.Name));
    const std::filesystem::path target = RealFileName();
    const std::filesystem::path index = dbf::ConfinedFile(IndexFileName());
    dbf::TFileReplacement replace(target);
    auto copy = CreateIndexFileOfKind(IndexKind, replace.Copy(index), false, {});
    copy->Open();
    for (const auto& constraint : Members.Constraints) copy->DeleteTag(constraint.Name);
    // The tags are counted as the file now holds them.
    copy->Close();
    copy->Open();
    const bool empty = copy->GetTagCount() <= 0;
    copy->Close();
    copy.reset();
    if (empty) {
        // No tag left: the index file goes and the table no longer flags one.
        replace.Discard(index);
        replace.Remove(index);
        std::vector<unsigned char> table(std::size_t(FStream->Size()));
        const std::size_t got = FStream->ReadAt(0, table.data(), table.size());
        if (got < table.size() || table.size() < std::size_t(HeaderSize)) throw Exception(fmt::format("error: read {}", got));
        table[28] &= static_cast<unsigned char>(~0x01);
        replace.Write(target, table);
    }
    Close();
    replace.Commit();
    Open();
    OpenFile(false, false);
}
