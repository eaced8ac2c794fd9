// Preference records arriving over real control connections: a record reaches only the page
// (or the approved-addresses dialog) whose request it answers, once; everything else is
// dropped with one report line, and no record opens a window.
#include "support/TestEnv.h"
#include "ui/prefs/PrefPanelFixture.h"

using namespace preftest;
using testenv::ScriptedPeer;

namespace {

const QByteArray kStx("\x02", 1);

TEST(SplitRecordTest, KeyAndRecordAroundTheSeparators) {
    struct Case {
        QString data, key, record;
    };
    const QChar stx(0x02);
    const QList<Case> cases = {
        {"%serversetup", "%serversetup", ""},
        {QString("%backup") + stx + "a;b", "%backup", "a;b"},
        {QString("%backup") + stx + "a" + stx + "rest", "%backup", "a"},
        {QString("%backup") + stx, "%backup", ""},
        {QString(stx) + "x", "", "x"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const prefs::Record r = prefs::SplitRecord(c.data);
        EXPECT_EQ(r.key, c.key) << c.data.toStdString();
        EXPECT_EQ(r.record, c.record) << c.data.toStdString();
    }
}

TEST(PrefRequestTest, OneReplyPerRequestFromTheServerAsked) {
    prefs::PrefRequest request;
    EXPECT_FALSE(request.Take("S001", "%backup")); // nothing asked
    request.Expect("S001", "%backup");
    EXPECT_FALSE(request.Take("S002", "%backup"));
    EXPECT_FALSE(request.Take("S001", "%serversetup"));
    EXPECT_TRUE(request.Take("s001", "%BACKUP"));
    EXPECT_FALSE(request.Take("S001", "%backup")); // answered already
    request.Expect("S001", "%backup");
    request.Cancel();
    EXPECT_FALSE(request.Take("S001", "%backup"));
    // Not sent (no such server): nothing pending.
    EXPECT_FALSE(request.Send("NONE", "%backup"));
    EXPECT_FALSE(request.Pending());
}

class RecordRoutingTest : public PrefPanelTest {
protected:
    // Two servers with connections; the window on server 1, active, showing the Server page.
    void openServerPage() {
        configure(2);
        open();
        connect(1, peer1);
        connect(2, peer2);
        server(1)->Status = "active";
        ui::ShowPreferences(1);
        choose("server");
        ASSERT_EQ(page(), 6);
        ASSERT_GE(peer1.waitForKeyword("kRPR"), 0);
        EXPECT_EQ(peer1.received.last().data, "%serversetup");
    }
    void reply(ScriptedPeer& peer, const QByteArray& data) { peer.send("kRPR", data); }
    // Waits until n report lines at "PrefPanel.SetV" were written.
    bool droppedCount(int n) {
        return testenv::waitFor([&] { return reports("PrefPanel.SetV") >= n; }) &&
               reports("PrefPanel.SetV") == n;
    }

    ScriptedPeer peer1, peer2;
};

TEST_F(RecordRoutingTest, TheAskedRecordReachesItsPageOnce) {
    openServerPage();
    // Another server's reply first: dropped.
    reply(peer2, "%serversetup" + kStx + "other");
    ASSERT_TRUE(droppedCount(1));
    // A key nobody asked for: dropped.
    reply(peer1, "%backup" + kStx + "b");
    ASSERT_TRUE(droppedCount(2));
    reply(peer1, "%whatever" + kStx + "w");
    ASSERT_TRUE(droppedCount(3));
    // The answer (key in another letter case).
    reply(peer1, "%SERVERSETUP" + kStx + "mine" + kStx + "tail");
    ASSERT_TRUE(testenv::waitFor([&] { return log.records.size() == 1; }));
    EXPECT_EQ(log.records, QStringList{"6:mine"});
    // A second reply to the one request: dropped.
    reply(peer1, "%serversetup" + kStx + "again");
    ASSERT_TRUE(droppedCount(4));
    EXPECT_EQ(log.records, QStringList{"6:mine"});
}

TEST_F(RecordRoutingTest, ARecordWithoutSeparatorGivesTheEmptyRecord) {
    openServerPage();
    reply(peer1, "%serversetup");
    ASSERT_TRUE(testenv::waitFor([&] { return log.records.size() == 1; }));
    EXPECT_EQ(log.records, QStringList{"6:"});
    EXPECT_EQ(reports("PrefPanel.SetV"), 0);
}

TEST_F(RecordRoutingTest, ALateReplyIsDroppedAndOpensNoWindow) {
    openServerPage();
    // The page was left before the reply came.
    choose("general");
    reply(peer1, "%serversetup" + kStx + "late");
    ASSERT_TRUE(droppedCount(1));
    // A new Server page asks again; the window closes before the answer.
    choose("server");
    ASSERT_GE(peer1.waitForKeyword("kRPR", 1), 0);
    panel()->close();
    ASSERT_EQ(PrefPanel::Existing(), nullptr);
    reply(peer1, "%serversetup" + kStx + "after close");
    ASSERT_TRUE(droppedCount(2));
    EXPECT_TRUE(log.records.isEmpty());
    EXPECT_EQ(PrefPanel::Existing(), nullptr);
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<PrefPanel*>(w), nullptr);
}

TEST_F(RecordRoutingTest, IPFilterRecordsGoToTheRegisteredDialog) {
    configure(1);
    open();
    connect(1, peer1);
    QStringList taken;
    const auto old = prefs::PrefRouter::SetIPFilterReceiver([&](const QString& id, const QString& record) {
        taken << id + ":" + record;
        return record != "refuse";
    });
    reply(peer1, "%IPFilter" + kStx + "10.0.0.1");
    ASSERT_TRUE(testenv::waitFor([&] { return taken.size() == 1; }));
    EXPECT_EQ(taken, QStringList{"S001:10.0.0.1"});
    EXPECT_EQ(reports("PrefPanel.SetV"), 0);
    reply(peer1, "%ipfilter" + kStx + "refuse");
    ASSERT_TRUE(droppedCount(1));
    // No dialog: dropped.
    prefs::PrefRouter::SetIPFilterReceiver({});
    reply(peer1, "%ipfilter" + kStx + "x");
    ASSERT_TRUE(droppedCount(2));
    EXPECT_EQ(PrefPanel::Existing(), nullptr);
    prefs::PrefRouter::SetIPFilterReceiver(old);
}

} // namespace
