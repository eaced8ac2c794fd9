/*
 * Lists the module files of a server's Modules folder and runs the actions on them: edit, add,
 * deactivate and show the folder. Fill puts each entry's short name and full file name into a row,
 * and Edit and Deactivate read the file name back from column 1. The actions get their folder
 * through actionFolder, which throws when it is missing. Add and Deactivate both end in
 * moveAndTell, which calls the caller's refresh so that the list matches the disk again. Nothing
 * is cached here: the folder is looked up anew on each call.
 */
#include "ui/prefs/ModulesPage.h"

#include "app/Loc.h"
#include "platform/Failures.h"
#include "platform/FileMove.h"
#include "platform/OwnFolder.h"
#include "platform/Prompt.h"
#include "platform/Shell.h"
#include "server/VVuzevav.h"
#include "ui/EntryPoints.h"
#include "widgets/Widgets.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <functional>

namespace prefmodules {

namespace {

// The server's folder for an action: it must exist, else the action fails (and is reported).
QString actionFolder(const QString& serverID) {
    // FolderOf gives an empty text for an unknown server. Fill turns that into an empty list, but
    // an action cannot go on without a folder, so it throws here.
    const QString folder = FolderOf(serverID);
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        throw platform::NilObjectException(QStringLiteral("server %1 has no Modules folder").arg(serverID));
    return folder;
}

QString errorText(int code) {
    return QStringLiteral("Error ") + QString::number(code);
}

// Moves file into folder and refreshes the list: a failed move shows "Error " + code before the
// refresh, a done one shows the confirmation after it.
void moveAndTell(const QString& file, const QString& folder, const std::function<void()>& refresh,
                 const QString& confirmation) {
    const int code = platform::moveIntoFolder(file, folder);
    if (code != 0) platform::prompt().message(errorText(code));
    refresh();
    if (code == 0) platform::prompt().message(confirmation);
}

} // namespace

QList<Entry> List(const QString& folder) {
    QList<Entry> entries;
    if (folder.isEmpty()) return entries;
    const QDir dir(folder);
    // Directories and hidden entries are taken too, so a folder whose name ends in .json is listed
    // like a file. Subfolders are not searched.
    const QStringList names = dir.entryList(
        QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString& name : names) {
        if (!name.endsWith(QLatin1String(".json"), Qt::CaseInsensitive)) continue;
        // The shown name stops at the first dot, so "mail.v1.json" and "mail.v2.json" both show as
        // "mail". Only the full file name tells them apart, which is why it is kept beside the
        // short one.
        entries.append({name.left(name.indexOf(QLatin1Char('.'))), name});
    }
    // The folder is read unsorted, so the order is made here: case is ignored first, and names
    // differing only in case fall back to an exact comparison, which puts "A.json" before
    // "a.json".
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const int c = a.fileName.compare(b.fileName, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a.fileName < b.fileName;
    });
    return entries;
}

QString FolderOf(const QString& serverID) {
    const qint64 n = VVuzevav::GetServerNumByID(serverID);
    if (n == 0) return {};
    return VVuzevav::Server.at(n)->ModulesFolder;
}

void Fill(MediumList* list, const QString& serverID) {
    list->DeleteAllRows(); // raises Change: Edit and Deactivate go inactive
    for (const Entry& e : List(FolderOf(serverID)))
        list->Add(e.shown, e.fileName);
}

void SelectionChanged(MediumList* list, Button* edit, Button* deactivate) {
    const bool selected = list->ListIndex() >= 0;
    edit->Enable(selected);
    deactivate->Enable(selected);
}

void Edit(MediumList* list, const QString& serverID) {
    const QString name = list->Get(1);
    if (name.isEmpty()) return; // no row selected: no module to open
    ui::ShowModuleEditor(actionFolder(serverID), name);
}

void Add(const QString& serverID, const std::function<void()>& refresh) {
    // Checked before the file dialog opens, so a missing folder fails before the user has chosen
    // anything.
    const QString folder = actionFolder(serverID);
    const QString chosen =
        platform::prompt().chooseOpenFile(QString(), QString(), FileTypeName + QStringLiteral(" (*.json)"));
    if (chosen.isEmpty()) return;
    moveAndTell(chosen, folder, refresh, Loc::ModuleManagerAddConfirmation());
}

void Deactivate(MediumList* list, const QString& serverID, const std::function<void()>& refresh) {
    const QString folder = actionFolder(serverID);
    const QString name = list->Get(1);
    if (name.isEmpty()) return;
    const QString file = QDir(folder).filePath(name);
    if (!QFileInfo::exists(file)) return; // gone meanwhile: nothing to move
    // The target lies inside the Modules folder, and List does not look into subfolders, so a
    // moved module drops out of the list at the refresh.
    const QString target = QDir(folder).filePath(DeactivatedFolderName);
    QString why; // a failure shows in the move
    if (!QFileInfo(target).isDir()) platform::MakeFolder(target, 0700, why);
    moveAndTell(file, target, refresh, Loc::ModuleManagerDeactivateConfirmation());
}

void ShowFolder(const QString& serverID) {
    const QString folder = actionFolder(serverID);
    if (!platform::openWithApplication(folder))
        throw platform::Failure(QStringLiteral("cannot open %1").arg(folder));
}

} // namespace prefmodules
