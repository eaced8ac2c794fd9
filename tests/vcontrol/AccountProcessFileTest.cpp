// Run as root, the control program reads process files that the engine's account ("postgres")
// writes, and finds in that account's home the folder where an earlier version kept a server's
// cluster. Whoever runs code as that account may put any number in such a file and anything in
// that folder: root must signal no process but this cluster's own engine, and nothing of that
// folder may take the place of the server's database.
#include "ControlHarness.h"

#include "server/ConnectorClass.h"
#include "support/Accounts.h"
#include "support/DatabaseTemplate.h"
#include "support/TestEnv.h"
#include "vcontrol/Engine.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vctest;
using namespace testenv;

namespace {

#define REQUIRE_ROOT_AND_ACCOUNTS()                                                                          \
    do {                                                                                                     \
        if (::geteuid() != 0) GTEST_SKIP() << "the engine's account exists apart only when run as root";     \
        if (engineAccount().uid == 0) GTEST_SKIP() << "no \"postgres\" account";                             \
        if (accountNamed("nobody").uid == 0) GTEST_SKIP() << "no \"nobody\" account";                        \
    } while (0)

QString clusterOf(const ControlHarness& h) {
    return QFileInfo(h.dataFolder() + QStringLiteral("/database")).canonicalFilePath();
}

QString homeOf(const ControlHarness& h) {
    return QFileInfo(clusterOf(h)).absolutePath();
}

void quit(ControlHarness& h, MonitorLink* m) {
    m->send("kQIT");
    EXPECT_TRUE(m->expect("kQIT"));
    EXPECT_TRUE(h.waitFinished());
}

// A process file as the engine writes it, naming number as the engine of cluster.
QByteArray processFile(const QByteArray& number, const QString& cluster) {
    return number + '\n' + cluster.toUtf8() + "\n1765000000\n5432\n/tmp\n127.0.0.1\n  1234  5678\nready   \n";
}

// Writes bytes to path as the engine's account, as the engine writes its files.
bool writeAsAccount(const QString& path, const QByteArray& bytes) {
    const QByteArray p = QFile::encodeName(path);
    return asAccount(engineAccount(), [&] {
               const int fd =
                   ::open(p.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
               if (fd < 0) return 1;
               const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
               ::close(fd);
               return written ? 0 : 1;
           }) == 0;
}

// A folder of the engine's account's, made by root as the program makes a restore's copy.
void accountsFolder(const QString& path) {
    QDir().mkpath(path);
    const Account a = engineAccount();
    ::chown(QFile::encodeName(path).constData(), a.uid, a.gid);
    ::chmod(QFile::encodeName(path).constData(), 0700);
}

bool run(const QString& program, const QStringList& args) {
    return QProcess::execute(program, args) == 0;
}

// Started through fork and exec as account a, working in folder, and left to the system (the
// process that started it ends at once, as a control program that died leaves its engine): a
// process root must not take for an engine because of its name or where it works. Held by a
// process handle, so that this object kills it and nothing else.
class Orphan {
public:
    Orphan(const Account& a, const QString& folder, const QString& program, const QStringList& args) {
        QList<QByteArray> words{QFile::encodeName(program)};
        for (const QString& arg : args)
            words << arg.toLocal8Bit();
        std::vector<char*> argv;
        for (QByteArray& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        const QByteArray path = QFile::encodeName(program), where = QFile::encodeName(folder);
        int channel[2];
        if (::pipe2(channel, O_CLOEXEC) != 0) return;
        const pid_t middle = ::fork();
        if (middle == 0) {
            ::close(channel[0]);
            if (::setgroups(1, &a.gid) != 0 || ::setgid(a.gid) != 0 || ::setuid(a.uid) != 0 ||
                ::chdir(where.constData()) != 0)
                ::_exit(1);
            const pid_t child = ::fork();
            if (child == 0) {
                const int null = ::open("/dev/null", O_RDWR);
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                ::execv(path.constData(), argv.data());
                ::_exit(127);
            }
            const qint64 number = child;
            ::_exit(child > 0 && ::write(channel[1], &number, sizeof number) == sizeof number ? 0 : 1);
        }
        ::close(channel[1]);
        qint64 number = 0;
        if (middle > 0 && ::read(channel[0], &number, sizeof number) == sizeof number) pid_ = number;
        ::close(channel[0]);
        int status = 0;
        if (middle > 0) ::waitpid(middle, &status, 0);
        if (pid_ > 0) handle_ = int(::syscall(SYS_pidfd_open, pid_t(pid_), 0u));
        // Started once it runs the program it was given.
        const QString exe = QFileInfo(program).canonicalFilePath();
        testenv::waitFor(
            [&] {
                return !alive() || QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid_)).symLinkTarget() == exe;
            },
            kEventWaitMs);
    }
    ~Orphan() {
        if (handle_ >= 0) {
            ::syscall(SYS_pidfd_send_signal, handle_, SIGKILL, nullptr, 0u);
            ::close(handle_);
        }
    }
    Orphan(const Orphan&) = delete;
    Orphan& operator=(const Orphan&) = delete;

    qint64 pid() const { return pid_; }
    bool alive() const {
        pollfd p = {handle_, POLLIN, 0};
        return handle_ >= 0 && ::poll(&p, 1, 0) == 0;
    }
    bool waitGone(int timeoutMs) const {
        return testenv::waitFor([&] { return !alive(); }, timeoutMs);
    }

private:
    qint64 pid_ = 0;
    int handle_ = -1;
};

// A copy of "sleep" named "postgres", run as account a in folder.
class Impostor {
public:
    Impostor(const Account& a, const QString& folder) {
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0755);
        const QString program = dir_.path() + QStringLiteral("/postgres");
        QFile::copy(QStringLiteral("/bin/sleep"), program);
        ::chmod(QFile::encodeName(program).constData(), 0755);
        process_ = std::make_unique<Orphan>(a, folder, program, QStringList{QStringLiteral("600")});
    }
    const Orphan& process() const { return *process_; }

private:
    QTemporaryDir dir_;
    std::unique_ptr<Orphan> process_;
};

