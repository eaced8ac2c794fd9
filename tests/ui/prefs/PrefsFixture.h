#pragma once
// Shared pieces of the preference-page tests: a configured server object with its folders on
// disk, a scripted control program connected to it on loopback, a scripted prompt, and
// clean-up of the program-wide state.
#include "app/BuilderModule.h"
#include "app/HandleModule.h"
#include "server/VVuzevav.h"
#include "support/ScriptedPeer.h"
#include "support/ScriptedPrompt.h"
#include "support/TestEnv.h"
#include "ui/prefs/IPFilterDialog.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QWidget>

#include <memory>

namespace prefstest {

// Errors reported since construction.
struct LogMark {
    qsizetype at = testenv::debugLog().size();
    QString since() const { return testenv::debugLog().mid(at); }
    QStringList lines() const { return since().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
};

inline QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class PrefsTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (IPFilterDialog* d = IPFilterDialog::Existing()) d->close();
        testenv::waitFor([] { return false; }, 20); // deferred deletions
        for (auto& server : VVuzevav::Server)
            if (server) server->Release();
        VVuzevav::Server.clear();
        testenv::waitFor([] { return false; }, 20);
    }

    // A server object in the list with "<Documents>/Vantorel/<id>/Data" (Logs, Modules) on disk.
    std::shared_ptr<VVuzevav::ServerClass> addServer(const QString& id = QStringLiteral("A2C4")) {
        auto server = std::make_shared<VVuzevav::ServerClass>();
        server->ID = id;
        server->Name = QStringLiteral("Alpha");
        server->BasePort = testenv::freeBasePort();
        dataFolder = testenv::documents() + QStringLiteral("/Vantorel/") + id + QStringLiteral("/Data");
        QDir(dataFolder).removeRecursively(); // nothing left from an earlier test of this process
        QDir().mkpath(dataFolder + QStringLiteral("/Logs"));
        QDir().mkpath(dataFolder + QStringLiteral("/Modules"));
        modulesFolder = dataFolder + QStringLiteral("/Modules");
        server->ServerNum = VVuzevav::Server.upperBound() + 1;
        server->FindFolders();
        VVuzevav::Server.append(server);
        return server;
    }

    // The monitor's outgoing control connection to peer, which plays the control program.
    void connect(const std::shared_ptr<VVuzevav::ServerClass>& server, testenv::ScriptedPeer& peer) {
        ASSERT_TRUE(peer.listen(quint16(server->BasePort + 3)));
        server->TryToConnect();
        ASSERT_TRUE(peer.waitConnected());
        ASSERT_TRUE(testenv::waitFor([&] { return server->Connected(); }));
    }

    // The frames with keyword that peer received, once a marker sent after them has arrived
    // (the connection keeps the order, so nothing sent before the marker is still on its way).
    QList<testenv::PeerFrame> framesBefore(const std::shared_ptr<VVuzevav::ServerClass>& server,
                                           testenv::ScriptedPeer& peer, const QByteArray& keyword) {
        static int markers = 0;
        const QByteArray marker = QByteArray::number(++markers);
        EXPECT_TRUE(server->Send(QStringLiteral("kMRK"), QString::fromLatin1(marker)));
        EXPECT_TRUE(testenv::waitFor([&] {
            for (const testenv::PeerFrame& f : peer.received)
                if (f.keyword == "kMRK" && f.data == marker) return true;
            return false;
        }));
        QList<testenv::PeerFrame> out;
        for (const testenv::PeerFrame& f : peer.received) {
            if (f.keyword == "kMRK" && f.data == marker) break;
            if (f.keyword == keyword) out << f;
        }
        return out;
    }

    testenv::ScriptedPrompt prompt;
    QString dataFolder;
    QString modulesFolder;
};

} // namespace prefstest
