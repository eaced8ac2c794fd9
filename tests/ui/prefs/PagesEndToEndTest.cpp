// The Backup and Server pages against the real control program: a saved page lands in the
// server's preference files and comes back when the page is shown again; a stopped server
// takes nothing.
#include "PageFixture.h"

#include "support/DatabaseTemplate.h"

#include <QFileInfo>

using namespace pagetest;

namespace {

class PagesEndToEnd : public PageTest {
protected:
    void TearDown() override {
        // Never leave a control program behind.
        if (VVuzevav::Server.contains(1) && !server(1)->Status.isEmpty()) {
            server(1)->Stop(QString());
            testenv::waitFor([&] { return server(1)->Status.isEmpty(); }, 60000);
            testenv::removeDatabaseHome(server(1)->GetDataPath());
        }
        PageTest::TearDown();
    }
    // Waits until the page's request was answered.
    static bool answered(PrefPage* page) {
        return page && testenv::waitFor([&] { return !page->Request().Pending(); }, 20000);
    }
    static QByteArray fileBytes(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

TEST_F(PagesEndToEnd, SavedPagesReachThePreferenceFilesAndComeBack) {
    const QString program = testenv::binDir() + "/Components/VControl/VControl.exe";
    if (!QFileInfo(program).isExecutable()) GTEST_SKIP() << "the control program is not built: " << program;
    BuilderModule::ComponentsFolder = testenv::binDir() + "/Components";
    configure(1);
    open();
    clickButton(window->StartButton());
    ASSERT_TRUE(testenv::waitFor([&] { return server(1)->Status == "active"; }, 20000))
        << testenv::debugLog();
    const QString prefs = testenv::documents() + "/Vantorel/S001/Data/Preferences";

    ui::ShowPreferences(1);
    choose("backup");
    ASSERT_TRUE(answered(panel()->PrefBackup()));
    PrefPanel* w = panel();
    w->BackupCyclePop()->Set("daily");
    w->BackupKeepPop()->Set("30");
    clickButton(w->BackupSaveButton());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
    const QByteArray backupRecord = backup({"daily", "30", "default", "1", "0;12;"}).toUtf8();
    EXPECT_TRUE(testenv::waitFor([&] { return fileBytes(prefs + "/backup.rec") == backupRecord; }, 20000))
        << fileBytes(prefs + "/backup.rec").toStdString();

    // Shown again: the page asks anew and shows what was saved.
    choose("general");
    w->BackupCyclePop()->Set("multi");
    choose("backup");
    ASSERT_TRUE(answered(panel()->PrefBackup()));
    EXPECT_EQ(w->BackupCyclePop()->Get(), "daily");
    EXPECT_EQ(w->BackupKeepPop()->Get(), "30");
    EXPECT_EQ(backupPage()->Preset, QString::fromUtf8(backupRecord));
    EXPECT_FALSE(backupPage()->Modified);

    // The Server page the same way.
    choose("server");
    ASSERT_TRUE(answered(panel()->PrefServer()));
    clickBox(w->ServerExternalAccessCheck());
    retype(w->ServerExternalPortEdit(), "7800");
    clickButton(w->ServerSaveButton());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
    const QString written = serverSetup({w->ServerInternalAccessCheck()->isChecked() ? "WG_TCP" : "", "",
                                         w->ServerInternalAccessCheck()->isChecked() ? "7744" : "", "WG_TCP",
                                         "", "7800", "0", "0", "0"});
    EXPECT_TRUE(
        testenv::waitFor([&] { return fileBytes(prefs + "/serversetup.rec") == written.toUtf8(); }, 20000))
        << fileBytes(prefs + "/serversetup.rec").toStdString();
    choose("general");
    choose("server");
    ASSERT_TRUE(answered(panel()->PrefServer()));
    EXPECT_TRUE(w->ServerExternalAccessCheck()->isChecked());
    EXPECT_EQ(w->ServerExternalPortEdit()->text(), "7800");

    // Stopped: a save sends nothing and says so.
    clickButton(window->StartButton());
    ASSERT_TRUE(testenv::waitFor([&] { return server(1)->Status.isEmpty(); }, 60000));
    clickBox(w->ServerPasswordQualityCheck());
    clickButton(w->ServerSaveButton());
    EXPECT_EQ(prompt.messages, QStringList{"Please start the server first."});
    EXPECT_TRUE(serverPage()->Modified);
    EXPECT_EQ(fileBytes(prefs + "/serversetup.rec"), written.toUtf8());
    // The engine has ended with the stop; what it kept outside the data folder goes too.
    testenv::removeDatabaseHome(server(1)->GetDataPath());
}

} // namespace
