// The window driving the real control program: start a server, see it come up, stop it.
#include "MainWindowFixture.h"

#include "support/DatabaseTemplate.h"

#include <QFileInfo>

using namespace mwtest;

TEST_F(MainWindowTest, StartAndStopWithTheRealControlProgram) {
    const QString program = testenv::binDir() + "/Components/VControl/VControl.exe";
    if (!QFileInfo(program).isExecutable()) GTEST_SKIP() << "the control program is not built: " << program;
    BuilderModule::ComponentsFolder = testenv::binDir() + "/Components";
    configure(1);
    open();
    Button* start = window->StartButton();
    ASSERT_EQ(start->Caption, QStringLiteral("Start Server"));

    click(start, {10, 10});
    EXPECT_EQ(window->ServerStatusTx()->text(), QStringLiteral("Starting"));
    EXPECT_TRUE(start->Disabled);
    ASSERT_TRUE(
        testenv::waitFor([&] { return window->ServerStatusTx()->text() == QStringLiteral("Active"); }, 90000))
        << window->ServerStatusTx()->text() << " / " << testenv::debugLog();
    EXPECT_EQ(start->Caption, QStringLiteral("Stop Server"));
    EXPECT_FALSE(start->Disabled);
    const qint64 limit = server(1)->UserLimit;
    EXPECT_GT(limit, 0);
    EXPECT_TRUE(window->CountTx()->text().contains(QString::number(limit))) << window->CountTx()->text();
    EXPECT_TRUE(window->MenuBackupCreate()->isEnabled());

    click(start, {10, 10});
    EXPECT_TRUE(prompt.questions.isEmpty());
    EXPECT_EQ(window->ServerStatusTx()->text(), QStringLiteral("Closing"));
    ASSERT_TRUE(testenv::waitFor(
        [&] { return window->ServerStatusTx()->text() == QStringLiteral("Inactive"); }, 60000))
        << window->ServerStatusTx()->text().toStdString();
    EXPECT_EQ(start->Caption, QStringLiteral("Start Server"));
    EXPECT_EQ(window->CountTx()->text(), QString());
    EXPECT_FALSE(window->MenuBackupCreate()->isEnabled());
    // The engine has ended with the stop; what it kept outside the data folder goes too.
    testenv::removeDatabaseHome(server(1)->GetDataPath());
}
