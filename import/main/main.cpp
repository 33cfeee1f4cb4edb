// The program: the application object with its title, the wizard form, the event loop. No command line.
#include "import/UFMain.h"
#include "import/UParada.h"
#include "platform/rtl/FormatSettings.h"

#include <QApplication>
#include <QLocale>
#include <QMetaObject>
#include <QTranslator>
#include <cstdio>
#include <memory>

namespace {

// Number separators of the operator's locale, as the run time takes them from the system.
void DefineFormatSettings()
{
    const QLocale locale = QLocale::system();
    TFormatSettings& fs = rtl::DefaultFormatSettings();
    const QString dec = locale.decimalPoint();
    const QString group = locale.groupSeparator();
    if (dec.size() == 1 && dec.at(0).unicode() < 0x80) fs.DecimalSeparator = static_cast<char>(dec.at(0).unicode());
    if (group.size() == 1 && group.at(0).unicode() < 0x80 && group != dec)
        fs.ThousandSeparator = static_cast<char>(group.at(0).unicode());
    if (fs.ThousandSeparator == fs.DecimalSeparator) fs.ThousandSeparator = fs.DecimalSeparator == ',' ? '.' : ',';
}

} // namespace

int main(int argc, char** argv)
{
    // First, before any thread exists: SIGTERM and SIGINT come to us, not to the database engine.
    imp::InstalaParada([](int) {
        if (QCoreApplication* a = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                a,
                [] {
                    if (FMain) FMain->Parada();
                },
                Qt::QueuedConnection);
    });
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quarvel-TinzorDV - Importador de Fórmulas"));
    DefineFormatSettings();
    // Qt's dialogs in the operator's language; the wizard's own texts are Portuguese whatever the locale.
    const std::unique_ptr<QTranslator> traducao = TraducaoQt(QLocale::system());
    if (traducao) QCoreApplication::installTranslator(traducao.get());
    auto form = std::make_unique<TFMain>();
    FMain = form.get();
    form->show();
    // A signal that came before the application existed had no one to tell.
    if (imp::SinalRecebido() != 0)
        QMetaObject::invokeMethod(
            form.get(), [f = form.get()] { f->Parada(); }, Qt::QueuedConnection);
    const int rc = QApplication::exec();
    const std::string parada = imp::SinalRecebido() != 0 ? form->LinhaParada() : std::string();
    FMain = nullptr;
    form.reset(); // frees the data modules before the run time shuts down
    if (!parada.empty()) {
        std::fprintf(stderr, "%s\n", parada.c_str());
        return 128 + imp::SinalRecebido();
    }
    return rc;
}
