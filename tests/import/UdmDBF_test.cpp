// The source data module over the stand-in "DBF" provider (SQLite tables in a folder) and a catalogue of
// its own in place of the target module: identification, both pre-analyses with their exact error lines,
// and the import loops with failing writes.
#include "import/UdmDBF.h"

#include "DBFSource.h"
#include "FakeDBFProvider.h"
#include "dbfprovider/DBFProvider.h"
#include "import/funcoes/funcoes.comum.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Target catalogue and writer. Lookups answer from the maps; writes succeed unless the test says otherwise.
class Destino : public imp::TDestinoImportacao {
public:
    // Base names resolve by exact key, so any other name, such as "Z" in the source rows, gets the
    // "não encontrada" message built in LocalizaBase. "A" is code 1 and "B" is code 2 in every
    // test.
    std::map<std::string, std::int32_t> bases{{"A", 1}, {"B", 2}};
    // Both product names start with "PROD", so the price description "BASE A PROD COM ESPACO" must
    // resolve to 5 and "BASE A PROD" to 6. The expected keys {5, 1, 18} and {6, 1, 1} depend on
    // that.
    std::map<std::string, std::int32_t> produtos{{"PROD COM ESPACO", 5}, {"PROD", 6}};
    // Only AZ, PR and AM are known colorants (10, 11, 12). Rows naming XX produce the "Corante
    // \"XX\" não encontrado" line.
    std::map<std::string, std::int32_t> corantes{{"AZ", 10}, {"PR", 11}, {"AM", 12}};
    // Colorant 12 has no name entry. The price loop test also erases 11, so its error line falls
    // back to the code "11".
    std::map<std::int32_t, std::string> nomesCorantes{{10, "AZUL"}, {11, "PRETO"}};
    // Volumes exist for 10 and 11 only, so AM (12) prices fail with the volume message. The
    // expected colorant prices equal price × volume / 1000 for these rows: 12.5 × 900 / 1000 =
    // 11.25 and 20 × 900 / 1000 = 18.
    std::map<std::int32_t, double> volumes{{10, 900}, {11, 1000}};
    // Tuples are (product, base, package). A formula row with LINHA 1, BASEAPELID A and EMBALAGEM
    // 1 maps to (1, 1, 1). LINHA 9 maps to (9, 1, 1), which is absent and yields the "não
    // autorizado" line.
    std::set<std::tuple<int, int, int>> autorizadas{{1, 1, 1}, {1, 1, 2}, {1, 1, 3}, {2, 2, 1}, {5, 1, 18}, {6, 1, 1}};

    // An empty string from a hook means the write succeeds and is recorded. Any other text becomes
    // the write's message and the record is skipped. Tests replace the hooks per case.
    std::function<std::string(const TRegFormula&)> falhaFormula = [](const TRegFormula&) { return std::string(); };
    std::function<std::string(std::int32_t)> falhaPrecoCorante = [](std::int32_t) { return std::string(); };
    // Text returned by AutorizaEmbalagensFormulas; empty means success.
    std::string falhaAutoriza;
    // Successful writes in call order: the formula key, its colour and its colorant-to-amount map.
    // Tests use them to check exactly what the import loop passed.
    std::vector<std::tuple<TRegFormula, TRegCor, std::map<std::int32_t, double>>> formulasGravadas;
    std::vector<TRegCorantePreco> precosCorantesGravados;
    std::vector<TRegEmbalagemPreco> precosEmbalagensGravados;
    // Counts every authorisation call, failing or not, so tests can tell whether the loop reached
    // that step.
    int autorizacoes = 0;

    // Each Localiza method delegates to Acha with its own map and its own not-found text.
    bool LocalizaBase(const std::string& nome, std::int32_t& codigo, std::string& mensagem) override
    {
        return Acha(bases, nome, codigo, mensagem, "Base \"" + nome + "\" não encontrada");
    }
    bool LocalizaProduto(const std::string& nome, std::int32_t& codigo, std::string& mensagem) override
    {
        return Acha(produtos, nome, codigo, mensagem, "Produto \"" + nome + "\" não encontrado");
    }
    bool LocalizaCorante(const std::string& nome, std::int32_t& codigo, std::string& mensagem) override
    {
        return Acha(corantes, nome, codigo, mensagem, "Corante \"" + nome + "\" não encontrado");
    }
    // The key is authorised only if its (product, base, package) triple is in the set. The failure
    // message contains a "|" of its own, and the analysis lines keep it verbatim.
    bool VerificaProdutoBaseEmbalagem(const TKeyProdutoBaseEmbalagem& k, std::string& mensagem) override
    {
        if (autorizadas.count({k.CodProduto, k.CodBase, k.CodEmbalagem})) return true;
        mensagem = "Produto: " + std::to_string(k.CodProduto) + " - Base: " + std::to_string(k.CodBase) +
                   " - Embalagem: " + std::to_string(k.CodEmbalagem) + "|não autorizado";
        return false;
    }
    // Fails with a short message when the code has no name. The price loop then names the colorant
    // by its number.
    bool LocalizaNomeCorante(std::int32_t codigo, std::string& nome, std::string& mensagem) override
    {
        return Acha(nomesCorantes, codigo, nome, mensagem, "sem nome");
    }
    bool LocalizaVolumeCorante(std::int32_t codigo, double& volume, std::string& mensagem) override
    {
        return Acha(volumes, codigo, volume, mensagem,
                    "Volume do corante " + std::to_string(codigo) + " não encontrado");
    }
    // Asks falhaFormula first and stores the write only on an empty answer, so the returned bool
    // and the recorded list always agree.
    bool GravaFormula(const TRegFormula& f, const TRegCor& cor, const std::map<std::int32_t, double>& c,
                      std::string& mensagem) override
    {
        mensagem = falhaFormula(f);
        if (mensagem.empty()) formulasGravadas.emplace_back(f, cor, c);
        return mensagem.empty();
    }
    // Counts the call before answering, so a failing authorisation is still counted.
    bool AutorizaEmbalagensFormulas(std::string& mensagem) override
    {
        ++autorizacoes;
        mensagem = falhaAutoriza;
        return mensagem.empty();
    }
    // Same pattern as GravaFormula, decided by the colorant code alone.
    bool GravaPrecoCorante(const TRegCorantePreco& p, std::string& mensagem) override
    {
        mensagem = falhaPrecoCorante(p.CodCorante);
        if (mensagem.empty()) precosCorantesGravados.push_back(p);
        return mensagem.empty();
    }
    bool GravaPrecoEmbalagem(const TRegEmbalagemPreco& p, std::string& mensagem) override
    {
        // Product 6 always fails with a message holding a CRLF. The expected import line shows
        // that break turned into "|".
        if (p.Chave.CodProduto == 6) {
            mensagem = "lock conflict\r\nconcurrent update";
            return false;
        }
        precosEmbalagensGravados.push_back(p);
        return true;
    }

private:
    // Shared lookup for every Localiza method. On a hit it copies the mapped value into the out
    // parameter. On a miss it leaves that parameter untouched and sets the given message.
    template <typename M, typename K, typename V>
    static bool Acha(const M& mapa, const K& chave, V& valor, std::string& mensagem, const std::string& erro)
    {
        auto it = mapa.find(chave);
        if (it == mapa.end()) {
            mensagem = erro;
            return false;
        }
        valor = it->second;
        return true;
    }
};

