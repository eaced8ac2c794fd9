// The Database and Modules pages and the approved-addresses button as a user meets them in the
// preferences window: clicks on the real buttons, the commands on a real control connection,
// the module list of the window's server, and the dialog fed through the record router.
#include "support/TestEnv.h"
#include "ui/prefs/PrefPanelFixture.h"

#include "../dialogs/DialogTestKit.h"
#include "ui/modules/ModuleManager.h"
#include "ui/prefs/IPFilterDialog.h"

#include <QApplication>
#include <QLineEdit>

using platform::Answer;
using namespace preftest;

namespace {

// Drives the Database, Modules and Server pages through the window's own widgets. openOn builds
// the data folder, sets the status and opens the window; a test then connects a ScriptedPeer where
// it needs one, picks a page with choose and clicks. Answers and file paths are queued on prompt
// before the click that uses them. What reached the server is read back with sent, and dropped
// records and failed actions through the report lines that reports counts.
class PagesTest : public PrefPanelTest {
protected:
    // The filter dialog and the module editors are windows of their own, so they go first, while
    // the panel still exists; the base TearDown then closes the panel and restores the page
    // factory. Editors already closing are passed over.
    void TearDown() override {
        if (IPFilterDialog* d = IPFilterDialog::Existing()) d->close();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* m = qobject_cast<ModuleManager*>(w); m && !m->IsClosing()) m->close();
        PrefPanelTest::TearDown();
    }
    // One configuration S001 with its data folder (Modules in it); the window open on it.
    void openOn(const QString& status = QStringLiteral("active")) {
        dataFolder = mwtest::makeDataFolder(QStringLiteral("S001"));
        modules = dataFolder + QStringLiteral("/Modules");
        configure(1);
        open();
        // Set by hand, so a test gets a running server without a control program. An empty status
        // stands for a stopped one, and it must be in place before the window opens.
        server(1)->Status = status;
        ui::ShowPreferences(1);
        ASSERT_NE(panel(), nullptr);
    }
    // Needs openOn first, which sets modules. The content is the same for each file, so only the
    // name can decide whether the page lists it.
    void put(const QString& name) {
        QFile f(QDir(modules).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{}");
    }
    // Clicks a point on the widget instead of calling a handler, so the Disabled state takes part
    // in the test.
    void clickButton(Button* b) { mwtest::click(b, {10, 10}); }
    // Frames with keyword the peer received before a marker sent now.
    QList<testenv::PeerFrame> sent(testenv::ScriptedPeer& peer, const QByteArray& keyword) {
        // Static, so the count runs on across calls and tests and no two markers carry the same
        // data.
        static int markers = 0;
        const QByteArray marker = QByteArray::number(++markers);
        // Frames on one connection arrive in order, so once the marker is there, everything sent
        // before it is there too. This lets a test show that a command was not sent without
        // sleeping for a guessed time.
        EXPECT_TRUE(server(1)->Send(QStringLiteral("kMRK"), QString::fromLatin1(marker)));
        EXPECT_TRUE(testenv::waitFor([&] {
            for (const testenv::PeerFrame& f : peer.received)
                if (f.keyword == "kMRK" && f.data == marker) return true;
            return false;
        }));
        // Reads from the peer's first frame again, so the result covers the whole connection and
        // not just the time since the last call. An empty keyword takes everything except markers,
        // including those of earlier calls.
        QList<testenv::PeerFrame> out;
        for (const testenv::PeerFrame& f : peer.received) {
            if (f.keyword == "kMRK" && f.data == marker) break;
            if (keyword.isEmpty() ? f.keyword != "kMRK" : f.keyword == keyword) out << f;
        }
        return out;
    }
    QStringList moduleKeys() {
        QStringList out;
        for (qint64 r = 0; r < panel()->ModulesList()->ListCount(); ++r)
            out << panel()->ModulesList()->GetR(r);
        return out;
    }
    // The order is that of topLevelWidgets, so an index says something only while a single editor
    // is open.
    static QList<ModuleManager*> editors() {
        QList<ModuleManager*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* m = qobject_cast<ModuleManager*>(w); m && !m->IsClosing()) out << m;
        return out;
    }

    QString dataFolder, modules;
};

} // namespace

