// TdmFDB: the wizard's only road to the target Firebird database. It reads the configuration file, opens
// the connection with the deciphered credentials, checks the database's version and module, loads the
// catalogues the source rows are checked against, deletes existing custom formulas or resets a price table,
// and writes formulas and prices, each in a write transaction of its own. No operation lets an exception
// out: each returns its result and a message. Not thread-safe.
#pragma once

#include "import/UTypesComum.h"
#include "platform/dac/DAComponents.h"
#include "platform/interbase/InterBaseProvider.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class TdmFDB {
public:
    TdmFDB();
    ~TdmFDB();
    TdmFDB(const TdmFDB&) = delete;
    TdmFDB& operator=(const TdmFDB&) = delete;

    // The configuration file's name, in the configuration folder (the executable's unless set).
    static constexpr const char* ArquivoConfiguracao = "QuarvelTinzorDV.log";
    void SetPastaConfiguracao(const std::string& folder) { FPastaConfiguracao = folder; }

    std::unique_ptr<TDAQuery> NovaQuery(bool leitura, bool rollbackAntes, const std::string& sql);

    bool Conecta(bool monoUsuario, std::string& mensagem);
    bool VerificaVersao(std::string& mensagem);

    int TemFormulasPersonalizadas(std::string& mensagem);
    int TemPrecosTabela(std::string& mensagem);
    bool CarregaCorantes(bool comVolumes, std::string& mensagem);
    bool CarregaBases(std::string& mensagem);
    bool CarregaProdutos(bool semPrefixo, std::string& mensagem);
    bool CarregaProdutosBasesEmbalagens(std::string& mensagem);
    bool CarregaTabelasFinanceiras(std::string& mensagem);
    void CodTabelaFinanceira(std::int32_t codigo) { FCodTabelaFinanceira = codigo; }
    const std::vector<TRegTabelaFinanceira>& TabelasFinanceiras() const { return FTabelasFinanceiras; }

    bool LocalizaBase(const std::string& nome, std::int32_t& codigo, std::string& mensagem);
    bool LocalizaProduto(const std::string& nome, std::int32_t& codigo, std::string& mensagem);
    bool VerificaProdutoBaseEmbalagem(const TKeyProdutoBaseEmbalagem& chave, std::string& mensagem);
    bool LocalizaCorante(const std::string& nome, std::int32_t& codigo, std::string& mensagem);
    bool LocalizaNomeCorante(std::int32_t codigo, std::string& nome, std::string& mensagem);
    bool LocalizaVolumeCorante(std::int32_t codigo, double& volume, std::string& mensagem);

    // The deletions. With `reter` the deletion stays uncommitted in trGrava, held for the writes that follow:
    // the first write that succeeds commits it with itself, a refused write goes back to a savepoint taken
    // before it and leaves the deletion held, so a target that refuses every write keeps its old data.
    bool ExcluiFormulasPersonalizadas(std::string& mensagem, bool reter = false);
    bool ExcluiPrecosTabela(std::string& mensagem, bool reter = false);
    // How many the last deletion removed: custom colours (each one formula set) or prices set to zero.
    std::int32_t Excluidos() const { return FExcluidos; }
    // A held deletion that no write has committed yet.
    bool ExclusaoRetida() const { return FExclusaoRetida; }
    // The last deletion was committed (by itself, or held and then with a write).
    bool ExclusaoGravada() const { return FExclusaoGravada; }
    // Rolls back a held deletion (nothing when none is held).
    void DescartaExclusaoRetida();
    // The lines for the wizard's log noted since the last call, then forgotten: each rollback the server
    // refused, with its message (the transaction may still be open on the server's side).
    std::vector<std::string> TomaAvisos();
    // colorants: colorant code -> source quantity, written in the map's order.
    bool GravaFormula(const TRegFormula& formula, const TRegCor& cor, const std::map<std::int32_t, double>& corantes,
                      std::string& mensagem);
    bool AutorizaEmbalagensFormulas(std::string& mensagem);
    bool GravaPrecoCorante(const TRegCorantePreco& preco, std::string& mensagem);
    bool GravaPrecoEmbalagem(const TRegEmbalagemPreco& preco, std::string& mensagem);

    // The two expected values of the version check (enciphered like the credentials): the database kind and
    // module ("r_data|r_local_acesso") and the accepted versions. They are settings of the installation,
    // read from the configuration file's "FDB" keys "VersaoBanco" and "VersoesAceitas" by Conecta.
    void SetValoresVersao(const std::string& banco, const std::string& versoes);

    // The statement texts, as the wizard runs them (exposed for the schema-conformance test).
    static std::string SQLTemPrecosTabela();
    static std::string SQLExcluiFormulasPersonalizadas();
    static std::string SQLExcluiPrecosTabela();
    static std::string SQLFormula();
    static std::string SQLCoranteFormula();
    static const char* const SQLVersao;
    static const char* const SQLTemFormulasPersonalizadas;
    static const char* const SQLCorantes;
    static const char* const SQLBases;
    static const char* const SQLProdutos;
    static const char* const SQLProdutosBasesEmbalagens;
    static const char* const SQLTabelasFinanceiras;
    static const char* const SQLAutorizaEmbalagens;
    static const char* const SQLPrecoCorante;
    static const char* const SQLPrecoEmbalagem;

    // Components (owned by the module).
    TDAConnection cnMain;
    std::shared_ptr<TInterBaseProvider> pvFDB;
    TDATransaction trLeitura;
    TDATransaction trGrava;
    TDAQuery qrFormula;
    TDASQL sqlCorante;        // one colorant of a formula (parameters only), prepared once
    TDASQL sqlPrecoCorante;   // one colorant price (parameters only), prepared once
    TDASQL sqlPrecoEmbalagem; // one packaging price (parameters only), prepared once

