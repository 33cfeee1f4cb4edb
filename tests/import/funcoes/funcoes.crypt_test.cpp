/*
 * Tests the decipher routine, the reading of the installation's key file and the SHA-256 Base64
 * hash. Open and Key come from the shared test support: Open deciphers a stored value and then
 * unwraps its frame, and Key supplies a fixed key text. A KeyFileSetting declared in a block makes
 * ChavePadrao read the given path for that block. Deciphering fails in one of two ways: a false
 * return with the output cleared, or an EConvertError for text that is not Base64. Key-file
 * problems raise an Exception that names the file and the variable but never shows the key.
 */
#include "import/funcoes/funcoes.crypt.h"

#include "import/funcoes/funcoes.comum.h"
#include "platform/rtl/Exception.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "BoundedRun.h"
#include "import/funcoes/CryptTestSupport.h"

namespace fs = std::filesystem;

using funcoestest::Key;
using funcoestest::KeyFileSetting;
using funcoestest::Open;
using funcoestest::WriteAll;

// A value produced once with the openssl command line (key text "chave-teste").
TEST(TCryptLibTest, OpensAFixedStoredValue)
{
    std::string payload;
    // ASSERT_TRUE stops the test here if the value does not open, so the payload comparison never
    // runs on an empty string.
    ASSERT_TRUE(Open("KruHhCEHWIjqqzk6ZU8pFvCEU/Tvc0DsWeFOlrKjhjtJnLgRAoiEDA==", payload, Key("chave-teste")));
    EXPECT_EQ(payload, "SYSDBA|masterkey");
}

TEST(TCryptLibTest, RefusesEmptyAndMalformedStoredValues)
{
    // plain starts out non-empty so that the next check proves a refusal clears the output rather
    // than leaving it untouched.
    std::string plain = "previous";
    int calls = 0;
    // counting records whether Decifra asks for the key; an empty value must be refused before the
    // provider is called, so calls stays 0.
    const TChaveProvider counting = [&calls] {
        ++calls;
        return std::string("chave-teste");
    };
    EXPECT_FALSE(TCryptLib::Decifra("", plain, counting));
    EXPECT_EQ(plain, "");
    EXPECT_EQ(calls, 0);
    {
        // Without a provider an empty value is refused before the key setting is read.
        KeyFileSetting setting("/nonexistent/key");
        // The key path does not exist, so a false return here, and not an exception, shows the
        // empty value is refused before the key is looked for.
        EXPECT_FALSE(TCryptLib::Decifra("", plain));
    }
    // Each text breaks strict Base64 in its own way: a 23-character length, a padded group, an
    // inner space, a trailing line break and characters outside the alphabet. Each must throw and
    // still leave plain empty.
    for (const char* bad : {"KruHhCEHWIjqqzk6ZU8pFvC", "Kru=", "Kr uH", "KruHhCEH\n", "@@@@"}) {
        plain = "previous";
        try {
            TCryptLib::Decifra(bad, plain, counting);
            // Reaching this line means no exception was thrown, so the malformed text was
            // accepted.
            ADD_FAILURE() << "accepted " << bad;
        } catch (const EConvertError& e) {
            EXPECT_STREQ(e.what(), "Invalid Base64 text");
        }
        EXPECT_EQ(plain, "");
    }
    // Well-formed but short: deciphers, and the frame check refuses it.
    std::string payload;
    // AAAA is valid Base64 and deciphers without throwing, but the result is too short for the
    // frame, so Open returns false.
    EXPECT_FALSE(Open("AAAA", payload, counting));
}

