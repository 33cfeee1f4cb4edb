/*
 * Runs the import wizard window. The constructor fits the form to the primary screen, builds the
 * stacked pages, routes their buttons through Executa, and then FormCreate makes the two data
 * modules and the steps object, which gets the form as its view and calls back into it to switch
 * pages and report progress. Executa drops clicks while a step runs, counts running steps in
 * FOcupado, turns any exception into an error box, and checks afterwards for a received stop
 * signal. closeEvent refuses to close while a step runs, so FormDestroy never frees the steps and
 * modules under it. FormDestroy frees the steps before the modules they were built over.
 */
#include "import/UFMain.h"
#include "import/UParada.h"

#include "import/UPassosImportacao.h"
#include "import/UdmDBF.h"
#include "import/UdmFDB.h"
#include "import/funcoes/funcoes.comum.h"
#include "import/funcoes/funcoes.dlg.h"
#include "import/funcoes/funcoes.lcl.h"
#include "platform/gui/FolderEdit.h"
#include "platform/gui/Looks.h"
#include "platform/gui/MessageDlg.h"
#include "platform/gui/Pictures.h"
#include "platform/gui/ProgressRing.h"
#include "platform/gui/QtText.h"
#include "platform/gui/RadioGroup.h"
#include "platform/rtl/Files.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTranslator>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <filesystem>

// Global pointer to the wizard form; the destructor clears it only while it still points at the
// instance being destroyed.
TFMain* FMain = nullptr;

namespace {

constexpr const char* kCaption = "Quarvel-TinzorDV - Importador de Fórmulas - Versão 2.000";

// Room for the window system's title bar and borders before the window is shown and they are known.
constexpr int kTituloJanela = 40;
// Used for the left, right and bottom edges, while kTituloJanela covers only the top.
constexpr int kBordaJanela = 8;

bool PastaExiste(const std::string& folder) { return rtl::DirectoryExists(rtl::ToPath(folder)); }

// "Dravona\Default\Data" with the separators of this system.
std::string SubPastaDravona() { return std::string("Dravona") + rtl::PathDelim + "Default" + rtl::PathDelim + "Data"; }

} // namespace

// Qt::Window makes the form a top-level window even when it is given a parent.
TFMain::TFMain(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("FMain"));
    setWindowTitle(QString::fromUtf8(kCaption));
    setWindowIcon(gui::AppIcon());
    // System menu and maximise only: no minimise button.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    // Starting size, before the block below bounds it by the screen.
    resize(1024, 660);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // At large scale factors the screen's available area (in device-independent pixels) may be smaller
        // than the form: the form shrinks to it, title bar and borders included, and is centred in it.
        const QRect area = screen->availableGeometry();
        const QMargins frame(kBordaJanela, kTituloJanela, kBordaJanela, kBordaJanela);
        // Example: an available area of 1280x680, shrunk by the frame (8+8 wide, 40+8 high),
        // becomes 1264x632, so a 1024x660 form becomes 1024x632.
        resize(size().boundedTo(area.size().shrunkBy(frame)));
        // The area the whole window takes, frame included, so the centring counts the title bar
        // and borders and not just the client area.
        QRect r(QPoint(0, 0), size().grownBy(frame));
        r.moveCenter(area.center());
        // The max pins the corner to the area's top-left if the framed window would start left of
        // or above it, keeping the title bar reachable.
        move(std::max(r.left(), area.left()), std::max(r.top(), area.top()));
    }
    // The icons must exist before CriaControles, because the pages' buttons take their icons from
    // img32 by index.
    img32 = gui::ButtonImages();
    CriaControles();
    LigaEventos();
    // FormCreate selects on the start page and fills the folder page, so it runs only after the
    // controls exist.
    FormCreate();
}

TFMain::~TFMain()
{
    // Frees the steps and data modules while the pages still exist; the child widgets are deleted
    // later, by the QWidget destructor.
    FormDestroy();
    if (FMain == this) FMain = nullptr;
}

void TFMain::CriaControles()
{
    // A margin-free layout, so the stacked pages fill the whole window.
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    pgMain = new QStackedWidget(this);
    pgMain->setObjectName(QStringLiteral("pgMain"));
    root->addWidget(pgMain);
    // Each page adds itself to pgMain when constructed; the start page, added first, is the one
    // the stack shows first.
    tsMain = new TPaginaInicio(pgMain, img32);
    tsAguarde = new TPaginaAguarde(pgMain);
    tsErro = new TPaginaErro(pgMain, img32);
    tsSelFolderDbf = new TPaginaPasta(pgMain, img32);
    tsImporta = new TPaginaPreAnalise(pgMain, img32);
    tsTemFormula = new TPaginaTemDados(pgMain, img32);
    tsProgresso = new TPaginaProgresso(pgMain);
    tsResultado = new TPaginaResultado(pgMain, img32);
}

