// An export holds every database but the engine's own "template0" and "template1", and an import
// brings each back, whatever its name's bytes (a name made from a LATIN1 session is not UTF-8),
// its template mark or whether it takes connections; a re-index covers them all too. A database
// that takes no connections is opened for the program alone and closed again, also when the
// program is killed meanwhile. Made as clients make them, against the real control program and
// engine.
#include "ControlHarness.h"
#include "ImportClients.h"

#include "support/TestEnv.h"
#include "vcontrol/BackupArchive.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

using namespace vctest;

namespace {

// A connection string value in single quotes, its bytes as they are.
QByteArray Quoted(const QByteArray& value) {
    QByteArray v = value;
    v.replace("\\", "\\\\").replace("'", "\\'");
    return '\'' + v + '\'';
}

// A client's session as vantorel in the database named by these bytes.
std::unique_ptr<SqlClient> ClientIn(const ControlHarness& h, const QByteArray& database,
                                    const QString& role = QStringLiteral("vantorel"),
                                    const QString& password = QStringLiteral("ruvik")) {
    return std::make_unique<SqlClient>(
        "host=127.0.0.1 port=" + QByteArray::number(h.basePort()) + " user=" + Quoted(role.toUtf8()) +
        " password=" + Quoted(password.toUtf8()) + " connect_timeout=10 dbname=" + Quoted(database));
}

// A session as the cluster's owner in the database named by these bytes (the later dbname wins).
std::unique_ptr<SqlClient> OwnerIn(const ControlHarness& h, const QByteArray& database) {
    return std::make_unique<SqlClient>(h.ownerConninfo(QStringLiteral("template1")) +
                                       " dbname=" + Quoted(database));
}

// The clients' databases: each name's bytes, and what it is beyond its contents.
struct ClientDatabase {
    const char* what;
    QByteArray name;
    bool isTemplate = false, allowConnections = true;
    int connectionLimit = -1;
};

const QList<ClientDatabase> kDatabases = {
    {"a LATIN1 database", "lat"},
    {"a name made from a LATIN1 session (not UTF-8)", "caf\xe9"},
    {"a name with a quote, an equals sign and a trailing blank", "it's = odd "},
    {"a template", "tmpl", true},
    {"one that takes no connections", "shut", false, false, 7},
    {"a template that takes no connections", "frozen", true, false},
};

// Every database the catalog holds but the engine's own, with its name's bytes (hex) and its
// marks: "<hex>=<template>,<takes connections>,<limit>".
const QString kCatalog = QStringLiteral(
    "SELECT string_agg(encode(textsend(datname::text), 'hex') || '=' || datistemplate || ',' || "
    "datallowconn || ',' || datconnlimit, ';' ORDER BY datname) FROM pg_database "
    "WHERE datname NOT IN ('template0', 'template1')");

// What is left of the program's own work databases.
const QString kWorkDatabases =
    QStringLiteral("SELECT coalesce(string_agg(datname, ',' ORDER BY datname), '') FROM pg_database "
                   "WHERE datname LIKE 'vantorel\\_%'");

// Makes the clients' databases as vantorel would, each with a marker row and a primary key.
void MakeClientsDatabases(const ControlHarness& h) {
    {
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE DATABASE lat ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' "
                                    "TEMPLATE template0")});
    }
    {
        // "é" from a UTF-8 client in a LATIN1 database: the catalog holds the byte 0xe9.
        SqlClient latin(h.basePort(), QStringLiteral("lat"));
        run(latin, {QStringLiteral("SET client_encoding = 'UTF8'"),
                    QStringLiteral("CREATE DATABASE \"caf\u00e9\" TEMPLATE template0")});
    }
    SqlClient client(h.basePort());
    // From "template0", which no session holds (the program's come and go in "template1").
    run(client, {QStringLiteral("CREATE DATABASE \"it's = odd \" TEMPLATE template0"),
                 QStringLiteral("CREATE DATABASE tmpl TEMPLATE template0 IS_TEMPLATE true"),
                 QStringLiteral("CREATE DATABASE shut TEMPLATE template0"),
                 QStringLiteral("CREATE DATABASE frozen TEMPLATE template0")});
    for (const ClientDatabase& d : kDatabases) {
        SCOPED_TRACE(d.what);
        auto in = ClientIn(h, d.name);
        run(*in, {QStringLiteral("CREATE TABLE public.marker (id int PRIMARY KEY, v text)"),
                  QStringLiteral("INSERT INTO public.marker VALUES (1, 'before')")});
    }
    run(client, {QStringLiteral("ALTER DATABASE shut ALLOW_CONNECTIONS false CONNECTION LIMIT 7"),
                 QStringLiteral("ALTER DATABASE frozen IS_TEMPLATE true ALLOW_CONNECTIONS false")});
    EXPECT_EQ(
        Owner(h, QStringLiteral("template1"))
            .query(QStringLiteral("SELECT count(*) FROM pg_database WHERE encode(textsend(datname::text), "
                                  "'hex') = '636166e9'")),
        QStringLiteral("1"))
        << "the name made from the LATIN1 session is not \"caf\" and the byte 0xe9";
}

