// What an import loaded has exactly the owners and rights its dump names, or the import fails with
// the data as it was: a right the engine only warned about while it was given fails the load, and
// the loaded database is compared with its dump (owners, rights, default rights) before it takes
// its place. Against the real control program, engine and dump tool.
#include "ControlHarness.h"
#include "ImportClients.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QString>
#include <QStringList>

using namespace vctest;

namespace {

// The last "Import failed" line of the server's log ("" when there is none).
QString LastFailure(const ControlHarness& h) {
    const QString log = h.serverLog();
    const qsizetype at = log.lastIndexOf(QStringLiteral("Import failed"));
    return at < 0 ? QString() : log.mid(at).section(QLatin1Char('\n'), 0, 0).trimmed();
}

QString WorkDatabasesLeft(const ControlHarness& h) {
    return Owner(h, QStringLiteral("template1"))
        .query(QStringLiteral("SELECT coalesce(string_agg(datname, ','), '') FROM pg_database WHERE datname "
                              "LIKE 'vantorel\\_%' OR (NOT datallowconn AND datname <> 'template0')"));
}

} // namespace

// Bob was given SELECT on vantorel's table, and the catalog says (a superuser edited it by hand)
// that he passed it on to carol, which he could not have: without the grant option the engine
// only warns ("no privileges were granted") when the dump's statement gives it as bob, and the
// tool goes on. That warning fails the import, which says so; the data stays as it was.
TEST(ImportCheck, ARightTheEngineOnlyWarnsAboutFailsTheImport) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient owner = Owner(h);
        run(owner, {QStringLiteral("CREATE ROLE bob"), QStringLiteral("CREATE ROLE carol")});
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE TABLE public.shared (v text)"),
                     QStringLiteral("INSERT INTO public.shared VALUES ('before')"),
                     QStringLiteral("GRANT SELECT ON public.shared TO bob")});
        SqlClient there = Owner(h, QStringLiteral("vantorel"));
        run(there,
            {QStringLiteral("UPDATE pg_class SET relacl = array_append(relacl, makeaclitem('carol'::regrole, "
                            "'bob'::regrole, 'SELECT', false)) WHERE oid = 'public.shared'::regclass")});
    }
    Export(h, m);
    SqlClient client(h.basePort());
    run(client, {QStringLiteral("UPDATE public.shared SET v = 'after'")});

    EXPECT_FALSE(Imports(h, m));
    const QString failure = LastFailure(h);
    EXPECT_TRUE(failure.startsWith(
        QStringLiteral("Import failed, the data is as it was: database \"vantorel\": the rights were not "
                       "given as the dump says: no privileges were granted for \"shared\"")))
        << h.serverLog().toStdString();
    EXPECT_EQ(client.query(QStringLiteral("SELECT v FROM public.shared")), QStringLiteral("after"));
    EXPECT_EQ(WorkDatabasesLeft(h), QString());
    EXPECT_EQ(LoaderRoles(h), QString());
}

// A client names a table so that a line about its rights in a tool's text would read as the
// engine's warning, and grants on it. Only the engine's own messages count: the import goes
// through, and the rights are as they were.
TEST(ImportCheck, ANameThatReadsLikeTheEnginesWarningHoldsUpNoImport) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    const QString table = QStringLiteral("public.\"x\npg_restore: WARNING:  no privileges were granted\"");
    {
        SqlClient owner = Owner(h);
        run(owner, {QStringLiteral("CREATE ROLE bob")});
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE TABLE %1 (v text)").arg(table),
                     QStringLiteral("INSERT INTO %1 VALUES ('kept')").arg(table),
                     QStringLiteral("GRANT SELECT ON %1 TO bob").arg(table)});
    }
    Export(h, m);
    ASSERT_TRUE(Imports(h, m)) << h.serverLog().toStdString();
    SqlClient after = Owner(h, QStringLiteral("vantorel"));
    EXPECT_EQ(
        after.query(QStringLiteral("SELECT v || ' ' || has_table_privilege('bob', '%1', 'SELECT') FROM %1")
                        .arg(table)),
        QStringLiteral("kept true"));
}