void TFMain::LigaEventos()
{
    // Connects a button to a member handler through Executa; passo true marks the handler as a
    // wizard step, which keeps the form busy while it runs.
    auto click = [this](QPushButton* b, void (TFMain::*handler)(), bool passo = false) {
        QObject::connect(b, &QPushButton::clicked, this,
                         [this, handler, passo] { Executa([this, handler] { (this->*handler)(); }, passo); });
    };
    // Only the three buttons that start a step pass true; the others only close, confirm or switch
    // a page, so they leave the form not busy.
    click(tsMain->sbMainProximo, &TFMain::sbMainProximoClick, true);
    click(tsMain->sbMainFechar, &TFMain::sbMainFecharClick);
    // Fechar on the data-present page shares the start page's close handler.
    click(tsTemFormula->sbTemFormulaFechar, &TFMain::sbMainFecharClick);
    click(tsErro->sbMainOkErro, &TFMain::sbMainOkErroClick);
    click(tsTemFormula->sbTemFormulaProsseguir, &TFMain::sbTemFormulaProsseguirClick, true);
    click(tsSelFolderDbf->sbDbfProximo, &TFMain::sbDbfProximoClick, true);
    click(tsSelFolderDbf->sbDbfCancelar, &TFMain::sbDbfCancelarClick);
    click(tsImporta->cbLogCancelar, &TFMain::cbLogCancelarClick);
    click(tsImporta->sbLogProximo, &TFMain::sbLogProximoClick, true);
    click(tsResultado->sbResultadoFechar, &TFMain::sbResultadoFecharClick);

    // The radio group reports clicks through its own callback rather than a Qt signal; it also
    // goes through Executa, so it is dropped while a step runs.
    tsMain->rgSelImporta->OnClick = [this] { Executa([this] { rgSelImportaClick(); }); };
    QObject::connect(tsTemFormula->cbExcluirFormulas, &QCheckBox::clicked, this,
                     [this] { Executa([this] { cbExcluirFormulasClick(); }); });
    // The edit hands over the chosen folder by reference, and AceitaPasta strips its final
    // separator in place.
    tsSelFolderDbf->edPathDBF->OnAcceptDirectory = [this](std::string& value) {
        Executa([this, &value] { edPathDBFAcceptDirectory(value); });
    };
}

void TFMain::Executa(const std::function<void()>& handler, bool passo)
{
    if (FOcupado > 0) return; // a click that reached us while a step lets the event loop run
    {
        // Scope guard that raises FOcupado only for steps and lowers it when the block ends, after
        // the catch clauses below, so the count stays raised while the step's error box is shown
        // and drops even when the handler throws.
        struct Marca {
            int& n;
            bool on;
            Marca(int& n, bool on) : n(n), on(on)
            {
                if (on) ++n;
            }
            ~Marca()
            {
                if (on) --n;
            }
        } marca(FOcupado, passo);
        try {
            handler();
        } catch (const std::exception& e) {
            TDlg::Erro(e.what());
        } catch (...) {
            TDlg::Erro("Erro desconhecido");
        }
    }
    // A stop asked while the step ran: the step has finished what it had in hand and written its logs.
    if (imp::SinalRecebido() != 0) Parada();
}

void TFMain::Parada()
{
    // A box waiting for the operator closes with its default answer ("Não" for a question), so the step that
    // asked goes on without starting anything; the form closes once no step runs.
    gui::CloseOpenBoxes();
    // While a step runs the close is skipped here; Executa calls Parada again once the step's
    // guard has brought FOcupado back to 0.
    if (!Ocupado()) close();
}

std::string TFMain::LinhaParada() const
{
    // FPassos is null before FormCreate and after FormDestroy, and then the line is empty.
    const std::string linha = FPassos ? FPassos->FLinhaParada : std::string();
    // An empty line from the steps falls back to a general one naming the received signal.
    return linha.empty() ? rtl::Format("Importador encerrado pelo sinal %s.", {imp::NomeSinal(imp::SinalRecebido())})
                         : linha;
}

