// TdmDBF: the wizard's road to the source tables, a folder of DBF files read through the "DBF" provider.
// It identifies the three tables of the source software by their column lists (writing the analysis log),
// pre-analyses the custom formulas or the prices against the catalogues of the target module, holds the
// valid ones and, when the operator proceeds, has the target module write them one by one.
//
// Every container keeps the order in which the source rows were read, so the logs, the order of the writes
// (which decides the colour codes the target gives out) and the counts are the same on every run.
// No operation lets an exception out: each returns its result and a message ("<operation>|<reason>" or the
// reason alone where stated). The lines added to error and analysis lists never hold a line break ("|"
// stands for one). Not thread-safe.
#pragma once

#include "import/UTypesComum.h"
#include "platform/dac/DAComponents.h"
#include "platform/rtl/Exception.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

class TdmFDB;
class TDBFProvider;

namespace imp {

// What the pre-analyses and the import loops need of the target side. TdmFDB answers through
// TDestinoFDB; tests put a catalogue of their own (or failing writes) in its place.
class TDestinoImportacao {
public:
    virtual ~TDestinoImportacao() = default;
    virtual bool LocalizaBase(const std::string& nome, std::int32_t& codigo, std::string& mensagem) = 0;
    virtual bool LocalizaProduto(const std::string& nome, std::int32_t& codigo, std::string& mensagem) = 0;
    virtual bool VerificaProdutoBaseEmbalagem(const TKeyProdutoBaseEmbalagem& chave, std::string& mensagem) = 0;
    virtual bool LocalizaCorante(const std::string& nome, std::int32_t& codigo, std::string& mensagem) = 0;
    virtual bool LocalizaNomeCorante(std::int32_t codigo, std::string& nome, std::string& mensagem) = 0;
    virtual bool LocalizaVolumeCorante(std::int32_t codigo, double& volume, std::string& mensagem) = 0;
    virtual bool GravaFormula(const TRegFormula& formula, const TRegCor& cor,
                              const std::map<std::int32_t, double>& corantes, std::string& mensagem) = 0;
    virtual bool AutorizaEmbalagensFormulas(std::string& mensagem) = 0;
    virtual bool GravaPrecoCorante(const TRegCorantePreco& preco, std::string& mensagem) = 0;
    virtual bool GravaPrecoEmbalagem(const TRegEmbalagemPreco& preco, std::string& mensagem) = 0;
};

// The target data module as a TDestinoImportacao (borrowed, must outlive the adapter).
class TDestinoFDB final : public TDestinoImportacao {
public:
    explicit TDestinoFDB(TdmFDB& fdb) : FFDB(fdb) {}
    bool LocalizaBase(const std::string& nome, std::int32_t& codigo, std::string& mensagem) override;
    bool LocalizaProduto(const std::string& nome, std::int32_t& codigo, std::string& mensagem) override;
    bool VerificaProdutoBaseEmbalagem(const TKeyProdutoBaseEmbalagem& chave, std::string& mensagem) override;
    bool LocalizaCorante(const std::string& nome, std::int32_t& codigo, std::string& mensagem) override;
    bool LocalizaNomeCorante(std::int32_t codigo, std::string& nome, std::string& mensagem) override;
    bool LocalizaVolumeCorante(std::int32_t codigo, double& volume, std::string& mensagem) override;
    bool GravaFormula(const TRegFormula& formula, const TRegCor& cor, const std::map<std::int32_t, double>& corantes,
                      std::string& mensagem) override;
    bool AutorizaEmbalagensFormulas(std::string& mensagem) override;
    bool GravaPrecoCorante(const TRegCorantePreco& preco, std::string& mensagem) override;
    bool GravaPrecoEmbalagem(const TRegEmbalagemPreco& preco, std::string& mensagem) override;

private:
    TdmFDB& FFDB;
};

// A dictionary that enumerates its entries in insertion order. Add raises the platform's duplicate-key
// error ("Duplicates not allowed"); Remove keeps the order of the others. Lookups are hashed.
// The entries sit in a deque (no node per entry, addresses stay put) and a removed one stays there marked,
// its value released, until Clear; the lookup table holds 4-byte entry numbers (open addressing, at most
// half full). That keeps the pre-analysis's containers small and linear in the rows read.
template <typename K, typename V>
class TDicionarioOrdenado {
public:
    using Entrada = std::pair<const K, V>;

