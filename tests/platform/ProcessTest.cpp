/*
 * Runs real programs and child processes and judges the platform calls by what the file system and
 * the process table show afterwards. The programs are looked up on the PATH, so touch and sleep
 * have to be installed. A process number is answered with alive, gone or unknown, the last for
 * numbers that cannot name a process.
 */
#include "platform/Process.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <sys/wait.h>
#include <unistd.h>

using platform::Liveness;

// Arguments travel as they are: no shell ever sees them.
TEST(Process, StartDetachedPassesArgumentsLiterallyInTheWorkingFolder) {
    QTemporaryDir work;
    const QString touch = QStandardPaths::findExecutable(QStringLiteral("touch"));
    ASSERT_FALSE(touch.isEmpty());
    const QStringList names{QStringLiteral("a b; touch injected"), QStringLiteral("$(touch x2)"),
                            QStringLiteral("quote\"d 'name'"), QStringLiteral("*")};
    const platform::StartResult result = platform::startDetached(touch, names, work.path());
    ASSERT_TRUE(result.started) << result.error.toStdString();
    EXPECT_GT(result.pid, 0);
    // The start does not wait for the program to end. touch creates its files in argument order,
    // so once the last name exists the earlier ones do too.
    ASSERT_TRUE(testenv::waitFor([&] { return QFile::exists(work.filePath(names.last())); }, 10000));
    for (const QString& name : names)
        EXPECT_TRUE(QFile::exists(work.filePath(name))) << name.toStdString();
    // A shell would have left extra files such as "injected" or "x2"; four arguments must give
    // exactly four files.
    EXPECT_EQ(QDir(work.path()).entryList(QDir::Files).size(), names.size());
}

TEST(Process, StartOfAMissingProgramSaysWhy) {
    const platform::StartResult result =
        platform::startDetached(QStringLiteral("/nonexistent/VControl.exe"), {});
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.pid, 0);
    EXPECT_FALSE(result.error.isEmpty());
}

TEST(Process, LivenessOfRunningEndedAndInvalidNumbers) {
    EXPECT_EQ(platform::processLiveness(QCoreApplication::applicationPid()), Liveness::Alive);
    EXPECT_EQ(platform::processLiveness(1), Liveness::Alive); // may belong to another user: still alive
    // 1 << 40 does not fit a 32-bit pid_t: cut down it would become 0, which kill() takes as the
    // caller's whole process group.
    for (qint64 pid : {qint64(0), qint64(-1), qint64(1) << 40})
        EXPECT_EQ(platform::processLiveness(pid), Liveness::Unknown);
}

TEST(Process, TerminateEndsADetachedProcess) {
    const QString sleepProgram = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(sleepProgram.isEmpty());
    QProcess child;
    child.start(sleepProgram, {QStringLiteral("30")});
    ASSERT_TRUE(child.waitForStarted(10000));
    const qint64 pid = child.processId();
    EXPECT_EQ(platform::processLiveness(pid), Liveness::Alive);
    EXPECT_TRUE(platform::terminateProcess(pid));
    ASSERT_TRUE(child.waitForFinished(10000)); // reaped here, so the number is gone
    EXPECT_EQ(platform::processLiveness(pid), Liveness::Gone);
    EXPECT_FALSE(platform::terminateProcess(pid));
    // Number 0 must be refused before any signal is sent, or the test would end its own process
    // group.
    EXPECT_FALSE(platform::terminateProcess(0));
}

// A child that has ended but was not reaped yet still has its number: it runs nothing, so it
// must not keep a server counted as running.
TEST(Process, AnEndedButUnreapedChildCountsAsGone) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit() skips the exit handlers and output buffers that the child copied from the test
    // program.
    if (pid == 0) ::_exit(0);
    EXPECT_TRUE(testenv::waitFor([&] { return platform::processLiveness(pid) == Liveness::Gone; }, 10000));
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(platform::processLiveness(pid), Liveness::Gone);
}
