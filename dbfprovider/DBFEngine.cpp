#include "dbfprovider/DBFEngine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>
#include <sqlite3.h>

#include "dbf/DBFFunction.h"
#include "dbf/DBFParser.h"
#include "dbf/DBFStream.h"
#include "dbfprovider/DBFProvider.h"
#include "platform/rtl/Blob.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"
#include "sqlvirtual/LiteModule.h"
#include "sqlvirtual/VirtualDataText.h"
#include "sqlvirtual/VirtualValueText.h"

namespace {

// An enumeration option given as its ordinal or as its member name.
template <class E>
E EnumOption(int prop, const rtl::Variant& value, bool (*fromName)(std::string_view, E&), int count)
{
    if (value.IsText()) {
        E result;
        if (fromName(*value.TextPtr(), result)) return result;
    } else if (value.IsOrdinal()) {
        const std::int64_t n = value.AsInt64();
        if (n >= 0 && n < count) return static_cast<E>(n);
    }
    throw Exception(fmt::format("Invalid value \"{}\" of the option {}",
                                value.IsEmptyOrNull() ? std::string() : value.AsString(), prop));
}

// The relationship of two values, as the run time's variant comparison gives it.
enum class TRelation { Equal, Less, Greater, NotComparable };

bool IsNumberLike(const rtl::Variant& v) { return v.IsNumeric() || v.VarType() == rtl::varDate; }

// A text read as a number with "." as the point; false when it is not one.
bool TextToDouble(std::string_view text, double& result)
{
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    if (text.empty() || text.size() > 64) return false;
    char buf[72];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    char* end = nullptr;
    result = std::strtod(buf, &end);
    return end == buf + text.size() && std::isfinite(result);
}

bool VariantToDouble(const rtl::Variant& v, double& result)
{
    if (IsNumberLike(v)) {
        result = v.AsFloat();
        return true;
    }
    if (const std::string* t = v.TextPtr()) return TextToDouble(*t, result);
    return false;
}

std::string_view VariantBytes(const rtl::Variant& v, std::string& scratch)
{
    if (const std::string* t = v.TextPtr()) return *t;
    if (v.IsBlob() && v.AsBlob()) return v.AsBlob()->View();
    scratch = v.AsString();
    return scratch;
}

TRelation FromOrder(int c) { return c == 0 ? TRelation::Equal : c < 0 ? TRelation::Less : TRelation::Greater; }

// Three-way comparison of numbers: unordered counts as greater.
TRelation ThreeWay(double a, double b)
{
    if (a == b) return TRelation::Equal;
    if (a < b) return TRelation::Less;
    return TRelation::Greater;
}

TRelation CompareVariants(const rtl::Variant& a, const rtl::Variant& b)
{
    if (a.IsOrdinal() && b.IsOrdinal()) {
        const std::int64_t x = a.AsInt64(), y = b.AsInt64();
        return x == y ? TRelation::Equal : x < y ? TRelation::Less : TRelation::Greater;
    }
    if (IsNumberLike(a) || IsNumberLike(b)) {
        double x, y;
        if (!VariantToDouble(a, x) || !VariantToDouble(b, y)) return TRelation::NotComparable;
        if (std::isnan(x) || std::isnan(y)) return TRelation::NotComparable;
        return ThreeWay(x, y);
    }
    const bool aText = a.IsText() || a.IsBlob(), bText = b.IsText() || b.IsBlob();
    if (aText && bText) {
        std::string s1, s2;
        return FromOrder(VariantBytes(a, s1).compare(VariantBytes(b, s2)));
    }
    if (a.BytesPtr() && b.BytesPtr()) {
        const auto& x = *a.BytesPtr();
        const auto& y = *b.BytesPtr();
        return x == y ? TRelation::Equal : x < y ? TRelation::Less : TRelation::Greater;
    }
    return TRelation::NotComparable;
}

bool TestRelation(uint8_t operation, TRelation r)
{
    switch (operation) {
    case vop::Equal: return r == TRelation::Equal;
    case vop::Greater: return r == TRelation::Greater;
    case vop::Less: return r == TRelation::Less;
    case vop::GreaterOrEqual: return r == TRelation::Greater || r == TRelation::Equal;
    case vop::LessOrEqual: return r == TRelation::Less || r == TRelation::Equal;
    case vop::NotEqual: return r != TRelation::Equal;
    default: return false;
    }
}

// The SQL info quotes every SQLite keyword and every word of the DBF-only statements.
const std::set<std::string>& DBFKeywordSet()
{
    static const std::set<std::string> words = [] {
        std::set<std::string> w;
        for (int i = 0, n = sqlite3_keyword_count(); i < n; ++i) {
            const char* z = nullptr;
            int len = 0;
            if (sqlite3_keyword_name(i, &z, &len) == SQLITE_OK) w.emplace(z, static_cast<std::size_t>(len));
        }
        for (const auto& k : DBFStatementKeywords()) w.emplace(k.Name);
        return w;
    }();
    return words;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction, options, errors

TDBFData::TDBFData(const std::string& Folder_, const std::string& FileName_, TDBFFormat Format)
    : Folder(Folder_), FileName(FileName_)
{
    UseConstraints = false;
    CloseWhenIdle = false;
    FTableName = GetSQLInfo().Unquote(FileName);
    TDBFFormat headerFormat = dfAuto;
    TDBFFormat format;
    try {
        format = DetectFormat(Format, headerFormat);
    } catch (const Exception& e) {
        RaiseNamingTable(e);
    }
    // Every dialect has a class; only dfAuto (a file that does not exist) raises "Unknown DBFFormat %s".
    Table = TDBFDBase::CreateForFormat(format, std::filesystem::path(Folder), FTableName, headerFormat);
}

TDBFData::~TDBFData() = default;

std::filesystem::path TDBFData::TablePath() const
{
    std::filesystem::path path = std::filesystem::path(Folder) / FTableName;
    if (!path.has_extension()) path += ".DBF";
    return dbf::ResolveNoCase(path);
}

void TDBFData::RaiseNamingTable(const Exception& e) const
{
    // Only the plain kind is restated: the other kinds carry meaning for their catchers.
    const std::string path = TablePath().string();
    const std::string message = e.what();
    if (typeid(e) != typeid(Exception) || message.find(path) != std::string::npos) throw;
    throw Exception(fmt::format("{}\r\n{}", message, path));
}

bool TDBFData::SetProp(int prop, const rtl::Variant& value)
{
    dbf::TDBFOptions& o = FOptions;
    switch (prop) {
    case dbfprovider::prCodePage:
        o.CodePage = EnumOption<TDBFCodePage>(prop, value, DBFCodePageFromName, DBFCodePageCount);
        ApplyCodePage();
        break;
    case dbfprovider::prConnectMode:
        o.ConnectMode = EnumOption<TDBFConnectMode>(prop, value, DBFConnectModeFromName, cmUnsafe + 1);
        ApplyConnectMode();
        break;
    case dbfprovider::prIndexOnReading:
        o.IndexOnReading = EnumOption<TDBFIndexKind>(prop, value, DBFIndexKindFromName, ikLocal + 1);
        UseConstraints = o.IndexOnReading == ikLocal;
        break;
    case dbfprovider::prIgnoreDataErrors: o.IgnoreDataErrors = value.AsBoolean(); break;
    case dbfprovider::prIgnoreMetadataErrors: o.IgnoreMetadataErrors = value.AsBoolean(); break;
    case dbfprovider::prIdentifierCase:
        o.IdentifierCase = EnumOption<TDBFIdentifierCase>(prop, value, DBFIdentifierCaseFromName, icUpper + 1);
        break;
    case dbfprovider::prAllFieldsAsNullable: o.AllFieldsAsNullable = value.AsBoolean(); break;
    case dbfprovider::prIgnoreBrokenTables: o.IgnoreBrokenTables = value.AsBoolean(); break;
    case dbfprovider::prUseFileCodepage: o.UseFileCodepage = value.AsBoolean(); break;
    default: break;
    }
    return true;
}

void TDBFData::SetOptions(const dbf::TDBFOptions& options)
{
    FOptions = options;
    ApplyConnectMode();
    UseConstraints = FOptions.IndexOnReading == ikLocal;
    ApplyCodePage();
}

void TDBFData::ApplyConnectMode()
{
    CloseAfterChanges = FOptions.ConnectMode == cmUnsafe;
    CloseWhenIdle = FOptions.ConnectMode == cmShared || FOptions.ConnectMode == cmUnsafe;
}

void TDBFData::ApplyCodePage()
{
    if (!Table) return;
    dbf::TDBFOptions tableOptions = Table->Options();
    tableOptions.CodePage = FOptions.CodePage;
    Table->SetOptions(tableOptions);
}

std::unique_ptr<TVirtualSQLInfo> TDBFData::CreateSQLInfo()
{
    return std::make_unique<TVirtualSQLInfo>(DBFKeywordSet());
}

// ---------------------------------------------------------------------------------------------
// Dialect detection

TDBFFormat TDBFData::DetectFormat(TDBFFormat Requested, TDBFFormat& HeaderFormat)
{
    if (Table && Requested == dfAuto) {
        HeaderFormat = Table->GetFileFormat();
        return Table->GetFormat();
    }
    return DetectFileFormat(TablePath(), Requested, HeaderFormat);
}

TDBFFormat TDBFData::DetectFileFormat(const std::filesystem::path& path, TDBFFormat Requested, TDBFFormat& HeaderFormat)
{
    // Only a name under which nothing stands is a table still to be created; anything else is opened, and
    // a FIFO, a device, a folder or a link out of the folder is refused there by name.
    if (!dbf::EntryExists(path)) {
        HeaderFormat = Requested;
        return Requested;
    }
    dbf::TDBFFileStream file(path, true, dbf::TShareMode::DenyNone);
    unsigned char header[32];
    const std::size_t n = file.ReadAt(0, header, sizeof header);
    if (n < sizeof header) throw Exception(fmt::format("Invalid header size ({}): {}", n, path.string()));
    if (Requested != dfAuto) {
        HeaderFormat = Requested;
        return Requested;
    }

    const unsigned v = header[0];
    TDBFFormat format;
    if (v == 0xE5)
        format = dfHiPerSix;
    else if ((v & 0x7F) == 0x75)
        format = dfFoxPro2;
    else if ((v & 0xF0) == 0x30)
        format = dfVisualFoxPro;
    else if ((v & 7) == 4)
        format = dfdBaseVII;
    else if ((v & 8) != 0)
        format = dfdBaseV;
    else if ((v & 3) == 3)
        format = dfdBaseIII;
    else
        throw Exception("Invalid table header");
    HeaderFormat = format;

    // The field types can call for a richer class than the version byte: an autoincrement field in a
    // dBase III header needs the dBase VII class, a FoxPro type letter the Visual FoxPro one. The letters
    // the dBase V class reads (B, F, G, O) keep a dBase IV or V header's class: such a table has a dBase
    // memo file, never a FoxPro one.
    const bool seven = format == dfdBaseVII;
    const bool five = format == dfdBaseV;
    const std::size_t descriptorSize = seven ? 48 : 32;
    const std::size_t letterAt = seven ? 32 : 11;
    const std::int64_t headerLength = ReadLE16(&header[8]);
    std::int64_t position = seven ? 68 : 32;
    unsigned char descriptor[48];
    while (position + std::int64_t(descriptorSize) <= headerLength) {
        const std::size_t got = file.ReadAt(position, descriptor, descriptorSize);
        if (got < descriptorSize || descriptor[0] == 0x0D) break;
        position += std::int64_t(descriptorSize);
        TDBFFormat rank;
        switch (char(descriptor[letterAt])) {
        case dbf::ftype::Character:
        case dbf::ftype::Date:
        case dbf::ftype::Logical:
        case dbf::ftype::Memo:
        case dbf::ftype::Numeric: rank = dfdBaseIII; break;
        case dbf::ftype::Binary:
        case dbf::ftype::Double: rank = five ? dfdBaseV : dfdBaseVII; break;
        case dbf::ftype::Float:
        case dbf::ftype::General: rank = five ? dfdBaseV : format == dfdBaseVII ? dfdBaseVII : dfVisualFoxPro; break;
        case dbf::ftype::AutoIncrement:
        case dbf::ftype::Timestamp: rank = dfdBaseVII; break;
        case dbf::ftype::Integer: rank = format == dfdBaseVII ? dfdBaseVII : dfVisualFoxPro; break;
        default: rank = dfVisualFoxPro; break;
        }
        if (rank > format) format = rank;
    }
    return format;
}

// ---------------------------------------------------------------------------------------------
// Fields

void TDBFData::DescribeFields(TTypeNameRegistry*)
{
    FieldDescs.clear();
    const int count = Table->GetFieldCount();
    FieldDescs.reserve(std::size_t(count));
    int counter = 1;
    for (int n = 0; n < count; ++n) {
        TVirtualFieldDesc desc;
        Table->GetFieldDesc(n, counter, desc);
        FieldDescs.push_back(std::move(desc));
    }
    // Names SQLite would take for one column get " 2", " 3", ... on the later ones, in field order.
    for (std::size_t i = 0; i < FieldDescs.size(); ++i) {
        const std::string name = FieldDescs[i].Name;
        int number = 2;
        for (std::size_t j = 0; j < FieldDescs.size(); ++j)
            if (j != i && rtl::SameText(FieldDescs[j].Name, name)) FieldDescs[j].Name += " " + std::to_string(number++);
    }
    // The columns a scan takes together with their record (TakeRow).
    FMemoColumns.clear();
    FMemoSlotOf.assign(FieldDescs.size(), -1);
    FMemoColumnMask = 0;
    for (std::size_t c = 0; c < FieldDescs.size(); ++c) {
        if (!Table->IsMemoStored(Table->GetFieldType(FieldDescs[c].ActualIndex))) continue;
        FMemoSlotOf[c] = int32_t(FMemoColumns.size());
        FMemoColumns.push_back(int32_t(c));
        FMemoColumnMask |= uint64_t(1) << ColumnBit(int32_t(c));
    }
    // Rows of scans still open have memos in other columns now.
    for (TTakenRow& row : FRows) {
        row.Position = -1;
        row.Memos.assign(FMemoColumns.size(), rtl::Variant());
        row.Taken.assign(FMemoColumns.size(), 0);
        row.Batch.Entries.clear();
        row.Batch.Reset();
    }
    FCurrentRow = -1;
}

std::string TDBFData::GetFieldTypeName(const TVirtualFieldDesc& desc)
{
    if (desc.DataType != dtFloat) return TVirtualData::GetFieldTypeName(desc);
    if (desc.DBType == dbfDouble) return "DOUBLE";
    if (desc.DBType != dbfFloat && desc.Scale != 0) return "NUMERIC";
    return "FLOAT";
}

std::string TDBFData::GetFieldTypeDefinition(const TVirtualFieldDesc& desc)
{
    if (desc.DataType != dtFloat) return TVirtualData::GetFieldTypeDefinition(desc);
    std::string name = GetFieldTypeName(desc);
    if (desc.DBType == dbfNumeric) name += fmt::format("({}, {})", desc.Length, desc.Scale);
    return name;
}

// ---------------------------------------------------------------------------------------------
// Life of the table object

bool TDBFData::IsActive() { return Table->IsOpen(); }

void TDBFData::Prepare()
{
    if (Prepared) return;
    TDBFDBase& t = *Table;
    t.SetOptions(FOptions);
    try {
        t.Open();
    } catch (const Exception& e) {
        RaiseNamingTable(e);
    }
    TVirtualData::Prepare();
}

void TDBFData::Close()
{
    ForgetTakenRows();
    Table->Close();
    FreeNativeScan();
    TVirtualData::Close();
}

int64_t TDBFData::GetPlanningRecordCount()
{
    // A table that cannot be opened gets no estimate: its scan reports the failure, as it always has.
    if (!Table->IsOpen()) {
        try {
            Table->OpenFile(true, false);
        } catch (const Exception&) {
            return -1;
        }
    }
    return Table->GetRecordCount();
}

void TDBFData::GetEstimatedCost(const TVirtualConstraint& constraint, int32_t& cost)
{
    if (!Table->IsOpen()) {
        try {
            Table->OpenFile(true, false);
        } catch (const Exception& e) {
            RaiseNamingTable(e);
        }
    }
    TVirtualData::GetEstimatedCost(constraint, cost);
}

// ---------------------------------------------------------------------------------------------
// Scans

int64_t TDBFData::FindFirst(TVirtualConstraint* constraint)
{
    try {
        // A table a dead writer left half changed is refused, never repaired by a reader; files another
        // process's rewrite replaced are opened again.
        Table->PrepareRead();
        // Re-reading the header on every scan shows the records other programs appended meanwhile.
        if (!Table->IsOpen())
            Table->OpenFile(true, false);
        else if (Prepared)
            Table->ReadHeader();
        Table->SetRecNo(-1);
        FCurrentRow = -1;
        // A scan started again takes its rows anew.
        if (constraint && constraint->Scan >= 0 && std::size_t(constraint->Scan) < FRows.size())
            FRows[std::size_t(constraint->Scan)].Batch.Reset();
        FreeNativeScan();
        if (!constraint || constraint->Items.empty() || !LocalIndexOf(*constraint))
            return TVirtualData::FindFirst(constraint);
        // Records appended since the index was filled (by this or another program) are not in it:
        // a new index is built over them all.
        if (LocalIndexOf(*constraint)->RecordCount != Table->GetRecordCount()) {
            TVirtualDBFIndex& stale = *LocalIndexOf(*constraint);
            stale.State = TVirtualLocalIndex::StateInvalid;
            stale.Clear();
            constraint->LocalIndex = FindOrCreateLocalIndex(*constraint);
            if (!LocalIndexOf(*constraint)) return TVirtualData::FindFirst(constraint);
            PrepareConstraint(*constraint);
        }
        return WalkLocalIndex(*constraint, true) ? GetRecordPosition() : -1;
    } catch (const Exception& e) {
        RaiseNamingTable(e);
    }
}

int64_t TDBFData::FindNext(int64_t position, TVirtualConstraint* constraint)
{
    if (position == -1 || !constraint) return -1;
    TDBFData::SetRecordPosition(position);
    return TDBFData::FindNextMatch(*constraint) ? TDBFData::GetRecordPosition() : -1;
}

bool TDBFData::FindNextMatch(TVirtualConstraint& constraint)
{
    try {
        // A plan's local index serves the scan under ikLocal; terms without one are looked up in the
        // production index when one of its tags can serve them; otherwise the records are read in order.
        if (!constraint.Items.empty() && LocalIndexOf(constraint)) return WalkLocalIndex(constraint, false);
        if (!constraint.Items.empty() && FOptions.IndexOnReading == ikLocal && Table->GetIndexFile()) {
            if (!FBuilt) BuildNativeLists(constraint);
            if (FAnyUsable) return NativeIndexNext(constraint);
        }
        return ScanNext(constraint);
    } catch (const Exception& e) {
        RaiseNamingTable(e);
    }
}

bool TDBFData::ScanNext(TVirtualConstraint& constraint)
{
    TDBFDBase& t = *Table;
    FCurrentRow = -1;
    for (;;) {
        t.Next();
        if (t.Eof()) return false;
        // A record the file no longer holds ends the table (the count is mended).
        if (!t.ReadRecord()) return false;
        if (AcceptRow(constraint)) return true;
    }
}

namespace {

// Tries of TakeRow and TakeMemoOfRow before they give up. A record that changed is taken again at once; a memo
// that failed on a record that stayed the same, or a record that left the row's bytes, is tried again after 1,
// 2, 4 ... 32 ms, so that the rollback that cut the memo file or changed the record has put it back.
constexpr int MaxTakes = 10;

void WaitForRollback(int waits) { std::this_thread::sleep_for(std::chrono::milliseconds(1 << std::min(waits, 5))); }

// What one try of a take came to: done with its result, or to be tried again at once or after a wait for a
// rollback. Failure is what the try raised, if anything.
struct TTakeTry {
    enum TNext { Done, Again, AfterWait } Next;
    bool Result = false;
    std::exception_ptr Failure;

    static TTakeTry Taken(bool result) { return {Done, result, nullptr}; }
};

// Runs a take's tries until one is done. The last of MaxTakes tries raises its failure as it came or, when it
// failed on nothing, the text tooOften() gives.
template <typename Try, typename Text>
bool TakeInTries(Try tryOnce, Text tooOften)
{
    int waits = 0;
    for (int attempt = 1;; ++attempt) {
        const TTakeTry taken = tryOnce();
        if (taken.Next == TTakeTry::Done) return taken.Result;
        if (attempt == MaxTakes) {
            if (taken.Failure) std::rethrow_exception(taken.Failure);
            throw Exception(tooOften());
        }
        if (taken.Next == TTakeTry::AfterWait) WaitForRollback(waits++);
    }
}

} // namespace

bool TDBFData::TakeRow(TVirtualConstraint& constraint)
{
    TDBFDBase& t = *Table;
    if (t.IsDeleted()) return false;
    // This connection holds the writer lock: no one else can change the record or its memos.
    if (t.InWriteSession()) {
        FCurrentRow = -1;
        return constraint.Items.empty() || !IsFilteredOut(constraint, -1);
    }
    const int32_t slot = RowSlot(constraint);
    TTakenRow& row = FRows[std::size_t(slot)];
    const int64_t position = GetRecordPosition();
    // The row is the current record while it is taken (memos asked for are taken with it) and once it is.
    struct TTaking {
        TDBFData& Data;
        TTakenRow& Row;
        bool Taken = false;
        ~TTaking()
        {
            Data.FTaking = false;
            Data.Table->ReleaseRecord();
            if (Taken) return;
            Row.Position = -1;
            Data.FCurrentRow = -1;
        }
    } taking{*this, row};
    // The memo columns the scan's previous row handed out: a scan that hands them out row after row takes them
    // with the row at once, which cannot fail on a record changed since; the others wait for SQLite to ask.
    // The scan's first row takes them all; a record that was no row (gone, deleted, filtered out) leaves the
    // guess as it was.
    if (row.Position >= 0) {
        row.Predicted = row.Given & FMemoColumnMask;
        row.Learned = true;
    }
    const uint64_t predicted = row.Predicted & FMemoColumnMask & constraint.ColumnsUsed;
    const auto startRow = [&] {
        std::fill(row.Taken.begin(), row.Taken.end(), 0);
        row.Given = 0;
        row.Position = position;
        FCurrentRow = slot;
    };
    const auto keepRow = [&] {
        row.Bytes.assign(t.GetRecordBuffer().begin(), t.GetRecordBuffer().end());
        taking.Taken = true;
        return true;
    };
    // Terms on the record's own bytes alone, and no memo handed out by the row before: the memos wait until
    // SQLite asks for them.
    const bool testsMemo = std::any_of(constraint.Items.begin(), constraint.Items.end(), [&](const auto& item) {
        return item.FieldIndex >= 0 && std::size_t(item.FieldIndex) < FMemoSlotOf.size() &&
               FMemoSlotOf[std::size_t(item.FieldIndex)] >= 0;
    });
    if (!testsMemo && !predicted) {
        startRow();
        if (!constraint.Items.empty() && IsFilteredOut(constraint, -1)) return false;
        return keepRow();
    }
    // A scan whose rows hand out memos one after the other takes its rows a batch at a time.
    if (row.Learned && predicted) {
        if (TBatchEntry* entry = BatchEntry(constraint, slot, position, predicted)) {
            entry->Valid = false;
            if (!entry->Row) return false;
            startRow();
            row.Memos.swap(entry->Memos);
            row.Taken.swap(entry->Taken);
            row.Given = entry->Given;
            return keepRow();
        }
    }
    bool waited = false;
    const auto tryOnce = [&]() -> TTakeTry {
        // The record as the file holds it after the wait is the one taken again.
        if (waited) {
            waited = false;
            if (t.CheckRecord() == TDBFDBase::TRecordCheck::Gone) return TTakeTry::Taken(false);
        }
        if (t.IsDeleted()) return TTakeTry::Taken(false);
        startRow();
        FTaking = true;
        FMemoTaken = false;
        FMemoFailed = false;
        std::exception_ptr failure;
        bool passes = false;
        // While the record is held no writer can write it: found unchanged at the end, it was the record all
        // along, whatever other sessions wrote and undid before.
        t.HoldRecord();
        try {
            passes = constraint.Items.empty() || !IsFilteredOut(constraint, -1);
            for (std::size_t k = 0; passes && k < FMemoColumns.size(); ++k)
                if (((predicted >> ColumnBit(FMemoColumns[k])) & 1) && !row.Taken[k]) TakeMemo(row, k);
        } catch (const Exception&) {
            failure = std::current_exception();
        }
        FTaking = false;
        // Refused on the record's own bytes: nothing read elsewhere can make that wrong.
        if (!passes && !failure && !FMemoTaken) return TTakeTry::Taken(false);
        const TDBFDBase::TRecordCheck check = t.CheckRecord();
        t.ReleaseRecord();
        if (check == TDBFDBase::TRecordCheck::Same && !failure) return TTakeTry::Taken(passes && keepRow());
        if (check == TDBFDBase::TRecordCheck::Gone) return TTakeTry::Taken(false);
        // A record that stayed the same fails the same way again, unless a memo failed to read: the memo file
        // may be half way through another writer's rollback (which cuts it before it puts the record back).
        if (check == TDBFDBase::TRecordCheck::Same && !FMemoFailed) std::rethrow_exception(failure);
        waited = check == TDBFDBase::TRecordCheck::Same;
        return {waited ? TTakeTry::AfterWait : TTakeTry::Again, false, failure};
    };
    return TakeInTries(tryOnce, [&] {
        return fmt::format("Record {} changed each of the {} times it was read with its memos.", position, MaxTakes);
    });
}

TDBFData::TBatchEntry* TDBFData::BatchEntry(TVirtualConstraint& constraint, int32_t slot, int64_t position,
                                            uint64_t predicted)
{
    TDBFDBase& t = *Table;
    TRowBatch& batch = FRows[std::size_t(slot)].Batch;
    bool fresh = false;
    if (position < batch.First || position >= batch.End) {
        if (position < batch.Refused) return nullptr;
        TakeBatch(constraint, slot, position, predicted);
        if (position >= batch.End) return nullptr;
        fresh = true;
    }
    const std::size_t i = std::size_t(position - batch.First);
    TBatchEntry& entry = batch.Entries[i];
    if (!entry.Valid) return nullptr;
    const auto record = t.GetRecordBuffer();
    const std::span<const unsigned char> held(batch.Bytes.data() + i * record.size(), record.size());
    if (!std::equal(held.begin(), held.end(), record.begin())) {
        // The record was read before the batch held it and changed in between: the row is the record as held,
        // unless the scan read it after the batch (it was read again since and changed then).
        if (!fresh) return nullptr;
        t.SetCurrentRecord(int32_t(position - 1), held);
    }
    return &entry;
}

void TDBFData::TakeBatch(TVirtualConstraint& constraint, int32_t slot, int64_t position, uint64_t predicted)
{
    // A scan's first batch is small (the statement may want few rows), each next one twice the last, up to a
    // block of the table file; the memos of one batch stop adding records past a megabyte.
    constexpr std::size_t BlockBytes = 64 * 1024, MemoBytes = 1024 * 1024;
    constexpr int32_t FirstRecords = 16;
    TDBFDBase& t = *Table;
    TTakenRow& row = FRows[std::size_t(slot)];
    TRowBatch& batch = row.Batch;
    batch.First = batch.End = position;
    // Until the batch holds the row, it is taken alone.
    batch.Refused = position + 1;
    const std::size_t length = t.GetRecordBuffer().size();
    if (length == 0) return;
    const int32_t block = int32_t(std::max<std::size_t>(1, BlockBytes / length));
    batch.Next = batch.Next <= 0 ? std::min(FirstRecords, block) : std::min(batch.Next * 2, block);
    const int32_t count = int32_t(std::min<int64_t>(batch.Next, int64_t(t.GetRecordCount()) - (position - 1)));
    if (count <= 0) return;
    // The scan's record comes back as it was, the lock and the memo file's window go, whatever happens.
    const std::vector<unsigned char> current(t.GetRecordBuffer().begin(), t.GetRecordBuffer().end());
    struct TRestore {
        TDBFData& Data;
        TTakenRow& Row;
        const std::vector<unsigned char>& Current;
        int64_t Position;
        bool Reading = false;
        ~TRestore()
        {
            Data.FTaking = false;
            if (Reading) Data.Table->EndMemoReads();
            Data.Table->ReleaseRecord();
            Data.Table->SetCurrentRecord(int32_t(Position - 1), Current);
            Row.Position = -1;
            Data.FCurrentRow = -1;
        }
    } restore{*this, row, current, position};
    const int32_t held = t.HoldRecords(int32_t(position - 1), count, batch.Bytes);
    if (held <= 0) return;
    if (batch.Entries.size() < std::size_t(held)) batch.Entries.resize(std::size_t(held));
    t.BeginMemoReads();
    restore.Reading = true;
    std::size_t memoBytes = 0;
    int32_t taken = 0;
    bool failed = false;
    for (; taken < held && memoBytes < MemoBytes; ++taken) {
        TBatchEntry& entry = batch.Entries[std::size_t(taken)];
        const int64_t at = position + taken;
        t.SetCurrentRecord(int32_t(at - 1), std::span(batch.Bytes.data() + std::size_t(taken) * length, length));
        entry.Valid = true;
        entry.Row = false;
        entry.Given = 0;
        // Its vectors take the row's place when it is taken: as many as the row's.
        if (entry.Memos.size() != FMemoColumns.size()) {
            entry.Memos.assign(FMemoColumns.size(), rtl::Variant());
            entry.Taken.assign(FMemoColumns.size(), 0);
        }
        if (t.IsDeleted()) continue;
        // The row as TakeRow takes one: the scan's terms tested, its memos in predicted taken.
        std::fill(row.Taken.begin(), row.Taken.end(), 0);
        row.Given = 0;
        row.Position = at;
        FCurrentRow = slot;
        FTaking = true;
        try {
            entry.Row = constraint.Items.empty() || !IsFilteredOut(constraint, -1);
            for (std::size_t k = 0; entry.Row && k < FMemoColumns.size(); ++k) {
                if (!((predicted >> ColumnBit(FMemoColumns[k])) & 1) || row.Taken[k]) continue;
                TakeMemo(row, k);
                if (row.Memos[k].IsBlob())
                    if (const auto& blob = row.Memos[k].AsBlob()) memoBytes += blob->Size();
            }
        } catch (const Exception&) {
            // Taken alone, with its tries and waits for a rollback.
            failed = true;
            break;
        }
        FTaking = false;
        entry.Given = row.Given;
        entry.Memos.swap(row.Memos);
        entry.Taken.swap(row.Taken);
    }
    restore.Reading = false;
    // A memo file cut while the memos were read may have given the bytes the cut emptied: every record of
    // the batch is taken alone.
    if (!t.EndMemoReads()) {
        batch.Refused = position + held;
        return;
    }
    // A record that is no longer what was held was cut off and written again (a writer's rollback, then an
    // append): its entry is no row.
    const int32_t again = taken > 0 ? t.ReadHeldRecords(int32_t(position - 1), taken, batch.Again) : 0;
    for (int32_t i = 0; i < taken; ++i)
        if (i >= again || std::memcmp(batch.Again.data() + std::size_t(i) * length,
                                      batch.Bytes.data() + std::size_t(i) * length, length) != 0)
            batch.Entries[std::size_t(i)].Valid = false;
    batch.End = position + taken;
    batch.Refused = batch.End + (failed ? 1 : 0);
}

void TDBFData::TakeMemo(TTakenRow& row, std::size_t k)
{
    const int n = FieldDescs[std::size_t(FMemoColumns[k])].ActualIndex;
    rtl::Variant& memo = row.Memos[k];
    bool null = false;
    try {
        // The slot's blob, when SQLite or a caller holds no share of it, takes the memo in its storage.
        null = Table->GetMemoFieldValue(n, memo);
    } catch (const Exception&) {
        FMemoTaken = true;
        FMemoFailed = true;
        throw;
    }
    if (!null) FMemoTaken = true;
    row.Taken[k] = null ? TakenNull : TakenValue;
}

bool TDBFData::AgreesWithRow(const TTakenRow& row) const
{
    const TDBFDBase& t = *Table;
    if (t.IsDeleted()) return false;
    const auto record = t.GetRecordBuffer();
    const auto same = [&](int n) {
        const dbf::TDBFFieldLayout& f = t.GetFieldLayout(n);
        return std::memcmp(record.data() + f.Offset, row.Bytes.data() + f.Offset, std::size_t(f.Length)) == 0;
    };
    // A column's null mark lives apart from its bytes.
    if (row.Given && t.GetNullFlagsField() >= 0 && !same(t.GetNullFlagsField())) return false;
    for (std::size_t c = 0; c < FieldDescs.size(); ++c)
        if (((row.Given >> ColumnBit(int32_t(c))) & 1) && !same(FieldDescs[c].ActualIndex)) return false;
    return true;
}

void TDBFData::TakeMemoOfRow(TTakenRow& row, std::size_t k)
{
    TDBFDBase& t = *Table;
    const int64_t position = row.Position;
    struct THolding {
        TDBFDBase& Table;
        ~THolding() { Table.ReleaseRecord(); }
    } holding{t};
    const auto tryOnce = [&]() -> TTakeTry {
        // The table's record holds the row's bytes here.
        t.HoldRecord();
        TDBFDBase::TRecordCheck check = t.CheckRecord();
        if (check == TDBFDBase::TRecordCheck::Changed && AgreesWithRow(row)) {
            // The row is the record as the file holds it: everything it handed out is the same there. Memos of
            // columns it has not handed out may be others now.
            row.Bytes.assign(t.GetRecordBuffer().begin(), t.GetRecordBuffer().end());
            for (std::size_t j = 0; j < FMemoColumns.size(); ++j)
                if (!((row.Given >> ColumnBit(FMemoColumns[j])) & 1)) row.Taken[j] = 0;
            check = TDBFDBase::TRecordCheck::Same;
        }
        std::exception_ptr failure;
        if (check == TDBFDBase::TRecordCheck::Same) {
            FMemoFailed = false;
            try {
                TakeMemo(row, k);
                return TTakeTry::Taken(true);
            } catch (const Exception&) {
                // A memo that fails on a record that stays the same fails the same way again, unless the memo
                // file is half way through another writer's rollback.
                if (!FMemoFailed) throw;
                failure = std::current_exception();
            }
        }
        t.ReleaseRecord();
        // The row's other columns still come from the bytes it was taken with.
        t.SetCurrentRecord(int32_t(position - 1), row.Bytes);
        return {TTakeTry::AfterWait, false, failure};
    };
    TakeInTries(tryOnce, [&] {
        return fmt::format("Record {} changed while the statement read it; its memo could not be read with the "
                           "values already read.",
                           position);
    });
}

const rtl::Variant* TDBFData::TakenMemo(int32_t field, bool& isNull)
{
    if (FCurrentRow < 0 || FMemoSlotOf[std::size_t(field)] < 0) return nullptr;
    TTakenRow& row = FRows[std::size_t(FCurrentRow)];
    const std::size_t k = std::size_t(FMemoSlotOf[std::size_t(field)]);
    if (row.Position != GetRecordPosition()) return nullptr;
    if (!row.Taken[k]) {
        if (FTaking)
            TakeMemo(row, k);
        else
            TakeMemoOfRow(row, k);
    }
    isNull = row.Taken[k] == TakenNull;
    return &row.Memos[k];
}

int32_t TDBFData::RowSlot(TVirtualConstraint& constraint)
{
    if (constraint.Scan >= 0 && std::size_t(constraint.Scan) < FRows.size() &&
        FRows[std::size_t(constraint.Scan)].InUse)
        return constraint.Scan;
    std::size_t slot = 0;
    while (slot < FRows.size() && FRows[slot].InUse) ++slot;
    if (slot == FRows.size()) FRows.emplace_back();
    TTakenRow& row = FRows[slot];
    row.InUse = true;
    row.Position = -1;
    row.Predicted = ~uint64_t(0);
    row.Learned = false;
    row.Batch.Reset();
    row.Memos.assign(FMemoColumns.size(), rtl::Variant());
    row.Taken.assign(FMemoColumns.size(), 0);
    constraint.Scan = int32_t(slot);
    return constraint.Scan;
}

void TDBFData::ForgetTakenRows()
{
    for (TTakenRow& row : FRows) {
        row.Position = -1;
        row.Batch.End = row.Batch.First;
    }
    FCurrentRow = -1;
}

void TDBFData::SetScanPosition(int64_t position, TVirtualConstraint& scan)
{
    // Another scan of the table moved it: this scan's row comes back as it was taken. A slot that holds no
    // row there (the records were written since) leaves the scan to read the record again.
    const std::size_t slot = std::size_t(scan.Scan);
    if (scan.Scan != FCurrentRow && slot < FRows.size() && FRows[slot].InUse && FRows[slot].Position == position &&
        position >= 1) {
        Table->SetCurrentRecord(int32_t(position - 1), FRows[slot].Bytes);
        FCurrentRow = scan.Scan;
        return;
    }
    TDBFData::SetRecordPosition(position);
}

void TDBFData::EndScan(TVirtualConstraint& scan)
{
    if (scan.Scan >= 0 && std::size_t(scan.Scan) < FRows.size()) {
        TTakenRow& row = FRows[std::size_t(scan.Scan)];
        row.InUse = false;
        row.Position = -1;
        row.Memos.assign(row.Memos.size(), rtl::Variant());
        row.Batch.Entries.clear();
        row.Batch.Reset();
        if (FCurrentRow == scan.Scan) FCurrentRow = -1;
    }
    scan.Scan = -1;
}

void TDBFData::FreeNativeScan()
{
    FBuilt = false;
    FAnyUsable = false;
    FDriverItem = -1;
    FCursor = 0;
    FLists.clear();
}

int64_t TDBFData::GetRecordPosition() { return int64_t(Table->GetRecNo()) + 1; }

void TDBFData::MoveToRecord(int64_t position)
{
    if (position < 1 || position > INT32_MAX) throw Exception(fmt::format("Invalid record position {}", position));
    FCurrentRow = -1;
    try {
        Table->SetRecNo(int32_t(position - 1));
        Table->ReadRecord();
    } catch (const Exception& e) {
        RaiseNamingTable(e);
    }
}

int64_t TDBFData::GetRecordCount() { return Table->GetRecordCount(); }

// ---------------------------------------------------------------------------------------------
// Values

bool TDBFData::IsFieldNull(int32_t field) { return Table->IsFieldNull(FieldDescs[std::size_t(field)].ActualIndex); }

void TDBFData::ReadFieldValue(rtl::Variant& v, int32_t field)
{
    Table->GetFieldValue(FieldDescs[std::size_t(field)].ActualIndex, v);
}

void TDBFData::GetFieldValue(rtl::Variant& v, int32_t field, bool& isNull)
{
    const int n = FieldDescs[std::size_t(field)].ActualIndex;
    v = rtl::Variant();
    // Taken first: a memo taken now is checked against the columns given before this one.
    const rtl::Variant* memo = TakenMemo(field, isNull);
    GiveColumn(field);
    if (memo) {
        if (isNull) return;
        v = *memo;
    } else {
        isNull = Table->IsFieldNull(n);
        if (isNull) return;
        Table->GetFieldValue(n, v);
    }
    // Null is the codec's answer for a nullable field that holds no value (a blank date whose null bit is
    // clear, as other writers leave an empty date): NULL, not damage. A value the table could not decode
    // comes back Empty.
    if (v.IsNull()) {
        isNull = true;
    } else if (v.IsEmpty()) {
        if (!(FOptions.IgnoreDataErrors || FOptions.AllFieldsAsNullable)) Table->RaiseInvalidFieldData(n);
        isNull = true;
    }
}

namespace {

// A text without a NUL inside goes to SQLite with its terminator (length -1): SQLite copies the terminator
// with it, where a text given by length is copied again for the first reader that asks for a C string.
void ResultText(sqlite3_context* ctx, const std::string& text)
{
    if (std::strlen(text.c_str()) == text.size())
        sqlite3_result_text(ctx, text.c_str(), -1, SQLITE_TRANSIENT);
    else
        sqlite3_result_text(ctx, text.data(), int(text.size()), SQLITE_TRANSIENT);
}

} // namespace

bool TDBFData::ColumnToResult(sqlite3_context* ctx, int32_t field)
{
    const TVirtualFieldDesc& desc = FieldDescs[std::size_t(field)];
    const int n = desc.ActualIndex;
    TDBFDBase& t = *Table;
    const char letter = t.GetFieldLayout(n).Letter;
    if (letter != dbf::ftype::Character && letter != dbf::ftype::Numeric && letter != dbf::ftype::Float &&
        letter != dbf::ftype::Date && letter != dbf::ftype::Logical)
        return FCurrentRow >= 0 && MemoToResult(ctx, field);
    GiveColumn(field);
    const std::uint16_t type = desc.DataType;
    if (letter == dbf::ftype::Character) {
        // Binary character fields are blobs: the module converts them.
        if (type != dtVarChar) return false;
        // Where blanks alone are NULL, one pass over the field answers the null test and reads the text.
        if (t.BlankCharacterFieldIsNull()) {
            if (t.GetFieldTextTo(n, FColumnText))
                ResultText(ctx, FColumnText);
            else
                sqlite3_result_null(ctx);
            return true;
        }
    }
    double number = 0;
    bool numberRead = false;
    if ((letter == dbf::ftype::Numeric || letter == dbf::ftype::Float) && t.NumberNullInItsBytes()) {
        // The null test and the number in one pass over the bytes.
        const int read = t.ReadFieldNumber(n, number);
        if (read == 0) return false;
        if (read < 0) {
            sqlite3_result_null(ctx);
            return true;
        }
        numberRead = true;
    } else if (t.IsFieldNull(n)) {
        sqlite3_result_null(ctx);
        return true;
    }
    switch (letter) {
    case dbf::ftype::Character:
        t.GetFieldTextTo(n, FColumnText);
        ResultText(ctx, FColumnText);
        return true;
    case dbf::ftype::Numeric:
    case dbf::ftype::Float: {
        double value = number;
        if (!numberRead && !t.TryGetFieldNumber(n, value)) return false;
        if (type >= dtReal && type <= dtMoney) {
            sqlite3_result_double(ctx, value);
            return true;
        }
        // A whole-number column takes the number truncated, as the module converts a real value.
        if (type >= dtTinyInt && type <= dtUBigInt) {
            if (WholeNumberFits(value))
                sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(value));
            else
                sqlite3_result_double(ctx, value);
            return true;
        }
        return false;
    }
    case dbf::ftype::Date: {
        int y, m, d;
        if (type != dtDate || !t.TryGetFieldDate(n, y, m, d)) return false;
        const auto text = sqlvirtual::IsoDateText(y, m, d);
        sqlite3_result_text(ctx, text.data(), -1, SQLITE_TRANSIENT);
        return true;
    }
    case dbf::ftype::Logical: {
        bool value;
        if (type != dtBoolean || !t.TryGetFieldLogical(n, value)) return false;
        sqlite3_result_int64(ctx, value ? 1 : 0);
        return true;
    }
    default: return false;
    }
}

bool TDBFData::MemoToResult(sqlite3_context* ctx, int32_t field)
{
    const uint16_t type = FieldDescs[std::size_t(field)].DataType;
    if (FMemoSlotOf[std::size_t(field)] < 0 || (type != dtMemo && type != dtWideMemo)) return false;
    bool isNull = false;
    const rtl::Variant* memo = TakenMemo(field, isNull);
    if (!memo || (!isNull && !memo->IsBlob())) return false;
    const TBlob* blob = isNull ? nullptr : memo->AsBlob().get();
    if (!isNull && !blob) return false;
    GiveColumn(field);
    if (isNull) {
        sqlite3_result_null(ctx);
        return true;
    }
    // The blob's bytes, as the module converts a memo column's value.
    const std::string& text = blob->AsString();
    sqlite3_result_text(ctx, text.data(), int(text.size()), SQLITE_TRANSIENT);
    return true;
}

void TDBFData::FreeFieldValue(rtl::Variant& v)
{
    if (v.IsBlob()) v = rtl::Variant();
}

bool TDBFData::MatchFieldValue(int32_t field, uint8_t operation, const rtl::Variant& value, uint8_t collationKind)
{
    const int n = FieldDescs.at(std::size_t(field)).ActualIndex;
    rtl::Variant& left = FMatchValue;
    left = rtl::Variant();
    bool leftNull = false;
    if (const rtl::Variant* memo = TakenMemo(field, leftNull)) {
        if (!leftNull) left = *memo;
    } else {
        leftNull = Table->IsFieldNull(n);
        if (!leftNull) Table->GetFieldValue(n, left);
    }
    // The row's acceptance rests on the column.
    GiveColumn(field);
    leftNull = leftNull || left.IsEmptyOrNull();
    if (operation == vop::IsNull) return leftNull;
    if (operation == vop::IsNotNull) return !leftNull;
    if (leftNull || value.IsEmptyOrNull()) return false;

    // Texts are compared as the table reads them, which is what SQLite is handed: character fields without
    // their trailing blanks and control characters, varchar fields with every character they hold.
    TRelation r;
    switch (FieldDescs[std::size_t(field)].DataType) {
    case dtReal: {
        double a, b;
        if (!VariantToDouble(left, a) || !VariantToDouble(value, b)) return operation == vop::NotEqual;
        r = ThreeWay(double(float(a)), double(float(b)));
        break;
    }
    case dtFloat:
    case dtExtended: {
        double a, b;
        if (!VariantToDouble(left, a) || !VariantToDouble(value, b)) return operation == vop::NotEqual;
        r = ThreeWay(a, b);
        break;
    }
    case dtDate:
    case dtTime:
    case dtDateTime:
    case dtTimeStamp: {
        // As SQLite compares the text the module hands it for the value with the term.
        const int c = vvtext::CompareDateTimeWithTerm(FieldDescs[std::size_t(field)].DataType, GetFieldScale(field),
                                                      left.AsDateTime(), value);
        if (c == -2) return false;
        r = FromOrder(c);
        break;
    }
    case dtMemo:
        if (left.IsBlob() && left.AsBlob()) left = rtl::Variant(left.AsBlob()->AsString());
        r = CompareVariants(left, value);
        break;
    default:
        // Texts under NOCASE or RTRIM compare as the local indexes sort them.
        if ((collationKind == vcoll::NoCase || collationKind == vcoll::RTrim) && left.IsText() && value.IsText())
            r = FromOrder(CompareCollatedTexts(*left.TextPtr(), *value.TextPtr(), collationKind));
        else
            r = CompareVariants(left, value);
        break;
    }
    return TestRelation(operation, r);
}

uint16_t TDBFData::GetFieldScale(int32_t field)
{
    // Date-times (T) and timestamps (@) hold milliseconds: SQLite gets them whatever the decimal count says.
    const TVirtualFieldDesc& desc = FieldDescs.at(std::size_t(field));
    if (desc.DataType == dtDateTime || desc.DataType == dtTimeStamp) return 3;
    return desc.Scale;
}

bool TDBFData::MatchFieldInt64(int32_t field, uint8_t operation, int64_t value)
{
    return MatchFieldValue(field, operation, rtl::Variant(value), vcoll::Binary);
}

bool TDBFData::MatchFieldFloat(int32_t field, uint8_t operation, double value)
{
    return MatchFieldValue(field, operation, rtl::Variant(value), vcoll::Binary);
}

// ---------------------------------------------------------------------------------------------
// Writes and transactions

void TDBFData::UpdateRecord(TVirtualValues& values)
{
    ForgetTakenRows();
    try {
        WithFieldOrder(values, &TDBFDBase::UpdateRecord);
    } catch (const Exception& e) {
        RaiseNamingTable(e);
    }
}

void TDBFData::InsertRecord(TVirtualValues& values)
{
    ForgetTakenRows();
    try {
        WithFieldOrder(values, &TDBFDBase::AppendRecord);
    } catch (const Exception& e) {
        RaiseNamingTable(e);
    }
}

void TDBFData::DeleteRecord(TVirtualValues&)
{
    ForgetTakenRows();
    try {
        Table->SetDeleted(true);
    } catch (const Exception& e) {
        RaiseNamingTable(e);
    }
}

void TDBFData::WithFieldOrder(TVirtualValues& values, void (TDBFDBase::*write)(TVirtualValues&))
{
    // The columns are the table's fields in field order; the values come back with what the write
    // set in them (change marks, old values, autoincrement counters).
    const std::size_t described = std::min(values.size(), FieldDescs.size());
    bool sameOrder = values.size() == std::size_t(Table->GetFieldCount());
    for (std::size_t i = 0; sameOrder && i < described; ++i) sameOrder = FieldDescs[i].ActualIndex == int32_t(i);
    if (sameOrder) {
        ((*Table).*write)(values);
        return;
    }
    TVirtualValues row(std::size_t(Table->GetFieldCount()));
    for (std::size_t i = 0; i < values.size() && i < FieldDescs.size(); ++i) {
        const int32_t n = FieldDescs[i].ActualIndex;
        if (n >= 0 && std::size_t(n) < row.size()) row[std::size_t(n)] = std::move(values[i]);
    }
    ((*Table).*write)(row);
    for (std::size_t i = 0; i < values.size() && i < FieldDescs.size(); ++i) {
        const int32_t n = FieldDescs[i].ActualIndex;
        if (n >= 0 && std::size_t(n) < row.size()) values[i] = std::move(row[std::size_t(n)]);
    }
}

bool TDBFData::InTransaction() { return Table->GetInTransaction(); }

namespace {

// The savepoint of a table transaction where the table joins SQLite's transaction (one statement, or from
// SAVEPOINT on): below every savepoint SQLite numbers (the lowest it rolls back to is -1), so that none of
// them ends it.
constexpr int StatementSavepoint = -2;

} // namespace

void TDBFData::StartTransaction()
{
    const bool own = !Table->GetInTransaction();
    try {
        if (own) Table->SetInTransaction(true);
        Table->BeginWrites();
        if (!own) Table->Savepoint(StatementSavepoint);
    } catch (const Exception& e) {
        if (own) Table->SetInTransaction(false);
        RaiseNamingTable(e);
    }
    FStatementSession = own;
    FStatementSavepoint = !own;
    FJoinLevel = std::numeric_limits<int>::max();
}

void TDBFData::StartStatementTransaction()
{
    StartTransaction();
    Table->SetStatementUndoneWhole(true);
}

void TDBFData::JoinTransaction()
{
    if (Table->GetInTransaction()) return;
    Table->SetInTransaction(true);
    FStatementSession = true;
    FStatementSavepoint = false;
    FJoinLevel = std::numeric_limits<int>::max();
}

void TDBFData::PrepareCommit()
{
    if (!FStatementSession) return;
    try {
        Table->PrepareCommit();
    } catch (const Exception& e) {
        RaiseNamingTable(e);
    }
}

void TDBFData::Commit()
{
    Table->SetStatementUndoneWhole(false);
    if (FStatementSavepoint) {
        FStatementSavepoint = false;
        Table->ReleaseSavepoint(StatementSavepoint);
    }
    if (!FStatementSession) return;
    FStatementSession = false;
    Table->SetInTransaction(false);
    try {
        Table->ClearTransactionData();
    } catch (const Exception& e) {
        RaiseNamingTable(e);
    }
}

void TDBFData::Rollback()
{
    Table->SetStatementUndoneWhole(false);
    if (FStatementSavepoint) {
        InvalidateLocalIndexes();
        FStatementSavepoint = false;
        try {
            Table->RollbackToSavepoint(StatementSavepoint);
        } catch (const Exception& e) {
            RaiseNamingTable(e);
        }
        Table->ReleaseSavepoint(StatementSavepoint);
    }
    if (!FStatementSession) return;
    FStatementSession = false;
    RollbackSession();
}

void TDBFData::Savepoint(int level)
{
    if (FJoinLevel == std::numeric_limits<int>::max()) FJoinLevel = level;
    try {
        // A statement about to write in the transaction: the lock is taken before it reads, when the table
        // may be written at all (a statement writing another table reads this one as it stands).
        if (FStatementSession && !Table->InWriteSession()) {
            Table->OpenFile(false, false);
            if (Table->GetWriteRefusal().empty()) Table->BeginWrites();
        }
        Table->Savepoint(level);
    } catch (const Exception& e) {
        RaiseNamingTable(e);
    }
}

void TDBFData::ReleaseSavepoint(int level) { Table->ReleaseSavepoint(level); }

void TDBFData::NoteSavepoint(int level)
{
    if (FJoinLevel == std::numeric_limits<int>::max()) FJoinLevel = level;
}

void TDBFData::RollbackToSavepoint(int level)
{
    // Records of the local indexes may have other keys now, or be gone.
    InvalidateLocalIndexes();
    try {
        if (level >= FJoinLevel)
            Table->RollbackToSavepoint(level);
        else if (FStatementSavepoint)
            Table->RollbackToSavepoint(StatementSavepoint); // which stays open
        else if (FStatementSession)
            Table->UndoSessionChanges(); // the session began with the table's joining
    } catch (const Exception& e) {
        RaiseNamingTable(e);
    }
}

void TDBFData::BeginTableTransaction()
{
    try {
        Table->ClearTransactionData();
    } catch (const Exception& e) {
        RaiseNamingTable(e);
    }
    Table->SetInTransaction(true);
    FStatementSession = false;
    FStatementSavepoint = false;
}

void TDBFData::PrepareTableCommit()
{
    try {
        Table->PrepareCommit();
    } catch (const Exception& e) {
        RaiseNamingTable(e);
    }
}

void TDBFData::CommitTableTransaction()
{
    Table->SetInTransaction(false);
    try {
        Table->ClearTransactionData();
    } catch (const Exception& e) {
        RaiseNamingTable(e);
    }
}

void TDBFData::RollbackTableTransaction() { RollbackSession(); }

void TDBFData::RollbackSession()
{
    Table->SetInTransaction(false);
    // Records of the local indexes may have other keys now, or be gone.
    InvalidateLocalIndexes();
    try {
        Table->RollbackTransactionData();
    } catch (const Exception& e) {
        RaiseNamingTable(e);
    }
}

void TDBFData::InvalidateLocalIndexes()
{
    for (auto& entry : LocalIndexes) {
        auto* index = dynamic_cast<TVirtualDBFIndex*>(entry.second.get());
        if (!index) continue;
        index->State = TVirtualLocalIndex::StateInvalid;
        index->Clear();
    }
}
