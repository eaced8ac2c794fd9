/*
 * Turns a folder picked by the user into a data folder path, or into an empty string when the pick
 * is cancelled or refused. ChooseDataFolder first corrects the pick with DataFolderFromPick and
 * then lets ClassifyDataFolder decide whether to accept, notify or refuse. Names are compared
 * without regard to letter case, and the resulting paths are absolute with native separators.
 */
#include "ui/dialogs/DataFolderChoice.h"

#include "app/DataModuleValid.h"
#include "app/Loc.h"
#include "platform/Prompt.h"
#include "platform/Shell.h"

#include <QDir>
#include <QFileInfo>

namespace ui {

namespace {

QString shellPath(const QString& path) {
    return QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

// The file system may tell letter case apart; the choice does not, so look the item up among
// the folder's entries. Several spellings may exist side by side: every one is a match.
QStringList itemsNamed(const QString& folder, const QString& name) {
    QStringList found;
    const QStringList entries =
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString& entry : entries)
        if (entry.compare(name, Qt::CaseInsensitive) == 0) found << QDir(folder).filePath(entry);
    return found;
}

// Hidden and system entries count, so a folder holding just a hidden file is not treated as empty.
bool hasItems(const QString& folder) {
    return !QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

} // namespace

DataFolderContents ClassifyDataFolder(const QString& folder) {
    if (!hasItems(folder)) return DataFolderContents::Empty;
    const QStringList databases = itemsNamed(folder, QStringLiteral("Database"));
    if (databases.isEmpty()) return DataFolderContents::Other;
    // One valid "Modules" folder under one of the spellings is enough to decide the case.
    for (const QString& database : databases)
        for (const QString& modules : itemsNamed(database, QStringLiteral("Modules")))
            if (DataModule::Valid(modules)) return DataFolderContents::ModulesInsideDatabase;
    return DataFolderContents::WithDatabase;
}

// Someone who picks "/srv/Database" gets "/srv", provided that DataModule::Valid accepts the
// parent; otherwise the pick itself is kept.
QString DataFolderFromPick(const QString& picked) {
    const QFileInfo info(QDir::cleanPath(QFileInfo(picked).absoluteFilePath()));
    if (info.fileName().compare(QStringLiteral("Database"), Qt::CaseInsensitive) == 0) {
        const QString parent = info.absolutePath();
        if (DataModule::Valid(parent)) return shellPath(parent);
    }
    return shellPath(info.absoluteFilePath());
}

QString ChooseDataFolder(const QString& noticeForOther) {
    const QString picked = platform::prompt().chooseFolder(QString(), QString());
    if (picked.isEmpty()) return {};
    const QString folder = DataFolderFromPick(picked);
    switch (ClassifyDataFolder(folder)) {
    case DataFolderContents::ModulesInsideDatabase:
        platform::prompt().message(Loc::AddServerDialogModulesFolderError());
        return {};
    case DataFolderContents::Other:
        // Here the message only informs: unlike the case above, the folder is still returned.
        platform::prompt().message(noticeForOther);
        break;
    case DataFolderContents::Empty:
    case DataFolderContents::WithDatabase:
        break;
    }
    return folder;
}

bool OpenFolderLink(const QString& text) {
    if (text.isEmpty()) return false;
    const QFileInfo info(QDir::fromNativeSeparators(text));
    // Covers a folder that is missing as well as a path to a file.
    if (!info.isDir()) return false;
    return platform::openWithApplication(shellPath(info.absoluteFilePath()));
}

} // namespace ui