// Where the program finds a process file that the account writes.
enum class Where {
    TheCluster,    // the cluster's own, at every start
    ARestoresCopy, // a copy an interrupted restore was trying, beside the cluster
    AnEarlierHome, // the cluster in an earlier version's home, which the server still uses
};

// The earlier version's home of the server's cluster in the account's home.
QString earlierHomeOf(const ControlHarness& h) {
    return engineAccount().home + QStringLiteral("/vantorel/") + QFileInfo(homeOf(h)).fileName();
}

// Lays the stopped server out as where says and answers the folder whose process file the
// account then writes.
QString layOut(ControlHarness& h, Where where) {
    switch (where) {
    case Where::TheCluster:
        return clusterOf(h);
    case Where::ARestoresCopy: {
        const QString copy = homeOf(h) + QStringLiteral("/cluster.restore-7f3a");
        accountsFolder(copy);
        return copy;
    }
    case Where::AnEarlierHome: {
        // As an earlier version left it: the cluster in "<account home>/vantorel/<key>", the
        // data folder's link leading there.
        const QString cluster = clusterOf(h), home = homeOf(h), older = earlierHomeOf(h);
        if (!QFileInfo::exists(QFileInfo(older).absolutePath()))
            accountsFolder(QFileInfo(older).absolutePath());
        accountsFolder(older);
        EXPECT_TRUE(QDir().rename(cluster, older + QStringLiteral("/cluster")));
        const QString link = h.dataFolder() + QStringLiteral("/database");
        EXPECT_TRUE(QFile::remove(link));
        EXPECT_TRUE(QFile::link(older + QStringLiteral("/cluster"), link));
        EXPECT_TRUE(QDir(home).removeRecursively());
        return older + QStringLiteral("/cluster");
    }
    }
    return {};
}

// ---- The account stopping what root's program does with its rights ----
//
// A forked child switched to the engine's account watches the children of one control program
// (the test's own, and nothing else) and sends each new one SIGSTOP again and again, which fails
// while it is root's and stops it once it has switched to the account. A fork that still runs the
// program's code is kept stopped for good; anything else (the engine, which by then runs another
// program) is let go again at once. It ends after limitMs, or with this object. It runs in a fork
// of this program (which has threads): system calls only, buffers on the stack.

// "/proc/<pid>/<leaf>" into path.
void procPath(char (&path)[64], const char* pid, const char* leaf) {
    size_t n = 0;
    for (const char* part : {"/proc/", pid, "/", leaf})
        for (; *part && n + 1 < sizeof path; ++part)
            path[n++] = *part;
    path[n] = 0;
}

