/*
 * Checks the shared import types: formula records compare and hash on all four fields, formula and
 * product/base/packaging keys serve as keys in unordered containers, and the progress callback
 * type passes through its processed and total counts. Each test builds values by aggregate
 * initialization and checks them with equality or container lookups.
 */
#include "import/UTypesComum.h"

#include <gtest/gtest.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

TEST(UTypesComumTest, FormulasAreEqualWhenAllFourFieldsAre)
{
    const TRegFormula f{1, 10, 20, 30};
    EXPECT_TRUE(RegFormulaIgual(f, TRegFormula{1, 10, 20, 30}));
    EXPECT_FALSE(RegFormulaIgual(f, TRegFormula{2, 10, 20, 30}));
    EXPECT_FALSE(RegFormulaIgual(f, TRegFormula{1, 11, 20, 30}));
    EXPECT_FALSE(RegFormulaIgual(f, TRegFormula{1, 10, 21, 30}));
    EXPECT_FALSE(RegFormulaIgual(f, TRegFormula{1, 10, 20, 31}));
    EXPECT_EQ(std::hash<TRegFormula>{}(f), std::hash<TRegFormula>{}(TRegFormula{1, 10, 20, 30}));
}

TEST(UTypesComumTest, FormulaKeysSpreadInAHashDictionary)
{
    // Permutations of the same fields must be different keys, and a grid of keys must hash apart.
    std::unordered_map<TRegFormula, int> dict;
    std::unordered_set<std::size_t> hashes;
    int n = 0;
    for (int cor = 1; cor <= 10; ++cor)
        for (int prod = 1; prod <= 10; ++prod)
            for (int base = 1; base <= 5; ++base)
                for (int emb = 1; emb <= 4; ++emb) {
                    const TRegFormula f{cor, prod, base, emb};
                    dict[f] = n++;
                    hashes.insert(std::hash<TRegFormula>{}(f));
                }
    EXPECT_EQ(dict.size(), 2000u);
    // 10*10*5*4 gives 2000 keys, and every one must get its own hash value, which is stricter than
    // just being distinct keys.
    EXPECT_EQ(hashes.size(), 2000u);
    // Loop order makes the stored value ((cor-1)*10+(prod-1))*5+(base-1))*4+(emb-1), so {3,4,5,2}
    // maps to ((23*5)+4)*4+1 = 477.
    EXPECT_EQ((dict[TRegFormula{3, 4, 5, 2}]), ((2 * 10 + 3) * 5 + 4) * 4 + 1);
    EXPECT_NE(std::hash<TRegFormula>{}(TRegFormula{1, 2, 3, 4}), std::hash<TRegFormula>{}(TRegFormula{4, 3, 2, 1}));
}

TEST(UTypesComumTest, CombinationKeysWorkInAHashSet)
{
    std::unordered_set<TKeyProdutoBaseEmbalagem> set;
    set.insert({1, 2, 3});
    set.insert({1, 2, 3});
    set.insert({3, 2, 1});
    set.insert({-1, 0, 2147483647});
    // The repeated {1,2,3} is dropped, so four inserts leave three entries; {3,2,1} counts as
    // separate because field order matters.
    EXPECT_EQ(set.size(), 3u);
    EXPECT_TRUE(set.count({1, 2, 3}));
    EXPECT_FALSE(set.count({1, 3, 2}));
    EXPECT_TRUE(set.count({-1, 0, 2147483647}));

    const TRegEmbalagemPreco p{{1, 2, 3}, 12.5};
    // The key stored in a price record finds the same entry as a key built directly.
    EXPECT_TRUE(set.count(p.Chave));
}

TEST(UTypesComumTest, ProgressCallbackReceivesProcessedAndTotal)
{
    std::vector<std::pair<int, int>> calls;
    const TAtualizaProgresso progress = [&](std::int32_t processed, std::int32_t total) {
        calls.emplace_back(processed, total);
    };
    progress(0, 2);
    progress(1, 2);
    progress(2, 2);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{0, 2}, {1, 2}, {2, 2}}));

    const TRegCor cor{1, "AZUL CEU", "AZUL DO CEU"};
    EXPECT_EQ(cor, (TRegCor{1, "AZUL CEU", "AZUL DO CEU"}));
    const TRegTabelaFinanceira tabela{7, "Tabela padrão"};
    EXPECT_EQ(tabela.Descricao, "Tabela padrão");
    const TRegCorantePreco corante{5, 0.25};
    EXPECT_EQ(corante.CodCorante, 5);
}
