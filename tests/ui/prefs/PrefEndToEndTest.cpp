// The preferences window with the real control program: the status gate before the start, and
// the Server page's request answered by the running server.
#include "support/DatabaseTemplate.h"
#include "support/TestEnv.h"
#include "ui/prefs/PrefPanelFixture.h"

#include <QFileInfo>

using namespace preftest;

namespace {

class PrefEndToEndTest : public PrefPanelTest {};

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

} // namespace
