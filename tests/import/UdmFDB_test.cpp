/*
 * Exercises the target data module TdmFDB against a freshly built Firebird test database: reading
 * its enciphered INI configuration, connecting, checking the version row, loading catalogues and
 * looking names up, writing formulas and prices, deleting custom colours, and coping with refused
 * writes, row conflicts and a lost attachment. SetUp writes a key file and names it through
 * TCryptLib's environment variable, seeds a small catalogue and an INI, and only then gives Dm the
 * folder. Conecta reads the INI each time, so a test may rewrite it between connections. Tests act
 * through Dm, disconnect cnMain, and only then read rows back through Db.
 */
#include "import/UdmFDB.h"
#include "import/funcoes/funcoes.comum.h"
#include "import/funcoes/funcoes.crypt.h"
#include "platform/rtl/IniFiles.h"

#include "fixtures/firebird/FirebirdFixture.h"
#include "import/TargetTestConfig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>

namespace {

using importtest::Enciphered;
using importtest::kKeyText;
using importtest::Wrapped;

class UdmFDB : public ::testing::Test {
protected:
    // A second attachment of the test database, in this process (the same engine instance as the module's).
    void AttachAgain(TDAConnection& connection)
    {
        connection.SetProviderName("InterBase");
        connection.SetDatabase(Db->Path());
        connection.SetUsername("SYSDBA");
        connection.Connect();
    }

