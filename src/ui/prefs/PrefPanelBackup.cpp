// The Backup page's handlers: the hour boxes' rule, change tracking, the target folder, Save
// and Cancel.
#include "ui/prefs/PrefPanel.h"

#include "app/HandleModule.h"
#include "platform/Failures.h"
#include "platform/Prompt.h"
#include "ui/dialogs/DataFolderChoice.h"
#include "ui/prefs/PrefBackupClass.h"
#include "widgets/Widgets.h"

#include <QDir>
#include <QFileInfo>

namespace {

// For handlers that cannot work without the controller: a missing one raises an exception inside
// their guarded block.
PrefBackupClass& backupPage(const PrefPanel* w) {
    PrefBackupClass* page = PrefBackupClass::Of(w);
    if (!page) throw platform::NilObjectException(QStringLiteral("no Backup page controller"));
    return *page;
}

// Without a controller the change is simply ignored, unlike in backupPage, so control events may
// arrive when no Backup page is alive.
void modify(const PrefPanel* w) {
    if (PrefBackupClass* page = PrefBackupClass::Of(w)) page->Modify();
}

} // namespace

void PrefPanel::BackupCyclePop_Change() {
    guarded("PrefPanel.BackupCyclePop.Change", [&] {
        // The rule for the hour boxes is applied even without a controller; only the marking as
        // modified needs one.
        BackupPageRules::Cycle(*this);
        modify(this);
    });
}

void PrefPanel::BackupTargetTx_MouseUp(qint64, qint64) {
    guarded("PrefPanel.BackupTargetTx.MouseUp", [&] { ui::OpenFolderLink(BackupTargetTx()->text()); });
}

void PrefPanel::BackupTime_Action(int) {
    modify(this);
}

// Also BackupKeepFirstBackupOfMonth's Action.
void PrefPanel::BackupKeepPop_Change() {
    modify(this);
}

void PrefPanel::BackupSelectFolderButton_Action() {
    guarded("PrefPanel.BackupSelectFolderButton.Action", [&] {
        PrefBackupClass& page = backupPage(this);
        // Until the controller is Loaded the button does nothing, so MyPath and the path shown
        // stay as they are.
        if (!page.Loaded) return;
        const QString picked = platform::prompt().chooseFolder(QString(), QString());
        if (picked.isEmpty()) return;
        // Made absolute and tidied before it is kept: "/data/x/../backup/" becomes "/data/backup",
        // with backslashes on Windows.
        page.MyPath = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(picked).absoluteFilePath()));
        BackupTargetTx()->setText(page.MyPath);
        page.Modify();
    });
}

void PrefPanel::BackupSaveButton_Action() {
    // The result of Save is not used, because the page stays on screen either way.
    guarded("PrefPanel.BackupSaveButton.Action", [&] { backupPage(this).Save(); });
}

void PrefPanel::BackupCancelButton_Action() {
    guarded("PrefPanel.BackupCancelButton.Action", [&] { backupPage(this).Reset(); });
}
