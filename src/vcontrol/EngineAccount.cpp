#include "vcontrol/EngineAccount.h"

#include "vcontrol/Engine.h"

#include <algorithm>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <sys/prctl.h>
#endif
// Older C libraries have no name for the process handle call.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace VControl {
namespace {

QString systemError(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

// The names in the open folder dirFd (without "." and ".."); false when it cannot be read.
bool namesIn(int dirFd, std::vector<std::string>& names) {
    const int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return true;
}

// Hands what is in the folder dirFd (whose owner was folderOwner) to uid/gid, depth-first. A
// file of root's in a folder of another account may have been moved there by that account from
// anywhere on the file system: it is not handed over (rootsInOthers), nor is a file with other
// names (otherNames).
bool handContents(int dirFd, uid_t folderOwner, uid_t uid, gid_t gid, const std::string& where,
                  std::string& failed, bool& otherNames, bool& rootsInOthers) {
    std::vector<std::string> names;
    if (!namesIn(dirFd, names)) {
        failed = where;
        return false;
    }
    for (const std::string& name : names) {
        const std::string path = where + '/' + name;
        const Fd entry(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry) {
            if (errno == ENOENT) continue;
            failed = path;
            return false;
        }
        struct stat st = {};
        if (::fstat(entry.fd, &st) != 0) {
            failed = path;
            return false;
        }
        if (st.st_uid == 0 && folderOwner != 0) {
            failed = path;
            rootsInOthers = true;
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            const Fd sub(::openat(entry.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!sub || !handContents(sub.fd, st.st_uid, uid, gid, path, failed, otherNames, rootsInOthers)) {
                if (failed.empty()) failed = path;
                return false;
            }
        } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
            // Another name of the same file may be anywhere on the file system.
            failed = path;
            otherNames = true;
            return false;
        }
        if (::fchownat(entry.fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
            failed = path;
            return false;
        }
    }
    return true;
}

} // namespace

Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

Process::EngineIdentity EngineIdentityOn(const EngineInfo& info, const QString& clusterFolder) {
    Process::EngineIdentity identity;
    identity.uid = info.asRoot ? qint64(info.uid) : qint64(::geteuid());
    identity.program = info.tool("postgres");
    identity.clusterFolder = clusterFolder;
    return identity;
}

QString LayoutKey(const QString& dataFolder) {
    QString canonical = QFileInfo(dataFolder).canonicalFilePath();
    if (canonical.isEmpty()) canonical = QDir::cleanPath(QFileInfo(dataFolder).absoluteFilePath());
    return QString::fromLatin1(
        QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

bool RootOnlyPath(const QString& path, QString& error) {
    QString why;
    if (platform::OwnFolder::reach(path, why)) return true;
    error = QStringLiteral("The folder \"%1\" cannot hold the databases of a program run as root: %2.")
                .arg(path, why);
    return false;
}

bool DataFolderOutOfOthersReach(const QString& dataFolder, QString& error) {
    if (!platform::RuleApplies()) return true;
    QString why;
    const platform::OwnFolder data = platform::OwnFolder::reach(dataFolder, why);
    // Only what another account can change is refused here: a part that is no folder, or that
    // cannot be made, is told when the folders are made.
    bool ok = !data.refused();
    // What the program keeps in it: real folders of root's (the cluster's link is root's too).
    for (const char* name : {"Logs", "Backup", "Preferences", "Export", "Modules"}) {
        if (!ok || !data) break;
        ok = !data.folder(QLatin1String(name), why).refused();
    }
    if (ok && data) {
        const QString path = dataFolder + QStringLiteral("/database");
        struct stat st = {};
        if (::fstatat(data.fd(), "database", &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                why = QStringLiteral("\"%1\" cannot be looked at: %2").arg(path, systemError(errno));
                ok = false;
            }
        } else if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != 0) {
                why = QStringLiteral("\"%1\" is a link (its owner is \"%2\")")
                          .arg(path, platform::AccountName(st.st_uid));
                ok = false;
            }
        } else if (!S_ISDIR(st.st_mode) && st.st_uid != 0) {
            // A folder may be a database made as another user, or copied in: it is handed to the
            // engine's account as a whole, where root's file in another account's folder and a
            // file with other names are refused.
            why = QStringLiteral("\"%1\" belongs to \"%2\"").arg(path, platform::AccountName(st.st_uid));
            ok = false;
        }
    }
    if (ok) return true;
    error = platform::RefusedFolderText(QStringLiteral("data folder"), dataFolder, why);
    return false;
}

bool MakeRootFolder(const QString& path, mode_t mode, QString& error) {
    QString why;
    const platform::OwnFolder folder = platform::OwnFolder::reach(path, why, mode);
    if (folder && folder.setMode(mode)) return true;
    error = QStringLiteral("The folder \"%1\" cannot hold the databases of a program run as root: %2.")
                .arg(path, folder ? systemError(errno) : why);
    return false;
}

QString AccountChildKilled(AccountChildEnd end, const QString& what, int limitMs) {
    switch (end) {
    case AccountChildEnd::Stopped:
        return QStringLiteral("The process with the engine's account's rights that %1 was stopped by a "
                              "signal and was killed")
            .arg(what);
    case AccountChildEnd::TooLong:
        return QStringLiteral("The process with the engine's account's rights that %1 did not end within "
                              "%2 s and was killed")
            .arg(what)
            .arg((limitMs + 999) / 1000);
    default:
        return {};
    }
}

bool WithAccountRights(uid_t uid, gid_t gid, const std::function<bool(int out)>& body, QByteArray* said,
                       int limitMs, AccountChildEnd* end) {
    AccountChildEnd ignored;
    AccountChildEnd& outcome = end ? *end : ignored;
    outcome = AccountChildEnd::NotRun;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0) {
            if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        } else if (::geteuid() != uid) {
            ::_exit(126);
        }
#ifdef __linux__
        // Work of a program that has ended stops with it, as its threads do (what is left is
        // settled at its next start). Set after the change of account, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(125);
#endif
        bool ok = false;
        try {
            ok = body(fds[1]);
        } catch (...) {
            ok = false;
        }
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // Woken by what the child writes and by its end (a pidfd where the system has one). A stop is
    // told by no descriptor: it is looked for at least every kStopLookMs.
    constexpr int kStopLookMs = 50;
    const int ended = int(::syscall(SYS_pidfd_open, pid, 0u));
    int out = fds[0];
    const auto drain = [&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n > 0) {
                if (said) said->append(buffer, n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno != EAGAIN) {
                ::close(out);
                out = -1;
            }
            return;
        }
    };
    QDeadlineTimer deadline(std::max(limitMs, 0));
    bool exited = false, ok = false;
    outcome = AccountChildEnd::Failed;
    for (;;) {
        siginfo_t info = {};
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WSTOPPED | WNOHANG) == 0 && info.si_pid == pid) {
            if (info.si_code == CLD_STOPPED || info.si_code == CLD_TRAPPED) {
                outcome = AccountChildEnd::Stopped;
                break;
            }
            exited = true;
            ok = info.si_code == CLD_EXITED && info.si_status == 0;
            break;
        }
        if (deadline.hasExpired()) {
            outcome = AccountChildEnd::TooLong;
            break;
        }
        // A closed descriptor (-1) is passed over: the wait is then the time alone.
        pollfd wake[2] = {{out, POLLIN, 0}, {ended, POLLIN, 0}};
        if (::poll(wake, 2, int(std::min<qint64>(kStopLookMs, deadline.remainingTime()))) > 0 && out >= 0 &&
            wake[0].revents)
            drain();
    }
    if (!exited) {
        // Its own unreaped child: the number names no other process. A process held in the
        // system (a disk that does not answer) may not end even so; it is not waited for long.
        ::kill(pid, SIGKILL);
        QDeadlineTimer reaped(kAccountStepMs);
        siginfo_t info = {};
        while (!(::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid) &&
               !reaped.hasExpired()) {
            pollfd wake = {ended, POLLIN, 0};
            ::poll(&wake, 1, 50);
        }
    }
    if (out >= 0) drain();
    if (out >= 0) ::close(out);
    if (ended >= 0) ::close(ended);
    if (exited && ok) outcome = AccountChildEnd::Succeeded;
    return exited && ok;
}

