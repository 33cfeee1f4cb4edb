/*
 * Tests TIniFile against INI files written to the temp folder. Section and key names ignore case,
 * values are trimmed and lose surrounding double quotes, ';' and '#' lines are comments, and CRLF
 * and LF line ends both work. ReadInteger and ReadString return the caller's default for an absent
 * or unusable key. A path that is not a regular file, or a file over TIniFile::MaxFileSize, makes
 * the constructor fail with the path in the message. Those cases run bounded, so a blocking read
 * fails instead of stalling.
 */
#include "platform/rtl/IniFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "BoundedRun.h"

namespace {

// Each call builds a new name from the process id and a static counter. The caller removes the
// file.
std::string WriteIni(const std::string& text)
{
    static int n = 0;
    auto path = std::filesystem::temp_directory_path() /
                ("ini-test-" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".ini");
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

} // namespace

TEST(IniFile, ReadsSectionsAndKeysIgnoringCaseWithTrimmedValues)
{
    const auto path = WriteIni("\xEF\xBB\xBF; comment\r\n[FDB]\r\n Protocolo = 1 \r\nServidor=  srv  \r\n"
                               "Arquivo=\"/dados/banco ção.fdb\"\r\n# other\r\n[fdb]\r\nServidor=ignored\r\n"
                               "[Outra]\nProtocolo=9\n");
    TIniFile ini(path);
    EXPECT_TRUE(ini.SectionExists("fdb"));
    EXPECT_EQ(ini.ReadInteger("fdb", "PROTOCOLO", 0), 1);
    EXPECT_EQ(ini.ReadString("FDB", "servidor", ""), "srv");
    EXPECT_EQ(ini.ReadString("FDB", "Arquivo", ""), "/dados/banco ção.fdb");
    EXPECT_EQ(ini.ReadString("FDB", "FBClient", "def"), "def");
    EXPECT_EQ(ini.ReadInteger("Outra", "Protocolo", 0), 9);
    EXPECT_FALSE(ini.ValueExists("FDB", "Credenciais"));
    std::filesystem::remove(path);
}

TEST(IniFile, IntegersFallBackToTheDefaultOnAnythingElse)
{
    // ReadInteger accepts a minus sign and reads $10 as hexadecimal 16. Letters, trailing text, an
    // empty value and a number past the int range all fall back to 5.
    const auto path = WriteIni("[S]\na=-1\nb=abc\nc=2x\nd=\ne=$10\nf=99999999999\ng= 7\n");
    TIniFile ini(path);
    struct Case {
        const char* key;
        int expected;
    } cases[] = {{"a", -1}, {"b", 5}, {"c", 5}, {"d", 5}, {"e", 16}, {"f", 5}, {"g", 7}, {"missing", 5}};
    for (const auto& c : cases) EXPECT_EQ(ini.ReadInteger("S", c.key, 5), c.expected) << c.key;
    std::filesystem::remove(path);
}

TEST(IniFile, MissingFileReadsAsEmpty)
{
    // A missing file raises nothing and reads as empty, so every read returns its default.
    TIniFile ini("/nonexistent/x.ini");
    EXPECT_FALSE(ini.SectionExists("FDB"));
    EXPECT_EQ(ini.ReadInteger("FDB", "Protocolo", 0), 0);
}

// A FIFO named like the configuration once hung the wizard; what is not a file is refused by name.
TEST(IniFile, WhatIsNotARegularFileIsRefusedNamingIt)
{
    const auto folder = std::filesystem::temp_directory_path() / ("ini-kinds-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder / "pasta.ini");
    ASSERT_EQ(::mkfifo((folder / "fila.ini").c_str(), 0600), 0);
    struct Case {
        std::string Path;
        std::string Reason;
    } cases[] = {
        {(folder / "fila.ini").string(), "Not a regular file (a FIFO)"},
        {"/dev/null", "Not a regular file (a device)"},
        {(folder / "pasta.ini").string(), "Not a regular file (a folder)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        // The lambda returns "read" only if the constructor succeeds. A thrown error appears in
        // run.Text with the "error: " prefix.
        const auto run = testsupport::RunBounded([&] {
            TIniFile ini(c.Path);
            return std::string("read");
        });
        ASSERT_TRUE(run.Finished) << "reading the file did not return";
        EXPECT_EQ(run.Text, "error: Cannot read file \"" + c.Path + "\". " + c.Reason);
    }
    std::filesystem::remove_all(folder);
}

// Keys and sections compare without regard to case; the first value of a key stays, and a section named
// again goes on adding to the first one.
TEST(IniFile, TheFirstOfDuplicateKeysStaysAndARepeatedSectionAddsToTheFirst)
{
    // In [S], a=1 stays and A=2 is ignored, and b is empty. The second [s] adds c=4, but its b=3
    // and a=5 lose to the earlier keys, so s.B reads "" and S.c reads "4".
    const auto path = WriteIni("[S]\na=1\nA=2\nb=\n[T]\na=9\n[s]\nb=3\nc=4\na=5\n");
    TIniFile ini(path);
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {{"S", "a", "1"}, {"s", "B", ""},     {"S", "c", "4"},
                 {"T", "A", "9"}, {"T", "c", "none"}, {"U", "a", "none"}};
    for (const auto& c : cases)
        EXPECT_EQ(ini.ReadString(c.section, c.key, "none"), c.expected) << c.section << "." << c.key;
    std::filesystem::remove(path);
}

// An 80,000-key file once kept the wizard busy for most of a minute without a word: a file up to the cap
// reads whole (its last key included); one byte more, or a huge sparse file, is refused by name without
// being read to its end.
TEST(IniFile, AFileLargerThanTheCapIsRefusedNamingIt)
{
    // Builds a file of exactly MaxFileSize bytes: keys until 64 bytes remain, then Ultima=sim,
    // then newlines as padding. The last key is near the end and must still be read.
    std::string text = "[FDB]\n";
    for (int i = 0; text.size() < TIniFile::MaxFileSize - 64; ++i) text += fmt::format("chave{:07}=valor {}\n", i, i);
    text += "Ultima=sim\n";
    text.append(TIniFile::MaxFileSize - text.size(), '\n');
    const auto full = WriteIni(text);
    ASSERT_EQ(std::filesystem::file_size(full), TIniFile::MaxFileSize);
    TIniFile ini(full);
    EXPECT_EQ(ini.ReadString("fdb", "ULTIMA", ""), "sim");
    EXPECT_EQ(ini.ReadString("FDB", "chave0000000", ""), "valor 0");

    // One byte over the cap must be refused, and so must a 1 TiB sparse file. The 60-second bound
    // holds only if the refusal does not read the file to its end.
    const auto over = WriteIni(text + "\n");
    const auto sparse = WriteIni("");
    std::filesystem::resize_file(sparse, std::uintmax_t(1) << 40);
    for (const auto& path : {over, sparse}) {
        const auto run = testsupport::RunBounded(
            [&] {
                TIniFile ini(path);
                return std::string("read");
            },
            60);
        ASSERT_TRUE(run.Finished) << "reading the file did not return";
        EXPECT_EQ(run.Text, "error: Cannot read file \"" + path + "\". It is larger than 4 MiB");
    }
    // The refusal has its own type, EIniFileTooLarge, so callers can catch it separately.
    EXPECT_THROW(TIniFile{over}, EIniFileTooLarge) << "a caller words this refusal by its type";
    for (const auto& path : {full, over, sparse}) std::filesystem::remove(path);
}
