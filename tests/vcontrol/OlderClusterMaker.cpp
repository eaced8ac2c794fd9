/*
 * Builds the clusters and leftovers that the upgrade tests start from. makeOlderCluster runs
 * initdb in a scratch folder, has runSteps start postgres there when there are steps, and copies
 * the result into the data folder last, so an earlier failure leaves no cluster at the
 * destination. The SQL helpers only return text or steps, which take effect once runSteps executes
 * them. LibraryCopy stands apart from that path and lives as long as its temporary folder.
 */
#include "OlderClusterMaker.h"

#include "ControlHarness.h"
#include "support/Accounts.h"
#include "support/TestEnv.h"
#include "vcontrol/Engine.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vctest {
namespace {

// Call before start(): the modifier runs in the child just before the program is executed. Groups
// and gid change first, because after setuid the process no longer has the right to change them.
// If a switch fails the child exits with 126 instead of running the engine as root.
void asAccount(QProcess& p, uid_t uid, gid_t gid) {
    const bool switchUser = ::geteuid() == 0;
    p.setChildProcessModifier([switchUser, uid, gid] {
        if (switchUser && (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
    });
}

// Each step gets its own connection, in list order. The first failure skips the remaining steps,
// but the engine is still stopped before returning.
bool runSteps(const QString& engine, const QString& cluster, const QString& work, uid_t uid, gid_t gid,
              const QList<OlderStep>& steps) {
    QProcess postgres;
    postgres.setProgram(engine + QStringLiteral("/postgres"));
    // With listen_addresses empty, 5432 only names the socket file in work, so it cannot collide
    // with a server on this machine. Prepared transactions are off by default, and heldLock needs
    // them.
    postgres.setArguments({QStringLiteral("-D"), cluster, QStringLiteral("-k"), work, QStringLiteral("-p"),
                           QStringLiteral("5432"), QStringLiteral("-c"), QStringLiteral("listen_addresses="),
                           QStringLiteral("-c"), QStringLiteral("fsync=off"), QStringLiteral("-c"),
                           QStringLiteral("max_prepared_transactions=4")});
    postgres.setWorkingDirectory(work);
    postgres.setProcessChannelMode(QProcess::MergedChannels);
    asAccount(postgres, uid, gid);
    postgres.start();
    if (!postgres.waitForStarted(10000)) {
        ADD_FAILURE() << "the engine did not start";
        return false;
    }
    auto conninfo = [&](const OlderStep& step) {
        return "host='" + work.toUtf8() + "' port=5432 user='" + step.role.toUtf8() + "' dbname='" +
               step.database.toUtf8() + "' connect_timeout=10";
    };
    // An engine that exits ends the wait too, hence the second look at its state below. PQping
    // needs no valid role, so the default one does whoever owns the cluster.
    const bool ready = testenv::waitFor(
        [&] {
            return PQping(conninfo({QStringLiteral("postgres"), {}}).constData()) == PQPING_OK ||
                   postgres.state() == QProcess::NotRunning;
        },
        60000);
    bool ok = ready && postgres.state() == QProcess::Running;
    if (!ok) ADD_FAILURE() << "the engine did not become ready: " << postgres.readAll().constData();
    for (const OlderStep& step : steps) {
        if (!ok) break;
        SqlClient c(conninfo(step));
        const QString said = c.ok() ? c.query(step.sql) : QStringLiteral("ERROR: ") + c.error();
        if (said.startsWith(QLatin1String("ERROR"))) {
            ADD_FAILURE() << step.sql.toStdString() << ": " << said.toStdString();
            ok = false;
        }
    }
    ::kill(pid_t(postgres.processId()), SIGINT);
    // SIGINT asks for a fast shutdown, which leaves files that can be copied as they are; an
    // engine that had to be killed counts as a failure.
    if (!postgres.waitForFinished(60000)) {
        postgres.kill();
        postgres.waitForFinished(5000);
        ok = false;
    }
    return ok;
}

} // namespace

bool makeOlderCluster(const QString& dataFolder, const QList<OlderStep>& steps, const QString& owner) {
    QString error;
    const QString engine = VControl::FindEngineFolder(error);
    if (engine.isEmpty()) {
        ADD_FAILURE() << error.toStdString();
        return false;
    }
    // Somewhere the engine's account can reach.
    QTemporaryDir scratchDir(QDir::tempPath() + QStringLiteral("/vantorel-older-XXXXXX"));
    const QString scratch = scratchDir.path();
    const QString work = scratch + QStringLiteral("/older");
    QDir().mkpath(work);
    const QString cluster = work + QStringLiteral("/cluster");
    const QString pw = work + QStringLiteral("/pw");
    writeFile(pw, "ruvik\n");
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    // The engine refuses to run as root, so root hands the scratch files to another account.
    if (uid == 0) {
        const testenv::Account account = testenv::engineAccount();
        if (account.uid == 0) return false;
        uid = account.uid;
        gid = account.gid;
        for (const QString& f : {scratch, work, pw})
            if (::chown(QFile::encodeName(f).constData(), uid, gid) != 0) return false;
        ::chmod(QFile::encodeName(scratch).constData(), 0755);
    }
    QProcess initdb;
    initdb.setProgram(engine + QStringLiteral("/initdb"));
    initdb.setArguments({QStringLiteral("-D"), cluster, QStringLiteral("-U"), owner,
                         QStringLiteral("--pwfile=") + pw, QStringLiteral("-E"), QStringLiteral("UTF8"),
                         QStringLiteral("--locale=C"), QStringLiteral("--auth-local=trust"),
                         QStringLiteral("--auth-host=scram-sha-256"), QStringLiteral("--no-sync")});
    initdb.setWorkingDirectory(work);
    initdb.setProcessChannelMode(QProcess::MergedChannels);
    asAccount(initdb, uid, gid);
    initdb.start();
    if (!initdb.waitForFinished(120000) || initdb.exitCode() != 0) {
        ADD_FAILURE() << initdb.readAll().constData();
        return false;
    }
    if (!steps.isEmpty() && !runSteps(engine, cluster, work, uid, gid, steps)) return false;
    QDir().mkpath(dataFolder);
    // The -a keeps owner and modes, which the engine checks on its data folder. The target must
    // not exist yet, or cp would put the cluster inside it as database/cluster.
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), cluster, dataFolder + QStringLiteral("/database")});
    return cp.waitForFinished(60000) && cp.exitCode() == 0;
}

