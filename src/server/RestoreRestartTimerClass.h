#pragma once
// The poll after a restore: waits until the server's database process has ended, then starts the
// server again. Owned by the connection that received "kBAC".
#include <memory>
#include <QTimer>

namespace VVuzevav {

class ServerClass;

class RestoreRestartTimerClass : public QTimer {
    Q_OBJECT
public:
    // Period of the poll and the number of ticks after which it gives up. Adjustable for tests.
    static inline int PeriodMs = 5000;
    static inline int TickLimit = 120;

    // Sets the period; does not start the timer (its creator does).
    explicit RestoreRestartTimerClass(std::weak_ptr<ServerClass> server, QObject* parent = nullptr);

    bool StopTimer = false;
    int Ticks() const { return ticks_; }
    std::shared_ptr<ServerClass> server() const { return server_.lock(); }

    // One tick (run by the timer; public so that a tick can be driven directly).
    void Event_Action();

private:
    std::weak_ptr<ServerClass> server_;
    qint64 ending_ = 0; // the control program the restore stopped
    int ticks_ = 0;
};

// The text of the backup line when the restart could not be done.
QString RestartRefusedText();
QString RestartTimedOutText();

} // namespace VVuzevav