class UdmDBFTest : public ::testing::Test {
protected:
    // Registering before each test makes the provider available to TdmDBF's connection.
    void SetUp() override { fakedbf::Register(); }

    // Connects the module to the fixture folder and records a non-fatal failure carrying the
    // module's message. Callers wrap it in ASSERT_TRUE to stop on failure.
    bool Conecta()
    {
        std::string mensagem;
        const bool ok = dm.Conecta(pasta.Text(), mensagem);
        EXPECT_TRUE(ok) << mensagem;
        return ok;
    }

    fakedbf::Folder pasta{"fonte"};
    // Each test gets a fresh data module and a fresh catalogue, with an empty folder named "fonte"
    // built by the fixture.
    TdmDBF dm;
    Destino destino;
};

// ---------------------------------------------------------------------------------------------------------
// Connection

TEST_F(UdmDBFTest, FolderNameCannotAddConnectionOptions)
{
    // The folder name contains ";", "=" and quotes, which would read as extra connection options
    // if the name were spliced into an option string.
    fakedbf::Folder estranha{"a;Direct=False;x=\"y\""};
    std::string mensagem;
    ASSERT_TRUE(dm.Conecta(estranha.Text(), mensagem)) << mensagem;
    // The provider must receive the whole name as the folder.
    EXPECT_EQ(fakedbf::Connection::LastFolder, estranha.Text());
    // DBF.Direct must still be "True", not the "False" carried inside the folder name.
    const std::string* direct = dm.cnDBF.SpecificOptions().FindValue("DBF.Direct");
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(*direct, "True");
}

TEST_F(UdmDBFTest, FailedConnectionNamesTheSourceDatabase)
{
    std::string mensagem;
    // The path does not exist inside the folder, so connecting fails.
    EXPECT_FALSE(dm.Conecta((pasta.Path() / "missing").string(), mensagem));
    // The message is a fixed prefix, a "|" separator, then the provider's own error text quoting
    // the path.
    EXPECT_EQ(mensagem, "Erro ao conectar ao banco de dados do software imobiliário da Dravona!|\"" +
                            (pasta.Path() / "missing").string() + "\" is not a valid path");
    // A failed attempt leaves the connection closed.
    EXPECT_FALSE(dm.cnDBF.GetConnected());
}

// ---------------------------------------------------------------------------------------------------------
// Identification

struct CasoIdentificacao {
    // Used as the generated test name suffix.
    const char* nome;
    // Writes the source tables into the folder before connecting.
    std::function<void(fakedbf::Folder&)> prepara;
    // Selects formula mode (latex and formlatex) or price mode (precos) in VerificaTabelas.
    bool formulas;
    bool resultado;
    // Exact analysis lines, each "table=kind=text"; empty when the tables are recognised.
    Lines analise;
};

// A formula row of group "999" with base nickname "A". Identification looks for such a row before
// it inspects the colorant table.
const std::string kLinhaLatex = "1, 'G', '999', '1', 'C1', 'Cor', 'B', 'A', '1', ''";

class Identificacao : public UdmDBFTest, public ::testing::WithParamInterface<CasoIdentificacao> {};

TEST_P(Identificacao, GivesKindAndAnalysisLines)
{
    const auto& caso = GetParam();
    caso.prepara(pasta);
    ASSERT_TRUE(Conecta());
    // Outputs start non-empty, showing that VerificaTabelas clears mensagem and replaces analise
    // rather than appending to them.
    std::string f, c, p, mensagem = "old";
    Lines analise{"old line"};
    // Recognition problems go to analise, never to mensagem; mensagem stays empty in every case.
    EXPECT_EQ(dm.VerificaTabelas(caso.formulas, pasta.Text(), f, c, p, analise, mensagem), caso.resultado);
    EXPECT_EQ(mensagem, "");
    EXPECT_EQ(analise, caso.analise);
    // In formula mode the formula and colorant table names come back and the price name is empty.
    // In price mode only the price name is checked.
    if (caso.formulas) {
        EXPECT_EQ(f, "latex");
        EXPECT_EQ(c, "formlatex");
        EXPECT_EQ(p, "");
    } else {
        EXPECT_EQ(p, "precos");
    }
}

// Writes both formula tables. The latex column list varies per case, while formlatex always uses
// the standard columns.
void Fontes(fakedbf::Folder& d, const std::string& colunasLatex, std::initializer_list<std::string> latex,
            std::initializer_list<std::string> formlatex)
{
    d.Table("latex", colunasLatex, latex);
    d.Table("formlatex", fakedbf::kFormlatex, formlatex);
}

