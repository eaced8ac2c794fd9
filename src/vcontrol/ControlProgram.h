#pragma once
// The control program proper: owns the database, the control connections (the one it makes to
// the monitor that launched it, and any a later monitor makes to it), the preference records,
// the backups and the logs, and answers the monitor's commands.
//
// Several monitors may be connected at once; each is served. Answers to a request ("kRPR",
// "kBAC", "kBAF") go to the connection that asked; news of the server ("count", "userlist",
// "backup.log", "kQIT") goes to every connection.
#include "server/Frame.h"
#include "vcontrol/BackupPolicy.h"
#include "vcontrol/ControlConfig.h"
#include "vcontrol/ControlSession.h"
#include "vcontrol/Engine.h"
#include "vcontrol/LogFile.h"
#include "vcontrol/PreferenceStore.h"
#include "vcontrol/Work.h"

#include <functional>
#include <list>
#include <memory>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>
#include <vector>

class QTcpSocket;
class QThread;

namespace VControl {

class ControlProgram : public QObject {
    Q_OBJECT
public:
    // At most this many monitors are served at once; a further one is turned away.
    static constexpr int kMaxConnections = 8;
    // At most this many "kRMU" wait for the session at once; more are turned away.
    static constexpr int kMaxPendingRemovals = 16;
    // How often the client connections are read for "userlist".
    static constexpr int kUserPollMs = 2000;
    // A monitor that leaves more than this of our replies unread is dropped: what it does not
    // read must not grow without bound.
    static constexpr qint64 kMaxUnsentBytes = 32 * 1024 * 1024;
    // A log line alike to one written or counted less than this time before (the same text
    // before ": ", numbers aside) is counted instead of written; the count is written at the
    // latest this long after. A few kinds of line are followed at once, so that lines that take
    // turns (a monitor connects, it leaves) are summed as well.
    static constexpr int kRepeatWindowMs = 2000;
    static constexpr int kRepeatKinds = 4;

    explicit ControlProgram(const ControlConfig& config, QObject* parent = nullptr);
    ~ControlProgram() override;

    // Prepares the database, starts it, listens for monitors and connects to the one that
    // launched us. false (with a reason) when the server cannot run.
    bool start(QString& error);
    // Stops the database and ends, as "kQIT" does (used for a termination request).
    void shutDown(const QString& why);

    QString defaultBackupFolder() const;

    // A monitor that connects here must complete a message within this time of connecting, and
    // finish every message it starts within this time, or its connection is closed: idle or
    // stalled connections cannot hold the slots. Default 30 s.
    static constexpr int kDefaultFrameTimeoutMs = 30000;
    void setFrameTimeout(int ms) { frameTimeoutMs_ = ms > 0 ? ms : kDefaultFrameTimeoutMs; }
    // How long database work waits for a lock held by a user's session before it gives up.
    void setLockTimeout(int ms) { engine_.setLockTimeout(ms); }
    // How long the program's end waits for cancelled work to end before it goes without it.
    static constexpr int kJobEndTimeoutMs = 30000;

signals:
    // The program should end with this exit code.
    void finished(int exitCode);

private:
    struct Peer {
        QTcpSocket* socket = nullptr;
        VVuzevav::FrameReader reader;
        bool outgoing = false;
        bool closing = false; // nothing more is read from or sent to it
        bool dropped = false;
        bool completedFrame = false; // at least one whole message arrived
        bool partial = false;        // a message is begun and not finished
        QTimer* deadline = nullptr;  // incoming connections only
    };

    void adopt(QTcpSocket* socket, bool outgoing);
    void readFrom(Peer* peer);
    void watchFrames(Peer* peer);
    void drop(Peer* peer, const QString& why);
    void handle(Peer* peer, const QByteArray& keyword, const QByteArray& data);
    void send(Peer* peer, const QString& keyword, const QByteArray& data);
    void broadcast(const QString& keyword, const QByteArray& data);
    void announce(Peer* peer);
    void announceRunning();
    // Reads the client connections (on the session's thread); sends "userlist" to every monitor
    // when they changed.
    void refreshUsers();
    void usersRead(quint64 generation, bool ok, const QString& list, const QList<qint64>& ended,
                   const QString& error);
    void userRemoved(quint64 generation, qint64 pid, bool ok, const QString& error);
    // The engine (re)started or stopped: the session follows it.
    void engineStarted();
    void engineStopping();
    Peer* peerOf(const QTcpSocket* socket) const;

