#pragma once
// The hover look of the program's link labels: underlined while the pointer is over them.
class QWidget;

namespace ui {

void SetLinkUnderline(QWidget* label, bool underline);

} // namespace ui
