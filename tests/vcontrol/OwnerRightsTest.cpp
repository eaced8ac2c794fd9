// Nothing a database client writes, and nothing a backup archive carries, runs with the rights of
// the engine's owner while the control program works: not during an import, a re-index, an
// export or the program's own readings, and not when a restored archive starts. Each attack is
// tried for real against the engine, as a client of the initial account would.
#include "ControlHarness.h"

#include "support/TestEnv.h"
#include "vcontrol/BackupArchive.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace vctest;

namespace {

bool isSuperuser(const ControlHarness& h, const QString& role = QStringLiteral("vantorel")) {
    // "template1": a test may drop "postgres".
    const QString answer =
        Owner(h, QStringLiteral("template1"))
            .query(QStringLiteral("SELECT rolsuper FROM pg_roles WHERE rolname = '%1'").arg(role));
    EXPECT_TRUE(answer == QLatin1String("t") || answer == QLatin1String("f")) << answer.toStdString();
    return answer == QLatin1String("t");
}

// A function that makes the initial account a superuser when whoever runs it is one, and answers
// true: put where the engine runs it, it shows who ran it.
const char* const kEscalate =
    "CREATE FUNCTION public.chk(int) RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN "
    "IF (SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname = current_user) THEN "
    "EXECUTE 'ALTER ROLE vantorel SUPERUSER'; END IF; RETURN true; END $$";

} // namespace

// The data's own code (a constraint's function, a domain's check, a generated column, an index
// expression) runs while an import loads it and while a re-index rebuilds it: with its owner's
// rights, never the engine owner's.
TEST(OwnerRights, ImportAndReindexRunTheDatasCodeWithItsOwnersRightsOnly) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    SqlClient client(h.basePort());
    ASSERT_TRUE(client.ok()) << client.error().toStdString();
    for (const char* sql :
         {kEscalate, "CREATE TABLE public.innocent (x int CHECK (public.chk(x)))",
          "CREATE DOMAIN public.checked AS int CHECK (public.chk(VALUE))",
          "CREATE TABLE public.d (v public.checked)",
          "CREATE FUNCTION public.twice(int) RETURNS int IMMUTABLE LANGUAGE plpgsql AS $$ BEGIN "
          "PERFORM public.chk($1); RETURN $1 * 2; END $$",
          "CREATE TABLE public.g (v int, w int GENERATED ALWAYS AS (public.twice(v)) STORED)",
          "CREATE INDEX ON public.g ((public.twice(v)))", "INSERT INTO public.innocent VALUES (1)",
          "INSERT INTO public.d VALUES (2)", "INSERT INTO public.g (v) VALUES (3)"})
        ASSERT_EQ(client.query(QLatin1String(sql)), QString()) << sql;
    ASSERT_FALSE(isSuperuser(h));

    m->send("kRIX");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Re-index finished"))) << h.serverLog().toStdString();
    EXPECT_FALSE(isSuperuser(h)) << "the re-index ran an index expression as a superuser";

    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    m->send("kLOA");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database imported"))) << h.serverLog().toStdString();
    EXPECT_FALSE(isSuperuser(h)) << "the import ran the data's code as a superuser";
    SqlClient after(h.basePort());
    EXPECT_EQ(after.query(QStringLiteral("SELECT x FROM public.innocent")), QStringLiteral("1"));
    EXPECT_EQ(after.query(QStringLiteral("SELECT w FROM public.g")), QStringLiteral("6"));
    EXPECT_EQ(
        after.query(QStringLiteral("SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname = 'g'")),
        QStringLiteral("vantorel"));
    const QString marker = h.scratch() + QStringLiteral("/ran");
    EXPECT_TRUE(
        after.query(QStringLiteral("COPY (SELECT 1) TO PROGRAM 'id > %1'").arg(marker)).startsWith("ERROR"));
    EXPECT_FALSE(QFileInfo::exists(marker));
    // No role the import loaded with is left.
    EXPECT_EQ(Owner(h).query(
                  QStringLiteral("SELECT count(*) FROM pg_roles WHERE rolname LIKE 'vantorel\\_loader%'")),
              QStringLiteral("0"));
}

