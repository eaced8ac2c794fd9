/*
 * Turns away empty, colon-led and control-character text before QDir judges the rest by its form,
 * not its existence.
 */
#include "platform/Paths.h"

#include <QDir>

namespace platform {

bool IsFileSystemPath(const QString& path) {
    if (path.isEmpty() || path.startsWith(QLatin1Char(':'))) return false;
    for (const QChar c : path)
        if (c.category() == QChar::Other_Control) return false; // C0, DEL and C1
    return QDir::isAbsolutePath(path);
}

} // namespace platform
