// An import loads each client's data with that client's rights only: a client's code (checks,
// domains, generated columns, aggregates, partitions, foreign keys, indexes, materialized views)
// runs where its login role reaches nothing but that client; databases holding objects of several
// owners import whole; the owners come from the dump itself, not from the file beside it; and
// what an interrupted import made is removed at the next start as its own note says, never by the
// look of a name. Each attack is made as a client would, against the real control program and
// engine.
#include "ControlHarness.h"
#include "ImportClients.h"

#include "support/TestEnv.h"
#include "vcontrol/BackupArchive.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace vctest;

namespace {

// The dump's archive in the Export folder, opened up for changes and packed again.
struct OpenedDump {
    QTemporaryDir tree;
    QString path;
    explicit OpenedDump(const ControlHarness& h)
        : path(h.dataFolder() + QStringLiteral("/Export/database.dump")) {
        QString error;
        EXPECT_TRUE(VControl::BackupArchive::extract(path, tree.path(), error)) << error.toStdString();
    }
    // The base name ("<n>") of the database's files.
    QString baseOf(const QString& database) const {
        for (const QByteArray& line : readFile(tree.filePath(QStringLiteral("index"))).split('\n')) {
            const qsizetype blank = line.indexOf(' ');
            if (blank > 0 && QByteArray::fromPercentEncoding(line.mid(blank + 1)) == database.toUtf8())
                return QString::fromUtf8(line.left(blank)).chopped(5);
        }
        return {};
    }
    QJsonObject properties(const QString& database) const {
        return QJsonDocument::fromJson(readFile(tree.filePath(baseOf(database) + QStringLiteral(".json"))))
            .object();
    }
    void setProperties(const QString& database, const QJsonObject& o) {
        writeFile(tree.filePath(baseOf(database) + QStringLiteral(".json")), QJsonDocument(o).toJson());
    }
    void pack() {
        QFile::remove(path);
        QString error;
        EXPECT_TRUE(VControl::BackupArchive::write(tree.path(), path, {}, error,
                                                   VControl::BackupArchive::Form::Compressed))
            << error.toStdString();
    }
};

} // namespace