void TFMain::keyPressEvent(QKeyEvent* event)
{
    // Auto-repeat is skipped, so holding Enter down presses a button only once.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
        QWidget* focused = focusWidget();
        // In the verification-code field Enter goes to Prosseguir; elsewhere only a focused push
        // button is pressed.
        QPushButton* button = focused == tsTemFormula->edChaveVerificacao ? tsTemFormula->sbTemFormulaProsseguir
                                                                          : qobject_cast<QPushButton*>(focused);
        // A hidden or disabled button is not pressed, and the key falls through to QWidget's
        // default handling.
        if (button && button->isVisible() && button->isEnabled()) {
            // click() emits clicked, so the press goes through Executa exactly like a mouse click.
            button->click();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

void TFMain::closeEvent(QCloseEvent* event)
{
    // The running step still uses the data modules; the operator may close once it is over.
    if (Ocupado())
        event->ignore();
    else
        event->accept();
}

// ---- Event handlers ----------------------------------------------------------------------------------------

void TFMain::FormCreate()
{
    // dmFDB is made before dmDBF, and the steps after both because they are built over references
    // to the two modules; FormDestroy frees them in reverse.
    dmFDB = std::make_unique<TdmFDB>();
    dmDBF = std::make_unique<TdmDBF>();
    // The form is the steps' view; the cast names the protected base so the reference can be
    // formed here.
    FPassos = std::make_unique<imp::TPassosImportacao>(*dmFDB, *dmDBF, static_cast<imp::TVisaoPassos&>(*this));
    // The steps read the received signal through this function, so a stop can be noticed from
    // inside a running step.
    FPassos->FParada = &imp::SinalRecebido;
    // No import kind is chosen at start, so sbMainProximoClick refuses until the operator picks
    // one.
    tsMain->rgSelImporta->SetItemIndex(-1);
    pgMain->setCurrentWidget(tsMain);
    DefinePastaPadraoDBF();
    // Applies the empty selection: with index -1, AtualizaSelCor hides the colour group.
    rgSelImportaClick();
}

void TFMain::FormDestroy()
{
    FPassos.reset();
    dmDBF.reset();
    dmFDB.reset();
}

int TFMain::TipoImportacao() const { return tsMain->TipoImportacao(); }

void TFMain::rgSelImportaClick() { tsMain->AtualizaSelCor(); }

void TFMain::sbMainProximoClick()
{
    // -1 means no kind is selected; the error box stops the click before any step begins.
    if (TipoImportacao() == -1) {
        TDlg::Erro("Selecione a tabela a ser importada!");
        return;
    }
    // The executable's folder and name come through the virtual seams, so tests can supply their
    // own.
    FPassos->IniciaImportacao(TipoImportacao(), tsMain->cbMonoUsuario->isChecked(), PastaExecutavel(),
                              NomeExecutavel());
}

void TFMain::sbMainFecharClick() { close(); }

void TFMain::sbMainOkErroClick() { pgMain->setCurrentWidget(tsMain); }

void TFMain::edPathDBFAcceptDirectory(std::string& value) { tsSelFolderDbf->AceitaPasta(value); }

void TFMain::cbExcluirFormulasClick() { tsTemFormula->AtualizaSenha(); }

void TFMain::sbDbfProximoClick()
{
    // Colour index 0 (ignore differing names) gives false and the default index 1 gives true;
    // currentRow is -1 when the list has no current row.
    FPassos->AnalisaDBF(tsSelFolderDbf->edPathDBF->Text(), tsMain->rgSelCor->ItemIndex() != 0,
                        tsSelFolderDbf->lbTabelasFinanceiras->currentRow());
}

void TFMain::sbTemFormulaProsseguirClick()
{
    // Hands the steps the checkbox state, the code typed and the code shown on the page.
    FPassos->ConsenteExclusao(tsTemFormula->cbExcluirFormulas->isChecked(),
                              gui::StdStr(tsTemFormula->edChaveVerificacao->text()),
                              gui::StdStr(tsTemFormula->stTemFormulaChave->text()));
}

void TFMain::sbDbfCancelarClick()
{
    if (TDlg::Confirma("Deseja cancelar a importação de fórmulas personalizadas?")) close();
}

void TFMain::cbLogCancelarClick()
{
    if (TDlg::Confirma("Deseja cancelar a importação de fórmulas personalizadas?")) close();
}

void TFMain::sbLogProximoClick() { FPassos->Importa(); }

void TFMain::sbResultadoFecharClick() { close(); }

// ---- The view of the steps ----------------------------------------------------------------------------------

void TFMain::ErroCaixa(const std::string& texto, imp::TFocoErro foco)
{
    // Pasta and Chave send the error box to the folder edit or the code field; any other value
    // shows a plain box.
    QWidget* controle = foco == imp::TFocoErro::Pasta   ? static_cast<QWidget*>(tsSelFolderDbf->edPathDBF)
                        : foco == imp::TFocoErro::Chave ? static_cast<QWidget*>(tsTemFormula->edChaveVerificacao)
                                                        : nullptr;
    if (controle)
        TDlg::ErroSe(true, texto, controle);
    else
        TDlg::Erro(texto);
}

bool TFMain::Confirma(const std::string& texto) { return TDlg::Confirma(texto); }

void TFMain::MostraPasso(imp::TPaginaPasso pagina)
{
    // A value not listed here leaves the current page unchanged.
    switch (pagina) {
    case imp::TPaginaPasso::Inicio: MostraPagina(tsMain); break;
    case imp::TPaginaPasso::Pasta: MostraPagina(tsSelFolderDbf); break;
    case imp::TPaginaPasso::Progresso: MostraPagina(tsProgresso); break;
    }
}

void TFMain::MostraTabelasFinanceiras(const std::vector<std::string>& descricoes)
{
    tsSelFolderDbf->MostraTabelas(descricoes);
}

void TFMain::MostraPreAnalise(const std::string& quantidades, bool erros, const std::vector<std::string>& linhas,
                              const std::string& botao)
{
    tsImporta->MostraLinhas(quantidades, erros, linhas);
    tsImporta->MostraBotao(botao);
    MostraPagina(tsImporta);
}

void TFMain::MostraResultado(const std::string& quantidades, bool erros, const std::vector<std::string>& linhas)
{
    tsResultado->MostraLinhas(quantidades, erros, linhas);
    MostraPagina(tsResultado);
}

// Static, so the steps' view fills a memo exactly as the pages do.
void TFMain::MostraLinhas(QPlainTextEdit* memo, const std::vector<std::string>& linhas)
{
    TPaginaLinhas::MostraLinhas(memo, linhas);
}

// ---- Operations --------------------------------------------------------------------------------------------

void TFMain::DefinePastaPadraoDBF()
{
    std::string f;
    try {
        // The program files folder without its final separator; empty or missing, it is kept as
        // the default folder without looking further.
        f = TPath::RemoveBarraFinal(ProgramFilesX86());
        // Only an existing program files folder is searched for the subfolder, and a missing
        // subfolder falls back to the executable's folder.
        if (!f.empty() && PastaExiste(f)) {
            f = TPath::Combina(f, SubPastaDravona());
            if (!PastaExiste(f)) f = TPath::RemoveBarraFinal(PastaExecutavel());
        }
    } catch (...) {
        std::error_code ec;
        // current_path with an error code does not throw and yields an empty path on failure, so
        // this fallback cannot raise again.
        f = TPath::RemoveBarraFinal(rtl::PathToString(std::filesystem::current_path(ec)));
    }
    FPastaPadraoDBF = f;
    // An empty result leaves the folder edit as it was.
    if (!f.empty()) tsSelFolderDbf->DefinePasta(f);
}

void TFMain::MostraPagina(QWidget* page)
{
    // Only the ring of the page being shown is set indeterminate; the ring of the other page is
    // cleared.
    tsAguarde->pgAguarde->SetIndeterminate(page == tsAguarde);
    tsProgresso->pgProgresso->SetIndeterminate(page == tsProgresso);
    // The folder page is prepared again on every showing for the current kind: 1 (prices) shows
    // the financial tables and the prices title.
    if (page == tsSelFolderDbf) tsSelFolderDbf->Prepara(TipoImportacao() == 1);
    pgMain->setCurrentWidget(page);
}

void TFMain::MostraAguarde(const std::string& text)
{
    tsAguarde->MostraTexto(text);
    MostraPagina(tsAguarde);
    // Lets the event loop paint the wait page before the caller goes on with work that does not
    // return to it.
    ProcessMessages();
}

void TFMain::MostraAguardeFmt(std::string_view format, std::initializer_list<rtl::FormatArg> args)
{
    MostraAguarde(rtl::Format(format, args));
}

void TFMain::MostraErro(const std::string& text)
{
    tsErro->MostraTexto(text);
    MostraPagina(tsErro);
}

void TFMain::MostraTemDados(bool formulas)
{
    tsTemFormula->Prepara(formulas);
    MostraPagina(tsTemFormula);
}

void TFMain::AtualizaProgresso(int32_t position, int32_t maximum)
{
    // Atualiza returns true at positions 0, 50, 100 and so on; only then does the event loop run,
    // and in between only the progress page is repainted, with no other events handled.
    if (tsProgresso->Atualiza(position, maximum))
        ProcessMessages();
    else
        RepaintProgresso();
}

// ---- Platform seams ----------------------------------------------------------------------------------------

void TFMain::ProcessMessages() { QCoreApplication::processEvents(); }

void TFMain::RepaintProgresso() { tsProgresso->repaint(); }

std::string TFMain::ProgramFilesX86() const { return TPathWindows::ProgramFilesX86(); }

std::string TFMain::PastaExecutavel() const { return rtl::PathToString(rtl::ExecutableFolder()); }

std::string TFMain::NomeExecutavel() const { return rtl::PathToString(rtl::ExecutableFile().filename()); }

std::unique_ptr<QTranslator> TraducaoQt(const QLocale& locale)
{
    auto traducao = std::make_unique<QTranslator>();
    // Loads qtbase plus "_" plus the locale's name from Qt's translations folder, trying the
    // locale's UI languages in turn.
    if (!traducao->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return nullptr;
    return traducao;
}
