// The Server page's handlers: the enabling rules, change tracking, Save and Cancel.
#include "ui/prefs/PrefPanel.h"

#include "app/HandleModule.h"
#include "platform/Failures.h"
#include "ui/prefs/IPFilterDialog.h"
#include "ui/prefs/PrefServerClass.h"
#include "widgets/Widgets.h"

namespace {

PrefServerClass& serverPage(const PrefPanel* w) {
    PrefServerClass* page = PrefServerClass::Of(w);
    if (!page) throw platform::NilObjectException(QStringLiteral("no Server page controller"));
    return *page;
}

void modify(const PrefPanel* w) {
    if (PrefServerClass* page = PrefServerClass::Of(w)) page->Modify();
}

} // namespace

// Also the TextChange of ServerExternalPortEdit, ServerInternalIPEdit and ServerExternalIPEdit,
// and the Action of ServerTANCheck and ServerPasswordQualityCheck.
void PrefPanel::ServerInternalPortEdit_TextChange() {
    modify(this);
}

void PrefPanel::ServerInternalAccessCheck_Action() {
    ServerPageRules::InternalAccess(*this);
    modify(this);
}

void PrefPanel::ServerExternalAccessCheck_Action() {
    ServerPageRules::ExternalAccess(*this);
    modify(this);
}

void PrefPanel::ServerInternalIPCheck_Action() {
    ServerPageRules::InternalIP(*this);
    modify(this);
}

void PrefPanel::ServerExternalIPCheck_Action() {
    ServerPageRules::ExternalIP(*this);
    modify(this);
}

void PrefPanel::ServerFilterCheck_Action() {
    ServerPageRules::Filter(*this);
    modify(this);
}

void PrefPanel::ServerFilterButton_Action() {
    // The dialog asks the server for its list and saves it on its own; the page stays unmodified.
    guarded("PrefPanel.ServerFilterButton.Action", [&] { ui::IPFilterDialog().Init(ServerID()); });
}

void PrefPanel::ServerCancelButton_Action() {
    guarded("PrefPanel.ServerCancelButton.Action", [&] { serverPage(this).Reset(); });
}

void PrefPanel::ServerSaveButton_Action() {
    guarded("PrefPanel.ServerSaveButton.Action", [&] { serverPage(this).Save(); });
}
