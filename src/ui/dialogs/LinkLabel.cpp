/*
 * Sets or clears a label's underline through a copy of its font.
 */
#include "ui/dialogs/LinkLabel.h"

#include <QWidget>

namespace ui {

void SetLinkUnderline(QWidget* label, bool underline) {
    if (!label) return;
    QFont font = label->font();
    font.setUnderline(underline);
    label->setFont(font);
}

} // namespace ui
