// The control program killed (kill -9) at many moments of its long work and started again at
// once: it starts, the data is whole, and nothing the cut-off work made is left behind.
#include "ControlHarness.h"

#include "support/TestEnv.h"
#include "vcontrol/BackupArchive.h"

#include <functional>
#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>

using namespace vctest;

namespace {

// Backup settings with no schedule, three copies kept, into target.
QByteArray backupRecord(const QByteArray& target) {
    return QByteArray("none") + '\x1c' + "3" + '\x1c' + target + '\x1c' + "0" + '\x1c' + "0;";
}

enum class Job { BackupDefault, BackupScheduled, BackupPicked, Restore, Import, Export };

// What a test needs to find the moment and to check what is left.
struct Scene {
    ControlHarness& h;
    QString cluster;   // the real cluster folder
    QString picked;    // a folder given with one backup request
    QString scheduled; // the backup settings' target
    QString defaultBackups() const {
        return QFileInfo(h.dataFolder()).absolutePath() + QStringLiteral("/Backup");
    }
    QString exports() const { return h.dataFolder() + QStringLiteral("/Export"); }

    QStringList beside(const QString& infix) const {
        const QFileInfo info(cluster);
        return QDir(info.absolutePath())
            .entryList({info.fileName() + QStringLiteral(".") + infix + QStringLiteral("*")},
                       QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
    static QStringList partials(const QString& folder) {
        QStringList found;
        for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
            if (VControl::BackupArchive::isPartialName(name)) found << name;
        return found;
    }
    static QStringList hidden(const QString& folder) {
        return QDir(folder).entryList({QStringLiteral(".*")},
                                      QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
    // Answers the first column of the first row over a new session as the cluster's owner in
    // "template1" (a session there holds up nothing of the work watched).
    QString ask(const QString& sql) const {
        return SqlClient(h.ownerConninfo(QStringLiteral("template1"))).query(sql);
    }
};

struct Moment {
    const char* name;
    Job job;
    // Polled while the work runs: the program is killed as soon as it holds.
    std::function<bool(const Scene&)> reached;
    // What the cut-off work must have left on disk (so the kill came at that moment), when a
    // file tells.
    std::function<bool(const Scene&)> left = nullptr;
    // What the next start says of it, when it must say something.
    const char* said = nullptr;
};

void PrintTo(const Moment& m, std::ostream* os) {
    *os << m.name;
}

bool hasDatabaseLike(const Scene& s, const char* prefix) {
    const QString n = s.ask(QStringLiteral("SELECT count(*) FROM pg_database WHERE datname LIKE '%1%%'")
                                .arg(QLatin1String(prefix)));
    return n.toInt() > 0;
}

bool defaultPartial(const Scene& s) {
    return !Scene::partials(s.defaultBackups()).isEmpty();
}
bool scheduledPartial(const Scene& s) {
    return !Scene::partials(s.scheduled).isEmpty();
}
bool pickedPartial(const Scene& s) {
    return !Scene::partials(s.picked).isEmpty();
}
bool restoreCopy(const Scene& s) {
    return !s.beside(QStringLiteral("restore-")).isEmpty();
}
bool setAside(const Scene& s) {
    return !s.beside(QStringLiteral("old-")).isEmpty();
}
bool readingDump(const Scene& s) {
    return !Scene::hidden(s.exports()).filter(QStringLiteral(".database.load-")).isEmpty();
}
// The import's note names the databases it has closed.
bool closing(const Scene& s) {
    return readFile(s.exports() + QStringLiteral("/.import-note")).contains("\nclosed ");
}
// The import dumps a loaded database again to check it.
bool checking(const Scene& s) {
    for (const QString& folder : Scene::hidden(s.exports()).filter(QStringLiteral(".database.load-")))
        if (!QDir(s.exports() + QLatin1Char('/') + folder)
                 .entryList({QStringLiteral("*.check")}, QDir::Files)
                 .isEmpty())
            return true;
    return false;
}
bool dumping(const Scene& s) {
    return !Scene::hidden(s.exports()).filter(QStringLiteral(".database.dump-")).isEmpty();
}
bool exportPartial(const Scene& s) {
    return !Scene::partials(s.exports()).isEmpty();
}

const Moment kMoments[] = {
    {"BackupIntoTheDefaultFolder", Job::BackupDefault, defaultPartial, defaultPartial},
    {"BackupIntoTheDefaultFolderWhileTheEngineStreams", Job::BackupDefault,
     [](const Scene& s) {
         const QStringList p = Scene::partials(s.defaultBackups());
         return !p.isEmpty() && QFileInfo(s.defaultBackups() + QLatin1Char('/') + p.first()).size() > 0;
     },
     defaultPartial},
    {"BackupIntoTheScheduledTarget", Job::BackupScheduled, scheduledPartial, scheduledPartial},
    {"BackupIntoAFolderGivenWithTheRequest", Job::BackupPicked, pickedPartial, pickedPartial},
    {"RestoreWhileItExtracts", Job::Restore, restoreCopy, restoreCopy},
    {"RestoreWhileItsCopyIsTried", Job::Restore,
     [](const Scene& s) {
         const QStringList copies = s.beside(QStringLiteral("restore-"));
         return !copies.isEmpty() &&
                QFileInfo::exists(QFileInfo(s.cluster).absolutePath() + QLatin1Char('/') + copies.first() +
                                  QStringLiteral("/postmaster.pid"));
     },
     restoreCopy},
    {"RestoreWhileTheCopyTakesThePlaceOfTheDatabase", Job::Restore, setAside, setAside},
    {"ImportWhileItReadsTheDump", Job::Import, readingDump, readingDump},
    {"ImportWhileItLoads", Job::Import,
     [](const Scene& s) { return hasDatabaseLike(s, "vantorel\\_load\\_"); }},
    {"ImportWhileItChecksWhatItLoaded", Job::Import, checking},
    {"ImportInItsLockWindow", Job::Import, closing, closing},
    {"ImportOnceTheDatabasesChangedPlaces", Job::Import,
     [](const Scene& s) { return hasDatabaseLike(s, "vantorel\\_old\\_"); }, nullptr,
     "Interrupted import settled: the import had taken effect; the replaced database \""},
    {"ExportWhileItDumps", Job::Export, dumping, dumping},
    {"ExportWhileItWritesTheArchive", Job::Export, exportPartial, exportPartial},
};

class Interrupted : public ::testing::TestWithParam<Moment> {};

// The marker each database holds: "before" until the work, "after" once changed after the
// export or backup the work starts from.
QString marker(ControlHarness& h, const QString& database) {
    return SqlClient(h.ownerConninfo(database)).query(QStringLiteral("SELECT v FROM marker"));
}

} // namespace

TEST_P(Interrupted, TheNextStartAtOnceFindsTheDataWholeAndNothingLeft) {
    const Moment& moment = GetParam();
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 120000)) << h.errorOutput().toStdString();
    Scene s{h, QFileInfo(h.dataFolder() + QStringLiteral("/database")).canonicalFilePath(),
            h.scratch() + QStringLiteral("/picked"), h.scratch() + QStringLiteral("/scheduled target")};
    const QStringList databases = {QStringLiteral("postgres"), QStringLiteral("one"), QStringLiteral("two")};
    for (const char* db : {"one", "two"})
        ASSERT_EQ(SqlClient(h.ownerConninfo()).query(QStringLiteral("CREATE DATABASE ") + QLatin1String(db)),
                  QString());
    // Enough rows that a dump, a load and a backup take a moment.
    for (const QString& db : databases)
        ASSERT_EQ(
            SqlClient(h.ownerConninfo(db))
                .query(QStringLiteral("CREATE TABLE marker (v text); INSERT INTO marker VALUES ('before'); "
                                      "CREATE TABLE filler AS SELECT g, md5(g::text) AS h "
                                      "FROM generate_series(1, 50000) g")),
            QString())
            << db.toStdString();
    const QByteArray target = moment.job == Job::BackupDefault ? QByteArray("default") : s.scheduled.toUtf8();
    m->send("kWPR", "%backup\x02" + backupRecord(target) +
                        "\x02"
                        "0");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Preference %backup stored")));

    // The work starts from a backup or an export of "before"; then the data changes.
    QString backup;
    if (moment.job == Job::Restore) {
        m->send("kCRB", h.scratch().toUtf8() + "/made");
        auto line = m->expect("backup.log", 120000);
        ASSERT_TRUE(line && line->data.contains("Backup created: ")) << h.serverLog().toStdString();
        backup = QString::fromUtf8(line->data).section(QStringLiteral("created: "), 1);
    } else if (moment.job == Job::Import) {
        m->send("kDMP");
        ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    }
    for (const QString& db : databases)
        ASSERT_EQ(SqlClient(h.ownerConninfo(db)).query(QStringLiteral("UPDATE marker SET v = 'after'")),
                  QString());

    switch (moment.job) {
    case Job::BackupDefault:
    case Job::BackupScheduled:
        m->send("kCRB");
        break;
    case Job::BackupPicked:
        m->send("kCRB", s.picked.toUtf8());
        break;
    case Job::Restore:
        m->send("kREB", backup.toUtf8());
        break;
    case Job::Import:
        m->send("kLOA");
        break;
    case Job::Export:
        m->send("kDMP");
        break;
    }
    ASSERT_TRUE(testenv::waitFor([&] { return moment.reached(s); }, 120000)) << h.serverLog().toStdString();
    const qint64 engine = h.databasePid();
    h.process().kill();
    ASSERT_TRUE(h.waitFinished(30000));
    if (moment.left) {
        ASSERT_TRUE(moment.left(s)) << "the work had moved on when it was killed";
    }
    // Started again at once: the engine the killed program leaves is still ending.
    testenv::waitFor([] { return false; }, 300);
    const qsizetype logBefore = h.serverLog().size();
    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count", 120000))
        << h.errorOutput().toStdString() << h.serverLog().toStdString();
    EXPECT_NE(h.databasePid(), engine);
    QString restartLog = h.serverLog().mid(logBefore);

    // Whole: every database is as before the work or as after it, all alike.
    QStringList markers;
    for (const QString& db : databases)
        markers << marker(h, db);
    const QString expected = moment.job == Job::Import ? markers.first() : QStringLiteral("after");
    EXPECT_TRUE(expected == QLatin1String("before") || expected == QLatin1String("after"))
        << markers.join(',').toStdString();
    EXPECT_EQ(markers, QStringList(databases.size(), expected)) << restartLog.toStdString();
    for (const QString& db : databases)
        EXPECT_EQ(SqlClient(h.ownerConninfo(db)).query(QStringLiteral("SELECT count(*) FROM filler")),
                  QStringLiteral("50000"))
            << db.toStdString();
    // Nothing left (once the program, having called the monitor, has dropped what the work made):
    // beside the cluster, in the backup folders, in "Export", among the databases and roles; every
    // database takes connections.
    ASSERT_TRUE(h.waitLeftoversSettled()) << h.serverLog().toStdString();
    restartLog = h.serverLog().mid(logBefore);
    EXPECT_EQ(s.beside({}), QStringList()) << restartLog.toStdString();
    for (const QString& folder : {s.defaultBackups(), s.scheduled, s.picked})
        EXPECT_EQ(Scene::partials(folder), QStringList()) << folder.toStdString() << restartLog.toStdString();
    EXPECT_EQ(Scene::hidden(s.exports()), QStringList()) << restartLog.toStdString();
    EXPECT_EQ(s.ask(QStringLiteral(
                  "SELECT coalesce(string_agg(datname, ','), '') FROM pg_database "
                  "WHERE datname LIKE 'vantorel\\_%' OR (NOT datallowconn AND datname <> 'template0')")),
              QString())
        << restartLog.toStdString();
    EXPECT_EQ(s.ask(QStringLiteral("SELECT coalesce(string_agg(rolname, ','), '') FROM pg_roles "
                                   "WHERE rolname LIKE 'vantorel\\_loader\\_%'")),
              QString());
    EXPECT_FALSE(restartLog.contains(QStringLiteral("could not"))) << restartLog.toStdString();
    if (moment.said) {
        EXPECT_TRUE(restartLog.contains(QLatin1String(moment.said))) << restartLog.toStdString();
    }
    // Clients get in.
    EXPECT_EQ(SqlClient(h.basePort()).query(QStringLiteral("SELECT 1")), QStringLiteral("1"));
    // And the same work runs again from here.
    if (moment.job != Job::Restore && moment.job != Job::Import) return;
    if (moment.job == Job::Restore) {
        again->send("kREB", backup.toUtf8());
        EXPECT_TRUE(again->expect("kBAC", 120000)) << h.serverLog().toStdString();
    } else {
        again->send("kLOA");
        EXPECT_TRUE(h.waitForLog(QStringLiteral("Database imported"))) << h.serverLog().toStdString();
    }
    for (const QString& db : databases)
        EXPECT_EQ(marker(h, db), QStringLiteral("before")) << db.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Work, Interrupted, ::testing::ValuesIn(kMoments),
                         [](const ::testing::TestParamInfo<Moment>& info) {
                             return std::string(info.param.name);
                         });

TEST(Interruption, APartialBackupInAFolderOutOfReachIsRemovedAtAStartThatReachesIt) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count")) << h.errorOutput().toStdString();
    // A folder on a drive that is not there at the next start.
    const QString folder = h.scratch() + QStringLiteral("/drive");
    const QString away = h.scratch() + QStringLiteral("/drive unplugged");
    m->send("kCRB", folder.toUtf8());
    ASSERT_TRUE(testenv::waitFor([&] { return !Scene::partials(folder).isEmpty(); }, kEventWaitMs));
    h.process().kill();
    ASSERT_TRUE(h.waitFinished());
    ASSERT_EQ(Scene::partials(folder).size(), 1);
    ASSERT_TRUE(QDir().rename(folder, away));