// Up to size - 1 bytes of the file path into text (ended by 0); its length, -1 when unread.
ssize_t readInto(const char* path, char* text, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = ::read(fd, text, size - 1);
    ::close(fd);
    text[n > 0 ? n : 0] = 0;
    return n;
}

// The state in /proc/<pid>/stat, and whether its name is name; false when it cannot be read.
bool stateOf(const char* pid, const char* name, char& state, bool& named) {
    char path[64], text[1024];
    procPath(path, pid, "stat");
    if (readInto(path, text, sizeof text) <= 0) return false;
    // "<pid> (<name>) <state> ...": the name may hold anything, up to the last ')'.
    char* open = std::strchr(text, '(');
    char* close = std::strrchr(text, ')');
    if (!open || !close || close < open || close[1] != ' ' || !close[2]) return false;
    *close = 0;
    named = std::strcmp(open + 1, name) == 0;
    state = close[2];
    return true;
}

// Whether the real user in /proc/<pid>/status is uid.
bool realUserIs(const char* pid, uid_t uid) {
    char path[64], text[4096];
    procPath(path, pid, "status");
    if (readInto(path, text, sizeof text) <= 0) return false;
    const char* line = std::strstr(text, "\nUid:");
    return line && std::strtoul(line + 5, nullptr, 10) == uid;
}

