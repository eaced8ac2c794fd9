// Which process a process file's number may be signalled as a cluster's engine: one proven by
// its user, its program and the folder it works in, and reached through a handle that names
// that process alone.
#include "server/ProcessCheck.h"

#include <gtest/gtest.h>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cerrno>
#include <climits>
#include <csignal>
#include <unistd.h>

using Kind = Process::EngineProcess::Kind;

namespace {

// A process of this user working in folder.
struct Sleeper {
    QProcess process;
    explicit Sleeper(const QString& folder) {
        process.setWorkingDirectory(folder);
        process.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        process.waitForStarted(10000);
    }
    ~Sleeper() {
        process.kill();
        process.waitForFinished(10000);
    }
    qint64 pid() const { return process.processId(); }
};

QString sleepProgram() {
    return QFileInfo(QStandardPaths::findExecutable(QStringLiteral("sleep"))).canonicalFilePath();
}

Process::EngineFile fileNaming(std::optional<qint64> pid, const QString& cluster) {
    Process::EngineFile file;
    file.pid = pid;
    file.clusterFolder = cluster;
    return file;
}

} // namespace

TEST(EngineProof, OnlyAProcessOfTheExpectedUserProgramAndFolderIsTheEngine) {
    QTemporaryDir cluster, elsewhere;
    Sleeper sleeper(cluster.path());
    ASSERT_GT(sleeper.pid(), 0);
    const qint64 user = qint64(::geteuid());
    const Process::EngineIdentity engine{user, sleepProgram(), cluster.path()};
    const Process::EngineFile file = fileNaming(sleeper.pid(), cluster.path());
    const struct {
        const char* what;
        Process::EngineFile file;
        Process::EngineIdentity expected;
        Kind kind;
        QString why; // the start of what the process is not
    } cases[] = {
        {"all of it", file, engine, Kind::Engine, QString()},
        {"the cluster named through a path with a step back",
         fileNaming(sleeper.pid(),
                    cluster.path() + QStringLiteral("/../") + QFileInfo(cluster.path()).fileName()),
         engine, Kind::Engine, QString()},
        {"another user",
         file,
         {user + 1, sleepProgram(), cluster.path()},
         Kind::Other,
         QStringLiteral("it runs as user %1 (effective %1), not as user %2").arg(user).arg(user + 1)},
        {"another program named like it",
         file,
         {user, QTemporaryDir().path() + QStringLiteral("/sleep"), cluster.path()},
         Kind::Other,
         QStringLiteral("it does not run the engine's program")},
        {"working in another folder",
         fileNaming(sleeper.pid(), elsewhere.path()),
         {user, sleepProgram(), elsewhere.path()},
         Kind::Other,
         QStringLiteral("it does not work in the cluster's folder")},
        {"a file naming another cluster", fileNaming(sleeper.pid(), elsewhere.path()), engine, Kind::Other,
         QStringLiteral("its process file names another cluster")},
        {"a file naming no cluster", fileNaming(sleeper.pid(), QString()), engine, Kind::Other,
         QStringLiteral("its process file names another cluster")},
        {"no number", fileNaming(std::nullopt, cluster.path()), engine, Kind::None, QString()},
        {"the system's first process", fileNaming(1, cluster.path()), engine, Kind::Other,
         QStringLiteral("no engine has that number")},
        {"0, this process's group", fileNaming(0, cluster.path()), engine, Kind::Other,
         QStringLiteral("no engine has that number")},
        {"-1, every process", fileNaming(-1, cluster.path()), engine, Kind::Other,
         QStringLiteral("no engine has that number")},
        {"past INT_MAX", fileNaming(qint64(INT_MAX) + 1, cluster.path()), engine, Kind::Other,
         QStringLiteral("no engine has that number")},
        {"4294967295", fileNaming(4294967295LL, cluster.path()), engine, Kind::Other,
         QStringLiteral("no engine has that number")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Process::EngineProcess proven = Process::ProveEngine(c.file, c.expected);
        EXPECT_EQ(proven.kind(), c.kind) << proven.why();
        EXPECT_TRUE(proven.why().startsWith(c.why)) << proven.why();
        EXPECT_EQ(proven.pid(), c.file.pid.value_or(0));
        // Only the engine is signalled.
        EXPECT_EQ(proven.signal(0), c.kind == Kind::Engine);
    }
}

TEST(EngineProof, TheHandleReachesOnlyTheProcessItWasProvenFor) {
    QTemporaryDir cluster;
    auto sleeper = std::make_unique<Sleeper>(cluster.path());
    const qint64 pid = sleeper->pid();
    const Process::EngineFile file = fileNaming(pid, cluster.path());
    const Process::EngineIdentity engine{qint64(::geteuid()), sleepProgram(), cluster.path()};
    Process::EngineProcess proven = Process::ProveEngine(file, engine);
    ASSERT_EQ(proven.kind(), Kind::Engine) << proven.why();
    EXPECT_EQ(proven.parent(), qint64(::getpid()));
    EXPECT_FALSE(proven.waitEnded(0));
    EXPECT_TRUE(proven.signal(0));

    // Moved, the handle goes along.
    Process::EngineProcess held = std::move(proven);
    EXPECT_EQ(proven.kind(), Kind::None);
    EXPECT_FALSE(proven.signal(0));
    EXPECT_TRUE(held.signal(0));

    // Ended and reaped: whatever process gets its number later, the handle reaches none.
    sleeper.reset();
    EXPECT_TRUE(held.waitEnded(10000));
    errno = 0;
    EXPECT_FALSE(held.signal(SIGINT));
    EXPECT_EQ(errno, ESRCH);
    // The same file read again names no process.
    EXPECT_EQ(Process::ProveEngine(file, engine).kind(), Kind::None);
}

TEST(EngineProof, AnEngineAskedToEndIsWaitedForUntilItEnds) {
    QTemporaryDir cluster;
    Sleeper sleeper(cluster.path());
    const Process::EngineProcess proven = Process::ProveEngine(
        fileNaming(sleeper.pid(), cluster.path()), {qint64(::geteuid()), sleepProgram(), cluster.path()});
    ASSERT_EQ(proven.kind(), Kind::Engine) << proven.why();
    ASSERT_TRUE(proven.signal(SIGINT));
    EXPECT_TRUE(proven.waitEnded(60000));
    EXPECT_TRUE(sleeper.process.waitForFinished(10000));
    EXPECT_EQ(sleeper.process.exitStatus(), QProcess::CrashExit);
}
