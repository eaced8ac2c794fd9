#pragma once
// Shared pieces of the server tests: window recorders, a configured server with folders on disk,
// a stand-in control program, and clean-up of the program-wide state.
#include "app/BuilderModule.h"
#include "app/HandleModule.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "server/VVuzevav.h"
#include "server/WindowHooks.h"
#include "support/ScriptedPeer.h"
#include "support/ScriptedPrompt.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <stdexcept>

namespace servertest {

struct RecordingWindow : VVuzevav::MainWindowHooks {
    QStringList calls;
    qint64 selected = 0;
    QMap<QString, qint64> counters; // by ID as given
    int throwOnUpdateStatus = 0;    // that many UpdateStatus calls fail

    void UpdateStatus() override {
        calls << QStringLiteral("UpdateStatus");
        if (throwOnUpdateStatus > 0) {
            --throwOnUpdateStatus;
            throw std::runtime_error("window failure");
        }
    }
    void UpdateUserList() override { calls << QStringLiteral("UpdateUserList"); }
    void UpdateBackup() override { calls << QStringLiteral("UpdateBackup"); }
    void InvalidateServerList() override { calls << QStringLiteral("InvalidateServerList"); }
    qint64 SelectedServerNum() override { return selected; }
    void SetUserCounter(const QString& id, qint64 counter) override {
        calls << QStringLiteral("SetUserCounter");
        counters[id] = counter;
    }
    qsizetype count(const QString& call) const { return calls.count(call); }
};

struct RecordingPanel : VVuzevav::PrefPanelHooks {
    QList<QPair<QString, QString>> records; // (server ID, data)
    QStringList states;                     // "stopped <ID>", "running <ID>"
    void SetV(const QString& serverID, const QString& data) override { records.append({serverID, data}); }
    void ServerStopped(const QString& serverID) override { states << QStringLiteral("stopped ") + serverID; }
    void ServerRunning(const QString& serverID) override { states << QStringLiteral("running ") + serverID; }
};

inline const QString kConfigs = VVuzevav::ConfigurationsKey;

inline void writeConfiguration(const QString& id, qint64 basePort, const QString& autoStart = {},
                               const QString& name = QStringLiteral("Server"), const QString& dataPath = {}) {
    const QString key = kConfigs + QLatin1Char('\\') + id;
    platform::Registry::setValue(key, QString(), id);
    platform::Registry::setValue(key, QStringLiteral("Name"), name);
    platform::Registry::setValue(key, QStringLiteral("BasePort"), basePort);
    platform::Registry::setValue(key, QStringLiteral("DataPath"), dataPath);
    if (!autoStart.isNull()) platform::Registry::setValue(key, QStringLiteral("AutoStart"), autoStart);
}

// "<Documents>/Vantorel/<id>/Data" with its Logs and database folders.
inline QString makeDefaultDataFolder(const QString& id) {
    const QString data = testenv::documents() + QStringLiteral("/Vantorel/") + id + QStringLiteral("/Data");
    QDir().mkpath(data + QStringLiteral("/Logs"));
    QDir().mkpath(data + QStringLiteral("/database"));
    QDir().mkpath(data + QStringLiteral("/Modules"));
    return data;
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// The bytes of a literal, embedded 0x00 bytes included.
template <size_t N> QByteArray raw(const char (&text)[N]) {
    return QByteArray(text, qsizetype(N - 1));
}

inline QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A process number that is known to be gone: a child that has ended and been reaped.
inline qint64 goneProcessNumber() {
    QProcess child;
    child.start(QStringLiteral("true"), {});
    child.waitForStarted(5000);
    const qint64 pid = child.processId();
    child.waitForFinished(5000);
    return pid;
}

// Everything one test needs: recorders and a scripted prompt installed, a Components folder with
// a stand-in control program that records its arguments, and the server list emptied afterwards.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        VVuzevav::InstallMainWindow(&window);
        VVuzevav::InstallPrefPanel(&panel);
        ASSERT_TRUE(components.isValid());
        BuilderModule::ComponentsFolder = components.path();
        argsFile = components.path() + QStringLiteral("/launched.txt");
    }
    void TearDown() override {
        for (const QByteArray& pid : readFile(standInPids()).split('\n'))
            if (pid.toLongLong() > 0) platform::terminateProcess(pid.toLongLong());
        for (auto& server : VVuzevav::Server)
            if (server) server->Release();
        VVuzevav::Server.clear();
        VVuzevav::InstallMainWindow(nullptr);
        VVuzevav::InstallPrefPanel(nullptr);
        BuilderModule::ComponentsFolder.clear();
        testenv::waitFor([] { return false; }, 20); // let deferred deletions run
    }

    // Components/VControl/VControl.exe: a shell script that writes its arguments, one a line.
    void installStandInControlProgram() {
        QDir().mkpath(components.path() + QStringLiteral("/VControl"));
        const QString exe = components.path() + QStringLiteral("/VControl/VControl.exe");
        // It then stays, as a control program does until it has connected; TearDown ends it. One
        // that TearDown missed (it had not written its number yet) ends with the test's process,
        // and after a minute at the latest, so nothing holds the test's output open.
        writeFile(exe, QStringLiteral("#!/bin/sh\necho $$ >> '%2'\n"
                                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1.tmp'\n"
                                      "mv '%1.tmp' '%1'\n"
                                      "i=0\nwhile [ $i -lt 300 ] && kill -0 %3 2>/dev/null; do\n"
                                      "  sleep 0.2\n  i=$((i + 1))\ndone\n")
                           .arg(argsFile, standInPids())
                           .arg(QCoreApplication::applicationPid())
                           .toUtf8());
        QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString standInPids() const { return components.path() + QStringLiteral("/pids.txt"); }
    QStringList launchedArguments(int ms = 5000) {
        testenv::waitFor([&] { return QFile::exists(argsFile); }, ms);
        QString text = QString::fromUtf8(readFile(argsFile));
        if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
        return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    }

    // A server object in the list, with default folders on disk and a free base port.
    std::shared_ptr<VVuzevav::ServerClass> addServer(const QString& id = QStringLiteral("A2C4")) {
        auto server = std::make_shared<VVuzevav::ServerClass>();
        server->ID = id;
        server->Name = QStringLiteral("Alpha");
        server->BasePort = testenv::freeBasePort();
        dataFolder = makeDefaultDataFolder(id);
        server->ServerNum = VVuzevav::Server.upperBound() + 1;
        server->FindFolders();
        VVuzevav::Server.append(server);
        return server;
    }

    // A started server whose control program (the peer) has connected to the listening port.
    std::shared_ptr<VVuzevav::ServerClass> connectedServer(testenv::ScriptedPeer& peer,
                                                           const QString& id = QStringLiteral("A2C4")) {
        installStandInControlProgram();
        auto server = addServer(id);
        EXPECT_TRUE(server->Start());
        EXPECT_TRUE(peer.connectTo(quint16(server->BasePort + 2)));
        EXPECT_TRUE(testenv::waitFor([&] { return server->Connected(); }));
        return server;
    }

    QString logText() {
        return QString::fromUtf8(readFile(dataFolder + QStringLiteral("/Logs/Vantorel_Log.txt")));
    }

    RecordingWindow window;
    RecordingPanel panel;
    testenv::ScriptedPrompt prompt;
    QTemporaryDir components;
    QString argsFile;
    QString dataFolder;
};

} // namespace servertest
