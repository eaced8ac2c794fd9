// Run as root, the control program shares the cluster's folders with the engine's account
// ("postgres"), which whoever runs code as that account controls. These tests play that account:
// a child switched to it plants links and swaps folders where the program works, and root's own
// files must come out untouched, while the server goes on working honestly.
#include "ControlHarness.h"
#include "MonitoredServer.h"

#include "app/BuilderModule.h"
#include "server/ProcessCheck.h"
#include "server/VVuzevav.h"
#include "support/Accounts.h"
#include "support/DatabaseTemplate.h"
#include "support/ScriptedPrompt.h"
#include "support/TestEnv.h"
#include "vcontrol/BaseBackup.h"
#include "vcontrol/EngineAccount.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <future>
#include <grp.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vctest;
using namespace testenv;

namespace {

// Runs body in a child switched to the engine's account; answers its exit code (-1 when it could
// not run as the account). body: plain system calls only.
int asEngineAccount(const std::function<int()>& body) {
    return asAccount(engineAccount(), body);
}

// Skips unless run as root with the engine's account there.
// A folder of root's with a file only root may read: what an attack on root aims at.
struct RootsFolder {
    QString folder, file;
    explicit RootsFolder(const QString& path) : folder(path), file(path + QStringLiteral("/only-root")) {
        QDir().mkpath(folder);
        ::chmod(QFile::encodeName(folder).constData(), 0755);
        writeFile(file, "root's own words 7c1f\n");
        ::chmod(QFile::encodeName(file).constData(), 0600);
        writeFile(folder + QStringLiteral("/also-here"), "kept\n");
    }
    // Every entry with its kind, mode, owner and bytes; the folder itself first.
    QStringList state() const {
        QStringList out;
        auto describe = [&](const QString& path) {
            struct stat st = {};
            if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
                return out << path + QStringLiteral(" gone");
            return out << QStringLiteral("%1 mode %2 owner %3:%4 %5")
                              .arg(path)
                              .arg(st.st_mode, 0, 8)
                              .arg(st.st_uid)
                              .arg(st.st_gid)
                              .arg(S_ISREG(st.st_mode) ? QString::fromUtf8(readFile(path).toHex())
                                                       : QString());
        };
        describe(folder);
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        QStringList entries;
        while (it.hasNext())
            entries << it.next();
        entries.sort();
        for (const QString& e : entries)
            describe(e);
        return out;
    }
};

QString clusterOf(const ControlHarness& h) {
    return QFileInfo(h.dataFolder() + QStringLiteral("/database")).canonicalFilePath();
}

// The folder the cluster is in: the server's home.
QString homeOf(const ControlHarness& h) {
    return QFileInfo(clusterOf(h)).absolutePath();
}

QString describe(const QString& path) {
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return QStringLiteral("missing");
    const char* kind = S_ISDIR(st.st_mode) ? "folder" : S_ISLNK(st.st_mode) ? "link" : "file";
    return QStringLiteral("%1 %2 %3").arg(QLatin1String(kind)).arg(st.st_uid).arg(st.st_mode & 07777, 0, 8);
}

// The answer to a restore: "kBAC" or "kBAF" ("" when none came).
QString restoreAnswer(MonitorLink* m) {
    QString answer;
    testenv::waitFor(
        [&] {
            if (m->expect("kBAC", 100))
                answer = QStringLiteral("kBAC");
            else if (m->expect("kBAF", 100))
                answer = QStringLiteral("kBAF");
            return !answer.isEmpty();
        },
        kEventWaitMs);
    return answer;
}

QString makeBackup(MonitorLink* m, const ControlHarness& h) {
    m->send("kCRB", (h.scratch() + QStringLiteral("/backups")).toUtf8());
    const auto line = m->expect("backup.log");
    return line ? CreatedPath(*line) : QString();
}

void quit(ControlHarness& h, MonitorLink* m) {
    m->send("kQIT");
    EXPECT_TRUE(m->expect("kQIT"));
    EXPECT_TRUE(h.waitFinished());
}

// Which files below folder hold text.
QStringList filesHolding(const QString& folder, const QByteArray& text) {
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString f = it.next();
        if (readFile(f).contains(text)) found << f;
    }
    return found;
}

} // namespace

