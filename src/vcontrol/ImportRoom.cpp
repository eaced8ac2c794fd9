#include "vcontrol/ImportStages.h"
#include "vcontrol/Restore.h"
#include "vcontrol/Sessions.h"

#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <sys/statvfs.h>

namespace VControl {
namespace {

// How often the disk is looked at while databases load: the engine writes some megabytes
// meanwhile at most, well within the smallest reserve.
constexpr int kLookMs = 20;

// Free bytes on the disk that holds folder (-1 when it cannot be told).
qint64 freeBytes(const QString& folder) {
    struct statvfs st = {};
    if (::statvfs(QFile::encodeName(folder).constData(), &st) != 0) return -1;
    return qint64(st.f_bavail) * qint64(st.f_frsize);
}

} // namespace

bool CheckImportRoom(Work& work, const QList<ImportEntry>& entries, qint64& reserve, QString& why) {
    const EngineInfo& info = work.info();
    reserve = RunningDatabaseReserve(info.clusterFolder);
    const Pg::Conn c = AdminSession(work, why);
    if (!c) return false;
    // Each database takes about what the one it replaces takes (a dump of it loaded anew holds no
    // more), and at least what its dump takes.
    qint64 loaded = 0;
    for (const ImportEntry& e : entries) {
        const Pg::Result r = work.run(c.get(),
                                      "SELECT pg_catalog.pg_database_size(oid) FROM pg_catalog.pg_database "
                                      "WHERE datname = $1",
                                      {e.name.toUtf8()}, why);
        if (!r) return false;
        const qint64 replaced = PQntuples(r.get()) == 1 ? Pg::cell(r, 0, 0).toLongLong() : 0;
        loaded += std::max(replaced, QFileInfo(e.file).size());
    }
    // The engine logs all it writes and keeps its log until its next checkpoint, which comes once
    // the log has grown by its largest size at most; the log's files it made ready for later
    // (ahead of the one it writes now) take that much of it.
    const Pg::Result r =
        work.run(c.get(),
                 "SELECT pg_catalog.pg_size_bytes(pg_catalog.current_setting('max_wal_size')), "
                 "coalesce((SELECT sum(size) FROM pg_catalog.pg_ls_waldir() WHERE name ~ '^[0-9A-F]{24}$' "
                 "AND name > pg_catalog.pg_walfile_name(pg_catalog.pg_current_wal_lsn())), 0)",
                 {}, why);
    if (!r) return false;
    const qint64 log = std::max<qint64>(
        std::min(loaded, Pg::cell(r, 0, 0).toLongLong()) - Pg::cell(r, 0, 1).toLongLong(), 0);
    const qint64 needed = loaded + log;
    const qint64 free = freeBytes(info.clusterFolder);
    if (free >= 0 && free < needed + reserve) {
        why = QStringLiteral("not enough free space beside the database: the import takes about %1 while it "
                             "loads and %2 stay free for the running database, %3 are free")
                  .arg(Megabytes(needed), Megabytes(reserve), Megabytes(free));
        return false;
    }
    return true;
}

RoomGuard::RoomGuard(const EngineInfo& info, qint64 reserve)
    : info_(info), reserve_(reserve), thread_([this] { run(); }) {}

RoomGuard::~RoomGuard() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void RoomGuard::watch(quint32 oid) {
    const std::lock_guard<std::mutex> lock(mutex_);
    watched_ << oid;
}

void RoomGuard::forget() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return !ending_; });
    watched_.clear();
    forgotten_ = true;
    held_.reset();
}

bool RoomGuard::ranShort(QString& why) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (short_.isEmpty()) return false;
    why = short_;
    return true;
}

void RoomGuard::run() {
    // A session to end the others with, held in the program's own database: once the room runs
    // short, no time is lost logging in.
    QString ignored;
    Pg::Conn held(OpenProgramSession(info_, ignored));
    std::unique_lock<std::mutex> lock(mutex_);
    if (!forgotten_) held_ = std::move(held);
    while (!stop_) {
        wake_.wait_for(lock, std::chrono::milliseconds(kLookMs), [this] { return stop_; });
        if (stop_ || watched_.isEmpty()) continue;
        const qint64 free = freeBytes(info_.clusterFolder);
        if (free < 0 || free >= reserve_) continue;
        if (short_.isEmpty())
            short_ =
                QStringLiteral("the disk of the database ran short of room while it loaded: %1 were free, "
                               "and %2 stay free for the running database")
                    .arg(Megabytes(free), Megabytes(reserve_));
        QByteArray oids = "{";
        for (qsizetype i = 0; i < watched_.size(); ++i)
            oids += (i ? "," : "") + QByteArray::number(watched_.at(i));
        oids += '}';
        ending_ = true;
        lock.unlock();
        // Everything in them ends, the program's own sessions too: what they were writing stops.
        if (held_ && PQstatus(held_.get()) != CONNECTION_OK) held_.reset();
        const Pg::Conn opened(held_ ? nullptr : OpenProgramSession(info_, ignored));
        if (PGconn* c = held_ ? held_.get() : opened.get())
            Pg::exec(c,
                     "SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity "
                     "WHERE datid = ANY ($1::oid[]) AND pid <> pg_catalog.pg_backend_pid()",
                     {oids}, ignored);
        lock.lock();
        ending_ = false;
        wake_.notify_all();
    }
}

} // namespace VControl