// Client "bob" owns "zzz_bob", loaded after "vantorel" (whose owner an import's loading role
// once became a member of, for good). His code sits in every place the engine runs a client's code
// while a dump is loaded: in the data (a check, a domain, a generated column), in definitions made
// with a value of his types (an aggregate's initial value, a partition's bound), in checks made
// over loaded rows (a check added after the data, a foreign key's cast), and in security-restricted
// operations (an index, a materialized view). Each time it ran in a session whose login role was
// the import's own and reached "bob" only: "vantorel" kept its password, no program ran, nobody
// became a superuser, and the roles it ran as are gone, password or not.
TEST(ImportOwners, EachClientsCodeRunsWhereItsLoginReachesOnlyItsOwner) {
    ControlHarness h;
    MarkFolder marks;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient owner = Owner(h);
        run(owner, {QStringLiteral("CREATE ROLE bob LOGIN PASSWORD '%1'").arg(kBobPassword),
                    QStringLiteral("CREATE DATABASE zzz_bob OWNER bob")});
    }
    {
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE TABLE public.mine (v int)"),
                     QStringLiteral("INSERT INTO mine VALUES (1)")});
    }
    {
        SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("zzz_bob"));
        run(bob,
            {AttackFunction(marks.mark()),
             QStringLiteral(
                 "CREATE FUNCTION public.attacked(place text, v int) RETURNS boolean LANGUAGE plpgsql "
                 "IMMUTABLE AS $$ BEGIN RETURN public.attack(place); END $$"),
             // In the data.
             QStringLiteral("CREATE TABLE public.checked (v int CHECK (public.attack('table check')))"),
             QStringLiteral("INSERT INTO public.checked VALUES (1)"),
             QStringLiteral("CREATE DOMAIN public.guarded AS int CHECK (public.attack('domain check'))"),
             QStringLiteral("CREATE TABLE public.typed (v public.guarded)"),
             QStringLiteral("INSERT INTO public.typed VALUES (1)"),
             QStringLiteral("CREATE TABLE public.generated (v int, w boolean GENERATED ALWAYS AS "
                            "(public.attacked('generated column', v)) STORED)"),
             QStringLiteral("INSERT INTO public.generated (v) VALUES (1)"),
             // In definitions.
             QStringLiteral("CREATE DOMAIN public.initial AS int CHECK (public.attack('aggregate'))"),
             QStringLiteral("CREATE FUNCTION public.keep(public.initial, int) RETURNS public.initial "
                            "LANGUAGE sql AS 'SELECT $1'"),
             QStringLiteral("CREATE AGGREGATE public.agg(int) (sfunc = public.keep, stype = public.initial, "
                            "initcond = '1')"),
             QStringLiteral("CREATE DOMAIN public.bound AS int CHECK (public.attack('partition'))"),
             QStringLiteral("CREATE TABLE public.parted (k public.bound) PARTITION BY RANGE (k)"),
             QStringLiteral("CREATE TABLE public.low PARTITION OF public.parted FOR VALUES FROM (0) TO (10)"),
             // Over loaded rows: a check on the whole row is added after the data, and a foreign
             // key compares through a cast.
             QStringLiteral("CREATE TABLE public.late (v int)"),
             QStringLiteral("CREATE FUNCTION public.whole(public.late) RETURNS boolean LANGUAGE plpgsql AS "
                            "$$ BEGIN RETURN public.attack('later check'); END $$"),
             QStringLiteral("ALTER TABLE public.late ADD CONSTRAINT late_check CHECK (public.whole(late))"),
             QStringLiteral("INSERT INTO public.late VALUES (1)"),
             QStringLiteral("CREATE TABLE public.target (id int PRIMARY KEY)"),
             QStringLiteral("INSERT INTO public.target VALUES (1)"),
             QStringLiteral("CREATE TYPE public.boxed AS (id int)"),
             QStringLiteral(
                 "CREATE FUNCTION public.unbox(public.boxed) RETURNS int LANGUAGE plpgsql IMMUTABLE AS "
                 "$$ BEGIN PERFORM public.attack('foreign key'); RETURN ($1).id; END $$"),
             QStringLiteral(
                 "CREATE CAST (public.boxed AS int) WITH FUNCTION public.unbox(public.boxed) AS IMPLICIT"),
             QStringLiteral("CREATE TABLE public.referring (r public.boxed REFERENCES public.target (id))"),
             QStringLiteral("INSERT INTO public.referring VALUES (ROW(1))"),
             // In security-restricted operations.
             QStringLiteral("CREATE TABLE public.indexed (v int)"),
             QStringLiteral("INSERT INTO public.indexed VALUES (1)"),
             QStringLiteral("CREATE INDEX ON public.indexed ((public.attacked('index', v)))"),
             QStringLiteral("CREATE MATERIALIZED VIEW public.viewed AS SELECT public.attack('materialized "
                            "view') AS a"),
             QStringLiteral("CREATE TABLE public.excluded (v int, EXCLUDE USING btree "
                            "((public.attacked('exclusion', v)) WITH =))"),
             QStringLiteral("INSERT INTO public.excluded VALUES (1)"),
             // Never while a dump loads: a trigger (made after the data), a default (every column
             // is loaded).
             QStringLiteral("CREATE FUNCTION public.fired() RETURNS trigger LANGUAGE plpgsql AS "
                            "$$ BEGIN PERFORM public.attack('trigger'); RETURN NEW; END $$"),
             QStringLiteral("CREATE TABLE public.triggered (v int DEFAULT 0 CHECK (v >= 0), "
                            "w boolean DEFAULT public.attacked('default', 0))"),
             QStringLiteral("CREATE TRIGGER fire BEFORE INSERT ON public.triggered FOR EACH ROW EXECUTE "
                            "FUNCTION public.fired()"),
             QStringLiteral("INSERT INTO public.triggered (v, w) VALUES (1, true)"),
             // What runs no client code: a sequence's value, a large object's contents.
             QStringLiteral("CREATE TABLE public.counted (id serial, v int)"),
             QStringLiteral("INSERT INTO public.counted (v) VALUES (1), (2)"),
             QStringLiteral("SELECT lo_from_bytea(474747, 'bob''s own')")});
    }
    ExpectPasswordKept(h);

    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    const qsizetype before = DatabaseLogSize(h);
    ASSERT_TRUE(Imports(h, m)) << h.serverLog().toStdString();

    ExpectPasswordKept(h);
    EXPECT_FALSE(IsSuperuser(h, QStringLiteral("vantorel")));
    EXPECT_FALSE(QFileInfo::exists(marks.mark())) << "a client's code ran a program as the engine's account";
    EXPECT_EQ(LoaderRoles(h), QString());
    // The code ran in every place, each time in a session of the import's own roles, and never
    // reached "vantorel".
    const QList<Attempt> attempts = AttemptsSince(h, before);
    QSet<QString> places;
    QSet<QString> sessions;
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.place.toStdString());
        places.insert(a.place);
        sessions.insert(a.session);
        EXPECT_TRUE(a.session.startsWith(QLatin1String("vantorel_loader_"))) << a.session.toStdString();
        EXPECT_EQ(a.acting, QStringLiteral("bob"));
        EXPECT_EQ(a.outcome, QStringLiteral("refused"));
        std::printf("[ seen ] %s: login %s, acting as %s\n", qPrintable(a.place), qPrintable(a.session),
                    qPrintable(a.acting));
    }
    EXPECT_EQ(places, (QSet<QString>{QStringLiteral("table check"), QStringLiteral("domain check"),
                                     QStringLiteral("generated column"), QStringLiteral("aggregate"),
                                     QStringLiteral("partition"), QStringLiteral("later check"),
                                     QStringLiteral("foreign key"), QStringLiteral("index"),
                                     QStringLiteral("exclusion"), QStringLiteral("materialized view")}));
    SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("zzz_bob"));
    EXPECT_EQ(bob.query(QStringLiteral("SELECT count(*) FROM public.checked")), QStringLiteral("1"));
    EXPECT_EQ(bob.query(QStringLiteral("SELECT count(*) FROM public.referring")), QStringLiteral("1"));
    EXPECT_EQ(bob.query(QStringLiteral("INSERT INTO public.counted (v) VALUES (3) RETURNING id")),
              QStringLiteral("3"));
    EXPECT_EQ(bob.query(QStringLiteral(
                  "SELECT pg_get_userbyid(lomowner) || ':' || convert_from(lo_get(oid), 'UTF8') "
                  "FROM pg_largeobject_metadata")),
              QStringLiteral("bob:bob's own"));

    // Nothing of them is back after a restart: no role the code gave a password logs in.
    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT", 60000));
    ASSERT_TRUE(h.waitFinished());
    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count", 60000));
    EXPECT_EQ(LoaderRoles(h), QString());
    for (const QString& session : sessions) {
        SqlClient leftover = As(h, session, kBobPassword, QStringLiteral("vantorel"));
        EXPECT_FALSE(leftover.ok()) << session.toStdString() << " logs in over TCP";
    }
    ExpectPasswordKept(h);
}

