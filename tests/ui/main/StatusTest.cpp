// The status display, the user list and the Start/Stop and Remove user commands.
#include "MainWindowFixture.h"

#include "app/Loc.h"

using namespace mwtest;

namespace {
// A lamp is named by its left edge on the status canvas: 0, 27 or 54. Adding 10 lands inside the
// lamp, so this reads its fill and not the rim; for the middle lamp the sample is at (37, 10).
QRgb lampCentre(MainWindow* w, int left) {
    return pixel(w->ServerStatusCanvas(), left + 10, 10);
}
} // namespace

// All rows run on one window, so each also checks that the previous state is cleared: going from
// "Active" to "closing" must put out lamp 54 and light lamp 27. Letter case makes no difference,
// and an unknown word such as "strange" gives the same display as an empty status.
TEST_F(MainWindowTest, StatusWordLampsAndStartButtonFollowTheServer) {
    configure(1);
    open();
    struct Case {
        const char* status;
        const char* word;
        // Left edge of the lamp expected to be lit, not an index; the loop below compares it with
        // the same offsets.
        int litLamp;
        QRgb colour;
        const char* caption;
        qint64 icon;
        bool enabled;
    };
    // Written without an alpha byte, like the colours in the table, so the comparisons need
    // pixel() to return plain RGB values.
    const QRgb outline = 0xE0E3E3;
    // "pending" and "closing" share the middle lamp, its colour, the caption and the disabled
    // button; only the word tells them apart.
    for (const Case& c : std::vector<Case>{{"", "Inactive", 0, 0xBB0000, "Start Server", 13, true},
                                           {"pending", "Starting", 27, 0xFFBB44, "Start Server", 13, false},
                                           {"active", "Active", 54, 0x00BB00, "Stop Server", 14, true},
                                           {"ACTIVE", "Active", 54, 0x00BB00, "Stop Server", 14, true},
                                           {"Active", "Active", 54, 0x00BB00, "Stop Server", 14, true},
                                           {"closing", "Closing", 27, 0xFFBB44, "Start Server", 13, false},
                                           {"strange", "Inactive", 0, 0xBB0000, "Start Server", 13, true}}) {
        setStatus(1, QString::fromLatin1(c.status));
        EXPECT_EQ(window->ServerStatusTx()->text(), QString::fromLatin1(c.word)) << c.status;
        EXPECT_EQ(window->StartButton()->Caption, QString::fromLatin1(c.caption)) << c.status;
        EXPECT_EQ(window->StartButton()->Icon, c.icon) << c.status;
        EXPECT_EQ(window->StartButton()->Disabled, !c.enabled) << c.status;
        for (int left : {0, 27, 54}) {
            if (left == c.litLamp) {
                EXPECT_EQ(lampCentre(window, left), c.colour) << c.status << " lamp " << left;
            } else {
                // Unlit: the outline on the rim, the background inside.
                EXPECT_NE(lampCentre(window, left), c.colour) << c.status << " lamp " << left;
                EXPECT_EQ(pixel(window->ServerStatusCanvas(), left, 10), outline)
                    << c.status << " lamp " << left;
            }
        }
    }
}

// The same three records are used throughout, so only status and limit decide. The shown case
// comes first, which makes the empty results prove that an earlier count is erased.
TEST_F(MainWindowTest, UserCountShowsOnlyForAnActiveServerWithALimit) {
    configure(1);
    open();
    const QString three = "1,u1,Anna,Berlin;2,u2,Bert,Bonn;3,u3,Cleo,Celle;";
    setStatus(1, "active", 25, three);
    EXPECT_EQ(window->CountTx()->text(),
              Loc::MainWindowUpdateUserCount().replace("$user", "3").replace("$max", "25"));
    // A limit of 0 blanks the line even though the server is active and three users are listed.
    setStatus(1, "active", 0, three);
    EXPECT_EQ(window->CountTx()->text(), QString());
    setStatus(1, "pending", 25, three);
    EXPECT_EQ(window->CountTx()->text(), QString());
    setStatus(1, "", 25, three);
    EXPECT_EQ(window->CountTx()->text(), QString());
}

