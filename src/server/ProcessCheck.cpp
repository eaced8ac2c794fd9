#include "server/ProcessCheck.h"

#include "app/HandleModule.h"
#include "platform/PeerUser.h"
#include "platform/Process.h"
#include "platform/TcpListeners.h"

#include <limits>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#ifndef Q_OS_WIN
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

EngineFile ParseEngineFile(const QByteArray& text) {
    EngineFile result;
    const QList<QByteArray> lines = text.split('\n');
    result.pid = PidFromFirstLine(QString::fromUtf8(lines.at(0).left(255)));
    if (lines.size() > 1) result.clusterFolder = QString::fromUtf8(lines.at(1).left(8191)).trimmed();
    if (lines.size() > 7) result.status = QString::fromUtf8(lines.at(7).left(255)).trimmed();
    return result;
}

EngineFile ReadEngineFile(const QString& pidFile) {
#ifdef Q_OS_WIN
    QFile file(pidFile);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return ParseEngineFile(file.read(kEngineFileLimit));
#else
    const int fd = ::open(QFile::encodeName(pidFile).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};
    QByteArray text;
    struct stat st = {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        text.resize(kEngineFileLimit);
        qint64 got = 0;
        while (got < kEngineFileLimit) {
            const ssize_t n = ::read(fd, text.data() + got, size_t(kEngineFileLimit - got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
        text.truncate(qsizetype(got));
    }
    ::close(fd);
    return text.isEmpty() ? EngineFile{} : ParseEngineFile(text);
#endif
}

namespace {

bool namesEngine(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    return name == QLatin1String("postgres") || name == QLatin1String("postmaster") ||
           name == QLatin1String("postgres.exe");
}

QString canonical(const QString& path) {
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? QDir::cleanPath(path) : c;
}

} // namespace

bool IsEngineProcess(qint64 pid) {
    if (pid <= 0 || platform::processLiveness(pid) != platform::Liveness::Alive) return false;
#ifdef Q_OS_LINUX
    // The executable is readable only for our own processes (or as root); the command line is
    // readable for everyone's. The engine's first argument is its program path.
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    if (!exe.isEmpty() && namesEngine(exe.endsWith(QLatin1String(" (deleted)")) ? exe.chopped(10) : exe))
        return true;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly)) return false;
    const QByteArray args = cmdline.read(4096);
    const QByteArray first = args.left(args.indexOf('\0'));
    // The postmaster may rewrite its title ("postgres: ..."); its first word then names it.
    const QByteArray word = first.left(first.indexOf(':')).trimmed();
    return namesEngine(QString::fromLocal8Bit(word));
#else
    return Alive(pid);
#endif
}

bool EngineOfClusterRuns(const QString& pidFile, const QString& clusterFolder) {
    const EngineFile file = ReadEngineFile(pidFile);
    if (!file.pid || !IsEngineProcess(*file.pid)) return false;
#ifdef Q_OS_WIN
    return true; // the engine's file there does not name a comparable folder
#else
    return !file.clusterFolder.isEmpty() && canonical(file.clusterFolder) == canonical(clusterFolder);
#endif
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

namespace {

// The control program started for server id: its first argument is the ID, and its program file
// is the one in the Components folder (or, with none known, one named "VControl.exe").
bool isControlProgramFor(const platform::ProcessIdentity& process, const QString& id,
                         const QString& expectedProgram) {
    if (process.arguments.size() < 2 || process.arguments.at(1).compare(id, Qt::CaseInsensitive) != 0)
        return false;
    if (process.executable.isEmpty()) return false;
    if (!expectedProgram.isEmpty()) return canonical(process.executable) == expectedProgram;
    return QFileInfo(process.executable).fileName() == QLatin1String("VControl.exe");
}

// Which of this user's processes holds the socket, for the log: "process <pid> (<command line>)".
QString holderOf(quint64 inode, qint64 user) {
    for (qint64 pid : platform::processesOfUser(user)) {
        if (!platform::processHoldsSocket(pid, inode)) continue;
        const auto process = platform::processIdentity(pid);
        return QStringLiteral("process %1 (%2)")
            .arg(pid)
            .arg(process ? process->arguments.join(QLatin1Char(' ')) : QString());
    }
    return QStringLiteral("a process that could not be identified");
}

} // namespace

ListenerCheck CheckListener(const QHostAddress& address, quint16 port, const QString& id,
                            const QString& componentsFolder) {
    ListenerCheck result;
    const QList<platform::TcpListener> listeners = platform::ListenersReaching(address, port);
    if (listeners.isEmpty()) return result;
    const qint64 user = platform::CurrentUser();
    const QString expectedProgram =
        componentsFolder.isEmpty()
            ? QString()
            : canonical(QDir(componentsFolder).filePath(QStringLiteral("VControl/VControl.exe")));
    // This user's control programs of this server, looked up once and only when needed.
    std::optional<QList<qint64>> controlPrograms;
    for (const platform::TcpListener& listener : listeners) {
        if (listener.uid != user) {
            result.kind = ListenerKind::Other;
            result.detail =
                QStringLiteral("port %1 is held by another user (%2)").arg(port).arg(listener.uid);
            return result;
        }
        if (platform::processHoldsSocket(platform::currentProcess(), listener.inode)) continue;
        if (!controlPrograms) {
            controlPrograms.emplace();
            for (qint64 pid : platform::processesOfUser(user)) {
                const auto process = platform::processIdentity(pid);
                if (process && isControlProgramFor(*process, id, expectedProgram))
                    controlPrograms->append(pid);
            }
        }
        bool held = false;
        for (qint64 pid : *controlPrograms)
            if ((held = platform::processHoldsSocket(pid, listener.inode))) break;
        if (!held) {
            result.kind = ListenerKind::Other;
            result.detail = QStringLiteral("port %1 is held by %2, not by the control program of server %3")
                                .arg(port)
                                .arg(holderOf(listener.inode, user), id);
            return result;
        }
    }
    result.kind = ListenerKind::ControlProgram;
    return result;
}

} // namespace Process
