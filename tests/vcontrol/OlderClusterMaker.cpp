#include "OlderClusterMaker.h"

#include "ControlHarness.h"
#include "support/TestEnv.h"
#include "vcontrol/Engine.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace vctest {
namespace {

void asAccount(QProcess& p, uid_t uid, gid_t gid) {
    const bool switchUser = ::geteuid() == 0;
    p.setChildProcessModifier([switchUser, uid, gid] {
        if (switchUser && (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
    });
}

bool runSteps(const QString& engine, const QString& cluster, const QString& work, uid_t uid, gid_t gid,
              const QList<OlderStep>& steps) {
    QProcess postgres;
    postgres.setProgram(engine + QStringLiteral("/postgres"));
    postgres.setArguments({QStringLiteral("-D"), cluster, QStringLiteral("-k"), work, QStringLiteral("-p"),
                           QStringLiteral("5432"), QStringLiteral("-c"), QStringLiteral("listen_addresses="),
                           QStringLiteral("-c"), QStringLiteral("fsync=off")});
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
    if (uid == 0) {
        const passwd* p = ::getpwnam("postgres");
        if (!p) return false;
        uid = p->pw_uid;
        gid = p->pw_gid;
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
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), cluster, dataFolder + QStringLiteral("/database")});
    return cp.waitForFinished(60000) && cp.exitCode() == 0;
}

} // namespace vctest
