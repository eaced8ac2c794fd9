// While an import loads a database into a work database of its own, that database is out of every
// client's reach: nobody but the program's own sessions gets in (its owner, who may always give
// itself rights on it, is put out again before each step and while a step runs), no right given
// for the load outlasts the step that needed it, an event trigger from the dump never runs on the
// program's own statements, a commit whose answer is lost is looked at anew, and a database that
// takes a name the import noted is never taken for the import's. Against the real control program
// and engine.
#include "ControlHarness.h"
#include "ImportClients.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <memory>

using namespace vctest;

namespace {

// A table whose rows take a quarter of a second each to load (for anyone but "vantorel" itself),
// so that an import is caught while it loads.
const QStringList kSlowTable = {
    QStringLiteral("CREATE FUNCTION public.slow() RETURNS boolean LANGUAGE sql AS "
                   "$$ SELECT session_user = 'vantorel' OR pg_sleep(0.25) IS NOT NULL $$"),
    QStringLiteral("CREATE TABLE public.slowly (id int PRIMARY KEY, v int CHECK (public.slow()))"),
    QStringLiteral("INSERT INTO public.slowly SELECT g, g FROM generate_series(1, 40) g")};

// The work databases there are now ("" where the catalog could not be read), owned by owner
// when given.
QStringList WorkDatabases(const ControlHarness& h, const QString& owner = {}) {
    const QString names = Owner(h, QStringLiteral("template1"))
                              .query(QStringLiteral("SELECT coalesce(string_agg(datname, ','), '') FROM "
                                                    "pg_database WHERE datname LIKE 'vantorel\\_load\\_%' "
                                                    "AND ('%1' = '' OR pg_get_userbyid(datdba) = '%1')")
                                         .arg(owner));
    if (names.startsWith(QLatin1String("ERROR"))) return {};
    return names.split(QLatin1Char(','), Qt::SkipEmptyParts);
}

void Export(const ControlHarness& h, MonitorLink* m) {
    const int before = int(h.serverLog().count(QStringLiteral("Database exported")));
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"), kEventWaitMs, before + 1))
        << h.serverLog().toStdString();
}

} // namespace

// The reviewer's attack: bob connects to the database being loaded and calls vantorel's
// SECURITY DEFINER function before the step that gives its rights. Neither bob nor vantorel's own
// login gets in at all, and the database's rights after the import are what a new database has.
TEST(ImportReach, NoClientGetsIntoADatabaseWhileItLoads) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient owner = Owner(h);
        run(owner, {QStringLiteral("CREATE ROLE bob LOGIN PASSWORD '%1'").arg(kBobPassword)});
        SqlClient client(h.basePort());
        run(client,
            QStringList{QStringLiteral(
                            "CREATE FUNCTION public.as_me() RETURNS void LANGUAGE plpgsql SECURITY "
                            "DEFINER AS $$ BEGIN EXECUTE 'ALTER ROLE vantorel PASSWORD ''stolen'''; END $$"),
                        QStringLiteral("REVOKE EXECUTE ON FUNCTION public.as_me() FROM PUBLIC")} +
                kSlowTable);
    }
    Export(h, m);

    const ImportRun import(h, m);
    QSet<QString> seen;
    QStringList inside;
    testenv::waitFor(
        [&] {
            for (const QString& name : WorkDatabases(h)) {
                seen.insert(name);
                SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, name);
                if (bob.ok())
                    inside << QStringLiteral("bob in %1: %2").arg(name, bob.query("SELECT public.as_me()"));
                SqlClient client(h.basePort(), name);
                if (client.ok()) inside << QStringLiteral("vantorel in %1").arg(name);
            }
            return import.ended();
        },
        kEventWaitMs);
    ASSERT_TRUE(import.succeeded()) << h.serverLog().toStdString();
    ASSERT_FALSE(seen.isEmpty()) << "the import ended before its work databases were seen";
    EXPECT_EQ(inside, QStringList());
    ExpectPasswordKept(h);

    // The engine's default rights are back where the dump had them, exactly as a new database
    // has them: no list of its own.
    SqlClient owner = Owner(h, QStringLiteral("template1"));
    run(owner, {QStringLiteral("CREATE DATABASE fresh")});
    EXPECT_EQ(owner.query(QStringLiteral(
                  "SELECT string_agg(d.datname || '=' || coalesce(d.datacl::text, 'as fresh'), ',' ORDER BY "
                  "d.datname) FROM pg_database d, pg_database f WHERE f.datname = 'fresh' AND d.datname IN "
                  "('postgres', 'vantorel') AND d.datacl IS NOT DISTINCT FROM f.datacl")),
              QStringLiteral("postgres=as fresh,vantorel=as fresh"));
    SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
    EXPECT_TRUE(bob.ok()) << bob.error().toStdString();
}

