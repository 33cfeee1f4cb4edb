/*
 * Tests the string, number-format and path helpers of funcoes.comum by feeding each one a table of
 * inputs and checking the exact text it returns or the exact message it raises. CRC-32 is checked
 * against fixed values and against the trailer that the gzip command writes. The framed-text cases
 * build their frames with that same CRC-32. Number formatting runs under scoped format settings,
 * so each case sees a known thousands separator. The file tests work inside a TempFolder, which
 * makes a fresh folder per test and restores any permissions a test removed before deleting it.
 */
#include "import/funcoes/funcoes.comum.h"

#include "platform/rtl/Exception.h"
#include "platform/rtl/FormatSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A fresh folder under the system temp folder, removed with its contents afterwards.
class TempFolder {
public:
    // The name joins the process id and a per-process counter, so two folders in one run, or
    // folders of parallel runs, never share a path. remove_all first clears anything left under
    // that name by an earlier process with the same id.
    TempFolder()
    {
        FPath = fs::temp_directory_path() /
                ("funcoes_comum_" + std::to_string(::getpid()) + "_" + std::to_string(++FCount));
        fs::remove_all(FPath);
        fs::create_directories(FPath);
    }
    // A test may leave a subfolder without write permission, so owner rights are added back to the
    // folder and every subfolder before removal. All errors go to ec, so the destructor never
    // throws.
    ~TempFolder()
    {
        std::error_code ec;
        fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto& e : fs::recursive_directory_iterator(FPath, ec))
            if (e.is_directory(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(FPath, ec);
    }
    std::string Path() const { return FPath.string(); }
    // Binary mode writes CR LF and high bytes exactly as given. The returned full path is what the
    // tests hand to the helpers.
    std::string Write(const std::string& name, const std::string& content) const
    {
        std::ofstream(FPath / name, std::ios::binary) << content;
        return (FPath / name).string();
    }

private:
    fs::path FPath;
    // Shared by every TempFolder in the process, and bumped before use, so the first folder gets
    // 1.
    static inline int FCount = 0;
};

// Eight uppercase hex digits, zero-padded, as the frame's check field carries them. For example,
// 0xB18E5D89 gives "B18E5D89". The ninth byte holds snprintf's terminator.
std::string Hex8(std::uint32_t v)
{
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

} // namespace

TEST(TStrTest, RemoveEspacosDuplosTrimsAndCollapsesSpaces)
{
    // Spaces, tabs and CR LF at either end are trimmed. Inside the text only runs of spaces shrink
    // to one, and tabs stay as they are.
    const std::pair<const char*, const char*> cases[] = {
        {"  AZUL   CEU   CLARO  ", "AZUL CEU CLARO"},
        {"     ", ""},
        {"", ""},
        {"A", "A"},
        {"\tA  B\r\n", "A B"},
        {"A\t\tB", "A\t\tB"}, // only spaces collapse inside
        {"A \t B", "A \t B"},
        {"VERDE  LIMÃO", "VERDE LIMÃO"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(TStr::RemoveEspacosDuplos(in), out) << "[" << in << "]";
}

TEST(TStrTest, SubstituiReplacesEveryOccurrenceCaseSensitively)
{
    struct Case {
        const char *text, *from, *to, *expected;
    };
    // "aaaa" with "aa" replaced by "a" gives "aa", so each match is replaced once and the output
    // is not rescanned. An empty search text leaves the text unchanged.
    const Case cases[] = {
        {"Erro|linha 2|linha 3", "|", "\r\n", "Erro\r\nlinha 2\r\nlinha 3"},
        {"aAaA", "a", "x", "xAxA"},
        {"aaaa", "aa", "a", "aa"},
        {"abc", "", "x", "abc"},
        {"", "a", "b", ""},
        {"O'Brien", "'", "''", "O''Brien"},
    };
    for (const auto& c : cases) EXPECT_EQ(TStr::Substitui(c.text, c.from, c.to), c.expected) << c.text;
}

TEST(TStrTest, CRC32IsZlibsStandardChecksum)
{
    EXPECT_EQ(TStr::CRC32(""), 0u);
    // 0xCBF43926 for "123456789" is the well-known check value of the standard CRC-32.
    EXPECT_EQ(TStr::CRC32("123456789"), 0xCBF43926u);
    EXPECT_EQ(TStr::CRC32("a"), 0xE8B7BE43u);
    EXPECT_EQ(TStr::CRC32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    EXPECT_EQ(TStr::CRC32(std::string("\0\0\0\0", 4)), 0x2144DF1Cu);
}

// gzip stores the CRC-32 of the uncompressed data, little-endian, in the first four of its last eight bytes.
TEST(TStrTest, CRC32MatchesGzipTrailer)
{
    // A missing gzip fails the test instead of skipping it, so the comparison is never silently
    // lost.
    if (std::system("gzip --version >/dev/null 2>&1") != 0) FAIL() << "gzip is not installed";
    TempFolder tmp;
    const std::string samples[] = {"123456789", "ABCDEFGHSYSDBA|masterkey12345678", "Fórmula\r\nç\x01\xff",
                                   std::string(100000, 'x') + "fim"};
    for (const auto& text : samples) {
        const std::string in = tmp.Write("data.bin", text);
        const std::string out = tmp.Path() + "/data.gz";
        ASSERT_EQ(std::system(("gzip -c '" + in + "' > '" + out + "'").c_str()), 0);
        std::ifstream gz(out, std::ios::binary);
        std::stringstream all;
        all << gz.rdbuf();
        const std::string bytes = all.str();
        ASSERT_GE(bytes.size(), 8u);
        std::uint32_t crc = 0;
        // The trailer's CRC starts eight bytes from the end. Reading from the highest byte down
        // and shifting left rebuilds the little-endian value.
        for (int i = 3; i >= 0; --i)
            crc = crc << 8 | static_cast<unsigned char>(bytes[bytes.size() - 8 + static_cast<size_t>(i)]);
        EXPECT_EQ(TStr::CRC32(text), crc) << text.substr(0, 40);
    }
}

// A frame of size n is n head characters, eight hex digits of the CRC-32 of head + payload + tail,
// the payload, then n tail characters. Its total length is 2n + 8 + the payload length.
TEST(TStrTest, DesempacotaTextoChecksAndStripsTheFrame)
{
    const std::string head = "ABCDEFGH", tail = "12345678";
    auto wrap = [&](const std::string& payload) {
        return head + Hex8(TStr::CRC32(head + payload + tail)) + payload + tail;
    };
    const std::string good = wrap("SYSDBA|masterkey");
    // Pins one frame to a literal: the 8-character head, check field B18E5D89, the payload, then
    // the tail.
    ASSERT_EQ(good, "ABCDEFGHB18E5D89SYSDBA|masterkey12345678");
    std::string lower = good;
    // Characters 8 to 15 are the check field. Lowercase digits must fail, so the comparison is
    // against uppercase hex only.
    for (size_t i = 8; i < 16; ++i) lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
    std::string flipped = good;
    // Index 20 lies inside the payload, which starts at 16, so one flipped bit must break the
    // check.
    flipped[20] ^= 1;
    std::string badHead = good;
    badHead[0] = 'Z'; // the head is covered by the check field

    struct Case {
        std::string text;
        int frame;
        bool testCRC;
        bool ok;
        std::string payload;
    };
    // With the check, a frame must be longer than 2n + 8, so an empty payload fails. Without the
    // check, no check field is removed: "ABCDEFGHpayload12345678" gives "payload", and 2n
    // characters give an empty payload. With n = 0 and the check, the text is just the check field
    // followed by the payload.
    const Case cases[] = {
        {good, 8, true, true, "SYSDBA|masterkey"},
        {wrap("x"), 8, true, true, "x"},
        {wrap("Usuário|sênha"), 8, true, true, "Usuário|sênha"},
        {head + Hex8(TStr::CRC32(head + tail)) + tail, 8, true, false, ""}, // exactly 2n + 8: no payload
        {lower, 8, true, false, ""},
        {flipped, 8, true, false, ""},
        {badHead, 8, true, false, ""},
        {good.substr(0, 20), 8, true, false, ""},
        {"", 8, true, false, ""},
        {"", 0, true, false, ""},
        {Hex8(TStr::CRC32("abc")) + "abc", 0, true, true, "abc"},
        {"ABCDEFGH12345678", 8, false, true, ""}, // 2n without the test: empty payload
        {"ABCDEFGH1234567", 8, false, false, ""}, // 2n - 1
        {"ABCDEFGHpayload12345678", 8, false, true, "payload"},
        {"", 0, false, true, ""},
        {"abc", 0, false, true, "abc"},
        {"[x]", 1, false, true, "x"},
    };
    for (const auto& c : cases) {
        // Starting from "previous" shows that a failed unwrap also empties the payload.
        std::string payload = "previous";
        EXPECT_EQ(TStr::DesempacotaTexto(c.text, payload, static_cast<std::uint8_t>(c.frame), c.testCRC), c.ok)
            << c.text << " n=" << c.frame << " crc=" << c.testCRC;
        EXPECT_EQ(payload, c.payload) << c.text;
    }
}

TEST(TStrTest, CodigoAleatorioDrawsLettersAndDigits)
{
    // Length 0 must give an empty code, and 64 shows longer codes keep the same alphabet.
    for (int length : {0, 1, 4, 64}) {
        const std::string code = TStr::CodigoAleatorio(static_cast<std::uint8_t>(length));
        ASSERT_EQ(code.size(), static_cast<size_t>(length));
        for (char c : code) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << code;
    }
    // 200 codes of 4 characters: more than one distinct code, and both letters and digits appear.
    std::set<std::string> codes;
    bool digit = false, letter = false;
    for (int i = 0; i < 200; ++i) {
        const std::string code = TStr::CodigoAleatorio(4);
        codes.insert(code);
        // In ASCII the digits sort below the letters, so c <= '9' separates them within the
        // allowed alphabet.
        for (char c : code) (c <= '9' ? digit : letter) = true;
    }
    // 200 draws from 36^4 possible codes should almost never repeat, so fewer than 151 distinct
    // codes points to a weak or fixed generator.
    EXPECT_GT(codes.size(), 150u);
    EXPECT_TRUE(digit && letter);
}

TEST(TStrTest, DivideNaOcorrenciaSplitsAtTheNthSeparator)
{
    struct Case {
        const char* text;
        char sep;
        int n;
        const char *before, *after;
    };
    // The separator at position n is dropped. If n exceeds the separator count, or n is zero or
    // negative, the whole text goes before and nothing after. In "BASE  X" the second space is the
    // sixth character, so before keeps "BASE " with its first space.
    const Case cases[] = {
        {"BASE A PVA FOSCO", ' ', 2, "BASE A", "PVA FOSCO"},
        {"BASE A PVA FOSCO", ' ', 1, "BASE", "A PVA FOSCO"},
        {"BASE A PVA FOSCO", ' ', 3, "BASE A PVA", "FOSCO"},
        {"BASE A PVA FOSCO", ' ', 4, "BASE A PVA FOSCO", ""},
        {"palavra", ' ', 1, "palavra", ""},
        {"BASE  X", ' ', 2, "BASE ", "X"},
        {"BASE A ", ' ', 2, "BASE A", ""},
        {" A", ' ', 1, "", "A"},
        {"", ' ', 1, "", ""},
        {"a;b;c", ';', 2, "a;b", "c"},
        {"a b", ' ', 0, "a b", ""},
        {"a b", ' ', -1, "a b", ""},
    };
    for (const auto& c : cases) {
        std::string before = "x", after = "y";
        TStr::DivideNaOcorrencia(c.text, c.sep, c.n, before, after);
        EXPECT_EQ(before, c.before) << c.text << " n=" << c.n;
        EXPECT_EQ(after, c.after) << c.text << " n=" << c.n;
    }
}

TEST(TFmtTest, InteiroGroupsThousandsWithTheSettingsSeparator)
{
    {
        // The pt-BR settings hold only inside this block, so the invariant settings below give
        // comma grouping.
        rtl::ScopedFormatSettings br(rtl::PtBrFormatSettings());
        const std::pair<std::int32_t, const char*> cases[] = {
            {0, "0"},
            {999, "999"},
            {1000, "1.000"},
            {1234567, "1.234.567"},
            {-1234567, "-1.234.567"},
            {2147483647, "2.147.483.647"},
            {-2147483647 - 1, "-2.147.483.648"},
        };
        for (const auto& [v, text] : cases) EXPECT_EQ(TFmt::Inteiro(v), text);
    }
    rtl::ScopedFormatSettings invariant(rtl::InvariantFormatSettings());
    EXPECT_EQ(TFmt::Inteiro(1234567), "1,234,567");
}

TEST(TFmtTest, FloatSQLAlwaysWritesAPoint)
{
    rtl::ScopedFormatSettings br(rtl::PtBrFormatSettings());
    // The decimal mark is always a point, even under pt-BR settings. Trailing zeros are dropped,
    // and very small or large values use an uppercase E with no plus sign. At most 15 significant
    // digits are kept: 12.345678901234567 becomes 12.3456789012346.
    const std::pair<double, const char*> cases[] = {
        {1234.5, "1234.5"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {-2.25, "-2.25"},
        {100, "100"},
        {1e-6, "1E-6"},
        {0.00001, "0.00001"},
        {12.345678901234567, "12.3456789012346"},
        {0, "0"},
        {1e20, "1E20"},
        {1234567.125, "1234567.125"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(TFmt::FloatSQL(v), text) << v;
    // Infinity and NaN have no SQL literal, so each must raise EConvertError with that exact
    // message.
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        try {
            TFmt::FloatSQL(bad);
            ADD_FAILURE() << "no exception for " << bad;
        } catch (const EConvertError& e) {
            EXPECT_STREQ(e.what(), "Valor numérico inválido para SQL");
        }
    }
}

TEST(TPathTest, TextOperationsNeverDoubleOrDropSeparators)
{
    struct Case {
        char sep;
        const char *a, *b, *combined;
    };
    // Exactly one separator ends up at the joint, but doubled separators elsewhere in either part
    // stay. An empty part yields the other part unchanged.
    const Case combina[] = {
        {'/', "/dados/", "/latex.dbf", "/dados/latex.dbf"},
        {'/', "/dados", "latex.dbf", "/dados/latex.dbf"},
        {'/', "/dados//", "//latex.dbf", "/dados//latex.dbf"},
        {'/', "", "/latex.dbf", "/latex.dbf"},
        {'/', "/dados/", "", "/dados/"},
        {'/', "", "", ""},
        {'/', "/", "Logs", "/Logs"},
        {'\\', "C:\\Dados\\", "\\latex.dbf", "C:\\Dados\\latex.dbf"},
        {'\\', "C:\\Program Files (x86)", "Dravona\\Default\\Data", "C:\\Program Files (x86)\\Dravona\\Default\\Data"},
        {'\\', "", "\\x", "\\x"},
    };
    for (const auto& c : combina) EXPECT_EQ(TPath::Combina(c.a, c.b, c.sep), c.combined) << c.a << " + " << c.b;

    struct Strip {
        char sep;
        const char *in, *incluiFinal, *removeInicial, *removeFinal;
    };
    // IncluiBarraFinal adds a separator only when one is missing, and leaves an empty path empty.
    // RemoveBarraInicial strips every leading separator. RemoveBarraFinal strips every trailing
    // one, except that "/" and "///" reduce to "/", while "C:\\" becomes "C:".
    const Strip strips[] = {
        {'\\', "C:\\", "C:\\", "C:\\", "C:"},
        {'\\', "C:\\Dados\\\\", "C:\\Dados\\\\", "C:\\Dados\\\\", "C:\\Dados"},
        {'\\', "\\\\srv\\x", "\\\\srv\\x\\", "srv\\x", "\\\\srv\\x"},
        {'\\', "\\\\", "\\\\", "", ""},
        {'\\', "", "", "", ""},
        {'/', "/", "/", "", "/"}, // the root stays the root
        {'/', "///", "///", "", "/"},
        {'/', "/home/dados//", "/home/dados//", "home/dados//", "/home/dados"},
        {'/', "dados", "dados/", "dados", "dados"},
        {'/', "", "", "", ""},
    };
    for (const auto& s : strips) {
        EXPECT_EQ(TPath::IncluiBarraFinal(s.in, s.sep), s.incluiFinal) << s.in;
        EXPECT_EQ(TPath::RemoveBarraInicial(s.in, s.sep), s.removeInicial) << s.in;
        EXPECT_EQ(TPath::RemoveBarraFinal(s.in, s.sep), s.removeFinal) << s.in;
    }
    // Without a separator argument, Combina uses rtl::PathDelim.
    EXPECT_EQ(TPath::Combina("a", "b"), std::string("a") + rtl::PathDelim + "b");
}

TEST(TPathTest, ChecksNamesAndFilesWithTheProductsMessages)
{
    TempFolder tmp;
    const std::string file = tmp.Write("latex.dbf", "x");
    // Starting from "previous" shows a successful check clears the message.
    std::string message = "previous";
    EXPECT_TRUE(TPath::ArquivoExiste(file, message));
    EXPECT_EQ(message, "");
    EXPECT_NO_THROW(TPath::VerificaArquivoExiste(file));

    EXPECT_FALSE(TPath::ArquivoExiste("", message));
    EXPECT_EQ(message, "Necessário informar o arquivo!");
    try {
        TPath::VerificaNomeInformado("");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Necessário informar o arquivo!");
    }
    EXPECT_NO_THROW(TPath::VerificaNomeInformado("x"));

    const std::string missing = TPath::Combina(tmp.Path() + "/", "precos.dbf");
    // The message gives the file name and its folder, split by CR LF, each in double quotes.
    const std::string expected = "Não foi possível localizar o arquivo: \"precos.dbf\" em\r\n\"" + tmp.Path() + "\"";
    EXPECT_FALSE(TPath::ArquivoExiste(missing, message));
    EXPECT_EQ(message, expected);
    try {
        TPath::VerificaArquivoExiste(missing);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    // A folder is not a file.
    EXPECT_FALSE(TPath::ArquivoExiste(tmp.Path(), message));
    // A file at the root: the folder shown is the root itself.
    EXPECT_FALSE(TPath::ArquivoExiste("/nao-existe-xyz.dbf", message));
    EXPECT_EQ(message, "Não foi possível localizar o arquivo: \"nao-existe-xyz.dbf\" em\r\n\"/\"");
}

TEST(TPathTest, ExcluiArquivoDeletesAndIgnoresMissingFiles)
{
    TempFolder tmp;
    const std::string file = tmp.Write("a.log", "x");
    EXPECT_NO_THROW(TPath::ExcluiArquivo(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_NO_THROW(TPath::ExcluiArquivo(file)); // missing: no error
    EXPECT_THROW(TPath::ExcluiArquivo(""), Exception);
}

TEST(TPathTest, ExcluiArquivoRaisesWhenTheFileCannotBeDeleted)
{
    TempFolder tmp;
    // Root can delete inside a folder without write permission, so the failure cannot be produced
    // there.
    if (::geteuid() == 0) GTEST_SKIP() << "running as root: a read-only folder does not stop a deletion";
    fs::create_directories(tmp.Path() + "/ro");
    const std::string locked = tmp.Write("ro/b.log", "x");
    // Removing write permission from the folder stops deletion of the file inside it. TempFolder's
    // destructor restores that permission before cleanup.
    fs::permissions(tmp.Path() + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
    try {
        TPath::ExcluiArquivo(locked);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Não foi possível excluir o arquivo:\r\n" + locked);
    }
}

TEST(TPathTest, CriaPastaCreatesParentsOrRaises)
{
    TempFolder tmp;
    const std::string deep = tmp.Path() + "/Logs/a/b";
    EXPECT_NO_THROW(TPath::CriaPasta(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_NO_THROW(TPath::CriaPasta(deep)); // already there

    const std::string file = tmp.Write("arquivo", "x");
    try {
        TPath::CriaPasta(file + "/sub");
        FAIL();
    } catch (const Exception& e) {
        // Unlike the other messages, this one separates its text from the path with '|' rather
        // than CR LF.
        EXPECT_EQ(std::string(e.what()), "Não foi possível criar a pasta:|" + file + "/sub");
    }
    EXPECT_THROW(TPath::CriaPasta(""), Exception);
}
