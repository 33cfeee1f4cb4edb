/*
 * Turns stored Base64 values back into plain text. Decifra hashes a key text with SHA-256 to get
 * the AES-256 key, enciphers an all-zero block under that key to get the IV, then decodes and
 * deciphers with CFB8. The key text comes from the caller's provider or from ChavePadrao.
 * ChavePadrao finds the key file through KeyFilePath, reads it with the platform's ReadKeyFile and
 * strips one final line break. Every failure to obtain the key goes through KeyError, whose
 * message carries the path and a reason but none of the file's bytes. Key text, key and IV sit in
 * WipeOnExit guards, so they are cleared on return and on throw.
 */
#include "import/funcoes/funcoes.crypt.h"

#include "platform/rtl/Crypto.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/SysUtils.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Upper bound on the key file's size. The read buffers hold one byte more than this, so a read
// that fills that extra byte shows the file went past the limit.
constexpr size_t kMaxKeyFileSize = 4096;

std::string KeyFilePath()
{
    // A variable that is set but empty falls through to the default file beside the executable.
    const char* named = std::getenv(TCryptLib::VariavelArquivoChave);
    if (named && *named) return named;
    return rtl::PathToString(rtl::ExecutableFolder() / TCryptLib::ArquivoChavePadrao);
}

[[noreturn]] void KeyError(const std::string& path, const std::string& reason)
{
    throw Exception(rtl::Format("Chave de decifração da instalação indisponível (%s): \"%s\". "
                                "Informe o arquivo da chave na variável de ambiente %s.",
                                {reason, path, TCryptLib::VariavelArquivoChave}));
}

#ifndef _WIN32
// Reads the key file through one descriptor, so that the checks and the read see the same file. A FIFO,
// a device or a folder is refused without waiting on it.
std::string ReadKeyFile(const std::string& path)
{
    // A nonzero Kind is reported as not a regular file. Otherwise a negative Handle is reported as
    // "not found" for ENOENT and as "cannot be read" for any other error.
    const rtl::TRegularFileOpen file = rtl::OpenRegularFile(rtl::ToPath(path), O_RDONLY);
    if (file.Kind) KeyError(path, "não é um arquivo comum");
    if (file.Handle < 0) KeyError(path, file.Error == ENOENT ? "arquivo não encontrado" : "arquivo não pode ser lido");
    const int fd = file.Handle;
    // Closes the descriptor on every exit path, including the throws from KeyError below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // fstat on the open descriptor checks the type of the file actually opened, not of whatever
    // the path names later.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) KeyError(path, "não é um arquivo comum");
    // Any group or other permission bit refuses the file. For example, 0640 fails, while 0600 and
    // 0400 pass.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        KeyError(path, "o arquivo deve ser legível somente pelo seu dono (modo 0600)");
    // The size is checked before reading, but the loop below still enforces the limit because the
    // file can grow between fstat and read.
    if (st.st_size > static_cast<off_t>(kMaxKeyFileSize)) KeyError(path, "arquivo grande demais");
    std::string text(kMaxKeyFileSize + 1, '\0');
    size_t got = 0;
    // Reads until the 4097-byte buffer is full or end of file is reached. A read interrupted by a
    // signal (EINTR) is retried.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rtl::SecureWipe(text);
            KeyError(path, "arquivo não pode ser lido");
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // Only a full buffer (got == 4097) can exceed the limit, which means the file held more than
    // 4096 bytes.
    if (got > kMaxKeyFileSize) {
        rtl::SecureWipe(text);
        KeyError(path, "arquivo grande demais");
    }
    // Shrinking in place keeps the bytes in the one buffer that SecureWipe clears later.
    text.resize(got);
    return text;
}
#else
std::string ReadKeyFile(const std::string& path)
{
    // Access to the file is left to the folder's permissions (the installer restricts them).
    std::error_code ec;
    // Errors from status are dropped into ec. A missing path passes this check and is reported by
    // the open below.
    const auto status = std::filesystem::status(rtl::ToPath(path), ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        KeyError(path, "não é um arquivo comum");
    std::ifstream in(rtl::ToPath(path), std::ios::binary);
    // Every open failure is reported as "not found", whatever the cause.
    if (!in) KeyError(path, "arquivo não encontrado");
    std::string text(kMaxKeyFileSize + 1, '\0');
    // Reads at most one byte past the limit. gcount is what tells whether the file exceeded it.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    if (got > kMaxKeyFileSize) {
        rtl::SecureWipe(text);
        KeyError(path, "arquivo grande demais");
    }
    text.resize(got);
    return text;
}
#endif

} // namespace

bool TCryptLib::Decifra(const std::string& stored, std::string& plain, const TChaveProvider& provider)
{
    // plain is wiped first, so a false return or an exception leaves none of its earlier content.
    rtl::SecureWipe(plain);
    // Returns before the key is fetched, so an empty value never needs a key file.
    if (stored.empty()) return false;
    // A provider's key text is used exactly as returned. Only ChavePadrao strips a final line
    // break.
    std::string keyText = provider ? provider() : ChavePadrao();
    rtl::WipeOnExit wipeKeyText(keyText);
    std::string key = rtl::Sha256(keyText);
    rtl::WipeOnExit wipeKey(key);
    // The IV depends only on the key text, so every value enciphered under the same key text
    // shares it.
    std::string iv = rtl::Aes256EncryptBlock(key, std::string(rtl::AesBlockSize, '\0'));
    rtl::WipeOnExit wipeIv(iv);
    // Base64Decode can throw; the guards above still wipe the key text, key and IV.
    const std::string cipherText = rtl::Base64Decode(stored);
    plain = rtl::Aes256Cfb8Decrypt(key, iv, cipherText);
    return true;
}

std::string TCryptLib::ChavePadrao()
{
    const std::string path = KeyFilePath();
    std::string text = ReadKeyFile(path);
    // Only one LF, with an optional CR just before it, is removed: "abc\r\n" gives "abc", and
    // "abc\n\n" gives "abc\n". Each byte is zeroed before pop_back so it does not linger in the
    // buffer.
    if (!text.empty() && text.back() == '\n') {
        text.back() = '\0';
        text.pop_back();
        if (!text.empty() && text.back() == '\r') {
            text.back() = '\0';
            text.pop_back();
        }
    }
    // A file holding only a line break is also treated as empty.
    if (text.empty()) KeyError(path, "arquivo vazio");
    return text;
}

std::string TCryptLib::HashSHA256Base64(const std::string& text)
{
    // An empty text gives "" rather than the digest of zero bytes.
    if (text.empty()) return {};
    return rtl::Base64Encode(rtl::Sha256(text));
}