// Runs sql in database as the cluster's owner; one that takes no connections is opened for it.
QString InDatabase(const ControlHarness& h, const ClientDatabase& d, const QString& sql) {
    SqlClient owner = Owner(h, QStringLiteral("template1"));
    if (!d.allowConnections)
        owner.query(
            QStringLiteral("ALTER DATABASE %1 ALLOW_CONNECTIONS true").arg(QString::fromUtf8(d.name)));
    QString answer = OwnerIn(h, d.name)->query(sql);
    if (!d.allowConnections)
        owner.query(
            QStringLiteral("ALTER DATABASE %1 ALLOW_CONNECTIONS false").arg(QString::fromUtf8(d.name)));
    return answer;
}

// Waits for the end of the export asked for after the log's offset from; its line.
QString ExportEnds(const ControlHarness& h, qsizetype from) {
    QString line;
    testenv::waitFor(
        [&] {
            const QString log = h.serverLog().mid(from);
            for (const QString& end : {QStringLiteral("Database exported"), QStringLiteral("Export failed")})
                if (const qsizetype at = log.indexOf(end); at >= 0)
                    line = log.mid(at).section(QLatin1Char('\n'), 0, 0).trimmed();
            return !line.isEmpty();
        },
        kEventWaitMs);
    return line;
}

// The databases the last export holds, as its index names them (their bytes); error says why
// when the dump could not be read.
QSet<QByteArray> ExportedNames(const ControlHarness& h, QString& error) {
    QSet<QByteArray> names;
    QTemporaryDir tree;
    if (!VControl::BackupArchive::extract(h.dataFolder() + QStringLiteral("/Export/database.dump"),
                                          tree.path(), error))
        return names;
    for (const QByteArray& line : readFile(tree.filePath(QStringLiteral("index"))).split('\n'))
        if (const qsizetype blank = line.indexOf(' '); blank > 0)
            names.insert(QByteArray::fromPercentEncoding(line.mid(blank + 1)));
    return names;
}

} // namespace