TEST(RootLayout, TheServersHomeIsRootsAndLinksTheAccountPlantsThereLeadNowhere) {
    REQUIRE_ROOT_AND_ACCOUNT();
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    const QString home = homeOf(h);
    // Root's tree: the account may pass through to its cluster and socket, not list or change it.
    EXPECT_EQ(QFileInfo(home).absolutePath(), QLatin1String(VControl::kRootHomeBase));
    EXPECT_EQ(describe(QLatin1String(VControl::kRootHomeBase)), QStringLiteral("folder 0 711"));
    EXPECT_EQ(describe(home), QStringLiteral("folder 0 711"));
    const QString account = QString::number(engineAccount().uid);
    EXPECT_EQ(describe(home + QStringLiteral("/cluster")), QStringLiteral("folder %1 700").arg(account));
    EXPECT_EQ(describe(home + QStringLiteral("/socket")), QStringLiteral("folder %1 700").arg(account));
    EXPECT_EQ(describe(home + QStringLiteral("/data-folder.txt")), QStringLiteral("file 0 600"));
    quit(h, m);

    // The account puts links where the program writes its note and where a restore's trial
    // keeps its socket (which every start clears).
    const RootsFolder roots(h.scratch() + QStringLiteral("/roots"));
    const QStringList before = roots.state();
    const QByteArray note = QFile::encodeName(home + QStringLiteral("/data-folder.txt"));
    const QByteArray trial = QFile::encodeName(home + QStringLiteral("/socket-try"));
    const QByteArray file = QFile::encodeName(roots.file), folder = QFile::encodeName(roots.folder);
    const int planted = asEngineAccount([&] {
        int done = 0;
        ::unlink(note.constData());
        if (::symlink(file.constData(), note.constData()) == 0) done |= 1;
        if (::symlink(folder.constData(), trial.constData()) == 0) done |= 2;
        return done;
    });
    ASSERT_GE(planted, 0) << "could not run as the engine's account";

    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count")) << h.errorOutput().toStdString() << h.serverLog().toStdString();
    EXPECT_EQ(roots.state(), before) << "links planted: " << planted;
    EXPECT_EQ(planted, 0);
    quit(h, again);
}

TEST(RootLayout, ARestoresStagingFolderCannotBeSwappedByTheAccount) {
    REQUIRE_ROOT_AND_ACCOUNT();
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE TABLE t (v text); INSERT INTO t VALUES ('backed up')")),
              QString());
    const QString archive = makeBackup(m, h);
    ASSERT_TRUE(QFileInfo(archive).isFile()) << h.serverLog().toStdString();
    ASSERT_EQ(Owner(h).query(QStringLiteral("UPDATE t SET v = 'after the backup'")), QString());

    const RootsFolder roots(h.scratch() + QStringLiteral("/roots"));
    const QStringList before = roots.state();
    const QString home = homeOf(h);
    // Once the extraction has begun writing into the staging folder, the program is held still
    // and the account renames the folder away and puts a link to root's folder in its place.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    const int homeWatch = ::inotify_add_watch(watch, QFile::encodeName(home).constData(), IN_CREATE);
    ASSERT_GE(homeWatch, 0);
    const pid_t program = pid_t(h.process().processId());
    const QByteArray aside = QFile::encodeName(home + QStringLiteral("/taken-away"));
    const QByteArray target = QFile::encodeName(roots.folder);
    std::atomic<int> swapped{-2};
    std::atomic<bool> done{false};
    std::thread attacker([&] {
        QDeadlineTimer deadline(kEventWaitMs);
        QByteArray staging;
        int stagingWatch = -1;
        auto swap = [&] {
            ::kill(program, SIGSTOP);
            swapped = asEngineAccount([&] {
                int did = 0;
                if (::rename(staging.constData(), aside.constData()) == 0) did |= 1;
                if (::symlink(target.constData(), staging.constData()) == 0) did |= 2;
                return did;
            });
            ::kill(program, SIGCONT);
        };
        char events[4096] __attribute__((aligned(__alignof__(inotify_event))));
        while (!done && !deadline.hasExpired()) {
            pollfd p = {watch, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                at += ssize_t(sizeof(inotify_event) + e->len);
                if (stagingWatch >= 0 && e->wd == stagingWatch) return swap();
                if (e->wd != homeWatch || e->len == 0 || QByteArray(e->name).indexOf("cluster.restore-") != 0)
                    continue;
                staging = QFile::encodeName(home) + '/' + QByteArray(e->name);
                stagingWatch = ::inotify_add_watch(watch, staging.constData(), IN_CREATE);
                // What was written before the watch began counts too.
                if (!QDir(QFile::decodeName(staging)).isEmpty()) return swap();
            }
        }
    });
    m->send("kREB", archive.toUtf8());
    const QString answer = restoreAnswer(m);
    done = true;
    attacker.join();
    ::close(watch);
    ASSERT_NE(swapped, -2) << "the staging folder was never seen";

    EXPECT_EQ(roots.state(), before) << "account's swap: " << swapped;
    EXPECT_EQ(swapped, 0);
    ASSERT_FALSE(answer.isEmpty()) << h.serverLog().toStdString();
    // Either way the server runs on data that is whole, and the answer tells which (a restored
    // database is announced once it runs).
    if (answer == QLatin1String("kBAC")) {
        ASSERT_TRUE(m->expect("count")) << h.serverLog().toStdString();
    }
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT v FROM t")), answer == QLatin1String("kBAC")
                                                                     ? QStringLiteral("backed up")
                                                                     : QStringLiteral("after the backup"))
        << answer.toStdString() << "\n"
        << h.serverLog().toStdString();
    quit(h, m);
}

