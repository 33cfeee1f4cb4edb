// The import wizard: one window whose pages (start, wait, error, source folder, pre-analysis result, data
// already present, progress, result) are switched by code only. The form owns its controls (Qt parents) and
// the two data modules. The steps themselves run in imp::TPassosImportacao, which the form serves as its
// view: the handlers are thin calls into it. Every step runs inside a button handler on the GUI thread; the
// wait and progress pages stay alive because the handlers let the event loop run now and then. While a step
// runs, the window refuses to close and other handlers are ignored, so nothing is freed under the running
// step. No exception leaves a handler: it is shown in an error box.
#pragma once

#include "import/UFMainPaginas.h"
#include "import/UPassosImportacao.h"
#include "platform/rtl/SysUtils.h"

#include <QIcon>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QLocale;
class QTranslator;
class QPlainTextEdit;
class QStackedWidget;
class TdmDBF;
class TdmFDB;

class TFMain : public QWidget, protected imp::TVisaoPassos {
public:
    explicit TFMain(QWidget* parent = nullptr);
    ~TFMain() override;

    TFMain(const TFMain&) = delete;
    TFMain& operator=(const TFMain&) = delete;

    // A SIGTERM or SIGINT was received (queued to the GUI thread): closes the message box shown (its default
    // answer), then the form now, or, while a step runs, once the step has stopped after its item in hand.
    void Parada();
    // The line the program ends with after a stop: the import's own line, or a general one.
    std::string LinhaParada() const;

    // The data module of the target database, created with the form and freed with it.
    std::unique_ptr<TdmFDB> dmFDB;
    // The data module of the source tables (created after dmFDB, freed before it).
    std::unique_ptr<TdmDBF> dmDBF;

    // The pages and their controls. Pointers owned by Qt through their parents; object names are these field
    // names, and the controls are fields of their pages under their own names.
    std::vector<QIcon> img32; // 0 proceed, 1 close / cancel / Ok
    QStackedWidget* pgMain;
    TPaginaInicio* tsMain;
    TPaginaAguarde* tsAguarde;
    TPaginaErro* tsErro;
    TPaginaPasta* tsSelFolderDbf;
    TPaginaPreAnalise* tsImporta;
    TPaginaTemDados* tsTemFormula;
    TPaginaProgresso* tsProgresso;
    TPaginaResultado* tsResultado;

protected:
    // Event handlers.
    void FormCreate();
    void FormDestroy();
    void rgSelImportaClick();
    void sbMainProximoClick();
    void sbMainFecharClick();
    void sbMainOkErroClick();
    void edPathDBFAcceptDirectory(std::string& value);
    void cbExcluirFormulasClick();
    void sbTemFormulaProsseguirClick();
    void sbDbfProximoClick();
    void sbDbfCancelarClick();
    void cbLogCancelarClick();
    void sbLogProximoClick();
    void sbResultadoFecharClick();

    // Operations.
    void DefinePastaPadraoDBF();
    void MostraPagina(QWidget* page);
    void MostraAguarde(const std::string& text) override;
    void MostraAguardeFmt(std::string_view format, std::initializer_list<rtl::FormatArg> args);
    void MostraErro(const std::string& text) override;
    void MostraTemDados(bool formulas) override;
    // The progress callback of the import loops (0 and the total first, then after every item).
    void AtualizaProgresso(int32_t position, int32_t maximum) override;

    // The view of the wizard's steps (imp::TPassosImportacao): the window only shows what it is told.
    void ErroCaixa(const std::string& texto, imp::TFocoErro foco) override;
    bool Confirma(const std::string& texto) override;
    void MostraPasso(imp::TPaginaPasso pagina) override;
    void MostraTabelasFinanceiras(const std::vector<std::string>& descricoes) override;
    void MostraPreAnalise(const std::string& quantidades, bool erros, const std::vector<std::string>& linhas,
                          const std::string& botao) override;
    void MostraResultado(const std::string& quantidades, bool erros, const std::vector<std::string>& linhas) override;
    static void MostraLinhas(QPlainTextEdit* memo, const std::vector<std::string>& linhas);

    // The steps, made by FormCreate over the data modules.
    imp::TPassosImportacao& Passos() { return *FPassos; }

    // Seams to the platform, replaceable in tests.
    virtual void ProcessMessages();              // lets the event loop run once
    virtual void RepaintProgresso();             // paints the progress page now
    virtual std::string ProgramFilesX86() const; // TPathWindows::ProgramFilesX86
    virtual std::string PastaExecutavel() const; // the executable's folder
    virtual std::string NomeExecutavel() const;  // the executable's file name

    // The kind of import chosen on the start page: 0 formulas, 1 prices, -1 none.
    int TipoImportacao() const;
    // True while a wizard step runs.
    bool Ocupado() const { return FOcupado > 0; }

    // Runs a handler: ignored while a step runs; a step marks the form busy meanwhile; an exception is
    // shown in an error box instead of leaving the handler.
    void Executa(const std::function<void()>& handler, bool passo = false);

    void closeEvent(QCloseEvent* event) override;
    // Enter (either key) presses the focused button, and in the verification-code field "Prosseguir com a
    // importação"; a push button outside a dialog would otherwise take only the space bar.
    void keyPressEvent(QKeyEvent* event) override;

    std::string FPastaPadraoDBF;

private:
    void CriaControles();
    void LigaEventos();

    int FOcupado = 0;
    std::unique_ptr<imp::TPassosImportacao> FPassos;
};

// Qt's own texts (the buttons and captions of its dialogs, the folder dialog's among them) in the language of
// a locale, from the translations installed with Qt; null when none is installed for it (English stays).
// The program installs the one for the system's locale; the wizard's own texts do not depend on it.
std::unique_ptr<QTranslator> TraducaoQt(const QLocale& locale);

// The wizard form of the program (set by the program's entry).
extern TFMain* FMain;
