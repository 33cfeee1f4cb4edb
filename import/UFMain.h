// The import wizard: one window whose pages (start, wait, error, source folder, pre-analysis result, data
// already present, progress, result) are switched by code only. The form owns its controls (Qt parents) and
// the two data modules. The steps themselves run in imp::TPassosImportacao, which the form serves as its
// view: the handlers are thin calls into it. Every step runs inside a button handler on the GUI thread; the
// wait and progress pages stay alive because the handlers let the event loop run now and then. While a step
// runs, the window refuses to close and other handlers are ignored, so nothing is freed under the running
// step. No exception leaves a handler: it is shown in an error box.
#pragma once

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

class QCheckBox;
class QLocale;
class QTranslator;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class TdmDBF;
class TdmFDB;

namespace gui {
class TFolderEdit;
class TProgressRing;
class TRadioGroup;
} // namespace gui

class TFMain : public QWidget, protected imp::TVisaoPassos {
public:
    explicit TFMain(QWidget* parent = nullptr);
    ~TFMain() override;

    TFMain(const TFMain&) = delete;
    TFMain& operator=(const TFMain&) = delete;

    // A SIGTERM or SIGINT was received (queued to the GUI thread): closes the form now, or, while a step runs,
    // once the step has stopped after its item in hand.
    void Parada();
    // The line the program ends with after a stop: the import's own line, or a general one.
    std::string LinhaParada() const;

    // The data module of the target database, created with the form and freed with it.
    std::unique_ptr<TdmFDB> dmFDB;
    // The data module of the source tables (created after dmFDB, freed before it).
    std::unique_ptr<TdmDBF> dmDBF;

    // Controls. Pointers owned by Qt through their parents; object names are these field names.
    std::vector<QIcon> img32; // 0 proceed, 1 close / cancel / Ok
    QStackedWidget* pgMain;

    QWidget* tsMain;
    QLabel* lbInicio;
    QCheckBox* cbMonoUsuario;
    QFrame* pnBottom;
    gui::TRadioGroup* rgSelImporta;
    QFrame* bvSepBottom;
    gui::TRadioGroup* rgSelCor;
    QPushButton* sbMainProximo;
    QPushButton* sbMainFechar;

    QWidget* tsAguarde;
    QLabel* lbAguarde;
    gui::TProgressRing* pgAguarde;
    QLabel* lbMsgAguarde;

    QWidget* tsErro;
    QLabel* imgErro;
    QLabel* lbErroTit;
    QLabel* lbMsgErro;
    QPushButton* sbMainOkErro;

    QWidget* tsSelFolderDbf;
    QLabel* lbSelFolderDBFTit;
    gui::TFolderEdit* edPathDBF;
    QFrame* pnTabelasFinanceiras;
    QLabel* lbTabelasFinanceirasTit;
    QListWidget* lbTabelasFinanceiras;
    QPushButton* sbDbfProximo;
    QPushButton* sbDbfCancelar;

    QWidget* tsImporta;
    QLabel* lbTitLog;
    QLabel* lbTitLogQtd;
    QLabel* lbTitLogErros;
    QPlainTextEdit* mmLog;
    QPushButton* sbLogProximo;
    QPushButton* cbLogCancelar;

    QWidget* tsTemFormula;
    QLabel* imgErro1;
    QLabel* lbAtencaoTit1;
    QLabel* lbTemFormula;
    QCheckBox* cbExcluirFormulas;
    QFrame* pnSenhaTemFormula;
    QLabel* lbTemFormulaChave;
    QLabel* stTemFormulaChave;
    QLabel* lbedChaveVerificacao;
    QLineEdit* edChaveVerificacao;
    QPushButton* sbTemFormulaProsseguir;
    QPushButton* sbTemFormulaFechar;

    QWidget* tsProgresso;
    QLabel* lbAguarde1;
    gui::TProgressRing* pgProgresso;
    QProgressBar* pgProgressoFormulas;
    QLabel* lbProgresso;

    QWidget* tsResultado;
    QLabel* lbTitResultado;
    QLabel* lbTitResultadoQtd;
    QLabel* lbTitResultadoErros;
    QPlainTextEdit* mmResultado;
    QPushButton* sbResultadoFechar;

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
    virtual void ProcessMessages();                // lets the event loop run once
    virtual void RepaintProgresso();               // paints the progress page now
    virtual std::string ProgramFilesX86() const;   // TPathWindows::ProgramFilesX86
    virtual std::string PastaExecutavel() const;   // the executable's folder
    virtual std::string NomeExecutavel() const;    // the executable's file name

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
    QFrame* CriaPainelBotoes(QWidget* page, QPushButton* left, QPushButton* right, bool centred = false);
    QPushButton* CriaBotao(QWidget* parent, const char* name, const char* caption, int image, int width = 130);

    int FOcupado = 0;
    std::unique_ptr<imp::TPassosImportacao> FPassos;
};

// Qt's own texts (the buttons and captions of its dialogs, the folder dialog's among them) in the language of
// a locale, from the translations installed with Qt; null when none is installed for it (English stays).
// The program installs the one for the system's locale; the wizard's own texts do not depend on it.
std::unique_ptr<QTranslator> TraducaoQt(const QLocale& locale);

// The wizard form of the program (set by the program's entry).
extern TFMain* FMain;