// Cases cover accepted layouts (exact, extra trailing column, lower-case names) and each rejection
// kind an analysis line can carry. The lambda names each instance after the case.
INSTANTIATE_TEST_SUITE_P(
    Casos, Identificacao,
    ::testing::Values(
        CasoIdentificacao{
            "Exact", [](auto& d) { Fontes(d, fakedbf::kLatex, {kLinhaLatex}, {"1, 'AZ', 1"}); }, true, true, {}},
        CasoIdentificacao{"ExtraTrailingColumn",
                          [](auto& d) {
                              // The table holds every expected column followed by one more, and
                              // that is accepted.
                              Fontes(d, std::string(fakedbf::kLatex) + ", EXTRA TEXT", {kLinhaLatex + ", 'x'"},
                                     {"1, 'AZ', 1"});
                          },
                          true,
                          true,
                          {}},
        CasoIdentificacao{"LowerCaseNames",
                          [](auto& d) {
                              // Column names are compared without regard to letter case.
                              Fontes(d,
                                     "id INTEGER, grupobase TEXT, grupo TEXT, linha TEXT, codigo TEXT, descricao TEXT, "
                                     "base TEXT, baseapelid TEXT, embalagem TEXT, ultatualiz TEXT",
                                     {kLinhaLatex}, {"1, 'AZ', 1"});
                          },
                          true,
                          true,
                          {}},
        CasoIdentificacao{"MissingColumn",
                          [](auto& d) {
                              // BASEAPELID is left out, so latex is reported unknown even though
                              // its row is otherwise well formed.
                              Fontes(d,
                                     "ID INTEGER, GRUPOBASE TEXT, GRUPO TEXT, LINHA TEXT, CODIGO TEXT, DESCRICAO TEXT, "
                                     "BASE TEXT, EMBALAGEM TEXT, ULTATUALIZ TEXT",
                                     {"1, 'G', '999', '1', 'C1', 'Cor', 'B', '1', ''"}, {"1, 'AZ', 1"});
                          },
                          true,
                          false,
                          {"latex=Desconhecido=Arquivo desconhecido"}},
        // Only the first columns of the expected list: not the formula table.
        CasoIdentificacao{"OnlyBeginningOfList",
                          [](auto& d) { Fontes(d, "ID INTEGER", {"1"}, {"1, 'AZ', 1"}); },
                          true,
                          false,
                          {"latex=Desconhecido=Arquivo desconhecido"}},
        CasoIdentificacao{"ColorantTableShort",
                          [](auto& d) {
                              // The colorant table lacks QTDE, so formlatex is the table reported
                              // unknown.
                              d.Table("latex", fakedbf::kLatex, {kLinhaLatex});
                              d.Table("formlatex", "IDLATEX INTEGER, PIGTO TEXT", {"1, 'AZ'"});
                          },
                          true,
                          false,
                          {"formlatex=Desconhecido=Arquivo desconhecido"}},
        // No row of group 999: the colorant table is not looked at (it would fail).
        CasoIdentificacao{"NoCustomFormula",
                          [](auto& d) {
                              // The only row is group "001". formlatex would fail if read, and the
                              // single latex line expected shows it was not.
                              d.Table("latex", fakedbf::kLatex, {"1, 'G', '001', '1', 'C1', 'Cor', 'B', 'A', '1', ''"});
                              d.File("formlatex.dbf", "FALHA:broken");
                          },
                          true,
                          false,
                          {"latex=FormulaVazio=Arquivo de fórmula sem fórmula personalizada"}},
        CasoIdentificacao{"EmptyColorantTable",
                          [](auto& d) { Fontes(d, fakedbf::kLatex, {kLinhaLatex}, {}); },
                          true,
                          false,
                          {"formlatex=FormulaCoranteVazio=Arquivo de corantes das fórmula vazio"}},
        CasoIdentificacao{"UnreadableTableOneLine",
                          [](auto& d) {
                              // A read error's CRLF and LF breaks both become "|", keeping the
                              // analysis entry on one line: "first line|second line|third".
                              d.File("latex.dbf", "FALHA:first line\r\nsecond line\nthird");
                              // formlatex is empty, yet only the latex line appears.
                              d.Table("formlatex", fakedbf::kFormlatex, {});
                          },
                          true,
                          false,
                          {"latex=Erro=first line|second line|third"}},
        CasoIdentificacao{"Prices",
                          [](auto& d) {
                              // One price row is enough for price mode to succeed.
                              d.Table("precos", fakedbf::kPrecos,
                                      {"1, 'AZ', 'X', 0, 0, '', '', 1, 0, '', '', 0, '', '', 0, 0"});
                          },
                          false,
                          true,
                          {}},
        CasoIdentificacao{"EmptyPrices",
                          [](auto& d) { d.Table("precos", fakedbf::kPrecos, {}); },
                          false,
                          false,
                          {"precos=PrecoVazio=Arquivo de preço sem preços"}},
        CasoIdentificacao{"PricesShort",
                          [](auto& d) { d.Table("precos", "ORDEM INTEGER, PRODUTO TEXT", {"1, 'x'"}); },
                          false,
                          false,
                          {"precos=Desconhecido=Arquivo desconhecido"}}),
    [](const auto& info) { return std::string(info.param.nome); });

TEST_F(UdmDBFTest, MissingTableFileGivesNotFoundMessage)
{
    // Only latex exists, so formlatex.dbf cannot be found.
    pasta.Table("latex", fakedbf::kLatex, {kLinhaLatex});
    ASSERT_TRUE(Conecta());
    std::string f, c, p, mensagem;
    Lines analise;
    EXPECT_FALSE(dm.VerificaTabelas(true, pasta.Text(), f, c, p, analise, mensagem));
    // A missing file stops identification with a message naming the file and the folder on two
    // CRLF-separated lines. No analysis line is added.
    EXPECT_EQ(mensagem, "Não foi possível localizar o arquivo: \"formlatex.dbf\" em\r\n\"" + pasta.Text() + "\"");
    EXPECT_TRUE(analise.empty());
}

TEST_F(UdmDBFTest, TableFilesFoundWhateverTheirLetterCase)
{
    pasta.Table("precos", fakedbf::kPrecos, {});
    // The table file gets an upper-case name and extension. VerificaTabelas must still find it and
    // report it as "precos".
    std::filesystem::rename(pasta.Path() / "precos.dbf", pasta.Path() / "PRECOS.DBF");
    std::string f, c, p, mensagem;
    Lines analise;
    // No connection is made here; only the file lookup message and the returned name are checked.
    dm.VerificaTabelas(false, pasta.Text(), f, c, p, analise, mensagem);
    EXPECT_EQ(mensagem.find("Não foi possível localizar"), std::string::npos) << mensagem;
    EXPECT_EQ(p, "precos");
}

// ---------------------------------------------------------------------------------------------------------
// Formula pre-analysis

// Rows: ID, GRUPOBASE, GRUPO, LINHA, CODIGO, DESCRICAO, BASE, BASEAPELID, EMBALAGEM, ULTATUALIZ.
void FonteFormulas(fakedbf::Folder& d)
{
    // Each row sets up one case. ID 1's code "  ab  c " becomes "AB C" (trimmed, upper-cased,
    // inner spaces collapsed) as colour 1. ID 3 repeats that code with a name differing only in
    // case, ID 4 with a different name, and ID 9 repeats ID 1's formula. ID 11 is group "001" and
    // is skipped.
    d.Table("latex", fakedbf::kLatex,
            {
                "1, '', '999', '1', '  ab  c ', ' Azul  Claro ', '', 'A', '1', ''", // code "AB C", colour 1
                "2, '', '999', '1', '   ', 'Nada', '', 'A', '1', ''",               // blank code
                "3, '', '999', '1', 'ab c', 'AZUL CLARO', '', 'A', '2', ''",        // same name but for case
                "4, '', '999', '1', 'AB C', 'Verde', '', 'A', '3', ''",             // another name
                "5, '', '999', 'x', 'V1', 'Vermelho', '', 'A', '1', ''",            // no colour number used
                "6, '', '999', '1', 'V2', 'Verde', '', 'A', 'y', ''",
                "7, '', '999', '1', 'V3', 'Roxo', '', 'Z', '1', ''",
                "8, '', '999', '9', 'V4', 'Roxo', '', 'A', '1', ''",
                "9, '', '999', '1', 'AB  C', 'Azul Claro', '', 'A', '1', ''", // same formula as ID 1
                "10, '', '999', '2', 'V5', 'Preto', '', 'B', '1', ''",        // colour 2
                "11, '', '001', '2', 'V0', 'Outro grupo', '', 'B', '1', ''",  // not read
                "12, '', '999', '2', 'V6', 'Branco', '', 'B', '1', ''",       // colorant with 0
                "13, '', '999', '2', 'V7', 'Cinza', '', 'B', '1', ''",        // no colorants
                "14, '', '999', '2', 'V8', 'Ocre', '', 'B', '1', ''",         // unknown colorant
                "15, '', '999', '2', 'V9', 'Ouro', '', 'B', '1', ''",         // colorant twice
            });
    // Among the colorant rows, 12 has a zero amount, 14 names an unknown XX and 15 lists AZ twice.
    // Rows for 11 (skipped group) and 999 (no formula) yield no line.
    d.Table("formlatex", fakedbf::kFormlatex,
            {"1, 'AZ', 1.5", "1, 'PR', 2", "3, 'AZ', 1", "4, 'AM', 0.25", "10, 'AM', 3", "12, 'AZ', 0", "12, 'PR', 1",
             "14, 'XX', 1", "14, 'AZ', 1", "15, 'AZ', 1", "15, 'AZ', 2", "11, 'AZ', 1", "999, 'AZ', 1"});
}

