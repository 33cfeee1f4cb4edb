#include "dbf/DBFNumberText.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "DBFWritesSupport.h"
#include "dbf/DBFDBase.h"

using namespace dbftest;

namespace {

// printf's "%.*f" of value without the zeros after a decimal point, the point when nothing follows it, and
// the sign of a zero.
std::string PrintfFixed(double value, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    std::string text = buf;
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    if (text == "-0") text = "0";
    return text;
}

// The C library's printf as the reference: the texts numeric fields held when the engine wrote them through
// "%.*e" and "%.*f" (its earlier formatter, kept here as it was).
std::string PrintfGeneral(double value, int precision)
{
    if (precision < 1) precision = 1;
    if (precision > 17) precision = 17;
    if (value == 0) return "0";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, value);
    const char* e = std::strchr(buf, 'e');
    int exponent = std::atoi(e + 1);
    if (exponent >= precision || exponent < -5) {
        std::string mantissa(buf, std::size_t(e - buf));
        if (mantissa.find('.') != std::string::npos) {
            while (mantissa.back() == '0') mantissa.pop_back();
            if (mantissa.back() == '.') mantissa.pop_back();
        }
        return mantissa + "E" + std::to_string(exponent);
    }
    return PrintfFixed(value, std::max(0, precision - 1 - exponent));
}

// A field's text by the same rule: the most digits whose text fits, and a value too small for one digit and
// its exponent rounded to the decimals that fit.
std::string PrintfFieldText(double value, int length)
{
    for (int p = std::min(length, 15); p >= 1; --p)
        if (std::string text = PrintfGeneral(value, p); int(text.size()) <= length) return text;
    if (std::fabs(value) >= 1) return PrintfGeneral(value, 1);
    return PrintfFixed(value, std::max(0, length - (value < 0 ? 3 : 2)));
}

std::string FieldText(double value, int length)
{
    char text[dbf::NumberTextMax];
    return std::string(text, dbf::NumberFieldText(value, length, text));
}

// Values where formatting goes wrong if anywhere: halves at every rounding position (ties to even in binary
// and their neighbours), carries into a new digit, powers of ten and their neighbours, the ends of the
// fixed notation, tiny, huge and negative values, integers past 15 digits.
std::vector<double> EdgeValues()
{
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1,
                                  -1,
                                  0.5,
                                  1.5,
                                  2.5,
                                  -2.5,
                                  0.125,
                                  0.375,
                                  1.005,
                                  2.675,
                                  1.0005,
                                  0.045,
                                  9.995,
                                  99.995,
                                  9.5,
                                  99.5,
                                  999.5,
                                  0.95,
                                  0.995,
                                  9.9999999,
                                  12.345,
                                  -12.345,
                                  1e-5,
                                  9.9e-6,
                                  1.00001e-5,
                                  0.0001234,
                                  1e-6,
                                  -1e-7,
                                  123456789,
                                  -99999999,
                                  1e15,
                                  1e15 - 1,
                                  1e16,
                                  12345678901234567.0,
                                  9007199254740993.0,
                                  1e21,
                                  1e22,
                                  1e100,
                                  -1e300,
                                  5e-324,
                                  1.7976931348623157e308,
                                  0.1,
                                  0.2,
                                  0.3,
                                  1.0 / 3,
                                  2.0 / 3,
                                  100000.5,
                                  4.35,
                                  0.015,
                                  1234.5678,
                                  65535,
                                  4294967296,
                                  1e-310,
                                  2.2250738585072014e-308,
                                  2.225073858507201e-308,
                                  123456789012345.6,
                                  0.1 + 0.2,
                                  999999999999999.4,
                                  999999999999999.5,
                                  99999.99999999999};
    for (int e = -8; e <= 20; ++e) {
        const double p = std::pow(10.0, e);
        for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300), 5 * p, 9.5 * p, 0.5 * p, 1.25 * p})
            values.insert(values.end(), {v, -v});
    }
    return values;
}