    template <bool Constante>
    class Iterador {
        using Dic = std::conditional_t<Constante, const TDicionarioOrdenado, TDicionarioOrdenado>;

    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entrada;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Constante, const Entrada&, Entrada&>;
        using pointer = std::conditional_t<Constante, const Entrada*, Entrada*>;

        Iterador() = default;
        Iterador(Dic* dic, std::size_t pos) : FDic(dic), FPos(pos) { Pula(); }
        reference operator*() const { return FDic->FEntradas[FPos]; }
        pointer operator->() const { return &FDic->FEntradas[FPos]; }
        Iterador& operator++()
        {
            ++FPos;
            Pula();
            return *this;
        }
        Iterador operator++(int)
        {
            Iterador antes = *this;
            ++*this;
            return antes;
        }
        bool operator==(const Iterador& outro) const { return FPos == outro.FPos; }

    private:
        void Pula()
        {
            while (FPos < FDic->FEntradas.size() && FDic->FRemovidas[FPos]) ++FPos;
        }
        Dic* FDic = nullptr;
        std::size_t FPos = 0;
    };
    using iterator = Iterador<false>;
    using const_iterator = Iterador<true>;

    V& Add(const K& chave, V valor);
    V* Find(const K& chave);
    const V* Find(const K& chave) const;
    bool ContainsKey(const K& chave) const { return Find(chave) != nullptr; }
    bool Remove(const K& chave);
    // Entry numbers: an entry's place in the order of the Adds since Clear, removed entries counted. The next
    // Add's number is Entradas(); a key's is -1 when it is absent or removed; EntradaEm answers nullptr for a
    // removed entry.
    std::size_t Entradas() const { return FEntradas.size(); }
    std::int64_t Posicao(const K& chave) const;
    Entrada* EntradaEm(std::size_t posicao)
    {
        return posicao < FEntradas.size() && !FRemovidas[posicao] ? &FEntradas[posicao] : nullptr;
    }
    const Entrada* EntradaEm(std::size_t posicao) const
    {
        return const_cast<TDicionarioOrdenado*>(this)->EntradaEm(posicao);
    }
    void Clear()
    {
        FEntradas.clear();
        FRemovidas.clear();
        FRemovidas.shrink_to_fit();
        FSlots.clear();
        FSlots.shrink_to_fit();
        FOcupados = 0;
        FQtdeRemovidas = 0;
    }
    std::int32_t Count() const { return static_cast<std::int32_t>(FEntradas.size() - FQtdeRemovidas); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, FEntradas.size()); }
    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, FEntradas.size()); }

private:
    // The slot that holds the key's entry number, or the empty slot where it would go; FSlots not empty.
    std::size_t Slot(const K& chave) const;
    void Redistribui();

    std::deque<Entrada> FEntradas;
    std::vector<bool> FRemovidas;      // per entry
    std::vector<std::uint32_t> FSlots; // entry number + 1; 0 is empty; size a power of two
    std::size_t FOcupados = 0;         // slots not empty (removed entries keep theirs until a rebuild)
    std::size_t FQtdeRemovidas = 0;
};

} // namespace imp

class TdmDBF {
public:
    // Table kinds given by the identification.
    enum : std::int32_t {
        tkDesconhecida = 0,    // the column list differs from the expected one
        tkErro = 1,            // a statement failed
        tkFormulas = 2,        // formula table with a row of group "999"
        tkFormulasVazia = 3,   // formula table without a row of group "999"
        tkFormulaCorantes = 4, // formula-colorant table with rows
        tkFormulaCorantesVazia = 5,
        tkPrecos = 6, // price table with rows
        tkPrecosVazia = 7,
    };

