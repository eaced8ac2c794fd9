// The real control program, started as a child process against a test monitor on loopback.
#include "ControlHarness.h"

#include "app/CharacterReferences.h"
#include "platform/Registry.h"
#include "server/ServerClass.h"
#include "support/DatabaseTemplate.h"
#include "support/TestEnv.h"
#include "vcontrol/ControlSession.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <csignal>
#include <unistd.h>

using namespace vctest;

namespace {

// Joins the five fields with 0x1c and nothing after the last one: ("daily", "7", "default", "0")
// becomes daily, 7, default, 0 and "0;12;" with a 0x1c between neighbours. Fields are not escaped,
// so none of them may hold 0x1c, nor the 0x02 that ends the record inside a kWPR message.
QByteArray backupRecord(const QByteArray& interval, const QByteArray& copies, const QByteArray& target,
                        const QByteArray& keepFirst, const QByteArray& hours = "0;12;") {
    return interval + '\x1c' + copies + '\x1c' + target + '\x1c' + keepFirst + '\x1c' + hours;
}

} // namespace

// Walks through one default start: what the program tells its monitor, what it leaves on disk, and
// how its engine can be reached over TCP. The user list is read before a SQL client connects,
// since it is expected to be empty.
TEST(ControlProgram, LaunchReportsPidAndCountAndRunsTheDatabase) {
    ControlHarness h;
    // The harness's port starts as 0, so a zero here means it has none to work with and the rest
    // could not run.
    ASSERT_NE(h.basePort(), 0);
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);

    auto pid = m->expect("pid");
    ASSERT_TRUE(pid);
    EXPECT_EQ(pid->data.toLongLong(), h.process().processId());
    auto count = m->expect("count", 60000);
    // The text streamed after a check is only evaluated when the check fails, so errorOutput()
    // costs nothing in a run that passes.
    ASSERT_TRUE(count) << h.errorOutput().toStdString();
    // configure() got no user limit, so this is the program's own default; a configured one is
    // checked in UserLimitSettingIsReportedWithCount.
    EXPECT_EQ(count->data, "25");
    auto users = m->expect("userlist");
    ASSERT_TRUE(users);
    EXPECT_TRUE(users->data.isEmpty());

    // The engine runs as its own process and names itself and its cluster in postmaster.pid.
    const qint64 db = h.databasePid();
    EXPECT_GT(db, 0);
    EXPECT_NE(db, h.process().processId());
    EXPECT_TRUE(isDatabaseProcess(db));
    // PostgreSQL writes its process number on the first line of postmaster.pid and its data folder
    // on the second, hence at least two lines.
    const QList<QByteArray> lines = readFile(h.pidFile()).split('\n');
    ASSERT_GE(lines.size(), 2);
    // Both sides are made canonical because "database" may be a link (it is when run as root)
    // while the engine names the folder it really uses.
    EXPECT_EQ(QFileInfo(QString::fromUtf8(lines.at(1))).canonicalFilePath(),
              QFileInfo(h.dataFolder() + QStringLiteral("/database")).canonicalFilePath());
    for (const char* sub : {"Logs", "Modules", "database"})
        EXPECT_TRUE(QFileInfo(h.dataFolder() + QLatin1Char('/') + QLatin1String(sub)).isDir()) << sub;
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("Database started"))) << h.serverLog().toStdString();
    EXPECT_TRUE(QFileInfo(h.dataFolder() + QStringLiteral("/Logs/Vantorel_Database_Log.txt")).isFile());

    // TCP on 127.0.0.1 at BasePort, host logins by password.
    SqlClient good(h.basePort());
    // ASSERT rather than EXPECT: without a session the SHOW queries below would only repeat the
    // same failure.
    ASSERT_TRUE(good.ok()) << good.error().toStdString();
    EXPECT_EQ(good.query(QStringLiteral("SHOW listen_addresses")), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(good.query(QStringLiteral("SHOW server_encoding")), QStringLiteral("UTF8"));
    // Room above the user limit for the control program's own connection.
    EXPECT_GT(good.query(QStringLiteral("SHOW max_connections")).toInt(), 25 + 3);
    SqlClient wrong(h.basePort(), QStringLiteral("postgres"), QStringLiteral("not the password"));
    EXPECT_FALSE(wrong.ok());
}

// Starts without the template, so the program has to create the cluster itself, then looks at the
// roles, the folder's rights and each place where the initial password could have been left
// behind.
TEST(ControlProgram, FirstStartCreatesTheClusterWithThePasswordKeptSecret) {
    ControlHarness h;
    h.seed = false; // a new server: initdb with the initial account
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 120000)) << h.errorOutput().toStdString();
    SqlClient client(h.basePort());
    // A login with the default account and password is itself the proof that the new cluster was
    // given them.
    ASSERT_TRUE(client.ok()) << client.error().toStdString();
    // The initial account is no superuser; the cluster's owner is another role.
    EXPECT_EQ(client.query(QStringLiteral("SELECT rolsuper FROM pg_roles WHERE rolname = current_user")),
              QStringLiteral("f"));
    // PostgreSQL gives the role that creates a cluster the fixed oid 10, so this finds the owner
    // whatever its name is.
    EXPECT_EQ(client.query(QStringLiteral("SELECT rolname FROM pg_roles WHERE oid = 10")),
              QStringLiteral("postgres"));
    EXPECT_EQ(client.query(QStringLiteral("SHOW password_encryption")), QStringLiteral("scram-sha-256"));
    const QString cluster = QFileInfo(h.dataFolder() + QStringLiteral("/database")).canonicalFilePath();
    // The mask keeps three bits: read for the group, read for others and enter for others. An
    // empty result means none of them is set; the other bits are not looked at.
    EXPECT_EQ(QFileInfo(cluster).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther),
              QFileDevice::Permissions());
    // PostgreSQL refuses to run as root, so in that case another account must own the cluster.
    if (::geteuid() == 0) {
        // Run as root, the engine's account owns the cluster, kept in its own folder.
        EXPECT_TRUE(QFileInfo(h.dataFolder() + QStringLiteral("/database")).isSymLink());
        EXPECT_EQ(QFileInfo(cluster).owner(), QStringLiteral("postgres"));
    }
    // The password is in no log, no leftover file, and on no command line.
    const QString home = QFileInfo(cluster).absolutePath();
    // QDirIterator does not follow links here. When "database" is a link, walking the data folder
    // alone would miss the cluster, so the folder that holds the real one is walked too. When it
    // is no link both are the same folder, which is merely read twice.
    for (const QString& folder : {h.dataFolder(), home}) {
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString f = it.next();
            if (f.startsWith(cluster + QStringLiteral("/base")) ||
                f.startsWith(cluster + QStringLiteral("/global")) ||
                f.startsWith(cluster + QStringLiteral("/pg_wal")))
                continue; // the engine's own data (it keeps only a SCRAM verifier)
            EXPECT_FALSE(readFile(f).contains("ruvik")) << f.toStdString();
            // The name is checked as well as the content, so a password file that was emptied but
            // not removed is still noticed.
            EXPECT_FALSE(QFileInfo(f).fileName().contains(QStringLiteral("password"))) << f.toStdString();
        }
    }
    // Linux lets other local accounts read a process's command line by default, so a password
    // given as an argument would be open to them while the engine runs.
    EXPECT_FALSE(readFile(QStringLiteral("/proc/%1/cmdline").arg(h.databasePid())).contains("ruvik"));
    EXPECT_FALSE(readFile(QStringLiteral("/proc/%1/environ").arg(h.databasePid())).contains("ruvik"));
}

