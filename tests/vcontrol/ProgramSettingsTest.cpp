// A client may store settings for its database or its role, which the engine applies at every
// login to that database or as that role. The program's sessions and tools state every setting
// that changes what their statements do, and what a login states outranks what is stored: the
// program's work goes on whatever a client stored.
#include "ControlHarness.h"

#include "support/TestEnv.h"
#include "vcontrol/BackupArchive.h"
#include "vcontrol/EngineConfig.h"
#include "vcontrol/Sessions.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>
#include <QDir>
#include <QSet>
#include <QUrl>

using namespace vctest;

namespace {

// Stored by the client for a database or a role: each different from what the program states,
// several enough to break its work, one (a library that does not exist) enough to refuse every
// login that does not state its own.
struct Stored {
    const char* name;
    const char* value;
    int since = 0; // the engine version that knows it
};
const Stored kStored[] = {
    {"role", "'carol'"},
    {"search_path", "public"},
    {"statement_timeout", "1"},
    {"lock_timeout", "1"},
    {"idle_in_transaction_session_timeout", "1"},
    {"idle_session_timeout", "1", 14},
    {"default_transaction_read_only", "on"},
    {"default_transaction_isolation", "'serializable'"},
    {"default_transaction_deferrable", "on"},
    {"synchronous_commit", "off"},
    {"default_tablespace", "'elsewhere'"},
    {"temp_tablespaces", "'elsewhere'"},
    {"default_table_access_method", "'elsewhere'"},
    {"check_function_bodies", "off"},
    {"client_min_messages", "error"},
    {"exit_on_error", "on"},
    {"standard_conforming_strings", "off"},
    {"backslash_quote", "on"},
    {"array_nulls", "off"},
    {"transform_null_equals", "on"},
    {"xmloption", "document"},
    {"DateStyle", "'SQL, DMY'"},
    {"IntervalStyle", "sql_standard"},
    {"TimeZone", "'Pacific/Chatham'"},
    {"extra_float_digits", "-15"},
    {"bytea_output", "escape"},
    {"quote_all_identifiers", "on"},
    {"gin_fuzzy_search_limit", "1"},
    {"password_encryption", "md5"},
    {"row_security", "off"},
    {"local_preload_libraries", "'nothing_here'"},
};

int engineVersion() {
    QString why;
    return VControl::EngineMajorVersion(VControl::FindEngineFolder(why));
}

// What the program knows of its running engine, from the engine's process file.
VControl::EngineInfo engineInfo(const ControlHarness& h) {
    const QList<QByteArray> lines = readFile(h.pidFile()).split('\n');
    VControl::EngineInfo info;
    info.socketFolder = QString::fromUtf8(lines.value(4).trimmed());
    info.port = quint16(lines.value(3).trimmed().toUInt());
    info.ownerRole = QStringLiteral("postgres");
    info.engineVersion = engineVersion();
    info.lockTimeoutMs = 12345;
    return info;
}

// The names an options list ("-c name=value ...", a backslash keeping the next character) sets.
QStringList namesSet(const QString& options) {
    QStringList words{QString()};
    for (qsizetype i = 0; i < options.size(); ++i) {
        if (options.at(i) == QLatin1Char('\\') && i + 1 < options.size())
            words.last() += options.at(++i);
        else if (options.at(i) == QLatin1Char(' '))
            words << QString();
        else
            words.last() += options.at(i);
    }
    QStringList names;
    for (qsizetype i = 0; i + 1 < words.size(); ++i)
        if (words.at(i) == QLatin1String("-c")) names << words.at(i + 1).section(QLatin1Char('='), 0, 0);
    return names;
}

void expectStated(SqlClient& login, const QString& options, const QString& role) {
    ASSERT_TRUE(login.ok()) << login.error().toStdString();
    const QStringList names = namesSet(options);
    EXPECT_TRUE(names.contains(QStringLiteral("role")));
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        if (name == QLatin1String("role") || name == QLatin1String("session_authorization")) continue;
        // Set by the login itself, not by the database's or the role's settings.
        EXPECT_EQ(
            login.query(
                QStringLiteral("SELECT source FROM pg_settings WHERE lower(name) = lower('%1')").arg(name)),
            QStringLiteral("client"));
    }
    EXPECT_EQ(login.query(QStringLiteral("SELECT current_user || ' ' || session_user")), role + ' ' + role);
    // Its statements run as the program expects.
    EXPECT_EQ(login.query(QStringLiteral("SELECT pg_sleep(0.05)")), QString());
    EXPECT_EQ(login.query(QStringLiteral("SELECT current_setting('transaction_isolation')")),
              QStringLiteral("read committed"));
    EXPECT_EQ(login.query(QStringLiteral("CREATE TEMP TABLE scratch (v bytea)")), QString());
    EXPECT_EQ(login.query(QStringLiteral("SELECT pg_catalog.current_setting('lock_timeout')")),
              QStringLiteral("12345ms"));
}

} // namespace

