// The pages of the wizard form, one class each: a page builds its controls (object names are the field names)
// and does what only concerns itself: filling its texts, showing or hiding its parts. Which page shows and
// what a button does is the form's business (TFMain); the pages emit nothing of their own.
#pragma once

#include <QIcon>
#include <QWidget>
#include <cstdint>
#include <string>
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

namespace gui {
class TFolderEdit;
class TProgressRing;
class TRadioGroup;
} // namespace gui

// A page of the form's page control, added to it on construction under its object name.
class TPagina : public QWidget {
public:
    TPagina(QStackedWidget* paginas, const char* nome);

protected:
    // A button with one of the form's images (0 proceed, 1 close / cancel / Ok).
    QPushButton* CriaBotao(const std::vector<QIcon>& imagens, const char* nome, const char* texto, int imagem,
                           int largura = 130);
    // The bottom panel: proceed button on the left, close / cancel button on the right, or one in the middle.
    QFrame* CriaPainelBotoes(QPushButton* esquerda, QPushButton* direita, bool centrado = false);
};

// Start: the welcome text, the single-user switch, the kind of import and the colour option.
class TPaginaInicio : public TPagina {
public:
    TPaginaInicio(QStackedWidget* paginas, const std::vector<QIcon>& imagens);
    // The kind of import chosen: 0 formulas, 1 prices, -1 none.
    int TipoImportacao() const;
    // The colour option shows for formulas only.
    void AtualizaSelCor();

    QLabel* lbInicio;
    QCheckBox* cbMonoUsuario;
    QFrame* pnBottom;
    gui::TRadioGroup* rgSelImporta;
    QFrame* bvSepBottom;
    gui::TRadioGroup* rgSelCor;
    QPushButton* sbMainProximo;
    QPushButton* sbMainFechar;
};

// Wait: "A G U A R D E . . .", a busy ring and the text of what runs.
class TPaginaAguarde : public TPagina {
public:
    explicit TPaginaAguarde(QStackedWidget* paginas);
    // The text, "|" read as a line break.
    void MostraTexto(const std::string& texto);

    QLabel* lbAguarde;
    gui::TProgressRing* pgAguarde;
    QLabel* lbMsgAguarde;
};

// Error: the picture, "E R R O" and the message.
class TPaginaErro : public TPagina {
public:
    TPaginaErro(QStackedWidget* paginas, const std::vector<QIcon>& imagens);
    // The message, "|" read as a line break.
    void MostraTexto(const std::string& texto);

    QLabel* imgErro;
    QLabel* lbErroTit;
    QLabel* lbMsgErro;
    QPushButton* sbMainOkErro;
};

// Source folder, with the list of price tables for prices.
class TPaginaPasta : public TPagina {
public:
    TPaginaPasta(QStackedWidget* paginas, const std::vector<QIcon>& imagens);
    // The title for the kind of import; the price tables show for prices only.
    void Prepara(bool precos);
    // The folder, as the field's text and where its dialog opens.
    void DefinePasta(const std::string& pasta);
    // A folder chosen in the dialog, without a trailing separator.
    void AceitaPasta(std::string& pasta);
    // The price tables' descriptions, the first one selected.
    void MostraTabelas(const std::vector<std::string>& descricoes);

    QLabel* lbSelFolderDBFTit;
    gui::TFolderEdit* edPathDBF;
    QFrame* pnTabelasFinanceiras;
    QLabel* lbTabelasFinanceirasTit;
    QListWidget* lbTabelasFinanceiras;
    QPushButton* sbDbfProximo;
    QPushButton* sbDbfCancelar;
};

// The result of an analysis or an import: a title, the quantities, the errors mark and the lines.
class TPaginaLinhas : public TPagina {
public:
    // The quantities, the errors mark and the lines.
    void MostraLinhas(const std::string& quantidades, bool erros, const std::vector<std::string>& linhas);
    static void MostraLinhas(QPlainTextEdit* memo, const std::vector<std::string>& linhas);

protected:
    // The title and the three widgets below it (names of the quantities, errors mark and memo); the derived
    // page adds its buttons below.
    TPaginaLinhas(QStackedWidget* paginas, const char* nome, const char* titulo, const char* nomeTitulo,
                  const char* nomeQtd, const char* nomeErros, const char* nomeMemo);
    QLabel* FTitulo;
    QLabel* FQtd;
    QLabel* FErros;
    QPlainTextEdit* FMemo;
};

// Pre-analysis result, with the button that proceeds with the valid rows.
class TPaginaPreAnalise : public TPaginaLinhas {
public:
    TPaginaPreAnalise(QStackedWidget* paginas, const std::vector<QIcon>& imagens);
    // The button shows with its caption, or is hidden and disabled when the caption is empty.
    void MostraBotao(const std::string& botao);

    QLabel* const& lbTitLog = FTitulo;
    QLabel* const& lbTitLogQtd = FQtd;
    QLabel* const& lbTitLogErros = FErros;
    QPlainTextEdit* const& mmLog = FMemo;
    QPushButton* sbLogProximo;
    QPushButton* cbLogCancelar;
};

// Data already present: the warning, the consent box and the verification code.
class TPaginaTemDados : public TPagina {
public:
    TPaginaTemDados(QStackedWidget* paginas, const std::vector<QIcon>& imagens);
    // The texts for formulas or prices, the box cleared, a new code drawn, the field emptied.
    void Prepara(bool formulas);
    // The code fields show while the box is checked.
    void AtualizaSenha();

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
};

// Import progress: the busy ring, the bar and the count.
class TPaginaProgresso : public TPagina {
public:
    explicit TPaginaProgresso(QStackedWidget* paginas);
    // Position of the total; true when the event loop should run now (every 50 items).
    bool Atualiza(std::int32_t posicao, std::int32_t maximo);

    QLabel* lbAguarde1;
    gui::TProgressRing* pgProgresso;
    QProgressBar* pgProgressoFormulas;
    QLabel* lbProgresso;
};

// Import result.
class TPaginaResultado : public TPaginaLinhas {
public:
    TPaginaResultado(QStackedWidget* paginas, const std::vector<QIcon>& imagens);

    QLabel* const& lbTitResultado = FTitulo;
    QLabel* const& lbTitResultadoQtd = FQtd;
    QLabel* const& lbTitResultadoErros = FErros;
    QPlainTextEdit* const& mmResultado = FMemo;
    QPushButton* sbResultadoFechar;
};
