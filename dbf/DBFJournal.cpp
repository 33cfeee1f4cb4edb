#include "dbf/DBFJournal.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <span>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Files.h"

namespace fs = std::filesystem;

namespace dbf {

namespace {

constexpr char Magic[8] = {'D', 'B', 'F', 'J', 'R', 'N', 'L', '1'};
constexpr char MasterMagic[] = "DBFMSTR1\n";
constexpr std::size_t RecordHead = 8; // payload length, CRC-32
constexpr std::uint8_t KindFile = 1;
constexpr std::uint8_t KindImage = 2;
constexpr std::uint8_t KindMaster = 3;
constexpr std::size_t FileHead = 1 + 4 + 8;  // kind, number, size
constexpr std::size_t ImageHead = 1 + 4 + 8; // kind, number, offset
constexpr std::size_t MaxName = 4096;
constexpr std::size_t MaxPayload = ImageHead + TDBFJournal::ImageChunk;
// A table has at most a table file, a memo file and an index file; a journal naming more is no journal of ours.
constexpr std::size_t MaxFiles = 6;
// A master file names one journal per table of a transaction.
constexpr std::int64_t MaxMasterSize = 1 << 20;
constexpr const char* MasterInfix = "-mj";
constexpr std::size_t MasterDigits = 16;
// Savepoint images stay in memory up to this size, then go to a temporary file.
constexpr std::size_t SubJournalMemory = 4 << 20;
// The writes a session keeps in memory before it publishes them anyway.
constexpr std::size_t KeptLimit = 8 << 20;
// A run of records appended behind the count that no reader takes is written to its file at this size, ahead of
// the rest: a statement that appends megabytes keeps no more than this of them in memory.
constexpr std::size_t AppendedLimit = 1 << 20;
// A publish of at most this many bytes stays in memory as the files' bytes there (TFileEntry::Published).
constexpr std::size_t PublishedCacheLimit = 64 << 10;
// A publish's image records are gathered up to this many bytes, then written with one call.
constexpr std::size_t GatherLimit = 1 << 20;
// The capacity of the spare runs' memory a session keeps: a kept run's capacity is at most twice its bytes.
constexpr std::size_t SpareLimit = 2 * KeptLimit;

// The writer lock's byte: far beyond any table (a record count and length give less than 2^48 bytes),
// below the largest offset a lock may take.
constexpr off_t WriterLockByte = off_t(1) << 62;

void PutLE32(std::vector<unsigned char>& Out, std::uint32_t Value)
{
    const std::size_t at = Out.size();
    Out.resize(at + 4);
    for (std::size_t i = 0; i < 4; ++i) Out[at + i] = static_cast<unsigned char>(Value >> (8 * i));
}

void PutLE64(std::vector<unsigned char>& Out, std::int64_t Value)
{
    const std::size_t at = Out.size();
    Out.resize(at + 8);
    for (std::size_t i = 0; i < 8; ++i) Out[at + i] = static_cast<unsigned char>(std::uint64_t(Value) >> (8 * i));
}

// Stores Value little-endian at p: one store where the processor is little-endian.
template <class TValue>
void StoreLE(unsigned char* p, TValue Value)
{
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(p, &Value, sizeof Value);
    else
        for (std::size_t i = 0; i < sizeof Value; ++i) p[i] = static_cast<unsigned char>(Value >> (8 * i));
}

std::uint32_t GetLE32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::int64_t GetLE64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return std::int64_t(v);
}

std::uint32_t Crc(const unsigned char* Bytes, std::size_t Count)
{
    return std::uint32_t(crc32(crc32(0L, Z_NULL, 0), Bytes, uInt(Count)));
}

// A name the journal may name: a plain file name, so that a journal file never makes undo write outside
// its folder.
bool IsPlainName(const std::string& Name)
{
    return !Name.empty() && Name != "." && Name != ".." && Name.find('/') == std::string::npos &&
           Name.find('\0') == std::string::npos;
}

bool WriteAll(int Handle, const unsigned char* Bytes, std::size_t Count, std::int64_t Offset)
{
    std::size_t done = 0;
    while (done < Count) {
        ssize_t n = ::pwrite(Handle, Bytes + done, Count - done, off_t(Offset + std::int64_t(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

// Reads up to Count bytes; the count read (short at the end of the file); -1 on an error (errno set).
ssize_t ReadAll(int Handle, unsigned char* Bytes, std::size_t Count, std::int64_t Offset)
{
    std::size_t done = 0;
    while (done < Count) {
        ssize_t n = ::pread(Handle, Bytes + done, Count - done, off_t(Offset + std::int64_t(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += std::size_t(n);
    }
    return ssize_t(done);
}

// Flushes a descriptor's file to the disk (data, and the metadata needed to read it back).
bool SyncHandle(int Handle, bool DataOnly)
{
    int rc;
    while ((rc = DataOnly ? ::fdatasync(Handle) : ::fsync(Handle)) != 0 && errno == EINTR) {}
    return rc == 0;
}

// Flushes a folder, so that the files created, renamed or removed in it stay so after a power cut.
void SyncFolder(const fs::path& Folder)
{
    const fs::path folder = Folder.empty() ? fs::path(".") : Folder;
    const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0)
        throw Exception(fmt::format("Cannot flush the folder \"{}\": {}", folder.string(), std::strerror(errno)));
    const bool ok = SyncHandle(handle, false);
    const int error = errno;
    ::close(handle);
    // Some file systems cannot flush a folder; their renames are as durable as they get.
    if (!ok && error != EINVAL && error != EROFS)
        throw Exception(fmt::format("Cannot flush the folder \"{}\": {}", folder.string(), std::strerror(error)));
}

// Flushes a file of a journal's folder by name; a file that is gone has nothing to flush.
void SyncFile(const fs::path& File)
{
    fs::path file = File;
    try {
        file = ConfinedFile(File);
    } catch (const std::exception&) {
        return;
    }
    const rtl::TRegularFileOpen opened = rtl::OpenRegularFile(file, O_RDONLY | O_NOFOLLOW);
    if (opened.Handle < 0) {
        if (opened.Error == ENOENT) return;
        throw Exception(fmt::format("Cannot flush file \"{}\". {}", File.string(), opened.Reason()));
    }
    const bool ok = SyncHandle(opened.Handle, false);
    const int error = errno;
    ::close(opened.Handle);
    if (!ok) throw Exception(fmt::format("Cannot flush file \"{}\": {}", File.string(), std::strerror(error)));
}

std::unique_ptr<TDBFStream> OpenForUndo(const fs::path& File)
{
    auto stream = std::make_unique<TDBFFileStream>(File, false, TShareMode::DenyNone);
    // Readers of the table may be reading while the old bytes go back.
    stream->SetRangeLocks(true);
    return stream;
}

// Whether Name is the name a master file of a transaction gets.
bool IsMasterName(const std::string& Name)
{
    const auto at = Name.rfind(MasterInfix);
    if (at == std::string::npos || at == 0 || Name.size() != at + 3 + MasterDigits) return false;
    return std::all_of(Name.begin() + std::ptrdiff_t(at + 3), Name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether two paths name one folder, however each is spelled (relative, through links).
bool SameFolder(const fs::path& A, const fs::path& B)
{
    struct stat a, b;
    return ::stat((A.empty() ? fs::path(".") : A).c_str(), &a) == 0 &&
           ::stat((B.empty() ? fs::path(".") : B).c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The plain name of a file of Folder that Text names: a plain name, as journals and master files name each
// other now, or an absolute path of Folder (however spelled), as earlier writers named them; empty for
// anything else. A master of a transaction lies beside its journals, so that how the folder is spelled, or
// where it was moved to, never changes which master a journal has.
std::string NameInFolder(const fs::path& Folder, std::string_view Text)
{
    const std::string text(Text);
    if (IsPlainName(text)) return text;
    const fs::path path(text);
    if (text.find('\0') != std::string::npos || !path.is_absolute() || !IsPlainName(path.filename().string()) ||
        !SameFolder(path.parent_path(), Folder))
        return {};
    return path.filename().string();
}

// The name of the master file a journal's master record names (Text), a file beside the journal; empty, with
// the reason in Problem, when it names anything else.
std::string MasterNamed(const fs::path& Folder, std::string_view Text, std::string& Problem)
{
    const std::string name = NameInFolder(Folder, Text);
    if (!name.empty() && IsMasterName(name)) return name;
    const bool elsewhere = name.empty() && Text.find('\0') == std::string_view::npos &&
                           IsMasterName(fs::path(std::string(Text)).filename().string());
    Problem = elsewhere ? "a master record that names a file outside the journal's folder"
                        : "a master record that names no master file";
    return {};
}

// What reading a master file found.
enum class TMasterRead {
    Missing, // nothing stands under its name: its transaction committed
    Read,    // a master: the names of the journals it names
    Torn,    // a part of the master's first line: the master of a transaction that had not begun to commit
    Damaged, // anything else (no regular file, larger than a master is, other text): no master of ours
};

// Reads a master file, at most MaxMasterSize bytes of it, and the names of the journals it names, each a file
// of the master's folder. A line cut short names no journal yet; a line naming a file of another folder (an
// earlier writer's absolute path) names none of this folder.
TMasterRead ReadMaster(const fs::path& Master, std::vector<std::string>& Journals)
{
    Journals.clear();
    const rtl::TRegularFileOpen opened = rtl::OpenRegularFile(Master, O_RDONLY | O_NOFOLLOW);
    if (opened.Handle < 0) return opened.Error == ENOENT ? TMasterRead::Missing : TMasterRead::Damaged;
    struct Closer {
        int Handle;
        ~Closer() { ::close(Handle); }
    } closer{opened.Handle};
    // The size is asked before a byte is read, and no more than the bound is read whatever it says.
    struct stat st;
    if (::fstat(opened.Handle, &st) != 0 || st.st_size > MaxMasterSize) return TMasterRead::Damaged;
    std::string text(std::size_t(st.st_size), '\0');
    const ssize_t n = ReadAll(opened.Handle, reinterpret_cast<unsigned char*>(text.data()), text.size(), 0);
    if (n < 0) return TMasterRead::Damaged;
    text.resize(std::size_t(n));
    const std::string_view magic = MasterMagic;
    if (text.compare(0, magic.size(), magic) != 0)
        return magic.substr(0, text.size()) == text ? TMasterRead::Torn : TMasterRead::Damaged;
    const fs::path folder = Master.parent_path();
    for (std::size_t at = magic.size(); at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        std::string name = NameInFolder(folder, std::string_view(text).substr(at, end - at));
        if (!name.empty()) Journals.push_back(std::move(name));
        at = end + 1;
    }
    return TMasterRead::Read;
}

using TRanges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// How much of a range a set of ranges holds.
enum class THolding { None, All, Part };

// Sorts Ranges and joins those that overlap or touch.
void JoinRanges(TRanges& Ranges)
{
    if (Ranges.empty()) return;
    std::sort(Ranges.begin(), Ranges.end());
    std::size_t kept = 0;
    for (std::size_t i = 1; i < Ranges.size(); ++i) {
        if (Ranges[i].first <= Ranges[kept].second)
            Ranges[kept].second = std::max(Ranges[kept].second, Ranges[i].second);
        else
            Ranges[++kept] = Ranges[i];
    }
    Ranges.resize(kept + 1);
}

// Appends to Gaps, in order, the parts of [Begin, End) that the ranges from First to Last leave out: ranges
// in order, apart, the first one ending after Begin.
template <class TIt>
void AppendGaps(TIt First, TIt Last, std::int64_t Begin, std::int64_t End, TRanges& Gaps)
{
    std::int64_t at = Begin;
    for (; First != Last && First->first < End; ++First) {
        if (First->first > at) Gaps.emplace_back(at, First->first);
        at = std::max(at, First->second);
    }
    if (at < End) Gaps.emplace_back(at, End);
}

// Byte ranges [begin, end) kept disjoint and apart.
class TRangeSet {
public:
    // The parts of [Begin, End) the set lacks.
    TRanges Missing(std::int64_t Begin, std::int64_t End) const
    {
        TRanges gaps;
        AddMissing(Begin, End, gaps);
        return gaps;
    }

    // Appends the parts of [Begin, End) the set lacks to Gaps, in order.
    void AddMissing(std::int64_t Begin, std::int64_t End, TRanges& Gaps) const
    {
        auto it = FRanges.upper_bound(Begin);
        if (it != FRanges.begin() && std::prev(it)->second > Begin) --it;
        AppendGaps(it, FRanges.end(), Begin, End, Gaps);
    }

    void Add(std::int64_t Begin, std::int64_t End)
    {
        if (Begin >= End) return;
        // A range apart behind the last (the next record of an update, in order): no look-up.
        if (!FRanges.empty() && Begin > FRanges.rbegin()->second) {
            FRanges.emplace_hint(FRanges.end(), Begin, End);
            return;
        }
        auto it = FRanges.upper_bound(Begin);
        // Held already (a header written again): nothing to join.
        if (it != FRanges.begin() && std::prev(it)->second >= End) return;
        if (it != FRanges.begin() && std::prev(it)->second >= Begin) --it;
        while (it != FRanges.end() && it->first <= End) {
            Begin = std::min(Begin, it->first);
            End = std::max(End, it->second);
            it = FRanges.erase(it);
        }
        FRanges.emplace(Begin, End);
    }

    // Takes [Begin, End) out of the set.
    void Remove(std::int64_t Begin, std::int64_t End)
    {
        if (Begin >= End) return;
        auto it = FRanges.upper_bound(Begin);
        if (it != FRanges.begin() && std::prev(it)->second > Begin) --it;
        while (it != FRanges.end() && it->first < End) {
            const auto [from, to] = *it;
            it = FRanges.erase(it);
            if (from < Begin) FRanges.emplace(from, Begin);
            if (to > End) {
                FRanges.emplace(End, to);
                break;
            }
        }
    }

    // How much of [Begin, End) (not empty) the set holds.
    THolding Holding(std::int64_t Begin, std::int64_t End) const
    {
        auto it = FRanges.upper_bound(Begin);
        if (it != FRanges.begin() && std::prev(it)->second > Begin) --it;
        if (it == FRanges.end() || it->first >= End) return THolding::None;
        // The ranges are apart: one holds all of it or none does.
        return it->first <= Begin && it->second >= End ? THolding::All : THolding::Part;
    }

    // Whether the set holds any byte of [Begin, End).
    bool Overlaps(std::int64_t Begin, std::int64_t End) const
    {
        auto it = FRanges.upper_bound(Begin);
        if (it != FRanges.begin() && std::prev(it)->second > Begin) return true;
        return it != FRanges.end() && it->first < End;
    }

    void Clear() { FRanges.clear(); }
    const std::map<std::int64_t, std::int64_t>& Ranges() const { return FRanges; }

private:
    std::map<std::int64_t, std::int64_t> FRanges;
};

// Byte ranges as TRangeSet keeps them, in a sorted vector while they are few, in a TRangeSet once they are
// many: a savepoint's sets (a row's holds a range or two) take and drop their ranges without a tree node
// each, and a statement's that grows to thousands of ranges in any order still takes each in log time.
class TSmallRangeSet {
public:
    // Appends the parts of [Begin, End) the set lacks to Gaps, in order.
    void AddMissing(std::int64_t Begin, std::int64_t End, TRanges& Gaps) const
    {
        if (FLarge) return FLarge->AddMissing(Begin, End, Gaps);
        AppendGaps(FirstEndingAfter(Begin), FFlat.end(), Begin, End, Gaps);
    }

    TRanges Missing(std::int64_t Begin, std::int64_t End) const
    {
        TRanges gaps;
        AddMissing(Begin, End, gaps);
        return gaps;
    }

    void Add(std::int64_t Begin, std::int64_t End)
    {
        if (Begin >= End) return;
        if (FLarge) return FLarge->Add(Begin, End);
        // A range apart behind the last (a row savepoint's first) goes to the end.
        if (FFlat.empty() || (Begin > FFlat.back().second && FFlat.size() < MaxFlat)) {
            FFlat.emplace_back(Begin, End);
            return;
        }
        // The ranges it touches or overlaps are joined with it.
        const auto first = std::partition_point(FFlat.begin(), FFlat.end(),
                                                [Begin](const auto& range) { return range.second < Begin; });
        auto last = first;
        while (last != FFlat.end() && last->first <= End) ++last;
        if (first == last) {
            if (FFlat.size() < MaxFlat) {
                FFlat.insert(first, {Begin, End});
                return;
            }
            FLarge = std::make_unique<TRangeSet>();
            for (auto [from, to] : FFlat) FLarge->Add(from, to);
            FFlat.clear();
            return FLarge->Add(Begin, End);
        }
        first->first = std::min(Begin, first->first);
        first->second = std::max(End, std::prev(last)->second);
        FFlat.erase(std::next(first), last);
    }

    // Takes [Begin, End) out of the set.
    void Remove(std::int64_t Begin, std::int64_t End)
    {
        if (Begin >= End) return;
        if (FLarge) return FLarge->Remove(Begin, End);
        const auto first = FirstEndingAfter(Begin);
        auto last = first;
        while (last != FFlat.end() && last->first < End) ++last;
        if (first == last) return;
        const std::pair<std::int64_t, std::int64_t> left{first->first, Begin}, right{End, std::prev(last)->second};
        auto at = FFlat.erase(first, last);
        if (right.first < right.second) at = FFlat.insert(at, right);
        if (left.first < left.second) FFlat.insert(at, left);
    }

    // How much of [Begin, End) (not empty) the set holds.
    THolding Holding(std::int64_t Begin, std::int64_t End) const
    {
        if (FLarge) return FLarge->Holding(Begin, End);
        if (FFlat.empty()) return THolding::None;
        const auto it = FirstEndingAfter(Begin);
        if (it == FFlat.end() || it->first >= End) return THolding::None;
        return it->first <= Begin && it->second >= End ? THolding::All : THolding::Part;
    }

    bool Empty() const { return FLarge ? FLarge->Ranges().empty() : FFlat.empty(); }

    // Empties the set, keeping the vector's memory.
    void Clear()
    {
        FFlat.clear();
        FLarge.reset();
    }

private:
    static constexpr std::size_t MaxFlat = 32;

    TRanges::const_iterator FirstEndingAfter(std::int64_t At) const
    {
        return std::partition_point(FFlat.begin(), FFlat.end(), [At](const auto& range) { return range.second <= At; });
    }

    TRanges FFlat;                     // apart and not touching, in order; empty while FLarge holds the set
    std::unique_ptr<TRangeSet> FLarge; // the set once it outgrew MaxFlat ranges
};

} // namespace

// ---------------------------------------------------------------------------------------------
// A kept run's bytes: memory that grows without zero fill and without copying its bytes into fresh pages. Small
// runs live in the heap; from MapFrom bytes on a run has pages of its own, grown by mremap, which moves no byte
// and touches no page until it is written. The bytes past a new size are undefined until the caller writes them.

class TDBFJournal::TRunBytes {
public:
    // A run this large or larger has pages of its own; its memory is worth keeping for the next runs.
    static constexpr std::size_t MapFrom = 64 << 10;

    TRunBytes() = default;
    TRunBytes(const TRunBytes&) = delete;
    TRunBytes& operator=(const TRunBytes&) = delete;
    TRunBytes(TRunBytes&& Other) noexcept
        : FData(std::exchange(Other.FData, nullptr)), FSize(std::exchange(Other.FSize, 0)),
          FCapacity(std::exchange(Other.FCapacity, 0))
    {
    }
    TRunBytes& operator=(TRunBytes&& Other) noexcept
    {
        if (this != &Other) {
            Release();
            FData = std::exchange(Other.FData, nullptr);
            FSize = std::exchange(Other.FSize, 0);
            FCapacity = std::exchange(Other.FCapacity, 0);
        }
        return *this;
    }
    ~TRunBytes() { Release(); }

    unsigned char* Data() { return FData; }
    const unsigned char* Data() const { return FData; }
    std::size_t Size() const { return FSize; }
    std::size_t Capacity() const { return FCapacity; }
    bool Mapped() const { return FCapacity >= MapFrom; }

    // Sets the size; the bytes up to the old size stay, those beyond it are undefined. Raises when memory
    // cannot be had.
    void Resize(std::size_t Size)
    {
        if (Size > FCapacity) Grow(Size);
        FSize = Size;
    }

private:
    [[gnu::noinline]] void Grow(std::size_t Size)
    {
        const std::size_t capacity = std::max({Size, 2 * FCapacity, std::size_t(64)});
        void* data;
        if (capacity < MapFrom) {
            data = std::realloc(FData, capacity);
            if (!data) throw std::bad_alloc();
        } else {
            const std::size_t pages = (capacity + PageSize() - 1) / PageSize() * PageSize();
            if (Mapped())
                data = ::mremap(FData, FCapacity, pages, MREMAP_MAYMOVE);
            else
                data = ::mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (data == MAP_FAILED) throw std::bad_alloc();
            if (!Mapped() && FData) {
                std::memcpy(data, FData, FSize);
                std::free(FData);
            }
            FData = static_cast<unsigned char*>(data);
            FCapacity = pages;
            return;
        }
        FData = static_cast<unsigned char*>(data);
        FCapacity = capacity;
    }

    void Release()
    {
        if (Mapped())
            ::munmap(FData, FCapacity);
        else
            std::free(FData);
        FData = nullptr;
        FSize = FCapacity = 0;
    }

    static std::size_t PageSize()
    {
        static const std::size_t size = std::size_t(::sysconf(_SC_PAGESIZE));
        return size;
    }

    unsigned char* FData = nullptr;
    std::size_t FSize = 0;
    std::size_t FCapacity = 0; // page-rounded once Mapped
};

// ---------------------------------------------------------------------------------------------
// One file of the journal: the observer its streams report to.

class TDBFJournal::TFileEntry final : public TDBFWriteObserver {
public:
    TFileEntry(TDBFJournal& Journal, std::string Name, std::uint32_t Id)
        : FJournal(Journal), Name(std::move(Name)), Id(Id)
    {
    }

    void BeforeWrite(TDBFStream& Stream, std::int64_t offset, std::size_t count) override
    {
        if (!FJournal.FActive || FJournal.FUndoing) return;
        // A write that is not kept goes after the kept ones, as it came after them.
        FJournal.Publish();
        DropPublished();
        FJournal.Touch(*this, Stream);
        FJournal.SaveRange(*this, Stream, offset, offset + std::int64_t(count));
        FJournal.SaveForSavepoints(*this, Stream, offset, offset + std::int64_t(count));
        FJournal.NoteWritten(*this, offset, offset + std::int64_t(count));
        FJournal.FlushRecords();
        if (KnownSize >= 0) KnownSize = std::max(KnownSize, offset + std::int64_t(count));
    }

    void BeforeSetSize(TDBFStream& Stream, std::int64_t size) override
    {
        if (!FJournal.FActive || FJournal.FUndoing) return;
        FJournal.Publish();
        DropPublished();
        FJournal.Touch(*this, Stream);
        // The bytes a cut removes; an extension changes nothing below the old size.
        const std::int64_t current = SizeOf(Stream);
        FJournal.SaveRange(*this, Stream, size, current);
        FJournal.SaveForSavepoints(*this, Stream, size, current);
        FJournal.NoteWritten(*this, std::min(size, current), std::max(size, current));
        FJournal.FlushRecords();
        if (KnownSize >= 0) KnownSize = size;
    }

    // The file's size may be anything after a failed change: it is asked again.
    void ChangeFailed(TDBFStream&) override
    {
        KnownSize = -1;
        DropPublished();
    }

    bool ExcludesWriters() const override { return FJournal.ExcludesWritersNow(); }

    // While the session holds the writer lock, a write is kept here until the journal publishes it: the
    // before-images of everything kept then go to the journal with one flush. The savepoints' images are
    // taken now, as the bytes stand before this write (kept ones included): from Before when the writer
    // holds them.
    bool Defer(TDBFStream& Stream, std::int64_t offset, const void* buffer, std::size_t count, bool Unpublished,
               const void* Before) override
    {
        if (!ExcludesWriters() || FJournal.FUndoing) return false;
        FJournal.Touch(*this, Stream);
        const std::int64_t end = offset + std::int64_t(count);
        FJournal.SaveForSavepoints(*this, Stream, offset, end, static_cast<const unsigned char*>(Before));
        Keep(offset, static_cast<const unsigned char*>(buffer), count);
        if (!Unpublished) Locked.Add(offset, end);
        if (KnownSize >= 0) KnownSize = std::max(KnownSize, end);
        // Memory stays bounded: a large statement publishes what it has so far, and the records it appends
        // behind the count go to the file once they fill AppendedLimit bytes.
        if (FJournal.FKeptBytes > KeptLimit)
            FJournal.Publish();
        else if (Unpublished && LastRun != Kept.end() && LastRun->second.Size() >= AppendedLimit &&
                 offset >= LastRun->first && end <= EndOf(*LastRun) &&
                 !Locked.Overlaps(LastRun->first, EndOf(*LastRun)))
            FJournal.PublishAppended(*this);
        return true;
    }

    std::size_t Overlay(std::int64_t offset, void* buffer, std::size_t count, std::size_t read) const override
    {
        if (Kept.empty()) return read;
        auto* bytes = static_cast<unsigned char*>(buffer);
        const std::int64_t end = offset + std::int64_t(count);
        // Between the file's end and kept bytes beyond it the file will hold zeros.
        const std::int64_t shown = std::max(offset + std::int64_t(read), std::min(end, KeptEnd()));
        if (shown > offset + std::int64_t(read)) std::memset(bytes + read, 0, std::size_t(shown - offset) - read);
        auto it = Kept.upper_bound(offset);
        if (it != Kept.begin()) --it;
        for (; it != Kept.end() && it->first < end; ++it) {
            const std::int64_t from = std::max(offset, it->first);
            const std::int64_t to = std::min(end, EndOf(*it));
            if (from < to)
                std::memcpy(bytes + (from - offset), it->second.Data() + (from - it->first), std::size_t(to - from));
        }
        return std::size_t(shown - offset);
    }

    std::int64_t KeptEnd() const override { return Kept.empty() ? 0 : EndOf(*Kept.rbegin()); }

    using TRuns = std::map<std::int64_t, TRunBytes>;
    static std::int64_t EndOf(const TRuns::value_type& Run) { return Run.first + std::int64_t(Run.second.Size()); }

    // Adds a write to the kept runs, joining it with every run it overlaps or touches.
    void Keep(std::int64_t offset, const unsigned char* bytes, std::size_t count)
    {
        const std::int64_t end = offset + std::int64_t(count);
        // The usual writes need no look-up: a record appended to the run the last write went to (over the
        // end-of-file byte behind the last record), a header written again within the first run.
        if (LastRun != Kept.end() && offset >= LastRun->first && offset <= EndOf(*LastRun)) {
            const std::int64_t runEnd = EndOf(*LastRun);
            const auto next = std::next(LastRun);
            if (end <= runEnd || next == Kept.end() || next->first > end) {
                TRunBytes& run = LastRun->second;
                if (end > runEnd) {
                    GrowRun(run, std::size_t(end - LastRun->first));
                    FJournal.FKeptBytes += std::size_t(end - runEnd);
                }
                std::memcpy(run.Data() + (offset - LastRun->first), bytes, count);
                return;
            }
        }
        // A run apart behind the last one (the next record of an update, in order): no look-up either.
        if (!Kept.empty() && offset > EndOf(*Kept.rbegin())) {
            TRunBytes run;
            GrowRun(run, count);
            std::memcpy(run.Data(), bytes, count);
            FJournal.FKeptBytes += count;
            LastRun = Kept.emplace_hint(Kept.end(), offset, std::move(run));
            return;
        }
        if (!Kept.empty() && offset >= Kept.begin()->first && end <= EndOf(*Kept.begin())) {
            std::memcpy(Kept.begin()->second.Data() + (offset - Kept.begin()->first), bytes, count);
            return;
        }
        std::int64_t begin = offset, joinedEnd = end;
        auto first = Kept.upper_bound(begin);
        if (first != Kept.begin() && EndOf(*std::prev(first)) >= begin) --first;
        auto last = first;
        std::size_t dropped = 0;
        for (; last != Kept.end() && last->first <= joinedEnd; ++last) {
            joinedEnd = std::max(joinedEnd, EndOf(*last));
            dropped += last->second.Size();
        }
        if (first != last) begin = std::min(begin, first->first);
        // Counted once the joined run has its room.
        const std::size_t keptBytes = FJournal.FKeptBytes - dropped + std::size_t(joinedEnd - begin);
        if (first != last && first->first == begin) {
            // The run that starts where the joined one does grows in place, the others are copied into it.
            TRunBytes& run = first->second;
            GrowRun(run, std::size_t(joinedEnd - begin));
            FJournal.FKeptBytes = keptBytes;
            for (auto it = std::next(first); it != last; ++it) {
                std::memcpy(run.Data() + (it->first - begin), it->second.Data(), it->second.Size());
                FJournal.GiveSpare(std::move(it->second));
            }
            std::memcpy(run.Data() + (offset - begin), bytes, count);
            Kept.erase(std::next(first), last);
            LastRun = first;
            return;
        }
        TRunBytes run;
        GrowRun(run, std::size_t(joinedEnd - begin));
        FJournal.FKeptBytes = keptBytes;
        for (auto it = first; it != last; ++it) {
            std::memcpy(run.Data() + (it->first - begin), it->second.Data(), it->second.Size());
            FJournal.GiveSpare(std::move(it->second));
        }
        std::memcpy(run.Data() + (offset - begin), bytes, count);
        LastRun = Kept.emplace_hint(Kept.erase(first, last), begin, std::move(run));
    }

    // Sets Run's size to Size, growing it into a spare run's memory when one has room (its pages are written
    // already), else where it is.
    void GrowRun(TRunBytes& Run, std::size_t Size)
    {
        if (Size > Run.Capacity() && !FJournal.FSpareRuns.empty()) {
            TRunBytes spare = FJournal.TakeSpare(Size);
            if (spare.Capacity() >= Size) {
                spare.Resize(Size);
                if (Run.Size() > 0) std::memcpy(spare.Data(), Run.Data(), Run.Size());
                std::swap(Run, spare);
                FJournal.GiveSpare(std::move(spare));
                return;
            }
        }
        Run.Resize(Size);
    }

    // Drops the kept bytes in [Begin, End), splitting a run that reaches over either end.
    void Forget(std::int64_t Begin, std::int64_t End)
    {
        if (Begin >= End) return;
        LastRun = Kept.end();
        auto it = Kept.upper_bound(Begin);
        if (it != Kept.begin() && EndOf(*std::prev(it)) > Begin) --it;
        while (it != Kept.end() && it->first < End) {
            const std::int64_t from = it->first, to = EndOf(*it);
            TRunBytes& run = it->second;
            FJournal.FKeptBytes -= run.Size();
            if (to > End) {
                TRunBytes right;
                GrowRun(right, std::size_t(to - End));
                std::memcpy(right.Data(), run.Data() + (End - from), right.Size());
                Kept.emplace_hint(std::next(it), End, std::move(right));
                FJournal.FKeptBytes += std::size_t(to - End);
            }
            if (from < Begin) {
                // The part before Begin stays where it is.
                run.Resize(std::size_t(Begin - from));
                FJournal.FKeptBytes += std::size_t(Begin - from);
                ++it;
            } else {
                FJournal.GiveSpare(std::move(run));
                it = Kept.erase(it);
            }
            if (to > End) break;
        }
        Locked.Remove(Begin, End);
    }

    // Drops every kept run, their memory kept for the next runs.
    void DropKeptRuns()
    {
        for (auto& [offset, run] : Kept) FJournal.GiveSpare(std::move(run));
        Kept.clear();
        LastRun = Kept.end();
    }

    // Forgets the runs of the last publish.
    void DropPublished()
    {
        for (auto& [offset, run] : Published) FJournal.GiveSpare(std::move(run));
        Published.clear();
    }

    // Reads count bytes at offset as they stand now (the file with the kept bytes over it), without asking
    // the file when kept or last published bytes hold the whole range: a one-row statement's savepoint
    // takes what the statement before it wrote (the header, the end-of-file byte) from memory.
    std::size_t ReadNow(TDBFStream& Stream, std::int64_t offset, unsigned char* bytes, std::size_t count)
    {
        // A run that holds the whole range: kept (the statements of a transaction not published yet), or
        // the last published.
        const auto within = [&](const TRuns& runs) {
            auto it = runs.upper_bound(offset);
            if (it == runs.begin()) return false;
            --it;
            if (offset + std::int64_t(count) > EndOf(*it)) return false;
            std::memcpy(bytes, it->second.Data() + (offset - it->first), count);
            return true;
        };
        // The header in the first run, the end-of-file byte in the run the records grow: found without a look-up.
        for (const auto run : {Kept.begin(), LastRun})
            if (run != Kept.end() && offset >= run->first && offset + std::int64_t(count) <= EndOf(*run)) {
                std::memcpy(bytes, run->second.Data() + (offset - run->first), count);
                return count;
            }
        if (within(Kept)) return count;
        if (within(Published)) return Overlay(offset, bytes, count, count);
        return Stream.ReadAt(offset, bytes, count);
    }

    // The size of the file Stream stands for: while no other writer can change it, the one known since the
    // file was last asked and followed through every change since.
    std::int64_t SizeOf(TDBFStream& Stream)
    {
        if (KnownSize >= 0) return KnownSize;
        const std::int64_t size = Stream.Size();
        if (ExcludesWriters()) KnownSize = size;
        return size;
    }

    TDBFJournal& FJournal;
    const std::string Name;
    const std::uint32_t Id;        // the entry's number in the savepoint images, for the journal's life
    bool Touched = false;          // this session
    std::uint32_t Number = 0;      // in this session's journal file
    std::int64_t OriginalSize = 0; // at the file's first change in this session
    TRangeSet Saved;               // ranges whose before-image the journal file holds
    std::int64_t KnownSize = -1;   // the file's size while writers are excluded (SizeOf); -1: ask the file
    // Writes not yet made, by offset: apart and not touching.
    TRuns Kept;
    // The run the last write to Kept went to, or Kept.end(): Keep's first guess.
    TRuns::iterator LastRun = Kept.end();
    // The kept bytes that some write other than WriteUnpublishedAt gave: a reader may take them, so they are
    // published under the range lock; the rest (records appended behind the count the header publishes)
    // without it.
    TRangeSet Locked;
    // The runs of the last small publish, as the file holds them now (while the session holds the writer
    // lock and nothing else has written the file since): ReadNow's cache.
    TRuns Published;
    std::unique_ptr<TDBFStream> Writer; // the file opened for publishing, for the session
};

// What one open savepoint keeps of each file changed while it was open. An ended savepoint's state is kept
// for the next one (Clear), so that a savepoint a row allocates nothing once the rows before it have.
struct TDBFJournal::TSavepointState {
    struct TFile {
        std::int64_t Size = 0;  // when the savepoint opened
        TSmallRangeSet Saved;   // ranges whose bytes of that moment the savepoint images hold
        TSmallRangeSet Written; // ranges written on the disk since (published, or changed unkept)
    };
    // The files, in the order they first changed; the entries past Count are storage for the next ones.
    class TFiles {
    public:
        bool empty() const { return FCount == 0; }
        auto begin() { return FItems.begin(); }
        auto end() { return FItems.begin() + std::ptrdiff_t(FCount); }
        TFile* Find(const TFileEntry* Entry)
        {
            // A row writes one file after another: the file asked for last is asked for again first.
            if (FLast < FCount && FItems[FLast].first == Entry) return &FItems[FLast].second;
            for (std::size_t i = 0; i < FCount; ++i)
                if (FItems[i].first == Entry) {
                    FLast = i;
                    return &FItems[i].second;
                }
            return nullptr;
        }
        // The file of Entry, and whether it was added now (with its Size 0 and its sets empty).
        std::pair<TFile*, bool> Open(TFileEntry* Entry)
        {
            if (TFile* found = Find(Entry)) return {found, false};
            if (FCount == FItems.size()) FItems.emplace_back();
            FLast = FCount;
            auto& item = FItems[FCount++];
            item.first = Entry;
            return {&item.second, true};
        }
        void Clear()
        {
            for (std::size_t i = 0; i < FCount; ++i) {
                FItems[i].second.Size = 0;
                FItems[i].second.Saved.Clear();
                FItems[i].second.Written.Clear();
            }
            FCount = 0;
        }

    private:
        std::vector<std::pair<TFileEntry*, TFile>> FItems;
        std::size_t FCount = 0;
        std::size_t FLast = 0; // the item Find found last
    };
    void Clear()
    {
        Level = 0;
        SubStart = 0;
        Files.Clear();
        SameAsBelow = false;
    }
    int Level = 0;
    std::int64_t SubStart = 0; // the images of this savepoint and of those inside it start here
    TFiles Files;
    // Opened when nothing had changed since the savepoint below it opened (a row's inside a one-row
    // statement's): it stands for the same moment, so the one below keeps the images of both.
    bool SameAsBelow = false;
};

// The savepoint images: records (entry id, offset, length, bytes) in the order they were taken, one after the
// other in one buffer until they grow large, then in an unnamed temporary file. A record's bytes are read
// straight into the buffer.
class TDBFJournal::TSubJournal {
public:
    ~TSubJournal()
    {
        if (FHandle >= 0) ::close(FHandle);
    }

    std::int64_t Size() const { return FSize; }

    // Appends a record of Length bytes that Fill(bytes) puts in place. When Fill raises the record is not
    // added.
    template <class TFill>
    void Append(std::uint32_t Entry, std::int64_t Offset, std::uint32_t Length, TFill&& Fill)
    {
        const std::size_t size = Head + Length;
        if (FHandle < 0 && std::size_t(FSize) + size > SubJournalMemory) Spill();
        unsigned char* record;
        if (FHandle < 0) {
            Reserve(std::size_t(FSize) + size);
            record = FMemory.get() + FSize;
        } else {
            FSpilled.resize(size);
            record = FSpilled.data();
        }
        StoreLE(record, Entry);
        StoreLE(record + 4, std::uint64_t(Offset));
        StoreLE(record + 12, Length);
        Fill(record + Head);
        if (FHandle >= 0 && !WriteAll(FHandle, record, size, FSize))
            throw Exception(fmt::format("Cannot write the savepoint file: {}", std::strerror(errno)));
        FSize += std::int64_t(size);
    }

    // Whether the images went to a temporary file.
    bool Spilled() const { return FHandle >= 0; }

    // Calls Visit(entry, offset, bytes, length) for every record from At on, in order.
    template <class TVisit>
    void ForEach(std::int64_t At, TVisit&& Visit)
    {
        std::vector<unsigned char> bytes;
        while (At < FSize) {
            unsigned char head[Head];
            Read(At, head, sizeof head);
            const std::uint32_t length = GetLE32(head + 12);
            bytes.resize(length);
            Read(At + std::int64_t(Head), bytes.data(), length);
            Visit(GetLE32(head), GetLE64(head + 4), bytes.data(), length);
            At += std::int64_t(Head + length);
        }
    }

    void Truncate(std::int64_t At)
    {
        FSize = std::min(FSize, At);
        if (FHandle >= 0 && ::ftruncate(FHandle, off_t(FSize)) != 0) {
            // The file keeps stale bytes beyond FSize; they are never read.
        }
    }

private:
    static constexpr std::size_t Head = 16; // entry id, offset, length

    // Room for Size bytes in memory, the records so far kept.
    void Reserve(std::size_t Size)
    {
        if (Size <= FCapacity) return;
        const std::size_t capacity = std::max({Size, 2 * FCapacity, std::size_t(4096)});
        auto memory = std::make_unique_for_overwrite<unsigned char[]>(capacity);
        if (FSize > 0) std::memcpy(memory.get(), FMemory.get(), std::size_t(FSize));
        FMemory = std::move(memory);
        FCapacity = capacity;
    }

    void Read(std::int64_t At, unsigned char* Bytes, std::size_t Count)
    {
        if (FHandle < 0) {
            std::memcpy(Bytes, FMemory.get() + At, Count);
            return;
        }
        if (ReadAll(FHandle, Bytes, Count, At) != ssize_t(Count))
            throw Exception(fmt::format("Cannot read the savepoint file: {}", std::strerror(errno)));
    }

    void Spill()
    {
        std::FILE* file = std::tmpfile();
        if (!file) throw Exception(fmt::format("Cannot create a savepoint file: {}", std::strerror(errno)));
        FHandle = ::dup(::fileno(file));
        std::fclose(file);
        if (FHandle < 0) throw Exception(fmt::format("Cannot create a savepoint file: {}", std::strerror(errno)));
        if (!WriteAll(FHandle, FMemory.get(), std::size_t(FSize), 0)) {
            ::close(FHandle);
            FHandle = -1;
            throw Exception(fmt::format("Cannot write the savepoint file: {}", std::strerror(errno)));
        }
        FMemory.reset();
        FCapacity = 0;
    }

    std::unique_ptr<unsigned char[]> FMemory; // the records while in memory: FSize bytes of FCapacity
    std::size_t FCapacity = 0;
    std::vector<unsigned char> FSpilled; // a record on its way to the file
    int FHandle = -1;
    std::int64_t FSize = 0;
};

// The journals of this thread's transaction that are committing. A transaction runs on one thread and its
// commit (the first phase of every table, then the commit of every table) runs in one call, so one round per
// thread is enough. Each journal joins in its first phase; from the second on, a master file names every
// journal of the round and every journal names the master, so that a process killed before the commit point
// leaves every table to be undone. The first commit of the round removes the master: the commit point. Each
// journal leaves the round when its session ends.
class TDBFCommitRound {
public:
    static void Join(TDBFJournal& Journal)
    {
        TRound& round = Round();
        if (std::find(round.Members.begin(), round.Members.end(), &Journal) != round.Members.end()) return;
        round.Members.push_back(&Journal);
        if (round.Members.size() < 2) return;
        // Written whole before the first journal names it; later journals are appended, so that a master named
        // already is never cut short. Each journal is named by its name: the master lies beside them, whatever
        // the folder is called later.
        std::string text;
        const bool create = round.Master.empty();
        if (create) {
            round.Master = MasterName(round.Members.front()->FTableFile);
            text = MasterMagic;
            for (TDBFJournal* member : round.Members) text += member->FFileName.filename().string() + "\n";
        } else
            text = Journal.FFileName.filename().string() + "\n";
        try {
            WriteMaster(round.Master, text, create);
        } catch (...) {
            // A master no journal names yet goes with its failed write; the next journal to join makes another.
            if (create) round.Master.clear();
            throw;
        }
        // The first member is named when the second joins; every later one as it joins.
        for (TDBFJournal* member : round.Members)
            if (!member->FMastered) member->SetMaster(round.Master);
    }

    static void Leave(TDBFJournal& Journal)
    {
        TRound& round = Round();
        std::erase(round.Members, &Journal);
        Journal.FMastered = false;
        if (round.Members.empty()) round = TRound();
    }

    // The commit point of a round of two or more tables, reached by the first of them to commit. Raises only
    // before it; a folder that cannot be flushed after it is returned as the error's text.
    static std::string Commit(TDBFJournal& Journal)
    {
        TRound& round = Round();
        if (round.Committed || round.Master.empty() || !Journal.FMastered) return {};
        // From here on every journal of the transaction is only removed, never undone.
        if (::unlink(round.Master.c_str()) != 0 && errno != ENOENT)
            throw Exception(fmt::format("Cannot remove the master file \"{}\": {}", round.Master.string(),
                                        std::strerror(errno)));
        round.Committed = true;
        try {
            SyncFolder(round.Master.parent_path());
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    // Whether the round of Journal passed its commit point.
    static bool Committed(const TDBFJournal& Journal)
    {
        const TRound& round = Round();
        return round.Committed && Journal.FMastered;
    }

private:
    struct TRound {
        std::vector<TDBFJournal*> Members;
        fs::path Master;        // empty until a second journal joins
        bool Committed = false; // the master is gone
    };

    static TRound& Round()
    {
        thread_local TRound round;
        return round;
    }

    static fs::path MasterName(const fs::path& TableFile)
    {
        std::random_device random;
        const std::uint64_t value = (std::uint64_t(random()) << 32) ^ std::uint64_t(random());
        fs::path name = fs::absolute(TableFile);
        name += fmt::format("{}{:016x}", MasterInfix, value);
        return name;
    }

    // Writes the master file (Create: a new file, never one that stands under the name), or appends a journal
    // to it, and flushes it and its folder. A new master whose write fails is removed: no journal names it.
    static void WriteMaster(const fs::path& Master, const std::string& Text, bool Create)
    {
        int handle;
        do
            handle = ::open(Master.c_str(),
                            O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (Create ? O_CREAT | O_EXCL : 0), 0644);
        while (handle < 0 && errno == EINTR);
        if (handle < 0)
            throw Exception(fmt::format("Cannot create the master file \"{}\": {}", Master.string(),
                                        std::strerror(errno)));
        struct stat st;
        const bool ok = ::fstat(handle, &st) == 0 &&
                        WriteAll(handle, reinterpret_cast<const unsigned char*>(Text.data()), Text.size(),
                                 st.st_size) &&
                        SyncHandle(handle, false);
        const int error = errno;
        ::close(handle);
        if (!ok) {
            if (Create) ::unlink(Master.c_str());
            throw Exception(fmt::format("Cannot write the master file \"{}\": {}", Master.string(),
                                        std::strerror(error)));
        }
        try {
            SyncFolder(Master.parent_path());
        } catch (...) {
            if (Create) ::unlink(Master.c_str());
            throw;
        }
    }
};

// ---------------------------------------------------------------------------------------------
// TDBFJournal

TDBFJournal::TDBFJournal(fs::path JournalFile, TJournalOpener Opener)
    : FFileName(std::move(JournalFile)), FTableFile(TableFileOf(FFileName)),
      FOpener(Opener ? std::move(Opener) : TJournalOpener(OpenForUndo))
{
}

TDBFJournal::~TDBFJournal()
{
    // The journal file of an unfinished session stays: the next writer of the table undoes it.
    TDBFCommitRound::Leave(*this);
    CloseFile();
}

fs::path TDBFJournal::FileFor(const fs::path& TableFile)
{
    auto name = TableFile;
    name += "-journal";
    return name;
}

fs::path TDBFJournal::TableFileOf(const fs::path& JournalFile)
{
    const std::string name = JournalFile.filename().string();
    constexpr std::string_view suffix = "-journal";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    return JournalFile.parent_path() / name.substr(0, name.size() - suffix.size());
}

void TDBFJournal::Attach(TDBFStream& Stream, const fs::path& File)
{
    const fs::path folder = FFileName.parent_path();
    std::string name = File.filename().string();
    if (File.parent_path() != folder || !IsPlainName(name))
        throw Exception(fmt::format("The file \"{}\" is not in the folder of the journal \"{}\"", File.string(),
                                    FFileName.string()));
    // Undo acts only on the table's own files; a change of another file could never be taken back.
    if (!IsOwnFile(FTableFile, name))
        throw Exception(fmt::format("The file \"{}\" is not a file of the table of the journal \"{}\"", File.string(),
                                    FFileName.string()));
    auto& entry = FFiles[name];
    if (!entry) entry = std::make_unique<TFileEntry>(*this, name, std::uint32_t(FFiles.size()));
    Stream.SetWriteObserver(entry.get());
}

void TDBFJournal::Begin(bool WriterLocked)
{
    if (FActive) throw Exception(fmt::format("A write session on \"{}\" is already open", FFileName.string()));
    Reset();
    FActive = true;
    FWriterLocked = WriterLocked;
}

void TDBFJournal::Reset()
{
    CloseFile();
    FTouched = 0;
    FEnd = 0;
    FBroken = false;
    FUnflushed = false;
    FUndoing = false;
    FPrepared = false;
    EndSavepointsFrom(0);
    FSub.reset();
    DropKept();
    for (auto& [name, entry] : FFiles) {
        entry->Touched = false;
        entry->Saved.Clear();
        entry->KnownSize = -1;
        entry->Writer.reset();
    }
    // The spare memory goes with the session.
    FSpareRuns.clear();
    FSpareBytes = 0;
}

void TDBFJournal::DropKept()
{
    for (auto& [name, entry] : FFiles) {
        // A rollback writes the files next: what was published is no longer known to stand there.
        entry->DropPublished();
        if (!entry->Kept.empty()) {
            entry->DropKeptRuns();
            entry->Locked.Clear();
            entry->KnownSize = -1;
        }
    }
    FKeptBytes = 0;
}

TDBFJournal::TRunBytes TDBFJournal::TakeSpare(std::size_t Size)
{
    // The smallest that has room: the others stay for larger runs.
    auto best = FSpareRuns.end();
    for (auto it = FSpareRuns.begin(); it != FSpareRuns.end(); ++it)
        if (it->Capacity() >= Size && (best == FSpareRuns.end() || it->Capacity() < best->Capacity())) best = it;
    if (best == FSpareRuns.end()) return {};
    TRunBytes run = std::move(*best);
    FSpareRuns.erase(best);
    FSpareBytes -= run.Capacity();
    return run;
}

void TDBFJournal::GiveSpare(TRunBytes&& Run)
{
    // Small runs live in the heap, which keeps their memory anyway.
    TRunBytes run = std::move(Run);
    if (!run.Mapped() || FSpareBytes + run.Capacity() > SpareLimit) return;
    run.Resize(0);
    const std::size_t capacity = run.Capacity();
    try {
        FSpareRuns.push_back(std::move(run));
    } catch (const std::bad_alloc&) {
        return; // freed instead
    }
    FSpareBytes += capacity;
}

void TDBFJournal::Publish()
{
    if (FKeptBytes == 0) return;
    // Memo blocks before the records that point at them, index keys before the table's header counts their
    // records (as the writes came).
    auto rank = [this](const TFileEntry& entry) {
        if (entry.Name == FTableFile.filename().string()) return 2;
        std::string extension = fs::path(entry.Name).extension().string();
        for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
        return extension == ".mdx" || extension == ".cdx" ? 1 : 0;
    };
    std::vector<TFileEntry*> order;
    for (auto& [name, entry] : FFiles)
        if (!entry->Kept.empty()) order.push_back(entry.get());
    std::stable_sort(order.begin(), order.end(),
                     [&](const TFileEntry* a, const TFileEntry* b) { return rank(*a) < rank(*b); });
    const fs::path folder = FFileName.parent_path();
    for (auto& [name, entry] : FFiles) entry->DropPublished();
    // Runs readers may take (the records of an update, say) are read for their images under one shared lock
    // over their span and written under one exclusive lock, rather than each under its own: readers there
    // wait for the writes, never see half of a record.
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    // Whether readers may take each kept run of each file, in the runs' order: one pass over the runs and the
    // ranges together.
    std::vector<std::vector<char>> taken(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        TFileEntry* entry = order[i];
        std::int64_t begin = 0, end = 0;
        int runs = 0;
        auto range = entry->Locked.Ranges().begin();
        const auto ranges = entry->Locked.Ranges().end();
        taken[i].reserve(entry->Kept.size());
        for (const auto& [offset, bytes] : entry->Kept) {
            const std::int64_t to = offset + std::int64_t(bytes.Size());
            while (range != ranges && range->second <= offset) ++range;
            taken[i].push_back(range != ranges && range->first < to);
            if (!taken[i].back()) continue;
            if (runs++ == 0) begin = offset;
            end = to;
        }
        spans.emplace_back(runs > 1 ? begin : 0, runs > 1 ? end : 0);
    }
    struct TReleaseSpans {
        const std::vector<TFileEntry*>& Order;
        ~TReleaseSpans()
        {
            for (TFileEntry* entry : Order)
                if (entry->Writer) entry->Writer->ReleaseSpan();
        }
    } release{order};
    {
        // The image records go to the journal file together rather than one write call each; records gathered
        // but not written when this stops are dropped, and their ranges saved no longer.
        struct TGather {
            TDBFJournal& Journal;
            ~TGather() { Journal.DropGathered(); }
        } gather{*this};
        FGathering = true;
        for (std::size_t i = 0; i < order.size(); ++i) {
            TFileEntry* entry = order[i];
            if (!entry->Writer) entry->Writer = FOpener(folder / entry->Name);
            if (spans[i].second > spans[i].first)
                entry->Writer->HoldSpan(spans[i].first, std::size_t(spans[i].second - spans[i].first), false);
            SaveKeptImages(*entry);
            entry->Writer->ReleaseSpan();
        }
        WriteRecords();
    }
    FlushRecords();
    // Runs readers may take that lie close together (the records of an update) go in one write of the span
    // from the first to the last, the bytes between them as the file holds them (read under the same lock,
    // and no other writer changes them meanwhile): a write for many records rather than one each.
    constexpr std::int64_t WriteJoinGap = 4 << 10;
    constexpr std::int64_t WriteJoinLimit = std::int64_t(ImageChunk);
    std::vector<unsigned char> joined;
    for (std::size_t i = 0; i < order.size(); ++i) {
        TFileEntry* entry = order[i];
        const bool span = spans[i].second > spans[i].first;
        if (span) entry->Writer->HoldSpan(spans[i].first, std::size_t(spans[i].second - spans[i].first), true);
        const auto failed = [entry](std::size_t Written, std::size_t Count) {
            // Kept as they are: a later publish writes them all again, or the rollback undoes them.
            entry->KnownSize = -1;
            return Exception(fmt::format("Cannot write \"{}\": written {} bytes instead of {}", entry->Name, Written,
                                         Count));
        };
        // The runs from the last to the first; k: the place of run in taken[i].
        std::size_t k = entry->Kept.size();
        for (auto run = entry->Kept.rbegin(); run != entry->Kept.rend();) {
            const std::int64_t end = TFileEntry::EndOf(*run);
            const std::size_t place = --k;
            const bool locked = taken[i][place];
            // The runs below this one that join its write: taken by readers too, close enough.
            auto first = run;
            if (locked && span)
                for (auto next = std::next(first); next != entry->Kept.rend() && taken[i][k - 1]; first = next++, --k)
                    if (first->first - TFileEntry::EndOf(*next) > WriteJoinGap || end - next->first > WriteJoinLimit)
                        break;
            if (first != run) {
                const std::int64_t begin = first->first;
                joined.resize(std::size_t(end - begin));
                if (entry->Writer->ReadAt(begin, joined.data(), joined.size()) == joined.size()) {
                    for (auto it = run;; ++it) {
                        std::memcpy(joined.data() + (it->first - begin), it->second.Data(), it->second.Size());
                        NoteWritten(*entry, it->first, TFileEntry::EndOf(*it));
                        if (it == first) break;
                    }
                    const std::size_t n = entry->Writer->WriteAt(begin, joined.data(), joined.size());
                    if (n != joined.size()) throw failed(n, joined.size());
                    run = std::next(first);
                    continue;
                }
                // A short read (bytes between the runs beyond the file's end): each run on its own.
                k = place;
            }
            NoteWritten(*entry, run->first, end);
            const std::size_t n = locked ? entry->Writer->WriteAt(run->first, run->second.Data(), run->second.Size())
                                         : entry->Writer->WriteUnpublishedAt(run->first, run->second.Data(),
                                                                             run->second.Size());
            if (n != run->second.Size()) throw failed(n, run->second.Size());
            ++run;
        }
        entry->Writer->ReleaseSpan();
    }
    // The files hold the kept bytes now: their known sizes stay true, and a small publish's bytes are what
    // the next statement's savepoint reads first; a large one's memory is kept for the next runs.
    const bool cache = FKeptBytes <= PublishedCacheLimit;
    for (TFileEntry* entry : order) {
        if (cache) {
            entry->Published = std::move(entry->Kept);
            entry->Kept.clear();
            entry->LastRun = entry->Kept.end();
        } else
            entry->DropKeptRuns();
        entry->Locked.Clear();
    }
    FKeptBytes = 0;
}

void TDBFJournal::PublishAppended(TFileEntry& File)
{
    // No reader takes these bytes before the header counts them, and the table's header (kept, or written)
    // is published after them: they may go first. The end-of-file byte they start at is the one byte that
    // may need an image.
    const auto run = File.LastRun;
    const std::int64_t begin = run->first, end = TFileEntry::EndOf(*run);
    if (!File.Writer) File.Writer = FOpener(FFileName.parent_path() / File.Name);
    SaveRange(File, *File.Writer, begin, end);
    FlushRecords();
    NoteWritten(File, begin, end);
    const std::size_t n = File.Writer->WriteUnpublishedAt(begin, run->second.Data(), run->second.Size());
    if (n != run->second.Size()) {
        // Kept as they are: a later publish writes them again, or the rollback undoes them.
        File.KnownSize = -1;
        throw Exception(fmt::format("Cannot write \"{}\": written {} bytes instead of {}", File.Name, n,
                                    run->second.Size()));
    }
    // The file holds them now; its last publish's bytes may lie under them.
    File.DropPublished();
    FKeptBytes -= run->second.Size();
    GiveSpare(std::move(run->second));
    File.Kept.erase(run);
    File.LastRun = File.Kept.end();
}

void TDBFJournal::CloseFile()
{
    if (FHandle >= 0) ::close(FHandle);
    FHandle = -1;
}

void TDBFJournal::Touch(TFileEntry& File, TDBFStream& Stream)
{
    if (FBroken)
        throw Exception(fmt::format("The journal \"{}\" could not be written; the table is not changed further",
                                    FFileName.string()));
    if (File.Touched) return;
    File.KnownSize = -1;
    const std::int64_t size = File.SizeOf(Stream);
    std::vector<unsigned char> payload;
    payload.push_back(KindFile);
    PutLE32(payload, FTouched);
    PutLE64(payload, size);
    payload.insert(payload.end(), File.Name.begin(), File.Name.end());
    Append(payload);
    File.Touched = true;
    File.Number = FTouched++;
    File.OriginalSize = size;
}

void TDBFJournal::SaveKeptImages(TFileEntry& File)
{
    // Runs at most this far apart are read together, up to this many bytes a read: the changed records of an
    // UPDATE cost a read for many of them rather than one each, and a read never brings much more than the
    // runs it serves.
    constexpr std::int64_t JoinGap = 4 << 10;
    constexpr std::int64_t JoinLimit = std::int64_t(ImageChunk);
    TDBFStream& stream = *File.Writer;
    std::vector<unsigned char> read;
    const auto endOf = TFileEntry::EndOf;
    for (auto run = File.Kept.begin(); run != File.Kept.end();) {
        const std::int64_t start = run->first;
        std::int64_t end = endOf(*run);
        auto last = std::next(run);
        while (last != File.Kept.end() && last->first - end <= JoinGap && endOf(*last) - start <= JoinLimit)
            end = endOf(*last++);
        // Bytes at or beyond the size before the session need no image; nor do bytes saved before.
        const std::int64_t readEnd = std::min(end, File.OriginalSize);
        bool joined = std::next(run) != last && readEnd > start && !File.Saved.Missing(start, readEnd).empty();
        if (joined) {
            read.resize(std::size_t(readEnd - start));
            // A short read (the file shrank under us) leaves each run to its own read, which reports it.
            joined = stream.ReadAt(start, read.data(), read.size()) == read.size();
        }
        for (; run != last; ++run) SaveRange(File, stream, run->first, endOf(*run), start, joined ? &read : nullptr);
    }
}

void TDBFJournal::SaveRange(TFileEntry& File, TDBFStream& Stream, std::int64_t Begin, std::int64_t End,
                            std::int64_t ReadAt, const std::vector<unsigned char>* Read)
{
    // Bytes at or beyond the size before the session need no image: undo cuts them off.
    End = std::min(End, File.OriginalSize);
    if (Begin < 0) Begin = 0;
    if (Begin >= End) return;
    std::vector<unsigned char>& payload = FImagePayload;
    const auto save = [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t at = from; at < to;) {
            const std::size_t count = std::size_t(std::min<std::int64_t>(to - at, std::int64_t(ImageChunk)));
            payload.clear();
            payload.push_back(KindImage);
            PutLE32(payload, File.Number);
            PutLE64(payload, at);
            payload.resize(ImageHead + count);
            // A range that lies beyond the current end (the file was cut this session and its bytes saved
            // then) never gets here; a short read means the file shrank under us.
            std::size_t n;
            if (Read && at >= ReadAt && at + std::int64_t(count) <= ReadAt + std::int64_t(Read->size())) {
                std::memcpy(payload.data() + ImageHead, Read->data() + (at - ReadAt), count);
                n = count;
            } else {
                n = Stream.ReadAt(at, payload.data() + ImageHead, count);
            }
            if (n != count)
                throw Exception(fmt::format("Cannot read the bytes a change replaces in \"{}\" (read {} of {})",
                                            File.Name, n, count));
            // Noted first: a gathered record's range is saved no longer when the record is dropped unwritten.
            if (FGathering) FGathered.push_back({&File, at, at + std::int64_t(count)});
            Append(payload);
            File.Saved.Add(at, at + std::int64_t(count));
            at += std::int64_t(count);
        }
    };
    // A range the journal holds nothing of yet (each changed record of an update) is one gap, saved without
    // a list of gaps.
    if (File.Saved.Holding(Begin, End) == THolding::None) return save(Begin, End);
    for (auto [from, to] : File.Saved.Missing(Begin, End)) save(from, to);
}

void TDBFJournal::SaveForSavepoints(TFileEntry& File, TDBFStream& Stream, std::int64_t Begin, std::int64_t End,
                                    const unsigned char* Before)
{
    if (FOpenSavepoints == 0) return;
    const std::int64_t beforeAt = Begin; // where Before's bytes start
    if (Begin < 0) Begin = 0;
    // Adds the images of [From, To) as the bytes stand now.
    const auto saveImages = [&](std::int64_t From, std::int64_t To) {
        if (!FSub) FSub = std::make_unique<TSubJournal>();
        for (std::int64_t at = From; at < To;) {
            const std::size_t count = std::size_t(std::min<std::int64_t>(To - at, std::int64_t(ImageChunk)));
            FSub->Append(File.Id, at, std::uint32_t(count), [&](unsigned char* bytes) {
                if (Before) {
                    std::memcpy(bytes, Before + (at - beforeAt), count);
#ifndef NDEBUG
                    // The writer's bytes must be the ones the file shows: a wrong caller would have a rollback
                    // put back bytes the file never held.
                    std::vector<unsigned char> now(count);
                    const std::size_t n = File.ReadNow(Stream, at, now.data(), count);
                    if (n != count || std::memcmp(now.data(), bytes, count) != 0)
                        throw EAssertionFailed("DBFJournal", __LINE__,
                                               fmt::format("the bytes written over at {} of \"{}\" are not the file's",
                                                           at, File.Name));
#endif
                    return;
                }
                const std::size_t n = File.ReadNow(Stream, at, bytes, count);
                if (n != count)
                    throw Exception(fmt::format("Cannot read the bytes a change replaces in \"{}\" (read {} of {})",
                                                File.Name, n, count));
            });
            at += std::int64_t(count);
        }
    };

    // The usual case (a row's record and header under its statement's and its own savepoint): each savepoint
    // holds all of the range below its size or none of it, so what they lack is one range from Begin, and no
    // gap list is built.
    constexpr std::size_t FastFiles = 4;
    TSavepointState::TFile* lacking[FastFiles]; // the savepoints' files that lack the range
    std::size_t lacks = 0;
    std::int64_t missingEnd = Begin;
    bool fast = true;
    for (auto& savepoint : OpenSavepoints()) {
        if (savepoint.SameAsBelow) continue;
        auto [file, added] = savepoint.Files.Open(&File);
        if (added) file->Size = File.SizeOf(Stream);
        const std::int64_t end = std::min(End, file->Size);
        if (end <= Begin) continue;
        const THolding holding = file->Saved.Holding(Begin, end);
        if (holding == THolding::All) continue;
        if (holding == THolding::Part || lacks == FastFiles) {
            fast = false;
            break;
        }
        lacking[lacks++] = file;
        missingEnd = std::max(missingEnd, end);
    }
    if (fast) {
        if (lacks == 0) return;
        saveImages(Begin, missingEnd);
        for (std::size_t i = 0; i < lacks; ++i) lacking[i]->Saved.Add(Begin, std::min(End, lacking[i]->Size));
        return;
    }

    // What any open savepoint lacks of the range: the bytes there are still as they were when it opened. One
    // savepoint gives its gaps as they are; several join theirs.
    std::vector<std::pair<std::int64_t, std::int64_t>>& gaps = FGaps;
    gaps.clear();
    bool joined = false;
    for (auto& savepoint : OpenSavepoints()) {
        if (savepoint.SameAsBelow) continue;
        auto [file, added] = savepoint.Files.Open(&File);
        if (added) file->Size = File.SizeOf(Stream);
        const std::size_t before = gaps.size();
        file->Saved.AddMissing(Begin, std::min(End, file->Size), gaps);
        joined = joined || (before > 0 && gaps.size() > before);
    }
    if (joined) JoinRanges(gaps);
    if (gaps.empty()) return;
    for (auto [from, to] : gaps) saveImages(from, to);
    for (auto& savepoint : OpenSavepoints()) {
        if (savepoint.SameAsBelow) continue;
        TSavepointState::TFile& file = *savepoint.Files.Open(&File).first;
        file.Saved.Add(Begin, std::min(End, file.Size));
    }
}

void TDBFJournal::NoteWritten(TFileEntry& File, std::int64_t Begin, std::int64_t End)
{
    // A savepoint that has not seen the file change holds no image of it: the bytes written are the ones it
    // would put back.
    for (auto& savepoint : OpenSavepoints()) {
        if (savepoint.SameAsBelow) continue;
        if (TSavepointState::TFile* file = savepoint.Files.Find(&File)) file->Written.Add(Begin, End);
    }
}

void TDBFJournal::Append(const std::vector<unsigned char>& Payload)
{
    if (FHandle < 0) {
        // Whatever stands under the name goes (a journal there was undone when the session began): a link
        // planted there must not lead the journal's writes to another file.
        if (::unlink(FFileName.c_str()) != 0 && errno != ENOENT)
            throw Exception(fmt::format("Cannot create the journal file \"{}\". {}", FFileName.string(),
                                        std::strerror(errno)));
        do FHandle = ::open(FFileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        while (FHandle < 0 && errno == EINTR);
        if (FHandle < 0)
            throw Exception(fmt::format("Cannot create the journal file \"{}\". {}", FFileName.string(),
                                        std::strerror(errno)));
        if (!WriteAll(FHandle, reinterpret_cast<const unsigned char*>(Magic), sizeof Magic, 0)) {
            const int error = errno;
            CloseFile();
            std::error_code ec;
            fs::remove(FFileName, ec);
            throw Exception(fmt::format("Cannot write the journal file \"{}\". {}", FFileName.string(),
                                        std::strerror(error)));
        }
        FEnd = sizeof Magic;
        // The new name must outlive a power cut as well as the records behind it.
        try {
            SyncFolder(FFileName.parent_path());
        } catch (...) {
            CloseFile();
            std::error_code ec;
            fs::remove(FFileName, ec);
            throw;
        }
    }
    // One write call for the whole record (for a publish's gathered records, for all of them): a record is
    // only ever torn at the end of the file.
    std::vector<unsigned char>& records = FRecords;
    if (!FGathering) records.clear();
    PutLE32(records, std::uint32_t(Payload.size()));
    PutLE32(records, Crc(Payload.data(), Payload.size()));
    records.insert(records.end(), Payload.begin(), Payload.end());
    if (!FGathering || records.size() >= GatherLimit) WriteRecords();
}

void TDBFJournal::WriteRecords()
{
    std::vector<unsigned char>& records = FRecords;
    if (records.empty()) return;
    if (!WriteAll(FHandle, records.data(), records.size(), FEnd)) {
        const int error = errno;
        // A part written would hide every later record from undo: it is cut off again, and when even that
        // fails no further change is allowed.
        if (::ftruncate(FHandle, off_t(FEnd)) != 0) FBroken = true;
        DropGathered();
        throw Exception(fmt::format("Cannot write the journal file \"{}\". {}", FFileName.string(),
                                    std::strerror(error)));
    }
    FEnd += std::int64_t(records.size());
    FUnflushed = true;
    records.clear();
    FGathered.clear();
}

void TDBFJournal::DropGathered()
{
    for (const TGatheredImage& image : FGathered) image.File->Saved.Remove(image.Begin, image.End);
    FGathered.clear();
    FRecords.clear();
    FGathering = false;
}

void TDBFJournal::FlushRecords()
{
    if (!FUnflushed || FHandle < 0) return;
    if (!SyncHandle(FHandle, true)) {
        // The records may not be on the disk: the change they cover is not made.
        throw Exception(fmt::format("Cannot flush the journal file \"{}\". {}", FFileName.string(),
                                    std::strerror(errno)));
    }
    FUnflushed = false;
}

void TDBFJournal::SyncFiles()
{
    const fs::path folder = FFileName.parent_path();
    for (const auto& [name, entry] : FFiles)
        if (entry->Touched) SyncFile(folder / name);
}

void TDBFJournal::SetMaster(const fs::path& Master)
{
    std::vector<unsigned char> payload;
    payload.push_back(KindMaster);
    // By its name: it lies beside the journal.
    const std::string text = Master.filename().string();
    payload.insert(payload.end(), text.begin(), text.end());
    Append(payload);
    FlushRecords();
    FMastered = true;
}

void TDBFJournal::PrepareCommit()
{
    if (!FActive || !HasChanges()) return;
    Publish();
    SyncFiles();
    FPrepared = true;
    TDBFCommitRound::Join(*this);
}

void TDBFJournal::Commit()
{
    if (!FActive) return;
    Publish();
    const bool written = FHandle >= 0;
    // What failed once the change was committed: reported as such, so that nobody makes the change again.
    std::string unflushed;
    bool committed = !written;
    if (written) {
        // Prepared sessions flushed their files already.
        if (!FPrepared) SyncFiles();
        unflushed = TDBFCommitRound::Commit(*this);
        committed = TDBFCommitRound::Committed(*this);
    }
    EndSession();
    if (!written) return;
    std::error_code ec;
    fs::remove(FFileName, ec);
    if (!ec) {
        try {
            SyncFolder(FFileName.parent_path());
        } catch (const std::exception& e) {
            if (unflushed.empty()) unflushed = e.what();
        }
    } else {
        // A journal left whole would make the next writer undo committed changes; emptied, it undoes nothing.
        const int handle = ::open(FFileName.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (handle < 0 && !committed)
            throw Exception(fmt::format("Cannot remove the journal file \"{}\": {}", FFileName.string(), ec.message()));
        if (handle < 0 || !SyncHandle(handle, false)) {
            if (unflushed.empty())
                unflushed = fmt::format("Cannot remove the journal file \"{}\": {}", FFileName.string(), ec.message());
        }
        if (handle >= 0) ::close(handle);
    }
    if (!unflushed.empty())
        throw Exception(fmt::format("The changes are committed, but they may not survive a power cut. {}", unflushed));
}

void TDBFJournal::Rollback()
{
    if (!FActive) return;
    // Kept writes never reached the files.
    DropKept();
    if (FHandle >= 0) {
        try {
            Undo(FFileName, FOpener);
        } catch (const std::exception& e) {
            throw Exception(fmt::format("The changes could not be undone; the journal \"{}\" is kept for another "
                                        "attempt. {}",
                                        FFileName.string(), e.what()));
        }
    }
    EndSession();
}

void TDBFJournal::Abandon()
{
    if (!FActive) return;
    EndSession();
}

void TDBFJournal::EndSession()
{
    TDBFCommitRound::Leave(*this);
    CloseFile();
    FActive = false;
    Reset();
}

// ---------------------------------------------------------------------------------------------
// Savepoints

void TDBFJournal::Savepoint(int Level)
{
    if (!FActive) return;
    // A row's savepoint opens above every open one: nothing to end.
    if (FOpenSavepoints > 0 && FSavepoints[FOpenSavepoints - 1].Level >= Level) EndSavepoints(Level);
    if (FOpenSavepoints == FSavepoints.size()) FSavepoints.emplace_back();
    TSavepointState& savepoint = FSavepoints[FOpenSavepoints];
    savepoint.Level = Level;
    savepoint.SubStart = FSub ? FSub->Size() : 0;
    // Every change is noted in the open savepoints' files: none there means nothing changed since the one
    // that keeps images for the savepoint below opened (or was rolled back to).
    savepoint.SameAsBelow = FOpenSavepoints > 0 && KeepingSavepoint(FOpenSavepoints - 1).Files.empty();
    ++FOpenSavepoints;
}

std::span<TDBFJournal::TSavepointState> TDBFJournal::OpenSavepoints() { return {FSavepoints.data(), FOpenSavepoints}; }

TDBFJournal::TSavepointState& TDBFJournal::KeepingSavepoint(std::size_t Index)
{
    while (FSavepoints[Index].SameAsBelow) --Index;
    return FSavepoints[Index];
}

void TDBFJournal::EndSavepoints(int Level) { EndSavepointsFrom(FirstSavepointFrom(Level)); }

std::size_t TDBFJournal::FirstSavepointFrom(int Level) const
{
    // Open savepoints are kept lowest first: those at or above Level are the last ones, looked for from the
    // top (a row's savepoint, the usual one ended, is the last).
    std::size_t first = FOpenSavepoints;
    while (first > 0 && FSavepoints[first - 1].Level >= Level) --first;
    return first;
}

void TDBFJournal::EndSavepointsFrom(std::size_t First)
{
    for (std::size_t i = First; i < FOpenSavepoints; ++i) FSavepoints[i].Clear();
    FOpenSavepoints = std::min(FOpenSavepoints, First);
}

void TDBFJournal::ReleaseSavepoint(int Level)
{
    EndSavepoints(Level);
    // The images' memory is kept for the next statement; a temporary file goes.
    if (FOpenSavepoints == 0 && FSub) {
        if (FSub->Spilled())
            FSub.reset();
        else
            FSub->Truncate(0);
    }
}

void TDBFJournal::RollbackToSavepoint(int Level)
{
    const std::size_t index = FirstSavepointFrom(Level);
    if (index == FOpenSavepoints) return;
    // A savepoint that stands for the moment of the one below it is rolled back as that one (which stays open).
    TSavepointState& savepoint = KeepingSavepoint(index);
    if (!savepoint.Files.empty()) {
        // Nothing is published: the bytes as they stood when the savepoint opened are kept again, and only
        // the ranges written on the disk since are written back there (through streams of their own).
        const fs::path folder = FFileName.parent_path();
        std::map<std::uint32_t, std::pair<TFileEntry*, TSavepointState::TFile*>> files;
        for (auto& [entry, file] : savepoint.Files) files[entry->Id] = {entry, &file};
        std::map<std::uint32_t, std::unique_ptr<TDBFStream>> streams;
        const auto streamOf = [&](TFileEntry& entry) -> TDBFStream& {
            auto& stream = streams[entry.Id];
            if (!stream) stream = FOpener(folder / entry.Name);
            return *stream;
        };
        std::map<std::uint32_t, TRangeSet> done;
        FUndoing = true;
        struct Restore {
            bool& Flag;
            ~Restore() { Flag = false; }
        } restore{FUndoing};
        // The first image of each byte since the savepoint opened holds that byte as it was then.
        if (FSub)
            FSub->ForEach(savepoint.SubStart, [&](std::uint32_t id, std::int64_t offset, const unsigned char* bytes,
                                                  std::uint32_t length) {
                // The images cut off below may be the only ones a savepoint further out has of their bytes
                // (saved for both at the first change after this one opened): it has them no more, and
                // saves them again at their next change.
                for (auto outer = FSavepoints.begin(); &*outer != &savepoint; ++outer) {
                    if (outer->SameAsBelow) continue;
                    for (auto& [entry, file] : outer->Files)
                        if (entry->Id == id) file.Saved.Remove(offset, offset + std::int64_t(length));
                }
                auto found = files.find(id);
                if (found == files.end()) return;
                auto& [entry, file] = found->second;
                TRangeSet& restored = done[id];
                for (auto [from, to] : restored.Missing(offset, offset + std::int64_t(length))) {
                    // Kept where the disk still holds the bytes of that moment; elsewhere written back, and
                    // kept no more.
                    std::int64_t at = from;
                    for (auto [keepFrom, keepTo] : file->Written.Missing(from, to)) {
                        if (keepFrom > at) WriteBack(*entry, streamOf(*entry), at, keepFrom, bytes + (at - offset));
                        // Their lock stays as it is: no less than when the savepoint opened, and bytes not
                        // kept then are the disk's own again.
                        entry->Keep(keepFrom, bytes + (keepFrom - offset), std::size_t(keepTo - keepFrom));
                        at = keepTo;
                    }
                    if (at < to) WriteBack(*entry, streamOf(*entry), at, to, bytes + (at - offset));
                }
                restored.Add(offset, offset + std::int64_t(length));
            });
        for (auto& [entry, file] : savepoint.Files) {
            // A cut within kept bytes needs no write; the disk is cut where it was written beyond the size.
            entry->Forget(file.Size, std::numeric_limits<std::int64_t>::max());
            if (!file.Written.Empty()) {
                TDBFStream& stream = streamOf(*entry);
                if (stream.Size() > file.Size) stream.SetSize(file.Size);
                entry->DropPublished();
            }
            entry->KnownSize = ExcludesWritersNow() ? file.Size : -1;
        }
    }
    if (FSub) FSub->Truncate(savepoint.SubStart);
    savepoint.Files.Clear();
    EndSavepointsFrom(index + 1);
}

void TDBFJournal::WriteBack(TFileEntry& File, TDBFStream& Stream, std::int64_t Begin, std::int64_t End,
                            const unsigned char* Bytes)
{
    const std::size_t count = std::size_t(End - Begin);
    if (Stream.WriteAt(Begin, Bytes, count) != count)
        throw Exception(fmt::format("Cannot write \"{}\" back to the savepoint", File.Name));
    File.Forget(Begin, End);
}

// ---------------------------------------------------------------------------------------------
// Reading and undoing a journal file

TJournalContents TDBFJournal::Read(const fs::path& JournalFile)
{
    TJournalContents contents;
    const fs::path tableFile = TableFileOf(JournalFile);
    if (tableFile.empty())
        throw Exception(fmt::format("The journal file \"{}\" is damaged: it is named after no table",
                                    JournalFile.string()));
    // Only a regular file is a journal: a FIFO would hang the open, a link could lead anywhere.
    const rtl::TRegularFileOpen opened = rtl::OpenRegularFile(JournalFile, O_RDONLY | O_NOFOLLOW);
    const int handle = opened.Handle;
    if (handle < 0)
        throw Exception(fmt::format("Cannot open the journal file \"{}\". {}", JournalFile.string(), opened.Reason()));
    struct Closer {
        int Handle;
        ~Closer() { ::close(Handle); }
    } closer{handle};
    auto readAt = [&](std::int64_t offset, unsigned char* buffer, std::size_t count) -> std::size_t {
        const ssize_t n = ReadAll(handle, buffer, count, offset);
        if (n < 0)
            throw Exception(fmt::format("Cannot read the journal file \"{}\". {}", JournalFile.string(),
                                        std::strerror(errno)));
        return std::size_t(n);
    };
    auto damaged = [&](const std::string& what) {
        return Exception(fmt::format("The journal file \"{}\" is damaged: {}", JournalFile.string(), what));
    };

    unsigned char magic[sizeof Magic];
    const std::size_t got = readAt(0, magic, sizeof magic);
    // A writer killed before its header was whole had changed nothing.
    if (got < sizeof magic) return contents;
    if (std::memcmp(magic, Magic, sizeof Magic) != 0) throw damaged("it is not a journal file");

    std::vector<unsigned char> payload;
    std::int64_t at = sizeof Magic;
    for (;;) {
        unsigned char head[RecordHead];
        if (readAt(at, head, RecordHead) < RecordHead) break;
        const std::uint32_t length = GetLE32(head);
        // A length no writer writes, a record cut short or a wrong checksum: the writer was killed while
        // writing this record, so the change it covers never happened and nothing after it exists.
        if (length < 1 || length > MaxPayload) break;
        payload.resize(length);
        if (readAt(at + std::int64_t(RecordHead), payload.data(), length) < length) break;
        if (Crc(payload.data(), length) != GetLE32(head + 4)) break;
        const std::int64_t recordAt = at;
        at += std::int64_t(RecordHead + length);
        if (!contents.Master.empty()) throw damaged("a record behind the master record");

        if (payload[0] == KindFile) {
            if (length < FileHead || length - FileHead > MaxName) throw damaged("a file record of a wrong size");
            const std::uint32_t number = GetLE32(&payload[1]);
            const std::int64_t size = GetLE64(&payload[5]);
            std::string name(payload.begin() + FileHead, payload.end());
            if (number != contents.Files.size() || size < 0)
                throw damaged(fmt::format("a wrong file record at offset {}", recordAt));
            if (!IsOwnFile(tableFile, name))
                throw damaged(fmt::format("it names \"{}\", which is not a file of the table \"{}\"", name,
                                          tableFile.filename().string()));
            for (const auto& file : contents.Files)
                if (file.Name == name) throw damaged(fmt::format("it names \"{}\" twice", name));
            if (contents.Files.size() == MaxFiles) throw damaged("it names too many files");
            contents.Files.push_back({std::move(name), size});
        } else if (payload[0] == KindImage) {
            if (length <= ImageHead) throw damaged("an empty image record");
            const std::uint32_t number = GetLE32(&payload[1]);
            const std::int64_t offset = GetLE64(&payload[5]);
            if (number >= contents.Files.size()) throw damaged("an image of an unknown file");
            const auto& file = contents.Files[number];
            const std::uint32_t count = length - std::uint32_t(ImageHead);
            if (offset < 0 || offset > file.OriginalSize - std::int64_t(count))
                throw damaged(fmt::format("an image outside the file \"{}\"", file.Name));
            contents.Images.push_back({number, offset, count,
                                       recordAt + std::int64_t(RecordHead) + std::int64_t(ImageHead)});
        } else if (payload[0] == KindMaster) {
            std::string problem;
            const std::string name = MasterNamed(JournalFile.parent_path(),
                                                 std::string_view(reinterpret_cast<const char*>(payload.data()) + 1,
                                                                  payload.size() - 1),
                                                 problem);
            if (name.empty()) throw damaged(problem);
            contents.Master = JournalFile.parent_path() / name;
        } else
            throw damaged(fmt::format("a record of unknown kind {}", payload[0]));
    }
    // A master that exists must be a master of this journal's transaction: whole, and naming the journal.
    if (!contents.Master.empty()) {
        std::vector<std::string> journals;
        const TMasterRead master = ReadMaster(contents.Master, journals);
        if (master == TMasterRead::Read &&
            std::find(journals.begin(), journals.end(), JournalFile.filename().string()) == journals.end())
            throw damaged(fmt::format("its master file \"{}\" does not name it", contents.Master.string()));
        if (master == TMasterRead::Damaged || master == TMasterRead::Torn)
            throw damaged(fmt::format("its master file \"{}\" is no master file", contents.Master.string()));
    }
    return contents;
}

void TDBFJournal::CheckSize(const fs::path& JournalFile, const TJournalContents& Contents, std::uint32_t File,
                            std::int64_t Size)
{
    // A session that cut a file saved every byte it cut: a journal that would grow a file beyond what it holds
    // the bytes for is no journal of a session.
    const auto& file = Contents.Files[File];
    if (file.OriginalSize <= Size) return;
    TRangeSet held;
    for (const auto& image : Contents.Images)
        if (image.File == File) held.Add(image.Offset, image.Offset + std::int64_t(image.Length));
    if (!held.Missing(Size, file.OriginalSize).empty())
        throw Exception(fmt::format("The journal file \"{}\" is damaged: it would make \"{}\" {} bytes long without "
                                    "holding the bytes beyond {}",
                                    JournalFile.string(), file.Name, file.OriginalSize, Size));
}

bool TDBFJournal::IsCommitted(const TJournalContents& Contents)
{
    return !Contents.Master.empty() && !EntryExists(Contents.Master);
}

namespace {

// A master file whose transaction was undone goes once no journal names it any more. Its journals are named
// only once it is whole on the disk, and later journals are appended to it: a master cut short in its first
// line was named by no journal, and a line cut short names no journal yet. Journals and their master lie in one
// folder and name each other by name: the folder's spelling does not matter. A file that is no master of ours
// (larger than a master is, say) stays, unread beyond its bound.
void RemoveMasterIfUnused(const fs::path& Master)
{
    if (!IsMasterName(Master.filename().string())) return;
    std::vector<std::string> journals;
    const TMasterRead read = ReadMaster(Master, journals);
    if (read != TMasterRead::Read && read != TMasterRead::Torn) return;
    for (const std::string& name : journals) {
        const fs::path journal = Master.parent_path() / name;
        if (!EntryExists(journal)) continue;
        try {
            if (TDBFJournal::Read(journal).Master.filename() == Master.filename()) return;
        } catch (const std::exception&) {
            return; // a journal that cannot be read may still need the master
        }
    }
    std::error_code ec;
    if (fs::remove(Master, ec)) SyncFolder(Master.parent_path());
}

// The master files a process killed in a commit left for the transactions this table's journal began: found
// in the folder by name, each removed once no journal names it.
void RemoveOrphanMasters(const fs::path& TableFile)
{
    const std::string prefix = TableFile.filename().string() + MasterInfix;
    std::error_code ec;
    std::vector<fs::path> found;
    const fs::path folder = TableFile.has_parent_path() ? TableFile.parent_path() : fs::path(".");
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0 && IsMasterName(name)) found.push_back(it->path());
    }
    for (const auto& master : found) RemoveMasterIfUnused(master);
}

} // namespace

void TDBFJournal::Undo(const fs::path& JournalFile, const TJournalOpener& Opener)
{
    if (!EntryExists(JournalFile)) return;
    const TJournalContents contents = Read(JournalFile);
    const fs::path folder = JournalFile.parent_path();
    auto removeJournal = [&] {
        std::error_code ec;
        fs::remove(JournalFile, ec);
        if (ec)
            throw Exception(fmt::format("Cannot remove the journal file \"{}\": {}", JournalFile.string(),
                                        ec.message()));
        SyncFolder(folder);
    };
    // A committed transaction's journal only goes.
    if (IsCommitted(contents)) {
        removeJournal();
        return;
    }
    const auto open = Opener ? Opener : TJournalOpener(OpenForUndo);

    // Every file is opened and every size checked before the first byte is written back.
    std::vector<std::unique_ptr<TDBFStream>> streams;
    for (const auto& file : contents.Files) {
        streams.push_back(open(folder / file.Name));
        CheckSize(JournalFile, contents, std::uint32_t(streams.size() - 1), streams.back()->Size());
    }

    const rtl::TRegularFileOpen opened = rtl::OpenRegularFile(JournalFile, O_RDONLY | O_NOFOLLOW);
    if (opened.Handle < 0)
        throw Exception(fmt::format("Cannot open the journal file \"{}\". {}", JournalFile.string(), opened.Reason()));
    struct Closer {
        int Handle;
        ~Closer() { ::close(Handle); }
    } closer{opened.Handle};
    std::vector<unsigned char> bytes;
    // The images of one file never overlap, so their order does not matter; the cut comes last because
    // an image may lie beyond a size the session cut the file to.
    for (std::size_t f = 0; f < contents.Files.size(); ++f) {
        const auto path = folder / contents.Files[f].Name;
        TDBFStream& stream = *streams[f];
        for (const auto& image : contents.Images) {
            if (image.File != f) continue;
            bytes.resize(image.Length);
            if (ReadAll(opened.Handle, bytes.data(), bytes.size(), image.At) != ssize_t(bytes.size()))
                throw Exception(fmt::format("Cannot read the journal file \"{}\". {}", JournalFile.string(),
                                            std::strerror(errno)));
            const std::size_t n = stream.WriteAt(image.Offset, bytes.data(), bytes.size());
            if (n != bytes.size())
                throw Exception(fmt::format("Cannot write \"{}\" back: written {} bytes instead of {}", path.string(),
                                            n, bytes.size()));
        }
        if (stream.Size() != contents.Files[f].OriginalSize) stream.SetSize(contents.Files[f].OriginalSize);
    }
    streams.clear();
    // The old bytes reach the disk before the journal that holds them goes.
    for (const auto& file : contents.Files) SyncFile(folder / file.Name);
    removeJournal();
    if (!contents.Master.empty()) RemoveMasterIfUnused(contents.Master);
}

// ---------------------------------------------------------------------------------------------
// TDBFWriterLock

namespace {

struct flock LockByte(short Type)
{
    struct flock lock {};
    lock.l_type = Type;
    lock.l_whence = SEEK_SET;
    lock.l_start = WriterLockByte;
    lock.l_len = 1;
    return lock;
}

} // namespace

namespace {

// Opens the table file for its locks, like the table itself: only a regular file of the folder.
int OpenForLocks(const fs::path& TableFile)
{
    const rtl::TRegularFileOpen opened = rtl::OpenRegularFile(ConfinedFile(TableFile), O_RDWR | O_NOFOLLOW);
    if (opened.Handle < 0)
        throw Exception(fmt::format("Cannot open file \"{}\" for writing. {}", TableFile.string(), opened.Reason()));
    return opened.Handle;
}

// Takes (Type F_WRLCK) or releases (F_UNLCK) a lock byte without waiting; false when another holds it.
bool SetLockByte(int Handle, off_t Byte, short Type, const fs::path& TableFile)
{
    struct flock lock = LockByte(Type);
    lock.l_start = Byte;
    int result;
    while ((result = fcntl(Handle, F_OFD_SETLK, &lock)) != 0 && errno == EINTR) {}
    if (result == 0) return true;
    if (errno == EAGAIN || errno == EACCES) return false;
    throw Exception(fmt::format("Cannot lock file \"{}\". {}", TableFile.string(), std::strerror(errno)));
}

} // namespace

bool TDBFWriterLock::TryLock()
{
    if (FHandle >= 0) return true;
    const int handle = OpenForLocks(FTableFile);
    try {
        if (!SetLockByte(handle, WriterLockByte, F_WRLCK, FTableFile)) {
            ::close(handle);
            return false;
        }
    } catch (...) {
        ::close(handle);
        throw;
    }
    FHandle = handle;
    return true;
}

void TDBFWriterLock::Lock(std::chrono::milliseconds Wait)
{
    // Polled rather than waited for in the kernel, so that the wait is bounded; writers hold the lock for
    // one statement or one transaction. A waiting writer first takes the turnstile byte and holds it until
    // it has the lock, so that a writer that lets go of the lock and asks again at once queues behind the
    // one waiting instead of taking the lock back every time.
    if (FHandle >= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + Wait;
    const int handle = OpenForLocks(FTableFile);
    struct Closer {
        int Handle;
        ~Closer()
        {
            if (Handle >= 0) ::close(Handle);
        }
    } closer{handle};
    auto pause = std::chrono::microseconds(200);
    auto waitOnce = [&] {
        if (std::chrono::steady_clock::now() >= deadline)
            throw Exception(fmt::format("Another process is writing the table \"{}\"; gave up waiting after {} ms",
                                        FTableFile.string(), Wait.count()));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    };
    const off_t turnstile = WriterLockByte + 1;
    while (!SetLockByte(handle, turnstile, F_WRLCK, FTableFile)) waitOnce();
    while (!SetLockByte(handle, WriterLockByte, F_WRLCK, FTableFile)) waitOnce();
    SetLockByte(handle, turnstile, F_UNLCK, FTableFile);
    FHandle = handle;
    closer.Handle = -1;
}

void TDBFWriterLock::Unlock()
{
    // Closing the only descriptor of the opening releases its lock.
    if (FHandle >= 0) ::close(FHandle);
    FHandle = -1;
}

bool TDBFWriterLock::IsHeld(const fs::path& TableFile)
{
    fs::path file;
    try {
        file = ConfinedFile(TableFile);
    } catch (const std::exception&) {
        return false;
    }
    // Asking needs no write access: a reader asks through a read-only descriptor.
    const rtl::TRegularFileOpen opened = rtl::OpenRegularFile(file, O_RDONLY | O_NOFOLLOW);
    if (opened.Handle < 0) return false;
    struct flock lock = LockByte(F_WRLCK);
    int result;
    while ((result = fcntl(opened.Handle, F_OFD_GETLK, &lock)) != 0 && errno == EINTR) {}
    ::close(opened.Handle);
    return result == 0 && lock.l_type != F_UNLCK;
}

// ---------------------------------------------------------------------------------------------
// TDBFWriteSession

TDBFWriteSession::TDBFWriteSession(const fs::path& TableFile, TJournalOpener Opener)
    : FOpener(std::move(Opener)), FLock(TableFile), FJournal(TDBFJournal::FileFor(TableFile), FOpener)
{
}

TDBFWriteSession::~TDBFWriteSession()
{
    if (!FJournal.Active()) return;
    try {
        FJournal.Rollback();
    } catch (...) {
        // The journal file stays; the next writer undoes it once the lock is released below.
    }
}

bool TDBFWriteSession::Begin(std::chrono::milliseconds Wait)
{
    FLock.Lock(Wait);
    const fs::path tableFile = TDBFJournal::TableFileOf(FJournal.FileName());
    try {
        bool recovered = false;
        // Under the lock a journal file can only be a dead writer's; undone before a rewrite is finished,
        // since it describes the files as they were before that.
        if (EntryExists(FJournal.FileName())) {
            try {
                TDBFJournal::Undo(FJournal.FileName(), FOpener);
                RemoveOrphanMasters(tableFile);
            } catch (const std::exception& e) {
                throw Exception(fmt::format("The table \"{}\" has an unfinished change that could not be undone "
                                            "(journal \"{}\"). {}",
                                            tableFile.string(), FJournal.FileName().string(), e.what()));
            }
            recovered = true;
        }
        fs::path real = tableFile;
        try {
            real = ConfinedFile(tableFile);
        } catch (const std::exception&) {
        }
        // Any rewrite holds the lock while it runs: a plan found now belongs to none.
        if (TFileReplacement::FinishAbandoned(real)) recovered = true;
        FJournal.Begin(true);
        return recovered;
    } catch (...) {
        FLock.Unlock();
        throw;
    }
}

void TDBFWriteSession::Commit()
{
    // The journal goes before the lock: no other writer may see it and take it for a dead writer's.
    try {
        FJournal.Commit();
    } catch (...) {
        // A session still open did not commit: it is undone under the lock, or left to the next writer.
        if (FJournal.Active()) {
            try {
                FJournal.Rollback();
            } catch (...) {
                FJournal.Abandon();
            }
        }
        FLock.Unlock();
        throw;
    }
    FLock.Unlock();
}

void TDBFWriteSession::Rollback()
{
    FJournal.Rollback();
    FLock.Unlock();
}

void TDBFWriteSession::RollbackKeepingLock()
{
    FJournal.Rollback();
    FJournal.Begin(true);
}

void TDBFWriteSession::Abandon()
{
    FJournal.Abandon();
    FLock.Unlock();
}

void TDBFWriteSession::CheckReadable(const fs::path& TableFile)
{
    const fs::path journal = TDBFJournal::FileFor(TableFile);
    fs::path real = TableFile;
    try {
        real = ConfinedFile(TableFile);
    } catch (const std::exception&) {
    }
    const fs::path plan = TFileReplacement::PlanFor(real);
    const bool hasJournal = EntryExists(journal), hasPlan = EntryExists(plan);
    if (!hasJournal && !hasPlan) return;
    // A live writer's files are read as they stand, its changes included.
    if (TDBFWriterLock::IsHeld(TableFile)) return;
    std::string problem;
    if (hasJournal) {
        try {
            const TJournalContents contents = TDBFJournal::Read(journal);
            for (std::uint32_t f = 0; f < contents.Files.size(); ++f) {
                std::error_code ec;
                const auto size = fs::file_size(journal.parent_path() / contents.Files[f].Name, ec);
                if (!ec) TDBFJournal::CheckSize(journal, contents, f, std::int64_t(size));
            }
            if (!contents.Files.empty() && !TDBFJournal::IsCommitted(contents))
                problem = fmt::format("The table \"{}\" has an unfinished change of a writer that stopped (journal "
                                      "\"{}\"); the next statement that writes the table undoes it",
                                      TableFile.string(), journal.string());
        } catch (const std::exception& e) {
            // Gone meanwhile: a writer finished it.
            if (EntryExists(journal))
                problem = fmt::format("The table \"{}\" has an unfinished change of a writer that stopped (journal "
                                      "\"{}\"). {}",
                                      TableFile.string(), journal.string(), e.what());
        }
    }
    if (problem.empty() && hasPlan && TFileReplacement::IsPlanWhole(real))
        problem = fmt::format("The table \"{}\" has an unfinished rewrite of a writer that stopped (plan \"{}\"); "
                              "the next statement that writes the table finishes it",
                              TableFile.string(), plan.string());
    // A writer that took the lock meanwhile is finishing it.
    if (!problem.empty() && !TDBFWriterLock::IsHeld(TableFile)) throw Exception(problem);
}

} // namespace dbf
