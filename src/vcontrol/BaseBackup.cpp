#include "vcontrol/BaseBackup.h"

#include "platform/OwnFolder.h"

#include "vcontrol/EngineAccount.h"
#include "vcontrol/Pg.h"

#include <algorithm>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace VControl {
namespace {

constexpr qint64 kBlock = 512;
constexpr qint64 kMaxExtended = 1024 * 1024;
constexpr qint64 kWalSegment = 16 * 1024 * 1024;
constexpr int kPipeSize = 1024 * 1024;
constexpr qsizetype kReadBuffer = 1024 * 1024;
// Reads shorter than this are followed by a pause of this many microseconds (the tool writes less
// than the pipe holds meanwhile).
constexpr qint64 kShortRead = 256 * 1024;
constexpr unsigned long kPauseUs = 500;
// The size estimate compresses this many pieces of this size, spread over the data.
constexpr qint64 kSamplePiece = 64 * 1024;
constexpr qint64 kSamplePieces = 256;
// A sample's compression may be this many times off; less room than the estimate divided by it
// surely does not hold the backup.
constexpr qint64 kSureFraction = 4;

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
// from removing it before. The engine drops the slot with the session, however that ends; a
// backup that ends drops it itself, so that when the backup is answered nothing holds the log.
class LogHold {
public:
    ~LogHold() {
        if (!conn_ || name_.isEmpty()) return;
        QString ignored;
        Pg::exec(conn_.get(), "SELECT pg_catalog.pg_drop_replication_slot($1)", {name_}, ignored);
    }
    bool take(const std::function<PGconn*(QString&)>& openSession, QString& error) {
        QString why;
        conn_.reset(openSession(why));
        const QByteArray name =
            "vantorel_backup_" +
            QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0');
        if (conn_ &&
            Pg::exec(conn_.get(), "SELECT pg_catalog.pg_create_physical_replication_slot($1, true, true)",
                     {name}, why)) {
            name_ = name;
            return true;
        }
        error = QStringLiteral("the engine's write-ahead log could not be held for the backup: %1").arg(why);
        return false;
    }

private:
    Pg::Conn conn_;
    QByteArray name_;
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

namespace {

// Calls visit(folder, name, size) for each regular file below the open folder dirFd, in the order
// the folders list them, without following a link; the write-ahead log at the top is left out
// (the backup carries one segment of it). Plain system calls, no memory allocated: this may run
// in a forked child.
template <class Visit> void eachFile(int dirFd, int depth, Visit& visit) {
    if (depth > 32) return;
    EachEntry(
        dirFd,
        [&](const char* name, const struct stat& st) {
            if (S_ISREG(st.st_mode)) {
                visit(dirFd, name, qint64(st.st_size));
            } else if (S_ISDIR(st.st_mode) && !(depth == 0 && std::strcmp(name, "pg_wal") == 0)) {
                const int sub = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) return;
                eachFile(sub, depth + 1, visit);
                ::close(sub);
            }
        },
        [](const char*) {});
}

// Measures the cluster in the open folder top: total(bytes of its files and one log segment),
// then piece(bytes, n) for pieces spread evenly over all the data (a piece of a small file is its
// start), read into buffer (kSamplePiece bytes). Plain system calls, no memory allocated.
template <class Total, class Piece> void sampleCluster(int top, char* buffer, Total& total, Piece& piece) {
    qint64 files = 0;
    auto sum = [&files](int, const char*, qint64 size) { files += size; };
    eachFile(top, 0, sum);
    files += kWalSegment;
    total(files);
    const qint64 stride = std::max(kSamplePiece, files / kSamplePieces);
    qint64 at = 0, next = 0;
    auto sample = [&](int dirFd, const char* name, qint64 size) {
        if (next < at + size) {
            const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            struct stat st = {};
            if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                while (next < at + size) {
                    const qint64 offset = std::min(next - at, std::max<qint64>(size - kSamplePiece, 0));
                    const ssize_t n = ::pread(fd, buffer, size_t(kSamplePiece), off_t(offset));
                    if (n <= 0) break;
                    piece(buffer, qint64(n));
                    next += stride;
                }
            }
            if (fd >= 0) ::close(fd);
            next = std::max(next, at + size);
        }
        at += size;
    };
    eachFile(top, 0, sample);
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace

BackupSize EstimateBackupSize(const QString& clusterFolder) {
    BackupSize result;
    result.files = kWalSegment;
    const int top = ::open(QFile::encodeName(clusterFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st = {};
    if (top < 0 || ::fstat(top, &st) != 0) {
        if (top >= 0) ::close(top);
        return result;
    }
    std::vector<char> buffer(static_cast<size_t>(kSamplePiece));
    qint64 sampled = 0, packed = 0;
    if (::geteuid() == 0 && st.st_uid != 0) {
        // Run as root, the cluster is the engine's account's: it is read with that account's
        // rights (the folder's owner and group), so nothing the account put in it is opened as
        // root. The child sends the total and the pieces; they are compressed here.
        char* const piecesBuffer = buffer.data();
        QByteArray said;
        const bool ok = WithAccountRights(
            st.st_uid, st.st_gid,
            [top, piecesBuffer](int out) {
                bool sent = true;
                auto total = [&](qint64 files) { sent = sent && writeAll(out, &files, sizeof files); };
                auto piece = [&](const char* bytes, qint64 n) {
                    const qint32 length = qint32(n);
                    sent = sent && writeAll(out, &length, sizeof length) && writeAll(out, bytes, size_t(n));
                };
                sampleCluster(top, piecesBuffer, total, piece);
                return sent;
            },
            &said);
        if (ok && said.size() >= qsizetype(sizeof(qint64))) {
            std::memcpy(&result.files, said.constData(), sizeof(qint64));
            for (qsizetype at = sizeof(qint64); at + qsizetype(sizeof(qint32)) <= said.size();) {
                qint32 length = 0;
                std::memcpy(&length, said.constData() + at, sizeof length);
                at += sizeof length;
                if (length <= 0 || length > kSamplePiece || at + length > said.size()) break;
                sampled += length;
                packed += BackupArchive::CompressedSize(said.constData() + at, length);
                at += length;
            }
        }
    } else {
        auto total = [&result](qint64 files) { result.files = files; };
        auto piece = [&](const char* bytes, qint64 n) {
            sampled += n;
            packed += BackupArchive::CompressedSize(bytes, n);
        };
        sampleCluster(top, buffer.data(), total, piece);
    }
    ::close(top);
    result.expected = sampled > 0 ? qint64(double(result.files) * double(packed) / double(sampled)) : 0;
    return result;
}

namespace {

// The backup tool as a child process whose standard output this thread reads straight from a
// large pipe into a large buffer: the tool runs ahead while a piece is handled, and each read
// takes what it has written (QProcess reads in pieces of the pipe's default 64 KB and copies
// them once more through a buffer of its own).
class Tool {
public:
    Tool() = default;
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;
    ~Tool() {
        kill();
        closeAll();
    }

    bool start(const QString& program, const QStringList& args, const QProcessEnvironment& environment,
               const QString& workingFolder, QString& error) {
        // Everything the child needs is made before it exists: it runs only async-signal-safe calls.
        const QByteArray path = QFile::encodeName(program);
        QList<QByteArray> argBytes{path};
        for (const QString& a : args)
            argBytes.append(a.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& a : argBytes)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        QList<QByteArray> envBytes;
        for (const QString& e : environment.toStringList())
            envBytes.append(e.toLocal8Bit());
        std::vector<char*> envp;
        for (QByteArray& e : envBytes)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // Only what the job names: nothing of this program's own environment.
        char** env = envp.data();
        const QByteArray folder = QFile::encodeName(workingFolder);

        int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
        const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (input < 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
            ::pipe2(report, O_CLOEXEC) != 0) {
            error =
                QStringLiteral("\"%1\" could not be started: %2").arg(program, BackupArchive::SystemError());
            for (int fd : {input, out[0], out[1], err[0], err[1], report[0], report[1]})
                if (fd >= 0) ::close(fd);
            return false;
        }
        // As much as the system gives an unprivileged pipe (1 MB by default); less is fine.
        ::fcntl(out[0], F_SETPIPE_SZ, kPipeSize);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input, 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction dfl = {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(SIGPIPE, &dfl, nullptr);
#ifdef __linux__
            // The backup ends with the program that reads it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
#endif
            if (folder.isEmpty() || ::chdir(folder.constData()) == 0) ::execve(argv[0], argv.data(), env);
            const int code = errno;
            [[maybe_unused]] const ssize_t n = ::write(report[1], &code, sizeof code);
            ::_exit(127);
        }
        const int forkError = errno;
        for (int fd : {input, out[1], err[1], report[1]})
            ::close(fd);
        out_ = out[0];
        err_ = err[0];
        if (pid_ < 0) {
            ::close(report[0]);
            error = QStringLiteral("\"%1\" could not be started: %2")
                        .arg(program, BackupArchive::SystemError(forkError));
            return false;
        }
        // The report pipe closes unread when the program has started (close-on-exec).
        int code = 0;
        ssize_t n;
        do
            n = ::read(report[0], &code, sizeof code);
        while (n < 0 && errno == EINTR);
        ::close(report[0]);
        if (n == sizeof code) {
            reap(-1);
            error = QStringLiteral("\"%1\" could not be started: %2")
                        .arg(program, BackupArchive::SystemError(code));
            return false;
        }
        return true;
    }

    // Waits up to timeoutMs for output. Standard output goes to data (answers its size, 0 when
    // nothing came, -1 once it has ended); what the tool says on standard error is added to said.
    qint64 read(QByteArray& data, QByteArray& said, int timeoutMs) {
        if (out_ < 0) return -1;
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, 2, timeoutMs) <= 0) return 0;
        if (fds[1].revents && !drain(err_, said)) closeFd(err_);
        if (!fds[0].revents) return 0;
        const ssize_t n = ::read(out_, data.data(), size_t(data.size()));
        if (n > 0) return n;
        if (n < 0 && errno == EINTR) return 0;
        closeFd(out_);
        return -1;
    }

    // Whatever is left on standard error, then the tool's end (killed after timeoutMs).
    // exitCode is -1 when it did not end by itself.
    void finish(QByteArray& said, int timeoutMs, int& exitCode) {
        if (err_ >= 0) {
            // It ends with the tool; a grandchild holding it open is not waited for.
            QDeadlineTimer deadline(timeoutMs);
            while (err_ >= 0 && !deadline.hasExpired()) {
                pollfd fd = {err_, POLLIN, 0};
                if (::poll(&fd, 1, int(std::min<qint64>(deadline.remainingTime(), 100))) > 0 &&
                    !drain(err_, said))
                    closeFd(err_);
            }
        }
        exitCode = reap(timeoutMs);
    }

    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap(-1);
        }
    }

private:
    // Reads what is there; false at the end.
    static bool drain(int fd, QByteArray& to) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            to.append(buffer, n);
            if (to.size() > 1024 * 1024) to = to.right(64 * 1024);
        }
        return n > 0 || (n < 0 && errno == EINTR);
    }
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void closeAll() {
        closeFd(out_);
        closeFd(err_);
    }
    // The exit code, or -1 when the tool ended otherwise; after timeoutMs (-1: at once) it is killed.
    int reap(int timeoutMs) {
        if (pid_ <= 0) return -1;
        QDeadlineTimer deadline(std::max(timeoutMs, 0));
        int status = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status, timeoutMs < 0 ? 0 : WNOHANG);
            if (r == pid_) break;
            if (r < 0 && errno != EINTR) {
                pid_ = -1;
                return -1;
            }
            if (r == 0) {
                if (deadline.hasExpired()) {
                    ::kill(pid_, SIGKILL);
                    timeoutMs = -1;
                } else {
                    QThread::msleep(10);
                }
            }
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
};

} // namespace