    MonitorLink* without = h.launch();
    ASSERT_TRUE(without);
    ASSERT_TRUE(without->expect("count")) << h.errorOutput().toStdString();
    without->send("kQIT");
    ASSERT_TRUE(without->expect("kQIT"));
    ASSERT_TRUE(h.waitFinished());
    EXPECT_EQ(Scene::partials(away).size(), 1);

    ASSERT_TRUE(QDir().rename(away, folder));
    MonitorLink* back = h.launch();
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->expect("count")) << h.errorOutput().toStdString();
    EXPECT_EQ(Scene::partials(folder), QStringList()) << h.serverLog().toStdString();
}

// An import of 16 databases killed once it has made every work database: the next start calls the
// monitor first (the monitor gives a started server 30 s to call it), then drops what the import
// left, a checkpoint each, on its worker: meanwhile other long work is refused with a line that
// says why, a stop is answered at once and leaves what is not dropped yet in the note, and the
// start after it drops the rest.
TEST(Interruption, AStartAfterAKilledImportCallsTheMonitorBeforeItDropsWhatTheImportLeft) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    constexpr int kDatabases = 16;
    QStringList clients = {QStringLiteral("postgres"), QStringLiteral("vantorel")};
    {
        SqlClient client(h.basePort());
        for (int i = clients.size(); i < kDatabases; ++i) {
            clients << QStringLiteral("client_%1").arg(i, 2, 10, QLatin1Char('0'));
            ASSERT_EQ(client.query(QStringLiteral("CREATE DATABASE %1").arg(clients.last())), QString());
        }
    }
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    const QString note = h.dataFolder() + QStringLiteral("/Export/.import-note");
    // Work databases noted with their ids.
    auto noted = [&] {
        int n = 0;
        for (const QByteArray& line : readFile(note).split('\n'))
            if (line.startsWith("database vantorel_load_") && line.count(' ') == 2) ++n;
        return n;
    };
    m->send("kLOA");
    ASSERT_TRUE(testenv::waitFor([&] { return noted() == kDatabases; }, 4 * kEventWaitMs))
        << h.serverLog().toStdString();
    const qint64 engine = h.databasePid();
    h.process().kill();
    ASSERT_TRUE(h.waitFinished());
    ASSERT_TRUE(waitProcessGone(engine));
    ASSERT_EQ(noted(), kDatabases);

    const qsizetype from = h.serverLog().size();
    QElapsedTimer clock;
    clock.start();
    m = h.launch();
    const qint64 reached = clock.elapsed();
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    // Other long work waits for the settling: refused, saying why.
    m->send("kLOA");
    ASSERT_TRUE(
        h.waitForLog(QStringLiteral("Import refused: the settling of what an interrupted import left is "
                                    "already running")))
        << h.serverLog().mid(from).toStdString();
    // A stop once the drops are under way.
    {
        SqlClient owner = Owner(h);
        ASSERT_TRUE(testenv::waitFor(
            [&] {
                return owner
                           .query(QStringLiteral("SELECT count(*) FROM pg_database WHERE datname LIKE "
                                                 "'vantorel\\_load\\_%'"))
                           .toInt() < kDatabases;
            },
            kEventWaitMs));
    }
    clock.restart();
    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT"));
    const qint64 answered = clock.elapsed();
    ASSERT_TRUE(h.waitFinished());
    std::printf("[ measured ] with %d databases to drop, the start called the monitor after %lld ms; a stop "
                "during the drops was answered after %lld ms\n",
                kDatabases, reached, answered);
    const QString first = h.serverLog().mid(from);
    const qsizetype connected = first.indexOf(QStringLiteral("Connected to the monitor"));
    const qsizetype dropped =
        first.indexOf(QStringLiteral("Left-over database of an interrupted import removed"));
    EXPECT_GE(connected, 0) << first.toStdString();
    EXPECT_TRUE(dropped < 0 || connected < dropped) << first.toStdString();
    EXPECT_LT(reached, 15000);
    EXPECT_LT(answered, 2000);
    // What the stop cut off stays noted.
    const int left = noted();
    EXPECT_GT(left, 0) << first.toStdString();
    EXPECT_TRUE(first.contains(QStringLiteral("Settled what an interrupted import left but for ")))
        << first.toStdString();

    // The next start drops the rest; the clients' databases are as before the import.
    clock.restart();
    m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count")) << h.errorOutput().toStdString();
    const qint64 called = clock.elapsed();
    ASSERT_TRUE(h.waitLeftoversSettled()) << h.serverLog().toStdString();
    std::printf(
        "[ measured ] the stop left %d of %d databases noted; the next start called the monitor after "
        "%lld ms and had dropped them after %lld ms\n",
        left, kDatabases, called, clock.elapsed());
    const QString second = h.serverLog().mid(from + first.size());
    EXPECT_EQ(second.count(QStringLiteral("Left-over database of an interrupted import removed")), left)
        << second.toStdString();
    EXPECT_TRUE(
        second.contains(QRegularExpression(QStringLiteral("\\] Settled what an interrupted import left\\r?$"),
                                           QRegularExpression::MultilineOption)))
        << second.toStdString();
    EXPECT_FALSE(QFileInfo::exists(note));
    SqlClient owner = Owner(h);
    EXPECT_EQ(
        owner.query(QStringLiteral("SELECT count(*) FROM pg_database WHERE datname LIKE 'vantorel\\_%'")),
        QStringLiteral("0"));
    EXPECT_EQ(
        owner.query(QStringLiteral("SELECT count(*) FROM pg_roles WHERE rolname LIKE 'vantorel\\_loader%'")),
        QStringLiteral("0"));
    EXPECT_EQ(owner.query(QStringLiteral("SELECT count(*) FROM pg_database WHERE datname = ANY ('{%1}') AND "
                                         "datallowconn")
                              .arg(clients.join(QLatin1Char(',')))),
              QString::number(kDatabases));
}
