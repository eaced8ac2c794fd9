/*
 * Looks up three folders through Qt; programFolder needs the application object to exist before it
 * is called.
 */
#include "platform/KnownFolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace platform {

QString documentsFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

QString programFolder() {
    return QCoreApplication::applicationDirPath();
}

QString currentFolder() {
    return QDir::currentPath();
}

} // namespace platform
