// Deciphering of the values the installation stores enciphered (the target database's credentials and
// the expected values of its version check). A stored value is the Base64 text of a wrapped text
// (see TStr::DesempacotaTexto) enciphered with AES-256 in CFB mode with 8-bit feedback; the key is the
// SHA-256 digest of a key text, the initialisation vector the encryption of an all-zero block under that key.
//
// The default key text is a setting of the installation, never part of the program: a key file named by the
// environment variable IMPORTADOR_CHAVE_ARQUIVO, else the file "QuarvelTinzorDV.chave" beside the executable.
// On POSIX systems the file must be a regular file that only its owner can read or write (mode 0600 or
// 0400). Key texts, keys and deciphered values are wiped after use and never written to a message or a log.
#pragma once

#include <functional>
#include <string>

// Returns a key text; lets a caller decipher with a key text other than the installation's.
using TChaveProvider = std::function<std::string()>;

class TCryptLib {
public:
    TCryptLib() = delete;

    // Name of the environment variable that names the key file, and the key file's default name.
    static constexpr const char* VariavelArquivoChave = "IMPORTADOR_CHAVE_ARQUIVO";
    static constexpr const char* ArquivoChavePadrao = "QuarvelTinzorDV.chave";

    // Deciphers a stored value into `plain` (cleared first). An empty stored value gives false without
    // reading any key. The key text is the provider's result when one is given, else ChavePadrao().
    // Raises EConvertError "Invalid Base64 text" for a stored value that is not strict Base64, and the
    // errors of ChavePadrao(); a value enciphered under another key gives true and bytes that fail the
    // check of TStr::DesempacotaTexto.
    static bool Decifra(const std::string& stored, std::string& plain, const TChaveProvider& provider = nullptr);

    // The installation's key text, read from the key file (one final line break, LF or CR LF, is not part
    // of it). Raises Exception naming the file (never its content) when the setting is missing, empty,
    // larger than 4 KiB, not a regular file, or readable by others than its owner.
    static std::string ChavePadrao();

    // Base64 text (44 characters) of the SHA-256 digest of the text's bytes; "" for an empty text.
    static std::string HashSHA256Base64(const std::string& text);
};
