// An extension comes back from an export and an import as it was: owned by the role that owned it
// (a client's made with that client's rights, a superuser's by the cluster's owner), with the
// objects its administrator had taken out of it as the dump has them, and a log line that says
// when it came back at another version. One the engine cannot give its owner is refused with the
// reason, and nothing changes. All through the real control program, the engine's dump tool and
// the engine.
#include "ControlHarness.h"
#include "ImportClients.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>

using namespace vctest;

namespace {

// Who owns each extension of a database, and its version.
const QString kExtensions =
    QStringLiteral("SELECT string_agg(extname || '=' || extowner::regrole || '@' || extversion, ',' "
                   "ORDER BY extname) FROM pg_extension WHERE extname <> 'plpgsql'");

// An import asked for now; what its log line said.
QString ImportLine(const ControlHarness& h, MonitorLink* m) {
    const qsizetype before = h.serverLog().size();
    const ImportRun import(h, m);
    testenv::waitFor([&] { return import.ended(); }, kEventWaitMs);
    for (const QString& line : h.serverLog().mid(before).split(QLatin1Char('\n')))
        if (line.contains(QLatin1String("Database imported")) ||
            line.contains(QLatin1String("Import failed")))
            return line;
    return {};
}

} // namespace

// hstore made by bob (who has CREATE on the database), pgcrypto by the cluster's owner, cube by
// the cluster's CASCADE for earthdistance: each comes back with its owner, so the database's
// owner still may not drop bob's extension and with it bob's column.
TEST(ImportExtensionOwners, EachExtensionComesBackOwnedByTheRoleThatOwnedIt) {
    ControlHarness h;
    MonitorLink* m = LaunchWithBob(h, {QStringLiteral("GRANT CREATE ON DATABASE vantorel TO bob")});
    ASSERT_TRUE(m);
    {
        SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
        run(bob, {QStringLiteral("CREATE SCHEMA b"), QStringLiteral("CREATE EXTENSION hstore"),
                  QStringLiteral("CREATE TABLE b.kv (h public.hstore)"),
                  QStringLiteral("INSERT INTO b.kv VALUES ('k => v')")});
        SqlClient inVantorel = Owner(h, QStringLiteral("vantorel"));
        run(inVantorel, {QStringLiteral("CREATE EXTENSION pgcrypto"),
                         QStringLiteral("CREATE EXTENSION earthdistance CASCADE")});
    }
    const QString before = Owner(h, QStringLiteral("vantorel")).query(kExtensions);
    ASSERT_EQ(before, QStringLiteral("cube=postgres@1.5,earthdistance=postgres@1.1,hstore=bob@1.8,"
                                     "pgcrypto=postgres@1.3"));
    const QString refused = QStringLiteral("must be owner of extension hstore");
    ASSERT_TRUE(
        SqlClient(h.basePort()).query(QStringLiteral("DROP EXTENSION hstore CASCADE")).contains(refused));

    Export(h, m);
    const QString line = ImportLine(h, m);
    ASSERT_TRUE(line.contains(QLatin1String("Database imported"))) << line.toStdString();
    EXPECT_FALSE(line.contains(QLatin1String("came back"))) << line.toStdString();

    EXPECT_EQ(Owner(h, QStringLiteral("vantorel")).query(kExtensions), before);
    SqlClient client(h.basePort());
    EXPECT_TRUE(client.query(QStringLiteral("DROP EXTENSION hstore CASCADE")).contains(refused));
    EXPECT_TRUE(
        client.query(QStringLiteral("DROP EXTENSION pgcrypto")).contains(QLatin1String("must be owner")));
    SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
    EXPECT_EQ(bob.query(QStringLiteral("SELECT h -> 'k' FROM b.kv")), QStringLiteral("v"));
    EXPECT_EQ(bob.query(QStringLiteral("SELECT round(earth_distance(ll_to_earth(0, 0), ll_to_earth(0, 1)))")),
              QStringLiteral("111320"));
    EXPECT_EQ(LoaderRoles(h), QString());
    ExpectPasswordKept(h);
    EXPECT_FALSE(IsSuperuser(h, QStringLiteral("bob")));
}

