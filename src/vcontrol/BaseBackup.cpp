#include "vcontrol/BaseBackup.h"

#include <algorithm>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <libpq-fe.h>

#include <csignal>
#include <cstring>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace VControl {
namespace {

constexpr qint64 kBlock = 512;
constexpr qint64 kMaxExtended = 1024 * 1024;
constexpr qint64 kWalSegment = 16 * 1024 * 1024;

QString streamDamaged(const QString& why) {
    return QStringLiteral("the engine's backup stream could not be read (%1)").arg(why);
}

// A tar number: octal text, or base-256 when the first byte has its high bit set.
bool tarNumber(const char* field, int width, quint64& value) {
    value = 0;
    if (quint8(field[0]) & 0x80) {
        if (quint8(field[0]) != 0x80) return false; // negative or beyond 64 bits
        for (int i = 1; i < width; ++i) {
            if (value >> 56) return false;
            value = (value << 8) | quint8(field[i]);
        }
        return true;
    }
    int i = 0;
    while (i < width && field[i] == ' ')
        ++i;
    bool any = false;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value >> 60) return false;
        value = value * 8 + quint64(field[i] - '0');
        any = true;
    }
    for (; i < width; ++i)
        if (field[i] != ' ' && field[i] != '\0') return false;
    return any;
}

QString cString(const char* field, int width) {
    return QString::fromUtf8(field, qsizetype(strnlen(field, size_t(width))));
}

// Keeps the engine's write-ahead log from the moment it is taken until it is let go: a
// temporary physical replication slot that reserves the log at once, in a session of its own.
// "-X fetch" reads the log only at the end of the backup, and nothing else stops a checkpoint
// from removing it before. The engine drops the slot with the session, however that ends.
class LogHold {
public:
    LogHold() = default;
    LogHold(const LogHold&) = delete;
    LogHold& operator=(const LogHold&) = delete;
    ~LogHold() {
        if (conn_) PQfinish(conn_);
    }

    bool take(const std::function<PGconn*(QString&)>& openSession, QString& error) {
        QString why;
        conn_ = openSession(why);
        if (conn_) {
            const QByteArray name =
                "vantorel_backup_" +
                QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0');
            const char* values[] = {name.constData()};
            PGresult* r =
                PQexecParams(conn_, "SELECT pg_catalog.pg_create_physical_replication_slot($1, true, true)",
                             1, nullptr, values, nullptr, nullptr, 0);
            const bool made = PQresultStatus(r) == PGRES_TUPLES_OK;
            if (!made) why = QString::fromUtf8(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_)).trimmed();
            PQclear(r);
            if (made) return true;
        }
        error = QStringLiteral("the engine's write-ahead log could not be held for the backup: %1").arg(why);
        return false;
    }

private:
    PGconn* conn_ = nullptr;
};

} // namespace

TarToArchive::TarToArchive(BackupArchive::Writer& writer, const QStringList& exclude)
    : w_(writer), exclude_(exclude) {}

bool TarToArchive::feed(const char* data, qint64 size, QString& error) {
    while (size > 0) {
        switch (state_) {
        case State::Done:
            return true; // what follows the end marker is padding
        case State::Header: {
            const qint64 take = std::min(size, kBlock - block_.size());
            block_.append(data, take);
            data += take;
            size -= take;
            if (block_.size() == kBlock) {
                if (!header(error)) return false;
                block_.clear();
            }
            break;
        }
        case State::Data:
        case State::Extended: {
            if (dataLeft_ > 0) {
                const qint64 take = qint64(std::min<quint64>(dataLeft_, quint64(size)));
                if (state_ == State::Extended)
                    ext_.append(data, take);
                else if (keep_ && !w_.write(data, take, error))
                    return false;
                data += take;
                size -= take;
                dataLeft_ -= quint64(take);
            }
            if (dataLeft_ == 0 && padLeft_ > 0) {
                const qint64 take = qint64(std::min<quint64>(padLeft_, quint64(size)));
                data += take;
                size -= take;
                padLeft_ -= quint64(take);
            }
            if (dataLeft_ == 0 && padLeft_ == 0) {
                if (state_ == State::Extended && !extended(error)) return false;
                state_ = State::Header;
            }
            break;
        }
        }
    }
    // An entry without bytes ends with its header.
    if (state_ != State::Done && state_ != State::Header && dataLeft_ == 0 && padLeft_ == 0) {
        if (state_ == State::Extended && !extended(error)) return false;
        state_ = State::Header;
    }
    return true;
}

