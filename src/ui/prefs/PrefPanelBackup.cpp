// The Backup page's handlers (the page controller fills them in).
#include "ui/prefs/PrefPanel.h"

void PrefPanel::BackupCyclePop_Change() {}
void PrefPanel::BackupTargetTx_MouseUp(qint64, qint64) {}
void PrefPanel::BackupTime_Action(int) {}
void PrefPanel::BackupSelectFolderButton_Action() {}
void PrefPanel::BackupSaveButton_Action() {}
void PrefPanel::BackupCancelButton_Action() {}
void PrefPanel::BackupKeepPop_Change() {}
