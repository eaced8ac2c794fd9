// The Modules page's handlers.
#include "ui/prefs/PrefPanel.h"

void PrefPanel::ModulesList_DoubleClick() {}
void PrefPanel::ModulesList_Change() {}
void PrefPanel::ModuleAdd_Action() {}
void PrefPanel::ModuleEdit_Action() {}
void PrefPanel::ModuleDeactivate_Action() {}
void PrefPanel::ModuleShowFolder_Action() {}
void PrefPanel::ShowModule() {}
