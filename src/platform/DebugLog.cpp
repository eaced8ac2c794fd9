#include "platform/DebugLog.h"

#include "platform/OwnFolder.h"

#include <cstdio>

namespace platform {

void writeDebugLog(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
    const QByteArray path = qgetenv("VUZEVAV_DEBUG_LOG");
    if (path.isEmpty()) return;
    // Report lines tell of the user's servers and folders: a new log is the user's alone (0600),
    // reached by the rule.
    AppendToFile(QString::fromLocal8Bit(path), bytes);
}

} // namespace platform