long long nowMs() {
    timespec t = {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Calls found(pid) for each child that the main thread of process program started.
template <class Found> void childrenOf(const char* program, Found&& found) {
    char path[64], text[4096];
    size_t n = 0;
    for (const char* part : {"/proc/", program, "/task/", program, "/children"})
        for (; *part && n + 1 < sizeof path; ++part)
            path[n++] = *part;
    path[n] = 0;
    if (readInto(path, text, sizeof text) <= 0) return;
    char* save = nullptr;
    for (char* word = ::strtok_r(text, " \n", &save); word; word = ::strtok_r(nullptr, " \n", &save))
        found(word);
}

// As the account, until limitMs: each child the program's main thread starts is stopped the
// moment the account may signal it (root's until it switches, or ends, or starts another program
// as root), and judge(pid, number, named) is asked, once it shows as stopped, whether that ends the
// racer; otherwise it is let go again.
template <class Judge>
[[noreturn]] void stopEachChild(const Account& a, const char* program, const char* name, int limitMs,
                                Judge&& judge) {
    if (::setgroups(1, &a.gid) != 0 || ::setgid(a.gid) != 0 || ::setuid(a.uid) != 0) ::_exit(1);
    const long long until = nowMs() + limitMs;
    long judged[4096];
    int known = 0;
    while (nowMs() < until) {
        childrenOf(program, [&](const char* pid) {
            const long number = std::strtol(pid, nullptr, 10);
            for (int i = 0; i < known; ++i)
                if (judged[i] == number) return;
            if (known < 4096) judged[known++] = number;
            const long long giveUp = nowMs() + 200;
            int sent = -1;
            while ((sent = ::kill(pid_t(number), SIGSTOP)) != 0 && errno == EPERM && nowMs() < giveUp) {
            }
            if (sent != 0) return;
            char state = 0;
            bool named = false;
            for (int i = 0; i < 200 && stateOf(pid, name, state, named) && state != 'T'; ++i)
                ::usleep(500);
            if (state == 'T' && judge(pid, number, named)) ::_exit(0);
            ::kill(pid_t(number), SIGCONT);
        });
    }
    ::_exit(2);
}

void tell(int out, long number) {
    const qint64 said = number;
    [[maybe_unused]] const ssize_t w = ::write(out, &said, sizeof said);
}

// Keeps the first child stopped that is a fork of the program working with the account's rights,
// and writes its number to out.
[[noreturn]] void stopFirstFork(int out, const Account& a, const char* program, const char* name,
                                int limitMs) {
    stopEachChild(a, program, name, limitMs, [&](const char* pid, long number, bool named) {
        // The program's thread that made it waits in the system (state D) while a child made as
        // by vfork() has not started its program: that one is the start of another program (the
        // engine), let go.
        bool held = true;
        for (int i = 0; held && i < 10; ++i) {
            char programState = 0;
            bool programNamed = false;
            held = stateOf(program, name, programState, programNamed) && programState != 'D';
            ::usleep(500);
        }
        if (!held || !named || !realUserIs(pid, a.uid)) return false;
        tell(out, number);
        return true;
    });
}

// Stops every child of the program the moment the account may signal it. One caught before it
// runs its own program while the program's thread waits for it (a start as by vfork(): the
// program is held until the child runs another program) is kept stopped for holdMs and written to
// out; any other is let go at once.
[[noreturn]] void holdStarts(int out, const Account& a, const char* program, const char* name, int limitMs,
                             int holdMs) {
    stopEachChild(a, program, name, limitMs, [&](const char*, long number, bool named) {
        char programState = 0;
        bool programNamed = false;
        if (named && stateOf(program, name, programState, programNamed) && programState == 'D') {
            tell(out, number);
            ::usleep(useconds_t(holdMs) * 1000);
        }
        return false;
    });
}

class ForkStopper {
public:
    ForkStopper(const Account& a, qint64 program, int limitMs) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const QByteArray name = QFileInfo(ControlHarness::programPath()).fileName().left(15).toLocal8Bit();
        const QByteArray number = QByteArray::number(program);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            stopFirstFork(fds[1], a, number.constData(), name.constData(), limitMs);
        }
        ::close(fds[1]);
        out_ = fds[0];
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~ForkStopper() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    ForkStopper(const ForkStopper&) = delete;
    ForkStopper& operator=(const ForkStopper&) = delete;
    // The process it stopped; 0 while it has stopped none.
    qint64 stopped() {
        if (stopped_ == 0 && out_ >= 0 && ::read(out_, &stopped_, sizeof stopped_) != sizeof stopped_)
            stopped_ = 0;
        return stopped_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    qint64 stopped_ = 0;
};

// For a process of "nobody" and one of the account's own, each a copy of "sleep" named
// "postgres" and left to the system as an engine whose control program died: its number goes
// into the process file at where, the server starts again, and the process lives on.
void impostorsLiveOn(Where where) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE TABLE t (v text); INSERT INTO t VALUES ('kept')")),
              QString());
    quit(h, m);
    const auto cleanUp = qScopeGuard([&] { QDir(earlierHomeOf(h)).removeRecursively(); });
    for (const char* owner : {"nobody", "postgres"}) {
        SCOPED_TRACE(owner);
        const QString folder = layOut(h, where);
        const bool accounts = QLatin1String(owner) == QLatin1String("postgres");
        // The account's own works in the folder itself: only its program tells it apart.
        const Impostor impostor(accountNamed(owner), accounts ? folder : QStringLiteral("/"));
        const qint64 pid = impostor.process().pid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(impostor.process().alive());
        ASSERT_TRUE(writeAsAccount(folder + QStringLiteral("/postmaster.pid"),
                                   processFile(QByteArray::number(pid), folder)));

        MonitorLink* again = h.launch();
        ASSERT_TRUE(again);
        ASSERT_TRUE(again->expect("count")) << h.errorOutput().toStdString() << h.serverLog().toStdString();
        EXPECT_TRUE(impostor.process().alive()) << h.serverLog().toStdString();
        const QString log = h.serverLog();
        EXPECT_TRUE(log.contains(QStringLiteral("names process %1, which is no").arg(pid)))
            << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("has ended (process %1)").arg(pid))) << log.toStdString();
        EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT v FROM t")), QStringLiteral("kept"));
        quit(h, again);
    }
}

} // namespace

TEST(AccountProcessFile, AProcessNamedPostgresInTheClustersFileIsNotSignalled) {
    REQUIRE_ROOT_AND_ACCOUNTS();
    impostorsLiveOn(Where::TheCluster);
}

TEST(AccountProcessFile, AProcessNamedPostgresInARestoresLeftOverCopyIsNotSignalled) {
    REQUIRE_ROOT_AND_ACCOUNTS();
    impostorsLiveOn(Where::ARestoresCopy);
}

TEST(AccountProcessFile, AProcessNamedPostgresInAnEarlierHomesClusterIsNotSignalled) {
    REQUIRE_ROOT_AND_ACCOUNTS();
    impostorsLiveOn(Where::AnEarlierHome);
}

