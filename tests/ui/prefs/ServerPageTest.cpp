// The Server page as a user meets it: the enabling rules, loading the server setup record,
// change tracking, Cancel, and what Save sends.
#include "PageFixture.h"

#include "app/Loc.h"
#include "platform/NetworkInterfaces.h"
#include "ui/prefs/PrefRecords.h"

using namespace pagetest;

namespace {

class ServerPageTest : public PageTest {
protected:
    void openServer() {
        openWindow();
        choose("server");
        ASSERT_EQ(page(), 6);
        ASSERT_NE(serverPage(), nullptr);
    }
    void openServerConnected() {
        openConnected();
        choose("server");
        ASSERT_NE(serverPage(), nullptr);
        ASSERT_GE(peer.waitForKeyword("kRPR"), 0);
        EXPECT_EQ(peer.received.last().data, "%serversetup");
    }
    bool saveOn() { return !panel()->ServerSaveButton()->Disabled; }
    bool cancelOn() { return !panel()->ServerCancelButton()->Disabled; }

    // Enabled states: internal port caption, port field, IP box, IP field, then the same
    // external four, then the filter button and the TAN box.
    QString enabledStates() {
        PrefPanel* w = panel();
        const QWidget* row[] = {w->ServerInternalPortTx(),  w->ServerInternalPortEdit(),
                                w->ServerInternalIPCheck(), w->ServerInternalIPEdit(),
                                w->ServerExternalPortTx(),  w->ServerExternalPortEdit(),
                                w->ServerExternalIPCheck(), w->ServerExternalIPEdit()};
        QString out;
        for (const QWidget* c : row)
            out += c->isEnabled() ? u'1' : u'0';
        out += u' ';
        out += w->ServerFilterButton()->Disabled ? u'0' : u'1';
        out += w->ServerTANCheck()->isEnabled() ? u'1' : u'0';
        return out;
    }
};

TEST_F(ServerPageTest, EnablingRulesAsAUserClicks) {
    openServer();
    PrefPanel* w = panel();
    // Nothing can be edited before a record arrived.
    EXPECT_EQ(enabledStates(), "00000000 00");
    // The empty record: the internal row enabled, its IP field not; the external row off.
    serverPage()->Set(QString());
    EXPECT_EQ(enabledStates(), "11100000 00");
    EXPECT_FALSE(w->ServerTANCheck()->isVisible());
    struct Step {
        const char* what;
        QAbstractButton* box;
        const char* states;
    };
    const Step steps[] = {
        {"internal IP box on", w->ServerInternalIPCheck(), "11110000 00"},
        {"internal access off: the IP field keeps its state", w->ServerInternalAccessCheck(), "00010000 00"},
        // The access rule leaves the IP field alone.
        {"internal access on", w->ServerInternalAccessCheck(), "11110000 00"},
        {"internal IP box off", w->ServerInternalIPCheck(), "11100000 00"},
        {"external access on", w->ServerExternalAccessCheck(), "11101110 00"},
        {"external IP box on", w->ServerExternalIPCheck(), "11101111 00"},
        {"filter on", w->ServerFilterCheck(), "11101111 11"},
        {"filter off", w->ServerFilterCheck(), "11101111 00"},
    };
    for (const Step& s : steps) {
        clickBox(s.box);
        EXPECT_EQ(enabledStates(), s.states) << s.what;
    }
    EXPECT_FALSE(w->ServerTANCheck()->isVisible());
    // Every click after the record was an edit.
    EXPECT_TRUE(saveOn());
    EXPECT_TRUE(serverPage()->Modified);
}

TEST_F(ServerPageTest, EmptyRecordTicksInternalAccessAndCancelAppliesTheDefault) {
    openServerConnected();
    PrefPanel* w = panel();
    reply("%serversetup", "");
    const QString address = platform::firstInterfaceAddress();
    EXPECT_EQ(w->ServerInternalIPEdit()->text(), address);
    EXPECT_EQ(w->ServerExternalIPEdit()->text(), address);
    EXPECT_TRUE(w->ServerInternalAccessCheck()->isChecked());
    EXPECT_FALSE(w->ServerExternalAccessCheck()->isChecked());
    EXPECT_EQ(w->ServerInternalPortEdit()->text(), "7744");
    EXPECT_EQ(w->ServerExternalPortEdit()->text(), "7755");
    EXPECT_EQ(enabledStates(), "11100000 00");
    EXPECT_EQ(serverPage()->Preset, QStringLiteral("1") + FS + "WG_TCP" + SE);
    EXPECT_FALSE(saveOn());
    EXPECT_FALSE(cancelOn());

    // Edits, then Cancel: the default record through the full reading.
    clickBox(w->ServerExternalAccessCheck());
    retype(w->ServerExternalPortEdit(), "9000");
    clickBox(w->ServerPasswordQualityCheck());
    EXPECT_TRUE(saveOn());
    clickButton(w->ServerCancelButton());
    EXPECT_TRUE(w->ServerInternalAccessCheck()->isChecked());
    EXPECT_FALSE(w->ServerExternalAccessCheck()->isChecked());
    EXPECT_EQ(w->ServerExternalPortEdit()->text(), "7755");
    EXPECT_FALSE(w->ServerPasswordQualityCheck()->isChecked());
    EXPECT_EQ(enabledStates(), "11100000 00");
    EXPECT_FALSE(saveOn());
    EXPECT_FALSE(cancelOn());
}

TEST_F(ServerPageTest, RecordFillsThePageWithSaveOffAndEditsTurnItOn) {
    openServer();
    PrefPanel* w = panel();
    PrefServerClass* p = serverPage();
    // Internal access off on a fresh window: the internal row goes off although the box kept
    // its value (no event for an unchanged value).
    const QString record = serverSetup({"", "", "", "wg_tcp", "192.168.1.20", "80x", "TRUE", "1", "0"});
    p->Set(record);
    EXPECT_FALSE(w->ServerInternalAccessCheck()->isChecked());
    EXPECT_TRUE(w->ServerExternalAccessCheck()->isChecked());
    EXPECT_TRUE(w->ServerExternalIPCheck()->isChecked());
    EXPECT_EQ(w->ServerExternalIPEdit()->text(), "192.168.1.20");
    EXPECT_EQ(w->ServerInternalIPEdit()->text(), platform::firstInterfaceAddress());
    EXPECT_EQ(w->ServerExternalPortEdit()->text(), "80x");
    EXPECT_TRUE(w->ServerFilterCheck()->isChecked());
    EXPECT_TRUE(w->ServerTANCheck()->isChecked());
    EXPECT_FALSE(w->ServerPasswordQualityCheck()->isChecked());
    EXPECT_EQ(enabledStates(), "00001111 11");
    EXPECT_EQ(p->Preset, record);
    EXPECT_FALSE(p->Modified);
    EXPECT_FALSE(saveOn());

    // An edit turns Save and Cancel on; Cancel returns to the record.
    retype(w->ServerExternalPortEdit(), "8080");
    EXPECT_TRUE(saveOn());
    EXPECT_TRUE(cancelOn());
    clickButton(w->ServerCancelButton());
    EXPECT_EQ(w->ServerExternalPortEdit()->text(), "80x");
    EXPECT_FALSE(saveOn());

    // A record arriving over unsaved edits (asked for again once a stopped server runs) does not
    // paint over them: they stay, and the record is what Cancel returns to.
    clickBox(w->ServerPasswordQualityCheck());
    EXPECT_TRUE(p->Modified);
    const QString again = serverSetup({"WG_TCP", "", "7000", "", "", "", "0", "0", "0"});
    p->Set(again);
    EXPECT_TRUE(w->ServerPasswordQualityCheck()->isChecked());
    EXPECT_FALSE(w->ServerInternalAccessCheck()->isChecked());
    EXPECT_EQ(w->ServerExternalPortEdit()->text(), "80x");
    EXPECT_EQ(enabledStates(), "00001111 11");
    EXPECT_EQ(p->Preset, again);
    EXPECT_TRUE(p->Modified);
    EXPECT_TRUE(saveOn());
    clickButton(w->ServerCancelButton());
    EXPECT_FALSE(w->ServerPasswordQualityCheck()->isChecked());
    EXPECT_EQ(w->ServerInternalPortEdit()->text(), "7000");
    EXPECT_EQ(enabledStates(), "11100000 00");
    EXPECT_FALSE(p->Modified);
    EXPECT_FALSE(saveOn());
}

TEST_F(ServerPageTest, SaveSendsTheRecordAndCancelReturnsToTheSavedOne) {
    openServerConnected();
    PrefPanel* w = panel();
    reply("%serversetup", serverSetup({"WG_TCP", "", "7744", "", "", "", "0", "0", "0"}));
    clickBox(w->ServerExternalAccessCheck());
    clickBox(w->ServerExternalIPCheck());
    retype(w->ServerExternalIPEdit(), "192.168.1.20");
    clickBox(w->ServerPasswordQualityCheck());
    const qsizetype before = peer.received.size();
    clickButton(w->ServerSaveButton());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
    const QString expected =
        QStringLiteral("%serversetup") + STX +
        serverSetup({"WG_TCP", "", "7744", "WG_TCP", "192.168.1.20", "7755", "0", "0", "1"}) + STX + "0";
    EXPECT_EQ(waitWrite(before), expected);
    EXPECT_FALSE(serverPage()->Modified);
    EXPECT_FALSE(saveOn());
    EXPECT_FALSE(cancelOn());
    // Edit again, Cancel: back to the record saved, which the server holds now.
    EXPECT_EQ(serverPage()->Preset,
              serverSetup({"WG_TCP", "", "7744", "WG_TCP", "192.168.1.20", "7755", "0", "0", "1"}));
    clickBox(w->ServerFilterCheck());
    clickBox(w->ServerExternalAccessCheck());
    clickButton(w->ServerCancelButton());
    EXPECT_TRUE(w->ServerExternalAccessCheck()->isChecked());
    EXPECT_EQ(w->ServerExternalIPEdit()->text(), "192.168.1.20");
    EXPECT_TRUE(w->ServerPasswordQualityCheck()->isChecked());
    EXPECT_FALSE(w->ServerFilterCheck()->isChecked());
    EXPECT_FALSE(saveOn());
}

TEST_F(ServerPageTest, EqualPortsMoveTheExternalOneAndSay) {
    openServerConnected();
    PrefPanel* w = panel();
    reply("%serversetup", serverSetup({"WG_TCP", "", "7744", "WG_TCP", "", "7744", "0", "0", "0"}));
    const qsizetype before = peer.received.size();
    ASSERT_TRUE(serverPage()->Save());
    EXPECT_EQ(prompt.messages,
              QStringList{"Der interne und der externe Port dürfen nicht identisch sein. Der externe "
                          "Port wurde auf 7745 gesetzt."});
    EXPECT_EQ(w->ServerExternalPortEdit()->text(), "7745");
    EXPECT_EQ(waitWrite(before),
              QStringLiteral("%serversetup") + STX +
                  serverSetup({"WG_TCP", "", "7744", "WG_TCP", "", "7745", "0", "0", "0"}) + STX + "0");
}

TEST_F(ServerPageTest, RefusedSavesKeepThePageModifiedAndSendNothing) {
    openServerConnected();
    PrefPanel* w = panel();
    reply("%serversetup", serverSetup({"WG_TCP", "", "65535", "WG_TCP", "", "65535", "0", "0", "0"}));
    const qsizetype before = peer.received.size();
    struct Case {
        const char* what;
        std::function<void()> edit;
        QString message;
    };
    const Case cases[] = {
        // Both ports 65535: the next port does not exist.
        {"ports that cannot be told apart", [] {}, Loc::PrefPanelServerPortHelp()},
        {"a control character in a port",
         [&] {
             w->ServerExternalPortEdit()->setText(QStringLiteral("77\x1D"
                                                                 "56"));
         },
         "Cannot save \"77?56\": it contains control characters."},
        {"a control character in a fixed address",
         [&] {
             w->ServerExternalPortEdit()->setText("7756");
             clickBox(w->ServerInternalIPCheck());
             w->ServerInternalIPEdit()->setText(QStringLiteral("10.0.0.1\t"));
         },
         "Cannot save \"10.0.0.1?\": it contains control characters."},
    };
    for (const Case& c : cases) {
        prompt.messages.clear();
        c.edit();
        serverPage()->Modify();
        clickButton(w->ServerSaveButton());
        EXPECT_EQ(prompt.messages, QStringList{c.message}) << c.what;
        EXPECT_TRUE(serverPage()->Modified) << c.what;
        EXPECT_TRUE(saveOn()) << c.what;
    }
    EXPECT_EQ(w->ServerInternalPortEdit()->text(), "65535");
    testenv::waitFor([] { return false; }, 100);
    EXPECT_TRUE(writes(before).isEmpty());
    // An address that is not written is not checked.
    clickBox(w->ServerInternalIPCheck());
    prompt.messages.clear();
    clickButton(w->ServerSaveButton());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|");
    EXPECT_FALSE(waitWrite(before).isEmpty());
}

TEST_F(ServerPageTest, AFailingLoadStillLeavesEditsTracked) {
    openServer();
    PrefPanel* w = panel();
    // A control gone from the window: the record fills the page part-way, then the load fails.
    delete w->ServerPasswordQualityCheck();
    serverPage()->Set(serverSetup({"WG_TCP", "", "7000", "", "", "", "0", "0", "1"}));
    EXPECT_GE(reports("PrefServerClass.Set"), 1);
    EXPECT_EQ(w->ServerInternalPortEdit()->text(), "7000");
    EXPECT_FALSE(serverPage()->OnOpen);
    EXPECT_FALSE(saveOn());
    clickBox(w->ServerExternalAccessCheck());
    EXPECT_TRUE(serverPage()->Modified);
    EXPECT_TRUE(saveOn());
    EXPECT_TRUE(cancelOn());
}

TEST_F(ServerPageTest, NothingSentAsksToStartTheServer) {
    openServer(); // active, but no control connection
    PrefPanel* w = panel();
    serverPage()->Set(QString());
    clickBox(w->ServerPasswordQualityCheck());
    clickButton(w->ServerSaveButton());
    EXPECT_EQ(prompt.messages, QStringList{"Please start the server first."});
    EXPECT_TRUE(serverPage()->Modified);
    EXPECT_TRUE(saveOn());
    EXPECT_FALSE(serverPage()->Save());
}

// The program ends after the page has loaded: the page says the server is not running and takes
// no edits; the user's edit stays, and a Save (as leaving the page asks for) says what to do
// instead of sending it nowhere.
TEST_F(ServerPageTest, ASaveAfterTheProgramEndedKeepsTheEditAndAsksToStartTheServer) {
    openServerConnected();
    PrefPanel* w = panel();
    reply("%serversetup", serverSetup({"WG_TCP", "", "7744", "", "", "", "0", "0", "0"}));
    clickBox(w->ServerPasswordQualityCheck());
    peer.close();
    ASSERT_TRUE(testenv::waitFor([&] { return server(1)->Status.isEmpty(); }));
    EXPECT_EQ(w->ServerLoadingTx()->text(), prefs::StoppedText());
    EXPECT_FALSE(saveOn());
    EXPECT_FALSE(cancelOn());
    EXPECT_FALSE(w->ServerPasswordQualityCheck()->isEnabled());
    clickButton(w->ServerSaveButton());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|").toStdString();
    EXPECT_FALSE(serverPage()->Save());
    EXPECT_EQ(prompt.messages, QStringList{"Please start the server first."});
    EXPECT_TRUE(serverPage()->Modified);
    EXPECT_TRUE(w->ServerPasswordQualityCheck()->isChecked());
    EXPECT_EQ(writes(), QStringList());
}

} // namespace