TEST_F(MainWindowTest, RefreshesWithoutSelectionChangeNothing) {
    configure(1);
    open();
    setStatus(1, "active", 10, "1,u1,Anna,Berlin;");
    // Marker text written straight into the label; an UpdateBackup() that ignored the missing
    // selection would replace it with "new".
    window->BackupStatusTx()->setText("kept");
    click(this->list(), {90, 300}); // clears the selection
    ASSERT_EQ(window->SelectedServerNum(), 0);
    // The record is changed directly, not through setStatus(), so the two refresh calls below are
    // what could carry the new values to the display.
    server(1)->Status = "";
    server(1)->BackupStatus = "new";
    window->UpdateStatus();
    window->UpdateBackup();
    EXPECT_EQ(window->ServerStatusTx()->text(), QStringLiteral("Active"));
    EXPECT_EQ(window->BackupStatusTx()->text(), QStringLiteral("kept"));
    window->UpdateUserList(); // empties the list, leaves the count line
    EXPECT_EQ(window->UserList()->ListCount(), 0);
    EXPECT_FALSE(window->CountTx()->text().isEmpty());
    // The lamps draw nothing without a selection.
    EXPECT_NE(pixel(window->ServerStatusCanvas(), 10, 10), 0xBB0000u);
}

// A record arrives as number, ID, name, place and is shown as place, name, number, ID:
// "1,id-1,Anna,Berlin" becomes Berlin, Anna, 1, id-1. The ";" that closes a reference such as
// "&#59;" must not end the record, and the character it decodes to must not split the field.
TEST_F(MainWindowTest, UserRowsKeepRecordOrderAndEncodedSeparatorsStayInTheirField) {
    configure(1);
    open();
    // Second record: its name holds an encoded ";" and ",", its ID an encoded "&".
    setStatus(1, "active", 10, "1,id-1,Anna,Berlin;2,id&amp;2,B&#59;e&#44;rt,Bonn;;7,only-two;tail");
    MediumList* users = window->UserList();
    // Two full records, the empty one between ";;" and the short "7,only-two" make four; "tail"
    // has no closing ";" and is dropped. The cell checks below rely on this count.
    ASSERT_EQ(users->ListCount(), 4);
    struct Row {
        const char *c0, *c1, *c2, *c3;
    };
    // The empty record keeps its place as a blank row, so row numbers still match record
    // positions.
    const std::vector<Row> rows = {{"Berlin", "Anna", "1", "id-1"},
                                   {"Bonn", "B;e,rt", "2", "id&2"},
                                   {"", "", "", ""},
                                   {"", "", "7", "only-two"}};
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(users->Cell(r, 0), QString::fromLatin1(rows[r].c0)) << r;
        EXPECT_EQ(users->Cell(r, 1), QString::fromLatin1(rows[r].c1)) << r;
        EXPECT_EQ(users->Cell(r, 2), QString::fromLatin1(rows[r].c2)) << r;
        EXPECT_EQ(users->Cell(r, 3), QString::fromLatin1(rows[r].c3)) << r;
    }
    // Without any ";" there is no complete record, and the four earlier rows must go instead of
    // staying on display.
    setStatus(1, "active", 10, "no terminator");
    EXPECT_EQ(users->ListCount(), 0);
}

TEST_F(MainWindowTest, RemoveUserSendsTheSelectedRowsIdentifier) {
    configure(1);
    open();
    testenv::ScriptedPeer peer;
    connect(1, peer);
    setStatus(1, "active", 10, "1,id-1,Anna,Berlin;2,id&#59;2,Bert,Bonn;");
    EXPECT_TRUE(window->KillUserButton()->Disabled);
    // Without a selected row nothing is sent.
    click(window->KillUserButton(), {10, 10});
    // Rows count from 0, so this picks the second record, whose ID is the encoded one.
    window->UserList()->SetListIndex(1);
    EXPECT_FALSE(window->KillUserButton()->Disabled);
    click(window->KillUserButton(), {10, 10});
    ASSERT_TRUE(peer.waitForFrames(1));
    // The ID goes out decoded: "id&#59;2" in the list text is sent as "id;2".
    EXPECT_EQ(peer.received.value(0), (testenv::PeerFrame{"kRMU", "id;2"}));
    // The row stays until the server sends a new list; a refill leaves the button off.
    EXPECT_EQ(window->UserList()->ListCount(), 2);
    window->UpdateUserList();
    EXPECT_TRUE(window->KillUserButton()->Disabled);
    // The condition never holds, so the whole timeout passes. That gives an unwanted second frame
    // time to arrive before the count is checked.
    testenv::waitFor([] { return false; }, 50);
    EXPECT_EQ(peer.received.size(), 1);
}

