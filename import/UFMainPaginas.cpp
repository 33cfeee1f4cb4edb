/*
 * Builds the wizard's pages as widgets inside the form's QStackedWidget: each constructor lays out
 * its controls and keeps them in fields named like their object names. TPagina adds every page to
 * the stack and supplies the shared builders for buttons and button bars. The pages only display:
 * the form calls their Mostra, Prepara and Atualiza methods with texts and numbers from the steps,
 * and reads back their selection indexes, checkboxes and typed code. TPaginaLinhas lays out the
 * pre-analysis and result pages, and their constructors append their own button bar below it.
 * Several texts carry "|", which SetCaptionLinhas turns into line breaks.
 */
#include "import/UFMainPaginas.h"

#include "import/UPassosImportacao.h"
#include "import/funcoes/funcoes.comum.h"
#include "import/funcoes/funcoes.lcl.h"
#include "platform/gui/FolderEdit.h"
#include "platform/gui/Looks.h"
#include "platform/gui/Pictures.h"
#include "platform/gui/ProgressRing.h"
#include "platform/gui/QtText.h"
#include "platform/gui/RadioGroup.h"
#include "platform/rtl/SysUtils.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Welcome text of the start page, shown word-wrapped; its breaks are written as \r\n directly
// rather than as "|".
constexpr const char* kTextoInicio =
    "Bem vindo ao importador de fórmulas personalizadas do\r\nSistema Tintométrico Imobiliário "
    "Quarvel-TinzorDV.\r\n\r\nCaso o Quarvel-TinzorDV esteja configurado para uso em rede, é altamente "
    "recomendável que nenhum terminal acesse o sistema durante o processo de importação. Também "
    "recomenda-se que o software imobiliário da Dravona não esteja sendo utilizado!\r\n\r\nPara iniciar a "
    "importação agora clique no botão Prosseguir";

// The formulas notice of the data-present page; each "|" becomes a line break in SetCaptionLinhas,
// so "||" leaves an empty line between paragraphs.
constexpr const char* kTextoTemFormulas =
    "Já existem fórmulas personalizadas registradas no banco de dados do Quarvel-TinzorDV.||Caso deseje "
    "prosseguir com a importação, será necessário excluí-las primeiro.||Marque a caixa \"Excluir fórmulas "
    "personalizadas\" para prosseguir.";

// The same notice for prices, shown when Prepara gets false.
constexpr const char* kTextoTemPrecos =
    "Já existem preços registrados no banco de dados do Quarvel-TinzorDV para a tabela|financeira "
    "selecionada!||Caso deseje prosseguir com a importação, será necessário excluí-los primeiro.||Marque a "
    "caixa \"Excluir preços da tabela\" para prosseguir.";

// Spaced-out title, shared by the wait page and the progress page.
constexpr const char* kAguarde = "A G U A R D E . . .";
// Red title shown above the memo only when MostraLinhas is told there were errors.
constexpr const char* kErrosEncontrados = "<<<Erros Encontrados>>>";

// The bar is 12 higher than the buttons it holds (70 against 58).
constexpr int kAlturaPainelBotoes = 70;
constexpr int kAlturaBotao = 58;
// Height of the top panel of the error and data-present pages, which holds a 128-square picture.
constexpr int kAlturaPainelTopo = 143;
// Base margin; the pages use it and its multiples (2x, 3x) for spacing.
constexpr int kMargem = 8;

void SetCaption(QLabel* l, const std::string& text) { l->setText(gui::QStr(text)); }

// A text shown on a label, "|" read as a line break.
void SetCaptionLinhas(QLabel* l, const std::string& text) { SetCaption(l, TStr::Substitui(text, "|", "\r\n")); }

// Plain-text format, so a "<" in a message is shown as written and never taken for rich text.
QLabel* CriaLabel(QWidget* parent, const char* name, const std::string& text, int pixels)
{
    auto* l = new QLabel(gui::QStr(text), parent);
    l->setObjectName(QString::fromUtf8(name));
    l->setTextFormat(Qt::PlainText);
    gui::SetFont(l, pixels);
    return l;
}

// The second SetFont call replaces the font CriaLabel set, adding the flag and the font kind, and
// the text is then coloured red.
QLabel* CriaTituloVermelho(QWidget* parent, const char* name, const std::string& text, int pixels, gui::TFontKind kind)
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
    // No wrapping, so each result line stays on one row, with a horizontal scroll bar when it is
    // wider than the memo.
    m->setLineWrapMode(QPlainTextEdit::NoWrap);
    m->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A fixed-width font, so the columns of the result lines line up.
    gui::SetFont(m, 20, false, gui::TFontKind::Fixed);
    return m;
}

