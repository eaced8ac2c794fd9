// Restore From in the window with the real control program and engine: a file the server cannot
// use is refused before anything stops (a client's session goes on), and a good backup still
// restores.
#include "MainWindowFixture.h"

#include "server/RestoreRestartTimerClass.h"
#include "support/DatabaseTemplate.h"

#include <libpq-fe.h>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace mwtest;

namespace {

// A client's session over TCP as the server's initial account, open until this ends.
class Client {
public:
    // Waits until the connection is made or has failed, for at most about ten seconds. A failure
    // is not reported here: callers check ok() first.
    explicit Client(qint64 port) {
        const QByteArray info = QStringLiteral("host=127.0.0.1 port=%1 user=vantorel password=ruvik "
                                               "dbname=vantorel connect_timeout=10")
                                    .arg(port)
                                    .toUtf8();
        conn_ = PQconnectdb(info.constData());
    }
    // Needed after a failed connection too, as libpq still hands out an object to free. PQfinish
    // accepts null.
    ~Client() { PQfinish(conn_); }
    // A copy would finish the same connection twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool ok() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }
    // The first value of the answer ("" when none), or "ERROR: ...".
    QString query(const QString& sql) {
        // Several statements in one string run as one transaction, and only the last one's result
        // comes back. On a lost connection the result may be null, which PQresultStatus reports as
        // a fatal error, so that ends in the "ERROR: " branch as well.
        PGresult* r = PQexec(conn_, sql.toUtf8().constData());
        QString answer;
        const ExecStatusType status = PQresultStatus(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            answer = QStringLiteral("ERROR: ") + QString::fromUtf8(PQerrorMessage(conn_));
        else if (PQntuples(r) > 0 && PQnfields(r) > 0)
            answer = QString::fromUtf8(PQgetvalue(r, 0, 0));
        // The value belongs to the result, so it has been copied into the QString before this
        // frees it.
        PQclear(r);
        return answer;
    }

private:
    PGconn* conn_ = nullptr;
};

} // namespace

TEST_F(MainWindowTest, RestoreFromAFileTheServerCannotUseStopsNothingAndAGoodBackupStillRestores) {
    const QString program = testenv::binDir() + "/Components/VControl/VControl.exe";
    // Without the built control program there is nothing to run, so the test is skipped and does
    // not fail.
    if (!QFileInfo(program).isExecutable()) GTEST_SKIP() << "the control program is not built: " << program;
    BuilderModule::ComponentsFolder = testenv::binDir() + "/Components";
    // Puts the shared period back however the test ends, including at a failed ASSERT, which
    // returns early.
    struct PeriodBack {
        int before = VVuzevav::RestoreRestartTimerClass::PeriodMs;
        ~PeriodBack() { VVuzevav::RestoreRestartTimerClass::PeriodMs = before; }
    } periodBack;
    VVuzevav::RestoreRestartTimerClass::PeriodMs = 200;
    configure(1);
    const QString data = makeDataFolder(server(1)->ID);
    ASSERT_TRUE(testenv::seedDatabase(data));
    open();
    click(window->StartButton(), {10, 10});
    ASSERT_TRUE(testenv::waitFor([&] { return window->ServerStatusTx()->text() == QStringLiteral("Active"); },
                                 120000))
        << window->ServerStatusTx()->text() << " / " << testenv::debugLog();
    const qint64 port = server(1)->BasePort;

    // This session stays open through the refused files below and shows whether the server kept
    // running.
    Client client(port);
    ASSERT_TRUE(client.ok());
    ASSERT_EQ(client.query(QStringLiteral("CREATE TABLE t (v int); INSERT INTO t VALUES (1), (2)")),
              QString());
    ASSERT_TRUE(window->_MenuBackupCreate_Action());
    ASSERT_TRUE(testenv::waitFor(
        [&] { return server(1)->BackupStatus.contains(QStringLiteral("created: ")); }, 120000))
        << server(1)->BackupStatus;
    // Takes everything after the first "created: ", which is the path of the new backup file.
    const QString backup = server(1)->BackupStatus.section(QStringLiteral("created: "), 1);
    ASSERT_TRUE(QFileInfo(backup).isFile()) << backup;
    // The backup holds 1 and 2, the live table now 10 and 20, so the values tell whether a restore
    // took place.
    ASSERT_EQ(client.query(QStringLiteral("UPDATE t SET v = v * 10")), QString());
    // The window must know of the client before the restore, because the question is about
    // connected users.
    ASSERT_TRUE(testenv::waitFor([&] { return window->UserList()->ListCount() == 1; }, 60000));

    // A text file, and the real backup cut short: each refused with its reason; the server is
    // never asked to stop, and the client's session goes on.
    QTemporaryDir dir;
    const QString notes = dir.filePath("notes.txt");
    const QString cut = dir.filePath("cut.vbk");
    {
        // The block closes all three files, so the written bytes are on disk before the check
        // reads them.
        QFile f(notes);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("Server notes: the nightly backup runs at two; restore it from the Backup menu.\n");
        QFile whole(backup);
        ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
        QFile part(cut);
        ASSERT_TRUE(part.open(QIODevice::WriteOnly));
        // Keeps the first two thirds, for example 600 of 900 bytes. The beginning is intact, so
        // the file is still recognised as a backup and fails on its checksum.
        part.write(whole.read(whole.size() * 2 / 3));
    }
    const QString serverLog = data + "/Logs/Vantorel_Server_Log.txt";
    for (const auto& [file, reason] :
         {std::pair(notes, QStringLiteral("the file is not a backup of this program")),
          std::pair(cut, QStringLiteral("the file is damaged (checksum mismatch)"))}) {
        SCOPED_TRACE(file.toStdString());
        prompt.messages.clear();
        prompt.paths.enqueue(file);
        // Were the user asked about the session, the answer would be to stop.
        answer({platform::Answer::Action});
        ASSERT_TRUE(window->_MenuBackupRestoreFrom_Action());
        // The action returns while the check is still running; its outcome comes through the event
        // loop.
        ASSERT_TRUE(testenv::waitFor([&] { return !window->RestoreFileBeingChecked(); }, 60000));
        EXPECT_EQ(prompt.messages, QStringList{QStringLiteral("The file \"%1\" cannot be restored: %2.")
                                                   .arg(QDir::toNativeSeparators(file), reason)});
        EXPECT_TRUE(prompt.questions.isEmpty());
        // Gives a wrongly sent stop half a second to reach the server and its log.
        testenv::waitFor([] { return false; }, 500);
        QFile log(serverLog);
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        EXPECT_FALSE(log.readAll().contains("Stop requested")) << "the server was asked to stop";
        EXPECT_EQ(window->ServerStatusTx()->text(), QStringLiteral("Active"));
        // Asked over the session opened before, so the right answer shows both that the session
        // lives and that the data is untouched.
        EXPECT_EQ(client.query(QStringLiteral("SELECT string_agg(v::text, ',' ORDER BY v) FROM t")),
                  QStringLiteral("10,20"));
        // The refused file left the queued answer unused. Left there, it would answer a later
        // question.
        prompt.answers.clear();
    }

    // The backup itself: the question for the one user, then the restore and the restart.
    prompt.messages.clear();
    prompt.paths.enqueue(backup);
    answer({platform::Answer::Action});
    ASSERT_TRUE(window->_MenuBackupRestoreFrom_Action());
    ASSERT_TRUE(testenv::waitFor([&] { return !window->RestoreFileBeingChecked(); }, 60000));
    // The single question shows that the connected user was asked about once, after the check had
    // passed.
    EXPECT_EQ(prompt.questions.size(), 1);
    // Covers the stop, the restore and the restart, hence the long limit.
    ASSERT_TRUE(testenv::waitFor(
        [&] { return server(1)->BackupStatus == QStringLiteral("Restore and restart completed"); }, 180000))
        << server(1)->BackupStatus;
    ASSERT_TRUE(testenv::waitFor([&] { return window->ServerStatusTx()->text() == QStringLiteral("Active"); },
                                 120000))
        << window->ServerStatusTx()->text();
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join('|');
    // A new session is needed, as the restart ended the old one.
    Client after(port);
    ASSERT_TRUE(after.ok());
    // The values from before the update are back, so the data comes from the backup.
    EXPECT_EQ(after.query(QStringLiteral("SELECT string_agg(v::text, ',' ORDER BY v) FROM t")),
              QStringLiteral("1,2"));
    EXPECT_TRUE(client.query(QStringLiteral("SELECT 1")).startsWith(QStringLiteral("ERROR")))
        << "the restore ended the session it had to";
}
