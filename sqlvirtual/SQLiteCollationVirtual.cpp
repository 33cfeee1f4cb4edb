/*
 * Connects user collations to SQLite. Each registered descriptor hands SQLite a heap-held
 * shared_ptr to itself as the collation context. SQLite's compare callback forwards to the
 * descriptor's virtual Compare, and its destroy callback frees that shared_ptr. The narrow
 * descriptor passes the UTF-8 bytes to its method as string_views, while the wide one converts
 * them to UTF-16 first. The manager keeps one descriptor per name and unregisters all of them when
 * it is destroyed. UniNoCase upper-cases both texts while streaming UTF-16 code units and compares
 * them unit by unit.
 */
#include "sqlvirtual/SQLiteCollationVirtual.h"

#include "platform/rtl/Variant.h"
#include "sqlvirtual/SQLiteClassesVirtual.h"

#include <cstring>
#include <unicode/uchar.h>

namespace {

using DescRef = std::shared_ptr<TCustomLiteCollationDesc>;

int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Orders by memcmp over the common prefix, then by length, so a prefix sorts first: "abc" against
// "ab" gives n = 2, memcmp 0, then Sign(3 - 2) = 1. memcmp is not called when n is 0.
int CompareBytes(int length1, const void* text1, int length2, const void* text2)
{
    int n = std::min(length1, length2);
    int c = n > 0 ? std::memcmp(text1, text2, static_cast<std::size_t>(n)) : 0;
    return c != 0 ? Sign(c) : Sign(length1 - length2);
}

// context is the DescRef allocated in Register; that shared_ptr keeps the descriptor alive while
// SQLite can still call back, even after the manager has dropped its own reference.
extern "C" int SQLiteCollationCallback(void* context, int length1, const void* text1, int length2, const void* text2)
{
    auto* ref = static_cast<DescRef*>(context);
    // No exception may propagate through SQLite's C frames, so every one is caught here.
    try {
        if (ref && *ref) return (*ref)->Compare(length1, text1, length2, text2);
    } catch (...) {
        // A collation has no way to report an error: fall back to a consistent byte order.
    }
    return CompareBytes(length1, text1, length2, text2);
}

// SQLite calls this when the collation is replaced, removed, or the connection closes; deleting
// the DescRef releases SQLite's share of the descriptor.
extern "C" void SQLiteCollationDestroy(void* context) { delete static_cast<DescRef*>(context); }

// Next code point of a UTF-8 text (U+FFFD for a bad sequence).
char32_t NextCodePoint(std::string_view s, std::size_t& i)
{
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    // The lead byte gives the length (110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4; anything else
    // is 0). A bad or truncated sequence consumes only its lead byte, so the scan resumes at the
    // next byte.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // Keeps the payload bits of the lead byte, with mask 0x1F, 0x0F or 0x07 for lengths 2, 3 or 4.
    // For C3 A9: 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = c & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

// Streams the UTF-16 code units of an upper-cased UTF-8 text.
class UpperUnits {
public:
    explicit UpperUnits(std::string_view s) : FText(s) {}
    bool Next(char16_t& unit)
    {
        if (FPending) {
            unit = FPending;
            FPending = 0;
            return true;
        }
        if (FPos >= FText.size()) return false;
        auto byte = static_cast<unsigned char>(FText[FPos]);
        if (byte < 0x80) { // ASCII: the common case, without a call into ICU
            ++FPos;
            // Only a-z are shifted, e.g. 'a' (97) becomes 'A' (65); every other ASCII byte passes
            // unchanged.
            unit = static_cast<char16_t>(byte >= 'a' && byte <= 'z' ? byte - 32 : byte);
            return true;
        }
        char32_t cp = static_cast<char32_t>(u_toupper(static_cast<UChar32>(NextCodePoint(FText, FPos))));
        // A code point above the BMP becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
        // giving 0xD83D now and 0xDE00 from FPending on the next call.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit = static_cast<char16_t>(0xD800 + (cp >> 10));
            FPending = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            unit = static_cast<char16_t>(cp);
        }
        return true;
    }

private:
    std::string_view FText;
    std::size_t FPos = 0;
    char16_t FPending = 0;
};

} // namespace

int UniNoCaseCompare(std::u16string_view a, std::u16string_view b)
{
    return UniNoCaseCompareUtf8(rtl::Utf16ToUtf8(a), rtl::Utf16ToUtf8(b));
}

int UniNoCaseCompareUtf8(std::string_view a, std::string_view b)
{
    UpperUnits x(a), y(b);
    for (;;) {
        char16_t ua, ub;
        bool ha = x.Next(ua), hb = y.Next(ub);
        // The text that runs out first sorts lower, so "ab" against "abc" gives -1; both ending
        // together means equal.
        if (!ha || !hb) return ha ? 1 : hb ? -1 : 0;
        // Units are compared as unsigned 16-bit values, so a surrogate half (0xD800-0xDFFF) sorts
        // below characters from U+E000 upward.
        if (ua != ub) return ua < ub ? -1 : 1;
    }
}

