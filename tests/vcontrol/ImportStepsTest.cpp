// An import's steps follow the dump's dependencies grouped by who loads them: two owners whose
// objects take turns in the dump's order load in a few steps, not one per turn, and every object
// comes back as its owner's. The dump is the real one the control program exports.
#include "ControlHarness.h"
#include "ImportClients.h"

#include "support/TestEnv.h"
#include "vcontrol/BackupArchive.h"
#include "vcontrol/DumpContents.h"
#include "vcontrol/LoadPlan.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <cstdio>

using namespace vctest;

namespace {

constexpr int kAggregates = 160; // half each owner's, taking turns by name
constexpr int kTables = 60;      // likewise, each with a row and a view over it

// Each owner's state function, and its half of the aggregates, tables and views.
QStringList MadeBy(const QString& owner, int first) {
    QStringList out = {QStringLiteral("CREATE FUNCTION public.%1_step(integer, integer) RETURNS integer "
                                      "LANGUAGE sql IMMUTABLE AS 'SELECT $1 + $2'")
                           .arg(owner)};
    for (int i = first; i < kAggregates; i += 2)
        out << QStringLiteral(
                   "CREATE AGGREGATE public.agg_%1(integer) (sfunc = public.%2_step, stype = integer, "
                   "initcond = '0')")
                   .arg(i, 3, 10, QLatin1Char('0'))
                   .arg(owner);
    for (int i = first; i < kTables; i += 2) {
        const QString n = QStringLiteral("%1").arg(i, 3, 10, QLatin1Char('0'));
        out << QStringLiteral("CREATE TABLE public.t_%1 (v integer)").arg(n)
            << QStringLiteral("INSERT INTO public.t_%1 VALUES (%2)").arg(n).arg(i)
            << QStringLiteral("CREATE VIEW public.v_%1 AS SELECT public.agg_%2(v) AS s FROM public.t_%1")
                   .arg(n, QStringLiteral("%1").arg(i % kAggregates, 3, 10, QLatin1Char('0')));
    }
    return out;
}

} // namespace

TEST(ImportSteps, OwnersTakingTurnsLoadInAFewStepsEachObjectAsItsOwner) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient owner = Owner(h);
        run(owner, {QStringLiteral("CREATE ROLE bob LOGIN PASSWORD '%1'").arg(kBobPassword)});
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("GRANT CREATE ON SCHEMA public TO bob")});
        run(client, MadeBy(QStringLiteral("vantorel"), 0));
        SqlClient bob = As(h, QStringLiteral("bob"), kBobPassword, QStringLiteral("vantorel"));
        run(bob, MadeBy(QStringLiteral("bob"), 1));
    }
    const QString owners = QStringLiteral("SELECT string_agg(n, ',' ORDER BY n) FROM (SELECT proname || '=' "
                                          "|| proowner::regrole AS n FROM pg_proc "
                                          "WHERE pronamespace = 'public'::regnamespace UNION ALL SELECT "
                                          "relname || '=' || relowner::regrole FROM "
                                          "pg_class WHERE relnamespace = 'public'::regnamespace) o");
    const QString rows = QStringLiteral(
        "SELECT sum(s) FROM (SELECT s FROM public.v_000 UNION ALL SELECT s FROM public.v_001 UNION ALL "
        "SELECT s FROM public.v_059) v");
    const QString ownersBefore = Owner(h, QStringLiteral("vantorel")).query(owners);
    ASSERT_EQ(Owner(h, QStringLiteral("vantorel")).query(rows), QStringLiteral("60"));

    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();

    // The plan of the dump the program exported: its entries take turns between the owners, its
    // steps are few.
    QString error;
    VControl::DumpContents contents;
    ASSERT_TRUE(ReadExportedContents(h, "vantorel", contents, error)) << error.toStdString();
    int turns = 0;
    QString last;
    for (const VControl::DumpEntry& e : contents.entries) {
        if (e.kind != QLatin1String("AGGREGATE")) continue;
        turns += e.owner != last;
        last = e.owner;
    }
    EXPECT_EQ(turns, kAggregates);
    VControl::LoadPlan plan;
    ASSERT_TRUE(VControl::PlanLoad(contents, QStringLiteral("vantorel"), {QStringLiteral("postgres")}, {},
                                   plan, error))
        << error.toStdString();
    // The structure, each owner's aggregates, the views over them, each owner's data, the rights.
    std::printf("[ steps ] %lld for %lld entries\n", static_cast<long long>(plan.steps.size()),
                static_cast<long long>(contents.entries.size()));
    EXPECT_LE(plan.steps.size(), 8) << plan.steps.size() << " steps for " << contents.entries.size()
                                    << " entries";

    {
        // Changed after the export: the import takes it back.
        SqlClient owner = Owner(h, QStringLiteral("vantorel"));
        run(owner, {QStringLiteral("DROP VIEW public.v_001"),
                    QStringLiteral("DROP AGGREGATE public.agg_001(integer)"),
                    QStringLiteral("ALTER AGGREGATE public.agg_002(integer) OWNER TO bob")});
    }
    ASSERT_TRUE(Imports(h, m)) << h.serverLog().toStdString();
    SqlClient after = Owner(h, QStringLiteral("vantorel"));
    EXPECT_EQ(after.query(owners), ownersBefore);
    EXPECT_EQ(after.query(rows), QStringLiteral("60"));
    EXPECT_EQ(LoaderRoles(h), QString());
    ExpectPasswordKept(h);
}
