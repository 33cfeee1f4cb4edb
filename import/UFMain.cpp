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
#include "platform/gui/Pictures.h"
#include "platform/gui/ProgressRing.h"
#include "platform/gui/QtText.h"
#include "platform/gui/RadioGroup.h"
#include "platform/rtl/Files.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <filesystem>

TFMain* FMain = nullptr;

namespace {

constexpr const char* kCaption = "Quarvel-TinzorDV - Importador de Fórmulas - Versão 2.000";

constexpr const char* kTextoInicio =
    "Bem vindo ao importador de fórmulas personalizadas do\r\nSistema Tintométrico Imobiliário "
    "Quarvel-TinzorDV.\r\n\r\nCaso o Quarvel-TinzorDV esteja configurado para uso em rede, é altamente "
    "recomendável que nenhum terminal acesse o sistema durante o processo de importação. Também "
    "recomenda-se que o software imobiliário da Dravona não esteja sendo utilizado!\r\n\r\nPara iniciar a "
    "importação agora clique no botão Prosseguir";

constexpr const char* kTextoTemFormulas =
    "Já existem fórmulas personalizadas registradas no banco de dados do Quarvel-TinzorDV.||Caso deseje "
    "prosseguir com a importação, será necessário excluí-las primeiro.||Marque a caixa \"Excluir fórmulas "
    "personalizadas\" para prosseguir.";

constexpr const char* kTextoTemPrecos =
    "Já existem preços registrados no banco de dados do Quarvel-TinzorDV para a tabela|financeira "
    "selecionada!||Caso deseje prosseguir com a importação, será necessário excluí-los primeiro.||Marque a "
    "caixa \"Excluir preços da tabela\" para prosseguir.";

constexpr const char* kAguarde = "A G U A R D E . . .";
constexpr const char* kErrosEncontrados = "<<<Erros Encontrados>>>";

constexpr int kAlturaPainelBotoes = 70;
constexpr int kAlturaBotao = 58;
constexpr int kAlturaPainelTopo = 143;
constexpr int kMargem = 8;
// Room for the window system's title bar and borders before the window is shown and they are known.
constexpr int kTituloJanela = 40;
constexpr int kBordaJanela = 8;

bool PastaExiste(const std::string& folder)
{
    return rtl::DirectoryExists(rtl::ToPath(folder));
}

// "Dravona\Default\Data" with the separators of this system.
std::string SubPastaDravona()
{
    return std::string("Dravona") + rtl::PathDelim + "Default" + rtl::PathDelim + "Data";
}

void SetCaption(QLabel* l, const std::string& text)
{
    l->setText(gui::QStr(text));
}

QLabel* CriaLabel(QWidget* parent, const char* name, const std::string& text, int pixels)
{
    auto* l = new QLabel(gui::QStr(text), parent);
    l->setObjectName(QString::fromUtf8(name));
    l->setTextFormat(Qt::PlainText);
    gui::SetFont(l, pixels);
    return l;
}

QLabel* CriaTituloVermelho(QWidget* parent, const char* name, const std::string& text, int pixels,
                           gui::TFontKind kind)
{
    QLabel* l = CriaLabel(parent, name, text, pixels);
    gui::SetFont(l, pixels, true, kind);
    gui::SetTextColor(l, gui::clRed);
    return l;
}

QPlainTextEdit* CriaMemo(QWidget* parent, const char* name)
{
    auto* m = new QPlainTextEdit(parent);
    m->setObjectName(QString::fromUtf8(name));
    m->setReadOnly(true);
    m->setLineWrapMode(QPlainTextEdit::NoWrap);
    m->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    gui::SetFont(m, 20, false, gui::TFontKind::Fixed);
    return m;
}

QWidget* CriaPagina(QStackedWidget* pg, const char* name)
{
    auto* page = new QWidget(pg);
    page->setObjectName(QString::fromUtf8(name));
    pg->addWidget(page);
    return page;
}

// The centred row of the wait and progress pages: "A G U A R D E . . ." and the progress ring beside it.
QHBoxLayout* CriaLinhaAguarde(QWidget* page, QLabel*& title, const char* titleName, gui::TProgressRing*& ring,
                              const char* ringName)
{
    auto* h = new QHBoxLayout;
    title = CriaTituloVermelho(page, titleName, kAguarde, 37, gui::TFontKind::Normal);
    ring = new gui::TProgressRing(page);
    ring->setObjectName(QString::fromUtf8(ringName));
    h->addStretch(1);
    h->addWidget(title);
    h->addSpacing(kMargem * 2);
    h->addWidget(ring);
    h->addStretch(1);
    return h;
}

// The top panel of the error pages: the error picture and a red title.
QFrame* CriaPainelTopo(QWidget* page, QLabel*& img, const char* imgName, QLabel*& title, const char* titleName,
                       const std::string& text)
{
    auto* pn = new QFrame(page);
    pn->setFixedHeight(kAlturaPainelTopo);
    auto* h = new QHBoxLayout(pn);
    h->setContentsMargins(kMargem, 0, kMargem, 0);
    img = new QLabel(pn);
    img->setObjectName(QString::fromUtf8(imgName));
    img->setFixedSize(128, 128);
    img->setPixmap(gui::ErrorPicture(128));
    title = CriaTituloVermelho(pn, titleName, text, 60, gui::TFontKind::Black);
    title->setAlignment(Qt::AlignCenter);
    h->addWidget(img);
    h->addWidget(title, 1);
    h->addSpacing(128); // balances the picture so the title sits in the middle of the page
    return pn;
}

} // namespace

