#include "server/ProcessCheck.h"

#include "app/HandleModule.h"
#include "platform/Process.h"

#include <limits>
#include <QProcess>
#include <QStringList>

namespace Process {

bool Alive(qint64 pid) {
    try {
#ifdef Q_OS_WIN
        // The connections table names the database's process while it serves; the command runs
        // without a shell and within a time limit, and an answer that cannot be had counts as
        // running.
        QProcess netstat;
        netstat.start(QStringLiteral("netstat"), {QStringLiteral("-a"), QStringLiteral("-o")});
        if (!netstat.waitForStarted(5000)) return true;
        if (!netstat.waitForFinished(15000)) {
            netstat.kill();
            netstat.waitForFinished(1000);
            return true;
        }
        return NetstatListsPid(QString::fromLocal8Bit(netstat.readAllStandardOutput()), pid);
#else
        return platform::processLiveness(pid) != platform::Liveness::Gone;
#endif
    } catch (...) {
        HandleModule::HandleException(std::current_exception(), QStringLiteral("Process.Alive"));
        return true;
    }
}

std::optional<qint64> PidFromFirstLine(const QString& line) {
    qsizetype i = 0;
    while (i < line.size() && (line[i] == QLatin1Char(' ') || line[i] == QLatin1Char('\t')))
        ++i;
    qint64 value = 0;
    qsizetype digits = 0;
    for (; i < line.size() && line[i] >= QLatin1Char('0') && line[i] <= QLatin1Char('9'); ++i, ++digits) {
        const int digit = line[i].unicode() - '0';
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (digits == 0 || value <= 0) return std::nullopt;
    return value;
}

bool NetstatListsPid(const QString& output, qint64 pid) {
    if (pid <= 0) return false;
    const QString wanted = QString::number(pid);
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        const QStringList fields = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() < 4) continue;
        const QString proto = fields.first().toUpper();
        if (!proto.startsWith(QStringLiteral("TCP")) && !proto.startsWith(QStringLiteral("UDP"))) continue;
        if (fields.last() == wanted) return true;
    }
    return false;
}

} // namespace Process