// The page's own layout: a column without margins.
QVBoxLayout* Coluna(QWidget* page)
{
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    return v;
}

// The centred row of the wait and progress pages: "A G U A R D E . . ." and the progress ring beside it.
QHBoxLayout* CriaLinhaAguarde(QWidget* page, QLabel*& title, const char* titleName, gui::TProgressRing*& ring,
                              const char* ringName)
{
    // No parent: the caller adds the row to the page's layout, which then owns it. The stretches
    // on both sides centre the title and the ring.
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
    // Fixed size to match the 128-pixel picture, so the panel's title always gets the rest of the
    // width.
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

// ---- TPagina --------------------------------------------------------------------------------------------------

TPagina::TPagina(QStackedWidget* paginas, const char* nome) : QWidget(paginas)
{
    // The object name equals the form's field name for the page, as the header states.
    setObjectName(QString::fromUtf8(nome));
    // The page joins the stack on construction, so creation order sets the stack's order.
    paginas->addWidget(this);
}

QPushButton* TPagina::CriaBotao(const std::vector<QIcon>& imagens, const char* nome, const char* texto, int imagem,
                                int largura)
{
    // at() throws std::out_of_range when imagens has no icon at that index, rather than reading
    // past the vector.
    auto* b = new QPushButton(imagens.at(static_cast<size_t>(imagem)), QString::fromUtf8(texto), this);
    b->setObjectName(QString::fromUtf8(nome));
    b->setIconSize(QSize(32, 32));
    b->setFixedSize(largura, kAlturaBotao);
    // No push button becomes a default button; the form's keyPressEvent decides which button Enter
    // presses.
    b->setAutoDefault(false);
    return b;
}

QFrame* TPagina::CriaPainelBotoes(QPushButton* esquerda, QPushButton* direita, bool centrado)
{
    auto* pn = new QFrame(this);
    pn->setFrameShape(QFrame::Box);
    pn->setFrameShadow(QFrame::Plain);
    pn->setLineWidth(1);
    pn->setFixedHeight(kAlturaPainelBotoes);
    auto* h = new QHBoxLayout(pn);
    h->setContentsMargins(kMargem, 0, kMargem, 0);
    // A centred bar shows only esquerda, between two stretches; direita is ignored here.
    if (centrado) {
        h->addStretch(1);
        h->addWidget(esquerda);
        h->addStretch(1);
        return pn;
    }
    // Otherwise esquerda sits at the left edge and direita at the right, and either may be null,
    // as on the result page, which has only Fechar.
    if (esquerda) h->addWidget(esquerda);
    h->addStretch(1);
    if (direita) h->addWidget(direita);
    return pn;
}

// ---- Start ------------------------------------------------------------------------------------------------------

TPaginaInicio::TPaginaInicio(QStackedWidget* paginas, const std::vector<QIcon>& imagens) : TPagina(paginas, "tsMain")
{
    auto* v = Coluna(this);
    lbInicio = CriaLabel(this, "lbInicio", kTextoInicio, 20);
    lbInicio->setAlignment(Qt::AlignCenter);
    lbInicio->setWordWrap(true);
    lbInicio->setContentsMargins(kMargem * 2, kMargem, kMargem * 2, kMargem);
    // Stretch 1 gives the welcome text all the spare height of the page.
    v->addWidget(lbInicio, 1);

    cbMonoUsuario = new QCheckBox(QString::fromUtf8("Estou executando em modo \"mono-usuário\" (Desmarque essa "
                                                    "opção caso tenha o Firebird 2.5.1 instalado)"),
                                  this);
    cbMonoUsuario->setObjectName(QStringLiteral("cbMonoUsuario"));
    // Single-user mode is checked by default; the form passes the state to IniciaImportacao.
    cbMonoUsuario->setChecked(true);
    auto* hc = new QHBoxLayout;
    hc->setContentsMargins(kMargem, 0, kMargem, kMargem);
    hc->addWidget(cbMonoUsuario);
    v->addLayout(hc);

    pnBottom = new QFrame(this);
    pnBottom->setObjectName(QStringLiteral("pnBottom"));
    pnBottom->setFixedHeight(124);
    auto* hb = new QHBoxLayout(pnBottom);
    hb->setContentsMargins(kMargem, 0, kMargem, 0);
    hb->setSpacing(0);
    // Index 0 is formulas and index 1 prices, matching what TipoImportacao returns to the form.
    rgSelImporta = new gui::TRadioGroup("Selecione as Tabelas a Serem Importadas",
                                        {"Tabelas de Fórmulas Personalizadas", "Tabelas de Preços"}, pnBottom);
    rgSelImporta->setObjectName(QStringLiteral("rgSelImporta"));
    bvSepBottom = new QFrame(pnBottom);
    bvSepBottom->setObjectName(QStringLiteral("bvSepBottom"));
    // An empty frame of fixed width that only separates the two groups.
    bvSepBottom->setFixedWidth(kMargem * 2);
    rgSelCor = new gui::TRadioGroup("Configuração para Importação de Cores",
                                    {"Ignorar nome de cor diferente com código igual", "Não ignorar"}, pnBottom);
    rgSelCor->setObjectName(QStringLiteral("rgSelCor"));
    // Index 1 ("Não ignorar") by default; the form passes ItemIndex() != 0, so the default gives
    // true.
    rgSelCor->SetItemIndex(1);
    // Hidden for prices, the colour group keeps its half so the kind group does not jump.
    QSizePolicy sp = rgSelCor->sizePolicy();
    sp.setRetainSizeWhenHidden(true);
    rgSelCor->setSizePolicy(sp);
    // Equal stretch on both groups, so each takes half of the panel.
    hb->addWidget(rgSelImporta, 1);
    hb->addWidget(bvSepBottom);
    hb->addWidget(rgSelCor, 1);
    v->addWidget(pnBottom);

    // Icon 0 is the proceed picture and 1 the close picture, for every page's buttons.
    sbMainProximo = CriaBotao(imagens, "sbMainProximo", "Próximo", 0);
    sbMainFechar = CriaBotao(imagens, "sbMainFechar", "Fechar", 1);
    v->addWidget(CriaPainelBotoes(sbMainProximo, sbMainFechar));
}

// -1 while neither radio is chosen, as FormCreate leaves it.
int TPaginaInicio::TipoImportacao() const { return rgSelImporta->ItemIndex(); }

// The colour group shows only for formulas (0); prices (1) and no selection (-1) hide it, and its
// space is kept.
void TPaginaInicio::AtualizaSelCor() { rgSelCor->setVisible(TipoImportacao() == 0); }

// ---- Wait -------------------------------------------------------------------------------------------------------

TPaginaAguarde::TPaginaAguarde(QStackedWidget* paginas) : TPagina(paginas, "tsAguarde")
{
    auto* v = new QVBoxLayout(this);
    // A larger top margin (three times kMargem) lowers the title row below the top edge.
    v->setContentsMargins(kMargem, kMargem * 3, kMargem, kMargem);
    v->addLayout(CriaLinhaAguarde(this, lbAguarde, "lbAguarde", pgAguarde, "pgAguarde"));
    // Empty until MostraTexto fills it.
    lbMsgAguarde = CriaLabel(this, "lbMsgAguarde", "", 30);
    lbMsgAguarde->setAlignment(Qt::AlignCenter);
    lbMsgAguarde->setWordWrap(true);
    v->addWidget(lbMsgAguarde, 1);
}

void TPaginaAguarde::MostraTexto(const std::string& texto) { SetCaptionLinhas(lbMsgAguarde, texto); }

// ---- Error ------------------------------------------------------------------------------------------------------

TPaginaErro::TPaginaErro(QStackedWidget* paginas, const std::vector<QIcon>& imagens) : TPagina(paginas, "tsErro")
{
    auto* v = Coluna(this);
    v->addWidget(CriaPainelTopo(this, imgErro, "imgErro", lbErroTit, "lbErroTit", "E R R O"));
    lbMsgErro = CriaLabel(this, "lbMsgErro", "", 27);
    lbMsgErro->setAlignment(Qt::AlignCenter);
    lbMsgErro->setWordWrap(true);
    lbMsgErro->setContentsMargins(kMargem * 2, 0, kMargem * 2, 0);
    // Mouse selection, so the operator can copy the error text out of the page.
    lbMsgErro->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v->addWidget(lbMsgErro, 1);
    sbMainOkErro = CriaBotao(imagens, "sbMainOkErro", "Ok", 1);
    // Ok alone, centred.
    v->addWidget(CriaPainelBotoes(sbMainOkErro, nullptr, true));
}

void TPaginaErro::MostraTexto(const std::string& texto) { SetCaptionLinhas(lbMsgErro, texto); }

// ---- Source folder ----------------------------------------------------------------------------------------------

TPaginaPasta::TPaginaPasta(QStackedWidget* paginas, const std::vector<QIcon>& imagens)
    : TPagina(paginas, "tsSelFolderDbf")
{
    auto* v = Coluna(this);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(kMargem, kMargem * 2, kMargem, kMargem);
    lbSelFolderDBFTit = CriaLabel(this, "lbSelFolderDBFTit", "", 20);
    lbSelFolderDBFTit->setWordWrap(true);
    body->addWidget(lbSelFolderDBFTit);
    edPathDBF = new gui::TFolderEdit(this);
    // The folder edit reports the chosen folder through its OnAcceptDirectory callback, which the
    // form connects.
    edPathDBF->setObjectName(QStringLiteral("edPathDBF"));
    gui::SetFont(edPathDBF, 18);
    body->addWidget(edPathDBF);
    body->addSpacing(kMargem * 2);

    pnTabelasFinanceiras = new QFrame(this);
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
    // The list panel takes the spare height of the body; Prepara hides it for formulas.
    body->addWidget(pnTabelasFinanceiras, 1);
    body->addStretch(0);
    v->addLayout(body, 1);

    sbDbfProximo = CriaBotao(imagens, "sbDbfProximo", "Próximo", 0);
    sbDbfCancelar = CriaBotao(imagens, "sbDbfCancelar", "Cancelar", 1);
    v->addWidget(CriaPainelBotoes(sbDbfProximo, sbDbfCancelar));
}

void TPaginaPasta::Prepara(bool precos)
{
    // The title comes from the steps for the kind, and the financial table list shows only for
    // prices.
    SetCaption(lbSelFolderDBFTit, imp::TPassosImportacao::TituloPasta(precos));
    pnTabelasFinanceiras->setVisible(precos);
}

void TPaginaPasta::DefinePasta(const std::string& pasta)
{
    edPathDBF->SetDirectory(pasta);
    edPathDBF->SetText(pasta);
}

void TPaginaPasta::AceitaPasta(std::string& pasta)
{
    // The trailing separator is dropped from the caller's string too, so the value returned
    // through the reference matches the text shown.
    pasta = TPath::RemoveBarraFinal(pasta);
    edPathDBF->SetText(pasta);
}

void TPaginaPasta::MostraTabelas(const std::vector<std::string>& descricoes)
{
    lbTabelasFinanceiras->clear();
    for (const auto& d : descricoes) lbTabelasFinanceiras->addItem(gui::QStr(d));
    // Row 0 is current after filling, so the form passes 0 unless the operator picks another row;
    // with no descriptions there is no row 0 and currentRow stays -1.
    lbTabelasFinanceiras->setCurrentRow(0);
}

// ---- Result lines (pre-analysis, import) ------------------------------------------------------------------------

TPaginaLinhas::TPaginaLinhas(QStackedWidget* paginas, const char* nome, const char* titulo, const char* nomeTitulo,
                             const char* nomeQtd, const char* nomeErros, const char* nomeMemo)
    : TPagina(paginas, nome)
{
    // This column is the page's layout; the derived pages cast layout() back to QVBoxLayout to add
    // their button bars below the body.
    auto* v = Coluna(this);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(kMargem, kMargem, kMargem, kMargem);
    FTitulo = CriaLabel(this, nomeTitulo, titulo, 30);
    FTitulo->setAlignment(Qt::AlignCenter);
    FQtd = CriaLabel(this, nomeQtd, "", 30);
    FQtd->setAlignment(Qt::AlignCenter);
    // Its visibility is set by each call to MostraLinhas.
    FErros = CriaTituloVermelho(this, nomeErros, kErrosEncontrados, 30, gui::TFontKind::Semibold);
    FErros->setAlignment(Qt::AlignCenter);
    FMemo = CriaMemo(this, nomeMemo);
    body->addWidget(FTitulo);
    body->addWidget(FQtd);
    body->addWidget(FErros);
    // The memo takes all the spare height of the body.
    body->addWidget(FMemo, 1);
    v->addLayout(body, 1);
}

void TPaginaLinhas::MostraLinhas(const std::string& quantidades, bool erros, const std::vector<std::string>& linhas)
{
    SetCaption(FQtd, quantidades);
    FErros->setVisible(erros);
    // The static overload below fills the memo itself.
    MostraLinhas(FMemo, linhas);
}

void TPaginaLinhas::MostraLinhas(QPlainTextEdit* memo, const std::vector<std::string>& linhas)
{
    // Cleared first, so each call replaces the lines; an empty vector leaves the memo empty, and
    // each string is appended as its own paragraph.
    memo->clear();
    for (const auto& l : linhas) memo->appendPlainText(gui::QStr(l));
}

TPaginaPreAnalise::TPaginaPreAnalise(QStackedWidget* paginas, const std::vector<QIcon>& imagens)
    : TPaginaLinhas(paginas, "tsImporta", "Resultado da Pré-Análise dos Dados", "lbTitLog", "lbTitLogQtd",
                    "lbTitLogErros", "mmLog")
{
    // Wider than the default so the long caption fits on the button.
    sbLogProximo = CriaBotao(imagens, "sbLogProximo", "Prosseguir com a importação das fórmulas válidas", 0, 406);
    cbLogCancelar = CriaBotao(imagens, "cbLogCancelar", "Cancelar", 1);
    // Relies on TPaginaLinhas having installed the Coluna layout; the button bar goes below the
    // memo body.
    static_cast<QVBoxLayout*>(layout())->addWidget(CriaPainelBotoes(sbLogProximo, cbLogCancelar));
}

void TPaginaPreAnalise::MostraBotao(const std::string& botao)
{
    // An empty caption is passed to HabilitaExibe as false, and the text is replaced only when it
    // returns true.
    if (TCtrlHlp::HabilitaExibe(!botao.empty(), {sbLogProximo})) sbLogProximo->setText(gui::QStr(botao));
}

TPaginaResultado::TPaginaResultado(QStackedWidget* paginas, const std::vector<QIcon>& imagens)
    : TPaginaLinhas(paginas, "tsResultado", "Resultado da Importação das Fórmulas", "lbTitResultado",
                    "lbTitResultadoQtd", "lbTitResultadoErros", "mmResultado")
{
    sbResultadoFechar = CriaBotao(imagens, "sbResultadoFechar", "Fechar", 1);
    // Fechar alone on the right; the left slot is null.
    static_cast<QVBoxLayout*>(layout())->addWidget(CriaPainelBotoes(nullptr, sbResultadoFechar));
}

// ---- Data already present ---------------------------------------------------------------------------------------

TPaginaTemDados::TPaginaTemDados(QStackedWidget* paginas, const std::vector<QIcon>& imagens)
    : TPagina(paginas, "tsTemFormula")
{
    auto* v = Coluna(this);
    v->addWidget(CriaPainelTopo(this, imgErro1, "imgErro1", lbAtencaoTit1, "lbAtencaoTit1", "A T E N Ç Ã O !!!"));
    auto* body = new QVBoxLayout;
    body->setContentsMargins(kMargem * 2, kMargem, kMargem * 2, kMargem);
    // Empty here; Prepara sets the notice for the kind.
    lbTemFormula = CriaLabel(this, "lbTemFormula", "", 20);
    lbTemFormula->setAlignment(Qt::AlignCenter);
    lbTemFormula->setWordWrap(true);
    body->addWidget(lbTemFormula, 1);

    // Without a caption here; Prepara sets it for the kind.
    cbExcluirFormulas = new QCheckBox(this);
    cbExcluirFormulas->setObjectName(QStringLiteral("cbExcluirFormulas"));
    gui::SetFont(cbExcluirFormulas, 20);
    auto* hc = new QHBoxLayout;
    hc->addStretch(1);
    hc->addWidget(cbExcluirFormulas);
    hc->addStretch(1);
    body->addLayout(hc);

    pnSenhaTemFormula = new QFrame(this);
    pnSenhaTemFormula->setObjectName(QStringLiteral("pnSenhaTemFormula"));
    QSizePolicy sp = pnSenhaTemFormula->sizePolicy();
    // The panel keeps its space while hidden, so checking the box does not move the controls above
    // it.
    sp.setRetainSizeWhenHidden(true);
    pnSenhaTemFormula->setSizePolicy(sp);
    auto* g = new QGridLayout(pnSenhaTemFormula);
    lbTemFormulaChave = CriaLabel(pnSenhaTemFormula, "lbTemFormulaChave", "Chave de Verificação", 18);
    // "0000" is only an initial text; Prepara replaces it with a new 4-character code each time.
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
    // At most 4 characters, the length of the code Prepara shows.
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

    sbTemFormulaProsseguir = CriaBotao(imagens, "sbTemFormulaProsseguir", "Prosseguir com a importação", 0, 254);
    sbTemFormulaFechar = CriaBotao(imagens, "sbTemFormulaFechar", "Fechar", 1);
    v->addWidget(CriaPainelBotoes(sbTemFormulaProsseguir, sbTemFormulaFechar));

    // Upper case as the operator types, keeping the cursor where it was.
    QObject::connect(edChaveVerificacao, &QLineEdit::textEdited, this, [this](const QString& text) {
        // textEdited fires only for the operator's edits, not for setText, so the setText below
        // does not fire it again.
        const QString upper = text.toUpper();
        if (upper != text) {
            const int pos = edChaveVerificacao->cursorPosition();
            // left() keeps at most maxLength characters in case upper-casing made the text longer,
            // as "ß" becoming "SS" does.
            edChaveVerificacao->setText(upper.left(edChaveVerificacao->maxLength()));
            // setText moves the cursor to the end, so its position is put back.
            edChaveVerificacao->setCursorPosition(pos);
        }
    });
}

void TPaginaTemDados::Prepara(bool formulas)
{
    cbExcluirFormulas->setText(gui::QStr(rtl::Format("Excluir %s",
                                                     {formulas ? "fórmulas personalizadas" : "preços da tabela"})));
    SetCaptionLinhas(lbTemFormula, formulas ? kTextoTemFormulas : kTextoTemPrecos);
    // Each showing starts over: box unchecked, code panel hidden, a new code from
    // CodigoAleatorio(4) and an empty input field.
    cbExcluirFormulas->setChecked(false);
    pnSenhaTemFormula->setVisible(false);
    SetCaption(stTemFormulaChave, TStr::CodigoAleatorio(4));
    edChaveVerificacao->clear();
}

// The code panel is visible exactly while the delete box is checked.
void TPaginaTemDados::AtualizaSenha() { pnSenhaTemFormula->setVisible(cbExcluirFormulas->isChecked()); }

// ---- Progress ---------------------------------------------------------------------------------------------------

TPaginaProgresso::TPaginaProgresso(QStackedWidget* paginas) : TPagina(paginas, "tsProgresso")
{
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(kMargem, kMargem * 3, kMargem, kMargem);
    v->addLayout(CriaLinhaAguarde(this, lbAguarde1, "lbAguarde1", pgProgresso, "pgProgresso"));
    v->addStretch(1);
    pgProgressoFormulas = new QProgressBar(this);
    pgProgressoFormulas->setObjectName(QStringLiteral("pgProgressoFormulas"));
    pgProgressoFormulas->setTextVisible(false);
    // Initial range only; Atualiza sets the maximum from each call.
    pgProgressoFormulas->setRange(0, 100);
    pgProgressoFormulas->setValue(0);
    pgProgressoFormulas->setFixedHeight(32);
    v->addWidget(pgProgressoFormulas);
    // The caption shown until the first call to Atualiza.
    lbProgresso = CriaLabel(this, "lbProgresso", "Fórmulas processadas: 0/0 (0%)", 20);
    lbProgresso->setAlignment(Qt::AlignCenter);
    v->addWidget(lbProgresso);
    v->addStretch(2);
}

bool TPaginaProgresso::Atualiza(std::int32_t posicao, std::int32_t maximo)
{
    // A bar whose maximum and minimum are both 0 shows a busy animation; an empty total shows an empty bar.
    const int barMax = maximo > 0 ? maximo : 1;
    // Example: Atualiza(120, 100) draws a full bar at 100, and Atualiza(5, 0) uses a maximum of 1
    // and a value of 1.
    const int barPos = std::clamp<int>(posicao, 0, barMax);
    if (pgProgressoFormulas->maximum() != barMax) pgProgressoFormulas->setMaximum(barMax);
    if (pgProgressoFormulas->value() != barPos) pgProgressoFormulas->setValue(barPos);

    // The percentage uses the unclamped position, so (120, 100) shows "120/100 (120.0%)", and an
    // empty total (0, 0) shows 0.0%.
    const double pct = maximo > 0 ? static_cast<double>(posicao) * 100.0 / maximo : 0.0;
    SetCaption(lbProgresso, rtl::Format("Fórmulas processadas: %s/%s (%s%%)",
                                        {rtl::FormatFloat("#,##0", posicao), rtl::FormatFloat("#,##0", maximo),
                                         rtl::FormatFloat("#,##0.0", pct)}));
    // True at 0, 50, 100 and so on (and at negative multiples of 50); the form then lets the event
    // loop run.
    return posicao % 50 == 0;
}
