#include "vcontrol/Database.h"

#include "app/Loc.h"
#include "platform/Process.h"
#include "vcontrol/BackupArchive.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSaveFile>

#include <csignal>
#include <pthread.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace VControl {
namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;

bool writeFile(const QString& path, const QByteArray& bytes) {
    QSaveFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.commit();
}

bool hasData(const QString& folder) {
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileName() != QLatin1String(kPidFileName) ||
            it.fileInfo().absolutePath() != QDir(folder).absolutePath())
            return true;
    }
    return false;
}

// Whether pid runs. A process that has ended but is not yet reaped (a zombie) still answers
// the liveness probe; it is no running database.
bool processRuns(qint64 pid) {
    if (platform::processLiveness(pid) != platform::Liveness::Alive) return false;
#ifdef __linux__
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        if (close > 0 && close + 2 < text.size()) {
            const char state = text.at(close + 2);
            if (state == 'Z' || state == 'X') return false;
        }
    }
#endif
    return true;
}

} // namespace

qint64 ReadPidFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray line = f.readLine(64).trimmed();
    qsizetype n = 0;
    while (n < line.size() && line.at(n) >= '0' && line.at(n) <= '9')
        ++n;
    bool ok = false;
    const qint64 pid = line.left(n).toLongLong(&ok);
    return ok ? pid : 0;
}

Database::Database(const QString& dataFolder, const QString& program, QObject* parent)
    : QObject(parent), dataFolder_(dataFolder), folder_(dataFolder + QStringLiteral("/database")),
      program_(program) {}

Database::~Database() {
    stop();
}

bool Database::isRunning() const {
    return process_ && process_->state() == QProcess::Running;
}

qint64 Database::pid() const {
    return isRunning() ? process_->processId() : 0;
}

bool Database::createIfNew(QString& error) {
    if (!QDir().mkpath(folder_)) {
        error = QStringLiteral("The database folder could not be created.");
        return false;
    }
    if (hasData(folder_)) return true;
    // The initial login account the user is told about when adding the server. Only a salted
    // hash of its password is kept.
    const QByteArray user = Loc::InitialAccountUser().toUtf8();
    QByteArray salt(16, '\0');
    for (char& c : salt)
        c = char(QRandomGenerator::system()->bounded(256));
    const QByteArray hash =
        QCryptographicHash::hash(salt + Loc::InitialAccountPassword().toUtf8(), QCryptographicHash::Sha256);
    const QByteArray account = user + '\t' + salt.toHex() + '\t' + hash.toHex() + '\n';
    if (!writeFile(folder_ + QStringLiteral("/VERSION"), "Vantorel database 1\n") ||
        !writeFile(folder_ + QStringLiteral("/accounts"), account)) {
        error = QStringLiteral("The new database could not be written.");
        return false;
    }
    return true;
}

bool Database::start(QString& error) {
    if (isRunning()) return true;
    if (!QDir().mkpath(folder_)) {
        error = QStringLiteral("The database folder could not be created.");
        return false;
    }
    const QString pidPath = pidFile();
    const qint64 old = ReadPidFile(pidPath);
    if (old > 0 && processRuns(old)) {
        error = QStringLiteral("Database is already running (process %1).").arg(old);
        return false;
    }
    QFile::remove(pidPath); // stale: its process is gone

    auto proc = std::make_unique<QProcess>();
    proc->setProgram(program_);
    proc->setArguments({QString::fromLatin1(kDatabaseArgument), folder_,
                        QString::number(QCoreApplication::applicationPid())});
    proc->setStandardInputFile(QProcess::nullDevice());
    proc->setStandardOutputFile(QProcess::nullDevice());
    proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc->start();
    if (!proc->waitForStarted(kStartTimeoutMs)) {
        error = QStringLiteral("The database process could not be started: %1").arg(proc->errorString());
        return false;
    }
    const qint64 childPid = proc->processId();
    QDeadlineTimer deadline(kStartTimeoutMs);
    while (ReadPidFile(pidPath) != childPid) {
        if (proc->waitForFinished(10) || proc->state() == QProcess::NotRunning) {
            error = QStringLiteral("The database process ended while starting (exit code %1).")
                        .arg(proc->exitCode());
            return false;
        }
        if (deadline.hasExpired()) {
            proc->kill();
            proc->waitForFinished(kStopTimeoutMs);
            error = QStringLiteral("The database did not report its process number in time.");
            return false;
        }
    }
    QProcess* raw = proc.get();
    connect(raw, &QProcess::finished, this, [this, raw] {
        if (raw == process_.get() && !stopping_) emit ended();
    });
    process_ = std::move(proc);
    return true;
}

