#pragma once
// One control connection to a server's control program: either listening on loopback for the
// control program the monitor launches (accepts one, then stops listening), or connecting out to
// one that already runs. Receives frames and dispatches them to its server object.
#include "platform/OwnFolder.h"
#include "server/Frame.h"
#include "server/RestoreRestartTimerClass.h"

#include <memory>
#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class QHostAddress;
class QTcpServer;
class QTimer;
class QTcpSocket;

namespace platform {
struct PeerCheck;
}

namespace VVuzevav {

class ServerClass;
class ConnectorClass;

// Connections and timers are deleted from the event loop, never inside their own handlers.
struct DeleteLater {
    void operator()(QObject* object) const;
};
using ConnectorPtr = std::unique_ptr<ConnectorClass, DeleteLater>;

class ConnectorClass : public QObject {
    Q_OBJECT
public:
    ConnectorClass(std::weak_ptr<ServerClass> server, bool reconnector, QObject* parent = nullptr);
    ~ConnectorClass() override;

    // True for the outgoing connection, false for the listening one.
    const bool Reconnector;

    // Listening role: listens on 127.0.0.1 (and ::1 when available) at port. False when no
    // loopback address could be bound.
    bool Listen(quint16 port);
    // The port listened on or connected to.
    quint16 Port() const { return port_; }
    bool Listening() const;
    // Outgoing role: connects to host:port; the outcome arrives as Event_Connected or Event_Error,
    // and the server learns once whether the attempt reached a control program
    // (ServerClass::ConnectionAttemptEnded). A listener that is not this server's control program
    // run by this user (PeerIsControlProgram) is left at once and counts as not reached. The
    // time limit is kept by whoever made the attempt (AbandonAttempt after ConnectAttemptMs).
    void Connect(const QString& host, quint16 port);
    static inline int ConnectAttemptMs = 10000;
    // True while an outgoing attempt has neither connected nor ended.
    bool AttemptPending() const;
    // Ends a pending outgoing attempt as not reached.
    void AbandonAttempt();
    // Whether the listener at address:port that this connection reached is the control program
    // of its server (Process::CheckListener); logged when it is not.
    bool PeerIsControlProgram(const QHostAddress& address, quint16 port);

    // Listening role: watches the control program launched as process pid until it connects.
    // When the process ends first, or nothing connects within LaunchLimitMs, the server learns it
    // once (ServerClass::LaunchFailed) with the last line the program wrote to reasonFd (its
    // standard error, a file of no folder), which is closed when the watch ends.
    void WatchLaunch(qint64 pid, platform::UniqueFd reasonFd);
    bool WatchingLaunch() const { return watch_ != nullptr; }
    static inline int LaunchLimitMs = 30000;
    static inline int LaunchPollMs = 200;

    // Listening role: connections refused since it began to listen (each is told once per
    // peer: its first in a line of its own, the count when listening ends).
    qint64 RefusedConnections() const { return refusedCount_; }

    bool IsConnected() const;
    // Writes one frame; false when not connected, when keyword or data hold 0x00 or 0x01, or when
    // the socket did not take the whole frame.
    bool Send(const QString& keyword, const QString& data);
    // Stops listening and disconnects; this is not reported as a lost connection.
    void Close();

    // Framing: takes every complete frame out of the received bytes and dispatches it. Past the
    // buffer limit the connection is dropped and reported. Public so that bytes can be fed
    // without a socket.
    void Receive(QByteArrayView bytes);
    // The effect of one received message on the server.
    void Dispatch(const QString& keyword, const QString& data);

    // The server this connection belongs to (null once it is gone) and its current number.
    std::shared_ptr<ServerClass> server() const { return server_.lock(); }
    qint64 ServerNum() const;

    RestoreRestartTimerClass* RestoreRestartTimer() const { return timer_.get(); }
    // Replaces the restart timer with a new, running one (after "kBAC").
    void armRestartTimer();

    // The socket error as the numeric code the monitor reports (102 lost connection, 103 name
    // not resolved, 22 time-out; 102, 103 and 22 show nothing).
    static qint64 ErrorCode(QAbstractSocket::SocketError error);
    // Codes that are not shown to the user.
    static bool IgnoredError(qint64 code) { return code == 102 || code == 103 || code == 22; }

    void Event_Connected();
    void Event_Error(qint64 code);
    void Event_DataAvailable();

signals:
    // The peer closed the connection (or it was dropped for overflowing its buffer).
    void Lost();

private:
    void adopt(QTcpSocket* socket);
    void wireSocket(QTcpSocket* socket);
    void stopListening();
    void lost();
    void drop();

    void refused(const platform::PeerCheck& peer, quint16 peerPort);
    void tell(const QString& line); // into the debug log and the server's log
    struct Refusals {
        qint64 count = 0;
        qint64 user = -1;
        QString why;
    };
    QHash<QString, Refusals> refusals_; // by peer: its user and why it was refused
    qint64 refusedCount_ = 0;

    void checkLaunch();
    void endWatch();
    QTimer* watch_ = nullptr;
    QElapsedTimer watchClock_;
    qint64 watchedPid_ = 0;
    platform::UniqueFd reasonFd_;

    std::weak_ptr<ServerClass> server_;
    QList<QTcpServer*> listeners_;
    QTcpSocket* socket_ = nullptr;
    quint16 port_ = 0;
    bool closing_ = false;
    bool wasConnected_ = false;
    bool attemptReported_ = false;
    // Tells the server how the outgoing attempt ended (once).
    void attemptEnded(bool reached);
    bool lostReported_ = false;
    bool keep(QByteArrayView bytes); // false: over the limit, the connection was dropped
    void handleFrame(const std::shared_ptr<ServerClass>& server, QByteArrayView frame);
    bool receiving_ = false;
    // While a read is handled in place: what is left of it. A nested read moves that into the
    // buffer, empties it and clears this.
    QByteArrayView* unhandled_ = nullptr;
    FrameReader reader_;
    std::unique_ptr<RestoreRestartTimerClass, DeleteLater> timer_;
};

} // namespace VVuzevav
