#pragma once
// The room an export takes in the folder "Export", and the running database's room while it
// writes there. An export writes each database's dump into a staging folder, then the archive of
// them beside the dump it replaces (renamed over it once whole): at its largest it holds the
// dumps and their archive at once.
//
// How large the dumps will be is known only once they are written. A database's size on disk
// bounds its dump from above in practice: the dump holds each table's rows (compressed) and its
// indexes as definitions only, none of the free room in its files, and none of the engine's own
// catalogs that every database carries (some 7 MB). So an export is refused up front when the
// databases' sizes do not fit; once the dumps are written their size is exact, and the archive
// (the compressed dumps, which compress no further) must fit beside them before it is written.
//
// When the folder "Export" is on the database's disk, both keep the running database's reserve
// (RunningDatabaseReserve, as an import and a restore keep it), and a watch on that disk stops
// the export the moment the free room falls to the reserve (a disk that fills meanwhile for other
// reasons too): its dumps and partial archive are removed and the dump it would replace stays.
#include "vcontrol/DatabaseNames.h"
#include "vcontrol/Work.h"

#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace VControl {

class ExportRoom {
public:
    explicit ExportRoom(Work& work);
    ~ExportRoom(); // ends the watch
    ExportRoom(const ExportRoom&) = delete;
    ExportRoom& operator=(const ExportRoom&) = delete;

    // Before anything is written: the databases' sizes (their dumps' bound) fit beside the
    // reserve. Starts the watch. false with what it needs and what is free.
    bool check(const QList<CatalogDatabase>& databases, QString& why);
    // Once the dumps in folder are written: their archive fits beside them. false with why.
    bool checkArchive(const QString& folder, QString& why);
    // Whether the watch stopped the export (why says how the disk stood then).
    bool ranShort(QString& why) const;

private:
    bool fits(qint64 needed, const QString& what, QString& why) const;
    void watch();

    Work& work_;
    const QString folder_;
    qint64 reserve_ = 0; // 0: the folder is on another disk than the database
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    QString short_;
    std::thread thread_;
};

} // namespace VControl
