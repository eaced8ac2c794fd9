/*
 * Lets tests that run as root set up files for another account and run code as that account.
 * Accounts are looked up by name, and their ids then decide who owns a made folder or link, whom
 * an access list admits and what a forked child switches to. ReachableCopy lays out a runnable
 * tree that such an account can enter, and builds the environment to run it with. Failures come
 * back as a return value or are recorded as test failures, so callers check ok() or the result
 * before going on.
 */
#include "support/Accounts.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace testenv {

Account accountNamed(const char* name) {
    Account a;
    // The record belongs to the C library and the next lookup may overwrite it, so the fields are
    // copied out. An unknown name leaves uid at 0, which makes it look the same as root.
    if (const passwd* pw = ::getpwnam(name)) {
        a.uid = pw->pw_uid;
        a.gid = pw->pw_gid;
        a.home = QString::fromLocal8Bit(pw->pw_dir);
    }
    return a;
}

Account engineAccount() {
    return accountNamed("postgres");
}

int asAccount(const Account& a, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    // The child leaves through _exit, so it neither runs the parent's exit handlers nor flushes
    // its buffered output a second time. The mask keeps results within 0 to 127, which reserves
    // 255 for a failed switch: a body that returns 255 is seen as 127.
    if (pid == 0) {
        // The user id goes last: once it is no longer root's, the process may not change its
        // groups. setgroups drops the supplementary groups inherited from root, which could
        // otherwise open files the account has no right to.
        if (::setgroups(1, &a.gid) != 0 || ::setgid(a.gid) != 0 || ::setuid(a.uid) != 0) ::_exit(255);
        ::_exit(body() & 0x7f);
    }
    int status = 0;
    // A failed fork, a child ended by a signal and a failed switch all give -1.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

// A failed ASSERT returns from this helper only, so the calling test runs on with the failure
// recorded.
void makeFolder(const QString& path, mode_t mode, bool accounts) {
    ASSERT_TRUE(QDir().mkpath(path));
    const QByteArray native = QFile::encodeName(path);
    if (accounts) {
        ASSERT_EQ(::chown(native.constData(), engineAccount().uid, engineAccount().gid), 0);
    }
    // Set after mkpath, whose mode is cut by the umask, and after chown, which may clear the
    // set-id bits.
    ASSERT_EQ(::chmod(native.constData(), mode), 0);
}

void makeLink(const QString& target, const QString& path, bool accounts) {
    ASSERT_TRUE(QFile::link(target, path));
    if (accounts) {
        // lchown changes the link itself; chown would follow it and give away the target.
        ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), engineAccount().uid, engineAccount().gid), 0);
    }
}

bool grantThroughAccessList(const QString& path, uid_t uid, int perm, int defaultPerm) {
    struct Entry {
        quint16 tag, perm;
        quint32 id;
    };
    // The kernel's form: a version, then entries sorted by tag (and id).
    const auto list = [](const std::vector<Entry>& entries) {
        // Four bytes of version, then 8 bytes an entry (2 + 2 + 4, no padding), in the machine's
        // byte order. Five entries make 44 bytes.
        QByteArray bytes(4, '\0');
        const quint32 version = 2;
        std::memcpy(bytes.data(), &version, 4);
        for (const Entry& e : entries)
            bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
        return bytes;
    };
    const QByteArray native = QFile::encodeName(path);
    struct stat st = {};
    if (::stat(native.constData(), &st) != 0) return false;
    const quint16 owner = (st.st_mode >> 6) & 7, group = (st.st_mode >> 3) & 7, others = st.st_mode & 7;
    const quint32 none = quint32(-1);
    // The mask (0x10) caps both the named user and the owning group, so it has to hold the rights
    // of both. With mode 0750 and perm 7, the group entry stays 5 and the mask becomes 7.
    const QByteArray access = list({{0x01, owner, none},
                                    {0x02, quint16(perm), quint32(uid)},
                                    {0x04, group, none},
                                    {0x10, quint16(perm | group), none},
                                    {0x20, others, none}});
    if (::setxattr(native.constData(), "system.posix_acl_access", access.constData(), size_t(access.size()),
                   0) != 0)
        return false;
    if (defaultPerm < 0) return true;
    // What is made in the folder gives its owner everything, the named user defaultPerm, and group
    // and others nothing. If this second call fails, the access list set above stays in place.
    const QByteArray made = list({{0x01, 7, none},
                                  {0x02, quint16(defaultPerm), quint32(uid)},
                                  {0x04, 0, none},
                                  {0x10, quint16(defaultPerm), none},
                                  {0x20, 0, none}});
    return ::setxattr(native.constData(), "system.posix_acl_default", made.constData(), size_t(made.size()),
                      0) == 0;
}

