// Run as root, every folder the control program and the monitor write, truncate, rename or remove
// in is reached by one rule (platform/OwnFolder.h): whatever another account can change is
// refused, naming it and its owner, before root does anything there. These tests play that
// account ("postgres") with racers that work only through descriptors of the test's own folders,
// and check that root's own files come out untouched.
#include "ControlHarness.h"
#include "MonitoredServer.h"

#include "app/BuilderModule.h"
#include "server/VVuzevav.h"
#include "support/Accounts.h"
#include "support/ScriptedPrompt.h"
#include "support/TestEnv.h"
#include "vcontrol/EngineAccount.h"

#include <gtest/gtest.h>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vctest;
using namespace testenv;

namespace {

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

// A folder of root's that only root may enter, with files only root may read: what an attack on
// root aims at. state() tells every entry below it with its bytes.
struct RootsFolder {
    QString folder;
    explicit RootsFolder(const QString& path, const QStringList& files) : folder(path) {
        for (const QString& f : files) {
            writeFile(folder + QLatin1Char('/') + f, "root's own words about " + f.toUtf8() + '\n');
            ::chmod(native(folder + QLatin1Char('/') + f).constData(), 0600);
        }
        QDirIterator it(folder, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            ::chmod(native(it.next()).constData(), 0700);
        ::chmod(native(folder).constData(), 0700);
    }
    QStringList state() const {
        QStringList out;
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            out << path.mid(folder.size()) + QLatin1Char(' ') + QString::fromUtf8(readFile(path).toHex());
        }
        out.sort();
        return out;
    }
};

// A racer playing the engine's account: a forked child switched to that account, which works
// only through descriptors of the test's own folders opened before it was made (it cannot reach
// those folders by their paths), until it is told to stop or its time is up. Its body runs in a
// copy of a program with threads: plain system calls only.
class AccountRacer {
public:
    explicit AccountRacer(const std::function<int(int stopFd)>& body, int boundSeconds = 120) {
        int stop[2];
        if (::pipe2(stop, O_CLOEXEC) != 0) return;
        const Account a = engineAccount();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(stop[1]);
            if (::setgroups(1, &a.gid) != 0 || ::setgid(a.gid) != 0 || ::setuid(a.uid) != 0) ::_exit(126);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Its own descriptors stay reachable through "/proc/self/fd" after the change.
            ::prctl(PR_SET_DUMPABLE, 1);
            ::alarm(unsigned(boundSeconds));
            ::_exit(body(stop[0]) & 0x7f);
        }
        ::close(stop[0]);
        stop_ = stop[1];
    }
    ~AccountRacer() { finish(); }
    AccountRacer(const AccountRacer&) = delete;
    AccountRacer& operator=(const AccountRacer&) = delete;

    // Tells it to stop and answers what its body answered (-1 when it did not run as the account
    // or did not end normally).
    int finish() {
        if (stop_ >= 0) ::close(stop_);
        stop_ = -1;
        if (pid_ <= 0) return result_;
        int status = 0;
        QDeadlineTimer deadline(30000);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (deadline.hasExpired()) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            ::usleep(10000);
        }
        pid_ = -1;
        result_ = WIFEXITED(status) && WEXITSTATUS(status) != 126 ? WEXITSTATUS(status) : -1;
        return result_;
    }

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    int result_ = -1;
};

