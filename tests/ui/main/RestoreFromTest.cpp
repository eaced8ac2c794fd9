// Restore From: the chosen file is checked to be a whole backup of this program before anything
// stops for it, off the window's thread; only then are the users asked about and the short stop
// sent, and only to the server the file was chosen for.
#include "MainWindowFixture.h"

#include "app/Loc.h"
#include "archive/BackupArchive.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

using namespace mwtest;

namespace {

// A backup as the control program writes them, of a small folder.
QString writeBackup(const QTemporaryDir& dir, const QString& name = QStringLiteral("night.vbk")) {
    const QString source = dir.filePath(name + QStringLiteral(".source"));
    QDir().mkpath(source + QStringLiteral("/base"));
    QFile file(source + QStringLiteral("/base/1"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(200000, 'x'));
    file.close();
    QString error;
    const QString path = dir.filePath(name);
    EXPECT_TRUE(VControl::BackupArchive::write(source, path, {}, error)) << error;
    return path;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

bool checked(MainWindow* w) {
    return testenv::waitFor([&] { return !w->RestoreFileBeingChecked(); }, 60000);
}

bool restoreItemEnabled(MainWindow* w) {
    w->menuBar1()->refreshEnabling(); // as before a menu opens
    return w->MenuBackupRestoreFrom()->isEnabled();
}

} // namespace

TEST_F(MainWindowTest, RestoreChecksTheFileThenAsksAndStopsWithShort) {
    configure(1);
    open();
    testenv::ScriptedPeer peer;
    connect(1, peer);
    setStatus(1, "active", 5, "1,a,A,a;2,b,B,b;3,c,C,c;");
    QTemporaryDir dir;
    const QString backup = writeBackup(dir);

    // No file chosen, or a file that is gone: False, nothing changes, nothing is checked.
    window->BackupStatusTx()->setText("before");
    EXPECT_FALSE(window->_MenuBackupRestoreFrom_Action());
    prompt.paths.enqueue(dir.filePath("gone.backup"));
    EXPECT_FALSE(window->_MenuBackupRestoreFrom_Action());
    EXPECT_EQ(prompt.chooserTitles.value(0), QStringLiteral("Select backup file"));
    EXPECT_EQ(window->BackupStatusTx()->text(), QStringLiteral("before"));
    EXPECT_FALSE(window->RestoreFileBeingChecked());

    // The file is checked first: the backup line says so, nothing is asked or sent meanwhile and
    // a second restore cannot begin. Then the question; Cancel sends nothing.
    prompt.paths.enqueue(backup);
    answer({platform::Answer::Cancel});
    EXPECT_TRUE(window->_MenuBackupRestoreFrom_Action());
    EXPECT_TRUE(window->RestoreFileBeingChecked());
    EXPECT_EQ(window->BackupStatusTx()->text(), QStringLiteral("Restore: Checking backup file"));
    EXPECT_TRUE(prompt.questions.isEmpty());
    EXPECT_FALSE(restoreItemEnabled(window));
    EXPECT_FALSE(window->_MenuBackupRestoreFrom_Action());
    ASSERT_TRUE(checked(window));
    EXPECT_TRUE(restoreItemEnabled(window));
    ASSERT_EQ(prompt.questions.size(), 1);
    EXPECT_EQ(prompt.questions[0].message, Loc::MainWindowStartButtonAskUserCount().replace("$count", "3"));
    EXPECT_EQ(window->BackupStatusTx()->text(), QStringLiteral("Restore cancelled"));
    EXPECT_FALSE(server(1)->RestoreInProgress);
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join('|');

    // Stop at the question: restore state set, "kQIT" "short" sent, server closing.
    prompt.paths.enqueue(backup);
    answer({platform::Answer::Action});
    EXPECT_TRUE(window->_MenuBackupRestoreFrom_Action());
    ASSERT_TRUE(checked(window));
    ASSERT_TRUE(peer.waitForFrames(1));
    EXPECT_EQ(peer.received[0], (testenv::PeerFrame{"kQIT", "short"}));
    EXPECT_EQ(peer.received.size(), 1);
    EXPECT_TRUE(server(1)->RestoreInProgress);
    EXPECT_EQ(server(1)->RestorePath, QDir::toNativeSeparators(QFileInfo(backup).absoluteFilePath()));
    EXPECT_EQ(window->BackupStatusTx()->text(), QStringLiteral("Restore: Disconnecting database"));
    EXPECT_EQ(window->ServerStatusTx()->text(), QStringLiteral("Closing"));
    EXPECT_FALSE(restoreItemEnabled(window));
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join('|');
}

// A file that a restore cannot use is refused with its reason before anything stops: no
// question, nothing sent, the server as it was.
TEST_F(MainWindowTest, RestoreOfAFileThatCannotBeUsedSaysWhyAndStopsNothing) {
    configure(1);
    open();
    testenv::ScriptedPeer peer;
    connect(1, peer);
    setStatus(1, "active", 5, "1,a,A,a;");
    QTemporaryDir dir;
    const QByteArray whole = readAll(writeBackup(dir));
    ASSERT_GT(whole.size(), 100);
    QByteArray flipped = whole;
    flipped[whole.size() / 2] = char(flipped[whole.size() / 2] ^ 0x10);
    const struct {
        const char* name;
        QByteArray bytes;
        QString reason;
    } cases[] = {
        {"notes.txt", "Things to do before the holidays: back up the server, then restore it.\n",
         "the file is not a backup of this program"},
        {"cut.vbk", whole.left(whole.size() / 2), "the file is damaged (checksum mismatch)"},
        {"flipped.vbk", flipped, "the file is damaged (checksum mismatch)"},
        {"empty.vbk", QByteArray(), "the file is too short to be a backup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        writeAll(path, c.bytes);
        prompt.messages.clear();
        prompt.paths.enqueue(path);
        answer({platform::Answer::Action}); // were the user asked, the answer would be to stop
        EXPECT_TRUE(window->_MenuBackupRestoreFrom_Action());
        ASSERT_TRUE(checked(window));
        EXPECT_EQ(prompt.messages, QStringList{QStringLiteral("The file \"%1\" cannot be restored: %2.")
                                                   .arg(QDir::toNativeSeparators(path), c.reason)});
        EXPECT_EQ(window->BackupStatusTx()->text(), QStringLiteral("Restore cancelled: ") + c.reason + '.');
        EXPECT_TRUE(prompt.questions.isEmpty());
        EXPECT_FALSE(server(1)->RestoreInProgress);
        EXPECT_TRUE(server(1)->RestorePath.isEmpty());
        EXPECT_EQ(server(1)->Status, QStringLiteral("active"));
        EXPECT_TRUE(restoreItemEnabled(window));
        prompt.answers.clear();
    }
    testenv::waitFor([] { return false; }, 200);
    EXPECT_TRUE(peer.received.isEmpty());
}

// The check's answer goes on only for the server the file was chosen for, and only while it is
// the one shown: another server selected, or the server removed, meanwhile gets no question and
// no stop.
TEST_F(MainWindowTest, TheChecksAnswerGoesOnlyToTheServerTheFileWasChosenFor) {
    configure(2);
    open();
    testenv::ScriptedPeer first, second;
    connect(1, first);
    connect(2, second);
    setStatus(1, "active", 5);
    setStatus(2, "active", 5);
    QTemporaryDir dir;
    const QString backup = writeBackup(dir);

    // Another server selected while the file is checked: the first's restore is cancelled.
    click(list(), entry(1));
    prompt.paths.enqueue(backup);
    ASSERT_TRUE(window->_MenuBackupRestoreFrom_Action());
    click(list(), entry(2)); // before the answer can come: it comes through the event loop
    ASSERT_EQ(window->SelectedServerNum(), 2);
    ASSERT_TRUE(checked(window));
    EXPECT_EQ(server(1)->BackupStatus, QStringLiteral("Restore cancelled"));
    EXPECT_NE(server(2)->BackupStatus, QStringLiteral("Restore cancelled"));
    EXPECT_FALSE(server(1)->RestoreInProgress);
    EXPECT_FALSE(server(2)->RestoreInProgress);

    // The server stopped and was removed while the file is checked: nothing is left to do.
    prompt.paths.enqueue(backup);
    ASSERT_TRUE(window->_MenuBackupRestoreFrom_Action());
    const std::weak_ptr<VVuzevav::ServerClass> removed = server(2);
    setStatus(2, "");
    answer({platform::Answer::Action});
    ASSERT_TRUE(window->_MenuFileRemoveServer_Action());
    ASSERT_EQ(VVuzevav::Server.upperBound(), 1);
    prompt.messages.clear();
    ASSERT_TRUE(checked(window));
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join('|');
    if (const auto gone = removed.lock()) {
        EXPECT_FALSE(gone->RestoreInProgress);
    }
    EXPECT_FALSE(server(1)->RestoreInProgress);
    EXPECT_EQ(server(1)->Status, QStringLiteral("active"));

    testenv::waitFor([] { return false; }, 200);
    ASSERT_EQ(prompt.questions.size(), 1); // the removal's own
    EXPECT_EQ(prompt.questions[0].message, QStringLiteral("Do you really want to remove this server?"));
    EXPECT_TRUE(first.received.isEmpty());
    EXPECT_TRUE(second.received.isEmpty());
}

// A large file is read whole: the window goes on answering meanwhile, and closing it ends the
// check within a moment, with nothing said or sent afterwards.
TEST_F(MainWindowTest, ALargeFileIsCheckedWhileTheWindowAnswersAndItsCheckEndsWithTheWindow) {
    configure(1);
    open();
    testenv::ScriptedPeer peer;
    connect(1, peer);
    setStatus(1, "active", 5);
    QTemporaryDir dir;
    const QString big = dir.filePath("big.vbk");
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("VZBACKUP");
        ASSERT_TRUE(f.resize(qint64(4) << 30)); // read whole before its checksum is known
    }
    prompt.paths.enqueue(big);
    ASSERT_TRUE(window->_MenuBackupRestoreFrom_Action());
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    ASSERT_TRUE(testenv::waitFor([&] { return ticks >= 5 || !window->RestoreFileBeingChecked(); }, 30000));
    ASSERT_TRUE(window->RestoreFileBeingChecked()) << "the check ended before the window had answered";
    EXPECT_EQ(window->BackupStatusTx()->text(), QStringLiteral("Restore: Checking backup file"));

    QPointer<MainWindow> w = window;
    MainWindow::ApplicationQuitting = true; // a close that does not ask the loop to quit
    QElapsedTimer clock;
    clock.start();
    w->close();
    ASSERT_TRUE(testenv::waitFor([&] { return w.isNull(); }, 30000));
    EXPECT_LT(clock.elapsed(), 5000);
    window = nullptr;
    testenv::waitFor([] { return false; }, 300);
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join('|');
    EXPECT_TRUE(prompt.questions.isEmpty());
    EXPECT_TRUE(peer.received.isEmpty());
    EXPECT_FALSE(server(1)->RestoreInProgress);
}

TEST_F(MainWindowTest, RestoreWithoutConnectionIsRefusedAndLeavesNoRestorePending) {
    configure(1);
    open();
    setStatus(1, "active", 5, "");
    QTemporaryDir dir;
    prompt.paths.enqueue(writeBackup(dir));
    EXPECT_TRUE(window->_MenuBackupRestoreFrom_Action());
    ASSERT_TRUE(checked(window));
    EXPECT_FALSE(server(1)->RestoreInProgress);
    EXPECT_TRUE(server(1)->RestorePath.isEmpty());
    EXPECT_TRUE(window->BackupStatusTx()->text().startsWith(QStringLiteral("Restore cancelled")))
        << window->BackupStatusTx()->text().toStdString();
    EXPECT_NE(window->BackupStatusTx()->text(), QStringLiteral("Restore: Disconnecting database"));
    EXPECT_EQ(server(1)->Status, QStringLiteral("active"));
}

TEST_F(MainWindowTest, RestoreAsksThenChecksTheStatusAgainAndADismissalSendsNothing) {
    configure(1);
    open();
    testenv::ScriptedPeer peer;
    connect(1, peer);
    setStatus(1, "active", 5, "1,a,A,a;2,b,B,b;");
    QTemporaryDir dir;
    const QString backup = writeBackup(dir);

    // Escape or the close box at the question: nothing is sent, no restore is pending.
    prompt.paths.enqueue(backup);
    answer({platform::Answer::Dismissed});
    EXPECT_TRUE(window->_MenuBackupRestoreFrom_Action());
    ASSERT_TRUE(checked(window));
    EXPECT_EQ(prompt.questions.size(), 1);
    EXPECT_FALSE(server(1)->RestoreInProgress);
    EXPECT_EQ(window->BackupStatusTx()->text(), QStringLiteral("Restore cancelled"));

    // Stop is chosen, but the server stopped while the question was open: nothing is sent.
    struct StoppingPrompt : platform::Prompt {
        std::shared_ptr<VVuzevav::ServerClass> s;
        QString path;
        void message(const QString&, platform::Icon) override {}
        platform::Answer ask(const platform::Question&) override {
            s->Status.clear();
            return platform::Answer::Action;
        }
        QString chooseFolder(const QString&, const QString&) override { return {}; }
        QString chooseOpenFile(const QString&, const QString&, const QString&) override { return path; }
        QString chooseSaveFile(const QString&, const QString&, const QString&) override { return {}; }
    } stopping;
    stopping.s = server(1);
    stopping.path = backup;
    platform::installPrompt(&stopping);
    const bool result = window->_MenuBackupRestoreFrom_Action();
    const bool ended = checked(window);
    platform::installPrompt(&prompt);
    EXPECT_TRUE(result);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(server(1)->RestoreInProgress);
    EXPECT_EQ(window->BackupStatusTx()->text(), QStringLiteral("Restore cancelled"));
    testenv::waitFor([] { return false; }, 300);
    EXPECT_TRUE(peer.received.isEmpty());
}
