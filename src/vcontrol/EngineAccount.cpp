#include "vcontrol/EngineAccount.h"

#include "vcontrol/Engine.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <sys/prctl.h>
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

bool handContents(int dirFd, uid_t uid, gid_t gid, const std::string& where, std::string& failed,
                  bool& otherNames) {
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
        if (S_ISDIR(st.st_mode)) {
            const Fd sub(::openat(entry.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!sub || !handContents(sub.fd, uid, gid, path, failed, otherNames)) {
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
    const QString clean = QDir::cleanPath(path);
    if (!clean.startsWith(QLatin1Char('/'))) {
        error = QStringLiteral("\"%1\" is no absolute path.").arg(path);
        return false;
    }
    QString at = QStringLiteral("/");
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = -1; i < parts.size(); ++i) {
        if (i >= 0) at = (i == 0 ? QString() : at) + QLatin1Char('/') + parts.at(i);
        struct stat st = {};
        if (::lstat(QFile::encodeName(at).constData(), &st) != 0) {
            error = QStringLiteral("The folder \"%1\" cannot be used: %2.").arg(at, systemError(errno));
            return false;
        }
        QString why;
        if (S_ISLNK(st.st_mode))
            why = QStringLiteral("it is a link");
        else if (!S_ISDIR(st.st_mode))
            why = QStringLiteral("it is no folder");
        else if (st.st_uid != 0)
            why = QStringLiteral("it does not belong to root");
        else if (st.st_mode & (S_IWGRP | S_IWOTH))
            why = QStringLiteral("others may change it");
        if (!why.isEmpty()) {
            error =
                QStringLiteral("The folder \"%1\" cannot hold the databases of a program run as root: %2.")
                    .arg(at, why);
            return false;
        }
    }
    return true;
}

bool MakeRootFolder(const QString& path, mode_t mode, QString& error) {
    if (!RootOnlyPath(QFileInfo(path).absolutePath(), error)) return false;
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), mode) != 0 && errno != EEXIST) {
        error = QStringLiteral("The folder \"%1\" could not be created: %2.").arg(path, systemError(errno));
        return false;
    }
    const Fd fd(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st = {};
    if (!fd || ::fstat(fd.fd, &st) != 0 || st.st_uid != 0 || ::fchmod(fd.fd, mode) != 0) {
        error = QStringLiteral("The folder \"%1\" cannot hold the databases of a program run as root: it is "
                               "no folder of root's own.")
                    .arg(path);
        return false;
    }
    return true;
}

bool WithAccountRights(uid_t uid, gid_t gid, const std::function<bool(int out)>& body, QByteArray* said) {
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
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            if (said) said->append(buffer, n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

// How deep a tree is emptied, and how often a folder is read again when removing its entries
// made the reading skip some (or the account keeps adding to it).
constexpr int kMaxDepth = 64;
constexpr int kMaxPasses = 8;

bool emptyAt(int dirFd, int depth, bool delegate, uid_t uid, gid_t gid) {
    if (depth > kMaxDepth) return false;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        bool ok = true, removed = false;
        const bool read = EachEntry(
            dirFd,
            [&](const char* name, const struct stat& st) {
                if (S_ISDIR(st.st_mode)) {
                    const Fd sub(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    struct stat held = {};
                    if (!sub || ::fstat(sub.fd, &held) != 0) {
                        ok = false;
                        return;
                    }
                    // A folder of another account is emptied with that account's rights: what it
                    // planted there acts against nobody else.
                    const int subFd = sub.fd;
                    const bool emptied =
                        delegate && held.st_uid != 0
                            ? WithAccountRights(uid, gid,
                                                [subFd](int) { return emptyAt(subFd, 0, false, 0, 0); })
                            : emptyAt(subFd, depth + 1, delegate, uid, gid);
                    if (!emptied) ok = false;
                    if (::unlinkat(dirFd, name, AT_REMOVEDIR) == 0)
                        removed = true;
                    else if (errno != ENOENT)
                        ok = false;
                } else if (::unlinkat(dirFd, name, 0) == 0) {
                    removed = true;
                } else if (errno != ENOENT) {
                    ok = false;
                }
            },
            [&](const char*) { ok = false; });
        if (!read) return false;
        if (!removed) return ok;
    }
    return false;
}

} // namespace

bool EmptyFolder(int dirFd, bool delegate, uid_t uid, gid_t gid) {
    return emptyAt(dirFd, 0, delegate, uid, gid);
}

bool RemoveTree(const EngineInfo& info, const QString& path) {
    if (path.isEmpty()) return true;
    const QByteArray native = QFile::encodeName(path);
    struct stat st = {};
    if (::lstat(native.constData(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlink(native.constData()) == 0 || errno == ENOENT;
    bool emptied = false;
    {
        const Fd top(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat held = {};
        if (!top || ::fstat(top.fd, &held) != 0) return false;
        const bool delegate = info.asRoot && ::geteuid() == 0;
        emptied = delegate && held.st_uid != 0
                      ? WithAccountRights(info.uid, info.gid,
                                          [&top](int) { return EmptyFolder(top.fd, false, 0, 0); })
                      : EmptyFolder(top.fd, delegate, info.uid, info.gid);
    }
    // The folder's own entry is in a folder of the program's: rmdir follows no link.
    return (::rmdir(native.constData()) == 0 || errno == ENOENT) && emptied;
}

bool HandToEngineAccount(const EngineInfo& info, const QString& path, QString& error) {
    if (!info.asRoot) return true;
    const QByteArray native = QFile::encodeName(path);
    const Fd top(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Root's and private while the rest is handed over: the account cannot reach inside.
    if (!top || ::fchown(top.fd, 0, 0) != 0 || ::fchmod(top.fd, 0700) != 0) {
        error = QStringLiteral("\"%1\" could not be handed to the engine's account: %2")
                    .arg(path, top ? systemError(errno) : QStringLiteral("it is no folder"));
        return false;
    }
    std::string failed;
    bool otherNames = false;
    if (!handContents(top.fd, info.uid, info.gid, native.toStdString(), failed, otherNames) ||
        ::fchown(top.fd, info.uid, info.gid) != 0) {
        error = otherNames
                    ? QStringLiteral("\"%1\" has other names elsewhere (a hard link); it is not handed "
                                     "to the engine's account.")
                          .arg(QFile::decodeName(failed.c_str()))
                    : QStringLiteral("\"%1\" could not be handed to the engine's account.")
                          .arg(QFile::decodeName(failed.empty() ? native.constData() : failed.c_str()));
        return false;
    }
    return true;
}

} // namespace VControl
