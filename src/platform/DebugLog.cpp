#include "platform/DebugLog.h"

#include <cstdio>
#include <QFile>

namespace platform {

void writeDebugLog(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
    const QByteArray path = qgetenv("VUZEVAV_DEBUG_LOG");
    if (path.isEmpty()) return;
    QFile f(QString::fromLocal8Bit(path));
    // Report lines tell of the user's servers and folders: a new log is the user's alone,
    // whatever the process's umask.
    if (f.open(QIODevice::WriteOnly | QIODevice::Append, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        f.write(bytes);
}

} // namespace platform
