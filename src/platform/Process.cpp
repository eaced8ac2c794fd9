#include "platform/Process.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <QProcess>
#include <sys/types.h>

namespace platform {

StartResult startDetached(const QString& program, const QStringList& arguments, const QString& workingFolder,
                          const QString& errorFile) {
    StartResult result;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (!workingFolder.isEmpty()) process.setWorkingDirectory(workingFolder);
    // The child shares nothing of our terminal input; its output still goes where ours goes.
    process.setStandardInputFile(QProcess::nullDevice());
    if (!errorFile.isEmpty()) process.setStandardErrorFile(errorFile);
    qint64 pid = 0;
    result.started = process.startDetached(&pid);
    if (result.started)
        result.pid = pid;
    else
        result.error = process.errorString();
    return result;
}

namespace {
// A process that has ended but was not yet reaped by its parent still answers kill(pid, 0);
// it runs nothing any more, so it counts as gone.
bool isZombie(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')'); // the name may hold blanks and parentheses
    return close >= 0 && close + 2 < line.size() && line.at(close + 2) == 'Z';
}
} // namespace

Liveness processLiveness(qint64 pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return Liveness::Unknown;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return isZombie(pid) ? Liveness::Gone : Liveness::Alive;
    switch (errno) {
    case EPERM:
        return Liveness::Alive; // exists, but belongs to someone else
    case ESRCH:
        return Liveness::Gone;
    default:
        return Liveness::Unknown;
    }
}

bool terminateProcess(qint64 pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

} // namespace platform
