// The import loops of the source data module writing through the target data module into an embedded
// Firebird database; what was written is read back with isql-fb. The source tables come from the stand-in
// "DBF" provider (SQLite tables), or, end to end, from the demo folder written by python3-dbf and read
// through the DBF provider.
#include "import/UdmDBF.h"
#include "import/UdmFDB.h"

#include "DBFSource.h"
#include "FakeDBFProvider.h"
#include "TargetTestConfig.h"
#include "dbfprovider/DBFProvider.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

class ImportaFirebird : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakedbf::Register();
        Db.Isql(importtest::kDemoCatalogue);
    }

    // Connects the target module and loads what the pre-analyses look up.
    bool Carrega(TdmFDB& fdb, bool precos)
    {
        fdb.SetPastaConfiguracao(Config.Folder());
        std::string m;
        // The && chain stops at the first load that fails, so m holds that load's message for the
        // EXPECT below. Products are loaded only for price runs (precos true); the packaging load
        // runs last in both cases.
        bool ok = fdb.Conecta(true, m) && fdb.CarregaCorantes(precos, m) && fdb.CarregaBases(m) &&
                  (!precos || fdb.CarregaProdutos(true, m)) && fdb.CarregaProdutosBasesEmbalagens(m);
        EXPECT_TRUE(ok) << m;
        return ok;
    }

    fbtest::TTestDatabase Db;
    importtest::TargetConfig Config{"import", Db.Path()};
    fakedbf::Folder Pasta{"fonte-fb"};
    std::vector<std::pair<std::int32_t, std::int32_t>> Chamadas;
    // Each callback is appended as a (done, total) pair, so a test can compare the whole sequence
    // or only its last entry.
    TAtualizaProgresso Progresso = [this](std::int32_t feitos, std::int32_t total) {
        Chamadas.emplace_back(feitos, total);
    };
};

TEST_F(ImportaFirebird, FormulasWrittenOneByOneAndAFailedOneLogged)
{
    const std::string longo(41, 'X'); // longer than cores.cod_cor_usuario: that write fails
    // Four formulas of collection 999: rows 1 and 2 share the code DV-001 with packagings 1 and 2,
    // row 3 carries the overlong code, and row 4 brings a second colour.
    Pasta.Table("latex", fakedbf::kLatex,
                {"1, '', '999', '1', 'DV-001', 'Areia', '', 'P', '1', ''",
                 "2, '', '999', '1', 'DV-001', 'Areia', '', 'P', '2', ''",
                 "3, '', '999', '1', '" + longo + "', 'Longa', '', 'M', '1', ''",
                 "4, '', '999', '1', 'DV-002', 'Azul', '', 'T', '1', ''"});
    // Colorant lines are keyed by formula id; formula 1 has two colorants and the others one each,
    // so no formula is rejected for having no colorants.
    Pasta.Table("formlatex", fakedbf::kFormlatex,
                {"1, 'AMARELO OXIDO', 12.5", "1, 'BRANCO', 3.25", "2, 'AMARELO OXIDO', 25", "3, 'PRETO', 1",
                 "4, 'AZUL FTALO', 8"});
    {
        TdmFDB fdb;
        ASSERT_TRUE(Carrega(fdb, false));
        TdmDBF dm;
        std::string m;
        ASSERT_TRUE(dm.Conecta(Pasta.Text(), m)) << m;
        dm.NaoIgnorarNomeCor(true);
        Lines erros;
        std::int32_t qtde = 0;
        // The analysis accepts all four (qtde 4, no errors): the overlong code is refused only by
        // the server when the formula is written.
        ASSERT_TRUE(dm.AnalisaFormulas(fdb, "latex", "formlatex", erros, qtde, m)) << m;
        ASSERT_EQ(qtde, 4);
        ASSERT_TRUE(erros.empty()) << erros.front();

        std::int32_t gravadas = -1;
        // One progress call comes before the first formula and one after each of the four, the
        // failed one included; gravadas counts only the three the server accepted.
        ASSERT_TRUE(dm.ImportaFormulas(fdb, erros, Progresso, gravadas, m)) << m;
        EXPECT_EQ(gravadas, 3);
        EXPECT_EQ(Chamadas,
                  (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));
        ASSERT_EQ(erros.size(), 1u);
        // The log line names the source fields as KEY="value" joined by '|', with BASE holding the
        // resolved base code, then 'Erro: ' and the server's text.
        const std::string inicio = "ID=\"3\"|GRUPO=\"999\"|LINHA=\"1\"|CODIGO=\"" + longo +
                                   "\"|DESCRICAO=\"Longa\"|BASE=\"2\"|EMBALAGEM=\"1\"|Erro: ";
        EXPECT_EQ(erros[0].substr(0, inicio.size()), inicio);
        EXPECT_NE(erros[0].find("truncation"), std::string::npos) << erros[0];
        // The server's message is flattened, so each rejected formula takes exactly one line of
        // the log.
        EXPECT_EQ(erros[0].find_first_of("\r\n"), std::string::npos) << erros[0];
    }
    // Colour codes given in import order; every formula with its colorants; the failed one left nothing.
    EXPECT_EQ(Db.Value("select cast(list(cod_cor_usuario || '=' || cod_cor || '=' || nome_cor, ',') as varchar(4000)) "
                       "from (select * from "
                       "cores where cod_colecao = 999 and tipo = 'P' order by cod_cor desc)"),
              "DV-001=-1=Areia,DV-002=-2=Azul");
    // DV-001 keeps colour code -1 for both of its packagings; formula 3 failed without using a
    // code, so DV-002 receives -2.
    EXPECT_EQ(Db.Value("select cast(list(cod_cor || '/' || cod_produto || '/' || cod_base || '/' || cod_embalagem, "
                       "',') as varchar(4000)) from "
                       "(select * from formulas where cod_colecao = 999 order by cod_cor desc, cod_embalagem)"),
              "-1/1/1/1,-1/1/1/2,-2/1/3/1");
    // Colorant rows of formulas 1, 2 and 4 only: the PRETO line of the failed formula 3 left
    // nothing behind.
    EXPECT_EQ(Db.Value("select cast(list(cod_cor || '/' || cod_embalagem || '/' || cod_corante || '=' || "
                       "cast(quantidade_corante as numeric(9,2)), ',') as varchar(4000)) from (select * from "
                       "formulas_corantes order by "
                       "cod_cor desc, cod_embalagem, cod_corante)"),
              "-1/1/1=12.50,-1/1/3=3.25,-1/2/1=25.00,-2/1/2=8.00");
}

