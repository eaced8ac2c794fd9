#include "platform/FileMove.h"

#include "platform/OwnFolder.h"

#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>

namespace platform {

int moveIntoFolder(const QString& path, const QString& folder) {
    const QFileInfo source(path);
    if (path.isEmpty() || (!source.exists() && !source.isSymLink())) return ENOENT;
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return ENOENT;
    // Both folders reached by the rule: the move names one entry of each.
    QString why;
    const OwnFolder from = OwnFolder::reach(source.absolutePath(), why);
    const OwnFolder to = OwnFolder::reach(QFileInfo(folder).absoluteFilePath(), why);
    if (!from || !to) return from.refused() || to.refused() ? EACCES : ENOENT;
    const QString name = source.fileName();

    // Refuses an existing name atomically: rename() alone would replace it silently.
    if (from.rename(name, to, name, true)) return 0;
    int code = errno;
    if (code == EINVAL || code == ENOSYS) {
        // A file system without the no-replace form: test, then move.
        if (to.kindOf(name) != 0) return EEXIST;
        if (from.rename(name, to, name)) return 0;
        code = errno;
    }
    if (code == EXDEV && from.kindOf(name) == S_IFREG) {
        // Another file system: copied whole under its name (never over one that exists), then
        // the source removed; a failed copy keeps the source and leaves no partial copy.
        QByteArray bytes;
        if (!from.readFile(name, qint64(1) << 30, bytes, why)) return EXDEV;
        if (to.kindOf(name) != 0) return EEXIST;
        const UniqueFd out = to.openFile(name, O_WRONLY | O_CREAT | O_EXCL, why, 0600);
        if (!out) return errno == EEXIST ? EEXIST : EXDEV;
        qint64 done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(out.get(), bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += n;
        }
        if (done != bytes.size() || ::fsync(out.get()) != 0) {
            to.remove(name);
            return EXDEV;
        }
        from.remove(name);
        return 0;
    }
    return code;
}

} // namespace platform