TEST_F(PagesTest, DatabaseButtonsSendTheirCommandsToTheWindowsServer) {
    openOn();
    testenv::ScriptedPeer peer;
    connect(1, peer);
    choose("database");
    ASSERT_EQ(page(), 4);
    QWidget* content = panel()->findChild<QWidget*>("PrefPanelContent");
    struct Row {
        Button* button;
        int top;
        const char* caption;
    };
    // Ties each accessor to its caption and its place, as the accessor names do not tell the
    // commands apart: DatabaseReindexButton1 exports, DatabaseReindexButton11 imports. The tops
    // lie 50 apart, measured in the content widget and not in the button's direct parent.
    for (const Row& r : {Row{panel()->Database_Tuning(), 77, "Database tuning"},
                         Row{panel()->DatabaseReindexButton1(), 127, "Export contents"},
                         Row{panel()->DatabaseReindexButton11(), 177, "Import contents"},
                         Row{panel()->DatabaseReindexButton(), 227, "Rebuild index"}}) {
        EXPECT_EQ(r.button->mapTo(content, QPoint(0, 0)).y(), r.top) << r.caption;
        EXPECT_EQ(r.button->Caption, r.caption);
        EXPECT_FALSE(r.button->Disabled);
    }

    clickButton(panel()->DatabaseReindexButton1());
    clickButton(panel()->DatabaseReindexButton());
    clickButton(panel()->DatabaseReindexButton());
    // Import asks each time and takes one answer per click. Of Cancel, Dismissed and Action only
    // the last sends, which gives three questions but a single kLOA below.
    answer({Answer::Cancel, Answer::Dismissed, Answer::Action});
    clickButton(panel()->DatabaseReindexButton11());
    clickButton(panel()->DatabaseReindexButton11());
    clickButton(panel()->DatabaseReindexButton11());
    EXPECT_EQ(prompt.questions.size(), 3);
    const QList<testenv::PeerFrame> frames = sent(peer, {});
    QStringList keywords;
    for (const testenv::PeerFrame& f : frames) {
        if (f.keyword == "kRPR") continue; // none expected, but not a database command either
        keywords << QString::fromLatin1(f.keyword);
        EXPECT_EQ(f.data, "") << f.keyword.constData();
    }
    // The order is that of the clicks: one export, two rebuilds sent without a question, then the
    // one confirmed import.
    EXPECT_EQ(keywords, QStringList({"kDMP", "kRIX", "kRIX", "kLOA"}));
    EXPECT_TRUE(prompt.messages.isEmpty());
}

// The Database page follows its server as the Server and Backup pages do: stopped, its three
// commands are greyed and the page says why (a click asks nothing and sends nothing); running
// again, they open and send. The tuning file needs no server and stays open throughout.
TEST_F(PagesTest, DatabaseCommandsAreGreyedWhileTheServerIsStoppedAndOpenWhenItRunsAgain) {
    openOn();
    // Held by pointer because the test ends this peer and later puts a second one in its place.
    auto program = std::make_unique<testenv::ScriptedPeer>();
    connect(1, *program);
    choose("database");
    ASSERT_EQ(page(), 4);
    PrefPanel* w = panel();
    const QList<Button*> commands = {w->DatabaseReindexButton1(), w->DatabaseReindexButton11(),
                                     w->DatabaseReindexButton()};
    // Looks at the buttons afresh on each call and keeps the order of commands, so a failure names
    // the captions that differ.
    const auto greyed = [&] {
        QStringList out;
        for (Button* b : commands)
            if (b->Disabled) out << b->Caption;
        return out;
    };
    EXPECT_EQ(greyed(), QStringList());
    EXPECT_EQ(w->DatabaseStoppedTx()->text(), "");

    // The control program ends: the server is stopped.
    program->close();
    // The end of the connection is noticed in the event loop, so the empty status has to be waited
    // for.
    ASSERT_TRUE(testenv::waitFor([&] { return server(1)->Status.isEmpty(); }));
    EXPECT_EQ(page(), 4); // the page stays
    EXPECT_EQ(greyed(), QStringList({"Export contents", "Import contents", "Rebuild index"}));
    EXPECT_EQ(w->DatabaseStoppedTx()->text(), prefs::StoppedText());
    EXPECT_TRUE(w->DatabaseStoppedTx()->isVisible());
    EXPECT_FALSE(w->Database_Tuning()->Disabled);
    // With a confirming answer ready, an import that got as far as asking would also send. The
    // empty question list shows that the click stopped before that.
    answer({Answer::Action});
    for (Button* b : commands)
        clickButton(b);
    EXPECT_TRUE(prompt.questions.isEmpty());
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("|").toStdString();
    // The answer was not used; left in the queue, it would be served to a later question.
    prompt.answers.clear();

    // It runs again (a new control program says how many users it takes): the commands open.
    program = std::make_unique<testenv::ScriptedPeer>();
    connect(1, *program);
    program->send("count", "25");
    ASSERT_TRUE(testenv::waitFor([&] { return server(1)->Status == "active"; }));
    EXPECT_EQ(greyed(), QStringList());
    EXPECT_EQ(w->DatabaseStoppedTx()->text(), "");
    clickButton(w->DatabaseReindexButton());
    answer({Answer::Action});
    clickButton(w->DatabaseReindexButton11());
    EXPECT_EQ(prompt.questions.size(), 1);
    QStringList keywords;
    // program is now the second peer, so the list holds only what was sent after the restart.
    for (const testenv::PeerFrame& f : sent(*program, {}))
        if (f.keyword != "kRPR") keywords << QString::fromLatin1(f.keyword);
    EXPECT_EQ(keywords, QStringList({"kRIX", "kLOA"}));

    // Another server stopping leaves this window's page as it is.
    w->ServerStopped("OTHER");
    EXPECT_EQ(greyed(), QStringList());
}

