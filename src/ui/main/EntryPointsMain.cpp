#include "ui/EntryPoints.h"

namespace ui {

QWidget* MainWindowWidget() { return nullptr; }
void MainWindowCreateServerList() {}
void MainWindowSelectServer(qint64) {}
// The preferences window comes later; until then the menu item has nothing to open.
void ShowPreferences(qint64) {}

} // namespace ui