void Database::stop() {
    if (!process_) return;
    stopping_ = true;
    const qint64 childPid = process_->processId();
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(kStopTimeoutMs)) {
            process_->kill();
            process_->waitForFinished(kStopTimeoutMs);
        }
    }
    if (childPid > 0 && ReadPidFile(pidFile()) == childPid) QFile::remove(pidFile());
    // May run inside the process's own signal: delete it later.
    process_.release()->deleteLater();
    stopping_ = false;
}

bool Database::removeUser(const QString& user, QString& error) {
    error = QStringLiteral("no user \"%1\" is connected").arg(user);
    return false;
}

bool Database::backupTo(const QString& archivePath, QString& error) const {
    return BackupArchive::write(folder_, archivePath, {QString::fromLatin1(kPidFileName)}, error);
}

bool Database::restoreFrom(const QString& archivePath, QString& error) {
    if (isRunning()) {
        error = QStringLiteral("the database is running");
        return false;
    }
    return RestoreFolderFromArchive(archivePath, folder_, {}, error);
}

QString Database::dumpPath() const {
    return dataFolder_ + QStringLiteral("/Export/database.dump");
}

bool Database::dump(QString& path, QString& error) const {
    path = dumpPath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        error = QStringLiteral("the folder \"Export\" could not be created");
        return false;
    }
    return backupTo(path, error);
}

bool Database::load(QString& error) {
    const QString path = dumpPath();
    if (!QFileInfo(path).isFile()) {
        error = QStringLiteral("there is no dump in the folder \"Export\"");
        return false;
    }
    if (!BackupArchive::verify(path, error)) return false; // before anything is stopped
    const bool wasRunning = isRunning();
    stop();
    const bool ok = restoreFrom(path, error);
    QString startError;
    if (wasRunning && !start(startError)) {
        error = ok ? startError : error + QStringLiteral("; ") + startError;
        return false;
    }
    return ok;
}

bool Database::reindex(int& checked, QString& error) const {
    checked = 0;
    QDirIterator it(folder_, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName() == QLatin1String(kPidFileName)) continue;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("\"%1\" could not be read").arg(QDir(folder_).relativeFilePath(path));
            return false;
        }
        while (!f.atEnd())
            if (f.read(256 * 1024).isEmpty() && !f.atEnd()) {
                error = QStringLiteral("\"%1\" could not be read").arg(QDir(folder_).relativeFilePath(path));
                return false;
            }
        ++checked;
    }
    return true;
}

int RunDatabaseProcess(const QString& folder, qint64 parentPid) {
#ifdef __linux__
    // Die with the control program, as a database would lose its postmaster: the process file
    // then stays behind, stale.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // Only a control program starts this; it passes its own process number.
    if (parentPid <= 0 || qint64(getppid()) != parentPid) return 1;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (!QFileInfo(folder).isDir()) return 2;
    const QString pidPath = folder + QLatin1Char('/') + QLatin1String(kPidFileName);
    const qint64 self = qint64(getpid());
    if (!writeFile(pidPath, QByteArray::number(self) + '\n' + folder.toUtf8() + '\n')) return 3;
    int sig = 0;
    sigwait(&set, &sig);
    if (ReadPidFile(pidPath) == self) QFile::remove(pidPath);
    return 0;
}

} // namespace VControl