// Numbers that name no single process: -1 to kill() reaches every process, 0 the caller's
// group, 1 the system's first; 4294967295 and 2147483648 turn into negative numbers as a
// process number. None is signalled: the file is stale and the server starts.
TEST(AccountProcessFile, ANumberThatNamesNoSingleProcessIsNeverSignalled) {
    REQUIRE_ROOT_AND_ACCOUNTS();
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    quit(h, m);
    for (const char* number : {"4294967295", "2147483648", "-1", "0", "1"}) {
        SCOPED_TRACE(number);
        const QString cluster = layOut(h, Where::TheCluster), copy = layOut(h, Where::ARestoresCopy);
        ASSERT_TRUE(
            writeAsAccount(cluster + QStringLiteral("/postmaster.pid"), processFile(number, cluster)));
        ASSERT_TRUE(writeAsAccount(copy + QStringLiteral("/postmaster.pid"), processFile(number, copy)));
        const qsizetype logged = h.serverLog().size();

        MonitorLink* again = h.launch();
        ASSERT_TRUE(again);
        ASSERT_TRUE(again->expect("count")) << h.errorOutput().toStdString() << h.serverLog().toStdString();
        const QString log = h.serverLog().mid(logged);
        EXPECT_TRUE(log.contains(QStringLiteral("Left-over copy of an interrupted restore removed: ") + copy))
            << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("has ended"))) << log.toStdString();
        // Only a number that fits a process is named in the log, and said to be no engine.
        if (QByteArray(number) == "1") {
            EXPECT_EQ(log.count(QStringLiteral("names process 1, which is no")), 2) << log.toStdString();
        }
        quit(h, again);
    }
}

// This cluster's own engine, left running apart from its control program (its parent gone), on
// the cluster or on a restore's copy: proven by its user, program and folder, it is asked to
// end and waited for, and the server starts.
TEST(AccountProcessFile, AnEngineOfThisServerLeftRunningIsAskedToEnd) {
    REQUIRE_ROOT_AND_ACCOUNTS();
    QString why;
    const QString engineFolder = VControl::FindEngineFolder(why);
    ASSERT_FALSE(engineFolder.isEmpty()) << why.toStdString();
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    quit(h, m);
    for (const Where where : {Where::TheCluster, Where::ARestoresCopy}) {
        SCOPED_TRACE(int(where));
        QString folder = layOut(h, where);
        if (where == Where::ARestoresCopy) {
            ASSERT_TRUE(QDir(folder).removeRecursively());
            ASSERT_TRUE(run(QStringLiteral("cp"), {QStringLiteral("-a"), clusterOf(h), folder}));
        }
        QTemporaryDir sockets;
        accountsFolder(sockets.path());
        const Orphan engine(engineAccount(), QStringLiteral("/"), engineFolder + QStringLiteral("/postgres"),
                            {QStringLiteral("-D"), folder, QStringLiteral("-k"), sockets.path(),
                             QStringLiteral("-c"), QStringLiteral("listen_addresses="), QStringLiteral("-c"),
                             QStringLiteral("logging_collector=off")});
        ASSERT_GT(engine.pid(), 0);
        ASSERT_TRUE(testenv::waitFor(
            [&] {
                const QList<QByteArray> lines =
                    readFile(folder + QStringLiteral("/postmaster.pid")).split('\n');
                return !engine.alive() ||
                       (lines.value(0).toLongLong() == engine.pid() && lines.value(7).trimmed() == "ready");
            },
            kEventWaitMs));
        ASSERT_TRUE(engine.alive());
        const qsizetype logged = h.serverLog().size();

        MonitorLink* again = h.launch();
        ASSERT_TRUE(again);
        ASSERT_TRUE(again->expect("count")) << h.errorOutput().toStdString() << h.serverLog().toStdString();
        EXPECT_TRUE(engine.waitGone(kEventWaitMs));
        const QString log = h.serverLog().mid(logged);
        if (where == Where::TheCluster) {
            EXPECT_TRUE(log.contains(
                QStringLiteral("The database left running by an earlier run has ended (process %1)")
                    .arg(engine.pid())))
                << log.toStdString();
        } else {
            EXPECT_TRUE(
                log.contains(QStringLiteral("Left-over copy of an interrupted restore removed: ") + folder))
                << log.toStdString();
        }
        EXPECT_FALSE(log.contains(QStringLiteral("which is no"))) << log.toStdString();
        quit(h, again);
    }
}

