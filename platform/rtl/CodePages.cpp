/*
 * Converts text between Windows code pages and UTF-8 over ICU converters. ForCodePage maps a page
 * number through KnownCodePages to an ICU name and hands out one cached TEncoding per page, built
 * under a static mutex. A single-byte page gets a 256-entry UTF-8 table from BuildTable at
 * construction, so DecodeAppend and SamePrefix read only that table. Multi-byte decoding and
 * converter-based encoding share one converter under FLock, which each call resets first. UTF-8
 * (65001) opens no converter and passes bytes straight through.
 */
#include "platform/rtl/CodePages.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

namespace rtl {

namespace {

struct CodePageName {
    int CodePage;
    const char* IcuName;
};

// Windows code pages this product meets in table files, with the ICU converter of each.
// 620 (Mazovia) and 895 (Kamenicky) exist in no converter library and are left out.
constexpr CodePageName KnownCodePages[] = {
    {437, "ibm-437_P100-1995"},   {737, "ibm-737_P100-1997"},
    {850, "ibm-850_P100-1995"},   {852, "ibm-852_P100-1995"},
    {857, "ibm-857_P100-1995"},   {860, "ibm-860_P100-1995"},
    {861, "ibm-861_P100-1995"},   {863, "ibm-863_P100-1995"},
    {865, "ibm-865_P100-1995"},   {866, "ibm-866_P100-1995"},
    {874, "windows-874-2000"},    {932, "ibm-943_P15A-2003"},
    {936, "windows-936-2000"},    {949, "windows-949-2000"},
    {950, "windows-950-2000"},    {1250, "ibm-5346_P100-1998"},
    {1251, "ibm-5347_P100-1998"}, {1252, "ibm-5348_P100-1997"},
    {1253, "ibm-5349_P100-1998"}, {1254, "ibm-5350_P100-1998"},
    {1255, "ibm-9447_P100-2002"}, {1256, "ibm-9448_X100-2005"},
    {1257, "ibm-9449_P100-2002"}, {10000, "macos-0_2-10.2"},
    {10006, "macos-6_2-10.4"},    {10007, "macos-7_3-10.2"},
    {10029, "macos-29-10.2"},     {65001, "UTF-8"},
};

// True when b opens a two-byte character in page 932 or in the double-byte pages 936, 949 and 950.
// Every other page treats each byte as its own unit here, and CharBoundary relies on this to avoid
// splitting a pair.
bool IsDoubleByteLead(int codePage, unsigned char b)
{
    switch (codePage) {
    case 932: return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    case 936:
    case 949:
    case 950: return b >= 0x81 && b <= 0xFE;
    default: return false;
    }
}

// Writes one code point as 1 to 4 UTF-8 bytes, picking the length from the thresholds 0x80, 0x800
// and 0x10000. BuildTable passes single UTF-16 units only, so its entries never take the four-byte
// branch.
void AppendUtf8(char32_t c, std::string& out)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

} // namespace

const char* IcuNameOfCodePage(int codePage)
{
    for (const auto& entry : KnownCodePages)
        if (entry.CodePage == codePage) return entry.IcuName;
    return nullptr;
}

std::size_t Utf8CharBoundary(std::string_view bytes, std::size_t maxLength)
{
    // A text that fits is kept whole. Otherwise bytes[maxLength] is the first byte cut off, and
    // while it is a continuation byte the cut moves back. Example: 'a' followed by a two-byte
    // character, with maxLength 2: bytes[2] is a continuation byte, so the result is 1.
    if (bytes.size() <= maxLength) return bytes.size();
    std::size_t n = maxLength;
    // Step back over continuation bytes to the start of the character that would be cut.
    while (n > 0 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) --n;
    return n;
}

// One shared instance per code page: the first call builds it under the mutex, and later calls
// return the same pointer. The name lookup runs before locking, so an unknown page never takes the
// lock.
std::shared_ptr<const TEncoding> TEncoding::ForCodePage(int codePage)
{
    static std::mutex lock;
    static std::map<int, std::shared_ptr<const TEncoding>> cache;
    const char* icuName = IcuNameOfCodePage(codePage);
    if (!icuName) return nullptr;
    std::lock_guard guard(lock);
    auto found = cache.find(codePage);
    if (found != cache.end()) return found->second;
    std::shared_ptr<TEncoding> encoding(new TEncoding(codePage, icuName));
    // A page whose converter fails to open returns null and is not cached, so each later call
    // tries again. UTF-8 is exempt because it never opens a converter.
    if (!encoding->FConverter && codePage != 65001) return nullptr;
    cache.emplace(codePage, encoding);
    return encoding;
}

TEncoding::TEncoding(int codePage, const char* icuName) : FCodePage(codePage), FIcuName(icuName)
{
    if (codePage == 65001) {
        FAsciiSame = true;
        return;
    }
    UErrorCode err = U_ZERO_ERROR;
    FConverter = ucnv_open(icuName, &err);
    // FConverter stays null on failure, which ForCodePage takes as the signal to refuse this page.
    if (U_FAILURE(err)) {
        FConverter = nullptr;
        return;
    }
    err = U_ZERO_ERROR;
    // Characters the page lacks become '?' when encoding, instead of ICU's default substitution
    // bytes.
    ucnv_setSubstChars(FConverter, "?", 1, &err);
    FSingleByte = ucnv_getMaxCharSize(FConverter) == 1;
    if (FSingleByte) BuildTable();
}

TEncoding::~TEncoding()
{
    if (FConverter) ucnv_close(FConverter);
}

void TEncoding::BuildTable()
{
    std::string utf8;
    // Decodes each byte value on its own, resetting the converter first so no state carries over
    // from the previous byte. A failure is stored as '?'. Only the first UTF-16 unit is kept, so
    // each entry is at most 3 UTF-8 bytes and fits its 4-byte slot.
    for (int b = 0; b < 256; ++b) {
        char byte = char(b);
        UChar buffer[4];
        UErrorCode err = U_ZERO_ERROR;
        ucnv_reset(FConverter);
        int32_t n = ucnv_toUChars(FConverter, buffer, 4, &byte, 1, &err);
        char32_t c = (U_FAILURE(err) || n < 1) ? U'?' : char32_t(buffer[0]);
        utf8.clear();
        AppendUtf8(c, utf8);
        FTableLength[b] = static_cast<unsigned char>(utf8.size());
        for (std::size_t i = 0; i < utf8.size(); ++i) FTable[b][i] = utf8[i];
        // Only a byte below 0x80 that decodes to exactly itself is marked, which lets DecodeAppend
        // copy runs of such bytes verbatim.
        FSame[b] = b < 0x80 && utf8.size() == 1 && utf8[0] == byte;
    }
    FAsciiSame = std::all_of(FSame.begin(), FSame.begin() + 0x80, [](bool same) { return same; });
    ucnv_reset(FConverter);
}

std::size_t TEncoding::SamePrefix(std::string_view bytes) const
{
    std::size_t same = 0;
    if (FAsciiSame) {
        // A word of eight bytes none of which has its high bit set is eight ASCII bytes.
        std::uint64_t word;
        // memcpy reads the word without needing alignment. The scan stops at the first word
        // holding a high bit and finishes byte by byte.
        while (same + 8 <= bytes.size() &&
               (std::memcpy(&word, bytes.data() + same, 8), (word & 0x8080808080808080u) == 0))
            same += 8;
        while (same < bytes.size() && static_cast<unsigned char>(bytes[same]) < 0x80) ++same;
        return same;
    }
    while (same < bytes.size() && DecodesToItself(static_cast<unsigned char>(bytes[same]))) ++same;
    return same;
}

void TEncoding::DecodeAppend(std::string_view bytes, std::string& out) const
{
    if (IsUTF8()) {
        out.append(bytes);
        return;
    }
    if (FSingleByte) {
        // Runs of bytes that decode to themselves are copied at once.
        const char* p = bytes.data();
        const char* const end = p + bytes.size();
        // Example: for 'a', 'b', then a byte above 0x7F in a single-byte page, "ab" is appended in
        // one call and the third byte is replaced by its table entry of FTableLength bytes.
        while (p < end) {
            const char* run = p;
            while (p < end && FSame[static_cast<unsigned char>(*p)]) ++p;
            if (p > run) out.append(run, std::size_t(p - run));
            if (p == end) break;
            const unsigned char b = static_cast<unsigned char>(*p++);
            out.append(FTable[b].data(), FTableLength[b]);
        }
        return;
    }
    if (bytes.empty()) return;
    std::vector<UChar> wide(bytes.size() + 4);
    std::lock_guard guard(FLock);
    UErrorCode err = U_ZERO_ERROR;
    ucnv_reset(FConverter);
    int32_t n = ucnv_toUChars(FConverter, wide.data(), int32_t(wide.size()), bytes.data(), int32_t(bytes.size()), &err);
    // A failed conversion appends nothing to out.
    if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return;
    std::size_t start = out.size();
    // Three UTF-8 bytes per UTF-16 unit covers every case, since a surrogate pair is two units and
    // becomes four bytes. The extra byte leaves room for a terminator.
    out.resize(start + std::size_t(n) * 3 + 1);
    int32_t written = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data() + start, int32_t(out.size() - start), &written, wide.data(), n, 0xFFFD, nullptr,
                       &err);
    // The reservation is cut back to the bytes actually written, or to the old length on failure,
    // so out never keeps stray zeros.
    out.resize(U_FAILURE(err) ? start : start + std::size_t(written));
}

