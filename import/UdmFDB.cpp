/*
 * Connects through the InterBase provider to a database described by a configuration file beside
 * the executable, and checks its version against enciphered expected values. It then loads
 * catalogues into in-memory maps for name and code lookups, and writes imported formulas and
 * prices. Reads run in the read-only transaction trLeitura and every change runs in trGrava, each
 * inside a TTransacao that rolls back unless Conclui or Retem is called. A deletion run with reter
 * stays uncommitted (FExclusaoRetida); the next write then works under savepoint grava in that
 * same transaction, so its Conclui commits both together. Public operations go through Executa,
 * which turns a thrown std::exception into a message and a failure value, and the Carrega methods
 * must run before the lookups that read their maps.
 */
#include "import/UdmFDB.h"

#include "import/funcoes/funcoes.comum.h"
#include "import/funcoes/funcoes.crypt.h"
#include "platform/interbase/FBClient.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/IniFiles.h"
#include "platform/rtl/SysUtils.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <utility>

namespace {

// Separator that Junta puts between the lines of the execute block texts.
const char* const kLineBreak = "\r\n";

// The platform's error for a key added twice to a dictionary.
[[noreturn]] void RaiseDuplicate() { throw Exception("Duplicates not allowed"); }

template <typename Map, typename Key, typename Value>
void AddUnique(Map& map, const Key& key, const Value& value)
{
    if (!map.emplace(key, value).second) RaiseDuplicate();
}

// Full Unicode upper case (ICU root locale).
std::string UpperCaseFull(const std::string& text)
{
    std::string out;
    // The text goes through UTF-16 and back because full case mapping can change length; under the
    // root locale, for example, "ß" becomes "SS".
    icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// The first n characters of a UTF-8 text dropped (whole characters: a cut character would leave a key
// that can never match).
std::string DropChars(const std::string& text, int n)
{
    // i walks bytes: each step passes one lead byte and then every continuation byte (10xxxxxx).
    // For "ÇAB" with n 1, Ç is two bytes, so i ends at 2 and "AB" is returned. When n exceeds the
    // character count, i reaches the size and the result is empty.
    size_t i = 0;
    for (int k = 0; k < n && i < text.size(); ++k) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(i);
}

// A number about to be written into SQL text: only finite values have a literal.
double Finito(double value, const std::string& mensagem)
{
    // The value is returned unchanged so the check can wrap an expression; NaN or either infinity
    // throws with the caller's message.
    if (!std::isfinite(value)) throw Exception(mensagem);
    return value;
}

// Wipes a secret held in a string (best effort) before it is freed.
void Apaga(std::string& s)
{
    // Writing through a volatile pointer makes each zeroing write observable, so it is not dropped
    // as a dead store; clear then empties the string.
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

} // namespace

// ComparaVersao reads these three columns from the first row only.
const char* const TdmFDB::SQLVersao = "select r_data, r_versao, r_local_acesso from versao_fdb";
// TemFormulasPersonalizadas only asks whether a row comes back: any undeleted negative-code color
// of collection 999 is enough.
const char* const TdmFDB::SQLTemFormulasPersonalizadas =
    "select first 1 cod_cor from cores where (cod_colecao = 999 and cod_cor < 0 and flag_excluido = 'N')";
// The name order is kept in FOrdemCorantes and decides which name LocalizaNomeCorante returns.
const char* const TdmFDB::SQLCorantes = "select cod_corante, nome_corante, volume_embalagem from corantes where "
                                        "(flag_excluido = 'N') order by nome_corante";
const char* const TdmFDB::SQLBases =
    "select cod_base, nome_base from bases where (flag_excluido = 'N') order by nome_base";
const char* const TdmFDB::SQLProdutos =
    "select cod_produto, nome_produto from produtos where (flag_excluido = 'N') order by nome_produto";
// Each row becomes one authorisation key in FProdutosBasesEmbalagens.
const char* const TdmFDB::SQLProdutosBasesEmbalagens =
    "select cod_produto, cod_base, cod_embalagem from produtos_bases_embalagens where (flag_excluido = 'N') order by "
    "cod_produto, cod_base, cod_embalagem";
// The inner join keeps only tables listed in tabelas_fin_autorizadas.
const char* const TdmFDB::SQLTabelasFinanceiras =
    "select T.cod_tabela, T.descricao_tabela from tabelas_financeiras T join tabelas_fin_autorizadas A on "
    "(A.cod_tabela = T.cod_tabela) where (T.flag_excluido = 'N')order by T.cod_tabela";
// For each product/base of the collection-999 formulas, a formulas row is added for every
// packaging listed for that product and base. Combinations that already have a row are skipped, so
// running the statement again adds nothing.
const char* const TdmFDB::SQLAutorizaEmbalagens =
    "insert into formulas(cod_colecao, cod_cor, cod_produto, cod_base, cod_embalagem) select FPB.cod_colecao, "
    "FPB.cod_cor, FPB.cod_produto, FPB.cod_base, PBE.cod_embalagem from formulas_produtos_bases FPB join "
    "produtos_bases_embalagens PBE on (PBE.cod_produto = FPB.cod_produto and PBE.cod_base = FPB.cod_base) where "
    "(FPB.cod_colecao = 999) and (not exists(select cod_colecao from formulas F where (F.cod_colecao = "
    "FPB.cod_colecao) and (F.cod_cor = FPB.cod_cor) and (F.cod_produto = FPB.cod_produto) and (F.cod_base = "
    "FPB.cod_base) and (F.cod_embalagem = PBE.cod_embalagem)))";

// The prices: parameters in place of the values the statements once had written into their text.
const char* const TdmFDB::SQLPrecoCorante =
    "update or insert into corantes_tabelas(cod_corante, cod_tabela, preco_custo) values(:p_cod_corante, "
    ":p_cod_tabela, :p_preco_custo)";
// Both price statements are upserts, so sending a price again for the same key overwrites the
// earlier one rather than adding a row.
const char* const TdmFDB::SQLPrecoEmbalagem =
    "update or insert into produtos_be_tabelas(cod_produto, cod_base, cod_embalagem, cod_tabela, preco_custo) "
    "values(:p_cod_produto, :p_cod_base, :p_cod_embalagem, :p_cod_tabela, :p_preco_custo);";

// Puts kLineBreak between lines and none after the last, so {"a","b"} gives "a\r\nb". An empty
// element, as in SQLFormula, yields a blank line.
static std::string Junta(std::initializer_list<const char*> lines)
{
    std::string s;
    bool first = true;
    for (const char* l : lines) {
        if (!first) s += kLineBreak;
        s += l;
        first = false;
    }
    return s;
}

// The block always returns one row because suspend follows the if, whose body is the single
// assignment. r_tem_preco is S when corantes_tabelas holds a positive undeleted price for the
// table; only otherwise are the packaging prices checked.
std::string TdmFDB::SQLTemPrecosTabela()
{
    return Junta({"execute block(p_cod_tabela type of column tabelas_financeiras.cod_tabela = :p_cod_tabela)",
                  "returns(r_tem_preco char(1)) as begin",
                  "r_tem_preco = iif(exists(select cod_corante from corantes_tabelas where (cod_tabela = :p_cod_tabela "
                  "and preco_custo >0 and flag_excluido = 'N')), 'S', 'N');",
                  "if (:r_tem_preco = 'N') then",
                  "r_tem_preco = iif(exists(select cod_produto from produtos_be_tabelas where (cod_tabela = "
                  ":p_cod_tabela and preco_custo > 0 and flag_excluido = 'N')), 'S', 'N');",
                  "suspend;", "end"});
}

// cores_delete is called once per undeleted negative-code color of collection 999.
// ExcluiFormulasPersonalizadas counts the same rows first.
std::string TdmFDB::SQLExcluiFormulasPersonalizadas()
{
    return Junta({"execute block as", "declare variable v_cod_cor type of column cores.cod_cor;", "begin",
                  "for select cod_cor", "from cores", "where (cod_colecao = 999)", "and (cod_cor < 0)",
                  "and (flag_excluido = 'N')", "into :v_cod_cor", "do begin",
                  "execute procedure cores_delete(999, :v_cod_cor);", "end", "end"});
}

// Positive prices of the table are set to zero in both price tables, not removed. The count in
// ExcluiPrecosTabela uses the same conditions.
std::string TdmFDB::SQLExcluiPrecosTabela()
{
    return Junta({"execute block(p_cod_tabela type of column tabelas_financeiras.cod_tabela = :p_cod_tabela)",
                  "as begin", "update corantes_tabelas set preco_custo = 0",
                  "where (cod_tabela = :p_cod_tabela) and (preco_custo > 0) and (flag_excluido = 'N');",
                  "update produtos_be_tabelas set preco_custo = 0",
                  "where (cod_tabela = :p_cod_tabela) and (preco_custo > 0) and (flag_excluido = 'N');", "end"});
}

// Finds the collection-999 color of tipo P by the user's code. It creates the color with a code
// from pc_cores when absent, or revives and renames it when flagged deleted; a live color keeps
// its old name. Each missing level (product, product/base, product/base/packaging) is then added,
// so repeating a formula adds no rows, and r_cod_cor comes back through one suspend.
std::string TdmFDB::SQLFormula()
{
    return Junta({
        "execute block(",
        "  p_cod_cor_usuario type of column cores.cod_cor_usuario = :p_cod_cor_usuario,",
        "  p_nome_cor type of column cores.nome_cor = :p_nome_cor,",
        "  p_cod_produto type of column formulas.cod_produto = :p_cod_produto,",
        "  p_cod_base type of column formulas.cod_base = :p_cod_base,",
        "  p_cod_embalagem type of column formulas.cod_embalagem = :p_cod_embalagem)",
        "returns(",
        "  r_cod_cor type of column cores.cod_cor)",
        "as",
        "declare variable v_cod_colecao type of column cores.cod_colecao = 999;",
        "declare variable v_flag_excluido type of column cores.flag_excluido;",
        "begin",
        "  r_cod_cor = null;",
        "  select cod_cor, flag_excluido",
        "  from cores",
        "  where (cod_colecao = :v_cod_colecao)",
        "    and (tipo = 'P')",
        "    and (cod_cor_usuario = :p_cod_cor_usuario)",
        "  into :r_cod_cor, :v_flag_excluido;",
        "",
        "  if (:r_cod_cor is null) then begin",
        "    execute procedure pc_cores(:v_cod_colecao) returning_values :r_cod_cor;",
        "    insert into cores(cod_colecao, cod_cor, tipo, cod_cor_usuario, nome_cor)",
        "    values(:v_cod_colecao, :r_cod_cor, 'P', :p_cod_cor_usuario, :p_nome_cor);",
        "  end",
        "  else if (:v_flag_excluido = 'S') then begin",
        "    update cores set nome_cor = :p_nome_cor, flag_excluido = 'N'",
        "    where (cod_colecao = :v_cod_colecao) and (cod_cor = :r_cod_cor);",
        "  end",
        "",
        "  if (not exists(",
        "    select cod_produto from formulas_produtos",
        "    where (cod_colecao = :v_cod_colecao) and (cod_cor = :r_cod_cor)",
        "      and (cod_produto = :p_cod_produto))) then begin",
        "    insert into formulas_produtos(cod_colecao, cod_cor, cod_produto)",
        "    values(:v_cod_colecao, :r_cod_cor, :p_cod_produto);",
        "  end",
        "",
        "  if (not exists(",
        "    select cod_base from formulas_produtos_bases",
        "    where (cod_colecao = :v_cod_colecao) and (cod_cor = :r_cod_cor)",
        "      and (cod_produto = :p_cod_produto) and (cod_base = :p_cod_base))) then begin",
        "    insert into formulas_produtos_bases(cod_colecao, cod_cor, cod_produto, cod_base)",
        "    values(:v_cod_colecao, :r_cod_cor, :p_cod_produto, :p_cod_base);",
        "  end",
        "",
        "  if (not exists(",
        "    select cod_embalagem from formulas",
        "    where (cod_colecao = :v_cod_colecao) and (cod_cor = :r_cod_cor)",
        "      and (cod_produto = :p_cod_produto) and (cod_base = :p_cod_base)",
        "      and (cod_embalagem = :p_cod_embalagem))) then begin",
        "    insert into formulas(cod_colecao, cod_cor, cod_produto, cod_base, cod_embalagem)",
        "    values(:v_cod_colecao, :r_cod_cor, :p_cod_produto, :p_cod_base, :p_cod_embalagem);",
        "  end",
        "",
        "  suspend;",
        "end",
    });
}

// One colorant of a formula, prepared once and run per colorant: its text never holds a value, so the
// server compiles it once for the whole import.
std::string TdmFDB::SQLCoranteFormula()
{
    // The stored quantity is whatever calc_corante_ml returns for the colorant and p_quantidade,
    // not p_quantidade itself.
    return Junta(
        {"execute block(", "p_cod_cor type of column formulas_corantes.cod_cor = :p_cod_cor,",
         "p_cod_produto type of column formulas_corantes.cod_produto = :p_cod_produto,",
         "p_cod_base type of column formulas_corantes.cod_base = :p_cod_base,",
         "p_cod_embalagem type of column formulas_corantes.cod_embalagem = :p_cod_embalagem,",
         "p_cod_corante type of column formulas_corantes.cod_corante = :p_cod_corante,",
         "p_quantidade double precision = :p_quantidade)", "as begin",
         "insert into formulas_corantes(cod_colecao, cod_cor, cod_produto, cod_base, cod_embalagem, cod_corante, "
         "quantidade_corante) values(999, :p_cod_cor, :p_cod_produto, :p_cod_base, :p_cod_embalagem, "
         ":p_cod_corante, (select r_qtd_ml from calc_corante_ml(:p_cod_corante, :p_quantidade)));",
         "end"});
}

// ---------------------------------------------------------------------------------------------------------

TdmFDB::TdmFDB()
{
    pvFDB = RegisterInterBaseProvider();
    cnMain.SetProviderName("InterBase");
    // trLeitura serves every read through Le. trGrava carries every change, held deletions
    // included.
    trLeitura.SetDefaultConnection(&cnMain);
    trLeitura.SetReadOnly(true);
    trGrava.SetDefaultConnection(&cnMain);
    trGrava.SetReadOnly(false);
    // qrFormula, sqlCorante and the two price statements keep their text and transaction for the
    // object's life; per-call queries come from NovaQuery instead.
    qrFormula.SetConnection(&cnMain);
    qrFormula.SetTransaction(&trGrava);
    // The formula block yields one row, read forward only.
    qrFormula.SetUniDirectional(true);
    qrFormula.SQL().SetText(SQLFormula());
    sqlCorante.SetConnection(&cnMain);
    sqlCorante.SetTransaction(&trGrava);
    sqlCorante.SQL().SetText(SQLCoranteFormula());
    // The loop pairs each price statement with its text and gives both the same connection and
    // write transaction.
    for (auto [sql, texto] : {std::pair{&sqlPrecoCorante, SQLPrecoCorante}, {&sqlPrecoEmbalagem, SQLPrecoEmbalagem}}) {
        sql->SetConnection(&cnMain);
        sql->SetTransaction(&trGrava);
        sql->SQL().SetText(texto);
    }
    // Runs last, after the components are wired, to set the folder that LeConfiguracao reads from.
    DataModuleCreate();
}

TdmFDB::~TdmFDB()
{
    // Catalogues are cleared first. A failed disconnect is ignored so destruction does not throw,
    // and the enciphered version values are wiped last.
    DataModuleDestroy();
    try {
        cnMain.Disconnect();
    } catch (...) {
    }
    Apaga(FValorBanco);
    Apaga(FValorVersoes);
}

// LeConfiguracao combines this folder with ArquivoConfiguracao.
void TdmFDB::DataModuleCreate() { FPastaConfiguracao = rtl::PathToString(rtl::ExecutableFolder()); }

void TdmFDB::DataModuleDestroy()
{
    FCorantes.clear();
    FOrdemCorantes.clear();
    FVolumesCorantes.clear();
    FBases.clear();
    FProdutos.clear();
    FProdutosBasesEmbalagens.clear();
    FTabelasFinanceiras.clear();
}

// Values set here win: LeConfiguracao reads VersaoBanco and VersoesAceitas only while both are
// still empty.
void TdmFDB::SetValoresVersao(const std::string& banco, const std::string& versoes)
{
    FValorBanco = banco;
    FValorVersoes = versoes;
}

// Returns a caller-owned query on trLeitura or trGrava. With rollbackAntes, an open transaction of
// that kind is rolled back first so the caller can start a fresh one. Without it, the query joins
// the running transaction, which the savepoint statements need.
std::unique_ptr<TDAQuery> TdmFDB::NovaQuery(bool leitura, bool rollbackAntes, const std::string& sql)
{
    auto q = std::make_unique<TDAQuery>();
    q->SetConnection(&cnMain);
    TDATransaction& t = leitura ? trLeitura : trGrava;
    q->SetTransaction(&t);
    q->SetReadOnly(leitura);
    if (rollbackAntes && t.GetActive()) {
        // Rolls back a held deletion too.
        if (!leitura) FExclusaoRetida = false;
        t.Rollback();
    }
    q->Close();
    q->SQL().SetText(sql);
    return q;
}

// ---------------------------------------------------------------------------------------------------------
// Configuration, connection, version

namespace {

// The reader's size cap is the wizard's own guard (a configuration file is a few lines): the wizard words it.
TIniFile LeArquivoConfiguracao(const std::string& arquivo)
{
    // Only the size error is reworded; any other error from reading the file propagates unchanged.
    try {
        return TIniFile(arquivo);
    } catch (const EIniFileTooLarge&) {
        throw Exception(rtl::Format("O arquivo de configuração \"%s\" é maior que %d MiB e não foi lido.|"
                                    "Substitua-o pelo arquivo de configuração da instalação (algumas linhas na "
                                    "seção [FDB]).",
                                    {arquivo, static_cast<int>(TIniFile::MaxFileSize / (1024 * 1024))}));
    }
}

} // namespace

void TdmFDB::LeConfiguracao(bool monoUsuario, std::string& dataSource, std::string& database,
                            std::string& clientLibrary, std::string& credenciais)
{
    const std::string arquivo = TPath::Combina(FPastaConfiguracao, ArquivoConfiguracao);
    TPath::VerificaArquivoExiste(arquivo);
    const TIniFile ini = LeArquivoConfiguracao(arquivo);
    // Protocolo 0, also the value used when the key is missing, gives an empty server in
    // single-user mode and localhost otherwise. Protocolo 1 requires Servidor, and any other value
    // is refused.
    const std::int32_t protocolo = ini.ReadInteger("FDB", "Protocolo", 0);
    if (protocolo == 0) {
        dataSource = monoUsuario ? std::string() : std::string("localhost");
    } else if (protocolo == 1) {
        dataSource = ini.ReadString("FDB", "Servidor", "");
        if (dataSource.empty()) throw Exception("Servidor de comunicação não configurado!");
    } else {
        throw Exception(rtl::Format("Protocólo de comunicação desconhecido: %d", {protocolo}));
    }
    // Arquivo is mandatory, while FBClient may be left out.
    database = ini.ReadString("FDB", "Arquivo", "");
    if (database.empty()) throw Exception("Banco de dados de comunicação não configurado!");
    clientLibrary = ini.ReadString("FDB", "FBClient", "");
    if (clientLibrary.empty()) {
        // Beside the executable when it is there (a full path: no search-order surprises), else the system's.
        const std::string local = TPath::Combina(rtl::PathToString(rtl::ExecutableFolder()), fb::kDefaultClientLibrary);
        clientLibrary = rtl::FileExists(rtl::ToPath(local)) ? local : std::string(fb::kDefaultClientLibrary);
    }
    // Credenciais is returned still enciphered; only Conecta deciphers it.
    credenciais = ini.ReadString("FDB", "Credenciais", "");
    if (FValorBanco.empty() && FValorVersoes.empty())
        SetValoresVersao(ini.ReadString("FDB", "VersaoBanco", ""), ini.ReadString("FDB", "VersoesAceitas", ""));
}

bool TdmFDB::Conecta(bool monoUsuario, std::string& mensagem)
{
    mensagem.clear();
    // These are declared outside the try so that both the success path and the catch can wipe
    // them.
    std::string plano, carga, senha;
    try {
        // Disconnecting first means a second call reconnects with the current configuration.
        cnMain.Disconnect();
        std::string dataSource, database, clientLibrary, credenciais;
        LeConfiguracao(monoUsuario, dataSource, database, clientLibrary, credenciais);

        // The credentials decipher to a packed text that must unpack to exactly one "|":
        // "user|pass" gives user "user" and password "pass". A password containing "|" is refused
        // as Erro base 3.
        if (!TCryptLib::Decifra(credenciais, plano)) throw Exception("Erro base 1");
        if (!TStr::DesempacotaTexto(plano, carga, 8, true)) throw Exception("Erro base 2");
        const auto barra = carga.find('|');
        if (barra == std::string::npos || carga.find('|', barra + 1) != std::string::npos)
            throw Exception("Erro base 3");
        const std::string usuario = carga.substr(0, barra);
        senha = carga.substr(barra + 1);

        // The values go to the connection as separate fields: none can add or change a connection option.
        cnMain.SetProviderName("InterBase");
        cnMain.SetServer(dataSource);
        cnMain.SetDatabase(database);
        cnMain.SetUsername(usuario);
        cnMain.SetPassword(senha);
        cnMain.SetLoginPrompt(false);
        cnMain.SpecificOptions().SetValue("InterBase.ClientLibrary", clientLibrary);
        cnMain.SpecificOptions().SetValue("InterBase.Charset", "UTF8");
        cnMain.SpecificOptions().SetValue("InterBase.UseUnicode", "True");
        cnMain.Connect();
        // The password is cleared from the component right after Connect, and the result is the
        // component's connected state.
        cnMain.SetPassword(std::string());
        Apaga(plano);
        Apaga(carga);
        Apaga(senha);
        return cnMain.GetConnected();
    } catch (const std::exception& e) {
        cnMain.SetPassword(std::string());
        Apaga(plano);
        Apaga(carga);
        Apaga(senha);
        mensagem = rtl::Format("Erro ao conectar ao banco de dados!|%s", {std::string(e.what())});
        return false;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Transactions and the shape of an operation

TdmFDB::TTransacao::~TTransacao()
{
    // Conclui and Retem set FConcluida, so only an operation that ended early rolls back. A write
    // passes its savepoint state to DesfazGravacao so that a held deletion can survive the failed
    // write.
    if (FConcluida) return;
    if (!FLeitura) {
        FDm.DesfazGravacao(FPontoSalvo);
        return;
    }
    FDm.DesfazTransacao(FDm.trLeitura);
}

void TdmFDB::TTransacao::Inicia()
{
    if (FLeitura) {
        FDm.trLeitura.StartTransaction();
        return;
    }
    FPontoSalvo = false;
    // With a deletion held, trGrava is already active and must not be restarted. The write marks
    // savepoint grava inside it, using NovaQuery without rollbackAntes, and records FPontoSalvo
    // for the rollback path.
    if (FDm.FExclusaoRetida) {
        auto q = FDm.NovaQuery(false, false, "savepoint grava");
        q->Prepare();
        q->Execute();
        FPontoSalvo = true;
        return;
    }
    // Otherwise any leftover write transaction is rolled back so the write starts clean.
    if (FDm.trGrava.GetActive()) FDm.trGrava.Rollback();
    FDm.trGrava.StartTransaction();
}

// Starts trGrava unconditionally and forgets any held deletion. Its callers first get their query
// from NovaQuery with rollbackAntes, which has already rolled back any active write transaction.
void TdmFDB::TTransacao::IniciaPropria()
{
    FPontoSalvo = false;
    FDm.FExclusaoRetida = false;
    FDm.trGrava.StartTransaction();
}

// A write commit also commits a held deletion, so FExclusaoGravada turns true and nothing stays
// held. For example, ExcluiPrecosTabela with reter followed by one successful GravaPrecoCorante
// commits both in a single transaction.
void TdmFDB::TTransacao::Conclui()
{
    if (FLeitura) {
        FDm.trLeitura.Commit();
    } else {
        FDm.trGrava.Commit();
        if (FDm.FExclusaoRetida) FDm.FExclusaoGravada = true;
        FDm.FExclusaoRetida = false;
    }
    FConcluida = true;
}

// Leaves trGrava open and uncommitted with the held flag set; FConcluida keeps the destructor from
// rolling it back.
void TdmFDB::TTransacao::Retem()
{
    FDm.FExclusaoRetida = true;
    FConcluida = true;
}

// Returns the body's value, or falha after a std::exception. In that case mensagem holds texto,
// "|" and the exception text, or only the exception text when texto is null. mensagem is cleared
// only before the body runs, so the body may set it on a normal return, as VerificaVersao does.
template <typename R, typename Corpo>
R TdmFDB::Executa(std::string& mensagem, const char* texto, R falha, Corpo corpo)
{
    mensagem.clear();
    try {
        return corpo();
    } catch (const std::exception& e) {
        mensagem = texto ? rtl::Format(std::string(texto) + "|%s", {std::string(e.what())}) : std::string(e.what());
        return falha;
    }
}

// Runs sql in a fresh read transaction: setParams binds after Prepare and before Open, and perRow
// sees every row in order. t is declared before q, so on an exception q is destroyed first and t's
// destructor then rolls the read transaction back.
template <typename SetParams, typename PerRow>
void TdmFDB::Le(const std::string& sql, SetParams setParams, PerRow perRow)
{
    TTransacao t(*this, true);
    auto q = NovaQuery(true, true, sql);
    t.Inicia();
    q->Prepare();
    setParams(*q);
    q->Open();
    while (!q->Eof()) {
        perRow(*q);
        q->Next();
    }
    t.Conclui();
    q->Close();
}

// FValorBanco must unpack to two parts around one "|": the first must equal r_data and the second
// r_local_acesso, exactly. FValorVersoes unpacks to a text in which r_versao must appear as a
// substring.
void TdmFDB::ComparaVersao(const TDAQuery& q)
{
    std::string plano1, valor1, plano2, valor2;
    // Limpa wipes all four deciphered buffers on every exit, including each throw below.
    struct Limpa {
        std::string *a, *b, *c, *d;
        ~Limpa()
        {
            Apaga(*a);
            Apaga(*b);
            Apaga(*c);
            Apaga(*d);
        }
    } limpa{&plano1, &valor1, &plano2, &valor2};
    if (!TCryptLib::Decifra(FValorBanco, plano1)) throw Exception("Erro base 1");
    if (!TStr::DesempacotaTexto(plano1, valor1, 8, true)) throw Exception("Erro base 2");
    if (!TCryptLib::Decifra(FValorVersoes, plano2)) throw Exception("Erro base 1-1");
    if (!TStr::DesempacotaTexto(plano2, valor2, 8, true)) throw Exception("Erro base 2-2");
    const auto barra = valor1.find('|');
    if (barra == std::string::npos || valor1.find('|', barra + 1) != std::string::npos) throw Exception("Erro base 3");
    if (q.FieldByName("r_data").AsString() != valor1.substr(0, barra)) throw Exception("Banco de dados não suportado!");
    // An empty version never matches (a substring search for nothing finds nothing).
    const std::string versao = q.FieldByName("r_versao").AsString();
    if (versao.empty() || valor2.find(versao) == std::string::npos)
        throw Exception("Versão do banco de dados não suportada!");
    if (q.FieldByName("r_local_acesso").AsString() != valor1.substr(barra + 1))
        throw Exception("Módulo do banco de dados não suportado!");
}

// Only the first row is compared and later rows are ignored. With no row, primeira stays true, and
// the result is false with a not-found message rather than an error text.
bool TdmFDB::VerificaVersao(std::string& mensagem)
{
    return Executa(mensagem, "Erro verificando a versão do banco de dados!", false, [&] {
        bool ok = false, primeira = true;
        Le(
            SQLVersao, [](TDAQuery&) {},
            [&](TDAQuery& q) {
                if (!primeira) return;
                primeira = false;
                ComparaVersao(q);
                ok = true;
            });
        if (primeira) mensagem = "Versão do banco de dados não encontrada!";
        return ok;
    });
}

// ---------------------------------------------------------------------------------------------------------
// Catalogues and existing data

int TdmFDB::TemFormulasPersonalizadas(std::string& mensagem)
{
    // The result has three values: 0 when the query failed (mensagem is set), 1 when no personal
    // formula exists, and 2 when at least one does.
    return Executa(mensagem, "Erro verificando cores / fórmulas personalizadas!", 0, [&] {
        int resultado = 1;
        Le(
            SQLTemFormulasPersonalizadas, [](TDAQuery&) {}, [&](TDAQuery&) { resultado = 2; });
        return resultado;
    });
}

// Same three values as TemFormulasPersonalizadas. FCodTabelaFinanceira must be set before the call
// because it is bound as p_cod_tabela.
int TdmFDB::TemPrecosTabela(std::string& mensagem)
{
    return Executa(mensagem, "Erro verificando preços!", 0, [&] {
        int resultado = 1;
        Le(
            SQLTemPrecosTabela(),
            [&](TDAQuery& q) { q.ParamByName("p_cod_tabela").SetAsInteger(FCodTabelaFinanceira); },
            [&](TDAQuery& q) {
                if (q.FieldByName("r_tem_preco").AsString() == "S") resultado = 2;
            });
        return resultado;
    });
}

// Rebuilds the three colorant maps from scratch, keyed by names as stored. Volumes load only with
// comVolumes, so LocalizaVolumeCorante finds nothing otherwise. A repeated name, or with volumes a
// repeated code, aborts the load and leaves the maps partly filled.
bool TdmFDB::CarregaCorantes(bool comVolumes, std::string& mensagem)
{
    return Executa(mensagem, "Erro carregando corantes do banco de dados do Quarvel-TinzorDV!", false, [&] {
        FCorantes.clear();
        FOrdemCorantes.clear();
        FVolumesCorantes.clear();
        Le(
            SQLCorantes, [](TDAQuery&) {},
            [&](TDAQuery& q) {
                const std::string nome = q.FieldByName("nome_corante").AsString();
                const std::int32_t codigo = q.FieldByName("cod_corante").AsInteger();
                AddUnique(FCorantes, nome, codigo);
                FOrdemCorantes.push_back(nome);
                if (comVolumes) AddUnique(FVolumesCorantes, codigo, q.FieldByName("volume_embalagem").AsFloat());
            });
        // An empty table is reported through the message and false, not through an exception.
        if (FCorantes.empty()) {
            mensagem = "Nenhum corante encontrado no banco de dados do Quarvel-TinzorDV!";
            return false;
        }
        return true;
    });
}

bool TdmFDB::CarregaBases(std::string& mensagem)
{
    return Executa(mensagem, "Erro carregando bases do banco de dados do Quarvel-TinzorDV!", false, [&] {
        FBases.clear();
        Le(
            SQLBases, [](TDAQuery&) {},
            [&](TDAQuery& q) {
                AddUnique(FBases, q.FieldByName("nome_base").AsString(), q.FieldByName("cod_base").AsInteger());
            });
        if (FBases.empty()) {
            mensagem = "Nenhuma base encontrada no banco de dados do Quarvel-TinzorDV!";
            return false;
        }
        return true;
    });
}

// Names are upper-cased by full Unicode rules and, with semPrefixo, lose their first three
// characters. Two names that end up equal, such as "A1 BRANCO" and "B1 BRANCO" both becoming
// "BRANCO", abort the load as duplicates.
bool TdmFDB::CarregaProdutos(bool semPrefixo, std::string& mensagem)
{
    return Executa(mensagem, "Erro carregando produtos do banco de dados do Quarvel-TinzorDV!", false, [&] {
        FProdutos.clear();
        Le(
            SQLProdutos, [](TDAQuery&) {},
            [&](TDAQuery& q) {
                std::string nome = UpperCaseFull(q.FieldByName("nome_produto").AsString());
                if (semPrefixo) nome = DropChars(nome, 3);
                AddUnique(FProdutos, nome, q.FieldByName("cod_produto").AsInteger());
            });
        if (FProdutos.empty()) {
            mensagem = "Nenhuma produto encontrado no banco de dados do Quarvel-TinzorDV!";
            return false;
        }
        return true;
    });
}

// Only the presence of a triple matters; VerificaProdutoBaseEmbalagem tests it with count.
bool TdmFDB::CarregaProdutosBasesEmbalagens(std::string& mensagem)
{
    return Executa(
        mensagem, "Erro carregando produtos / bases / embalagens do banco de dados do Quarvel-TinzorDV!", false, [&] {
            FProdutosBasesEmbalagens.clear();
            Le(
                SQLProdutosBasesEmbalagens, [](TDAQuery&) {},
                [&](TDAQuery& q) {
                    TKeyProdutoBaseEmbalagem k{q.FieldByName("cod_produto").AsInteger(),
                                               q.FieldByName("cod_base").AsInteger(),
                                               q.FieldByName("cod_embalagem").AsInteger()};
                    AddUnique(FProdutosBasesEmbalagens, k, true);
                });
            if (FProdutosBasesEmbalagens.empty()) {
                mensagem =
                    "Nenhum produto / base / embalagem autorizado encontrado no banco de dados do Quarvel-TinzorDV!";
                return false;
            }
            return true;
        });
}

// Unlike the other loads, an empty list counts as success; entries follow the query's code order.
bool TdmFDB::CarregaTabelasFinanceiras(std::string& mensagem)
{
    return Executa(mensagem, "Erro lendo tabelas financeiras do QuarvelTinzorDX!", false, [&] {
        FTabelasFinanceiras.clear();
        Le(
            SQLTabelasFinanceiras, [](TDAQuery&) {},
            [&](TDAQuery& q) {
                FTabelasFinanceiras.push_back({q.FieldByName("cod_tabela").AsInteger(),
                                               q.FieldByName("descricao_tabela").AsString()});
            });
        return true;
    });
}

// ---------------------------------------------------------------------------------------------------------
// Lookups

static std::string UmaLinha(const char* texto) { return TStr::Substitui(texto, "\r\n", "|"); }

// A name looked up in a catalogue, upper-cased by ASCII rules; both texts name it as it was given.
static bool LocalizaNome(const std::unordered_map<std::string, std::int32_t>& catalogo, const std::string& nome,
                         std::int32_t& codigo, std::string& mensagem, const char* naoEncontrado, const char* erro)
{
    mensagem.clear();
    try {
        // The catalogue keys must already be upper-case to match. On a miss, codigo is left
        // unchanged and the not-found text is set. The error text is used only if the lookup
        // itself throws, with the exception text flattened to one line.
        auto it = catalogo.find(rtl::UpperCase(nome));
        if (it == catalogo.end()) {
            mensagem = rtl::Format(naoEncontrado, {nome});
            return false;
        }
        codigo = it->second;
        return true;
    } catch (const std::exception& e) {
        mensagem = rtl::Format(erro, {nome, UmaLinha(e.what())});
        return false;
    }
}

bool TdmFDB::LocalizaBase(const std::string& nome, std::int32_t& codigo, std::string& mensagem)
{
    return LocalizaNome(FBases, nome, codigo, mensagem,
                        "Base \"%s\" não encontrada no banco de dados do Quarvel-TinzorDV",
                        "Erro ao localizar a base \"%s\".|%s");
}

bool TdmFDB::LocalizaProduto(const std::string& nome, std::int32_t& codigo, std::string& mensagem)
{
    return LocalizaNome(FProdutos, nome, codigo, mensagem,
                        "Produto \"%s\" não encontrado no banco de dados do Quarvel-TinzorDV",
                        "Erro ao localizar o produto \"%s\".|%s");
}

// Checked against the triples from CarregaProdutosBasesEmbalagens; an empty map refuses every key.
bool TdmFDB::VerificaProdutoBaseEmbalagem(const TKeyProdutoBaseEmbalagem& k, std::string& mensagem)
{
    mensagem.clear();
    try {
        if (FProdutosBasesEmbalagens.count(k)) return true;
        mensagem = rtl::Format(
            "Produto: %d - Base: %d - Embalagem: %d|não encontrado / autorizado no banco de dados do Quarvel-TinzorDV",
            {k.CodProduto, k.CodBase, k.CodEmbalagem});
        return false;
    } catch (const std::exception& e) {
        mensagem = rtl::Format("Erro ao localizar Produto: %d - Base: %d - Embalagem: %d.|%s",
                               {k.CodProduto, k.CodBase, k.CodEmbalagem, UmaLinha(e.what())});
        return false;
    }
}

bool TdmFDB::LocalizaCorante(const std::string& nome, std::int32_t& codigo, std::string& mensagem)
{
    return LocalizaNome(FCorantes, nome, codigo, mensagem,
                        "Corante \"%s\" não encontrado no banco de dados do Quarvel-TinzorDV",
                        "Erro ao localizar o corante \"%s\".|%s");
}

bool TdmFDB::LocalizaNomeCorante(std::int32_t codigo, std::string& nome, std::string& mensagem)
{
    mensagem.clear();
    try {
        // A linear scan in load order returns the first name whose code matches. When two names
        // share a code, the one the query listed first wins.
        for (const auto& n : FOrdemCorantes)
            if (FCorantes.at(n) == codigo) {
                nome = n;
                return true;
            }
        mensagem = rtl::Format("Corante \"%d\" não encontrado no banco de dados do Quarvel-TinzorDV", {codigo});
        return false;
    } catch (const std::exception& e) {
        mensagem = rtl::Format("Erro ao localizar o corante \"%d\".|%s", {codigo, UmaLinha(e.what())});
        return false;
    }
}

bool TdmFDB::LocalizaVolumeCorante(std::int32_t codigo, double& volume, std::string& mensagem)
{
    mensagem.clear();
    try {
        // Filled only by CarregaCorantes with comVolumes.
        auto it = FVolumesCorantes.find(codigo);
        if (it == FVolumesCorantes.end()) {
            mensagem = rtl::Format("Corante \"%d\" não encontrado no banco de dados do Quarvel-TinzorDV", {codigo});
            return false;
        }
        volume = it->second;
        return true;
    } catch (const std::exception& e) {
        mensagem = rtl::Format("Erro ao localizar o corante \"%d\".|%s", {codigo, UmaLinha(e.what())});
        return false;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Deletions and writes

// A held deletion stays held unless the write's savepoint cannot be restored, and then it is rolled back
// with the write (the old data stays).
void TdmFDB::DesfazGravacao(bool pontoSalvo)
{
    // If a deletion is held and there is no savepoint, the write failed before Inicia marked one,
    // so nothing is undone. With a savepoint, the write rolls back to grava and the deletion stays
    // held; if that rollback fails, the whole write transaction is rolled back, deletion included.
    // With nothing held, trGrava is simply rolled back.
    if (FExclusaoRetida) {
        if (!pontoSalvo) return;
        try {
            auto q = NovaQuery(false, false, "rollback to savepoint grava");
            q->Prepare();
            q->Execute();
            return;
        } catch (...) {
        }
        FExclusaoRetida = false;
    }
    DesfazTransacao(trGrava);
}

// Rolls back the held deletion and clears the flag. With nothing held it does nothing, so an open
// write transaction that is not held is left alone.
void TdmFDB::DescartaExclusaoRetida()
{
    if (!FExclusaoRetida) return;
    FExclusaoRetida = false;
    DesfazTransacao(trGrava);
}

// Runs from TTransacao's destructor, so it must not throw. A rollback failure becomes a warning in
// FAvisos; a failure while recording it, or an exception not derived from std::exception, is
// dropped.
void TdmFDB::DesfazTransacao(TDATransaction& t) noexcept
{
    try {
        if (t.GetActive()) t.Rollback();
    } catch (const std::exception& e) {
        try {
            FAvisos.push_back(rtl::Format("Erro ao desfazer a transação no banco de dados do Quarvel-TinzorDV!|%s",
                                          {UmaLinha(e.what())}));
        } catch (...) {
        }
    } catch (...) {
    }
}

// Hands the warnings to the caller and leaves the list empty, so each warning is reported once.
std::vector<std::string> TdmFDB::TomaAvisos() { return std::exchange(FAvisos, {}); }

// Counts what the deletion will remove, runs it, and commits it or holds it for the writes.
std::int32_t TdmFDB::ExecutaExclusao(const std::string& sqlContagem, const std::string& sqlExclusao, bool reter)
{
    // Reset first: after a failure FExcluidos reads 0 and the deletion counts as not committed.
    FExcluidos = 0;
    FExclusaoGravada = false;
    TTransacao t(*this, false);
    // NovaQuery with rollbackAntes ends any open write transaction, held deletion included, before
    // IniciaPropria starts a new one.
    auto q = NovaQuery(false, true, sqlContagem);
    t.IniciaPropria();
    q->Prepare();
    q->Open();
    // The count runs in the same transaction before the deletion, over the same conditions, and
    // this pre-deletion figure is what gets returned.
    const std::int32_t qtde = q->Fields(0).AsInteger();
    q->Close();
    q->SQL().SetText(sqlExclusao);
    q->Prepare();
    // Only the price deletion block declares p_cod_tabela; the formula deletion takes no
    // parameters, so ParamCount decides whether to bind.
    if (q->ParamCount() > 0) q->ParamByName("p_cod_tabela").SetAsInteger(FCodTabelaFinanceira);
    q->Execute();
    if (reter) {
        t.Retem();
    } else {
        t.Conclui();
        FExclusaoGravada = true;
    }
    FExcluidos = qtde;
    return qtde;
}

bool TdmFDB::ExcluiFormulasPersonalizadas(std::string& mensagem, bool reter)
{
    return Executa(mensagem, "Erro ao excluir fórmulas personalizadas do banco de dados do Quarvel-TinzorDV!", false,
                   [&] {
                       ExecutaExclusao("select count(*) from cores where (cod_colecao = 999) and (cod_cor < 0) and "
                                       "(flag_excluido = 'N')",
                                       SQLExcluiFormulasPersonalizadas(), reter);
                       return true;
                   });
}

bool TdmFDB::ExcluiPrecosTabela(std::string& mensagem, bool reter)
{
    return Executa(mensagem, "Erro ao excluir preços da tabela do banco de dados do Quarvel-TinzorDV!", false, [&] {
        // Each onde ends with an extra ")" that closes its scalar subquery, giving "select (select
        // count(*) … ) + (select count(*) … ) from rdb$database". The table code goes in as a %d
        // integer.
        const std::string onde = rtl::Format(
            " where (cod_tabela = %d) and (preco_custo > 0) and (flag_excluido = 'N'))", {FCodTabelaFinanceira});
        ExecutaExclusao("select (select count(*) from corantes_tabelas" + onde +
                            " + (select count(*) from produtos_be_tabelas" + onde + " from rdb$database",
                        SQLExcluiPrecosTabela(), reter);
        return true;
    });
}

// Writes one formula and its colorants in one write transaction, or under savepoint grava when a
// deletion is held. The color code returned by qrFormula keys every colorant row. On failure
// qrFormula is closed before rethrowing, and t's destructor undoes the write.
bool TdmFDB::GravaFormula(const TRegFormula& formula, const TRegCor& cor,
                          const std::map<std::int32_t, double>& corantes, std::string& mensagem)
{
    return Executa(mensagem, nullptr, false, [&] {
        TTransacao t(*this, false);
        qrFormula.Close();
        // Non-finite quantities are refused before anything is written.
        for (const auto& [codigo, quantidade] : corantes)
            Finito(quantidade, rtl::Format("Quantidade inválida do corante %d!", {codigo}));
        t.Inicia();
        try {
            qrFormula.Prepare();
            qrFormula.ParamByName("p_cod_cor_usuario").SetAsString(cor.CodCor);
            qrFormula.ParamByName("p_nome_cor").SetAsString(cor.NomeCor);
            qrFormula.ParamByName("p_cod_produto").SetAsInteger(formula.CodProduto);
            qrFormula.ParamByName("p_cod_base").SetAsInteger(formula.CodBase);
            qrFormula.ParamByName("p_cod_embalagem").SetAsInteger(formula.CodEmbalagem);
            qrFormula.Open();
            const std::int32_t codCor = qrFormula.FieldByName("r_cod_cor").AsInteger();

            // The colorant statement stays prepared from formula to formula.
            sqlCorante.Prepare();
            sqlCorante.ParamByName("p_cod_cor").SetAsInteger(codCor);
            sqlCorante.ParamByName("p_cod_produto").SetAsInteger(formula.CodProduto);
            sqlCorante.ParamByName("p_cod_base").SetAsInteger(formula.CodBase);
            sqlCorante.ParamByName("p_cod_embalagem").SetAsInteger(formula.CodEmbalagem);
            for (const auto& [codigo, quantidade] : corantes) {
                sqlCorante.ParamByName("p_cod_corante").SetAsInteger(codigo);
                // The quantity as the text form of the import has always written it (15 significant
                // digits), so a parameter writes the very value a literal did.
                const std::string texto = TFmt::FloatSQL(quantidade);
                double escrita = quantidade;
                // from_chars leaves escrita unchanged when the text does not parse, and then the
                // unrounded quantity is sent. At 15 significant digits, 0.1+0.2
                // (0.30000000000000004) goes as 0.3.
                std::from_chars(texto.data(), texto.data() + texto.size(), escrita);
                sqlCorante.ParamByName("p_quantidade").SetAsFloat(escrita);
                sqlCorante.Execute();
            }
        } catch (...) {
            qrFormula.Close();
            throw;
        }
        qrFormula.Close();
        t.Conclui();
        return true;
    });
}

// Runs in its own write transaction: any open write transaction, a held deletion included, is
// discarded first, and the insert commits alone.
bool TdmFDB::AutorizaEmbalagensFormulas(std::string& mensagem)
{
    return Executa(mensagem, "Erro ao autorizar embalagens das fórmulas!", false, [&] {
        TTransacao t(*this, false);
        auto q = NovaQuery(false, true, SQLAutorizaEmbalagens);
        t.IniciaPropria();
        q->Prepare();
        q->Execute();
        t.Conclui();
        return true;
    });
}

// The price goes as the text the import has always written into the statement (a point, 15 significant
// digits), so the server rounds it to the column as it rounded the literal.
static std::string PrecoSQL(double preco) { return TFmt::FloatSQL(Finito(preco, "Preço inválido!")); }

// PrecoSQL runs before t.Inicia, so an invalid price throws before any transaction or savepoint is
// touched. The price is bound as text and converted to the column by the server.
bool TdmFDB::GravaPrecoCorante(const TRegCorantePreco& preco, std::string& mensagem)
{
    return Executa(mensagem, nullptr, false, [&] {
        TTransacao t(*this, false);
        const std::string valor = PrecoSQL(preco.Preco);
        t.Inicia();
        sqlPrecoCorante.Prepare();
        sqlPrecoCorante.ParamByName("p_cod_corante").SetAsInteger(preco.CodCorante);
        sqlPrecoCorante.ParamByName("p_cod_tabela").SetAsInteger(FCodTabelaFinanceira);
        sqlPrecoCorante.ParamByName("p_preco_custo").SetAsString(valor);
        sqlPrecoCorante.Execute();
        t.Conclui();
        return true;
    });
}

// Same flow as GravaPrecoCorante, keyed by product, base, packaging and FCodTabelaFinanceira.
bool TdmFDB::GravaPrecoEmbalagem(const TRegEmbalagemPreco& preco, std::string& mensagem)
{
    return Executa(mensagem, nullptr, false, [&] {
        TTransacao t(*this, false);
        const std::string valor = PrecoSQL(preco.Preco);
        t.Inicia();
        sqlPrecoEmbalagem.Prepare();
        sqlPrecoEmbalagem.ParamByName("p_cod_produto").SetAsInteger(preco.Chave.CodProduto);
        sqlPrecoEmbalagem.ParamByName("p_cod_base").SetAsInteger(preco.Chave.CodBase);
        sqlPrecoEmbalagem.ParamByName("p_cod_embalagem").SetAsInteger(preco.Chave.CodEmbalagem);
        sqlPrecoEmbalagem.ParamByName("p_cod_tabela").SetAsInteger(FCodTabelaFinanceira);
        sqlPrecoEmbalagem.ParamByName("p_preco_custo").SetAsString(valor);
        sqlPrecoEmbalagem.Execute();
        t.Conclui();
        return true;
    });
}