TEST_F(ImportaFirebird, PricesWrittenIntoTheChosenTable)
{
    // Builds one price row from product code, description, packaging and value, every other column
    // zero or empty. Here the two colorants carry no packaging and the two bases packaging 1.
    auto preco = [](const std::string& produto, const std::string& descricao, const std::string& emba, const char* v) {
        return "0, '" + produto + "', '" + descricao + "', 0, 0, '', '" + emba + "', " + v +
               ", 0, '', '', 0, '', '', 0, 0";
    };
    Pasta.Table("precos", fakedbf::kPrecos,
                {preco("AMARELO OXIDO", "AMARELO OXIDO", "", "48.9"), preco("BRANCO", "BRANCO", "", "21"),
                 preco("LA-P-18", "BASE P LATEX ACRILICO", "1", "189.9"),
                 preco("ES-P-36", "BASE P ESMALTE SINTETICO", "1", "59.9")});
    {
        TdmFDB fdb;
        ASSERT_TRUE(Carrega(fdb, true));
        // Financial table 1 is the target; the read-backs below filter on cod_tabela = 1.
        fdb.CodTabelaFinanceira(1);
        TdmDBF dm;
        std::string m;
        ASSERT_TRUE(dm.Conecta(Pasta.Text(), m)) << m;
        Lines erros;
        std::int32_t qtde = 0;
        // Both analyses append to the same erros, which must still be empty before anything is
        // written.
        ASSERT_TRUE(dm.AnalisaPrecosCorantes(fdb, "precos", erros, qtde, m)) << m;
        ASSERT_TRUE(dm.AnalisaPrecosEmbalagens(fdb, "precos", erros, qtde, m)) << m;
        ASSERT_TRUE(erros.empty()) << erros.front();
        std::int32_t corantes = -1, embalagens = -1;
        // Two colorant prices and two packaging prices are written; the progress total counts all
        // four rows, so the last call is (4, 4).
        ASSERT_TRUE(dm.ImportaPrecos(fdb, erros, Progresso, corantes, embalagens, m)) << m;
        EXPECT_EQ(corantes, 2);
        EXPECT_EQ(embalagens, 2);
        EXPECT_TRUE(erros.empty());
        EXPECT_EQ(Chamadas.back(), (std::pair<std::int32_t, std::int32_t>{4, 4}));
    }
    // Colorant prices arrive divided by 1000: 48.9 is stored as 0.04890 and 21 as 0.02100.
    EXPECT_EQ(Db.Value("select cast(list(cod_corante || '=' || cast(preco_custo as numeric(12,5)), ',') as "
                       "varchar(4000)) from (select * from "
                       "corantes_tabelas where cod_tabela = 1 order by cod_corante)"),
              "1=0.04890,3=0.02100");
    // Packaging prices are stored as read: 189.9 becomes 189.90 for product 1 and 59.9 becomes
    // 59.90 for product 2.
    EXPECT_EQ(
        Db.Value(
            "select cast(list(cod_produto || '/' || cod_base || '/' || cod_embalagem || '=' || "
            "cast(preco_custo as numeric(9,2)), ',') as varchar(4000)) from (select * from produtos_be_tabelas where "
            "cod_tabela = 1 order by cod_produto)"),
        "1/1/1=189.90,2/1/1=59.90");
}

