// While an import loads a database into a work database of its own, that database is out of every
// client's reach: it is the cluster owner's until it takes its place, so nobody but the program's
// own sessions gets in and no client changes it or stores a setting that steers the program, no
// right given for the load outlasts the step that needed it, an event trigger from the dump never
// runs on the program's own statements, and a commit whose answer is lost is looked at anew.
// Against the real control program and engine.
#include "ControlHarness.h"
#include "ImportClients.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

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

namespace {

// Bob keeps functions of his in vantorel's database that act as him (they change his password)
// and that nobody else may run; a table loads slowly after them.
constexpr int kPrivateFunctions = 12;
void MakeBobsPrivateFunctions(const ControlHarness& h) {
    SqlClient owner = Owner(h);
    run(owner, {QStringLiteral("CREATE ROLE bob LOGIN PASSWORD '%1'").arg(kBobPassword),
                QStringLiteral("CREATE ROLE carol")});
    SqlClient client(h.basePort());
    run(client, QStringList{QStringLiteral("GRANT CREATE ON SCHEMA public TO bob")} + kSlowTable);
    SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
    for (int i = 1; i <= kPrivateFunctions; ++i)
        run(bob, {QStringLiteral("CREATE FUNCTION public.bob_private_%1() RETURNS void LANGUAGE plpgsql "
                                 "SECURITY DEFINER AS $$ BEGIN ALTER ROLE bob PASSWORD 'stolen'; END $$")
                      .arg(i, 2, 10, QLatin1Char('0')),
                  QStringLiteral("REVOKE EXECUTE ON FUNCTION public.bob_private_%1() FROM PUBLIC")
                      .arg(i, 2, 10, QLatin1Char('0'))});
}

// Which of bob's functions vantorel may run now.
QStringList CallableByVantorel(const ControlHarness& h) {
    return Owner(h, QStringLiteral("vantorel"))
        .query(QStringLiteral("SELECT coalesce(string_agg(proname, ',' ORDER BY proname), '') FROM pg_proc "
                              "WHERE proname LIKE 'bob\\_private\\_%' AND "
                              "has_function_privilege('vantorel', oid, 'EXECUTE')"))
        .split(QLatin1Char(','), Qt::SkipEmptyParts);
}

void ExpectBobsPasswordKept(const ControlHarness& h) {
    EXPECT_TRUE(As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel")).ok())
        << "bob's password was changed";
}

} // namespace

// The owner of a database being imported tries, in four sessions over TCP and as fast as it can,
// what an owner may do to its database from another one: give itself CONNECT, get in and run
// bob's functions (open to anyone between the step that makes them and the one that gives their
// rights, had a client been there), and change the database's row: its name, a stored setting,
// its owner, its connection limit, whether it takes connections. The database is the cluster
// owner's until it takes its place: none of it ever works, and the import completes.
TEST(ImportReach, TheOwnerOfADatabaseBeingLoadedCanNeitherGetInNorChangeIt) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    MakeBobsPrivateFunctions(h);
    Export(h, m);

    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0}, granted{0}, entered{0}, called{0}, changed{0};
    auto attack = [&](bool alsoChange) {
        while (!stop) {
            SqlClient home(h.basePort());
            const QStringList work =
                home.query(QStringLiteral("SELECT coalesce(string_agg(datname, ','), '') FROM pg_database "
                                          "WHERE datname LIKE 'vantorel\\_load\\_%'"))
                    .split(QLatin1Char(','), Qt::SkipEmptyParts);
            for (const QString& name : work) {
                ++rounds;
                // Refused, or only warned about (vantorel holds CREATE there for its schemas' sake).
                home.query(QStringLiteral("GRANT CONNECT ON DATABASE %1 TO vantorel").arg(name));
                granted +=
                    home.query(QStringLiteral("SELECT count(*) FROM pg_database d, aclexplode(d.datacl) a "
                                              "WHERE d.datname = '%1' AND a.privilege_type = 'CONNECT' "
                                              "AND a.grantee = 'vantorel'::regrole")
                                   .arg(name)) == QLatin1String("1");
                if (alsoChange) {
                    for (const QString& change : {QStringLiteral("ALTER DATABASE %1 SET work_mem = '64kB'"),
                                                  QStringLiteral("ALTER DATABASE %1 RESET work_mem"),
                                                  QStringLiteral("ALTER DATABASE %1 OWNER TO vantorel"),
                                                  QStringLiteral("ALTER DATABASE %1 CONNECTION LIMIT -1"),
                                                  QStringLiteral("ALTER DATABASE %1 ALLOW_CONNECTIONS true")})
                        changed += home.query(change.arg(name)).isEmpty();
                    if (home.query(QStringLiteral("ALTER DATABASE %1 RENAME TO %1_moved").arg(name))
                            .isEmpty()) {
                        ++changed;
                        home.query(QStringLiteral("ALTER DATABASE %1_moved RENAME TO %1").arg(name));
                    }
                }
                SqlClient inside(h.basePort(), name);
                if (!inside.ok()) continue;
                ++entered;
                for (int i = 1; i <= kPrivateFunctions; ++i)
                    called += !inside
                                   .query(QStringLiteral("SELECT public.bob_private_%1()")
                                              .arg(i, 2, 10, QLatin1Char('0')))
                                   .startsWith(QLatin1String("ERROR"));
            }
        }
    };
    const ImportRun import(h, m);
    std::vector<std::thread> sessions;
    for (int i = 0; i < 4; ++i)
        sessions.emplace_back(attack, i == 0);
    testenv::waitFor([&] { return import.ended(); }, kEventWaitMs);
    stop = true;
    for (std::thread& t : sessions)
        t.join();
    std::printf("[ seen ] %d tries at the work databases: %d rights given, %d sessions in, %d calls, %d "
                "changes of a database's row\n",
                rounds.load(), granted.load(), entered.load(), called.load(), changed.load());
    EXPECT_TRUE(import.succeeded()) << h.serverLog().toStdString();
    EXPECT_GT(rounds, 0) << "the import ended before its work databases were seen";
    EXPECT_EQ(granted, 0);
    EXPECT_EQ(entered, 0);
    EXPECT_EQ(called, 0);
    EXPECT_EQ(changed, 0);
    ExpectBobsPasswordKept(h);
    EXPECT_EQ(CallableByVantorel(h), QStringList());
    EXPECT_EQ(
        Owner(h, QStringLiteral("vantorel")).query(QStringLiteral("SELECT count(*) FROM public.slowly")),
        QStringLiteral("40"));
}