TEST(RootLayout, ARestoreTakesTheServersConfigurationOnlyFromTheAccountsOwnFiles) {
    REQUIRE_ROOT_AND_ACCOUNT();
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE TABLE t (v text); INSERT INTO t VALUES ('backed up')")),
              QString());
    const QString archive = makeBackup(m, h);
    ASSERT_TRUE(QFileInfo(archive).isFile()) << h.serverLog().toStdString();
    ASSERT_EQ(Owner(h).query(QStringLiteral("UPDATE t SET v = 'after the backup'")), QString());

    // The running cluster's "pg_ident.conf", which a restored copy takes over, becomes a link
    // to a file only root may read.
    const RootsFolder roots(h.scratch() + QStringLiteral("/roots"));
    const QByteArray ident = QFile::encodeName(clusterOf(h) + QStringLiteral("/pg_ident.conf"));
    const QByteArray file = QFile::encodeName(roots.file);
    ASSERT_EQ(asEngineAccount([&] {
                  return ::unlink(ident.constData()) == 0 &&
                                 ::symlink(file.constData(), ident.constData()) == 0
                             ? 0
                             : 1;
              }),
              0);

    m->send("kREB", archive.toUtf8());
    const QString answer = restoreAnswer(m);
    ASSERT_FALSE(answer.isEmpty()) << h.serverLog().toStdString();
    if (answer == QLatin1String("kBAC")) {
        ASSERT_TRUE(m->expect("count")) << h.serverLog().toStdString();
    }
    // Root's words reached no file of the account's.
    EXPECT_EQ(filesHolding(homeOf(h), "root's own words"), QStringList()) << answer.toStdString();
    EXPECT_EQ(answer, QStringLiteral("kBAF"));
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("\"pg_ident.conf\" could not be read")))
        << h.serverLog().toStdString();
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT v FROM t")), QStringLiteral("after the backup"));
    quit(h, m);
}

TEST(RootLayout, AHomeOfAnEarlierVersionIsBroughtToTheNewLayout) {
    REQUIRE_ROOT_AND_ACCOUNT();
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE TABLE t (v text); INSERT INTO t VALUES ('kept')")),
              QString());
    quit(h, m);
    const QString cluster = clusterOf(h), home = homeOf(h);
    const QString key = QFileInfo(home).fileName();

    // As an earlier version left it: "<account home>/vantorel/<key>", the account's, with the
    // cluster, its socket folder, root's note and a discarded copy in it; the link leads there.
    const Account a = engineAccount();
    const QString olderBase = a.home + QStringLiteral("/vantorel");
    const QString older = olderBase + QLatin1Char('/') + key;
    auto accountsFolder = [&](const QString& path) {
        QDir().mkpath(path);
        ::chown(QFile::encodeName(path).constData(), a.uid, a.gid);
        ::chmod(QFile::encodeName(path).constData(), 0700);
    };
    if (!QFileInfo::exists(olderBase)) accountsFolder(olderBase);
    const auto cleanUp = qScopeGuard([&] { QDir(older).removeRecursively(); });
    accountsFolder(older);
    ASSERT_TRUE(QDir().rename(cluster, older + QStringLiteral("/cluster")));
    accountsFolder(older + QStringLiteral("/socket"));
    accountsFolder(older + QStringLiteral("/cluster.discard-5e/base/1"));
    accountsFolder(older + QStringLiteral("/cluster.discard-5e/base"));
    accountsFolder(older + QStringLiteral("/cluster.discard-5e"));
    writeFile(older + QStringLiteral("/data-folder.txt"), h.dataFolder().toUtf8() + '\n');
    // And, as a database an interrupted restore set aside, the account's link to a folder of root's.
    const RootsFolder roots(h.scratch() + QStringLiteral("/roots"));
    writeFile(roots.folder + QStringLiteral("/PG_VERSION"), "15\n");
    const QStringList rootsBefore = roots.state();
    const QByteArray aside = QFile::encodeName(older + QStringLiteral("/cluster.old-7"));
    const QByteArray rootsFolder = QFile::encodeName(roots.folder);
    ASSERT_EQ(
        asEngineAccount([&] { return ::symlink(rootsFolder.constData(), aside.constData()) == 0 ? 0 : 1; }),
        0);
    const QString link = h.dataFolder() + QStringLiteral("/database");
    ASSERT_TRUE(QFile::remove(link));
    ASSERT_TRUE(QFile::link(older + QStringLiteral("/cluster"), link));
    ASSERT_TRUE(QDir(home).removeRecursively());

    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count")) << h.errorOutput().toStdString() << h.serverLog().toStdString();
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT v FROM t")), QStringLiteral("kept"));
    EXPECT_EQ(clusterOf(h), cluster);
    EXPECT_EQ(describe(home), QStringLiteral("folder 0 711"));
    EXPECT_EQ(describe(cluster), QStringLiteral("folder %1 700").arg(a.uid));
    EXPECT_FALSE(QFileInfo::exists(older))
        << QDir(older).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(' ').toStdString();
    EXPECT_EQ(h.serverLog().count(
                  QStringLiteral(
                      "The database was moved from the folder of an earlier version \"%1/cluster\" to \"%2\"")
                      .arg(older, cluster)),
              1)
        << h.serverLog().toStdString();
    EXPECT_TRUE(h.serverLog().contains(
        QStringLiteral("\"%1/cluster.old-7\" in the folder of an earlier version is no folder of the account")
            .arg(older)))
        << h.serverLog().toStdString();
    EXPECT_EQ(roots.state(), rootsBefore);
    quit(h, again);
}

