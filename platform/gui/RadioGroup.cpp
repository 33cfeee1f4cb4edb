/*
 * Each item becomes a QRadioButton registered in a QButtonGroup with its index as id, so checkedId
 * gives the item index directly, -1 when none is checked. Operator clicks reach OnClick through
 * idClicked. SetItemIndex checks buttons through setChecked, which emits no click.
 */
#include "platform/gui/RadioGroup.h"

#include "platform/gui/QtText.h"

#include <QButtonGroup>
#include <QRadioButton>
#include <QVBoxLayout>

namespace gui {

TRadioGroup::TRadioGroup(const std::string& caption, const std::vector<std::string>& items, QWidget* parent)
    : QGroupBox(QStr(caption), parent), FGroup(new QButtonGroup(this))
{
    auto* layout = new QVBoxLayout(this);
    for (size_t i = 0; i < items.size(); ++i) {
        auto* b = new QRadioButton(QStr(items[i]), this);
        b->setObjectName(QStringLiteral("Item%1").arg(i));
        FGroup->addButton(b, static_cast<int>(i));
        layout->addWidget(b);
        FButtons.push_back(b);
    }
    // The stretch keeps the buttons packed at the top when the box is taller than its items.
    layout->addStretch(1);
    QObject::connect(FGroup, &QButtonGroup::idClicked, this, [this](int) {
        if (OnClick) OnClick();
    });
}

int TRadioGroup::ItemIndex() const { return FGroup->checkedId(); }

void TRadioGroup::SetItemIndex(int index)
{
    if (index >= 0 && index < Count()) {
        FButtons[static_cast<size_t>(index)]->setChecked(true);
        return;
    }
    // An exclusive group keeps one button checked; lift exclusivity for the moment of clearing.
    FGroup->setExclusive(false);
    for (auto* b : FButtons) b->setChecked(false);
    FGroup->setExclusive(true);
}

} // namespace gui
