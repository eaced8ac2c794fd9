// The built program, started as a child process with its own HOME, registry file and debug log.
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

struct PrivateRun {
    QTemporaryDir home;
    QProcess process;

    QString registryFile() const { return home.filePath(QStringLiteral(".config/Vantorel/registry.json")); }
    QString debugLog() const { return home.filePath(QStringLiteral("debug.log")); }

    void start(const QString& program) {
        QDir(home.path()).mkpath(QStringLiteral("Documents"));
        QDir(home.path()).mkpath(QStringLiteral(".config"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
        env.insert(QStringLiteral("XDG_DOCUMENTS_DIR"), home.filePath(QStringLiteral("Documents")));
        env.insert(QStringLiteral("VUZEVAV_REGISTRY_FILE"), registryFile());
        env.insert(QStringLiteral("VUZEVAV_DEBUG_LOG"), debugLog());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(home.path());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, {});
    }

    ~PrivateRun() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

} // namespace

TEST(Program, RunsQuietlyWithComponentsBesideIt) {
    ASSERT_TRUE(QFileInfo(testenv::binDir() + QStringLiteral("/Components")).isDir());
    PrivateRun run;
    run.start(testenv::binDir() + QStringLiteral("/vuzevav"));
    ASSERT_TRUE(run.process.waitForStarted(10000)) << run.process.errorString().toStdString();
    EXPECT_FALSE(run.process.waitForFinished(1000)) << "exit code " << run.process.exitCode();
    run.process.kill();
    run.process.waitForFinished(5000);
    EXPECT_FALSE(QFile::exists(run.registryFile()));
    EXPECT_FALSE(QFile::exists(run.debugLog()) && QFileInfo(run.debugLog()).size() > 0);
}

// Alone in a folder, the program stops at the message about the missing folder and waits for
// the user (the message itself is checked in-process): it neither crashes nor goes on.
TEST(Program, WithoutComponentsWaitsAtTheMessage) {
    QTemporaryDir folder;
    const QString copy = folder.filePath(QStringLiteral("vuzevav"));
    ASSERT_TRUE(QFile::copy(testenv::binDir() + QStringLiteral("/vuzevav"), copy));
    PrivateRun run;
    run.start(copy);
    ASSERT_TRUE(run.process.waitForStarted(10000));
    EXPECT_FALSE(run.process.waitForFinished(1000));
    run.process.kill();
    run.process.waitForFinished(5000);
    EXPECT_FALSE(QFile::exists(run.registryFile()));
    EXPECT_FALSE(QFile::exists(run.debugLog()) && QFileInfo(run.debugLog()).size() > 0);
}

// Whatever umask it is started with, the program keeps what it writes to itself: its umask is
// 077 and its debug log is readable by the user alone.
TEST(Program, KeepsWhatItWritesPrivate) {
    PrivateRun run;
    // A configuration the program skips: the reason is in the debug log at once.
    QDir().mkpath(QFileInfo(run.registryFile()).absolutePath());
    QFile registry(run.registryFile());
    ASSERT_TRUE(registry.open(QIODevice::WriteOnly));
    registry.write(R"({"HKEY_CURRENT_USER":{"Software":{"Vantorel":{"Configurations":)"
                   R"({"AB2C":{"":"AB2C","Name":"Alpha","BasePort":0,"DataPath":""}}}}}})");
    registry.close();
    const mode_t before = ::umask(0);
    run.start(testenv::binDir() + QStringLiteral("/vuzevav"));
    ::umask(before);
    ASSERT_TRUE(run.process.waitForStarted(10000)) << run.process.errorString().toStdString();
    ASSERT_TRUE(testenv::waitFor([&] { return QFileInfo(run.debugLog()).size() > 0; }, 60000));
    struct stat st = {};
    ASSERT_EQ(::stat(QFile::encodeName(run.debugLog()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QFile status(QStringLiteral("/proc/%1/status").arg(run.process.processId()));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    QByteArray umaskLine;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("Umask:")) umaskLine = line.mid(6).trimmed();
    EXPECT_EQ(umaskLine, "0077");
}