std::string TEncoding::Decode(std::string_view bytes) const
{
    std::string out;
    out.reserve(bytes.size());
    DecodeAppend(bytes, out);
    return out;
}

std::string TEncoding::EncodeUTF16(std::u16string_view text) const
{
    if (text.empty()) return {};
    if (IsUTF8()) {
        // UTF-8 needs no converter: ICU converts directly, and unpaired surrogates become U+FFFD.
        std::string out(text.size() * 3 + 1, '\0');
        int32_t written = 0;
        UErrorCode err = U_ZERO_ERROR;
        u_strToUTF8WithSub(out.data(), int32_t(out.size()), &written, reinterpret_cast<const UChar*>(text.data()),
                           int32_t(text.size()), 0xFFFD, nullptr, &err);
        out.resize(U_FAILURE(err) ? 0 : std::size_t(written));
        return out;
    }
    std::string out(text.size() * std::size_t(ucnv_getMaxCharSize(FConverter)) + 4, '\0');
    std::lock_guard guard(FLock);
    UErrorCode err = U_ZERO_ERROR;
    ucnv_reset(FConverter);
    int32_t n = ucnv_fromUChars(FConverter, out.data(), int32_t(out.size()),
                                reinterpret_cast<const UChar*>(text.data()), int32_t(text.size()), &err);
    // A failure gives an empty string rather than a partial one.
    out.resize((U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) ? 0 : std::size_t(n));
    return out;
}