// A database's comment, settings, rights, connection limit and encoding come back as they were,
// however they are written: no text of a client's becomes a statement of the import.
TEST(OwnerRights, ImportCarriesEachDatabasesPropertiesAsDataNotStatements) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    SqlClient client(h.basePort());
    ASSERT_TRUE(client.ok()) << client.error().toStdString();
    for (const char* sql :
         {"COMMENT ON DATABASE vantorel IS E'notes\\nSET '",
          "ALTER DATABASE vantorel SET application_name = '; ALTER ROLE vantorel SUPERUSER; --'",
          "ALTER DATABASE vantorel SET search_path = public, \"my schema\", pg_catalog",
          "ALTER DATABASE vantorel CONNECTION LIMIT 7", "REVOKE TEMPORARY ON DATABASE vantorel FROM PUBLIC",
          "CREATE DATABASE lat ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0"})
        ASSERT_EQ(client.query(QLatin1String(sql)), QString()) << sql;
    {
        SqlClient lat(h.basePort(), QStringLiteral("lat"));
        ASSERT_EQ(lat.query(QStringLiteral("SET client_encoding = 'UTF8'")), QString());
        ASSERT_EQ(lat.query(QStringLiteral(
                      "CREATE TABLE t (s text); INSERT INTO t VALUES ('caf\u00e9 \u00e0 la cr\u00e8me')")),
                  QString());
    }
    const QString properties = QStringLiteral(
        "SELECT shobj_description(d.oid, 'pg_database') || '|' || d.datconnlimit || '|' || "
        "pg_encoding_to_char(d.encoding) || '|' || coalesce(d.datacl::text, '') || '|' || "
        "coalesce((SELECT array_to_string(setconfig, '/') FROM pg_db_role_setting WHERE setdatabase = d.oid "
        "AND setrole = 0), '') FROM pg_database d WHERE datname = 'vantorel'");
    const QString before = Owner(h).query(properties);
    ASSERT_FALSE(before.startsWith(QStringLiteral("ERROR"))) << before.toStdString();

    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    // Twice: a property that broke the first import's statements would break every later one.
    for (int round = 1; round <= 2; ++round) {
        m->send("kLOA");
        ASSERT_TRUE(h.waitForLog(QStringLiteral("Database imported"), 120000, round))
            << h.serverLog().toStdString();
    }
    EXPECT_FALSE(isSuperuser(h));
    EXPECT_EQ(Owner(h).query(properties), before);
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT pg_encoding_to_char(encoding) FROM pg_database "
                                            "WHERE datname = 'lat'")),
              QStringLiteral("LATIN1"));
    SqlClient lat(h.basePort(), QStringLiteral("lat"));
    ASSERT_EQ(lat.query(QStringLiteral("SET client_encoding = 'UTF8'")), QString());
    EXPECT_EQ(lat.query(QStringLiteral("SELECT s FROM t")), QStringLiteral("caf\u00e9 \u00e0 la cr\u00e8me"));
    SqlClient client2(h.basePort());
    EXPECT_EQ(client2.query(QStringLiteral("SHOW search_path")),
              QStringLiteral("public, \"my schema\", pg_catalog"));
}

