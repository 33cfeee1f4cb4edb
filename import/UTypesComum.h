// Record types shared by the wizard and both data modules, and the progress callback of the import loops.
// Plain values; copy freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// One formula of the import: the colour's number (given to source colour codes in order of first
// appearance, from 1) with the product, base and packaging codes. Key of the formula dictionary.
struct TRegFormula {
    std::int32_t IndiceCor = 0;
    std::int32_t CodProduto = 0;
    std::int32_t CodBase = 0;
    std::int32_t CodEmbalagem = 0;

    // Equal when all four fields are equal.
    friend bool operator==(const TRegFormula&, const TRegFormula&) = default;
};

// The formula equality by its unit's name.
inline bool RegFormulaIgual(const TRegFormula& a, const TRegFormula& b) { return a == b; }

// One source colour: its number, its code (trimmed, inner double spaces collapsed, upper case) and its
// name (trimmed and collapsed).
struct TRegCor {
    std::int32_t IndiceCor = 0;
    std::string CodCor;
    std::string NomeCor;

    friend bool operator==(const TRegCor&, const TRegCor&) = default;
};

// An authorised product/base/packaging combination of the target database; key of a hash set.
struct TKeyProdutoBaseEmbalagem {
    std::int32_t CodProduto = 0;
    std::int32_t CodBase = 0;
    std::int32_t CodEmbalagem = 0;

    friend bool operator==(const TKeyProdutoBaseEmbalagem&, const TKeyProdutoBaseEmbalagem&) = default;
};

// One colorant cost price.
struct TRegCorantePreco {
    std::int32_t CodCorante = 0;
    double Preco = 0;
};

// One base packaging cost price.
struct TRegEmbalagemPreco {
    TKeyProdutoBaseEmbalagem Chave;
    double Preco = 0;
};

// One authorised price table.
struct TRegTabelaFinanceira {
    std::int32_t CodTabela = 0;
    std::string Descricao;
};

// Progress of an import loop: items processed so far and the total. The loops call it with 0 and the total
// first, then after every item. The wizard binds a method of its form to it.
using TAtualizaProgresso = std::function<void(std::int32_t processed, std::int32_t total)>;

template <>
struct std::hash<TRegFormula> {
    std::size_t operator()(const TRegFormula& r) const noexcept;
};

template <>
struct std::hash<TKeyProdutoBaseEmbalagem> {
    std::size_t operator()(const TKeyProdutoBaseEmbalagem& k) const noexcept;
};
