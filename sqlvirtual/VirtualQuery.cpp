#include "sqlvirtual/VirtualQuery.h"

#include "platform/rtl/FmtBcd.h"

#include <algorithm>
#include <cstring>

int BCDCollationCompare(std::string_view text1, std::string_view text2) noexcept {
    TBcd a, b;
    const bool na = rtl::TryStrToBcd(text1, a), nb = rtl::TryStrToBcd(text2, b);
    if (na && nb) return rtl::BcdCompare(a, b);
    if (na != nb) return na ? -1 : 1;
    const size_t n = std::min(text1.size(), text2.size());
    const int c = n ? std::memcmp(text1.data(), text2.data(), n) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return text1.size() < text2.size() ? -1 : (text1.size() > text2.size() ? 1 : 0);
}
