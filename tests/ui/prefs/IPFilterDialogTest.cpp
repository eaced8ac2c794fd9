// The approved-addresses dialog: its window and controls, Add and Delete, in-place editing,
// the record read by Set and written by Save (over a real control connection), Cancel and the
// close box, one record per request, and Save refusing what it cannot send.
#include "PrefsFixture.h"

#include "../dialogs/DialogTestKit.h"
#include "app/Loc.h"
#include "ui/prefs/IPFilterRecord.h"
#include "widgets/Widgets.h"

#include <QCloseEvent>
#include <QLineEdit>
#include <QMenuBar>

using testenv::PeerFrame;

namespace {

const QChar FS(0x1C);

// Writing "|" also avoids a trap of C++ literals: a hex escape takes every hex digit after it, so
// "\x1cA" would not be 0x1C followed by "A". Literals below that use the real bytes are split into
// pieces for the same reason.
QString rec(const QString& text) { // "|" stands for the field separator 0x1C
    QString r = text;
    r.replace(QLatin1Char('|'), FS);
    return r;
}

QStringList rows(IPFilterDialog& d) {
    QStringList out;
    for (qint64 r = 0; r < d.IPList()->ListCount(); ++r)
        out << d.IPList()->Cell(r, 0);
    return out;
}

// Null when no cell is being edited, so callers need an open editor before they use the result.
QLineEdit* editor(IPFilterDialog& d) {
    return qobject_cast<QLineEdit*>(d.IPList()->CellEditor());
}

void typeText(QWidget* w, const QString& text) {
    for (QChar c : text) {
        // The event carries its text but no key code and goes straight to the widget, so the test
        // needs neither keyboard focus nor a key layout. The line edit inserts the text and
        // replaces whatever is selected.
        QKeyEvent down(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &down);
    }
}

// Tests open the one dialog through openOn, change it as a user would, and read what reached the
// server through writes. The answer to Init is handed to Receive directly instead of being sent by
// the peer, so a test decides if and when it comes. Tests that loop over cases call reset between
// them, because a left-over dialog, server or frame would spoil the next case.
class IPFilterTest : public prefstest::PrefsTest {
protected:
    // A dialog on a connected server whose request has been answered by record (none: no answer).
    IPFilterDialog& openOn(const QString& record = QString()) {
        server = addServer();
        connect(server, *peer);
        IPFilterDialog& d = ui::IPFilterDialog();
        d.Init(server->ID);
        // Waits until the request has arrived, so that a record is delivered only after it was
        // asked for. The keyword's index is 0 or more; a negative result means it never came.
        EXPECT_GE(peer->waitForKeyword("kRPR"), 0);
        // Tests for null, not for empty: the default QString() means no answer at all, while an
        // empty but non-null record would still be delivered.
        if (!record.isNull()) IPFilterDialog::Receive(server->ID, record);
        return d;
    }
    // The data of every "kWPR" frame sent so far.
    QList<QByteArray> writes() {
        QList<QByteArray> out;
        for (const PeerFrame& f : framesBefore(server, *peer, "kWPR"))
            out << f.data;
        return out;
    }

    // Back to no dialog, no server and a new peer, for the next case of a table.
    void reset() {
        // GoogleTest calls TearDown once more when the test ends, so the fixture's clean-up has to
        // bear being run twice.
        TearDown();
        // A new peer starts with no received frames, so writes counts the next case alone. This
        // replacement is why peer is held by a unique_ptr.
        peer = std::make_unique<testenv::ScriptedPeer>();
        prompt.messages.clear();
    }

    std::shared_ptr<VVuzevav::ServerClass> server;
    std::unique_ptr<testenv::ScriptedPeer> peer = std::make_unique<testenv::ScriptedPeer>();
};

} // namespace