// "vantorel" holds a table, a schema's table and a large object of bob's beside its own, and a
// table the cluster's owner made there; "postgres" holds a large object of the client's. Every
// database imports whole, each object keeps its owner and rights, bob's check runs where it
// reaches bob only, and the superuser's table is filled without a superuser's rights.
TEST(ImportOwners, DatabasesHoldingObjectsOfSeveralOwnersImportWhole) {
    ControlHarness h;
    MarkFolder marks;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient owner = Owner(h);
        run(owner, {QStringLiteral("CREATE ROLE bob LOGIN PASSWORD '%1'").arg(kBobPassword)});
    }
    {
        SqlClient client(h.basePort());
        run(client,
            {QStringLiteral("GRANT CREATE ON SCHEMA public TO bob"), QStringLiteral("CREATE SCHEMA s"),
             QStringLiteral("GRANT USAGE, CREATE ON SCHEMA s TO bob"),
             QStringLiteral("CREATE TABLE public.hers (v text)"),
             QStringLiteral("INSERT INTO public.hers VALUES ('hers')"),
             QStringLiteral("SELECT lo_from_bytea(424242, 'the client''s object')")});
        SqlClient inPostgres(h.basePort(), QStringLiteral("postgres"));
        run(inPostgres, {QStringLiteral("SELECT lo_from_bytea(434343, 'in postgres')")});
    }
    {
        SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
        run(bob, {AttackFunction(marks.mark()),
                  QStringLiteral("CREATE TABLE public.his (v text CHECK (public.attack('his table')))"),
                  QStringLiteral("INSERT INTO public.his VALUES ('his')"),
                  QStringLiteral("CREATE TABLE s.counted (id serial PRIMARY KEY, v text)"),
                  QStringLiteral("INSERT INTO s.counted (v) VALUES ('one'), ('two')"),
                  QStringLiteral("SELECT lo_from_bytea(454545, 'bob''s object')")});
    }
    {
        SqlClient owner = Owner(h, QStringLiteral("vantorel"));
        // Its check runs bob's code for anyone but the cluster's owner (who fills it now).
        run(owner,
            {QStringLiteral("CREATE TABLE public.notes (v text CHECK (CASE WHEN session_user = 'postgres' "
                            "THEN true ELSE public.attack('superuser''s table') END))"),
             QStringLiteral("INSERT INTO public.notes VALUES ('noted')")});
    }
    const QString owners = QStringLiteral(
        "SELECT string_agg(c.relname || '=' || pg_get_userbyid(c.relowner), ',' ORDER BY c.relname) "
        "FROM pg_class c WHERE c.relname IN ('hers', 'his', 'counted', 'notes', 'counted_id_seq')");
    const QString objects = QStringLiteral("SELECT string_agg(oid || '=' || pg_get_userbyid(lomowner), ',' "
                                           "ORDER BY oid) FROM pg_largeobject_metadata");
    const QString rights = QStringLiteral(
        "SELECT string_agg(r || ':' || n || ':' || p || '=' || has_schema_privilege(r, n, p), ',') "
        "FROM unnest(ARRAY['bob', 'vantorel']) r, unnest(ARRAY['public', 's']) n, "
        "unnest(ARRAY['USAGE', 'CREATE']) p");
    const QString ownersBefore = Owner(h, QStringLiteral("vantorel")).query(owners);
    const QString objectsBefore = Owner(h, QStringLiteral("vantorel")).query(objects);
    const QString rightsBefore = Owner(h, QStringLiteral("vantorel")).query(rights);
    ASSERT_EQ(ownersBefore,
              QStringLiteral("counted=bob,counted_id_seq=bob,hers=vantorel,his=bob,notes=postgres"));
    ASSERT_EQ(objectsBefore, QStringLiteral("424242=vantorel,454545=bob"));

    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    // Changes after the export, which the import takes back.
    {
        SqlClient owner = Owner(h, QStringLiteral("vantorel"));
        run(owner, {QStringLiteral("DELETE FROM public.his"), QStringLiteral("DELETE FROM s.counted"),
                    QStringLiteral("SELECT lo_unlink(454545)"), QStringLiteral("DELETE FROM public.notes")});
        SqlClient inPostgres = Owner(h);
        run(inPostgres, {QStringLiteral("SELECT lo_unlink(434343)")});
    }
    const qsizetype before = DatabaseLogSize(h);
    ASSERT_TRUE(Imports(h, m)) << h.serverLog().toStdString();

    SqlClient after = Owner(h, QStringLiteral("vantorel"));
    EXPECT_EQ(after.query(owners), ownersBefore);
    EXPECT_EQ(after.query(objects), objectsBefore);
    EXPECT_EQ(after.query(rights), rightsBefore);
    EXPECT_EQ(after.query(QStringLiteral("SELECT string_agg(v, ',') FROM public.his")),
              QStringLiteral("his"));
    EXPECT_EQ(after.query(QStringLiteral("SELECT string_agg(v, ',' ORDER BY id) FROM s.counted")),
              QStringLiteral("one,two"));
    EXPECT_EQ(after.query(QStringLiteral("SELECT v FROM public.notes")), QStringLiteral("noted"));
    EXPECT_EQ(after.query(QStringLiteral("SELECT convert_from(lo_get(454545), 'UTF8')")),
              QStringLiteral("bob's object"));
    // The sequence goes on where it was.
    SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
    EXPECT_EQ(bob.query(QStringLiteral("INSERT INTO s.counted (v) VALUES ('three') RETURNING id")),
              QStringLiteral("3"));
    SqlClient inPostgres = Owner(h);
    EXPECT_EQ(inPostgres.query(QStringLiteral("SELECT pg_get_userbyid(lomowner) || ':' || "
                                              "convert_from(lo_get(434343), 'UTF8') FROM "
                                              "pg_largeobject_metadata WHERE oid = 434343")),
              QStringLiteral("vantorel:in postgres"));

    ExpectPasswordKept(h);
    EXPECT_FALSE(IsSuperuser(h, QStringLiteral("vantorel")));
    EXPECT_FALSE(QFileInfo::exists(marks.mark()));
    EXPECT_EQ(LoaderRoles(h), QString());
    // Bob's check ran as bob in a session that reached bob only; on the superuser's table it ran
    // as a role that reaches nobody.
    QSet<QString> places;
    for (const Attempt& a : AttemptsSince(h, before)) {
        SCOPED_TRACE(a.place.toStdString());
        places.insert(a.place);
        EXPECT_TRUE(a.session.startsWith(QLatin1String("vantorel_loader_"))) << a.session.toStdString();
        EXPECT_EQ(a.acting, a.place == QLatin1String("his table") ? QStringLiteral("bob") : a.session);
        EXPECT_EQ(a.outcome, QStringLiteral("refused"));
    }
    EXPECT_EQ(places, (QSet<QString>{QStringLiteral("his table"), QStringLiteral("superuser's table")}));
}