int OpenBeneath(int dirFd, const QByteArray& relative, int flags) {
    QList<QByteArray> parts;
    for (const QByteArray& part : relative.split('/')) {
        if (part.isEmpty() || part == ".") continue;
        if (part == "..") {
            errno = EINVAL;
            return -1;
        }
        parts.append(part);
    }
    if (parts.isEmpty()) parts.append(".");
    // Every part but the last is a folder reached without following a link.
    int at = dirFd;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(at, parts.at(i).constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        if (at != dirFd) ::close(at);
        errno = saved;
        if (next < 0) return -1;
        at = next;
    }
    const int fd = ::openat(at, parts.last().constData(), flags | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    if (at != dirFd) ::close(at);
    errno = saved;
    return fd;
}

bool ReadPlainFile(const QString& folder, const QByteArray& relative, qint64 maxBytes, QByteArray& bytes,
                   QString& error, qint64 owner) {
    bytes.clear();
    const Fd dir(
        ::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        error = systemError(errno);
        return false;
    }
    const Fd fd(OpenBeneath(dir.fd, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        error = errno == ELOOP || errno == ENOTDIR ? QStringLiteral("it is reached through a link")
                                                   : systemError(errno);
        return false;
    }
    struct stat st = {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = QStringLiteral("it is no plain file");
        return false;
    }
    if (owner >= 0 && qint64(st.st_uid) != owner) {
        error = QStringLiteral("it belongs to another account");
        return false;
    }
    if (st.st_size > maxBytes) {
        error = QStringLiteral("it is larger than %1 bytes").arg(maxBytes);
        return false;
    }
    bytes.resize(qsizetype(maxBytes) + 1);
    qint64 got = 0;
    while (got <= maxBytes) {
        const ssize_t n = ::read(fd.fd, bytes.data() + got, size_t(maxBytes + 1 - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = systemError(errno);
            bytes.clear();
            return false;
        }
        if (n == 0) break;
        got += n;
    }
    if (got > maxBytes) {
        error = QStringLiteral("it is larger than %1 bytes").arg(maxBytes);
        bytes.clear();
        return false;
    }
    bytes.truncate(qsizetype(got));
    return true;
}

mode_t KindBeneath(const QString& folder, const QByteArray& relative) {
    const Fd dir(
        ::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return 0;
    const Fd fd(OpenBeneath(dir.fd, relative, O_PATH));
    struct stat st = {};
    if (!fd || ::fstat(fd.fd, &st) != 0) return 0;
    return st.st_mode & S_IFMT;
}

namespace {

struct Account {
    uid_t uid;
    gid_t gid;
};

// A folder of another account in a tree root removes is emptied with the engine's account's
// rights: what it planted there acts against nobody else.
bool emptyAsAccount(int dirFd, const struct stat&, void* context) {
    const Account* a = static_cast<const Account*>(context);
    return WithAccountRights(a->uid, a->gid, [dirFd](int) { return platform::EmptyFolder(dirFd); });
}

} // namespace

bool EmptyFolder(int dirFd, bool delegate, uid_t uid, gid_t gid) {
    Account account{uid, gid};
    const platform::OwnFolder::Emptier others{emptyAsAccount, &account};
    return platform::EmptyFolder(dirFd, delegate ? &others : nullptr);
}

bool RemoveTree(const EngineInfo& info, const QString& path) {
    if (path.isEmpty()) return true;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0) return false;
    QString why;
    const platform::OwnFolder parent = platform::OwnFolder::reach(path.left(slash), why);
    if (!parent) return parent.missing();
    Account account{info.uid, info.gid};
    const platform::OwnFolder::Emptier others{emptyAsAccount, &account};
    const bool delegate = info.asRoot && ::geteuid() == 0;
    return parent.removeTree(path.mid(slash + 1), delegate ? &others : nullptr);
}

bool HandToEngineAccount(const EngineInfo& info, const QString& path, QString& error) {
    if (!info.asRoot) return true;
    const QByteArray native = QFile::encodeName(path);
    // The folder above it is reached by the rule; the folder itself is one entry of it.
    QString why;
    const platform::OwnFolder parent = platform::OwnFolder::reach(QFileInfo(path).absolutePath(), why);
    const Fd top(parent ? ::openat(parent.fd(), QFile::encodeName(QFileInfo(path).fileName()).constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                        : -1);
    struct stat was = {};
    // Root's and private while the rest is handed over: the account cannot reach inside.
    if (!top || ::fstat(top.fd, &was) != 0 || ::fchown(top.fd, 0, 0) != 0 || ::fchmod(top.fd, 0700) != 0) {
        error = QStringLiteral("\"%1\" could not be handed to the engine's account: %2")
                    .arg(path, top ? systemError(errno) : QStringLiteral("it is no folder"));
        return false;
    }
    std::string failed;
    bool otherNames = false, rootsInOthers = false;
    if (!handContents(top.fd, was.st_uid, info.uid, info.gid, native.toStdString(), failed, otherNames,
                      rootsInOthers) ||
        ::fchown(top.fd, info.uid, info.gid) != 0) {
        const QString name = QFile::decodeName(failed.empty() ? native.constData() : failed.c_str());
        if (otherNames)
            error = QStringLiteral("\"%1\" has other names elsewhere (a hard link); it is not handed to the "
                                   "engine's account.")
                        .arg(name);
        else if (rootsInOthers)
            error =
                QStringLiteral("\"%1\" is root's, in a folder of another account; it is not handed to the "
                               "engine's account.")
                    .arg(name);
        else
            error = QStringLiteral("\"%1\" could not be handed to the engine's account.").arg(name);
        return false;
    }
    return true;
}

} // namespace VControl