// A data folder that never started: the account makes, where an earlier version would have kept
// its cluster, "cluster" and "cluster.old-1" as links to a folder of root's that looks like a
// database. That folder was never the server's: it is left as it is (and logged), nothing of
// root's is taken or changed, and the server starts on its own database.
TEST(RootLayout, WhatTheAccountPutsInAnEarlierHomeTheServerNeverUsedNeitherStopsItNorIsTaken) {
    REQUIRE_ROOT_AND_ACCOUNT();
    ControlHarness h;
    h.configure();
    ASSERT_TRUE(QDir().mkpath(h.dataFolder()));
    const QString key = VControl::LayoutKey(h.dataFolder());
    const Account a = engineAccount();
    const QString olderBase = a.home + QStringLiteral("/vantorel");
    const QString older = olderBase + QLatin1Char('/') + key;
    const RootsFolder roots(h.scratch() + QStringLiteral("/roots"));
    writeFile(roots.folder + QStringLiteral("/PG_VERSION"), "15\n");
    const QStringList before = roots.state();
    if (!QFileInfo::exists(olderBase)) {
        QDir().mkpath(olderBase);
        ::chown(QFile::encodeName(olderBase).constData(), a.uid, a.gid);
    }
    QDir(older).removeRecursively(); // what an earlier test may have left
    const auto cleanUp = qScopeGuard([&] { QDir(older).removeRecursively(); });
    const QByteArray olderPath = QFile::encodeName(older), target = QFile::encodeName(roots.folder);
    ASSERT_EQ(asEngineAccount([&] {
                  return ::mkdir(olderPath.constData(), 0700) == 0 &&
                                 ::symlink(target.constData(), (olderPath + "/cluster").constData()) == 0 &&
                                 ::symlink(target.constData(), (olderPath + "/cluster.old-1").constData()) ==
                                     0
                             ? 0
                             : 1;
              }),
              0);

    for (int round = 0; round < 2; ++round) { // the first start, and one more
        SCOPED_TRACE(round);
        const qsizetype logged = h.serverLog().size();
        MonitorLink* m = h.launch();
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->expect("count")) << h.errorOutput().toStdString() << h.serverLog().toStdString();
        const QString log = h.serverLog().mid(logged);
        EXPECT_TRUE(log.contains(
            QStringLiteral(
                "The folder of an earlier version \"%1\" was left as it is: this server does not use it")
                .arg(older)))
            << log.toStdString();
        EXPECT_EQ(roots.state(), before);
        EXPECT_TRUE(QFileInfo(older + QStringLiteral("/cluster")).isSymLink());
        EXPECT_TRUE(QFileInfo(older + QStringLiteral("/cluster.old-1")).isSymLink());
        EXPECT_EQ(QFileInfo(clusterOf(h)).absolutePath(),
                  QLatin1String(VControl::kRootHomeBase) + QLatin1Char('/') + key);
        EXPECT_EQ(describe(clusterOf(h)), QStringLiteral("folder %1 700").arg(a.uid));
        EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT 'its own'")), QStringLiteral("its own"));
        quit(h, m);
    }
}