bool RunBaseBackup(const BaseBackupJob& job, const QString& archivePath, QString& error) {
    const QString folder = QFileInfo(archivePath).absolutePath();
    // Reached by the rule: run as root, a folder another account can change is refused before
    // anything is removed or written in it.
    QString why;
    const platform::OwnFolder target = platform::OwnFolder::reach(folder, why);
    if (!target) {
        error = target.refused() ? platform::RefusedFolderText(QStringLiteral("backup folder"), folder, why)
                                 : QStringLiteral("the backup folder \"%1\" does not exist")
                                       .arg(QDir::toNativeSeparators(folder));
        return false;
    }
    // What an interrupted backup left takes room the new one may need.
    QString leftovers;
    BackupArchive::RemoveLeftovers(folder, leftovers);
    // Only what surely cannot fit is refused here: the compression of a sample may be off by a
    // factor, and a write that meets a full disk stops cleanly anyway (leaving nothing).
    const BackupSize size = EstimateBackupSize(job.clusterFolder);
    const qint64 free = target.freeBytes();
    if (free < 0) {
        error = QStringLiteral("the free space of \"%1\" is unknown: %2")
                    .arg(QDir::toNativeSeparators(folder), BackupArchive::SystemError());
        return false;
    }
    if (free < size.expected / kSureFraction) {
        error = QStringLiteral("not enough free space in \"%1\": the backup takes about %2, %3 are free")
                    .arg(QDir::toNativeSeparators(folder), BackupArchive::ShowSize(size.expected),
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

    const QString name = QFileInfo(job.program).fileName();
    // No manifest: the archive has checksums of its own, and without one the tool passes the
    // stream through instead of taking it apart to put the manifest in (nor does the engine
    // compute a checksum of every file for it).
    const QStringList args =
        job.connection + QStringList{QStringLiteral("-D"),    QStringLiteral("-"),
                                     QStringLiteral("-Ft"),   QStringLiteral("-X"),
                                     QStringLiteral("fetch"), QStringLiteral("-c"),
                                     QStringLiteral("fast"),  QStringLiteral("--no-manifest")};
    Tool tool;
    if (!tool.start(job.program, args, job.environment, job.workingFolder, error)) return false;
    QByteArray said;
    QString failure;
    QDeadlineTimer deadline(job.timeoutMs);
    QByteArray buffer(kReadBuffer, Qt::Uninitialized);
    for (;;) {
        if ((job.stop && job.stop->load()) || QThread::currentThread()->isInterruptionRequested()) {
            failure = QStringLiteral("the backup was cancelled");
            break;
        }
        if (deadline.hasExpired()) {
            failure = QStringLiteral("\"%1\" did not finish in time").arg(name);
            break;
        }
        const qint64 n = tool.read(buffer, said, 100);
        if (n < 0) break;
        if (n > 0 && !tar.feed(buffer.constData(), n, failure)) break;
        // A short read: the tool writes in small pieces, and each one would wake this thread (and
        // the tool waits for it). A moment's pause lets the pipe fill, so reads take large pieces.
        if (n > 0 && n < kShortRead) QThread::usleep(kPauseUs);
    }
    if (!failure.isEmpty()) tool.kill();
    int exitCode = -1;
    tool.finish(said, 5000, exitCode);
    if (!said.isEmpty() && !job.logFile.isEmpty()) platform::AppendToFile(job.logFile, said.right(64 * 1024));
    // Its last error line: a hint or a detail may follow it.
    const QList<QByteArray> lines = said.trimmed().split('\n');
    QByteArray last = lines.isEmpty() ? QByteArray() : lines.last();
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        if (line->contains(": error: ")) {
            last = *line;
            break;
        }
    }
    const QString toolSaid = QString::fromUtf8(last).trimmed();
    if (failure.isEmpty() && exitCode != 0) {
        failure =
            exitCode < 0
                ? QStringLiteral("\"%1\" ended abnormally: %2").arg(name, toolSaid)
                : QStringLiteral("\"%1\" failed (exit code %2): %3").arg(name).arg(exitCode).arg(toolSaid);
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