    void SetUp() override
    {
        fbtest::PrepareEnvironment();
        // The folder is named after the process id and the test, so parallel runs and successive
        // tests never share a key file or an INI.
        Folder = fbtest::WorkFolder() / ("cfg-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(Folder);
        const auto key = Folder / "chave";
        // The key file is written, restricted to its owner by chmod, and named through TCryptLib's
        // variable before any Conecta deciphers the INI.
        std::ofstream(key) << kKeyText;
        chmod(key.c_str(), 0600);
        setenv(TCryptLib::VariavelArquivoChave, key.c_str(), 1);
        Db = std::make_unique<fbtest::TTestDatabase>();
        // Seed catalogue: colorant 3 and packaging 3 are flagged 'S' as deleted, which the lookup
        // tests expect to be ignored; financial table 7 is the authorised one the price tests use.
        Db->Isql("insert into versao_fdb values ('QTDV', '3.2', 'FORMULAS');\n"
                 "insert into corantes values (1, 'AMARELO', 2.5, 'N');\n"
                 "insert into corantes values (2, 'AZUL', 1.0, 'N');\n"
                 "insert into corantes values (3, 'VELHO', 1.0, 'S');\n"
                 "insert into bases values (10, 'BASE A', 'N');\n"
                 "insert into produtos values (20, 'ABCLÁTEX', 'N');\n"
                 "insert into produtos_bases_embalagens values (20, 10, 1, 'N');\n"
                 "insert into produtos_bases_embalagens values (20, 10, 2, 'N');\n"
                 "insert into produtos_bases_embalagens values (20, 10, 3, 'S');\n"
                 "insert into tabelas_financeiras values (7, 'TABELA 7', 'N');\n"
                 "insert into tabelas_fin_autorizadas values (7, null);\n"
                 "commit;\n");
        // Protocolo 0 with a file path is the local road; the credentials, expected version and
        // accepted versions are each Wrapped and then Enciphered, the form the module deciphers.
        WriteIni("Protocolo=0\nArquivo=" + Db->Path() + "\nCredenciais=" + Enciphered(Wrapped("SYSDBA|masterkey")) +
                 "\nVersaoBanco=" + Enciphered(Wrapped("QTDV|FORMULAS")) +
                 "\nVersoesAceitas=" + Enciphered(Wrapped("3.1;3.2;3.3")) + "\n");
        Dm.SetPastaConfiguracao(Folder.string());
    }
    void TearDown() override { std::filesystem::remove_all(Folder); }

    // Overwrites the whole INI with an [FDB] header followed by the given body, so a test's INI
    // replaces the one SetUp wrote.
    void WriteIni(const std::string& fdb) { std::ofstream(Folder / TdmFDB::ArquivoConfiguracao) << "[FDB]\n" << fdb; }

    std::filesystem::path Folder;
    std::unique_ptr<fbtest::TTestDatabase> Db;
    // Declared after Db, so Dm is destroyed first, before the test database it attached to.
    TdmFDB Dm;
    std::string Msg;
};

} // namespace

// Each statement constant is prepared against the real schema inside trGrava and then rolled back,
// so a wrong column or table name fails here without changing any data.
TEST_F(UdmFDB, EveryStatementPreparesOnTheTargetSchema)
{
    ASSERT_TRUE(Dm.Conecta(true, Msg)) << Msg;
    const std::vector<std::string> statements = {TdmFDB::SQLVersao,
                                                 TdmFDB::SQLTemFormulasPersonalizadas,
                                                 TdmFDB::SQLTemPrecosTabela(),
                                                 TdmFDB::SQLCorantes,
                                                 TdmFDB::SQLBases,
                                                 TdmFDB::SQLProdutos,
                                                 TdmFDB::SQLProdutosBasesEmbalagens,
                                                 TdmFDB::SQLTabelasFinanceiras,
                                                 TdmFDB::SQLExcluiFormulasPersonalizadas(),
                                                 TdmFDB::SQLExcluiPrecosTabela(),
                                                 TdmFDB::SQLFormula(),
                                                 TdmFDB::SQLCoranteFormula(),
                                                 TdmFDB::SQLAutorizaEmbalagens,
                                                 TdmFDB::SQLPrecoCorante,
                                                 TdmFDB::SQLPrecoEmbalagem};
    for (const auto& sql : statements) {
        auto q = Dm.NovaQuery(false, true, sql);
        Dm.trGrava.StartTransaction();
        EXPECT_NO_THROW(q->Prepare()) << sql;
        Dm.trGrava.Rollback();
    }
}

// The seeded version row ('3.2', 'FORMULAS') is accepted by '3.1;3.2;3.3'.
// TemFormulasPersonalizadas gives 1 when no custom colour exists and 2 once one is written, as the
// later tests show.
TEST_F(UdmFDB, ConnectsWithDecipheredCredentialsAndChecksVersion)
{
    ASSERT_TRUE(Dm.Conecta(true, Msg)) << Msg;
    EXPECT_EQ(Msg, "");
    EXPECT_TRUE(Dm.VerificaVersao(Msg)) << Msg;
    EXPECT_EQ(Dm.TemFormulasPersonalizadas(Msg), 1);
}

TEST_F(UdmFDB, ConfigurationFaultsGiveTheirMessages)
{
    // Each INI body comes with the message Conecta must give: the general line first, the cause
    // after '|'. Without Protocolo the file road is taken, so the later cases reach the
    // credentials: empty gives 'base 1', text not Wrapped 'base 2', a Wrapped value without
    // exactly one '|' 'base 3'. The oversized case counts WriteIni's '[FDB]\n' (6 bytes) plus
    // 'Arquivo=x\n' (10) plus MaxFileSize − 15 newlines, which makes MaxFileSize + 1.
    struct Case {
        std::string ini, message;
    } cases[] = {
        {"Protocolo=2\nArquivo=x\n", "Erro ao conectar ao banco de dados!|Protocólo de comunicação desconhecido: 2"},
        {"Protocolo=1\nArquivo=x\n", "Erro ao conectar ao banco de dados!|Servidor de comunicação não configurado!"},
        {"Protocolo=0\n", "Erro ao conectar ao banco de dados!|Banco de dados de comunicação não configurado!"},
        {"Arquivo=x\nCredenciais=\n", "Erro ao conectar ao banco de dados!|Erro base 1"},
        {"Arquivo=x\nCredenciais=" + Enciphered("not wrapped at all, no check") + "\n",
         "Erro ao conectar ao banco de dados!|Erro base 2"},
        {"Arquivo=x\nCredenciais=" + Enciphered(Wrapped("SYSDBA")) + "\n",
         "Erro ao conectar ao banco de dados!|Erro base 3"},
        {"Arquivo=x\nCredenciais=" + Enciphered(Wrapped("a|b|c")) + "\n",
         "Erro ao conectar ao banco de dados!|Erro base 3"},
        // One byte over the reader's cap: refused in the wizard's words, naming the file and the cap.
        {"Arquivo=x\n" + std::string(TIniFile::MaxFileSize - 15, '\n'),
         "Erro ao conectar ao banco de dados!|O arquivo de configuração \"" +
             (Folder / TdmFDB::ArquivoConfiguracao).string() +
             "\" é maior que 4 MiB e não foi lido.|Substitua-o pelo arquivo de configuração da instalação (algumas "
             "linhas na seção [FDB])."},
    };
    // The same Dm serves every case, so each failure must leave cnMain disconnected, or the next
    // case would start attached.
    for (const auto& c : cases) {
        WriteIni(c.ini);
        EXPECT_FALSE(Dm.Conecta(true, Msg));
        EXPECT_EQ(Msg, c.message) << c.ini.substr(0, 200);
        EXPECT_FALSE(Dm.cnMain.GetConnected());
    }
    // With a database file that does not exist, the server's refusal follows the general line and
    // never carries the deciphered password.
    WriteIni("Arquivo=" + Db->Path() + ".missing\nCredenciais=" + Enciphered(Wrapped("SYSDBA|segredo")) + "\n");
    EXPECT_FALSE(Dm.Conecta(true, Msg));
    EXPECT_EQ(Msg.rfind("Erro ao conectar ao banco de dados!|", 0), 0u) << Msg;
    EXPECT_EQ(Msg.find("segredo"), std::string::npos);
    // With no INI at all, Conecta fails and says that the file could not be located.
    std::filesystem::remove(Folder / TdmFDB::ArquivoConfiguracao);
    EXPECT_FALSE(Dm.Conecta(true, Msg));
    EXPECT_NE(Msg.find("Não foi possível localizar o arquivo"), std::string::npos) << Msg;
}

// All five catalogues are loaded before the lookups. LocalizaCorante finds 'amarelo' regardless of
// case and skips VELHO, which is marked deleted; packaging 3 is refused for the same mark; volume
// and name come back by colorant code.
TEST_F(UdmFDB, LoadsCataloguesAndLooksNamesUp)
{
    ASSERT_TRUE(Dm.Conecta(true, Msg)) << Msg;
    ASSERT_TRUE(Dm.CarregaCorantes(true, Msg)) << Msg;
    ASSERT_TRUE(Dm.CarregaBases(Msg)) << Msg;
    ASSERT_TRUE(Dm.CarregaProdutos(true, Msg)) << Msg;
    ASSERT_TRUE(Dm.CarregaProdutosBasesEmbalagens(Msg)) << Msg;
    ASSERT_TRUE(Dm.CarregaTabelasFinanceiras(Msg)) << Msg;
    std::int32_t code = 0;
    EXPECT_TRUE(Dm.LocalizaCorante("amarelo", code, Msg));
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(Dm.LocalizaCorante("VELHO", code, Msg));
    EXPECT_EQ(Msg, "Corante \"VELHO\" não encontrado no banco de dados do Quarvel-TinzorDV");
    EXPECT_TRUE(Dm.LocalizaProduto("LÁTEX", code, Msg)) << Msg; // full upper case, prefix of 3 dropped
    EXPECT_EQ(code, 20);
    EXPECT_TRUE(Dm.VerificaProdutoBaseEmbalagem({20, 10, 2}, Msg));
    EXPECT_FALSE(Dm.VerificaProdutoBaseEmbalagem({20, 10, 3}, Msg));
    double volume = 0;
    EXPECT_TRUE(Dm.LocalizaVolumeCorante(1, volume, Msg));
    EXPECT_DOUBLE_EQ(volume, 2.5);
    std::string name;
    EXPECT_TRUE(Dm.LocalizaNomeCorante(2, name, Msg));
    EXPECT_EQ(name, "AZUL");
    ASSERT_EQ(Dm.TabelasFinanceiras().size(), 1u);
    EXPECT_EQ(Dm.TabelasFinanceiras()[0].Descricao, "TABELA 7");
}

TEST_F(UdmFDB, WritesFormulasInTheirOwnTransactionsAndAuthorisesPackagings)
{
    ASSERT_TRUE(Dm.Conecta(true, Msg)) << Msg;
    TRegCor cor{1, "C-01", "VERDE"};
    ASSERT_TRUE(Dm.GravaFormula({1, 20, 10, 1}, cor, {{1, 0.5}, {2, 4}}, Msg)) << Msg;
    EXPECT_EQ(Dm.TemFormulasPersonalizadas(Msg), 2);
    // A failing formula (unknown colorant) leaves nothing of itself behind.
    EXPECT_FALSE(Dm.GravaFormula({2, 20, 10, 1}, {2, "C-02", "ROXO"}, {{99, 1}}, Msg));
    // The server's FOREIGN KEY refusal reaches Msg, and trGrava is closed again, so a failed
    // formula leaves no transaction open.
    EXPECT_NE(Msg.find("FOREIGN KEY"), std::string::npos) << Msg;
    EXPECT_FALSE(Dm.trGrava.GetActive());
    // Non-finite quantities never reach the SQL text.
    EXPECT_FALSE(Dm.GravaFormula({3, 20, 10, 1}, {3, "C-03", "X"}, {{1, NAN}}, Msg));
    EXPECT_EQ(Msg, "Quantidade inválida do corante 1!");
    ASSERT_TRUE(Dm.AutorizaEmbalagensFormulas(Msg)) << Msg;
    Dm.cnMain.Disconnect();

    // Only the accepted formula's colour remains: code -1, the name as given, type P.
    EXPECT_EQ(Db->Value("select cod_cor || ' ' || nome_cor || ' ' || tipo from cores"), "-1 VERDE P");
    EXPECT_EQ(Db->Value("select count(*) from cores"), "1");
    EXPECT_EQ(Db->Value("select cast(sum(quantidade_corante) * 1000 as integer) from formulas_corantes"),
              "5250"); // 0.5 x 2.5 + 4 x 1.0, converted by calc_corante_ml
    // Packaging 2 authorised; 3 too, since the authorisation keeps no deletion-mark filter.
    EXPECT_EQ(Db->Value("select count(*) from formulas"), "3");
}

// The colorant statement runs with parameters and stays prepared from formula to formula, a failing one
// between them included: every row holds what the statement with the values written into its text wrote,
// the quantity converted by the server from the literal.
TEST_F(UdmFDB, ColorantRowsMatchTheStatementWithLiteralValues)
{
    // Three formulas are written one after another through the same colorant statement, with
    // quantities that test the conversion: 0.1, 1e-6, a value with many digits and 1/3.
    ASSERT_TRUE(Dm.Conecta(true, Msg)) << Msg;
    struct Written {
        TRegCor cor;
        std::map<std::int32_t, double> corantes;
    };
    const std::vector<Written> formulas = {{{1, "C-01", "VERDE"}, {{1, 0.1}, {2, 1e-6}}},
                                           {{2, "C-02", "ROXO"}, {{1, 123.456789012345}}},
                                           {{3, "C-03", "CINZA"}, {{2, 1.0 / 3}, {1, 7}}}};
    std::string expected;
    for (std::size_t k = 0; k < formulas.size(); ++k) {
        ASSERT_TRUE(Dm.GravaFormula({1, 20, 10, 1}, formulas[k].cor, formulas[k].corantes, Msg)) << Msg;
        if (k == 0) {
            // Fails on colorant 99 after colorant 1, between the first and second good formulas;
            // the formulas written after it must still be right.
            EXPECT_FALSE(Dm.GravaFormula({2, 20, 10, 1}, {9, "C-09", "X"}, {{1, 1}, {99, 1}}, Msg));
        }
        // For each colorant written, the same row is built by the server from a literal: user
        // code, product 20, base 10, packaging 1, colorant code, then calc_corante_ml applied to
        // TFmt::FloatSQL's text of the quantity.
        for (const auto& [codigo, quantidade] : formulas[k].corantes)
            expected += std::string(expected.empty() ? "" : " union all ") + "select '" + formulas[k].cor.CodCor +
                        " 20 10 1 " + std::to_string(codigo) + " ' || r_qtd_ml as x from calc_corante_ml(" +
                        std::to_string(codigo) + ", " + TFmt::FloatSQL(quantidade) + ")";
    }
    Dm.cnMain.Disconnect();
    const std::string literal = Db->Value("select cast(list(x, ';') as varchar(4000)) from (select x from (" +
                                          expected + ") order by 1)");
    // Five expected rows (2 + 1 + 2) joined by ';' give four separators.
    EXPECT_EQ(std::count(literal.begin(), literal.end(), ';'), 4) << literal;
    // The stored rows, in the same layout and order, must equal the literal ones character for
    // character.
    EXPECT_EQ(Db->Value("select cast(list(x, ';') as varchar(4000)) from (select c.cod_cor_usuario || ' ' || "
                        "f.cod_produto || ' ' || "
                        "f.cod_base || ' ' || f.cod_embalagem || ' ' || f.cod_corante || ' ' || f.quantidade_corante "
                        "as x from formulas_corantes f join cores c on c.cod_colecao = f.cod_colecao and "
                        "c.cod_cor = f.cod_cor order by 1)"),
              literal);
    // The colour C-09 of the failed formula left no row.
    EXPECT_EQ(Db->Value("select count(*) from cores where cod_cor_usuario = 'C-09'"), "0");
}

TEST_F(UdmFDB, ResetsAndWritesPricesWithAPointWhateverTheLocale)
{
    // Table 7 is the seeded, authorised one; TemPrecosTabela gives 1 while the table has no prices
    // and 2 once one is written.
    ASSERT_TRUE(Dm.Conecta(true, Msg)) << Msg;
    Dm.CodTabelaFinanceira(7);
    EXPECT_EQ(Dm.TemPrecosTabela(Msg), 1);
    ASSERT_TRUE(Dm.GravaPrecoCorante({1, 0.5}, Msg)) << Msg;
    ASSERT_TRUE(Dm.GravaPrecoEmbalagem({{20, 10, 1}, 12.25}, Msg)) << Msg;
    EXPECT_EQ(Dm.TemPrecosTabela(Msg), 2);
    // An infinite price is refused with the module's own message instead of a server error.
    EXPECT_FALSE(Dm.GravaPrecoCorante({2, INFINITY}, Msg));
    EXPECT_EQ(Msg, "Preço inválido!");
    // After the reset TemPrecosTabela is back at 1, while the one colorant row written above now
    // holds price 0.
    ASSERT_TRUE(Dm.ExcluiPrecosTabela(Msg)) << Msg;
    EXPECT_EQ(Dm.TemPrecosTabela(Msg), 1);
    Dm.cnMain.Disconnect();
    EXPECT_EQ(Db->Value("select count(*) from corantes_tabelas where preco_custo = 0"), "1");
}

// Prices go to the server as parameters; each row must hold what the statement with the price written into
// its text (run here by isql) stores: the same rounding to the column's four decimals, halfway cases and
// values the text form writes with an exponent included.
TEST_F(UdmFDB, PriceRowsMatchTheStatementWithLiteralValues)
{
    // Halfway cases at the fourth decimal (0.00015, 0.00025, 1.23455, 99999.99995,
    // 123456789012.34565), a negative one, 0.1 + 0.2 and 1/3, tiny and huge values, and zero.
    const double precos[] = {0.5,    0.00015, 0.00025,     -0.00015,           1.23455, 0.1 + 0.2, 1.0 / 3,
                             2.5e-5, 1e-6,    99999.99995, 123456789012.34565, 1e14,    12.25,     0};
    ASSERT_TRUE(Dm.Conecta(true, Msg)) << Msg;
    Dm.CodTabelaFinanceira(7);
    std::string literais;
    for (std::size_t i = 0; i < std::size(precos); ++i) {
        // Keys 100 + i go through Dm's parameters; keys 200 + i receive the same price through a
        // literal statement run by isql, for comparison.
        const auto codigo = static_cast<std::int32_t>(100 + i);
        ASSERT_TRUE(Dm.GravaPrecoCorante({codigo, precos[i]}, Msg)) << precos[i] << ": " << Msg;
        ASSERT_TRUE(Dm.GravaPrecoEmbalagem({{codigo, 10, 1}, precos[i]}, Msg)) << precos[i] << ": " << Msg;
        const std::string valor = TFmt::FloatSQL(precos[i]), outro = std::to_string(codigo + 100);
        literais += "update or insert into corantes_tabelas(cod_corante, cod_tabela, preco_custo) values(" + outro +
                    ", 7, " + valor +
                    ");\nupdate or insert into produtos_be_tabelas(cod_produto, cod_base, "
                    "cod_embalagem, cod_tabela, preco_custo) values(" +
                    outro + ", 10, 1, 7, " + valor + ");\n";
    }
    // A price rewritten under the same key replaces the first one.
    ASSERT_TRUE(Dm.GravaPrecoCorante({100, 7.5}, Msg)) << Msg;
    // Dm is disconnected before isql runs the literal statements, which end with the same 7.5
    // rewrite for key 200 and a commit.
    Dm.cnMain.Disconnect();
    Db->Isql(literais + "update or insert into corantes_tabelas(cod_corante, cod_tabela, preco_custo) values(200, 7, "
                        "7.5);\ncommit;\n");
    // Prices of the 100 keys starting at desde, in key order, as one space-separated list, so the
    // two key ranges are compared as whole lists.
    auto lista = [&](const char* tabela, const char* chave, int desde) {
        return Db->Value(
            std::string("select cast(list(preco_custo, ' ') as varchar(4000)) from (select preco_custo from ") +
            tabela + " where " + chave + " between " + std::to_string(desde) + " and " + std::to_string(desde + 99) +
            " order by " + chave + ")");
    };
    EXPECT_EQ(lista("corantes_tabelas", "cod_corante", 100), lista("corantes_tabelas", "cod_corante", 200));
    EXPECT_EQ(lista("produtos_be_tabelas", "cod_produto", 100), lista("produtos_be_tabelas", "cod_produto", 200));
    // Fourteen prices under keys 100–113 and 200–213 give 28 rows: the rewrites of 100 and 200
    // replaced a row and added none.
    EXPECT_EQ(Db->Value("select count(*) from corantes_tabelas"), std::to_string(2 * std::size(precos)));
}

TEST_F(UdmFDB, VersionCheckComparesTheFirstRowAgainstTheExpectedValues)
{
    // Each case replaces the version row; the INI expects 'QTDV' and 'FORMULAS' and accepts
    // '3.1;3.2;3.3'.
    struct Case {
        std::string rows, message;
        bool ok;
    } cases[] = {
        {"insert into versao_fdb values ('QTDV', '3.2', 'FORMULAS');", "", true},
        {"insert into versao_fdb values ('QTDV', '.2;3', 'FORMULAS');", "", true}, // a part of the accepted text
        {"insert into versao_fdb values ('qtdv', '3.2', 'FORMULAS');",
         "Erro verificando a versão do banco de dados!|Banco de dados não suportado!", false},
        {"insert into versao_fdb values ('QTDV', '4.0', 'FORMULAS');",
         "Erro verificando a versão do banco de dados!|Versão do banco de dados não suportada!", false},
        {"insert into versao_fdb values ('QTDV', '', 'FORMULAS');",
         "Erro verificando a versão do banco de dados!|Versão do banco de dados não suportada!", false},
        {"insert into versao_fdb values ('QTDV', '3.2', 'OUTRO');",
         "Erro verificando a versão do banco de dados!|Módulo do banco de dados não suportado!", false},
        {"", "Versão do banco de dados não encontrada!", false},
    };
    // The first value is compared with case ('qtdv' fails); a version found inside the accepted
    // text passes ('.2;3'); an empty version is refused. With no row at all, the message stands
    // alone, without the general line.
    for (const auto& c : cases) {
        Db->Isql("delete from versao_fdb;\n" + c.rows + "\ncommit;\n");
        ASSERT_TRUE(Dm.Conecta(true, Msg)) << Msg;
        EXPECT_EQ(Dm.VerificaVersao(Msg), c.ok) << c.rows;
        EXPECT_EQ(Msg, c.message) << c.rows;
        // Whatever the outcome, the check must leave the read transaction closed.
        EXPECT_FALSE(Dm.trLeitura.GetActive());
        // Each case connects anew after Isql has replaced the row.
        Dm.cnMain.Disconnect();
    }
}

TEST_F(UdmFDB, DeletesOnlyLiveCustomColoursAndRevivesADeletedOneUnderTheSourceName)
{
    // Colours -5 (live) and -6 (marked deleted) of collection 999, a positive code 7, and -8 of
    // collection 1; -5 also has a formulas_produtos row.
    Db->Isql("insert into cores values (999, -5, 'P', 'C-05', 'VIVA', 'N');\n"
             "insert into cores values (999, -6, 'P', 'C-06', 'MORTA', 'S');\n"
             "insert into cores values (999, 7, 'P', 'C-07', 'POSITIVA', 'N');\n"
             "insert into cores values (1, -8, 'P', 'C-08', 'OUTRA COLECAO', 'N');\n"
             "insert into formulas_produtos values (999, -5, 20);\ncommit;\n");
    ASSERT_TRUE(Dm.Conecta(true, Msg)) << Msg;
    EXPECT_EQ(Dm.TemFormulasPersonalizadas(Msg), 2);
    // Only -5 is live, negative and in collection 999; it is removed together with its
    // formulas_produtos row.
    ASSERT_TRUE(Dm.ExcluiFormulasPersonalizadas(Msg)) << Msg;
    EXPECT_EQ(Dm.TemFormulasPersonalizadas(Msg), 1);
    // Same user code as the colour marked deleted: it comes back under the new name.
    ASSERT_TRUE(Dm.GravaFormula({1, 20, 10, 1}, {1, "C-06", "RENASCIDA"}, {{1, 1}}, Msg)) << Msg;
    // Same user code as a live colour: its stored name stays.
    ASSERT_TRUE(Dm.GravaFormula({1, 20, 10, 2}, {1, "C-06", "OUTRO NOME"}, {{2, 1}}, Msg)) << Msg;
    Dm.cnMain.Disconnect();
    EXPECT_EQ(Db->Value("select count(*) from cores where cod_cor = -5"), "0");
    EXPECT_EQ(Db->Value("select count(*) from formulas_produtos where cod_cor = -5"), "0");
    EXPECT_EQ(Db->Value("select nome_cor || ' ' || flag_excluido from cores where cod_cor = -6"), "RENASCIDA N");
    // Three colours are left: -6 revived, 7 and -8 untouched; -6 has one colorant row from each of
    // the two writes.
    EXPECT_EQ(Db->Value("select count(*) from cores"), "3");
    EXPECT_EQ(Db->Value("select count(*) from formulas_corantes where cod_cor = -6"), "2");
}

// A held deletion stays held through refused writes (one the server refuses, one refused before it starts)
// and is committed with the first write the server accepts; nothing of the refused ones remains.
TEST_F(UdmFDB, AHeldDeletionOutlivesRefusedWritesAndCommitsWithTheFirstGoodOne)
{
    Db->Isql("insert into cores values (999, -5, 'P', 'C-05', 'VIVA', 'N');\ncommit;\n");
    ASSERT_TRUE(Dm.Conecta(true, Msg)) << Msg;
    // The second argument holds the deletion open in the write transaction instead of committing
    // it; one colour was deleted.
    ASSERT_TRUE(Dm.ExcluiFormulasPersonalizadas(Msg, true)) << Msg;
    EXPECT_EQ(Dm.Excluidos(), 1);
    EXPECT_TRUE(Dm.ExclusaoRetida());
    // Refused by the server (colorant 99) after the held deletion; the deletion is still held
    // afterwards.
    EXPECT_FALSE(Dm.GravaFormula({1, 20, 10, 1}, {1, "C-01", "RECUSADA"}, {{1, 1}, {99, 1}}, Msg));
    EXPECT_NE(Msg.find("FOREIGN KEY"), std::string::npos) << Msg;
    EXPECT_TRUE(Dm.ExclusaoRetida());
    // Refused by the module itself; the deletion is still held and nothing has been committed.
    EXPECT_FALSE(Dm.GravaFormula({2, 20, 10, 1}, {2, "C-02", "X"}, {{1, NAN}}, Msg));
    EXPECT_EQ(Msg, "Quantidade inválida do corante 1!");
    EXPECT_TRUE(Dm.ExclusaoRetida());
    EXPECT_FALSE(Dm.ExclusaoGravada());
    // The first accepted write commits the held deletion along with it and closes trGrava.
    ASSERT_TRUE(Dm.GravaFormula({3, 20, 10, 1}, {3, "C-03", "ACEITA"}, {{2, 1}}, Msg)) << Msg;
    EXPECT_FALSE(Dm.ExclusaoRetida());
    EXPECT_TRUE(Dm.ExclusaoGravada());
    EXPECT_FALSE(Dm.trGrava.GetActive());
    Dm.cnMain.Disconnect();
    // Only C-03 is left: -5 was deleted, and the refused C-01 and C-02 left nothing.
    EXPECT_EQ(Db->Value("select cast(list(cod_cor_usuario || ' ' || flag_excluido, ',') as varchar(200)) from "
                        "(select * from cores order by cod_cor_usuario)"),
              "C-03 N");
    EXPECT_EQ(Db->Value("select count(*) from formulas_corantes"), "1");
}

TEST_F(UdmFDB, ARowHeldByASecondAttachmentFailsTheFormulaAndLeavesNoTransactionOpen)
{
    // A colour marked deleted under user code C-01, which the write below revives by updating its
    // row.
    Db->Isql("insert into cores values (999, -1, 'P', 'C-01', 'VERDE', 'S');\ncommit;\n");
    ASSERT_TRUE(Dm.Conecta(true, Msg)) << Msg;
    TDAConnection other;
    AttachAgain(other);
    TDATransaction hold;
    hold.SetDefaultConnection(&other);
    TDASQL upd;
    upd.SetConnection(&other);
    upd.SetTransaction(&hold);
    upd.SQL().Add("update cores set nome_cor = 'PRESA' where cod_cor = -1");
    // The second attachment updates the same row and keeps its transaction open, holding the row.
    hold.StartTransaction();
    upd.Execute();

    // Dm's update of that row is refused with the server's conflict message, and trGrava is closed
    // rather than left open.
    EXPECT_FALSE(Dm.GravaFormula({1, 20, 10, 1}, {1, "C-01", "VERDE"}, {{1, 1}}, Msg));
    EXPECT_NE(Msg.find("update conflicts with concurrent update"), std::string::npos) << Msg;
    EXPECT_FALSE(Dm.trGrava.GetActive());
    // Once the hold is released, the same write succeeds, so the refused attempt left nothing in
    // the way.
    hold.Rollback();
    ASSERT_TRUE(Dm.GravaFormula({1, 20, 10, 1}, {1, "C-01", "VERDE"}, {{1, 1}}, Msg)) << Msg;
}

// Rollbacks the server refused were swallowed: nothing told that the transaction might still be open. A held
// deletion whose attachment another one ended cannot be rolled back; the refusal becomes one line for the
// wizard's log, taken once, and nothing leaves the module. The server undid the deletion with the attachment.
TEST_F(UdmFDB, ARefusedRollbackBecomesALineForTheLog)
{
    Db->Isql("insert into cores values (999, -5, 'P', 'C-05', 'VIVA', 'N');\ncommit;\n");
    ASSERT_TRUE(Dm.Conecta(true, Msg)) << Msg;
    std::string attachment;
    {
        // Reads Dm's own attachment id so that the second attachment can end exactly that one.
        auto q = Dm.NovaQuery(true, true, "select current_connection from rdb$database");
        Dm.trLeitura.StartTransaction();
        q->Open();
        attachment = q->Fields(0).AsString();
        Dm.trLeitura.Commit();
    }
    // The deletion is held open in trGrava, on the attachment about to be ended.
    ASSERT_TRUE(Dm.ExcluiFormulasPersonalizadas(Msg, true)) << Msg;
    ASSERT_TRUE(Dm.ExclusaoRetida());
    {
        TDAConnection other;
        AttachAgain(other);
        TDATransaction end;
        end.SetDefaultConnection(&other);
        TDASQL del;
        del.SetConnection(&other);
        del.SetTransaction(&end);
        // Deleting the attachment's mon$attachments row ends Dm's attachment from outside, without
        // Dm being told.
        del.SQL().Add("delete from mon$attachments where mon$attachment_id = " + attachment);
        end.StartTransaction();
        del.Execute();
        end.Commit();
        other.Disconnect();
    }
    // No warning exists until the held deletion is discarded.
    EXPECT_TRUE(Dm.TomaAvisos().empty());
    // The rollback fails on the ended attachment; the module keeps the refusal as a warning
    // instead of throwing.
    Dm.DescartaExclusaoRetida();
    const auto lines = Dm.TomaAvisos();
    ASSERT_EQ(lines.size(), 1u);
    // The warning opens with the general line and carries the server's text after '|', all on one
    // line.
    EXPECT_TRUE(lines[0].starts_with("Erro ao desfazer a transação no banco de dados do Quarvel-TinzorDV!|"))
        << lines[0];
    EXPECT_GT(lines[0].size(),
              std::string("Erro ao desfazer a transação no banco de dados do Quarvel-TinzorDV!|").size());
    EXPECT_EQ(lines[0].find("\r\n"), std::string::npos);
    // TomaAvisos hands the warnings over once; a second call finds none.
    EXPECT_TRUE(Dm.TomaAvisos().empty());
    // Disconnecting the ended attachment may throw, and its outcome does not matter here.
    try {
        Dm.cnMain.Disconnect();
    } catch (...) {
    }
    // Read in this process: the killed attachment may still hold the file for this engine instance, which an
    // isql-fb process would find opened by another engine.
    TDAConnection check;
    AttachAgain(check);
    TDATransaction read;
    read.SetDefaultConnection(&check);
    TDAQuery q;
    q.SetConnection(&check);
    q.SetTransaction(&read);
    q.SQL().Add("select cast(list(cod_cor_usuario || ' ' || flag_excluido, ',') as varchar(200)) from cores");
    read.StartTransaction();
    q.Open();
    // 'C-05 N' is the state seeded above, so nothing of the held deletion survived.
    EXPECT_EQ(q.Fields(0).AsString(), "C-05 N");
    read.Commit();
    check.Disconnect();
}

TEST_F(UdmFDB, CatalogueLoadsFailOnEmptyTablesAndDuplicateKeys)
{
    // Every colorant is marked deleted, and a second product's name differs from ABCLÁTEX only in
    // its first three characters.
    Db->Isql("update corantes set flag_excluido = 'S';\n"
             "insert into produtos values (21, 'XYZLÁTEX', 'N');\ncommit;\n");
    ASSERT_TRUE(Dm.Conecta(true, Msg)) << Msg;
    // With no live colorant the load fails with its own message.
    EXPECT_FALSE(Dm.CarregaCorantes(false, Msg));
    EXPECT_EQ(Msg, "Nenhum corante encontrado no banco de dados do Quarvel-TinzorDV!");
    // Loading the names as stored succeeds; with the prefix dropped the load fails, the list's
    // 'Duplicates not allowed' following the general line.
    EXPECT_TRUE(Dm.CarregaProdutos(false, Msg)) << Msg;
    EXPECT_FALSE(Dm.CarregaProdutos(true, Msg)); // both become "LÁTEX"
    EXPECT_EQ(Msg, "Erro carregando produtos do banco de dados do Quarvel-TinzorDV!|Duplicates not allowed");
    // A failed load leaves no read transaction open.
    EXPECT_FALSE(Dm.trLeitura.GetActive());
}

// The remote road ("Protocolo" 1): a private Firebird server that the test starts on 127.0.0.1 and stops.
TEST_F(UdmFDB, ConnectsThroughAServerOnTheLoopbackInterface)
{
    // Folder and port derive from the process id, so concurrent runs use different servers: pid
    // 4321 gives port 13050 + 321 = 13371.
    const std::string folder = (fbtest::WorkFolder() / ("server-" + std::to_string(getpid()))).string();
    const std::string port = std::to_string(13050 + getpid() % 1000);
    const std::string script = std::string(PROJECT_SOURCE_DIR) + "/scripts/firebird-server.sh";
    std::string out;
    // Without a server the remote test is skipped, not failed.
    if (fbtest::Run("bash " + fbtest::Quote(script) + " start " + fbtest::Quote(folder) + " " + port, out) != 0)
        GTEST_SKIP() << "Firebird server could not start on 127.0.0.1:" << port << ": " << out;
    // The destructor stops the server on every way out of the test, including failed ASSERTs,
    // which return early.
    struct Stop {
        std::string cmd;
        ~Stop()
        {
            std::string ignored;
            fbtest::Run(cmd, ignored);
        }
    } stop{"bash " + fbtest::Quote(script) + " stop " + fbtest::Quote(folder)};

    // The server's generated password, its trailing newline and spaces trimmed before it is
    // enciphered.
    std::string password = fbtest::ReadFile(folder + "/password");
    while (!password.empty() && std::isspace(static_cast<unsigned char>(password.back()))) password.pop_back();
    const std::string database = folder + "/data/remote.fdb";
    // A copy of the seeded database in the server's data folder, owned by the firebird user so the
    // server process can open it.
    std::filesystem::copy_file(Db->Path(), database);
    ASSERT_EQ(fbtest::Run("chown firebird:firebird " + fbtest::Quote(database), out), 0) << out;
    // Servidor takes host/port; only '3.2' is accepted here.
    WriteIni("Protocolo=1\nServidor=127.0.0.1/" + port + "\nArquivo=" + database + "\nCredenciais=" +
             Enciphered(Wrapped("SYSDBA|" + password)) + "\nVersaoBanco=" + Enciphered(Wrapped("QTDV|FORMULAS")) +
             "\nVersoesAceitas=" + Enciphered(Wrapped("3.2")) + "\n");
    ASSERT_TRUE(Dm.Conecta(false, Msg)) << Msg;
    EXPECT_TRUE(Dm.VerificaVersao(Msg)) << Msg;
    {
        // The server reports this attachment's protocol: TCPv4 shows the connection really went
        // over the loopback.
        auto q = Dm.NovaQuery(
            true, true,
            "select mon$remote_protocol p from mon$attachments where mon$attachment_id = current_connection");
        Dm.trLeitura.StartTransaction();
        q->Open();
        EXPECT_EQ(q->FieldByName("p").AsString(), "TCPv4");
        Dm.trLeitura.Commit();
    }
    // A formula written along the remote road commits as on the local one.
    ASSERT_TRUE(Dm.GravaFormula({1, 20, 10, 1}, {1, "C-01", "VERDE"}, {{1, 2}}, Msg)) << Msg;
    Dm.cnMain.Disconnect();

    // A wrong password is refused with the server's message, which never holds the password.
    WriteIni("Protocolo=1\nServidor=127.0.0.1/" + port + "\nArquivo=" + database +
             "\nCredenciais=" + Enciphered(Wrapped("SYSDBA|errada-123")) + "\n");
    EXPECT_FALSE(Dm.Conecta(false, Msg));
    EXPECT_NE(Msg.find("user name and password are not defined"), std::string::npos) << Msg;
    EXPECT_EQ(Msg.find("errada-123"), std::string::npos);
}
