// The wizard's text, number and path utilities. Classes of static operations only, never instantiated.
// Messages mark line breaks with "|" (the dialog operations turn it into CR LF); the path operations work
// with the platform's separator (rtl::PathDelim: '\\' on Windows, '/' elsewhere) and raise the run time's
// base Exception with Portuguese texts.
#pragma once

#include "platform/rtl/Files.h"

#include <cstdint>
#include <string>

// Text operations. Texts are UTF-8; lengths and positions count bytes.
class TStr {
public:
    TStr() = delete;

    // Trims blanks and control characters at both ends, then turns every inner run of spaces into one space.
    static std::string RemoveEspacosDuplos(const std::string& text);
    // Every occurrence of `oldText` replaced by `newText`, case-sensitive; an empty `oldText` changes nothing.
    static std::string Substitui(const std::string& text, const std::string& oldText, const std::string& newText);
    // The standard CRC-32 of the bytes (zlib's crc32 started from 0); 0 for an empty text.
    static std::uint32_t CRC32(const std::string& text);
    // Unwraps a framed text: `frame` filler bytes, with `testCRC` an 8-character check field (the CRC-32 of
    // everything else as 8 upper-case hexadecimal digits), the payload, `frame` filler bytes. False (and an
    // empty payload) when the text is too short or the check field does not match.
    static bool DesempacotaTexto(const std::string& text, std::string& payload, std::uint8_t frame, bool testCRC);
    // `length` characters drawn at random from "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789".
    static std::string CodigoAleatorio(std::uint8_t length);
    // Splits the text at the n-th occurrence (n from 1) of `separator`: `before` is the text up to it and
    // `after` the text following it. With fewer than n occurrences (or n < 1) `before` is the whole text and
    // `after` is empty.
    static void DivideNaOcorrencia(const std::string& text, char separator, int n, std::string& before,
                                   std::string& after);
};

// Numbers as text.
class TFmt {
public:
    TFmt() = delete;

    // "#,##0" under the process format settings: thousands grouped, no decimals ("1.234.567" in pt-BR).
    static std::string Inteiro(std::int32_t value);
    // The shortest general decimal text (at most 15 significant digits) with "." as decimal separator whatever
    // the settings, for SQL text: "1234.5", "0.1", "1E-6". A value that is not finite (NaN, infinities) has no
    // SQL literal and raises EConvertError "Valor numérico inválido para SQL".
    static std::string FloatSQL(double value);
};

// Files and folders. The separator argument of the text operations is for tests of the other platform's
// form; callers leave it at the platform's separator.
class TPath {
public:
    TPath() = delete;

    // Raises "Necessário informar o arquivo!" when the name is empty.
    static void VerificaNomeInformado(const std::string& name);
    // Checks the name as above; when the file does not exist raises
    // "Não foi possível localizar o arquivo: \"<name>\" em\r\n\"<folder>\"".
    static void VerificaArquivoExiste(const std::string& path);
    // The same test without raising: true with an empty message, or false with the text it would raise.
    static bool ArquivoExiste(const std::string& path, std::string& message);
    // Deletes the file if it exists; raises "Não foi possível excluir o arquivo:\r\n<path>" when it cannot.
    static void ExcluiArquivo(const std::string& path);
    // Creates the folder with every missing parent; raises "Não foi possível criar a pasta:|<path>" on failure.
    static void CriaPasta(const std::string& path);

    // Appends the separator unless the path is empty or already ends with one.
    static std::string IncluiBarraFinal(const std::string& path, char separator = rtl::PathDelim);
    // Removes every leading separator.
    static std::string RemoveBarraInicial(const std::string& path, char separator = rtl::PathDelim);
    // Removes every trailing separator ("C:\\" gives "C:"). A path made only of '/' gives "/": the root of
    // a POSIX file system is kept, as an empty text would name the current folder.
    static std::string RemoveBarraFinal(const std::string& path, char separator = rtl::PathDelim);
    // Both non-empty: IncluiBarraFinal(first) + RemoveBarraInicial(second), one separator between them;
    // otherwise the plain concatenation.
    static std::string Combina(const std::string& first, const std::string& second, char separator = rtl::PathDelim);
};