// Points the engine setting at a folder that exists but is empty, and expects the program to end
// by itself, naming both the setting and the folder.
TEST(ControlProgram, MissingEngineExitsWithOneClearLine) {
    ControlHarness h;
    h.configure();
    const QString empty = h.scratch() + QStringLiteral("/no engine here");
    QDir().mkpath(empty);
    platform::Registry::setValue(QStringLiteral("HKEY_CURRENT_USER\\Software\\Vantorel\\Settings"),
                                 QStringLiteral("DatabaseEngineFolder"), empty);
    // start() and not launch(): the program is expected to end before it calls the monitor, so
    // there is no connection to accept.
    h.start();
    ASSERT_TRUE(h.waitFinished(30000));
    EXPECT_NE(h.process().exitCode(), 0);
    const QString err = h.errorOutput();
    EXPECT_TRUE(err.contains(QStringLiteral("DatabaseEngineFolder")) && err.contains(empty))
        << err.toStdString();
    // The reason must reach the server's log as well as stderr, so the Logs folder has to be there
    // by the time the engine is looked for.
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("DatabaseEngineFolder")))
        << h.serverLog().toStdString();
}

TEST(ControlProgram, UserLimitSettingIsReportedWithCount) {
    ControlHarness h;
    // The empty first argument keeps the default data folder. 40 differs from the default of 25,
    // so the check below cannot pass on a setting that was ignored.
    h.configure({}, qint64(40));
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    auto count = m->expect("count");
    ASSERT_TRUE(count);
    EXPECT_EQ(count->data, "40");
}

TEST(ControlProgram, CustomDataFolderIsCreatedWithItsFolders) {
    ControlHarness h;
    // Neither "elsewhere" nor the folder below it exists yet, so the program has to create more
    // than one level, with a space in the path.
    const QString custom = h.scratch() + QStringLiteral("/elsewhere/server data");
    h.configure(custom);
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));
    // The paths are spelled out from the custom folder because pidFile() and serverLog() of the
    // harness look in the default one.
    EXPECT_TRUE(QFileInfo(custom + QStringLiteral("/database/postmaster.pid")).isFile());
    EXPECT_TRUE(QFileInfo(custom + QStringLiteral("/Logs/Vantorel_Server_Log.txt")).isFile());
    // The default folder must not appear beside the custom one.
    EXPECT_FALSE(QFileInfo::exists(testenv::documents() + QStringLiteral("/Vantorel")));
}

// Each case is a launch that must end with a nonzero exit code and a telling message, before any
// data folder is made. A new harness per case keeps one case's configuration and leftovers out of
// the next.
TEST(ControlProgram, BadLaunchesExitWithAMessageAndCreateNothing) {
    const QString fileInTheWay = testenv::home() + QStringLiteral("/scratch/plainfile");
    struct Case {
        const char* name;
        QStringList args;    // empty: ID and version
        QString dataPath;    // configured DataPath
        bool configured;     // whether the ID has a configuration
        const char* message; // part of the stderr text
    } cases[] = {
        {"no arguments", {QStringLiteral("")}, {}, true, "usage"},
        {"unknown ID", {QStringLiteral("ZZZZ"), QStringLiteral("8080200")}, {}, true, "ZZZZ"},
        {"ID that walks out of its key",
         {QStringLiteral("AB2C\\..\\X"), QStringLiteral("8080200")},
         {},
         true,
         "not valid"},
        {"ID that walks out of its folder",
         {QStringLiteral("../AB2C"), QStringLiteral("8080200")},
         {},
         true,
         "not valid"},
        {"version not seven digits", {QStringLiteral("AB2C"), QStringLiteral("8080")}, {}, true, "usage"},
        {"relative data folder", {}, QStringLiteral("relative/data"), true, "absolute"},
        {"data folder below a file",
         {},
         fileInTheWay + QStringLiteral("/Data"),
         true,
         "could not be created"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlHarness h;
        // Written on each pass after the harness is built, so the file is in the way whatever
        // building the harness does to that folder.
        writeFile(fileInTheWay, "x");
        if (c.configured) h.configure(c.dataPath);
        QStringList args = c.args;
        // An empty list already stands for the default arguments, so the list with one empty
        // string marks the case "no arguments". It becomes the ID alone, without the version.
        if (args == QStringList{QStringLiteral("")}) args = {QStringLiteral("AB2C")}; // one argument only
        h.start(args);
        ASSERT_TRUE(h.waitFinished());
        EXPECT_NE(h.process().exitCode(), 0);
        // Upper and lower case are ignored, so "usage" also matches a line that begins with
        // "Usage".
        EXPECT_TRUE(h.errorOutput().contains(QLatin1String(c.message), Qt::CaseInsensitive))
            << h.errorOutput().toStdString();
        EXPECT_FALSE(QFileInfo::exists(testenv::documents() + QStringLiteral("/Vantorel")));
        EXPECT_FALSE(QFileInfo::exists(testenv::home() + QStringLiteral("/relative")));
        // The harness sets no working directory, so the child inherits this process's. A relative
        // data folder taken as it stands would turn up here.
        EXPECT_FALSE(QFileInfo::exists(QDir::currentPath() + QStringLiteral("/relative")));
    }
}

// A failed start normally has only stderr to speak to. When the Logs folder is already there the
// same reason must also be in the server's log, where it can be read later.
TEST(ControlProgram, GivingUpIsWrittenToTheServerLogWhenItExists) {
    ControlHarness h;
    h.configure();
    // The data folder and its Logs folder exist; its database folder cannot be made.
    QDir().mkpath(h.dataFolder() + QStringLiteral("/Logs"));
    // A plain file takes the name the program needs for a folder, so creating the database folder
    // fails while Logs beside it can still be written.
    writeFile(h.dataFolder() + QStringLiteral("/database"), "a file where the folder belongs");
    h.start();
    ASSERT_TRUE(h.waitFinished());
    EXPECT_NE(h.process().exitCode(), 0);
    EXPECT_TRUE(h.errorOutput().contains(QStringLiteral("could not be created")))
        << h.errorOutput().toStdString();
    const QString log = h.serverLog();
    // Both parts are needed: the first shows that the line is the program's final word, the second
    // that it carries the reason.
    EXPECT_TRUE(log.contains(QStringLiteral("VControl gives up: The folder")) &&
                log.contains(QStringLiteral("could not be created")))
        << log.toStdString();
}

// Writes preferences with kWPR (key, 0x02, record, 0x02, "0"), reads them back with kRPR, then
// restarts the program and reads them again. Only what was kept outside the process can pass the
// second half.
TEST(ControlProgram, PreferenceRecordsAreStoredAndSurviveARestart) {
    ControlHarness h;
    h.configure();
    const QByteArray backup = backupRecord("daily", "7", "default", "0");
    // The literals are cut where a digit follows an escape, because C++ takes as many hex digits
    // as it finds: "\x1d" directly followed by 7744 would be read as one oversized character.
    const QByteArray setup = QByteArray("1\x1cWG_TCP\x1d\x1d") + "7744\x1d\x1d\x1d\x1d"
                                                                 "0\x1d"
                                                                 "0\x1d"
                                                                 "1\x1d";
    {
        // The inner scope ends with the first run, so its link cannot be used by mistake after the
        // second launch.
        MonitorLink* m = h.launch();
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->expect("count"));
        // Nothing stored yet: the empty record.
        m->send("kRPR", "%ipfilter");
        auto empty = m->expect("kRPR");
        ASSERT_TRUE(empty);
        // An answer is the key, 0x02 and the record. With nothing stored the record is empty but
        // the 0x02 still comes, so a reader can split every answer the same way.
        EXPECT_EQ(empty->data, QByteArray("%ipfilter\x02"));

        m->send("kWPR", "%backup\x02" + backup +
                            "\x02"
                            "0");
        m->send("kWPR", "%SERVERSETUP\x02" + setup +
                            "\x02"
                            "0"); // keys ignore case
        m->send("kWPR", "%ipfilter\x02\x02"
                        "0"); // an empty record is a record
        m->send("kWPR", "%../../evil\x02"
                        "x\x02"
                        "0"); // unknown key: ignored
        // Sent on the same connection after the four writes, so the answer also shows that the
        // ignored key and the empty record did not upset the program.
        m->send("kRPR", "%backup");
        auto got = m->expect("kRPR");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, "%backup\x02" + backup);
        m->send("kQIT");
        ASSERT_TRUE(m->expect("kQIT"));
        // The program must have ended before the second launch, or the new one would meet the
        // engine of the first.
        ASSERT_TRUE(h.waitFinished());
    }
    // If the key were used as a path, "../../evil" could have left a file outside the place for
    // preferences.
    EXPECT_FALSE(QFileInfo::exists(h.dataFolder() + QStringLiteral("/evil")));
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("Unknown preference ignored")))
        << h.serverLog().toStdString();

    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));
    m->send("kRPR", "%serversetup");
    auto s = m->expect("kRPR");
    ASSERT_TRUE(s);
    // Stored as %SERVERSETUP and asked for as %serversetup: both spellings reach the same record.
    EXPECT_EQ(s->data, "%serversetup\x02" + setup);
    m->send("kRPR", "%Backup");
    auto b = m->expect("kRPR");
    ASSERT_TRUE(b);
    // Asked for as %Backup, answered as %backup: the answer carries the program's own spelling of
    // the key and not the caller's.
    EXPECT_EQ(b->data, "%backup\x02" + backup);
    // An unknown key gets no answer.
    m->send("kRPR", "%../../evil");
    // Asked right after the unknown key. Had that one been answered, its answer would be the next
    // kRPR and the comparison below would fail, so silence is proved without waiting for a
    // time-out.
    m->send("kRPR", "%ipfilter");
    auto f = m->expect("kRPR");
    ASSERT_TRUE(f);
    // A record stored empty reads the same as one never stored, compare the first answer of this
    // test.
    EXPECT_EQ(f->data, QByteArray("%ipfilter\x02"));
}

