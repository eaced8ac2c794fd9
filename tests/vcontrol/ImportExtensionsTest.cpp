// Databases with extensions export and import whole: a trusted extension a client made, extensions
// only the cluster's owner could make (one in a schema a client owns), comments on them and rights
// on their objects as the dump carries them, and clients' objects built on them. The dump names no
// one as an extension's maker: the export records each one's owner beside it, and each comes back
// made by that owner. All through the real control program, the engine's dump tool and the
// engine.
#include "ControlHarness.h"
#include "ImportClients.h"

#include "support/TestEnv.h"
#include "vcontrol/BackupArchive.h"
#include "vcontrol/DumpContents.h"
#include "vcontrol/LoadPlan.h"

#include <gtest/gtest.h>
#include <QHash>
#include <QTemporaryDir>

using namespace vctest;

namespace {

// Who owns each extension of a database, and where it lives.
const QString kExtensions = QStringLiteral(
    "SELECT string_agg(extname || '=' || extowner::regrole || '@' || extnamespace::regnamespace, ',' "
    "ORDER BY extname) FROM pg_extension WHERE extname <> 'plpgsql'");

// The table of contents of database's dump in the exported archive.
VControl::DumpContents ExportedContents(const ControlHarness& h, const QString& database) {
    QString error;
    VControl::DumpContents contents;
    EXPECT_TRUE(ReadExportedContents(h, database.toUtf8(), contents, error)) << error.toStdString();
    EXPECT_FALSE(contents.entries.isEmpty()) << database.toStdString();
    return contents;
}

} // namespace