// Names go in unquoted, so they must be plain lower-case identifiers: pg_checkpoint and alice end
// in GRANT pg_checkpoint TO alice.
QString predefinedSuperuser(const QString& predefined, const QString& member) {
    return QStringLiteral(
               "UPDATE pg_catalog.pg_authid SET rolsuper = true WHERE rolname = '%1'; GRANT %1 TO %2")
        .arg(predefined, member);
}

// Copying the stored value works because a SCRAM verifier does not depend on the role's name.
QString predefinedLogin(const QString& predefined, const QString& like) {
    return QStringLiteral("UPDATE pg_catalog.pg_authid SET rolcanlogin = true, rolpassword = "
                          "(SELECT rolpassword FROM pg_catalog.pg_authid WHERE rolname = '%2') "
                          "WHERE rolname = '%1'")
        .arg(predefined, like);
}

// ALTER SYSTEM cannot run in a transaction block, so it is a step of its own; it stores the
// setting for later starts, which must recover the prepared transaction. The name 'held' is unique
// in a cluster, so use this once per cluster.
QList<OlderStep> heldLock(const QString& database, const QString& lock) {
    return {
        {QStringLiteral("template1"), QStringLiteral("ALTER SYSTEM SET max_prepared_transactions = 4")},
        {database, QStringLiteral("BEGIN; %1; PREPARE TRANSACTION 'held'").arg(lock)},
    };
}

// With connect = false the subscription is made disabled and without a replication slot, so it can
// run inside a step's implicit transaction; enabling it takes a separate statement.
QString subscription(const QString& name, bool enabled) {
    // Without the engine's warning that no table is subscribed yet.
    QString sql = QStringLiteral("SET client_min_messages = error; CREATE SUBSCRIPTION %1 CONNECTION "
                                 "'host=/nonexistent dbname=nowhere' "
                                 "PUBLICATION everything WITH (connect = false)")
                      .arg(name);
    if (enabled) sql += QStringLiteral("; ALTER SUBSCRIPTION %1 ENABLE").arg(name);
    return sql;
}

LibraryCopy::LibraryCopy() : dir_(QDir::tempPath() + QStringLiteral("/vantorel-lib-XXXXXX")) {
    QString error;
    const QString engine = VControl::FindEngineFolder(error);
    QProcess config;
    config.start(engine + QStringLiteral("/pg_config"), {QStringLiteral("--pkglibdir")});
    const bool asked = !engine.isEmpty() && config.waitForFinished(30000) && config.exitCode() == 0;
    const QString library =
        QString::fromLocal8Bit(config.readAllStandardOutput()).trimmed() + QStringLiteral("/auto_explain.so");
    const QString copy = folder() + QLatin1Char('/') + name() + QStringLiteral(".so");
    // The temporary folder is private at first, so it is opened for the engine's account.
    ok_ = asked && dir_.isValid() && QFile::copy(library, copy) &&
          ::chmod(QFile::encodeName(folder()).constData(), 0755) == 0 &&
          ::chmod(QFile::encodeName(copy).constData(), 0644) == 0;
    if (!ok_) ADD_FAILURE() << "no copy of " << library.toStdString() << " " << error.toStdString();
}

// For /tmp/x this gives 32 times "../" and then tmp/x/vzcopy; the engine adds the .so itself.
QString LibraryCopy::fromEngineFolder() const {
    // More steps up than any library folder is deep: the root has no parent.
    return QStringLiteral("../").repeated(32) + folder().mid(1) + QLatin1Char('/') + name();
}

bool LibraryCopy::loadedBy(qint64 pid) const {
    const QByteArray maps = readFile(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.contains(QFile::encodeName(folder() + QLatin1Char('/') + name()));
}

} // namespace vctest
