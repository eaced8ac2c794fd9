/*
 * Spares tests the slow creation of a database cluster: the control program makes one once, and
 * each test gets a copy. databaseTemplate returns the kept cluster or has makeTemplate build it,
 * with a stamp to tell whether it still fits and a file lock to keep test processes from building
 * it together. seedDatabase puts the copy and its note into a test's data folder, and
 * removeDatabaseHome removes a cluster that lies outside that folder. EngineStandIn is for tests
 * that need only a living process with the engine's name.
 */
#include "support/DatabaseTemplate.h"

#include "support/ScriptedPeer.h"
#include "support/TestEnv.h"
#include "vcontrol/EngineAccount.h"
#include "vcontrol/ProgramDatabase.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace testenv {
namespace {

// The target must not exist yet: cp would put the tree inside an existing folder instead of making
// it that folder. -a keeps owners, modes and links.
bool copyTree(const QString& from, const QString& to) {
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("--"), from, to});
    return cp.waitForFinished(120000) && cp.exitStatus() == QProcess::NormalExit && cp.exitCode() == 0;
}

// A rebuilt program changes size or time and so gets a new template. The user id is included
// because a cluster made by root belongs to other accounts than one made by an ordinary user.
QByteArray stampOf(const QString& program) {
    const QFileInfo fi(program);
    return QByteArray::number(fi.size()) + ' ' + QByteArray::number(fi.lastModified().toMSecsSinceEpoch()) +
           ' ' + QByteArray::number(::geteuid());
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The engine writes its state on the eighth line of this file, padded with blanks, hence the trim.
// A missing or half-written file has fewer lines and counts as not ready.
bool engineReady(const QString& pidFile) {
    const QList<QByteArray> lines = readAll(pidFile).split('\n');
    return lines.size() >= 8 && lines.at(7).trimmed() == "ready";
}

// Returns the cluster's path, or an empty string on failure. Removing the folder first takes the
// old stamp with it, so a build that is cut short is not mistaken for a finished one.
QString makeTemplate(const QString& folder) {
    QDir(folder).removeRecursively();
    if (!QDir().mkpath(folder)) return {};
    // The server that makes it works in a private folder of the system's temporary folder: run
    // as root, the control program takes no data folder another account could change, and the
    // build may lie in any user's folder.
    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/vuzevav-template-XXXXXX"));
    if (!scratch.isValid()) return {};
    const QString work = scratch.path();
    const QString data = work + QStringLiteral("/Data");
    if (!QDir().mkpath(data)) return {};
    const quint16 base = freeBasePort();
    const QString registry = work + QStringLiteral("/registry.json");
    {
        // The inner block closes the file, and so writes it out, before the program is started to
        // read it.
        QFile f(registry);
        if (!f.open(QIODevice::WriteOnly)) return {};
        const QByteArray dataJson = QByteArray("\"") + data.toUtf8() + "\"";
        f.write(
            R"({"HKEY_CURRENT_USER":{"Software":{"Vantorel":{"Configurations":{"TMPL":{"":"TMPL","BasePort":)" +
            QByteArray::number(base) + R"(,"DataPath":)" + dataJson + "}}}}}}");
    }
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VUZEVAV_REGISTRY_FILE"), registry);
    program.setProcessEnvironment(env);
    program.setProgram(binDir() + QStringLiteral("/Components/VControl/VControl.exe"));
    program.setArguments({QStringLiteral("TMPL"), QStringLiteral("8080200")});
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.setStandardOutputFile(QProcess::nullDevice());
    program.start();
    if (!program.waitForStarted(10000)) return {};
    const QString pidFile = data + QStringLiteral("/database/postmaster.pid");
    // waitForFinished(50) serves as the pause between looks at the file and also notices the
    // program's end, so a failed start does not use up the three minutes.
    QDeadlineTimer deadline(180000);
    while (!engineReady(pidFile) && program.state() == QProcess::Running && !deadline.hasExpired())
        program.waitForFinished(50);
    // Has to be read before the stop, since a clean stop removes the file. The copy below asks for
    // both: it was ready once, and the file is gone now. After a kill the file may remain, and
    // then nothing is copied.
    const bool ready = engineReady(pidFile);
    program.terminate(); // a termination request stops the database cleanly
    if (!program.waitForFinished(60000)) {
        program.kill();
        program.waitForFinished(5000);
    }
    // "database" may be a link to a cluster elsewhere, and cp -a would copy just the link. The
    // resolved path is empty when nothing is there.
    const QString cluster = QFileInfo(data + QStringLiteral("/database")).canonicalFilePath();
    // The note naming the program's own database in that cluster goes with it.
    const bool copied =
        ready && !cluster.isEmpty() && !QFileInfo::exists(pidFile) &&
        copyTree(cluster, folder + QStringLiteral("/cluster")) &&
        QFile::copy(data + QStringLiteral("/Logs/") + QLatin1String(VControl::kProgramDatabaseNote),
                    folder + QStringLiteral("/program-database"));
    // Finds the cluster through the link in the data folder, so it has to come before that folder
    // is deleted and after the copy.
    removeDatabaseHome(data);
    QDir(work).removeRecursively();
    return copied ? folder + QStringLiteral("/cluster") : QString();
}

} // namespace

