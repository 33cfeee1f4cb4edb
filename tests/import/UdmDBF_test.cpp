#include "import/UdmDBF.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TDicionarioOrdenado, EnumeratesInInsertionOrderAndKeepsItAfterRemovals) {
    imp::TDicionarioOrdenado<std::string, int> d;
    for (const char* k : {"z", "a", "m", "b"}) d.Add(k, static_cast<int>(d.Count()));
    EXPECT_TRUE(d.Remove("a"));
    EXPECT_FALSE(d.Remove("a"));
    d.Add("a", 9);
    std::vector<std::string> keys;
    for (const auto& [k, v] : d) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "m", "b", "a"}));
    EXPECT_THROW(d.Add("m", 1), Exception);
    EXPECT_EQ(*d.Find("a"), 9);
    EXPECT_EQ(d.Find("q"), nullptr);
}

TEST(TdmDBFConecta, WithoutProviderFailsWithNamedMessage) {
    TdmDBF dm;
    std::string mensagem;
    EXPECT_FALSE(dm.Conecta("/nonexistent-folder", mensagem));
    EXPECT_EQ(mensagem.rfind("Erro ao conectar ao banco de dados do software imobiliário da Dravona!|", 0), 0u)
        << mensagem;
}

}  // namespace