    // The table files and the column lists that identify them ("|" before and after every name).
    static constexpr const char* ArquivoFormulas = "latex.dbf";
    static constexpr const char* ArquivoFormulaCorantes = "formlatex.dbf";
    static constexpr const char* ArquivoPrecos = "precos.dbf";
    static constexpr const char* ColunasFormulas =
        "|ID|GRUPOBASE|GRUPO|LINHA|CODIGO|DESCRICAO|BASE|BASEAPELID|EMBALAGEM|ULTATUALIZ|";
    static constexpr const char* ColunasFormulaCorantes = "|IDLATEX|PIGTO|QTDE|";
    static constexpr const char* ColunasPrecos =
        "|ORDEM|PRODUTO|DESCRICAO|PESOESP|PRECO|UN|EMBA|ULTPRECO|IPI|SEMSUBST|SUBSTRIB|LUCROVENDA|CODORIGINA|OBSOLETO|"
        "FATORMAQ|MVA|";

    TdmDBF();
    ~TdmDBF();
    TdmDBF(const TdmDBF&) = delete;
    TdmDBF& operator=(const TdmDBF&) = delete;

    // Connection and identification.
    bool Conecta(const std::string& pasta, std::string& mensagem);
    std::unique_ptr<TDAQuery> NovaQuery(const std::string& sql);
    // formulas: identify the formula and formula-colorant tables, else the price table. The table outputs
    // are the file names without extension; analise receives the analysis-log lines.
    bool VerificaTabelas(bool formulas, const std::string& pasta, std::string& tabelaFormulas,
                         std::string& tabelaFormulaCorantes, std::string& tabelaPrecos,
                         std::vector<std::string>& analise, std::string& mensagem);
    std::int32_t IdentificaTabelaFormulas(const std::string& tabela);
    std::int32_t IdentificaTabelaFormulaCorantes(const std::string& tabela);
    std::int32_t IdentificaTabelaPrecos(const std::string& tabela);
    static std::string ListaColunas(const TDAQuery& query);
    void RegistraAnalise(const std::string& tabela, const std::string& mensagem, std::int32_t tipo);

    // Formula pre-analysis.
    void NaoIgnorarNomeCor(bool valor);
    bool AnalisaFormulas(TdmFDB& fdb, const std::string& tabelaFormulas, const std::string& tabelaCorantes,
                         std::vector<std::string>& erros, std::int32_t& qtde, std::string& mensagem);
    bool AnalisaFormulas(imp::TDestinoImportacao& destino, const std::string& tabelaFormulas,
                         const std::string& tabelaCorantes, std::vector<std::string>& erros, std::int32_t& qtde,
                         std::string& mensagem);
    std::int32_t QtdeFormulas() const { return FIdFormulas.Count(); }
    void LimpaFormulas();
    void LocalizaIdFormula(const TRegFormula& formula, std::string& id) const;
    void DescartaFormula(const TRegFormula& formula, const std::string& id);

    // Price pre-analysis.
    void LimpaPrecos();
    bool AnalisaPrecosCorantes(TdmFDB& fdb, const std::string& tabelaPrecos, std::vector<std::string>& erros,
                               std::int32_t& qtde, std::string& mensagem);
    bool AnalisaPrecosCorantes(imp::TDestinoImportacao& destino, const std::string& tabelaPrecos,
                               std::vector<std::string>& erros, std::int32_t& qtde, std::string& mensagem);
    bool AnalisaPrecosEmbalagens(TdmFDB& fdb, const std::string& tabelaPrecos, std::vector<std::string>& erros,
                                 std::int32_t& qtde, std::string& mensagem);
    bool AnalisaPrecosEmbalagens(imp::TDestinoImportacao& destino, const std::string& tabelaPrecos,
                                 std::vector<std::string>& erros, std::int32_t& qtde, std::string& mensagem);
    std::int32_t QtdePrecosCorantes() const { return static_cast<std::int32_t>(FPrecosCorantes.size()); }
    std::int32_t QtdePrecosEmbalagens() const { return static_cast<std::int32_t>(FPrecosEmbalagens.size()); }