TEST_F(UdmDBFTest, FormulaPreAnalysisWritesExactLinesAndBuildsFormulasInSourceOrder)
{
    // Runs the same source twice, once per name-check setting. Each round rewrites the folder and
    // reconnects the module.
    for (bool naoIgnorar : {true, false}) {
        SCOPED_TRACE(naoIgnorar);
        FonteFormulas(pasta);
        ASSERT_TRUE(Conecta());
        // With the check on, a code whose name differs from the first one read (ID 4) is rejected.
        // With it off, ID 4 becomes a fourth formula.
        dm.NaoIgnorarNomeCor(naoIgnorar);
        Lines erros;
        std::int32_t qtde = -1;
        std::string mensagem;
        ASSERT_TRUE(dm.AnalisaFormulas(destino, "latex", "formlatex", erros, qtde, mensagem)) << mensagem;
        const std::string t = "Tabela=\"latex\"|";
        // A code that is blank after trimming is rejected, and the line still quotes the raw three
        // spaces.
        Lines esperadas{t + "ID=\"2\"|GRUPO=\"999\"|LINHA=\"1\"|CODIGO=\"   "
                            "\"|DESCRICAO=\"Nada\"|BASEAPELID=\"A\"|EMBALAGEM=\"1\"|Erro: Código da cor inválido"};
        if (naoIgnorar)
            esperadas.push_back(t + "ID=\"4\"|GRUPO=\"999\"|LINHA=\"1\"|CODIGO=\"AB "
                                    "C\"|DESCRICAO=\"Verde\"|BASEAPELID=\"A\"|EMBALAGEM=\"3\"|Erro: Nome da cor difere "
                                    "do nome lido anteriormente para este código de cor");
        // Latex-row lines come first in read order, then colorant-row lines, then the formula left
        // with no colorants (ID 13). That last line omits LINHA, BASEAPELID and EMBALAGEM and has
        // an empty field before "Erro".
        for (const std::string& l : Lines{
                 "ID=\"5\"|GRUPO=\"999\"|LINHA=\"x\"|CODIGO=\"V1\"|DESCRICAO=\"Vermelho\"|BASEAPELID=\"A\"|EMBALAGEM="
                 "\"1\"|Erro: Produto inválido",
                 "ID=\"6\"|GRUPO=\"999\"|LINHA=\"1\"|CODIGO=\"V2\"|DESCRICAO=\"Verde\"|BASEAPELID=\"A\"|EMBALAGEM="
                 "\"y\"|Erro: Embalagem inválida",
                 "ID=\"7\"|GRUPO=\"999\"|LINHA=\"1\"|CODIGO=\"V3\"|DESCRICAO=\"Roxo\"|BASEAPELID=\"Z\"|EMBALAGEM=\"1\"|"
                 "Erro: Base \"Z\" não encontrada",
                 "ID=\"8\"|GRUPO=\"999\"|LINHA=\"9\"|CODIGO=\"V4\"|DESCRICAO=\"Roxo\"|BASEAPELID=\"A\"|EMBALAGEM=\"1\"|"
                 "Erro: Produto: 9 - Base: 1 - Embalagem: 1|não autorizado",
                 "ID=\"9\"|GRUPO=\"999\"|LINHA=\"1\"|CODIGO=\"AB  C\"|DESCRICAO=\"Azul "
                 "Claro\"|BASEAPELID=\"A\"|EMBALAGEM=\"1\"|Erro: Fórmula duplicada",
                 "IDLATEX=\"12\"|PIGTO=\"AZ\"|QTDE=\"0\"|Erro: Quantidade inválida",
                 "IDLATEX=\"14\"|PIGTO=\"XX\"|QTDE=\"1\"|Erro: Corante \"XX\" não encontrado",
                 "IDLATEX=\"15\"|PIGTO=\"AZ\"|QTDE=\"2\"|Erro: Corante duplicado",
                 "ID=\"13\"|GRUPO=\"999\"|CODIGO=\"V7\"|DESCRICAO=\"Cinza\"||Erro: Fórmula sem corantes",
             })
            esperadas.push_back(t + l);
        // The whole list must match, including order and count.
        EXPECT_EQ(erros, esperadas);
        EXPECT_EQ(mensagem, "");

        // Valid formulas in source order, with their colorants; colour numbers by first accepted row.
        std::vector<std::pair<std::string, TRegFormula>> ids;
        // Formula keys read (product, base, colour, package). ID 3 is {1, 1, 1, 2} because only
        // its package differs. ID 10 is {2, 2, 2, 1}: LINHA 2, base B and colour 2.
        for (const auto& [id, f] : dm.IdFormulas()) ids.emplace_back(id, f);
        std::vector<std::pair<std::string, TRegFormula>> idsEsperados{
            {"1", {1, 1, 1, 1}}, {"3", {1, 1, 1, 2}}, {"10", {2, 2, 2, 1}}};
        // ID 4 goes between ID 3 and ID 10 because results keep source order.
        if (!naoIgnorar) idsEsperados.insert(idsEsperados.begin() + 2, {"4", {1, 1, 1, 3}});
        EXPECT_EQ(ids, idsEsperados);
        // The returned count, QtdeFormulas and the dictionary size all agree.
        EXPECT_EQ(qtde, static_cast<std::int32_t>(idsEsperados.size()));
        EXPECT_EQ(dm.QtdeFormulas(), qtde);
        ASSERT_EQ(dm.Formulas().Count(), qtde);
        // Colorant maps go from code to amount: ID 1 had AZ 1.5 and PR 2, giving {10, 1.5} and
        // {11, 2}.
        EXPECT_EQ((*dm.Formulas().Find({1, 1, 1, 1})), (TdmDBF::TCorantesFormula{{10, 1.5}, {11, 2}}));
        EXPECT_EQ((*dm.Formulas().Find({2, 2, 2, 1})), (TdmDBF::TCorantesFormula{{12, 3}}));

        // Colours: the first name stays; dropped colours keep their numbers and entries.
        std::vector<std::tuple<std::int32_t, std::string, std::string>> cores;
        // Colour indices run 1 to 6 in first-seen order, including colours whose formulas were
        // dropped (V6 to V9). ID 1's name " Azul  Claro " is kept trimmed with single spaces, and
        // ID 3's upper-case name does not replace it.
        for (const auto& [codigo, cor] : dm.Cores()) cores.emplace_back(cor.IndiceCor, codigo, cor.NomeCor);
        EXPECT_EQ(cores, (std::vector<std::tuple<std::int32_t, std::string, std::string>>{{1, "AB C", "Azul Claro"},
                                                                                          {2, "V5", "Preto"},
                                                                                          {3, "V6", "Branco"},
                                                                                          {4, "V7", "Cinza"},
                                                                                          {5, "V8", "Ocre"},
                                                                                          {6, "V9", "Ouro"}}));
        // IndiceCores maps index to code, the reverse of Cores.
        for (const auto& [indice, codigo] : dm.IndiceCores()) EXPECT_EQ(dm.Cores().Find(codigo)->IndiceCor, indice);
        std::string id;
        // A known key returns its source ID.
        dm.LocalizaIdFormula({2, 2, 2, 1}, id);
        EXPECT_EQ(id, "10");
        // An unknown key sets id to the empty string, even though it held "10" before.
        dm.LocalizaIdFormula({3, 2, 2, 1}, id);
        EXPECT_EQ(id, "");
    }
}