namespace {

bool setMode(const QString& path, mode_t mode) {
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// A copy of from at to, root's (whoever runs this) with mode.
bool copyAs(const QString& from, const QString& to, mode_t mode) {
    // QFile::copy does not overwrite, so the target has to be new. The mode comes last because the
    // copy takes over the source's permissions.
    if (!QDir().mkpath(QFileInfo(to).absolutePath()) || !QFile::copy(from, to) || !setMode(to, mode)) {
        ADD_FAILURE() << "no copy of " << from.toStdString() << " at " << to.toStdString();
        return false;
    }
    return true;
}

// Where every account may go and run programs: not QDir::tempPath() (TMPDIR may name a folder
// of root's own), and not a file system mounted without the right to run programs.
QString sharedTemporaryFolder() {
    // A folder that can't be examined is passed over like one that runs no programs.
    for (const char* folder : {"/tmp", "/var/tmp"}) {
        struct statvfs fs = {};
        if (::statvfs(folder, &fs) == 0 && !(fs.f_flag & ST_NOEXEC)) return QLatin1String(folder);
    }
    return QStringLiteral("/tmp");
}

} // namespace

ReachableCopy::ReachableCopy() : dir_(sharedTemporaryFolder() + QStringLiteral("/vantorel-run-XXXXXX")) {
    if (!dir_.isValid()) {
        ADD_FAILURE() << "no folder in " << sharedTemporaryFolder().toStdString();
        return;
    }
    // Needs the qualifier: plain binDir() in here is the member, the folder of the copy.
    const QString from = testenv::binDir();
    const QString to = binDir();
    ok_ = copyAs(QCoreApplication::applicationFilePath(), testProgram(), 0755) &&
          copyAs(from + QStringLiteral("/Components/VControl/VControl.exe"),
                 to + QStringLiteral("/Components/VControl/VControl.exe"), 0755);
    for (const QString& picture : QDir(from).entryList({QStringLiteral("*.png")}, QDir::Files))
        ok_ = ok_ && copyAs(from + QLatin1Char('/') + picture, to + QLatin1Char('/') + picture, 0644);
    // QTemporaryDir makes its folder for the owner alone and mkpath obeys the umask, so each level
    // is opened. One closed folder on the way would keep the other account from everything below
    // it.
    for (const QString& folder :
         {dir_.path(), to, to + QStringLiteral("/Components"), to + QStringLiteral("/Components/VControl")})
        ok_ = ok_ && setMode(folder, 0755);
}

QString ReachableCopy::testProgram() const {
    return binDir() + QLatin1Char('/') + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

QProcessEnvironment ReachableCopy::environment(const Account& a) const {
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("HOME"), a.home.isEmpty() ? QStringLiteral("/") : a.home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("VUZEVAV_TEST_BIN_DIR"), binDir());
    const QProcessEnvironment mine = QProcessEnvironment::systemEnvironment();
    // Passed on only when set here, so an unset variable stays unset instead of becoming empty.
    for (const char* name : {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (mine.contains(QLatin1String(name)))
            env.insert(QLatin1String(name), mine.value(QLatin1String(name)));
    return env;
}

} // namespace testenv
