#include "ui/EntryPoints.h"
#include "ui/modules/ModuleExportDialog.h"

namespace ui {

void ShowModuleExport(ModuleManager* editor) {
    // A new dialog for every export; it deletes itself when it closes. Nothing waits for it.
    QPointer<ModuleExportDialog> dialog = new ModuleExportDialog();
    dialog->show();
    try {
        dialog->Set(editor);
    } catch (...) {
        // A dialog that could not be filled is no use to anyone: it goes, the failure passes on.
        if (dialog) dialog->close();
        throw;
    }
}

} // namespace ui
