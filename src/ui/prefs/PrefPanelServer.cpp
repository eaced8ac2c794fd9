// The Server page's handlers (the page controller fills them in).
#include "ui/prefs/PrefPanel.h"

#include "app/HandleModule.h"
#include "ui/prefs/IPFilterDialog.h"

void PrefPanel::ServerInternalPortEdit_TextChange() {}
void PrefPanel::ServerInternalAccessCheck_Action() {}
void PrefPanel::ServerFilterCheck_Action() {}
void PrefPanel::ServerExternalAccessCheck_Action() {}
void PrefPanel::ServerFilterButton_Action() {
    // The dialog asks the server for its list and saves it on its own; the page stays unmodified.
    guarded("PrefPanel.ServerFilterButton.Action", [&] { ui::IPFilterDialog().Init(ServerID()); });
}
void PrefPanel::ServerInternalIPCheck_Action() {}
void PrefPanel::ServerExternalIPCheck_Action() {}
void PrefPanel::ServerCancelButton_Action() {}
void PrefPanel::ServerSaveButton_Action() {}