QString databaseTemplate() {
    // Kept for the life of the process. A failure leaves it empty, so the next call tries again.
    static QString made;
    if (!made.isEmpty()) return made;
    const QString folder = QDir::cleanPath(binDir() + QStringLiteral("/../test-database-template"));
    const QString program = binDir() + QStringLiteral("/Components/VControl/VControl.exe");
    // The lock file lies beside the template folder because makeTemplate deletes that folder.
    // O_CLOEXEC matters: a started program that inherited the descriptor would hold the lock on.
    const int lock = ::open(QFile::encodeName(folder + QStringLiteral(".lock")).constData(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return {};
    ::flock(lock, LOCK_EX);
    const QByteArray stamp = stampOf(program);
    QString cluster = folder + QStringLiteral("/cluster");
    // A missing stamp reads as empty and never equals a real one. The two files are looked for as
    // well, as a stamp alone doesn't show that the template is still whole.
    if (readAll(folder + QStringLiteral("/stamp")) != stamp ||
        !QFileInfo::exists(cluster + QStringLiteral("/PG_VERSION")) ||
        !QFileInfo::exists(folder + QStringLiteral("/program-database"))) {
        cluster = makeTemplate(folder);
        if (!cluster.isEmpty()) {
            // Written last, so a stamp stands only beside a finished template.
            QFile f(folder + QStringLiteral("/stamp"));
            if (f.open(QIODevice::WriteOnly)) f.write(stamp);
        }
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    made = cluster;
    return made;
}

bool seedDatabase(const QString& dataFolder) {
    const QString from = databaseTemplate();
    if (from.isEmpty() || !QDir().mkpath(dataFolder)) return false;
    // The program's note of its own database in the cluster, in a private Logs folder (the
    // program's checks at start want it so), unless the test made one already.
    const QString logs = dataFolder + QStringLiteral("/Logs");
    const QString note = logs + QLatin1Char('/') + QLatin1String(VControl::kProgramDatabaseNote);
    // Only a Logs folder made here gets private permissions; one the test prepared keeps its own.
    const bool madeLogs = !QFileInfo::exists(logs);
    if (madeLogs && (!QDir().mkpath(logs) ||
                     !QFile::setPermissions(logs, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)))
        return false;
    // The note lies beside the cluster in the template folder, hence the parent of from.
    if (!QFileInfo::exists(note) &&
        (!QFile::copy(QFileInfo(from).absolutePath() + QStringLiteral("/program-database"), note) ||
         !QFile::setPermissions(note, QFile::ReadOwner | QFile::WriteOwner)))
        return false;
    // dataFolder must not have a "database" yet, or the cluster would land one level too deep.
    return copyTree(from, dataFolder + QStringLiteral("/database"));
}

void removeDatabaseHome(const QString& dataFolder) {
    const QFileInfo link(dataFolder + QStringLiteral("/database"));
    // A cluster that is a real folder goes with the data folder and needs nothing here.
    if (!link.isSymLink()) return;
    const QString cluster = link.symLinkTarget();
    const QString home = QFileInfo(cluster).absolutePath();
    // Only the control program's own layout: "/var/lib/vantorel/<key>/cluster".
    if (QFileInfo(cluster).fileName() == QLatin1String("cluster") &&
        QFileInfo(home).absolutePath() == QLatin1String(VControl::kRootHomeBase))
        QDir(home).removeRecursively();
}

// A copy of sleep under the name "postgres" makes a process that looks like the engine by program
// name and does nothing for 600 seconds. The copy is made once and used again while it exists.
EngineStandIn::EngineStandIn() {
    const QString folder = home() + QStringLiteral("/engine-stand-in");
    const QString program = folder + QStringLiteral("/postgres");
    if (!QFileInfo::exists(program)) {
        QDir().mkpath(folder);
        QFile::copy(QStringLiteral("/bin/sleep"), program);
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    process_.start(program, {QStringLiteral("600")});
    process_.waitForStarted(5000);
}

EngineStandIn::~EngineStandIn() {
    // Waiting after the kill reaps the process, so its number doesn't linger as a living one.
    process_.kill();
    process_.waitForFinished(5000);
}

QByteArray EngineStandIn::pidFileFor(const QString& clusterFolder) const {
    return QByteArray::number(pid()) + '\n' + clusterFolder.toUtf8() + "\n1765000000\n5432\n";
}

} // namespace testenv
