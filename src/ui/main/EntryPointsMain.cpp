#include "ui/EntryPoints.h"
#include "ui/main/MainWindow.h"
#include "widgets/NavButtonClass.h"

namespace ui {

QWidget* MainWindowWidget() {
    return MainWindow::Instance();
}

void MainWindowCreateServerList() {
    if (MainWindow* w = MainWindow::Existing()) w->CreateServerList();
}

// The add-server dialog selects the server it has just written by its number.
void MainWindowSelectServer(qint64 serverNum) {
    MainWindow* w = MainWindow::Existing();
    if (!w || serverNum < 1 || !w->ServerButtons.contains(serverNum)) return;
    w->SetSelectedServerNum(serverNum);
    for (qint64 i = 1; i <= w->ServerButtons.upperBound(); ++i)
        w->ServerButtons.at(i)->Selected = (i == serverNum);
    w->ShowServer();
    w->InvalidateServerList();
}

} // namespace ui