TFMain::TFMain(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("FMain"));
    setWindowTitle(QString::fromUtf8(kCaption));
    setWindowIcon(gui::AppIcon());
    // System menu and maximise only: no minimise button.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    resize(1024, 660);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // At large scale factors the screen's available area (in device-independent pixels) may be smaller
        // than the form: the form shrinks to it, title bar and borders included, and is centred in it.
        const QRect area = screen->availableGeometry();
        const QMargins frame(kBordaJanela, kTituloJanela, kBordaJanela, kBordaJanela);
        resize(size().boundedTo(area.size().shrunkBy(frame)));
        QRect r(QPoint(0, 0), size().grownBy(frame));
        r.moveCenter(area.center());
        move(std::max(r.left(), area.left()), std::max(r.top(), area.top()));
    }
    img32 = gui::ButtonImages();
    CriaControles();
    LigaEventos();
    FormCreate();
}

TFMain::~TFMain()
{
    FormDestroy();
    if (FMain == this)
        FMain = nullptr;
}

QPushButton* TFMain::CriaBotao(QWidget* parent, const char* name, const char* caption, int image, int width)
{
    auto* b = new QPushButton(img32.at(static_cast<size_t>(image)), QString::fromUtf8(caption), parent);
    b->setObjectName(QString::fromUtf8(name));
    b->setIconSize(QSize(32, 32));
    b->setFixedSize(width, kAlturaBotao);
    b->setAutoDefault(false);
    return b;
}

// The bottom panel of a page: proceed button on the left, close / cancel button on the right, or one button
// in the middle.
QFrame* TFMain::CriaPainelBotoes(QWidget* page, QPushButton* left, QPushButton* right, bool centred)
{
    auto* pn = new QFrame(page);
    pn->setFrameShape(QFrame::Box);
    pn->setFrameShadow(QFrame::Plain);
    pn->setLineWidth(1);
    pn->setFixedHeight(kAlturaPainelBotoes);
    auto* h = new QHBoxLayout(pn);
    h->setContentsMargins(kMargem, 0, kMargem, 0);
    if (centred) {
        h->addStretch(1);
        h->addWidget(left);
        h->addStretch(1);
        return pn;
    }
    if (left)
        h->addWidget(left);
    h->addStretch(1);
    if (right)
        h->addWidget(right);
    return pn;
}

