#pragma once
// Where the windows reach each other. Each function is defined by the window that owns it.
#include <QtGlobal>

class ModuleManager;
class QString;
class QWidget;

namespace ui {

// Defined by the dialogs (src/ui/dialogs).
void ShowAddServerDialog(); // modal; the main window opens it when no configuration exists
void ShowAboutBox();        // the single About box

// Defined by the preferences window (src/ui/prefs): opens it for a server (0: keeps its server).
void ShowPreferences(qint64 serverNum);

// Defined by the main window (src/ui/main).
QWidget* MainWindowWidget(); // the single main window, created on first use
void MainWindowCreateServerList();
void MainWindowSelectServer(qint64 serverNum);

// Defined by the module editor (src/ui/modules): a new, shown, non-modal editor on the module
// file fileName of modulesFolder (read from there, not from the server selected in the main
// window). Failures pass to the caller. The editor may already be closing when it comes back (a
// module that cannot be read closes it with a message); it deletes itself when it closes.
ModuleManager* ShowModuleEditor(const QString& modulesFolder, const QString& fileName);

// Defined by the export dialog: opens it for that editor, without waiting for it.
void ShowModuleExport(ModuleManager* editor);

} // namespace ui