TEST_F(PagesTest, TuningButtonWritesTheFileAndShowsBothMessages) {
    openOn();
    choose("database");
    const QString path = testenv::home() + QStringLiteral("/tuning.conf");
    // Queued before the click, because the button takes its path from the prompt while the click
    // is handled.
    prompt.paths.enqueue(path);
    clickButton(panel()->Database_Tuning());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "Tuning\n");
    ASSERT_EQ(prompt.messages.size(), 2);
    EXPECT_EQ(prompt.messages[0], "CoreImage may be slow.");
    // Only the end is compared, since the amount of memory depends on the machine.
    EXPECT_TRUE(prompt.messages[1].endsWith(" MB of RAM built in.")) << prompt.messages[1].toStdString();
}

TEST_F(PagesTest, ModulesPageListsTheServersModulesAndFollowsTheSelection) {
    openOn(QString()); // the Modules page opens whatever the server's status
    put("Contacts.json");
    put("Alpha.beta.JSON");
    put("notes.txt");
    choose("module");
    ASSERT_EQ(page(), 3);
    // The keys are full file names in sorted order, although Contacts.json was put first. The
    // extension matches in either case, and notes.txt is left out.
    EXPECT_EQ(moduleKeys(), QStringList({"Alpha.beta.JSON", "Contacts.json"}));
    // The cell shows a shorter name than the key: Alpha for Alpha.beta.JSON.
    EXPECT_EQ(panel()->ModulesList()->Cell(0, 0), "Alpha");
    EXPECT_TRUE(panel()->ModuleEdit()->Disabled);
    EXPECT_TRUE(panel()->ModuleDeactivate()->Disabled);

    // A double click on empty space opens nothing; on a row, an editor for that file.
    MediumList* list = panel()->ModulesList();
    // Five pixels above the lower edge of the viewport, well below the two rows.
    const QPoint empty(20, list->viewport()->height() - 5);
    mwtest::press(list->viewport(), empty);
    mwtest::release(list->viewport(), empty);
    // Qt delivers a double click as an event type of its own, so it is sent after the first press
    // and release.
    mwtest::mouse(list->viewport(), QEvent::MouseButtonDblClick, empty, Qt::LeftButton);
    EXPECT_TRUE(editors().isEmpty());
    EXPECT_EQ(list->ListIndex(), -1);
    const QPoint second = list->visualItemRect(list->itemAtRow(1)).center();
    mwtest::press(list->viewport(), second);
    mwtest::release(list->viewport(), second);
    EXPECT_FALSE(panel()->ModuleEdit()->Disabled);
    EXPECT_FALSE(panel()->ModuleDeactivate()->Disabled);
    mwtest::mouse(list->viewport(), QEvent::MouseButtonDblClick, second, Qt::LeftButton);
    ASSERT_EQ(editors().size(), 1);
    EXPECT_EQ(editors()[0]->FileName, "Contacts.json");
    clickButton(panel()->ModuleEdit());
    // Edit opens another editor even though one for this file is already open.
    EXPECT_EQ(editors().size(), 2);

    // Deactivate, then Add it back from where it went.
    clickButton(panel()->ModuleDeactivate());
    // The row goes and the selection with it, which is why Edit is greyed again on the next line.
    EXPECT_EQ(moduleKeys(), QStringList({"Alpha.beta.JSON"}));
    EXPECT_TRUE(panel()->ModuleEdit()->Disabled);
    EXPECT_TRUE(QFileInfo::exists(modules + "/Deactivated Modules/Contacts.json"));
    prompt.paths.enqueue(modules + "/Deactivated Modules/Contacts.json");
    clickButton(panel()->ModuleAdd());
    EXPECT_EQ(moduleKeys(), QStringList({"Alpha.beta.JSON", "Contacts.json"}));
    // Messages pile up over the whole test, so this also shows that selecting and editing raised
    // none.
    EXPECT_EQ(
        prompt.messages,
        QStringList({"Module has been moved to the \"Deactivated Modules\" folder. To activate the changes, "
                     "please restart the server.",
                     "The module has been added. Please restart the server to activate it."}));

    // Must exist before the click, so that the request to open the folder is recorded.
    dialogtest::OpenRecorder opened;
    clickButton(panel()->ModuleShowFolder());
    EXPECT_EQ(opened.folders(), QStringList({QDir::cleanPath(modules)}));
}

