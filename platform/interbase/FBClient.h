// The Firebird client library, loaded at run time by path, and the conversion of Firebird failures into
// EDAError. A library stays loaded for the life of the process (the client starts threads of its own and
// an embedded engine may live inside it), so each path is loaded once and shared.
#pragma once

#include "platform/dac/DAError.h"

#include <firebird/Interface.h>

#include <memory>
#include <string>
#include <string_view>

namespace fb {

// Firebird's status code of a failure (its first error code), with the interpreted status text.
class EFBError : public EDAError {
public:
    using EDAError::EDAError;
    bool IsFatalError() const override;
    bool IsKeyViolation() const override;
};

class TClientLibrary {
public:
    // The library of that file, loaded on first use (dlopen; a bare name is searched by the system).
    // Raises EDAError naming the file when it cannot be loaded or is no Firebird 3 client.
    static std::shared_ptr<TClientLibrary> Load(const std::string& path);

    const std::string& Path() const { return FPath; }
    Firebird::IMaster* Master() const { return FMaster; }
    Firebird::IProvider* Dispatcher() const { return FDispatcher; }
    Firebird::IUtil* Util() const { return FUtil; }

    // Raises the EFBError of a caught Firebird exception: Firebird's interpreted status text, lines
    // joined by line feeds, and its first error code.
    [[noreturn]] void RaiseError(const Firebird::FbException& e) const;

    TClientLibrary(std::string path, void* handle, Firebird::IMaster* master);

private:
    std::string FPath;
    [[maybe_unused]] void* FHandle; // the dlopen handle: held, never closed (the library is never unloaded)
    Firebird::IMaster* FMaster;
    Firebird::IProvider* FDispatcher;
    Firebird::IUtil* FUtil;
};

// A status object of the library for one series of calls; calls through it throw FbException.
class TStatus {
public:
    explicit TStatus(const TClientLibrary& lib) : FStatus(lib.Master()->getStatus()), FWrapper(FStatus) {}
    ~TStatus() { FStatus->dispose(); }
    TStatus(const TStatus&) = delete;
    TStatus& operator=(const TStatus&) = delete;
    Firebird::ThrowStatusWrapper* operator&() { return &FWrapper; }
    Firebird::ThrowStatusWrapper* Get() { return &FWrapper; }

private:
    Firebird::IStatus* FStatus;
    Firebird::ThrowStatusWrapper FWrapper;
};

// A database parameter block, version 1 (the version byte, then per item its tag, its length in one byte and
// its bytes), held in memory of our own so that the password it carries is wiped before that memory is
// freed: the client library's own block builder keeps its bytes where nothing can wipe them. What the
// library copies from the block during the attach is the library's to keep.
class TParamBlock {
public:
    TParamBlock();
    ~TParamBlock();
    TParamBlock(const TParamBlock&) = delete;
    TParamBlock& operator=(const TParamBlock&) = delete;

    // Appends one text item. A text longer than 255 bytes raises EDAError "<what> is longer than 255 bytes"
    // (the text itself is never put in a message).
    void AddString(unsigned char tag, std::string_view value, const char* what);
    const unsigned char* Data() const { return reinterpret_cast<const unsigned char*>(FBytes.data()); }
    unsigned Length() const { return static_cast<unsigned>(FBytes.size()); }

private:
    std::string FBytes;
};

// The client library file of the platform when the configuration names none.
constexpr const char* kDefaultClientLibrary = "libfbclient.so.2";

} // namespace fb