// The engine gives an extension to whoever makes it and has no other way to give it one: an
// extension only a superuser may make that a client owns (it was a superuser when it made it)
// cannot come back as its, and an owner that is no role here cannot own anything. Either import
// is refused with the reason, before anything is made.
TEST(ImportExtensionOwners, AnExtensionThatCannotHaveItsOwnerIsRefusedAndNothingChanges) {
    struct Case {
        const char* name;
        QStringList before; // as the cluster's owner
        QString role;
        QStringList make;  // as the role
        QStringList then;  // as the cluster's owner, before the export
        QStringList after; // as the cluster's owner, once exported
        QString reason;
    };
    const QList<Case> cases = {
        // bob was a superuser when he made it (cube comes with it, bob's too).
        {"a client's extension only a superuser may make",
         {QStringLiteral("ALTER ROLE bob SUPERUSER")},
         QStringLiteral("bob"),
         {QStringLiteral("CREATE EXTENSION earthdistance CASCADE")},
         {QStringLiteral("ALTER ROLE bob NOSUPERUSER")},
         {},
         QStringLiteral("the extension \"earthdistance\" belonged to \"bob\", who is no superuser here, and "
                        "only a superuser may make it")},
        {"an owner that is no role here",
         {},
         QStringLiteral("carol"),
         {QStringLiteral("CREATE EXTENSION pgcrypto")},
         // Nothing else names her: not the database's rights as exported either.
         {QStringLiteral("REVOKE CREATE ON DATABASE vantorel FROM carol")},
         {QStringLiteral("DROP EXTENSION pgcrypto"), QStringLiteral("DROP ROLE carol")},
         QStringLiteral("the owner \"carol\" of objects in it is no role of this server")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlHarness h;
        MonitorLink* m = LaunchRunning(h);
        ASSERT_TRUE(m);
        SqlClient owner = Owner(h);
        run(owner, {QStringLiteral("CREATE ROLE bob LOGIN PASSWORD '%1'").arg(kBobPassword),
                    QStringLiteral("CREATE ROLE carol LOGIN PASSWORD '%1'").arg(kBobPassword),
                    QStringLiteral("GRANT CREATE ON DATABASE vantorel TO bob, carol")});
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE TABLE public.kept (v int)"),
                     QStringLiteral("INSERT INTO public.kept VALUES (1)")});
        {
            SqlClient inVantorel = Owner(h, QStringLiteral("vantorel"));
            run(inVantorel, c.before);
            SqlClient as = As(h, c.role, kBobPassword, QStringLiteral("vantorel"));
            run(as, c.make);
            run(inVantorel, c.then);
        }
        Export(h, m);
        // Changed after the export: a refused import leaves it so.
        run(client, {QStringLiteral("INSERT INTO public.kept VALUES (2)")});
        {
            SqlClient inVantorel = Owner(h, QStringLiteral("vantorel"));
            run(inVantorel, c.after);
        }
        const QString extensionsBefore = Owner(h, QStringLiteral("vantorel")).query(kExtensions);
        const QString oid =
            owner.query(QStringLiteral("SELECT oid FROM pg_database WHERE datname = 'vantorel'"));
        const QString line = ImportLine(h, m);
        EXPECT_TRUE(
            line.contains(QLatin1String("Import failed, the data is as it was: database \"vantorel\": ")))
            << line.toStdString();
        EXPECT_TRUE(line.contains(c.reason)) << line.toStdString();
        EXPECT_EQ(owner.query(QStringLiteral("SELECT oid FROM pg_database WHERE datname = 'vantorel'")), oid);
        EXPECT_EQ(SqlClient(h.basePort())
                      .query(QStringLiteral("SELECT string_agg(v::text, ',' ORDER BY v) FROM "
                                            "public.kept")),
                  QStringLiteral("1,2"));
        EXPECT_EQ(Owner(h, QStringLiteral("vantorel")).query(kExtensions), extensionsBefore);
        EXPECT_EQ(LoaderRoles(h), QString());
        EXPECT_FALSE(IsSuperuser(h, QStringLiteral("bob")));
    }
}

