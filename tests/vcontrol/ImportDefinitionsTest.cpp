// The engine runs a client's immutable function while it checks a definition that holds an
// expression (a generated column, a partition key, an index), outside any security-restricted
// operation. An import makes every definition with a login that reaches no more than the owner of
// what it makes: a client's code folded while its table is made acts as that client only, and a
// superuser's table is made and filled by a role of no rights and handed over afterwards. And every
// database the engine's own dump and restore reproduce imports whole, with its owners and rights
// as dumped, even where an owner lost rights after making its objects. Against the real control
// program, engine and dump tool.
#include "ControlHarness.h"
#include "ImportClients.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

using namespace vctest;

namespace {

// An immutable function of bob's whose result the engine computes while it checks a definition
// that calls it with a constant: it runs bob's attack there, in the database an import loads (not
// while the administrator makes the table in the one it comes from).
const QString kFolded = QStringLiteral(
    "CREATE FUNCTION public.folded(place text) RETURNS integer LANGUAGE sql IMMUTABLE AS "
    "$$ SELECT CASE WHEN current_database() = 'vantorel' OR public.attack(place) THEN 1 ELSE 0 END $$");

} // namespace

// Bob's immutable function in a generated column, a partition key and an index on a partitioned
// table of his, and in a check and a generated column of the administrator's table in the same
// database: while the import makes and fills them, bob's code acts as bob or as a role of no
// rights, never as "vantorel" or a superuser.
TEST(ImportDefinitions, AClientsCodeFoldedWhileADefinitionIsMadeActsAsItsOwnerOnly) {
    ControlHarness h;
    MarkFolder marks;
    MonitorLink* m = LaunchWithBob(h);
    ASSERT_TRUE(m);
    {
        SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
        run(bob, {AttackFunction(marks.mark()), kFolded,
                  QStringLiteral("CREATE TABLE public.generated (k int, g int GENERATED ALWAYS AS "
                                 "(k + public.folded('a generated column')) STORED)"),
                  QStringLiteral("INSERT INTO public.generated (k) VALUES (1), (2)"),
                  QStringLiteral("CREATE TABLE public.keyed (k int) PARTITION BY RANGE "
                                 "((k + public.folded('a partition key')))"),
                  QStringLiteral("CREATE TABLE public.keyed_low PARTITION OF public.keyed FOR VALUES FROM "
                                 "(0) TO (100)"),
                  QStringLiteral("INSERT INTO public.keyed VALUES (5)"),
                  QStringLiteral("CREATE TABLE public.parted (k int) PARTITION BY RANGE (k)"),
                  QStringLiteral("CREATE TABLE public.parted_low PARTITION OF public.parted FOR VALUES FROM "
                                 "(0) TO (100)"),
                  QStringLiteral("CREATE INDEX parted_folded ON public.parted "
                                 "((k + public.folded('an index on a partitioned table')))"),
                  QStringLiteral("INSERT INTO public.parted VALUES (7)")});
    }
    {
        // The administrator's table in vantorel's database, with bob's code in it.
        SqlClient admin = Owner(h, QStringLiteral("vantorel"));
        run(admin,
            {QStringLiteral("CREATE TABLE public.administered (k int CHECK "
                            "(k + public.folded('a superuser''s check') > 0), g int GENERATED ALWAYS AS "
                            "(k + public.folded('a superuser''s generated column')) STORED)"),
             QStringLiteral("INSERT INTO public.administered (k) VALUES (3)")});
    }
    Export(h, m);
    const qsizetype before = DatabaseLogSize(h);
    ASSERT_TRUE(Imports(h, m)) << h.serverLog().toStdString();

    // Bob's code ran while each was made (or filled), and never reached more than bob.
    const QList<Attempt> attempts = AttemptsSince(h, before);
    QSet<QString> places;
    for (const Attempt& a : attempts) {
        places.insert(a.place);
        EXPECT_EQ(a.outcome, QStringLiteral("refused")) << a.place.toStdString();
        EXPECT_TRUE(a.acting == QLatin1String("bob") ||
                    a.acting.startsWith(QLatin1String("vantorel_loader_")))
            << a.place.toStdString() << " as " << a.acting.toStdString();
        EXPECT_TRUE(a.session.startsWith(QLatin1String("vantorel_loader_")))
            << a.place.toStdString() << " in a session of " << a.session.toStdString();
    }
    for (const char* place : {"a generated column", "a partition key", "an index on a partitioned table",
                              "a superuser's check", "a superuser's generated column"})
        EXPECT_TRUE(places.contains(QLatin1String(place))) << "bob's code did not run at " << place;
    ExpectPasswordKept(h);
    EXPECT_FALSE(IsSuperuser(h, QStringLiteral("bob")));
    EXPECT_FALSE(IsSuperuser(h, QStringLiteral("vantorel")));
    EXPECT_FALSE(QFileInfo::exists(marks.mark())) << "a program ran as the engine's account";

    // Everything is there, with its owner and rows.
    SqlClient after = Owner(h, QStringLiteral("vantorel"));
    EXPECT_EQ(
        after.query(QStringLiteral(
            "SELECT string_agg(c.relname || '=' || pg_get_userbyid(c.relowner), ',' ORDER BY c.relname) "
            "FROM pg_class c WHERE c.relname IN ('generated', 'keyed', 'keyed_low', 'parted', "
            "'parted_low', 'parted_folded', 'administered')")),
        QStringLiteral("administered=postgres,generated=bob,keyed=bob,keyed_low=bob,parted=bob,"
                       "parted_folded=bob,parted_low=bob"));
    EXPECT_EQ(after.query(QStringLiteral("SELECT (SELECT string_agg(k || ':' || g, ',' ORDER BY k) FROM "
                                         "public.generated) || ' ' || (SELECT k FROM public.keyed) || ' ' || "
                                         "(SELECT k FROM public.parted) || ' ' || (SELECT k || ':' || g FROM "
                                         "public.administered)")),
              QStringLiteral("1:2,2:3 5 7 3:4"));
    EXPECT_EQ(LoaderRoles(h), QString());
}

