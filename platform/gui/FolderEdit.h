// A folder field: a read-only line that shows the chosen folder shortened in the middle when it does not fit,
// and a button that opens a folder dialog titled "Selecione a pasta" (only existing folders, resizable, detail
// view, hidden folders not shown). Nothing can be typed. When the operator accepts a folder the accept hook may
// rewrite it before it becomes the field's text.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

class QFileDialog;
class QLineEdit;
class QToolButton;

namespace gui {

class TFolderEdit : public QWidget {
public:
    explicit TFolderEdit(QWidget* parent = nullptr);

    // The folder, in full, as UTF-8 with native separators.
    const std::string& Text() const { return FText; }
    void SetText(const std::string& value);

    // The folder the dialog opens in (when Text is empty or no longer exists).
    const std::string& Directory() const { return FDirectory; }
    void SetDirectory(const std::string& value) { FDirectory = value; }

    // What the line shows: Text shortened in the middle to the line's width.
    QString DisplayedText() const;

    // Called with the accepted folder (native separators); may change it. The field then takes the value.
    std::function<void(std::string& value)> OnAcceptDirectory;

    // The folder dialog as the button opens it; public so its settings can be checked without showing it.
    std::unique_ptr<QFileDialog> CreateDialog();

    // Opens the dialog (modal); on acceptance runs AcceptDirectory with the chosen folder.
    void Execute();

    // What accepting a folder in the dialog does: the hook, then the text.
    void AcceptDirectory(const std::string& folder);

    QLineEdit* Edit() const { return FEdit; }
    QToolButton* Button() const { return FButton; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void UpdateDisplay();

    QLineEdit* FEdit;
    QToolButton* FButton;
    std::string FText;
    std::string FDirectory;
};

} // namespace gui
