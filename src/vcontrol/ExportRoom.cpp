/*
 * Guards disk space during an export, refusing what would not fit and stopping what starts to
 * crowd out the running database. The constructor settles whether a reserve applies, check
 * compares the databases' sizes with the free room and starts the watch thread, and checkArchive
 * repeats the comparison with the finished dumps. The watch shares stop_ and short_ with the
 * exporting thread under mutex_. On a shortage it records the reason and cancels the work, and
 * ranShort hands that reason to the caller.
 */
#include "vcontrol/ExportRoom.h"

#include "vcontrol/BackupArchive.h"
#include "vcontrol/Restore.h"

#include <QDirIterator>
#include <QFileInfo>

#include <chrono>

namespace VControl {
namespace {

// How often the disk is looked at while the export writes: the dump tool and the archive write
// some megabytes meanwhile at most, well within the smallest reserve.
constexpr int kLookMs = 20;

} // namespace

// With the folder on another disk reserve_ stays 0: fits then weighs the need alone and check
// starts no watch.
ExportRoom::ExportRoom(Work& work) : work_(work), folder_(work.info().exportFolder()) {
    if (OnOneDisk(folder_, work.info().clusterFolder))
        reserve_ = RunningDatabaseReserve(work.info().clusterFolder);
}

ExportRoom::~ExportRoom() {
    {
        // Set under the mutex, so the watch cannot miss it between testing stop_ and going to
        // sleep.
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // The watch uses the other members, so it must have ended before they are destroyed; without a
    // started watch there is nothing to join.
    if (thread_.joinable()) thread_.join();
}

bool ExportRoom::fits(qint64 needed, const QString& what, QString& why) const {
    QString error;
    const qint64 free = BackupArchive::FreeBytes(folder_, error);
    // A free size that cannot be told (negative) does not refuse the export. Otherwise a need of 3
    // GB beside a reserve of 1 GB passes from exactly 4 GB free.
    if (free < 0 || free >= needed + reserve_) return true;
    why = QStringLiteral("not enough free space for the dump in the folder \"Export\": %1")
              .arg(what.arg(Megabytes(needed)));
    why += reserve_ > 0 ? QStringLiteral(", %1 stay free for the running database beside it, and %2 are free")
                              .arg(Megabytes(reserve_), Megabytes(free))
                        : QStringLiteral(", and %1 are free").arg(Megabytes(free));
    return false;
}

bool ExportRoom::check(const QList<CatalogDatabase>& databases, QString& why) {
    // Builds an array literal such as "{16384,16390}". Invalid databases (limit -2) are left out
    // because Export skips them too; with none left, "{}" sums to 0.
    QByteArray oids = "{";
    for (const CatalogDatabase& d : databases)
        if (d.connectionLimit != -2) oids += (oids.size() > 1 ? "," : "") + QByteArray::number(d.oid);
    oids += '}';
    {
        const Pg::Conn c(work_.programSession(why));
        if (!c) return false;
        const Pg::Result r = work_.run(c.get(),
                                       "SELECT coalesce(sum(pg_catalog.pg_database_size(oid)), 0) "
                                       "FROM pg_catalog.pg_database WHERE oid = ANY ($1::pg_catalog.oid[])",
                                       {oids}, why);
        if (!r) return false;
        if (!fits(Pg::cell(r, 0, 0).toLongLong(),
                  QStringLiteral("the databases take %1 on the disk, which bounds their dumps from above"),
                  why))
            return false;
    }
    // To be called once per object: assigning over a thread that still runs would end the program.
    if (reserve_ > 0) thread_ = std::thread([this] { watch(); });
    return true;
}

// Counts regular files directly in folder. Dumps of 6400 MiB ask for 6400 + 100 + 1 = 6501 MiB.
bool ExportRoom::checkArchive(const QString& folder, QString& why) {
    qint64 dumps = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    while (it.hasNext())
        dumps += QFileInfo(it.next()).size();
    // The compressor adds less than a 64th to what it cannot compress, and the archive's own
    // records little more.
    return fits(dumps + dumps / 64 + (1 << 20),
                QStringLiteral("the archive of the dumps takes about %1 beside them"), why);
}

// Leaves why untouched when there was no shortage, so the export's own error survives; otherwise
// the shortage replaces it.
bool ExportRoom::ranShort(QString& why) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (short_.isEmpty()) return false;
    why = short_;
    return true;
}

void ExportRoom::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        // The wait releases the mutex, which lets ranShort and the destructor in between two
        // looks.
        wake_.wait_for(lock, std::chrono::milliseconds(kLookMs), [this] { return stop_; });
        if (stop_) break;
        QString error;
        const qint64 free = BackupArchive::FreeBytes(folder_, error);
        if (free < 0 || free >= reserve_) continue;
        // Written before the cancel and under the same lock, so whoever sees the work cancelled by
        // this watch finds the reason in ranShort.
        short_ =
            QStringLiteral("the disk of the database ran short of room while the dump was written: %1 were "
                           "free, and %2 stay free for the running database")
                .arg(Megabytes(free), Megabytes(reserve_));
        // The dump tool is ended and the archive stops: what they wrote is removed.
        work_.cancel();
        break;
    }
}

} // namespace VControl