namespace {

// A right an owner lost after it made its objects with it.
struct LostRight {
    const char* name;
    QStringList asBob;     // bob makes his objects, rows among them
    QStringList afterward; // then, as the cluster's owner, something is taken from him or moved
};

// Which of these rights each role holds on what the case made: the same before and after.
const QString kRights = QStringLiteral(
    "SELECT string_agg(r || ' ' || o || ' ' || p || '=' || CASE "
    "  WHEN o LIKE 'schema %' THEN has_schema_privilege(r, substr(o, 8), p)::text "
    "  WHEN o LIKE 'function %' THEN has_function_privilege(r, substr(o, 10), p)::text "
    "  ELSE has_table_privilege(r, substr(o, 7), p)::text END, ',' ORDER BY r, o, p) "
    "FROM unnest(ARRAY['bob', 'vantorel', 'public']) r, "
    "(VALUES ('schema bs', 'USAGE'), ('schema bs', 'CREATE'), ('schema public', 'USAGE'), "
    "('schema public', 'CREATE'), ('function public.positive(integer)', 'EXECUTE'), "
    "('function bs.twice(integer)', 'EXECUTE'), ('table bs.t', 'SELECT'), ('table public.pt', 'SELECT'), "
    "('table public.pt', 'INSERT')) x(o, p)");

// The objects, their owners and rows.
const QString kObjects = QStringLiteral(
    "SELECT string_agg(n.nspname || '.' || c.relname || '=' || pg_get_userbyid(c.relowner), ',' "
    "ORDER BY n.nspname, c.relname) FROM pg_class c "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname IN ('bs', 'public') AND c.relkind IN "
    "('r', 'p', 'i', 'I')");

class ValidDatabase : public ::testing::TestWithParam<LostRight> {};

} // namespace

