#include "ui/EntryPoints.h"

namespace ui {

void ShowAddServerDialog() {}
void ShowAboutBox() {}

} // namespace ui
