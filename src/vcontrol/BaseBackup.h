#pragma once
// An online backup of the running engine written straight into an archive: the engine's backup
// tool sends the cluster as one tar stream on its standard output ("-D - -Ft -X fetch"), read
// from a large pipe in large pieces, and each tar entry becomes an archive entry as it arrives
// (compressed here while the tool and the engine go on sending). No copy of the cluster is
// staged on disk, so the backup folder needs room for the archive only.
#include "vcontrol/BackupArchive.h"

#include <atomic>
#include <functional>
#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

typedef struct pg_conn PGconn;

namespace VControl {

struct BaseBackupJob {
    QString program;                 // the engine's "pg_basebackup"
    QStringList connection;          // its connection arguments
    QProcessEnvironment environment; // the whole environment of the tool (nothing else is passed)
    QString workingFolder;
    QString clusterFolder; // measured for the room the backup may need
    QStringList exclude;   // top-level names not kept (the engine's process file)
    QString logFile;       // the tool's messages are appended here ("" = nowhere)
    int timeoutMs = 30 * 60 * 1000;
    const std::atomic<bool>* stop = nullptr; // set from another thread to cancel
    // A new session as the cluster's owner (null with a reason). It holds the write-ahead log
    // from the backup's start until its end (a temporary replication slot that goes with the
    // session); without it the engine's next checkpoint may remove log the backup still needs.
    std::function<PGconn*(QString& error)> openOwnerSession;
};

// Makes the backup into archivePath (atomically: on failure archivePath is as it was). First
// removes what interrupted backups left in its folder, and refuses, naming both sizes, only when
// the folder's file system surely cannot hold the archive (less than a quarter of the estimate
// below); a backup that meets a full disk later stops with the system's reason and leaves
// nothing. Every failure names its cause: the system's error, or the tool's own message. The
// write-ahead log is kept for the backup's whole run however long it takes and however busy the
// server is (see openOwnerSession).
bool RunBaseBackup(const BaseBackupJob& job, const QString& archivePath, QString& error);

// What a backup of the cluster in clusterFolder holds (its files without the write-ahead log,
// plus one log segment that the backup carries) and about what its archive takes: the files as
// compressed as a sample of pieces spread over them compresses.
struct BackupSize {
    qint64 files = 0;
    qint64 expected = 0;
};
BackupSize EstimateBackupSize(const QString& clusterFolder);

// Turns a tar stream (ustar, with pax and GNU long names) into archive entries as it arrives.
class TarToArchive {
public:
    TarToArchive(BackupArchive::Writer& writer, const QStringList& exclude);
    bool feed(const char* data, qint64 size, QString& error);
    // Whether the stream ended with its end marker.
    bool finish(QString& error) const;
    qint64 entries() const { return entries_; }

private:
    bool header(QString& error);
    bool extended(QString& error);

    BackupArchive::Writer& w_;
    QStringList exclude_;
    enum class State { Header, Data, Extended, Done } state_ = State::Header;
    QByteArray block_;
    quint64 dataLeft_ = 0, padLeft_ = 0;
    bool keep_ = false; // the current entry's bytes go into the archive
    char extType_ = 0;  // 'x' or 'L' while their data is read
    QByteArray ext_;
    QString nextName_; // from a pax or GNU long-name entry
    qint64 nextSize_ = -1;
    int zeroBlocks_ = 0;
    qint64 entries_ = 0;
};

} // namespace VControl