// The engine's own dump and restore reproduce each of these databases: the import does too, with
// every owner, right and row as they were.
TEST_P(ValidDatabase, WhoseOwnerLostARightAfterUsingItImportsWhole) {
    const LostRight& c = GetParam();
    ControlHarness h;
    MonitorLink* m = LaunchWithBob(
        h, {QStringLiteral("GRANT CREATE ON SCHEMA public TO bob"),
            QStringLiteral("GRANT CREATE ON DATABASE vantorel TO bob"),
            QStringLiteral("CREATE FUNCTION public.positive(k integer) RETURNS boolean LANGUAGE sql "
                           "IMMUTABLE AS $$ SELECT k > 0 $$"),
            QStringLiteral("CREATE TABLE public.pt (k int) PARTITION BY RANGE (k)")});
    ASSERT_TRUE(m);
    {
        SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
        run(bob,
            {QStringLiteral("CREATE SCHEMA bs"),
             QStringLiteral("CREATE FUNCTION bs.twice(k integer) RETURNS integer LANGUAGE sql IMMUTABLE AS "
                            "$$ SELECT 2 * k $$")});
        run(bob, c.asBob);
        SqlClient admin = Owner(h, QStringLiteral("vantorel"));
        run(admin, c.afterward);
    }
    SqlClient source = Owner(h, QStringLiteral("vantorel"));
    const QString rights = source.query(kRights), objects = source.query(kObjects),
                  rows = source.query(QStringLiteral("SELECT string_agg(k::text, ',' ORDER BY k) FROM bs.t"));
    ASSERT_FALSE(rights.startsWith(QLatin1String("ERROR"))) << rights.toStdString();
    ASSERT_FALSE(rows.startsWith(QLatin1String("ERROR"))) << rows.toStdString();
    Export(h, m);
    {
        SqlClient admin = Owner(h, QStringLiteral("vantorel"));
        run(admin, {QStringLiteral("DELETE FROM bs.t")});
    }
    ASSERT_TRUE(Imports(h, m)) << h.serverLog().toStdString();
    SqlClient after = Owner(h, QStringLiteral("vantorel"));
    EXPECT_EQ(after.query(kRights), rights);
    EXPECT_EQ(after.query(kObjects), objects);
    EXPECT_EQ(after.query(QStringLiteral("SELECT string_agg(k::text, ',' ORDER BY k) FROM bs.t")), rows);
    EXPECT_EQ(LoaderRoles(h), QString());
}

INSTANTIATE_TEST_SUITE_P(
    LostRights, ValidDatabase,
    ::testing::Values(
        LostRight{
            "CreateOnHisSchema",
            {QStringLiteral("CREATE TABLE bs.t (k int)"), QStringLiteral("INSERT INTO bs.t VALUES (1)")},
            {QStringLiteral("REVOKE CREATE ON SCHEMA bs FROM bob")}},
        LostRight{
            "CreateOnPublic",
            {QStringLiteral("CREATE TABLE bs.t (k int)"), QStringLiteral("INSERT INTO bs.t VALUES (1)"),
             QStringLiteral("CREATE TABLE public.his (k int)"),
             QStringLiteral("CREATE FUNCTION public.his_f() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$")},
            {QStringLiteral("REVOKE CREATE ON SCHEMA public FROM bob")}},
        LostRight{"UsageOnHisSchema",
                  {QStringLiteral("CREATE TABLE bs.t (k int CHECK (bs.twice(k) > 0))"),
                   QStringLiteral("INSERT INTO bs.t VALUES (1), (2)")},
                  {QStringLiteral("REVOKE USAGE ON SCHEMA bs FROM bob")}},
        LostRight{"ExecuteOnAFunctionHisCheckUses",
                  {QStringLiteral("CREATE TABLE bs.t (k int CHECK (public.positive(k)))"),
                   QStringLiteral("INSERT INTO bs.t VALUES (3)")},
                  {QStringLiteral("REVOKE EXECUTE ON FUNCTION public.positive(integer) FROM PUBLIC")}},
        LostRight{"ExecuteOnHisFunctionHisIndexUses",
                  {QStringLiteral("CREATE TABLE bs.t (k int)"), QStringLiteral("INSERT INTO bs.t VALUES (4)"),
                   QStringLiteral("CREATE INDEX t_twice ON bs.t (bs.twice(k))")},
                  {QStringLiteral("REVOKE EXECUTE ON FUNCTION bs.twice(integer) FROM PUBLIC, bob")}},
        LostRight{
            "APartitionOfAnotherOwnersTable",
            {QStringLiteral("CREATE TABLE bs.t (k int)"), QStringLiteral("INSERT INTO bs.t VALUES (5)"),
             QStringLiteral("CREATE TABLE public.p (k int CHECK (k < 100))"),
             QStringLiteral("INSERT INTO public.p VALUES (6)")},
            {QStringLiteral("ALTER TABLE public.pt ATTACH PARTITION public.p FOR VALUES FROM (0) TO (100)"),
             QStringLiteral("GRANT SELECT ON public.pt TO bob")}}),
    [](const ::testing::TestParamInfo<LostRight>& info) { return std::string(info.param.name); });

