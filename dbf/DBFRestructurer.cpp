// Whole-table rewrites. Adding, dropping and altering a column each build the new file as an image in memory
// (header, descriptors, every record with the field added, removed or redefined) and put it in place of the
// table file only when it and every new companion file are complete, so a failure leaves the table as it was.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFFoxPro.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFMemos.h"
#include "dbf/DBFRestructurer.h"
#include "dbf/DBFTableLayout.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"
#include "sqlvirtual/SQLiteMetaDataVirtual.h"

namespace {

void CheckOneColumn(const TTableMembers& Members)
{
    RTL_ASSERT_MSG("DBFDBase", Members.Columns.size() == 1,
                   fmt::format("Error: Members.Columns length {} isntead of 1", Members.Columns.size()));
}

// FoxPro tables keep a zero area behind the terminator (the backlink of Visual FoxPro).
void ApplyFoxProRule(const dbf::TDBFDialectTraits& Dialect, std::vector<unsigned char>& B)
{
    if (!Dialect.HeaderArea) return;
    std::size_t n = B.size() + 256;
    if (n % 8 != 0) n = (n / 8 + 1) * 8 + 1;
    B.resize(n, 0);
}

bool IsMemoLetter(char Letter)
{
    return Letter == dbf::ftype::General || Letter == dbf::ftype::Memo || Letter == dbf::ftype::Picture ||
           Letter == dbf::ftype::Blob;
}

// A dBase VII field-properties block (the bytes behind the descriptors' terminator) after field DroppedNo
// (from 0) left the table: the properties of that field go, those of the fields behind it name their field
// one lower. The block header holds the count and start of the standard and of the custom property
// descriptors, both kinds naming their field (dbf::properties); the referential-integrity descriptors name
// no field. The descriptors kept close up and the slots they leave are zeroed.
void DropFieldProperties(std::vector<unsigned char>& Block, int DroppedNo)
{
    namespace props = dbf::properties;
    if (Block.size() < std::size_t(props::HeaderSize)) return;
    const int dropped = DroppedNo + 1;
    for (const auto& [countAt, size] :
         {std::pair{props::StandardCount, props::StandardSize}, std::pair{props::CustomCount, props::CustomSize}}) {
        const std::size_t count = ReadLE16(&Block[std::size_t(countAt)]);
        const std::size_t start = ReadLE16(&Block[std::size_t(countAt) + 2]);
        const std::size_t width = std::size_t(size);
        // An array that does not lie inside the block is no array any reader finds: left as it is.
        if (count == 0 || start < std::size_t(props::HeaderSize) || start + count * width > Block.size()) continue;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            unsigned char* from = &Block[start + i * width];
            const int field = ReadLE16(from + props::FieldNo);
            if (field == dropped) continue;
            if (field > dropped) WriteLE16(from + props::FieldNo, std::uint16_t(field - 1));
            if (kept != i) std::memcpy(&Block[start + kept * width], from, width);
            ++kept;
        }
        std::fill(Block.begin() + std::ptrdiff_t(start + kept * width),
                  Block.begin() + std::ptrdiff_t(start + count * width), 0);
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
void PlaceHeaderArea(const dbf::TDBFDialectTraits& Dialect, std::vector<unsigned char>& B,
                     const std::vector<unsigned char>& Area)
{
    const std::size_t terminated = B.size();
    if (Dialect.HeaderArea) {
        ApplyFoxProRule(Dialect, B);
        std::copy_n(Area.begin(), std::min(Area.size(), B.size() - terminated), B.begin() + std::ptrdiff_t(terminated));
    } else
        B.insert(B.end(), Area.begin(), Area.end());
}

// One change to the bytes of every record: the OldLength bytes at Offset become NewLength bytes, Filler's
// (null: the old ones, cut short or followed by zero bytes).
struct TRecordCut {
    std::size_t Offset;
    std::size_t OldLength;
    std::size_t NewLength;
    const std::string* Filler = nullptr;
};

// Appends a record with the cuts (in the order of their offsets, none overlapping) made to it.
void AppendCutRecord(std::string& Image, const std::vector<unsigned char>& Record, const std::vector<TRecordCut>& Cuts)
{
    const char* record = reinterpret_cast<const char*>(Record.data());
    std::size_t from = 0;
    for (const auto& cut : Cuts) {
        Image.append(record + from, cut.Offset - from);
        if (cut.Filler)
            Image += *cut.Filler;
        else {
            const std::size_t kept = std::min(cut.OldLength, cut.NewLength);
            Image.append(record + cut.Offset, kept);
            Image.append(cut.NewLength - kept, '\0');
        }
        from = cut.Offset + cut.OldLength;
    }
    Image.append(record + from, Record.size() - from);
}

// The keys of one record, one per tag.
using TRecordKeys = std::vector<std::vector<unsigned char>>;

} // namespace

namespace dbf {

// The image as bytes.
static std::span<const unsigned char> Bytes(const std::string& Image)
{
    return {reinterpret_cast<const unsigned char*>(Image.data()), Image.size()};
}


void TDBFRestructurer::AddColumn(const TTableMembers& Members)
{
    CheckOneColumn(Members);
    TDBFDBase::TRewriteScope rewrite(FTable, "Adding a column");
    FTable.CheckRecordsEnd();
    // Visual FoxPro keeps its null flags behind the columns: the new field goes in before them, so that
    // the null and length bits of the other fields keep their numbers.
    const int at = FTable.NullFlagsField >= 0 && FTable.NullFlagsField < FTable.FieldCount ? FTable.NullFlagsField
                                                                                           : FTable.FieldCount;
    const std::size_t a = std::size_t(FTable.HeaderSize) +
                          std::size_t(FTable.FieldCount) * std::size_t(FTable.DescriptorSize);
    std::vector<unsigned char> b(a + std::size_t(FTable.DescriptorSize) + 1, 0);
    const std::size_t got = FTable.FStream->ReadAt(0, b.data(), a);
    if (got < a) throw Exception(fmt::format("error: read {}", got));
    const std::size_t slot = std::size_t(FTable.HeaderSize) + std::size_t(at) * std::size_t(FTable.DescriptorSize);
    std::memmove(&b[slot + std::size_t(FTable.DescriptorSize)], &b[slot], a - slot);
    std::fill(&b[slot], &b[slot] + FTable.DescriptorSize, 0);
    unsigned char* d = &b[slot];
    const bool layout7 = FTable.DescriptorSize == dbf::descriptorVII::Size;
    int offset = FTable.RecordLength();
    FTable.FillFieldDescriptor(d, Members.Columns[0], offset);
    const char letter = char(d[dbf::DescriptorType(FTable.DescriptorSize)]);
    const int length = d[dbf::DescriptorLength(FTable.DescriptorSize)];
    const bool nullable = !layout7 && (d[dbf::descriptor::Flags] & dbf::FieldNullable);
    // An autoincrement column (dBase VII's letter "+", Visual FoxPro's flagged integer) numbers the records
    // it is added to, in file order, deleted ones too, from its first value on; its counter goes on from
    // behind the last. A zero filler would give every record the same value, which a unique tag cannot hold
    // and which the counter hands out again.
    const std::int64_t records = FTable.GetRecordCount();
    const bool numbered = letter == dbf::ftype::AutoIncrement ||
                          (FTable.Format == dfVisualFoxPro && (d[dbf::descriptor::Flags] & dbf::FieldAutoIncrement));
    std::uint32_t firstNumber = 0, numberStep = 1;
    if (numbered) {
        if (layout7) {
            // The counter is the value the next record gets: from 1, also where the statement asked for no
            // autoincrement by name (INT PRIMARY KEY), which left it 0.
            firstNumber = std::max<std::uint32_t>(ReadLE32(d + dbf::descriptorVII::AutoIncNext), 1);
            WriteLE32(d + dbf::descriptorVII::AutoIncNext, firstNumber + std::uint32_t(records));
        } else {
            firstNumber = ReadLE32(d + dbf::descriptor::AutoIncNext);
            numberStep = d[dbf::descriptor::AutoIncStep];
            WriteLE32(d + dbf::descriptor::AutoIncNext, firstNumber + std::uint32_t(records) * numberStep);
        }
    }
    // Visual FoxPro: null flags too narrow for the new field's bits are widened, or added behind the fields
    // when the table has none, in this same rewrite: a second one would leave, for a process killed between
    // them, a table whose new field cannot hold its NULLs. New bytes are zero: every new bit is clear.
    const int flagsLength = at < FTable.FieldCount ? FTable.FieldLayout[std::size_t(at)].Length : 0;
    int flagsGrowth = 0;
    bool flagsAdded = false;
    if (FTable.Format == dfVisualFoxPro && letter != dbf::ftype::NullFlags) {
        const int bits = TDBFVisualFoxPro::NullFlagBitsOf(letter, d[dbf::descriptor::Flags]);
        const int need = FTable.GetNullFlagsSize(FTable.GetNullFlagBitCount() + bits);
        const int have = FTable.NullFlagsField >= 0 ? flagsLength : 0;
        if (need > have) {
            flagsGrowth = need - have;
            if (FTable.NullFlagsField >= 0)
                b[slot + std::size_t(FTable.DescriptorSize) + dbf::descriptor::Length] = static_cast<unsigned char>(
                    need);
            else {
                flagsAdded = true;
                b.insert(b.end() - 1, std::size_t(FTable.DescriptorSize), 0);
                TColumnInfo flags;
                flags.Name = "_NullFlags";
                flags.DataType = "NULLFLAGS";
                flags.Length = need;
                int flagsOffset = offset;
                FTable.FillFieldDescriptor(&b[b.size() - 1 - std::size_t(FTable.DescriptorSize)], flags, flagsOffset);
            }
        }
    }
    const int recordLength = FTable.RecordLength() + length + flagsGrowth;
    if (recordLength > 0xFFFF)
        throw Exception(fmt::format("Record length {} is too large. {}", recordLength, FTable.FileName.string()));
    WriteLE16(&b[dbf::header::RecordLength], std::uint16_t(recordLength));
    const int newCount = FTable.FieldCount + 1 + (flagsAdded ? 1 : 0);
    if (FTable.Format == dfVisualFoxPro) {
        std::uint32_t running = 1;
        for (int i = 0; i < newCount; ++i) {
            unsigned char* descriptor =
                &b[std::size_t(FTable.HeaderSize) + std::size_t(i) * std::size_t(FTable.DescriptorSize)];
            WriteLE32(descriptor + dbf::descriptor::Offset, running);
            running += descriptor[dbf::descriptor::Length];
        }
    }

    // Tags of the definition. The statement numbers the new field as the field count before the addition; a
    // constraint the statement left unnamed names its tag after the field, as xBase tags are.
    auto [tags, unique] = DefinitionTags(
        Members, &b[std::size_t(FTable.HeaderSize)],
        [&](int column) {
            return column < 0 || column > FTable.FieldCount ? -1
                   : column == FTable.FieldCount            ? at
                   : column >= at                           ? column + 1
                                                            : column;
        },
        [&](int field) {
            return field == at ? Members.Columns[0].Name : FTable.GetFieldName(field > at ? field - 1 : field);
        });
    // A dialect without a production index gets no tag, as when its tables are created.
    if (!FTable.IndexFile && !HasIndexDialect()) tags.clear();
    CheckNewTags(tags);
    // Every existing record gets the new field's filler: more than one record would repeat its key in the
    // unique tag, which would keep only one of them and refuse every later record with that value.
    if (!numbered && records > 1)
        for (std::size_t i = 0; i < tags.size(); ++i)
            if (unique[i] && tags[i].FieldNo == at)
                throw Exception(fmt::format("Column \"{}\" cannot be UNIQUE or PRIMARY KEY: the table's {} records "
                                            "would all get the same key",
                                            Members.Columns[0].Name, records));

    // What the new field holds in every existing record.
    std::string filler(std::size_t(length), '\0');
    if (layout7) {
        if (std::strchr("CDFLMN", letter)) filler.assign(std::size_t(length), ' ');
    } else if (std::strchr("CDFLNV", letter))
        filler.assign(std::size_t(length), ' ');
    else if (IsMemoLetter(letter)) {
        if (FTable.Format == dfFoxPro2 || FTable.Format == dfVisualFoxPro)
            RTL_ASSERT_MSG("DBFDBase", length == 4, "Memo field size in VFP must be 4");
        else if (FTable.Format == dfHiPerSix) {
            RTL_ASSERT_MSG("DBFDBase", length == 10, "Memo field size in HiPerSix must be 10");
            filler[0] = 0x24;
            filler[1] = 0x20;
        } else
            filler.assign(std::size_t(length), ' ');
    }

    // What lies behind the terminator stays; a field added behind the others changes no property's field number.
    b.back() = dbf::DescriptorsEnd;
    PlaceHeaderArea(FTable.Traits(), b, ReadHeaderArea(*FTable.FStream, a + 1, std::size_t(FTable.HeaderLength())));
    if (b.size() > 0xFFFF)
        throw Exception(fmt::format("Header length {} is too large. {}", b.size(), FTable.FileName.string()));
    WriteLE16(&b[dbf::header::HeaderLength], std::uint16_t(b.size()));
    if (!tags.empty() && !FTable.IndexFile) b[dbf::header::TableFlags] |= dbf::TableHasIndex;

    // The new field's null and length bits follow every other field's; whatever other writers left in them
    // is cleared, so that the field reads as its filler.
    std::vector<int> clearBits;
    if (at < FTable.FieldCount) {
        int bit = FTable.GetNullFlagBitCount();
        if (letter == dbf::ftype::VarChar || letter == dbf::ftype::VarBinary) clearBits.push_back(bit++);
        if (nullable) clearBits.push_back(bit++);
    }
    const std::size_t split = at < FTable.FieldCount ? std::size_t(FTable.FieldLayout[std::size_t(at)].Offset)
                                                     : FTable.RecordBuffer.size();
    // Where the bytes the null flags gain go: behind the flags' own, or at the end for new flags.
    const std::size_t flagsEnd = flagsAdded ? FTable.RecordBuffer.size() : split + std::size_t(flagsLength);
    const std::string flagsFiller(std::size_t(flagsGrowth), '\0');

    std::string image(reinterpret_cast<const char*>(b.data()), b.size());
    image.reserve(b.size() + std::size_t(records) * std::size_t(recordLength) + 1);
    std::uint32_t number = firstNumber;
    for (FTable.First(); !FTable.Eof() && FTable.ReadRecord() && !FTable.Eof(); FTable.Next()) {
        const char* record = reinterpret_cast<const char*>(FTable.RecordBuffer.data());
        image.append(record, split);
        if (numbered) {
            // dBase VII: big-endian with the top bit set; Visual FoxPro: little-endian.
            unsigned char bytes[4];
            if (layout7)
                for (int i = 0; i < 4; ++i) bytes[i] = std::uint8_t((number | 0x80000000u) >> (24 - 8 * i));
            else
                WriteLE32(bytes, number);
            std::memcpy(filler.data(), bytes, std::min(filler.size(), sizeof bytes));
            number += numberStep;
        }
        image += filler;
        const std::size_t flags = image.size();
        image.append(record + split, flagsEnd - split);
        image += flagsFiller;
        image.append(record + flagsEnd, FTable.RecordBuffer.size() - flagsEnd);
        for (int bit : clearBits)
            if (bit / 8 < flagsLength) image[flags + std::size_t(bit / 8)] &= char(~(1 << (bit % 8)));
    }
    image += char(dbf::EofByte);

    // A memo field in a table without a memo file: the header gets the dialect's memo mark and an empty
    // memo file is created, under a work name until the new table is put in place.
    const std::filesystem::path target = FTable.RealFileName();
    dbf::TFileReplacement replace(target);
    if ((FTable.IsBlobType(letter) || IsMemoLetter(letter)) && !FTable.MemoFile &&
        !(FTable.Format == dfVisualFoxPro && letter == dbf::ftype::Binary)) {
        const auto header = FTable.Header;
        std::memcpy(FTable.Header.data(), b.data(), std::size_t(FTable.HeaderSize));
        FTable.SetHasMemo(true);
        std::memcpy(image.data(), FTable.Header.data(), std::size_t(FTable.HeaderSize));
        FTable.Header = header;
        FTable.NewMemoFile(replace.Add(FTable.MemoFileName()), true);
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
        TDBFRestructurer(*t).BuildKeysInto(tableWork, indexWork, kind);
    }
    PutInPlace(replace);
}

void TDBFRestructurer::DropColumn(const TTableMembers& Members)
{
    CheckOneColumn(Members);
    TDBFDBase::TRewriteScope rewrite(FTable, "Dropping a column");
    FTable.CheckRecordsEnd();
    const int n = FTable.FindField(Members.Columns[0].Name);
    if (n < 0) throw Exception(fmt::format("Field {} not found", Members.Columns[0].Name));
    std::vector<unsigned char> b(std::size_t(FTable.HeaderSize), 0);
    const std::size_t got = FTable.FStream->ReadAt(0, b.data(), b.size());
    if (got < b.size()) throw Exception(fmt::format("error: read {}", got));
    const std::string name = rtl::UpperCase(FTable.GetFieldName(n));
    const int dropLength = FTable.FieldLayout[std::size_t(n)].Length;
    const int dropOffset = FTable.FieldLayout[std::size_t(n)].Offset;
    const int oldLength = FTable.RecordLength();

    // Visual FoxPro numbers the null and length bits in field order over the fields that have one, so the
    // bits of the fields behind a dropped field with bits move down by as many as it had. Without its null
    // flags field the other fields would lose their NULLs and the lengths of their varying-length values.
    const auto& dropped = FTable.FieldLayout[std::size_t(n)];
    struct TBitMove {
        int From, To; // bit numbers from 0
    };
    std::vector<TBitMove> bitMoves;
    const int flagsField = FTable.NullFlagsField;
    if (flagsField >= 0) {
        if (n == flagsField) {
            for (int i = 0; i < FTable.FieldCount; ++i)
                if (i != n &&
                    (FTable.FieldLayout[std::size_t(i)].NullBitNo || FTable.FieldLayout[std::size_t(i)].VarLengthBitNo))
                    throw Exception(fmt::format("Field {} holds the null flags of field {} and cannot be dropped. {}",
                                                FTable.GetFieldName(n), FTable.GetFieldName(i),
                                                FTable.FileName.string()));
        } else if (dropped.NullBitNo || dropped.VarLengthBitNo) {
            int next = 0;
            for (int i = 0; i < FTable.FieldCount; ++i) {
                if (i == n) continue;
                const auto& field = FTable.FieldLayout[std::size_t(i)];
                for (const std::int32_t bitNo : {field.VarLengthBitNo, field.NullBitNo})
                    if (bitNo) bitMoves.push_back({bitNo - 1, next++});
            }
        }
    }
    // The null flags keep as many bytes as the bits left need, and go with the last bit, in this same rewrite
    // (a second one would leave a third state for a process killed between them).
    const auto& flags = FTable.FieldLayout[std::size_t(std::max(flagsField, 0))];
    int flagsLength = flags.Length;
    if (flagsField >= 0 && n != flagsField) {
        const int bits = FTable.GetNullFlagBitCount();
        const int need = FTable.GetNullFlagsSize(bits - TDBFVisualFoxPro::NullFlagBitsOf(dropped.Letter,
                                                                                         FTable.GetFieldFlags(n)));
        if (need != FTable.GetNullFlagsSize(bits)) flagsLength = need;
    }
    const bool dropFlags = flagsField >= 0 && n != flagsField && flagsLength == 0;
    WriteLE16(&b[dbf::header::RecordLength],
              std::uint16_t(oldLength - dropLength - (flagsField >= 0 ? flags.Length - flagsLength : 0)));

    bool memoLeft = false;
    int running = 1;
    for (int i = 0; i < FTable.FieldCount; ++i) {
        if (i == n || (dropFlags && i == flagsField)) continue;
        const std::size_t at = b.size();
        const std::string_view descriptor = FTable.GetDescriptor(i);
        b.insert(b.end(), descriptor.begin(), descriptor.end());
        int length = FTable.FieldLayout[std::size_t(i)].Length;
        if (i == flagsField && n != flagsField) {
            length = flagsLength;
            b[at + dbf::descriptor::Length] = static_cast<unsigned char>(length);
        }
        if (FTable.Format == dfVisualFoxPro) WriteLE32(&b[at + dbf::descriptor::Offset], std::uint32_t(running));
        running += length;
        const char letter = FTable.FieldLayout[std::size_t(i)].Letter;
        if (IsMemoLetter(letter) ||
            (FTable.IsBlobType(letter) && !(FTable.Format == dfVisualFoxPro && letter == dbf::ftype::Binary)))
            memoLeft = true;
    }
    b.push_back(dbf::DescriptorsEnd);
    // What lies behind the terminator stays: the Visual FoxPro database backlink, the dBase VII field
    // properties (less those of the dropped field).
    auto area = ReadHeaderArea(*FTable.FStream,
                               std::size_t(FTable.HeaderSize) +
                                   std::size_t(FTable.FieldCount) * std::size_t(FTable.DescriptorSize) + 1,
                               std::size_t(FTable.HeaderLength()));
    if (FTable.FileFormat == dfdBaseVII && FTable.DescriptorSize == dbf::descriptorVII::Size)
        DropFieldProperties(area, n);

    PlaceHeaderArea(FTable.Traits(), b, area);
    if (!memoLeft) {
        // Every memo mark of the dialect goes, or the table would ask for a memo file that is gone.
        const auto header = FTable.Header;
        std::memcpy(FTable.Header.data(), b.data(), std::size_t(FTable.HeaderSize));
        FTable.SetHasMemo(false);
        std::memcpy(b.data(), FTable.Header.data(), std::size_t(FTable.HeaderSize));
        FTable.Header = header;
        b[dbf::header::Version] &= static_cast<unsigned char>(~dbf::VersionMemo);
        if (FTable.Traits().MemoInTableFlags)
            b[dbf::header::TableFlags] &= static_cast<unsigned char>(~dbf::TableHasMemo);
    }
    WriteLE16(&b[dbf::header::HeaderLength], std::uint16_t(b.size()));

    std::string image(reinterpret_cast<const char*>(b.data()), b.size());
    // Where the null flags lie in the new record, and their bytes with every kept bit at its new number.
    const std::size_t flagsAt = std::size_t(flags.Offset - (flags.Offset > dropOffset ? dropLength : 0));
    std::vector<unsigned char> moved(bitMoves.empty() || dropFlags ? 0 : std::size_t(flagsLength));
    std::vector<TRecordCut> cuts{{std::size_t(dropOffset), std::size_t(dropLength), 0}};
    if (flagsField >= 0 && n != flagsField && flagsLength != flags.Length)
        cuts.push_back({std::size_t(flags.Offset), std::size_t(flags.Length), std::size_t(flagsLength)});
    std::sort(cuts.begin(), cuts.end(), [](const auto& x, const auto& y) { return x.Offset < y.Offset; });
    std::uint32_t count = 0;
    for (FTable.First(); !FTable.Eof() && FTable.ReadRecord() && !FTable.Eof(); FTable.Next()) {
        const std::size_t start = image.size();
        AppendCutRecord(image, FTable.RecordBuffer, cuts);
        if (!moved.empty()) {
            const unsigned char* was = FTable.RecordBuffer.data() + flags.Offset;
            std::fill(moved.begin(), moved.end(), 0);
            for (const auto& m : bitMoves)
                if (m.From / 8 < flags.Length && (was[m.From / 8] >> (m.From % 8) & 1))
                    moved[std::size_t(m.To / 8)] |= static_cast<unsigned char>(1u << (m.To % 8));
            std::memcpy(&image[start + flagsAt], moved.data(), moved.size());
        }
        ++count;
    }
    image += char(dbf::EofByte);
    // The records copied, should the header have counted more than the file holds.
    WriteLE32(reinterpret_cast<unsigned char*>(&image[dbf::header::RecordCount]), count);

    // Every new file is written under a work name before any is put in place; the memo and index files
    // the new table no longer uses go only after it is in place.
    const std::filesystem::path target = FTable.RealFileName();
    dbf::TFileReplacement replace(target);
    if (!memoLeft && FTable.MemoFile) replace.Remove(dbf::ConfinedFile(FTable.MemoFileName()));
    // Tags whose key uses the field go; the others keep their entries, as record numbers stay.
    if (FTable.IndexFile) {
        std::vector<std::string> drop;
        for (int tag = FTable.IndexFile->GetTagCount() - 1; tag >= 0; --tag) {
            TDBFExpression* expression = FTable.IndexFile->GetTagExpression(tag);
            if (!expression) continue;
            expression->CollectReferencedFields();
            const auto& fields = expression->ReferencedFields;
            if (std::find(fields.begin(), fields.end(), name) != fields.end())
                drop.push_back(FTable.IndexFile->GetTagName(tag));
        }
        const std::filesystem::path index = dbf::ConfinedFile(FTable.IndexFileName());
        if (!drop.empty() && int(drop.size()) >= FTable.IndexFile->GetTagCount()) {
            replace.Remove(index);
            image[dbf::header::TableFlags] = char(image[dbf::header::TableFlags] & ~dbf::TableHasIndex);
        } else if (!drop.empty()) {
            auto copy = FTable.CreateIndexFileOfKind(FTable.IndexKind, replace.Copy(index), false, {});
            copy->Open();
            for (const auto& tag : drop) copy->DeleteTag(tag);
            copy->Close();
        }
    }
    replace.Write(target, Bytes(image));
    image = {};
    PutInPlace(replace);
}

void TDBFRestructurer::AlterColumn(const TTableMembers& Members)
{
    CheckOneColumn(Members);
    TDBFDBase::TRewriteScope rewrite(FTable, "Altering a column");
    FTable.CheckRecordsEnd();
    const int n = FTable.FindField(Members.Columns[0].Name);
    if (n < 0) throw Exception(fmt::format("Field {} not found", Members.Columns[0].Name));

    // The whole header is kept (the FoxPro area, dBase VII properties): only field N's descriptor changes.
    const std::size_t headerLength = std::size_t(FTable.HeaderLength());
    const std::size_t slot = std::size_t(FTable.HeaderSize) + std::size_t(n) * std::size_t(FTable.DescriptorSize);
    if (slot + std::size_t(FTable.DescriptorSize) > headerLength)
        throw Exception(fmt::format("error: read {}", headerLength));
    std::vector<unsigned char> b(headerLength);
    const std::size_t got = FTable.FStream->ReadAt(0, b.data(), b.size());
    if (got < b.size()) throw Exception(fmt::format("error: read {}", got));
    unsigned char* d = &b[slot];
    const bool layout7 = FTable.DescriptorSize == dbf::descriptorVII::Size;
    // The field's production-index mark stays with its tags, unless the definition marks it anew.
    const std::size_t markAt = dbf::DescriptorIndexed(FTable.DescriptorSize);
    const unsigned char mark = FTable.Traits().Index == dbf::TProductionIndex::MDX ? d[markAt] : 0;
    std::fill(d, d + FTable.DescriptorSize, 0);
    const int oldOffset = FTable.FieldLayout[std::size_t(n)].Offset;
    const int oldLength = FTable.FieldLayout[std::size_t(n)].Length;
    int scratch = oldOffset;
    FTable.FillFieldDescriptor(d, Members.Columns[0], scratch);
    d[markAt] = mark;
    const char letter = char(d[dbf::DescriptorType(FTable.DescriptorSize)]);
    const int length = d[dbf::DescriptorLength(FTable.DescriptorSize)];
    // The tags of the definition lie on fields of the table (this one's number is its own); a dialect without
    // a production index gets none, as when a column is added.
    auto [tags, unique] = DefinitionTags(
        Members, &b[std::size_t(FTable.HeaderSize)],
        [&](int column) { return column < 0 || column >= FTable.FieldCount ? -1 : column; },
        [&](int field) { return FTable.GetFieldName(field); });
    if (!FTable.IndexFile && !HasIndexDialect()) tags.clear();
    CheckNewTags(tags);
    if (!tags.empty() && !FTable.IndexFile) b[dbf::header::TableFlags] |= dbf::TableHasIndex;
    // The keys of the tags that read the field take its new form when its type, length or nullability change.
    const auto nullable = [](auto descriptor) {
        return (descriptor[dbf::descriptor::Flags] & dbf::FieldNullable) != 0;
    };
    const bool reform = FTable.IndexFile &&
                        (letter != FTable.FieldLayout[std::size_t(n)].Letter || length != oldLength ||
                         (!layout7 && nullable(d) != nullable(FTable.GetDescriptor(n))));
    // Visual FoxPro: the null flags take as many bytes as the fields' bits then need, or come behind the
    // fields when the table has none, in this same rewrite (a second one would leave a third state for a
    // process killed between them); the bits themselves are carried field by field below.
    const int flagsField = FTable.NullFlagsField;
    const int oldFlagsLength = flagsField >= 0 ? FTable.FieldLayout[std::size_t(flagsField)].Length : 0;
    int flagsLength = oldFlagsLength;
    bool flagsAdded = false;
    if (FTable.Format == dfVisualFoxPro && n != flagsField && letter != dbf::ftype::NullFlags) {
        const int need = FTable.GetNullFlagsSize(
            FTable.GetNullFlagBitCount() -
            TDBFVisualFoxPro::NullFlagBitsOf(FTable.FieldLayout[std::size_t(n)].Letter, FTable.GetFieldFlags(n)) +
            TDBFVisualFoxPro::NullFlagBitsOf(letter, d[dbf::descriptor::Flags]));
        if (need >= 1 && need != flagsLength) {
            flagsLength = need;
            if (flagsField >= 0)
                b[std::size_t(FTable.HeaderSize) + std::size_t(flagsField) * std::size_t(FTable.DescriptorSize) +
                  dbf::descriptor::Length] = static_cast<unsigned char>(need);
            else {
                flagsAdded = true;
                const std::size_t end = std::size_t(FTable.HeaderSize) +
                                        std::size_t(FTable.FieldCount) * std::size_t(FTable.DescriptorSize);
                b.insert(b.begin() + std::ptrdiff_t(end), std::size_t(FTable.DescriptorSize), 0);
                TColumnInfo flags;
                flags.Name = "_NullFlags";
                flags.DataType = "NULLFLAGS";
                flags.Length = need;
                int flagsOffset = FTable.RecordLength();
                FTable.FillFieldDescriptor(&b[end], flags, flagsOffset);
                WriteLE16(&b[dbf::header::HeaderLength], std::uint16_t(b.size()));
            }
        }
    }
    const int recordLength = FTable.RecordLength() - oldLength + length + flagsLength - oldFlagsLength;
    if (recordLength > 0xFFFF)
        throw Exception(fmt::format("Record length {} is too large. {}", recordLength, FTable.FileName.string()));
    WriteLE16(&b[dbf::header::RecordLength], std::uint16_t(recordLength));
    if (FTable.Format == dfVisualFoxPro) {
        std::uint32_t running = 1;
        for (int i = 0; i < FTable.FieldCount + (flagsAdded ? 1 : 0); ++i) {
            unsigned char* descriptor =
                &b[std::size_t(FTable.HeaderSize) + std::size_t(i) * std::size_t(FTable.DescriptorSize)];
            WriteLE32(descriptor + dbf::descriptor::Offset, running);
            running += descriptor[dbf::descriptor::Length];
        }
    }
    // The new field starts blank (or zero for binary letters) and receives each record's converted value.
    std::string filler(std::size_t(length), '\0');
    const bool memoLetter = IsMemoLetter(letter) || (FTable.IsBlobType(letter) && !(FTable.Format == dfVisualFoxPro &&
                                                                                    letter == dbf::ftype::Binary));
    if (std::strchr(layout7 ? "CDFLMN" : "CDFLNV", letter) ||
        (memoLetter && !layout7 && FTable.Format != dfFoxPro2 && FTable.Format != dfVisualFoxPro &&
         FTable.Format != dfHiPerSix))
        filler.assign(std::size_t(length), ' ');
    std::string image(reinterpret_cast<const char*>(b.data()), b.size());
    std::vector<TRecordCut> cuts{{std::size_t(oldOffset), std::size_t(oldLength), std::size_t(length), &filler}};
    if (flagsAdded)
        cuts.push_back({FTable.RecordBuffer.size(), 0, std::size_t(flagsLength)});
    else if (flagsLength != oldFlagsLength)
        cuts.push_back({std::size_t(FTable.FieldLayout[std::size_t(flagsField)].Offset), std::size_t(oldFlagsLength),
                        std::size_t(flagsLength)});
    std::sort(cuts.begin(), cuts.end(), [](const auto& x, const auto& y) { return x.Offset < y.Offset; });
    std::int32_t count = 0;
    for (FTable.First(); !FTable.Eof() && FTable.ReadRecord() && !FTable.Eof(); FTable.Next()) {
        AppendCutRecord(image, FTable.RecordBuffer, cuts);
        ++count;
    }
    image += char(dbf::EofByte);
    WriteLE32(reinterpret_cast<unsigned char*>(&image[dbf::header::RecordCount]), std::uint32_t(count));

    // Every new file is complete under its work name before the table file is replaced.
    const std::filesystem::path target = FTable.RealFileName();
    dbf::TFileReplacement replace(target);
    std::filesystem::path memoWork;
    bool memoCreated = false;
    if (memoLetter) {
        if (FTable.MemoFile)
            memoWork = replace.Copy(dbf::ConfinedFile(FTable.MemoFileName()));
        else {
            const auto header = FTable.Header;
            std::memcpy(FTable.Header.data(), image.data(), std::size_t(FTable.HeaderSize));
            FTable.SetHasMemo(true);
            std::memcpy(image.data(), FTable.Header.data(), std::size_t(FTable.HeaderSize));
            FTable.Header = header;
            memoWork = replace.Add(FTable.MemoFileName());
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
        auto* oldFox = dynamic_cast<TDBFVisualFoxPro*>(&FTable);
        auto* newFox = dynamic_cast<TDBFVisualFoxPro*>(t.get());
        FTable.First();
        t->First();
        while (!FTable.Eof() && !t->Eof() && FTable.ReadRecord() && t->ReadRecord()) {
            // The null-flags field itself is not copied as bytes: its bits are carried field by field below.
            if (n != FTable.NullFlagsField) {
                TVirtualValue value;
                try {
                    // A NULL stays NULL (or, in a field that cannot hold one, empty).
                    if (!FTable.IsFieldNull(n)) {
                        FTable.GetFieldValue(n, value.Value);
                        value.ValueKind = FTable.VariantValueKind(value.Value);
                    }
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
                for (int i = 0; i < FTable.FieldCount; ++i) {
                    if (i == n || i == FTable.NullFlagsField) continue;
                    const auto& was = FTable.FieldLayout[std::size_t(i)];
                    const auto& now = t->FieldLayout[std::size_t(i)];
                    if (now.NullBitNo) newFox->SetNullBit(i, was.NullBitNo && oldFox->IsNullBitSet(i));
                    if (now.VarLengthBitNo)
                        newFox->SetVarLengthBit(i, was.VarLengthBitNo && oldFox->IsVarLengthBitSet(i));
                }
            t->WriteRecord();
            FTable.Next();
            t->Next();
        }
        t->MemoFile.reset();
        t->FStream.reset();
    }
    if (FTable.IndexFile || !tags.empty()) {
        // Keys of every tag are built again over the new records (the record numbers stay), empty dates in
        // the form the tags' writer gave them; the definition's tags are added to the index, or make a new one.
        auto t = WorkTable(tableWork);
        for (std::size_t i = 0; i < tags.size(); ++i) t->SetFieldIndexed(tags[i].FieldNo, unique[i]);
        std::uint8_t kind;
        const std::filesystem::path indexWork = IndexWorkWithTags(replace, *t, tags, kind, reform ? n : -1);
        TDBFRestructurer(*t).BuildKeysInto(tableWork, indexWork, kind);
    }
    PutInPlace(replace);
}

std::unique_ptr<TDBFDBase> TDBFRestructurer::WorkTable(const std::filesystem::path& TableWork) const
{
    dbf::TDBFOptions options = FTable.FOptions;
    options.ConnectMode = cmExclusive;
    // A Codebase table names itself FoxPro 2 but lays its records out without the deletion byte: its work
    // table is of its own dialect, or the new fields would be read one byte off.
    const TDBFFormat dialect = &FTable.Traits() == &dbf::dialect::Codebase ? dfCodebase : FTable.Format;
    auto t = FTable.CreateForFormat(dialect, TableWork.parent_path(), TableWork.filename().string(), FTable.FileFormat);
    t->SetOptions(options);
    t->Open();
    return t;
}

std::filesystem::path TDBFRestructurer::IndexWorkWithTags(dbf::TFileReplacement& Replace, TDBFDBase& Builder,
                                                          const TIndexFieldArray& Tags, std::uint8_t& Kind,
                                                          int ReformField)
{
    if (FTable.IndexFile) {
        Kind = FTable.IndexKind;
        std::filesystem::path work = Replace.Copy(dbf::ConfinedFile(FTable.IndexFileName()));
        auto copy = Builder.CreateIndexFileOfKind(Kind, work, false, {});
        copy->Open();
        // A tag of a new key form keeps the empty-date form its writer gave it (found by name below).
        if (ReformField >= 0) TDBFRestructurer(Builder).ReformTagsReading(*copy, ReformField);
        for (const auto& tag : Tags) {
            try {
                copy->AddTag(tag.FieldNo, tag.TagName, Builder.GetFieldName(tag.FieldNo));
            } catch (const Exception& e) {
                const std::string message = e.what();
                if (message.find(tag.TagName) != std::string::npos) throw;
                throw Exception(fmt::format("Index {} cannot be added ({})\r\n{}", tag.TagName, message,
                                            FTable.FileName.string()));
            }
        }
        // The tags are numbered as the file now holds them.
        copy->Close();
        copy->Open();
        Builder.FKeys.FKeyForms = FTable.FKeys.KeyFormsFor(*copy);
        Builder.FKeys.FDefaultKeyForm = FTable.FKeys.FDefaultKeyForm;
        copy->Close();
        return work;
    }
    std::filesystem::path name = dbf::ResolveNoCase(FTable.NewFileName(FTable.FileName, FTable.GetIndexExt()));
    Kind = FTable.IndexKindOfFile(name);
    std::filesystem::path work = Replace.Add(name);
    auto created = Builder.CreateIndexFileOfKind(Kind, work, true, Tags);
    if (!created) throw Exception("CREAETE INDEX is not supported");
    created->Close();
    return work;
}

void TDBFRestructurer::ReformTagsReading(TDBFIndexFile& Index, int Field)
{
    const std::string field = rtl::UpperCase(FTable.GetFieldName(Field));
    // The fields as a new tag's key length is measured over them: empty, each of its type and full width.
    const TFieldValueEvent empty = [this](rtl::Variant& Result, const TVirtualValue&, std::int32_t, std::int32_t,
                                          const std::string& Name) {
        const int n = FTable.FindField(Name);
        if (n < 0) {
            Result = rtl::Variant::Null();
            return;
        }
        switch (FTable.GetFieldType(n)) {
        case dbf::ftype::Character:
        case dbf::ftype::VarChar:
        case dbf::ftype::VarBinary:
            Result = rtl::Variant(std::string(std::size_t(FTable.GetFieldLength(n)), ' '));
            return;
        case dbf::ftype::Logical: Result = rtl::Variant(false); return;
        case dbf::ftype::Date:
        case dbf::ftype::DateTime:
        case dbf::ftype::Timestamp: Result = rtl::Variant::FromDateTime(0); return;
        case dbf::ftype::Memo:
        case dbf::ftype::General:
        case dbf::ftype::Picture:
        case dbf::ftype::Blob: Result = rtl::Variant(std::string()); return;
        default: Result = rtl::Variant(0.0); return;
        }
    };
    for (int t = 0; t < Index.GetTagCount(); ++t) {
        TDBFExpression* expression = Index.GetTagExpression(t);
        if (!expression) continue;
        expression->CollectReferencedFields();
        const auto& fields = expression->ReferencedFields;
        if (std::find(fields.begin(), fields.end(), field) == fields.end()) continue;
        const std::string tag = Index.GetTagName(t);
        try {
            // A field's own keys take its form; an expression's, the value it gives over empty fields, as other
            // writers size such keys.
            if (expression->Kind == ekField && expression->FieldNumber >= 0) {
                const int n = expression->FieldNumber;
                Index.ReformTag(t, FTable.GetFieldType(n), FTable.GetFieldLength(n), FTable.IsFieldNullable(n));
            } else {
                const TVirtualValue none;
                const TDBFExpression& root = FTable.GetCalculator().Evaluate(&FTable, *expression, none, -1, empty);
                // The calculator types a date as a number; a date gives a date key.
                const char type = root.Result.VarType() == rtl::varDate ? dbf::ftype::Date : root.TypeLetter;
                int length = 0;
                if (type == dbf::ftype::Character) {
                    const std::string text = root.Result.AsString();
                    length = int(FTable.Encoding ? FTable.Encoding->Encode(text).size() : text.size());
                }
                Index.ReformTag(t, type, length, false);
            }
        } catch (const Exception& e) {
            throw Exception(fmt::format("Index {} cannot be kept over the new definition of field {} ({}): drop the "
                                        "tag first",
                                        tag, field, e.what()));
        }
    }
}

TDBFRestructurer::TDefinitionTags TDBFRestructurer::DefinitionTags(const TTableMembers& Members,
                                                                   unsigned char* Descriptors,
                                                                   const std::function<int(int)>& FieldOf,
                                                                   const std::function<std::string(int)>& UnnamedTag)
{
    TDefinitionTags result;
    for (const auto& constraint : Members.Constraints)
        for (const auto& column : constraint.Columns) {
            const int field = FieldOf(column.ColumnIndex);
            if (field < 0) throw Exception(fmt::format("Constraint {} names no column of the table", constraint.Name));
            FTable.MarkIndexedField(Descriptors + std::size_t(field) * std::size_t(FTable.DescriptorSize), constraint);
            if (std::any_of(result.Tags.begin(), result.Tags.end(), [&](const auto& t) { return t.FieldNo == field; }))
                continue;
            result.Tags.push_back({field,
                                   rtl::UpperCase(constraint.Name.empty() ? UnnamedTag(field) : constraint.Name)});
            result.Unique.push_back(constraint.Kind == ckPrimaryKey || constraint.Kind == ckUnique);
        }
    return result;
}

void TDBFRestructurer::CheckNewTags(const TIndexFieldArray& Tags)
{
    if (Tags.empty() || !FTable.IndexFile) return;
    if (!FTable.MaintainsIndex())
        throw Exception(FTable.FWriteRefusal.empty() ? "CREAETE INDEX is not supported" : FTable.FWriteRefusal);
    for (const auto& tag : Tags)
        if (FTable.IndexFile->FindTag(tag.TagName) >= 0)
            throw Exception(fmt::format("Index {} already exists", tag.TagName));
}

bool TDBFRestructurer::HasIndexDialect() const { return FTable.Traits().Index != dbf::TProductionIndex::None; }

void TDBFRestructurer::CreateIndex(const TTableMembers& Members)
{
    TDBFDBase::TRewriteScope rewrite(FTable, "Creating an index");
    FTable.CheckRecordsEnd();
    const std::string field = Members.Columns.empty() ? std::string() : Members.Columns[0].Name;
    if (FTable.FindField(field) < 0) throw Exception(fmt::format("Field {} not found", field));
    // The marks go into the descriptors of the new table; the first constraint naming a field names its tag.
    std::vector<unsigned char> descriptors = FTable.Descriptors;
    const auto [tags, unique] = DefinitionTags(
        Members, descriptors.data(),
        [&](int column) { return column < 0 || column >= FTable.FieldCount ? -1 : column; },
        [&](int field) { return FTable.GetFieldName(field); });
    if (tags.empty()) return;
    if (!FTable.IndexFile && !HasIndexDialect()) throw Exception("CREAETE INDEX is not supported");
    CheckNewTags(tags);

    // The new table: the same records, the index flag and the fields' marks in its header. The records are
    // copied file to file (no session change is pending, so the file holds them all); only the header and the
    // descriptors pass through memory.
    const std::filesystem::path target = FTable.RealFileName();
    dbf::TFileReplacement replace(target);
    std::vector<unsigned char> head(std::size_t(FTable.HeaderSize) + descriptors.size());
    const std::size_t got = FTable.FStream->ReadAt(0, head.data(), head.size());
    if (got < head.size()) throw Exception(fmt::format("error: read {}", got));
    head[dbf::header::TableFlags] |= dbf::TableHasIndex;
    std::copy(descriptors.begin(), descriptors.end(), head.begin() + FTable.HeaderSize);
    const std::filesystem::path tableWork = replace.Copy(target);
    {
        dbf::TDBFFileStream work(tableWork, false, dbf::TShareMode::Exclusive);
        const std::size_t written = work.WriteAt(0, head.data(), head.size());
        if (written != head.size())
            throw Exception(fmt::format("Written {} bytes instead of {}", written, head.size()));
    }

    // A tag is unique when its constraint is a primary key or unique, whatever tags the field has.
    // The keys are built by this table object over the work files; what that changes in it (the unique
    // marks, the empty-date forms numbered by the new file's tags) is put back whatever happens.
    const auto layout = FTable.FieldLayout;
    const auto keyForms = FTable.FKeys.FKeyForms;
    struct TRestore {
        TDBFDBase& Table;
        const std::vector<dbf::TDBFFieldLayout>& Layout;
        const std::vector<dbf::TKeyForm>& KeyForms;
        ~TRestore()
        {
            Table.FieldLayout = Layout;
            Table.FKeys.FKeyForms = KeyForms;
        }
    } restore{FTable, layout, keyForms};
    for (std::size_t i = 0; i < tags.size(); ++i) FTable.FieldLayout[std::size_t(tags[i].FieldNo)].Indexed = unique[i];
    std::uint8_t kind;
    const std::filesystem::path indexWork = IndexWorkWithTags(replace, FTable, tags, kind);
    BuildKeysInto(tableWork, indexWork, kind);
    PutInPlace(replace);
}

void TDBFRestructurer::DropIndex(const TTableMembers& Members)
{
    TDBFDBase::TRewriteScope rewrite(FTable, "Dropping an index");
    FTable.CheckRecordsEnd();
    if (!FTable.IndexFile) return;
    for (const auto& constraint : Members.Constraints)
        if (FTable.IndexFile->FindTag(constraint.Name) < 0)
            throw Exception(fmt::format("Index {} not found", constraint.Name));
    const std::filesystem::path target = FTable.RealFileName();
    const std::filesystem::path index = dbf::ConfinedFile(FTable.IndexFileName());
    dbf::TFileReplacement replace(target);
    auto copy = FTable.CreateIndexFileOfKind(FTable.IndexKind, replace.Copy(index), false, {});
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
        std::vector<unsigned char> table(std::size_t(FTable.FStream->Size()));
        const std::size_t got = FTable.FStream->ReadAt(0, table.data(), table.size());
        if (got < table.size() || table.size() < std::size_t(FTable.HeaderSize))
            throw Exception(fmt::format("error: read {}", got));
        table[dbf::header::TableFlags] &= static_cast<unsigned char>(~dbf::TableHasIndex);
        replace.Write(target, table);
    }
    PutInPlace(replace);
}

// ---------------------------------------------------------------------------------------------
// Pack, zap and reindex

void TDBFRestructurer::Pack(bool PackMemo, bool PackDbf)
{
    TDBFDBase::TRewriteScope rewrite(FTable, "Packing");
    if (!PackMemo && !PackDbf) PackMemo = PackDbf = true;
    if (PackDbf) {
        FTable.OpenForWrite();
        FTable.CheckRecordsEnd();
        const std::size_t headerLength = std::size_t(FTable.HeaderLength());
        std::vector<unsigned char> image(headerLength);
        const std::size_t n = FTable.FStream->ReadAt(0, image.data(), headerLength);
        if (n < headerLength) throw Exception(fmt::format("error: read {}", n));
        std::int32_t count = 0;
        for (FTable.First(); !FTable.Eof() && FTable.ReadRecord(); FTable.Next()) {
            if (FTable.IsDeleted()) continue;
            image.insert(image.end(), FTable.RecordBuffer.begin(), FTable.RecordBuffer.end());
            ++count;
        }
        image.push_back(dbf::EofByte);
        // The fixed header with the new count; the date bytes stay as they were.
        std::vector<unsigned char> header(FTable.Header.begin(), FTable.Header.begin() + FTable.HeaderSize);
        WriteLE32(&header[4], std::uint32_t(count));
        std::copy(header.begin(), header.end(), image.begin());

        // The new table and its rebuilt index are written completely under work names, then put in place
        // together: no key ever points past the record count of the table beside it.
        const std::filesystem::path target = FTable.RealFileName();
        dbf::TFileReplacement replace(target);
        const std::filesystem::path work = replace.Write(target, image);
        image = {};
        if (FTable.MaintainsIndex()) RebuildIndexInto(replace, work);
        FTable.Close();
        replace.Commit();
        FTable.RecNo = -1;
        FTable.OpenForWrite();
    }
    if (PackMemo && FTable.HasMemo) {
        FTable.OpenForWrite();
        FTable.CheckRecordsEnd();
        if (!FTable.MemoFile) return; // no memo file: nothing to compact
        const int n = FTable.GetFieldCount();
        const std::filesystem::path old = dbf::ConfinedFile(FTable.MemoFile->FileName);
        const std::filesystem::path target = FTable.RealFileName();
        dbf::TFileReplacement replace(target);
        // The new memo file and the table with the new block numbers are both written under work names
        // before either is put in place: the live table never points into the new memo file.
        std::vector<std::pair<std::int32_t, std::vector<unsigned char>>> changed;
        {
            auto memo = FTable.NewMemoFile(replace.Add(old), true);
            for (FTable.First(); !FTable.Eof() && FTable.ReadRecord(); FTable.Next()) {
                bool any = false;
                for (int i = 0; i < n; ++i) {
                    if (!FTable.IsMemoStored(FTable.GetFieldType(i)) || FTable.IsFieldNull(i)) continue;
                    any = true;
                    // A deleted record's memo is not kept; its reference is blanked so that it points
                    // at no other record's memo.
                    if (FTable.IsDeleted()) {
                        FTable.PutMemoBlockNo(i, 0, 0);
                        continue;
                    }
                    // The stored bytes are carried over as they are: with no code page set, a text memo
                    // is read without conversion.
                    rtl::Variant value;
                    {
                        auto encoding = std::move(FTable.Encoding);
                        struct Restore {
                            TDBFDBase* Table;
                            std::shared_ptr<const rtl::TEncoding>& Saved;
                            ~Restore() { Table->Encoding = std::move(Saved); }
                        } restore{&FTable, encoding};
                        FTable.GetFieldValue(i, value);
                    }
                    if (!value.IsBlob() || !value.AsBlob() || value.AsBlob()->View().empty()) {
                        FTable.PutMemoBlockNo(i, 0, 0);
                        continue;
                    }
                    TVirtualValue bytes;
                    bytes.ValueKind = vkBlob;
                    bytes.Value = value;
                    std::int64_t blockNo = 0, size = 0;
                    memo->WriteMemo(bytes, true, blockNo, size);
                    FTable.PutMemoBlockNo(i, blockNo, size);
                }
                if (any) changed.emplace_back(FTable.RecNo, FTable.RecordBuffer);
            }
        }
        std::vector<unsigned char> table(std::size_t(FTable.FStream->Size()));
        const std::size_t got = FTable.FStream->ReadAt(0, table.data(), table.size());
        if (got < table.size()) throw Exception(fmt::format("error: read {}", got));
        const std::size_t length = std::size_t(FTable.RecordLength());
        for (const auto& [recNo, bytes] : changed) {
            const std::size_t at = std::size_t(FTable.HeaderLength()) + std::size_t(recNo) * length;
            if (at + length <= table.size()) std::copy(bytes.begin(), bytes.end(), table.begin() + std::ptrdiff_t(at));
        }
        replace.Write(target, table);
        table = {};
        FTable.Close();
        replace.Commit();
        FTable.RecNo = -1;
    }
}

void TDBFRestructurer::Zap()
{
    FTable.OpenForWrite();
    TDBFDBase::TWriteScope session(FTable);
    FTable.SetRecordCount(0);
    FTable.WriteHeader();
    FTable.FStream->SetSize(FTable.HeaderLength());
    if (FTable.Format != dfVisualFoxPro) {
        const std::size_t n = FTable.FStream->WriteAt(FTable.HeaderLength(), &dbf::EofByte, 1);
        if (n != 1) throw Exception(fmt::format("Written {} bytes instead of {}", n, 1));
    }
    FTable.DropReadAhead();
    if (FTable.IndexFile) FTable.IndexFile->Clear();
    if (FTable.MemoFile) FTable.MemoFile->Clear();
    FTable.RecNo = -1;
    session.Commit();
}

void TDBFRestructurer::Reindex()
{
    FTable.OpenForWrite();
    if (!FTable.MaintainsIndex()) return;
    FTable.CheckRecordsEnd();
    TDBFDBase::TWriteScope session(FTable);
    InsertAllKeys();
    session.Commit();
}

void TDBFRestructurer::InsertAllKeys()
{
    FTable.IndexFile->Clear();
    // The keys of every tag are read in one pass over the records, then each tag is built at once, sorted.
    // Deleted records get their keys too, as their writers keep them. A unique tag keeps the first record
    // of each key, as xBase writers build it: the files of other programs may hold duplicate values there,
    // and only a row write refuses one.
    const int tags = FTable.IndexFile->GetTagCount();
    std::vector<TTagKeys> bulk(std::size_t(std::max(tags, 0)));
    // Memory: each key once, its length and record number (about key length + 6 bytes a record and tag),
    // then a sort order of 4 bytes a record while one tag is built.
    const std::size_t records = std::size_t(std::max(FTable.GetRecordCount(), 0));
    for (int t = 0; t < tags; ++t) {
        TTagKeys& tag = bulk[std::size_t(t)];
        tag.KeyLength = FTable.IndexFile->GetKeyLength(t);
        tag.Bytes.reserve(records * std::size_t(std::max(tag.KeyLength, 0)));
        tag.Lengths.reserve(records);
        tag.RecNos.reserve(records);
    }
    TRecordKeys keys;
    for (FTable.First(); !FTable.Eof() && FTable.ReadRecord(); FTable.Next()) {
        FTable.RecordKeys(keys);
        for (std::size_t t = 0; t < keys.size() && t < bulk.size(); ++t)
            if (!keys[t].empty()) bulk[t].Add(FTable.RecNo + 1, keys[t]);
    }
    for (int t = 0; t < tags; ++t) {
        TTagKeys& tag = bulk[std::size_t(t)];
        if (tag.Count() == 0) continue;
        FTable.IndexFile->BuildTag(t, tag);
        tag = {};
    }
}
void TDBFRestructurer::RebuildIndexInto(dbf::TFileReplacement& Replace, const std::filesystem::path& TableWork)
{
    DBF_ASSERT(FTable.MaintainsIndex());
    BuildKeysInto(TableWork, Replace.Copy(dbf::ConfinedFile(FTable.IndexFileName())), FTable.IndexKind);
}

void TDBFRestructurer::BuildKeysInto(const std::filesystem::path& TableWork, const std::filesystem::path& IndexWork,
                                     std::uint8_t Kind)
{
    // The work files stand in for the table's own while the keys are built; what was learnt of the
    // table's keys (the empty-date form) stays.
    struct TSwap {
        TDBFDBase& Table;
        std::unique_ptr<dbf::TDBFStream> Stream;
        std::unique_ptr<TDBFIndexFile> Index;
        std::array<unsigned char, 68> Header;
        std::uint8_t Kind;
        ~TSwap()
        {
            Table.IndexKind = Kind;
            Table.DropReadAhead();
            Table.IndexFile = std::move(Index);
            Table.FStream = std::move(Stream);
            Table.Header = std::move(Header);
            Table.RecNo = -1;
        }
    } swap{FTable, std::move(FTable.FStream), std::move(FTable.IndexFile), FTable.Header, FTable.IndexKind};
    FTable.DropReadAhead();
    FTable.FStream = std::make_unique<dbf::TDBFFileStream>(TableWork, false, dbf::TShareMode::Exclusive);
    FTable.ReadHeader();
    FTable.IndexFile = FTable.CreateIndexFileOfKind(Kind, IndexWork, false, {});
    FTable.IndexKind = Kind;
    FTable.IndexFile->Open();
    InsertAllKeys();
    FTable.IndexFile->Close();
    FTable.IndexFile.reset();
    FTable.FStream.reset();
}

void TDBFRestructurer::PutInPlace(TFileReplacement& Replace)
{
    FTable.Close();
    Replace.Commit();
    FTable.Open();
    FTable.OpenFile(false, false);
}

} // namespace dbf