private:
    void DataModuleCreate();
    void DataModuleDestroy();
    void LeConfiguracao(bool monoUsuario, std::string& dataSource, std::string& database, std::string& clientLibrary,
                        std::string& credenciais);
    void ComparaVersao(const TDAQuery& query);
    // Runs the reading pattern: read-only transaction, prepare, parameters, open, read every row, commit.
    template <typename SetParams, typename PerRow>
    void Le(const std::string& sql, SetParams setParams, PerRow perRow);
    // Runs one operation of the module: clears the message, returns what `corpo` returns, and on an exception
    // returns `falha` with the message Format(texto + "|%s", [exception message]) (the exception's message
    // alone without a text). The operation's transaction guard has already undone its work by then.
    template <typename R, typename Corpo>
    static R Executa(std::string& mensagem, const char* texto, R falha, Corpo corpo);

    // The transaction of one read or write: started by Inicia (or IniciaPropria), finished by Conclui;
    // left in any other way (an error, an exception) it is undone: a read is rolled back when still active,
    // a write goes through DesfazGravacao. Declared before the operation's queries, so they are freed before
    // the rollback.
    class TTransacao {
    public:
        TTransacao(TdmFDB& dm, bool leitura) : FDm(dm), FLeitura(leitura) {}
        ~TTransacao();
        TTransacao(const TTransacao&) = delete;
        TTransacao& operator=(const TTransacao&) = delete;
        // A read: trLeitura started. A write: a savepoint while a deletion is held, else trGrava of its own.
        void Inicia();
        // A write in trGrava of its own whatever is held (the deletions, the authorisation).
        void IniciaPropria();
        // A read: trLeitura committed. A write: trGrava committed, a held deletion with it.
        void Conclui();
        // The deletion stays uncommitted in trGrava, held for the writes that follow.
        void Retem();

    private:
        TdmFDB& FDm;
        bool FLeitura;
        bool FPontoSalvo = false; // the write took its savepoint
        bool FConcluida = false;
    };

    std::unordered_map<std::string, std::int32_t> FCorantes;
    std::vector<std::string> FOrdemCorantes; // names in load order (the dictionary's own order)
    std::unordered_map<std::int32_t, double> FVolumesCorantes;
    std::unordered_map<std::string, std::int32_t> FBases;
    std::unordered_map<std::string, std::int32_t> FProdutos;
    std::unordered_map<TKeyProdutoBaseEmbalagem, bool> FProdutosBasesEmbalagens;
    std::vector<TRegTabelaFinanceira> FTabelasFinanceiras;
    std::int32_t FCodTabelaFinanceira = 0;

    // Undoes what a write did (pontoSalvo: it took its savepoint).
    void DesfazGravacao(bool pontoSalvo);
    // Rolls back t when it is active; a failure goes to the log's lines (TomaAvisos), never out.
    void DesfazTransacao(TDATransaction& t) noexcept;
    std::vector<std::string> FAvisos;
    std::int32_t ExecutaExclusao(const std::string& sqlContagem, const std::string& sqlExclusao, bool reter);
    bool FExclusaoRetida = false;
    bool FExclusaoGravada = false;
    std::int32_t FExcluidos = 0;

    std::string FPastaConfiguracao;
    std::string FValorBanco, FValorVersoes;
};