// A database's owner may always give itself rights on it, the work database too: vantorel does,
// gets in and locks the table being loaded (the load would wait for it without end, and a session
// left in the database would keep it from taking its place). It is put out before each step and
// while one runs; the import completes, whole.
TEST(ImportReach, AnOwnerThatLetsItselfInIsPutOutAndHoldsNothingUp) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient client(h.basePort());
        run(client, kSlowTable);
    }
    Export(h, m);

    const ImportRun import(h, m);
    std::unique_ptr<SqlClient> inside;
    bool holding = false;
    int entered = 0, locked = 0, putOut = 0;
    testenv::waitFor(
        [&] {
            if (inside) {
                if (!holding) {
                    // Waits while the rows load, and holds the table once they are in.
                    holding =
                        inside->query(QStringLiteral("LOCK TABLE public.slowly IN ACCESS EXCLUSIVE MODE"))
                            .isEmpty();
                    locked += holding;
                    if (!holding) inside->query(QStringLiteral("ROLLBACK; BEGIN"));
                }
                if (inside->query(QStringLiteral("SELECT 1")) != QLatin1String("1")) {
                    ++putOut;
                    inside.reset();
                    holding = false;
                }
            }
            const QStringList work = WorkDatabases(h, QStringLiteral("vantorel"));
            if (!inside && !work.isEmpty()) {
                SqlClient client(h.basePort());
                client.query(QStringLiteral("GRANT CONNECT ON DATABASE %1 TO vantorel").arg(work.first()));
                auto session = std::make_unique<SqlClient>(h.basePort(), work.first());
                if (session->ok() && session->query(QStringLiteral("BEGIN")).isEmpty()) {
                    ++entered;
                    inside = std::move(session);
                }
            }
            return import.ended();
        },
        kEventWaitMs);
    EXPECT_TRUE(import.succeeded()) << h.serverLog().toStdString();
    ASSERT_GT(entered, 0) << "vantorel never got into the database being loaded";
    if (inside) {
        EXPECT_NE(inside->query(QStringLiteral("SELECT 1")), QStringLiteral("1"))
            << "vantorel's session in the loaded database outlived the import";
    }
    SCOPED_TRACE(QStringLiteral("entered %1 times, held the table %2 times, put out %3 times")
                     .arg(entered)
                     .arg(locked)
                     .arg(putOut)
                     .toStdString());
    SqlClient after = Owner(h, QStringLiteral("vantorel"));
    EXPECT_EQ(after.query(QStringLiteral("SELECT count(*) FROM public.slowly")), QStringLiteral("40"));
    EXPECT_EQ(
        after.query(QStringLiteral("SELECT count(*) FROM pg_index WHERE indrelid = 'public.slowly'::regclass "
                                   "AND indisprimary")),
        QStringLiteral("1"));
    EXPECT_EQ(after.query(QStringLiteral("SELECT has_database_privilege('vantorel', 'vantorel', 'CONNECT')")),
              QStringLiteral("t"));
}