// Takes a backup of the rows 1, 2, 3, changes the data, stops only the database, tries four
// restores that must fail and then one that must work. The rows show which state is live: 10,20,30
// after a failed restore, 1,2,3 after the good one.
TEST(ControlProgram, BackupShortStopAndRestoreBringTheDataBack) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient c(h.basePort());
        ASSERT_TRUE(c.ok()) << c.error().toStdString();
        // query() answers "" when the statements give no row, and "ERROR: ..." when one fails, so
        // comparing with an empty string checks for success.
        ASSERT_EQ(c.query(QStringLiteral("CREATE TABLE t (v int); INSERT INTO t VALUES (1), (2), (3)")),
                  QString());
    }

    m->send("kCRB");
    auto line = m->expect("backup.log", 60000);
    ASSERT_TRUE(line);
    const QString file = CreatedPath(*line);
    // No schedule stored yet: "Backup" in the data folder.
    EXPECT_TRUE(file.startsWith(testenv::documents() + QStringLiteral("/Vantorel/AB2C/Data/Backup/AB2C_")))
        << line->data.constData();
    ASSERT_TRUE(QFileInfo(file).isFile());
    EXPECT_TRUE(QString::fromUtf8(readFile(h.dataFolder() + QStringLiteral("/Logs/Vantorel_Backup_Log.txt")))
                    .contains(file));
    {
        // Two changes after the backup: new values in an old table and a new table. A restore has
        // to undo both.
        SqlClient c(h.basePort());
        ASSERT_EQ(c.query(QStringLiteral("UPDATE t SET v = v * 10; CREATE TABLE added (x int)")), QString());
    }

    // Short stop: the database ends, the connection stays.
    const qint64 db = h.databasePid();
    m->send("kQIT", "short");
    ASSERT_TRUE(m->expect("kQIT", 60000));
    // The process number was read before the stop because the engine removes its process file when
    // it ends, as the next check expects.
    EXPECT_TRUE(waitProcessGone(db));
    EXPECT_FALSE(QFileInfo::exists(h.pidFile()));
    EXPECT_TRUE(m->connected());
    EXPECT_EQ(h.process().state(), QProcess::Running);

    // A damaged copy fails, keeps the current data and starts the database again.
    const QString damaged = h.scratch() + QStringLiteral("/damaged.vbk");
    QByteArray bytes = readFile(file);
    // Flips a single bit in the middle of the copy, leaving its length and its beginning as they
    // were, so it is the content that has to give it away.
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x40);
    writeFile(damaged, bytes);
    for (const QString& bad :
         {damaged, h.scratch() + QStringLiteral("/missing.vbk"), QStringLiteral("relative.vbk"), QString()}) {
        SCOPED_TRACE(bad.toStdString());
        m->send("kREB", bad.toUtf8());
        // The failure is reported first. After it come pid, count and userlist as at a start,
        // because the database was stopped and is now brought up again on the old data.
        EXPECT_TRUE(m->expect("kBAF", 60000));
        EXPECT_TRUE(m->expect("pid", 60000));
        EXPECT_TRUE(m->expect("count"));
        EXPECT_TRUE(m->expect("userlist"));
        SqlClient c(h.basePort());
        // The rows are ordered inside the aggregate, since PostgreSQL promises no row order after
        // an UPDATE.
        EXPECT_EQ(c.query(QStringLiteral("SELECT string_agg(v::text, ',' ORDER BY v) FROM t")),
                  QStringLiteral("10,20,30"));
        // "0" means that the table exists and is empty; a missing table would give a text that
        // begins with ERROR. The last check of this test relies on that difference.
        EXPECT_EQ(c.query(QStringLiteral("SELECT count(*) FROM added")), QStringLiteral("0"));
        // Back to the stopped state, so that each case begins alike and the good restore after the
        // loop also starts from it. The client above is still connected, so the stop has to work
        // with a session open.
        m->send("kQIT", "short");
        ASSERT_TRUE(m->expect("kQIT", 60000));
    }

    m->send("kREB", file.toUtf8());
    ASSERT_TRUE(m->expect("kBAC", 60000));
    // No restore leftovers beside the cluster.
    const QString cluster = QFileInfo(h.dataFolder() + QStringLiteral("/database")).canonicalFilePath();
    // Looks beside the real cluster and not in the data folder, since the two differ when
    // "database" is a link. Every folder name that contains ".restore" counts as a leftover.
    EXPECT_EQ(QDir(QFileInfo(cluster).absolutePath())
                  .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                  .filter(QStringLiteral(".restore")),
              QStringList());

    // The full stop ends the program; the next start runs on the restored data.
    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT"));
    ASSERT_TRUE(h.waitFinished());
    EXPECT_EQ(h.process().exitCode(), 0);
    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count", 60000)) << h.errorOutput().toStdString();
    SqlClient c(h.basePort());
    EXPECT_EQ(c.query(QStringLiteral("SELECT string_agg(v::text, ',' ORDER BY v) FROM t")),
              QStringLiteral("1,2,3"));
    // The table made after the backup must be gone and not just empty, so an error is the right
    // answer here.
    EXPECT_TRUE(c.query(QStringLiteral("SELECT count(*) FROM added")).startsWith(QStringLiteral("ERROR")));
}