// Every client's database goes into the export, named by its bytes, and comes back from an import
// with its contents, name, template mark, whether it takes connections and its limit; the closed
// ones are closed again after the export, and the replaced copies of templates do not stay.
TEST(ExportEveryDatabase, EveryClientsDatabaseGoesOutAndComesBackWhateverItsNameOrMarks) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    ASSERT_NO_FATAL_FAILURE(MakeClientsDatabases(h));
    SqlClient owner = Owner(h, QStringLiteral("template1"));
    const QString catalog = owner.query(kCatalog);

    const qsizetype from = h.serverLog().size();
    m->send("kDMP");
    const QString exported = ExportEnds(h, from);
    ASSERT_TRUE(exported.startsWith(QStringLiteral("Database exported")))
        << h.serverLog().mid(from).toStdString();
    EXPECT_FALSE(exported.contains(QStringLiteral("leaving out"))) << exported.toStdString();
    // The closed ones are closed again, as they were.
    EXPECT_EQ(owner.query(kCatalog), catalog);

    // The index names each database by its bytes.
    {
        QString error;
        const QSet<QByteArray> indexed = ExportedNames(h, error);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        QSet<QByteArray> expected = {"postgres", "vantorel"};
        for (const ClientDatabase& d : kDatabases)
            expected.insert(d.name);
        EXPECT_EQ(indexed, expected);
    }

    for (const ClientDatabase& d : kDatabases)
        EXPECT_EQ(InDatabase(h, d, QStringLiteral("UPDATE public.marker SET v = 'after'")), QString())
            << d.what;
    ASSERT_TRUE(Imports(h, m)) << h.serverLog().toStdString();
    // The replaced ones go, templates too; the note with them.
    EXPECT_TRUE(testenv::waitFor([&] { return owner.query(kWorkDatabases).isEmpty(); }, kEventWaitMs))
        << owner.query(kWorkDatabases).toStdString() << h.serverLog().toStdString();
    EXPECT_TRUE(testenv::waitFor(
        [&] { return !QFileInfo::exists(h.dataFolder() + QStringLiteral("/Export/.import-note")); },
        kEventWaitMs));

    EXPECT_EQ(owner.query(kCatalog), catalog);
    for (const ClientDatabase& d : kDatabases) {
        SCOPED_TRACE(d.what);
        EXPECT_EQ(InDatabase(h, d, QStringLiteral("SELECT v FROM public.marker")), QStringLiteral("before"));
        EXPECT_EQ(
            QStringLiteral("%1,%2,%3")
                .arg(d.isTemplate ? "true" : "false", d.allowConnections ? "true" : "false")
                .arg(d.connectionLimit),
            owner.query(QStringLiteral("SELECT datistemplate || ',' || datallowconn || ',' || datconnlimit "
                                       "FROM pg_database WHERE encode(textsend(datname::text), 'hex') = "
                                       "'%1'")
                            .arg(QString::fromLatin1(d.name.toHex()))));
    }
    // A client still reaches what it reached.
    EXPECT_EQ(ClientIn(h, "caf\xe9")->query(QStringLiteral("SELECT count(*) FROM public.marker")),
              QStringLiteral("1"));
}

// A re-index reaches every database but "template0": the one whose name its own encoding cannot
// state (schema by schema, the catalogs too) and the closed ones (opened for it alone, closed
// again); each index is built anew.
TEST(ExportEveryDatabase, ReindexCoversEveryDatabase) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    ASSERT_NO_FATAL_FAILURE(MakeClientsDatabases(h));
    SqlClient owner = Owner(h, QStringLiteral("template1"));
    const QString catalog = owner.query(kCatalog);
    const QString files = QStringLiteral("SELECT pg_relation_filenode('public.marker_pkey') || ',' || "
                                         "pg_relation_filenode('pg_class_oid_index')");
    QStringList before;
    for (const ClientDatabase& d : kDatabases)
        before << InDatabase(h, d, files);

    const qsizetype from = h.serverLog().size();
    m->send("kRIX");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Re-index finished"), kEventWaitMs))
        << h.serverLog().toStdString();
    const QString log = h.serverLog().mid(from);
    const int all =
        owner
            .query(QStringLiteral("SELECT count(*) FROM pg_database WHERE datname <> 'template0' AND datname "
                                  "NOT LIKE 'vantorel-control-%'"))
            .toInt();
    EXPECT_TRUE(log.contains(QStringLiteral("Re-index finished: %1 of %1 databases").arg(all)))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Re-index failed"))) << log.toStdString();
    EXPECT_EQ(owner.query(kCatalog), catalog);
    for (qsizetype i = 0; i < kDatabases.size(); ++i) {
        const QStringList was = before.at(i).split(QLatin1Char(',')),
                          now = InDatabase(h, kDatabases.at(i), files).split(QLatin1Char(','));
        ASSERT_EQ(now.size(), 2) << kDatabases.at(i).what;
        EXPECT_NE(now.at(0), was.at(0)) << kDatabases.at(i).what << ": its table's index was not built anew";
        EXPECT_NE(now.at(1), was.at(1))
            << kDatabases.at(i).what << ": the catalog's index was not built anew";
    }
}