bool stopped(int stopFd) {
    pollfd p = {stopFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// A folder opened for a racer (kept open by it after the fork).
int openFolder(const QString& path) {
    return ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// "/proc/self/fd/<fd>": how a racer names a folder it cannot reach by its path (for inotify).
QByteArray viaDescriptor(int fd) {
    return "/proc/self/fd/" + QByteArray::number(fd);
}

// A backup line without its time.
QString lineText(const VVuzevav::Message& m) {
    const QString text = QString::fromUtf8(m.data);
    return text.startsWith(QLatin1Char('[')) ? text.mid(text.indexOf(QLatin1String("] ")) + 2) : text;
}

QString expectedRefusal(const QString& what, const QString& path, const QString& why) {
    return QStringLiteral(
               "The %1 \"%2\" is refused: %3. Run as root, the server keeps its data only where no "
               "other account can change it.")
        .arg(what, path, why);
}

void removeHomeOf(const QString& dataFolder) {
    const QString home =
        QLatin1String(VControl::kRootHomeBase) + QLatin1Char('/') + VControl::LayoutKey(dataFolder);
    if (QFileInfo(home).isDir() && !QFileInfo(home).isSymLink()) QDir(home).removeRecursively();
}

} // namespace

// A backup folder of the account's holding what looks like an earlier release's staging copy: the
// account, watching root remove it, swaps a folder in it for a link to root's folder. Root does not
// remove (or write) anything there at all: the folder is refused, named with its owner.
TEST(OthersFolders, AStagingCopyInABackupFolderOfTheAccountsIsNeverRemovedThroughItsLinks) {
    REQUIRE_ROOT_AND_ACCOUNT();
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString();

    const RootsFolder roots(h.scratch() + QStringLiteral("/rootarea"),
                            {QStringLiteral("victim/important.txt"), QStringLiteral("victim/keep-me.txt")});
    const QStringList before = roots.state();
    // The account's folder, with a staging copy whose "victim" holds many files: their removal
    // one by one is the account's moment. Two of their names are those of root's files.
    const QString folder = h.scratch() + QStringLiteral("/pgbk1");
    const QString victim = folder + QStringLiteral("/.backup-Ab12Cd/base/victim");
    ASSERT_TRUE(QDir().mkpath(victim));
    for (int i = 0; i < 30000; ++i) {
        const int fd =
            ::open(native(victim + QStringLiteral("/f%1").arg(i, 5, 10, QLatin1Char('0'))).constData(),
                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    writeFile(victim + QStringLiteral("/important.txt"), "the account's");
    writeFile(victim + QStringLiteral("/keep-me.txt"), "the account's");
    {
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            ::lchown(native(it.next()).constData(), engineAccount().uid, engineAccount().gid);
        makeFolder(folder, 0700, true);
    }
    const int staging = openFolder(folder + QStringLiteral("/.backup-Ab12Cd"));
    const int victimFd = openFolder(victim);
    ASSERT_GE(staging, 0);
    ASSERT_GE(victimFd, 0);
    const QByteArray watched = viaDescriptor(victimFd);
    const QByteArray target = native(roots.folder);
    // As soon as root removes the first file, "base" becomes a link to root's folder.
    AccountRacer racer([&](int stop) {
        const int watch = ::inotify_init1(IN_CLOEXEC);
        if (watch < 0 || ::inotify_add_watch(watch, watched.constData(), IN_DELETE) < 0) return 2;
        for (;;) {
            pollfd p[2] = {{watch, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(p, 2, 1000) < 0 && errno != EINTR) return 3;
            if (p[1].revents) return 0; // told to stop: nothing was ever removed
            if (!p[0].revents) continue;
            const bool swapped = ::renameat(staging, "base", staging, "base-moved") == 0 &&
                                 ::symlinkat(target.constData(), staging, "base") == 0;
            return swapped ? 1 : 4;
        }
    });
    ::close(staging);
    ::close(victimFd);

    m->send("kCRB", folder.toUtf8());
    const auto line = m->expect("backup.log");
    const int raced = racer.finish();
    ASSERT_TRUE(line) << h.serverLog().toStdString();
    EXPECT_EQ(roots.state(), before) << "the account's swap: " << raced;
    EXPECT_EQ(raced, 0) << "root removed files in the account's folder";
    EXPECT_EQ(lineText(*line),
              QStringLiteral("Backup failed: ") +
                  expectedRefusal(QStringLiteral("backup folder"), folder,
                                  QStringLiteral("the folder \"%1\" belongs to \"postgres\"").arg(folder)));
    // Nothing of root's was written there either.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral(".backup-Ab12Cd")});
    m->send("kQIT");
    EXPECT_TRUE(m->expect("kQIT"));
    EXPECT_TRUE(h.waitFinished());
}

// A backup folder named through a link of the account's to root's folder, for one backup and as
// the schedule's folder whose old copies are pruned: refused, and root's folder is as it was.
TEST(OthersFolders, ABackupFolderReachedThroughALinkOfTheAccountsIsRefused) {
    REQUIRE_ROOT_AND_ACCOUNT();
    struct Case {
        const char* name;
        bool scheduled; // the schedule's folder (old copies pruned), else one backup sent there
    };
    for (const Case c : {Case{"one backup", false}, Case{"the schedule's folder", true}}) {
        SCOPED_TRACE(c.name);
        ControlHarness h;
        MonitorLink* m = LaunchRunning(h);
        ASSERT_TRUE(m) << h.errorOutput().toStdString();
        // Root's folder holds two old backups of this server, which pruning would take.
        const RootsFolder roots(
            h.scratch() + QStringLiteral("/rootbk"),
            {QStringLiteral("AB2C_20250101-000000.vbk"), QStringLiteral("AB2C_20250102-000000.vbk")});
        const QStringList before = roots.state();
        const QString area = h.scratch() + QStringLiteral("/pgarea");
        makeFolder(area, 0755, true);
        ASSERT_TRUE(QFile::link(roots.folder, area + QStringLiteral("/bk")));
        ASSERT_EQ(::lchown(native(area + QStringLiteral("/bk")).constData(), engineAccount().uid,
                           engineAccount().gid),
                  0);
        const QString folder = area + QStringLiteral("/bk");
        if (c.scheduled) {
            m->send("kWPR", "%backup\x02multi\x1c"
                            "1\x1c" +
                                folder.toUtf8() +
                                "\x1c"
                                "0\x1c"
                                "0;12;\x02"
                                "0");
            m->send("kCRB");
        } else {
            m->send("kCRB", folder.toUtf8());
        }
        const auto line = m->expect("backup.log");
        ASSERT_TRUE(line) << h.serverLog().toStdString();
        EXPECT_EQ(roots.state(), before);
        EXPECT_EQ(lineText(*line),
                  QStringLiteral("Backup failed: ") +
                      expectedRefusal(QStringLiteral("backup folder"), folder,
                                      QStringLiteral("the folder \"%1\" belongs to \"postgres\"").arg(area)));
        m->send("kQIT");
        EXPECT_TRUE(m->expect("kQIT"));
        EXPECT_TRUE(h.waitFinished());
    }
}

// A data folder not made yet in root's sticky folder, whose name the account keeps flipping between
// a file of its own and its own link to root's folder: every start refuses it, naming it and the
// account, and root's folder stays as it was (nothing is made through the link).
TEST(OthersFolders, ANameTheAccountFlipsInRootsStickyFolderNeverBecomesTheDataFolder) {
    REQUIRE_ROOT_AND_ACCOUNT();
    ControlHarness h;
    const RootsFolder roots(h.scratch() + QStringLiteral("/rootarea"), {QStringLiteral("keep.txt")});
    const QStringList before = roots.state();
    const QString sticky = h.scratch() + QStringLiteral("/sticky");
    makeFolder(sticky, 01777);
    const QString data = sticky + QStringLiteral("/new2");
    const auto cleanUp = qScopeGuard([&] {
        removeHomeOf(data);
        removeHomeOf(roots.folder);
        ::unlink(native(data).constData());
    });
    const int fd = openFolder(sticky);
    ASSERT_GE(fd, 0);
    const QByteArray target = native(roots.folder);
    // The name is never missing: each state replaces the other at once.
    AccountRacer racer([&](int stop) {
        int flips = 0;
        const int first = ::openat(fd, "new2", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (first < 0) return 2;
        ::close(first);
        for (; !stopped(stop); ++flips) {
            ::unlinkat(fd, "new2.l", 0);
            if (::symlinkat(target.constData(), fd, "new2.l") != 0 ||
                ::renameat(fd, "new2.l", fd, "new2") != 0)
                return 3;
            const int file = ::openat(fd, "new2.f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (file < 0) return 4;
            ::close(file);
            if (::renameat(fd, "new2.f", fd, "new2") != 0) return 5;
        }
        return flips > 0 ? 0 : 6;
    });
    ::close(fd);
    testenv::waitFor([&] { return QFileInfo(data).exists() || QFileInfo(data).isSymLink(); }, 10000);
    h.configure(data);

    int runs = 0;
    QStringList said;
    for (; runs < 20 && roots.state() == before; ++runs) {
        SCOPED_TRACE(runs);
        EXPECT_TRUE(refusedToStart(h));
        EXPECT_EQ(h.process().exitCode(), 3);
        said << h.errorOutput().trimmed().split(QLatin1Char('\n')).last(); // this start's line
    }
    EXPECT_EQ(racer.finish(), 0);
    EXPECT_EQ(roots.state(), before) << "after " << runs << " starts";
    for (const QString& line : said)
        EXPECT_TRUE(
            line == QStringLiteral("VControl: ") +
                        expectedRefusal(
                            QStringLiteral("data folder"), data,
                            QStringLiteral("\"%1\" is a link (its owner is \"postgres\")").arg(data)) ||
            line == QStringLiteral("VControl: ") +
                        expectedRefusal(
                            QStringLiteral("data folder"), data,
                            QStringLiteral("\"%1\" is no folder (its owner is \"postgres\")").arg(data)))
            << line.toStdString();
    EXPECT_FALSE(QFileInfo::exists(QLatin1String(VControl::kRootHomeBase) + QLatin1Char('/') +
                                   VControl::LayoutKey(data)));
}

// A data folder whose own access list gives the account only passage, while its default access
// list hands it write on everything made in it: refused at start. (Otherwise "Preferences",
// made later, is the account's to change, and root reads back the schedule the account wrote.)
TEST(OthersFolders, ADataFolderWhoseDefaultAccessListHandsTheAccountWriteIsRefused) {
    REQUIRE_ROOT_AND_ACCOUNT();
    ControlHarness h;
    const QString data = h.scratch() + QStringLiteral("/listed/Data");
    h.configure(data);
    {
        // A server that ran before its folder was given the lists.
        MonitorLink* m = h.launch();
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->expect("count")) << h.errorOutput().toStdString();
        m->send("kQIT");
        EXPECT_TRUE(m->expect("kQIT"));
        EXPECT_TRUE(h.waitFinished());
    }
    ASSERT_EQ(::chmod(native(data).constData(), 0700), 0);
    ASSERT_TRUE(grantThroughAccessList(data, engineAccount().uid, 1, 7));
    struct stat st = {};
    ASSERT_EQ(::stat(native(data).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0710u);

    const bool refused = refusedToStart(h);
    EXPECT_TRUE(refused);
    if (refused) {
        EXPECT_EQ(h.process().exitCode(), 3);
        // This start's line (the first run's output comes before it).
        EXPECT_EQ(h.errorOutput().trimmed().split(QLatin1Char('\n')).last(),
                  QStringLiteral("VControl: ") +
                      expectedRefusal(
                          QStringLiteral("data folder"), data,
                          QStringLiteral("others may change what is made in the folder \"%1\" (its owner "
                                         "is \"root\", its default access list lets \"postgres\" write)")
                              .arg(data)));
        EXPECT_FALSE(QFileInfo::exists(data + QStringLiteral("/Preferences")));
        return;
    }
    // It started: the account rewrites the schedule root stored, and root reads it back.
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));
    const QByteArray own = "multi\x1c"
                           "14\x1c"
                           "default\x1c"
                           "1\x1c"
                           "0;12;";
    m->send("kWPR", "%backup\x02" + own + "\x02" + "0");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Preference %backup stored")));
    const int fd = openFolder(data);
    const QByteArray theirs = "multi\x1c"
                              "14\x1c" +
                              native(h.scratch() + QStringLiteral("/theirs")) + "\x1c" + "1\x1c" + "0;12;";
    const int rewrote = asAccount(engineAccount(), [&] {
        const int file = ::openat(fd, "Preferences/backup.rec", O_WRONLY | O_TRUNC | O_CLOEXEC);
        return file >= 0 && ::write(file, theirs.constData(), size_t(theirs.size())) == theirs.size() ? 0 : 1;
    });
    ::close(fd);
    m->send("kRPR", "%backup");
    const auto record = m->expect("kRPR");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->data, "%backup\x02" + own) << "the account rewrote it: " << rewrote;
    m->send("kQIT");
    EXPECT_TRUE(m->expect("kQIT"));
    EXPECT_TRUE(h.waitFinished());
}

// The monitor keeps what the control program says on its error output until it calls back, and
// shows its last line when it gives up. With root's TMPDIR naming a folder of the account, which
// puts a link to root's file in place of anything made there: root's file is never written, and
// the reason is still shown.
TEST(OthersFolders, TheControlProgramsErrorsReachTheMonitorThroughNoPathOfTheAccounts) {
    REQUIRE_ROOT_AND_ACCOUNT();
    ControlHarness h;
    const RootsFolder roots(h.scratch() + QStringLiteral("/roots"), {QStringLiteral("only-root")});
    const QStringList before = roots.state();
    const QString tmp = h.scratch() + QStringLiteral("/pgtmp");
    makeFolder(tmp, 0700, true);
    // A data folder the program refuses at once (in a folder of the account's): it gives up
    // before it calls the monitor.
    const QString place = h.scratch() + QStringLiteral("/pgplace");
    makeFolder(place, 0755, true);
    const QString data = place + QStringLiteral("/Data");
    makeFolder(data, 0700);
    h.configure(data);
    h.releaseMonitorPort();

    const int fd = openFolder(tmp);
    ASSERT_GE(fd, 0);
    const QByteArray watched = viaDescriptor(fd);
    const QByteArray target = native(roots.folder + QStringLiteral("/only-root"));
    AccountRacer racer([&](int stop) {
        const int watch = ::inotify_init1(IN_CLOEXEC);
        if (watch < 0 || ::inotify_add_watch(watch, watched.constData(), IN_CREATE) < 0) return 2;
        if (::symlinkat(target.constData(), fd, "link") != 0) return 3;
        alignas(inotify_event) char events[4096];
        int swaps = 0;
        for (;;) {
            pollfd p[2] = {{watch, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(p, 2, 1000) < 0 && errno != EINTR) return 4;
            if (p[1].revents) return swaps > 0 ? 1 : 0;
            if (!p[0].revents) continue;
            const ssize_t n = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                at += ssize_t(sizeof(inotify_event) + e->len);
                if (e->len == 0 || std::strncmp(e->name, "vuzevav-vcontrol-", 17) != 0) continue;
                if (::renameat(fd, "link", fd, e->name) == 0) ++swaps;
                ::symlinkat(target.constData(), fd, "link");
            }
        }
    });
    ::close(fd);

    const QByteArray tmpdir = qgetenv("TMPDIR");
    qputenv("TMPDIR", native(tmp));
    const auto cleanUp = qScopeGuard([&] {
        if (tmpdir.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", tmpdir);
    });
    testenv::ScriptedPrompt prompt;
    const MonitoredServer server(h, data);
    const QString reason =
        expectedRefusal(QStringLiteral("data folder"), data,
                        QStringLiteral("the folder \"%1\" belongs to \"postgres\"").arg(place));
    for (int run = 0; run < 7; ++run) {
        SCOPED_TRACE(run);
        prompt.messages.clear();
        ASSERT_TRUE(server->Start());
        const qint64 program = server->VControlPID;
        ASSERT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }, kEventWaitMs))
            << "still pending";
        EXPECT_TRUE(waitProcessGone(program));
        ASSERT_EQ(prompt.messages.size(), 1) << prompt.messages.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(prompt.messages.first(),
                  QStringLiteral("VControl ended before it connected to the monitor.\n") + reason);
    }
    EXPECT_EQ(racer.finish(), 0) << "the account replaced a file the monitor made in its folder";
    EXPECT_EQ(roots.state(), before);
}
