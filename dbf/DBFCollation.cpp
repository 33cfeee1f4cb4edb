#include "dbf/DBFCollation.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/rtl/CodePages.h"
#include "platform/rtl/Exception.h"

namespace dbf {

// ---------------------------------------------------------------------------------------------------------
// Collations

void TCollation::Place(unsigned char B)
{
    RTL_ASSERT_MSG("DBFCollation", !FKnown[B], "byte placed twice in " + std::string(FName));
    FWeights[B] = FNext++;
    FKnown[B] = true;
}

void TCollation::PlaceRemainingInByteOrder()
{
    for (int b = 0; b < 256; ++b)
        if (!FKnown[std::size_t(b)]) Place(static_cast<unsigned char>(b));
}

void TCollation::Finish()
{
    FKnowsEveryByte = std::all_of(FKnown.begin(), FKnown.end(), [](bool k) { return k; });
    FKnowsPrintable = std::all_of(FKnown.begin() + 0x20, FKnown.begin() + 0x7F, [](bool k) { return k; });
}

TCollation MakeBytes()
{
    TCollation c("byte");
    c.PlaceRemainingInByteOrder();
    c.Finish();
    return c;
}

TCollation MakePT850()
{
    TCollation c("PT850");
    const auto cp850 = rtl::TEncoding::ForCodePage(850);
    RTL_ASSERT_MSG("DBFCollation", cp850, "code page 850 is not available");
    auto placeText = [&](std::string_view utf8) {
        for (unsigned char b : cp850->Encode(utf8)) c.Place(b);
    };
    // Controls, blanks, punctuation and digits up to "@", in byte order.
    for (int b = 0x00; b <= 0x40; ++b) c.Place(static_cast<unsigned char>(b));
    // The letters, each base letter followed by the accented forms that sort with it; the lower-case
    // letters are the same groups in lower case.
    static const char* const letters[] = {"AÁÀÂÃÄ", "B", "CÇ",    "D", "EÉÈÊ", "F",      "G", "H", "IÍÌÎÏ",
                                          "J",      "K", "L",     "M", "NÑ",   "OÓÒÔÕÖ", "P", "Q", "R",
                                          "S",      "T", "UÚÙÛÜ", "V", "W",    "X",      "Y", "Z"};
    for (const char* group : letters) placeText(group);
    placeText("[\\]^_`");
    for (const char* group : letters) placeText(TLetterCase::Unicode().Lower(group));
    placeText("{|}~\x7F");
    // Everything else, accented letters the code page's alphabet does not list among them, in byte order.
    c.PlaceRemainingInByteOrder();
    c.Finish();
    return c;
}

TCollation MakeDBWINWE0()
{
    TCollation c("DBWINWE0");
    // A zero byte ends a text key; it sorts before everything.
    c.Place(0);
    // Printable ASCII, blank first; lower case just before the same upper-case letter.
    for (unsigned char b : std::string_view(" _-,;:!?/.`^~'\"()[]{}@$*\\&#%+<=>|0123456789"
                                            "aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTuUvVwWxXyYzZ"))
        c.Place(b);
    // The other bytes have no known place: they get weights after all known ones and Knows() is false.
    const std::int16_t next = c.FNext;
    c.PlaceRemainingInByteOrder();
    for (int b = 0; b < 256; ++b)
        if (c.FWeights[std::size_t(b)] >= next) c.FKnown[std::size_t(b)] = false;
    c.Finish();
    return c;
}

const TCollation& TCollation::Bytes()
{
    static const TCollation c = MakeBytes();
    return c;
}

const TCollation& TCollation::PT850()
{
    static const TCollation c = MakePT850();
    return c;
}

const TCollation& TCollation::DBWINWE0()
{
    static const TCollation c = MakeDBWINWE0();
    return c;
}

const TCollation& TCollation::ForCompoundIndex(int CodePage) { return CodePage == 850 ? PT850() : Bytes(); }

const TCollation& TCollation::ForMultipleIndex(std::uint8_t LanguageDriver)
{
    return LanguageDriver == 0x58 ? DBWINWE0() : Bytes();
}

namespace {

constexpr std::uint64_t EachByte = 0x0101010101010101u;
constexpr std::uint64_t HighBits = 0x8080808080808080u;

std::uint64_t Word(const unsigned char* At)
{
    std::uint64_t w;
    std::memcpy(&w, At, sizeof w);
    return w;
}

// Whether some byte of W is zero.
bool HasZeroByte(std::uint64_t W) { return ((W - EachByte) & ~W & HighBits) != 0; }

// Whether every byte of W lies from 0x20 to 0x7E: none below 0x20 (a zero byte among them), none above 0x7E.
bool AllPrintable(std::uint64_t W)
{
    const std::uint64_t below = (W - EachByte * 0x20) & ~W; // a high bit where some byte is below 0x20
    const std::uint64_t above = (W + EachByte) | W;         // a high bit where some byte is above 0x7E
    return ((below | above) & HighBits) == 0;
}

} // namespace

bool TCollation::KnowsAll(const unsigned char* Key, int Length) const
{
    if (FKnowsEveryByte) return true;
    int i = 0;
    // Printable text, the usual key, eight bytes at a time; a word with another byte (a zero that ends the
    // key among them) is looked at byte by byte from there on.
    if (FKnowsPrintable)
        while (i + 8 <= Length && AllPrintable(Word(Key + i))) i += 8;
    for (; i < Length && Key[i] != 0; ++i)
        if (!FKnown[Key[i]]) return false;
    return true;
}

int TCollation::CompareNext(const unsigned char* Previous, const unsigned char* Key, int Length, bool& Known) const
{
    int i = 0;
    // The bytes both share, eight at a time while no zero byte (the end of both keys) is among them.
    while (i + 8 <= Length) {
        const std::uint64_t w = Word(Key + i);
        if (w != Word(Previous + i) || HasZeroByte(w)) break;
        i += 8;
    }
    for (; i < Length && Previous[i] == Key[i]; ++i)
        if (Key[i] == 0) break;
    if (i == Length || Key[i] == Previous[i]) {
        // Equal up to the end or to a zero byte both have: Key's bytes are Previous's.
        Known = true;
        return 0;
    }
    Known = KnowsAll(Key + i, Length - i);
    return FWeights[Previous[i]] < FWeights[Key[i]] ? -1 : 1;
}

// ---------------------------------------------------------------------------------------------------------
// Letter case

namespace {

template <typename Map>
char32_t Mapped(const Map& map, char32_t c)
{
    auto it = map.find(c);
    return it == map.end() ? c : it->second;
}

// Applies Change to every UTF-8 character of Text; bytes that start no character are copied as they are.
template <typename Change>
std::string MapText(std::string_view Text, Change change)
{
    std::string out;
    out.reserve(Text.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(Text.data());
    const std::int32_t length = std::int32_t(Text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            out.append(reinterpret_cast<const char*>(s + start), std::size_t(i - start));
            continue;
        }
        const UChar32 mapped = UChar32(change(char32_t(c)));
        char buffer[U8_MAX_LENGTH];
        std::int32_t n = 0;
        U8_APPEND_UNSAFE(buffer, n, mapped);
        out.append(buffer, std::size_t(n));
    }
    return out;
}

} // namespace

const TLetterCase& TLetterCase::Unicode()
{
    static const TLetterCase rules;
    return rules;
}

const TLetterCase& TLetterCase::ForCodePage(int CodePage)
{
    static std::mutex lock;
    static std::map<int, std::unique_ptr<TLetterCase>> pages;
    std::lock_guard<std::mutex> guard(lock);
    auto it = pages.find(CodePage);
    if (it != pages.end()) return it->second ? *it->second : Unicode();
    const auto encoding = rtl::TEncoding::ForCodePage(CodePage);
    auto& slot = pages[CodePage];
    if (encoding && encoding->IsSingleByte()) slot = Build(encoding);
    return slot ? *slot : Unicode();
}

const TLetterCase& TLetterCase::ForEncoding(const rtl::TEncoding* Encoding)
{
    return Encoding ? ForCodePage(Encoding->CodePage()) : Unicode();
}

std::unique_ptr<TLetterCase> TLetterCase::Build(std::shared_ptr<const rtl::TEncoding> Page)
{
    const rtl::TEncoding& Encoding = *Page;
    std::unique_ptr<TLetterCase> rules(new TLetterCase);
    rules->FUnicode = false;
    rules->FEncoding = std::move(Page);
    // The characters of the page: the one code point each byte decodes to.
    std::unordered_map<char32_t, bool> inPage;
    for (int b = 1; b < 256; ++b) {
        const std::string utf8 = Encoding.Decode(std::string(1, char(b)));
        const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
        std::int32_t i = 0;
        UChar32 c;
        U8_NEXT(s, i, std::int32_t(utf8.size()), c);
        if (c >= 0 && std::size_t(i) == utf8.size()) inPage[char32_t(c)] = true;
    }
    for (const auto& [c, unused] : inPage) {
        const char32_t upper = char32_t(u_toupper(UChar32(c)));
        const char32_t lower = char32_t(u_tolower(UChar32(c)));
        if (upper != c && inPage.count(upper)) rules->FUpper[c] = upper;
        if (lower != c && inPage.count(lower)) rules->FLower[c] = lower;
    }
    return rules;
}

char32_t TLetterCase::Upper(char32_t C) const
{
    if (C < 0x80) return (C >= 'a' && C <= 'z') ? C - 32 : C;
    return FUnicode ? char32_t(u_toupper(UChar32(C))) : Mapped(FUpper, C);
}

char32_t TLetterCase::Lower(char32_t C) const
{
    if (C < 0x80) return (C >= 'A' && C <= 'Z') ? C + 32 : C;
    return FUnicode ? char32_t(u_tolower(UChar32(C))) : Mapped(FLower, C);
}

bool TLetterCase::IsLetter(char32_t C) const
{
    if (C < 0x80) return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z');
    return u_isalpha(UChar32(C)) != 0;
}

std::string TLetterCase::Upper(std::string_view Text) const
{
    return MapText(Text, [this](char32_t c) { return Upper(c); });
}

std::string TLetterCase::Lower(std::string_view Text) const
{
    return MapText(Text, [this](char32_t c) { return Lower(c); });
}

std::string TLetterCase::Proper(std::string_view Text) const
{
    bool afterBlank = true;
    return MapText(Text, [&](char32_t c) {
        const char32_t result = afterBlank ? Upper(c) : Lower(c);
        afterBlank = c == U' ';
        return result;
    });
}

std::int32_t TLetterCase::FirstCharacter(std::string_view Text)
{
    if (Text.empty()) return -1;
    const auto* s = reinterpret_cast<const std::uint8_t*>(Text.data());
    std::int32_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, std::int32_t(Text.size()), c);
    return c < 0 ? -2 : std::int32_t(c);
}

} // namespace dbf