// The same restore without a stop before it: the program itself has to end the engine, exchange
// the data and start it again.
TEST(ControlProgram, RestoreWhileRunningRestartsTheDatabase) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    // The unnamed client lives only until the end of the statement, so no test session is left
    // open when the restore begins.
    SqlClient(h.basePort()).query(QStringLiteral("CREATE TABLE t (v text); INSERT INTO t VALUES ('v1')"));
    const QString folder = h.scratch() + QStringLiteral("/picked");
    // With a path as its data kCRB writes to that folder and not to the scheduled target; the
    // folder does not exist yet.
    m->send("kCRB", folder.toUtf8());
    auto line = m->expect("backup.log", 60000);
    ASSERT_TRUE(line);
    SqlClient(h.basePort()).query(QStringLiteral("UPDATE t SET v = 'v2'"));
    const qint64 before = h.databasePid();
    m->send("kREB", CreatedPath(*line).toUtf8());
    ASSERT_TRUE(m->expect("kBAC", 60000));
    // Waiting for count means the new engine is up before its process number is read and a client
    // connects.
    EXPECT_TRUE(m->expect("count", 60000));
    const qint64 after = h.databasePid();
    // A different process number shows that the engine was really restarted and not left running
    // on exchanged files.
    EXPECT_NE(after, before);
    EXPECT_TRUE(isDatabaseProcess(after));
    EXPECT_EQ(SqlClient(h.basePort()).query(QStringLiteral("SELECT v FROM t")), QStringLiteral("v1"));
}

// Checks that a long restore does not block the program: while the first one reads a big file, a
// second request, a new monitor and its first messages must all be dealt with.
TEST(ControlProgram, LargeRestoreRunsOffTheEventLoop) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    // 1 GiB that looks like a backup until its checksum, read whole before it is refused.
    const QString big = h.scratch() + QStringLiteral("/big.vbk");
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("VZBACKUP");
        // 1 << 30 is 1,073,741,824 bytes. Growing the file fills it with zeros, which many file
        // systems store without using the space, so it is quick to make and slow to read. The cast
        // to qint64 keeps the size in the type that resize() takes.
        ASSERT_TRUE(f.resize(qint64(1) << 30));
    }
    m->send("kREB", big.toUtf8());
    // A second restore while the first runs is refused at once.
    m->send("kREB", big.toUtf8());
    // This answer belongs to the second request; the first cannot answer until it has read the
    // whole file. The log check below confirms that it had not ended yet.
    ASSERT_TRUE(m->expect("kBAF", 5000));
    // A monitor that connects meanwhile is served at once.
    QElapsedTimer clock;
    clock.start();
    auto later = h.connectLater();
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->expect("pid", 2500));
    EXPECT_TRUE(later->expect("count", 2500));
    // Each message has its own bound, but together with connecting they must also stay within 2.5
    // seconds.
    EXPECT_LE(clock.elapsed(), 2500);
    // Guards the test itself: had the first restore already ended, the quick answers above would
    // say nothing about work going on at the same time.
    EXPECT_FALSE(h.serverLog().contains(QStringLiteral("big.vbk\" failed: the file is damaged")))
        << "the first restore was still checking the file";
    // The first restore ends with its own answer; the data and the server are as they were.
    ASSERT_TRUE(m->expect("kBAF", 120000));
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("refused: a restore is already running")));
    EXPECT_TRUE(isDatabaseProcess(h.databasePid()));
}

