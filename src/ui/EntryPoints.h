#pragma once
// Where the windows reach each other. Each function is defined by the window that owns it.
#include <QtGlobal>

class QWidget;

namespace ui {

// Defined by the dialogs (src/ui/dialogs).
void ShowAddServerDialog(); // modal; the main window opens it when no configuration exists
void ShowAboutBox();        // the single About box

// Defined by the preferences window (a later window); opens it for a server.
void ShowPreferences(qint64 serverNum);

// Defined by the main window (src/ui/main).
QWidget* MainWindowWidget(); // the single main window, created on first use
void MainWindowCreateServerList();
void MainWindowSelectServer(qint64 serverNum);

} // namespace ui