void TFMain::CriaControles()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    pgMain = new QStackedWidget(this);
    pgMain->setObjectName(QStringLiteral("pgMain"));
    root->addWidget(pgMain);

    // Start page.
    {
        tsMain = CriaPagina(pgMain, "tsMain");
        auto* v = new QVBoxLayout(tsMain);
        v->setContentsMargins(0, 0, 0, 0);
        lbInicio = CriaLabel(tsMain, "lbInicio", kTextoInicio, 20);
        lbInicio->setAlignment(Qt::AlignCenter);
        lbInicio->setWordWrap(true);
        lbInicio->setContentsMargins(kMargem * 2, kMargem, kMargem * 2, kMargem);
        v->addWidget(lbInicio, 1);

        cbMonoUsuario = new QCheckBox(
            QString::fromUtf8("Estou executando em modo \"mono-usuário\" (Desmarque essa opção caso tenha o "
                              "Firebird 2.5.1 instalado)"),
            tsMain);
        cbMonoUsuario->setObjectName(QStringLiteral("cbMonoUsuario"));
        cbMonoUsuario->setChecked(true);
        auto* hc = new QHBoxLayout;
        hc->setContentsMargins(kMargem, 0, kMargem, kMargem);
        hc->addWidget(cbMonoUsuario);
        v->addLayout(hc);

        pnBottom = new QFrame(tsMain);
        pnBottom->setObjectName(QStringLiteral("pnBottom"));
        pnBottom->setFixedHeight(124);
        auto* hb = new QHBoxLayout(pnBottom);
        hb->setContentsMargins(kMargem, 0, kMargem, 0);
        hb->setSpacing(0);
        rgSelImporta = new gui::TRadioGroup("Selecione as Tabelas a Serem Importadas",
                                            {"Tabelas de Fórmulas Personalizadas", "Tabelas de Preços"}, pnBottom);
        rgSelImporta->setObjectName(QStringLiteral("rgSelImporta"));
        bvSepBottom = new QFrame(pnBottom);
        bvSepBottom->setObjectName(QStringLiteral("bvSepBottom"));
        bvSepBottom->setFixedWidth(kMargem * 2);
        rgSelCor = new gui::TRadioGroup("Configuração para Importação de Cores",
                                        {"Ignorar nome de cor diferente com código igual", "Não ignorar"}, pnBottom);
        rgSelCor->setObjectName(QStringLiteral("rgSelCor"));
        rgSelCor->SetItemIndex(1);
        // Hidden for prices, the colour group keeps its half so the kind group does not jump.
        QSizePolicy sp = rgSelCor->sizePolicy();
        sp.setRetainSizeWhenHidden(true);
        rgSelCor->setSizePolicy(sp);
        hb->addWidget(rgSelImporta, 1);
        hb->addWidget(bvSepBottom);
        hb->addWidget(rgSelCor, 1);
        v->addWidget(pnBottom);

        sbMainProximo = CriaBotao(tsMain, "sbMainProximo", "Próximo", 0);
        sbMainFechar = CriaBotao(tsMain, "sbMainFechar", "Fechar", 1);
        v->addWidget(CriaPainelBotoes(tsMain, sbMainProximo, sbMainFechar));
    }

    // Wait page.
    {
        tsAguarde = CriaPagina(pgMain, "tsAguarde");
        auto* v = new QVBoxLayout(tsAguarde);
        v->setContentsMargins(kMargem, kMargem * 3, kMargem, kMargem);
        v->addLayout(CriaLinhaAguarde(tsAguarde, lbAguarde, "lbAguarde", pgAguarde, "pgAguarde"));
        lbMsgAguarde = CriaLabel(tsAguarde, "lbMsgAguarde", "", 30);
        lbMsgAguarde->setAlignment(Qt::AlignCenter);
        lbMsgAguarde->setWordWrap(true);
        v->addWidget(lbMsgAguarde, 1);
    }

    // Error page.
    {
        tsErro = CriaPagina(pgMain, "tsErro");
        auto* v = new QVBoxLayout(tsErro);
        v->setContentsMargins(0, 0, 0, 0);
        v->addWidget(CriaPainelTopo(tsErro, imgErro, "imgErro", lbErroTit, "lbErroTit", "E R R O"));
        lbMsgErro = CriaLabel(tsErro, "lbMsgErro", "", 27);
        lbMsgErro->setAlignment(Qt::AlignCenter);
        lbMsgErro->setWordWrap(true);
        lbMsgErro->setContentsMargins(kMargem * 2, 0, kMargem * 2, 0);
        lbMsgErro->setTextInteractionFlags(Qt::TextSelectableByMouse);
        v->addWidget(lbMsgErro, 1);
        sbMainOkErro = CriaBotao(tsErro, "sbMainOkErro", "Ok", 1);
        v->addWidget(CriaPainelBotoes(tsErro, sbMainOkErro, nullptr, true));
    }

    // Source folder page.
    {
        tsSelFolderDbf = CriaPagina(pgMain, "tsSelFolderDbf");
        auto* v = new QVBoxLayout(tsSelFolderDbf);
        v->setContentsMargins(0, 0, 0, 0);
        auto* body = new QVBoxLayout;
        body->setContentsMargins(kMargem, kMargem * 2, kMargem, kMargem);
        lbSelFolderDBFTit = CriaLabel(tsSelFolderDbf, "lbSelFolderDBFTit", "", 20);
        lbSelFolderDBFTit->setWordWrap(true);
        body->addWidget(lbSelFolderDBFTit);
        edPathDBF = new gui::TFolderEdit(tsSelFolderDbf);
        edPathDBF->setObjectName(QStringLiteral("edPathDBF"));
        gui::SetFont(edPathDBF, 18);
        body->addWidget(edPathDBF);
        body->addSpacing(kMargem * 2);

        pnTabelasFinanceiras = new QFrame(tsSelFolderDbf);
        pnTabelasFinanceiras->setObjectName(QStringLiteral("pnTabelasFinanceiras"));
        auto* vt = new QVBoxLayout(pnTabelasFinanceiras);
        vt->setContentsMargins(0, 0, 0, 0);
        lbTabelasFinanceirasTit = CriaLabel(pnTabelasFinanceiras, "lbTabelasFinanceirasTit",
                                            "Selecione a tabela financeira onde armazenar os preços importados", 20);
        lbTabelasFinanceirasTit->setWordWrap(true);
        lbTabelasFinanceiras = new QListWidget(pnTabelasFinanceiras);
        lbTabelasFinanceiras->setObjectName(QStringLiteral("lbTabelasFinanceiras"));
        gui::SetFont(lbTabelasFinanceiras, 18);
        vt->addWidget(lbTabelasFinanceirasTit);
        vt->addWidget(lbTabelasFinanceiras, 1);
        body->addWidget(pnTabelasFinanceiras, 1);
        body->addStretch(0);
        v->addLayout(body, 1);

        sbDbfProximo = CriaBotao(tsSelFolderDbf, "sbDbfProximo", "Próximo", 0);
        sbDbfCancelar = CriaBotao(tsSelFolderDbf, "sbDbfCancelar", "Cancelar", 1);
        v->addWidget(CriaPainelBotoes(tsSelFolderDbf, sbDbfProximo, sbDbfCancelar));
    }

    // Pre-analysis result page.
    {
        tsImporta = CriaPagina(pgMain, "tsImporta");
        auto* v = new QVBoxLayout(tsImporta);
        v->setContentsMargins(0, 0, 0, 0);
        auto* body = new QVBoxLayout;
        body->setContentsMargins(kMargem, kMargem, kMargem, kMargem);
        lbTitLog = CriaLabel(tsImporta, "lbTitLog", "Resultado da Pré-Análise dos Dados", 30);
        lbTitLog->setAlignment(Qt::AlignCenter);
        lbTitLogQtd = CriaLabel(tsImporta, "lbTitLogQtd", "", 30);
        lbTitLogQtd->setAlignment(Qt::AlignCenter);
        lbTitLogErros = CriaTituloVermelho(tsImporta, "lbTitLogErros", kErrosEncontrados, 30, gui::TFontKind::Semibold);
        lbTitLogErros->setAlignment(Qt::AlignCenter);
        mmLog = CriaMemo(tsImporta, "mmLog");
        body->addWidget(lbTitLog);
        body->addWidget(lbTitLogQtd);
        body->addWidget(lbTitLogErros);
        body->addWidget(mmLog, 1);
        v->addLayout(body, 1);
        sbLogProximo = CriaBotao(tsImporta, "sbLogProximo", "Prosseguir com a importação das fórmulas válidas", 0, 406);
        cbLogCancelar = CriaBotao(tsImporta, "cbLogCancelar", "Cancelar", 1);
        v->addWidget(CriaPainelBotoes(tsImporta, sbLogProximo, cbLogCancelar));
    }

    // Data already present.
    {
        tsTemFormula = CriaPagina(pgMain, "tsTemFormula");
        auto* v = new QVBoxLayout(tsTemFormula);
        v->setContentsMargins(0, 0, 0, 0);
        v->addWidget(CriaPainelTopo(tsTemFormula, imgErro1, "imgErro1", lbAtencaoTit1, "lbAtencaoTit1",
                                    "A T E N Ç Ã O !!!"));
        auto* body = new QVBoxLayout;
        body->setContentsMargins(kMargem * 2, kMargem, kMargem * 2, kMargem);
        lbTemFormula = CriaLabel(tsTemFormula, "lbTemFormula", "", 20);
        lbTemFormula->setAlignment(Qt::AlignCenter);
        lbTemFormula->setWordWrap(true);
        body->addWidget(lbTemFormula, 1);

        cbExcluirFormulas = new QCheckBox(tsTemFormula);
        cbExcluirFormulas->setObjectName(QStringLiteral("cbExcluirFormulas"));
        gui::SetFont(cbExcluirFormulas, 20);
        auto* hc = new QHBoxLayout;
        hc->addStretch(1);
        hc->addWidget(cbExcluirFormulas);
        hc->addStretch(1);
        body->addLayout(hc);

        pnSenhaTemFormula = new QFrame(tsTemFormula);
        pnSenhaTemFormula->setObjectName(QStringLiteral("pnSenhaTemFormula"));
        QSizePolicy sp = pnSenhaTemFormula->sizePolicy();
        sp.setRetainSizeWhenHidden(true);
        pnSenhaTemFormula->setSizePolicy(sp);
        auto* g = new QGridLayout(pnSenhaTemFormula);
        lbTemFormulaChave = CriaLabel(pnSenhaTemFormula, "lbTemFormulaChave", "Chave de Verificação", 18);
        stTemFormulaChave = CriaLabel(pnSenhaTemFormula, "stTemFormulaChave", "0000", 20);
        gui::SetFont(stTemFormulaChave, 20, true, gui::TFontKind::Semibold);
        gui::SetTextColor(stTemFormulaChave, gui::clRed);
        gui::SetBackground(stTemFormulaChave, gui::clWhite);
        stTemFormulaChave->setFrameShape(QFrame::Panel);
        stTemFormulaChave->setFrameShadow(QFrame::Sunken);
        stTemFormulaChave->setAlignment(Qt::AlignCenter);
        stTemFormulaChave->setFixedWidth(110);
        lbedChaveVerificacao = CriaLabel(pnSenhaTemFormula, "lbedChaveVerificacao", "Informe a chave de verificação:", 18);
        edChaveVerificacao = new QLineEdit(pnSenhaTemFormula);
        edChaveVerificacao->setObjectName(QStringLiteral("edChaveVerificacao"));
        edChaveVerificacao->setMaxLength(4);
        edChaveVerificacao->setFixedWidth(110);
        edChaveVerificacao->setAlignment(Qt::AlignCenter);
        gui::SetFont(edChaveVerificacao, 20, true, gui::TFontKind::Semibold);
        g->addWidget(lbTemFormulaChave, 0, 0, Qt::AlignRight);
        g->addWidget(stTemFormulaChave, 0, 1);
        g->addWidget(lbedChaveVerificacao, 1, 0, Qt::AlignRight);
        g->addWidget(edChaveVerificacao, 1, 1);
        auto* hp = new QHBoxLayout;
        hp->addStretch(1);
        hp->addWidget(pnSenhaTemFormula);
        hp->addStretch(1);
        body->addLayout(hp);
        v->addLayout(body, 1);

        sbTemFormulaProsseguir =
            CriaBotao(tsTemFormula, "sbTemFormulaProsseguir", "Prosseguir com a importação", 0, 254);
        sbTemFormulaFechar = CriaBotao(tsTemFormula, "sbTemFormulaFechar", "Fechar", 1);
        v->addWidget(CriaPainelBotoes(tsTemFormula, sbTemFormulaProsseguir, sbTemFormulaFechar));
    }

    // Progress page.
    {
        tsProgresso = CriaPagina(pgMain, "tsProgresso");
        auto* v = new QVBoxLayout(tsProgresso);
        v->setContentsMargins(kMargem, kMargem * 3, kMargem, kMargem);
        v->addLayout(CriaLinhaAguarde(tsProgresso, lbAguarde1, "lbAguarde1", pgProgresso, "pgProgresso"));
        v->addStretch(1);
        pgProgressoFormulas = new QProgressBar(tsProgresso);
        pgProgressoFormulas->setObjectName(QStringLiteral("pgProgressoFormulas"));
        pgProgressoFormulas->setTextVisible(false);
        pgProgressoFormulas->setRange(0, 100);
        pgProgressoFormulas->setValue(0);
        pgProgressoFormulas->setFixedHeight(32);
        v->addWidget(pgProgressoFormulas);
        lbProgresso = CriaLabel(tsProgresso, "lbProgresso", "Fórmulas processadas: 0/0 (0%)", 20);
        lbProgresso->setAlignment(Qt::AlignCenter);
        v->addWidget(lbProgresso);
        v->addStretch(2);
    }

    // Result page.
    {
        tsResultado = CriaPagina(pgMain, "tsResultado");
        auto* v = new QVBoxLayout(tsResultado);
        v->setContentsMargins(0, 0, 0, 0);
        auto* body = new QVBoxLayout;
        body->setContentsMargins(kMargem, kMargem, kMargem, kMargem);
        lbTitResultado = CriaLabel(tsResultado, "lbTitResultado", "Resultado da Importação das Fórmulas", 30);
        lbTitResultado->setAlignment(Qt::AlignCenter);
        lbTitResultadoQtd = CriaLabel(tsResultado, "lbTitResultadoQtd", "", 30);
        lbTitResultadoQtd->setAlignment(Qt::AlignCenter);
        lbTitResultadoErros =
            CriaTituloVermelho(tsResultado, "lbTitResultadoErros", kErrosEncontrados, 30, gui::TFontKind::Semibold);
        lbTitResultadoErros->setAlignment(Qt::AlignCenter);
        mmResultado = CriaMemo(tsResultado, "mmResultado");
        body->addWidget(lbTitResultado);
        body->addWidget(lbTitResultadoQtd);
        body->addWidget(lbTitResultadoErros);
        body->addWidget(mmResultado, 1);
        v->addLayout(body, 1);
        sbResultadoFechar = CriaBotao(tsResultado, "sbResultadoFechar", "Fechar", 1);
        v->addWidget(CriaPainelBotoes(tsResultado, nullptr, sbResultadoFechar));
    }
}

