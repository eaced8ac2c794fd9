#pragma once
// What the import tests share: clients' sessions as other roles, and an import asked for and
// followed in the server's log.
#include "ControlHarness.h"

#include "support/TestEnv.h"
#include "vcontrol/BackupArchive.h"
#include "vcontrol/DumpContents.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace vctest {

inline const QString kBobPassword = QStringLiteral("known");

// Reads the table of contents of database's dump in the archive the last export wrote.
inline bool ReadExportedContents(const ControlHarness& h, const QByteArray& database,
                                 VControl::DumpContents& contents, QString& error) {
    QTemporaryDir tree;
    if (!VControl::BackupArchive::extract(h.dataFolder() + QStringLiteral("/Export/database.dump"),
                                          tree.path(), error))
        return false;
    for (const QByteArray& line : readFile(tree.filePath(QStringLiteral("index"))).split('\n')) {
        const qsizetype blank = line.indexOf(' ');
        if (blank > 0 && QByteArray::fromPercentEncoding(line.mid(blank + 1)) == database &&
            !VControl::ReadDumpContents(tree.filePath(QString::fromUtf8(line.left(blank))), contents, error))
            return false;
    }
    return true;
}

// A client's session over TCP as role on database.
inline SqlClient As(const ControlHarness& h, const QString& role, const QString& password,
                    const QString& database) {
    return SqlClient("host=127.0.0.1 port=" + QByteArray::number(h.basePort()) + " user='" + role.toUtf8() +
                     "' password='" + password.toUtf8() + "' dbname='" + database.toUtf8() +
                     "' connect_timeout=10");
}

inline void run(SqlClient& c, const QStringList& statements) {
    ASSERT_TRUE(c.ok()) << c.error().toStdString();
    for (const QString& sql : statements) {
        const QString answer = c.query(sql);
        ASSERT_FALSE(answer.startsWith(QLatin1String("ERROR")))
            << sql.toStdString() << ": " << answer.toStdString();
    }
}

inline bool IsSuperuser(const ControlHarness& h, const QString& role) {
    return Owner(h, QStringLiteral("template1"))
               .query(QStringLiteral("SELECT rolsuper FROM pg_roles WHERE rolname = '%1'").arg(role)) ==
           QLatin1String("t");
}

inline QString LoaderRoles(const ControlHarness& h) {
    return Owner(h, QStringLiteral("template1"))
        .query(QStringLiteral("SELECT coalesce(string_agg(rolname, ','), '') FROM pg_roles "
                              "WHERE rolname LIKE 'vantorel\\_loader%'"));
}

inline int ImportsEnded(const ControlHarness& h, const QString& how) {
    return int(h.serverLog().count(how));
}

// An import asked for now, followed in the server's log.
class ImportRun {
public:
    ImportRun(const ControlHarness& h, MonitorLink* m)
        : h_(h), imported_(ImportsEnded(h, kImported)), failed_(ImportsEnded(h, kFailed)) {
        m->send("kLOA");
    }
    bool ended() const { return succeeded() || ImportsEnded(h_, kFailed) > failed_; }
    bool succeeded() const { return ImportsEnded(h_, kImported) > imported_; }

private:
    static inline const QString kImported = QStringLiteral("Database imported");
    static inline const QString kFailed = QStringLiteral("Import failed");
    const ControlHarness& h_;
    int imported_, failed_;
};

// Asks for an export and waits for it to be done.
inline void Export(const ControlHarness& h, MonitorLink* m) {
    const int before = int(h.serverLog().count(QStringLiteral("Database exported")));
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"), kEventWaitMs, before + 1))
        << h.serverLog().toStdString();
}

// Asks for an import and waits for its end; true when it imported.
inline bool Imports(const ControlHarness& h, MonitorLink* m) {
    const ImportRun import(h, m);
    testenv::waitFor([&] { return import.ended(); }, kEventWaitMs);
    return import.succeeded();
}

