// The General page's handlers (the page controller fills them in).
#include "ui/prefs/PrefPanel.h"

void PrefPanel::GeneralNameEdit_TextChange() {}
void PrefPanel::GeneralDataPathTx_MouseUp(qint64, qint64) {}
void PrefPanel::GeneralSelectFolderButton_Action() {}
void PrefPanel::GeneralSaveButton_Action() {}
void PrefPanel::GeneralCancelButton_Action() {}