// The colorant rows of a formula need not be read together: a formula's rows broken by another's, a colorant
// repeated across such a break, and a formula dropped after some of its colorants were taken.
TEST_F(UdmDBFTest, ColorantRowsOfFormulasInterleaved)
{
    // Three formulas with the same product, base and package but distinct colours C1, C2 and C3.
    pasta.Table("latex", fakedbf::kLatex,
                {"1, '', '999', '1', 'C1', 'Um', '', 'A', '1', ''", "2, '', '999', '1', 'C2', 'Dois', '', 'A', '1', ''",
                 "3, '', '999', '1', 'C3', 'Tres', '', 'A', '1', ''"});
    // Colorant rows interleave the formulas. ID 2 repeats AZ, and ID 3 meets the unknown XX after
    // AZ was taken. Rows of 2 and 3 after their failures produce no further lines.
    pasta.Table("formlatex", fakedbf::kFormlatex,
                {"1, 'PR', 2", "2, 'AZ', 1", "1, 'AZ', 1.5", "2, 'AZ', 3", "3, 'AZ', 1", "3, 'XX', 1", "3, 'PR', 1",
                 "1, 'AM', 0.5", "2, 'PR', 1"});
    ASSERT_TRUE(Conecta());
    Lines erros;
    std::int32_t qtde = -1;
    std::string mensagem;
    ASSERT_TRUE(dm.AnalisaFormulas(destino, "latex", "formlatex", erros, qtde, mensagem)) << mensagem;
    EXPECT_EQ(erros,
              (Lines{"Tabela=\"latex\"|IDLATEX=\"2\"|PIGTO=\"AZ\"|QTDE=\"3\"|Erro: Corante duplicado",
                     "Tabela=\"latex\"|IDLATEX=\"3\"|PIGTO=\"XX\"|QTDE=\"1\"|Erro: Corante \"XX\" não encontrado"}));
    // Only ID 1 survives.
    EXPECT_EQ(qtde, 1);
    ASSERT_EQ(dm.Formulas().Count(), 1);
    // ID 1 has all three colorants, gathered from rows spread across the table.
    EXPECT_EQ((*dm.Formulas().Find({1, 1, 1, 1})), (TdmDBF::TCorantesFormula{{10, 1.5}, {11, 2}, {12, 0.5}}));
    std::string id;
    dm.LocalizaIdFormula({1, 1, 1, 1}, id);
    EXPECT_EQ(id, "1");
    for (const TRegFormula& descartada : {TRegFormula{2, 1, 1, 1}, TRegFormula{3, 1, 1, 1}}) {
        dm.LocalizaIdFormula(descartada, id);
        EXPECT_EQ(id, "");
    }
}

TEST_F(UdmDBFTest, ColorantTableNotReadWhenNoFormulaAccepted)
{
    // The only row has LINHA "x", so no formula is accepted. The analysis must finish without
    // opening formlatex, which would fail if read.
    pasta.Table("latex", fakedbf::kLatex, {"1, '', '999', 'x', 'C', 'N', '', 'A', '1', ''"});
    pasta.File("formlatex.dbf", "FALHA:must not be read");
    ASSERT_TRUE(Conecta());
    dm.NaoIgnorarNomeCor(true);
    Lines erros;
    std::int32_t qtde = -1;
    std::string mensagem;
    // Returns true with zero formulas and the single "Produto inválido" line.
    EXPECT_TRUE(dm.AnalisaFormulas(destino, "latex", "formlatex", erros, qtde, mensagem)) << mensagem;
    EXPECT_EQ(qtde, 0);
    EXPECT_EQ(erros.size(), 1u);
}

TEST_F(UdmDBFTest, FormulaAnalysisFailuresStopWithTheMessage)
{
    // A source ID read twice among accepted rows; then a colorant table that cannot be read.
    pasta.Table("latex", fakedbf::kLatex,
                {"1, '', '999', '1', 'C', 'N', '', 'A', '1', ''", "1, '', '999', '1', 'D', 'N', '', 'A', '1', ''"});
    // formlatex is unreadable, for use in the second round.
    pasta.File("formlatex.dbf", "FALHA:read failed");
    ASSERT_TRUE(Conecta());
    Lines erros;
    std::int32_t qtde = -1;
    std::string mensagem;
    dm.NaoIgnorarNomeCor(true);
    // Two accepted rows share ID 1. Storing the second throws from TDicionarioOrdenado::Add, and
    // that message becomes the result.
    EXPECT_FALSE(dm.AnalisaFormulas(destino, "latex", "formlatex", erros, qtde, mensagem));
    EXPECT_EQ(mensagem, "Duplicates not allowed");
    // qtde stays 0 while the first formula remains stored alone.
    EXPECT_EQ(qtde, 0);
    EXPECT_EQ(dm.QtdeFormulas(), 1);
    EXPECT_EQ(dm.Formulas().Count(), 1); // nothing half-stored

    // Changing the name-check setting clears the stored formulas, so QtdeFormulas reads 0
    // afterwards.
    dm.NaoIgnorarNomeCor(true);
    EXPECT_EQ(dm.QtdeFormulas(), 0);
    // With one row the duplicate is gone, and the analysis reaches formlatex, whose read failure
    // text appears in the message.
    pasta.Table("latex", fakedbf::kLatex, {"1, '', '999', '1', 'C', 'N', '', 'A', '1', ''"});
    ASSERT_TRUE(Conecta());
    EXPECT_FALSE(dm.AnalisaFormulas(destino, "latex", "formlatex", erros, qtde, mensagem));
    EXPECT_NE(mensagem.find("read failed"), std::string::npos) << mensagem;
}

// ---------------------------------------------------------------------------------------------------------
// Price pre-analysis

// Rows: ORDEM, PRODUTO, DESCRICAO, ..., EMBA (7th), ULTPRECO (8th), ...
std::string Preco(const std::string& produto, const std::string& descricao, const std::string& emba, double preco)
{
    // Builds a price row with the given PRODUTO, DESCRICAO, EMBA and ULTPRECO and zero or empty
    // values elsewhere. std::to_string prints six decimals, so 12.5 becomes "12.500000".
    return "0, " + fakedbf::Literal(produto) + ", " + fakedbf::Literal(descricao) + ", 0, 0, '', " +
           fakedbf::Literal(emba) + ", " + std::to_string(preco) + ", 0, '', '', 0, '', '', 0, 0";
}