    void quit(Peer* peer, bool shortStop);
    void stopNow(bool shortStop);
    // The monitor that asked for the short stop (and the restore that follows it) has gone: the
    // database runs again, the restored one once a restore has ended, else the one there was.
    void restoreHolderGone();
    // Long work runs on a worker thread, one piece at a time, so that the event loop goes on
    // answering; done runs back on the event loop when work has ended (also when the program
    // ends first: the work is cancelled and its answer still given). The work gets its own Work:
    // a copy of what it needs of the engine, taken now, and a cancel token of its own.
    void runJob(const QString& what, std::function<void(Work&)> work, std::function<void()> done);
    void completeJob(QThread* thread);
    // Cancels running work and waits (bounded) for it to end and answer.
    void settleJob();
    // Removes a discarded folder on a thread of its own: no work waits for it.
    void removeInBackground(const QString& folder);
    // Whether long work runs; then command is refused with a line in the server's log.
    bool refusedWhileBusy(const QString& command);
    void reindex();
    void exportData();
    void importData();
    void createBackup(const QString& requestedFolder, bool scheduled);
    void restore(Peer* peer, const QString& path);
    // The restore's second half, once the backup was extracted and tried apart: the running
    // database is replaced, and the old one comes back unless the new one starts and answers.
    void finishRestore(const QPointer<QTcpSocket>& requester, const QString& path, const QString& staging,
                       bool tried, const QString& tryError);
    void restoreFailed(const QPointer<QTcpSocket>& requester, const QString& path, const QString& error,
                       bool restart);
    // The backup line goes to every monitor.
    void backupLine(const QString& text);
    void restartAfterRestore();
    // Logs what the start found and settled of an interrupted earlier run.
    void settleLeftovers();
    // Once the engine runs and the monitor was called: what an interrupted import left in the
    // engine is settled as long work (a checkpoint per database it drops); commands for other
    // long work are refused meanwhile, and a stop leaves the rest to the next start.
    void settleDatabaseLeftovers();
    void readPreference(Peer* peer, const QByteArray& data);
    void writePreference(const QByteArray& data);
    void scheduleBackups();
    void backupTimerFired();
    void finish(int exitCode);

    void log(const QString& text) const;
    // A line that is never summed up with alike ones: what a re-index, an export or an import
    // came to (the log is the only place that shows it).
    void logResult(const QString& text) const;
    void flushRepeats() const;

    ControlConfig config_;
    Engine engine_;
    ControlSession session_;
    PreferenceStore prefs_;
    LogFile serverLog_;
    LogFile backupLog_;
    QTcpServer listener_;
    std::list<std::unique_ptr<Peer>> peers_;
    QTimer backupTimer_;
    QTimer usersTimer_;
    QString users_; // the last "userlist" sent
    QDateTime nextBackup_;
    QThread* job_ = nullptr; // the long work under way (at most one)
    QString jobName_;        // what it is, for the log ("a re-index")
    std::function<void()> jobDone_;
    std::shared_ptr<CancelToken> cancel_; // of the work under way
    bool usersPending_ = false;           // a reading of the users is under way
    int removalsPending_ = 0;             // connections asked to be ended, not yet answered
    bool usersForced_ = false;            // the next reading is sent even when unchanged
    enum class PendingStop { None, Short, Full };
    PendingStop pendingStop_ = PendingStop::None; // a stop waits for the cancelled work to end
    // The monitor connection that asked for the short stop, or for the restore under way; while
    // it is there the database may stay stopped for it, once it is gone it runs again.
    QPointer<QTcpSocket> restoreHolder_;
    // The database is stopped by a short stop: it waits for a restore, or after one for the full
    // stop, of the monitor that asked.
    bool shortStopped_ = false;
    bool restoredWaiting_ = false; // ... and a restore has replaced it meanwhile
    bool finishing_ = false;
    bool engineShuttingDown_ = false; // noticed and logged once
    int frameTimeoutMs_ = kDefaultFrameTimeoutMs;
    bool usersUnreadable_ = false; // the last reading of the users failed (said once)
    // Summing up repeated log lines: the kinds of line seen last, the most recent last.
    struct LogKind {
        QString key;   // the text before ": " without its digits
        QString shown; // that text as first written
        qint64 lastAt = 0;
        qint64 repeats = 0; // counted, not yet written
    };
    mutable std::vector<LogKind> logKinds_;
    mutable QString lastLogKey_; // of the line written last
    mutable QTimer repeatTimer_;
    QElapsedTimer clock_;
};

} // namespace VControl
