// A titled group of radio buttons, one item per line, whose item index may be -1 (nothing chosen), which a
// plain exclusive QButtonGroup cannot return to once a button is checked.
#pragma once

#include <QGroupBox>
#include <functional>
#include <string>
#include <vector>

class QButtonGroup;
class QRadioButton;

namespace gui {

class TRadioGroup : public QGroupBox {
public:
    TRadioGroup(const std::string& caption, const std::vector<std::string>& items, QWidget* parent = nullptr);

    // Index of the checked item, -1 when none.
    int ItemIndex() const;
    // Checks item `index`; -1 (or any index out of range) unchecks all. Does not call OnClick.
    void SetItemIndex(int index);

    int Count() const { return static_cast<int>(FButtons.size()); }
    QRadioButton* Button(int index) const { return FButtons.at(static_cast<size_t>(index)); }

    // Called after the operator checks an item.
    std::function<void()> OnClick;

private:
    QButtonGroup* FGroup;
    std::vector<QRadioButton*> FButtons;
};

} // namespace gui
