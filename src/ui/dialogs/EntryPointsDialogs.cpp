#include "ui/EntryPoints.h"

#include "ui/dialogs/AboutDialog.h"
#include "ui/dialogs/AddServerDialog.h"

namespace ui {

void ShowAddServerDialog() {
    // A new dialog for every use; it deletes itself when it closes.
    auto* dialog = new AddServerDialog(MainWindowWidget());
    dialog->show();
}

void ShowAboutBox() {
    ::AboutDialog& box = AboutDialog();
    box.show();
    box.raise();
    box.activateWindow();
}

} // namespace ui
