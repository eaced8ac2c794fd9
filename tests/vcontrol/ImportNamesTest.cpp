// The names an import gives what it makes are its own: no client can know one before it is made,
// so a client that makes the names it expects holds nothing up and loses nothing; and the copy of
// a template that an import replaced goes like any other, at once and, when the program was
// killed after the swap, at the next start. Against the real control program and engine.
#include "ControlHarness.h"
#include "ImportClients.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QFileInfo>
#include <QSet>

using namespace vctest;

namespace {

const QString kWorkDatabases =
    QStringLiteral("SELECT coalesce(string_agg(datname, ',' ORDER BY datname), '') FROM pg_database "
                   "WHERE datname LIKE 'vantorel\\_%'");

void ExportNow(const ControlHarness& h, MonitorLink* m) {
    const int before = int(h.serverLog().count(QStringLiteral("Database exported")));
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"), kEventWaitMs, before + 1))
        << h.serverLog().toStdString();
}

QString NotePath(const ControlHarness& h) {
    return h.dataFolder() + QStringLiteral("/Export/.import-note");
}

} // namespace

// vantorel watches the catalog and, for each work database it sees, makes the database that an
// import once named after it ("vantorel_old_" and the same random part). The import succeeds, and
// the databases vantorel made stay vantorel's, untouched.
TEST(ImportNames, AClientMakingTheNamesItExpectsHoldsUpNoImport) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE TABLE public.marker (v text)"),
                     QStringLiteral("INSERT INTO public.marker VALUES ('before')")});
    }
    ASSERT_NO_FATAL_FAILURE(ExportNow(h, m));
    {
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("UPDATE public.marker SET v = 'after'")});
    }

    const ImportRun import(h, m);
    QSet<QString> made;
    testenv::waitFor(
        [&] {
            // Every database is replaced, so a session of the client's lasts one look.
            SqlClient client(h.basePort(), QStringLiteral("postgres"));
            const QString seen = client.query(QStringLiteral(
                "SELECT coalesce(string_agg(datname, ','), '') FROM pg_database WHERE datname LIKE "
                "'vantorel\\_load\\_%'"));
            for (const QString& name : seen.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                const QString expected = QStringLiteral("vantorel_old_") + name.mid(14);
                if (!made.contains(expected) &&
                    client.query(QStringLiteral("CREATE DATABASE %1 TEMPLATE template0").arg(expected))
                        .isEmpty())
                    made.insert(expected);
            }
            return import.ended();
        },
        kEventWaitMs);
    ASSERT_TRUE(import.succeeded()) << h.serverLog().toStdString();
    ASSERT_FALSE(made.isEmpty()) << "no work database was seen while the import ran";
    SqlClient client(h.basePort());
    EXPECT_EQ(client.query(QStringLiteral("SELECT v FROM public.marker")), QStringLiteral("before"));
    SqlClient owner = Owner(h, QStringLiteral("template1"));
    for (const QString& name : made)
        EXPECT_EQ(owner.query(QStringLiteral("SELECT pg_get_userbyid(datdba) || ',' || datallowconn FROM "
                                             "pg_database WHERE datname = '%1'")
                                  .arg(name)),
                  QStringLiteral("vantorel,true"))
            << name.toStdString();
    // The program's own are gone, the client's stay.
    EXPECT_TRUE(testenv::waitFor(
        [&] {
            QStringList left = owner.query(kWorkDatabases).split(QLatin1Char(','), Qt::SkipEmptyParts);
            left.removeIf([&](const QString& n) { return made.contains(n); });
            return left.isEmpty();
        },
        kEventWaitMs))
        << owner.query(kWorkDatabases).toStdString();
}