// Follows where a backup goes and which old copies are removed: the stored target with two
// settings, a folder picked for one backup, the default folder, and a target that cannot be
// written. Each kCRB without data uses the record stored just before it.
TEST(ControlProgram, BackupTargetsAndOldCopies) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);

    // The record's target, with three copies kept and no first-of-month exception.
    const QString target = h.scratch() + QStringLiteral("/scheduled target");
    for (const char* old :
         {"AB2C_20250101-000000.vbk", "AB2C_20250102-000000.vbk", "AB2C_20250103-000000.vbk",
          "AB2C_20250104-000000.vbk", "OTHER_20240101-000000.vbk", "notes.txt"})
        writeFile(target + QLatin1Char('/') + QLatin1String(old), "old");
    m->send("kWPR", "%backup\x02" + backupRecord("multi", "3", target.toUtf8(), "0") +
                        "\x02"
                        "0");
    m->send("kCRB");
    auto line = m->expect("backup.log");
    ASSERT_TRUE(line);
    const QString made = CreatedPath(*line);
    // kCRB named no folder, so the target has to come from the record stored just before.
    EXPECT_EQ(QFileInfo(made).absolutePath(), target);
    QStringList all = QDir(target).entryList(QDir::Files);
    all.sort();
    // Five copies carry this server's ID: the four old ones and the new one. With three to keep,
    // 20250101 and 20250102 go. Another server's copy and a file that is no backup neither count
    // nor are removed. The sort puts capitals first, so "notes.txt" comes last.
    EXPECT_EQ(all, (QStringList{QStringLiteral("AB2C_20250103-000000.vbk"),
                                QStringLiteral("AB2C_20250104-000000.vbk"), QFileInfo(made).fileName(),
                                QStringLiteral("OTHER_20240101-000000.vbk"), QStringLiteral("notes.txt")}));

    // With keep-first on, each month's first backup stays and does not count.
    m->send("kWPR", "%backup\x02" + backupRecord("multi", "1", target.toUtf8(), "1") +
                        "\x02"
                        "0");
    m->send("kCRB");
    auto second = m->expect("backup.log");
    ASSERT_TRUE(second);
    // Before pruning there are 20250103, 20250104, the first new copy and the second. 20250103 and
    // the first new one are kept as first of their months. That leaves 20250104 and the second, of
    // which one may stay, so 20250104 goes.
    QStringList left = QDir(target).entryList({QStringLiteral("AB2C_*")}, QDir::Files);
    left.sort();
    // January 2025 keeps its first remaining backup, this month its first; of the others only
    // the newest stays.
    EXPECT_EQ(left, (QStringList{QStringLiteral("AB2C_20250103-000000.vbk"), QFileInfo(made).fileName(),
                                 QFileInfo(CreatedPath(*second)).fileName()}));

    // A monitor that connects later is told of that backup, not of the removals.
    auto later = h.connectLater();
    ASSERT_TRUE(later);
    auto told = later->expect("backup.log");
    ASSERT_TRUE(told);
    // The removals come after the backup in time, so telling a new monitor simply the latest event
    // would give the wrong line.
    EXPECT_EQ(CreatedPath(*told), CreatedPath(*second));

    // A folder picked for one backup is never pruned.
    const QString picked = h.scratch() + QStringLiteral("/picked");
    writeFile(picked + QStringLiteral("/AB2C_20200101-000000.vbk"), "mine");
    writeFile(picked + QStringLiteral("/AB2C_20200202-000000.vbk"), "mine");
    m->send("kCRB", picked.toUtf8());
    auto third = m->expect("backup.log");
    ASSERT_TRUE(third);
    EXPECT_EQ(QFileInfo(CreatedPath(*third)).absolutePath(), picked);
    // The two files placed there and the new backup.
    EXPECT_EQ(QDir(picked).entryList(QDir::Files).size(), 3);

    // "default" means the folder "Backup" of the server's folder in the base folder.
    m->send("kWPR", "%backup\x02" + backupRecord("none", "14", "DEFAULT", "1") +
                        "\x02"
                        "0");
    // The interval "none" only concerns the schedule; a backup asked for by hand is still made.
    m->send("kCRB");
    auto fourth = m->expect("backup.log");
    ASSERT_TRUE(fourth);
    // Not the folder used when no record is stored at all, which is Data/Backup (see
    // BackupShortStopAndRestoreBringTheDataBack). "DEFAULT" is also accepted in capitals.
    EXPECT_EQ(QFileInfo(CreatedPath(*fourth)).absolutePath(),
              testenv::documents() + QStringLiteral("/Vantorel/AB2C/Backup"));

    // A backup that cannot be written says so on the backup line.
    const QString blocked = h.scratch() + QStringLiteral("/plainfile");
    writeFile(blocked, "x");
    // A folder cannot be made below a plain file, so the target fails even for root, whom mere
    // access rights would not stop.
    m->send("kCRB", (blocked + QStringLiteral("/sub")).toUtf8());
    auto failed = m->expect("backup.log");
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->data.contains("Backup failed")) << failed->data.constData();
}

// The full stop asked for by the monitor, checked from all sides: the answer, the exit code, the
// engine, its process file and the connection.
TEST(ControlProgram, QuitEndsTheProgramAndTheDatabase) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    // Has to be read while the engine runs; afterwards the process file is gone.
    const qint64 db = h.databasePid();
    ASSERT_TRUE(isDatabaseProcess(db));
    m->send("kqit"); // keywords ignore case
    ASSERT_TRUE(m->expect("kQIT"));
    ASSERT_TRUE(h.waitFinished());
    // exitCode() means something only after a normal exit, so a crash is ruled out first.
    EXPECT_EQ(h.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(h.process().exitCode(), 0);
    EXPECT_TRUE(waitProcessGone(db));
    EXPECT_FALSE(QFileInfo::exists(h.pidFile()));
    EXPECT_TRUE(m->waitClosed());
}

TEST(ControlProgram, ADatabaseLinkLeadingNowhereGetsANewDatabaseAsRoot) {
    // Run as root the cluster lives in the engine account's folder behind a link; when that folder
    // was removed by hand the next start makes a new database instead of refusing for good.
    if (::geteuid() != 0) GTEST_SKIP() << "the database folder is a link only when run as root";
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT"));
    ASSERT_TRUE(h.waitFinished());
    const QString link = h.dataFolder() + QStringLiteral("/database");
    testenv::removeDatabaseHome(h.dataFolder());
    // The two checks together describe a link without a target: isSymLink() looks at the link
    // itself, exists() follows it.
    ASSERT_TRUE(QFileInfo(link).isSymLink());
    ASSERT_FALSE(QFileInfo::exists(link)); // the link leads nowhere now

    MonitorLink* again = h.launch();
    ASSERT_TRUE(again) << h.errorOutput().toStdString();
    ASSERT_TRUE(again->expect("count", 120000)) << h.errorOutput().toStdString();
    EXPECT_TRUE(isDatabaseProcess(h.databasePid()));
    // PostgreSQL keeps PG_VERSION at the top of every cluster. Reached through the link, it shows
    // that the link leads to a cluster again.
    EXPECT_TRUE(QFileInfo::exists(link + QStringLiteral("/PG_VERSION")));
    EXPECT_FALSE(h.serverLog().contains(QStringLiteral("could not be created")))
        << h.serverLog().toStdString();
}

// The program gets SIGTERM (what terminate() sends on Unix) and must stop as it does for kQIT:
// tell the monitor unasked, end the engine and exit with 0, not die of the signal.
TEST(ControlProgram, TerminationRequestStopsCleanly) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    const qint64 db = h.databasePid();
    h.process().terminate();
    EXPECT_TRUE(m->expect("kQIT"));
    ASSERT_TRUE(h.waitFinished());
    EXPECT_EQ(h.process().exitCode(), 0);
    EXPECT_TRUE(waitProcessGone(db));
    EXPECT_FALSE(QFileInfo::exists(h.pidFile()));
}

// SIGKILL gives the program no chance to clean up, so the engine's end must not depend on code the
// program runs while stopping. The next start then has to cope with whatever the killed run left.
TEST(ControlProgram, DeathOfTheProgramEndsTheEngineAndTheNextStartWorks) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    const qint64 db = h.databasePid();
    h.process().kill(); // kill -9
    ASSERT_TRUE(h.waitFinished());
    EXPECT_TRUE(waitProcessGone(db, 5000)) << "the engine does not run on unattended";

    MonitorLink* again = h.launch();
    ASSERT_TRUE(again) << h.errorOutput().toStdString();
    // Reaching count shows that files of the killed run did not make the start refuse.
    ASSERT_TRUE(again->expect("count", 60000)) << h.errorOutput().toStdString();
    EXPECT_NE(h.databasePid(), db);
    EXPECT_TRUE(isDatabaseProcess(h.databasePid()));
}

