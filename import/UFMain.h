// The import wizard: one window whose pages (start, wait, error, source folder, pre-analysis result, data
// already present, progress, result) are switched by code only. The form owns its controls (Qt parents) and
// the two data modules. Every step runs inside a button handler on the GUI thread; the wait and progress
// pages stay alive because the handlers let the event loop run now and then. While a step runs, the window
// refuses to close and other handlers are ignored, so nothing is freed under the running step. No exception
// leaves a handler: it is shown in an error box.
#pragma once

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

class TFMain : public QWidget {
public:
    explicit TFMain(QWidget* parent = nullptr);
    ~TFMain() override;

    TFMain(const TFMain&) = delete;
    TFMain& operator=(const TFMain&) = delete;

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
    void MostraAguarde(const std::string& text);
    void MostraAguardeFmt(std::string_view format, std::initializer_list<rtl::FormatArg> args);
    void MostraErro(const std::string& text);
    void MostraTemDados(bool formulas);
    // The progress callback of the import loops (0 and the total first, then after every item).
    void AtualizaProgresso(int32_t position, int32_t maximum);

    // The wizard steps run by the proceed buttons (target connection and existing data; source analysis;
    // import of formulas or prices).
    void IniciaImportacao();
    bool PreencheTabelasFinanceiras();
    void AnalisaDBF();
    bool PreAnalisaFormulas(const std::string& tabFormulas, const std::string& tabCorantes);
    bool PreAnalisaPrecos(const std::string& tabPrecos);
    void ImportaFormulasForm();
    void ImportaPrecosForm();

    // The three logs of a run: "Logs" beside the executable, each named after the executable with its
    // extension replaced by the log's suffix. Saved whole: every line ended by CR LF, text as UTF-8.
    static void SalvaLog(const std::string& path, const std::vector<std::string>& lines);
    // Appends a data module's lines to a log, each as one line: line breaks inside become "|".
    static void AdicionaLinhas(std::vector<std::string>& log, const std::vector<std::string>& lines);
    // The lines of a log file into a memo (no line for an empty file); returns the number of lines.
    static int CarregaLog(QPlainTextEdit* memo, const std::string& path);
    void ConcluiImportacao(bool ok, const std::vector<std::string>& erros, const std::string& qtde,
                           const std::string& falha);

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

    std::string FPastaPadraoDBF;
    std::string FPastaLogs;
    std::string FArqLogAnalise;
    std::string FArqLogPreImporta;
    std::string FArqLogPosImporta;
    bool FErrosEncontrados = false;
    // The operator's consent, given on the page for data already present, to delete the existing formulas or
    // the prices of FTabelaExclusao. Consent is for one import: the deletion runs in step 3, right before the
    // first write, and the consent goes with it; step 1 starts without it.
    bool FExclusaoConsentida = false;
    std::int32_t FTabelaExclusao = 0;
    std::int32_t FCodTabelaAnalise = 0; // the price table chosen in step 2

private:
    // Step 3's deletion, when consented: true when there was nothing to delete or the deletion succeeded.
    bool ExcluiConsentido(bool formulas);

    void CriaControles();
    void LigaEventos();
    QFrame* CriaPainelBotoes(QWidget* page, QPushButton* left, QPushButton* right, bool centred = false);
    QPushButton* CriaBotao(QWidget* parent, const char* name, const char* caption, int image, int width = 130);

    int FOcupado = 0;
};

// The wizard form of the program (set by the program's entry).
extern TFMain* FMain;
