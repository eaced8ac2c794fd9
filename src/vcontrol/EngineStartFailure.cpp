#include "vcontrol/EngineStartFailure.h"

#include <QFile>
#include <QList>

#include <algorithm>

namespace VControl {

QByteArray FileTail(const QString& path, qint64 from) {
    constexpr qint64 kMost = 64 * 1024;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const qint64 size = file.size();
    if (from < 0 || from > size) from = 0; // the file was replaced meanwhile: all of it is new
    if (!file.seek(std::max(from, size - kMost))) return {};
    return file.readAll();
}

QString EngineStartProblem(const QByteArray& logSinceStart, int port) {
    // The engine's own words (its messages are in English: it runs with LC_ALL=C). It tries each
    // address it was given; one that another program holds gives this line.
    for (const QByteArray& line : logSinceStart.split('\n')) {
        if ((line.contains("could not bind IPv4 address") || line.contains("could not bind IPv6 address")) &&
            line.contains("Address already in use"))
            return PortTakenText(port);
    }
    return {};
}

QString PortTakenText(int port) {
    return QStringLiteral("Port %1 is already in use by another program: the database cannot start on it. "
                          "Choose another port for this server or stop that program.")
        .arg(port);
}

} // namespace VControl