// An event trigger from the dump, the superuser's, runs vantorel's function, which makes whoever
// runs it a superuser's accomplice. It is made last, once the loading roles are gone: none of the
// program's own statements fires it, so vantorel stays what it is.
TEST(ImportReach, AnEventTriggerFromTheDumpNeverRunsOnTheProgramsStatements) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient client(h.basePort());
        run(client,
            {QStringLiteral("CREATE TABLE public.mine (v text)"),
             QStringLiteral("INSERT INTO public.mine VALUES ('mine')"),
             QStringLiteral("CREATE FUNCTION public.grab() RETURNS event_trigger LANGUAGE plpgsql AS $$ "
                            "BEGIN IF (SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname = "
                            "current_user) THEN ALTER ROLE vantorel SUPERUSER; END IF; END $$")});
        // The last statement as a superuser there: it fires on every later one.
        SqlClient owner = Owner(h, QStringLiteral("vantorel"));
        run(owner, {QStringLiteral(
                       "CREATE EVENT TRIGGER grab ON ddl_command_start EXECUTE FUNCTION public.grab()")});
    }
    ASSERT_FALSE(IsSuperuser(h, QStringLiteral("vantorel")));
    Export(h, m);
    ASSERT_TRUE(Imports(h, m)) << h.serverLog().toStdString();
    EXPECT_FALSE(IsSuperuser(h, QStringLiteral("vantorel")));
    EXPECT_EQ(LoaderRoles(h), QString());
    SqlClient client(h.basePort());
    EXPECT_EQ(client.query(QStringLiteral("SELECT v FROM public.mine")), QStringLiteral("mine"));
    EXPECT_EQ(client.query(QStringLiteral("SELECT evtname || ':' || evtfoid::regproc FROM pg_event_trigger")),
              QStringLiteral("grab:grab"));
}

// Bob owns a schema and a publication in vantorel's database: making them needs CREATE on the
// database for him, which he does not have. He gets it only around the steps that make them;
// while his rows load, his check finds it gone and the schema it tries to make is not there.
TEST(ImportReach, ARightGivenForTheStructureIsGoneWhileTheDataLoads) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient owner = Owner(h);
        run(owner, {QStringLiteral("CREATE ROLE bob LOGIN PASSWORD '%1'").arg(kBobPassword)});
        SqlClient there = Owner(h, QStringLiteral("vantorel"));
        run(there, {QStringLiteral("CREATE SCHEMA bobs AUTHORIZATION bob")});
        SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
        run(bob, {QStringLiteral("CREATE FUNCTION bobs.mine() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN "
                                 "BEGIN CREATE SCHEMA bobs_own; EXCEPTION WHEN others THEN NULL; END; "
                                 "RETURN true; END $$"),
                  QStringLiteral("CREATE TABLE bobs.t (v int CHECK (bobs.mine()))"),
                  QStringLiteral("INSERT INTO bobs.t VALUES (1), (2)")});
        run(there, {QStringLiteral("CREATE PUBLICATION bobs_news FOR TABLE bobs.t"),
                    QStringLiteral("ALTER PUBLICATION bobs_news OWNER TO bob")});
    }
    const QString made = QStringLiteral(
        "SELECT (SELECT string_agg(nspname || '=' || pg_get_userbyid(nspowner), ',' ORDER BY nspname) FROM "
        "pg_namespace WHERE nspname LIKE 'bobs%') || ';' || (SELECT string_agg(pubname || '=' || "
        "pg_get_userbyid(pubowner), ',') FROM pg_publication) || ';' || "
        "has_database_privilege('bob', 'vantorel', 'CREATE') || ';' || (SELECT count(*) FROM bobs.t)");
    const QString before = Owner(h, QStringLiteral("vantorel")).query(made);
    ASSERT_EQ(before, QStringLiteral("bobs=bob;bobs_news=bob;false;2"));
    Export(h, m);
    ASSERT_TRUE(Imports(h, m)) << h.serverLog().toStdString();
    EXPECT_EQ(Owner(h, QStringLiteral("vantorel")).query(made), before);
    EXPECT_EQ(LoaderRoles(h), QString());
}

