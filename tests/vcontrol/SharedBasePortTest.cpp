// Two configurations on one base port: at the monitor's start-up the real control program of
// the first answers on BasePort + 3, and only the first is taken over by it.
#include "ControlHarness.h"

#include "app/BuilderModule.h"
#include "platform/Registry.h"
#include "server/VVuzevav.h"
#include "support/DatabaseTemplate.h"
#include "support/ScriptedPrompt.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

using namespace vctest;

TEST(SharedBasePort, OnlyTheServerWhoseControlProgramAnswersIsTakenOver) {
    ControlHarness h; // server "AB2C", run by the real control program
    ASSERT_NE(h.basePort(), 0);
    h.configure();
    MonitorLink* first = h.launch();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->expect("count"));
    // A second configuration on the same base port; nothing of its own runs.
    const QString other = VVuzevav::ConfigurationsKey + QStringLiteral("\\CD3E");
    platform::Registry::setValue(other, QString(), QStringLiteral("CD3E"));
    platform::Registry::setValue(other, QStringLiteral("Name"), QStringLiteral("Second"));
    platform::Registry::setValue(other, QStringLiteral("BasePort"), qint64(h.basePort()));
    platform::Registry::setValue(other, QStringLiteral("DataPath"), QString());

    testenv::ScriptedPrompt prompt;
    BuilderModule::ComponentsFolder = testenv::binDir() + QStringLiteral("/Components");
    VVuzevav::Server.clear();
    VVuzevav::ReadConfigurations(false, VVuzevav::AutoStart::AfterConnectionAttempt);
    ASSERT_EQ(VVuzevav::Server.upperBound(), 2);
    const auto own = VVuzevav::Server[1];
    const auto second = VVuzevav::Server[2];
    ASSERT_EQ(own->ID, h.id);
    ASSERT_EQ(second->ID, QStringLiteral("CD3E"));
    VVuzevav::TryVControlConnection();
    ASSERT_TRUE(testenv::waitFor([] { return VVuzevav::ConnectionAttemptsSettled(); }, 15000));
    ASSERT_TRUE(testenv::waitFor([&] { return own->Status == QLatin1String("active"); }, 10000));
    EXPECT_TRUE(own->VControlReconnected);

    // The second shows as not running, and nothing it sends reaches the first's program.
    testenv::waitFor([] { return false; }, 300);
    EXPECT_FALSE(second->Connected());
    EXPECT_FALSE(second->VControlReconnected);
    EXPECT_TRUE(second->Status.isEmpty()) << second->Status.toStdString();
    EXPECT_EQ(second->UserLimit, 0);
    EXPECT_FALSE(second->Send(QStringLiteral("kCRB"), QString())) << "a backup of the first would be made";
    EXPECT_TRUE(testenv::debugLog().contains(QStringLiteral("not by the control program of server CD3E")))
        << testenv::debugLog().toStdString();
    // Starting it says that the port is taken; the first keeps running.
    EXPECT_FALSE(second->Start());
    ASSERT_EQ(prompt.messages.size(), 1) << prompt.messages.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(prompt.messages.first().contains(QString::number(h.basePort() + 3)))
        << prompt.messages.first().toStdString();
    EXPECT_TRUE(own->Connected());
    EXPECT_TRUE(first->connected());

    for (auto& server : VVuzevav::Server)
        if (server) server->Release();
    VVuzevav::Server.clear();
    BuilderModule::ComponentsFolder.clear();
    first->send("kQIT");
    EXPECT_TRUE(h.waitFinished(30000));
}