bool TarToArchive::finish(QString& error) const {
    if (state_ == State::Done) return true;
    error = QStringLiteral("the engine's backup stream ended early");
    return false;
}

bool TarToArchive::header(QString& error) {
    const char* h = block_.constData();
    if (std::all_of(h, h + kBlock, [](char c) { return c == 0; })) {
        if (++zeroBlocks_ == 2) state_ = State::Done;
        return true;
    }
    zeroBlocks_ = 0;
    quint64 stated = 0;
    if (!tarNumber(h + 148, 8, stated)) {
        error = streamDamaged(QStringLiteral("a header without a checksum"));
        return false;
    }
    quint64 sum = 0;
    for (int i = 0; i < kBlock; ++i)
        sum += (i >= 148 && i < 156) ? quint64(' ') : quint64(quint8(h[i]));
    if (sum != stated) {
        error = streamDamaged(QStringLiteral("a header's checksum does not match"));
        return false;
    }
    quint64 size = 0;
    if (!tarNumber(h + 124, 12, size)) {
        error = streamDamaged(QStringLiteral("a size that is not a number"));
        return false;
    }
    const char type = h[156];
    QString name = cString(h, 100);
    if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345] != 0)
        name = cString(h + 345, 155) + QLatin1Char('/') + name;
    if (!nextName_.isEmpty()) name = nextName_;
    if (nextSize_ >= 0) size = quint64(nextSize_);
    nextName_.clear();
    nextSize_ = -1;

    dataLeft_ = size;
    padLeft_ = (kBlock - size % kBlock) % kBlock;
    keep_ = false;
    state_ = State::Data;
    if (type == 'x' || type == 'L') {
        if (size > quint64(kMaxExtended)) {
            error = streamDamaged(QStringLiteral("an extended header of %1 bytes").arg(size));
            return false;
        }
        state_ = State::Extended;
        extType_ = type;
        ext_.clear();
        return true;
    }
    if (type == 'g' || type == 'K') return true; // global settings and long link targets: not kept

    while (name.startsWith(QLatin1String("./")))
        name.remove(0, 2);
    while (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    const QString top = name.section(QLatin1Char('/'), 0, 0);
    const bool excluded =
        name.isEmpty() || name == QLatin1String(".") || exclude_.contains(top, Qt::CaseInsensitive);
    switch (type) {
    case '0':
    case '\0':
    case '7':
        if (excluded) return true;
        keep_ = true;
        ++entries_;
        return w_.beginFile(name, size, error);
    case '5':
        if (excluded) return true;
        ++entries_;
        return w_.addFolder(name, error);
    case '1':
    case '2':
        return true; // links: not kept (as in a copy of the folder)
    default:
        error = streamDamaged(QStringLiteral("an entry of type '%1'").arg(QLatin1Char(type)));
        return false;
    }
}

bool TarToArchive::extended(QString& error) {
    if (extType_ == 'L') {
        nextName_ =
            QString::fromUtf8(ext_.constData(), qsizetype(strnlen(ext_.constData(), size_t(ext_.size()))));
        return true;
    }
    // pax records: "<length> <key>=<value>\n".
    qsizetype at = 0;
    while (at < ext_.size()) {
        const qsizetype blank = ext_.indexOf(' ', at);
        bool ok = false;
        const qsizetype length = blank > at ? ext_.mid(at, blank - at).toLongLong(&ok) : 0;
        if (!ok || length <= blank - at + 1 || at + length > ext_.size() || ext_[at + length - 1] != '\n') {
            error = streamDamaged(QStringLiteral("a damaged extended header"));
            return false;
        }
        const QByteArray record = ext_.mid(blank + 1, length - (blank - at) - 2);
        const qsizetype eq = record.indexOf('=');
        if (eq > 0) {
            const QByteArray key = record.left(eq), value = record.mid(eq + 1);
            if (key == "path") nextName_ = QString::fromUtf8(value);
            if (key == "size") {
                nextSize_ = value.toLongLong(&ok);
                if (!ok || nextSize_ < 0) {
                    error = streamDamaged(QStringLiteral("a damaged extended header"));
                    return false;
                }
            }
        }
        at += length;
    }
    return true;
}

qint64 BackupSizeBound(const QString& clusterFolder) {
    qint64 total = kWalSegment;
    const QString wal = QDir(clusterFolder).filePath(QStringLiteral("pg_wal")) + QLatin1Char('/');
    QDirIterator it(clusterFolder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.startsWith(wal)) continue;
        total += it.fileInfo().size();
    }
    return total;
}