    // Import loops. progresso (may be empty) gets (0, total) first, then (items done, total) after each item.
    // When the final authorisation of the formula import fails, the result is False and mensagem holds its
    // message (also appended to erros); gravadas still counts the formulas written.
    // parar (may be empty) is asked after every item: true ends the loop there, the item in hand finished
    // (the formula import still authorises the packagings of what it wrote); the result is then True.
    bool ImportaFormulas(TdmFDB& fdb, std::vector<std::string>& erros, const TAtualizaProgresso& progresso,
                         std::int32_t& gravadas, std::string& mensagem, const std::function<bool()>& parar = {});
    bool ImportaFormulas(imp::TDestinoImportacao& destino, std::vector<std::string>& erros,
                         const TAtualizaProgresso& progresso, std::int32_t& gravadas, std::string& mensagem,
                         const std::function<bool()>& parar = {});
    bool ImportaPrecos(TdmFDB& fdb, std::vector<std::string>& erros, const TAtualizaProgresso& progresso,
                       std::int32_t& gravadosCorantes, std::int32_t& gravadosEmbalagens, std::string& mensagem,
                       const std::function<bool()>& parar = {});
    bool ImportaPrecos(imp::TDestinoImportacao& destino, std::vector<std::string>& erros,
                       const TAtualizaProgresso& progresso, std::int32_t& gravadosCorantes,
                       std::int32_t& gravadosEmbalagens, std::string& mensagem,
                       const std::function<bool()>& parar = {});

    // Read access to what the analyses built, in source order.
    // Colorant code -> source quantity, ordered by code; a flat vector (a formula has a handful).
    using TCorantesFormula = std::vector<std::pair<std::int32_t, double>>;
    const imp::TDicionarioOrdenado<TRegFormula, TCorantesFormula>& Formulas() const { return FFormulas; }
    const imp::TDicionarioOrdenado<std::string, TRegFormula>& IdFormulas() const { return FIdFormulas; }
    const imp::TDicionarioOrdenado<std::string, TRegCor>& Cores() const { return FCores; }
    const imp::TDicionarioOrdenado<std::int32_t, std::string>& IndiceCores() const { return FIndiceCores; }
    const std::vector<TRegCorantePreco>& PrecosCorantes() const { return FPrecosCorantes; }
    const std::vector<TRegEmbalagemPreco>& PrecosEmbalagens() const { return FPrecosEmbalagens; }

    // Components (owned by the module). pvDBF is the provider this module registered (empty when a
    // provider named "DBF" was registered before); cnDBF finds the provider by name.
    std::shared_ptr<TDBFProvider> pvDBF;
    TDAConnection cnDBF;

private:
    void DataModuleCreate();
    void DataModuleDestroy();
    std::int32_t IdentificaTabela(const std::string& tabela, const char* colunas, std::int32_t tipoComDados,
                                  std::int32_t tipoVazia);
    void AnalisaLinhaFormula(imp::TDestinoImportacao& destino, const std::string& tabela, const TDAQuery& query,
                             std::vector<std::string>& erros);
    void AnalisaLinhaCorante(imp::TDestinoImportacao& destino, const std::string& tabela, const TDAQuery& query,
                             std::vector<std::string>& erros);
    void RemoveFormulasSemCorantes(const std::string& tabela, std::vector<std::string>& erros);
    void GuardaRascunho();

    std::int32_t FNaoIgnorarNomeCor = 0;
    imp::TDicionarioOrdenado<TRegFormula, TCorantesFormula> FFormulas;
    imp::TDicionarioOrdenado<std::string, TRegFormula> FIdFormulas;
    imp::TDicionarioOrdenado<std::string, TRegCor> FCores;
    imp::TDicionarioOrdenado<std::int32_t, std::string> FIndiceCores;
    std::vector<TRegCorantePreco> FPrecosCorantes;
    std::vector<TRegEmbalagemPreco> FPrecosEmbalagens;

