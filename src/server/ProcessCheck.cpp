#include "server/ProcessCheck.h"

#include "app/HandleModule.h"
#include "platform/PeerUser.h"
#include "platform/Process.h"
#include "platform/TcpListeners.h"

#include <limits>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QThread>

#ifndef Q_OS_WIN
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <climits>
#include <cstring>
#include <poll.h>
#include <QDeadlineTimer>
#include <sys/syscall.h>
// Older C libraries have no wrappers (nor names) for the process handle calls.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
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
    if (digits == 0 || value <= 0 || value > std::numeric_limits<int>::max()) return std::nullopt;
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

EngineProcess::EngineProcess(EngineProcess&& other) noexcept
    : kind_(other.kind_), pid_(other.pid_), parent_(other.parent_), why_(std::move(other.why_)),
      handle_(other.handle_) {
    other.kind_ = Kind::None;
    other.handle_ = -1;
}

EngineProcess& EngineProcess::operator=(EngineProcess&& other) noexcept {
    if (this != &other) {
#ifndef Q_OS_WIN
        if (handle_ >= 0) ::close(handle_);
#endif
        kind_ = other.kind_;
        pid_ = other.pid_;
        parent_ = other.parent_;
        why_ = std::move(other.why_);
        handle_ = other.handle_;
        other.kind_ = Kind::None;
        other.handle_ = -1;
    }
    return *this;
}

EngineProcess::~EngineProcess() {
#ifndef Q_OS_WIN
    if (handle_ >= 0) ::close(handle_);
#endif
}

#ifdef Q_OS_LINUX
namespace {

struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int f) : fd(f) {}
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
};

// Whether the process a handle names has ended: its handle reads ready from then on.
bool handleEnded(int handle) {
    pollfd p = {handle, POLLIN, 0};
    int n = 0;
    do
        n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n > 0;
}