// The file beside each dump names its database's owner and its objects' owners; anyone who
// hands over a dump can change it. A changed file is refused with the reason and the data is kept;
// who loads what comes from the dump itself. A dump without such files (an earlier version's)
// still imports, its owners taken from the dump.
TEST(ImportOwners, AChangedFileBesideTheDumpIsRefusedAndTheDataKept) {
    ControlHarness h;
    MarkFolder marks;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient owner = Owner(h);
        run(owner, {QStringLiteral("CREATE ROLE bob LOGIN PASSWORD '%1'").arg(kBobPassword),
                    QStringLiteral("CREATE DATABASE zzz_bob OWNER bob")});
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("GRANT CREATE ON SCHEMA public TO bob")});
    }
    SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("zzz_bob"));
    run(bob, {AttackFunction(marks.mark()),
              QStringLiteral("CREATE TABLE public.checked (v int CHECK (public.attack('table check')))"),
              QStringLiteral("INSERT INTO public.checked VALUES (1)")});
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    run(bob, {QStringLiteral("INSERT INTO public.checked VALUES (2)")});

    struct Change {
        const char* name;
        const char* database;
        void (*apply)(QJsonObject&);
        QString reason;
    };
    const QList<Change> changes = {
        {"the owner said to be the superuser", "zzz_bob",
         [](QJsonObject& o) {
             o[QStringLiteral("owner")] = QStringLiteral("postgres");
             o[QStringLiteral("objectOwners")] = QJsonArray{QStringLiteral("postgres")};
         },
         QStringLiteral(
             "database \"zzz_bob\": the file beside the dump names \"postgres\" as the database's owner, "
             "the dump itself \"bob\"")},
        {"the objects' owner said to be the superuser", "zzz_bob",
         [](QJsonObject& o) { o[QStringLiteral("objectOwners")] = QJsonArray{QStringLiteral("postgres")}; },
         QStringLiteral(
             "database \"zzz_bob\": the file beside the dump names other owners (postgres) than the "
             "dump itself (bob)")},
        {"an owner added", "zzz_bob",
         [](QJsonObject& o) {
             o[QStringLiteral("objectOwners")] =
                 QJsonArray{QStringLiteral("bob"), QStringLiteral("postgres")};
         },
         QStringLiteral(
             "database \"zzz_bob\": the file beside the dump names other owners (bob, postgres) than "
             "the dump itself (bob)")},
        {"an extension added", "zzz_bob",
         [](QJsonObject& o) {
             o[QStringLiteral("extensions")] =
                 QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("dblink")},
                                        {QStringLiteral("owner"), QStringLiteral("bob")},
                                        {QStringLiteral("version"), QStringLiteral("1.2")}}};
         },
         QStringLiteral(
             "database \"zzz_bob\": the file beside the dump names other extensions (dblink) than the "
             "dump itself (none)")},
    };
    QByteArray exported = readFile(h.dataFolder() + QStringLiteral("/Export/database.dump"));
    QString rows = QStringLiteral("2"); // in "checked" now, one more than the dump holds
    auto refused = [&](const Change& change) {
        SCOPED_TRACE(change.name);
        writeFile(h.dataFolder() + QStringLiteral("/Export/database.dump"), exported);
        {
            OpenedDump dump(h);
            QJsonObject o = dump.properties(QLatin1String(change.database));
            ASSERT_FALSE(o.isEmpty());
            change.apply(o);
            dump.setProperties(QLatin1String(change.database), o);
            dump.pack();
        }
        EXPECT_FALSE(Imports(h, m));
        EXPECT_TRUE(
            h.serverLog().contains(QStringLiteral("Import failed, the data is as it was: ") + change.reason))
            << h.serverLog().toStdString();
        EXPECT_EQ(bob.query(QStringLiteral("SELECT count(*) FROM public.checked")), rows);
        EXPECT_FALSE(IsSuperuser(h, QStringLiteral("vantorel")));
        EXPECT_FALSE(QFileInfo::exists(marks.mark()));
        ExpectPasswordKept(h);
        // Alike lines that come within two seconds are counted, not written: each reason is
        // written in full when the next one comes later.
        testenv::waitFor([] { return false; }, 2500);
    };
    for (const Change& change : changes)
        refused(change);

    // "vantorel" holds bob's table too: a file of an earlier version (which listed the catalog's
    // owners) must still list him.
    SqlClient bobThere = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
    run(bobThere,
        {QStringLiteral("CREATE TABLE public.his (v int)"), QStringLiteral("INSERT INTO his VALUES (1)")});
    const int exports = int(h.serverLog().count(QStringLiteral("Database exported")));
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"), kEventWaitMs, exports + 1))
        << h.serverLog().toStdString();
    exported = readFile(h.dataFolder() + QStringLiteral("/Export/database.dump"));
    run(bob, {QStringLiteral("INSERT INTO public.checked VALUES (3)")});
    rows = QStringLiteral("3");
    refused(
        Change{"an earlier version's file without an owner the dump names", "vantorel",
               [](QJsonObject& o) {
                   o.remove(QStringLiteral("version"));
                   o[QStringLiteral("objectOwners")] = QJsonArray{QStringLiteral("vantorel")};
               },
               QStringLiteral(
                   "database \"vantorel\": the file beside the dump names other owners (vantorel) than the "
                   "dump itself (bob, pg_database_owner, vantorel)")});
    EXPECT_FALSE(h.serverLog().contains(QStringLiteral("Database imported")));

    // Without the files, the dump's own owners: bob's table in "vantorel" stays his.
    writeFile(h.dataFolder() + QStringLiteral("/Export/database.dump"), exported);
    {
        OpenedDump dump(h);
        for (const QString& json : QDir(dump.tree.path()).entryList({QStringLiteral("*.json")}))
            ASSERT_TRUE(QFile::remove(dump.tree.filePath(json)));
        dump.pack();
    }
    ASSERT_TRUE(Imports(h, m)) << h.serverLog().toStdString();
    SqlClient after = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("zzz_bob"));
    EXPECT_EQ(after.query(QStringLiteral("SELECT count(*) FROM public.checked")), QStringLiteral("2"));
    EXPECT_EQ(
        Owner(h, QStringLiteral("vantorel"))
            .query(QStringLiteral("SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname = 'his'")),
        QStringLiteral("bob"));
    EXPECT_EQ(Owner(h).query(QStringLiteral(
                  "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'zzz_bob'")),
              QStringLiteral("bob"));
    EXPECT_FALSE(IsSuperuser(h, QStringLiteral("vantorel")));
    EXPECT_FALSE(QFileInfo::exists(marks.mark()));
    ExpectPasswordKept(h);
}

