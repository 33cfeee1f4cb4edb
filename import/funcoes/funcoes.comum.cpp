/*
 * Implements the static text, number and path helpers declared in funcoes.comum.h. CRC32 feeds
 * zlib in pieces, and DesempacotaTexto uses it to check a framed text's check field before cutting
 * out the payload. The path checks raise Exception. VerificaArquivoExiste and ExcluiArquivo turn
 * their "|" breaks into CR LF, while CriaPasta leaves them. ArquivoExiste wraps
 * VerificaArquivoExiste so it returns a message instead of raising. Combina is built from
 * IncluiBarraFinal and RemoveBarraInicial.
 */
#include "import/funcoes/funcoes.comum.h"

#include "platform/rtl/Crypto.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"

#include <zlib.h>

#include <cmath>
#include <random>

std::string TStr::RemoveEspacosDuplos(const std::string& text)
{
    const std::string trimmed = rtl::Trim(text);
    std::string out;
    out.reserve(trimmed.size());
    // A space is kept only when the last kept byte is not a space, so "a   b" becomes "a b". The
    // emptiness test only guards back().
    for (char c : trimmed)
        if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
    return out;
}

std::string TStr::Substitui(const std::string& text, const std::string& oldText, const std::string& newText)
{
    return rtl::ReplaceAll(text, oldText, newText);
}

std::uint32_t TStr::CRC32(const std::string& text)
{
    if (text.empty()) return 0;
    // zlib takes the length as uInt; feed long texts in pieces.
    uLong crc = crc32(0L, Z_NULL, 0);
    const auto* p = reinterpret_cast<const Bytef*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        // Each piece is at most 2^30 bytes, so its length fits a uInt. crc32 carries on from the
        // previous value, so the pieces give the same result as one pass.
        const uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
        crc = crc32(crc, p, chunk);
        p += chunk;
        left -= chunk;
    }
    return static_cast<std::uint32_t>(crc);
}

bool TStr::DesempacotaTexto(const std::string& text, std::string& payload, std::uint8_t frame, bool testCRC)
{
    constexpr size_t checkSize = 8;
    const size_t n = frame;
    payload.clear();
    // The text may carry a secret: the working copy is wiped on every way out.
    std::string work = text;
    rtl::WipeOnExit wipeWork(work);
    if (testCRC) {
        // At least one payload byte besides head, check field and tail.
        if (text.size() < 2 * n + checkSize + 1) return false;
        const std::string check = text.substr(n, checkSize);
        work.erase(n, checkSize);
        // The CRC covers the text with the check field cut out. The comparison is exact text, so
        // the digits' case must match.
        if (rtl::IntToHex(CRC32(work), 8) != check) return false;
    }
    // Without the CRC test, a text of exactly 2n bytes passes with an empty payload.
    if (work.size() < 2 * n) return false;
    // With n = 2, "XXpayloadYY" gives "payload".
    payload = work.substr(n, work.size() - 2 * n);
    return true;
}

std::string TStr::CodigoAleatorio(std::uint8_t length)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Drawn from the system's entropy source: two calls in a row give independent codes.
    std::random_device device;
    // The range 0 to 35 covers the 36 letters and digits, so the literal's terminating null at
    // index 36 is never drawn.
    std::uniform_int_distribution<int> pick(0, 35);
    std::string code;
    code.reserve(length);
    for (int i = 0; i < length; ++i) code += alphabet[pick(device)];
    return code;
}

void TStr::DivideNaOcorrencia(const std::string& text, char separator, int n, std::string& before, std::string& after)
{
    size_t hit = std::string::npos;
    size_t from = 0;
    // For "a;b;c" with ';' and n = 2, the hits are at 1 and then 3, so before is "a;b" and after
    // is "c". With n = 5 the search runs out and hit is npos.
    for (int i = 0; i < n; ++i) {
        hit = text.find(separator, from);
        if (hit == std::string::npos) break;
        from = hit + 1;
    }
    if (n < 1 || hit == std::string::npos) {
        before = text;
        after.clear();
        return;
    }
    before = text.substr(0, hit);
    after = text.substr(hit + 1);
}

std::string TFmt::Inteiro(std::int32_t value) { return rtl::FormatFloat("#,##0", value); }

std::string TFmt::FloatSQL(double value)
{
    // The value is checked before formatting, so a non-finite value never reaches the SQL text.
    if (!std::isfinite(value)) throw EConvertError("Valor numérico inválido para SQL");
    return rtl::FloatToStr(value, rtl::InvariantFormatSettings());
}

void TPath::VerificaNomeInformado(const std::string& name)
{
    if (name.empty()) throw Exception("Necessário informar o arquivo!");
}

void TPath::VerificaArquivoExiste(const std::string& path)
{
    VerificaNomeInformado(path);
    if (!rtl::FileExists(rtl::ToPath(path)))
        throw Exception(TStr::Substitui(rtl::Format("Não foi possível localizar o arquivo: \"%s\" em|\"%s\"",
                                                    {rtl::ExtractFileName(path),
                                                     RemoveBarraFinal(rtl::ExtractFileDir(path))}),
                                        "|", "\r\n"));
}

bool TPath::ArquivoExiste(const std::string& path, std::string& message)
{
    message.clear();
    try {
        VerificaArquivoExiste(path);
        return true;
    } catch (const Exception& e) {
        message = e.what();
        return false;
    }
}

void TPath::ExcluiArquivo(const std::string& path)
{
    VerificaNomeInformado(path);
    const auto p = rtl::ToPath(path);
    // A missing file is not an error; only a failed delete raises.
    if (rtl::FileExists(p) && !rtl::DeleteFile(p))
        throw Exception(TStr::Substitui(rtl::Format("Não foi possível excluir o arquivo:|%s", {path}), "|", "\r\n"));
}

void TPath::CriaPasta(const std::string& path)
{
    if (!rtl::ForceDirectories(rtl::ToPath(path)))
        throw Exception(rtl::Format("Não foi possível criar a pasta:|%s", {path}));
}

std::string TPath::IncluiBarraFinal(const std::string& path, char separator)
{
    if (path.empty() || path.back() == separator) return path;
    return path + separator;
}

std::string TPath::RemoveBarraInicial(const std::string& path, char separator)
{
    const size_t first = path.find_first_not_of(separator);
    return first == std::string::npos ? std::string() : path.substr(first);
}

std::string TPath::RemoveBarraFinal(const std::string& path, char separator)
{
    const size_t last = path.find_last_not_of(separator);
    // With '/', "///" gives "/". With '\\', "\\\\" gives "". An empty path gives "" either way.
    if (last == std::string::npos) return separator == '/' && !path.empty() ? std::string("/") : std::string();
    return path.substr(0, last + 1);
}

std::string TPath::Combina(const std::string& first, const std::string& second, char separator)
{
    // With '/', Combina("a/", "/b") gives "a/" + "b" = "a/b".
    if (first.empty() || second.empty()) return first + second;
    return IncluiBarraFinal(first, separator) + RemoveBarraInicial(second, separator);
}