// A database that takes no connections is opened for its dump; bob (who may connect there) and
// vantorel (its owner) try to get in meanwhile and are refused. The program is killed while the
// dump waits for a client's lock: the next start closes the database again, with its limit, and
// the export then runs through.
TEST(ExportEveryDatabase, AClosedDatabaseOpenedForItsDumpLetsNoClientInAndIsClosedAgainAfterAKill) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient owner = Owner(h);
        run(owner, {QStringLiteral("CREATE ROLE bob LOGIN PASSWORD '%1'").arg(kBobPassword)});
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE DATABASE shut TEMPLATE template0")});
    }
    // A session from before it closed holds a table that the dump waits for.
    auto holder = ClientIn(h, "shut");
    run(*holder, {QStringLiteral("CREATE TABLE public.held (v int)"),
                  QStringLiteral("INSERT INTO public.held VALUES (1)"), QStringLiteral("BEGIN"),
                  QStringLiteral("LOCK TABLE public.held IN ACCESS EXCLUSIVE MODE")});
    {
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("ALTER DATABASE shut ALLOW_CONNECTIONS false CONNECTION LIMIT 7")});
    }
    SqlClient watch = Owner(h, QStringLiteral("postgres"));
    const QString state =
        QStringLiteral("SELECT datallowconn || ',' || datconnlimit FROM pg_database WHERE datname = 'shut'");
    ASSERT_EQ(watch.query(state), QStringLiteral("false,7"));

    m->send("kDMP");
    ASSERT_TRUE(testenv::waitFor([&] { return watch.query(state) == QLatin1String("true,0"); }, kEventWaitMs))
        << watch.query(state).toStdString() << h.serverLog().toStdString();
    EXPECT_TRUE(readFile(h.dataFolder() + QStringLiteral("/Export/.import-note")).startsWith("opened shut "));
    for (const auto& [role, password] : {std::pair{QStringLiteral("bob"), kBobPassword},
                                         std::pair{QStringLiteral("vantorel"), QStringLiteral("ruvik")}}) {
        auto in = ClientIn(h, "shut", role, password);
        EXPECT_FALSE(in->ok()) << role.toStdString() << " got into the database opened for the export";
        EXPECT_TRUE(in->error().contains(QStringLiteral("too many connections")))
            << in->error().toStdString();
    }
    const qint64 engine = h.databasePid();
    h.process().kill();
    ASSERT_TRUE(h.waitFinished(30000));
    holder.reset();
    ASSERT_TRUE(waitProcessGone(engine));

    const qsizetype from = h.serverLog().size();
    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count", kEventWaitMs)) << h.errorOutput().toStdString();
    EXPECT_EQ(Owner(h, QStringLiteral("postgres")).query(state), QStringLiteral("false,7"));
    EXPECT_TRUE(h.serverLog().mid(from).contains(QStringLiteral(
        "Database \"shut\", opened by an interrupted export or re-index, takes no connections again")))
        << h.serverLog().mid(from).toStdString();
    EXPECT_FALSE(QFileInfo::exists(h.dataFolder() + QStringLiteral("/Export/.import-note")));

    // Nothing holds it up now: the export runs through, and the database is closed again.
    again->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"), kEventWaitMs))
        << h.serverLog().toStdString();
    EXPECT_EQ(Owner(h, QStringLiteral("postgres")).query(state), QStringLiteral("false,7"));
}