    // The reverse of FIdFormulas by entry numbers: for each entry of FFormulas, the entry of its ID.
    std::vector<std::uint32_t> FIdDaFormula;
    // The colorants of the formula whose rows the colorant pass is reading, gathered here and stored in the
    // formula's list at once, sized to fit, when the rows of another formula begin (a formula's rows are
    // usually read together). A formula whose list already has colorants takes its rows in the list itself.
    TCorantesFormula FRascunho;
    TRegFormula FRascunhoFormula;
    bool FRascunhoAtivo = false;
    std::vector<std::string>* FAnalise = nullptr; // the list VerificaTabelas is filling
};

// ---------------------------------------------------------------------------------------------------------

template <typename K, typename V>
std::size_t imp::TDicionarioOrdenado<K, V>::Slot(const K& chave) const
{
    const std::size_t mascara = FSlots.size() - 1;
    // std::hash of integers is the identity: spread it before taking the low bits.
    std::size_t i = static_cast<std::size_t>((static_cast<std::uint64_t>(std::hash<K>{}(chave)) *
                                              0x9E3779B97F4A7C15ULL) >>
                                             32) &
                    mascara;
    for (;; i = (i + 1) & mascara) {
        const std::uint32_t s = FSlots[i];
        if (s == 0 || FEntradas[s - 1].first == chave) return i;
    }
}

template <typename K, typename V>
void imp::TDicionarioOrdenado<K, V>::Redistribui()
{
    const std::size_t vivas = FEntradas.size() - FQtdeRemovidas;
    std::size_t tamanho = 16;
    while (tamanho < 4 * (vivas + 1)) tamanho *= 2;
    std::vector<std::uint32_t> novos(tamanho, 0);
    FSlots.swap(novos);
    FOcupados = 0;
    for (std::size_t e = 0; e < FEntradas.size(); ++e) {
        if (FRemovidas[e]) continue;
        FSlots[Slot(FEntradas[e].first)] = static_cast<std::uint32_t>(e + 1);
        ++FOcupados;
    }
}

template <typename K, typename V>
V& imp::TDicionarioOrdenado<K, V>::Add(const K& chave, V valor)
{
    if (FSlots.empty() || 2 * (FOcupados + 1) > FSlots.size()) Redistribui();
    const std::size_t i = Slot(chave);
    const std::uint32_t s = FSlots[i];
    if (s != 0 && !FRemovidas[s - 1]) throw Exception("Duplicates not allowed");
    if (FEntradas.size() >= 0xFFFFFFFEu) throw Exception("Too many entries");
    FEntradas.emplace_back(chave, std::move(valor));
    try {
        FRemovidas.push_back(false);
    } catch (...) {
        FEntradas.pop_back();
        throw;
    }
    // A removed entry of the same key gives its slot to the new one.
    if (s == 0) ++FOcupados;
    FSlots[i] = static_cast<std::uint32_t>(FEntradas.size());
    return FEntradas.back().second;
}

template <typename K, typename V>
V* imp::TDicionarioOrdenado<K, V>::Find(const K& chave)
{
    return const_cast<V*>(std::as_const(*this).Find(chave));
}

template <typename K, typename V>
const V* imp::TDicionarioOrdenado<K, V>::Find(const K& chave) const
{
    if (FSlots.empty()) return nullptr;
    const std::uint32_t s = FSlots[Slot(chave)];
    return s == 0 || FRemovidas[s - 1] ? nullptr : &FEntradas[s - 1].second;
}

template <typename K, typename V>
std::int64_t imp::TDicionarioOrdenado<K, V>::Posicao(const K& chave) const
{
    if (FSlots.empty()) return -1;
    const std::uint32_t s = FSlots[Slot(chave)];
    return s == 0 || FRemovidas[s - 1] ? -1 : static_cast<std::int64_t>(s - 1);
}

template <typename K, typename V>
bool imp::TDicionarioOrdenado<K, V>::Remove(const K& chave)
{
    if (FSlots.empty()) return false;
    const std::uint32_t s = FSlots[Slot(chave)];
    if (s == 0 || FRemovidas[s - 1]) return false;
    FRemovidas[s - 1] = true;
    ++FQtdeRemovidas;
    FEntradas[s - 1].second = V();
    return true;
}
