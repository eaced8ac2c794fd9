#pragma once
// Shared pieces of the main-window tests: configurations in the private registry, the window
// opened on them, a scripted prompt, mouse input on the drawn controls and clean-up.
#include "app/BuilderModule.h"
#include "app/HandleModule.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "server/VVuzevav.h"
#include "support/DatabaseTemplate.h"
#include "support/ScriptedPeer.h"
#include "support/ScriptedPrompt.h"
#include "support/TestEnv.h"
#include "ui/EntryPoints.h"
#include "ui/main/MainWindow.h"
#include "ui/main/MenuBar1.h"
#include "widgets/Widgets.h"

#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMouseEvent>

namespace mwtest {

inline const QString kConfigs = VVuzevav::ConfigurationsKey;
inline const QString kWindowKey =
    QStringLiteral("HKEY_CURRENT_USER\\Software\\Vantorel\\Preferences\\Vuzevav\\MainWindow");

inline void writeConfiguration(const QString& id, const QString& name, qint64 basePort,
                               const QString& dataPath = {}) {
    // One write of the registry file for the record (a list of hundreds is written this way).
    platform::Registry::setValues(kConfigs + QLatin1Char('\\') + id,
                                  {{QString(), id},
                                   {QStringLiteral("Name"), name},
                                   {QStringLiteral("BasePort"), basePort},
                                   {QStringLiteral("DataPath"), dataPath}});
}

// "<Documents>/Vantorel/<id>/Data" with Logs and Modules.
inline QString makeDataFolder(const QString& id) {
    const QString data = testenv::documents() + QStringLiteral("/Vantorel/") + id + QStringLiteral("/Data");
    QDir().mkpath(data + QStringLiteral("/Logs"));
    QDir().mkpath(data + QStringLiteral("/Modules"));
    return data;
}

// Sends a mouse event to w at local point p, as the toolkit delivers it.
inline void mouse(QWidget* w, QEvent::Type type, QPoint p, Qt::MouseButtons held = Qt::NoButton) {
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, QPointF(p), QPointF(w->mapToGlobal(p)), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}
inline void press(QWidget* w, QPoint p) {
    mouse(w, QEvent::MouseButtonPress, p, Qt::LeftButton);
}
inline void release(QWidget* w, QPoint p) {
    mouse(w, QEvent::MouseButtonRelease, p);
}
inline void click(QWidget* w, QPoint p) {
    mouse(w, QEvent::MouseMove, p);
    press(w, p);
    release(w, p);
}

// The colour at (x, y) of what w shows.
inline QRgb pixel(QWidget* w, int x, int y) {
    const QImage img = w->grab().toImage();
    return img.pixel(x * img.width() / qMax(1, w->width()), y * img.height() / qMax(1, w->height())) &
           0xFFFFFF;
}

class MainWindowTest : public ::testing::Test {
protected:
    void TearDown() override {
        // A control program the test started is never left running, whatever the test did or
        // where it failed: it writes where the test writes, and the test runner waits for that
        // output to end (until the test's time limit) long after the test itself has ended.
        for (auto& server : VVuzevav::Server)
            if (server) endControlProgram(*server);
        if (MainWindow* w = MainWindow::Existing()) {
            MainWindow::ApplicationQuitting = true; // closing must not ask the loop to quit
            w->close();
        }
        testenv::waitFor([] { return false; }, 20); // deferred deletions
        for (auto& server : VVuzevav::Server)
            if (server) server->Release();
        VVuzevav::Server.clear();
        MainWindow::ApplicationQuitting = false;
        BuilderModule::ComponentsFolder.clear();
        HandleModule::PrefPanelVisible = false;
    }

    static void endControlProgram(VVuzevav::ServerClass& s) {
        const qint64 pid = s.VControlPID;
        const auto running = [pid] { return platform::processLiveness(pid) == platform::Liveness::Alive; };
        if (pid <= 0 || !running()) return;
        if (!s.Status.isEmpty() && s.Stop(QString()))
            testenv::waitFor([&] { return s.Status.isEmpty(); }, 60000);
        // Stopped, it ends by itself; one that never connected, or does not stop, is asked to end
        // (which also stops its database cleanly).
        if (!testenv::waitFor([&] { return !running(); }, 5000)) {
            platform::terminateProcess(pid);
            testenv::waitFor([&] { return !running(); }, 60000);
        }
        // What the engine kept outside the data folder goes too.
        testenv::removeDatabaseHome(s.GetDataPath());
    }

    // n configurations "Server 1".. with IDs S001.. and free base ports; read into the list.
    void configure(int n) {
        for (int i = 1; i <= n; ++i)
            writeConfiguration(QStringLiteral("S%1").arg(i, 3, 10, QLatin1Char('0')),
                               QStringLiteral("Server %1").arg(i), testenv::freeBasePort());
        VVuzevav::ReadConfigurations(false);
    }

    MainWindow* open() {
        window = MainWindow::Instance();
        return window;
    }

    std::shared_ptr<VVuzevav::ServerClass> server(qint64 n) { return VVuzevav::Server.at(n); }

    // Gives server n a connected control connection (the monitor's outgoing one) to peer.
    void connect(qint64 n, testenv::ScriptedPeer& peer) {
        auto s = server(n);
        ASSERT_TRUE(peer.listen(quint16(s->BasePort + 3)));
        s->TryToConnect();
        ASSERT_TRUE(peer.waitConnected());
        ASSERT_TRUE(testenv::waitFor([&] { return s->Connected(); }));
    }

    // Sets a server's state as the control connection would and refreshes the window.
    void setStatus(qint64 n, const QString& status, qint64 limit = 0, const QString& users = {}) {
        auto s = server(n);
        s->Status = status;
        s->UserLimit = limit;
        s->Userlist = users;
        window->UpdateUserList();
        window->UpdateStatus();
    }

    QWidget* list() { return window->ServerListCanvas(); }
    // The middle of entry n of the server list.
    static QPoint entry(int n) { return {90, 12 + 26 * (n - 1) + 13}; }

    void answer(std::initializer_list<platform::Answer> answers) {
        for (platform::Answer a : answers)
            prompt.answers.enqueue(a);
    }

    testenv::ScriptedPrompt prompt;
    MainWindow* window = nullptr;
};

} // namespace mwtest