QByteArray readIn(int dirFd, const char* name) {
    const OwnedFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return {};
    QByteArray text(16 * 1024, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.fd, text.data() + got, size_t(text.size() - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    text.truncate(got);
    return text;
}

QString linkIn(int dirFd, const char* name) {
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(dirFd, name, target, sizeof target);
    if (n <= 0 || size_t(n) >= sizeof target) return {};
    return QFile::decodeName(QByteArray(target, qsizetype(n)));
}

// The first numbers after "\n<key>\t" in a /proc status text (never its first line).
QList<QByteArray> statusNumbers(const QByteArray& status, const QByteArray& key) {
    const qsizetype at = status.indexOf('\n' + key);
    if (at < 0) return {};
    qsizetype end = status.indexOf('\n', at + 1);
    if (end < 0) end = status.size();
    return status.mid(at + 1 + key.size(), end - at - 1 - key.size()).simplified().split(' ');
}

// What the process whose /proc folder is proc is not of expected ("" when it is all of it);
// its parent goes to parent. Every text here is the program's own: nothing the process or the
// file chose reaches the log.
QString mismatch(int proc, const EngineFile& file, const EngineIdentity& expected, qint64& parent) {
    const QString cluster = canonical(expected.clusterFolder);
    if (file.clusterFolder.isEmpty() || canonical(file.clusterFolder) != cluster)
        return QStringLiteral("its process file names another cluster");
    const QByteArray status = readIn(proc, "status");
    const QList<QByteArray> users = statusNumbers(status, "Uid:");
    bool realOk = false, effectiveOk = false, parentOk = false;
    const qint64 real = users.value(0).toLongLong(&realOk);
    const qint64 effective = users.value(1).toLongLong(&effectiveOk);
    if (!realOk || !effectiveOk) return QStringLiteral("its user cannot be read");
    if (real != expected.uid || effective != expected.uid)
        return QStringLiteral("it runs as user %1 (effective %2), not as user %3")
            .arg(real)
            .arg(effective)
            .arg(expected.uid);
    const qint64 up = statusNumbers(status, "PPid:").value(0).toLongLong(&parentOk);
    parent = parentOk ? up : -1;
    QString exe = linkIn(proc, "exe");
    // A program file replaced while it runs (an update) is still the same program.
    if (exe.endsWith(QLatin1String(" (deleted)"))) exe.chop(10);
    if (exe.isEmpty() || canonical(exe) != canonical(expected.program))
        return QStringLiteral("it does not run the engine's program \"%1\"").arg(expected.program);
    // The engine works in its cluster's folder from its start on.
    const QString folder = linkIn(proc, "cwd");
    if (folder.isEmpty() || canonical(folder) != cluster)
        return QStringLiteral("it does not work in the cluster's folder \"%1\"").arg(expected.clusterFolder);
    return {};
}

} // namespace
#endif

EngineProcess ProveEngine(const EngineFile& file, const EngineIdentity& expected) {
    EngineProcess result;
    if (!file.pid) return result;
    result.pid_ = *file.pid;
    if (result.pid_ < 2 || result.pid_ > std::numeric_limits<int>::max()) {
        result.kind_ = EngineProcess::Kind::Other;
        result.why_ = QStringLiteral("no engine has that number");
        return result;
    }
#ifdef Q_OS_LINUX
    // The handle first: whatever the checks then find of the number, the handle still names
    // the process the number had, and the end check below tells whether that one is what they saw.
    result.handle_ = int(::syscall(SYS_pidfd_open, pid_t(result.pid_), 0u));
    if (result.handle_ < 0) {
        if (errno != ESRCH) {
            result.kind_ = EngineProcess::Kind::Other;
            result.why_ =
                QStringLiteral("it cannot be held: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        }
        return result;
    }
    const OwnedFd proc(::open(QByteArray("/proc/" + QByteArray::number(result.pid_)).constData(),
                              O_PATH | O_DIRECTORY | O_CLOEXEC));
    const QString why = proc.fd < 0 ? QStringLiteral("its /proc folder cannot be opened")
                                    : mismatch(proc.fd, file, expected, result.parent_);
    // Until the held process has ended, its number is its own: the /proc folder opened after
    // the handle, and all read through it, was that process's.
    if (handleEnded(result.handle_)) {
        result.parent_ = -1;
        return result;
    }
    if (!why.isEmpty()) {
        result.kind_ = EngineProcess::Kind::Other;
        result.why_ = why;
        return result;
    }
    result.kind_ = EngineProcess::Kind::Engine;
    return result;
#else
    (void)expected;
    result.kind_ = EngineProcess::Kind::Other;
    result.why_ = QStringLiteral("no engine can be proven on this system");
    return result;
#endif
}

bool EngineProcess::signal(int sig) const {
#ifdef Q_OS_LINUX
    if (kind_ != Kind::Engine || handle_ < 0) {
        errno = ESRCH;
        return false;
    }
    return ::syscall(SYS_pidfd_send_signal, handle_, sig, nullptr, 0u) == 0;
#else
    (void)sig;
    return false;
#endif
}

bool EngineProcess::waitEnded(int timeoutMs) const {
#ifdef Q_OS_LINUX
    if (kind_ != Kind::Engine || handle_ < 0) return true;
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        pollfd p = {handle_, POLLIN, 0};
        const int n = ::poll(&p, 1, int(deadline.remainingTime()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
        if (deadline.hasExpired()) return false;
    }
#else
    (void)timeoutMs;
    return true;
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
// Who holds the socket, for the log; closing when it is a socket of a process at its very end:
// held by no process (its last holder has closed it, and the system has yet to take it down) or
// by one of this user's with no command line left (its memory is already released).
QString holderOf(quint64 inode, qint64 user, bool& closing) {
    for (qint64 pid : platform::processesOfUser(user)) {
        if (!platform::processHoldsSocket(pid, inode)) continue;
        const auto process = platform::processIdentity(pid);
        closing = !process || process->arguments.isEmpty();
        return QStringLiteral("process %1 (%2)")
            .arg(pid)
            .arg(process ? process->arguments.join(QLatin1Char(' ')) : QString());
    }
    closing = true;
    return QStringLiteral("a process that could not be identified");
}

ListenerCheck checkListenerOnce(const QHostAddress& address, quint16 port, const QString& id,
                                const QString& componentsFolder, bool& closing) {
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
                                .arg(holderOf(listener.inode, user, closing), id);
            return result;
        }
    }
    result.kind = ListenerKind::ControlProgram;
    return result;
}

} // namespace

ListenerCheck CheckListener(const QHostAddress& address, quint16 port, const QString& id,
                            const QString& componentsFolder) {
    // A socket of a process at its very end is gone within moments: looked at again until then
    // (bounded), rather than taken for another program's.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        bool closing = false;
        const ListenerCheck result = checkListenerOnce(address, port, id, componentsFolder, closing);
        if (!closing || clock.elapsed() >= 3000) return result;
        QThread::msleep(20);
    }
}

} // namespace Process