TEST(ImportExtensions, DatabasesWithExtensionsImportWholeAndUsable) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient owner = Owner(h);
        run(owner, {QStringLiteral("CREATE ROLE bob LOGIN PASSWORD '%1'").arg(kBobPassword)});
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE DATABASE ext")});
    }
    {
        // The database's owner makes a trusted extension and uses it; bob, given CREATE on the
        // database, makes another.
        SqlClient client(h.basePort(), QStringLiteral("ext"));
        run(client,
            {QStringLiteral("CREATE EXTENSION pgcrypto"),
             QStringLiteral("CREATE TABLE public.hashed (v text)"),
             QStringLiteral("INSERT INTO public.hashed VALUES (encode(digest('x', 'sha256'), 'hex'))"),
             QStringLiteral("GRANT SELECT ON public.hashed TO bob"),
             QStringLiteral("GRANT CREATE ON DATABASE ext TO bob")});
        SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("ext"));
        run(bob, {QStringLiteral("CREATE SCHEMA tools"), QStringLiteral("CREATE EXTENSION hstore")});
    }
    {
        // Extensions only a superuser makes: one in bob's schema, a foreign data wrapper bob may
        // use; rights on their objects changed, and a comment.
        SqlClient owner = Owner(h, QStringLiteral("ext"));
        run(owner, {QStringLiteral("CREATE EXTENSION dblink WITH SCHEMA tools"),
                    QStringLiteral("COMMENT ON EXTENSION dblink IS 'bob''s links'"),
                    QStringLiteral("GRANT EXECUTE ON FUNCTION tools.dblink_connect_u(text) TO bob"),
                    QStringLiteral("REVOKE EXECUTE ON FUNCTION public.digest(text, text) FROM PUBLIC"),
                    QStringLiteral("GRANT EXECUTE ON FUNCTION public.digest(text, text) TO bob"),
                    QStringLiteral("CREATE EXTENSION postgres_fdw"),
                    QStringLiteral("GRANT USAGE ON FOREIGN DATA WRAPPER postgres_fdw TO bob")});
        // And one in the cluster owner's own database.
        SqlClient inPostgres = Owner(h);
        run(inPostgres, {QStringLiteral("CREATE EXTENSION citext")});
    }
    {
        // Bob's objects built on them.
        SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("ext"));
        run(bob,
            {QStringLiteral("CREATE TABLE tools.kv (h public.hstore)"),
             QStringLiteral("INSERT INTO tools.kv VALUES ('k => v')"),
             QStringLiteral("CREATE SERVER faraway FOREIGN DATA WRAPPER postgres_fdw OPTIONS (dbname 'x')"),
             QStringLiteral("CREATE USER MAPPING FOR bob SERVER faraway"),
             QStringLiteral("CREATE FOREIGN TABLE tools.far (v int) SERVER faraway")});
    }
    const QString objects = QStringLiteral(
        "SELECT string_agg(n, ',' ORDER BY n) FROM (SELECT relname || '=' || relowner::regrole AS n FROM "
        "pg_class WHERE relname IN ('hashed', 'kv', 'far') UNION ALL SELECT srvname || '=' || "
        "srvowner::regrole FROM pg_foreign_server UNION ALL SELECT DISTINCT proname || '=' || "
        "proowner::regrole FROM pg_proc WHERE proname IN ('digest', 'dblink_connect_u', 'hstore')) o");
    const QString rights =
        QStringLiteral("SELECT string_agg(r || ':' || f || '=' || has_function_privilege(r, f, 'EXECUTE'), "
                       "',' ORDER BY r, f) "
                       "FROM unnest(ARRAY['bob', 'vantorel']) r, "
                       "unnest(ARRAY['public.digest(text, text)', 'tools.dblink_connect_u(text)']) f");
    SqlClient before = Owner(h, QStringLiteral("ext"));
    const QString extensionsBefore = before.query(kExtensions), objectsBefore = before.query(objects),
                  rightsBefore = before.query(rights);
    ASSERT_EQ(extensionsBefore,
              QStringLiteral("dblink=postgres@tools,hstore=bob@public,pgcrypto=vantorel@public,"
                             "postgres_fdw=postgres@public"));
    ASSERT_EQ(rightsBefore,
              QStringLiteral("bob:public.digest(text, text)=true,bob:tools.dblink_connect_u(text)=true,"
                             "vantorel:public.digest(text, text)=false,"
                             "vantorel:tools.dblink_connect_u(text)=false"));

    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    // The dump names no maker for any extension.
    for (const VControl::DumpEntry& e : ExportedContents(h, QStringLiteral("ext")).entries)
        if (e.kind == QLatin1String("EXTENSION")) {
            EXPECT_EQ(e.owner, QString()) << e.tag.toStdString();
        }
    {
        // Gone after the export: the import brings them back.
        SqlClient owner = Owner(h, QStringLiteral("ext"));
        run(owner,
            {QStringLiteral("DROP EXTENSION dblink"), QStringLiteral("DROP EXTENSION pgcrypto CASCADE"),
             QStringLiteral("DELETE FROM tools.kv")});
        SqlClient inPostgres = Owner(h);
        run(inPostgres, {QStringLiteral("DROP EXTENSION citext")});
    }
    ASSERT_TRUE(Imports(h, m)) << h.serverLog().toStdString();

    SqlClient after = Owner(h, QStringLiteral("ext"));
    // Each extension made by the role that owned it: bob's by bob, the database owner's by it,
    // the others by the cluster's owner; every object in them and built on them as it was, and
    // its rights.
    EXPECT_EQ(after.query(kExtensions), extensionsBefore);
    EXPECT_EQ(after.query(objects), objectsBefore);
    EXPECT_EQ(after.query(rights), rightsBefore);
    EXPECT_EQ(
        after.query(QStringLiteral("SELECT obj_description(oid, 'pg_extension') FROM pg_extension WHERE "
                                   "extname = 'dblink'")),
        QStringLiteral("bob's links"));
    EXPECT_EQ(Owner(h).query(kExtensions), QStringLiteral("citext=postgres@public"));
    // And usable: bob runs what he may, the client does not.
    SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("ext"));
    EXPECT_EQ(bob.query(QStringLiteral("SELECT encode(digest('x', 'sha256'), 'hex') = v FROM public.hashed")),
              QStringLiteral("t"));
    EXPECT_EQ(bob.query(QStringLiteral("SELECT h -> 'k' FROM tools.kv")), QStringLiteral("v"));
    EXPECT_EQ(bob.query(QStringLiteral("SELECT tools.dblink_get_connections() IS NULL")),
              QStringLiteral("t"));
    SqlClient client(h.basePort(), QStringLiteral("ext"));
    EXPECT_TRUE(client.query(QStringLiteral("SELECT digest('x', 'sha256')"))
                    .contains(QLatin1String("permission denied")));
    EXPECT_EQ(client.query(QStringLiteral("SELECT encode(hmac('x', 'k', 'sha256'), 'hex') <> ''")),
              QStringLiteral("t"));
    EXPECT_EQ(LoaderRoles(h), QString());
    ExpectPasswordKept(h);
    EXPECT_FALSE(IsSuperuser(h, QStringLiteral("vantorel")));
    EXPECT_FALSE(IsSuperuser(h, QStringLiteral("bob")));
}