// An administrator took a function out of pgcrypto (ALTER EXTENSION ... DROP FUNCTION) and gave
// it a comment and rights of its own: the dump makes it as an object of its own, which the
// extension made anew makes too. It comes back as the dump has it and no member of the
// extension, in a client's database and in one only superusers own (loaded whole).
TEST(ImportExtensionOwners, AMemberTheAdministratorDetachedComesBackAsTheDumpHasIt) {
    ControlHarness h;
    MonitorLink* m = LaunchWithBob(h, {QStringLiteral("CREATE EXTENSION pgcrypto")});
    ASSERT_TRUE(m);
    const QStringList databases = {QStringLiteral("vantorel"), QStringLiteral("postgres")};
    for (const QString& database : databases) {
        SqlClient owner = Owner(h, database);
        if (database == QLatin1String("postgres")) run(owner, {QStringLiteral("CREATE EXTENSION pgcrypto")});
        run(owner, {QStringLiteral("ALTER EXTENSION pgcrypto DROP FUNCTION public.digest(text, text)"),
                    QStringLiteral("COMMENT ON FUNCTION public.digest(text, text) IS 'kept apart'"),
                    QStringLiteral("REVOKE EXECUTE ON FUNCTION public.digest(text, text) FROM PUBLIC"),
                    QStringLiteral("GRANT EXECUTE ON FUNCTION public.digest(text, text) TO bob")});
    }
    // What the function is: a member or not, its owner, comment and rights; and a member that
    // stays one.
    const QString state = QStringLiteral(
        "SELECT (SELECT count(*) FROM pg_depend WHERE classid = 'pg_proc'::regclass AND deptype = 'e' "
        "AND objid = 'public.digest(text, text)'::regprocedure) || ',' || "
        "(SELECT proowner::regrole FROM pg_proc WHERE oid = 'public.digest(text, text)'::regprocedure) || "
        "',' || "
        "obj_description('public.digest(text, text)'::regprocedure, 'pg_proc') || ',' || "
        "has_function_privilege('bob', 'public.digest(text, text)', 'EXECUTE') || ',' || "
        "has_function_privilege('vantorel', 'public.digest(text, text)', 'EXECUTE') || ',' || "
        "(SELECT count(*) FROM pg_depend WHERE classid = 'pg_proc'::regclass AND deptype = 'e' "
        "AND objid = 'public.digest(bytea, text)'::regprocedure)");
    for (const QString& database : databases)
        ASSERT_EQ(Owner(h, database).query(state), QStringLiteral("0,postgres,kept apart,true,false,1"))
            << database.toStdString();

    Export(h, m);
    const QString line = ImportLine(h, m);
    ASSERT_TRUE(line.contains(QLatin1String("Database imported"))) << line.toStdString();
    for (const QString& database : databases) {
        SCOPED_TRACE(database.toStdString());
        SqlClient after = Owner(h, database);
        EXPECT_EQ(after.query(state), QStringLiteral("0,postgres,kept apart,true,false,1"));
        EXPECT_EQ(after.query(kExtensions), database == QLatin1String("vantorel")
                                                ? QStringLiteral("pgcrypto=vantorel@1.3")
                                                : QStringLiteral("pgcrypto=postgres@1.3"));
    }
    SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
    EXPECT_EQ(bob.query(QStringLiteral("SELECT encode(public.digest('x', 'sha256'), 'hex')")),
              QStringLiteral("2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"));
}

// hstore made at an old version comes back at the version the server makes now, and the import's
// log line says so; an extension at the version it had is not named.
TEST(ImportExtensionOwners, AnExtensionThatComesBackAtAnotherVersionIsNamedInTheLogLine) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE EXTENSION hstore VERSION '1.4'"),
                     QStringLiteral("CREATE EXTENSION pgcrypto"),
                     QStringLiteral("CREATE TABLE public.kv (h public.hstore)"),
                     QStringLiteral("INSERT INTO public.kv VALUES ('a => b')")});
    }
    ASSERT_EQ(Owner(h, QStringLiteral("vantorel")).query(kExtensions),
              QStringLiteral("hstore=vantorel@1.4,pgcrypto=vantorel@1.3"));
    Export(h, m);
    const QString line = ImportLine(h, m);
    EXPECT_TRUE(line.contains(QLatin1String("Database imported from "))) << line.toStdString();
    EXPECT_TRUE(
        line.contains(QLatin1String("the extension \"hstore\" of database \"vantorel\" came back at version "
                                    "1.8 (it was at 1.4 when exported)")))
        << line.toStdString();
    EXPECT_FALSE(line.contains(QLatin1String("pgcrypto"))) << line.toStdString();
    EXPECT_EQ(Owner(h, QStringLiteral("vantorel")).query(kExtensions),
              QStringLiteral("hstore=vantorel@1.8,pgcrypto=vantorel@1.3"));
    EXPECT_EQ(SqlClient(h.basePort()).query(QStringLiteral("SELECT h -> 'a' FROM public.kv")),
              QStringLiteral("b"));
}
