// What an earlier version left is brought to what this one makes, at the program's start: a
// cluster whose initial account is its owner (a superuser reached over TCP with the published
// password), an initial account with a superuser's rights, and readable backups and logs.
#include "ControlHarness.h"
#include "OlderClusterMaker.h"

#include "support/TestEnv.h"
#include "vcontrol/PreferenceStore.h"
#include "vcontrol/Roles.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

using namespace vctest;

namespace {

const QString kUpgraded = QStringLiteral("was made by an earlier version");
const QString kLimited = QStringLiteral("now has the rights of a new database's initial account");

QString noteFile(const ControlHarness& h) {
    return h.dataFolder() + QStringLiteral("/Logs/") + QLatin1String(VControl::kOwnerUpgradeNote);
}

QString asOwner(const ControlHarness& h, const QString& database, const QString& sql) {
    SqlClient c(h.ownerConninfo(database));
    return c.query(sql);
}

// A client's things in an older cluster, made as the initial account while it was the owner.
QList<OlderStep> clientThings() {
    return {
        {QStringLiteral("postgres"), QStringLiteral(R"(
CREATE TABLE clients (id serial PRIMARY KEY, name text);
INSERT INTO clients (name) VALUES ('first');
CREATE FUNCTION whose() RETURNS text LANGUAGE sql SECURITY DEFINER
    AS $$SELECT current_user || ' ' || (SELECT rolsuper::text FROM pg_catalog.pg_roles WHERE rolname = current_user)$$;
CREATE SCHEMA sales;
CREATE VIEW sales.recent AS SELECT * FROM clients;
CREATE TYPE span AS RANGE (subtype = float8);
CREATE EXTENSION pg_trgm;
CREATE FUNCTION noop() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN END$$;
CREATE EVENT TRIGGER watch ON ddl_command_start EXECUTE FUNCTION noop();
SELECT lo_create(4242);
CREATE TEMP TABLE scratchpad (v int);
ALTER ROLE vantorel SET work_mem = '7MB')")},
        {QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE shop")},
        {QStringLiteral("shop"),
         QStringLiteral("CREATE TABLE orders (id int GENERATED ALWAYS AS IDENTITY, item text);"
                        "INSERT INTO orders (item) VALUES ('book')")},
    };
}

// The cluster as this version has it, the clients' things with the initial account.
void expectSettled(ControlHarness& h) {
    SqlClient c(h.basePort(), QStringLiteral("postgres"));
    ASSERT_TRUE(c.ok()) << c.error().toStdString();
    EXPECT_EQ(c.query(QStringLiteral("SELECT rolsuper::text || ' ' || rolcreatedb::text || ' ' || "
                                     "rolreplication::text FROM pg_roles WHERE rolname = current_user")),
              QStringLiteral("false true false"));
    const QString marker = h.scratch() + QStringLiteral("/ran");
    EXPECT_TRUE(
        c.query(QStringLiteral("COPY (SELECT 1) TO PROGRAM 'id > %1'").arg(marker)).startsWith("ERROR"));
    EXPECT_FALSE(QFileInfo::exists(marker));
    // Its own tables, function and settings; its definer function no longer runs as a superuser.
    EXPECT_EQ(c.query(QStringLiteral("INSERT INTO clients (name) VALUES ('second'); "
                                     "SELECT string_agg(name, ',' ORDER BY id) FROM clients")),
              QStringLiteral("first,second"));
    EXPECT_EQ(c.query(QStringLiteral("SELECT whose()")), QStringLiteral("vantorel false"));
    EXPECT_EQ(c.query(QStringLiteral("SHOW work_mem")), QStringLiteral("7MB"));
    EXPECT_EQ(c.query(QStringLiteral("ALTER TABLE sales.recent RENAME TO latest")), QString());
    EXPECT_EQ(c.query(QStringLiteral("CREATE DATABASE mine")), QString());
    SqlClient shop(h.basePort(), QStringLiteral("shop"));
    EXPECT_EQ(shop.query(QStringLiteral("INSERT INTO orders (item) VALUES ('pen'); "
                                        "SELECT string_agg(item, ',' ORDER BY id) FROM orders")),
              QStringLiteral("book,pen"));
    // The owner keeps its rights, but not the password, and not the clients' settings.
    SqlClient owner(QByteArray("host=127.0.0.1 port=") + QByteArray::number(h.basePort()) +
                    " user=postgres password=ruvik dbname=postgres connect_timeout=10");
    EXPECT_FALSE(owner.ok());
    EXPECT_EQ(
        asOwner(h, QStringLiteral("postgres"), QStringLiteral("SELECT rolname FROM pg_roles WHERE oid = 10")),
        QStringLiteral("postgres"));
    EXPECT_EQ(asOwner(h, QStringLiteral("postgres"), QStringLiteral("SHOW work_mem")), QStringLiteral("4MB"));

    struct Owned {
        const char* what;
        const char* database;
        const char* query;
        const char* owner;
    };
    const Owned owned[] = {
        {"a table and its sequence", "postgres",
         "SELECT string_agg(DISTINCT relowner::regrole::text, ',') FROM pg_class "
         "WHERE relname IN ('clients', 'clients_id_seq')",
         "vantorel"},
        {"a schema and its view", "postgres",
         "SELECT (SELECT nspowner::regrole::text FROM pg_namespace WHERE nspname = 'sales') || ',' || "
         "(SELECT relowner::regrole::text FROM pg_class WHERE relname = 'latest')",
         "vantorel,vantorel"},
        {"a function", "postgres", "SELECT proowner::regrole FROM pg_proc WHERE proname = 'whose'",
         "vantorel"},
        {"a range type with what the engine made along with it", "postgres",
         "SELECT string_agg(DISTINCT o::text, ',') FROM ("
         "SELECT typowner::regrole AS o FROM pg_type WHERE typname IN ('span', '_span', 'span_multirange', "
         "'_span_multirange') UNION ALL SELECT proowner::regrole FROM pg_proc "
         "WHERE proname IN ('span', 'span_multirange')) t",
         "vantorel"},
        {"a large object", "postgres",
         "SELECT lomowner::regrole FROM pg_largeobject_metadata WHERE oid = 4242", "vantorel"},
        {"its databases", "postgres",
         "SELECT string_agg(datdba::regrole::text, ',' ORDER BY datname) FROM pg_database "
         "WHERE datname IN ('postgres', 'shop')",
         "vantorel,vantorel"},
        {"a table in another database and its identity", "shop",
         "SELECT string_agg(DISTINCT relowner::regrole::text, ',') FROM pg_class "
         "WHERE relname IN ('orders', 'orders_id_seq')",
         "vantorel"},
        // An event trigger runs its function for whoever changes the schema: both stay with a
        // superuser.
        {"an event trigger and its function", "postgres",
         "SELECT e.evtowner::regrole::text || ',' || p.proowner::regrole::text FROM pg_event_trigger e "
         "JOIN pg_proc p ON p.oid = e.evtfoid WHERE e.evtname = 'watch'",
         "postgres,postgres"},
        {"an extension's objects", "postgres",
         "SELECT typowner::regrole FROM pg_type WHERE typname = 'gtrgm'", "postgres"},
        {"the sessions' temporary schemas", "postgres",
         "SELECT string_agg(DISTINCT nspowner::regrole::text, ',') FROM pg_namespace "
         "WHERE nspname LIKE 'pg\\_%temp\\_%'",
         "postgres"},
    };
    for (const Owned& o : owned)
        EXPECT_EQ(asOwner(h, QLatin1String(o.database), QLatin1String(o.query)), QLatin1String(o.owner))
            << o.what;

    // Nothing of the work is left.
    EXPECT_EQ(
        asOwner(h, QStringLiteral("postgres"),
                QStringLiteral("SELECT count(*) FROM pg_roles WHERE rolname LIKE 'vantorel\\_settle\\_%'")),
        QStringLiteral("0"));
    EXPECT_FALSE(QFileInfo::exists(noteFile(h)));
}

void restart(ControlHarness& h, MonitorLink* m) {
    m->send("kQIT");
    ASSERT_TRUE(h.waitFinished(30000));
    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count", 60000)) << h.serverLog().toStdString();
}

} // namespace

TEST(OlderCluster, TheInitialAccountThatOwnedTheClusterBecomesAnAccountOfItsOwnOnce) {
    ControlHarness h;
    h.configure();
    ASSERT_TRUE(makeOlderCluster(h.dataFolder(), clientThings()));
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000)) << h.serverLog().toStdString();
    expectSettled(h);
    const QString log = h.serverLog();
    EXPECT_EQ(log.count(kUpgraded), 1) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("interruption"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("the databases postgres, shop"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("event trigger watch in postgres"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Not given to"))) << log.toStdString();

    // A later start changes nothing and says nothing of it.
    ASSERT_NO_FATAL_FAILURE(restart(h, m));
    const QString later = h.serverLog();
    EXPECT_EQ(later.count(kUpgraded), 1) << later.toStdString();
    EXPECT_EQ(later.count(QStringLiteral("Left with the database's owner")), 1) << later.toStdString();
    EXPECT_EQ(later.count(kLimited), 0) << later.toStdString();
}

TEST(OlderCluster, WorkCutShortIsTakenUpAtTheNextStart) {
    const QString settler = QLatin1String(VControl::kSettlerPrefix) + QStringLiteral("00000000000000ab");
    const OlderStep settlerMade{QStringLiteral("postgres"),
                                QStringLiteral("CREATE ROLE %1 SUPERUSER LOGIN").arg(settler)};
    // As the settling role does it, and one object handed already.
    const OlderStep ownerRenamed{QStringLiteral("postgres"), QStringLiteral(R"(DO $$
DECLARE v text;
BEGIN
    SELECT rolpassword INTO v FROM pg_catalog.pg_authid WHERE oid = 10;
    ALTER ROLE vantorel RENAME TO postgres;
    ALTER ROLE postgres PASSWORD NULL;
    EXECUTE format('CREATE ROLE vantorel LOGIN CREATEDB PASSWORD %L', v);
    UPDATE pg_catalog.pg_db_role_setting SET setrole = 'vantorel'::regrole WHERE setrole = 10;
    ALTER TABLE clients OWNER TO vantorel;
END $$)"),
                                 settler};
    const struct {
        const char* name;
        QList<OlderStep> more;
        bool note;
    } cases[] = {
        {"the note is written, no role yet", {}, true},
        {"the settling role is made", {settlerMade}, true},
        {"the owner is renamed", {settlerMade, ownerRenamed}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlHarness h;
        h.configure();
        ASSERT_TRUE(makeOlderCluster(h.dataFolder(), clientThings() + c.more));
        QDir().mkpath(h.dataFolder() + QStringLiteral("/Logs"));
        if (c.note) writeFile(noteFile(h), settler.toUtf8() + '\n');
        MonitorLink* m = h.launch();
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->expect("count", 60000)) << h.serverLog().toStdString();
        expectSettled(h);
        const QString log = h.serverLog();
        EXPECT_EQ(log.count(kUpgraded), 1) << log.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("taken up again after an interruption")))
            << log.toStdString();
        m->send("kQIT");
        ASSERT_TRUE(h.waitFinished(30000));
    }
}

TEST(OlderCluster, AnInitialAccountWithASuperusersRightsLosesThemAndAStaleNoteChangesNothing) {
    ControlHarness h;
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000));
    ASSERT_EQ(asOwner(h, QStringLiteral("postgres"),
                      QStringLiteral("ALTER ROLE vantorel SUPERUSER REPLICATION BYPASSRLS")),
              QString());
    m->send("kQIT");
    ASSERT_TRUE(h.waitFinished(30000));
    // A note of work on another cluster (a restore came in between): this one is no older one.
    writeFile(noteFile(h), QByteArray(VControl::kSettlerPrefix) + "00000000000000cd\n");

    m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000)) << h.serverLog().toStdString();
    SqlClient c(h.basePort());
    ASSERT_TRUE(c.ok()) << c.error().toStdString();
    EXPECT_EQ(c.query(QStringLiteral("SELECT rolsuper::text || ' ' || rolcreatedb::text || ' ' || "
                                     "rolreplication::text || ' ' || rolbypassrls::text "
                                     "FROM pg_roles WHERE rolname = current_user")),
              QStringLiteral("false true false false"));
    EXPECT_EQ(asOwner(h, QStringLiteral("postgres"),
                      QStringLiteral("SELECT datdba::regrole FROM pg_database WHERE datname = 'postgres'")),
              QStringLiteral("postgres"));
    EXPECT_FALSE(QFileInfo::exists(noteFile(h)));
    EXPECT_EQ(h.serverLog().count(kLimited), 1) << h.serverLog().toStdString();
    EXPECT_TRUE(h.serverLog().contains(
        QStringLiteral("\"vantorel\" was a superuser, could replicate the database, passed row security")))
        << h.serverLog().toStdString();
    EXPECT_EQ(h.serverLog().count(kUpgraded), 0) << h.serverLog().toStdString();

    ASSERT_NO_FATAL_FAILURE(restart(h, m));
    EXPECT_EQ(h.serverLog().count(kLimited), 1) << h.serverLog().toStdString();
}

