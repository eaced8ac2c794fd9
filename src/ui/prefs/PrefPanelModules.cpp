// The Modules page's handlers: the list of the window's server's module files and the four
// buttons (the work itself is in ModulesPage; every action uses that one Modules folder).
#include "ui/prefs/PrefPanel.h"

#include "app/HandleModule.h"
#include "ui/prefs/ModulesPage.h"
#include "widgets/Widgets.h"

void PrefPanel::ModulesList_DoubleClick() {
    guarded("PrefPanel.ModulesList.DoubleClick", [&] { prefmodules::Edit(ModulesList(), ServerID()); });
}

void PrefPanel::ModulesList_Change() {
    prefmodules::SelectionChanged(ModulesList(), ModuleEdit(), ModuleDeactivate());
}

void PrefPanel::ModuleAdd_Action() {
    guarded("PrefPanel.ModuleAdd.Action", [&] { prefmodules::Add(ServerID(), [this] { ShowModule(); }); });
}

void PrefPanel::ModuleEdit_Action() {
    guarded("PrefPanel.ModuleEdit.Action", [&] { prefmodules::Edit(ModulesList(), ServerID()); });
}

void PrefPanel::ModuleDeactivate_Action() {
    guarded("PrefPanel.ModuleDeactivate.Action",
            [&] { prefmodules::Deactivate(ModulesList(), ServerID(), [this] { ShowModule(); }); });
}

void PrefPanel::ModuleShowFolder_Action() {
    guarded("PrefPanel.ModuleShowFolder.Action", [&] { prefmodules::ShowFolder(ServerID()); });
}

void PrefPanel::ShowModule() {
    guarded("PrefPanel.ShowModule", [&] { prefmodules::Fill(ModulesList(), ServerID()); });
}
