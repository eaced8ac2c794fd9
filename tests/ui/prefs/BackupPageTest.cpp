// The Backup page as a user meets it: loading the backup record, the hour boxes, the target
// folder, change tracking, Cancel, and what Save sends.
#include "PageFixture.h"

#include "ui/prefs/PrefRecords.h"

#include <QFileInfo>

using namespace pagetest;

namespace {

// The tests feed the page in two ways. After openBackup they pass records straight to Set, with no
// control connection; after openBackupConnected a peer receives the page's request and the test
// answers it with reply.
class BackupPageTest : public PageTest {
protected:
    // The ASSERT macros need a void function and leave only this helper when they fail, so the
    // calling test would still run on.
    void openBackup() {
        openWindow();
        choose("backup");
        ASSERT_EQ(page(), 5);
        ASSERT_NE(backupPage(), nullptr);
    }
    void openBackupConnected() {
        openConnected();
        choose("backup");
        ASSERT_NE(backupPage(), nullptr);
        // Waiting for the request first makes sure the page has asked for its record before a test
        // replies to it.
        ASSERT_GE(peer.waitForKeyword("kRPR"), 0);
        EXPECT_EQ(peer.received.last().data, "%backup");
    }
    bool saveOn() { return !panel()->BackupSaveButton()->Disabled; }
    bool cancelOn() { return !panel()->BackupCancelButton()->Disabled; }
    // "1" for a ticked hour box, "0" for a clear one; "-" marks a disabled one.
    QString hours() {
        // Box i stands for hour 3 * i. A disabled box that is still ticked gives "x", so
        // "x0001010" reads: hour 0 ticked and locked, hours 12 and 18 ticked, the others clear.
        QString out;
        for (int i = 0; i < 8; ++i) {
            MediumCheck* box = panel()->BackupTime(i);
            out += box->isEnabled() ? (box->isChecked() ? u'1' : u'0') : (box->isChecked() ? u'x' : u'-');
        }
        return out;
    }
    // Labels show platform separators, while the test paths are built with "/", so expected values
    // go through the same conversion.
    static QString native(const QString& p) { return QDir::toNativeSeparators(QDir::cleanPath(p)); }
};

TEST_F(BackupPageTest, EmptyRecordShowsTheDefaultSchedule) {
    openBackupConnected();
    PrefPanel* w = panel();
    // What another server's page left: hours 03 and 06.
    w->BackupTime(1)->setChecked(true);
    // The empty record does not clear the hour boxes. It adds hour 12 to the ticks it finds, which
    // is why 3 and 6 are still set in "x1101000" below.
    w->BackupTime(2)->setChecked(true);
    reply("%backup", "");
    EXPECT_EQ(w->BackupCyclePop()->Get(), "multi");
    EXPECT_EQ(w->BackupKeepPop()->Get(), "14");
    EXPECT_TRUE(w->BackupKeepFirstBackupOfMonth()->isChecked());
    EXPECT_EQ(hours(), "x1101000");
    EXPECT_EQ(backupPage()->MyPath, "default");
    // Beside the server's Logs folder.
    EXPECT_EQ(w->BackupTargetTx()->text(), native(testenv::documents() + "/Vantorel/S001/Data/Backup"));
    EXPECT_EQ(backupPage()->Preset, "");
    EXPECT_FALSE(saveOn());
    EXPECT_FALSE(cancelOn());
}

// A server whose Logs folder is not known: the empty record's schedule, and the label names
// "Backup" in the data folder all the same; without a data folder it names none. It never keeps the
// folder it showed before, where no backup of this schedule goes.
TEST_F(BackupPageTest, EmptyRecordWithoutALogsFolderNeverKeepsTheFolderShownBefore) {
    openBackup();
    PrefPanel* w = panel();
    // A full record with values far from the defaults, so that each default seen after the empty
    // record must have come from that record and not from the page's initial state.
    backupPage()->Set(backup({"weekly", "30", "/srv/elsewhere", "0", "6;"}));
    ASSERT_EQ(w->BackupTargetTx()->text(), "/srv/elsewhere");
    server(1)->LogsFolder.clear();
    backupPage()->Set("");
    EXPECT_EQ(w->BackupTargetTx()->text(), native(testenv::documents() + "/Vantorel/S001/Data/Backup"));
    EXPECT_EQ(backupPage()->MyPath, "default");
    EXPECT_EQ(w->BackupCyclePop()->Get(), "multi");
    EXPECT_EQ(w->BackupKeepPop()->Get(), "14");
    EXPECT_FALSE(saveOn());

    // Fills the label again; otherwise the empty text expected below could not be told from a
    // label that was never updated.
    backupPage()->Set(backup({"weekly", "30", "/srv/elsewhere", "0", "6;"}));
    server(1)->DataPath = testenv::home() + "/no such folder";
    backupPage()->Set("");
    EXPECT_EQ(w->BackupTargetTx()->text(), "");
    EXPECT_EQ(w->BackupCyclePop()->Get(), "multi");
    // A missing data folder is an ordinary case for Set, not a failure: it must get through
    // without reporting one.
    EXPECT_EQ(reports("PrefBackupClass.Set"), 0);
}

// The cases run in order on one page with no reset between them, and some depend on the case
// before. Moving or inserting a case can change the expected values of the next one.
TEST_F(BackupPageTest, RecordsFillThePage) {
    openBackup();
    PrefPanel* w = panel();
    PrefBackupClass* p = backupPage();
    // A record with the target "default", in either case, or with no target shows this folder. The
    // empty record shows Data/Backup instead.
    const QString base = testenv::documents() + "/Vantorel/S001/Backup";
    struct Case {
        const char* name;
        QString record;
        const char* cycle;
        const char* keep;
        bool keepFirst;
        QString label;
        QString myPath;
        const char* hours;
    };
    // "unknown tags" keeps "multi" and "60" from the case before it, and "daily alone", having no
    // further fields, keeps "1". In "hours table" 13 ticks box 4 (hour 12), 22 ticks box 7 (hour
    // 21) and 4.5 ticks box 1 (hour 3), as dividing by three and dropping the rest gives; 24, the
    // negative numbers and the word tick none of boxes 1 to 7.
    const Case cases[] = {
        {"multi with default target", backup({"multi", "7", "default", "1", "0;12;18;"}), "multi", "7", true,
         native(base), "default", "x0001010"},
        {"daily: boxes 1-7 off and clear, box 0 kept", backup({"daily", "30", "default", "0", "0;3;"}),
         "daily", "30", false, native(base), "default", "x-------"},
        {"capital MULTI and DEFAULT", backup({"MULTI", "60", "DEFAULT", "TRUE", "3;21;"}), "multi", "60",
         true, native(base), "DEFAULT", "x1000001"},
        {"unknown tags keep the rows", backup({"hourly", "5", "/srv/backups", "yes", "0;"}), "multi", "60",
         false, "/srv/backups", "/srv/backups", "x0000000"},
        {"hours table", backup({"multi", "1", "", "1", "13;22;24;-1;-3;word;4.5;"}), "multi", "1", true,
         native(base), "", "x1001001"},
        {"daily alone", QStringLiteral("daily"), "daily", "1", false, native(base), "", "x-------"},
    };
    for (const Case& c : cases) {
        p->Set(c.record);
        EXPECT_EQ(w->BackupCyclePop()->Get(), c.cycle) << c.name;
        EXPECT_EQ(w->BackupKeepPop()->Get(), c.keep) << c.name;
        EXPECT_EQ(w->BackupKeepFirstBackupOfMonth()->isChecked(), c.keepFirst) << c.name;
        EXPECT_EQ(w->BackupTargetTx()->text(), c.label) << c.name;
        EXPECT_EQ(p->MyPath, c.myPath) << c.name;
        EXPECT_EQ(hours(), c.hours) << c.name;
        // Preset holds the record exactly as it came, even where the page shows it normalised,
        // such as "MULTI" shown as "multi".
        EXPECT_EQ(p->Preset, c.record) << c.name;
        EXPECT_FALSE(saveOn()) << c.name;
    }
}

TEST_F(BackupPageTest, IntervalChoiceEnablesTheHoursAndMarksThePage) {
    openBackup();
    PrefPanel* w = panel();
    backupPage()->Set(backup({"multi", "7", "default", "1", "0;3;6;"}));
    ASSERT_EQ(hours(), "x1100000");
    for (const char* tag : {"daily", "weekly", "monthly", "none"}) {
        w->BackupCyclePop()->Set(tag);
        // Choosing another interval only disables the boxes: hours 3 and 6 stay ticked, so going
        // back to "multi" restores them. Loading a "daily" record, in contrast, clears them.
        EXPECT_EQ(hours(), "xxx-----") << tag;
    }
    EXPECT_TRUE(saveOn());
    w->BackupCyclePop()->Set("multi");
    EXPECT_EQ(hours(), "x1100000");
    // Cancel between the edits turns Save off again, so each control has to prove by itself that
    // it marks the page.
    clickButton(w->BackupCancelButton());
    EXPECT_FALSE(saveOn());
    clickBox(w->BackupTime(1));
    EXPECT_TRUE(saveOn());
    clickButton(w->BackupCancelButton());
    clickBox(w->BackupKeepFirstBackupOfMonth());
    EXPECT_TRUE(saveOn());
    clickButton(w->BackupCancelButton());
    w->BackupKeepPop()->Set("60");
    EXPECT_TRUE(saveOn());
}

// Every schedule written holds hour 0: the "00" box shows that, checked and out of the user's
// reach, from the window's opening on, while loading, for every record and every interval.
TEST_F(BackupPageTest, HourZeroIsAlwaysCheckedAndCannotBeCleared) {
    openBackupConnected();
    PrefPanel* w = panel();
    MediumCheck* zero = w->BackupTime(0);
    const auto fixed = [&] { return zero->isChecked() && !zero->isEnabled(); };
    EXPECT_TRUE(fixed()) << "while loading";
    reply("%backup", backup({"multi", "7", "default", "1", "12;"}));
    for (const QString& record : {backup({"multi", "7", "default", "1", "12;"}), QString(),
                                  backup({"daily", "30", "default", "0", "3;"})}) {
        backupPage()->Set(record);
        EXPECT_TRUE(fixed()) << record.toStdString();
        clickBox(zero);
        EXPECT_TRUE(zero->isChecked());
        EXPECT_FALSE(saveOn()) << "a click on it is no edit";
    }
    // The order matters: "weekly" comes last and is therefore the interval in the record expected
    // from Save.
    for (const char* tag : {"multi", "none", "weekly"}) {
        w->BackupCyclePop()->Set(tag);
        EXPECT_TRUE(fixed()) << tag;
    }
    // What the page shows is what is saved.
    const qsizetype before = peer.received.size();
    clickButton(w->BackupSaveButton());
    // The 30, the "default" and the 0 come from the last record loaded, the daily one. Its hour 3
    // was not ticked on loading, so only hour 0 is written.
    EXPECT_EQ(waitWrite(before),
              QStringLiteral("%backup") + STX + backup({"weekly", "30", "default", "0", "0;"}) + STX + "0");
}

TEST_F(BackupPageTest, FolderChoiceAndCancel) {
    openBackup();
    PrefPanel* w = panel();
    backupPage()->Set("");
    dialogtest::Tree tree({"target/"});
    // Cancelled chooser: nothing.
    clickButton(w->BackupSelectFolderButton());
    EXPECT_EQ(prompt.chooserTitles, QStringList{QString()});
    EXPECT_FALSE(saveOn());
    prompt.paths.enqueue(tree.path("target"));
    clickButton(w->BackupSelectFolderButton());
    EXPECT_EQ(backupPage()->MyPath, native(tree.path("target")));
    EXPECT_EQ(w->BackupTargetTx()->text(), native(tree.path("target")));
    EXPECT_TRUE(saveOn());
    EXPECT_TRUE(cancelOn());
    // Cancel goes back to the loaded record, here the empty one, so the label returns to
    // Data/Backup.
    clickButton(w->BackupCancelButton());
    EXPECT_EQ(backupPage()->MyPath, "default");
    EXPECT_EQ(w->BackupTargetTx()->text(), native(testenv::documents() + "/Vantorel/S001/Data/Backup"));
    EXPECT_FALSE(saveOn());
}

// The target label is a link: a click opens the folder it shows, once that folder exists.
TEST_F(BackupPageTest, TargetLabelOpensTheFolderItShows) {
    openBackup();
    PrefPanel* w = panel();
    backupPage()->Set("");
    dialogtest::OpenRecorder opened;
    const QString defaultTarget = testenv::documents() + "/Vantorel/S001/Data/Backup";
    // The first click only proves something if the folder is really absent.
    ASSERT_FALSE(QFileInfo::exists(defaultTarget));
    dialogtest::click(w->BackupTargetTx());
    EXPECT_TRUE(opened.opened.isEmpty());
    ASSERT_TRUE(QDir().mkpath(defaultTarget));
    dialogtest::click(w->BackupTargetTx());
    EXPECT_EQ(opened.folders(), QStringList{QDir::cleanPath(defaultTarget)});

    dialogtest::Tree tree({"target/"});
    prompt.paths.enqueue(tree.path("target"));
    clickButton(w->BackupSelectFolderButton());
    // Drops the earlier opening so that only the next click counts. The link follows the newly
    // chosen folder although nothing has been saved.
    opened.opened.clear();
    dialogtest::click(w->BackupTargetTx());
    EXPECT_EQ(opened.folders(), QStringList{tree.path("target")});
}

TEST_F(BackupPageTest, SaveSendsTheRecordAndCancelReturnsToTheSavedOne) {
    openBackupConnected();
    PrefPanel* w = panel();
    reply("%backup", "");
    clickBox(w->BackupTime(0)); // "00" cannot be cleared: hour 0 is written
    clickBox(w->BackupTime(6));
    const qsizetype before = peer.received.size();
    clickButton(w->BackupSaveButton());
    // Hour 12 comes from the empty record, hour 18 from the click on box 6, and hour 0 is written
    // although its box ignored the click.
    EXPECT_EQ(waitWrite(before), QStringLiteral("%backup") + STX +
                                     backup({"multi", "14", "default", "1", "0;12;18;"}) + STX + "0");
    EXPECT_FALSE(backupPage()->Modified);
    EXPECT_FALSE(saveOn());
    // Saved, the schedule is the server's: its folder is the one of the target "default" now.
    EXPECT_EQ(backupPage()->Preset, backup({"multi", "14", "default", "1", "0;12;18;"}));
    EXPECT_EQ(w->BackupTargetTx()->text(), native(testenv::documents() + "/Vantorel/S001/Backup"));
    // Edit after the save, Cancel: the saved schedule again, not the empty record's one.
    w->BackupCyclePop()->Set("weekly");
    clickBox(w->BackupTime(6));
    clickButton(w->BackupCancelButton());
    EXPECT_EQ(w->BackupCyclePop()->Get(), "multi");
    EXPECT_EQ(hours(), "x0001010"); // hours 0, 12 and 18, as saved
    EXPECT_EQ(w->BackupTargetTx()->text(), native(testenv::documents() + "/Vantorel/S001/Backup"));
    EXPECT_FALSE(saveOn());

    // An empty MyPath is saved as "default".
    backupPage()->MyPath.clear();
    const qsizetype second = peer.received.size();
    // Called directly, since the Save button is off: setting MyPath from the test is not an edit
    // the page notices.
    ASSERT_TRUE(backupPage()->Save());
    // A separator on both sides makes "default" match as a whole field.
    EXPECT_TRUE(waitWrite(second).contains(FS + QStringLiteral("default") + FS));
    EXPECT_EQ(backupPage()->MyPath, "default");
}

TEST_F(BackupPageTest, RefusedSavesKeepThePageModified) {
    openBackup(); // no control connection
    PrefPanel* w = panel();
    backupPage()->Set("");
    clickBox(w->BackupKeepFirstBackupOfMonth());
    clickButton(w->BackupSaveButton());
    EXPECT_EQ(prompt.messages, QStringList{"Please start the server first."});
    EXPECT_TRUE(backupPage()->Modified);
    EXPECT_TRUE(saveOn());
    prompt.messages.clear();
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, "b"
    // would become part of the character code.
    backupPage()->MyPath = QStringLiteral("/srv/a\x1C"
                                          "b");
    EXPECT_FALSE(backupPage()->Save());
    // The connection is still missing, yet only the path is complained about, so the path is
    // checked first. The message shows "?" in place of the control character.
    EXPECT_EQ(prompt.messages, QStringList{"Cannot save \"/srv/a?b\": it contains control characters."});
    EXPECT_TRUE(saveOn());
}

TEST_F(BackupPageTest, AFailingLoadStillLeavesEditsTracked) {
    openBackup();
    PrefPanel* w = panel();
    // The server leaves the list: the empty record finds no server and fails part-way.
    window->SetSelectedServerNum(0);
    platform::Registry::deleteKey(mwtest::kConfigs + "\\S001");
    VVuzevav::ReadConfigurations(true);
    ui::MainWindowCreateServerList();
    backupPage()->Set("");
    // Proves that the load really failed, without which the checks below would say nothing about
    // that case.
    EXPECT_GE(reports("PrefBackupClass.Set"), 1);
    // The loading flag must be down again even though Set broke off; the click that follows is
    // then counted as an edit.
    EXPECT_FALSE(backupPage()->OnOpen);
    clickBox(w->BackupKeepFirstBackupOfMonth());
    EXPECT_TRUE(saveOn());
    EXPECT_TRUE(backupPage()->Modified);
}

TEST_F(BackupPageTest, RetargetingAModifiedPageSavesToItsOwnServer) {
    configure(2);
    mwtest::makeDataFolder("S001");
    open();
    connect(1, peer);
    server(1)->Status = "active";
    ui::ShowPreferences(1);
    choose("backup");
    ASSERT_GE(peer.waitForKeyword("kRPR"), 0);
    reply("%backup", "");
    panel()->BackupKeepPop()->Set("30");
    const qsizetype before = peer.received.size();
    // Queued before the switch, because ShowPreferences(2) asks about the unsaved page while it
    // runs.
    prompt.answers.enqueue(platform::Answer::Action);
    ui::ShowPreferences(2);
    EXPECT_EQ(prompt.questions.size(), 1);
    EXPECT_EQ(panel()->ServerID(), "S002");
    EXPECT_EQ(page(), 0);
    EXPECT_EQ(panel()->PrefBackup(), nullptr);
    // The page is already gone here, but its edit still reaches the peer of server 1: 30 from the
    // edit, the rest from the empty record's defaults.
    EXPECT_EQ(waitWrite(before),
              QStringLiteral("%backup") + STX + backup({"multi", "30", "default", "1", "0;12;"}) + STX + "0");
}

} // namespace