TEST_F(UdmDBFTest, PricePreAnalysesWriteExactLinesAndKeepReadOrder)
{
    // Only rows with an empty EMBA appear in the colorant lines, and only rows with an EMBA appear
    // in the package lines. PR and P8 have price 0 and leave neither a line nor an entry.
    pasta.Table("precos", fakedbf::kPrecos,
                {Preco("AZ", "AZUL", "", 12.5), Preco("AZ", "AZUL", "", 20), Preco("XX", "OUTRO", "", 5),
                 Preco("PR", "PRETO", "", 0), Preco("AM", "AMARELO", "", -1), Preco("AM", "AMARELO", "", 2),
                 Preco("P1", "BASE A PROD COM ESPACO", " 18 ", 30), Preco("P2", "BASE X", "1", 1),
                 Preco("P3", "BASE  X Y", "1", 1), Preco("P4", "BASE A PROD", "1A", 1),
                 Preco("P5", "BASE Z PROD", "1", 1), Preco("P6", "BASE A NADA", "1", 1),
                 Preco("P7", "BASE B PROD", "18", 1), Preco("P8", "BASE A PROD", "1", 0),
                 Preco("P9", "BASE A PROD", "1", 7.25)});
    ASSERT_TRUE(Conecta());
    // Empties both price lists before the two analyses.
    dm.LimpaPrecos();
    Lines erros;
    std::int32_t qtde = -1;
    std::string mensagem;
    ASSERT_TRUE(dm.AnalisaPrecosCorantes(destino, "precos", erros, qtde, mensagem)) << mensagem;
    EXPECT_EQ(erros,
              (Lines{
                  "Tabela=\"precos\"|PRODUTO=\"XX\"|DESCRICAO=\"OUTRO\"|Erro: Corante \"XX\" não encontrado",
                  "Tabela=\"precos\"|PRODUTO=\"AM\"|DESCRICAO=\"AMARELO\"|Erro: Volume do corante 12 não encontrado"}));
    // Both AZ rows are kept, while XX and one AM row give lines.
    EXPECT_EQ(qtde, 2);
    ASSERT_EQ(dm.QtdePrecosCorantes(), 2);
    EXPECT_EQ(dm.PrecosCorantes()[0].CodCorante, 10);
    // FloatSQL prints the scaled prices without trailing zeros: 11.25 and 18.
    EXPECT_EQ(TFmt::FloatSQL(dm.PrecosCorantes()[0].Preco), "11.25");
    EXPECT_EQ(TFmt::FloatSQL(dm.PrecosCorantes()[1].Preco), "18");

    erros.clear();
    // Second analysis over the same table; qtde is overwritten.
    ASSERT_TRUE(dm.AnalisaPrecosEmbalagens(destino, "precos", erros, qtde, mensagem)) << mensagem;
    const std::string t = "Tabela=\"precos\"|";
    // Descriptions read as "BASE <base> <product>". "BASE X" lacks a product, the double space in
    // "BASE  X Y" is rejected as an invalid base, and "1A" is no package number. P1's " 18 " is
    // trimmed to 18.
    EXPECT_EQ(
        erros,
        (Lines{
            t + "PRODUTO=\"P2\"|DESCRICAO=\"BASE X\"|Erro: Base / Produto inválido",
            t + "PRODUTO=\"P3\"|DESCRICAO=\"BASE  X Y\"|Erro: Base inválida",
            t + "PRODUTO=\"P4\"|DESCRICAO=\"BASE A PROD\"|Erro: Código de embalagem inválido",
            t + "PRODUTO=\"P5\"|DESCRICAO=\"BASE Z PROD\"|Erro: Base \"Z\" não encontrada",
            t + "PRODUTO=\"P6\"|DESCRICAO=\"BASE A NADA\"|Erro: Produto \"NADA\" não encontrado",
            t + "PRODUTO=\"P7\"|DESCRICAO=\"BASE B PROD\"|Erro: Produto: 6 - Base: 2 - Embalagem: 18|não autorizado"}));
    EXPECT_EQ(qtde, 2);
    ASSERT_EQ(dm.QtdePrecosEmbalagens(), 2);
    // P1 resolves to PROD COM ESPACO (5), base A (1) and package 18. P9 resolves to PROD (6), base
    // A and package 1.
    EXPECT_EQ(dm.PrecosEmbalagens()[0].Chave, (TKeyProdutoBaseEmbalagem{5, 1, 18}));
    EXPECT_EQ(dm.PrecosEmbalagens()[0].Preco, 30);
    EXPECT_EQ(dm.PrecosEmbalagens()[1].Chave, (TKeyProdutoBaseEmbalagem{6, 1, 1}));
    EXPECT_EQ(dm.PrecosEmbalagens()[1].Preco, 7.25);

    // LimpaPrecos empties both lists.
    dm.LimpaPrecos();
    EXPECT_EQ(dm.QtdePrecosCorantes() + dm.QtdePrecosEmbalagens(), 0);
}

TEST_F(UdmDBFTest, PriceAnalysisOfMissingColumnFailsWithMessage)
{
    // The table lacks PRODUTO. The provider's field error becomes the message and qtde is 0.
    pasta.Table("precos", "ORDEM INTEGER, DESCRICAO TEXT, ULTPRECO REAL", {"1, 'X', 1"});
    ASSERT_TRUE(Conecta());
    Lines erros;
    std::int32_t qtde = -1;
    std::string mensagem;
    EXPECT_FALSE(dm.AnalisaPrecosCorantes(destino, "precos", erros, qtde, mensagem));
    EXPECT_EQ(mensagem, "Field 'PRODUTO' not found");
    EXPECT_EQ(qtde, 0);
}

// ---------------------------------------------------------------------------------------------------------
// Import loops

class ImportTest : public UdmDBFTest {
protected:
    // Three valid formulas (IDs 1, 2, 3) of two colours.
    void TresFormulas()
    {
        // IDs 1 and 3 share colour C1 and differ in package (1 and 3). ID 2 is colour C2 with
        // package 2.
        pasta.Table("latex", fakedbf::kLatex,
                    {"1, '', '999', '1', 'C1', 'Um', '', 'A', '1', ''",
                     "2, '', '999', '1', 'C2', 'Dois', '', 'A', '2', ''",
                     "3, '', '999', '1', 'C1', 'Um', '', 'A', '3', ''"});
        pasta.Table("formlatex", fakedbf::kFormlatex, {"1, 'AZ', 1", "2, 'PR', 2", "3, 'AZ', 3", "3, 'PR', 4"});
        ASSERT_TRUE(Conecta());
        dm.NaoIgnorarNomeCor(true);
        Lines erros;
        std::int32_t qtde;
        std::string mensagem;
        ASSERT_TRUE(dm.AnalisaFormulas(destino, "latex", "formlatex", erros, qtde, mensagem)) << mensagem;
        // All three pass analysis, so every import test starts from three stored formulas.
        ASSERT_EQ(qtde, 3);
    }

    // Progress calls as (done, total) pairs in call order.
    std::vector<std::pair<std::int32_t, std::int32_t>> chamadas;
    // Captures this so each test reads chamadas after the loop.
    TAtualizaProgresso progresso = [this](std::int32_t feitos, std::int32_t total) {
        chamadas.emplace_back(feitos, total);
    };
};

