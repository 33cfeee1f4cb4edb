// Modal message boxes behind a replaceable service. The product asks for a box (caption, text, kind, button
// captions, default button) and gets back the index of the pressed button; the Qt service shows a QMessageBox
// centred on the screen, a test installs its own service that records the request and answers as scripted.
#pragma once

#include <memory>
#include <string>
#include <vector>

class QMessageBox;

namespace gui {

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };

struct TMessageRequest {
    std::string Caption;
    std::string Text; // UTF-8; line breaks as CR LF
    TMsgDlgType Type = TMsgDlgType::mtInformation;
    std::vector<std::string> Buttons; // captions, left to right
    int DefaultButton = 0;            // index into Buttons: focused, and the answer to Escape
};

class TDialogService {
public:
    virtual ~TDialogService() = default;
    // Shows the box and returns the index of the pressed button (DefaultButton when closed otherwise).
    virtual int Execute(const TMessageRequest& request) = 0;
    // Closes every box it is showing, each answered as if closed by Escape (its DefaultButton); a service
    // whose boxes are not windows has none to close.
    virtual void CloseOpen() {}
};

// The Qt service: a QMessageBox, modal, freed after use.
class TQtDialogService : public TDialogService {
public:
    int Execute(const TMessageRequest& request) override;
    void CloseOpen() override;
    // The box Execute shows, built but not shown; each button carries its request index in property "requestIndex".
    static std::unique_ptr<QMessageBox> CreateBox(const TMessageRequest& request);

private:
    std::vector<QMessageBox*> FOpen; // the boxes shown now, innermost last
};

// The service in use: the Qt one unless SetDialogService installed another.
TDialogService& DialogService();
// Installs `service` (borrowed; must outlive its use) or, with nullptr, the Qt service again.
void SetDialogService(TDialogService* service);

// Shows one box through the service in use.
int MessageDlg(const TMessageRequest& request);
// Closes the boxes the service in use is showing (CloseOpen).
void CloseOpenBoxes();

} // namespace gui
