/*
 * Builds the folder field from a read-only QLineEdit and a QToolButton placed in a row without
 * margins. FText holds the full path, and UpdateDisplay derives the shortened line from it after
 * each SetText and each resize. A button click runs Execute, which builds the dialog with
 * CreateDialog and passes the chosen folder to AcceptDirectory, where the hook may change it
 * before SetText stores it.
 */
#include "platform/gui/FolderEdit.h"

#include "platform/gui/QtText.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QStyle>
#include <QToolButton>

namespace gui {

TFolderEdit::TFolderEdit(QWidget* parent) : QWidget(parent)
{
    FEdit = new QLineEdit(this);
    FEdit->setObjectName(QStringLiteral("Edit"));
    FEdit->setReadOnly(true);
    FButton = new QToolButton(this);
    FButton->setObjectName(QStringLiteral("Button"));
    FButton->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    FButton->setToolTip(QStringLiteral("Selecione a pasta"));
    FButton->setIconSize(QSize(24, 24));
    // The button takes the line's height; the field as a whole never grows taller than its line.
    FButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Ignored);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    FButton->setMinimumWidth(40);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(FEdit, 1);
    layout->addWidget(FButton);
    // Focus goes to the button, since the read-only line takes no input.
    setFocusProxy(FButton);
    QObject::connect(FButton, &QToolButton::clicked, this, [this] { Execute(); });
}

void TFolderEdit::SetText(const std::string& value)
{
    FText = value;
    UpdateDisplay();
}

QString TFolderEdit::DisplayedText() const { return FEdit->text(); }

void TFolderEdit::UpdateDisplay()
{
    const QString full = QStr(FText);
    // The room for the shortened text is the line's width less 8 pixels. When that is zero or
    // less, for example before layout, the full text is shown.
    const int room = FEdit->contentsRect().width() - 8;
    FEdit->setText(room > 0 ? FEdit->fontMetrics().elidedText(full, Qt::ElideMiddle, room) : full);
    FEdit->setToolTip(full);
    // Putting the cursor at 0 keeps the start of the text in view.
    FEdit->setCursorPosition(0);
}

void TFolderEdit::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    UpdateDisplay();
}

std::unique_ptr<QFileDialog> TFolderEdit::CreateDialog()
{
    auto dlg = std::make_unique<QFileDialog>(window(), QStringLiteral("Selecione a pasta"));
    dlg->setFileMode(QFileDialog::Directory);
    dlg->setOption(QFileDialog::ShowDirsOnly, true);
    dlg->setViewMode(QFileDialog::Detail);
    dlg->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives); // no QDir::Hidden
    dlg->setSizeGripEnabled(true);
    // The dialog opens in the current folder, else in Directory, but only while that folder still
    // exists.
    std::string start = FText.empty() ? FDirectory : FText;
    if (!start.empty() && QDir(QStr(start)).exists()) dlg->setDirectory(QStr(start));
    return dlg;
}

void TFolderEdit::Execute()
{
    auto dlg = CreateDialog();
    // A cancelled dialog or an empty selection leaves Text unchanged.
    if (dlg->exec() != QDialog::Accepted) return;
    const QStringList chosen = dlg->selectedFiles();
    if (chosen.isEmpty()) return;
    AcceptDirectory(StdStr(QDir::toNativeSeparators(chosen.front())));
}

void TFolderEdit::AcceptDirectory(const std::string& folder)
{
    // Taking a copy lets the hook rewrite the value in place.
    std::string value = folder;
    if (OnAcceptDirectory) OnAcceptDirectory(value);
    SetText(value);
}

} // namespace gui