bool RunBaseBackup(const BaseBackupJob& job, const QString& archivePath, QString& error) {
    const QString folder = QFileInfo(archivePath).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        error =
            QStringLiteral("the backup folder \"%1\" does not exist").arg(QDir::toNativeSeparators(folder));
        return false;
    }
    // What an interrupted backup left takes room the new one may need.
    QString leftovers;
    BackupArchive::RemoveLeftovers(folder, leftovers);
    const qint64 needed = BackupSizeBound(job.clusterFolder);
    const qint64 free = BackupArchive::FreeBytes(folder, error);
    if (free < 0) return false;
    if (free < needed) {
        error = QStringLiteral("not enough free space in \"%1\": the backup needs up to %2, %3 are free")
                    .arg(QDir::toNativeSeparators(folder), BackupArchive::ShowSize(needed),
                         BackupArchive::ShowSize(free));
        if (!leftovers.isEmpty()) error += QStringLiteral(" (%1)").arg(leftovers);
        return false;
    }

    BackupArchive::Writer writer;
    if (!writer.open(archivePath, error)) return false;
    TarToArchive tar(writer, job.exclude);
    // Taken before the tool starts and let go only once it has ended.
    LogHold hold;
    if (job.openOwnerSession && !hold.take(job.openOwnerSession, error)) return false;

    QProcess proc;
    proc.setProgram(job.program);
    proc.setArguments(job.connection + QStringList{QStringLiteral("-D"), QStringLiteral("-"),
                                                   QStringLiteral("-Ft"), QStringLiteral("-X"),
                                                   QStringLiteral("fetch"), QStringLiteral("-c"),
                                                   QStringLiteral("fast")});
    proc.setProcessEnvironment(job.environment);
    proc.setStandardInputFile(QProcess::nullDevice());
    if (!job.workingFolder.isEmpty()) proc.setWorkingDirectory(job.workingFolder);
    proc.setProcessChannelMode(QProcess::SeparateChannels);
    proc.setChildProcessModifier([] {
#ifdef __linux__
        // The backup ends with the program that reads it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    });
    proc.start();
    if (!proc.waitForStarted(10000)) {
        error = QStringLiteral("\"%1\" could not be started: %2").arg(job.program, proc.errorString());
        return false;
    }
    const QString name = QFileInfo(job.program).fileName();
    QByteArray said;
    QString failure;
    QDeadlineTimer deadline(job.timeoutMs);
    auto abandon = [&](const QString& why) {
        failure = why;
        proc.kill();
        proc.waitForFinished(5000);
    };
    for (;;) {
        const bool running = proc.state() != QProcess::NotRunning;
        if (running) proc.waitForReadyRead(100);
        said += proc.readAllStandardError();
        if (said.size() > 1024 * 1024) said = said.right(64 * 1024);
        const QByteArray bytes = proc.readAllStandardOutput();
        QString why;
        if (!bytes.isEmpty() && !tar.feed(bytes.constData(), bytes.size(), why)) {
            abandon(why);
            break;
        }
        if (!running && bytes.isEmpty()) break;
        if ((job.stop && job.stop->load()) || QThread::currentThread()->isInterruptionRequested()) {
            abandon(QStringLiteral("the backup was cancelled"));
            break;
        }
        if (deadline.hasExpired()) {
            abandon(QStringLiteral("\"%1\" did not finish in time").arg(name));
            break;
        }
    }
    said += proc.readAllStandardError();
    if (!said.isEmpty() && !job.logFile.isEmpty()) {
        QFile log(job.logFile);
        if (log.open(QIODevice::WriteOnly | QIODevice::Append)) log.write(said.right(64 * 1024));
    }
    const QList<QByteArray> lines = said.trimmed().split('\n');
    const QString toolSaid = QString::fromUtf8(lines.isEmpty() ? QByteArray() : lines.last()).trimmed();
    if (failure.isEmpty() && (proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0)) {
        failure =
            QStringLiteral("\"%1\" failed (exit code %2): %3").arg(name).arg(proc.exitCode()).arg(toolSaid);
    }
    if (failure.isEmpty() && !tar.finish(failure) && !toolSaid.isEmpty())
        failure += QStringLiteral(": ") + toolSaid;
    if (!failure.isEmpty()) {
        error = failure;
        return false; // the writer removes its partial file
    }
    return writer.commit(error);
}

} // namespace VControl