// Runs one new server per case, stops its engine with a signal and expects the program to notice,
// tell the monitor, end, and log the right cause.
TEST(ControlProgram, AnEngineStoppedFromOutsideStopsTheServer) {
    // Killed outright, or asked to shut down (a plain "kill"): the engine waits for its sessions,
    // the control program's own among them, so the program must let go of it. Asked while the
    // program holds no session of its own (none opened yet, or one just lost) and looks away, the
    // engine ends before the program could see it shutting down: its end still says it was asked.
    const struct {
        const char* name;
        int signal;
        bool sessionless;
    } cases[] = {
        {"killed", SIGKILL, false},
        {"asked", SIGTERM, false},
        {"asked while the program holds no session", SIGTERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlHarness h;
        h.configure();
        MonitorLink* m = h.launch();
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->expect("count", 60000)) << h.errorOutput().toStdString();
        const qint64 db = h.databasePid();
        ASSERT_TRUE(isDatabaseProcess(db));
        const pid_t program = pid_t(h.process().processId());
        // Wakes the program however the pass ends, including by a failed ASSERT, because a process
        // left stopped would not react to a request to end. Declared after the harness, it is
        // destroyed before it, so the harness cleans up a running program. SIGCONT does nothing to
        // a process that is not stopped.
        struct Resume {
            pid_t pid;
            ~Resume() { ::kill(pid, SIGCONT); }
        } resume{program};
        if (c.sessionless) {
            // The program is frozen first; otherwise it could open a new session right after its
            // old one is ended.
            ASSERT_EQ(::kill(program, SIGSTOP), 0);
            // Ends every client session but its own. The comparison is true for any count, so the
            // answer is "t" whether or not there was a session to end. The owner's own session
            // closes with the statement, which leaves the engine without any.
            EXPECT_EQ(Owner(h).query(QStringLiteral(
                          "SELECT count(pg_catalog.pg_terminate_backend(pid)) >= 0 FROM "
                          "pg_catalog.pg_stat_activity "
                          "WHERE backend_type = 'client backend' AND pid <> pg_catalog.pg_backend_pid()")),
                      QStringLiteral("t"));
        }
        // For PostgreSQL's main process SIGTERM asks for a shutdown that waits until the sessions
        // have ended; SIGKILL ends it on the spot.
        ASSERT_EQ(::kill(pid_t(db), c.signal), 0);
        if (c.sessionless) {
            // The engine must be gone before the program is woken, or the program could still see
            // it shutting down and the case would be no different from "asked".
            EXPECT_TRUE(waitProcessGone(db, 60000)) << "no session holds it";
            ASSERT_EQ(::kill(program, SIGCONT), 0);
        }
        EXPECT_TRUE(m->expect("kQIT", 15000));
        ASSERT_TRUE(h.waitFinished(15000));
        EXPECT_TRUE(waitProcessGone(db));
        const QString log = h.serverLog();
        EXPECT_TRUE(log.contains(QStringLiteral("The database process ended unexpectedly")))
            << log.toStdString();
        // Compares two truths: the phrase has to be in the log for both SIGTERM cases and must be
        // missing when the engine was killed.
        EXPECT_EQ(log.contains(QStringLiteral("on a request from outside")), c.signal == SIGTERM)
            << log.toStdString();
    }
}

// A process file alone does not prove that an engine runs. One that names a foreign live process
// must not stop a start, while one that names this cluster's live engine must.
TEST(ControlProgram, ProcessFileIsCheckedByTheIdentityOfItsProcess) {
    ControlHarness h;
    h.configure();
    {
        MonitorLink* first = h.launch();
        ASSERT_TRUE(first && first->expect("count"));
        first->send("kQIT");
        ASSERT_TRUE(first->expect("kQIT"));
        ASSERT_TRUE(h.waitFinished());
    }
    // A live process that is no engine (a number recycled after a reboot): the file is stale.
    QProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(sleeper.waitForStarted(5000));
    const QString cluster = QFileInfo(h.dataFolder() + QStringLiteral("/database")).canonicalFilePath();
    // Forges the first two lines of a real process file: a live process number and the right data
    // folder. Only looking at what that process is can show that the file is stale.
    writeFile(cluster + QStringLiteral("/postmaster.pid"),
              QByteArray::number(sleeper.processId()) + "\n" + cluster.toUtf8() + "\n");
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000)) << h.errorOutput().toStdString();
    const qint64 engine = h.databasePid();
    EXPECT_TRUE(isDatabaseProcess(engine));
    EXPECT_NE(engine, sleeper.processId());
    // Ended only now, so the number still belonged to a live process while the program judged the
    // file.
    sleeper.kill();
    sleeper.waitForFinished(5000);

    // This cluster's running engine: a second control program refuses to start.
    const QByteArray file = readFile(h.pidFile());
    // Started directly and not through a harness, with the same ID, so both programs claim the
    // same cluster.
    QProcess second;
    second.setProgram(ControlHarness::programPath());
    second.setArguments({h.id, QStringLiteral("8080200")});
    second.start();
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_NE(second.exitCode(), 0);
    EXPECT_TRUE(
        QString::fromLocal8Bit(second.readAllStandardError()).contains(QStringLiteral("already running")));
    // An unchanged file and a living engine show that the refused program neither rewrote the file
    // nor ended the engine on its way out.
    EXPECT_EQ(readFile(h.pidFile()), file);
    EXPECT_TRUE(isDatabaseProcess(engine));
}

// Compares the user list byte for byte with what two clients should give, then ends one of them by
// its number. Numbers that belong to no client must have no effect.
TEST(ControlProgram, UsersAreListedAndRemoved) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    // Takes the first list, sent before any client connected, so that the waits below see only
    // later ones.
    ASSERT_TRUE(m->expect("userlist"));
    // The name holds the characters the list uses itself: comma and semicolon as separators and
    // the ampersand that begins an escape.
    ASSERT_EQ(SqlClient(h.basePort()).query(QStringLiteral("CREATE DATABASE \"second, db;&\"")), QString());
    SqlClient one(h.basePort());
    SqlClient two(h.basePort(), QStringLiteral("second, db;&"));
    ASSERT_TRUE(one.ok() && two.ok()) << two.error().toStdString();
    // One record: address, process number of the session, database with its start, login with its
    // origin; commas between the fields and a semicolon at the end.
    const QByteArray oneRecord = "127.0.0.1," + QByteArray::number(one.backendPid()) + ",vantorel" +
                                 SessionShown(one).toUtf8() + ",vantorel" + FromShown(one).toUtf8() + ";";
    // In the second record the comma becomes &#44;, the semicolon &#59; and the ampersand &#38;,
    // so the name stays one field.
    const QByteArray expected = oneRecord + "127.0.0.1," + QByteArray::number(two.backendPid()) +
                                ",second&#44; db&#59;&#38;" + SessionShown(two).toUtf8() + ",vantorel" +
                                FromShown(two).toUtf8() + ";";
    std::optional<VVuzevav::Message> list;
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            // A list with only one of the clients may come first, so lists are taken until one
            // fits. The last one is kept outside the lambda for the failure message.
            auto got = m->expect("userlist", 100);
            if (got) list = got;
            return list && list->data == expected;
        },
        10000))
        << (list ? list->data.constData() : "none");
    // Unchanged lists are not sent again.
    EXPECT_FALSE(m->expect("userlist", 2500));

    // Anything that is no client connection of this cluster is ignored.
    for (const QByteArray& bad :
         {QByteArray::number(h.databasePid()), QByteArray::number(h.process().processId()), QByteArray("1"),
          QByteArray("abc"), QByteArray("-5"), QByteArray("")})
        m->send("kRMU", bad);
    // The answer shows that the program is still serving this monitor after the six requests.
    m->send("kRPR", "%backup");
    ASSERT_TRUE(m->expect("kRPR"));
    EXPECT_TRUE(isDatabaseProcess(h.databasePid()));
    EXPECT_EQ(one.query(QStringLiteral("SELECT 1")), QStringLiteral("1"));
    EXPECT_TRUE(h.waitForLog(QStringLiteral("Remove user ignored"), 30000)) << h.serverLog().toStdString();

    m->send("kRMU", QByteArray::number(two.backendPid()));
    auto after = m->expect("userlist", 10000);
    ASSERT_TRUE(after);
    // Exactly the first client's record, unchanged: the right session has gone and the other kept
    // its number, start and origin.
    EXPECT_EQ(after->data, oneRecord);
    EXPECT_TRUE(two.query(QStringLiteral("SELECT 1")).startsWith(QStringLiteral("ERROR")));
}

