/*
 * Keeps the two installed window pointers and hands them back to the server code on request.
 */
#include "server/WindowHooks.h"

namespace VVuzevav {
namespace {
// Not owned: nothing here deletes it, and installing nullptr clears it.
MainWindowHooks* mainWindow = nullptr;
PrefPanelHooks* prefPanel = nullptr;
} // namespace

void InstallMainWindow(MainWindowHooks* window) {
    mainWindow = window;
}
void InstallPrefPanel(PrefPanelHooks* panel) {
    prefPanel = panel;
}
MainWindowHooks* MainWindow() {
    return mainWindow;
}
PrefPanelHooks* PrefPanel() {
    return prefPanel;
}

} // namespace VVuzevav
