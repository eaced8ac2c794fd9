#include "ui/prefs/PrefBackupClass.h"

#include "app/HandleModule.h"
#include "app/Loc.h"
#include "platform/Failures.h"
#include "platform/Prompt.h"
#include "server/dbModule.h"
#include "server/VVuzevav.h"
#include "ui/prefs/PrefPanel.h"
#include "ui/prefs/PrefRecords.h"
#include "widgets/Widgets.h"

#include <QDir>
#include <QFileInfo>

#include <functional>
#include <vector>

namespace BackupPageRules {

void Cycle(PrefPanel& w) {
    const bool multi = w.BackupCyclePop()->Get().compare(PrefRecords::MultiTag, Qt::CaseInsensitive) == 0;
    for (int i = 1; i < PrefRecords::HourBoxes; ++i)
        w.BackupTime(i)->setEnabled(multi);
}

} // namespace BackupPageRules

namespace {

struct ClearOnExit {
    bool& flag;
    ~ClearOnExit() { flag = false; }
};

QString absoluteNative(const QString& path) {
    return QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

} // namespace

PrefBackupClass::PrefBackupClass(PrefPanel* window, const QString& serverID)
    : PrefPage(serverID), window_(window) {
    guarded("PrefBackupClass.Constructor", [&] { request(); });
}

void PrefBackupClass::request() {
    const bool sent = RequestRecord(PrefRecords::BackupKey);
    enableInputs(false, sent ? prefs::LoadingText() : prefs::UnreachableText());
}

void PrefBackupClass::enableInputs(bool enabled, const QString& loadingText) {
    waiting_ = enabled ? QString() : loadingText;
    PrefPanel& w = window();
    // Control by control: one that is missing does not keep the others as they were.
    std::vector<std::function<void()>> steps = {
        [&] { w.BackupCyclePop()->setEnabled(enabled); },
        [&] { w.BackupKeepPop()->setEnabled(enabled); },
        [&] { w.BackupKeepFirstBackupOfMonth()->setEnabled(enabled); },
        [&] { w.BackupSelectFolderButton()->Enable(enabled); },
    };
    // Box 0 (hour 0, always saved) is never open to edits.
    steps.emplace_back([&] { w.BackupTime(0)->setEnabled(false); });
    for (int i = 1; i < PrefRecords::HourBoxes; ++i)
        steps.emplace_back([&, i] { w.BackupTime(i)->setEnabled(enabled); });
    // Boxes 1 to 7 follow the interval again.
    if (enabled) steps.emplace_back([&] { BackupPageRules::Cycle(w); });
    steps.emplace_back([&] { w.BackupLoadingTx()->setText(loadingText); });
    for (const auto& step : steps)
        guarded("PrefBackupClass.EnableInputs", step);
    EnableButtons();
}

void PrefBackupClass::ServerStopped() {
    guarded("PrefBackupClass.ServerStopped", [&] {
        Request().Cancel();
        enableInputs(false, prefs::StoppedText());
    });
}

void PrefBackupClass::ServerRunning() {
    guarded("PrefBackupClass.ServerRunning", [&] {
        // Already asking, or open to edits: nothing is missing.
        if (Request().Pending() || (Loaded && waiting_.isEmpty())) return;
        request();
    });
}

PrefBackupClass* PrefBackupClass::Of(const PrefPanel* window) {
    return window ? dynamic_cast<PrefBackupClass*>(window->PrefBackup()) : nullptr;
}

PrefPanel& PrefBackupClass::window() const {
    if (!window_) throw platform::NilObjectException(QStringLiteral("the preferences window is gone"));
    return *window_;
}

QString PrefBackupClass::DefaultTargetFolder(const QString& baseFolder, const QString& serverID) {
    return absoluteNative(QDir(baseFolder).filePath(serverID + QStringLiteral("/Backup")));
}

QString PrefBackupClass::targetFolder(bool recordEmpty) const {
    // As the control program chooses: "Backup" in the data folder (beside its "Logs" folder)
    // while no record is stored, else the record's target, "default" naming "<base>/<id>/Backup".
    if (recordEmpty) {
        const auto& server = VVuzevav::Server.at(VVuzevav::ServerNum(ServerID()));
        const QString data = server->LogsFolder.isEmpty() ? server->GetDataPath()
                                                          : QFileInfo(server->LogsFolder).absolutePath();
        // No data folder to be found: no folder is named rather than one that is not used.
        return data.isEmpty() ? QString() : absoluteNative(data + QStringLiteral("/Backup"));
    }
    if (!PrefRecords::IsDefaultTarget(MyPath)) return MyPath;
    const QString base = VVuzevav::BaseFolder();
    if (base.isEmpty())
        throw platform::NilObjectException(QStringLiteral("no base folder for the default target"));
    return DefaultTargetFolder(base, ServerID());
}

void PrefBackupClass::EnableButtons() {
    guarded("PrefBackupClass.EnableButtons", [&] {
        PrefPanel& w = window();
        const bool on = Loaded && Modified && waiting_.isEmpty();
        w.BackupCancelButton()->Enable(on);
        w.BackupSaveButton()->Enable(on);
    });
}

void PrefBackupClass::Modify() {
    if (OnOpen || !Loaded) return;
    Modified = true;
    EnableButtons();
}

void PrefBackupClass::Set(const QString& record) {
    guarded("PrefBackupClass.Set", [&] {
        Preset = record;
        // Edits the page held when its server stopped are the user's: the record that comes once
        // it runs again is what Cancel returns to, not what replaces them.
        if (Loaded && Modified) return;
        OnOpen = true;
        // Whatever happens below, later edits are tracked again.
        const ClearOnExit clear{OnOpen};
        PrefPanel& w = window();
        if (!record.isEmpty()) {
            const PrefRecords::Backup b = PrefRecords::ReadBackup(record);
            w.BackupCyclePop()->Set(b.cycle);
            w.BackupKeepPop()->Set(b.keep);
            w.BackupKeepFirstBackupOfMonth()->setChecked(b.keepFirst);
            MyPath = b.target;
            // Never the folder shown before, also when this one cannot be told.
            w.BackupTargetTx()->setText(QString());
            w.BackupTargetTx()->setText(targetFolder(false));
            for (int i = 1; i < PrefRecords::HourBoxes; ++i)
                w.BackupTime(i)->setChecked(false);
            if (b.applyHours)
                for (int i = 0; i < PrefRecords::HourBoxes; ++i)
                    if (b.hours[i]) w.BackupTime(i)->setChecked(true);
        } else {
            // No record on the server: the default schedule.
            w.BackupCyclePop()->Set(PrefRecords::MultiTag);
            w.BackupKeepPop()->Set(QStringLiteral("14"));
            w.BackupKeepFirstBackupOfMonth()->setChecked(true);
            MyPath = PrefRecords::DefaultTarget;
            w.BackupTime(0)->setChecked(true);
            w.BackupTime(4)->setChecked(true);
            w.BackupTargetTx()->setText(QString());
            w.BackupTargetTx()->setText(targetFolder(true));
        }
        OnOpen = false;
        Modified = false;
    });
    // The record arrived: the page is the server's from now on, also when filling it failed
    // part-way (edits are then tracked as usual). The enabled states are settled here, as a box
    // or pop-up given the value it already had raises no event.
    Loaded = true;
    enableInputs(true, QString());
}

bool PrefBackupClass::Save() {
    return guarded("PrefBackupClass.Save", [&]() -> bool {
        PrefPanel& w = window();
        // Before the record arrived the page holds the layout's values, not the server's.
        if (!Loaded) return false;
        // Stopped, or its record asked for again: nothing would reach the server now.
        if (!waiting_.isEmpty()) {
            platform::prompt().message(waiting_ == prefs::StoppedText() ? Loc::PrefPanelServerStartFirst()
                                                                        : prefs::NotReadText());
            return false;
        }
        if (MyPath.isEmpty()) MyPath = PrefRecords::DefaultTarget;
        if (PrefRecords::HasControlCharacters(MyPath)) {
            platform::prompt().message(PrefRecords::ControlCharactersMessage(MyPath));
            return false;
        }
        std::array<bool, PrefRecords::HourBoxes> hours{};
        for (int i = 1; i < PrefRecords::HourBoxes; ++i)
            hours[i] = w.BackupTime(i)->isChecked();
        const QString record =
            PrefRecords::BuildBackup(w.BackupCyclePop()->Get(), w.BackupKeepPop()->Get(), MyPath,
                                     w.BackupKeepFirstBackupOfMonth()->isChecked(), hours);
        if (!dbModule::WritePrefs(ServerID(), PrefRecords::BackupKey, record, false)) {
            platform::prompt().message(Loc::PrefPanelServerStartFirst());
            return false;
        }
        // The page shows what it wrote, as it would when shown again (Cancel returns to it too):
        // a target "default" now names "<base>/<id>/Backup", where the next backup goes.
        Modified = false;
        Set(record);
        return true;
    });
}