// Two sessions of one login in one database: the field the monitor shows beside the login tells
// them apart, and the number each record carries ends that session and no other.
TEST(ControlProgram, SessionsOfOneLoginInOneDatabaseAreToldApart) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    SqlClient first(h.basePort()), second(h.basePort());
    ASSERT_TRUE(first.ok() && second.ok()) << second.error().toStdString();
    // Splits into records and fields first and decodes afterwards. The other way round, a decoded
    // comma or semicolon in a name would be taken for a separator.
    auto records = [&](const QByteArray& data) {
        QList<QStringList> decoded = VVuzevav::UserRecords(QString::fromUtf8(data));
        for (QStringList& fields : decoded)
            for (QString& f : fields)
                f = CharacterReferences::Decode(f);
        return decoded;
    };
    std::optional<VVuzevav::Message> list;
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            if (auto got = m->expect("userlist", 100)) list = got;
            // One list may arrive when only the first session is known, so the wait goes on until
            // a list has two records.
            return list && records(list->data).size() == 2;
        },
        kEventWaitMs));
    const QList<QStringList> both = records(list->data);
    for (const QStringList& fields : both) {
        ASSERT_EQ(fields.size(), 4);
        // A number that is not the first client's is taken to be the second's; the next line fails
        // if it belongs to neither.
        SqlClient& client = fields[1].toLongLong() == first.backendPid() ? first : second;
        EXPECT_EQ(fields[1].toLongLong(), client.backendPid());
        EXPECT_EQ(fields[2], QStringLiteral("vantorel") + SessionShown(client));
        EXPECT_EQ(fields[3], QStringLiteral("vantorel") + FromShown(client));
    }
    // The shown fields differ, even for two sessions that began in the same second.
    EXPECT_NE(both[0][3], both[1][3]);

    // The second row's number ends the second row's session.
    SqlClient& ended = both[1][1].toLongLong() == first.backendPid() ? first : second;
    // Comparing the addresses tells which client the reference names, so the remaining one is
    // picked whatever order the list had.
    SqlClient& kept = &ended == &first ? second : first;
    m->send("kRMU", both[1][1].toUtf8());
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            if (auto got = m->expect("userlist", 100)) list = got;
            // The list still holds the earlier answer with two records when no new one came, so it
            // is never empty here and the wait simply goes on.
            return records(list->data).size() == 1;
        },
        kEventWaitMs));
    // The remaining record must be the same in every field as before.
    EXPECT_EQ(records(list->data).value(0), both[0]);
    EXPECT_TRUE(ended.query(QStringLiteral("SELECT 1")).startsWith(QStringLiteral("ERROR")));
    EXPECT_EQ(kept.query(QStringLiteral("SELECT 1")), QStringLiteral("1"));
}

// Checks the functions that build the shown fields directly, without starting the program. The day
// is passed in, so the results do not depend on when the test runs.
TEST(ControlProgram, TheShownFieldsTellWhereFromAndSinceWhen) {
    // The day after a leap day, so "yesterday" is 2024-02-29 and the date shown has to cross a
    // month's end.
    const QDate today(2024, 3, 1);
    const struct {
        const char* name;
        QString address;
        int port;
        QString login;
    } logins[] = {
        {"an IPv4 address", QStringLiteral("127.0.0.1"), 53012,
         QStringLiteral("vantorel from 127.0.0.1:53012")},
        {"an IPv6 address in brackets", QStringLiteral("::1"), 40000,
         QStringLiteral("vantorel from [::1]:40000")},
        {"no port known", QStringLiteral("127.0.0.1"), 0, QStringLiteral("vantorel from 127.0.0.1")},
    };
    // Port 0 stands for unknown and leaves out the colon too. An IPv6 address gets brackets
    // because its own colons could not be told from the one before the port.
    for (const auto& c : logins)
        EXPECT_EQ(VControl::UserListLoginField(QStringLiteral("vantorel"), c.address, c.port), c.login)
            << c.name;
    const struct {
        const char* name;
        QDateTime started;
        QString shown;
    } sessions[] = {
        {"began today", QDateTime(today, QTime(14, 3, 7)), QStringLiteral("shop since 14:03:07")},
        {"began at midnight", QDateTime(today, QTime(0, 0)), QStringLiteral("shop since 00:00:00")},
        {"began before today: with its date", QDateTime(today.addDays(-1), QTime(23, 59, 59)),
         QStringLiteral("shop since 2024-02-29 23:59:59")},
        {"start not known", QDateTime(), QStringLiteral("shop")},
    };
    // Midnight is the first moment that still counts as today and is shown without a date; one
    // second earlier the date appears. A start that is not valid leaves just the name.
    for (const auto& c : sessions)
        EXPECT_EQ(VControl::UserListSessionField(QStringLiteral("shop"), c.started, today), c.shown)
            << c.name;
    // In their record the fields stay one field each: a name's separators are escaped.
    EXPECT_EQ(
        VControl::UserListRecord(
            {QStringLiteral("127.0.0.1"), QStringLiteral("7"),
             VControl::UserListSessionField(QStringLiteral("a,b;c&"), QDateTime(today, QTime(9, 0)), today),
             VControl::UserListLoginField(QStringLiteral("x;y"), QStringLiteral("127.0.0.1"), 1)}),
        QStringLiteral("127.0.0.1,7,a&#44;b&#59;c&#38; since 09:00:00,x&#59;y from 127.0.0.1:1;"));
}