TEST_F(IPFilterTest, WindowAndControlsAsLaidOut) {
    IPFilterDialog& d = ui::IPFilterDialog();
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.windowTitle(), "Approved IP addresses");
    EXPECT_EQ(d.size(), QSize(280, 384));
    EXPECT_EQ(d.minimumSize(), d.maximumSize()); // fixed
    EXPECT_EQ(d.windowModality(), Qt::ApplicationModal);
    const Qt::WindowFlags flags = d.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(d.palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_EQ(d.findChildren<QMenuBar*>().size(), 0);
    EXPECT_EQ(d.mServerID, "");

    // The rectangles share margins of 20 in a window 280 wide: the list ends at 20 + 240 = 260,
    // and so do Save at 160 + 100 and Delete at 238 + 22. Moving one control means checking the
    // others.
    struct Expect {
        QWidget* control;
        QRect rect;
    };
    for (const Expect& e :
         {Expect{d.IPList(), {20, 42, 240, 257}}, Expect{d.headline(), {20, 14, 240, 16}},
          Expect{d.SaveButton(), {160, 340, 100, 23}}, Expect{d.CancelButton(), {20, 340, 100, 23}},
          Expect{d.AddButton(), {208, 306, 22, 22}}, Expect{d.DeleteButton(), {238, 306, 22, 22}}})
        EXPECT_EQ(e.control->geometry(), e.rect) << e.control->objectName().toStdString();

    EXPECT_EQ(d.headline()->text(), "Approved IP addresses");
    EXPECT_TRUE(d.headline()->font().bold());
    EXPECT_EQ(d.headline_WordID(), "serv.ipfl.head");
    EXPECT_EQ(d.SaveButton()->Caption, "Save");
    EXPECT_EQ(d.CancelButton()->Caption, "Cancel");
    EXPECT_EQ(d.AddButton()->Caption, "");
    EXPECT_EQ(d.DeleteButton()->Caption, "");
    EXPECT_EQ(d.AddButton()->Icon, 358);
    EXPECT_EQ(d.DeleteButton()->Icon, 359);
    EXPECT_FALSE(d.AddButton()->Disabled);
    EXPECT_TRUE(d.DeleteButton()->Disabled);
    // Buttons without focus leave the keyboard with the list when clicked, so a click on Save does
    // not by itself take the focus from a cell still being typed in.
    for (Button* b : {d.SaveButton(), d.CancelButton(), d.AddButton(), d.DeleteButton()})
        EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
    EXPECT_NE(d.IPList()->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(d.IPList()->ColumnCount(), 1);
    EXPECT_TRUE(d.IPList()->isHeaderHidden());
    EXPECT_TRUE(d.IPList()->ColumnEditable(0));
    EXPECT_EQ(d.IPList()->DefaultRowHeight(), 18);
    EXPECT_EQ(d.IPList()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(d.IPList()->ListCount(), 0);
}

TEST_F(IPFilterTest, OneDialogAtATimeAndExistingNeverCreates) {
    EXPECT_EQ(IPFilterDialog::Existing(), nullptr);
    IPFilterDialog& d = ui::IPFilterDialog();
    EXPECT_EQ(IPFilterDialog::Existing(), &d);
    EXPECT_EQ(&ui::IPFilterDialog(), &d);
    d.close();
    // Closing does not clear Existing at once, so the test waits. After that the reference d must
    // not be used, as the dialog it names is gone.
    EXPECT_TRUE(testenv::waitFor([] { return IPFilterDialog::Existing() == nullptr; }));
    IPFilterDialog& again = ui::IPFilterDialog(); // a new, empty one
    EXPECT_EQ(again.IPList()->ListCount(), 0);
}

TEST_F(IPFilterTest, AddAppendsThePlaceholderSelectedAndOpenForTyping) {
    IPFilterDialog& d = openOn(rec("1|10.0.0.1|"));
    EXPECT_TRUE(d.DeleteButton()->Disabled); // filled by Set, nothing selected
    dialogtest::click(d.AddButton());
    EXPECT_EQ(rows(d), QStringList({"10.0.0.1", "0.0.0.0"}));
    EXPECT_EQ(d.IPList()->ListIndex(), 1);
    EXPECT_FALSE(d.DeleteButton()->Disabled);
    ASSERT_NE(editor(d), nullptr);
    EXPECT_EQ(editor(d)->selectedText(), "0.0.0.0");
    typeText(editor(d), "192.168.0.9");
    EXPECT_EQ(editor(d)->text(), "192.168.0.9");
}

TEST_F(IPFilterTest, DeleteRemovesOnlyTheSelectedRowAndEndsDisabled) {
    IPFilterDialog& d = openOn(rec("1|A|B|C|"));
    d.IPList()->SetListIndex(1);
    EXPECT_FALSE(d.DeleteButton()->Disabled);
    dialogtest::click(d.DeleteButton());
    EXPECT_EQ(rows(d), QStringList({"A", "C"}));
    // Clearing the selection keeps a second click from removing the row that moved up: after B is
    // deleted, index 1 would be C.
    EXPECT_EQ(d.IPList()->ListIndex(), -1);
    EXPECT_TRUE(d.DeleteButton()->Disabled);
    dialogtest::click(d.DeleteButton()); // disabled: no Action
    EXPECT_EQ(rows(d), QStringList({"A", "C"}));
    d.IPList()->SetListIndex(1); // the last row
    dialogtest::click(d.DeleteButton());
    EXPECT_EQ(rows(d), QStringList({"A"}));
    EXPECT_TRUE(d.DeleteButton()->Disabled);
}

TEST(IPFilterRecord, ReadTakesTheFieldsFollowedByASeparator) {
    struct Case {
        const char* record;
        QStringList rows;
    };
    // Seen as pieces between separators, the first piece (the flag) and the last are left out.
    // "1|A|B" has the pieces 1, A and B and yields only A, while "1|A|B|" has an empty last piece
    // and yields A and B.
    const Case cases[] = {
        {"", {}},
        {"0|", {}},
        {"1|", {}},
        {"1", {}},
        {"1|A", {}}, // not followed by a separator: dropped
        {"1|A|B|", {"A", "B"}},
        {"1||A|", {"", "A"}},
        {"0|A|", {"A"}}, // the flag is not read
        {"1|A|A|", {"A", "A"}},
        {"1|A|B", {"A"}},
        {"1| 10.0.0.1 |", {" 10.0.0.1 "}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ipfilter::ReadRecord(rec(QString::fromUtf8(c.record))), c.rows) << c.record;
}

TEST(IPFilterRecord, BuildWritesEveryRowAsTyped) {
    EXPECT_EQ(ipfilter::BuildRecord({}), rec("0|"));
    // The flag is 1 as soon as there is a row, even an empty one, so "1||" (one empty row) stays
    // distinct from "0|" (no rows).
    EXPECT_EQ(ipfilter::BuildRecord({"0.0.0.0"}), rec("1|0.0.0.0|"));
    EXPECT_EQ(ipfilter::BuildRecord({""}), rec("1||"));
    EXPECT_EQ(ipfilter::BuildRecord({"A", "A", ""}), rec("1|A|A||"));
    // Reading back what was built must give the same rows, empty ones included; a change to either
    // function has to keep this pair in step.
    for (const QStringList& r : {QStringList{}, QStringList{"A", "", "B"}, QStringList{"", ""}})
        EXPECT_EQ(ipfilter::ReadRecord(ipfilter::BuildRecord(r)), r);
}

TEST_F(IPFilterTest, SetAppendsAfterTheRowsShown) {
    IPFilterDialog& d = ui::IPFilterDialog();
    dialogtest::click(d.AddButton());
    // Ends the editing that Add began, so the placeholder is an ordinary row before Set adds to
    // the list.
    d.IPList()->EndEdit();
    // Set called directly needs no pending request; that check belongs to Receive.
    d.Set(rec("1|A||"));
    EXPECT_EQ(rows(d), QStringList({"0.0.0.0", "A", ""}));
    EXPECT_EQ(d.IPList()->ListIndex(), 0); // the selection stays
}

// Save over the cases of what the list can hold: each sends exactly one record.
TEST_F(IPFilterTest, SaveSendsTheListAsShownAndCloses) {
    struct Case {
        const char* name;
        const char* record; // the answer to Init
        std::function<void(IPFilterDialog&)> edit;
        QByteArray sent; // data of the "kWPR" frame
    };
    // The byte counterpart of rec, with "^" for 0x02, which separates the setting's name, the
    // record and the closing "0".
    const auto sep = [](const char* text) {
        QByteArray b(text);
        b.replace('|', '\x1c');
        b.replace('^', '\x02');
        return b;
    };
    const Case cases[] = {
        {"empty", "0|", [](IPFilterDialog&) {}, sep("%ipfilter^0|^0")},
        {"placeholder", "0|", [](IPFilterDialog& d) { dialogtest::click(d.AddButton()); },
         sep("%ipfilter^1|0.0.0.0|^0")},
        {"typing in progress", "1|10.0.0.1|",
         [](IPFilterDialog& d) {
             dialogtest::click(d.AddButton());
             // The text is still in the open editor when Save is clicked, so Save has to take it
             // over before it builds the record.
             typeText(editor(d), "10.0.0.2"); // no Enter
         },
         sep("%ipfilter^1|10.0.0.1|10.0.0.2|^0")},
        {"erased row", "1|10.0.0.1|",
         [](IPFilterDialog& d) {
             d.IPList()->SetListIndex(0);
             // EditCell opens the editor with the text selected, so a single Delete key erases the
             // whole address. The row itself remains and is sent as an empty field.
             d.IPList()->EditCell(0, 0);
             QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
             QApplication::sendEvent(editor(d), &del);
         },
         sep("%ipfilter^1||^0")},
        {"duplicates", "1|A|A|", [](IPFilterDialog&) {}, sep("%ipfilter^1|A|A|^0")},
        {"deleted to empty", "1|A|",
         [](IPFilterDialog& d) {
             d.IPList()->SetListIndex(0);
             dialogtest::click(d.DeleteButton());
         },
         sep("%ipfilter^0|^0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IPFilterDialog& d = openOn(rec(QString::fromUtf8(c.record)));
        c.edit(d);
        dialogtest::click(d.SaveButton());
        // Comparing the whole list also catches a second frame, not just a wrong one.
        EXPECT_EQ(writes(), QList<QByteArray>({c.sent}));
        // The dialog must be gone before the next case, or ui::IPFilterDialog() would return this
        // one with its old rows.
        EXPECT_TRUE(testenv::waitFor([] { return IPFilterDialog::Existing() == nullptr; }));
        EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("; ");
        reset();
    }
}

TEST_F(IPFilterTest, OneAddressOnTheWireAsTheServerReadsIt) {
    IPFilterDialog& d = openOn(rec("0|"));
    dialogtest::click(d.AddButton());
    dialogtest::click(d.SaveButton());
    const qsizetype at = peer->waitForKeyword("kWPR");
    ASSERT_GE(at, 0);
    // The frame as the server reads it: kWPR 0x01 %ipfilter 0x02 1 0x1C 0.0.0.0 0x1C 0x02 0 0x00.
    EXPECT_EQ(testenv::peerFrame(peer->received[at].keyword, peer->received[at].data),
              QByteArray("kWPR\x01%ipfilter\x02"
                         "1\x1c"
                         "0.0.0.0\x1c\x02"
                         "0\x00",
                         28));
}

TEST_F(IPFilterTest, CancelAndTheCloseBoxSendNothing) {
    for (bool closeBox : {false, true}) {
        SCOPED_TRACE(closeBox ? "close box" : "Cancel");
        IPFilterDialog& d = openOn(rec("1|A|"));
        // A new row with typing under way is the state in which a stray save would show, as the
        // list now differs from the server's record.
        dialogtest::click(d.AddButton());
        typeText(editor(d), "B");
        if (closeBox)
            d.close();
        else
            dialogtest::click(d.CancelButton());
        EXPECT_TRUE(testenv::waitFor([] { return IPFilterDialog::Existing() == nullptr; }));
        EXPECT_TRUE(writes().isEmpty());
        reset();
    }
}

TEST_F(IPFilterTest, InitAsksTheServerAndReturnsAtOnce) {
    server = addServer();
    connect(server, *peer);
    IPFilterDialog& d = ui::IPFilterDialog();
    d.Init(server->ID.toLower());
    // The dialog keeps the ID exactly as it was given; matching it to a server ignores case, as
    // the request still arrives.
    EXPECT_EQ(d.mServerID, server->ID.toLower());
    EXPECT_TRUE(d.Pending());
    EXPECT_TRUE(d.isVisible());
    const qsizetype at = peer->waitForKeyword("kRPR");
    ASSERT_GE(at, 0);
    EXPECT_EQ(peer->received[at].data, "%ipfilter");
    EXPECT_EQ(d.IPList()->ListCount(), 0); // the rows come with the answer
}

// One record per request: only the answer to the dialog's own pending request is applied.
TEST_F(IPFilterTest, OnlyTheAnswerToTheOwnRequestIsAppliedOnce) {
    IPFilterDialog& d = openOn();
    // An answer for another ID is turned down without using up the request, so the right answer is
    // still accepted afterwards.
    EXPECT_FALSE(IPFilterDialog::Receive(QStringLiteral("ZZZZ"), rec("1|other|"))); // another server
    EXPECT_EQ(d.IPList()->ListCount(), 0);
    EXPECT_TRUE(d.Pending());
    EXPECT_TRUE(IPFilterDialog::Receive(server->ID.toLower(), rec("1|A|B|")));
    EXPECT_EQ(rows(d), QStringList({"A", "B"}));
    EXPECT_FALSE(d.Pending());
    EXPECT_FALSE(IPFilterDialog::Receive(server->ID, rec("1|A|B|"))); // a second answer: not shown twice
    EXPECT_EQ(rows(d), QStringList({"A", "B"}));
    // A new request takes a new answer.
    d.Init(server->ID);
    // Init does not empty the list and Set appends, so C follows the rows of the first answer.
    EXPECT_TRUE(IPFilterDialog::Receive(server->ID, rec("1|C|")));
    EXPECT_EQ(rows(d), QStringList({"A", "B", "C"}));
}

TEST_F(IPFilterTest, ARecordWithoutAnOpenDialogOpensNone) {
    EXPECT_FALSE(IPFilterDialog::Receive(QStringLiteral("A2C4"), rec("1|A|")));
    EXPECT_EQ(IPFilterDialog::Existing(), nullptr);
    // Nor does a dialog opened without Init take one.
    IPFilterDialog& d = ui::IPFilterDialog();
    // The dialog's own ID is also empty here, so the IDs match; the record is refused because no
    // request is pending.
    EXPECT_FALSE(IPFilterDialog::Receive(QStringLiteral(""), rec("1|A|")));
    EXPECT_EQ(d.IPList()->ListCount(), 0);
}

TEST_F(IPFilterTest, SaveRefusesARowWithControlCharacters) {
    IPFilterDialog& d = openOn(rec("1|10.0.0.1|"));
    dialogtest::click(d.AddButton());
    // Sent as they are, 0x1C would split this row in two and 0x02 would end the record early, so
    // the server would read something other than the list shown.
    editor(d)->setText(QStringLiteral("10.0.0.2\x1c"
                                      "evil\x02")); // pasted: typing inserts no control character
    dialogtest::click(d.SaveButton());
    EXPECT_EQ(
        prompt.messages,
        QStringList({QStringLiteral("Cannot save \"10.0.0.2?evil?\": it contains control characters.")}));
    EXPECT_EQ(IPFilterDialog::Existing(), &d); // still open, rows kept
    // The edited text was moved into the list before the check refused it, so the user finds the
    // row as entered and can correct it.
    EXPECT_EQ(rows(d), QStringList({"10.0.0.1", QStringLiteral("10.0.0.2\x1c"
                                                               "evil\x02")}));
    EXPECT_TRUE(writes().isEmpty());
    // Corrected, it goes out.
    d.IPList()->SetCell(1, 0, QStringLiteral("10.0.0.2"));
    dialogtest::click(d.SaveButton());
    EXPECT_EQ(writes(), QList<QByteArray>({QByteArray("%ipfilter\x02"
                                                      "1\x1c"
                                                      "10.0.0.1\x1c"
                                                      "10.0.0.2\x1c\x02"
                                                      "0")}));
}

TEST_F(IPFilterTest, SaveThatSendsNothingKeepsTheDialogOpen) {
    // No configured server with the ID, and a server without a connection.
    auto unconnected = addServer(QStringLiteral("B3D5"));
    // For each of these IDs Init cannot send its request. A save from this state could replace the
    // server's real list with an empty one, so the dialog has to block it.
    for (const QString& id : {QStringLiteral("NONE"), QStringLiteral(""), QStringLiteral("B3D5")}) {
        SCOPED_TRACE(id.toStdString());
        prompt.messages.clear();
        IPFilterDialog& d = ui::IPFilterDialog();
        d.Init(id);
        EXPECT_FALSE(d.Pending());
        // The list could not be asked for: the dialog says so and takes nothing to save.
        EXPECT_FALSE(d.Ready());
        EXPECT_EQ(d.LoadingTx()->text(), "The server's settings cannot be read now.");
        dialogtest::click(d.AddButton());
        dialogtest::click(d.SaveButton());
        // Called directly as well, so that the refusal is shown to lie in Save itself and not only
        // in the state of its button.
        d.Save();
        EXPECT_TRUE(prompt.messages.isEmpty());
        EXPECT_EQ(IPFilterDialog::Existing(), &d);
        // The click on Add left no row either, so nothing can be typed into a list that was never
        // loaded.
        EXPECT_EQ(rows(d), QStringList());
        d.close();
        testenv::waitFor([] { return IPFilterDialog::Existing() == nullptr; });
    }
}
