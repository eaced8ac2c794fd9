// The preferences window with the real control program: the status gate before the start, the
// Server page's request answered by the running server, and the Backup page while the control
// program cannot answer.
#include "support/DatabaseTemplate.h"
#include "support/TestEnv.h"
#include "ui/prefs/PrefBackupClass.h"
#include "ui/prefs/PrefPanelFixture.h"
#include "widgets/Widgets.h"

#include <QDirIterator>
#include <QFileInfo>

#include <signal.h>

using namespace preftest;

namespace {

class PrefEndToEndTest : public PrefPanelTest {
protected:
    // The control program this test's monitor started: the process running VControl.exe with
    // this test's private HOME.
    static qint64 controlProgramPid() {
        const QByteArray home = "HOME=" + QDir::homePath().toUtf8();
        QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            const QString dir = it.next();
            bool number = false;
            const qint64 pid = QFileInfo(dir).fileName().toLongLong(&number);
            if (!number) continue;
            QFile cmdline(dir + QStringLiteral("/cmdline"));
            if (!cmdline.open(QIODevice::ReadOnly)) continue;
            const QByteArray args = cmdline.readAll();
            if (!args.left(args.indexOf('\0')).endsWith("VControl.exe")) continue;
            QFile environ(dir + QStringLiteral("/environ"));
            if (!environ.open(QIODevice::ReadOnly)) continue;
            if (environ.readAll().split('\0').contains(home)) return pid;
        }
        return 0;
    }
};

TEST_F(PrefEndToEndTest, ServerPageAsksTheRunningServer) {
    const QString program = testenv::binDir() + "/Components/VControl/VControl.exe";
    if (!QFileInfo(program).isExecutable()) GTEST_SKIP() << "the control program is not built: " << program;
    BuilderModule::ComponentsFolder = testenv::binDir() + "/Components";
    configure(1);
    open();
    window->menuBar1()->choose("MenuFilePreferences");
    ASSERT_NE(panel(), nullptr);
    EXPECT_EQ(panel()->windowTitle(), "Preferences Server 1 (S001)");

    // Not started: the gate.
    choose("server");
    EXPECT_EQ(prompt.messages, QStringList{"Please start the server first."});
    EXPECT_EQ(page(), 0);
    EXPECT_EQ(log.made, 0);

    Button* start = window->StartButton();
    mwtest::click(start, {10, 10});
    ASSERT_TRUE(testenv::waitFor([&] { return window->ServerStatusTx()->text() == "Active"; }, 90000))
        << window->ServerStatusTx()->text() << " / " << testenv::debugLog();

    prompt.messages.clear();
    choose("server");
    EXPECT_TRUE(prompt.messages.isEmpty());
    EXPECT_EQ(page(), 6);
    ASSERT_EQ(log.made, 1);
    auto* serverPage = panel()->PrefServer();
    ASSERT_NE(serverPage, nullptr);
    EXPECT_EQ(serverPage->RecordKey(), "%serversetup");
    // The server's reply reaches the page that asked, once.
    ASSERT_TRUE(testenv::waitFor([&] { return log.records.size() == 1; }, 20000)) << testenv::debugLog();
    EXPECT_TRUE(log.records.first().startsWith("6:"));
    EXPECT_FALSE(serverPage->Request().Pending());
    EXPECT_EQ(reports("PrefPanel.SetV"), 0);

    // Stop the server again.
    mwtest::click(start, {10, 10});
    ASSERT_TRUE(testenv::waitFor([&] { return window->ServerStatusTx()->text() == "Inactive"; }, 60000));
    // The engine has ended with the stop; what it kept outside the data folder goes too.
    testenv::removeDatabaseHome(server(1)->GetDataPath());
}

