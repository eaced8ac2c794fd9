// The Restore From command: the chosen file is checked before anything is stopped for it; then
// the connected users are asked about, and the short stop that begins the restore is sent.
#include "ui/main/BackupFileCheck.h"
#include "ui/main/MainWindow.h"
#include "ui/main/MainWindowText.h"

#include "app/HandleModule.h"
#include "app/Loc.h"
#include "platform/Prompt.h"
#include "server/VVuzevav.h"
#include "widgets/Widgets.h"

#include <QDir>
#include <QFileInfo>

namespace {

bool isActive(const QString& status) {
    return status.compare(QLatin1String("active"), Qt::CaseInsensitive) == 0;
}

// Shown on the backup line when the stop that begins a restore could not be sent.
QString restoreNotSentText() {
    return Loc::MenuBackupRestoreCancelled() + QStringLiteral(": the server could not be reached.");
}

} // namespace

bool MainWindow::RestoreFileBeingChecked() const {
    return restoreCheck_ && restoreCheck_->running();
}

bool MainWindow::_MenuBackupRestoreFrom_Action() {
    return guarded("MainWindow.MenuBackupRestoreFrom", [&] {
        if (restoreCheck_) return false; // one chosen file is checked at a time
        const QString chosen =
            platform::prompt().chooseOpenFile(Loc::BackupSelectRestoreFile(), QString(), QString());
        if (chosen.isEmpty()) return false;
        const QFileInfo file(chosen);
        if (!file.exists()) return false;
        const auto s = selectedServer();
        // Nothing stops for a file that a restore cannot use: it is read whole first, off the
        // window's thread, and the backup line says so meanwhile.
        s->BackupStatus = Loc::MenuBackupRestoreChecking();
        UpdateBackup();
        const std::weak_ptr<VVuzevav::ServerClass> server = s;
        const QString path = QDir::toNativeSeparators(file.absoluteFilePath());
        restoreCheck_ = new mainwindow::BackupFileCheck(
            file.absoluteFilePath(),
            [this, server, path](bool ok, const QString& reason) {
                restoreFileChecked(server, path, ok, reason);
            },
            this);
        refreshMenus();
        return true;
    });
}

void MainWindow::restoreFileChecked(const std::weak_ptr<VVuzevav::ServerClass>& server, const QString& path,
                                    bool ok, const QString& reason) {
    guarded("MainWindow.MenuBackupRestoreFrom", [&] {
        // The check has ended; its object goes from the event loop, which called this.
        if (restoreCheck_) restoreCheck_->deleteLater();
        restoreCheck_ = nullptr;
        refreshMenus();
        // Its server was removed meanwhile: nothing is left to restore, nor to tell.
        const auto s = server.lock();
        if (!s || s->ServerNum < 1 || s->ServerNum > VVuzevav::Server.upperBound() ||
            VVuzevav::Server.at(s->ServerNum) != s)
            return;
        auto cancelled = [&](const QString& text) {
            s->BackupStatus = text;
            if (selected_ == s->ServerNum) UpdateBackup();
        };
        if (!ok) {
            cancelled(Loc::MenuBackupRestoreCancelled() + QStringLiteral(": ") + reason + QLatin1Char('.'));
            platform::prompt().message(
                mainwindow::FillUnusableFile(Loc::MenuBackupRestoreUnusable(), path, reason),
                platform::Icon::Caution);
            return;
        }
        // The question and the stop are for the server the file was chosen for, only while it is
        // the one shown and still runs: another one selected meanwhile never gets them.
        if (selected_ != s->ServerNum || !isActive(s->Status) || s->RestoreInProgress)
            return cancelled(Loc::MenuBackupRestoreCancelled());
        const qint64 users = UserList()->ListCount();
        if (users > 0) {
            // Cancelled, or the server no longer running once the modal question is answered.
            if (!confirmStop(UserList()->ListCount()) || !isActive(s->Status) || selected_ != s->ServerNum)
                return cancelled(Loc::MenuBackupRestoreCancelled());
        }
        s->RestoreInProgress = true;
        s->RestorePath = path;
        s->BackupStatus = Loc::MenuBackupRestoreDisconnect();
        UpdateBackup();
        if (!s->Stop(QStringLiteral("short"))) {
            // Nothing reached the server: no restore may start from a later stop reply.
            s->RestoreInProgress = false;
            s->RestorePath.clear();
            s->BackupStatus = restoreNotSentText();
            UpdateBackup();
            UpdateStatus();
        }
    });
}