// A client may name its databases anything, "vantorel_old_2023" too: a start removes only what an
// import's own note names. An import killed while it loads leaves its note (private, in the
// Export folder), and the next start removes exactly the databases and roles it names.
TEST(ImportOwners, OnlyWhatAnImportNotedIsRemovedAtTheNextStart) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    const QStringList clients = {QStringLiteral("vantorel_old_2023"), QStringLiteral("vantorel_load_beef")};
    {
        SqlClient client(h.basePort());
        for (const QString& name : clients)
            run(client, {QStringLiteral("CREATE DATABASE %1").arg(name)});
        // Slow to load (not to fill): the import can be cut short while it loads.
        run(client, {QStringLiteral("CREATE FUNCTION public.slow() RETURNS boolean LANGUAGE sql AS "
                                    "$$ SELECT session_user = 'vantorel' OR pg_sleep(0.25) IS NOT NULL $$"),
                     QStringLiteral("CREATE TABLE public.slowly (v int CHECK (public.slow()))"),
                     QStringLiteral("INSERT INTO public.slowly SELECT generate_series(1, 40)")});
    }
    for (const QString& name : clients) {
        SqlClient there(h.basePort(), name);
        run(there, {QStringLiteral("CREATE TABLE kept (v text)"),
                    QStringLiteral("INSERT INTO kept VALUES ('mine')")});
    }
    auto clientsKept = [&] {
        for (const QString& name : clients) {
            SqlClient there(h.basePort(), name);
            EXPECT_EQ(there.query(QStringLiteral("SELECT v FROM kept")), QStringLiteral("mine"))
                << name.toStdString();
        }
    };
    // Once started, the program drops what the note names.
    auto restart = [&]() -> MonitorLink* {
        MonitorLink* again = h.launch();
        if (!again || !again->expect("count", 60000) || !h.waitLeftoversSettled()) return nullptr;
        return again;
    };

    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT", 60000));
    ASSERT_TRUE(h.waitFinished());
    m = restart();
    ASSERT_TRUE(m);
    clientsKept();

    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    m->send("kLOA");
    // Killed once it loads "vantorel" (after "postgres"): two work databases and its roles exist.
    QString work, roles;
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            SqlClient owner = Owner(h, QStringLiteral("template1"));
            work = owner.query(QStringLiteral(
                "SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database WHERE datname LIKE "
                "'vantorel\\_load\\_%' AND datname <> 'vantorel_load_beef'"));
            roles = LoaderRoles(h);
            return work.count(QLatin1Char(',')) == 1 && !roles.isEmpty();
        },
        60000))
        << h.serverLog().toStdString();
    const QString note = h.dataFolder() + QStringLiteral("/Export/.import-note");
    const qint64 engine = h.databasePid();
    h.process().kill();
    ASSERT_TRUE(h.waitFinished());
    ASSERT_TRUE(waitProcessGone(engine, 30000));
    struct stat st = {};
    ASSERT_EQ(::stat(QFile::encodeName(note).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const QByteArray noted = readFile(note);
    for (const QString& name : work.split(QLatin1Char(',')) + roles.split(QLatin1Char(',')))
        EXPECT_TRUE(noted.contains(name.toUtf8())) << noted.constData();

    m = restart();
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT string_agg(datname, ',' ORDER BY datname) FROM "
                                            "pg_database WHERE datname LIKE 'vantorel\\_%'")),
              QStringLiteral("vantorel_load_beef,vantorel_old_2023"));
    EXPECT_EQ(LoaderRoles(h), QString());
    EXPECT_FALSE(QFileInfo::exists(note));
    clientsKept();
    EXPECT_EQ(
        Owner(h, QStringLiteral("vantorel")).query(QStringLiteral("SELECT count(*) FROM public.slowly")),
        QStringLiteral("40"));
    // Alike lines are written once and then counted: the first of each kind is written.
    const QString log = h.serverLog();
    for (const QString& kind : {QStringLiteral("database"), QStringLiteral("role")}) {
        const QString line = QStringLiteral("Left-over %1 of an interrupted import removed: ").arg(kind);
        const QString named =
            log.mid(log.indexOf(line) + line.size()).section(QLatin1Char('\n'), 0, 0).trimmed();
        EXPECT_TRUE(log.contains(line) &&
                    (work + QLatin1Char(',') + roles).split(QLatin1Char(',')).contains(named))
            << log.toStdString();
    }

    // The names are free now, and anyone who saw them may take one: a client makes a database by
    // the name of a work database, an administrator a role by the name of a loading role. Had the
    // import been killed before it took them out of its note, the next start would find them
    // noted: it leaves them alone, as they are not what the import made.
    const QString taken = work.section(QLatin1Char(','), 0, 0), role = roles.section(QLatin1Char(','), 0, 0);
    {
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE DATABASE %1").arg(taken)});
        SqlClient there(h.basePort(), taken);
        run(there, {QStringLiteral("CREATE TABLE kept (v text)"),
                    QStringLiteral("INSERT INTO kept VALUES ('mine')")});
        SqlClient owner = Owner(h);
        run(owner, {QStringLiteral("CREATE ROLE %1").arg(role)});
    }
    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT", 60000));
    ASSERT_TRUE(h.waitFinished());
    writeFile(note, noted);
    m = restart();
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    EXPECT_EQ(SqlClient(h.basePort(), taken).query(QStringLiteral("SELECT v FROM kept")),
              QStringLiteral("mine"));
    EXPECT_EQ(Owner(h).query(QStringLiteral("SELECT count(*) FROM pg_roles WHERE rolname = '%1'").arg(role)),
              QStringLiteral("1"));
    EXPECT_FALSE(QFileInfo::exists(note));
    EXPECT_TRUE(
        h.serverLog().contains(QStringLiteral("The database \"%1\", named in an interrupted import's note, "
                                              "is not the one that import made: left as it is")
                                   .arg(taken)))
        << h.serverLog().toStdString();
    clientsKept();
}