// A DROP DATABASE cut off in the middle leaves the database invalid (the engine marks it with the
// connection limit -2): nobody can connect to it, it can only be dropped. The export holds every
// other database and its line names that one and why; so does the re-index.
TEST(ExportEveryDatabase, ADatabaseThatCannotBeDumpedIsNamedInTheLogLine) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE DATABASE broken TEMPLATE template0")});
        // What the engine writes first when it drops a database.
        SqlClient owner = Owner(h, QStringLiteral("postgres"));
        run(owner, {QStringLiteral("UPDATE pg_database SET datconnlimit = -2 WHERE datname = 'broken'")});
    }
    const qsizetype from = h.serverLog().size();
    m->send("kDMP");
    EXPECT_EQ(ExportEnds(h, from),
              QStringLiteral("Database exported to %1, leaving out \"broken\" (an interrupted DROP DATABASE "
                             "left it invalid: it can only be dropped)")
                  .arg(h.dataFolder() + QStringLiteral("/Export/database.dump")));
    m->send("kRIX");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Re-index finished"), kEventWaitMs))
        << h.serverLog().toStdString();
    const QString log = h.serverLog().mid(from);
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Re-index left out broken: an interrupted DROP DATABASE left it invalid (it can only be dropped)")))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Re-index failed"))) << log.toStdString();
    // It can still be dropped, as the engine says.
    SqlClient client(h.basePort());
    run(client, {QStringLiteral("DROP DATABASE broken")});
}

// An export asked for the moment an import has answered, while the databases it replaced are
// still being dropped: it holds the clients' databases, and none of the program's own (the
// replaced ones, closed and on their way out, once failed such an export when their drop came
// first: "it takes no connections and could not be opened for the export").
TEST(ExportEveryDatabase, AnExportRightAfterAnImportHoldsTheClientsDatabasesAndNoneOfTheProgramsOwn) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    // A few databases with rows: each replaced one's drop writes a checkpoint of what was loaded.
    const QStringList clients = {QStringLiteral("east"), QStringLiteral("north"), QStringLiteral("west")};
    for (const QString& name : clients) {
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE DATABASE %1").arg(name)});
        SqlClient in(h.basePort(), name);
        run(in, {QStringLiteral(
                    "CREATE TABLE rows AS SELECT g, md5(g::text) AS v FROM generate_series(1, 100000) g")});
    }
    const QSet<QByteArray> expected = {"east", "north", "postgres", "vantorel", "west"};
    m->send("kDMP");
    ASSERT_TRUE(ExportEnds(h, 0).startsWith(QStringLiteral("Database exported")))
        << h.serverLog().toStdString();

    constexpr int kRounds = 2;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        m->send("kLOA");
        ASSERT_TRUE(h.waitForLog(QStringLiteral("Database imported"), kEventWaitMs, round))
            << h.serverLog().toStdString();
        const qsizetype from = h.serverLog().size();
        const bool dropping = QFileInfo::exists(h.dataFolder() + QStringLiteral("/Export/.import-note"));
        m->send("kDMP");
        const QString ended = ExportEnds(h, from);
        std::printf("[ measured ] round %d: the replaced databases were %s being dropped when the export was "
                    "asked for\n",
                    round, dropping ? "still" : "no longer");
        ASSERT_TRUE(ended.startsWith(QStringLiteral("Database exported"))) << ended.toStdString();
        EXPECT_FALSE(ended.contains(QStringLiteral("leaving out"))) << ended.toStdString();
        QString error;
        const QSet<QByteArray> names = ExportedNames(h, error);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        QByteArrayList shown(names.begin(), names.end());
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(names, expected) << shown.join(',').constData();
    }
}