TEST(TCryptLibTest, ExplainsAMissingOrUnsafeKeySettingWithoutShowingTheKey)
{
    // The process id in the folder name keeps parallel test runs apart. Cleanup removes the folder
    // even when an assertion leaves the test early.
    const fs::path dir = fs::temp_directory_path() / ("funcoes_crypt_key_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{dir};

    // messageOf turns a thrown Exception into its text, so each bad setting can be checked by what
    // its message says; a key that loads gives "no exception".
    auto messageOf = [] {
        try {
            TCryptLib::ChavePadrao();
        } catch (const Exception& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    const fs::path missing = dir / "missing.chave";
    {
        KeyFileSetting setting(missing);
        const std::string m = messageOf();
        EXPECT_NE(m.find("arquivo não encontrado"), std::string::npos) << m;
        EXPECT_NE(m.find(missing.string()), std::string::npos) << m;
        // The message carries the cause, the path and the environment variable, so a user can tell
        // which setting to change.
        EXPECT_NE(m.find("IMPORTADOR_CHAVE_ARQUIVO"), std::string::npos) << m;
        std::string plain;
        // With the key file missing, a non-empty value needs the key, so Decifra without a
        // provider throws instead of returning false.
        EXPECT_THROW(TCryptLib::Decifra("AAAA", plain), Exception);
    }
    // Only its owner may read or write the key file: any bit for the group or the others refuses it.
    const fs::path open = dir / "aberta.chave";
    WriteAll(open, "segredo-exposto");
    // 0644 adds group and other read to 0600, and 0640 through 0601 each add a single group or
    // other bit. 0440 adds group read to 0400. Only 0600 and 0400 grant nothing beyond the owner.
    for (const mode_t mode : {0644, 0640, 0620, 0610, 0604, 0602, 0601, 0440, 0600, 0400}) {
        SCOPED_TRACE(fmt::format("mode {:04o}", mode));
        ::chmod(open.c_str(), mode);
        KeyFileSetting setting(open);
        const bool ownerOnly = mode == 0600 || mode == 0400;
        std::string m;
        try {
            m = "key: " + TCryptLib::ChavePadrao();
        } catch (const Exception& e) {
            m = e.what();
        }
        if (ownerOnly) {
            EXPECT_EQ(m, "key: segredo-exposto");
        } else {
            EXPECT_NE(m.find("somente pelo seu dono"), std::string::npos) << m;
            // A refusal must not copy the file's contents into the message.
            EXPECT_EQ(m.find("segredo-exposto"), std::string::npos) << m;
        }
    }
    const fs::path empty = dir / "vazia.chave";
    // A file holding only a line break counts as empty, because the final line break is not part
    // of the key text.
    WriteAll(empty, "\n");
    ::chmod(empty.c_str(), 0600);
    {
        KeyFileSetting setting(empty);
        EXPECT_NE(messageOf().find("arquivo vazio"), std::string::npos);
    }
    const fs::path big = dir / "grande.chave";
    // 5000 bytes is refused as too large, with its own message.
    WriteAll(big, std::string(5000, 'k'));
    ::chmod(big.c_str(), 0600);
    {
        KeyFileSetting setting(big);
        EXPECT_NE(messageOf().find("arquivo grande demais"), std::string::npos);
    }
    {
        // The folder itself as the key path exists but is not a regular file.
        KeyFileSetting setting(dir);
        EXPECT_NE(messageOf().find("não é um arquivo comum"), std::string::npos);
    }
}

// A FIFO named like the key file once hung the wizard on "Próximo". Every kind of entry gets the file's own
// message, naming the file and the variable; a link to a private regular file is followed wherever it leads.
TEST(TCryptLibTest, AKeySettingThatIsNotARegularFileIsRefusedWithoutWaiting)
{
    const fs::path dir = fs::temp_directory_path() / ("funcoes_crypt_kinds_" + std::to_string(::getpid()));
    // A sibling folder outside dir, so the fora.chave link leads out of the key folder.
    const fs::path elsewhere = dir.string() + "_fora";
    fs::create_directories(dir / "pasta.chave");
    fs::create_directories(elsewhere);
    struct Cleanup {
        fs::path a, b;
        ~Cleanup()
        {
            fs::remove_all(a);
            fs::remove_all(b);
        }
    } cleanup{dir, elsewhere};
    // A FIFO with no writer can block a reader that opens it; the case for it below checks that
    // the read returns.
    ASSERT_EQ(::mkfifo((dir / "fila.chave").c_str(), 0600), 0);
    for (const fs::path& key : {dir / "guardada.chave", elsewhere / "guardada.chave"}) {
        WriteAll(key, "chave ligada\n");
        ::chmod(key.c_str(), 0600);
    }
    // A relative target, resolved against the link's own folder.
    fs::create_symlink("guardada.chave", dir / "dentro.chave");
    fs::create_symlink(elsewhere / "guardada.chave", dir / "fora.chave");
    // The target name is never created, so this link dangles and must read as a missing file.
    fs::create_symlink("sumiu.chave", dir / "quebrada.chave");

    struct Case {
        const char* What;
        fs::path Path;
        std::string Expected; // the key text, or a part of the message
    };
    const Case cases[] = {
        {"FIFO without a writer", dir / "fila.chave", "(não é um arquivo comum)"},
        {"device", "/dev/null", "(não é um arquivo comum)"},
        {"folder", dir / "pasta.chave", "(não é um arquivo comum)"},
        {"dangling link", dir / "quebrada.chave", "(arquivo não encontrado)"},
        {"link to a key file of another folder", dir / "fora.chave", "key: chave ligada"},
        {"link to a key file of the same folder", dir / "dentro.chave", "key: chave ligada"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        KeyFileSetting setting(c.Path);
        // RunBounded runs the reader so that a hang shows up as Finished being false instead of
        // stalling the whole test.
        const auto run = testsupport::RunBounded([] { return "key: " + TCryptLib::ChavePadrao(); });
        ASSERT_TRUE(run.Finished) << "reading the key file did not return";
        EXPECT_NE(run.Text.find(c.Expected), std::string::npos) << run.Text;
        // rfind with position 0 tests for the "key: " prefix. Only the refusals must quote the
        // path and name the variable.
        if (c.Expected.rfind("key: ", 0) != 0) {
            EXPECT_NE(run.Text.find("\"" + c.Path.string() + "\""), std::string::npos) << run.Text;
            EXPECT_NE(run.Text.find(TCryptLib::VariavelArquivoChave), std::string::npos) << run.Text;
        }
    }
}

TEST(TCryptLibTest, HashSHA256Base64)
{
    // An empty input gives an empty text, not the hash of zero bytes.
    EXPECT_EQ(TCryptLib::HashSHA256Base64(""), "");
    EXPECT_EQ(TCryptLib::HashSHA256Base64("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    // A 32-byte digest in Base64 takes 11 groups of four characters, 44 in all, with the last
    // group padded by one "=".
    EXPECT_EQ(TCryptLib::HashSHA256Base64("chave-teste").size(), 44u);
}
