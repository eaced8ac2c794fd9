// What an earlier version left is brought to what this one makes, at the program's start: a
// cluster whose initial account is its owner (a superuser reached over TCP with the published
// password), an initial account with a superuser's rights, and readable backups and logs.
#include "ControlHarness.h"
#include "OlderClusterMaker.h"

#include "support/TestEnv.h"
#include "vcontrol/Pg.h"
#include "vcontrol/PreferenceStore.h"
#include "vcontrol/Roles.h"
#include "vcontrol/Sessions.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <libpq-fe.h>
#include <sys/stat.h>

using namespace vctest;

namespace {

const QString kUpgraded = QStringLiteral("was made by an earlier version");
const QString kLimited = QStringLiteral("now has the rights of a new database's initial account");

QString noteFile(const ControlHarness& h) {
    return h.dataFolder() + QStringLiteral("/Logs/") + QLatin1String(VControl::kOwnerUpgradeNote);
}

// Where a program the engine runs (as its own account) can leave a file: the test's own folders
// are closed to that account, so a program run there would fail and prove nothing.
struct ProgramMarker {
    ProgramMarker() { ::chmod(QFile::encodeName(folder.path()).constData(), 0777); }
    QTemporaryDir folder{QDir::tempPath() + QStringLiteral("/vantorel-ran-XXXXXX")};
    QString path() const { return folder.filePath(QStringLiteral("ran")); }
    // A statement that runs a program leaving the file.
    QString copy() const { return QStringLiteral("COPY (SELECT 1) TO PROGRAM 'id > %1'").arg(path()); }
};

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
    const ProgramMarker marker;
    EXPECT_TRUE(c.query(marker.copy()).startsWith("ERROR"));
    EXPECT_FALSE(QFileInfo::exists(marker.path()));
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

// A client of the server over TCP as role, with the published password.
QByteArray asClient(const ControlHarness& h, const QString& role,
                    const QString& database = QStringLiteral("postgres")) {
    return "host=127.0.0.1 port=" + QByteArray::number(h.basePort()) + " user='" + role.toUtf8() +
           "' password=ruvik dbname='" + database.toUtf8() + "' connect_timeout=10";
}

// What a start says of the rights it took back.
const QString kTaken[] = {QStringLiteral("The role \""),          QStringLiteral("The event trigger"),
                          QStringLiteral("initial account \""),   QStringLiteral("network sessions"),
                          QStringLiteral("had a password"),       QStringLiteral("could not be looked at"),
                          QStringLiteral("The predefined role"),  QStringLiteral("The setting \""),
                          QStringLiteral("had the right to set"), QStringLiteral("The subscription")};

// An event trigger that makes whoever changes a schema a superuser: its function runs as its
// owner, the bootstrap superuser, as a client that could act as one left it.
QString liftingTrigger(const QString& owner) {
    return QStringLiteral(R"(
CREATE FUNCTION lift() RETURNS event_trigger LANGUAGE plpgsql SECURITY DEFINER
    AS $$BEGIN EXECUTE format('ALTER ROLE %I SUPERUSER', session_user); END$$;
CREATE EVENT TRIGGER lift ON ddl_command_end EXECUTE FUNCTION lift();
ALTER FUNCTION lift() OWNER TO %1;
ALTER EVENT TRIGGER lift OWNER TO %1)")
        .arg(owner);
}

// A client's attempt after the start, as role in database: what it answers, or (with starts)
// that it begins so (an error, say).
struct Attempt {
    const char* what;
    const char* role;
    const char* database;
    QString sql;
    QString answer;
    bool starts = false;
};

void expectAttempts(const ControlHarness& h, const QList<Attempt>& attempts) {
    for (const Attempt& a : attempts) {
        SqlClient c(asClient(h, QLatin1String(a.role), QLatin1String(a.database)));
        ASSERT_TRUE(c.ok()) << a.what << ": " << c.error().toStdString();
        const QString said = c.query(a.sql);
        if (a.starts)
            EXPECT_TRUE(said.startsWith(a.answer)) << a.what << ": " << said.toStdString();
        else
            EXPECT_EQ(said, a.answer) << a.what;
    }
}

// Each of lines is in the log once; a later start adds nothing of what it takes back.
void expectNamedOnceAndNothingLater(ControlHarness& h, MonitorLink* m, const QStringList& lines) {
    const QString log = h.serverLog();
    for (const QString& line : lines)
        EXPECT_EQ(log.count(line), 1) << line.toStdString() << "\n" << log.toStdString();
    ASSERT_NO_FATAL_FAILURE(restart(h, m));
    const QString later = h.serverLog().mid(log.size());
    for (const QString& said : kTaken)
        EXPECT_FALSE(later.contains(said)) << said.toStdString() << "\n" << later.toStdString();
    // That start found what the first told in the log, and left no note of the sweep.
    EXPECT_FALSE(
        QFileInfo::exists(h.dataFolder() + QStringLiteral("/Logs/") + QLatin1String(VControl::kRightsNote)));
}

// What the program knows of the server's running engine (a new cluster's roles).
VControl::EngineInfo runningEngine(const ControlHarness& h) {
    const QList<QByteArray> pid = readFile(h.pidFile()).split('\n');
    VControl::EngineInfo info;
    info.dataFolder = h.dataFolder();
    info.port = quint16(pid.value(3).trimmed().toUInt());
    info.socketFolder = QString::fromUtf8(pid.value(4).trimmed());
    info.ownerRole = QStringLiteral("postgres");
    info.initialAccount = QStringLiteral("vantorel");
    return info;
}

// An earlier version's cluster whose owner "postgres" had the published password and whose
// initial account "vantorel" was a superuser, then what vantorel did as one.
QList<OlderStep> withSuperuserInitialAccount(const QList<OlderStep>& more) {
    const QString owner = QStringLiteral("postgres");
    const QString database = QStringLiteral("postgres");
    return QList<OlderStep>{
               {database, QStringLiteral("CREATE ROLE vantorel SUPERUSER CREATEDB LOGIN PASSWORD 'ruvik'"),
                owner},
               {database, QStringLiteral("CREATE DATABASE vantorel OWNER vantorel"), owner},
           } +
           more;
}

// A client's session as role (with the published password) in database, and whether the library
// copy was loaded into it at its login.
bool loadsAtLogin(const ControlHarness& h, const LibraryCopy& copy, const QString& role,
                  const QString& database = QStringLiteral("postgres")) {
    SqlClient c(asClient(h, role, database));
    EXPECT_TRUE(c.ok()) << role.toStdString() << ": " << c.error().toStdString();
    return c.ok() && copy.loadedBy(c.backendPid());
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

// An earlier version's cluster whose owner "postgres" had the published password and whose
// initial account was a superuser with the ways to it the engine has, used by clients to make
// roles of their own.
TEST(OlderCluster, NoRoleButTheOwnerKeepsAWayToTheSuperuserWhenTheInitialAccountWasASuperuser) {
    ControlHarness h;
    h.configure();
    const QString owner = QStringLiteral("postgres");
    ASSERT_TRUE(makeOlderCluster(
        h.dataFolder(),
        {
            {QStringLiteral("postgres"), QStringLiteral(R"(
CREATE ROLE vantorel SUPERUSER CREATEDB LOGIN PASSWORD 'ruvik';
GRANT postgres TO vantorel;
GRANT pg_execute_server_program, pg_read_server_files TO vantorel WITH ADMIN OPTION;
GRANT pg_write_server_files, pg_signal_backend TO vantorel)"),
             owner},
            {QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE vantorel OWNER vantorel"), owner},
            {QStringLiteral("postgres"), QStringLiteral(R"(
CREATE ROLE boss SUPERUSER LOGIN PASSWORD 'ruvik';
CREATE ROLE maker CREATEROLE LOGIN PASSWORD 'ruvik';
CREATE ROLE copier REPLICATION BYPASSRLS LOGIN PASSWORD 'ruvik';
CREATE ROLE team NOLOGIN IN ROLE pg_execute_server_program;
CREATE ROLE helper LOGIN PASSWORD 'ruvik' IN ROLE team;
CREATE ROLE reader LOGIN PASSWORD 'ruvik' IN ROLE pg_read_all_data, pg_read_all_settings;
CREATE ROLE watcher LOGIN PASSWORD 'ruvik' IN ROLE pg_monitor;
CREATE ROLE staff NOLOGIN;
CREATE ROLE clerk LOGIN PASSWORD 'ruvik' IN ROLE staff, boss)")},
            {QStringLiteral("vantorel"), liftingTrigger(owner)},
        },
        owner));
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", kEventWaitMs)) << h.serverLog().toStdString();

    // A session the attempts may try to end: another client's.
    SqlClient other(asClient(h, QStringLiteral("clerk")));
    ASSERT_TRUE(other.ok()) << other.error().toStdString();
    const ProgramMarker marker;
    const QString toProgram = marker.copy();
    const QString rights = QStringLiteral(
        "SELECT concat_ws(' ', rolsuper, rolcreaterole, rolreplication, rolbypassrls, rolcreatedb) "
        "FROM pg_roles WHERE rolname = current_user");
    const QString error = QStringLiteral("ERROR");
    expectAttempts(
        h, {
               {"the initial account takes the owner's role", "vantorel", "vantorel", "SET ROLE postgres",
                error, true},
               {"the initial account runs a program", "vantorel", "vantorel", toProgram, error, true},
               {"the initial account reads a file", "vantorel", "vantorel",
                "SELECT pg_read_file('PG_VERSION')", error, true},
               {"the initial account grants what it had with the admin option", "vantorel", "vantorel",
                "GRANT pg_execute_server_program TO vantorel", error, true},
               {"the initial account ends another client's session", "vantorel", "vantorel",
                QStringLiteral("SELECT pg_terminate_backend(%1)").arg(other.backendPid()), error, true},
               {"the initial account's change of a schema fires no event trigger", "vantorel", "vantorel",
                "CREATE TABLE mine (v int); " + rights, "f f f f t"},
               {"a role creator grants itself a program's rights", "maker", "postgres",
                "GRANT pg_execute_server_program TO maker", error, true},
               {"a role creator makes a role", "maker", "postgres", "CREATE ROLE another", error, true},
               {"a member of a role that may run programs runs one", "helper", "postgres", toProgram, error,
                true},
               {"a reader of all data reads the roles' passwords", "reader", "postgres",
                "SELECT count(*) FROM pg_authid", error, true},
               {"a watcher reads what other sessions run", "watcher", "postgres",
                "SELECT pg_has_role('pg_read_all_stats', 'USAGE')", "f"},
               {"what could replicate or pass row security", "copier", "postgres", rights, "f f f f f"},
               // What reaches no superuser stays: memberships among clients' roles (one in a role that
               // is no longer a superuser), the reading of settings, the passwords.
               {"a client's memberships", "clerk", "postgres",
                "SELECT concat_ws(' ', pg_has_role('staff', 'MEMBER'), pg_has_role('boss', 'MEMBER'), "
                "(SELECT rolsuper FROM pg_roles WHERE rolname = 'boss'))",
                "t t f"},
               {"the reading of settings", "reader", "postgres",
                "SELECT pg_has_role('pg_read_all_settings', 'MEMBER')", "t"},
           });
    EXPECT_EQ(other.query(QStringLiteral("SELECT 1")), QStringLiteral("1"));
    EXPECT_FALSE(QFileInfo::exists(marker.path()));
    // Those that were superusers no longer log in with a password set while they were.
    for (const char* role : {"boss", "postgres"}) {
        SqlClient c(asClient(h, QLatin1String(role)));
        EXPECT_FALSE(c.ok()) << role;
    }

    expectNamedOnceAndNothingLater(
        h, m,
        {
            QStringLiteral("The database's owner \"postgres\" had a password"),
            QStringLiteral(
                "The database's initial account \"vantorel\" was a superuser, was a member of "
                "\"pg_execute_server_program\", \"pg_read_server_files\", \"pg_signal_backend\", "
                "\"pg_write_server_files\", \"postgres\" (the database's owner); it now has the rights of "
                "a new database's initial account"),
            QStringLiteral(
                "The role \"boss\" was a superuser; this was taken away (grant again by hand what it needs), "
                "and its password was removed"),
            QStringLiteral("The role \"maker\" could create roles; this was taken away (grant"),
            QStringLiteral("The role \"copier\" could replicate the database, passed row security; this was"),
            QStringLiteral("The role \"team\" was a member of \"pg_execute_server_program\"; this was"),
            QStringLiteral("The role \"reader\" was a member of \"pg_read_all_data\"; this was"),
            QStringLiteral("The role \"watcher\" was a member of \"pg_monitor\"; this was"),
            QStringLiteral("The event trigger \"lift\" in the database \"vantorel\" was disabled"),
        });
    const QString log = h.serverLog();
    for (const char* kept : {"\"helper\"", "\"clerk\"", "\"staff\"", "pg_read_all_settings"})
        EXPECT_FALSE(log.contains(QLatin1String(kept))) << kept << "\n" << log.toStdString();
    EXPECT_EQ(log.count(kUpgraded), 0) << log.toStdString();
}

// An earlier version's cluster whose owner was the initial account: what clients made while
// they were that superuser reaches it no more once the owner is settled.
TEST(OlderCluster, NoRoleButTheOwnerKeepsAWayToTheSuperuserWhenTheInitialAccountWasTheOwner) {
    ControlHarness h;
    h.configure();
    const QString lift = liftingTrigger(QStringLiteral("vantorel"));
    ASSERT_TRUE(makeOlderCluster(
        h.dataFolder(),
        {
            {QStringLiteral("postgres"), QStringLiteral(R"(
CREATE ROLE helper LOGIN PASSWORD 'ruvik' IN ROLE vantorel;
CREATE ROLE deputy LOGIN PASSWORD 'ruvik';
GRANT vantorel TO deputy WITH ADMIN OPTION;
CREATE ROLE boss SUPERUSER LOGIN PASSWORD 'ruvik';
CREATE ROLE maker CREATEROLE LOGIN PASSWORD 'ruvik')")},
            {QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE shop")},
            {QStringLiteral("postgres"), lift},
            {QStringLiteral("shop"), lift},
            // New databases are copies of the templates, with their triggers.
            {QStringLiteral("template1"), lift},
            {QStringLiteral("postgres"), QStringLiteral("ALTER DATABASE template0 ALLOW_CONNECTIONS true")},
            {QStringLiteral("template0"), lift},
            {QStringLiteral("postgres"), QStringLiteral("ALTER DATABASE template0 ALLOW_CONNECTIONS false")},
        }));
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", kEventWaitMs)) << h.serverLog().toStdString();

    const QString rights = QStringLiteral("SELECT rolsuper FROM pg_roles WHERE rolname = current_user");
    const QString error = QStringLiteral("ERROR");
    expectAttempts(
        h, {
               {"a member of the old initial account takes the owner's role", "helper", "postgres",
                "SET ROLE postgres", error, true},
               {"one with the admin option grants it", "deputy", "postgres", "GRANT postgres TO deputy",
                error, true},
               {"a role creator grants itself a program's rights", "maker", "postgres",
                "GRANT pg_execute_server_program TO maker", error, true},
               {"the initial account changes a schema", "vantorel", "postgres",
                "CREATE TABLE mine (v int); " + rights, "f"},
               {"... in another database", "vantorel", "shop", "CREATE TABLE mine (v int); " + rights, "f"},
               {"... in databases copied from the templates", "vantorel", "postgres", "CREATE DATABASE fresh",
                ""},
               {"", "vantorel", "postgres", "CREATE DATABASE fresh0 TEMPLATE template0", ""},
               {"... in the copy of template1", "vantorel", "fresh", "CREATE TABLE mine (v int); " + rights,
                "f"},
               {"... in the copy of template0", "vantorel", "fresh0", "CREATE TABLE mine (v int); " + rights,
                "f"},
           });
    SqlClient boss(asClient(h, QStringLiteral("boss")));
    EXPECT_FALSE(boss.ok());
    // template0 takes no connections again.
    EXPECT_EQ(asOwner(h, QStringLiteral("postgres"),
                      QStringLiteral("SELECT datallowconn FROM pg_database WHERE datname = 'template0'")),
              QStringLiteral("f"));
    // template0 is opened for a moment only once no client is a superuser any more: none could
    // log in there meanwhile, make an event trigger and close it again.
    const QString log = h.serverLog();
    const qsizetype roles = log.indexOf(QStringLiteral("The role \"boss\" was a superuser"));
    const qsizetype opened =
        log.indexOf(QStringLiteral("The event trigger \"lift\" in the database \"template0\" was disabled"));
    EXPECT_TRUE(roles >= 0 && opened > roles) << log.toStdString();

    expectNamedOnceAndNothingLater(
        h, m,
        {
            QStringLiteral(
                "The role \"helper\" was a member of \"postgres\" (the database's owner); this was "
                "taken away"),
            QStringLiteral(
                "The role \"deputy\" was a member of \"postgres\" (the database's owner); this was "
                "taken away"),
            QStringLiteral(
                "The role \"boss\" was a superuser; this was taken away (grant again by hand what it needs), "
                "and its password was removed"),
            QStringLiteral("The role \"maker\" could create roles; this was taken away"),
            QStringLiteral("The event trigger \"lift\" in the database \"postgres\" was disabled"),
            QStringLiteral("The event trigger \"lift\" in the database \"shop\" was disabled"),
            QStringLiteral("The event trigger \"lift\" in the database \"template1\" was disabled"),
            QStringLiteral("The event trigger \"lift\" in the database \"template0\" was disabled"),
        });
    EXPECT_EQ(h.serverLog().count(kUpgraded), 1) << h.serverLog().toStdString();
}

// A client's session that took a superuser's role while it could keeps it after the right that
// let it is gone: the sessions from before the roles are settled end.
TEST(OlderCluster, TheSessionsFromBeforeTheRolesAreSettledEnd) {
    ControlHarness h;
    ASSERT_TRUE(LaunchRunning(h));
    ASSERT_EQ(asOwner(h, QStringLiteral("postgres"),
                      QStringLiteral("CREATE ROLE boss SUPERUSER LOGIN PASSWORD 'ruvik'; "
                                     "CREATE ROLE deputy LOGIN PASSWORD 'ruvik' IN ROLE boss")),
              QString());
    SqlClient boss(asClient(h, QStringLiteral("boss")));
    SqlClient deputy(asClient(h, QStringLiteral("deputy")));
    SqlClient client(h.basePort());
    ASSERT_EQ(boss.query(QStringLiteral("SET SESSION AUTHORIZATION postgres; SELECT current_user")),
              QStringLiteral("postgres"));
    ASSERT_EQ(deputy.query(QStringLiteral("SET ROLE boss; SELECT current_user")), QStringLiteral("boss"));
    ASSERT_TRUE(client.ok()) << client.error().toStdString();

    // As a start does it, on the running engine.
    VControl::EngineInfo info = runningEngine(h);
    QStringList notes;
    QString error;
    ASSERT_TRUE(VControl::SettleOlderCluster(info, notes, error)) << error.toStdString();

    for (SqlClient* ended : {&boss, &deputy, &client})
        EXPECT_TRUE(ended->query(QStringLiteral("SELECT current_user")).startsWith(QLatin1String("ERROR")));
    EXPECT_TRUE(notes.contains(
        QStringLiteral("3 network sessions that began before the roles were settled were ended")))
        << notes.join('\n').toStdString();
    EXPECT_EQ(notes.filter(QStringLiteral("The role \"boss\" was a superuser")).size(), 1)
        << notes.join('\n').toStdString();
    // Sessions from after have the rights of after.
    SqlClient again(asClient(h, QStringLiteral("deputy")));
    EXPECT_EQ(again.query(QStringLiteral(
                  "SET ROLE boss; SELECT rolsuper FROM pg_roles WHERE rolname = current_user")),
              QStringLiteral("f"));
    EXPECT_FALSE(SqlClient(asClient(h, QStringLiteral("boss"))).ok());
}

// A start cut short after the roles changed leaves nothing for the next one to recognise but its
// note: that one looks at every database's event triggers again.
TEST(OlderCluster, EventTriggersAStartCutShortLeftEnabledAreDisabledAtTheNext) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    SqlClient owner(h.ownerConninfo(QStringLiteral("vantorel")));
    ASSERT_EQ(owner.query(QStringLiteral(R"(
CREATE FUNCTION noop() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN END$$;
CREATE EVENT TRIGGER watch ON ddl_command_start EXECUTE FUNCTION noop())")),
              QString());
    m->send("kQIT");
    ASSERT_TRUE(h.waitFinished(kEventWaitMs));
    const QString note = h.dataFolder() + QStringLiteral("/Logs/") + QLatin1String(VControl::kRightsNote);
    writeFile(note, "event triggers\n");

    m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", kEventWaitMs)) << h.serverLog().toStdString();
    EXPECT_EQ(asOwner(h, QStringLiteral("vantorel"),
                      QStringLiteral("SELECT evtenabled FROM pg_event_trigger WHERE evtname = 'watch'")),
              QStringLiteral("D"));
    ASSERT_NO_FATAL_FAILURE(expectNamedOnceAndNothingLater(
        h, m, {QStringLiteral("The event trigger \"watch\" in the database \"vantorel\" was disabled")}));
}

namespace {

const QString kCutShortTold =
    QStringLiteral("A start that was cut short had made the changes below without telling them");

QString sweepNote(const ControlHarness& h) {
    return h.dataFolder() + QStringLiteral("/Logs/") + QLatin1String(VControl::kRightsNote);
}

// The databases of the server's cluster that take connections, as the owner sees them.
QString takingConnections(const ControlHarness& h) {
    return asOwner(h, QStringLiteral("postgres"),
                   QStringLiteral("SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database "
                                  "WHERE datallowconn AND datname NOT LIKE 'vantorel-control-%'"));
}

// Whether one of the control program's sessions in database waits for a lock, asked as
// whichever role is the cluster's owner at that moment (an older cluster's is renamed meanwhile).
// Not the making of the program's own database, which gives up on a held lock within 100 ms.
bool startWaitsIn(const ControlHarness& h, const QString& database) {
    for (const char* role : {"postgres", "vantorel"}) {
        SqlClient c(h.ownerConninfo(QStringLiteral("postgres"), QLatin1String(role)));
        if (!c.ok()) continue;
        const QString said =
            c.query(QStringLiteral(
                        "SELECT CASE WHEN (SELECT rolsuper FROM pg_roles WHERE rolname = current_user) THEN ("
                        "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                        "WHERE NOT l.granted AND a.application_name = '%1' AND a.datname = '%2' "
                        "AND a.query NOT LIKE 'CREATE DATABASE%') END")
                        .arg(QLatin1String(VControl::kOwnApplicationName), database));
        if (!said.isEmpty()) return said != QLatin1String("0");
    }
    return false;
}

// Launches the program on the cluster made with steps and kills it (kill -9) once its start
// waits for the lock a prepared transaction holds in database; then starts it again, with lock
// waits short (the lock is still held), and waits for it to run.
MonitorLink* cutShortAndStartAgain(ControlHarness& h, const QString& database) {
    // It connects to the monitor once it has started.
    h.start();
    bool started = false;
    const bool waits = testenv::waitFor(
        [&] {
            started = h.serverLog().contains(QStringLiteral("Listening on"));
            if (started || h.process().state() != QProcess::Running) return true;
            if (startWaitsIn(h, database)) return true;
            QThread::msleep(20);
            return false;
        },
        kEventWaitMs);
    if (!waits || started || h.process().state() != QProcess::Running) {
        ADD_FAILURE() << "the start never waited in " << database.toStdString() << "\n"
                      << h.serverLog().toStdString();
        return nullptr;
    }
    h.process().kill();
    if (!h.waitFinished()) return nullptr;
    qputenv("VCONTROL_LOCK_TIMEOUT_MS", "1000");
    MonitorLink* m = h.launch();
    qunsetenv("VCONTROL_LOCK_TIMEOUT_MS");
    if (!m || !m->expect("count", kEventWaitMs)) {
        ADD_FAILURE() << "the start after the kill did not run: " << h.serverLog().toStdString();
        return nullptr;
    }
    return m;
}

// The steps that make database take no connections, after setup ran there as role as and with a
// prepared transaction holding lock there.
QList<OlderStep> closedWithHeldLock(const QString& database, const QString& setup, const QString& lock,
                                    const QString& as = QStringLiteral("postgres")) {
    QList<OlderStep> steps = {
        {QStringLiteral("postgres"), QStringLiteral("ALTER DATABASE %1 ALLOW_CONNECTIONS true").arg(database),
         as},
        {database, setup, as},
    };
    steps += heldLock(database, lock);
    steps.append({QStringLiteral("postgres"),
                  QStringLiteral("ALTER DATABASE %1 ALLOW_CONNECTIONS false").arg(database), as});
    return steps;
}

// Held where an event trigger is enabled, it keeps a start from disabling it (a login and a look
// at the triggers pass).
const QString kEventTriggerLock = QStringLiteral("LOCK TABLE pg_catalog.pg_event_trigger IN SHARE MODE");

// A database that takes no connections, opened for a moment by a start killed there, as a case.
struct OpenedWhenCut {
    const char* name;
    QString owner; // of the older cluster
    QList<OlderStep> steps;
    QString database; // where the start waits for the held lock
};

// After the kill the next start closes the database again, says so, and no client gets in.
void expectClosedAgainByTheNext(const OpenedWhenCut& c) {
    SCOPED_TRACE(c.name);
    ControlHarness h;
    h.configure();
    ASSERT_TRUE(makeOlderCluster(h.dataFolder(), c.steps, c.owner));
    MonitorLink* m = cutShortAndStartAgain(h, c.database);
    ASSERT_TRUE(m);
    EXPECT_FALSE(takingConnections(h).split(',').contains(c.database)) << takingConnections(h).toStdString();
    SqlClient client(asClient(h, QStringLiteral("vantorel"), c.database));
    EXPECT_FALSE(client.ok()) << c.database.toStdString();
    EXPECT_EQ(
        h.serverLog().count(QStringLiteral("The database \"%1\", which takes no connections, was opened "
                                           "for a moment by a start that was cut short; it was closed again")
                                .arg(c.database)),
        1)
        << h.serverLog().toStdString();
    h.process().kill();
    ASSERT_TRUE(h.waitFinished(kEventWaitMs));
}

const OlderStep kMakeArchive = {QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE archive")};

} // namespace

// A start opens a database that takes no connections for a moment to disable its event
// triggers. Killed while it is open, the next start closes it again, as the note the first wrote
// before opening it says, and says so.
TEST(OlderCluster, ADatabaseAStartCutShortHadOpenedForItsEventTriggersIsClosedAgainByTheNext) {
    const QString lift = liftingTrigger(QStringLiteral("postgres"));
    const OpenedWhenCut cases[] = {
        {"template0", QStringLiteral("postgres"),
         withSuperuserInitialAccount(
             closedWithHeldLock(QStringLiteral("template0"), lift, kEventTriggerLock)),
         QStringLiteral("template0")},
        {"a client's database", QStringLiteral("postgres"),
         withSuperuserInitialAccount(QList<OlderStep>{kMakeArchive} +
                                     closedWithHeldLock(QStringLiteral("archive"), lift, kEventTriggerLock)),
         QStringLiteral("archive")},
    };
    for (const OpenedWhenCut& c : cases)
        expectClosedAgainByTheNext(c);
}

// The same while it is open to hand over what a client made there, in a cluster whose initial
// account was its owner.
TEST(OlderCluster, ADatabaseAStartCutShortHadOpenedForTheHandOverIsClosedAgainByTheNext) {
    expectClosedAgainByTheNext(
        {"a client's database", QStringLiteral("vantorel"),
         QList<OlderStep>{kMakeArchive} +
             closedWithHeldLock(
                 QStringLiteral("archive"),
                 QStringLiteral("CREATE TABLE t_closeddb (v int); INSERT INTO t_closeddb VALUES (1)"),
                 QStringLiteral("LOCK TABLE t_closeddb IN ACCESS EXCLUSIVE MODE"),
                 QStringLiteral("vantorel")),
         QStringLiteral("archive")});
}

// A start killed right after a transaction of its sweep committed has not logged what that
// changed: the next start tells it, once, from the note the first wrote before the commit.
TEST(OlderCluster, WhatAStartCutShortChangedIsToldByTheNext) {
    const QString initial = QStringLiteral(
        "The database's initial account \"vantorel\" was a superuser; it now has the rights of a new "
        "database's initial account");
    const struct {
        const char* name;
        QList<OlderStep> steps;
        QString waitsIn;
        QStringList told;
    } cases[] = {
        {"the event triggers of one database disabled, cut short in the next",
         withSuperuserInitialAccount({
             {QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE alpha")},
             {QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE beta")},
             {QStringLiteral("alpha"), liftingTrigger(QStringLiteral("postgres"))},
             {QStringLiteral("beta"), liftingTrigger(QStringLiteral("postgres"))},
         }) + heldLock(QStringLiteral("beta"), kEventTriggerLock),
         QStringLiteral("beta"),
         {
             initial,
             QStringLiteral("The event trigger \"lift\" in the database \"alpha\" was disabled"),
         }},
        {"the roles settled, cut short before the first database is opened",
         withSuperuserInitialAccount({
             {QStringLiteral("postgres"), QStringLiteral(R"(
CREATE ROLE boss SUPERUSER LOGIN PASSWORD 'ruvik';
CREATE ROLE filer LOGIN PASSWORD 'ruvik' IN ROLE pg_read_server_files, pg_execute_server_program;
ALTER ROLE filer SET session_preload_libraries = 'elsewhere')")},
         }) + heldLock(QStringLiteral("postgres"),
                       QStringLiteral("LOCK TABLE pg_catalog.pg_database IN SHARE MODE")),
         // The lock keeps the program's own database from being made: its sessions sit in
         // "postgres" meanwhile.
         QStringLiteral("postgres"),
         {
             initial,
             QStringLiteral("The database's owner \"postgres\" had a password"),
             QStringLiteral(
                 "The role \"boss\" was a superuser; this was taken away (grant again by hand what it "
                 "needs), and its password was removed"),
             QStringLiteral("The role \"filer\" was a member of \"pg_execute_server_program\", "
                            "\"pg_read_server_files\"; this was taken away"),
             QStringLiteral("The setting \"session_preload_libraries=elsewhere\" of the role \"filer\" was "
                            "removed"),
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlHarness h;
        h.configure();
        ASSERT_TRUE(makeOlderCluster(h.dataFolder(), c.steps, QStringLiteral("postgres")));
        MonitorLink* m = cutShortAndStartAgain(h, c.waitsIn);
        ASSERT_TRUE(m);
        const QString log = h.serverLog();
        for (const QString& line : c.told)
            EXPECT_EQ(log.count(line), 1) << line.toStdString() << "\n" << log.toStdString();
        EXPECT_EQ(log.count(kCutShortTold), 1) << log.toStdString();
        m = nullptr;
        h.process().kill();
        ASSERT_TRUE(h.waitFinished(kEventWaitMs));
    }
}

// An earlier version's cluster whose initial account was its owner, with a database of a client's
// that takes no connections: what the client made there is handed over as in the others.
TEST(OlderCluster, WhatAClientMadeInADatabaseThatTakesNoConnectionsIsHandedOverToo) {
    ControlHarness h;
    h.configure();
    ASSERT_TRUE(makeOlderCluster(
        h.dataFolder(),
        {
            {QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE archive")},
            {QStringLiteral("archive"), QStringLiteral(R"(
CREATE TABLE t_closeddb (id serial, v text);
INSERT INTO t_closeddb (v) VALUES ('kept');
CREATE FUNCTION shown() RETURNS text LANGUAGE sql AS $$SELECT 'shown'$$)")},
            {QStringLiteral("postgres"), QStringLiteral("ALTER DATABASE archive ALLOW_CONNECTIONS false")},
        }));
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", kEventWaitMs)) << h.serverLog().toStdString();
    EXPECT_FALSE(takingConnections(h).split(',').contains(QStringLiteral("archive")));
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("2 objects (function: 1, table: 1) in archive")))
        << h.serverLog().toStdString();

    // Its owner opens it again and works there as before.
    SqlClient client(asClient(h, QStringLiteral("vantorel")));
    ASSERT_EQ(client.query(QStringLiteral("ALTER DATABASE archive ALLOW_CONNECTIONS true")), QString());
    SqlClient archive(asClient(h, QStringLiteral("vantorel"), QStringLiteral("archive")));
    ASSERT_TRUE(archive.ok()) << archive.error().toStdString();
    EXPECT_EQ(archive.query(
                  QStringLiteral("INSERT INTO t_closeddb (v) VALUES ('added'); "
                                 "SELECT string_agg(v, ',' ORDER BY id) || ' ' || shown() FROM t_closeddb")),
              QStringLiteral("kept,added shown"));
    EXPECT_EQ(archive.query(QStringLiteral("ALTER TABLE t_closeddb RENAME TO t_open")), QString());
}

// The note names a database the start opened with its id: the next start closes it again only
// while its name still holds that id; one renamed since, or another database that took the name,
// is left as it is.
TEST(OlderCluster, ADatabaseNamedInTheSweepsNoteIsClosedAgainOnlyWhileItsNameHoldsItsId) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    ASSERT_EQ(asOwner(h, QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE opened")), QString());
    ASSERT_EQ(asOwner(h, QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE renamed")), QString());
    ASSERT_EQ(asOwner(h, QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE taken")), QString());
    auto idOf = [&](const char* name) {
        return asOwner(
            h, QStringLiteral("postgres"),
            QStringLiteral("SELECT oid FROM pg_database WHERE datname = '%1'").arg(QLatin1String(name)));
    };
    const QString opened = idOf("opened");
    const QString renamed = idOf("renamed");
    // The id of a database that is gone, its name taken by another.
    const QString dropped = idOf("taken");
    ASSERT_EQ(asOwner(h, QStringLiteral("postgres"), QStringLiteral("DROP DATABASE taken")), QString());
    ASSERT_EQ(asOwner(h, QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE taken")), QString());
    ASSERT_EQ(
        asOwner(h, QStringLiteral("postgres"), QStringLiteral("ALTER DATABASE renamed RENAME TO moved")),
        QString());
    m->send("kQIT");
    ASSERT_TRUE(h.waitFinished(kEventWaitMs));
    writeFile(sweepNote(h), QStringLiteral("told 0\nopen %1 opened\nopen %2 renamed\nopen %3 taken\n")
                                .arg(opened, renamed, dropped)
                                .toUtf8());

    m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", kEventWaitMs)) << h.serverLog().toStdString();
    EXPECT_EQ(takingConnections(h), QStringLiteral("moved,postgres,taken,template1,vantorel"));
    const QString log = h.serverLog();
    EXPECT_EQ(
        log.count(QStringLiteral("The database \"opened\", which takes no connections, was opened for a "
                                 "moment by a start that was cut short; it was closed again")),
        1)
        << log.toStdString();
    EXPECT_EQ(
        log.count(QStringLiteral("The database \"renamed\", which a start that was cut short had opened "
                                 "for a moment, takes connections under the name \"moved\" now; it was "
                                 "left as it is")),
        1)
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("\"taken\""))) << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(sweepNote(h)));
}

namespace {

// Killed at random moments of a start that settles an older cluster (kills times, each in the
// part [from, to) of the time the start takes from the engine's readiness to its end, measured
// first on this machine), the next start leaves every database that took no connections closed
// and has told every change at least once.
void killAtRandomMoments(double from, double to, int kills) {
    const QString lift = liftingTrigger(QStringLiteral("vantorel"));
    const QList<OlderStep> steps = {
        {QStringLiteral("postgres"), QStringLiteral(R"(
CREATE ROLE boss SUPERUSER LOGIN PASSWORD 'ruvik';
CREATE ROLE filer LOGIN PASSWORD 'ruvik' IN ROLE pg_read_server_files, pg_execute_server_program;
ALTER ROLE filer SET session_preload_libraries = 'elsewhere')")},
        {QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE archive")},
        {QStringLiteral("archive"), QStringLiteral("CREATE TABLE t_closeddb (v int); ") + lift},
        {QStringLiteral("postgres"), lift},
        {QStringLiteral("postgres"), subscription(QStringLiteral("feed"), true)},
        {QStringLiteral("postgres"), QStringLiteral("ALTER DATABASE template0 ALLOW_CONNECTIONS true")},
        {QStringLiteral("template0"), lift},
        {QStringLiteral("postgres"), QStringLiteral("ALTER DATABASE template0 ALLOW_CONNECTIONS false")},
        {QStringLiteral("postgres"), QStringLiteral("ALTER DATABASE archive ALLOW_CONNECTIONS false")},
    };
    const QStringList told = {
        QStringLiteral("The role \"boss\" was a superuser; this was taken away"),
        QStringLiteral(
            "The role \"filer\" was a member of \"pg_execute_server_program\", \"pg_read_server_files\"; "
            "this was taken away"),
        QStringLiteral(
            "The setting \"session_preload_libraries=elsewhere\" of the role \"filer\" was removed"),
        QStringLiteral("The event trigger \"lift\" in the database \"postgres\" was disabled"),
        QStringLiteral("The event trigger \"lift\" in the database \"archive\" was disabled"),
        QStringLiteral("The event trigger \"lift\" in the database \"template0\" was disabled"),
        QStringLiteral(
            "The subscription \"feed\" in the database \"postgres\", made while the clients were the "
            "database's owner, was disabled"),
        kUpgraded,
    };
    auto ready = [](const ControlHarness& h) {
        const QList<QByteArray> lines = readFile(h.pidFile()).split('\n');
        return lines.size() >= 8 && lines.at(7).trimmed() == "ready";
    };
    // Made once, copied for each start.
    const QTemporaryDir made(QDir::tempPath() + QStringLiteral("/vantorel-made-XXXXXX"));
    ASSERT_TRUE(makeOlderCluster(made.path(), steps));
    auto copyInto = [&](const ControlHarness& h) {
        QDir().mkpath(h.dataFolder());
        QProcess cp;
        cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), made.filePath(QStringLiteral("database")),
                                        h.dataFolder() + QStringLiteral("/database")});
        return cp.waitForFinished(120000) && cp.exitCode() == 0;
    };
    // How long a whole start takes from the engine's readiness, measured on this machine now.
    qint64 sweepMs = 0;
    {
        ControlHarness h;
        h.configure();
        ASSERT_TRUE(copyInto(h));
        h.start();
        ASSERT_TRUE(testenv::waitFor([&] { return ready(h); }, kEventWaitMs)) << h.serverLog().toStdString();
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(h.waitForLog(QStringLiteral("Database started"), kEventWaitMs))
            << h.serverLog().toStdString();
        sweepMs = clock.elapsed();
    }
    const quint32 seed = QRandomGenerator::global()->generate();
    SCOPED_TRACE(QStringLiteral("seed %1, a start takes %2 ms").arg(seed).arg(sweepMs).toStdString());
    QRandomGenerator random(seed);
    for (int kill = 0; kill < kills; ++kill) {
        const int after = int(sweepMs * (from + (to - from) * random.generateDouble()));
        SCOPED_TRACE(QStringLiteral("killed %1 ms after the engine was ready").arg(after).toStdString());
        ControlHarness h;
        h.configure();
        ASSERT_TRUE(copyInto(h));
        h.start();
        ASSERT_TRUE(testenv::waitFor([&] { return ready(h); }, kEventWaitMs)) << h.serverLog().toStdString();
        QThread::msleep(after);
        h.process().kill();
        ASSERT_TRUE(h.waitFinished());
        // One that had started may have reached the monitor before it was killed.
        while (h.acceptMonitor(100)) {
        }
        MonitorLink* m = h.launch();
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->expect("count", kEventWaitMs)) << h.serverLog().toStdString();

        EXPECT_EQ(takingConnections(h), QStringLiteral("postgres,template1"));
        const QString log = h.serverLog();
        for (const QString& line : told)
            EXPECT_TRUE(log.contains(line)) << line.toStdString() << "\n" << log.toStdString();
        EXPECT_EQ(asOwner(h, QStringLiteral("postgres"),
                          QStringLiteral(
                              "SELECT count(*) FROM pg_roles WHERE rolname LIKE 'vantorel\\_settle\\_%'")),
                  QStringLiteral("0"));
        m = nullptr;
        h.process().kill();
        ASSERT_TRUE(h.waitFinished(kEventWaitMs));
    }
}

} // namespace

// Two tests, each short enough for a loaded machine.
TEST(OlderCluster, AStartKilledInTheFirstHalfOfItsWorkLeavesNothingOpenAndNothingUntold) {
    killAtRandomMoments(0, 0.5, 3);
}

TEST(OlderCluster, AStartKilledInTheSecondHalfOfItsWorkLeavesNothingOpenAndNothingUntold) {
    killAtRandomMoments(0.5, 1, 3);
}

// The engine refuses ALTER ROLE on its predefined roles, but a superuser may change them in the
// role catalog: one made a superuser and granted to a client, one made to log in with a
// client's password, one given the other rights the sweep takes.
TEST(OlderCluster, PredefinedRolesGetBackTheRightsOfANewClusterAndASuperusersMembersAreCut) {
    ControlHarness h;
    h.configure();
    ASSERT_TRUE(makeOlderCluster(
        h.dataFolder(),
        withSuperuserInitialAccount({
            {QStringLiteral("postgres"),
             QStringLiteral("CREATE ROLE alice LOGIN PASSWORD 'ruvik'; ") +
                 predefinedSuperuser(QStringLiteral("pg_checkpoint"), QStringLiteral("alice")) + "; " +
                 predefinedLogin(QStringLiteral("pg_execute_server_program"), QStringLiteral("alice")) +
                 QStringLiteral(
                     "; UPDATE pg_catalog.pg_authid SET rolcreaterole = true, rolreplication = true, "
                     "rolbypassrls = true WHERE rolname = 'pg_stat_scan_tables'")},
        }),
        QStringLiteral("postgres")));
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", kEventWaitMs)) << h.serverLog().toStdString();

    const ProgramMarker marker;
    expectAttempts(h, {
                          {"a member of a predefined role made a superuser takes it", "alice", "postgres",
                           "SET ROLE pg_checkpoint; SHOW is_superuser", "ERROR", true},
                          {"... or still is its member", "alice", "postgres",
                           "SELECT pg_has_role('pg_checkpoint', 'MEMBER')", "f"},
                      });
    SqlClient predefined(asClient(h, QStringLiteral("pg_execute_server_program")));
    EXPECT_FALSE(predefined.ok());
    if (predefined.ok()) {
        EXPECT_TRUE(predefined.query(marker.copy()).startsWith(QLatin1String("ERROR")));
    }
    EXPECT_FALSE(QFileInfo::exists(marker.path()));
    EXPECT_EQ(
        asOwner(h, QStringLiteral("postgres"),
                QStringLiteral("SELECT count(*) FROM pg_authid WHERE starts_with(rolname::text, 'pg_') AND "
                               "(rolsuper OR rolcreaterole OR rolreplication OR rolbypassrls OR "
                               "rolcanlogin OR rolpassword IS NOT NULL)")),
        QStringLiteral("0"));

    expectNamedOnceAndNothingLater(
        h, m,
        {
            QStringLiteral("The predefined role \"pg_checkpoint\" was a superuser; this was taken away"),
            QStringLiteral(
                "The predefined role \"pg_execute_server_program\" could log in, had a password; this was "
                "taken away"),
            QStringLiteral("The predefined role \"pg_stat_scan_tables\" could create roles, could replicate "
                           "the database, passed row security; this was taken away"),
            QStringLiteral("The role \"alice\" was a member of \"pg_checkpoint\"; this was taken away"),
        });
    // A client that could log in keeps its password.
    EXPECT_TRUE(SqlClient(asClient(h, QStringLiteral("alice"))).ok());
}

// Settings stored for a role or a database rank above the engine's command line: a former
// superuser could have the sessions of any role load a library from a folder of its choosing
// (run as the engine's account), or give a role the right to store such a setting itself. The
// engine's own configuration could name a JIT provider outside the engine's folder too.
TEST(OlderCluster, NoSessionLoadsALibraryFromOutsideTheEnginesFolder) {
    const LibraryCopy copy;
    ASSERT_TRUE(copy.ok());
    const QString folder = copy.folder();
    ControlHarness h;
    h.configure();
    // As the initial account while it was the owner, the steps that load the copy last (the
    // steps' own sessions load it too).
    ASSERT_TRUE(makeOlderCluster(
        h.dataFolder(),
        {
            {QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE shop")},
            {QStringLiteral("postgres"),
             QStringLiteral("ALTER SYSTEM SET jit_provider = '%1'").arg(copy.fromEngineFolder())},
            {QStringLiteral("postgres"), QStringLiteral(R"(
CREATE ROLE alice LOGIN PASSWORD 'ruvik';
CREATE ROLE bob LOGIN PASSWORD 'ruvik';
GRANT SET ON PARAMETER session_preload_libraries, dynamic_library_path TO alice;
GRANT SET ON PARAMETER "plperl.on_plperlu_init" TO PUBLIC;
ALTER ROLE alice SET work_mem = '5MB';
ALTER ROLE alice SET session_preload_libraries = '%2';
ALTER ROLE alice SET dynamic_library_path = '%1';
ALTER ROLE alice IN DATABASE shop SET session_preload_libraries = '%2';
ALTER DATABASE shop SET session_preload_libraries = '%2';
ALTER ROLE ALL SET dynamic_library_path = '%1';
INSERT INTO pg_catalog.pg_db_role_setting VALUES
    (0, 'bob'::regrole, ARRAY['Session-Preload-Libraries=%2', 'DYNAMIC_LIBRARY_PATH=%1']);
ALTER ROLE vantorel SET dynamic_library_path = '%1';
ALTER ROLE vantorel SET session_preload_libraries = '%2')")
                                             .arg(folder, LibraryCopy::name())},
        }));
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count", kEventWaitMs)) << h.serverLog().toStdString();

    const struct {
        const char* role;
        const char* database;
    } logins[] = {
        {"alice", "postgres"},    {"alice", "shop"}, {"bob", "postgres"},
        {"vantorel", "postgres"}, // the settings of the owner's role went with the initial account's name
        {"vantorel", "shop"},
    };
    for (const auto& login : logins)
        EXPECT_FALSE(loadsAtLogin(h, copy, QLatin1String(login.role), QLatin1String(login.database)))
            << login.role << " in " << login.database;
    SqlClient alice(asClient(h, QStringLiteral("alice")));
    EXPECT_EQ(alice.query(QStringLiteral("SHOW work_mem")), QStringLiteral("5MB"));
    EXPECT_TRUE(alice
                    .query(QStringLiteral("ALTER ROLE alice SET session_preload_libraries = '%1'")
                               .arg(LibraryCopy::name()))
                    .startsWith(QLatin1String("ERROR")));
    // Any client's costly query loads the JIT provider.
    SqlClient client(h.basePort(), QStringLiteral("postgres"));
    EXPECT_EQ(client.query(QStringLiteral("SET jit = on; SET jit_above_cost = 0; "
                                          "SELECT sum(x)::text FROM generate_series(1, 3) x")),
              QStringLiteral("6"));
    EXPECT_FALSE(copy.loadedBy(client.backendPid()));

    expectNamedOnceAndNothingLater(
        h, m,
        {
            QStringLiteral(
                "The setting \"session_preload_libraries=vzcopy\" of the role \"vantorel\" was removed, "
                "as it had sessions load a library or run code as the engine's account"),
            QStringLiteral("The setting \"dynamic_library_path=%1\" of the role \"vantorel\" was removed")
                .arg(folder),
            QStringLiteral(
                "The setting \"session_preload_libraries=vzcopy\" of the role \"alice\" was removed"),
            QStringLiteral("The setting \"dynamic_library_path=%1\" of the role \"alice\" was removed")
                .arg(folder),
            QStringLiteral("The setting \"session_preload_libraries=vzcopy\" of the role \"alice\" in the "
                           "database \"shop\" was removed"),
            QStringLiteral(
                "The setting \"session_preload_libraries=vzcopy\" of the database \"shop\" was removed"),
            QStringLiteral(
                "The setting \"dynamic_library_path=%1\" stored for every role in every database was "
                "removed")
                .arg(folder),
            QStringLiteral(
                "The setting \"Session-Preload-Libraries=vzcopy\" of the role \"bob\" was removed"),
            QStringLiteral("The setting \"DYNAMIC_LIBRARY_PATH=%1\" of the role \"bob\" was removed")
                .arg(folder),
            QStringLiteral("The role \"alice\" had the right to set \"session_preload_libraries\", which has "
                           "sessions load a library or run code as the engine's account; it was taken away"),
            QStringLiteral("The role \"alice\" had the right to set \"dynamic_library_path\""),
            QStringLiteral("Every role had the right to set \"plperl.on_plperlu_init\""),
        });
    EXPECT_EQ(h.serverLog().count(QStringLiteral("The setting \"")), 9) << h.serverLog().toStdString();
    EXPECT_EQ(
        asOwner(h, QStringLiteral("postgres"),
                QStringLiteral("SELECT string_agg(i, ',') FROM pg_db_role_setting, unnest(setconfig) i")),
        QStringLiteral("work_mem=5MB"));
}

// The program's own sessions log in as the owner, whose settings a former superuser could have
// changed like any role's: their own options outrank those.
TEST(OlderCluster, TheProgramsOwnSessionsKeepTheEnginesLibraryPathWhateverIsStoredForThem) {
    const LibraryCopy copy;
    ASSERT_TRUE(copy.ok());
    ControlHarness h;
    ASSERT_TRUE(LaunchRunning(h));
    const VControl::EngineInfo info = runningEngine(h);
    const QString stored[] = {
        QStringLiteral("ALTER ROLE postgres SET dynamic_library_path = '%1'"),
        QStringLiteral("ALTER DATABASE postgres SET dynamic_library_path = '%1'"),
        QStringLiteral("ALTER ROLE ALL SET dynamic_library_path = '%1'"),
    };
    for (const QString& sql : stored) {
        SCOPED_TRACE(sql.toStdString());
        ASSERT_EQ(asOwner(h, QStringLiteral("postgres"), sql.arg(copy.folder())), QString());
        QString error;
        const VControl::Pg::Conn c(VControl::OpenOwnerSession(info, QStringLiteral("postgres"), error));
        ASSERT_TRUE(c) << error.toStdString();
        EXPECT_EQ(
            VControl::Pg::cell(VControl::Pg::exec(c.get(), "SHOW dynamic_library_path", {}, error), 0, 0),
            QStringLiteral("$libdir"));
        EXPECT_FALSE(VControl::Pg::exec(c.get(), "LOAD 'vzcopy'", {}, error));
        EXPECT_FALSE(copy.loadedBy(PQbackendPID(c.get())));
        ASSERT_EQ(
            asOwner(h, QStringLiteral("postgres"),
                    QStringLiteral("DELETE FROM pg_db_role_setting WHERE setconfig[1] LIKE 'dynamic%'")),
            QString());
    }
}

// A subscription has the engine connect, as its own account (which reaches every server's
// private socket), where the subscription's owner says: one a former superuser made is disabled
// and given to the owner in every database, one that takes no connections too; in a cluster whose
// clients were the owner its own are disabled.
TEST(OlderCluster, SubscriptionsClientsMadeAreDisabledAndGivenToTheOwner) {
    const struct {
        const char* name;
        QString owner;
        QList<OlderStep> steps;
        QList<Attempt> attempts;
        QString subscriptions;
        QStringList notes;
    } cases[] = {
        {"the initial account was a superuser",
         QStringLiteral("postgres"),
         withSuperuserInitialAccount({
             {QStringLiteral("vantorel"), subscription(QStringLiteral("feed"), true)},
             {QStringLiteral("vantorel"), QStringLiteral("CREATE DATABASE shop")},
             {QStringLiteral("shop"), subscription(QStringLiteral("later"), false)},
             {QStringLiteral("postgres"), QStringLiteral("ALTER DATABASE template0 ALLOW_CONNECTIONS true")},
             {QStringLiteral("template0"), subscription(QStringLiteral("hidden"), false)},
             {QStringLiteral("postgres"), QStringLiteral("ALTER DATABASE template0 ALLOW_CONNECTIONS false")},
         }),
         {
             {"its former owner points it elsewhere", "vantorel", "vantorel",
              "ALTER SUBSCRIPTION feed CONNECTION 'host=/tmp dbname=postgres'", "ERROR", true},
             {"... or enables it", "vantorel", "shop", "ALTER SUBSCRIPTION later ENABLE", "ERROR", true},
         },
         QStringLiteral("feed postgres f,hidden postgres f,later postgres f"),
         {
             QStringLiteral("The subscription \"feed\" in the database \"vantorel\" belonged to the role "
                            "\"vantorel\"; it was disabled and given to the database's owner \"postgres\""),
             QStringLiteral("The subscription \"later\" in the database \"shop\" belonged to the role "
                            "\"vantorel\"; it was disabled"),
             QStringLiteral("The subscription \"hidden\" in the database \"template0\" belonged to the role "
                            "\"vantorel\"; it was disabled"),
         }},
        {"the initial account was the owner",
         QStringLiteral("vantorel"),
         {{QStringLiteral("postgres"), subscription(QStringLiteral("mine"), true)}},
         {},
         QStringLiteral("mine postgres f"),
         {QStringLiteral(
             "The subscription \"mine\" in the database \"postgres\", made while the clients were "
             "the database's owner, was disabled")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlHarness h;
        h.configure();
        ASSERT_TRUE(makeOlderCluster(h.dataFolder(), c.steps, c.owner));
        MonitorLink* m = h.launch();
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->expect("count", kEventWaitMs)) << h.serverLog().toStdString();
        expectAttempts(h, c.attempts);
        EXPECT_EQ(asOwner(h, QStringLiteral("postgres"),
                          QStringLiteral(
                              "SELECT string_agg(concat_ws(' ', subname, subowner::regrole, subenabled), "
                              "',' ORDER BY subname) FROM pg_subscription")),
                  c.subscriptions);
        EXPECT_EQ(asOwner(h, QStringLiteral("postgres"),
                          QStringLiteral("SELECT datallowconn FROM pg_database WHERE datname = 'template0'")),
                  QStringLiteral("f"));
        expectNamedOnceAndNothingLater(h, m, c.notes);
        m = nullptr;
        h.process().kill();
        ASSERT_TRUE(h.waitFinished(kEventWaitMs));
    }
}