TEST(OlderCluster, BackupsAndLogsAnEarlierVersionLeftReadableArePrivateAtStart) {
    ControlHarness h;
    h.configure();
    const QString data = h.dataFolder();
    const QString defaultFolder = QFileInfo(data).absolutePath() + QStringLiteral("/Backup");
    const QString chosen = h.scratch() + QStringLiteral("/backups");
    QDir().mkpath(data + QStringLiteral("/Logs"));
    QDir().mkpath(defaultFolder);
    QDir().mkpath(chosen);
    QString error;
    ASSERT_TRUE(VControl::PreferenceStore(data).write(QStringLiteral("%backup"),
                                                      QByteArray("None\x1c"
                                                                 "14\x1c") +
                                                          chosen.toUtf8() +
                                                          QByteArray("\x1c"
                                                                     "1\x1c"
                                                                     "0;"),
                                                      error))
        << error.toStdString();
    const QString ours = h.id + QStringLiteral("_20240101-000000.vbk");
    const QString inDefault = defaultFolder + QLatin1Char('/') + ours;
    const QString inChosen = chosen + QLatin1Char('/') + ours;
    const QString anotherServers = chosen + QStringLiteral("/ZZ9Z_20240101-000000.vbk");
    const QString log = data + QStringLiteral("/Logs/Vantorel_Backup_Log.txt");
    for (const QString& file : {inDefault, inChosen, anotherServers, log}) {
        writeFile(file, "made by an earlier version");
        ::chmod(QFile::encodeName(file).constData(), 0644);
    }
    for (const QString& folder : {defaultFolder, chosen, data + QStringLiteral("/Logs")})
        ::chmod(QFile::encodeName(folder).constData(), 0755);

    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", 60000)) << h.serverLog().toStdString();
    auto mode = [](const QString& path) {
        struct stat st = {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    const struct {
        QString path;
        unsigned mode;
    } expected[] = {
        {inDefault, 0600},
        {inChosen, 0600},
        {log, 0600},
        {defaultFolder, 0700},
        {data + QStringLiteral("/Logs"), 0700},
        // Not this server's, and a folder the user chose: left as they are.
        {anotherServers, 0644},
        {chosen, 0755},
    };
    for (const auto& e : expected)
        EXPECT_EQ(mode(e.path), e.mode) << e.path.toStdString();
}