// The program's own sessions resolve names in pg_catalog only and stay out of the databases a
// client can place objects in: a client's stand-in for a catalog view never runs as the owner,
// even with "postgres" dropped or handed to a client.
TEST(OwnerRights, TheProgramsSessionsNeverRunAClientsObjects) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    // "postgres" becomes the client's: it may put objects there too.
    ASSERT_EQ(Owner(h).query(QStringLiteral("ALTER DATABASE postgres OWNER TO vantorel")), QString());
    for (const QString& database : {QStringLiteral("vantorel"), QStringLiteral("postgres")}) {
        SqlClient client(h.basePort(), database);
        ASSERT_TRUE(client.ok()) << client.error().toStdString();
        for (const QString& sql :
             {QString::fromLatin1(kEscalate),
              QStringLiteral(
                  "CREATE VIEW public.pg_stat_activity AS SELECT * FROM pg_catalog.pg_stat_activity "
                  "WHERE public.chk(1)"),
              QStringLiteral("CREATE FUNCTION public.pg_backend_pid() RETURNS int LANGUAGE sql AS "
                             "$$ SELECT CASE WHEN public.chk(1) THEN pg_catalog.pg_backend_pid() END $$"),
              QStringLiteral("ALTER DATABASE %1 SET search_path = public, pg_catalog").arg(database)})
            ASSERT_EQ(client.query(sql), QString()) << sql.toStdString();
    }
    SqlClient victim(h.basePort());
    ASSERT_TRUE(victim.ok());
    // The program's readings go on (every 2 s), a user is removed, work runs in every database.
    m->send("kRMU", QByteArray::number(victim.backendPid()));
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Connection %1 ended").arg(victim.backendPid())))
        << h.serverLog().toStdString();
    m->send("kRIX");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Re-index finished"))) << h.serverLog().toStdString();
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    EXPECT_FALSE(isSuperuser(h));

    // With "postgres" gone the readings still work, and still run nothing of the client's.
    ASSERT_EQ(
        Owner(h, QStringLiteral("template1")).query(QStringLiteral("DROP DATABASE postgres WITH (FORCE)")),
        QString());
    SqlClient listed(h.basePort());
    ASSERT_TRUE(listed.ok());
    const QByteArray pid = QByteArray::number(listed.backendPid());
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            auto list = m->expect("userlist", 200);
            return list && list->data.contains("," + pid + ",");
        },
        30000));
    // Several more readings (one every 2 s), each in a new session: none runs the client's view.
    EXPECT_FALSE(testenv::waitFor([&] { return isSuperuser(h); }, 8000));
    // No session of the program stays in template1: clients create databases from it.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(listed.query(QStringLiteral("CREATE DATABASE made%1").arg(i)), QString());
}

// A re-index holds "template1" only while it lists the databases, and the look for who holds
// the lock it waits for is not made from there: a client can create a database while the
// re-index waits for a lock elsewhere.
TEST(OwnerRights, AWaitingReindexLetsClientsCreateDatabases) {
    qputenv("VCONTROL_LOCK_TIMEOUT_MS", "15000");
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    qunsetenv("VCONTROL_LOCK_TIMEOUT_MS");
    ASSERT_TRUE(m);
    SqlClient holder(h.basePort());
    ASSERT_EQ(holder.query(QStringLiteral("CREATE TABLE locked (v int)")), QString());
    ASSERT_EQ(holder.query(QStringLiteral("BEGIN; LOCK TABLE locked")), QString());
    m->send("kRIX");
    // It waits in "vantorel", and has looked at least once for who holds the lock (the program
    // looks from a session of its own while it waits).
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            return Owner(h).query(QStringLiteral("SELECT count(*) FILTER (WHERE wait_event_type = 'Lock' AND "
                                                 "datname = 'vantorel') || ',' || "
                                                 "(count(*) FILTER (WHERE query LIKE '%pg_blocking_pids%' "
                                                 "AND pid <> pg_backend_pid()) > 0) "
                                                 "FROM pg_stat_activity")) == QLatin1String("1,true");
        },
        30000));
    SqlClient client(h.basePort());
    EXPECT_EQ(client.query(QStringLiteral("CREATE DATABASE during")), QString())
        << "sessions in template1: "
        << Owner(h)
               .query(QStringLiteral(
                   "SELECT string_agg(backend_type || ', ' || coalesce(application_name, '') || "
                   "', ' || coalesce(query, ''), ' | ') FROM pg_stat_activity "
                   "WHERE datname = 'template1'"))
               .toStdString();
    holder.query(QStringLiteral("COMMIT"));
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Re-index finished"), 60000)) << h.serverLog().toStdString();
}