bool TEncoding::EncodesUnchanged(std::string_view utf8) const
{
    if (IsUTF8()) return true;
    // ASCII keeps its bytes in every single-byte page known here: pure-ASCII text needs no conversion.
    if (!FSingleByte || FTable['A'][0] != 'A') return false;
    return std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string TEncoding::Encode(std::string_view utf8) const
{
    // Text that Encode would leave unchanged is copied. Other text is widened to UTF-16, with
    // invalid sequences becoming U+FFFD, and passed to EncodeUTF16. One UTF-16 unit per input byte
    // is the most this widening needs.
    if (EncodesUnchanged(utf8)) return std::string(utf8);
    std::u16string wide(utf8.size() + 1, u'\0');
    int32_t n = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(wide.data()), int32_t(wide.size()), &n, utf8.data(),
                         int32_t(utf8.size()), 0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return {};
    wide.resize(std::size_t(n));
    return EncodeUTF16(wide);
}

std::size_t TEncoding::CharBoundary(std::string_view bytes, std::size_t maxLength) const
{
    if (bytes.size() <= maxLength) return bytes.size();
    if (IsUTF8()) return Utf8CharBoundary(bytes, maxLength);
    // Every byte of a single-byte page is a whole character, so any cut is a boundary.
    if (FSingleByte) return maxLength;
    // Double-byte text is walked from the start because a trail byte can look like a lead, and a
    // pair that would straddle maxLength is dropped. Example in page 932 with maxLength 2: 'A'
    // then a lead byte gives i = 1, then 1 + 2 > 2 stops, so the result is 1.
    std::size_t i = 0;
    while (i < maxLength) {
        std::size_t width = IsDoubleByteLead(FCodePage, static_cast<unsigned char>(bytes[i])) ? 2 : 1;
        if (i + width > maxLength) break;
        i += width;
    }
    return i;
}

} // namespace rtl