// An extension's script reaches what is in the schema it is made in, whoever owns that schema: the
// extensions are made right after the schemas, before anything else of a client's exists there,
// and the rights on their objects right after them, before any client's code runs.
TEST(ImportExtensions, ExtensionsAreMadeBeforeAnythingOfAClientsAndTheirRightsRightAfter) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient owner = Owner(h);
        run(owner, {QStringLiteral("CREATE ROLE bob LOGIN PASSWORD '%1'").arg(kBobPassword)});
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("GRANT CREATE ON DATABASE vantorel TO bob")});
        SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
        // In the schema the extension is made in, which bob owns: a collation the dump tool lists
        // before the extension, a type and a function.
        run(bob, {QStringLiteral("CREATE SCHEMA aaa"),
                  QStringLiteral("CREATE COLLATION aaa.c (provider = libc, locale = 'C')"),
                  QStringLiteral("CREATE TYPE aaa.t AS (v int)"),
                  QStringLiteral("CREATE FUNCTION aaa.helper(text) RETURNS int LANGUAGE sql AS 'SELECT 1'")});
        SqlClient inVantorel = Owner(h, QStringLiteral("vantorel"));
        run(inVantorel, {QStringLiteral("CREATE EXTENSION dblink WITH SCHEMA aaa"),
                         QStringLiteral("REVOKE EXECUTE ON FUNCTION aaa.dblink(text) FROM PUBLIC")});
        run(bob, {QStringLiteral("CREATE TABLE aaa.uses (v text COLLATE aaa.c CHECK (aaa.helper(v) > 0))"),
                  QStringLiteral("INSERT INTO aaa.uses VALUES ('x')")});
    }
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    const VControl::DumpContents contents = ExportedContents(h, QStringLiteral("vantorel"));
    VControl::LoadPlan plan;
    QString error;
    ASSERT_TRUE(VControl::PlanLoad(contents, QStringLiteral("vantorel"), {QStringLiteral("postgres")},
                                   {{QStringLiteral("dblink"), false}}, plan, error))
        << error.toStdString();
    QHash<int, const VControl::DumpEntry*> byId;
    for (const VControl::DumpEntry& e : contents.entries)
        byId.insert(e.id, &e);
    // Only schemas (and the rights on them) before the extension; the rights on its objects in
    // the step right after it.
    bool made = false, rightsGiven = false;
    for (const VControl::LoadStep& step : plan.steps) {
        for (int id : step.ids) {
            const VControl::DumpEntry& e = *byId.value(id);
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(e.kind, e.tag).toStdString());
            if (e.kind == QLatin1String("EXTENSION") || e.tag.startsWith(QLatin1String("EXTENSION "))) {
                made = true;
                EXPECT_EQ(step.loader, VControl::Loader::ClusterOwner);
            } else if (e.kind == QLatin1String("ACL") && e.tag == QLatin1String("FUNCTION dblink(text)")) {
                EXPECT_TRUE(made);
                EXPECT_EQ(step.loader, VControl::Loader::ClusterOwner);
                rightsGiven = true;
            } else if (!made) {
                EXPECT_TRUE(e.kind == QLatin1String("SCHEMA") || e.kind == QLatin1String("ACL"));
            } else if (!rightsGiven) {
                ADD_FAILURE() << "made after the extension, before the rights on its objects";
            }
        }
    }
    EXPECT_TRUE(made && rightsGiven);

    ASSERT_TRUE(Imports(h, m)) << h.serverLog().toStdString();
    SqlClient after = Owner(h, QStringLiteral("vantorel"));
    EXPECT_EQ(after.query(kExtensions), QStringLiteral("dblink=postgres@aaa"));
    EXPECT_EQ(
        after.query(QStringLiteral("SELECT has_function_privilege('bob', 'aaa.dblink(text)', 'EXECUTE')")),
        QStringLiteral("f"));
    EXPECT_EQ(after.query(QStringLiteral("SELECT count(*) FROM aaa.uses")), QStringLiteral("1"));
}
