/*
 * Reads and writes an index file that holds several tags, each a B-tree of fixed-length items (a
 * 32-bit pointer and a key) on pages of one or more blocks, listed by a tag table after the file
 * header block. TMDXIndex does the page work through a TDBFStream. It validates header, tag
 * entries and page geometry on Open, walks the tree with root-first TMDXPath vectors, and inserts,
 * deletes, bulk-builds and clears tags. While pages are kept (KeepPages), it caches page images
 * and the file size, and every write goes through WriteBytes, which first evicts the cached pages
 * it overlaps. TMDXFile adapts TMDXIndex to the TDBFIndexFile interface by converting TKeyPathNode
 * chains to and from TMDXPath. The free functions convert numbers to and from 12-byte numeric
 * keys: an exponent byte, a sign and length byte, and ten bytes of digit nibbles.
 */
#include "dbf/DBFIndexesMDX.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFConsts.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFDialects.h"
#include "dbf/DBFIndexes.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"

// Key types are the field type letters of the values they order.
namespace ftype = dbf::ftype;

#define MDX_ASSERT(cond) RTL_ASSERT("DBFIndexes", cond)

namespace {

// Bound on the number of levels a walk may stack; Descend, DescendTo and CheckOrder report a
// deeper tree as damage, which also stops a walk through pages that point back to themselves.
constexpr int MaxDepth = 32;

// Writes three bytes of the local date: years since 1900 cut to eight bits, the month from 1 to
// 12, and the day of the month.
void PutDate(unsigned char* p)
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    p[0] = static_cast<unsigned char>(tm.tm_year);
    p[1] = static_cast<unsigned char>(tm.tm_mon + 1);
    p[2] = static_cast<unsigned char>(tm.tm_mday);
}

// The 20 digit nibbles of a numeric key, normalised so that the first is not zero; false for zero.
bool NormalisedDigits(const unsigned char* key, std::array<unsigned char, 20>& digits, int& exponent)
{
    // Bytes 2..11 hold 20 nibbles, the high nibble first. For 123.45 the key is {55, ...} with
    // nibbles 1,2,3,4,5,0..., which gives first = 0 and exponent 55 - 52 = 3, meaning 0.12345 x
    // 10^3.
    std::array<unsigned char, 20> raw{};
    for (int i = 0; i < 10; ++i) {
        raw[2 * i] = key[2 + i] >> 4;
        raw[2 * i + 1] = key[2 + i] & 0x0F;
    }
    int first = 0;
    while (first < 20 && raw[first] == 0) ++first;
    // Only zero nibbles: the key holds zero whatever its exponent byte says, and digits and
    // exponent are left as they were.
    if (first == 20) return false;
    digits.fill(0);
    for (int i = first; i < 20; ++i) digits[i - first] = raw[i];
    // Each leading zero nibble that is shifted out lowers the exponent by one, so a key written
    // with leading zeros gives the same value as its normalised form.
    exponent = int(key[0]) - 52 - first;
    return true;
}

// Uses only operator<, so it serves doubles as well; a NaN compares equal to everything.
template <typename T>
int CompareValues(T a, T b)
{
    if (a < b) return -1;
    if (b < a) return 1;
    return 0;
}

// Assembles the eight bytes with p[0] as the lowest, whatever the host's byte order, then
// reinterprets the bits as a double through memcpy.
double LittleEndianDouble(const unsigned char* p)
{
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
    double x;
    std::memcpy(&x, &bits, 8);
    return x;
}

// Reads four bytes high first and flips the top bit, so that keys stored with an inverted sign bit
// compare as signed numbers: 80 00 00 00 gives 0 and 7F FF FF FF gives -1.
std::int32_t SortableKeyInteger(const unsigned char* p)
{
    std::uint32_t v = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    return static_cast<std::int32_t>(v ^ 0x80000000u);
}