// The formatter writes the bytes printf did: every precision for the edge values and for random ones of every
// magnitude and kind (whole numbers, a few decimals, any double), and the text of a field of every width.
TEST(DBFNumberText, WritesThePrintfFormattersBytes)
{
    std::vector<double> values = EdgeValues();
    std::mt19937_64 random(29);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int i = 0; i < 25000; ++i) {
        const double magnitude = std::pow(10.0, int(random() % 30) - 10);
        const double sign = random() % 2 ? -1 : 1;
        switch (i % 5) {
        case 4: // 15 to 17 digits, the point anywhere
            values.push_back(sign * double(random() % 100'000'000'000'000'000) / std::pow(10.0, int(random() % 20)));
            break;
        case 0: values.push_back(sign * std::floor(unit(random) * magnitude)); break;
        case 1: values.push_back(sign * double(random() % 10'000'000) / std::pow(10.0, int(random() % 8))); break;
        case 2: values.push_back(sign * unit(random) * magnitude); break;
        default: {
            std::uint64_t bits = random();
            double v;
            std::memcpy(&v, &bits, sizeof v);
            if (std::isfinite(v)) values.push_back(v);
        }
        }
    }
    int failures = 0;
    for (double v : values) {
        for (int p = 0; p <= 18 && failures < 20; ++p)
            if (dbf::FormatGeneral(v, p) != PrintfGeneral(v, p)) {
                ++failures;
                ADD_FAILURE() << fmt::format("{:.17g} at {} digits: {} where printf wrote {}", v, p,
                                             dbf::FormatGeneral(v, p), PrintfGeneral(v, p));
            }
        for (int length = 0; length <= 32 && failures < 20; ++length) {
            // Whatever the width, a small value's text that fits is a number, never a cut exponent.
            double back = 0;
            if (const std::string text = FieldText(v, length);
                std::fabs(v) < 1 && int(text.size()) <= length && length > 0 && !dbf::ParseNumber(text, back)) {
                ++failures;
                ADD_FAILURE() << fmt::format("{:.17g} in {} bytes: {} is no number", v, length, FieldText(v, length));
            }
            if (FieldText(v, length) != PrintfFieldText(v, length)) {
                ++failures;
                ADD_FAILURE() << fmt::format("{:.17g} in {} bytes: {} where printf wrote {}", v, length,
                                             FieldText(v, length), PrintfFieldText(v, length));
            }
        }
    }
}

// The short road for whole numbers and short decimals writes the general road's bytes: signs and zeros,
// texts exactly at the field's width and one byte over it, ties rounded when the field is narrow, 15 and 16
// digits, values too small or too large for fixed notation, more decimals than the field's; then every edge
// value and random decimals of every width, in fields of every length and decimal count.
TEST(DBFNumberText, ShortRoadWritesTheGeneralText)
{
    const struct {
        double Value;
        int Length, Decimals;
        const char* Text;
    } cases[] = {
        {0.0, 1, 0, "0"},
        {-0.0, 5, 2, "0"},
        {7, 1, 0, "7"},
        {-7, 1, 0, "-7"}, // no text fits: the caller refuses it
        {-12345, 6, 0, "-12345"},
        {-12345, 5, 0, "-1E4"},
        {123456789012345, 15, 0, "123456789012345"},
        {999999999999999, 15, 0, "999999999999999"},
        {1e15, 16, 0, "1E15"},
        {1234567890123456, 16, 0, "1.23456789012E15"},
        {999999999999999.5, 20, 1, "1E15"},
        {0.5, 3, 1, "0.5"},
        {-0.5, 4, 1, "-0.5"},
        {-0.5, 3, 1, "0"}, // the tie to the even 0, without its sign
        {2.5, 1, 1, "2"},
        {65535.5, 7, 1, "65535.5"},
        {65535.5, 6, 1, "65536"},
        {0.125, 4, 3, "0.12"},
        {12.5, 10, 3, "12.5"},
        {12.345, 6, 3, "12.345"},
        {12.345, 5, 3, "12.35"}, // the double a little above 12.345
        {1.005, 4, 3, "1"},      // the double a little below 1.005
        {-123456.789, 11, 3, "-123456.789"},
        {-123456.789, 10, 3, "-123456.79"},
        {99.995, 5, 3, "100"}, // a carry into a new digit
        {9.96, 3, 2, "10"},
        {0.045, 5, 3, "0.045"},
        {1e-5, 7, 5, "0.00001"},
        {1e-5, 6, 5, "0"},
        {1.5e-6, 10, 7, "1.5E-6"},
        {1e-7, 10, 8, "1E-7"},
        {0.1 + 0.2, 10, 3, "0.3"},
        {2.675, 20, 10, "2.675"},
        {1e300, 20, 2, "1E300"},
        {-1e300, 6, 0, "-1E300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{:.17g} in {} bytes, {} decimals", c.Value, c.Length, c.Decimals));
        char text[dbf::NumberTextMax];
        EXPECT_EQ(std::string(text, dbf::NumberFieldText(c.Value, c.Length, c.Decimals, text)), c.Text);
        EXPECT_EQ(FieldText(c.Value, c.Length), c.Text);
    }

    std::vector<double> values = EdgeValues();
    std::mt19937_64 random(31);
    for (int i = 0; i < 3000; ++i) {
        const double sign = random() % 2 ? -1 : 1;
        values.push_back(sign * double(random() % 1'000'000'000'000'000) / std::pow(10.0, int(random() % 10)));
        values.push_back(sign * double(random() % 100'000) / std::pow(10.0, int(random() % 10)));
    }
    int failures = 0;
    for (double v : values)
        for (int length = 0; length <= 24 && failures < 20; ++length)
            for (int decimals = 0; decimals <= 9; ++decimals) {
                char text[dbf::NumberTextMax];
                const std::string fast(text, dbf::NumberFieldText(v, length, decimals, text));
                if (fast != FieldText(v, length)) {
                    ++failures;
                    ADD_FAILURE() << fmt::format("{:.17g} in {} bytes, {} decimals: {} where the general road wrote {}",
                                                 v, length, decimals, fast, FieldText(v, length));
                }
            }
}

// The reader the engine had: every text to from_chars.
bool FromCharsNumber(std::string_view s, double& result)
{
    if (s.empty()) return false;
    if (s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E')) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), result);
    return ec == std::errc() && end == s.data() + s.size() && std::isfinite(result);
}

// A field's text reads as the same double (sign of zero included) as through from_chars, and is refused
// where it was: short decimals of every shape, longer ones, signs, points at either end, exponents and
// stray characters, hand-picked and random.
TEST(DBFNumberText, ReadsTheNumbersFromCharsReads)
{
    std::vector<std::string> texts = {"0",
                                      "-0",
                                      "+0",
                                      "0.0",
                                      "-0.0",
                                      "12",
                                      "-12",
                                      "+12",
                                      "12.5",
                                      "12,5",
                                      "12.",
                                      ".5",
                                      "-.5",
                                      "-",
                                      "+",
                                      "",
                                      ".",
                                      "+-1",
                                      "-+1",
                                      "--1",
                                      "1-2",
                                      "1.2.3",
                                      "1e5",
                                      "1E-5",
                                      "1e",
                                      "999999999999999",
                                      "9999999999999999",
                                      "0.1",
                                      "0.3",
                                      "123456789012345.6",
                                      "1234567890.12345",
                                      "000000000000001",
                                      "1e400",
                                      "-1e400",
                                      "4.9e-324",
                                      "OUT",
                                      " 1",
                                      "1 ",
                                      "0x10",
                                      "inf",
                                      "nan",
                                      "9007199254740993",
                                      "0.000000000000001"};
    std::mt19937_64 random(31);
    const char alphabet[] = "0123456789012345678901234567890123456789.-+eE ";
    for (int i = 0; i < 200000; ++i) {
        std::string text;
        const int size = int(random() % 19);
        if (i % 2) { // digits with a sign and a point somewhere
            if (random() % 3 == 0) text += random() % 2 ? '-' : '+';
            for (int k = 0; k < size; ++k) text += char('0' + random() % 10);
            if (random() % 4) text.insert(random() % (text.size() + 1), 1, '.');
        } else
            for (int k = 0; k < size; ++k) text += alphabet[random() % (sizeof alphabet - 1)];
        texts.push_back(text);
    }
    int failures = 0;
    for (const std::string& text : texts) {
        double ours = 7, theirs = 7;
        const bool read = dbf::ParseNumber(text, ours), expected = FromCharsNumber(text, theirs);
        if ((read != expected || (read && std::memcmp(&ours, &theirs, sizeof ours) != 0)) && ++failures <= 20)
            ADD_FAILURE() << fmt::format("\"{}\": {} {:.17g} where from_chars gave {} {:.17g}", text, read, ours,
                                         expected, theirs);
    }
}

// The bytes N and F fields hold, written through a table of each dialect family: right-aligned in blanks,
// the decimals of the definition never padded, fewer digits where the field is narrow, a mantissa and
// exponent where fixed notation cannot say the number, fewer digits rounded where the field is narrow, a
// value too small for one digit and its exponent rounded to the decimals that fit, and a
// value whose whole part does not fit refused.
TEST(DBFNumberText, FieldsHoldTheGeneralFormat)
{
    const struct {
        const char* Type;
        int Length, Scale;
        double Value;
        const char* Bytes;
    } cases[] = {
        {"NUMERIC", 9, 0, 12345, "    12345"},
        {"NUMERIC", 9, 0, -12345, "   -12345"},
        {"NUMERIC", 10, 3, 12.345, "    12.345"},
        {"NUMERIC", 10, 3, 12.3, "      12.3"},
        {"NUMERIC", 10, 3, 1.0 / 3, "0.33333333"},
        {"NUMERIC", 6, 2, -2.5, "  -2.5"},
        {"NUMERIC", 5, 0, 0.125, "0.125"},
        {"NUMERIC", 4, 0, 0.125, "0.12"}, // two digits, the tie to the even one
        {"NUMERIC", 4, 0, 0.375, "0.38"}, // rounded, not cut: "0.375" at 3 digits, "0.38" at 2
        {"NUMERIC", 4, 0, 2.375, "2.38"},
        {"NUMERIC", 3, 0, 2.5, "2.5"},
        {"NUMERIC", 1, 0, 2.5, "2"}, // the tie to the even digit
        {"NUMERIC", 1, 0, 3.5, "4"},
        {"NUMERIC", 3, 0, 9.96, " 10"},
        {"NUMERIC", 5, 0, -0.0, "    0"},
        {"NUMERIC", 6, 0, 1e-7, "  1E-7"},
        {"NUMERIC", 6, 0, 1.5e-7, "1.5E-7"},
        // Too small for one digit and its exponent: rounded to the decimals that fit, never a cut exponent.
        {"NUMERIC", 5, 0, 2.5e-7, " 2E-7"}, // one digit, not "2.5E-" cut
        {"NUMERIC", 4, 0, 1.6e-7, "2E-7"},
        {"NUMERIC", 3, 0, 2.5e-7, "  0"},
        {"NUMERIC", 4, 0, -2.5e-7, "   0"},
        {"NUMERIC", 3, 0, 0.0625, "0.1"},
        {"NUMERIC", 20, 0, 12345678901234567.0, " 1.23456789012346E16"},
        {"NUMERIC", 12, 2, 9.995, "       9.995"},
        {"FLOAT", 20, 10, 2.675, "               2.675"},
        {"FLOAT", 8, 2, -1234.5678, "-1234.57"},
    };
    for (TDBFFormat format : {dfdBaseIII, dfdBaseIV, dfFoxPro2, dfVisualFoxPro}) {
        TempDir dir;
        int row = 0;
        for (const auto& c : cases) {
            if (std::string(c.Type) == "FLOAT" && format != dfdBaseIV) continue;
            SCOPED_TRACE(fmt::format("format {} {}({},{}) {:.17g}", int(format), c.Type, c.Length, c.Scale, c.Value));
            const std::string name = fmt::format("n{}", row++);
            auto t = NewTable(format, dir.Path(), name);
            t->CreateTable(dir.Path(), name, Members({{"N", c.Type, c.Length, c.Scale}}));
            TVirtualValues values{Real(c.Value)};
            t->AppendRecord(values);
            t.reset();
            std::string file;
            for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
                if (entry.path().stem() == name &&
                    (entry.path().extension() == ".dbf" || entry.path().extension() == ".DBF"))
                    file = ReadFile(entry.path());
            ASSERT_GT(file.size(), 32u);
            const std::size_t header = std::uint8_t(file[8]) | std::size_t(std::uint8_t(file[9])) << 8;
            ASSERT_GE(file.size(), header + 1 + std::size_t(c.Length));
            EXPECT_EQ(file.substr(header + 1, std::size_t(c.Length)), c.Bytes);
        }
        // Refused: a whole part wider than the field, and a negative that rounds to -1 in one byte.
        for (const auto& [length, value] : {std::pair{4, -1234.0}, std::pair{1, -0.95}}) {
            const std::string name = fmt::format("wide{}", length);
            auto t = NewTable(format, dir.Path(), name);
            t->CreateTable(dir.Path(), name, Members({{"N", "NUMERIC", length, 0}}));
            TVirtualValues tooWide{Real(value)};
            EXPECT_THROW(t->AppendRecord(tooWide), Exception) << value;
        }
    }
}

} // namespace

namespace {

// A numeric field's bytes are read alike whichever road reads them: the scan's (TryGetFieldNumber, which reads
// a whole number itself) and the general one (GetFieldFloat), bit for bit, the sign of zero included.
TEST(DBFNumberText, FieldsReadTheSameOnEveryRoad)
{
    TempDir dir;
    auto t = NewTable(dfdBaseIV, dir.Path(), "n");
    t->CreateTable(dir.Path(), "n", Members({{"N", "NUMERIC", 18, 0}}));
    TVirtualValues values{Real(1)};
    t->AppendRecord(values);
    for (const char* text : {"0",
                             "-0",
                             "7",
                             "-7",
                             "007",
                             "-007",
                             "123456789012345",
                             "-123456789012345",
                             "1234567890123456",
                             "-1234567890123456",
                             "999999999999999",
                             "12.5",
                             "-12.5",
                             "1e5",
                             "+5",
                             "1-2",
                             "--1",
                             "-",
                             "1 2",
                             "12,5",
                             "9007199254740993"}) {
        SCOPED_TRACE(text);
        std::vector<unsigned char> record(19, ' ');
        const std::size_t size = std::strlen(text);
        std::memcpy(record.data() + 19 - size, text, size);
        t->SetCurrentRecord(0, record);
        double general = 7, scan = 7;
        bool read = false;
        try {
            general = t->GetFieldFloat(0, false);
            read = true;
        } catch (const Exception&) {
        }
        if (!read) {
            EXPECT_THROW(t->TryGetFieldNumber(0, scan), Exception);
            continue;
        }
        ASSERT_TRUE(t->TryGetFieldNumber(0, scan));
        EXPECT_EQ(std::memcmp(&general, &scan, sizeof general), 0) << general << " " << scan;
    }
}

} // namespace
