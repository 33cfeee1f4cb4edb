/*
 * Loads each client library once per path and shares it for the process, builds version-1
 * parameter blocks whose bytes are wiped before their memory is freed, and turns a caught Firebird
 * exception into an EFBError carrying the status text and the first error code. The error checks
 * classify a failure by comparing that code with fixed codes.
 */
#include "platform/interbase/FBClient.h"

#include "platform/rtl/Crypto.h"

#include <dlfcn.h>

#include <algorithm>

#include <map>
#include <mutex>

namespace fb {

namespace {

// Error codes of the client library (iberror.h).
constexpr ISC_STATUS kUniqueKeyViolation = 335544665L;
constexpr ISC_STATUS kNoDuplicates = 335544349L;
constexpr ISC_STATUS kNetworkError = 335544721L;
constexpr ISC_STATUS kShutdown = 335544528L;
constexpr ISC_STATUS kLostConnection = 335544741L;
constexpr ISC_STATUS kAttachmentShutdown = 335545040L;

} // namespace

// Only these four codes count as fatal; any other code, including 0, does not.
bool EFBError::IsFatalError() const
{
    const int c = ErrorCode();
    return c == kNetworkError || c == kShutdown || c == kLostConnection || c == kAttachmentShutdown;
}

bool EFBError::IsKeyViolation() const { return ErrorCode() == kUniqueKeyViolation || ErrorCode() == kNoDuplicates; }

TClientLibrary::TClientLibrary(std::string path, void* handle, Firebird::IMaster* master)
    : FPath(std::move(path)), FHandle(handle), FMaster(master), FDispatcher(master->getDispatcher()),
      FUtil(master->getUtilInterface())
{
}

std::shared_ptr<TClientLibrary> TClientLibrary::Load(const std::string& path)
{
    // The mutex and the map are shared by every caller, so concurrent loads of one path yield one
    // object. The key is the path text as given, so a bare name and a full path to the same file
    // are separate entries.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<TClientLibrary>> loaded;
    std::lock_guard lock(mutex);
    if (auto it = loaded.find(path); it != loaded.end()) return it->second;

    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw EDAError("Can't load the Firebird client library \"" + path + "\"" +
                       (why ? std::string(": ") + why : ""));
    }
    using TGetMaster = Firebird::IMaster* (*)();
    auto getMaster = reinterpret_cast<TGetMaster>(dlsym(handle, "fb_get_master_interface"));
    if (!getMaster)
        throw EDAError("The file \"" + path + "\" is not a Firebird 3 client library (no fb_get_master_interface)");
    // The library is never unloaded: the client and an embedded engine keep threads and exit handlers in it.
    auto lib = std::make_shared<TClientLibrary>(path, handle, getMaster());
    // Only a fully loaded library is cached, so a failed load is tried again on the next call.
    loaded.emplace(path, lib);
    return lib;
}

TParamBlock::TParamBlock()
{
    // Room for the usual items at once, so that the block seldom moves while it grows.
    FBytes.reserve(512);
    // The version byte comes first; items follow it.
    FBytes.push_back(static_cast<char>(isc_dpb_version1));
}

TParamBlock::~TParamBlock() { rtl::SecureWipe(FBytes); }

void TParamBlock::AddString(unsigned char tag, std::string_view value, const char* what)
{
    // The length must fit the single length byte that follows the tag.
    if (value.size() > 255) throw EDAError(std::string(what) + " is longer than 255 bytes");
    const size_t needed = FBytes.size() + 2 + value.size();
    // Example: size 500, capacity 512, a 20-byte value needs 522, so 1024 bytes are reserved, the
    // old bytes copied, the old buffer wiped and swapped into bigger, which frees it at the end of
    // this block.
    if (needed > FBytes.capacity()) {
        // Moved by hand: a growing string would free its old bytes unwiped.
        std::string bigger;
        bigger.reserve(std::max(needed, 2 * FBytes.capacity()));
        bigger.append(FBytes);
        rtl::SecureWipe(FBytes);
        FBytes.swap(bigger);
    }
    FBytes.push_back(static_cast<char>(tag));
    FBytes.push_back(static_cast<char>(value.size()));
    FBytes.append(value);
}

void TClientLibrary::RaiseError(const Firebird::FbException& e) const
{
    char text[4096];
    text[0] = '\0';
    FUtil->formatStatus(text, sizeof text, e.getStatus());
    std::string message(text);
    // Trailing line feeds, carriage returns and spaces are dropped so the message ends on text.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    const ISC_STATUS* v = e.getStatus()->getErrors();
    // The code is read only when the vector starts with isc_arg_gds; otherwise it is 0.
    const int code = (v && v[0] == isc_arg_gds) ? static_cast<int>(v[1]) : 0;
    // An empty status text still yields a message naming the code.
    if (message.empty()) message = "Firebird error " + std::to_string(code);
    throw EFBError(message, code);
}

} // namespace fb
