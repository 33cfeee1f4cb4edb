#include "import/UTypesComum.h"

namespace {

// Mixes one 32-bit field into a 64-bit hash (boost-style combine with a 64-bit golden-ratio constant).
std::size_t Mix(std::size_t seed, std::int32_t value)
{
    const std::uint64_t v = static_cast<std::uint32_t>(value);
    return seed ^ (v * 0x9E3779B97F4A7C15ULL + 0x7F4A7C15ULL + (seed << 12) + (seed >> 4));
}

} // namespace

std::size_t std::hash<TRegFormula>::operator()(const TRegFormula& r) const noexcept
{
    return Mix(Mix(Mix(Mix(0, r.IndiceCor), r.CodProduto), r.CodBase), r.CodEmbalagem);
}

std::size_t std::hash<TKeyProdutoBaseEmbalagem>::operator()(const TKeyProdutoBaseEmbalagem& k) const noexcept
{
    return Mix(Mix(Mix(0, k.CodProduto), k.CodBase), k.CodEmbalagem);
}
