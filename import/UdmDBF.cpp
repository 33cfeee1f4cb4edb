/*
 * Reads the source DBF tables of a folder, recognises them by their columns, checks their formula
 * or price rows against the target database and keeps the accepted items for the import loops that
 * write them. Calls go Conecta, VerificaTabelas, then AnalisaFormulas or the two price analyses,
 * then ImportaFormulas or ImportaPrecos, which walk only what the analysis kept. A row problem
 * becomes one log line in the caller's error list and the run goes on; a thrown exception ends the
 * call with false and a message. TDestinoFDB passes each lookup and write straight to FFDB, so the
 * analysis and import overloads also run against any other TDestinoImportacao.
 */
#include "import/UdmDBF.h"

#include "dbfprovider/DBFProvider.h"
#include "import/UdmFDB.h"
#include "import/funcoes/funcoes.comum.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/SysUtils.h"

#include <algorithm>

namespace {

// A text made fit for one log line: every line break (CR LF, CR or LF) becomes "|".
std::string UmaLinha(std::string texto)
{
    std::string out;
    out.reserve(texto.size());
    for (size_t i = 0; i < texto.size(); ++i) {
        const char c = texto[i];
        // Example: "a\r\nb\rc\nd" gives "a|b|c|d"; a CR followed by LF makes one "|", not two,
        // because the LF is skipped.
        if (c == '\r') {
            out += '|';
            if (i + 1 < texto.size() && texto[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += '|';
        } else {
            out += c;
        }
    }
    return out;
}

// The name of a table file without its extension ("latex.dbf" gives "latex").
std::string NomeTabela(const std::string& arquivo) { return rtl::ChangeFileExt(arquivo, ""); }

// The table file inside the folder, found whatever the letter case of its name; the message of
// TPath.ArquivoExiste (naming the file and the folder) when there is none.
bool ExisteTabela(const std::string& pasta, const std::string& arquivo, std::string& mensagem)
{
    // The exact name is tried first. Only when it is absent is the folder searched ignoring case.
    // If that finds nothing too, the exact path stays, so TPath::ArquivoExiste reports it as
    // missing.
    std::string caminho = TPath::Combina(pasta, arquivo);
    if (!rtl::FileExists(rtl::ToPath(caminho)))
        if (auto achado = rtl::FindFileNoCase(rtl::ToPath(pasta), arquivo))
            caminho = TPath::Combina(pasta, rtl::PathToString(achado->filename()));
    return TPath::ArquivoExiste(caminho, mensagem);
}

// A table's columns match the expected list when they begin with the whole of it (ASCII case ignored):
// columns added after the expected ones are accepted, a table holding only some of them is not.
bool ColunasConferem(const std::string& colunas, const std::string& esperadas)
{
    // Both sides are upper-cased, so an expected "|ID|GRUPO|" matches columns "|id|grupo|linha|"
    // but not "|ID|".
    return rtl::UpperCase(colunas).starts_with(rtl::UpperCase(esperadas));
}

// Thrown where a lookup that the kept containers should satisfy fails; the enclosing try of the
// analysis or import turns it into a false result with this text as the message.
[[noreturn]] void ItemNaoEncontrado() { throw Exception("Item not found"); }

} // namespace

// ---------------------------------------------------------------------------------------------------------
// TDestinoFDB

namespace imp {

// Each method passes its arguments and result unchanged to and from FFDB, so code written against
// TDestinoImportacao reaches the target data module through it.
bool TDestinoFDB::LocalizaBase(const std::string& nome, std::int32_t& codigo, std::string& mensagem)
{
    return FFDB.LocalizaBase(nome, codigo, mensagem);
}
bool TDestinoFDB::LocalizaProduto(const std::string& nome, std::int32_t& codigo, std::string& mensagem)
{
    return FFDB.LocalizaProduto(nome, codigo, mensagem);
}
bool TDestinoFDB::VerificaProdutoBaseEmbalagem(const TKeyProdutoBaseEmbalagem& chave, std::string& mensagem)
{
    return FFDB.VerificaProdutoBaseEmbalagem(chave, mensagem);
}
bool TDestinoFDB::LocalizaCorante(const std::string& nome, std::int32_t& codigo, std::string& mensagem)
{
    return FFDB.LocalizaCorante(nome, codigo, mensagem);
}
bool TDestinoFDB::LocalizaNomeCorante(std::int32_t codigo, std::string& nome, std::string& mensagem)
{
    return FFDB.LocalizaNomeCorante(codigo, nome, mensagem);
}
bool TDestinoFDB::LocalizaVolumeCorante(std::int32_t codigo, double& volume, std::string& mensagem)
{
    return FFDB.LocalizaVolumeCorante(codigo, volume, mensagem);
}
bool TDestinoFDB::GravaFormula(const TRegFormula& formula, const TRegCor& cor,
                               const std::map<std::int32_t, double>& corantes, std::string& mensagem)
{
    return FFDB.GravaFormula(formula, cor, corantes, mensagem);
}
bool TDestinoFDB::AutorizaEmbalagensFormulas(std::string& mensagem)
{
    return FFDB.AutorizaEmbalagensFormulas(mensagem);
}
bool TDestinoFDB::GravaPrecoCorante(const TRegCorantePreco& preco, std::string& mensagem)
{
    return FFDB.GravaPrecoCorante(preco, mensagem);
}
bool TDestinoFDB::GravaPrecoEmbalagem(const TRegEmbalagemPreco& preco, std::string& mensagem)
{
    return FFDB.GravaPrecoEmbalagem(preco, mensagem);
}

} // namespace imp

// ---------------------------------------------------------------------------------------------------------
// Make-up and connection

TdmDBF::TdmDBF() { DataModuleCreate(); }

TdmDBF::~TdmDBF() { DataModuleDestroy(); }

void TdmDBF::DataModuleCreate()
{
    // The provider component: makes "DBF" available unless a provider of that name is registered already.
    if (!TDAProviders::FindProvider("DBF")) pvDBF = RegisterDBFProvider();
    // The options are set once here; Conecta later only replaces the connection string.
    cnDBF.SetProviderName("DBF");
    cnDBF.SetLoginPrompt(false);
    cnDBF.SpecificOptions().SetValue("DBF.Direct", "True");
    cnDBF.SpecificOptions().SetValue("DBF.IgnoreIndexErrors", "True");
}

void TdmDBF::DataModuleDestroy()
{
    // The kept formula and price results are released before the connection is closed.
    LimpaFormulas();
    LimpaPrecos();
    try {
        cnDBF.Disconnect();
    } catch (...) {
        // The module is going; nothing is left to tell.
    }
}

bool TdmDBF::Conecta(const std::string& pasta, std::string& mensagem)
{
    mensagem.clear();
    try {
        // Disconnecting first lets the same module move to another folder. The result is what the
        // connection reports after Connect. Any exception becomes a message whose "|" is a line
        // break for the view.
        cnDBF.Disconnect();
        // The folder goes in quoted: a ";" or "=" in its name cannot add or change an option.
        cnDBF.SetConnectionString(TDBFConnectionStringBuilder::FormatWithFolder(dbfprovider::kImportConnectionString,
                                                                                pasta));
        cnDBF.Connect();
        return cnDBF.GetConnected();
    } catch (const std::exception& e) {
        mensagem = std::string("Erro ao conectar ao banco de dados do software imobiliário da Dravona!|") + e.what();
        return false;
    }
}

std::unique_ptr<TDAQuery> TdmDBF::NovaQuery(const std::string& sql)
{
    // Every query is read-only on cnDBF and owned by the caller, who also opens it.
    auto query = std::make_unique<TDAQuery>();
    query->SetConnection(&cnDBF);
    query->SetReadOnly(true);
    query->SQL().Add(sql);
    return query;
}

// ---------------------------------------------------------------------------------------------------------
// Identification

bool TdmDBF::VerificaTabelas(bool formulas, const std::string& pasta, std::string& tabelaFormulas,
                             std::string& tabelaFormulaCorantes, std::string& tabelaPrecos,
                             std::vector<std::string>& analise, std::string& mensagem)
{
    tabelaFormulas.clear();
    tabelaFormulaCorantes.clear();
    tabelaPrecos.clear();
    mensagem.clear();
    analise.clear();
    // FAnalise points at the caller's list only for this call. The Fim guard clears it on every
    // way out, exceptions included, so RegistraAnalise writes nothing when identification runs
    // outside it.
    FAnalise = &analise;
    struct Fim {
        std::vector<std::string>*& analise;
        ~Fim() { analise = nullptr; }
    } fim{FAnalise};
    try {
        if (formulas) {
            // A missing file returns false with the message from ExisteTabela and adds no analysis
            // line; both formula files must exist before either is identified.
            if (!ExisteTabela(pasta, ArquivoFormulas, mensagem)) return false;
            if (!ExisteTabela(pasta, ArquivoFormulaCorantes, mensagem)) return false;
            tabelaFormulas = NomeTabela(ArquivoFormulas);
            tabelaFormulaCorantes = NomeTabela(ArquivoFormulaCorantes);
            // True only when both tables are recognised and hold data. An unknown, empty or
            // failing table gives false, with its reason in the analysis list.
            return IdentificaTabelaFormulas(tabelaFormulas) == tkFormulas &&
                   IdentificaTabelaFormulaCorantes(tabelaFormulaCorantes) == tkFormulaCorantes;
        }
        if (!ExisteTabela(pasta, ArquivoPrecos, mensagem)) return false;
        tabelaPrecos = NomeTabela(ArquivoPrecos);
        return IdentificaTabelaPrecos(tabelaPrecos) == tkPrecos;
    } catch (const std::exception& e) {
        mensagem = rtl::Format("Erro verificanco arquivos DBFs!|%s", {e.what()});
        return false;
    }
}

std::string TdmDBF::ListaColunas(const TDAQuery& query)
{
    // Gives "|ID|GRUPO|...|": a leading bar and one after each field name, the form
    // ColunasConferem compares.
    std::string colunas = "|";
    for (int i = 0; i < query.FieldCount(); ++i) colunas += query.Fields(i).GetFieldName() + "|";
    return colunas;
}

std::int32_t TdmDBF::IdentificaTabela(const std::string& tabela, const char* colunas, std::int32_t tipoComDados,
                                      std::int32_t tipoVazia)
{
    std::int32_t tipo = tkDesconhecida;
    try {
        // One row is enough to learn the columns and, for every kind but formulas, whether the
        // table holds data.
        auto query = NovaQuery(rtl::Format("select * from %s limit 1", {tabela}));
        query->Open();
        if (ColunasConferem(ListaColunas(*query), colunas)) {
            // A formula table counts as holding data only when a row of group '999' exists. The
            // first query is released before the second opens.
            if (tipoComDados == tkFormulas) {
                tipo = tkFormulas;
                query.reset();
                auto grupo = NovaQuery(rtl::Format("select * from %s where (grupo = '999') limit 1", {tabela}));
                grupo->Open();
                if (grupo->Eof()) tipo = tipoVazia;
            } else {
                tipo = query->Eof() ? tipoVazia : tipoComDados;
            }
        }
    } catch (const std::exception& e) {
        // Any failure is logged with the exception text and reported as tkErro.
        RegistraAnalise(tabela, e.what(), tkErro);
        return tkErro;
    }
    // Only the unknown and empty outcomes are logged here; a recognised table with data adds no
    // line.
    if (tipo == tkDesconhecida || tipo == tipoVazia) RegistraAnalise(tabela, {}, tipo);
    return tipo;
}

std::int32_t TdmDBF::IdentificaTabelaFormulas(const std::string& tabela)
{
    return IdentificaTabela(tabela, ColunasFormulas, tkFormulas, tkFormulasVazia);
}

std::int32_t TdmDBF::IdentificaTabelaFormulaCorantes(const std::string& tabela)
{
    return IdentificaTabela(tabela, ColunasFormulaCorantes, tkFormulaCorantes, tkFormulaCorantesVazia);
}

std::int32_t TdmDBF::IdentificaTabelaPrecos(const std::string& tabela)
{
    return IdentificaTabela(tabela, ColunasPrecos, tkPrecos, tkPrecosVazia);
}

void TdmDBF::RegistraAnalise(const std::string& tabela, const std::string& mensagem, std::int32_t tipo)
{
    // Without a list set by VerificaTabelas the call does nothing.
    if (!FAnalise) return;
    switch (tipo) {
    case tkDesconhecida: FAnalise->push_back(rtl::Format("%s=Desconhecido=Arquivo desconhecido", {tabela})); break;
    // The exception text is folded into one log line by UmaLinha.
    case tkErro: FAnalise->push_back(UmaLinha(rtl::Format("%s=Erro=%s", {tabela, mensagem}))); break;
    case tkFormulasVazia:
        FAnalise->push_back(rtl::Format("%s=FormulaVazio=Arquivo de fórmula sem fórmula personalizada", {tabela}));
        break;
    case tkFormulaCorantesVazia:
        FAnalise->push_back(rtl::Format("%s=FormulaCoranteVazio=Arquivo de corantes das fórmula vazio", {tabela}));
        break;
    case tkPrecosVazia: FAnalise->push_back(rtl::Format("%s=PrecoVazio=Arquivo de preço sem preços", {tabela})); break;
    default: break;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Formula pre-analysis

void TdmDBF::NaoIgnorarNomeCor(bool valor)
{
    // The kept formulas are dropped because the option changes which rows AnalisaLinhaFormula
    // accepts, so the analysis has to run again.
    LimpaFormulas();
    FNaoIgnorarNomeCor = valor ? 1 : 0;
}

void TdmDBF::LimpaFormulas()
{
    // The vectors are also shrunk to give their memory back. The draft is marked inactive so a
    // later GuardaRascunho does nothing.
    FFormulas.Clear();
    FCores.Clear();
    FIndiceCores.Clear();
    FIdFormulas.Clear();
    FIdDaFormula.clear();
    FIdDaFormula.shrink_to_fit();
    FRascunho.clear();
    FRascunho.shrink_to_fit();
    FRascunhoAtivo = false;
}

void TdmDBF::LocalizaIdFormula(const TRegFormula& formula, std::string& id) const
{
    // Each formula has exactly one source ID, so the reverse map gives what a walk of FIdFormulas would.
    const std::int64_t posicao = FFormulas.Posicao(formula);
    // A negative position, or one beyond the reverse index, gives no entry. The entry found must
    // still hold this formula; otherwise the ID comes back empty.
    const auto* entrada = posicao >= 0 && static_cast<std::size_t>(posicao) < FIdDaFormula.size()
                              ? FIdFormulas.EntradaEm(FIdDaFormula[static_cast<std::size_t>(posicao)])
                              : nullptr;
    if (entrada && entrada->second == formula)
        id = entrada->first;
    else
        id.clear();
}

void TdmDBF::DescartaFormula(const TRegFormula& formula, const std::string& id)
{
    // Removes the formula and its ID together. A draft belonging to it is dropped so
    // GuardaRascunho cannot write it back. An empty ID removes the formula only.
    FFormulas.Remove(formula);
    if (FRascunhoAtivo && FRascunhoFormula == formula) {
        FRascunho.clear();
        FRascunhoAtivo = false;
    }
    if (!id.empty()) FIdFormulas.Remove(id);
}

void TdmDBF::GuardaRascunho()
{
    // Moves the colorants gathered for FRascunhoFormula into its stored list, replacing that list.
    // If the formula was discarded meanwhile, the draft is only cleared.
    if (!FRascunhoAtivo) return;
    FRascunhoAtivo = false;
    if (TCorantesFormula* corantes = FFormulas.Find(FRascunhoFormula))
        corantes->assign(FRascunho.begin(), FRascunho.end());
    FRascunho.clear();
}

bool TdmDBF::AnalisaFormulas(TdmFDB& fdb, const std::string& tabelaFormulas, const std::string& tabelaCorantes,
                             std::vector<std::string>& erros, std::int32_t& qtde, std::string& mensagem)
{
    // These overloads wrap the target data module in a TDestinoFDB that lives only for the call.
    imp::TDestinoFDB destino(fdb);
    return AnalisaFormulas(destino, tabelaFormulas, tabelaCorantes, erros, qtde, mensagem);
}

bool TdmDBF::AnalisaFormulas(imp::TDestinoImportacao& destino, const std::string& tabelaFormulas,
                             const std::string& tabelaCorantes, std::vector<std::string>& erros, std::int32_t& qtde,
                             std::string& mensagem)
{
    qtde = 0;
    mensagem.clear();
    try {
        {
            // Only group '999' rows are read as formulas; each row is either stored or adds one
            // line to erros.
            auto query = NovaQuery(rtl::Format("select * from %s where (grupo = '999')", {tabelaFormulas}));
            query->Open();
            for (; !query->Eof(); query->Next()) AnalisaLinhaFormula(destino, tabelaFormulas, *query, erros);
        }
        // The colorant table is read only when some formula was accepted, and the last draft is
        // stored once its rows end.
        if (FIdFormulas.Count() > 0) {
            auto query = NovaQuery(rtl::Format("select * from %s", {tabelaCorantes}));
            query->Open();
            for (; !query->Eof(); query->Next()) AnalisaLinhaCorante(destino, tabelaFormulas, *query, erros);
            GuardaRascunho();
        }
        // Formulas left with no accepted colorant are logged and dropped; qtde is what remains,
        // counted by source IDs.
        if (FIdFormulas.Count() > 0) RemoveFormulasSemCorantes(tabelaFormulas, erros);
        qtde = FIdFormulas.Count();
        return true;
    } catch (const std::exception& e) {
        mensagem = e.what();
        // On failure the analysis still returns false, but the draft is stored so the containers
        // match the rows read so far. If storing throws, the draft is only abandoned.
        try {
            GuardaRascunho(); // the colorants read before the failure, as if stored row by row
        } catch (const std::exception&) {
            FRascunhoAtivo = false;
        }
        return false;
    }
}

void TdmDBF::AnalisaLinhaFormula(imp::TDestinoImportacao& destino, const std::string& tabela, const TDAQuery& query,
                                 std::vector<std::string>& erros)
{
    const std::string id = query.FieldByName("ID").AsString();
    const std::string grupo = query.FieldByName("GRUPO").AsString();
    const std::string linha = query.FieldByName("LINHA").AsString();
    const std::string codigo = query.FieldByName("CODIGO").AsString();
    const std::string descricao = query.FieldByName("DESCRICAO").AsString();
    const std::string baseApelido = query.FieldByName("BASEAPELID").AsString();
    const std::string embalagem = query.FieldByName("EMBALAGEM").AsString();
    auto erro = [&](const std::string& motivo) {
        erros.push_back(UmaLinha(rtl::Format(
            "Tabela=\"%s\"|ID=\"%s\"|GRUPO=\"%s\"|LINHA=\"%s\"|CODIGO=\"%s\"|DESCRICAO=\"%s\"|BASEAPELID=\"%s\"|"
            "EMBALAGEM=\"%s\"|Erro: %s",
            {tabela, id, grupo, linha, codigo, descricao, baseApelido, embalagem, motivo})));
    };

    // The code is collapsed and upper-cased, so " ab  1 " and "AB 1" name the same colour; an
    // empty code rejects the row.
    const std::string codCor = rtl::UpperCase(TStr::RemoveEspacosDuplos(codigo));
    if (codCor.empty()) return erro("Código da cor inválido");
    const std::string nomeCor = TStr::RemoveEspacosDuplos(descricao);

    std::int32_t indiceCor;
    // A code already seen reuses its number. With FNaoIgnorarNomeCor set to 1, its name must also
    // match the first one read, ignoring case.
    const bool corNova = !FCores.ContainsKey(codCor);
    if (!corNova) {
        const TRegCor& cor = *FCores.Find(codCor);
        if (FNaoIgnorarNomeCor == 1 && rtl::UpperCase(cor.NomeCor) != rtl::UpperCase(nomeCor))
            return erro("Nome da cor difere do nome lido anteriormente para este código de cor");
        indiceCor = cor.IndiceCor;
    } else {
        // A new code takes the next number: the first code read gets 1, the second distinct one 2.
        // The colour is stored only after every check passes, so a rejected row uses no number.
        indiceCor = FIndiceCores.Count() + 1;
    }

    int produto, codEmbalagem;
    if (!rtl::TryStrToInt(linha, produto)) return erro("Produto inválido");
    if (!rtl::TryStrToInt(embalagem, codEmbalagem)) return erro("Embalagem inválida");
    std::int32_t base;
    std::string motivo;
    // The base is looked up by its alias, and the product/base/packaging combination must be
    // authorised in the target. The target's reason is logged as given.
    if (!destino.LocalizaBase(baseApelido, base, motivo)) return erro(motivo);
    if (!destino.VerificaProdutoBaseEmbalagem({produto, base, codEmbalagem}, motivo)) return erro(motivo);
    const TRegFormula formula{indiceCor, produto, base, codEmbalagem};
    // A second row with the same colour number, product, base and packaging is logged and skipped;
    // the first one stays.
    if (FFormulas.ContainsKey(formula)) return erro("Fórmula duplicada");

    // A source ID read twice stops the analysis; tested before anything is stored so the containers stay
    // consistent.
    if (FIdFormulas.ContainsKey(id)) throw Exception("Duplicates not allowed");
    if (corNova) {
        FCores.Add(codCor, TRegCor{indiceCor, codCor, nomeCor});
        FIndiceCores.Add(indiceCor, codCor);
    }
    // The formula's position in FFormulas indexes FIdDaFormula, which holds the position of its ID
    // entry in FIdFormulas; LocalizaIdFormula follows this link back.
    const std::size_t posicao = FFormulas.Entradas();
    FIdDaFormula.resize(posicao + 1, 0);
    const std::size_t posicaoId = FIdFormulas.Entradas();
    // Positions are kept in 32 bits, so the count is capped before anything is added.
    if (posicaoId > 0xFFFFFFFEu) throw Exception("Too many entries");
    FFormulas.Add(formula, {});
    FIdFormulas.Add(id, formula);
    FIdDaFormula[posicao] = static_cast<std::uint32_t>(posicaoId);
}

void TdmDBF::AnalisaLinhaCorante(imp::TDestinoImportacao& destino, const std::string& tabela, const TDAQuery& query,
                                 std::vector<std::string>& erros)
{
    // IDLATEX ties the colorant row to the ID of a formula row.
    const std::string id = query.FieldByName("IDLATEX").AsString();
    const std::string pigmento = query.FieldByName("PIGTO").AsString();
    const TDAField campoQtde = query.FieldByName("QTDE");
    const TRegFormula* daId = FIdFormulas.Find(id);
    if (!daId) return; // not of group "999", rejected, or dropped already
    const TRegFormula formula = *daId;
    // Any rejected colorant row drops the whole formula and its ID, so the formula's later rows
    // stop at the lookup above.
    auto erro = [&](const std::string& motivo) {
        DescartaFormula(formula, id);
        erros.push_back(UmaLinha(rtl::Format("Tabela=\"%s\"|IDLATEX=\"%s\"|PIGTO=\"%s\"|QTDE=\"%s\"|Erro: %s",
                                             {tabela, id, pigmento, campoQtde.AsString(), motivo})));
    };

    std::int32_t corante;
    std::string motivo;
    if (!destino.LocalizaCorante(pigmento, corante, motivo)) return erro(motivo);
    const double quantidade = campoQtde.AsFloat();
    // Zero, negative and NaN quantities all fail this test.
    if (!(quantidade > 0)) return erro("Quantidade inválida");
    TCorantesFormula* corantes = &FRascunho;
    // Rows of the formula being drafted go straight to the draft. For another formula, the draft
    // is stored first. An empty stored list starts a new draft, while a formula that already has
    // colorants from earlier rows gets new ones inserted into its stored list directly.
    if (!FRascunhoAtivo || !(FRascunhoFormula == formula)) {
        GuardaRascunho();
        corantes = FFormulas.Find(formula);
        if (!corantes) ItemNaoEncontrado();
        if (corantes->empty()) {
            FRascunhoFormula = formula;
            FRascunhoAtivo = true;
            corantes = &FRascunho;
        }
    }
    // Lists are kept sorted by colorant code. A binary search both finds a repeated code, which
    // rejects the formula, and gives the insertion point. Example: with codes 3 and 9 held, code 5
    // goes between them.
    const auto pos = std::lower_bound(corantes->begin(), corantes->end(), corante,
                                      [](const auto& item, std::int32_t codigo) { return item.first < codigo; });
    if (pos != corantes->end() && pos->first == corante) return erro("Corante duplicado");
    corantes->emplace(pos, corante, quantidade);
}

void TdmDBF::RemoveFormulasSemCorantes(const std::string& tabela, std::vector<std::string>& erros)
{
    std::vector<TRegFormula> semCorantes;
    // Empty formulas are gathered during the walk and discarded after it, not while iterating
    // FFormulas.
    for (auto& [formula, corantes] : FFormulas) {
        if (corantes.empty()) semCorantes.push_back(formula);
        corantes.shrink_to_fit(); // the growth's spare room, held until the import otherwise
    }
    for (const TRegFormula& formula : semCorantes) {
        std::string codCor, nomeCor, id;
        // The colour's code and name come from the entries of its number; they stay empty if
        // either entry is missing.
        if (const std::string* codigo = FIndiceCores.Find(formula.IndiceCor)) {
            codCor = *codigo;
            if (const TRegCor* cor = FCores.Find(codCor)) nomeCor = cor->NomeCor;
        }
        // The ID has to be found before DescartaFormula removes it.
        LocalizaIdFormula(formula, id);
        erros.push_back(UmaLinha(rtl::Format(
            "Tabela=\"%s\"|ID=\"%s\"|GRUPO=\"999\"|CODIGO=\"%s\"|DESCRICAO=\"%s\"||Erro: Fórmula sem corantes",
            {tabela, id, codCor, nomeCor})));
        DescartaFormula(formula, id);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Price pre-analysis

void TdmDBF::LimpaPrecos()
{
    FPrecosCorantes.clear();
    FPrecosEmbalagens.clear();
}

namespace {

void ErroPreco(std::vector<std::string>& erros, const std::string& tabela, const TDAQuery& query,
               const std::string& motivo)
{
    erros.push_back(UmaLinha(rtl::Format("Tabela=\"%s\"|PRODUTO=\"%s\"|DESCRICAO=\"%s\"|Erro: %s",
                                         {tabela, query.FieldByName("PRODUTO").AsString(),
                                          query.FieldByName("DESCRICAO").AsString(), motivo})));
}

} // namespace

bool TdmDBF::AnalisaPrecosCorantes(TdmFDB& fdb, const std::string& tabelaPrecos, std::vector<std::string>& erros,
                                   std::int32_t& qtde, std::string& mensagem)
{
    imp::TDestinoFDB destino(fdb);
    return AnalisaPrecosCorantes(destino, tabelaPrecos, erros, qtde, mensagem);
}

bool TdmDBF::AnalisaPrecosCorantes(imp::TDestinoImportacao& destino, const std::string& tabelaPrecos,
                                   std::vector<std::string>& erros, std::int32_t& qtde, std::string& mensagem)
{
    qtde = 0;
    mensagem.clear();
    try {
        // Colorant prices are the rows whose description does not start with "BASE " and whose
        // last price is positive; "%%" is Format's escape for the SQL "%".
        auto query = NovaQuery(rtl::Format("select * from %s where (descricao not like 'BASE %%') and (ultpreco > 0)",
                                           {tabelaPrecos}));
        query->Open();
        for (; !query->Eof(); query->Next()) {
            std::int32_t corante;
            double volume;
            std::string motivo;
            // If either lookup fails, the row is logged with that lookup's reason and the loop
            // goes on to the next row.
            if (!destino.LocalizaCorante(query->FieldByName("PRODUTO").AsString(), corante, motivo) ||
                !destino.LocalizaVolumeCorante(corante, volume, motivo)) {
                ErroPreco(erros, tabelaPrecos, *query, motivo);
                continue;
            }
            // The stored price is ULTPRECO divided by 1000 and multiplied by the colorant's
            // volume: 2500 with volume 0.8 gives 2.0.
            FPrecosCorantes.push_back({corante, query->FieldByName("ULTPRECO").AsFloat() / 1000 * volume});
            ++qtde;
        }
        return true;
    } catch (const std::exception& e) {
        mensagem = e.what();
        return false;
    }
}

bool TdmDBF::AnalisaPrecosEmbalagens(TdmFDB& fdb, const std::string& tabelaPrecos, std::vector<std::string>& erros,
                                     std::int32_t& qtde, std::string& mensagem)
{
    imp::TDestinoFDB destino(fdb);
    return AnalisaPrecosEmbalagens(destino, tabelaPrecos, erros, qtde, mensagem);
}

bool TdmDBF::AnalisaPrecosEmbalagens(imp::TDestinoImportacao& destino, const std::string& tabelaPrecos,
                                     std::vector<std::string>& erros, std::int32_t& qtde, std::string& mensagem)
{
    qtde = 0;
    mensagem.clear();
    try {
        // Packaging prices are the positive rows described as "BASE ...". A row is logged and
        // skipped at the first check that fails.
        auto query = NovaQuery(rtl::Format("select * from %s where (descricao like 'BASE %%') and (ultpreco > 0)",
                                           {tabelaPrecos}));
        query->Open();
        for (; !query->Eof(); query->Next()) {
            auto erro = [&](const std::string& motivo) { ErroPreco(erros, tabelaPrecos, *query, motivo); };
            int embalagem;
            if (!rtl::TryStrToInt(rtl::Trim(query->FieldByName("EMBA").AsString()), embalagem)) {
                erro("Código de embalagem inválido");
                continue;
            }
            // "BASE <base name> <product name>": the product name may hold spaces.
            std::string baseEProduto, nomeProduto, prefixo, nomeBase;
            // Split at the second space, "BASE X ACRILICO FOSCO" gives "BASE X" and "ACRILICO
            // FOSCO". The second split then gives prefix "BASE" and base name "X", so a base name
            // cannot hold spaces.
            TStr::DivideNaOcorrencia(query->FieldByName("DESCRICAO").AsString(), ' ', 2, baseEProduto, nomeProduto);
            if (baseEProduto.empty() || nomeProduto.empty()) {
                erro("Base / Produto inválido");
                continue;
            }
            TStr::DivideNaOcorrencia(baseEProduto, ' ', 1, prefixo, nomeBase);
            if (prefixo.empty() || nomeBase.empty()) {
                erro("Base inválida");
                continue;
            }
            std::int32_t base, produto;
            std::string motivo;
            if (!destino.LocalizaBase(nomeBase, base, motivo) ||
                !destino.LocalizaProduto(nomeProduto, produto, motivo) ||
                !destino.VerificaProdutoBaseEmbalagem({produto, base, embalagem}, motivo)) {
                erro(motivo);
                continue;
            }
            // The price is kept as read, with no volume conversion.
            FPrecosEmbalagens.push_back({{produto, base, embalagem}, query->FieldByName("ULTPRECO").AsFloat()});
            ++qtde;
        }
        return true;
    } catch (const std::exception& e) {
        mensagem = e.what();
        return false;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Import loops

bool TdmDBF::ImportaFormulas(TdmFDB& fdb, std::vector<std::string>& erros, const TAtualizaProgresso& progresso,
                             std::int32_t& gravadas, std::string& mensagem, const std::function<bool()>& parar)
{
    imp::TDestinoFDB destino(fdb);
    return ImportaFormulas(destino, erros, progresso, gravadas, mensagem, parar);
}

bool TdmDBF::ImportaFormulas(imp::TDestinoImportacao& destino, std::vector<std::string>& erros,
                             const TAtualizaProgresso& progresso, std::int32_t& gravadas, std::string& mensagem,
                             const std::function<bool()>& parar)
{
    gravadas = 0;
    mensagem.clear();
    try {
        // The total is the number of kept source IDs. Progress reports 0 first, then one more
        // after each formula.
        const std::int32_t total = FIdFormulas.Count();
        std::int32_t processadas = 0;
        if (progresso) progresso(0, total);
        for (const auto& [formula, corantes] : FFormulas) {
            const std::string* codCor = FIndiceCores.Find(formula.IndiceCor);
            if (!codCor) ItemNaoEncontrado();
            const TRegCor* cor = FCores.Find(*codCor);
            if (!cor) ItemNaoEncontrado();
            std::string motivo;
            // The sorted colorant list is turned into the map that GravaFormula takes.
            const std::map<std::int32_t, double> quantidades(corantes.begin(), corantes.end());
            if (destino.GravaFormula(formula, *cor, quantidades, motivo)) {
                ++gravadas;
            } else {
                // A rejected write is logged with the formula's source ID, and the loop goes on to
                // the next formula.
                std::string id;
                LocalizaIdFormula(formula, id);
                erros.push_back(UmaLinha(rtl::Format(
                    "ID=\"%s\"|GRUPO=\"999\"|LINHA=\"%s\"|CODIGO=\"%s\"|DESCRICAO=\"%s\"|BASE=\"%s\"|EMBALAGEM=\"%s\"|"
                    "Erro: %s",
                    {id, rtl::IntToStr(formula.CodProduto), cor->CodCor, cor->NomeCor, rtl::IntToStr(formula.CodBase),
                     rtl::IntToStr(formula.CodEmbalagem), motivo})));
            }
            ++processadas;
            if (progresso) progresso(processadas, total);
            // The stop request is checked after each formula's progress; breaking out still
            // reaches AutorizaEmbalagensFormulas below.
            if (parar && parar()) break;
        }
        std::string motivo;
        if (!destino.AutorizaEmbalagensFormulas(motivo)) {
            // The formulas written stay; the reason reaches both the log and the caller.
            erros.push_back(UmaLinha(motivo));
            mensagem = motivo;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        // Only thrown failures get this heading; the authorisation failure above returns its own
        // reason.
        mensagem = rtl::Format("Erro ao importar fórmulas!|%s", {e.what()});
        return false;
    }
}

bool TdmDBF::ImportaPrecos(TdmFDB& fdb, std::vector<std::string>& erros, const TAtualizaProgresso& progresso,
                           std::int32_t& gravadosCorantes, std::int32_t& gravadosEmbalagens, std::string& mensagem,
                           const std::function<bool()>& parar)
{
    imp::TDestinoFDB destino(fdb);
    return ImportaPrecos(destino, erros, progresso, gravadosCorantes, gravadosEmbalagens, mensagem, parar);
}

bool TdmDBF::ImportaPrecos(imp::TDestinoImportacao& destino, std::vector<std::string>& erros,
                           const TAtualizaProgresso& progresso, std::int32_t& gravadosCorantes,
                           std::int32_t& gravadosEmbalagens, std::string& mensagem, const std::function<bool()>& parar)
{
    gravadosCorantes = 0;
    gravadosEmbalagens = 0;
    mensagem.clear();
    try {
        const auto corantes = static_cast<std::int32_t>(FPrecosCorantes.size());
        const auto total = corantes + static_cast<std::int32_t>(FPrecosEmbalagens.size());
        if (progresso) progresso(0, total);
        // Colorant prices are written first, then packaging prices, with one running progress
        // count: 3 colorant and 2 packaging prices give a total of 5, and the first packaging
        // price reports 4.
        for (std::int32_t i = 0; i < corantes; ++i) {
            const TRegCorantePreco& preco = FPrecosCorantes[static_cast<size_t>(i)];
            std::string motivo;
            if (destino.GravaPrecoCorante(preco, motivo)) {
                ++gravadosCorantes;
            } else {
                std::string nome, semNome;
                // For the log line the colorant's name is looked up. If that fails, its code is
                // used and the lookup's reason is dropped.
                if (!destino.LocalizaNomeCorante(preco.CodCorante, nome, semNome))
                    nome = rtl::IntToStr(preco.CodCorante);
                erros.push_back(UmaLinha(rtl::Format("TIPO=\"PRECO_CORANTE\"|CORANTE=\"%s\"|Erro: %s",
                                                     {nome, motivo})));
            }
            if (progresso) progresso(i + 1, total);
            // A stop returns true at once, skipping the rest; the counts tell how far the loop
            // got.
            if (parar && parar()) return true;
        }
        for (size_t i = 0; i < FPrecosEmbalagens.size(); ++i) {
            const TRegEmbalagemPreco& preco = FPrecosEmbalagens[i];
            std::string motivo;
            if (destino.GravaPrecoEmbalagem(preco, motivo)) {
                ++gravadosEmbalagens;
            } else {
                erros.push_back(UmaLinha(
                    rtl::Format("TIPO=\"PRECO_EMBALAGEM\"|PRODUTO=\"%d\"|BASE=\"%d\"|EMBALAGEM=\"%d\"|Erro: %s",
                                {preco.Chave.CodProduto, preco.Chave.CodBase, preco.Chave.CodEmbalagem, motivo})));
            }
            if (progresso) progresso(corantes + static_cast<std::int32_t>(i) + 1, total);
            if (parar && parar()) return true;
        }
        return true;
    } catch (const std::exception& e) {
        mensagem = rtl::Format("Erro ao importar preços!|%s", {e.what()});
        return false;
    }
}