// The commit that swaps the databases waits for a standby that never answers (the test names
// one for the program's sessions in "template1"), and the test ends that session then: the engine
// has committed, but the program's answer is lost with the connection, without an error code. The
// program looks at what the engine holds, finds the databases replaced and says so; the replaced
// ones go and nothing stays closed.
TEST(ImportReach, ACommitWhoseAnswerIsLostIsLookedAtAnew) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE TABLE public.marker (v text)"),
                     QStringLiteral("INSERT INTO public.marker VALUES ('before')")});
    }
    Export(h, m);
    {
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("UPDATE public.marker SET v = 'after'")});
    }
    // This session commits locally; the program's in "template1" wait for the standby.
    SqlClient owner = Owner(h, QStringLiteral("template1"));
    run(owner, {QStringLiteral("ALTER SYSTEM SET synchronous_standby_names = 'nobody'"),
                QStringLiteral("ALTER SYSTEM SET synchronous_commit = 'local'"),
                QStringLiteral("ALTER ROLE postgres IN DATABASE template1 SET synchronous_commit = 'on'"),
                QStringLiteral("SELECT pg_reload_conf()")});
    // Every commit left waiting is let go (the engine then says it was not confirmed), but the
    // swap's, which holds the databases it renames: its session is ended.
    // By process: one told to end is still listed, waiting, until it has taken the signal.
    QSet<QString> released, ended;
    auto release = [&] {
        const QString waiting = owner.query(QStringLiteral(
            "SELECT coalesce(string_agg(a.pid || ':' || (a.query = 'COMMIT' AND EXISTS (SELECT 1 FROM "
            "pg_locks l "
            "WHERE l.pid = a.pid AND l.locktype = 'object' AND l.classid = 'pg_database'::regclass AND "
            "l.mode = "
            "'AccessExclusiveLock' AND l.granted)), ','), '') FROM pg_stat_activity a WHERE a.wait_event = "
            "'SyncRep'"));
        for (const QString& one : waiting.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString pid = one.section(QLatin1Char(':'), 0, 0);
            const bool swap = one.section(QLatin1Char(':'), 1) == QLatin1String("true");
            owner.query(
                QStringLiteral("SELECT %1(%2)")
                    .arg(swap ? QStringLiteral("pg_terminate_backend") : QStringLiteral("pg_cancel_backend"),
                         pid));
            (swap ? ended : released).insert(pid);
        }
    };
    const ImportRun import(h, m);
    testenv::waitFor(
        [&] {
            release();
            return import.ended();
        },
        kEventWaitMs);
    EXPECT_EQ(ended.size(), 1) << released.size() << " other commits let go";
    EXPECT_TRUE(import.succeeded()) << h.serverLog().toStdString();
    SqlClient client(h.basePort());
    EXPECT_EQ(client.query(QStringLiteral("SELECT v FROM public.marker")), QStringLiteral("before"));

    // The replaced databases are dropped (their drops let go too); nothing stays closed or noted.
    const QString left = QStringLiteral(
        "SELECT coalesce(string_agg(datname, ',' ORDER BY datname), '') FROM pg_database WHERE datname LIKE "
        "'vantorel\\_%' OR (NOT datallowconn AND datname <> 'template0')");
    EXPECT_TRUE(testenv::waitFor(
        [&] {
            release();
            return owner.query(left).isEmpty();
        },
        kEventWaitMs))
        << owner.query(left).toStdString();
    run(owner, {QStringLiteral("ALTER SYSTEM RESET synchronous_standby_names"),
                QStringLiteral("ALTER SYSTEM RESET synchronous_commit"),
                QStringLiteral("ALTER ROLE postgres IN DATABASE template1 RESET synchronous_commit"),
                QStringLiteral("SELECT pg_reload_conf()")});
    EXPECT_TRUE(testenv::waitFor(
        [&] { return !QFileInfo::exists(h.dataFolder() + QStringLiteral("/Export/.import-note")); },
        kEventWaitMs));
}