// Unsigned byte order; the first differing byte decides, so big-endian values compare by
// magnitude.
int CompareBytes(const unsigned char* a, const unsigned char* b, int length)
{
    for (int i = 0; i < length; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// The keys and pointers of a page, decoded: a leaf has one pointer per key, an interior page one more.
struct TItems {
    int KeyLength = 0;
    std::vector<std::uint32_t> Pointers;
    std::vector<unsigned char> Keys;
    // Zero when KeyLength is unset, which keeps the division away from zero.
    std::size_t Count() const { return KeyLength ? Keys.size() / std::size_t(KeyLength) : 0; }
    const unsigned char* Key(std::size_t i) const { return Keys.data() + i * std::size_t(KeyLength); }
};

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Numeric keys

void BcdToMDXNumber(const TBcd& Value, unsigned char* Key)
{
    // All 12 bytes start at zero: digit nibbles that are not written must read as zero for
    // NormalisedDigits and CompareMDXNumbers.
    std::memset(Key, 0, 12);
    // Capped at the run time's digit count so that Fraction[i / 2] stays inside the array; a
    // negative precision leaves no digits.
    const int precision = std::min<int>(Value.Precision, rtl::MaxBcdDigits);
    // The low six bits count the digits after the point; bit 0x80 is the sign, copied into key
    // byte 1 below.
    const int places = Value.SignSpecialPlaces & 0x3F;
    std::vector<unsigned char> digits(std::size_t(std::max(precision, 0)));
    for (int i = 0; i < precision; ++i) {
        unsigned char b = Value.Fraction[i / 2];
        digits[std::size_t(i)] = (i % 2 == 0) ? (b >> 4) : (b & 0x0F);
    }
    int first = 0;
    while (first < precision && digits[std::size_t(first)] == 0) ++first;
    int last = precision - 1;
    while (last >= first && digits[std::size_t(last)] == 0) --last;
    // The number of integer digits less the leading zeros. For 0.0045, held as digits 0045 with 4
    // places, first = 2 gives exponent (4 - 4) - 2 = -2, meaning 0.45 x 10^-2.
    const int exponent = (precision - places) - first;
    // Zero, or a value too small for the exponent byte, becomes the key {52, 0x01}, which
    // CompareMDXNumbers treats as zero.
    if (first >= precision || 52 + exponent < 0) {
        Key[0] = 52;
        Key[1] = 0x01;
        return;
    }
    // Only 20 nibbles fit; any further digits are dropped, not rounded. Trailing zeros are left
    // out by stopping at `last`.
    const int count = std::min(last - first + 1, 20);
    // The exponent byte saturates at 255 instead of wrapping.
    Key[0] = static_cast<unsigned char>(std::min(52 + exponent, 255));
    // Byte 1 holds the sign in bit 7, the digit count in bits 2..6 and bit 0 set. For 123.45 the
    // count is 5, so the byte is (5 << 2) | 1 = 0x15.
    Key[1] = static_cast<unsigned char>(((Value.SignSpecialPlaces & 0x80) ? 0x80 : 0) | ((count & 0x1F) << 2) | 0x01);
    for (int i = 0; i < count; ++i) {
        unsigned char d = digits[std::size_t(first + i)];
        Key[2 + i / 2] |= (i % 2 == 0) ? static_cast<unsigned char>(d << 4) : d;
    }
}

TBcd MDXNumberToBcd(const unsigned char* Key)
{
    TBcd result;
    std::array<unsigned char, 20> digits{};
    int exponent = 0;
    // A key without a non-zero digit returns the default-constructed TBcd.
    if (!NormalisedDigits(Key, digits, exponent)) return result;
    int count = 20;
    while (count > 0 && digits[std::size_t(count - 1)] == 0) --count;
    // Value = 0.d1..dn x 10^exponent, laid out as precision digits of which `places` follow the point.
    std::vector<unsigned char> out;
    int places = 0;
    // All digits lie before the point: digits 12 with exponent 4 are padded to 1200, with no
    // places.
    if (exponent >= count) {
        out.assign(digits.begin(), digits.begin() + count);
        out.resize(std::size_t(exponent), 0);
    } else if (exponent > 0) {
        out.assign(digits.begin(), digits.begin() + count);
        places = count - exponent;
    } else {
        out.assign(std::size_t(-exponent), 0);
        out.insert(out.end(), digits.begin(), digits.begin() + count);
        places = int(out.size());
    }
    if (int(out.size()) > rtl::MaxBcdDigits) {
        // Beyond what the run time's decimal holds: keep the leading digits.
        const int cut = int(out.size()) - rtl::MaxBcdDigits;
        out.resize(std::size_t(rtl::MaxBcdDigits));
        // The cut digits come off the end, so the same number of places goes; places never go
        // below zero.
        places = std::max(0, places - cut);
    }
    result.Precision = static_cast<std::uint8_t>(out.size());
    // The sign comes from bit 7 of key byte 1, as BcdToMDXNumber writes it.
    result.SignSpecialPlaces = static_cast<std::uint8_t>((places & 0x3F) | ((Key[1] & 0x80) ? 0x80 : 0));
    for (std::size_t i = 0; i < out.size(); ++i)
        result.Fraction[i / 2] |= (i % 2 == 0) ? static_cast<std::uint8_t>(out[i] << 4) : out[i];
    return result;
}

namespace {

// The digits of a double that Free Pascal's run time prints for an 80-bit float in 17 significant digits
// (its Str with a width of 25): a Grisu-style conversion with 96-bit arithmetic, which rounds the 21 digits
// it generates (ties to even), then those to 17 (ties away from zero, and a 4 followed by 9s and an 8 or
// more rounds up). Exponent receives the place of the decimal point: the value is 0.d1d2... x 10^Exponent.
// False for values whose scaling needs a power of ten beyond the cache (values beyond about 1E-296..1E+259).
using u128 = unsigned __int128;

// A number F x 2^E, where F holds at most 96 significant bits in a 128-bit integer.
struct TDiyFp {
    u128 F = 0; // 96 significant bits
    int E = 0;
};

// High and Low make a 96-bit mantissa (High the upper 32 bits); E is its binary exponent and E10
// the power of ten it stands for.
struct TCachedPower {
    std::uint64_t Low;
    std::uint32_t High;
    int E;
    int E10;
};

// 10^E10 rounded to 96 bits, every 37th power.
constexpr TCachedPower CachedPowers[] = {
    {0x07286FAA1AF5AF66u, 0xD1476E2Cu, -1079, -296}, {0x99107C22CB550FB4u, 0xC4CE17B3u, -956, -259},
    {0x99F6858428E2557Bu, 0xB9131798u, -833, -222},  {0x4738705E9624AB51u, 0xAE0B158Bu, -710, -185},
    {0x0D5FDAF5C13E60D1u, 0xA3AB6658u, -587, -148},  {0x163FA42E504BCED2u, 0x99EA0196u, -464, -111},
    {0x483BB9B9B1C6F22Bu, 0x90BD77F3u, -341, -74},   {0x545C75757E50D641u, 0x881CEA14u, -218, -37},
    {0x0000000000000000u, 0x80000000u, -95, 0},      {0xBB48DB201E86D400u, 0xF0BDC21Au, 27, 37},
    {0x4DCDAB14C696963Cu, 0xE264589Au, 150, 74},     {0xC1D1EA966C9E18ACu, 0xD4E5E2CDu, 273, 111},
    {0xC8965D3D6F928295u, 0xC83553C5u, 396, 148},    {0x96706114873D5D9Fu, 0xBC4665B5u, 519, 185},
    {0x56105DAD7425A83Fu, 0xB10D8E14u, 642, 222},    {0xB84603568A892ABBu, 0xA67FF273u, 765, 259},
};

// The upper 96 bits of a 96 x 96-bit product, the half rounded up.
TDiyFp Multiply(const TDiyFp& X, const TDiyFp& Y)
{
    // The operands are split into 64-bit halves. The upper halves hold at most 32 bits of a 96-bit
    // value, so xh * yh and the sum of the middle products fit in 128 bits.
    constexpr u128 M64 = ~std::uint64_t(0);
    const u128 xl = X.F & M64, xh = X.F >> 64, yl = Y.F & M64, yh = Y.F >> 64;
    const u128 low = xl * yl;
    const u128 mid = xh * yl + xl * yh;
    // Adding 2^31 at this point adds half of the lowest bit that is kept, bit 96 of the product,
    // so the result rounds half up.
    u128 s1 = (low >> 64) + (mid & M64) + (u128(1) << 31);
    const u128 s2 = (s1 >> 64) + (mid >> 64) + xh * yh;
    s1 &= M64;
    TDiyFp r;
    // Bits 96..191 of the 192-bit product: s1 supplies bits 96..127 and s2 everything above. E
    // gains 96 to make up for the dropped bits.
    r.F = (s2 << 32) | (s1 >> 32);
    r.E = X.E + Y.E + 96;
    return r;
}

// Rounds Digits to Keep digits; returns 1 when the rounding carried out of the first digit (Digits is then "1").
int RoundDigits(std::vector<int>& Digits, std::size_t Keep, bool HalfToEven)
{
    const std::size_t n = Digits.size();
    // Digits[Keep] is the first digit dropped; the caller makes sure the vector is longer than
    // Keep.
    int round = Digits[Keep];
    // For 17 digits out of 21 (Keep 17, n 21), dropped digits 4, 9 and then 8 or more at n - 2
    // round up as if the first were 9. The loop walks down from n - 3 over 9s and reaches Keep
    // only if every digit between them is 9; the final digit n - 1 is not looked at.
    if (!HalfToEven && round == 4 && Keep + 3 < n && Digits[n - 2] >= 8) {
        std::size_t i = n - 2;
        do --i;
        while (i != Keep && Digits[i] == 9);
        if (i == Keep) round = 9;
    }
    bool up = round >= 5;
    // An exact half after an even digit (or with nothing kept) rounds up only if some later digit
    // is not zero; after an odd digit `up` stays true.
    if (round == 5 && HalfToEven && (Keep == 0 || Digits[Keep - 1] % 2 == 0)) {
        up = false; // exactly a half stays
        for (std::size_t i = Keep + 1; i < n && !up; ++i) up = Digits[i] != 0;
    }
    Digits.resize(Keep);
    if (!up) return 0;
    // Carries run from the last kept digit; each 10 is popped. If every kept digit was 9, the
    // result is "1" and the caller moves the point one place right.
    while (!Digits.empty()) {
        if (++Digits.back() < 10) return 0;
        Digits.pop_back();
    }
    Digits.assign(1, 1);
    return 1;
}

bool PrintedDigits(double Value, std::vector<int>& Digits, int& Exponent)
{
    // The double as the 80-bit float it widens to: a 64-bit mantissa, here the upper bits of 96.
    int binaryExponent = 0;
    // frexp gives a fraction in [0.5, 1), so ldexp by 64 moves the double's 53 significant bits to
    // the top of 64 bits; the shift by 32 makes 96 bits. E is the binary exponent less 96, so F x
    // 2^E equals |Value|.
    const double fraction = std::frexp(std::fabs(Value), &binaryExponent);
    TDiyFp w;
    w.F = u128(std::uint64_t(std::ldexp(fraction, 64))) << 32;
    w.E = binaryExponent - 96;
    int e10 = 0;
    TDiyFp d = w;
    // Within -93..30 the integer part fits in 128 bits after the shift below, so only values
    // outside it are multiplied by a cached power of ten.
    if (w.E < -93 || w.E > 30) {
        // The power of ten that brings the binary exponent into -93..30, taken from the cache at or above it.
        const int x = -93 - w.E;
        const double scaled = x * 0.301029995663981195213738894724493027;
        int k = int(scaled);
        // k is the scaled figure rounded up when x is positive; as a cast to int it is rounded
        // toward zero otherwise.
        if (x > 0 && scaled != k) ++k;
        int i = (k + 5032) / 37;
        // Picks the cached power at or above k; the cache holds every 37th power only.
        if (i * 37 - 5032 != k) ++i;
        const int index = i - 128;
        // Values whose power falls outside the table return false, and the caller formats them
        // another way.
        if (index < 0 || index >= int(std::size(CachedPowers))) return false;
        const TCachedPower& p = CachedPowers[index];
        TDiyFp c;
        c.F = (u128(p.High) << 64) | p.Low;
        c.E = p.E;
        e10 = p.E10;
        // The entry with E10 zero is exactly one, so multiplying by it is skipped.
        if (e10 != 0) d = Multiply(w, c);
    }
    constexpr std::size_t need = 21;
    // The integer part, then digits of the fraction until one more than needed, then a sticky digit.
    u128 whole = d.E > 0 ? d.F << d.E : d.F >> -d.E;
    std::vector<int> digits;
    // Each digit goes to the front, so the most significant digit comes first; `dot` counts the
    // integer digits.
    for (; whole != 0; whole /= 10) digits.insert(digits.begin(), int(whole % 10));
    const std::size_t dot = digits.size();
    int shift = d.E < 0 ? -d.E : 0;
    u128 rest = shift ? d.F & ((u128(1) << shift) - 1) : 0;
    // Multiplying the fraction by 10 is done as multiplying by 5 and taking one bit less as the
    // point: `rest` stays below 2^shift, and the bits above the new shift are the next digit.
    while (digits.size() < need + 1 && rest != 0) {
        rest *= 5;
        --shift;
        digits.push_back(int(rest >> shift));
        rest &= (u128(1) << shift) - 1;
    }
    // More bits are left after need + 1 digits: a 1 at position need + 1 marks the value as above
    // any exact half, so the half-to-even rounding does not take it for a tie.
    if (rest != 0 && digits.size() >= need + 1) {
        digits.resize(need + 2);
        digits[need + 1] = 1;
    }
    int point = int(dot);
    if (digits.size() > need) point += RoundDigits(digits, need, true);
    if (digits.size() > 17) point += RoundDigits(digits, 17, false);
    // Fewer digits than 17, as for 2^40 above, are padded with zeros.
    digits.resize(17, 0);
    Digits = std::move(digits);
    // The scaled value was |Value| x 10^e10, so the point of |Value| lies e10 places left of the
    // point of the digits.
    Exponent = point - e10;
    return true;
}

// Where the first digit that is not zero stands among a numeric key's 20 digit nibbles; 20 for zero.
int FirstDigit(const unsigned char* Key)
{
    // Looks at the bytes high nibble first: a byte 0x05 at byte index 1 gives digit index 3.
    for (int i = 0; i < 10; ++i)
        if (Key[2 + i] != 0) return 2 * i + ((Key[2 + i] >> 4) != 0 ? 0 : 1);
    return 20;
}

int DigitAt(const unsigned char* Key, int I) { return I >= 20 ? 0 : (Key[2 + I / 2] >> ((I & 1) != 0 ? 0 : 4)) & 0x0F; }

} // namespace

int CompareMDXNumbers(const unsigned char* A, const unsigned char* B)
{
    // By sign, then by the exponent of the first digit that is not zero, then digit by digit from it: the
    // digits of a key may start with zeros (other writers' keys do).
    const int fa = FirstDigit(A), fb = FirstDigit(B);
    // A key without a non-zero digit is zero whatever its sign bit, so a negative zero equals a
    // positive one.
    const int sa = fa < 20 ? ((A[1] & 0x80) ? -1 : 1) : 0;
    const int sb = fb < 20 ? ((B[1] & 0x80) ? -1 : 1) : 0;
    if (sa != sb) return sa < sb ? -1 : 1;
    if (sa == 0) return 0;
    // The exponent of the first non-zero digit. A key {55, ...} starting 1,2 and a key {56, ...}
    // starting 0,1,2 both give 55, so they compare by their digits.
    const int ea = int(A[0]) - fa, eb = int(B[0]) - fb;
    // A larger exponent means a larger magnitude, which for negative keys means a smaller value.
    if (ea != eb) return ea < eb ? -sa : sa;
    if (fa == fb) {
        // The digits line up: bytes compare as their digits (the nibble before an odd first digit is zero in both).
        const int c = CompareBytes(A + 2 + fa / 2, B + 2 + fa / 2, 10 - fa / 2);
        return sa * c;
    }
    // The first digits lie at different nibble positions: DigitAt reads both keys from their first
    // non-zero digit.
    for (int i = 0; i < 20; ++i) {
        const int da = DigitAt(A, fa + i), db = DigitAt(B, fb + i);
        if (da != db) return da < db ? -sa : sa;
    }
    return 0;
}

void BinaryDoubleToMDXNumber(double Value, unsigned char* Key)
{
    std::memset(Key, 0, 12);
    // The default is the zero key {52, 0x01}; zero, NaN and infinities return it unchanged.
    Key[0] = 52;
    Key[1] = 0x01;
    if (Value == 0 || !std::isfinite(Value)) return;
    std::vector<int> digits;
    int exponent = 0;
    if (!PrintedDigits(Value, digits, exponent)) {
        // Beyond 1E-296..1E+259 the 17 correctly rounded digits stand in (their 15 decimals keep none of the
        // small values' digits anyway).
        char text[40];
        // %.16e gives 17 significant digits in the form d.dddd...e+XX. The exponent after 'e'
        // counts from the first digit, so one is added for the 0.ddd form: 1.2345000000000000e+02
        // gives exponent 3.
        std::snprintf(text, sizeof text, "%.16e", std::fabs(Value));
        digits.clear();
        for (const char* p = text; *p && *p != 'e'; ++p)
            if (*p >= '0' && *p <= '9') digits.push_back(*p - '0');
        exponent = std::atoi(std::strchr(text, 'e') + 1) + 1;
    }
    // Rounded to 15 decimals (ties away from zero) over the 17 digits and two zeros after them.
    digits.resize(19, 0);
    // With the value 0.d1d2... x 10^exponent, keeping 15 places after the decimal point keeps
    // exponent + 15 digits. The cap of 18 leaves digits[at] inside the 19 digits, so the rounding
    // digit exists: 123.456 has exponent 3 and keeps 18.
    const int at = std::min(15 + exponent, 18);
    // Nothing survives the rounding: 1E-16 has exponent -15, so at = 0, and its first digit 1 is
    // below 5.
    if (at < 0 || (at == 0 && digits[0] < 5)) {
        digits.clear(); // no digit left, the place of the point stays
    } else if (at == 0) {
        digits.assign(1, 1);
        ++exponent;
    } else {
        const bool up = digits[std::size_t(at)] >= 5;
        digits.resize(std::size_t(at));
        if (up) {
            while (!digits.empty() && ++digits.back() == 10) digits.pop_back();
            if (digits.empty()) {
                digits.assign(1, 1);
                ++exponent;
            }
        }
    }
    while (!digits.empty() && digits.back() == 0) digits.pop_back();
    // At most 16 digits are written, although up to 18 may be left after rounding.
    const std::size_t count = std::min<std::size_t>(digits.size(), 16);
    Key[0] = static_cast<unsigned char>(52 + exponent);
    // The length field receives the digit count rounded up to an even number: 5 digits give ((5 +
    // 1) / 2) * 8 + 1 = 25, which is (6 << 2) | 1. BcdToMDXNumber stores the exact count instead.
    Key[1] = static_cast<unsigned char>((Value < 0 ? 0x80 : 0) | (((count + 1) / 2) * 8 + 1));
    for (std::size_t i = 0; i < count; ++i)
        Key[2 + i / 2] |= (i % 2 == 0) ? static_cast<unsigned char>(digits[i] << 4)
                                       : static_cast<unsigned char>(digits[i]);
}

namespace dbf {

// ---------------------------------------------------------------------------------------------------------
// Records

std::uint16_t TMDXHeader::BlockMultiplier() const { return ReadLE16(&Bytes[mdx::HeaderBlockMultiplier]); }
std::uint16_t TMDXHeader::PageSize() const { return ReadLE16(&Bytes[mdx::HeaderPageSize]); }
std::uint16_t TMDXHeader::TagsInUse() const { return ReadLE16(&Bytes[mdx::HeaderTagsInUse]); }
void TMDXHeader::SetTagsInUse(std::uint16_t n) { WriteLE16(&Bytes[mdx::HeaderTagsInUse], n); }
std::uint32_t TMDXHeader::NextFreeBlock() const { return ReadLE32(&Bytes[mdx::HeaderNextFreeBlock]); }
void TMDXHeader::SetNextFreeBlock(std::uint32_t b) { WriteLE32(&Bytes[mdx::HeaderNextFreeBlock], b); }

// The block number of the tag's header page, little-endian, inside the tag's table entry.
std::uint32_t TMDXTag::HeaderBlock() const { return ReadLE32(Bytes.data() + mdx::EntryHeaderBlock); }
void TMDXTag::SetHeaderBlock(std::uint32_t b) { WriteLE32(Bytes.data() + mdx::EntryHeaderBlock, b); }
std::string_view TMDXTag::NameBytes() const
{
    // The name field is wider in the long entry layout; the view is also clipped to the entry's
    // bytes in case the entry is shorter than the layout claims.
    const std::size_t width = std::size_t(mdx::EntryNameLength(LongLayout()));
    std::string_view all(reinterpret_cast<const char*>(Bytes.data()) + mdx::EntryName,
                         std::min(width, Bytes.size() - mdx::EntryName));
    // Cut at the first zero byte; without one, find returns npos and min keeps the whole field.
    return all.substr(0, std::min(all.size(), all.find('\0')));
}

std::uint32_t TIndexHeader::Root() const { return ReadLE32(&Bytes[mdx::TagRoot]); }
void TIndexHeader::SetRoot(std::uint32_t b) { WriteLE32(&Bytes[mdx::TagRoot], b); }
std::uint32_t TIndexHeader::BlocksAllocated() const { return ReadLE32(&Bytes[mdx::TagBlocksAllocated]); }
void TIndexHeader::SetBlocksAllocated(std::uint32_t n) { WriteLE32(&Bytes[mdx::TagBlocksAllocated], n); }
int TIndexHeader::KeyLength() const { return ReadLE16(&Bytes[mdx::TagKeyLength]); }
int TIndexHeader::MaxKeys() const { return ReadLE16(&Bytes[mdx::TagMaxKeys]); }
int TIndexHeader::ItemLength() const { return ReadLE16(&Bytes[mdx::TagItemLength]); }
std::string TIndexHeader::Expression() const
{
    // The expression is a fixed-width, zero-terminated field of the tag header; a field without a
    // zero byte is taken whole.
    std::string_view all(reinterpret_cast<const char*>(&Bytes[mdx::TagExpression]), MDXExpressionLength);
    return std::string(all.substr(0, std::min(all.size(), all.find('\0'))));
}
std::uint32_t TIndexHeader::FirstRoot() const { return ReadLE32(&Bytes[mdx::TagFirstRoot]); }
std::uint32_t TIndexHeader::LastPage() const { return ReadLE32(&Bytes[mdx::TagLastPage]); }
void TIndexHeader::SetLastPage(std::uint32_t b) { WriteLE32(&Bytes[mdx::TagLastPage], b); }

std::uint32_t TMDXIndex::TPage::Count() const { return ReadLE32(Bytes.data() + mdx::PageCount); }
void TMDXIndex::TPage::SetCount(std::uint32_t n) { WriteLE32(Bytes.data() + mdx::PageCount, n); }
// Whether item I's pointer fits in the page. IsLeaf asks this for the slot after the last key,
// which may fall past the end of a full page.
bool TMDXIndex::TPage::HasPointerSlot(std::uint32_t I) const
{
    return mdx::PageItems + std::size_t(I) * std::size_t(ItemLength) + mdx::ItemKey <= Bytes.size();
}
std::uint32_t TMDXIndex::TPage::Pointer(std::uint32_t I) const
{
    return ReadLE32(Bytes.data() + mdx::PageItems + std::size_t(I) * std::size_t(ItemLength));
}
void TMDXIndex::TPage::SetPointer(std::uint32_t I, std::uint32_t V)
{
    WriteLE32(Bytes.data() + mdx::PageItems + std::size_t(I) * std::size_t(ItemLength), V);
}
const unsigned char* TMDXIndex::TPage::Key(std::uint32_t I) const
{
    return Bytes.data() + mdx::PageItems + std::size_t(I) * std::size_t(ItemLength) + mdx::ItemKey;
}
unsigned char* TMDXIndex::TPage::KeyData(std::uint32_t I)
{
    return Bytes.data() + mdx::PageItems + std::size_t(I) * std::size_t(ItemLength) + mdx::ItemKey;
}

// ---------------------------------------------------------------------------------------------------------
// File, header and tags

TMDXIndex::TMDXIndex(TDBFStream* Stream, std::filesystem::path FileName, bool DBaseVII)
    : FStream(Stream), FFileName(std::move(FileName)), FDBaseVII(DBaseVII)
{
}

// Always throws; NextEntry and the other walks end with a call to it and no return statement.
void TMDXIndex::Damaged(const std::string& What) const
{
    throw Exception(fmt::format("Damaged index file: {}\r\n{}", What, FFileName.string()));
}

// Resets every in-memory table and cache of tags, then writes a file header and an empty tag area;
// any stream content past them is left alone.
void TMDXIndex::CreateEmpty(std::uint8_t LanguageDriver, std::string_view DataName)
{
    FHeader = {};
    FTags.clear();
    FHeaders.clear();
    FGeometry.clear();
    FStopTag = 0;
    auto& h = FHeader.Bytes;
    // Version byte 3 for a dBase VII file, 2 otherwise; AddTag and NewKeyForm read it back to pick
    // key types and the tag's language driver.
    h[mdx::HeaderVersion] = FDBaseVII ? 3 : 2;
    PutDate(&h[mdx::HeaderCreated]);
    std::memcpy(&h[mdx::HeaderDataName], DataName.data(), std::min<std::size_t>(DataName.size(), mdx::DataNameLength));
    // Two blocks per page and a page of 1024 bytes: Open checks that the page size equals the
    // multiplier times MDXBlockSize.
    WriteLE16(&h[mdx::HeaderBlockMultiplier], 2);
    WriteLE16(&h[mdx::HeaderPageSize], 1024);
    h[mdx::HeaderProduction] = 1;
    h[mdx::HeaderTagSlots] = MDXMaxTags;
    h[mdx::HeaderTagEntryLength] = FDBaseVII ? mdx::EntryLongLength : mdx::EntryShortLength;
    h[mdx::HeaderLanguageDriver] = LanguageDriver;
    FCollation = &TCollation::ForMultipleIndex(LanguageDriver);
    // The first free block is the one after the header and tag area, where AddTag's first tag
    // header goes.
    WriteLE32(&h[mdx::HeaderNextFreeBlock], FirstBlock());
    PutDate(&h[mdx::HeaderUpdated]);
    FPageSize = 1024;

    std::vector<unsigned char> block(MDXBlockSize, 0);
    std::memcpy(block.data(), h.data(), h.size());
    WriteBytes(0, block.data(), block.size(), "Write MDX header exception");
    // The tag area fills every block from the second one up to FirstBlock, zeroed except for one
    // link byte.
    std::vector<unsigned char> area((FirstBlock() - 1) * MDXBlockSize, 0);
    area[std::size_t(mdx::EntryThread(FDBaseVII) + 1)] = 1; // the unused first entry's link to the next
    WriteBytes(MDXBlockSize, area.data(), area.size(), "Write MDX index tags exception");
}

void TMDXIndex::SetGeometry(int T)
{
    // Checks the tag header's key and item lengths against the page size, then derives the figures
    // ReadPage, InsertEntry and BuildTag use; anything that cannot fit is reported as damage.
    const TIndexHeader& h = FHeaders[std::size_t(T)];
    TGeometry g;
    g.KeyLength = h.KeyLength();
    g.ItemLength = h.ItemLength();
    if (g.KeyLength < 1 || std::uint32_t(g.KeyLength) + mdx::PageOverhead + mdx::ItemKey > FPageSize)
        Damaged(fmt::format("tag {} has key length {}", T + 1, g.KeyLength));
    if (g.ItemLength < g.KeyLength + mdx::ItemKey || std::uint32_t(g.ItemLength) + mdx::PageOverhead > FPageSize)
        Damaged(fmt::format("tag {} has key item length {} for key length {}", T + 1, g.ItemLength, g.KeyLength));
    // Capacity is how many items fit after the page's prefix; ReadPage rejects any count above it.
    g.Capacity = (FPageSize - mdx::PageItems) / std::uint32_t(g.ItemLength);
    const std::uint32_t fits = (FPageSize - mdx::PageOverhead) / std::uint32_t(g.ItemLength);
    const std::uint32_t stated = std::uint32_t(h.MaxKeys());
    // A stated keys-per-page figure of zero means the most that fit; a larger one than fits is
    // capped.
    g.MaxKeys = stated > 0 ? std::min(stated, fits) : fits;
    // Fewer than two keys per page could not be split into two pages.
    if (g.MaxKeys < 2) Damaged(fmt::format("tag {} takes {} keys per page", T + 1, g.MaxKeys));
    FGeometry[std::size_t(T)] = g;
}

void TMDXIndex::Open(bool IgnoreEmpty)
{
    FTags.clear();
    FHeaders.clear();
    FGeometry.clear();
    FStopTag = 0;
    // The header is read even if the previous Open failed half way: every table was cleared above.
    if (FStream->ReadAt(0, FHeader.Bytes.data(), MDXHeaderSize) != std::size_t(MDXHeaderSize))
        throw Exception("TMDXFile.Open exception");
    FCollation = &TCollation::ForMultipleIndex(std::uint8_t(FHeader.LanguageDriver()));
    const int multiplier = FHeader.BlockMultiplier();
    // The page size must be a whole number of blocks (1 to 64) and agree with the stated page
    // size.
    if (multiplier < 1 || multiplier > 64 || FHeader.PageSize() != multiplier * MDXBlockSize)
        Damaged(fmt::format("page size {} for {} blocks per page", FHeader.PageSize(), multiplier));
    FPageSize = std::uint32_t(multiplier) * MDXBlockSize;
    const int entryLength = FHeader.TagEntryLength();
    if (entryLength != mdx::EntryShortLength && entryLength != mdx::EntryLongLength)
        Damaged(fmt::format("tag entry length {}", entryLength));
    const int tags = FHeader.TagsInUse();
    // The count in use must fit in the tag table's slots.
    if (tags > MDXMaxTags) Damaged(fmt::format("{} tags in use", tags));

    FTags.resize(std::size_t(tags));
    FHeaders.resize(std::size_t(tags));
    FGeometry.resize(std::size_t(tags));
    for (auto& tag : FTags) tag.Bytes.assign(std::size_t(entryLength), 0);
    for (int i = 0; i < tags; ++i) {
        TMDXTag& tag = FTags[std::size_t(i)];
        // The tag table starts at the second block, and entry 0 is unused, so tag i is entry i +
        // 1.
        const std::int64_t at = std::int64_t(MDXBlockSize) + std::int64_t(i + 1) * entryLength;
        if (FStream->ReadAt(at, tag.Bytes.data(), tag.Bytes.size()) != tag.Bytes.size())
            throw Exception("TMDXFile.Open tag exception");
        const std::uint32_t block = tag.HeaderBlock();
        if (block < FirstBlock()) Damaged(fmt::format("tag {} header at block {}", i + 1, block));
        // The tag header must lie wholly inside the file.
        if (std::int64_t(block) * MDXBlockSize + MDXTagHeaderSize > FStream->Size())
            Damaged(fmt::format("tag {} header at block {} lies beyond the end of the file", i + 1, block));
        TIndexHeader& header = FHeaders[std::size_t(i)];
        if (FStream->ReadAt(std::int64_t(block) * MDXBlockSize, header.Bytes.data(), MDXTagHeaderSize) !=
            std::size_t(MDXTagHeaderSize))
            throw Exception("TIndexHeader exception");
        if (rtl::Trim(header.Expression()).empty()) {
            // With IgnoreEmpty the reading stops at the first tag whose expression is blank:
            // FStopTag keeps the number of tags read fully, the later tags keep empty headers, and
            // every tree operation asserts T < FStopTag.
            if (IgnoreEmpty) return;
            throw Exception("Index expression is empty");
        }
        if (header.HasFor()) header.ForExpression = ReadForExpression(block);
        SetGeometry(i);
        // Counts the tags that are fully read, for the assertions of the tree operations.
        FStopTag = i + 1;
    }
}

std::string TMDXIndex::ReadForExpression(std::uint32_t Block) const
{
    // A header page of one 512-byte block ends before the text.
    if (FPageSize <= std::uint32_t(MDXForExpressionOffset)) return {};
    // Reads at most the expression length plus one zero byte, and no more than the header page
    // holds after the offset.
    const std::size_t room = std::min<std::size_t>(FPageSize - std::uint32_t(MDXForExpressionOffset),
                                                   std::size_t(MDXExpressionLength) + 1);
    std::string text(room, '\0');
    const std::size_t n = FStream->ReadAt(std::int64_t(Block) * MDXBlockSize + MDXForExpressionOffset, text.data(),
                                          room);
    // A short read counts only the bytes that arrived; the text ends at the first zero byte.
    text.resize(strnlen(text.data(), n));
    return text;
}

void TMDXIndex::SetLanguageDriver(std::uint8_t LanguageDriver)
{
    // Changes the header in memory only; the next WriteHeader stores it. Keys already written keep
    // the order of the old collation.
    FHeader.Bytes[mdx::HeaderLanguageDriver] = LanguageDriver;
    FCollation = &TCollation::ForMultipleIndex(LanguageDriver);
}

char TMDXIndex::KeyType(int T) const
{
    const TMDXTag& tag = FTags.at(std::size_t(T));
    char letter = char(tag.Bytes[std::size_t(tag.KeyTypeOffset())]);
    // An entry whose key type byte is zero takes the letter from the tag header instead.
    if (letter == 0) letter = FHeaders[std::size_t(T)].KeyType();
    return letter;
}

void TMDXIndex::SetKeyType(int T, char Letter)
{
    TMDXTag& tag = FTags.at(std::size_t(T));
    tag.Bytes[std::size_t(tag.KeyTypeOffset())] = static_cast<unsigned char>(Letter);
}

int TMDXIndex::FindTag(std::string_view Name) const
{
    for (std::size_t i = 0; i < FTags.size(); ++i) {
        // Matches case-insensitively and skips entries with empty names; the first match wins, and
        // -1 means no tag of that name.
        std::string_view name = FTags[i].NameBytes();
        if (!name.empty() && rtl::SameText(name, Name)) return int(i);
    }
    return -1;
}

void TMDXIndex::WriteHeader() { WriteBytes(0, FHeader.Bytes.data(), MDXHeaderSize, "Write header exception"); }

void TMDXIndex::WriteTagHeader(int T)
{
    const std::int64_t at = std::int64_t(FTags[std::size_t(T)].HeaderBlock()) * MDXBlockSize;
    WriteBytes(at, FHeaders[std::size_t(T)].Bytes.data(), MDXTagHeaderSize, "TIndexHeader size exception");
}

int TMDXIndex::CompareKeys(const unsigned char* A, const unsigned char* B, char KeyType, int KeyLength) const
{
    // The fixed-width decoders read a set number of bytes: a tag whose key length is shorter than
    // that is reported as damage before anything is read.
    auto need = [&](int n) {
        if (KeyLength < n) Damaged(fmt::format("key type {} with key length {}", KeyType, KeyLength));
    };
    switch (KeyType) {
    // Character keys are compared over the whole key length by the collation chosen from the
    // language driver.
    case ftype::Character: return FCollation->Compare(A, B, KeyLength);
    case ftype::Numeric: need(12); return CompareMDXNumbers(A, B);
    case ftype::Date: need(8); return CompareValues(LittleEndianDouble(A), LittleEndianDouble(B));
    // Four bytes compared unsigned, high byte first; AutoIncrement keys instead flip the sign bit
    // so they compare as signed.
    case ftype::Integer: need(4); return CompareBytes(A, B, 4);
    case ftype::AutoIncrement:
        RTL_ASSERT_MSG("DBFIndexes", FDBaseVII, fmt::format("dfdBaseVII only type {}", KeyType));
        need(4);
        return CompareValues(SortableKeyInteger(A), SortableKeyInteger(B));
    case ftype::Timestamp: need(8); return CompareValues(DecodeTimestamp(A), DecodeTimestamp(B));
    case ftype::Double:
        RTL_ASSERT_MSG("DBFIndexes", FDBaseVII, fmt::format("dfdBaseVII only type {}", KeyType));
        need(8);
        return CompareValues(DecodeSortableDouble(A), DecodeSortableDouble(B));
    // Type zero means the tag's type has not been set yet (see SetKeyType); any other unknown
    // letter is an error too.
    case 0: throw Exception("The key type of the index is not known: its key expression has given no value yet");
    default: throw Exception(fmt::format("Unknown type {} or cannot be indexed", std::string(1, KeyType)));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Pages

void TMDXIndex::CheckBlock(std::uint32_t Block, std::uint32_t Length)
{
    // A page must start after the header and tag area and end inside the file; while pages are
    // kept, the size is the cached one that WriteBytes keeps up to date.
    if (Block < FirstBlock()) Damaged(fmt::format("page at block {} lies in the header", Block));
    const std::int64_t end = std::int64_t(Block) * MDXBlockSize + Length;
    if (end > FileSize()) Damaged(fmt::format("page at block {} lies beyond the end of the file", Block));
}

std::uint32_t TMDXIndex::StepBudget()
{
    // The file's page count plus 16, capped at the largest int32. No walk through a sound tag
    // takes more steps than a small multiple of it, so exceeding it means the page links form a
    // loop.
    return std::uint32_t(std::min<std::int64_t>(FileSize() / FPageSize + 16, 0x7FFFFFFF));
}

namespace {
// Pages kept while the writer lock is held, at most (8 MB of 1024-byte pages); past it they are forgotten at
// once and kept anew.
constexpr std::size_t MaxKeptPages = 8192;
} // namespace

void TMDXIndex::KeepPages(bool On)
{
    // Switching either way empties the cache, so that pages read before a write session and pages
    // of a session that ended are never reused.
    if (On == FKeepPages) return;
    DropPages();
    FKeepPages = On;
}

void TMDXIndex::DropPages()
{
    FPages.clear();
    // -1 marks the file size as unknown; the next FileSize call reads it from the stream.
    FKnownSize = -1;
}

std::int64_t TMDXIndex::FileSize()
{
    // Without kept pages the stream is asked every time; with them, once per session, and
    // WriteBytes grows the figure.
    if (!FKeepPages) return FStream->Size();
    if (FKnownSize < 0) FKnownSize = FStream->Size();
    return FKnownSize;
}

void TMDXIndex::WriteBytes(std::int64_t Offset, const void* Bytes, std::size_t Count, const char* Failure)
{
    if (FKeepPages && !FPages.empty()) {
        // Kept pages the bytes land on go; a page write puts its own back.
        const std::int64_t span = std::int64_t(FPageSize / MDXBlockSize);
        // A kept page that starts up to span - 1 blocks before Offset still covers it. With span
        // 2, a write of one block at block 10 evicts the pages starting at blocks 9 and 10.
        const std::int64_t first = std::max<std::int64_t>(Offset / MDXBlockSize - span + 1, 0);
        const std::int64_t last = (Offset + std::int64_t(Count) - 1) / MDXBlockSize;
        for (std::int64_t b = first; b <= last && !FPages.empty(); ++b) FPages.erase(std::uint32_t(b));
    }
    std::size_t written = 0;
    try {
        written = FStream->WriteAt(Offset, Bytes, Count);
    } catch (...) {
        DropPages();
        throw;
    }
    if (written != Count) {
        DropPages();
        throw Exception(Failure);
    }
    // Writes beyond the end grow the known size; writes inside it leave it unchanged.
    if (FKnownSize >= 0) FKnownSize = std::max(FKnownSize, Offset + std::int64_t(Count));
}

void TMDXIndex::ReadPage(int T, std::uint32_t Block, TPage& Page)
{
    Page.ItemLength = FGeometry[std::size_t(T)].ItemLength;
    const auto kept = FKeepPages ? FPages.find(Block) : FPages.end();
    // A kept page skips CheckBlock: it was checked, or written, when it was kept.
    if (kept != FPages.end()) {
        Page.Bytes = kept->second;
    } else {
        CheckBlock(Block, FPageSize);
        Page.Bytes.resize(FPageSize);
        if (FStream->ReadAt(std::int64_t(Block) * MDXBlockSize, Page.Bytes.data(), FPageSize) != FPageSize)
            throw Exception("Read FPageSize exception");
        if (FKeepPages) {
            // At the limit the whole cache goes at once instead of choosing pages to evict.
            if (FPages.size() >= MaxKeptPages) FPages.clear();
            FPages.emplace(Block, Page.Bytes);
        }
    }
    // The count is checked on every read, cached or not, so that later indexing by count stays
    // inside the page.
    if (Page.Count() > FGeometry[std::size_t(T)].Capacity)
        Damaged(fmt::format("page at block {} holds {} keys", Block, Page.Count()));
}

void TMDXIndex::WritePage(std::uint32_t Block, const TPage& Page)
{
    RTL_ASSERT_MSG("DBFIndexes", Page.Bytes.size() >= FPageSize,
                   fmt::format("Wrong block size {}, expected {}", Page.Bytes.size(), FPageSize));
    // Blocks in the header area are refused, so that no page write can overwrite the file header
    // or the tag table.
    if (Block < FirstBlock()) throw Exception(fmt::format("SeekBlock error: BlockNo {}", Block));
    WriteBytes(std::int64_t(Block) * MDXBlockSize, Page.Bytes.data(), FPageSize, "Write FPageSize exception");
    if (FKeepPages) {
        if (FPages.size() >= MaxKeptPages) FPages.clear();
        // WriteBytes has already evicted the overlapping pages; this puts back a copy of exactly
        // one page.
        FPages[Block].assign(Page.Bytes.begin(), Page.Bytes.begin() + FPageSize);
    }
}

bool TMDXIndex::IsLeaf(int, const TPage& Page) const
{
    const std::uint32_t count = Page.Count();
    // The pointer slot after the last key tells the kind: an interior page has one more pointer
    // than keys, a leaf has zero there or no room for it. A leaf with 3 keys has pointer 3 equal
    // to zero.
    return !Page.HasPointerSlot(count) || Page.Pointer(count) == 0;
}

std::uint32_t TMDXIndex::Limit(int T, const TPage& Page) const
{
    // The number of pointers: one per key on a leaf, one more on an interior page.
    return IsLeaf(T, Page) ? Page.Count() : Page.Count() + 1;
}

std::uint32_t TMDXIndex::FreeBlock()
{
    // New pages go at the end of the file: the header's next free block agrees with it in every file this
    // format's writers leave, and where it does not, trusting it would overwrite pages in use or leave a
    // hole of any size.
    const std::int64_t end = (FileSize() + MDXBlockSize - 1) / MDXBlockSize;
    if (end > 0x7FFFFFFF) Damaged("the file is too large");
    return std::max(std::uint32_t(end), FirstBlock());
}

std::uint32_t TMDXIndex::NewPage(int T, TPage& Page)
{
    TIndexHeader& header = FHeaders[std::size_t(T)];
    const std::uint32_t block = FreeBlock();
    const std::uint32_t multiplier = FHeader.BlockMultiplier();
    Page.Bytes.assign(FPageSize, 0);
    Page.ItemLength = FGeometry[std::size_t(T)].ItemLength;
    // Each new page links back to the tag's last allocated page, and the tag header then names the
    // new page as the last.
    WriteLE32(Page.Bytes.data() + mdx::PagePrevious, header.LastPage());
    header.SetBlocksAllocated(header.BlocksAllocated() + multiplier);
    header.SetLastPage(block);
    // Both headers are written at once, before the caller writes the page itself.
    WriteTagHeader(T);
    FHeader.SetNextFreeBlock(block + multiplier);
    WriteHeader();
    return block;
}

namespace {

TItems Decode(const unsigned char* bytes, std::uint32_t count, int itemLength, int keyLength, bool leaf)
{
    TItems items;
    items.KeyLength = keyLength;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* item = bytes + mdx::PageItems + std::size_t(i) * std::size_t(itemLength);
        items.Pointers.push_back(ReadLE32(item));
        // The key bytes of all items are copied into one array, KeyLength apart; TItems::Key
        // indexes it.
        items.Keys.insert(items.Keys.end(), item + mdx::ItemKey, item + mdx::ItemKey + keyLength);
    }
    if (!leaf)
        items.Pointers.push_back(ReadLE32(bytes + mdx::PageItems + std::size_t(count) * std::size_t(itemLength)));
    return items;
}

// Lays the items out on a page whose bytes 4-7 are kept; everything after the last item is zero.
void Encode(std::vector<unsigned char>& bytes, const TItems& items, int itemLength)
{
    // Clears everything from the first item on; bytes before PageItems other than the count are
    // left as they were.
    std::fill(bytes.begin() + mdx::PageItems, bytes.end(), 0);
    const std::size_t count = items.Count();
    WriteLE32(bytes.data() + mdx::PageCount, std::uint32_t(count));
    for (std::size_t i = 0; i < items.Pointers.size(); ++i) {
        unsigned char* item = bytes.data() + mdx::PageItems + i * std::size_t(itemLength);
        WriteLE32(item, items.Pointers[i]);
        // The extra pointer of an interior page (one more pointer than keys) gets no key, so its
        // key bytes stay zero.
        if (i < count) std::memcpy(item + mdx::ItemKey, items.Key(i), std::size_t(items.KeyLength));
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Paths

void TMDXIndex::Descend(TMDXPath& Path, int T, int FromLevel, bool Last, TPage& Page)
{
    // Keeps the levels down to FromLevel, whose Entry already names the child to follow. Page must
    // hold FromLevel's page on entry and holds the leaf on return.
    Path.resize(std::size_t(FromLevel) + 1);
    Path.back().Leaf = IsLeaf(T, Page);
    while (!Path.back().Leaf) {
        if (Path.size() >= std::size_t(MaxDepth)) Damaged("the tree is deeper than any tree of this format");
        const std::int32_t entry = Path.back().Entry;
        MDX_ASSERT(entry >= 0 && std::uint32_t(entry) < Limit(T, Page));
        const std::uint32_t child = Page.Pointer(std::uint32_t(entry));
        if (child == 0) Damaged(fmt::format("page at block {} points to block 0", Path.back().Page));
        ReadPage(T, child, Page);
        TMDXLevel level;
        level.Page = child;
        level.Leaf = IsLeaf(T, Page);
        // Last picks the last pointer of each new page, so on a leaf the last key; on an empty
        // leaf that is -1.
        level.Entry = Last ? std::int32_t(Limit(T, Page)) - 1 : 0;
        Path.push_back(level);
    }
}

bool TMDXIndex::NextEntry(TMDXPath& Path, int T, int Level)
{
    MDX_ASSERT(Level >= 0 && std::size_t(Level) < Path.size());
    // On failure the path is restored, so the caller's position does not move past the end.
    const TMDXPath saved = Path;
    int level = Level;
    TPage page;
    // Doubled, since a step may climb a page and descend through it again.
    for (std::uint32_t budget = StepBudget() * 2; budget > 0; --budget) {
        ReadPage(T, Path[std::size_t(level)].Page, page);
        TMDXLevel& node = Path[std::size_t(level)];
        // The level has another pointer after its entry: take it and go down to that subtree's
        // first leaf.
        if (node.Entry + 1 >= 0 && std::uint32_t(node.Entry + 1) < Limit(T, page)) {
            ++node.Entry;
            Descend(Path, T, level, false, page);
            if (page.Count() > 0) return true;
            // An empty leaf has no entry to stand on; continuing from its level climbs back out of
            // it on the next round.
            level = int(Path.size()) - 1; // an empty leaf: step on from it
            continue;
        }
        if (level == 0) {
            Path = saved;
            return false;
        }
        // No pointer is left at this level: climb to the parent and try its next pointer.
        --level;
    }
    Damaged("a walk through a tag does not end");
}

bool TMDXIndex::PriorEntry(TMDXPath& Path, int T, int Level)
{
    MDX_ASSERT(Level >= 0 && std::size_t(Level) < Path.size());
    const TMDXPath saved = Path;
    int level = Level;
    TPage page;
    for (std::uint32_t budget = StepBudget() * 2; budget > 0; --budget) {
        ReadPage(T, Path[std::size_t(level)].Page, page);
        TMDXLevel& node = Path[std::size_t(level)];
        const std::int64_t limit = Limit(T, page);
        // The entry before exists: take it and go down to the last entry of that subtree.
        if (node.Entry - 1 >= 0 && node.Entry - 1 < limit) {
            --node.Entry;
            Descend(Path, T, level, true, page);
            if (page.Count() > 0) return true;
            level = int(Path.size()) - 1;
            continue;
        }
        // An entry past the page's last position (a leaf position one past its last key, as
        // FindPath can leave) is first set to the limit, so the next round steps to the last
        // entry. A leaf with 3 keys and entry 5 goes to entry 3 and then 2.
        if (node.Entry - 1 >= limit && limit > 0) { // past the end of a page: its last position
            node.Entry = std::int32_t(limit);
            continue;
        }
        if (level == 0) {
            Path = saved;
            return false;
        }
        --level;
    }
    Damaged("a walk through a tag does not end");
}

TMDXPath TMDXIndex::FirstPath(int T)
{
    MDX_ASSERT(T >= 0 && T < FStopTag);
    // Starts at the root's first pointer and goes down to the first leaf.
    TMDXPath path{TMDXLevel{FHeaders[std::size_t(T)].Root(), 0, false}};
    TPage page;
    ReadPage(T, path[0].Page, page);
    Descend(path, T, 0, false, page);
    // The first leaf is empty: step to the first entry after it. In an empty tag nothing follows
    // and the path stays at the root leaf's entry 0.
    if (page.Count() == 0) NextEntry(path, T, int(path.size()) - 1);
    return path;
}

TMDXPath TMDXIndex::LastPath(int T)
{
    MDX_ASSERT(T >= 0 && T < FStopTag);
    TMDXPath path{TMDXLevel{FHeaders[std::size_t(T)].Root(), 0, false}};
    TPage page;
    ReadPage(T, path[0].Page, page);
    // The root's last pointer, or 0 for an empty root leaf, where Limit is zero.
    path[0].Entry = std::max<std::int32_t>(std::int32_t(Limit(T, page)) - 1, 0);
    Descend(path, T, 0, true, page);
    if (page.Count() == 0) {
        // Entry 0 on the empty leaf makes PriorEntry climb out of it instead of stopping there.
        path.back().Entry = 0;
        PriorEntry(path, T, int(path.size()) - 1);
    }
    return path;
}

int TMDXIndex::CompareEntry(int T, const TPage& Page, std::uint32_t I, std::span<const unsigned char> Key) const
{
    // An empty key matches every entry: RemoveEntry uses this to search by record number alone,
    // and DescendTo with an empty key stops at the first entry.
    if (Key.empty()) return 0;
    return CompareKeys(Page.Key(I), Key.data(), KeyType(T), FGeometry[std::size_t(T)].KeyLength);
}

namespace {

// A search key of the tag's length: shorter keys are padded with zero bytes (a character key then
// matches every key it begins), longer ones cut.
std::vector<unsigned char> FitKey(std::span<const unsigned char> Key, int length)
{
    std::vector<unsigned char> key(std::size_t(length), 0);
    std::memcpy(key.data(), Key.data(), std::min(Key.size(), key.size()));
    return key;
}

} // namespace

TMDXPath TMDXIndex::FindPath(int T, std::span<const unsigned char> Key, bool& Exact, bool SkipToEntry,
                             std::uint32_t Start)
{
    MDX_ASSERT(T >= 0 && T < FStopTag);
    std::vector<unsigned char> fitted;
    // A key of another length is fitted to the tag's length; an empty key stays empty.
    if (!Key.empty() && Key.size() != std::size_t(FGeometry[std::size_t(T)].KeyLength)) {
        fitted = FitKey(Key, FGeometry[std::size_t(T)].KeyLength);
        Key = fitted;
    }
    Exact = false;
    TPage page;
    int c = 0, unused = -1;
    // Start, when not zero, is the block the descent starts at instead of the tag's root.
    TMDXPath path = DescendTo(T, Key, TDescent::AtOrAfter, Start, page, c, unused);
    // Exact only when the search stopped on an entry of the leaf and that entry's key compared
    // equal; a stop past the last entry leaves Exact false.
    Exact = std::uint32_t(path.back().Entry) < page.Count() && c == 0;
    // With SkipToEntry a position past the leaf's end moves to the first entry of the following
    // leaf, and Exact is checked again there, since the keys equal to the search key may start in
    // that leaf.
    if (SkipToEntry && std::uint32_t(path.back().Entry) >= page.Count() && NextEntry(path, T, int(path.size()) - 1)) {
        ReadPage(T, path.back().Page, page);
        Exact = CompareEntry(T, page, std::uint32_t(path.back().Entry), Key) == 0;
    }
    return path;
}

bool TMDXIndex::EntryAt(const TMDXPath& Path, int T, std::int32_t& RecNo, std::vector<unsigned char>* Key)
{
    // Only a leaf position on one of its entries names a record; a path on an interior page, or
    // one before or past the entries, gives false and leaves RecNo and Key unchanged.
    if (Path.empty() || !Path.back().Leaf || Path.back().Entry < 0) return false;
    TPage page;
    ReadPage(T, Path.back().Page, page);
    const std::uint32_t entry = std::uint32_t(Path.back().Entry);
    if (entry >= page.Count()) return false;
    RecNo = std::int32_t(page.Pointer(entry));
    if (Key) Key->assign(page.Key(entry), page.Key(entry) + FGeometry[std::size_t(T)].KeyLength);
    return true;
}

TMDXPath TMDXIndex::ForwardToLastEqual(const TMDXPath& Path, int T, std::span<const unsigned char> Key, bool& Found)
{
    std::vector<unsigned char> fitted;
    if (!Key.empty() && Key.size() != std::size_t(FGeometry[std::size_t(T)].KeyLength)) {
        fitted = FitKey(Key, FGeometry[std::size_t(T)].KeyLength);
        Key = fitted;
    }
    TMDXPath result = Path;
    Found = false;
    TPage page;
    ReadPage(T, result.back().Page, page);
    // Found reports whether the starting entry equals the key; the scan below can still move on to
    // later equal keys.
    if (result.back().Entry >= 0 && std::uint32_t(result.back().Entry) < page.Count())
        Found = CompareEntry(T, page, std::uint32_t(result.back().Entry), Key) == 0;
    for (std::uint32_t budget = StepBudget(); budget > 0; --budget) {
        // Along the page while the keys stay equal.
        const std::uint32_t count = page.Count();
        std::uint32_t e = std::uint32_t(std::max(result.back().Entry, 0));
        while (e + 1 < count && CompareEntry(T, page, e + 1, Key) == 0) ++e;
        result.back().Entry = std::int32_t(e);
        // A key that is not equal follows on this page, or the page is empty: the last equal key
        // is the one reached.
        if (e + 1 < count || count == 0) return result;
        // The page ends on an equal key: look at the first key of the next page.
        TMDXPath probe = result;
        // Only a copy of the path is stepped, so the result stays on the last equal key when the
        // next page starts with another key.
        if (!NextEntry(probe, T, int(probe.size()) - 1)) return result;
        ReadPage(T, probe.back().Page, page);
        if (CompareEntry(T, page, std::uint32_t(probe.back().Entry), Key) != 0) return result;
        result = std::move(probe);
        Found = true;
    }
    Damaged("a walk through a tag does not end");
}

TMDXPath TMDXIndex::FindLastEqual(int T, std::span<const unsigned char> Key, bool& Exact)
{
    TMDXPath path = FindPath(T, Key, Exact);
    // Without an exact match the path stays where FindPath left it: the first key after the one
    // sought.
    if (!Exact) return path;
    bool found = false;
    return ForwardToLastEqual(path, T, Key, found);
}

void TMDXIndex::CollectRecNos(TMDXPath From, const TMDXPath& To, int T, std::vector<std::int32_t>& List)
{
    if (From.empty() || To.empty()) return;
    TPage page;
    ReadPage(T, From.back().Page, page);
    // A position before a leaf's first entry counts as its first entry.
    if (From.back().Entry < 0) From.back().Entry = 0;
    for (std::uint32_t budget = StepBudget(); budget > 0; --budget) {
        const std::uint32_t count = page.Count();
        const bool last = From.back().Page == To.back().Page;
        std::int64_t stop = std::int64_t(count) - 1;
        // On To's page the collection stops at To's entry, inclusive; on every other page it runs
        // to the last entry.
        if (last) stop = std::min<std::int64_t>(stop, To.back().Entry);
        for (std::int64_t e = From.back().Entry; e <= stop; ++e)
            List.push_back(std::int32_t(page.Pointer(std::uint32_t(e))));
        if (last) return;
        // Standing on the last entry makes NextEntry move to the first entry of the next leaf that
        // is not empty.
        From.back().Entry = std::int32_t(count) - 1;
        if (count == 0) From.back().Entry = 0;
        // The end of the tag before To's page ends the list without error.
        if (!NextEntry(From, T, int(From.size()) - 1)) return;
        ReadPage(T, From.back().Page, page);
    }
    Damaged("a walk through a tag does not end");
}

void TMDXIndex::SplitRange(TMDXPath From, const TMDXPath& To, int T, std::vector<TMDXPath>& List)
{
    if (From.empty() || To.empty()) return;
    std::vector<TMDXPath> ranges;
    TPage page;
    ReadPage(T, From.back().Page, page);
    if (From.back().Entry < 0) From.back().Entry = 0;
    for (std::uint32_t budget = StepBudget(); budget > 0; --budget) {
        const std::int64_t count = page.Count();
        const bool last = From.back().Page == To.back().Page;
        std::int64_t stop = count - 1;
        if (last) stop = std::min<std::int64_t>(stop, To.back().Entry);
        // One pair of paths per page that has entries in the range: the first marks its start and
        // the second its last entry.
        if (From.back().Entry <= stop) {
            ranges.push_back(From);
            ranges.push_back(From);
            ranges.back().back().Entry = std::int32_t(stop);
        }
        if (last) {
            // The pairs reach List only once To's page is reached; a walk that fails throws and
            // appends nothing.
            std::move(ranges.begin(), ranges.end(), std::back_inserter(List));
            return;
        }
        From.back().Entry = std::int32_t(std::max<std::int64_t>(count - 1, 0));
        // Reaching the end of the tag before To's page throws instead of returning part of the
        // range.
        if (!NextEntry(From, T, int(From.size()) - 1)) throw Exception("IncEntryNo Error");
        ReadPage(T, From.back().Page, page);
    }
    Damaged("a walk through a tag does not end");
}

TKeyOrder TMDXIndex::CheckOrder(int T)
{
    MDX_ASSERT(T >= 0 && T < FStopTag);
    const char type = KeyType(T);
    const int length = FGeometry[std::size_t(T)].KeyLength;
    const bool descending = IsDescending(T);
    // Character keys go through the collation's CompareNext, which also reports weights it does
    // not know; other types use CompareKeys.
    const bool collated = type == ftype::Character;
    std::vector<unsigned char> previous;
    // Depth first through the pages, each read once; a frame's Next is the child to visit next.
    struct TFrame {
        TPage Page;
        std::uint32_t Block = 0;
        std::uint32_t Next = 0;
    };
    std::vector<TFrame> stack(1);
    stack[0].Block = FHeaders[std::size_t(T)].Root();
    ReadPage(T, stack[0].Block, stack[0].Page);
    // Tripled, since every page is pushed once and its frame is popped after its last child.
    for (std::uint64_t budget = std::uint64_t(StepBudget()) * 3; !stack.empty(); --budget) {
        if (budget == 0) Damaged("a walk through a tag does not end");
        TFrame& frame = stack.back();
        if (IsLeaf(T, frame.Page)) {
            for (std::uint32_t i = 0; i < frame.Page.Count(); ++i) {
                const unsigned char* key = frame.Page.Key(i);
                // The previous key carries across leaves, so the order is checked over the whole
                // tag and not only within each page.
                if (!previous.empty()) {
                    bool known = true;
                    const int c = collated ? FCollation->CompareNext(previous.data(), key, length, known)
                                           : CompareKeys(previous.data(), key, type, length);
                    if (!known) return TKeyOrder::UnknownWeights;
                    // A descending tag must never rise, an ascending one never fall; equal keys
                    // are in order either way.
                    if (descending ? c < 0 : c > 0) return TKeyOrder::OutOfOrder;
                } else if (collated && !FCollation->KnowsAll(key, length))
                    return TKeyOrder::UnknownWeights;
                previous.assign(key, key + length);
            }
            stack.pop_back();
            continue;
        }
        // All of this page's children are visited: it leaves the stack.
        if (frame.Next >= Limit(T, frame.Page)) {
            stack.pop_back();
            continue;
        }
        const std::uint32_t child = frame.Page.Pointer(frame.Next++);
        if (child == 0) Damaged(fmt::format("page at block {} points to block 0", frame.Block));
        if (stack.size() >= std::size_t(MaxDepth)) Damaged("the tree is deeper than any tree of this format");
        TFrame next;
        next.Block = child;
        ReadPage(T, child, next.Page);
        stack.push_back(std::move(next));
    }
    return TKeyOrder::InOrder;
}

// ---------------------------------------------------------------------------------------------------------
// Key maintenance

void TMDXIndex::MarkKeysWritten(int T)
{
    TIndexHeader& header = FHeaders[std::size_t(T)];
    // The flag is set and written once only; later calls cost nothing.
    if (header.Bytes[mdx::TagKeysWritten] != 0) return;
    header.Bytes[mdx::TagState] = mdx::TagStateKeysWritten;
    header.Bytes[mdx::TagKeysWritten] = 1;
    WriteTagHeader(T);
}

void TMDXIndex::InsertItem(TPage& Page, bool Leaf, std::uint32_t D, std::uint32_t Pointer, std::uint32_t RightPointer,
                           std::span<const unsigned char> Key, const TGeometry& G)
{
    // The page as Encode lays out its items with the new one at D: the items from D on move up one, and every
    // byte that is no pointer or key of an item is zero (the padding of items, the rest of the extra pointer's
    // item of an interior page, what follows the last item).
    const std::size_t length = std::size_t(G.ItemLength), keyLength = std::size_t(G.KeyLength);
    const std::uint32_t count = Page.Count();
    const std::size_t slots = std::size_t(count) + (Leaf ? 0 : 1); // items holding a pointer, before
    MDX_ASSERT(Key.size() == keyLength && mdx::PageItems + (slots + 1) * length <= Page.Bytes.size());
    unsigned char* items = Page.Bytes.data() + mdx::PageItems;
    // Moves the items from D on, together with the extra pointer's item of an interior page, up
    // one slot.
    std::memmove(items + (std::size_t(D) + 1) * length, items + std::size_t(D) * length,
                 (slots - std::size_t(D)) * length);
    unsigned char* item = items + std::size_t(D) * length;
    WriteLE32(item, Pointer);
    std::memcpy(item + mdx::ItemKey, Key.data(), keyLength);
    // On an interior page Pointer (the left half of a split child) takes slot D with the new key,
    // and RightPointer overwrites the pointer moved up into D + 1. The old key there was the upper
    // bound of the whole child before it split, and is now the bound of its right half.
    if (!Leaf) WriteLE32(item + length, RightPointer);
    Page.SetCount(count + 1);
    const std::size_t keys = std::size_t(count) + 1, used = mdx::ItemKey + keyLength;
    if (used < length)
        for (std::size_t i = 0; i < keys; ++i) std::memset(items + i * length + used, 0, length - used);
    std::size_t end = keys * length;
    if (!Leaf) {
        std::memset(items + end + mdx::ItemKey, 0, length - mdx::ItemKey);
        end += length;
    }
    std::fill(Page.Bytes.begin() + std::ptrdiff_t(mdx::PageItems + end), Page.Bytes.end(), 0);
}

void TMDXIndex::InsertEntry(TMDXPath& Path, int Level, int T, std::uint32_t Pointer, std::uint32_t RightPointer,
                            std::span<const unsigned char> Key)
{
    const TGeometry& g = FGeometry[std::size_t(T)];
    // Called from a split of the root itself: the path gains a new first level.
    if (Level < 0) {
        // The root split: a new root above it with one key and two pointers.
        TPage root;
        const std::uint32_t block = NewPage(T, root);
        TItems items;
        items.KeyLength = g.KeyLength;
        items.Keys.assign(Key.begin(), Key.end());
        items.Pointers = {Pointer, RightPointer};
        Encode(root.Bytes, items, g.ItemLength);
        WritePage(block, root);
        FHeaders[std::size_t(T)].SetRoot(block);
        WriteTagHeader(T);
        // The new root goes in front of the path, and the path now has one more level.
        Path.insert(Path.begin(), TMDXLevel{block, 0, false});
        return;
    }
    TPage page;
    const std::uint32_t block = Path[std::size_t(Level)].Page;
    MDX_ASSERT(block >= 1);
    ReadPage(T, block, page);
    const bool leaf = IsLeaf(T, page);
    const std::uint32_t count = page.Count();
    // The insert position is kept within 0..count: a path may point before or past the page's
    // entries.
    const std::uint32_t d = std::uint32_t(std::clamp<std::int64_t>(Path[std::size_t(Level)].Entry, 0, count));

    // An interior page holds fewer keys than the tag header's keys per page: other readers of the file take a
    // page holding that many for a leaf.
    const std::uint32_t max = leaf ? g.MaxKeys : g.MaxKeys - 1;
    // An interior page must hold at least two keys after this reduction to be split at all.
    if (max < 2) throw Exception(fmt::format("Key length {} cannot be indexed", g.KeyLength));
    if (count < max) {
        InsertItem(page, leaf, d, Pointer, RightPointer, Key, g);
        WritePage(block, page);
        return;
    }
    // A full page is split: its items are decoded, the new item is inserted at d, and on an
    // interior page RightPointer replaces the pointer that moved to d + 1.
    TItems items = Decode(page.Bytes.data(), count, g.ItemLength, g.KeyLength, leaf);
    items.Keys.insert(items.Keys.begin() + std::ptrdiff_t(d) * g.KeyLength, Key.begin(), Key.end());
    items.Pointers.insert(items.Pointers.begin() + d, Pointer);
    if (!leaf) items.Pointers[d + 1] = RightPointer;
    // Split: the left page keeps the first items, the new page takes the rest.
    const std::uint32_t e = d < max ? max / 2 + 1 : d;
    const std::size_t left = d < e ? e + 1 : e;
    const std::size_t total = items.Count();
    TItems low, high;
    low.KeyLength = high.KeyLength = g.KeyLength;
    // The last key of the left page becomes its upper bound in the parent.
    std::vector<unsigned char> separator(items.Key(left - 1), items.Key(left - 1) + g.KeyLength);
    if (leaf) {
        low.Keys.assign(items.Keys.begin(), items.Keys.begin() + std::ptrdiff_t(left) * g.KeyLength);
        low.Pointers.assign(items.Pointers.begin(), items.Pointers.begin() + std::ptrdiff_t(left));
    } else {
        // The last item of the left page leaves its key as the separator and its pointer as the extra one.
        low.Keys.assign(items.Keys.begin(), items.Keys.begin() + std::ptrdiff_t(left - 1) * g.KeyLength);
        low.Pointers.assign(items.Pointers.begin(), items.Pointers.begin() + std::ptrdiff_t(left));
    }
    high.Keys.assign(items.Keys.begin() + std::ptrdiff_t(left) * g.KeyLength, items.Keys.end());
    high.Pointers.assign(items.Pointers.begin() + std::ptrdiff_t(left), items.Pointers.end());
    MDX_ASSERT(high.Count() == total - left);

    // The new page is written first and then the shrunk left page; the parent gets the separator
    // last, through the recursion.
    TPage fresh;
    const std::uint32_t newBlock = NewPage(T, fresh);
    Encode(fresh.Bytes, high, g.ItemLength);
    WritePage(newBlock, fresh);
    Encode(page.Bytes, low, g.ItemLength);
    WritePage(block, page);
    // The parent's entry on the path is the slot that pointed to the old page: the left page stays
    // there and the new page goes into the slot after it.
    InsertEntry(Path, Level - 1, T, block, newBlock, separator);
}

TMDXPath TMDXIndex::DescendTo(int T, std::span<const unsigned char> Key, TDescent Mode, std::uint32_t Start,
                              TPage& Page, int& LastCompare, int& BeforeEqual, bool* LastLeaf)
{
    const bool descending = IsDescending(T);
    // Whether an entry the key compares to as C (Key against the entry) ends the search on its page.
    auto stops = [&](int c) {
        if (descending) c = -c;
        // AtOrAfter stops at the first entry not below the key (not above it in a descending tag);
        // AfterEqual stops only at the first entry beyond it. For keys 10, 20, 30 and key 20,
        // AtOrAfter picks entry 1 and AfterEqual entry 2.
        return Mode == TDescent::AtOrAfter ? c >= 0 : c > 0;
    };
    TMDXPath path;
    std::uint32_t block = Start ? Start : FHeaders[std::size_t(T)].Root();
    BeforeEqual = -1;
    if (LastLeaf) *LastLeaf = true;
    for (;;) {
        if (path.size() >= std::size_t(MaxDepth)) Damaged("the tree is deeper than any tree of this format");
        ReadPage(T, block, Page);
        const std::uint32_t count = Page.Count();
        const bool leaf = IsLeaf(T, Page);
        // The keys of a page are in the tag's order (the tag was walked before its first search or write): the
        // first entry that ends the search is found by halving.
        std::uint32_t i = 0, end = count;
        int c = 0;
        while (i < end) {
            const std::uint32_t mid = i + (end - i) / 2;
            const int m = CompareEntry(T, Page, mid, Key);
            if (stops(m)) {
                end = mid;
                c = m;
            } else {
                i = mid + 1;
            }
        }
        // On an interior page, entry i's key is the last key under child i, so the first entry
        // that stops the search names the child that can hold the key; past all keys it is the
        // extra pointer.
        path.push_back(TMDXLevel{block, std::int32_t(i), leaf});
        if (leaf) {
            LastCompare = c;
            break;
        }
        // The leaf before the one reached ends under the entry before the chosen one.
        if (Mode == TDescent::AfterEqual && i > 0)
            BeforeEqual = CompareEntry(T, Page, i - 1, Key) == 0 ? int(path.size()) - 1 : -1;
        if (LastLeaf && i != count) *LastLeaf = false; // the interior page's last pointer is the one after its keys
        block = Page.Pointer(i);
        if (block == 0) Damaged(fmt::format("page at block {} points to block 0", path.back().Page));
    }
    return path;
}

TMDXPath TMDXIndex::PathAfterEqual(int T, std::span<const unsigned char> Key)
{
    TPage page;
    int c = 0, before = -1;
    TMDXPath path = DescendTo(T, Key, TDescent::AfterEqual, 0, page, c, before);
    // A leaf entry beyond 0 or no equal key just before it: the stop position is already after
    // every equal key.
    if (path.back().Entry > 0 || before < 0) return path;
    // The run of equal keys ends the leaf before: the new entry goes after it, on that leaf.
    path.resize(std::size_t(before) + 1);
    // Steps back to the child before and goes down to its last leaf; the new entry goes after that
    // leaf's last key. For parent keys 20, 30 and key 20, AfterEqual picks the second child, whose
    // first key is 25; the key then goes at the end of the first child's last leaf, after its 20s,
    // and the parent's separator 20 stays right.
    --path.back().Entry;
    ReadPage(T, path.back().Page, page);
    Descend(path, T, before, true, page);
    path.back().Entry = std::int32_t(page.Count());
    return path;
}

void TMDXIndex::InsertKey(int T, std::int32_t RecNo, std::span<const unsigned char> Key)
{
    MDX_ASSERT(T >= 0 && T < FStopTag);
    // The key is fitted to the tag's length before the search and the insert, so both see the same
    // bytes.
    const std::vector<unsigned char> key = FitKey(Key, FGeometry[std::size_t(T)].KeyLength);
    TMDXPath path;
    if (IsUnique(T)) {
        // One descent: the new entry goes where it stops; an equal key stands there or, past a leaf's last
        // entry, first in the leaves after it.
        TPage page;
        int c = 0, unused = -1;
        bool lastLeaf = false;
        path = DescendTo(T, key, TDescent::AtOrAfter, 0, page, c, unused, &lastLeaf);
        bool exact = std::uint32_t(path.back().Entry) < page.Count() && c == 0;
        // Past the last leaf's last entry (an append in the tag's order) no leaf follows to look into.
        if (!exact && !lastLeaf) {
            TMDXPath next = path;
            if (std::uint32_t(path.back().Entry) >= page.Count() && NextEntry(next, T, int(next.size()) - 1)) {
                ReadPage(T, next.back().Page, page);
                exact = CompareEntry(T, page, std::uint32_t(next.back().Entry), key) == 0;
            }
        }
        if (exact) throw Exception("Attemp to insert duplicate values to a unique index");
    } else {
        // Keys equal to others go after all of them, in the order they are inserted.
        path = PathAfterEqual(T, key);
    }
    // A leaf item holds the record number; the zero right pointer is not used for leaves.
    InsertEntry(path, int(path.size()) - 1, T, std::uint32_t(RecNo), 0, key);
    MarkKeysWritten(T);
}

void TMDXIndex::BuildTag(int T, const TTagKeys& Keys, const std::vector<std::uint32_t>& Order)
{
    MDX_ASSERT(T >= 0 && T < FStopTag);
    // No keys: the tag's empty root page stays as it is and no header is written.
    if (Order.empty()) return;
    const TGeometry& g = FGeometry[std::size_t(T)];
    MDX_ASSERT(Keys.KeyLength == g.KeyLength);
    if (g.MaxKeys - 1 < 2) throw Exception(fmt::format("Key length {} cannot be indexed", g.KeyLength));
    TIndexHeader& header = FHeaders[std::size_t(T)];
    const std::uint32_t root = header.Root();
    const std::uint32_t multiplier = FHeader.BlockMultiplier();
    TPage rootPage;
    ReadPage(T, root, rootPage);
    // Builds a tag from scratch into its empty root; every other page is new and is added at the
    // end of the file.
    MDX_ASSERT(rootPage.Count() == 0);

    // New pages follow each other at the end of the file and are written in runs.
    std::uint32_t next = FreeBlock();
    // Pages allocated one after the other lie next to each other only when a page is exactly its
    // blocks, and only then can they be written in one run.
    const bool adjacent = std::uint64_t(multiplier) * MDXBlockSize == FPageSize;
    std::vector<unsigned char> run;
    std::uint32_t runStart = 0;
    auto flush = [&] {
        if (run.empty()) return;
        WriteBytes(std::int64_t(runStart) * MDXBlockSize, run.data(), run.size(), "Write FPageSize exception");
        run.clear();
    };
    // A page image (count, the page allocated before it, items) at Block.
    auto page = [&](std::uint32_t Block, std::uint32_t Count, std::uint32_t Previous) -> unsigned char* {
        const std::uint64_t pagesInRun = run.size() / FPageSize;
        // A run is written out when it reaches 1 MiB or when the next page does not follow it
        // directly, as for the root page, which keeps its own block.
        if (!adjacent || run.size() >= (1u << 20) || Block != runStart + pagesInRun * multiplier) flush();
        if (run.empty()) runStart = Block;
        run.resize(run.size() + FPageSize, 0);
        unsigned char* image = run.data() + run.size() - FPageSize;
        WriteLE32(image + mdx::PageCount, Count);
        WriteLE32(image + mdx::PagePrevious, Previous);
        return image;
    };
    auto item = [&](unsigned char* Image, std::uint32_t I) {
        return Image + mdx::PageItems + std::size_t(I) * std::size_t(g.ItemLength);
    };
    // Reserves the next blocks for a page and links it to the tag's last page; the tag header is
    // only written at the end.
    auto allocate = [&](std::uint32_t& Previous) {
        if (next > 0x7FFFFFFF - multiplier) Damaged("the file is too large");
        const std::uint32_t block = next;
        next += multiplier;
        Previous = header.LastPage();
        header.SetLastPage(block);
        header.SetBlocksAllocated(header.BlocksAllocated() + multiplier);
        return block;
    };
    // The pages of a level: each one's block and the position (in Keys) of the last key below it.
    struct TChild {
        std::uint32_t Block;
        std::uint32_t Last;
    };
    std::vector<TChild> level, upper;

    // Leaves, shared out evenly; a single one is the root.
    const std::size_t total = Order.size();
    // Leaves are shared out evenly: 25 keys at 10 keys per page make 3 leaves of 8, 8 and 9 keys.
    std::size_t pages = (total + g.MaxKeys - 1) / g.MaxKeys;
    for (std::size_t p = 0; p < pages; ++p) {
        const std::size_t from = total * p / pages, to = total * (p + 1) / pages;
        // A single leaf becomes the root and keeps its own previous-page link; allocate overwrites
        // this value for every other page.
        std::uint32_t previous = ReadLE32(rootPage.Bytes.data() + mdx::PagePrevious);
        const std::uint32_t block = pages == 1 ? root : allocate(previous);
        unsigned char* image = page(block, std::uint32_t(to - from), previous);
        for (std::size_t i = from; i < to; ++i) {
            unsigned char* at = item(image, std::uint32_t(i - from));
            WriteLE32(at, std::uint32_t(Keys.RecNos[Order[i]]));
            std::memcpy(at + mdx::ItemKey, Keys.Key(Order[i]), std::size_t(g.KeyLength));
        }
        // Last is the index of the leaf's last key, passed up as the separator for the level
        // above.
        level.push_back({block, Order[to - 1]});
    }
    // Interior levels up to the root: a page of n children holds the last keys of the first n - 1.
    while (level.size() > 1) {
        const std::size_t children = level.size();
        // A page holds at most MaxKeys children and so at most MaxKeys - 1 keys, which is the rule
        // that InsertEntry keeps for interior pages.
        pages = (children + g.MaxKeys - 1) / g.MaxKeys;
        upper.clear();
        for (std::size_t p = 0; p < pages; ++p) {
            const std::size_t from = children * p / pages, to = children * (p + 1) / pages;
            std::uint32_t previous = ReadLE32(rootPage.Bytes.data() + mdx::PagePrevious);
            const std::uint32_t block = pages == 1 ? root : allocate(previous);
            // The count is one less than the number of children: the last child's pointer is the
            // extra one after the keys.
            unsigned char* image = page(block, std::uint32_t(to - from - 1), previous);
            for (std::size_t i = from; i < to; ++i) {
                unsigned char* at = item(image, std::uint32_t(i - from));
                WriteLE32(at, level[i].Block);
                // The last child gets no key here; its bound is passed to the level above.
                if (i + 1 < to) std::memcpy(at + mdx::ItemKey, Keys.Key(level[i].Last), std::size_t(g.KeyLength));
            }
            upper.push_back({block, level[to - 1].Last});
        }
        level.swap(upper);
    }
    flush();
    WriteTagHeader(T);
    // The header's next free block never moves back.
    FHeader.SetNextFreeBlock(std::max(next, FHeader.NextFreeBlock()));
    WriteHeader();
    MarkKeysWritten(T);
}

void TMDXIndex::DeleteKey(int T, std::int32_t RecNo, std::span<const unsigned char> Key)
{
    MDX_ASSERT(T >= 0 && T < FStopTag);
    std::vector<unsigned char> fitted;
    if (!Key.empty()) {
        fitted = FitKey(Key, FGeometry[std::size_t(T)].KeyLength);
        Key = fitted;
    }
    // A removed entry or an empty key ends here; otherwise the record is searched for again by its
    // number alone.
    if (RemoveEntry(T, RecNo, Key) || Key.empty()) return;
    // The record's entry holds other bytes than the key built from its fields when the file's writer builds
    // keys its own way (the digits of a number cut from its binary value, the date an empty date stands
    // for): the entry is then found by its record number, so that no key of the record stays behind.
    RemoveEntry(T, RecNo, {});
}

bool TMDXIndex::RemoveEntry(int T, std::int32_t RecNo, std::span<const unsigned char> Key)
{
    const TGeometry& g = FGeometry[std::size_t(T)];
    bool exact = false;
    // With an empty key, FindPath stops at the tag's first entry, and the scan below then goes
    // over every entry.
    TMDXPath path = FindPath(T, Key, exact, true);
    if (!exact) return false;
    TPage page;
    for (std::uint32_t budget = StepBudget(); budget > 0; --budget) {
        ReadPage(T, path.back().Page, page);
        const std::uint32_t count = page.Count();
        for (std::uint32_t e = std::uint32_t(std::max(path.back().Entry, 0)); e < count; ++e) {
            // The keys equal to the one sought have run out: the record is not under this key.
            if (CompareEntry(T, page, e, Key) != 0) return false;
            if (page.Pointer(e) != std::uint32_t(RecNo)) continue;
            TItems items = Decode(page.Bytes.data(), count, g.ItemLength, g.KeyLength, true);
            items.Keys.erase(items.Keys.begin() + std::ptrdiff_t(e) * g.KeyLength,
                             items.Keys.begin() + std::ptrdiff_t(e + 1) * g.KeyLength);
            items.Pointers.erase(items.Pointers.begin() + e);
            const int level = int(path.size()) - 1;
            // A leaf below the root left with no entry is taken out of its parent instead of being
            // written back empty.
            if (items.Count() == 0 && level > 0) {
                // An empty leaf leaves the tree; its page belongs to no tag any more.
                RemoveChild(path, T, level - 1);
                return true;
            }
            Encode(page.Bytes, items, g.ItemLength);
            WritePage(path.back().Page, page);
            // Removing a leaf's last key lowers its upper bound: the parent's separator takes the
            // new last key.
            if (e == count - 1 && items.Count() > 0 && level > 0)
                UpdateSeparator(path, T, level - 1, std::span(items.Key(items.Count() - 1), std::size_t(g.KeyLength)));
            return true;
        }
        // Standing on the last entry makes NextEntry move to the next leaf, where the run of equal
        // keys may go on.
        path.back().Entry = count == 0 ? 0 : std::int32_t(count) - 1;
        if (!NextEntry(path, T, int(path.size()) - 1)) return false;
    }
    Damaged("a walk through a tag does not end");
}

void TMDXIndex::UpdateSeparator(const TMDXPath& Path, int T, int Level, std::span<const unsigned char> Key)
{
    TPage page;
    for (int level = Level; level >= 0; --level) {
        const std::uint32_t block = Path[std::size_t(level)].Page;
        ReadPage(T, block, page);
        const std::int32_t entry = Path[std::size_t(level)].Entry;
        // An entry past the page's extra pointer cannot belong to a sound path.
        if (entry < 0 || std::uint32_t(entry) > page.Count())
            Damaged(fmt::format("a path leaves the page at block {}", block));
        if (std::uint32_t(entry) == page.Count())
            continue; // the rightmost pointer has no key: the page's own one is above
        // The same bytes are already there: nothing is written.
        if (std::memcmp(page.KeyData(std::uint32_t(entry)), Key.data(), Key.size()) == 0) return;
        std::memcpy(page.KeyData(std::uint32_t(entry)), Key.data(), Key.size());
        WritePage(block, page);
        return;
    }
}

void TMDXIndex::RemoveChild(const TMDXPath& Path, int T, int Level)
{
    const TGeometry& g = FGeometry[std::size_t(T)];
    TPage page;
    const std::uint32_t block = Path[std::size_t(Level)].Page;
    ReadPage(T, block, page);
    // The level above a leaf must be an interior page; a leaf there means leaves at different
    // depths.
    if (IsLeaf(T, page)) Damaged(fmt::format("the leaves of tag {} lie at different depths", T + 1));
    const std::uint32_t count = page.Count();
    const std::int32_t entry = Path[std::size_t(Level)].Entry;
    if (entry < 0 || std::uint32_t(entry) > count) Damaged(fmt::format("a path leaves the page at block {}", block));
    TItems items = Decode(page.Bytes.data(), count, g.ItemLength, g.KeyLength, false);
    // Without its rightmost child the page ends with the child before it, whose key becomes the separator
    // above; without another child the keys above stay as they are.
    std::vector<unsigned char> last;
    // The rightmost child goes: the key before it, the bound of the new last child, leaves the
    // page and becomes its bound in the parent.
    if (std::uint32_t(entry) == count && count > 0) {
        last.assign(items.Key(count - 1), items.Key(count - 1) + g.KeyLength);
        items.Keys.resize(std::size_t(count - 1) * std::size_t(g.KeyLength));
    } else if (count > 0) {
        // Another child goes with its own key, its upper bound; the key before it stays as the
        // bound of the child before.
        items.Keys.erase(items.Keys.begin() + std::ptrdiff_t(entry) * g.KeyLength,
                         items.Keys.begin() + std::ptrdiff_t(entry + 1) * g.KeyLength);
    }
    items.Pointers.erase(items.Pointers.begin() + entry);
    if (items.Pointers.empty()) {
        // The page had no other child: it goes too, or stays as an empty root leaf.
        if (Level > 0) {
            RemoveChild(Path, T, Level - 1);
            return;
        }
        TItems none;
        none.KeyLength = g.KeyLength;
        Encode(page.Bytes, none, g.ItemLength);
        WritePage(block, page);
        return;
    }
    // The root is left with one pointer and no key: the child becomes the root. The old root page
    // is not reused.
    if (items.Count() == 0 && Level == 0) {
        // A root with one pointer and no key: its child becomes the root, one level less everywhere.
        FHeaders[std::size_t(T)].SetRoot(items.Pointers.front());
        WriteTagHeader(T);
        return;
    }
    Encode(page.Bytes, items, g.ItemLength);
    WritePage(block, page);
    // Only when the rightmost child went does the page's upper bound change.
    if (!last.empty() && Level > 0) UpdateSeparator(Path, T, Level - 1, last);
    // An interior page of one child and no key below the root takes a child from a sibling or
    // merges with it.
    if (items.Count() == 0) Refill(Path, T, Level);
}

void TMDXIndex::Refill(const TMDXPath& Path, int T, int Level)
{
    const TGeometry& g = FGeometry[std::size_t(T)];
    TPage x, parent, sibling;
    const std::uint32_t xBlock = Path[std::size_t(Level)].Page, pBlock = Path[std::size_t(Level - 1)].Page;
    ReadPage(T, xBlock, x);
    ReadPage(T, pBlock, parent);
    const std::uint32_t n = parent.Count();
    const std::int32_t j = Path[std::size_t(Level - 1)].Entry;
    // A parent without another child, or a path that leaves the parent, leaves the page as it is,
    // with one pointer.
    if (n == 0 || j < 0 || std::uint32_t(j) > n || IsLeaf(T, parent)) return; // nothing to take from
    TItems xi = Decode(x.Bytes.data(), 0, g.ItemLength, g.KeyLength, false);
    TItems pi = Decode(parent.Bytes.data(), n, g.ItemLength, g.KeyLength, false);
    auto key = [&](const TItems& items, std::size_t i) {
        return std::vector<unsigned char>(items.Key(i), items.Key(i) + g.KeyLength);
    };
    auto setKey = [&](TItems& items, std::size_t i, const std::vector<unsigned char>& k) {
        std::copy(k.begin(), k.end(), items.Keys.begin() + std::ptrdiff_t(i) * g.KeyLength);
    };
    const bool right = std::uint32_t(j) < n; // the sibling after the page, else the one before it
    const std::uint32_t yBlock = pi.Pointers[std::size_t(right ? j + 1 : j - 1)];
    ReadPage(T, yBlock, sibling);
    if (IsLeaf(T, sibling)) Damaged(fmt::format("the leaves of tag {} lie at different depths", T + 1));
    TItems yi = Decode(sibling.Bytes.data(), sibling.Count(), g.ItemLength, g.KeyLength, false);
    const std::size_t sep = std::size_t(right ? j : j - 1); // the parent's key between the two
    // The sibling has two keys or more, so it can lend a child and keep at least two.
    if (yi.Count() >= 2) {
        // The sibling lends the child next to the page.
        if (right) {
            // x's only child is bounded by the parent's separator; it gains the sibling's first
            // child, and the separator becomes that child's bound, the sibling's first key.
            xi.Keys = key(pi, sep);
            xi.Pointers.push_back(yi.Pointers.front());
            setKey(pi, sep, key(yi, 0));
            yi.Keys.erase(yi.Keys.begin(), yi.Keys.begin() + g.KeyLength);
            yi.Pointers.erase(yi.Pointers.begin());
        } else {
            // x gains the sibling's last child in front of its own; that child's bound is the old
            // separator, and the sibling's new last bound, its last key, becomes the separator.
            xi.Keys = key(pi, sep);
            xi.Pointers.insert(xi.Pointers.begin(), yi.Pointers.back());
            setKey(pi, sep, key(yi, yi.Count() - 1));
            yi.Keys.resize(yi.Keys.size() - std::size_t(g.KeyLength));
            yi.Pointers.pop_back();
        }
        Encode(x.Bytes, xi, g.ItemLength);
        Encode(sibling.Bytes, yi, g.ItemLength);
        Encode(parent.Bytes, pi, g.ItemLength);
        WritePage(xBlock, x);
        WritePage(yBlock, sibling);
        WritePage(pBlock, parent);
        return;
    }
    // The two merge into the first of them; the parent loses the key between them and the second page.
    TItems merged;
    merged.KeyLength = g.KeyLength;
    const TItems& first = right ? xi : yi;
    const TItems& second = right ? yi : xi;
    // Keys of the first page, the separator between the two, then the keys of the second page; the
    // pointers follow in the same order. A page of one child merged with a sibling of two gives
    // three children and two keys.
    merged.Keys = first.Keys;
    const auto between = key(pi, sep);
    merged.Keys.insert(merged.Keys.end(), between.begin(), between.end());
    merged.Keys.insert(merged.Keys.end(), second.Keys.begin(), second.Keys.end());
    merged.Pointers = first.Pointers;
    merged.Pointers.insert(merged.Pointers.end(), second.Pointers.begin(), second.Pointers.end());
    TPage& kept = right ? x : sibling;
    Encode(kept.Bytes, merged, g.ItemLength);
    WritePage(right ? xBlock : yBlock, kept);
    pi.Keys.erase(pi.Keys.begin() + std::ptrdiff_t(sep) * g.KeyLength,
                  pi.Keys.begin() + std::ptrdiff_t(sep + 1) * g.KeyLength);
    pi.Pointers.erase(pi.Pointers.begin() + std::ptrdiff_t(sep + 1));
    // The parent was the root and has one child left: the merged page becomes the root.
    if (pi.Count() == 0 && Level - 1 == 0) {
        FHeaders[std::size_t(T)].SetRoot(pi.Pointers.front());
        WriteTagHeader(T);
        return;
    }
    Encode(parent.Bytes, pi, g.ItemLength);
    WritePage(pBlock, parent);
    // The parent is now an interior page with one child: the same rule applies one level up.
    if (pi.Count() == 0) Refill(Path, T, Level - 1);
}

// ---------------------------------------------------------------------------------------------------------
// Tags

void TMDXIndex::AddTag(const TMDXNewTag& NewTag)
{
    const bool longLayout = FHeader.TagEntryLength() >= mdx::EntryLongLength;
    // Names are stored upper-case and cut to the entry's name width, so the duplicate check
    // compares stored names.
    const std::string name = rtl::UpperCase(NewTag.Name).substr(0, mdx::EntryNameLength(longLayout));
    if (FindTag(name) >= 0) throw Exception(fmt::format("Index {} already exists", NewTag.Name));
    // The tag table must end before the first tag header block.
    const int room = int((FirstBlock() - 1) * MDXBlockSize) / FHeader.TagEntryLength() - 1;
    const int number = TagCount();
    if (number + 1 > std::min(MDXMaxTags, room)) throw Exception("Too much indexes");
    char keyType;
    int keyLength;
    NewKeyForm(NewTag, keyType, keyLength);
    const std::string expression = rtl::UpperCase(NewTag.Expression);
    if (expression.size() > std::size_t(MDXExpressionLength))
        throw Exception(fmt::format("Key expression longer than {} characters: {}", MDXExpressionLength, expression));
    const std::uint32_t multiplier = FHeader.BlockMultiplier();

    TMDXTag tag;
    tag.Bytes.assign(std::size_t(FHeader.TagEntryLength()), 0);
    // The tag header page goes at the end of the file, and the root leaf in the page right after
    // it.
    tag.SetHeaderBlock(FreeBlock());
    std::memcpy(tag.Bytes.data() + mdx::EntryName, name.data(), name.size());
    tag.Bytes[std::size_t(tag.KeyFormatOffset())] = mdx::KeyFormatPlain;
    tag.Bytes[std::size_t(mdx::EntryMark(longLayout))] = mdx::EntryMarkValue;
    tag.Bytes[std::size_t(tag.KeyTypeOffset())] = static_cast<unsigned char>(keyType);
    const std::uint32_t root = tag.HeaderBlock() + multiplier;
    FHeader.SetNextFreeBlock(root + multiplier);

    TIndexHeader header;
    auto& h = header.Bytes;
    header.SetRoot(root);
    header.SetBlocksAllocated(multiplier);
    h[mdx::TagKeyFormat] = NewTag.Unique ? mdx::KeyFormatPlain | mdx::KeyFormatUnique : mdx::KeyFormatPlain;
    h[mdx::TagKeyType] = static_cast<unsigned char>(keyType);
    // A version 3 file leaves the tag's language driver zero; other versions copy the file's.
    h[mdx::TagLanguageDriver] = FHeader.Version() == 3 ? 0 : FHeader.Bytes[mdx::HeaderLanguageDriver];
    WriteLE16(&h[mdx::TagKeyLength], std::uint16_t(keyLength));
    WriteLE16(&h[mdx::TagMaxKeys],
              std::uint16_t((FPageSize - mdx::PageOverhead) / std::uint32_t(keyLength + mdx::ItemKey)));
    WriteLE16(&h[mdx::TagItemLength], std::uint16_t(keyLength + mdx::ItemKey));
    h[mdx::TagState] = mdx::TagStateNew;
    std::memcpy(&h[mdx::TagExpression], expression.data(), expression.size());
    WriteLE32(&h[mdx::TagFirstRoot], root);
    header.SetLastPage(root);
    PutDate(&h[mdx::TagUpdated]);

    const std::int64_t at = std::int64_t(MDXBlockSize) + std::int64_t(number + 1) * FHeader.TagEntryLength();
    WriteBytes(at, tag.Bytes.data(), tag.Bytes.size(), "Write MDX tag exception");
    FTags.push_back(std::move(tag));
    FHeaders.push_back(header);
    FGeometry.emplace_back();
    SetGeometry(number);
    // FStopTag advances only when every earlier tag was read fully, so a tag after an unreadable
    // one stays out of reach.
    if (FStopTag == number) FStopTag = number + 1;
    FHeader.SetTagsInUse(std::uint16_t(number + 1));

    std::vector<unsigned char> page(FPageSize, 0);
    std::memcpy(page.data(), h.data(), h.size());
    WriteBytes(std::int64_t(FTags.back().HeaderBlock()) * MDXBlockSize, page.data(), page.size(),
               "TIndexHeader size exception");
    std::fill(page.begin(), page.end(), 0);
    // The root is written as a zeroed page: a leaf with no keys, which BuildTag expects.
    WriteBytes(std::int64_t(root) * MDXBlockSize, page.data(), page.size(), "Write FPageSize exception");
    WriteHeader();
}

void TMDXIndex::NewKeyForm(const TMDXNewTag& NewTag, char& KeyType, int& KeyLength) const
{
    // The key type follows the file's version, not the table's format; a field type without a key
    // type is refused.
    KeyType = FHeader.Version() == 3 ? MDXKeyTypeVII(NewTag.FieldType) : MDXKeyTypeIV(NewTag.FieldType);
    if (KeyType == 0)
        throw Exception(fmt::format("Unknown index type for field type {}",
                                    NewTag.FieldType ? std::string(1, NewTag.FieldType) : std::string()));
    // Types with a fixed key length use it; others take the field's length.
    KeyLength = IndexKeyLength(KeyType) ? IndexKeyLength(KeyType) : NewTag.FieldLength;
    // An inner page holds one key fewer than the tag's keys-per-page figure: at least two keys need three.
    if (KeyLength < 1 || std::uint32_t(KeyLength) + mdx::ItemKey > (FPageSize - mdx::PageOverhead) / 3)
        throw Exception(fmt::format("Key length {} cannot be indexed", KeyLength));
}

void TMDXIndex::ReformTag(int T, const TMDXNewTag& Form)
{
    char keyType;
    int keyLength;
    // Only the key form changes: pages already written are not touched, and their keys keep the
    // old form.
    NewKeyForm(Form, keyType, keyLength);
    TMDXTag& tag = FTags.at(std::size_t(T));
    auto& h = FHeaders.at(std::size_t(T)).Bytes;
    tag.Bytes[std::size_t(tag.KeyTypeOffset())] = static_cast<unsigned char>(keyType);
    h[mdx::TagKeyType] = static_cast<unsigned char>(keyType);
    WriteLE16(&h[mdx::TagKeyLength], std::uint16_t(keyLength));
    WriteLE16(&h[mdx::TagMaxKeys],
              std::uint16_t((FPageSize - mdx::PageOverhead) / std::uint32_t(keyLength + mdx::ItemKey)));
    WriteLE16(&h[mdx::TagItemLength], std::uint16_t(keyLength + mdx::ItemKey));
    // The geometry is checked again for the new lengths before anything is written.
    SetGeometry(T);
    const std::int64_t at = std::int64_t(MDXBlockSize) + std::int64_t(T + 1) * FHeader.TagEntryLength();
    WriteBytes(at, tag.Bytes.data(), tag.Bytes.size(), "Write MDX tag exception");
    WriteTagHeader(T);
}

void TMDXIndex::DeleteTag(std::string_view Name)
{
    const bool longLayout = FHeader.TagEntryLength() >= mdx::EntryLongLength;
    const std::string name = rtl::UpperCase(Name).substr(0, mdx::EntryNameLength(longLayout));
    if (FindTag(name) < 0) throw Exception(fmt::format("Index {} not found", std::string(Name)));
    const std::size_t before = FTags.size();
    std::vector<TMDXTag> tags;
    std::vector<TIndexHeader> headers;
    std::vector<TGeometry> geometry;
    int stop = 0;
    for (std::size_t i = 0; i < before; ++i) {
        // Every entry with a matching name goes, not only the first.
        if (rtl::SameText(FTags[i].NameBytes(), name)) continue;
        if (int(i) < FStopTag) ++stop;
        tags.push_back(FTags[i]);
        headers.push_back(FHeaders[i]);
        geometry.push_back(FGeometry[i]);
    }
    const int length = FHeader.TagEntryLength();
    // The area keeps the old length, so the entries after the last remaining one are written as
    // zeros.
    std::vector<unsigned char> area(before * std::size_t(length), 0);
    for (std::size_t i = 0; i < tags.size(); ++i)
        std::memcpy(area.data() + i * std::size_t(length), tags[i].Bytes.data(), std::size_t(length));
    // The tag's header and pages stay in the file; only its table entry goes.
    WriteBytes(std::int64_t(MDXBlockSize) + length, area.data(), area.size(), "TMDXFile.Open tag exception");
    FTags = std::move(tags);
    FHeaders = std::move(headers);
    FGeometry = std::move(geometry);
    FStopTag = stop;
    FHeader.SetTagsInUse(std::uint16_t(FTags.size()));
    WriteHeader();
}

void TMDXIndex::Clear()
{
    MDX_ASSERT(FStopTag == TagCount());
    const std::uint32_t first = FirstBlock();
    const std::uint32_t multiplier = FHeader.BlockMultiplier();
    const std::uint32_t tags = std::uint32_t(TagCount());
    // After Clear, every tag has a header page and a root page, all placed right after the tag
    // area. With first block F, multiplier 2 and 3 tags, the headers lie at F, F + 2 and F + 4 and
    // the roots at F + 6, F + 8 and F + 10; the next free block is F + 12.
    FHeader.SetNextFreeBlock(multiplier * tags * 2 + first);
    WriteLE32(&FHeader.Bytes[mdx::HeaderFreeList], 0);
    WriteLE32(&FHeader.Bytes[mdx::HeaderFreeCount], 0);
    PutDate(&FHeader.Bytes[mdx::HeaderUpdated]);

    const int length = FHeader.TagEntryLength();
    std::vector<unsigned char> area((first - 1) * MDXBlockSize, 0);
    // The stored tag table is read first so that the entry bytes of tags not in use and the unused
    // entry 0 stay as they were.
    if (FStream->ReadAt(MDXBlockSize, area.data(), area.size()) != area.size()) throw Exception("File read exception");
    for (std::uint32_t i = 0; i < tags; ++i) {
        TMDXTag& tag = FTags[i];
        tag.SetHeaderBlock(first + i * multiplier);
        std::memcpy(area.data() + (i + 1) * std::size_t(length), tag.Bytes.data(), std::size_t(length));
        TIndexHeader& header = FHeaders[i];
        const std::uint32_t root = first + (tags + i) * multiplier;
        header.SetRoot(root);
        header.SetBlocksAllocated(multiplier);
        header.Bytes[mdx::TagState] = mdx::TagStateNew;
        // A writer that keeps no first root page (zero) keeps none after this either: the zero marks its files.
        if (header.FirstRoot() != 0) WriteLE32(&header.Bytes[mdx::TagFirstRoot], root);
        header.SetLastPage(root);
        PutDate(&header.Bytes[mdx::TagUpdated]);
    }
    WriteBytes(0, FHeader.Bytes.data(), MDXHeaderSize, "Write MDX header exception");
    WriteBytes(MDXBlockSize, area.data(), area.size(), "Write MDX index tags exception");
    std::vector<unsigned char> page(FPageSize, 0);
    for (std::uint32_t i = 0; i < tags; ++i) {
        std::fill(page.begin(), page.end(), 0);
        std::memcpy(page.data(), FHeaders[i].Bytes.data(), MDXTagHeaderSize);
        WriteBytes(std::int64_t(first + i * multiplier) * MDXBlockSize, page.data(), page.size(),
                   "Write MDX index headers exception");
    }
    std::fill(page.begin(), page.end(), 0);
    for (std::uint32_t i = 0; i < tags; ++i) {
        WriteBytes(std::int64_t(first + (tags + i) * multiplier) * MDXBlockSize, page.data(), page.size(),
                   "Write MDX root pages exception");
    }
    // Kept pages may lie beyond the new end of the file, and the known size is no longer right.
    DropPages();
    // The file is cut right after the last root page, which drops every page of the old trees.
    FStream->SetSize(std::int64_t(first + 2 * tags * multiplier) * MDXBlockSize);
}

} // namespace dbf

// ---------------------------------------------------------------------------------------------------------
// TMDXFile: the index file of a table

namespace {

// The levels of a node chain, root first, and the level of Node among them.
dbf::TMDXPath ToPath(const TKeyPathNode* Node, int& Level)
{
    dbf::TMDXPath path;
    Level = -1;
    if (!Node) return path;
    const TKeyPathNode* root = Node;
    while (root->Up) root = root->Up;
    for (const TKeyPathNode* n = root; n; n = n->Down) {
        if (n == Node) Level = int(path.size());
        path.push_back(dbf::TMDXLevel{n->Page, n->Entry, n->Leaf});
    }
    // A chain whose Down links stop before Node is rebuilt from Node upwards, and Node is its last
    // level.
    if (Level < 0) { // a node whose Down links do not reach it: take the chain up from it
        path.clear();
        for (const TKeyPathNode* n = Node; n; n = n->Up)
            path.insert(path.begin(), dbf::TMDXLevel{n->Page, n->Entry, n->Leaf});
        Level = int(path.size()) - 1;
    }
    return path;
}

dbf::TMDXPath ToPath(const TKeyPathNode* Node)
{
    int level = 0;
    return ToPath(Node, level);
}

TKeyPath FromPath(const dbf::TMDXPath& Path, TKeyPath Up = nullptr)
{
    // Each level is appended below the one before, under Up when one is given.
    for (const dbf::TMDXLevel& l : Path) Up = TDBFIndexFile::AppendPathNode(std::move(Up), l.Page, l.Entry, l.Leaf);
    return Up;
}

// Writes the levels of a stepped path back into Node's chain, root first.
void StoreLevels(TKeyPathNode* Node, const dbf::TMDXPath& Path, int Tag, const std::filesystem::path& FileName)
{
    TKeyPathNode* root = Node;
    while (root->Up) root = root->Up;
    std::size_t i = 0;
    for (TKeyPathNode* n = root; n && i < Path.size(); n = n->Down, ++i) {
        n->Page = Path[i].Page;
        n->Entry = Path[i].Entry;
        n->Leaf = Path[i].Leaf;
    }
    // Only a chain shorter than the path is an error: a step that went down more levels than the
    // chain has found leaves at different depths. Nodes of a longer chain past the path are left
    // as they were.
    if (i != Path.size())
        throw Exception(fmt::format("Damaged index file: the leaves of tag {} lie at different depths\r\n{}", Tag + 1,
                                    FileName.string()));
}

} // namespace

TMDXFile::TMDXFile(TDBFDBase* Owner_, const std::filesystem::path& FileName_, bool CreateNew,
                   const TIndexFieldArray& Tags)
    : TDBFIndexFile(Owner_, FileName_, CreateNew)
{
    // Creating writes the file at once; Open reads an existing one.
    if (CreateNew) CreateFile(Tags);
}

TMDXFile::~TMDXFile() { Close(); }

bool TMDXFile::IsDBaseVII() const { return Owner && Owner->GetFormat() == dfdBaseVII; }

dbf::TMDXIndex& TMDXFile::Checked() const
{
    DBFINDEX_ASSERT(FIndex);
    // Pages are kept while the owner's write session holds the writer lock; its start and every rollback
    // read the file again (Reload), which starts with none kept.
    FIndex->KeepPages(Owner && Owner->InWriteSession());
    return *FIndex;
}

int TMDXFile::CompareKeys(const unsigned char* Key1, const unsigned char* Key2, char KeyType, int KeyLength)
{
    return Checked().CompareKeys(Key1, Key2, KeyType, KeyLength);
}

std::int64_t TMDXFile::SeekBlock(std::uint32_t Page)
{
    // Blocks in the header and tag area are refused before any offset is computed.
    if (Page < Checked().FirstBlock()) throw Exception(fmt::format("SeekBlock error: BlockNo {}", Page));
    return std::int64_t(Page) * dbf::MDXBlockSize;
}

void TMDXFile::ReadPage(std::uint32_t Page, std::vector<unsigned char>& Buffer)
{
    const std::uint32_t size = Checked().PageSize();
    Buffer.assign(size, 0);
    const std::int64_t at = SeekBlock(Page);
    // Reads straight from the stream, bypassing the kept pages.
    if (Stream->ReadAt(at, Buffer.data(), size) != size) throw Exception("Read FPageSize exception");
}

void TMDXFile::WritePage(std::uint32_t Page, const std::vector<unsigned char>& Buffer)
{
    const std::uint32_t size = Checked().PageSize();
    DBFINDEX_ASSERT_MSG(Buffer.size() >= size, fmt::format("Wrong block size {}, expected {}", Buffer.size(), size));
    const std::int64_t at = SeekBlock(Page);
    // The write goes past TMDXIndex, so all of its kept pages are dropped first.
    FIndex->DropPages();
    if (Stream->WriteAt(at, Buffer.data(), size) != size) throw Exception("Write FPageSize exception");
}

void TMDXFile::CreateFile(const TIndexFieldArray& Tags)
{
    // No tags: no file is created and the stream stays as it was.
    if (Tags.empty()) return;
    FIndex.reset();
    Stream.reset();
    const auto share = Owner ? Owner->GetFileMode(false, false).Share : dbf::TShareMode::Exclusive;
    Stream = dbf::TDBFFileStream::Create(FileName, share);
    FIndex = std::make_unique<dbf::TMDXIndex>(Stream.get(), FileName, IsDBaseVII());
    KeyExpressions.clear();
    // The data name recorded in the header is the file's stem, cut to 8 characters.
    const std::string name = FileName.stem().string().substr(0, 8);
    FIndex->CreateEmpty(Owner ? Owner->IndexLanguageDriver() : 0, name);
    ResetKeyOrder();
    FCollation = &FIndex->Collation();
    // Each tag gets the name and expression of its field, since empty strings are passed for both.
    for (const TIndexFieldValue& tag : Tags) AddTag(tag.FieldNo, tag.TagName, {});
}

void TMDXFile::Open()
{
    // An existing stream is reused, as after CreateFile.
    if (!Stream) {
        auto mode = Owner ? Owner->GetOpenFileMode() : TDBFDBase::TFileMode{true, dbf::TShareMode::DenyWrite};
        Stream = std::make_unique<dbf::TDBFFileStream>(dbf::ResolveNoCase(FileName), mode.ReadOnly, mode.Share);
    }
    KeyExpressions.clear();
    FIndex = std::make_unique<dbf::TMDXIndex>(Stream.get(), FileName, IsDBaseVII());
    const bool ignore = IgnoreIndexErrors();
    ResetKeyOrder();
    FIndex->Open(ignore);
    FCollation = &FIndex->Collation();
    for (int t = 0; t < FIndex->ReadTagCount(); ++t) {
        const std::string text = rtl::Trim(FIndex->Header(t).Expression());
        try {
            KeyExpressions.push_back(ParseKeyExpression(text));
        } catch (const Exception&) {
            // A key expression this library cannot parse ends the reading of tags like an empty one when
            // index errors are ignored: the table stays readable, and the later tags get no keys.
            if (!ignore) throw;
            // The parsed expressions keep the order of the tags; a tag after a failed one gets no
            // expression.
            break;
        }
    }
}

void TMDXFile::Close()
{
    FIndex.reset();
    TDBFIndexFile::Close();
}

void TMDXFile::Clear()
{
    ResetKeyOrder();
    // Rebuilt tags of a dBase VII table take the order of its driver name, as other writers take it from there
    // (an index written before in another order is mended so).
    if (Owner && Owner->GetFileFormat() == dfdBaseVII) {
        Checked().SetLanguageDriver(Owner->IndexLanguageDriver());
        FCollation = &FIndex->Collation();
    }
    Checked().Clear();
}

dbf::TKeyOrder TMDXFile::WalkTagOrder(int Tag) { return Checked().CheckOrder(Tag); }

int TMDXFile::FindTag(std::string_view Name) { return FIndex ? FIndex->FindTag(Name) : -1; }

int TMDXFile::GetTagCount() { return FIndex ? FIndex->TagCount() : 0; }

std::string TMDXFile::GetTagName(int Tag)
{
    const dbf::TMDXTag& tag = Checked().Tag(Tag);
    const std::string_view bytes(reinterpret_cast<const char*>(tag.Bytes.data()), tag.Bytes.size());
    return DecodeTagName(bytes, Owner ? Owner->GetEncoding() : nullptr, tag.LongLayout());
}

bool TMDXFile::CanSeekTag(int Tag)
{
    // A tag with a FOR condition lacks the records outside it.
    const std::string field = GetTagFieldName(Tag);
    // Only a tag named after its field, with no FOR condition, counts as seekable.
    return !field.empty() && rtl::SameText(field, GetTagName(Tag)) && !HasForCondition(Tag);
}

bool TMDXFile::HasForCondition(int Tag) { return Checked().Header(Tag).HasFor(); }

std::string TMDXFile::GetForExpression(int Tag) { return Checked().Header(Tag).ForExpression; }

std::string TMDXFile::GetKeyExpression(int Tag) { return rtl::Trim(Checked().Header(Tag).Expression()); }

bool TMDXFile::HasBinaryKeyWriterMark()
{
    const dbf::TMDXIndex& index = Checked();
    for (int t = 0; t < index.ReadTagCount(); ++t)
        if (index.Header(t).FirstRoot() == 0) return true;
    return false;
}

bool TMDXFile::IsDescending(int Tag) { return Checked().IsDescending(Tag); }

bool TMDXFile::IsUnique(int Tag) { return Checked().IsUnique(Tag); }

char TMDXFile::GetKeyType(int Tag) { return Checked().KeyType(Tag); }

void TMDXFile::SetKeyType(int Tag, char Letter) { Checked().SetKeyType(Tag, Letter); }

int TMDXFile::GetKeyLength(int Tag) { return Checked().KeyLength(Tag); }

void TMDXFile::GetTagExpressions(std::set<std::string>& List)
{
    List.clear();
    for (int t = 0; t < GetTagCount(); ++t) {
        // Upper-cased, so the set compares expressions without regard to case.
        std::string text = rtl::UpperCase(FIndex->Header(t).Expression());
        if (!text.empty()) List.insert(std::move(text));
    }
}

void TMDXFile::AddTag(std::int32_t FieldNo, const std::string& TagName, const std::string& Expression)
{
    dbf::TMDXIndex& index = Checked();
    DBFINDEX_ASSERT(Owner && FieldNo >= 0 && FieldNo < Owner->GetFieldCount());
    dbf::TMDXNewTag tag;
    tag.Name = TagName.empty() ? Owner->GetFieldName(FieldNo) : TagName;
    if (TagExists(tag.Name)) throw Exception(fmt::format("Index {} already exists", tag.Name));
    tag.Expression = Expression.empty() ? Owner->GetFieldName(FieldNo) : Expression;
    tag.FieldType = Owner->GetFieldType(FieldNo);
    tag.FieldLength = Owner->GetFieldLength(FieldNo);
    // The tag is unique when the owner marks the field as indexed.
    tag.Unique = Owner->IsFieldIndexed(FieldNo);
    // Parsed before anything is written, so that a bad expression leaves the file as it was.
    auto parsed = ParseKeyExpression(rtl::UpperCase(tag.Expression));
    // The parsed expression is added only while the list stays in step with the tags, so that
    // index t still means tag t.
    const bool aligned = KeyExpressions.size() == std::size_t(index.TagCount());
    index.AddTag(tag);
    if (aligned) KeyExpressions.push_back(std::move(parsed));
}

void TMDXFile::ReformTag(int Tag, char ValueType, int ValueLength, bool)
{
    dbf::TMDXNewTag form;
    form.FieldType = ValueType;
    form.FieldLength = ValueLength;
    Checked().ReformTag(Tag, form);
    // The tag's order is no longer known after the key form changes.
    ResetKeyOrder();
}

void TMDXFile::DeleteTag(const std::string& TagName)
{
    dbf::TMDXIndex& index = Checked();
    ResetKeyOrder();
    const bool longLayout = index.FileHeader().TagEntryLength() >= dbf::mdx::EntryLongLength;
    // The tag's number is taken before it is deleted, so that the parsed expression at the same
    // position can go with it.
    const int tag = index.FindTag(rtl::UpperCase(TagName).substr(0,
                                                                 std::size_t(dbf::mdx::EntryNameLength(longLayout))));
    index.DeleteTag(TagName);
    if (tag >= 0 && std::size_t(tag) < KeyExpressions.size()) KeyExpressions.erase(KeyExpressions.begin() + tag);
}

bool TMDXFile::NextEntry(TKeyPathNode* Node, int Tag)
{
    int level = 0;
    dbf::TMDXPath path = ToPath(Node, level);
    const bool moved = Checked().NextEntry(path, Tag, level);
    // The stepped path is written back into the caller's chain, even when the step failed and the
    // path was restored.
    StoreLevels(Node, path, Tag, FileName);
    return moved;
}

bool TMDXFile::PriorEntry(TKeyPathNode* Node, int Tag)
{
    int level = 0;
    dbf::TMDXPath path = ToPath(Node, level);
    const bool moved = Checked().PriorEntry(path, Tag, level);
    StoreLevels(Node, path, Tag, FileName);
    return moved;
}

TKeyPath TMDXFile::FirstPath(int Tag) { return FromPath(Checked().FirstPath(Tag)); }

TKeyPath TMDXFile::LastPath(int Tag) { return FromPath(Checked().LastPath(Tag)); }

TKeyPath TMDXFile::ForwardToLastEqual(const TKeyPathNode* Path, int Tag, TIndexKey Key, bool& Found)
{
    Found = false;
    if (!Path) return nullptr;
    // A null start gives no path and Found false.
    return FromPath(Checked().ForwardToLastEqual(ToPath(Path), Tag, Key, Found));
}

void TMDXFile::CollectRecNos(TKeyPathNode* From, const TKeyPathNode* To, int Tag, std::vector<std::int32_t>& List)
{
    if (!From || !To) return;
    Checked().CollectRecNos(ToPath(From), ToPath(To), Tag, List);
}

void TMDXFile::SplitRange(TKeyPathNode* From, const TKeyPathNode* To, int Tag, std::vector<TKeyPath>& List)
{
    if (!From || !To) return;
    std::vector<dbf::TMDXPath> ranges;
    Checked().SplitRange(ToPath(From), ToPath(To), Tag, ranges);
    for (const dbf::TMDXPath& p : ranges) List.push_back(FromPath(p));
}

TKeyPath TMDXFile::FindPath(TKeyPath Up, std::uint32_t Page, int Tag, TIndexKey Key, bool& Exact)
{
    CheckTagOrder(Tag);
    CheckKeyWeights(Tag, GetKeyType(Tag), Key);
    // Both checks run before the search; Page is the block the descent starts at, and the found
    // levels are appended under Up.
    return FromPath(Checked().FindPath(Tag, Key, Exact, true, Page), std::move(Up));
}

bool TMDXFile::ReadLeafEntry(const TKeyPathNode* Leaf, int Tag, std::vector<unsigned char>& Key, std::int32_t& RecNo)
{
    if (!Leaf) return false;
    return Checked().EntryAt(ToPath(Leaf), Tag, RecNo, &Key);
}

void TMDXFile::InsertKey(int Tag, std::int32_t RecNo, TIndexKey Key)
{
    CheckTagOrder(Tag);
    CheckKeyWeights(Tag, GetKeyType(Tag), Key);
    Checked().InsertKey(Tag, RecNo, Key);
}

void TMDXFile::BuildTag(int Tag, TTagKeys& Keys)
{
    CheckTagOrder(Tag);
    dbf::TMDXIndex& index = Checked();
    const char type = GetKeyType(Tag);
    // Each key's weights are checked before sorting.
    for (std::size_t i = 0; i < Keys.Count(); ++i) CheckKeyWeights(Tag, type, TIndexKey(Keys.Key(i), Keys.Lengths[i]));
    const int length = index.KeyLength(Tag);
    const bool descending = index.IsDescending(Tag);
    // Character keys compare by the collation's weights, up to a zero byte.
    const auto order = type == ftype::Character
                           ? SortTagKeysByWeight(Keys, &index.Collation(), true, descending, index.IsUnique(Tag))
                           : SortTagKeys(
                                 Keys,
                                 [&](const unsigned char* a, const unsigned char* b) {
                                     const int c = index.CompareKeys(a, b, type, length);
                                     return descending ? -c : c;
                                 },
                                 index.IsUnique(Tag));
    index.BuildTag(Tag, Keys, order);
}

void TMDXFile::DeleteKey(int Tag, std::int32_t RecNo, TIndexKey Key)
{
    CheckTagOrder(Tag);
    // Only the tag's order is checked before the removal; the key's weights are not, as they are
    // in InsertKey.
    Checked().DeleteKey(Tag, RecNo, Key);
}