// Every setting the owner's sessions, the owner's tools and a loading role's tools state outranks
// what the client stored for the database, for its role and for its role in that database; the
// engine takes each (a login naming a setting it does not know, or one only a superuser may set,
// would be refused).
TEST(ProgramSettings, EachSettingALoginStatesOutranksWhatAClientStored) {
    ControlHarness h;
    ASSERT_TRUE(LaunchRunning(h)) << h.errorOutput().toStdString();
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE ROLE carol")), QString());
    const int version = engineVersion();
    {
        SqlClient client(h.basePort());
        ASSERT_EQ(client.query(QStringLiteral("CREATE DATABASE cfg")), QString());
        for (const Stored& s : kStored) {
            if (s.since > version) continue;
            SCOPED_TRACE(s.name);
            for (const QString& where :
                 {QStringLiteral("DATABASE cfg"), QStringLiteral("ROLE vantorel IN DATABASE cfg")})
                EXPECT_FALSE(client
                                 .query(QStringLiteral("ALTER %1 SET %2 = %3")
                                            .arg(where, QLatin1String(s.name), QLatin1String(s.value)))
                                 .startsWith(QLatin1String("ERROR")));
        }
        // Last: it holds for the client's own later logins too.
        for (const Stored& s : kStored) {
            if (s.since > version) continue;
            EXPECT_FALSE(client
                             .query(QStringLiteral("ALTER ROLE vantorel SET %1 = %2")
                                        .arg(QLatin1String(s.name), QLatin1String(s.value)))
                             .startsWith(QLatin1String("ERROR")));
        }
    }
    // What is stored is in force for a login that states nothing.
    SqlClient plain("host=127.0.0.1 port=" + QByteArray::number(h.basePort()) +
                    " user=vantorel password=ruvik dbname=vantorel connect_timeout=10");
    EXPECT_FALSE(plain.ok()) << "the stored library should refuse it";

    const VControl::EngineInfo info = engineInfo(h);
    {
        SCOPED_TRACE("the program's session as the cluster's owner");
        SqlClient owner(VControl::OwnerConninfo(info, QStringLiteral("cfg")));
        expectStated(owner, VControl::OwnerOptions(info, info.ownerRole), info.ownerRole);
    }
    for (const bool asOwner : {true, false}) {
        SCOPED_TRACE(asOwner ? "a tool as the cluster's owner" : "a tool as a loading role");
        const QString role = asOwner ? info.ownerRole : QStringLiteral("vantorel");
        const QProcessEnvironment env =
            asOwner ? VControl::OwnerToolEnvironment(info) : VControl::RoleToolEnvironment(info);
        const QString options = env.value(QStringLiteral("PGOPTIONS"));
        SqlClient tool("host=" + VControl::ConninfoValue(info.socketFolder).toUtf8() + " port=" +
                       QByteArray::number(info.port) + " user=" + VControl::ConninfoValue(role).toUtf8() +
                       " dbname=cfg passfile=" + env.value(QStringLiteral("PGPASSFILE")).toUtf8() +
                       " options=" + VControl::ConninfoValue(options).toUtf8());
        expectStated(tool, options, role);
    }
    // The forms made without the engine at hand become the same for it.
    EXPECT_EQ(VControl::ToolEnvironmentFor(VControl::OwnerToolEnvironment(), info, false)
                  .value(QStringLiteral("PGOPTIONS")),
              VControl::OwnerOptions(info));
    EXPECT_EQ(VControl::ToolEnvironmentFor(VControl::RoleToolEnvironment(), info, false)
                  .value(QStringLiteral("PGOPTIONS")),
              VControl::RoleOptions(info));
}

namespace {

// The databases' names an export's archive holds.
QSet<QString> exportedNames(const ControlHarness& h) {
    const QString out = h.scratch() + QStringLiteral("/exported");
    QDir(out).removeRecursively();
    QDir().mkpath(out);
    QString error;
    if (!VControl::BackupArchive::extract(h.dataFolder() + QStringLiteral("/Export/database.dump"), out,
                                          error)) {
        ADD_FAILURE() << error.toStdString();
        return {};
    }
    QSet<QString> names;
    for (const QByteArray& line : readFile(out + QStringLiteral("/index")).split('\n'))
        if (const qsizetype space = line.indexOf(' '); space > 0)
            names.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(space + 1))));
    return names;
}

// Waits until the server's log says one of the two.
bool endsWithOneOf(const ControlHarness& h, const QString& done, const QString& failed) {
    return testenv::waitFor(
        [&] {
            const QString log = h.serverLog();
            return log.contains(done) || log.contains(failed);
        },
        kEventWaitMs);
}

} // namespace