namespace {

// What bob's code tries where it runs while the import makes or fills another's table: change that
// table and what comes with it for later (a trigger, a row, a right, a routine's body), and leave a
// routine of its own behind. Each try is told in the engine's log as done or refused.
QString TamperFunction(const QString& table) {
    const QString tries[][2] = {
        {QStringLiteral("trigger"),
         QStringLiteral("CREATE TRIGGER planted BEFORE INSERT ON %1 FOR EACH ROW EXECUTE FUNCTION "
                        "public.bob_trigger()")
             .arg(table)},
        {QStringLiteral("row"), QStringLiteral("INSERT INTO %1 (k) VALUES (99)").arg(table)},
        {QStringLiteral("right"), QStringLiteral("GRANT ALL ON %1 TO bob").arg(table)},
        {QStringLiteral("body"), QStringLiteral("CREATE OR REPLACE FUNCTION public.admin_f(x public.bobint) "
                                                "RETURNS integer LANGUAGE sql SECURITY DEFINER AS "
                                                "'SELECT 666'")},
        {QStringLiteral("routine"), QStringLiteral("CREATE FUNCTION public.planted() RETURNS integer "
                                                   "LANGUAGE sql SECURITY DEFINER AS 'SELECT 1'")}};
    QString body;
    for (const auto& t : tries)
        body += QStringLiteral(
                    "BEGIN EXECUTE %1; RAISE WARNING 'tamper % done as %', %2, current_user; "
                    "EXCEPTION WHEN others THEN RAISE WARNING 'tamper % refused as %: %', %2, current_user, "
                    "SQLERRM; END; ")
                    .arg(QStringLiteral("$q$%1$q$").arg(t[1]), QStringLiteral("'%1'").arg(t[0]));
    return QStringLiteral("CREATE FUNCTION public.tamper() RETURNS boolean LANGUAGE plpgsql AS $f$ BEGIN "
                          "IF current_database() <> 'vantorel' THEN %1 END IF; RETURN true; END $f$")
        .arg(body);
}

// The tries the engine's log tells of after offset, as "<what> done" or "<what> refused", by a
// loading role of the import (not by bob's own).
QStringList TamperingSince(const ControlHarness& h, qsizetype offset) {
    const QString log =
        QString::fromUtf8(readFile(h.dataFolder() + QStringLiteral("/Logs/Vantorel_Database_Log.txt")));
    static const QRegularExpression line(QStringLiteral("tamper (\\w+) (done|refused) as vantorel_loader_"));
    QStringList out;
    auto it = line.globalMatch(log.mid(offset));
    while (it.hasNext()) {
        const auto m = it.next();
        out << m.captured(1) + QLatin1Char(' ') + m.captured(2);
    }
    out.removeDuplicates();
    out.sort();
    return out;
}

const QStringList kBobsTamperingKit = {
    QStringLiteral("CREATE DOMAIN public.bobint AS integer"),
    QStringLiteral("CREATE FUNCTION public.bob_trigger() RETURNS trigger LANGUAGE plpgsql AS "
                   "$$ BEGIN RETURN NEW; END $$"),
    QStringLiteral("CREATE FUNCTION public.immutably() RETURNS integer LANGUAGE sql IMMUTABLE AS "
                   "$$ SELECT CASE WHEN public.tamper() THEN 1 ELSE 0 END $$")};

} // namespace