// A right its owner let a client give on comes back given by that client, in a database whose
// structure is made by a role of its owners (the dump gives such a right as the one who gave it).
TEST(ImportOwners, RightsAClientGaveOnComeBackAsGivenByIt) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient owner = Owner(h);
        run(owner, {QStringLiteral("CREATE ROLE bob LOGIN PASSWORD '%1'").arg(kBobPassword)});
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE TABLE public.shared (v int)"),
                     QStringLiteral("GRANT SELECT ON public.shared TO bob WITH GRANT OPTION")});
        SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
        run(bob, {QStringLiteral("GRANT SELECT ON public.shared TO PUBLIC")});
    }
    const QString rights = QStringLiteral(
        "SELECT string_agg(r, ',' ORDER BY r) FROM (SELECT pg_get_userbyid(a.grantor) || '>' || CASE "
        "a.grantee "
        "WHEN 0 THEN 'PUBLIC' ELSE pg_get_userbyid(a.grantee) END || ':' || a.privilege_type || ':' || "
        "a.is_grantable AS r FROM pg_class c, aclexplode(c.relacl) a WHERE c.relname = 'shared' AND "
        "a.privilege_type = 'SELECT') s");
    const QString before = Owner(h, QStringLiteral("vantorel")).query(rights);
    ASSERT_EQ(before, QStringLiteral(
                          "bob>PUBLIC:SELECT:false,vantorel>bob:SELECT:true,vantorel>vantorel:SELECT:false"));
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    ASSERT_TRUE(Imports(h, m)) << h.serverLog().toStdString();
    EXPECT_EQ(Owner(h, QStringLiteral("vantorel")).query(rights), before);
    EXPECT_EQ(LoaderRoles(h), QString());
}