// A client stores, for its databases, what broke the program's work: the role its sessions run as
// (the client itself, another role), a statement time-out (and every other time-out) with
// read-only and serializable transactions, and the rest of the settings a session reads or writes
// values with. Export, re-index and import still do all of them.
TEST(ProgramSettings, ExportReindexAndImportDoWhatAClientStoredForItsDatabases) {
    ControlHarness h;
    MonitorLink* m = LaunchRunning(h);
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    ASSERT_EQ(Owner(h).query(QStringLiteral("CREATE ROLE carol")), QString());
    const int version = engineVersion();
    // The client's own database (made with the server) and three it makes.
    const QList<std::pair<QString, QStringList>> databases = {
        {QStringLiteral("vantorel"), {QStringLiteral("role = 'vantorel'")}},
        {QStringLiteral("kept_other_role"), {QStringLiteral("role = 'carol'")}},
        {QStringLiteral("kept_transactions"),
         {QStringLiteral("statement_timeout = 1"), QStringLiteral("lock_timeout = 1"),
          QStringLiteral("idle_in_transaction_session_timeout = 1"),
          QStringLiteral("default_transaction_read_only = on"),
          QStringLiteral("default_transaction_isolation = 'serializable'"),
          QStringLiteral("default_transaction_deferrable = on")}},
        {QStringLiteral("kept_everything_else"), {}},
    };
    {
        SqlClient client(h.basePort());
        for (const auto& [name, settings] : databases) {
            SCOPED_TRACE(name.toStdString());
            if (name != QLatin1String("vantorel")) {
                ASSERT_EQ(client.query(QStringLiteral("CREATE DATABASE %1").arg(name)), QString());
            }
            SqlClient inside(h.basePort(), name);
            ASSERT_EQ(inside.query(
                          QStringLiteral("CREATE TABLE t (v text); INSERT INTO t VALUES ('%1')").arg(name)),
                      QString());
            QStringList all = settings;
            if (settings.isEmpty())
                for (const Stored& s : kStored)
                    if (s.since <= version && QByteArray(s.name) != "role" &&
                        !QByteArray(s.name).contains("timeout") &&
                        !QByteArray(s.name).startsWith("default_trans"))
                        all << QStringLiteral("%1 = %2").arg(QLatin1String(s.name), QLatin1String(s.value));
            if (name == QLatin1String("kept_transactions") && version >= 14)
                all << QStringLiteral("idle_session_timeout = 1");
            for (const QString& setting : all)
                EXPECT_FALSE(client.query(QStringLiteral("ALTER DATABASE %1 SET %2").arg(name, setting))
                                 .startsWith(QLatin1String("ERROR")))
                    << setting.toStdString();
        }
    }
    const QStringList listed =
        Owner(h)
            .query(QStringLiteral(
                "SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database "
                "WHERE datallowconn AND NOT datistemplate AND datname NOT LIKE 'vantorel-control-%'"))
            .split(QLatin1Char(','));
    for (const auto& [name, settings] : databases)
        ASSERT_TRUE(listed.contains(name));

    m->send("kDMP");
    ASSERT_TRUE(endsWithOneOf(h, QStringLiteral("Database exported"), QStringLiteral("Export failed")));
    const bool exported = h.serverLog().contains(QStringLiteral("Database exported"));
    EXPECT_TRUE(exported) << h.serverLog().toStdString();
    if (exported) {
        EXPECT_EQ(exportedNames(h), QSet<QString>(listed.begin(), listed.end()));
    }

    // Every database that takes connections ("template1" too), but the program's own.
    const QString connectable = Owner(h).query(QStringLiteral(
        "SELECT count(*) FROM pg_database WHERE datallowconn AND datname NOT LIKE 'vantorel-control-%'"));
    m->send("kRIX");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Re-index finished"))) << h.serverLog().toStdString();
    EXPECT_FALSE(h.serverLog().contains(QStringLiteral("Re-index failed"))) << h.serverLog().toStdString();
    EXPECT_TRUE(
        h.serverLog().contains(QStringLiteral("Re-index finished: %1 of %1 databases").arg(connectable)))
        << h.serverLog().toStdString();

    if (!exported) return;
    m->send("kLOA");
    ASSERT_TRUE(endsWithOneOf(h, QStringLiteral("Database imported"), QStringLiteral("Import failed")));
    EXPECT_TRUE(h.serverLog().contains(QStringLiteral("Database imported"))) << h.serverLog().toStdString();
    // Each database came back whole (read past what its client stored, should it have come back).
    for (const auto& [name, settings] : databases) {
        SqlClient back(h.ownerConninfo(name) +
                       " options='-c role=none -c local_preload_libraries= -c statement_timeout=0 "
                       "-c idle_session_timeout=0'");
        EXPECT_EQ(back.query(QStringLiteral("SELECT v FROM public.t")), name) << back.error().toStdString();
    }
}