// A page chosen while the control program cannot answer (here: stopped) waits for its record: its
// inputs take no edits and Save sends nothing, so the server's record stays as it is. The record,
// once the program goes on, fills the page.
TEST_F(PrefEndToEndTest, BackupPageTakesNoEditsWhileTheControlProgramIsHeld) {
    const QString program = testenv::binDir() + "/Components/VControl/VControl.exe";
    if (!QFileInfo(program).isExecutable()) GTEST_SKIP() << "the control program is not built: " << program;
    BuilderModule::ComponentsFolder = testenv::binDir() + "/Components";
    PrefPanel::Factory() = &PrefPanel::DefaultPage;
    configure(1);
    open();
    mwtest::click(window->StartButton(), {10, 10});
    ASSERT_TRUE(testenv::waitFor([&] { return window->ServerStatusTx()->text() == "Active"; }, 90000))
        << window->ServerStatusTx()->text() << " / " << testenv::debugLog();
    struct Finally {
        std::function<void()> run;
        ~Finally() { run(); }
    } stopServer{[this] {
        mwtest::click(window->StartButton(), {10, 10});
        testenv::waitFor([&] { return window->ServerStatusTx()->text() == "Inactive"; }, 60000);
        testenv::removeDatabaseHome(server(1)->GetDataPath());
    }};

    // The server's schedule, as the control program keeps it.
    const QString data = server(1)->GetDataPath();
    ASSERT_FALSE(data.isEmpty());
    const QString recordFile = data + "/Preferences/backup.rec";
    const QByteArray record = "weekly\x1c"
                              "30\x1c" +
                              (data + "/my backups;x").toUtf8() +
                              "\x1c"
                              "0\x1c"
                              "0;3;12;18;";
    {
        ASSERT_TRUE(QDir().mkpath(data + "/Preferences"));
        QFile f(recordFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(record);
    }
    auto stored = [&] {
        QFile f(recordFile);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
    };

    const qint64 pid = controlProgramPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid_t(pid), SIGSTOP), 0);
    struct Resume {
        qint64 pid;
        ~Resume() { ::kill(pid_t(pid), SIGCONT); }
    } resume{pid};

    window->menuBar1()->choose("MenuFilePreferences");
    ASSERT_NE(panel(), nullptr);
    choose("backup");
    ASSERT_EQ(page(), 5);
    PrefBackupClass* backup = PrefBackupClass::Of(panel());
    ASSERT_NE(backup, nullptr);
    ASSERT_TRUE(backup->Request().Pending());
    PrefPanel* w = panel();
    EXPECT_EQ(w->BackupLoadingTx()->text(), prefs::LoadingText());
    EXPECT_FALSE(w->BackupTime(2)->isEnabled());
    EXPECT_FALSE(w->BackupCyclePop()->isEnabled());
    EXPECT_TRUE(w->BackupSaveButton()->Disabled);

    // The user ticks 06 and saves: nothing changes, nothing is sent.
    w->BackupTime(2)->click();
    EXPECT_FALSE(w->BackupTime(2)->isChecked());
    EXPECT_FALSE(backup->HasChanges());
    EXPECT_FALSE(backup->Save());
    testenv::waitFor([] { return false; }, 300);

    ASSERT_EQ(::kill(pid_t(pid), SIGCONT), 0);
    ASSERT_TRUE(testenv::waitFor([&] { return !backup->Request().Pending(); }, 20000)) << testenv::debugLog();
    EXPECT_EQ(w->BackupLoadingTx()->text(), "");
    EXPECT_EQ(w->BackupCyclePop()->Get(), "weekly");
    EXPECT_EQ(w->BackupKeepPop()->Get(), "30");
    EXPECT_EQ(w->BackupTargetTx()->text(), QDir::toNativeSeparators(data + "/my backups;x"));
    EXPECT_TRUE(w->BackupCyclePop()->isEnabled());
    // Nothing was written meanwhile: the program answered the request only.
    testenv::waitFor([] { return false; }, 500);
    EXPECT_EQ(stored(), record);
}

} // namespace