void TFMain::LigaEventos()
{
    auto click = [this](QPushButton* b, void (TFMain::*handler)(), bool passo = false) {
        QObject::connect(b, &QPushButton::clicked, this, [this, handler, passo] { Executa([this, handler] { (this->*handler)(); }, passo); });
    };
    click(sbMainProximo, &TFMain::sbMainProximoClick, true);
    click(sbMainFechar, &TFMain::sbMainFecharClick);
    click(sbTemFormulaFechar, &TFMain::sbMainFecharClick);
    click(sbMainOkErro, &TFMain::sbMainOkErroClick);
    click(sbTemFormulaProsseguir, &TFMain::sbTemFormulaProsseguirClick, true);
    click(sbDbfProximo, &TFMain::sbDbfProximoClick, true);
    click(sbDbfCancelar, &TFMain::sbDbfCancelarClick);
    click(cbLogCancelar, &TFMain::cbLogCancelarClick);
    click(sbLogProximo, &TFMain::sbLogProximoClick, true);
    click(sbResultadoFechar, &TFMain::sbResultadoFecharClick);

    rgSelImporta->OnClick = [this] { Executa([this] { rgSelImportaClick(); }); };
    QObject::connect(cbExcluirFormulas, &QCheckBox::clicked, this, [this] { Executa([this] { cbExcluirFormulasClick(); }); });
    edPathDBF->OnAcceptDirectory = [this](std::string& value) {
        Executa([this, &value] { edPathDBFAcceptDirectory(value); });
    };
    // Upper case as the operator types, keeping the cursor where it was.
    QObject::connect(edChaveVerificacao, &QLineEdit::textEdited, this, [this](const QString& text) {
        const QString upper = text.toUpper();
        if (upper != text) {
            const int pos = edChaveVerificacao->cursorPosition();
            edChaveVerificacao->setText(upper.left(edChaveVerificacao->maxLength()));
            edChaveVerificacao->setCursorPosition(pos);
        }
    });
}