// While vantorel's database loads, once bob's function has its rights, something gives a right on
// it, or gives it to another owner, that the dump does not hold (a superuser's session stands in for whatever
// could do it). The loaded database is compared with its dump before it takes its place: the import fails,
// naming the object, and the data stays as it was.
TEST(ImportCheck, AnOwnerOrARightThatIsNotTheDumpsFailsTheImport) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient owner = Owner(h);
        run(owner, {QStringLiteral("CREATE ROLE bob LOGIN PASSWORD '%1'").arg(kBobPassword),
                    QStringLiteral("CREATE ROLE carol")});
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("GRANT CREATE ON SCHEMA public TO bob"),
                     QStringLiteral("CREATE TABLE public.marker (v text)"),
                     QStringLiteral("INSERT INTO public.marker VALUES ('before')"),
                     // Slow to load: the change comes while it loads.
                     QStringLiteral("CREATE FUNCTION public.slow() RETURNS boolean LANGUAGE sql AS "
                                    "$$ SELECT session_user = 'vantorel' OR pg_sleep(0.25) IS NOT NULL $$"),
                     QStringLiteral("CREATE TABLE public.slowly (v int CHECK (public.slow()))"),
                     QStringLiteral("INSERT INTO public.slowly SELECT generate_series(1, 24)")});
        SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
        run(bob, {QStringLiteral("CREATE FUNCTION public.bob_private() RETURNS int LANGUAGE sql SECURITY "
                                 "DEFINER AS 'SELECT 1'"),
                  QStringLiteral("REVOKE EXECUTE ON FUNCTION public.bob_private() FROM PUBLIC")});
    }
    Export(h, m);
    SqlClient client(h.basePort());
    run(client, {QStringLiteral("UPDATE public.marker SET v = 'after'")});

    struct Change {
        const char* name;
        QString sql;    // run in the database being loaded once bob's function has its rights
        QString reason; // what the import says
    };
    const Change changes[] = {
        {"a right", QStringLiteral("GRANT EXECUTE ON FUNCTION public.bob_private() TO carol"),
         QStringLiteral(
             "what was loaded is not what the dump holds: the rights on \"FUNCTION bob_private()\" in "
             "schema \"public\" are not the dump's")},
        {"an owner", QStringLiteral("ALTER FUNCTION public.bob_private() OWNER TO carol"),
         QStringLiteral("what was loaded is not what the dump holds: FUNCTION \"bob_private()\" in schema "
                        "\"public\" belongs to \"carol\" where the dump says \"bob\"")},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const ImportRun import(h, m);
        bool changed = false;
        testenv::waitFor(
            [&] {
                if (!changed) {
                    const QString work =
                        Owner(h, QStringLiteral("template1"))
                            .query(QStringLiteral(
                                "SELECT coalesce(string_agg(datname, ','), '') FROM pg_database "
                                "WHERE datname LIKE 'vantorel\\_load\\_%'"));
                    for (const QString& name : work.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                        SqlClient there(h.ownerConninfo(name));
                        if (there.query(QStringLiteral("SELECT count(*) FROM pg_proc WHERE proname = "
                                                       "'bob_private' AND proacl IS NOT NULL")) ==
                            QLatin1String("1"))
                            changed = there.query(change.sql).isEmpty();
                    }
                }
                return import.ended();
            },
            kEventWaitMs);
        ASSERT_TRUE(changed) << "bob's function was never seen in a work database";
        EXPECT_FALSE(import.succeeded());
        EXPECT_EQ(LastFailure(h),
                  QStringLiteral("Import failed, the data is as it was: database \"vantorel\": ") +
                      change.reason)
            << h.serverLog().toStdString();
        EXPECT_EQ(client.query(QStringLiteral("SELECT v FROM public.marker")), QStringLiteral("after"));
        EXPECT_EQ(client.query(QStringLiteral("SELECT pg_get_userbyid(proowner) || ':' || "
                                              "has_function_privilege('carol', oid, 'EXECUTE') FROM pg_proc "
                                              "WHERE proname = 'bob_private'")),
                  QStringLiteral("bob:false"));
        EXPECT_EQ(WorkDatabasesLeft(h), QString());
        // Alike lines within two seconds are counted, not written: the next reason comes later.
        testenv::waitFor([] { return false; }, 2500);
    }
}