TCustomLiteCollationDesc::TCustomLiteCollationDesc(TSQLiteConnection& connection, std::string name)
    : FConnection(connection), FName(std::move(name)),
      FTextRep(connection.UseUnicode() || !connection.RawAnsiText() ? SQLITE_UTF16 : SQLITE_UTF8)
{
}

int TCustomLiteCollationDesc::Register()
{
    if (!FConnection.GetConnected() || !FConnection.Handle()) return SQLITE_MISUSE;
    // shared_from_this requires the descriptor to be owned by a shared_ptr already, as the
    // manager's make_shared provides.
    auto* ref = new DescRef(shared_from_this());
    int rc = FConnection.API().sqlite3_create_collation_v2(FConnection.Handle(), FName.c_str(), SQLITE_UTF8, ref,
                                                           &SQLiteCollationCallback, &SQLiteCollationDestroy);
    if (rc != SQLITE_OK) delete ref; // unlike functions, a failed collation registration does not destroy
    return rc;
}

int TCustomLiteCollationDesc::Unregister()
{
    if (!FConnection.GetConnected() || !FConnection.Handle()) return SQLITE_MISUSE;
    // Registering the name again with a null compare function removes the collation, and SQLite
    // then runs the destroy callback on the previous context.
    return FConnection.API().sqlite3_create_collation_v2(FConnection.Handle(), FName.c_str(), SQLITE_UTF8, nullptr,
                                                         nullptr, nullptr);
}

TSQLiteCollationDesc::TSQLiteCollationDesc(TSQLiteConnection& connection, std::string name, TSQLiteCompareMethod method)
    : TCustomLiteCollationDesc(connection, std::move(name)), FMethod(std::move(method))
{
}

int TSQLiteCollationDesc::Compare(int length1, const void* text1, int length2, const void* text2)
{
    return FMethod(std::string_view(static_cast<const char*>(text1), static_cast<std::size_t>(length1)),
                   std::string_view(static_cast<const char*>(text2), static_cast<std::size_t>(length2)));
}

TSQLiteWideCollationDesc::TSQLiteWideCollationDesc(TSQLiteConnection& connection, std::string name,
                                                   TSQLiteWideCompareMethod method)
    : TCustomLiteCollationDesc(connection, std::move(name)), FMethod(std::move(method))
{
}

int TSQLiteWideCollationDesc::Compare(int length1, const void* text1, int length2, const void* text2)
{
    FText1 = rtl::Utf8ToUtf16(std::string_view(static_cast<const char*>(text1), static_cast<std::size_t>(length1)));
    FText2 = rtl::Utf8ToUtf16(std::string_view(static_cast<const char*>(text2), static_cast<std::size_t>(length2)));
    return FMethod(FText1, FText2);
}

TSQLiteCollationManager::~TSQLiteCollationManager()
{
    // Unregistering first lets SQLite release its reference through the destroy callback; clearing
    // then drops the manager's references.
    for (const auto& c : FCollations) c->Unregister();
    FCollations.clear();
}

void TSQLiteCollationManager::Add(std::shared_ptr<TCustomLiteCollationDesc> desc)
{
    // Removing any earlier descriptor of the same name keeps names unique in FCollations; the new
    // descriptor is stored whatever Register returns.
    UnregisterCollation(desc->Name());
    desc->Register();
    FCollations.push_back(std::move(desc));
}

void TSQLiteCollationManager::RegisterCollation(const std::string& name, TSQLiteCompareMethod method)
{
    Add(std::make_shared<TSQLiteCollationDesc>(FConnection, name, std::move(method)));
}

void TSQLiteCollationManager::RegisterWideCollation(const std::string& name, TSQLiteWideCompareMethod method)
{
    Add(std::make_shared<TSQLiteWideCollationDesc>(FConnection, name, std::move(method)));
}

void TSQLiteCollationManager::UnregisterCollation(const std::string& name)
{
    for (auto it = FCollations.begin(); it != FCollations.end(); ++it)
        if ((*it)->Name() == name) {
            (*it)->Unregister();
            // erase invalidates it, so the loop returns at once; removing only the first match
            // suffices because Add keeps names unique.
            FCollations.erase(it);
            return;
        }
}

void TSQLiteCollationManager::RegisterUniNoCase()
{
    // The UTF-8 form of the same comparison: no UTF-16 copies per call.
    Add(std::make_shared<TSQLiteCollationDesc>(FConnection, "UniNoCase", &UniNoCaseCompareUtf8));
}
