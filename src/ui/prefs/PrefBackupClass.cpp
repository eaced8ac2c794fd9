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
    guarded("PrefBackupClass.Constructor", [&] {
        const bool sent = RequestRecord(PrefRecords::BackupKey);
        enableInputs(false, sent ? prefs::LoadingText() : prefs::UnreachableText());
    });
}

void PrefBackupClass::enableInputs(bool enabled, const QString& loadingText) {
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
    guarded("PrefBackupClass.ServerStopped", [&] { enableInputs(false, prefs::StoppedText()); });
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

void PrefBackupClass::EnableButtons() {
    guarded("PrefBackupClass.EnableButtons", [&] {
        PrefPanel& w = window();
        w.BackupCancelButton()->Enable(Loaded && Modified);
        w.BackupSaveButton()->Enable(Loaded && Modified);
    });
}

void PrefBackupClass::Modify() {
    if (OnOpen || !Loaded) return;
    Modified = true;
    EnableButtons();
}

void PrefBackupClass::Set(const QString& record) {
    guarded("PrefBackupClass.Set", [&] {
        OnOpen = true;
        // Whatever happens below, later edits are tracked again.
        const ClearOnExit clear{OnOpen};
        PrefPanel& w = window();
        Preset = record;
        if (!record.isEmpty()) {
            const PrefRecords::Backup b = PrefRecords::ReadBackup(record);
            w.BackupCyclePop()->Set(b.cycle);
            w.BackupKeepPop()->Set(b.keep);
            w.BackupKeepFirstBackupOfMonth()->setChecked(b.keepFirst);
            MyPath = b.target;
            if (!PrefRecords::IsDefaultTarget(MyPath)) {
                w.BackupTargetTx()->setText(MyPath);
            } else {
                const QString base = VVuzevav::BaseFolder();
                if (base.isEmpty())
                    throw platform::NilObjectException(
                        QStringLiteral("no base folder for the default target"));
                w.BackupTargetTx()->setText(DefaultTargetFolder(base, ServerID()));
            }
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
            // The folder beside the server's "Logs" folder.
            const QString logs = VVuzevav::Server.at(VVuzevav::ServerNum(ServerID()))->LogsFolder;
            if (!logs.isEmpty())
                w.BackupTargetTx()->setText(
                    absoluteNative(QFileInfo(logs).absolutePath() + QStringLiteral("/Backup")));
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
        Modified = false;
        EnableButtons();
        return true;
    });
}