// Sends malformed, unknown and incomplete input on one connection and shows after each group, with
// an ordinary question, that the program still works. The last part gives up that connection and
// goes on with a second one.
TEST(ControlProgram, BadInputIsSurvived) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    // Empty frames, unknown keywords, a frame without 0x01, a write without its separators,
    // a frame split across writes.
    m->sendRaw(QByteArray("\0\0", 2));
    m->send("hello", "world");
    // The length is given because a QByteArray made from a plain literal would stop at the zero
    // byte, which here is the end of the frame and must be sent.
    m->sendRaw(QByteArray("kRIX\0", 5));
    m->send("kWPR", "%backup");
    m->send("kRMU", "nobody");
    m->sendRaw("kRP");
    // The condition never holds, so this is a plain pause of 100 ms that lets the first half of
    // the frame go out on its own.
    testenv::waitFor([] { return false; }, 100);
    // Completes "kRP" to kRPR. The visible text has ten bytes with its zero; the eleventh is the
    // literal's own closing zero, so an empty frame follows as well.
    m->sendRaw(QByteArray("R\x01%backup\0", 11));
    auto answer = m->expect("kRPR");
    ASSERT_TRUE(answer);
    // The record is still empty, so the earlier kWPR without separators stored nothing.
    EXPECT_EQ(answer->data, QByteArray("%backup\x02"));
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("Unknown command ignored: hello")));

    // A second monitor is served too; answers go to the one that asked, news to both.
    auto later = h.connectLater();
    ASSERT_TRUE(later);
    ASSERT_TRUE(later->expect("pid"));
    ASSERT_TRUE(later->expect("count"));
    later->send("kRPR", "%ipfilter");
    ASSERT_TRUE(later->expect("kRPR"));
    m->send("kCRB");
    EXPECT_TRUE(m->expect("backup.log"));
    EXPECT_TRUE(later->expect("backup.log"));
    // This monitor's own answer was already taken above, so a kRPR still waiting here could only
    // be the one meant for the other monitor.
    for (const auto& msg : m->drain())
        EXPECT_NE(msg.keyword, "kRPR") << "the other monitor's answer leaked";

    // A frame that never ends: that connection is dropped, the program and the others go on.
    QByteArray flood(1024 * 1024, 'x');
    // The bytes hold no zero, so the frame never ends. Up to 17 MiB are sent, and the loop stops
    // early once the program has closed the connection.
    for (int i = 0; i < 17 && m->connected(); ++i) {
        m->sendRaw(flood);
        m->socket()->waitForBytesWritten(2000);
    }
    EXPECT_TRUE(m->waitClosed(8000));
    EXPECT_EQ(h.process().state(), QProcess::Running);
    later->send("kRPR", "%backup");
    EXPECT_TRUE(later->expect("kRPR"));
}

// Exports with kDMP, rebuilds indexes with kRIX, changes the data and imports with kLOA. None of
// the three is answered to the monitor here, so each step waits for its line in the log before the
// next one begins.
TEST(ControlProgram, DumpLoadAndReindexWorkOnTheData) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    ASSERT_EQ(SqlClient(h.basePort())
                  .query(QStringLiteral("CREATE TABLE t (v text); INSERT INTO t VALUES ('dumped')")),
              QString());
    ASSERT_EQ(SqlClient(h.basePort()).query(QStringLiteral("CREATE DATABASE other")), QString());
    // A second database, so that the export and import are shown to cover more than the initial
    // account's own.
    ASSERT_EQ(
        SqlClient(h.basePort(), QStringLiteral("other")).query(QStringLiteral("CREATE TABLE o (x int)")),
        QString());
    // Long work reports its end in the server's log.
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    m->send("kRIX");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Re-index finished"))) << h.serverLog().toStdString();
    const QString dump = h.dataFolder() + QStringLiteral("/Export/database.dump");
    ASSERT_TRUE(QFileInfo(dump).isFile());
    // Hidden entries are listed too, so a temporary file left beside the finished dump would be
    // found.
    EXPECT_EQ(QDir(h.dataFolder() + QStringLiteral("/Export"))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("database.dump")});
    {
        SqlClient c(h.basePort());
        // Both changes come after the export: the import must bring back the old value and remove
        // the new table.
        ASSERT_EQ(c.query(QStringLiteral("UPDATE t SET v = 'changed'; CREATE TABLE later (x int)")),
                  QString());
    }
    m->send("kLOA");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database imported"))) << h.serverLog().toStdString();
    {
        SqlClient c(h.basePort());
        ASSERT_TRUE(c.ok()) << c.error().toStdString();
        EXPECT_EQ(c.query(QStringLiteral("SELECT v FROM t")), QStringLiteral("dumped"));
        EXPECT_TRUE(
            c.query(QStringLiteral("SELECT count(*) FROM later")).startsWith(QStringLiteral("ERROR")));
        // The table is empty, so "0" shows that it exists; a lost database or table would give an
        // error instead.
        EXPECT_EQ(
            SqlClient(h.basePort(), QStringLiteral("other")).query(QStringLiteral("SELECT count(*) FROM o")),
            QStringLiteral("0"));
        // A third value, different from the one in the dump: if the damaged dump were loaded even
        // in part, "kept" would be replaced by "dumped".
        ASSERT_EQ(c.query(QStringLiteral("UPDATE t SET v = 'kept'")), QString());
    }
    // A damaged dump changes nothing.
    QByteArray bytes = readFile(dump);
    // One flipped bit in the middle, as with the damaged backup; the file's length stays the same.
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x40);
    writeFile(dump, bytes);
    m->send("kLOA");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Import failed"))) << h.serverLog().toStdString();
    EXPECT_EQ(SqlClient(h.basePort()).query(QStringLiteral("SELECT v FROM t")), QStringLiteral("kept"));
    EXPECT_TRUE(isDatabaseProcess(h.databasePid()));
    const QString log = h.serverLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Database exported"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Re-index started"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Re-index finished: 4 of 4 databases"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Database imported"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Import failed, the data is as it was"))) << log.toStdString();
}

// The program must not depend on the monitor it tries to call first: with nobody listening it
// still starts the database, accepts a monitor that comes later and obeys its stop.
TEST(ControlProgram, RunsWithoutTheLaunchingMonitorAndServesALaterOne) {
    ControlHarness h;
    h.configure();
    h.releaseMonitorPort(); // nobody listens on BasePort + 2
    // launch() would copy the template but would also wait for the program's call, so the copy is
    // made here and the program is started with start().
    ASSERT_TRUE(testenv::seedDatabase(h.dataFolder()));
    h.start();
    std::unique_ptr<MonitorLink> later;
    // Until the program listens, each try gives null after at most 200 ms and is repeated. The
    // bound of 8 seconds means the port has to open without waiting long for the monitor that is
    // not there.
    ASSERT_TRUE(testenv::waitFor([&] { return (later = h.connectLater(200)) != nullptr; }, 8000));
    auto pid = later->expect("pid");
    ASSERT_TRUE(pid);
    EXPECT_EQ(pid->data.toLongLong(), h.process().processId());
    EXPECT_TRUE(later->expect("count"));
    // The program tries the launching monitor while it serves the later one: the line may follow.
    EXPECT_TRUE(h.waitForLog(QStringLiteral("was not reached"), kEventWaitMs)) << h.serverLog().toStdString();
    // The stop works from a monitor that connected later just as it does from the launching one.
    later->send("kQIT");
    EXPECT_TRUE(later->expect("kQIT"));
    EXPECT_TRUE(h.waitFinished());
}