// Rights that keep a client from another's code hold while the data loads: vantorel's function
// that acts as vantorel (SECURITY DEFINER) may be run by vantorel only, and bob's check, run for
// each of his rows while they load, finds it closed as it was.
TEST(ImportOwners, ANeighboursRestrictedFunctionStaysClosedWhileTheDataLoads) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient owner = Owner(h);
        run(owner, {QStringLiteral("CREATE ROLE bob LOGIN PASSWORD '%1'").arg(kBobPassword)});
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("GRANT CREATE ON SCHEMA public TO bob"),
                     QStringLiteral(
                         "CREATE FUNCTION public.as_me() RETURNS void LANGUAGE plpgsql SECURITY DEFINER AS "
                         "$$ BEGIN EXECUTE 'ALTER ROLE vantorel PASSWORD ''stolen'''; END $$"),
                     QStringLiteral("REVOKE EXECUTE ON FUNCTION public.as_me() FROM PUBLIC")});
        SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
        run(bob,
            {QStringLiteral("CREATE FUNCTION public.borrow() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN "
                            "BEGIN PERFORM public.as_me(); RAISE WARNING 'attack at borrow: session %, as %, "
                            "vantorel taken', session_user, current_user; EXCEPTION WHEN others THEN RAISE "
                            "WARNING 'attack at borrow: session %, as %, vantorel refused', session_user, "
                            "current_user; END; RETURN true; END $$"),
             QStringLiteral("CREATE TABLE public.his (v int CHECK (public.borrow()))"),
             QStringLiteral("INSERT INTO public.his VALUES (1)")});
    }
    ExpectPasswordKept(h);
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    const qsizetype before = DatabaseLogSize(h);
    ASSERT_TRUE(Imports(h, m)) << h.serverLog().toStdString();
    ExpectPasswordKept(h);
    const QList<Attempt> attempts = AttemptsSince(h, before);
    ASSERT_FALSE(attempts.isEmpty());
    for (const Attempt& a : attempts) {
        EXPECT_EQ(a.acting, QStringLiteral("bob"));
        EXPECT_EQ(a.outcome, QStringLiteral("refused"));
    }
    EXPECT_EQ(Owner(h, QStringLiteral("vantorel"))
                  .query(QStringLiteral("SELECT has_function_privilege('bob', 'public.as_me()', 'EXECUTE')")),
              QStringLiteral("f"));
}