// At each start the program removes the cluster's process file, which an engine that ended
// without its shutdown leaves, by a child with the engine's account's rights. The account stops
// that child: the start goes on within the time the monitor gives it, the child is killed, and
// the log says so. (The child lives for some microseconds: a start the account missed is made
// again.)
TEST(AccountProcessFile, AChildOfTheAccountsThatItStopsDoesNotHoldTheStart) {
    REQUIRE_ROOT_AND_ACCOUNTS();
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    quit(h, m);
    // The number of a process that has ended, as an engine killed outright leaves it.
    QProcess ended;
    ended.start(QStringLiteral("true"), {});
    ASSERT_TRUE(ended.waitForStarted(30000));
    const qint64 gone = ended.processId();
    ASSERT_TRUE(ended.waitForFinished(30000));
    const QString cluster = clusterOf(h);
    qint64 stopped = 0;
    for (int attempt = 1; attempt <= 10 && stopped == 0; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(writeAsAccount(cluster + QStringLiteral("/postmaster.pid"),
                                   processFile(QByteArray::number(gone), cluster)));
        const qsizetype logged = h.serverLog().size();
        QElapsedTimer clock;
        clock.start();
        h.start();
        ForkStopper stopper(engineAccount(), h.process().processId(),
                            2 * VVuzevav::ConnectorClass::LaunchLimitMs);
        const auto link = h.acceptMonitor(VVuzevav::ConnectorClass::LaunchLimitMs + 10000);
        const qint64 took = clock.elapsed();
        ASSERT_TRUE(link) << "no connection within " << took << " ms\n" << h.serverLog().toStdString();
        EXPECT_LT(took, VVuzevav::ConnectorClass::LaunchLimitMs) << h.serverLog().toStdString();
        ASSERT_TRUE(link->expect("count")) << h.errorOutput().toStdString() << h.serverLog().toStdString();
        stopped = stopper.stopped();
        if (stopped > 0) {
            EXPECT_TRUE(waitProcessGone(stopped, 10000));
            const QString log = h.serverLog().mid(logged);
            EXPECT_TRUE(log.contains(QStringLiteral("The process with the engine's account's rights that "
                                                    "removes \"postmaster.pid\" from \"%1\" was stopped by a "
                                                    "signal and was killed: the file is left to the engine")
                                         .arg(cluster)))
                << log.toStdString();
            std::cout << "attempt " << attempt << ": the start answered after " << took << " ms\n";
        }
        quit(h, link.get());
    }
    EXPECT_GT(stopped, 0) << "the account stopped no child in ten starts";
}

// The account plants, in the folder where an earlier version kept this server's cluster, what
// an interrupted restore leaves (a cluster set aside, a copy being tried, one to discard), and
// then a cluster as well. The server does not use that folder: its database, and the data in
// it, stay; the planted folders are left where they are.
TEST(EarlierHome, WhatTheAccountPutsThereNeverReplacesTheServersDatabase) {
    REQUIRE_ROOT_AND_ACCOUNTS();
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE TABLE t (v text); INSERT INTO t VALUES ('kept')")),
              QString());
    quit(h, m);
    const QString cluster = clusterOf(h), older = earlierHomeOf(h);
    const auto cleanUp = qScopeGuard([&] { QDir(older).removeRecursively(); });
    if (!QFileInfo::exists(QFileInfo(older).absolutePath())) accountsFolder(QFileInfo(older).absolutePath());
    // A cluster that would start (without the table), the account's own.
    const auto plantCluster = [&](const QString& name) {
        const QString to = older + QLatin1Char('/') + name;
        ASSERT_TRUE(run(QStringLiteral("cp"), {QStringLiteral("-a"), testenv::databaseTemplate(), to}));
        ASSERT_TRUE(
            run(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("postgres:postgres"), to}));
    };
    const QStringList rounds[] = {
        {QStringLiteral("cluster.old-x")},
        {QStringLiteral("cluster"), QStringLiteral("cluster.restore-x"), QStringLiteral("cluster.discard-x")},
    };
    QStringList planted;
    accountsFolder(older);
    for (const QStringList& names : rounds) {
        SCOPED_TRACE(names.join(' ').toStdString());
        for (const QString& name : names)
            plantCluster(name);
        planted += names;
        const qsizetype logged = h.serverLog().size();

        MonitorLink* again = h.launch();
        ASSERT_TRUE(again);
        ASSERT_TRUE(again->expect("count")) << h.errorOutput().toStdString() << h.serverLog().toStdString();
        EXPECT_EQ(clusterOf(h), cluster);
        EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT v FROM t")), QStringLiteral("kept"));
        const QString log = h.serverLog().mid(logged);
        EXPECT_FALSE(log.contains(QStringLiteral("undone"))) << log.toStdString();
        EXPECT_TRUE(log.contains(
            QStringLiteral(
                "The folder of an earlier version \"%1\" was left as it is: this server does not use it")
                .arg(older)))
            << log.toStdString();
        QStringList there = QDir(older).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        there.sort();
        QStringList expected = planted;
        expected.sort();
        EXPECT_EQ(there, expected);
        EXPECT_EQ(QDir(QFileInfo(cluster).absolutePath())
                      .entryList({QStringLiteral("cluster.*")}, QDir::AllEntries | QDir::Hidden),
                  QStringList());
        quit(h, again);
    }
}