void TFMain::Executa(const std::function<void()>& handler, bool passo)
{
    if (FOcupado > 0)
        return; // a click that reached us while a step lets the event loop run
    {
        struct Marca {
            int& n;
            bool on;
            Marca(int& n, bool on) : n(n), on(on) { if (on) ++n; }
            ~Marca() { if (on) --n; }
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
    if (imp::SinalRecebido() != 0)
        Parada();
}

void TFMain::Parada()
{
    if (!Ocupado())
        close();
}

std::string TFMain::LinhaParada() const
{
    const std::string linha = FPassos ? FPassos->FLinhaParada : std::string();
    return linha.empty() ? rtl::Format("Importador encerrado pelo sinal %s.", {imp::NomeSinal(imp::SinalRecebido())})
                         : linha;
}

void TFMain::keyPressEvent(QKeyEvent* event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
        QWidget* focused = focusWidget();
        QPushButton* button = focused == edChaveVerificacao ? sbTemFormulaProsseguir
                                                             : qobject_cast<QPushButton*>(focused);
        if (button && button->isVisible() && button->isEnabled()) {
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
    dmFDB = std::make_unique<TdmFDB>();
    dmDBF = std::make_unique<TdmDBF>();
    FPassos = std::make_unique<imp::TPassosImportacao>(*dmFDB, *dmDBF, static_cast<imp::TVisaoPassos&>(*this));
    FPassos->FParada = &imp::SinalRecebido;
    rgSelImporta->SetItemIndex(-1);
    pgMain->setCurrentWidget(tsMain);
    DefinePastaPadraoDBF();
    rgSelImportaClick();
}

void TFMain::FormDestroy()
{
    FPassos.reset();
    dmDBF.reset();
    dmFDB.reset();
}

int TFMain::TipoImportacao() const
{
    return rgSelImporta->ItemIndex();
}

void TFMain::rgSelImportaClick()
{
    rgSelCor->setVisible(TipoImportacao() == 0);
}

void TFMain::sbMainProximoClick()
{
    if (TipoImportacao() == -1) {
        TDlg::Erro("Selecione a tabela a ser importada!");
        return;
    }
    FPassos->IniciaImportacao(TipoImportacao(), cbMonoUsuario->isChecked(), PastaExecutavel(), NomeExecutavel());
}

void TFMain::sbMainFecharClick()
{
    close();
}

void TFMain::sbMainOkErroClick()
{
    pgMain->setCurrentWidget(tsMain);
}

void TFMain::edPathDBFAcceptDirectory(std::string& value)
{
    value = TPath::RemoveBarraFinal(value);
    edPathDBF->SetText(value);
}

void TFMain::cbExcluirFormulasClick()
{
    pnSenhaTemFormula->setVisible(cbExcluirFormulas->isChecked());
}

void TFMain::sbDbfProximoClick()
{
    FPassos->AnalisaDBF(edPathDBF->Text(), rgSelCor->ItemIndex() != 0, lbTabelasFinanceiras->currentRow());
}

void TFMain::sbTemFormulaProsseguirClick()
{
    FPassos->ConsenteExclusao(cbExcluirFormulas->isChecked(), gui::StdStr(edChaveVerificacao->text()),
                              gui::StdStr(stTemFormulaChave->text()));
}

void TFMain::sbDbfCancelarClick()
{
    if (TDlg::Confirma("Deseja cancelar a importação de fórmulas personalizadas?"))
        close();
}

void TFMain::cbLogCancelarClick()
{
    if (TDlg::Confirma("Deseja cancelar a importação de fórmulas personalizadas?"))
        close();
}

void TFMain::sbLogProximoClick()
{
    FPassos->Importa();
}

void TFMain::sbResultadoFecharClick()
{
    close();
}

// ---- The view of the steps ----------------------------------------------------------------------------------

void TFMain::ErroCaixa(const std::string& texto, imp::TFocoErro foco)
{
    QWidget* controle = foco == imp::TFocoErro::Pasta   ? static_cast<QWidget*>(edPathDBF)
                        : foco == imp::TFocoErro::Chave ? static_cast<QWidget*>(edChaveVerificacao)
                                                         : nullptr;
    if (controle)
        TDlg::ErroSe(true, texto, controle);
    else
        TDlg::Erro(texto);
}

bool TFMain::Confirma(const std::string& texto)
{
    return TDlg::Confirma(texto);
}

void TFMain::MostraPasso(imp::TPaginaPasso pagina)
{
    switch (pagina) {
    case imp::TPaginaPasso::Inicio:
        MostraPagina(tsMain);
        break;
    case imp::TPaginaPasso::Pasta:
        MostraPagina(tsSelFolderDbf);
        break;
    case imp::TPaginaPasso::Progresso:
        MostraPagina(tsProgresso);
        break;
    }
}

void TFMain::MostraTabelasFinanceiras(const std::vector<std::string>& descricoes)
{
    lbTabelasFinanceiras->clear();
    for (const auto& d : descricoes)
        lbTabelasFinanceiras->addItem(gui::QStr(d));
    lbTabelasFinanceiras->setCurrentRow(0);
}

void TFMain::MostraPreAnalise(const std::string& quantidades, bool erros, const std::vector<std::string>& linhas,
                              const std::string& botao)
{
    SetCaption(lbTitLogQtd, quantidades);
    lbTitLogErros->setVisible(erros);
    MostraLinhas(mmLog, linhas);
    if (TCtrlHlp::HabilitaExibe(!botao.empty(), {sbLogProximo}))
        sbLogProximo->setText(gui::QStr(botao));
    MostraPagina(tsImporta);
}

void TFMain::MostraResultado(const std::string& quantidades, bool erros, const std::vector<std::string>& linhas)
{
    lbTitResultadoErros->setVisible(erros);
    SetCaption(lbTitResultadoQtd, quantidades);
    MostraLinhas(mmResultado, linhas);
    MostraPagina(tsResultado);
}

void TFMain::MostraLinhas(QPlainTextEdit* memo, const std::vector<std::string>& linhas)
{
    memo->clear();
    for (const auto& l : linhas)
        memo->appendPlainText(gui::QStr(l));
}

// ---- Operations --------------------------------------------------------------------------------------------

void TFMain::DefinePastaPadraoDBF()
{
    std::string f;
    try {
        f = TPath::RemoveBarraFinal(ProgramFilesX86());
        if (!f.empty() && PastaExiste(f)) {
            f = TPath::Combina(f, SubPastaDravona());
            if (!PastaExiste(f))
                f = TPath::RemoveBarraFinal(PastaExecutavel());
        }
    } catch (...) {
        std::error_code ec;
        f = TPath::RemoveBarraFinal(rtl::PathToString(std::filesystem::current_path(ec)));
    }
    FPastaPadraoDBF = f;
    if (!f.empty()) {
        edPathDBF->SetDirectory(f);
        edPathDBF->SetText(f);
    }
}

void TFMain::MostraPagina(QWidget* page)
{
    pgAguarde->SetIndeterminate(page == tsAguarde);
    pgProgresso->SetIndeterminate(page == tsProgresso);
    if (page == tsSelFolderDbf) {
        const bool precos = TipoImportacao() == 1;
        SetCaption(lbSelFolderDBFTit, imp::TPassosImportacao::TituloPasta(precos));
        pnTabelasFinanceiras->setVisible(precos);
    }
    pgMain->setCurrentWidget(page);
}

void TFMain::MostraAguarde(const std::string& text)
{
    SetCaption(lbMsgAguarde, TStr::Substitui(text, "|", "\r\n"));
    MostraPagina(tsAguarde);
    ProcessMessages();
}

void TFMain::MostraAguardeFmt(std::string_view format, std::initializer_list<rtl::FormatArg> args)
{
    MostraAguarde(rtl::Format(format, args));
}

void TFMain::MostraErro(const std::string& text)
{
    SetCaption(lbMsgErro, TStr::Substitui(text, "|", "\r\n"));
    MostraPagina(tsErro);
}

void TFMain::MostraTemDados(bool formulas)
{
    cbExcluirFormulas->setText(
        gui::QStr(rtl::Format("Excluir %s", {formulas ? "fórmulas personalizadas" : "preços da tabela"})));
    SetCaption(lbTemFormula, TStr::Substitui(formulas ? kTextoTemFormulas : kTextoTemPrecos, "|", "\r\n"));
    cbExcluirFormulas->setChecked(false);
    pnSenhaTemFormula->setVisible(false);
    SetCaption(stTemFormulaChave, TStr::CodigoAleatorio(4));
    edChaveVerificacao->clear();
    MostraPagina(tsTemFormula);
}

void TFMain::AtualizaProgresso(int32_t position, int32_t maximum)
{
    // A bar whose maximum and minimum are both 0 shows a busy animation; an empty total shows an empty bar.
    const int barMax = maximum > 0 ? maximum : 1;
    const int barPos = std::clamp<int>(position, 0, barMax);
    if (pgProgressoFormulas->maximum() != barMax)
        pgProgressoFormulas->setMaximum(barMax);
    if (pgProgressoFormulas->value() != barPos)
        pgProgressoFormulas->setValue(barPos);

    const double pct = maximum > 0 ? static_cast<double>(position) * 100.0 / maximum : 0.0;
    SetCaption(lbProgresso, rtl::Format("Fórmulas processadas: %s/%s (%s%%)",
                                        {rtl::FormatFloat("#,##0", position), rtl::FormatFloat("#,##0", maximum),
                                         rtl::FormatFloat("#,##0.0", pct)}));
    if (position % 50 == 0)
        ProcessMessages();
    else
        RepaintProgresso();
}

// ---- Platform seams ----------------------------------------------------------------------------------------

void TFMain::ProcessMessages()
{
    QCoreApplication::processEvents();
}

void TFMain::RepaintProgresso()
{
    tsProgresso->repaint();
}

std::string TFMain::ProgramFilesX86() const
{
    return TPathWindows::ProgramFilesX86();
}

std::string TFMain::PastaExecutavel() const
{
    return rtl::PathToString(rtl::ExecutableFolder());
}

std::string TFMain::NomeExecutavel() const
{
    return rtl::PathToString(rtl::ExecutableFile().filename());
}

std::unique_ptr<QTranslator> TraducaoQt(const QLocale& locale)
{
    auto traducao = std::make_unique<QTranslator>();
    if (!traducao->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return nullptr;
    return traducao;
}