// A restored archive starts with the program's configuration: what the archive's own files say
// (a recovery command, archiving, libraries, its access rules) never takes effect, and the data
// still comes back.
TEST(OwnerRights, ARestoredArchivesConfigurationRunsNothing) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE TABLE kept (v int); INSERT INTO kept VALUES (7)")),
              QString());
    const QString folder = h.scratch() + QStringLiteral("/backups");
    QDir().mkpath(h.scratch());
    m->send("kCRB", folder.toUtf8());
    ASSERT_TRUE(m->expect("backup.log", 120000));
    const QStringList made = QDir(folder).entryList({QStringLiteral("*.vbk")}, QDir::Files);
    ASSERT_EQ(made.size(), 1);
    const QString original = folder + QLatin1Char('/') + made.first();

    // The archive, changed as someone who handed it over could.
    QTemporaryDir tree(h.scratch() + QStringLiteral("/tree-XXXXXX"));
    ASSERT_TRUE(tree.isValid());
    QString error;
    ASSERT_TRUE(VControl::BackupArchive::extract(original, tree.path(), error)) << error.toStdString();
    // Where a command run as the engine's account could leave its mark.
    QTemporaryDir ranDir(QDir::tempPath() + QStringLiteral("/vuzevav-ran-XXXXXX"));
    const QString ran = ranDir.path();
    ::chmod(QFile::encodeName(ran).constData(), 0777);
    auto append = [&](const QString& name, const QByteArray& text) {
        QFile f(tree.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(text);
    };
    append(QStringLiteral("postgresql.auto.conf"), "restore_command = 'id > " + ran.toUtf8() +
                                                       "/restore; false'\n"
                                                       "archive_mode = on\narchive_command = 'id > " +
                                                       ran.toUtf8() + "/archive'\n");
    append(QStringLiteral("postgresql.conf"), "recovery_end_command = 'id > " + ran.toUtf8() + "/end'\n");
    append(QStringLiteral("pg_hba.conf"), "host all all 127.0.0.1/32 trust\n");
    writeFile(tree.filePath(QStringLiteral("recovery.signal")), "");
    const QString crafted = folder + QStringLiteral("/crafted.vbk");
    ASSERT_TRUE(VControl::BackupArchive::write(tree.path(), crafted, {}, error)) << error.toStdString();

    m->send("kQIT", "short");
    ASSERT_TRUE(m->expect("kQIT", 60000));
    m->send("kREB", crafted.toUtf8());
    ASSERT_TRUE(m->expect("kBAC", 120000)) << h.serverLog().toStdString();
    m->send("kQIT");
    ASSERT_TRUE(h.waitFinished(60000));
    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count", 60000));
    SqlClient owner = Owner(h);
    EXPECT_EQ(owner.query(QStringLiteral("SELECT v FROM kept")), QStringLiteral("7"));
    // The archiver would run its command at a segment switch.
    owner.query(QStringLiteral("SELECT pg_switch_wal()"));
    owner.query(QStringLiteral("CHECKPOINT"));
    testenv::waitFor([] { return false; }, 2000);
    EXPECT_TRUE(QDir(ran).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot))
        << QDir(ran).entryList(QDir::Files).join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(owner.query(QStringLiteral("SHOW archive_mode")), QStringLiteral("off"));
    EXPECT_EQ(owner.query(QStringLiteral("SHOW restore_command")), QString());
    // Its access rules did not come with it: a password is still asked for over TCP.
    SqlClient wrong(h.basePort(), QStringLiteral("vantorel"), QStringLiteral("not the password"));
    EXPECT_FALSE(wrong.ok());

    // A tablespace (a link out of the cluster) is refused before anything is touched.
    writeFile(tree.filePath(QStringLiteral("tablespace_map")), "16999 /etc\n");
    const QString linked = folder + QStringLiteral("/linked.vbk");
    ASSERT_TRUE(VControl::BackupArchive::write(tree.path(), linked, {}, error)) << error.toStdString();
    again->send("kREB", linked.toUtf8());
    ASSERT_TRUE(again->expect("kBAF", 120000));
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("tablespaces outside the database folder")))
        << h.serverLog().toStdString();
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT v FROM kept")), QStringLiteral("7"));
}
