/*
 * Starts a program through two forks and answers questions about processes from kill() and the
 * files under /proc. A start travels over two pipes: one brings back the program's process number,
 * the other an error number or, once the program runs, just its end. The queries keep no state
 * between calls, so an answer describes the moment it was read, and a process may end or its
 * number pass to another right after. Failures come back as empty, false, Unknown or nullopt
 * rather than as exceptions.
 */
#include "platform/Process.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <QProcess>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace platform {

// Returns only after the exec has succeeded or failed, since the parent waits for the failure pipe
// to deliver a number or to end.
StartResult startDetached(const QString& program, const QStringList& arguments, const QString& workingFolder,
                          int errorFd) {
    StartResult result;
    // Everything the children need is made before the fork: after it, only system calls run.
    const QByteArray path = QFile::encodeName(program);
    // args owns the bytes that argv points into, so it must be complete before the first pointer
    // is taken and must outlive the fork. The encoded path doubles as the program's argument 0.
    std::vector<QByteArray> args{path};
    for (const QString& a : arguments)
        args.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const QByteArray folder = QFile::encodeName(workingFolder);
    // The grandchild's number comes on one pipe, and on the other (only when it could not run the
    // program) the error number: both close on exec.
    int number[2], failure[2];
    if (::pipe2(number, O_CLOEXEC) != 0) {
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    if (::pipe2(failure, O_CLOEXEC) != 0) {
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(number[0]);
        ::close(number[1]);
        return result;
    }
    const pid_t first = ::fork();
    if (first == 0) {
        // In a session of its own, and reparented once this child ends: nothing ties the program
        // to the monitor.
        ::setsid();
        // The second fork leaves the program without the lead of its session, so it cannot gain a
        // controlling terminal by opening one. The parent has only the short-lived first child to
        // reap.
        const pid_t second = ::fork();
        if (second != 0) {
            // One number carries both outcomes: a positive one is the process number, a negative
            // one the errno of the failed fork. EAGAIN (11) travels as -11 and is turned back into
            // 11 by the parent.
            const pid_t told = second > 0 ? second : -errno;
            [[maybe_unused]] const ssize_t n = ::write(number[1], &told, sizeof told);
            ::_exit(0);
        }
        // A blocked signal mask and ignored signals both survive exec, so the program would
        // otherwise inherit them from this process.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // No terminal input; the errors go to the descriptor given (dup2 keeps it across exec).
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        if (errorFd >= 0) ::dup2(errorFd, STDERR_FILENO);
        // execv returns only when it fails, and a failed chdir skips it, so errno below belongs to
        // whichever of the two went wrong. The program is never run in a folder other than the one
        // asked for.
        if (folder.isEmpty() || ::chdir(folder.constData()) == 0) ::execv(path.constData(), argv.data());
        const int code = errno;
        [[maybe_unused]] const ssize_t n = ::write(failure[1], &code, sizeof code);
        ::_exit(127);
    }
    ::close(number[1]);
    ::close(failure[1]);
    // Reads until size bytes are there, going on after an interrupting signal. False means the
    // pipe ended early, which can happen only because the parent has closed its own write ends
    // above; with them open, the read would wait forever.
    const auto readAll = [](int fd, void* to, size_t size) {
        size_t got = 0;
        while (got < size) {
            const ssize_t n = ::read(fd, static_cast<char*>(to) + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        return got == size;
    };
    // Stays in place when the first child ends without sending anything, so that case is reported
    // as ECHILD.
    pid_t second = -ECHILD;
    int code = 0;
    bool failed = first < 0;
    if (first < 0) {
        code = errno;
    } else {
        int status = 0;
        // The first child exits as soon as it has sent the number, so this wait is short, and it
        // keeps a zombie from staying behind.
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        if (!readAll(number[0], &second, sizeof second) || second <= 0) {
            failed = true;
            code = second < 0 ? -second : ECHILD;
        } else if (readAll(failure[0], &code, sizeof code)) { // nothing comes once the program runs
            failed = true;
        }
    }
    ::close(number[0]);
    ::close(failure[0]);
    if (failed) {
        result.error = QString::fromLocal8Bit(std::strerror(code));
        return result;
    }
    result.started = true;
    result.pid = second;
    return result;
}

namespace {
// A process that has ended but was not yet reaped by its parent still answers kill(pid, 0);
// it runs nothing any more, so it counts as gone.
bool isZombie(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    // For "123 (a) b) Z 1" the last parenthesis closes the name; the state letter stands two
    // places after it, past one blank.
    const qsizetype close = line.lastIndexOf(')'); // the name may hold blanks and parentheses
    return close >= 0 && close + 2 < line.size() && line.at(close + 2) == 'Z';
}
} // namespace

Liveness processLiveness(qint64 pid) {
    // kill() takes 0 and negative numbers as process groups, and a number too large for pid_t
    // would be cut to another process's: 4294967297 would become 1 in 32 bits.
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
    // The same range as in processLiveness matters more here: 0 would send SIGTERM to this
    // program's own process group.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

} // namespace platform

namespace platform {

// The folder and the command line must be readable, or there is no identity at all; an unreadable
// program link only leaves executable empty.
std::optional<ProcessIdentity> processIdentity(qint64 pid) {
    if (pid <= 0) return std::nullopt;
    const QByteArray dir = "/proc/" + QByteArray::number(pid);
    struct stat st = {};
    if (::stat(dir.constData(), &st) != 0) return std::nullopt;
    ProcessIdentity identity;
    identity.pid = pid;
    identity.uid = qint64(st.st_uid);
    QFile cmdline(QString::fromLatin1(dir + "/cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly)) return std::nullopt;
    // Arguments beyond the first 64 KiB are left out, and the one at the limit may be cut.
    QByteArray args = cmdline.read(64 * 1024);
    // Each argument ends in a zero byte: "ls\0-l\0" must lose the last one, or split would add an
    // empty third argument.
    if (args.endsWith('\0')) args.chop(1);
    if (!args.isEmpty())
        for (const QByteArray& arg : args.split('\0'))
            identity.arguments.append(QString::fromLocal8Bit(arg));
    char target[4096];
    // readlink writes no terminator, so the text is built from the length n.
    const ssize_t n = ::readlink((dir + "/exe").constData(), target, sizeof target - 1);
    if (n > 0) {
        QString exe = QString::fromLocal8Bit(target, n);
        // A program file replaced while it runs (an update) is still the same program.
        if (exe.endsWith(QLatin1String(" (deleted)"))) exe.chop(10);
        identity.executable = exe;
    }
    return identity;
}

QList<qint64> processesOfUser(qint64 uid) {
    QList<qint64> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        bool ok = false;
        const qint64 pid = QByteArray(entry->d_name).toLongLong(&ok);
        // /proc also lists entries such as "self" and "meminfo", which are not numbers.
        if (!ok || pid <= 0) continue;
        struct stat st = {};
        // The folder of a process belongs to the user it runs as.
        if (::fstatat(::dirfd(proc), entry->d_name, &st, 0) == 0 && qint64(st.st_uid) == uid)
            found.append(pid);
    }
    ::closedir(proc);
    return found;
}

// False also covers a process whose open files cannot be listed, so it does not prove that the
// socket is unheld.
bool processHoldsSocket(qint64 pid, quint64 inode) {
    if (pid <= 0 || inode == 0) return false;
    const QByteArray fdDir = "/proc/" + QByteArray::number(pid) + "/fd";
    DIR* fds = ::opendir(fdDir.constData());
    if (!fds) return false;
    const QByteArray wanted = "socket:[" + QByteArray::number(inode) + "]";
    bool holds = false;
    // The longest wanted text is 29 bytes (8 for "socket:[", up to 20 digits, 1 for the bracket),
    // so a link cut at 64 can never match by mistake.
    char target[64];
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
        if (n == wanted.size() && QByteArrayView(target, n) == wanted) {
            holds = true;
            break;
        }
    }
    ::closedir(fds);
    return holds;
}

void findSocketHolders(const QList<quint64>& inodes, qint64 user,
                       const std::function<bool(qint64, quint64)>& found) {
    if (inodes.isEmpty()) return;
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    bool more = true;
    // d_name has room for its own terminator, and "/fd" adds three more characters.
    char path[sizeof(dirent::d_name) + 4], target[64];
    while (more) {
        const dirent* entry = ::readdir(proc);
        if (!entry) break;
        char* end = nullptr;
        const long long pid = std::strtoll(entry->d_name, &end, 10);
        // "self" parses as 0 and falls out here; a name with anything after its digits does too.
        if (pid <= 0 || *end != '\0') continue;
        struct stat st = {};
        if (::fstatat(::dirfd(proc), entry->d_name, &st, 0) != 0 || qint64(st.st_uid) != user) continue;
        std::snprintf(path, sizeof path, "%s/fd", entry->d_name);
        const int fdDir = ::openat(::dirfd(proc), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDir < 0) continue; // gone, or not ours to look into
        DIR* fds = ::fdopendir(fdDir);
        // On success fds takes over the descriptor and closedir closes it; only on failure must it
        // be closed here.
        if (!fds) {
            ::close(fdDir);
            continue;
        }
        while (more) {
            const dirent* fd = ::readdir(fds);
            if (!fd) break;
            if (fd->d_name[0] == '.') continue;
            const ssize_t n = ::readlinkat(fdDir, fd->d_name, target, sizeof target - 1);
            // "socket:[12345]"
            if (n < 10 || std::memcmp(target, "socket:[", 8) != 0 || target[n - 1] != ']') continue;
            // The bracket becomes the terminator that readlinkat did not write. "socket:[12345]"
            // has 14 bytes, so byte 13 is replaced and parsing from byte 8 gives 12345.
            target[n - 1] = '\0';
            const quint64 inode = std::strtoull(target + 8, nullptr, 10);
            // A false answer ends both loops, yet both folders are still closed. A process with
            // several descriptors for one socket is reported once for each.
            if (inodes.contains(inode)) more = found(pid, inode);
        }
        ::closedir(fds);
    }
    ::closedir(proc);
}

std::optional<ProcessUsers> processUsers(qint64 pid) {
    if (pid <= 0) return std::nullopt;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray text = status.readAll();
    // "Uid:\treal\teffective\tsaved\tfile-system" (never the first line: "Name:" is)
    const qsizetype at = text.indexOf("\nUid:");
    if (at < 0) return std::nullopt;
    // The search starts after the line break that begins the match, or it would find that one
    // again.
    qsizetype end = text.indexOf('\n', at + 1);
    if (end < 0) end = text.size();
    // The match "\nUid:" is 5 characters long. simplified() turns the tabs into single blanks, so
    // "\t1000\t0\t0\t0" splits into four numbers, of which the first two are used: real 1000,
    // effective 0.
    const QList<QByteArray> ids = text.mid(at + 5, end - at - 5).simplified().split(' ');
    if (ids.size() < 2) return std::nullopt;
    bool realOk = false, effectiveOk = false;
    ProcessUsers users;
    users.real = ids.at(0).toLongLong(&realOk);
    users.effective = ids.at(1).toLongLong(&effectiveOk);
    if (!realOk || !effectiveOk) return std::nullopt;
    return users;
}

qint64 currentProcess() {
    return qint64(::getpid());
}

} // namespace platform