TEST_F(ImportTest, FailedFormulaWriteIsOneLineAndTheLoopGoesOn)
{
    TresFormulas();
    // Only ID 2, the formula with package 2, fails. Its CRLF message must become one "|"-separated
    // line.
    destino.falhaFormula = [](const TRegFormula& f) {
        return f.CodEmbalagem == 2 ? std::string("violation of PRIMARY or UNIQUE KEY\r\nProblematic key value") : "";
    };
    Lines erros;
    std::int32_t gravadas = -1;
    std::string mensagem;
    ASSERT_TRUE(dm.ImportaFormulas(destino, erros, progresso, gravadas, mensagem)) << mensagem;
    EXPECT_EQ(gravadas, 2);
    // Progress is reported once with 0 before the first write and once after each formula, the
    // failed one included.
    EXPECT_EQ(chamadas, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    // The import line carries the base code, BASE="1", not the nickname used during analysis.
    EXPECT_EQ(erros,
              (Lines{"ID=\"2\"|GRUPO=\"999\"|LINHA=\"1\"|CODIGO=\"C2\"|DESCRICAO=\"Dois\"|BASE=\"1\"|EMBALAGEM=\"2\"|"
                     "Erro: violation of PRIMARY or UNIQUE KEY|Problematic key value"}));
    ASSERT_EQ(destino.formulasGravadas.size(), 2u);
    EXPECT_EQ(std::get<0>(destino.formulasGravadas[0]), (TRegFormula{1, 1, 1, 1}));
    // The second stored write is ID 3: colour 1 "C1" "Um" with AZ 3 and PR 4.
    EXPECT_EQ(std::get<1>(destino.formulasGravadas[1]), (TRegCor{1, "C1", "Um"}));
    EXPECT_EQ(std::get<2>(destino.formulasGravadas[1]), (std::map<std::int32_t, double>{{10, 3}, {11, 4}}));
    // Authorisation runs once after the loop even though one write failed.
    EXPECT_EQ(destino.autorizacoes, 1);
    // The import does not consume the analysed formulas.
    EXPECT_EQ(dm.QtdeFormulas(), 3); // the loop leaves the analysed formulas as they are
}

TEST_F(ImportTest, FailedAuthorisationKeepsItsMessage)
{
    TresFormulas();
    destino.falhaAutoriza = "Erro ao autorizar embalagens!|deadlock\r\nupdate conflicts";
    Lines erros;
    std::int32_t gravadas = -1;
    std::string mensagem;
    EXPECT_FALSE(dm.ImportaFormulas(destino, erros, progresso, gravadas, mensagem));
    // The authorisation message is returned unchanged.
    EXPECT_EQ(mensagem, destino.falhaAutoriza);
    // The added error line has CR and LF replaced by "|".
    EXPECT_EQ(erros, (Lines{"Erro ao autorizar embalagens!|deadlock|update conflicts"}));
    // All three formulas were written before authorisation failed.
    EXPECT_EQ(gravadas, 3);
}

TEST_F(ImportTest, NoFormulaStillAuthorises)
{
    // No analysis ran, so the loop has zero formulas.
    ASSERT_TRUE(Conecta());
    Lines erros;
    std::int32_t gravadas = -1;
    std::string mensagem;
    EXPECT_TRUE(dm.ImportaFormulas(destino, erros, progresso, gravadas, mensagem));
    // Even with nothing to write, progress is called once with (0, 0) and authorisation still
    // runs.
    EXPECT_EQ(chamadas, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 0}}));
    EXPECT_EQ(gravadas, 0);
    EXPECT_EQ(destino.autorizacoes, 1);
    EXPECT_TRUE(erros.empty());
    // No callback at all is allowed too.
    EXPECT_TRUE(dm.ImportaFormulas(destino, erros, {}, gravadas, mensagem));
}

TEST_F(ImportTest, PriceLoopCountsAcrossBothListsAndNamesFailedColorants)
{
    // Two colorant prices (AZ and PR) and two package prices (products 5 and 6).
    pasta.Table("precos", fakedbf::kPrecos,
                {Preco("AZ", "AZUL", "", 10), Preco("PR", "PRETO", "", 20),
                 Preco("P1", "BASE A PROD COM ESPACO", "18", 30), Preco("P9", "BASE A PROD", "1", 40)});
    ASSERT_TRUE(Conecta());
    Lines erros;
    std::int32_t qtde;
    std::string mensagem;
    ASSERT_TRUE(dm.AnalisaPrecosCorantes(destino, "precos", erros, qtde, mensagem));
    ASSERT_TRUE(dm.AnalisaPrecosEmbalagens(destino, "precos", erros, qtde, mensagem));
    ASSERT_TRUE(erros.empty());
    // Both colorant writes fail; the second colorant is no longer in the catalogue (written by code).
    destino.nomesCorantes.erase(11);
    destino.falhaPrecoCorante = [](std::int32_t) { return std::string("fail"); };
    std::int32_t corantes = -1, embalagens = -1;
    // The loop goes through every failure and still returns true. The counts report successful
    // writes only.
    ASSERT_TRUE(dm.ImportaPrecos(destino, erros, progresso, corantes, embalagens, mensagem)) << mensagem;
    EXPECT_EQ(corantes, 0);
    EXPECT_EQ(embalagens, 1);
    // The total of 4 covers both lists. Progress steps once before the writes and once after each
    // of the four.
    EXPECT_EQ(chamadas, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));
    // Colorant lines use the catalogue name when one is found (AZUL) and the code otherwise. The
    // package line for product 6 has its CRLF turned into "|".
    EXPECT_EQ(erros, (Lines{"TIPO=\"PRECO_CORANTE\"|CORANTE=\"AZUL\"|Erro: fail",
                            "TIPO=\"PRECO_CORANTE\"|CORANTE=\"11\"|Erro: fail",
                            "TIPO=\"PRECO_EMBALAGEM\"|PRODUTO=\"6\"|BASE=\"1\"|EMBALAGEM=\"1\"|Erro: lock "
                            "conflict|concurrent update"}));
}

TEST_F(ImportTest, ExceptionInTheLoopStopsItWithPrefixedMessage)
{
    TresFormulas();
    Lines erros;
    std::int32_t gravadas = -1;
    std::string mensagem;
    // Throws from the progress callback when it reports two formulas done, which is after the
    // second write.
    auto falha = [](std::int32_t feitos, std::int32_t) {
        if (feitos == 2) throw Exception("boom");
    };
    EXPECT_FALSE(dm.ImportaFormulas(destino, erros, falha, gravadas, mensagem));
    // An exception ends the loop with a fixed prefix and a "|" before the exception text.
    EXPECT_EQ(mensagem, "Erro ao importar fórmulas!|boom");
    // The two writes already done stay counted, and authorisation is never reached.
    EXPECT_EQ(gravadas, 2);
    EXPECT_EQ(destino.autorizacoes, 0);
}

// ---------------------------------------------------------------------------------------------------------
// The real provider on tables written by python3-dbf

class RealDBF : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, so a missing python3-dbf fails each test
        // here rather than running without tables.
        if (!dbfsource::HasPythonDbf()) FAIL() << "python3-dbf is not installed (Debian package python3-dbf)";
        RegisterDBFProvider();
    }
    // Full path of a table file inside this fixture's folder.
    std::string Arquivo(const char* nome) const { return (pasta.Path() / nome).string(); }

    fakedbf::Folder pasta{"real"};
    TdmDBF dm;
};