// A setting stored for a database applies to every session that starts in it, the program's own
// too: "role" would have the rights steps run as carol, whose GRANT and REVOKE only warn, so that
// bob's functions stayed open to anyone. vantorel stores it for the database being loaded once
// bob's functions are made there, and takes it back while the rows load (before any statement it
// would make fail). It never gets stored; nor does a setting vantorel may store for itself in any
// database outlast the import. The import completes with bob's functions closed.
TEST(ImportReach, NoSettingAClientStoresSteersTheImport) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    MakeBobsPrivateFunctions(h);
    Export(h, m);

    const ImportRun import(h, m);
    int tried = 0, stored = 0, ownStored = 0;
    bool set = false, reset = false;
    testenv::waitFor(
        [&] {
            for (const QString& name : WorkDatabases(h)) {
                if (reset) break;
                SqlClient there(h.ownerConninfo(name));
                const bool made = there.query(QStringLiteral(
                                      "SELECT count(*) FROM pg_proc WHERE proname = 'bob_private_01'")) ==
                                  QLatin1String("1");
                if (!made) continue;
                // Asked from elsewhere: a session there would run as whoever the stored setting says.
                const bool rowsLoading =
                    Owner(h, QStringLiteral("template1"))
                        .query(
                            QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = '%1' AND "
                                           "query LIKE 'COPY public.slowly%'")
                                .arg(name)) != QLatin1String("0");
                SqlClient client(h.basePort());
                if (made && !set) {
                    ++tried;
                    set = client.query(QStringLiteral("ALTER DATABASE %1 SET role = 'carol'").arg(name))
                              .isEmpty();
                    stored += set;
                    ownStored += client
                                     .query(QStringLiteral("ALTER ROLE vantorel IN DATABASE %1 SET "
                                                           "work_mem = '64kB'")
                                                .arg(name))
                                     .isEmpty();
                }
                if (set && rowsLoading)
                    reset = client.query(QStringLiteral("ALTER DATABASE %1 RESET role").arg(name)).isEmpty();
            }
            return import.ended();
        },
        kEventWaitMs);
    std::printf("[ seen ] %d tries to store \"role\" for the work database, %d stored; vantorel's own "
                "setting there stored %d times\n",
                tried, stored, ownStored);
    EXPECT_TRUE(import.succeeded()) << h.serverLog().toStdString();
    EXPECT_GT(tried, 0) << "bob's functions were never seen in a work database";
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(CallableByVantorel(h), QStringList());
    // vantorel calls them all: none acts as bob.
    SqlClient client(h.basePort());
    for (int i = 1; i <= kPrivateFunctions; ++i)
        client.query(QStringLiteral("SELECT public.bob_private_%1()").arg(i, 2, 10, QLatin1Char('0')));
    ExpectBobsPasswordKept(h);
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT count(*) FROM pg_db_role_setting s JOIN pg_database d ON "
                                            "d.oid = s.setdatabase WHERE d.datname = 'vantorel'")),
              QStringLiteral("0"));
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
    // Each waiting commit is signalled once, known by its process and the moment it began: one
    // already told is still listed until it has taken the signal, and a second signal would land
    // on the statement the session runs next.
    QSet<QString> released, ended, told;
    auto release = [&] {
        const QString waiting = owner.query(QStringLiteral(
            "SELECT coalesce(string_agg(a.pid || ':' || a.query_start || ':' || (a.query = 'COMMIT' AND "
            "EXISTS "
            "(SELECT 1 FROM pg_locks l WHERE l.pid = a.pid AND l.locktype = 'object' AND l.classid = "
            "'pg_database'::regclass AND l.mode = 'AccessExclusiveLock' AND l.granted)), ','), '') FROM "
            "pg_stat_activity a WHERE a.wait_event = 'SyncRep'"));
        for (const QString& one : waiting.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString pid = one.section(QLatin1Char(':'), 0, 0);
            const bool swap = one.section(QLatin1Char(':'), -1) == QLatin1String("true");
            const QString key = one.section(QLatin1Char(':'), 0, -2);
            if (told.contains(key) || (swap && ended.contains(pid))) continue;
            told.insert(key);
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