// The account moves a file of root's (one name, only root may read it) from a folder of its own
// on the same file system into its cluster, then gives the cluster another group of its own and
// opens it to that group. The next start sets the cluster's group and mode back with the
// account's rights, and changes nothing of root's file.
TEST(RootLayout, AFileOfRootsTheAccountMovesIntoItsClusterStaysRoots) {
    REQUIRE_ROOT_AND_ACCOUNT();
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    quit(h, m);
    const QString cluster = clusterOf(h);
    const Account a = engineAccount();
    // The groups the account belongs to: another one than its own is given to the cluster.
    gid_t groups[64];
    int count = 64;
    const QByteArray name = "postgres";
    if (::getgrouplist(name.constData(), a.gid, groups, &count) < 0) count = 1;
    gid_t other = a.gid;
    for (int i = 0; i < count; ++i)
        if (groups[i] != a.gid) other = groups[i];

    const QString place = a.home + QStringLiteral("/vz-test-moved-%1").arg(::getpid());
    const QByteArray placePath = QFile::encodeName(place);
    ASSERT_EQ(asEngineAccount([&] { return ::mkdir(placePath.constData(), 0755) == 0 ? 0 : 1; }), 0);
    const auto cleanUp = qScopeGuard([&] {
        QFile::remove(cluster + QStringLiteral("/root-secret"));
        QDir(place).removeRecursively();
    });
    const QString secret = place + QStringLiteral("/root-secret");
    writeFile(secret, "root's own words 51a9\n");
    ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0600), 0);
    struct stat placeSt = {}, clusterSt = {};
    ASSERT_EQ(::stat(placePath.constData(), &placeSt), 0);
    ASSERT_EQ(::stat(QFile::encodeName(cluster).constData(), &clusterSt), 0);
    if (placeSt.st_dev != clusterSt.st_dev)
        GTEST_SKIP() << "the account's home and the cluster are on different file systems";
    const QStringList before = {describe(secret), QString::fromUtf8(readFile(secret))};

    const QByteArray from = QFile::encodeName(secret);
    const QByteArray to = QFile::encodeName(cluster + QStringLiteral("/root-secret"));
    const QByteArray clusterPath = QFile::encodeName(cluster);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(size_t(count), groups) != 0 || ::setgid(a.gid) != 0 || ::setuid(a.uid) != 0)
            ::_exit(120);
        int failed = 0;
        if (::rename(from.constData(), to.constData()) != 0) failed |= 1;
        if (::chown(clusterPath.constData(), uid_t(-1), other) != 0) failed |= 2;
        if (::chmod(clusterPath.constData(), 0750) != 0) failed |= 4;
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "what the account could not do";
    ASSERT_EQ(::stat(clusterPath.constData(), &clusterSt), 0);
    ASSERT_EQ(clusterSt.st_mode & 07777, 0750u);

    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->expect("count")) << h.errorOutput().toStdString() << h.serverLog().toStdString();
    const QString moved = cluster + QStringLiteral("/root-secret");
    EXPECT_EQ((QStringList{describe(moved), QString::fromUtf8(readFile(moved))}), before);
    ASSERT_EQ(::stat(clusterPath.constData(), &clusterSt), 0);
    EXPECT_EQ(clusterSt.st_uid, a.uid);
    EXPECT_EQ(clusterSt.st_gid, a.gid);
    EXPECT_EQ(clusterSt.st_mode & 07777, 0700u);
    EXPECT_TRUE(h.serverLog().contains(
        QStringLiteral("The folder \"%1\" had group %2 and mode 0750: the engine's account set them back")
            .arg(cluster)
            .arg(other)))
        << h.serverLog().toStdString();
    quit(h, again);
}

// A database copied into the data folder as the account's (as a cluster made as another user is
// found there) holds a file of root's that the account moved into it, at its top or deeper: the
// database is not handed to the account, root's file stays root's, and the database folder is
// left as it was. Without that file the database is moved in and starts.
TEST(RootLayout, AFileOfRootsInADatabaseToBeMovedInIsNotHandedOver) {
    REQUIRE_ROOT_AND_ACCOUNT();
    const Account a = engineAccount();
    for (const char* where : {"", "/base"}) {
        SCOPED_TRACE(where);
        ControlHarness h;
        h.configure();
        ASSERT_TRUE(testenv::seedDatabase(h.dataFolder()));
        const QString database = h.dataFolder() + QStringLiteral("/database");
        ASSERT_EQ(describe(database), QStringLiteral("folder %1 700").arg(a.uid));
        const QString secret = database + QLatin1String(where) + QStringLiteral("/root-secret");
        writeFile(secret, "root's own words 9d02\n");
        ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0600), 0);
        const QStringList before = {describe(secret), QString::fromUtf8(readFile(secret))};

        EXPECT_TRUE(refusedToStart(h));
        EXPECT_EQ(h.process().exitCode(), 4);
        // Where the file is now: still in the data folder, or in the cluster moved to the
        // server's home and not handed over.
        const QString moved = QFileInfo::exists(database)
                                  ? secret
                                  : QLatin1String(VControl::kRootHomeBase) + QLatin1Char('/') +
                                        VControl::LayoutKey(h.dataFolder()) + QStringLiteral("/cluster") +
                                        QLatin1String(where) + QStringLiteral("/root-secret");
        EXPECT_TRUE(h.errorOutput().contains(
            QStringLiteral("\"%1\" is root's, in a folder of another account; it is not handed").arg(moved)))
            << h.errorOutput().toStdString();
        EXPECT_EQ((QStringList{describe(moved), QString::fromUtf8(readFile(moved))}), before);
        if (!*where) {
            EXPECT_EQ(describe(database), QStringLiteral("folder %1 700").arg(a.uid));
        }

        ASSERT_TRUE(QFile::remove(moved));
        h.seed = false; // the database is where the failed start left it
        MonitorLink* m = h.launch();
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->expect("count")) << h.errorOutput().toStdString() << h.serverLog().toStdString();
        quit(h, m);
    }
}