// An import replaces vantorel's template database; the program is killed once the databases have
// changed places, while the test holds the replaced copy's drop back (a lock on it). The next start
// removes the copy, and the template is the imported one.
TEST(ImportNames, AReplacedTemplateLeavesNoCopyWhenKilledAfterTheSwap) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    {
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE DATABASE tmpl TEMPLATE template0 IS_TEMPLATE true")});
        SqlClient in(h.basePort(), QStringLiteral("tmpl"));
        run(in, {QStringLiteral("CREATE TABLE public.marker (v text)"),
                 QStringLiteral("INSERT INTO public.marker VALUES ('before')")});
    }
    ASSERT_NO_FATAL_FAILURE(ExportNow(h, m));
    {
        SqlClient in(h.basePort(), QStringLiteral("tmpl"));
        run(in, {QStringLiteral("UPDATE public.marker SET v = 'after'")});
    }

    // In "template1", which the import does not replace.
    SqlClient watch = Owner(h, QStringLiteral("template1"));
    run(watch, {QStringLiteral("SET lock_timeout = '100ms'")});
    m->send("kLOA");
    QString copy;
    bool held = false;
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            copy =
                watch.query(QStringLiteral("SELECT coalesce(min(datname), '') FROM pg_database WHERE datname "
                                           "LIKE 'vantorel\\_old\\_%'"));
            if (copy.isEmpty()) return false;
            // A comment's lock on the database keeps its drop waiting.
            held = watch.query(QStringLiteral("BEGIN; COMMENT ON DATABASE %1 IS NULL").arg(copy)).isEmpty();
            return true;
        },
        kEventWaitMs))
        << h.serverLog().toStdString();
    h.process().kill();
    ASSERT_TRUE(h.waitFinished(30000));
    const QByteArray note = readFile(NotePath(h));
    SCOPED_TRACE(QStringLiteral("the copy %1, its drop held back: %2; the note: %3")
                     .arg(copy, held ? QStringLiteral("yes") : QStringLiteral("no"), QString::fromUtf8(note))
                     .toStdString());
    watch.query(QStringLiteral("ROLLBACK"));

    const qsizetype from = h.serverLog().size();
    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count", kEventWaitMs)) << h.errorOutput().toStdString();
    ASSERT_TRUE(h.waitLeftoversSettled()) << h.serverLog().toStdString();
    const QString restart = h.serverLog().mid(from);
    // (Alike lines are written once and counted.)
    if (held) {
        EXPECT_TRUE(restart.contains(QStringLiteral(
            "Interrupted import settled: the import had taken effect; the replaced database ")))
            << restart.toStdString();
    }
    EXPECT_FALSE(restart.contains(QStringLiteral("could not"))) << restart.toStdString();
    SqlClient owner = Owner(h, QStringLiteral("template1"));
    EXPECT_EQ(owner.query(kWorkDatabases), QString());
    EXPECT_EQ(owner.query(QStringLiteral("SELECT datistemplate || ',' || datallowconn FROM pg_database WHERE "
                                         "datname = 'tmpl'")),
              QStringLiteral("true,true"));
    SqlClient in(h.basePort(), QStringLiteral("tmpl"));
    EXPECT_EQ(in.query(QStringLiteral("SELECT v FROM public.marker")), QStringLiteral("before"));
    EXPECT_FALSE(QFileInfo::exists(NotePath(h)));
}

// The copy of a template that an earlier version's import replaced kept its mark, which no drop
// passes: the note names it with its id, and the next start takes the mark off and drops it.
TEST(ImportNames, ACopyOfATemplateThatAnEarlierImportLeftIsRemovedAtTheNextStart) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m);
    SqlClient owner = Owner(h, QStringLiteral("template1"));
    {
        // As the earlier version left it: the client's replaced database, renamed and closed.
        SqlClient client(h.basePort());
        run(client, {QStringLiteral("CREATE DATABASE vantorel_old_beef TEMPLATE template0 IS_TEMPLATE true"),
                     QStringLiteral("ALTER DATABASE vantorel_old_beef ALLOW_CONNECTIONS false")});
    }
    const QString oid =
        owner.query(QStringLiteral("SELECT oid FROM pg_database WHERE datname = 'vantorel_old_beef'"));
    ASSERT_FALSE(oid.isEmpty());
    m->send("kQIT");
    ASSERT_TRUE(m->expect("kQIT"));
    ASSERT_TRUE(h.waitFinished());
    writeFile(NotePath(h), "database vantorel_old_beef " + oid.toUtf8() + '\n');

    const qsizetype from = h.serverLog().size();
    MonitorLink* again = h.launch();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->expect("count", kEventWaitMs)) << h.errorOutput().toStdString();
    ASSERT_TRUE(h.waitLeftoversSettled()) << h.serverLog().toStdString();
    const QString restart = h.serverLog().mid(from);
    EXPECT_TRUE(restart.contains(
        QStringLiteral("Left-over database of an interrupted import removed: vantorel_old_beef")))
        << restart.toStdString();
    EXPECT_EQ(
        Owner(h, QStringLiteral("template1"))
            .query(QStringLiteral("SELECT count(*) FROM pg_database WHERE datname = 'vantorel_old_beef'")),
        QStringLiteral("0"));
    EXPECT_FALSE(QFileInfo::exists(NotePath(h)));
}