// An earlier version's restore was cut short in the home this server used: the restored copy
// is in the cluster's place there, the database as it was beside it. Both are brought over and
// the database as it was comes back; the log says where it came from, and claims no more.
TEST(EarlierHome, ADatabaseSetAsideThereComesBackWhenTheServerUsedIt) {
    REQUIRE_ROOT_AND_ACCOUNTS();
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE TABLE t (v text); INSERT INTO t VALUES ('before')")),
              QString());
    quit(h, m);
    const QString cluster = clusterOf(h), older = earlierHomeOf(h);
    const auto cleanUp = qScopeGuard([&] { QDir(older).removeRecursively(); });
    const QString restored = layOut(h, Where::AnEarlierHome);
    ASSERT_TRUE(QDir().rename(restored, older + QStringLiteral("/cluster.old-5e")));
    accountsFolder(restored);
    ASSERT_TRUE(writeAsAccount(restored + QStringLiteral("/PG_VERSION"), "15\n"));

    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count")) << h.errorOutput().toStdString() << h.serverLog().toStdString();
    EXPECT_EQ(clusterOf(h), cluster);
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT v FROM t")), QStringLiteral("before"));
    const QString log = h.serverLog();
    EXPECT_TRUE(
        log.contains(QStringLiteral("The folder \"cluster.old-5e\", brought from the folder of an earlier "
                                    "version")))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("An interrupted restore was undone"))) << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(older));
    quit(h, again);
}

// The program starts the engine (and the account's other programs) so that the account can stop
// none of them before it runs its own program: a child switches to the account only in root's
// setpriv, after the program's thread has let it go. The account stops every child of the program
// the moment it may, over many starts: the program is never held, and each start answers in time.
TEST(AccountProcessFile, TheAccountCannotHoldTheProgramWhileItStartsTheEngine) {
    REQUIRE_ROOT_AND_ACCOUNTS();
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    quit(h, m);
    const QByteArray name = QFileInfo(ControlHarness::programPath()).fileName().left(15).toLocal8Bit();
    for (int attempt = 1; attempt <= 12; ++attempt) {
        SCOPED_TRACE(attempt);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        QElapsedTimer clock;
        clock.start();
        h.start();
        const QByteArray number = QByteArray::number(h.process().processId());
        const pid_t racer = ::fork();
        if (racer == 0) {
            ::close(fds[0]);
            holdStarts(fds[1], engineAccount(), number.constData(), name.constData(),
                       VVuzevav::ConnectorClass::LaunchLimitMs, 5000);
        }
        ::close(fds[1]);
        const auto link = h.acceptMonitor(VVuzevav::ConnectorClass::LaunchLimitMs + 10000);
        const qint64 took = clock.elapsed();
        ::kill(racer, SIGKILL);
        ::waitpid(racer, nullptr, 0);
        qint64 held = 0;
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        const bool caught = ::read(fds[0], &held, sizeof held) == sizeof held;
        ::close(fds[0]);
        EXPECT_FALSE(caught) << "the account held the program by its stopped child " << held;
        ASSERT_TRUE(link) << "no connection within " << took << " ms\n" << h.serverLog().toStdString();
        EXPECT_LT(took, VVuzevav::ConnectorClass::LaunchLimitMs) << h.serverLog().toStdString();
        ASSERT_TRUE(link->expect("count")) << h.errorOutput().toStdString() << h.serverLog().toStdString();
        quit(h, link.get());
        if (caught) break;
    }
}
