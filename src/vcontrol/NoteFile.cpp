#include "vcontrol/NoteFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VControl {
namespace {

bool writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

// The folder's entry for a file just renamed or removed reaches the disk.
void syncFolder(const QString& file) {
    const int dir = ::open(QFile::encodeName(QFileInfo(file).absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    ::fsync(dir);
    ::close(dir);
}

} // namespace

bool PutNoteFile(const QString& path, const QByteArray& bytes) {
    const QByteArray file = QFile::encodeName(path);
    if (bytes.isEmpty()) {
        if (::unlink(file.constData()) != 0 && errno != ENOENT) return false;
        syncFolder(path);
        return true;
    }
    const QByteArray fresh = file + ".new";
    const int fd = ::open(fresh.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(fresh.constData(), file.constData()) == 0;
    if (!ok) {
        ::unlink(fresh.constData());
        return false;
    }
    syncFolder(path);
    return true;
}

} // namespace VControl