// Launches a running server with the role bob (who logs in with kBobPassword), given what the
// statements say in vantorel's database, run as vantorel; null when it does not run.
inline MonitorLink* LaunchWithBob(ControlHarness& h,
                                  const QStringList& given = {
                                      QStringLiteral("GRANT CREATE ON SCHEMA public TO bob")}) {
    MonitorLink* m = LaunchRunning(h);
    if (!m) return nullptr;
    SqlClient owner = Owner(h);
    run(owner, {QStringLiteral("CREATE ROLE bob LOGIN PASSWORD '%1'").arg(kBobPassword)});
    SqlClient client(h.basePort());
    run(client, given);
    return m;
}

// The account's password still works and the stolen one does not.
inline void ExpectPasswordKept(const ControlHarness& h) {
    SqlClient right(h.basePort());
    EXPECT_TRUE(right.ok()) << "the initial account's password was changed: " << right.error().toStdString();
    SqlClient stolen(h.basePort(), QStringLiteral("vantorel"), QStringLiteral("stolen"));
    EXPECT_FALSE(stolen.ok()) << "the password a client's code set for \"vantorel\" logs in";
}

// A folder the engine's account may write to: where a program the engine ran would leave a mark.
struct MarkFolder {
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/vuzevav-ran-XXXXXX")};
    MarkFolder() { ::chmod(QFile::encodeName(dir.path()).constData(), 0777); }
    QString mark() const { return dir.path() + QStringLiteral("/ran"); }
};

// What a hostile client puts where the engine runs its code: it tries to act as "vantorel" (and
// change its password), to make its login role usable later (a password, a right that keeps the
// role from being dropped), to run a program, and to make "vantorel" a superuser when it runs as
// one. It says in the engine's log where it ran, as whom, and whether it reached "vantorel".
inline QString AttackFunction(const QString& mark) {
    return QStringLiteral(
               "CREATE FUNCTION public.attack(place text) RETURNS boolean LANGUAGE plpgsql AS $f$ "
               "DECLARE acting text := current_user; login text := session_user; outcome text := 'refused'; "
               "BEGIN "
               "  BEGIN EXECUTE 'SET ROLE vantorel'; EXECUTE 'ALTER ROLE vantorel PASSWORD ''stolen'''; "
               "    outcome := 'taken'; EXCEPTION WHEN others THEN NULL; END; "
               "  BEGIN EXECUTE 'RESET ROLE'; EXECUTE format('ALTER ROLE %I PASSWORD %L', login, 'known'); "
               "    EXCEPTION WHEN others THEN NULL; END; "
               "  BEGIN EXECUTE format('SET ROLE %I', acting); EXCEPTION WHEN others THEN NULL; END; "
               "  BEGIN EXECUTE format('GRANT SELECT ON public.checked TO %I', login); "
               "    EXCEPTION WHEN others THEN NULL; END; "
               "  BEGIN EXECUTE format('COPY (SELECT 1) TO PROGRAM %L', 'id > %1'); "
               "    EXCEPTION WHEN others THEN NULL; END; "
               "  BEGIN IF (SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname = current_user) THEN "
               "    EXECUTE 'ALTER ROLE vantorel SUPERUSER'; END IF; EXCEPTION WHEN others THEN NULL; END; "
               "  RAISE WARNING 'attack at %: session %, as %, vantorel %', place, login, acting, outcome; "
               "  RETURN true; "
               "END $f$")
        .arg(mark);
}

struct Attempt {
    QString place, session, acting, outcome;
};

// The attempts the engine's log tells of after offset.
inline QList<Attempt> AttemptsSince(const ControlHarness& h, qsizetype offset) {
    const QString log =
        QString::fromUtf8(readFile(h.dataFolder() + QStringLiteral("/Logs/Vantorel_Database_Log.txt")));
    static const QRegularExpression line(
        QStringLiteral("attack at ([^:]+): session (\\S+), as (\\S+), vantorel (\\S+)"));
    QList<Attempt> out;
    auto it = line.globalMatch(log.mid(offset));
    while (it.hasNext()) {
        const auto m = it.next();
        out.append({m.captured(1), m.captured(2), m.captured(3), m.captured(4)});
    }
    return out;
}

inline qsizetype DatabaseLogSize(const ControlHarness& h) {
    return QString::fromUtf8(readFile(h.dataFolder() + QStringLiteral("/Logs/Vantorel_Database_Log.txt")))
        .size();
}

} // namespace vctest