TEST_F(RealDBF, IdentifiesTheTablesOfTheDemoFolderAndRejectsChangedOnes)
{
    // Field spec in python3-dbf's semicolon-separated "NAME TYPE(size)" form, with the latex
    // columns in order.
    const std::string latex =
        "ID N(10,0); GRUPOBASE C(3); GRUPO C(3); LINHA C(4); CODIGO C(20); DESCRICAO C(60); BASE C(3); "
        "BASEAPELID C(20); EMBALAGEM C(4); ULTATUALIZ D";
    // A custom-formula row (group "999") in Python tuple form; None leaves the date empty.
    const std::string linha = "(1, 'G', '999', '1', 'C1', 'Cor', 'P', 'P', '1', None)";
    struct Caso {
        const char* nome;
        std::function<void()> prepara;
        bool resultado;
        Lines analise;
    };
    // Each case starts from the demo folder and changes one table.
    const std::vector<Caso> casos{
        {"demo", [] {}, true, {}},
        {"extra column",
         [&] {
             dbfsource::WriteTable(Arquivo("latex.dbf"), latex + "; EXTRA C(5)",
                                   "(1, 'G', '999', '1', 'C1', 'Cor', 'P', 'P', '1', None, 'x')");
         },
         true,
         {}},
        {"only the first column",
         [&] { dbfsource::WriteTable(Arquivo("latex.dbf"), "ID N(10,0)", "(1,)"); },
         false,
         {"latex=Desconhecido=Arquivo desconhecido"}},
        {"no custom formula",
         [&] {
             dbfsource::WriteTable(Arquivo("latex.dbf"), latex,
                                   "(1, 'G', '001', '1', 'C1', 'Cor', 'P', 'P', '1', None)");
         },
         false,
         {"latex=FormulaVazio=Arquivo de fórmula sem fórmula personalizada"}},
        {"empty colorant table",
         [&] {
             dbfsource::WriteTable(Arquivo("latex.dbf"), latex, linha);
             dbfsource::WriteTable(Arquivo("formlatex.dbf"), "IDLATEX N(10,0); PIGTO C(30); QTDE N(12,4)", "");
         },
         false,
         {"formlatex=FormulaCoranteVazio=Arquivo de corantes das fórmula vazio"}},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // Rewriting the demo folder first undoes the previous case's change.
        dbfsource::WriteDemo(pasta.Text());
        caso.prepara();
        std::string f, c, p, mensagem;
        // Reconnects after the files change.
        ASSERT_TRUE(dm.Conecta(pasta.Text(), mensagem)) << mensagem;
        Lines analise;
        EXPECT_EQ(dm.VerificaTabelas(true, pasta.Text(), f, c, p, analise, mensagem), caso.resultado);
        EXPECT_EQ(mensagem, "");
        EXPECT_EQ(analise, caso.analise);
    }
    // Prices of the demo folder; a table file that is not a table gives one "Erro" line.
    std::string f, c, p, mensagem;
    Lines analise;
    // The demo folder's price table is recognised with no analysis line.
    EXPECT_TRUE(dm.VerificaTabelas(false, pasta.Text(), f, c, p, analise, mensagem)) << mensagem;
    EXPECT_TRUE(analise.empty());
    // Overwrites precos.dbf with plain text, so reading it fails.
    std::ofstream(pasta.Path() / "precos.dbf", std::ios::binary | std::ios::trunc) << "not a table at all";
    ASSERT_TRUE(dm.Conecta(pasta.Text(), mensagem)) << mensagem;
    EXPECT_FALSE(dm.VerificaTabelas(false, pasta.Text(), f, c, p, analise, mensagem));
    EXPECT_EQ(mensagem, "");
    ASSERT_EQ(analise.size(), 1u);
    // rfind at position 0 tests that the line starts with "precos=Erro=".
    EXPECT_EQ(analise[0].rfind("precos=Erro=", 0), 0u) << analise[0];
    // The provider's error text must arrive without CR or LF, keeping it to one analysis line.
    EXPECT_EQ(analise[0].find_first_of("\r\n"), std::string::npos) << analise[0];
}

// ---------------------------------------------------------------------------------------------------------

TEST(TDicionarioOrdenado, EnumeratesInInsertionOrderAndKeepsItAfterRemovals)
{
    imp::TDicionarioOrdenado<std::string, int> d;
    // Each value is the count before its add: z=0, a=1, m=2, b=3.
    for (const char* k : {"z", "a", "m", "b"}) d.Add(k, static_cast<int>(d.Count()));
    // Remove returns true once and false for a key already gone.
    EXPECT_TRUE(d.Remove("a"));
    EXPECT_FALSE(d.Remove("a"));
    // A re-added key goes to the end of the order, not back to its first place.
    d.Add("a", 9);
    std::vector<std::string> keys;
    for (const auto& [k, v] : d) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "m", "b", "a"}));
    // Adding a key that is already present throws Exception.
    EXPECT_THROW(d.Add("m", 1), Exception);
    EXPECT_EQ(*d.Find("a"), 9);
    EXPECT_EQ(d.Find("q"), nullptr);
}

// Enough entries to grow the lookup table several times, half removed and some added again: every live key
// is found with its value, no removed one is, and the order is the insertion order.
TEST(TDicionarioOrdenado, GrowsAndReAddsRemovedKeys)
{
    imp::TDicionarioOrdenado<std::int32_t, std::int32_t> d;
    // 5000 entries. Odd keys keep -k and even keys are removed, then multiples of 4 are added back
    // with value k.
    const std::int32_t n = 5000;
    for (std::int32_t k = 0; k < n; ++k) d.Add(k, -k);
    for (std::int32_t k = 0; k < n; k += 2) ASSERT_TRUE(d.Remove(k));
    for (std::int32_t k = 0; k < n; k += 4) d.Add(k, k);
    // 2500 odd keys plus 1250 multiples of 4 make 3750.
    EXPECT_EQ(d.Count(), n / 2 + n / 4);
    for (std::int32_t k = 0; k < n; ++k) {
        const std::int32_t* v = d.Find(k);
        if (k % 4 == 0) {
            ASSERT_NE(v, nullptr) << k;
            EXPECT_EQ(*v, k);
        } else if (k % 2 == 0) {
            EXPECT_EQ(v, nullptr) << k;
        } else {
            ASSERT_NE(v, nullptr) << k;
            EXPECT_EQ(*v, -k);
        }
    }
    std::vector<std::int32_t> keys;
    for (const auto& [k, v] : d) keys.push_back(k);
    std::vector<std::int32_t> esperadas;
    // Expected order: surviving odd keys in their first insertion order, then the re-added
    // multiples of 4.
    for (std::int32_t k = 1; k < n; k += 2) esperadas.push_back(k);
    for (std::int32_t k = 0; k < n; k += 4) esperadas.push_back(k);
    EXPECT_EQ(keys, esperadas);
    // Clear empties both the lookup and the order, so begin equals end afterwards.
    d.Clear();
    EXPECT_EQ(d.Count(), 0);
    EXPECT_EQ(d.Find(1), nullptr);
    EXPECT_EQ(d.begin(), d.end());
}

} // namespace
