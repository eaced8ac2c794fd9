#pragma once
// One piece of long work on the engine (re-index, export, import, backup, a restore's trial),
// run on a worker thread with sessions and tool processes of its own. It can be cancelled from
// any thread; its lock waits are bounded, and while one of its sessions or tools waits for a
// lock, the holder is looked up so that the failure can name it.
#include "vcontrol/Engine.h"
#include "vcontrol/Pg.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <QList>
#include <set>

typedef struct pg_cancel PGcancel;

namespace VControl {

// Shared by the program (which asks) and the work (which looks): a stop of the server cancels
// what runs, statements included.
class CancelToken {
public:
    void request();
    bool requested() const { return flag_.load(); }
    const std::atomic<bool>* flag() const { return &flag_; }
    // Registered while a statement runs, so request() can end it.
    void watch(PGcancel* c, bool on);

private:
    std::atomic<bool> flag_{false};
    std::mutex mutex_;
    std::set<PGcancel*> running_;
};

inline constexpr const char* kCancelledText = "cancelled as the server stops";

class Work {
public:
    Work(EngineInfo info, std::shared_ptr<CancelToken> cancel);
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

    const EngineInfo& info() const { return info_; }
    bool cancelled() const { return cancel_->requested(); }
    const std::atomic<bool>* cancelFlag() const { return cancel_->flag(); }
    // Ends the work from any thread, as a stop does (what watches it, a disk running short, says
    // why itself).
    void cancel() { cancel_->request(); }

    // A new session as the cluster's owner on database (null with a reason). "template1", where
    // the program once read the catalog and made, renamed and dropped databases, stands for the
    // program's own database (programSession): no session of the program's sits in the database
    // every client's CREATE DATABASE copies.
    PGconn* session(const QString& database, QString& error) const;
    // A new session as the cluster's owner in the program's own database (ProgramDatabase.h).
    PGconn* programSession(QString& error) const;
    // Runs sql (several statements when there are no params) on c, cancellable; null with error
    // (and the engine's error code in *state) on failure.
    Pg::Result run(PGconn* c, const QByteArray& sql, const QList<QByteArray>& params, QString& error,
                   QString* state = nullptr);
    // An engine program, cancellable, with the lock holder named when it gave up on a lock.
    // outputFd: a file the caller opened (by the rule) for the tool to write, which it gets open
    // and names as platform::DescriptorPath(outputFd).
    bool tool(const QString& program, const QStringList& args, int timeoutMs, QString& error,
              bool asEngineAccount = false, int outputFd = -1);

    // Called while a statement or a tool waits: every half second, who blocks our sessions.
    void waiting(qint64 elapsedMs);
    // The error of a lock wait that gave up, with who held the lock.
    QString lockMessage(const QString& error) const;
    QString holder() const { return holder_; }
    // A new statement or tool: who blocked an earlier one does not count.
    void begin() {
        holder_.clear();
        lastLook_ = -1000;
    }

private:
    // Ends the session that looked for lock holders.
    void endWatch();

    EngineInfo info_;
    std::shared_ptr<CancelToken> cancel_;
    PGconn* watch_ = nullptr;
    bool watchFailed_ = false;
    qint64 lastLook_ = -1000;
    QString holder_;
};

} // namespace VControl