namespace {

// What is in folder (names only), sorted.
QStringList entriesOf(const QString& folder) {
    QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

} // namespace

// Run as root, a data folder another account can change, or one below a folder another account
// can change, is refused before anything is made, read or written in it: the message names the
// folder and its owner, and what its links lead to stays as it was.
TEST(RootLayout, ADataFolderAnotherAccountCanChangeIsRefused) {
    REQUIRE_ROOT_AND_ACCOUNT();
    struct Case {
        const char* name;
        // Lays the case out below place; answers the data folder.
        std::function<QString(const QString& place, const QString& roots)> layOut;
        QString named; // the folder the message names, below place
        const char* why;
    };
    const Case cases[] = {
        {"the account's data folder, whose Logs, Backup and Preferences lead to root's folder",
         [](const QString& place, const QString& roots) {
             const QString data = place + QStringLiteral("/Data");
             makeFolder(data, 0700, true);
             for (const char* name : {"Logs", "Backup", "Preferences"})
                 makeLink(roots, data + QLatin1Char('/') + QLatin1String(name), true);
             return data;
         },
         QStringLiteral("/Data"), "the folder \"%1\" belongs to \"postgres\""},
        {"root's data folder in a folder of the account's",
         [](const QString& place, const QString&) {
             makeFolder(place + QStringLiteral("/accounts"), 0755, true);
             makeFolder(place + QStringLiteral("/accounts/Data"), 0700);
             return place + QStringLiteral("/accounts/Data");
         },
         QStringLiteral("/accounts"), "the folder \"%1\" belongs to \"postgres\""},
        {"a sticky folder of the account's on the way",
         [](const QString& place, const QString&) {
             makeFolder(place + QStringLiteral("/shared"), 01777, true);
             makeFolder(place + QStringLiteral("/shared/Data"), 0700);
             return place + QStringLiteral("/shared/Data");
         },
         QStringLiteral("/shared"), "the folder \"%1\" belongs to \"postgres\""},
        {"a link of the account's on the way",
         [](const QString& place, const QString&) {
             makeFolder(place + QStringLiteral("/real/Data"), 0700);
             makeLink(place + QStringLiteral("/real"), place + QStringLiteral("/via"), true);
             return place + QStringLiteral("/via/Data");
         },
         QStringLiteral("/via"), "\"%1\" is a link (its owner is \"postgres\")"},
        {"a data folder of root's that others may write to",
         [](const QString& place, const QString&) {
             makeFolder(place + QStringLiteral("/Data"), 0777);
             return place + QStringLiteral("/Data");
         },
         QStringLiteral("/Data"), "others may write to the folder \"%1\" (its owner is \"root\""},
        {"its Logs a link of root's",
         [](const QString& place, const QString& roots) {
             makeFolder(place + QStringLiteral("/Data"), 0700);
             makeLink(roots, place + QStringLiteral("/Data/Logs"));
             return place + QStringLiteral("/Data");
         },
         QStringLiteral("/Data/Logs"), "\"%1\" is a link (its owner is \"root\")"},
        {"its Export the account's",
         [](const QString& place, const QString&) {
             makeFolder(place + QStringLiteral("/Data/Export"), 0700, true);
             ::chmod(QFile::encodeName(place + QStringLiteral("/Data")).constData(), 0700);
             return place + QStringLiteral("/Data");
         },
         QStringLiteral("/Data/Export"), "the folder \"%1\" belongs to \"postgres\""},
        {"its Modules open to others",
         [](const QString& place, const QString&) {
             makeFolder(place + QStringLiteral("/Data/Modules"), 0777);
             ::chmod(QFile::encodeName(place + QStringLiteral("/Data")).constData(), 0700);
             return place + QStringLiteral("/Data");
         },
         QStringLiteral("/Data/Modules"), "others may write to the folder \"%1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlHarness h;
        const RootsFolder roots(h.scratch() + QStringLiteral("/roots"));
        const QStringList rootsBefore = roots.state();
        const QString place = h.scratch() + QStringLiteral("/place");
        makeFolder(place, 0755);
        const QString data = c.layOut(place, roots.folder);
        const QStringList there = entriesOf(data);
        h.configure(data);

        EXPECT_TRUE(refusedToStart(h));
        EXPECT_EQ(h.process().exitCode(), 3);
        const QString said = h.errorOutput();
        EXPECT_TRUE(said.contains(QStringLiteral("The data folder \"%1\" is refused: ").arg(data) +
                                  QString::fromUtf8(c.why).arg(place + c.named)))
            << said.toStdString();
        // One line: the monitor shows the last line the program wrote.
        EXPECT_EQ(said.trimmed().count(QLatin1Char('\n')), 0) << said.toStdString();
        EXPECT_EQ(roots.state(), rootsBefore);
        EXPECT_EQ(entriesOf(data), there);
        EXPECT_FALSE(QFileInfo::exists(QLatin1String(VControl::kRootHomeBase) + QLatin1Char('/') +
                                       VControl::LayoutKey(data)));
        // The harness's own clean-up must not follow the case's links either.
        for (const char* name : {"Logs", "Backup", "Preferences"})
            QFile::remove(data + QLatin1Char('/') + QLatin1String(name));
    }
}

// A data folder of root's in a sticky folder of root's such as "/tmp" (others cannot rename
// root's entries there), reached through a link of root's, starts.
TEST(RootLayout, ADataFolderOfRootsBelowTmpStarts) {
    REQUIRE_ROOT_AND_ACCOUNT();
    QByteArray pattern = "/tmp/vz-root-data-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const QString top = QFile::decodeName(pattern);
    const auto cleanUp = qScopeGuard([&] { QDir(top).removeRecursively(); });
    struct stat st = {};
    ASSERT_EQ(::lstat("/tmp", &st), 0);
    if (st.st_uid != 0 || !(st.st_mode & S_ISVTX)) GTEST_SKIP() << "\"/tmp\" is no sticky folder of root's";
    makeFolder(top + QStringLiteral("/real"), 0755);
    makeLink(top + QStringLiteral("/real"), top + QStringLiteral("/via"));
    {
        ControlHarness h;
        h.configure(top + QStringLiteral("/via/Data"));
        MonitorLink* m = h.launch();
        ASSERT_TRUE(m) << h.errorOutput().toStdString();
        ASSERT_TRUE(m->expect("count")) << h.errorOutput().toStdString() << h.serverLog().toStdString();
        EXPECT_TRUE(QFileInfo(top + QStringLiteral("/real/Data/Logs/Vantorel_Server_Log.txt")).isFile());
        quit(h, m);
    }
}

// The monitor shows the user why the control program refused the data folder, as it shows any
// other reason a server did not start.
TEST(RootLayout, TheMonitorShowsWhyADataFolderWasRefused) {
    REQUIRE_ROOT_AND_ACCOUNT();
    ControlHarness h;
    const QString place = h.scratch() + QStringLiteral("/accounts");
    makeFolder(place, 0755, true);
    makeFolder(place + QStringLiteral("/Data"), 0700);
    const QString data = place + QStringLiteral("/Data");
    h.configure(data);
    h.releaseMonitorPort();
    testenv::ScriptedPrompt prompt;
    const MonitoredServer server(h, data);

    ASSERT_TRUE(server->Start());
    const qint64 program = server->VControlPID;
    ASSERT_TRUE(testenv::waitFor([&] { return server->Status.isEmpty(); }, kEventWaitMs)) << "still pending";
    EXPECT_TRUE(waitProcessGone(program));
    ASSERT_EQ(prompt.messages.size(), 1) << prompt.messages.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(
        prompt.messages.first(),
        QStringLiteral("VControl ended before it connected to the monitor.\nThe data folder \"%1\" is "
                       "refused: the folder \"%2\" belongs to \"postgres\". Run as root, the server keeps "
                       "its data only where no other account can change it.")
            .arg(data, place));
    EXPECT_EQ(entriesOf(data), QStringList());
}

TEST(RootLayout, TheBackupsSizeIsMeasuredWithTheAccountsRights) {
    REQUIRE_ROOT_AND_ACCOUNT();
    // A cluster of the account's holding a file only root may read: measuring the cluster does
    // not read it (nothing in the account's folders is opened as root).
    const Account a = engineAccount();
    QTemporaryDir scratch;
    const QString cluster = scratch.filePath(QStringLiteral("cluster"));
    writeFile(cluster + QStringLiteral("/base/1/plain"), QByteArray(4 << 20, '\0'));
    QByteArray noise(4 << 20, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    writeFile(cluster + QStringLiteral("/base/1/only-root"), noise);
    ::chmod(QFile::encodeName(cluster + QStringLiteral("/base/1/only-root")).constData(), 0600);
    for (const char* own : {"", "/base", "/base/1", "/base/1/plain"})
        ::chown(QFile::encodeName(cluster + QLatin1String(own)).constData(), a.uid, a.gid);

    const VControl::BackupSize size = VControl::EstimateBackupSize(cluster);
    EXPECT_EQ(size.files, (8 << 20) + 16 * 1024 * 1024);
    // Zeros pack to next to nothing; the noise would not.
    EXPECT_LT(size.expected, 1 << 20) << size.expected;
}

TEST(EngineProcessFile, IsReadFromAPlainFileOnlyNeverThroughALinkOrFromAFifo) {
    QTemporaryDir scratch;
    const QString plain = scratch.filePath(QStringLiteral("plain.pid"));
    writeFile(plain, "4242\n/some/cluster\n1765000000\n5432\n/tmp\n127.0.0.1\n  1234  5678\nready   \n");
    const QString link = scratch.filePath(QStringLiteral("link.pid"));
    ASSERT_TRUE(QFile::link(plain, link));
    const QString fifo = scratch.filePath(QStringLiteral("fifo.pid"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString folder = scratch.filePath(QStringLiteral("folder.pid"));
    QDir().mkpath(folder);

    const Process::EngineFile read = Process::ReadEngineFile(plain);
    EXPECT_EQ(read.pid.value_or(0), 4242);
    EXPECT_EQ(read.clusterFolder, QStringLiteral("/some/cluster"));
    EXPECT_EQ(read.status, QStringLiteral("ready"));
    for (const QString& path : {link, folder, fifo}) {
        SCOPED_TRACE(path.toStdString());
        // A FIFO with no writer would hold an opening reader for good: the read runs apart and
        // is given a writer when it has not answered in time.
        auto answer = std::async(std::launch::async, [path] { return Process::ReadEngineFile(path); });
        const bool inTime = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!inTime) {
            const int writer = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            answer.wait();
        }
        EXPECT_TRUE(inTime);
        const Process::EngineFile f = answer.get();
        EXPECT_FALSE(f.pid.has_value());
        EXPECT_TRUE(f.clusterFolder.isEmpty());
    }
}

// Not run as root, everything is the user's own: the cluster is "<data>/database" itself and its
// socket folder is outside the data folder. A restore stops the engine and starts it again.
TEST(NonRootRun, ARestoreReplacesTheDatabase) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "run as another account by NonRootRun.TheServerWorksForAnotherAccount";
    ControlHarness h;
    h.seed = false; // the test run's template is made as root
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString() << h.serverLog().toStdString();
    const QString database = h.dataFolder() + QStringLiteral("/database");
    EXPECT_FALSE(QFileInfo(database).isSymLink());
    EXPECT_EQ(describe(database), QStringLiteral("folder %1 700").arg(::geteuid()));
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE TABLE t (v text); INSERT INTO t VALUES ('backed up')")),
              QString());
    const QString archive = makeBackup(m, h);
    ASSERT_TRUE(QFileInfo(archive).isFile()) << h.serverLog().toStdString();
    ASSERT_EQ(Owner(h).query(QStringLiteral("UPDATE t SET v = 'after the backup'")), QString());
    m->send("kREB", archive.toUtf8());
    ASSERT_EQ(restoreAnswer(m), QStringLiteral("kBAC")) << h.serverLog().toStdString();
    ASSERT_TRUE(m->expect("count")) << h.serverLog().toStdString();
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT v FROM t")), QStringLiteral("backed up"));
    quit(h, m);
}

TEST(NonRootRun, TheServerWorksForAnotherAccount) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "not root: NonRootRun.ARestoreReplacesTheDatabase runs as this account";
    const Account nobody = accountNamed("nobody");
    if (nobody.uid == 0) GTEST_SKIP() << "no \"nobody\" account";
    const uid_t uid = nobody.uid;
    const gid_t gid = nobody.gid;
    // This test program again, as that account, running the test above: a copy of it (with the
    // control program) where that account can reach it, whichever folder the build is in.
    QString copied;
    QByteArray said;
    {
        const ReachableCopy copy;
        ASSERT_TRUE(copy.ok());
        copied = copy.binDir();
        QProcess inner;
        inner.setProgram(copy.testProgram());
        inner.setArguments({QStringLiteral("--gtest_filter=NonRootRun.ARestoreReplacesTheDatabase")});
        inner.setProcessEnvironment(copy.environment(nobody));
        inner.setWorkingDirectory(copy.binDir());
        inner.setProcessChannelMode(QProcess::MergedChannels);
        inner.setChildProcessModifier([uid, gid] {
            if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        });
        inner.start();
        ASSERT_TRUE(inner.waitForStarted(10000));
        testenv::waitFor(
            [&] {
                said += inner.readAll();
                return inner.state() == QProcess::NotRunning;
            },
            2 * kEventWaitMs);
        said += inner.readAll();
        if (inner.state() != QProcess::NotRunning) {
            inner.kill();
            inner.waitForFinished(5000);
        }
        EXPECT_EQ(inner.exitCode(), 0) << said.constData();
    }
    // It ran (as the other account: the test skips as root), and the copy is gone.
    EXPECT_FALSE(QFileInfo::exists(copied));
    EXPECT_TRUE(said.contains("[  PASSED  ] 1 test")) << said.constData();
}