TEST_F(PagesTest, ModulesPageWithoutAFolderListsNothingAndReportsItsActions) {
    openOn();
    // Removed after the window opens but before the page is chosen, so the page meets a missing
    // folder when it first lists.
    QDir(modules).removeRecursively();
    choose("module");
    EXPECT_EQ(panel()->ModulesList()->ListCount(), 0);
    dialogtest::OpenRecorder opened;
    clickButton(panel()->ModuleAdd());
    clickButton(panel()->ModuleShowFolder());
    // Add gives up before it shows a file chooser; the report line is the only trace.
    EXPECT_TRUE(prompt.chooserTitles.isEmpty());
    EXPECT_TRUE(opened.opened.isEmpty());
    EXPECT_EQ(reports("PrefPanel.ModuleAdd.Action"), 1);
    EXPECT_EQ(reports("PrefPanel.ModuleShowFolder.Action"), 1);
}

TEST_F(PagesTest, FilterButtonOpensTheDialogFedThroughTheRouter) {
    openOn();
    testenv::ScriptedPeer peer;
    connect(1, peer);
    choose("server");
    ASSERT_EQ(page(), 6);
    EXPECT_TRUE(panel()->ServerFilterButton()->Disabled); // until blocking is switched on
    // Switched on directly, because the fixture's factory supplies a TestPage here, which does not
    // work the blocking controls.
    panel()->ServerFilterButton()->Enable(true);
    clickButton(panel()->ServerFilterButton());
    IPFilterDialog* d = IPFilterDialog::Existing();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->mServerID, server(1)->ID);
    const qsizetype asked = peer.waitForKeyword("kRPR");
    ASSERT_GE(asked, 0);
    QList<QByteArray> requests;
    // The server page asks for %serversetup with the same keyword, so the first kRPR need not be
    // the dialog's. All requests up to the marker are gathered and searched.
    for (const testenv::PeerFrame& f : sent(peer, "kRPR"))
        requests << f.data;
    EXPECT_TRUE(requests.contains("%ipfilter"));

    // The answer reaches the dialog once; a second one is dropped with a report.
    peer.send("kRPR", QByteArray("%IPFILTER\x02"
                                 "1\x1c"
                                 "10.0.0.1\x1c"
                                 "10.0.0.2\x1c"));
    // The key was sent in capitals, so this also shows that the router ignores case. The two
    // addresses make two rows; the leading 1 makes none.
    ASSERT_TRUE(testenv::waitFor([&] { return d->IPList()->ListCount() == 2; }));
    // The literals are split because a hex escape takes in every hex digit after it: written
    // together, \x1c and 10 would be read as one escape.
    peer.send("kRPR", QByteArray("%ipfilter\x02"
                                 "1\x1c"
                                 "10.0.0.3\x1c"));
    // A dropped record changes nothing in the dialog, so the report is the sign that it was
    // handled; only then does the row count prove anything.
    ASSERT_TRUE(testenv::waitFor([&] { return reports("PrefPanel.SetV") == 1; }));
    EXPECT_EQ(d->IPList()->ListCount(), 2);

    // Add, type, Save without Enter.
    mwtest::click(d->AddButton(), {5, 5});
    auto* editor = qobject_cast<QLineEdit*>(d->IPList()->CellEditor());
    ASSERT_NE(editor, nullptr);
    // Typed as key presses with text and no Enter, so the cell is still being edited when Save is
    // clicked and Save has to take in the pending text.
    for (QChar c : QStringLiteral("192.168.7.1")) {
        QKeyEvent e(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(editor, &e);
    }
    mwtest::click(d->SaveButton(), {5, 5});
    QList<QByteArray> writes;
    for (const testenv::PeerFrame& f : sent(peer, "kWPR"))
        writes << f.data;
    // Exactly one write: the key, the 1 received earlier, the two old addresses and the typed one,
    // each ended by \x1c, then \x02 and 0.
    EXPECT_EQ(writes, QList<QByteArray>({QByteArray("%ipfilter\x02"
                                                    "1\x1c"
                                                    "10.0.0.1\x1c"
                                                    "10.0.0.2\x1c"
                                                    "192.168.7.1\x1c\x02"
                                                    "0")}));
    EXPECT_TRUE(testenv::waitFor([] { return IPFilterDialog::Existing() == nullptr; }));

    // A record after the dialog closed opens none.
    peer.send("kRPR", QByteArray("%ipfilter\x02"
                                 "1\x1c"
                                 "10.0.0.9\x1c"));
    // The count runs from the start of the test, so the second dropped record brings it to 2.
    ASSERT_TRUE(testenv::waitFor([&] { return reports("PrefPanel.SetV") == 2; }));
    EXPECT_EQ(IPFilterDialog::Existing(), nullptr);
}
