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
    if (f.open(QIODevice::WriteOnly | QIODevice::Append)) f.write(bytes);
}

} // namespace platform