TEST_F(MainWindowTest, StopAsksWhenUsersAreConnectedAndGoesOnOnlyOnStop) {
    configure(1);
    open();
    testenv::ScriptedPeer peer;
    connect(1, peer);
    setStatus(1, "active", 10, "1,a,A,a;2,b,B,b;3,c,C,c;");

    // Cancel, and a question that ended without an answer, send nothing.
    answer({platform::Answer::Cancel, platform::Answer::Dismissed});
    // The scripted answers are used in order: this click gets Cancel, the next one Dismissed.
    click(window->StartButton(), {10, 10});
    click(window->StartButton(), {10, 10});
    ASSERT_EQ(prompt.questions.size(), 2);
    const platform::Question q = prompt.questions[0];
    // The number in the question is the count of records in the user list, not the limit of 10.
    EXPECT_EQ(q.message, Loc::MainWindowStartButtonAskUserCount().replace("$count", "3"));
    EXPECT_EQ(q.actionCaption, QStringLiteral("Stop"));
    EXPECT_EQ(q.cancelCaption, QStringLiteral("Cancel"));
    EXPECT_TRUE(q.alternateCaption.isEmpty());
    EXPECT_TRUE(q.title.isEmpty());
    EXPECT_EQ(q.icon, platform::Icon::Question);
    testenv::waitFor([] { return false; }, 50);
    EXPECT_TRUE(peer.received.isEmpty());
    EXPECT_EQ(window->ServerStatusTx()->text(), QStringLiteral("Active"));

    // Stop: one "kQIT" with empty data, the display follows.
    answer({platform::Answer::Action});
    click(window->StartButton(), {10, 10});
    ASSERT_TRUE(peer.waitForFrames(1));
    EXPECT_EQ(peer.received[0], (testenv::PeerFrame{"kQIT", ""}));
    // The test scripts no reply or new status, so "Closing" has to come from the window's own
    // handling of the click. The disabled button then prevents a second stop request.
    EXPECT_EQ(window->ServerStatusTx()->text(), QStringLiteral("Closing"));
    EXPECT_TRUE(window->StartButton()->Disabled);
}

// No answer is scripted because an empty user list must lead straight to the "kQIT" frame.
TEST_F(MainWindowTest, StopWithNoUsersAsksNothing) {
    configure(1);
    open();
    testenv::ScriptedPeer peer;
    connect(1, peer);
    setStatus(1, "active", 10, "");
    click(window->StartButton(), {10, 10});
    EXPECT_TRUE(prompt.questions.isEmpty());
    ASSERT_TRUE(peer.waitForFrames(1));
    EXPECT_EQ(peer.received[0], (testenv::PeerFrame{"kQIT", ""}));
}

// The status is checked again after the question returns; relying on the value read before it
// would send "kQIT" to a server already stopped.
TEST_F(MainWindowTest, ServerThatStoppedDuringTheQuestionIsNotStoppedAgain) {
    configure(1);
    open();
    testenv::ScriptedPeer peer;
    connect(1, peer);
    setStatus(1, "active", 10, "1,a,A,a;");
    // The answer arrives after the server has confirmed its stop.
    struct StoppingPrompt : platform::Prompt {
        // Shared with the window's server list, so ask() can change the very record the click
        // handler is working on.
        std::shared_ptr<VVuzevav::ServerClass> s;
        int asked = 0;
        void message(const QString&, platform::Icon) override {}
        platform::Answer ask(const platform::Question&) override {
            ++asked;
            s->Status.clear();
            // The user agrees to stop, so the cleared status is the sole reason left for sending
            // nothing.
            return platform::Answer::Action;
        }
        QString chooseFolder(const QString&, const QString&) override { return {}; }
        QString chooseOpenFile(const QString&, const QString&, const QString&) override { return {}; }
        QString chooseSaveFile(const QString&, const QString&, const QString&) override { return {}; }
    } stopping;
    stopping.s = server(1);
    platform::installPrompt(&stopping);
    click(window->StartButton(), {10, 10});
    // The fixture's prompt goes back in before the local one is destroyed at the end of the test,
    // as installPrompt() was given just its address.
    platform::installPrompt(&prompt);
    EXPECT_EQ(stopping.asked, 1);
    testenv::waitFor([] { return false; }, 100);
    EXPECT_TRUE(peer.received.isEmpty());
    // Still empty: the handler must not write "closing" over a stop that has already happened.
    EXPECT_EQ(server(1)->Status, QString());
    EXPECT_EQ(window->ServerStatusTx()->text(), QStringLiteral("Inactive"));
}