namespace {

// Ports that go into the record must exist: 1 to 65535, typed as a number.
TEST_F(ServerPageTest, SaveRefusesPortsOutsideOneTo65535) {
    openServerConnected();
    PrefPanel* w = panel();
    reply("%serversetup", serverSetup({"WG_TCP", "", "7744", "WG_TCP", "", "7755", "0", "0", "0"}));
    const qsizetype before = peer.received.size();
    struct Case {
        const char* internal;
        const char* external;
        const char* refused; // the port the refusal names; nullptr = saved
    };
    const Case cases[] = {
        {"0", "7755", "0"},         {"65536", "7755", "65536"},  {"7744", "0", "0"},
        {"7744", "65536", "65536"}, {"-1e30", "-1e30", "-1e30"}, {"7744", "", ""},
        {"abc", "7755", "abc"},     {"1", "65535", nullptr},
    };
    for (const Case& c : cases) {
        prompt.messages.clear();
        w->ServerInternalPortEdit()->setText(c.internal);
        w->ServerExternalPortEdit()->setText(c.external);
        serverPage()->Modify();
        const bool saved = serverPage()->Save();
        if (c.refused) {
            EXPECT_FALSE(saved) << c.internal << " / " << c.external;
            EXPECT_EQ(
                prompt.messages,
                QStringList{QString("The port \"%1\" cannot be used: a port is a number from 1 to 65535.")
                                .arg(c.refused)})
                << c.internal << " / " << c.external;
            EXPECT_TRUE(saveOn());
        } else {
            EXPECT_TRUE(saved);
            EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|").toStdString();
        }
    }
    // Only the last case went out.
    EXPECT_EQ(waitWrite(before), QStringLiteral("%serversetup") + STX +
                                     serverSetup({"WG_TCP", "", "1", "WG_TCP", "", "65535", "0", "0", "0"}) +
                                     STX + "0");
    EXPECT_EQ(writes(before).size(), 1);
    // A port whose access is off is not written, and not checked.
    clickBox(w->ServerExternalAccessCheck());
    w->ServerExternalPortEdit()->setText("0");
    prompt.messages.clear();
    EXPECT_TRUE(serverPage()->Save());
    EXPECT_TRUE(prompt.messages.isEmpty());
}

} // namespace
