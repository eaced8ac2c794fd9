#include "platform/FileMove.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace platform {

int moveIntoFolder(const QString& path, const QString& folder) {
    const QFileInfo source(path);
    if (path.isEmpty() || (!source.exists() && !source.isSymLink())) return ENOENT;
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return ENOENT;
    const QString target = QDir(folder).filePath(source.fileName());
    const QByteArray from = QFile::encodeName(source.absoluteFilePath());
    const QByteArray to = QFile::encodeName(target);

    // Refuses an existing name atomically: rename() alone would replace it silently.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) return 0;
    int code = errno;
    if (code == EINVAL || code == ENOSYS) {
        // A file system without the no-replace form: test, then move.
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) return EEXIST;
        if (::rename(from.constData(), to.constData()) == 0) return 0;
        code = errno;
    }
    if (code == EXDEV && source.isFile()) {
        // Another file system: QFile copies and removes, and restores the source on failure.
        QFile file(source.absoluteFilePath());
        if (file.rename(target)) return 0;
        return QFileInfo::exists(target) ? EEXIST : EXDEV;
    }
    return code;
}

} // namespace platform