TEST_F(ImportaFirebird, DemoFolderEndToEndThroughTheDBFProvider)
{
    // A missing python3-dbf fails the test instead of skipping it, so the end-to-end road cannot
    // pass without having run.
    if (!dbfsource::HasPythonDbf()) FAIL() << "python3-dbf is not installed (Debian package python3-dbf)";
    // From here Conecta reads, through the DBF provider, the real files that WriteDemo puts in
    // Pasta.
    RegisterDBFProvider();
    dbfsource::WriteDemo(Pasta.Text());
    // Common tail of the messages for colorants that the target database lacks.
    const std::string nadaConsta = " não encontrado no banco de dados do Quarvel-TinzorDV";
    {
        TdmFDB fdb;
        ASSERT_TRUE(Carrega(fdb, true));
        fdb.CodTabelaFinanceira(1);
        TdmDBF dm;
        std::string m, f, c, p;
        Lines analise;
        ASSERT_TRUE(dm.Conecta(Pasta.Text(), m)) << m;
        // VerificaTabelas fills f, c and p with the formula, colorant and price table names used
        // below; an empty analise means it had nothing to report.
        ASSERT_TRUE(dm.VerificaTabelas(true, Pasta.Text(), f, c, p, analise, m)) << m;
        ASSERT_TRUE(analise.empty());

        dm.NaoIgnorarNomeCor(true);
        Lines erros;
        std::int32_t qtde = 0;
        ASSERT_TRUE(dm.AnalisaFormulas(fdb, f, c, erros, qtde, m)) << m;
        const std::string t = "Tabela=\"latex\"|";
        // One line for each rejected row, each prefixed by its table: the formula rows first in id
        // order, then the colorant lines (IDLATEX, PIGTO, QTDE), and last the formula left with no
        // colorant, whose line has an empty field before 'Erro'.
        EXPECT_EQ(
            erros,
            (Lines{
                t + "ID=\"8\"|GRUPO=\"999\"|LINHA=\"1\"|CODIGO=\"\"|DESCRICAO=\"Sem "
                    "código\"|BASEAPELID=\"P\"|EMBALAGEM=\"1\"|Erro: Código da cor inválido",
                t + "ID=\"9\"|GRUPO=\"999\"|LINHA=\"X1\"|CODIGO=\"DV-006\"|DESCRICAO=\"Linha "
                    "errada\"|BASEAPELID=\"P\"|EMBALAGEM=\"1\"|Erro: Produto inválido",
                t + "ID=\"10\"|GRUPO=\"999\"|LINHA=\"1\"|CODIGO=\"DV-007\"|DESCRICAO=\"Embalagem "
                    "errada\"|BASEAPELID=\"P\"|EMBALAGEM=\"G\"|Erro: Embalagem inválida",
                t + "ID=\"11\"|GRUPO=\"999\"|LINHA=\"1\"|CODIGO=\"DV-008\"|DESCRICAO=\"Base "
                    "desconhecida\"|BASEAPELID=\"X\"|EMBALAGEM=\"1\"|Erro: Base \"X\" não encontrada no banco de dados "
                    "do Quarvel-TinzorDV",
                t + "ID=\"12\"|GRUPO=\"999\"|LINHA=\"2\"|CODIGO=\"DV-009\"|DESCRICAO=\"Não "
                    "autorizada\"|BASEAPELID=\"M\"|EMBALAGEM=\"1\"|Erro: Produto: 2 - Base: 2 - Embalagem: 1|não "
                    "encontrado / autorizado no banco de dados do Quarvel-TinzorDV",
                t + "ID=\"13\"|GRUPO=\"999\"|LINHA=\"1\"|CODIGO=\"DV-001\"|DESCRICAO=\"Areia do "
                    "Deserto\"|BASEAPELID=\"P\"|EMBALAGEM=\"1\"|Erro: Fórmula duplicada",
                t + "IDLATEX=\"14\"|PIGTO=\"PRETO\"|QTDE=\"0\"|Erro: Quantidade inválida",
                t + "IDLATEX=\"15\"|PIGTO=\"VERDE FTALO\"|QTDE=\"1\"|Erro: Corante \"VERDE FTALO\"" + nadaConsta,
                t + "IDLATEX=\"17\"|PIGTO=\"AZUL FTALO\"|QTDE=\"2\"|Erro: Corante duplicado",
                t + "ID=\"16\"|GRUPO=\"999\"|CODIGO=\"DV-012\"|DESCRICAO=\"Sem corantes\"||Erro: Fórmula sem corantes",
            }));
        // Six formulas pass and all six are written below, while the read-back shows five colours,
        // so at least one colour carries more than one formula.
        EXPECT_EQ(qtde, 6);

        ASSERT_TRUE(dm.VerificaTabelas(false, Pasta.Text(), f, c, p, analise, m)) << m;
        dm.LimpaPrecos();
        erros.clear();
        ASSERT_TRUE(dm.AnalisaPrecosCorantes(fdb, p, erros, qtde, m)) << m;
        EXPECT_EQ(qtde, 4);
        ASSERT_TRUE(dm.AnalisaPrecosEmbalagens(fdb, p, erros, qtde, m)) << m;
        EXPECT_EQ(qtde, 4);
        const std::string tp = "Tabela=\"precos\"|";
        // Four price rows are refused, each for its own reason, while qtde stays at 4 after both
        // analyses.
        EXPECT_EQ(erros,
                  (Lines{
                      tp + "PRODUTO=\"SECANTE\"|DESCRICAO=\"SECANTE UNIVERSAL\"|Erro: Corante \"SECANTE\"" + nadaConsta,
                      tp + "PRODUTO=\"LA-X\"|DESCRICAO=\"BASE T\"|Erro: Base / Produto inválido",
                      tp + "PRODUTO=\"LA-T\"|DESCRICAO=\"BASE T LATEX ACRILICO\"|Erro: Código de embalagem inválido",
                      tp + "PRODUTO=\"ES-M\"|DESCRICAO=\"BASE M ESMALTE SINTETICO\"|Erro: Produto: 2 - Base: 2 - "
                           "Embalagem: 1|não encontrado / autorizado no banco de dados do Quarvel-TinzorDV",
                  }));

        // erros is cleared so that any line the writes add fails the EXPECT below.
        erros.clear();
        std::int32_t gravadas = -1, corantes = -1, embalagens = -1;
        ASSERT_TRUE(dm.ImportaFormulas(fdb, erros, Progresso, gravadas, m)) << m;
        EXPECT_EQ(gravadas, 6);
        ASSERT_TRUE(dm.ImportaPrecos(fdb, erros, Progresso, corantes, embalagens, m)) << m;
        EXPECT_EQ(corantes, 4);
        EXPECT_EQ(embalagens, 4);
        EXPECT_TRUE(erros.empty());
    }
    // Colour codes follow the source order; names as read, collapsed.
    EXPECT_EQ(Db.Value("select cast(list(cod_cor || '=' || cod_cor_usuario || '=' || nome_cor, ',') as varchar(4000)) "
                       "from (select * from cores where cod_colecao = 999 order by cod_cor desc)"),
              "-1=DV-001=Areia do Deserto,-2=DV-002=Azul Sereno,-3=DV-003=Verde Musgo,-4=DV-004=Cinza Urbano,"
              "-5=DV-005=Terracota Clara");
    // Fifteen colorant rows across the six written formulas.
    EXPECT_EQ(Db.Value("select count(*) from formulas_corantes"), "15");
    // Packaging prices land in table 1, sorted by product, base and packaging; product 1 has two
    // packagings of base 1 and a second base.
    EXPECT_EQ(
        Db.Value("select cast(list(cod_produto || '/' || cod_base || '/' || cod_embalagem || '=' || "
                 "cast(preco_custo as numeric(9,2)), ',') as varchar(4000)) from (select * from produtos_be_tabelas "
                 "where cod_tabela = 1 order by cod_produto, cod_base, cod_embalagem)"),
        "1/1/1=189.90,1/1/2=49.90,1/2/1=179.90,2/1/1=59.90");
}

} // namespace
