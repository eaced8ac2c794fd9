// Pages and the approved-addresses dialog while the server's record is on its way: they show that
// they are loading, take no edits and send nothing, so that a save cannot overwrite the server's
// settings with the layout's values. The record, once it arrives, fills them as usual.
#include "PageFixture.h"

#include "ui/prefs/IPFilterDialog.h"
#include "ui/prefs/PrefRecords.h"

#include <QPointer>

using namespace pagetest;

namespace {

class LoadingTest : public PageTest {
protected:
    void openOn(const char* key) {
        openConnected();
        choose(QString::fromLatin1(key));
        ASSERT_GE(peer.waitForKeyword("kRPR"), 0);
    }
    // Every enabled input among these.
    static QStringList enabled(std::initializer_list<QWidget*> inputs) {
        QStringList out;
        for (QWidget* w : inputs) {
            // The program's buttons stay enabled widgets and ignore presses while Disabled.
            const auto* button = dynamic_cast<Button*>(w);
            if (button ? !button->Disabled : w->isEnabled()) out << w->objectName();
        }
        return out;
    }
    QStringList backupInputs() {
        PrefPanel* w = panel();
        QStringList out =
            enabled({w->BackupCyclePop(), w->BackupKeepPop(), w->BackupKeepFirstBackupOfMonth(),
                     w->BackupSelectFolderButton(), w->BackupSaveButton(), w->BackupCancelButton()});
        for (int i = 0; i < 8; ++i)
            if (w->BackupTime(i)->isEnabled()) out << QStringLiteral("BackupTime%1").arg(i);
        return out;
    }
    QStringList serverInputs() {
        PrefPanel* w = panel();
        return enabled({w->ServerInternalAccessCheck(), w->ServerInternalIPCheck(), w->ServerInternalIPEdit(),
                        w->ServerInternalPortEdit(), w->ServerExternalAccessCheck(),
                        w->ServerExternalIPCheck(), w->ServerExternalIPEdit(), w->ServerExternalPortEdit(),
                        w->ServerFilterCheck(), w->ServerTANCheck(), w->ServerPasswordQualityCheck(),
                        w->ServerFilterButton(), w->ServerSaveButton(), w->ServerCancelButton()});
    }
};

TEST_F(LoadingTest, BackupPageTakesNoEditsAndSavesNothingUntilItsRecordArrives) {
    openOn("backup");
    PrefPanel* w = panel();
    PrefBackupClass* page = backupPage();
    ASSERT_TRUE(page->Request().Pending());
    EXPECT_EQ(w->BackupLoadingTx()->text(), prefs::LoadingText());
    EXPECT_EQ(backupInputs(), QStringList());

    // The user ticks 06 and presses Save (and a save is asked for on leaving the page).
    clickBox(w->BackupTime(2));
    clickButton(w->BackupSaveButton());
    EXPECT_FALSE(w->BackupTime(2)->isChecked());
    EXPECT_FALSE(page->HasChanges());
    EXPECT_FALSE(page->Save());
    EXPECT_EQ(writes(), QStringList());

    // The record arrives: it fills the page, which then takes edits.
    reply("%backup", backup({"weekly", "30", "/srv/my backups;x", "0", "0;3;12;18;"}));
    EXPECT_EQ(w->BackupLoadingTx()->text(), "");
    EXPECT_EQ(w->BackupCyclePop()->Get(), "weekly");
    EXPECT_EQ(w->BackupKeepPop()->Get(), "30");
    EXPECT_EQ(w->BackupTargetTx()->text(), "/srv/my backups;x");
    // Hour 0 is not among them: it is in every schedule saved.
    EXPECT_EQ(backupInputs(), QStringList({"BackupCyclePop", "BackupKeepPop", "BackupKeepFirstBackupOfMonth",
                                           "BackupSelectFolderButton"}));
    clickBox(w->BackupKeepFirstBackupOfMonth());
    EXPECT_TRUE(page->HasChanges());
    clickButton(w->BackupSaveButton());
    EXPECT_EQ(waitWrite(), QString("%backup") + STX +
                               backup({"weekly", "30", "/srv/my backups;x", "1", "0;"}) + STX + "0");
}

TEST_F(LoadingTest, ServerPageTakesNoEditsAndSavesNothingUntilItsRecordArrives) {
    openOn("server");
    PrefPanel* w = panel();
    PrefServerClass* page = serverPage();
    ASSERT_TRUE(page->Request().Pending());
    EXPECT_EQ(w->ServerLoadingTx()->text(), prefs::LoadingText());
    EXPECT_EQ(serverInputs(), QStringList());
    clickBox(w->ServerExternalAccessCheck());
    EXPECT_FALSE(w->ServerExternalAccessCheck()->isChecked());
    EXPECT_FALSE(page->HasChanges());
    EXPECT_FALSE(page->Save());
    EXPECT_EQ(writes(), QStringList());

    const QString record = serverSetup({"WG_TCP", "10.1.2.3", "7000", "", "", "", "1", "1", "0"});
    reply("%serversetup", record);
    EXPECT_EQ(w->ServerLoadingTx()->text(), "");
    EXPECT_EQ(w->ServerInternalIPEdit()->text(), "10.1.2.3");
    EXPECT_TRUE(w->ServerFilterCheck()->isChecked());
    EXPECT_TRUE(w->ServerExternalAccessCheck()->isEnabled());
    EXPECT_TRUE(w->ServerInternalIPEdit()->isEnabled());
    EXPECT_FALSE(w->ServerExternalPortEdit()->isEnabled()); // by the page's rule: external access off
    clickBox(w->ServerPasswordQualityCheck());
    clickButton(w->ServerSaveButton());
    EXPECT_EQ(waitWrite(), QString("%serversetup") + STX +
                               serverSetup({"WG_TCP", "10.1.2.3", "7000", "", "", "", "1", "1", "1"}) + STX +
                               "0");
}

// No connection to the server: the request is not sent, and the page says it cannot be read.
TEST_F(LoadingTest, APageWhoseRequestCouldNotBeSentStaysClosedToEdits) {
    openWindow(); // active, but no control connection
    for (const char* key : {"backup", "server"}) {
        SCOPED_TRACE(key);
        choose(QString::fromLatin1(key));
        const bool backupShown = QString::fromLatin1(key) == "backup";
        PrefPage* page = backupShown ? static_cast<PrefPage*>(backupPage()) : serverPage();
        ASSERT_NE(page, nullptr);
        EXPECT_FALSE(page->Request().Pending());
        EXPECT_EQ((backupShown ? panel()->BackupLoadingTx() : panel()->ServerLoadingTx())->text(),
                  prefs::UnreachableText());
        EXPECT_EQ(backupShown ? backupInputs() : serverInputs(), QStringList());
        EXPECT_FALSE(page->Save());
        EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("; ").toStdString();
    }
}

// The control program ends while a page or the approved-addresses dialog waits for its record:
// the main window shows the server stopped, and the waiting one says so instead of loading on.
struct StopCase {
    const char* name;
    const char* waiting; // "backup", "server" or "ipfilter"
    bool quits;          // the program says "kQIT" first, else its connection just ends
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class StoppedWhileLoading : public LoadingTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedWhileLoading, SaysTheServerIsNotRunning) {
    const StopCase& c = GetParam();
    const QString what = QString::fromLatin1(c.waiting);
    openConnected();
    PrefPanel* w = panel();
    QPointer<IPFilterDialog> dialog;
    if (what == "ipfilter") {
        dialog = &ui::IPFilterDialog();
        dialog->Init(server(1)->ID);
    } else {
        choose(what);
    }
    ASSERT_GE(peer.waitForKeyword("kRPR"), 0);
    const auto text = [&] {
        return what == "ipfilter" ? dialog->LoadingTx()->text()
               : what == "backup" ? w->BackupLoadingTx()->text()
                                  : w->ServerLoadingTx()->text();
    };
    ASSERT_EQ(text(), prefs::LoadingText());

    if (c.quits) peer.send("kQIT");
    peer.close();
    ASSERT_TRUE(testenv::waitFor([&] { return server(1)->Status.isEmpty(); }));
    EXPECT_EQ(text(), prefs::StoppedText());
    // Still closed to edits, and nothing is waited for any more.
    if (what == "ipfilter") {
        EXPECT_FALSE(dialog->Pending());
        EXPECT_FALSE(dialog->Ready());
        EXPECT_TRUE(dialog->AddButton()->Disabled);
        EXPECT_TRUE(dialog->SaveButton()->Disabled);
        dialog->close();
    } else {
        PrefPage* page = what == "backup" ? static_cast<PrefPage*>(backupPage()) : serverPage();
        EXPECT_FALSE(page->Request().Pending());
        EXPECT_EQ(what == "backup" ? backupInputs() : serverInputs(), QStringList());
        EXPECT_FALSE(page->Save());
    }
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("; ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(LoadingTest, StoppedWhileLoading,
                         ::testing::Values(StopCase{"BackupPageProgramGone", "backup", false},
                                           StopCase{"ServerPageProgramGone", "server", false},
                                           StopCase{"ApprovedAddressesProgramGone", "ipfilter", false},
                                           StopCase{"BackupPageProgramQuits", "backup", true},
                                           StopCase{"ApprovedAddressesProgramQuits", "ipfilter", true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// The control program comes back after the server stopped with a page open: a new connection, then
// "count" as a started program says it. The page that said the server is not running asks for its
// record by itself, fills and takes edits; an edit made before the next stop stays over the record
// that comes after it, and is saved to the program that runs now.
class RunningAgain : public LoadingTest, public ::testing::WithParamInterface<const char*> {
protected:
    // Server 1 running (its program on a scripted peer), the preferences window open on it.
    void openRunning() {
        configure(1);
        mwtest::makeDataFolder(server(1)->ID);
        server(1)->FindFolders();
        open();
        program = std::make_unique<testenv::ScriptedPeer>();
        ASSERT_NO_FATAL_FAILURE(connect(1, *program));
        server(1)->Status = QStringLiteral("active");
        ui::ShowPreferences(1);
        ASSERT_NE(panel(), nullptr);
    }
    // The program's connection ends; it is gone, its port free again.
    void stop() {
        program->close();
        ASSERT_TRUE(testenv::waitFor([&] { return server(1)->Status.isEmpty(); }));
        program.reset();
    }
    void runAgain() {
        program = std::make_unique<testenv::ScriptedPeer>();
        ASSERT_NO_FATAL_FAILURE(connect(1, *program));
        program->send("count", "25");
        ASSERT_TRUE(testenv::waitFor([&] { return server(1)->Status == "active"; }));
    }
    // The data of the first frame with keyword that the program received; "(none)" when none came.
    QByteArray first(const QByteArray& keyword) {
        const qsizetype at = program->waitForKeyword(keyword);
        return at < 0 ? QByteArray("(none)") : program->received[at].data;
    }

    std::unique_ptr<testenv::ScriptedPeer> program;
};

TEST_P(RunningAgain, APageAsksForItsRecordAgainByItself) {
    const QString what = QString::fromLatin1(GetParam());
    const bool onBackup = what == "backup";
    const QString key = onBackup ? "%backup" : "%serversetup";
    ASSERT_NO_FATAL_FAILURE(openRunning());
    choose(what);
    EXPECT_EQ(first("kRPR"), key.toUtf8());
    PrefPanel* w = panel();
    PrefPage* page = onBackup ? static_cast<PrefPage*>(backupPage()) : serverPage();
    const auto text = [&] { return (onBackup ? w->BackupLoadingTx() : w->ServerLoadingTx())->text(); };
    QAbstractButton* box = onBackup ? w->BackupKeepFirstBackupOfMonth() : w->ServerPasswordQualityCheck();
    const QString record = onBackup ? backup({"daily", "7", "default", "0", "0;"})
                                    : serverSetup({"WG_TCP", "", "7744", "", "", "", "0", "0", "0"});

    // The program ends before it answers.
    ASSERT_NO_FATAL_FAILURE(stop());
    EXPECT_EQ(text(), prefs::StoppedText());

    ASSERT_NO_FATAL_FAILURE(runAgain());
    EXPECT_EQ(first("kRPR"), key.toUtf8());
    EXPECT_EQ(text(), prefs::LoadingText());
    EXPECT_FALSE(box->isEnabled());
    program->send("kRPR", (key + STX + record).toUtf8());
    ASSERT_TRUE(testenv::waitFor([&] { return !page->Request().Pending(); }));
    EXPECT_EQ(onBackup ? panel()->PrefBackup() : panel()->PrefServer(), page); // not chosen again
    EXPECT_EQ(text(), "");
    ASSERT_TRUE(box->isEnabled());
    EXPECT_FALSE(box->isChecked());

    // An edit, then the server stops and runs again.
    clickBox(box);
    EXPECT_TRUE(page->HasChanges());
    ASSERT_NO_FATAL_FAILURE(stop());
    EXPECT_EQ(text(), prefs::StoppedText());
    EXPECT_FALSE(box->isEnabled());
    EXPECT_TRUE(box->isChecked());
    ASSERT_NO_FATAL_FAILURE(runAgain());
    EXPECT_EQ(first("kRPR"), key.toUtf8());
    // Until the record is there, a save (as leaving the page asks for) sends nothing and says why.
    EXPECT_FALSE(page->Save());
    EXPECT_EQ(prompt.messages, QStringList{prefs::NotReadText()});
    prompt.messages.clear();
    program->send("kRPR", (key + STX + record).toUtf8());
    ASSERT_TRUE(testenv::waitFor([&] { return !page->Request().Pending(); }));
    EXPECT_EQ(text(), "");
    EXPECT_TRUE(box->isEnabled());
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(page->HasChanges());
    ASSERT_TRUE(page->Save());
    const QString saved = onBackup ? backup({"daily", "7", "default", "1", "0;"})
                                   : serverSetup({"WG_TCP", "", "7744", "", "", "", "0", "0", "1"});
    EXPECT_EQ(QString::fromUtf8(first("kWPR")), key + STX + saved + STX + "0");
    EXPECT_EQ(program->received.count({"kWPR", (key + STX + saved + STX + "0").toUtf8()}), 1);
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("; ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(LoadingTest, RunningAgain, ::testing::Values("backup", "server"));

TEST_F(RunningAgain, TheApprovedAddressesDialogAsksAgainAndKeepsTheUsersRows) {
    ASSERT_NO_FATAL_FAILURE(openRunning());
    QPointer<IPFilterDialog> d = &ui::IPFilterDialog();
    d->Init(server(1)->ID);
    EXPECT_EQ(first("kRPR"), "%ipfilter");
    const auto rows = [&] {
        QStringList out;
        for (qint64 r = 0; r < d->IPList()->ListCount(); ++r)
            out << d->IPList()->Cell(r, 0);
        return out;
    };
    const auto list = [](std::initializer_list<const char*> addresses) {
        QString r = QString("%ipfilter") + STX + "1" + FS;
        for (const char* a : addresses)
            r += QString::fromLatin1(a) + FS;
        return r.toUtf8();
    };
    ASSERT_NO_FATAL_FAILURE(stop());
    EXPECT_EQ(d->LoadingTx()->text(), prefs::StoppedText());

    ASSERT_NO_FATAL_FAILURE(runAgain());
    EXPECT_EQ(first("kRPR"), "%ipfilter");
    EXPECT_TRUE(d->Pending());
    EXPECT_FALSE(d->Ready());
    program->send("kRPR", list({"10.0.0.1"}));
    ASSERT_TRUE(testenv::waitFor([&] { return !d->Pending(); }));
    EXPECT_TRUE(d->Ready());
    EXPECT_EQ(rows(), QStringList{"10.0.0.1"});

    // Stopped and running again with the rows as they came: the list that comes replaces them.
    ASSERT_NO_FATAL_FAILURE(stop());
    EXPECT_EQ(d->LoadingTx()->text(), prefs::StoppedText());
    EXPECT_FALSE(d->Ready());
    EXPECT_TRUE(d->AddButton()->Disabled);
    EXPECT_TRUE(d->SaveButton()->Disabled);
    EXPECT_EQ(rows(), QStringList{"10.0.0.1"});
    ASSERT_NO_FATAL_FAILURE(runAgain());
    EXPECT_EQ(first("kRPR"), "%ipfilter");
    program->send("kRPR", list({"10.0.0.1", "10.0.0.2"}));
    ASSERT_TRUE(testenv::waitFor([&] { return !d->Pending(); }));
    EXPECT_EQ(rows(), QStringList({"10.0.0.1", "10.0.0.2"}));

    // A row typed, not yet saved, when the server stops: it stays, also over the list that comes.
    clickButton(d->AddButton());
    ASSERT_NE(d->IPList()->CellEditor(), nullptr);
    input::type(d->IPList()->CellEditor(), "192.168.0.9");
    ASSERT_NO_FATAL_FAILURE(stop());
    EXPECT_EQ(rows(), QStringList({"10.0.0.1", "10.0.0.2", "192.168.0.9"}));
    ASSERT_NO_FATAL_FAILURE(runAgain());
    EXPECT_EQ(first("kRPR"), "%ipfilter");
    program->send("kRPR", list({"10.0.0.1"}));
    ASSERT_TRUE(testenv::waitFor([&] { return !d->Pending(); }));
    EXPECT_TRUE(d->Ready());
    EXPECT_EQ(rows(), QStringList({"10.0.0.1", "10.0.0.2", "192.168.0.9"}));
    clickButton(d->SaveButton());
    EXPECT_EQ(first("kWPR"), list({"10.0.0.1", "10.0.0.2", "192.168.0.9"}) + "\x02" + "0");
    EXPECT_TRUE(testenv::waitFor([&] { return d.isNull(); }));
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join("; ").toStdString();
}

TEST_F(LoadingTest, IPFilterDialogTakesNoEditsAndSavesNothingUntilItsListArrives) {
    openConnected();
    IPFilterDialog& d = ui::IPFilterDialog();
    d.Init(server(1)->ID);
    ASSERT_GE(peer.waitForKeyword("kRPR"), 0);
    ASSERT_TRUE(d.Pending());
    EXPECT_FALSE(d.Ready());
    EXPECT_EQ(d.LoadingTx()->text(), prefs::LoadingText());
    EXPECT_TRUE(d.AddButton()->Disabled);
    EXPECT_TRUE(d.SaveButton()->Disabled);
    EXPECT_FALSE(d.IPList()->ColumnEditable(0));
    d.AddButton_Action();
    d.Save();
    EXPECT_EQ(d.IPList()->ListCount(), 0);
    EXPECT_EQ(writes(), QStringList());
    EXPECT_EQ(IPFilterDialog::Existing(), &d);

    ASSERT_TRUE(IPFilterDialog::Receive(server(1)->ID, QString("1") + FS + "10.0.0.1" + FS));
    EXPECT_TRUE(d.Ready());
    EXPECT_EQ(d.LoadingTx()->text(), "");
    EXPECT_FALSE(d.AddButton()->Disabled);
    EXPECT_FALSE(d.SaveButton()->Disabled);
    EXPECT_TRUE(d.IPList()->ColumnEditable(0));
    d.Save();
    EXPECT_EQ(waitWrite(), QString("%ipfilter") + STX + "1" + FS + "10.0.0.1" + FS + STX + "0");
}

} // namespace