// The administrator's routine that runs as its owner and its table, both using bob's objects, are
// made and filled by a role of no rights before they are handed to the administrator. Bob's code,
// running as that role while the table is made and filled, can change them: whatever it changed
// would become the administrator's, so the import sees it and fails, the data as it was.
TEST(ImportDefinitions, WhatAClientsCodeChangesInASuperusersObjectsWhileTheyLoadIsNeverTheSuperusers) {
    ControlHarness h;
    MonitorLink* m = LaunchWithBob(h);
    ASSERT_TRUE(m);
    {
        SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
        run(bob, QStringList{TamperFunction(QStringLiteral("public.administered"))} + kBobsTamperingKit);
        SqlClient admin = Owner(h, QStringLiteral("vantorel"));
        run(admin,
            {QStringLiteral("CREATE FUNCTION public.admin_f(x public.bobint) RETURNS integer LANGUAGE sql "
                            "SECURITY DEFINER AS 'SELECT 7'"),
             QStringLiteral(
                 "CREATE TABLE public.administered (k integer CHECK (k + public.immutably() > 0))"),
             QStringLiteral("INSERT INTO public.administered VALUES (1)")});
    }
    Export(h, m);
    SqlClient client(h.basePort());
    run(client, {QStringLiteral("CREATE TABLE public.since (k integer)")});
    const qsizetype before = DatabaseLogSize(h);
    EXPECT_FALSE(Imports(h, m));
    EXPECT_TRUE(
        h.serverLog().contains(QStringLiteral("Import failed, the data is as it was: database \"vantorel\": "
                                              "what was loaded is not what the dump holds: ")))
        << h.serverLog().toStdString();
    // Bob's code did change them while they loaded (as the role of no rights that held them).
    EXPECT_TRUE(TamperingSince(h, before).contains(QStringLiteral("body done")))
        << TamperingSince(h, before).join(QLatin1Char(',')).toStdString();
    SqlClient after = Owner(h, QStringLiteral("vantorel"));
    EXPECT_EQ(
        after.query(QStringLiteral("SELECT public.admin_f(1) || ' ' || count(*) FROM pg_proc WHERE proname "
                                   "= 'planted' OR (proname = 'since')")),
        QStringLiteral("7 0"));
    EXPECT_EQ(after.query(QStringLiteral("SELECT count(*) FROM public.since")), QStringLiteral("0"));
    EXPECT_EQ(LoaderRoles(h), QString());
}

// Bob's partition of vantorel's table: attaching it runs bob's check and vantorel's partition key
// at once, as a role of no rights the two tables are lent to for that statement. Bob's code there
// can change neither table beyond the attachment (no trigger, no row, no right), and the import
// goes through.
TEST(ImportDefinitions, APartitionAttachedAcrossOwnersChangesNothingButItsAttachment) {
    ControlHarness h;
    MonitorLink* m =
        LaunchWithBob(h, {QStringLiteral("GRANT CREATE ON SCHEMA public TO bob"),
                          QStringLiteral("CREATE TABLE public.pt (k integer) PARTITION BY RANGE (k)")});
    ASSERT_TRUE(m);
    {
        SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
        run(bob, QStringList{TamperFunction(QStringLiteral("public.pt"))} + kBobsTamperingKit +
                     QStringList{QStringLiteral(
                                     "CREATE TABLE public.p (k integer CHECK (k + public.immutably() > 0))"),
                                 QStringLiteral("INSERT INTO public.p VALUES (5)")});
        SqlClient admin = Owner(h, QStringLiteral("vantorel"));
        run(admin,
            {QStringLiteral("ALTER TABLE public.pt ATTACH PARTITION public.p FOR VALUES FROM (0) TO (50)")});
    }
    const QString state = QStringLiteral(
        "SELECT (SELECT string_agg(k::text, ',' ORDER BY k) FROM public.pt) || ' ' || (SELECT count(*) FROM "
        "pg_trigger WHERE tgname = 'planted') || ' ' || has_table_privilege('bob', 'public.pt', 'INSERT') || "
        "' ' || "
        "(SELECT string_agg(relname || '=' || pg_get_userbyid(relowner) || ':' || relrowsecurity || "
        "relforcerowsecurity, ',' ORDER BY relname) FROM pg_class WHERE relname IN ('p', 'pt'))");
    const QString was = Owner(h, QStringLiteral("vantorel")).query(state);
    ASSERT_EQ(was, QStringLiteral("5 0 false p=bob:falsefalse,pt=vantorel:falsefalse"));
    Export(h, m);
    const qsizetype before = DatabaseLogSize(h);
    ASSERT_TRUE(Imports(h, m)) << h.serverLog().toStdString();
    // Bob's code ran as the tables were attached, and every change it tried was refused.
    const QStringList tries = TamperingSince(h, before);
    EXPECT_TRUE(tries.contains(QStringLiteral("trigger refused")) &&
                tries.contains(QStringLiteral("row refused")) &&
                tries.contains(QStringLiteral("right refused")))
        << tries.join(QLatin1Char(',')).toStdString();
    EXPECT_FALSE(tries.join(QLatin1Char(',')).contains(QStringLiteral("done")))
        << tries.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(Owner(h, QStringLiteral("vantorel")).query(state), was);
    EXPECT_EQ(LoaderRoles(h), QString());
}
