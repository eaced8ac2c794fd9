// The General page's handlers: change tracking, the data folder, Save and Cancel.
#include "ui/prefs/PrefPanel.h"

#include "app/HandleModule.h"
#include "app/Loc.h"
#include "platform/Failures.h"
#include "ui/dialogs/DataFolderChoice.h"
#include "ui/prefs/PrefGeneralClass.h"
#include "widgets/Widgets.h"

namespace {

// Makes a missing controller a NilObjectException, so callers get a reference and need no null
// check. Call it inside guarded(), as the three handlers below do.
PrefGeneralClass& generalPage(const PrefPanel* w) {
    PrefGeneralClass* page = PrefGeneralClass::Of(w);
    if (!page) throw platform::NilObjectException(QStringLiteral("no General page controller"));
    return *page;
}

} // namespace

// Also GeneralPortEdit's TextChange and GeneralAutoStart's Action.
void PrefPanel::GeneralNameEdit_TextChange() {
    // Without a controller the change is dropped, not raised as an error.
    if (PrefGeneralClass* page = PrefGeneralClass::Of(this)) page->EnableButtons();
}

void PrefPanel::GeneralDataPathTx_MouseUp(qint64, qint64) {
    guarded("PrefPanel.GeneralDataPathTx.MouseUp", [&] { ui::OpenFolderLink(GeneralDataPathTx()->text()); });
}

void PrefPanel::GeneralSelectFolderButton_Action() {
    guarded("PrefPanel.GeneralSelectFolderButton.Action", [&] {
        const QString folder = ui::ChooseDataFolder(Loc::PrefPanelGeneralNoDatabase());
        // An empty result means no folder was chosen: page, label and buttons stay as they were.
        if (folder.isEmpty()) return;
        PrefGeneralClass& page = generalPage(this);
        // The page keeps the choice here, while the label merely shows it.
        page.NewDataPath = folder;
        GeneralDataPathTx()->setText(folder);
        page.EnableButtons();
    });
}

void PrefPanel::GeneralSaveButton_Action() {
    guarded("PrefPanel.GeneralSaveButton.Action", [&] {
        PrefGeneralClass& page = generalPage(this);
        // Save() comes first, because Known() is asked about the state it leaves behind.
        page.Save();
        // A configuration removed meanwhile: nothing is left to edit on this page.
        if (!page.Known()) NavigationList()->SetListIndex(-1);
    });
}

void PrefPanel::GeneralCancelButton_Action() {
    guarded("PrefPanel.GeneralCancelButton.Action", [&] { generalPage(this).Reset(); });
}
