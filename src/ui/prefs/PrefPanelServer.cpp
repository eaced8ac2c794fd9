// The Server page's handlers (the page controller fills them in).
#include "ui/prefs/PrefPanel.h"

void PrefPanel::ServerInternalPortEdit_TextChange() {}
void PrefPanel::ServerInternalAccessCheck_Action() {}
void PrefPanel::ServerFilterCheck_Action() {}
void PrefPanel::ServerExternalAccessCheck_Action() {}
void PrefPanel::ServerFilterButton_Action() {}
void PrefPanel::ServerInternalIPCheck_Action() {}
void PrefPanel::ServerExternalIPCheck_Action() {}
void PrefPanel::ServerCancelButton_Action() {}
void PrefPanel::ServerSaveButton_Action() {}
