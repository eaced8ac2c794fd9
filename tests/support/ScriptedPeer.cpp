/*
 * Plays one side of a frame protocol over a single socket, so that a test can script what the
 * other side hears, and finds ports for such tests. The socket comes from connectTo() or from the
 * first connection after listen(), and both hand it to adopt(), which wires its signals. Incoming
 * bytes are cut into frames, stored in received and matched against the rules from replyTo(). The
 * wait methods look at this state through waitFor, as it changes when socket signals are
 * delivered.
 */
#include "support/ScriptedPeer.h"

#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testenv {

// The byte 1 parts keyword from data and the byte 0 ends the frame, so neither part may contain a
// 0: "count" and "999" become count, 1, 999, 0.
QByteArray peerFrame(const QByteArray& keyword, const QByteArray& data) {
    QByteArray bytes = keyword;
    bytes += '\x01';
    bytes += data;
    bytes += '\x00';
    return bytes;
}

ScriptedPeer::ScriptedPeer() = default;

ScriptedPeer::~ScriptedPeer() {
    closing_ = true;
    if (socket_) {
        // Disconnected first because abort() emits the socket's signals at once, and they would
        // reach an object being destroyed.
        socket_->disconnect(this);
        socket_->abort();
    }
}

bool ScriptedPeer::connectTo(quint16 port, int ms, const QHostAddress& address) {
    auto* socket = new QTcpSocket(this);
    socket->connectToHost(address, port);
    // The unconnected state ends the wait early when the attempt is refused. The socket is adopted
    // only after success, so a failed call leaves the peer as it was and can be repeated.
    if (!waitFor(
            [&] {
                return socket->state() == QAbstractSocket::ConnectedState ||
                       socket->state() == QAbstractSocket::UnconnectedState;
            },
            ms) ||
        socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->deleteLater();
        return false;
    }
    adopt(socket);
    return true;
}

bool ScriptedPeer::listen(quint16 port) {
    server_ = new QTcpServer(this);
    if (!server_->listen(QHostAddress::LocalHost, port)) return false;
    connect(server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* incoming = server_->nextPendingConnection()) {
            // One connection per peer: socket_ is not cleared when its connection ends, so later
            // ones are turned away even then.
            if (socket_) {
                incoming->abort();
                continue;
            }
            adopt(incoming);
        }
    });
    return true;
}

void ScriptedPeer::adopt(QTcpSocket* socket) {
    socket_ = socket;
    // A socket from the server is the server's child; this makes the peer its owner.
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, [this] { onBytes(); });
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        // An end begun by close() or the destructor sets closing_ first and is therefore not
        // counted as the other side's doing.
        if (!closing_) closedByMonitor_ = true;
    });
    // Bytes that arrived before the signal was connected may not be announced again, so they are
    // taken here.
    if (socket->bytesAvailable() > 0) onBytes();
}

bool ScriptedPeer::waitConnected(int ms) {
    return waitFor([&] { return isConnected(); }, ms);
}

bool ScriptedPeer::isConnected() const {
    return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

void ScriptedPeer::send(const QByteArray& keyword, const QByteArray& data) {
    sendRaw(peerFrame(keyword, data));
}

void ScriptedPeer::sendRaw(const QByteArray& bytes) {
    if (!socket_) return;
    socket_->write(bytes);
    socket_->flush();
}

void ScriptedPeer::close() {
    closing_ = true;
    if (socket_) {
        socket_->flush();
        socket_->disconnectFromHost();
    }
}

bool ScriptedPeer::waitClosedByMonitor(int ms) {
    return waitFor([&] { return closedByMonitor_; }, ms);
}

// Counts all the frames in received, not those arriving after the call.
bool ScriptedPeer::waitForFrames(qsizetype count, int ms) {
    return waitFor([&] { return received.size() >= count; }, ms);
}

// Returns the position in received, or -1 when the time runs out. Frames already there count too;
// to find the next one of a kind, pass the last position plus 1.
qsizetype ScriptedPeer::waitForKeyword(const QByteArray& keyword, qsizetype from, int ms) {
    qsizetype found = -1;
    waitFor(
        [&] {
            for (qsizetype i = from; i < received.size(); ++i)
                if (received[i].keyword == keyword) {
                    found = i;
                    return true;
                }
            return false;
        },
        ms);
    return found;
}

void ScriptedPeer::replyTo(const QByteArray& keyword, const QByteArray& data,
                           const QList<PeerFrame>& replies) {
    rules_.append({keyword, data, replies});
}

void ScriptedPeer::onBytes() {
    buffer_ += socket_->readAll();
    qsizetype end;
    // A read may end inside a frame or hold several: after "a", 0, "b" the frame "a" is handled
    // and "b" stays in buffer_ until its 0 arrives.
    while ((end = buffer_.indexOf('\x00')) >= 0) {
        const QByteArray frame = buffer_.left(end);
        buffer_.remove(0, end + 1);
        if (frame.isEmpty()) continue; // the monitor's empty greeting carries nothing
        const qsizetype separator = frame.indexOf('\x01');
        PeerFrame received_frame{separator < 0 ? frame : frame.left(separator),
                                 separator < 0 ? QByteArray() : frame.mid(separator + 1)};
        received.append(received_frame);
        // All matching rules answer, in the order they were added. A null data matches any data,
        // while an empty but non-null one matches only a frame without data.
        for (const Rule& rule : rules_) {
            if (rule.keyword != received_frame.keyword) continue;
            if (!rule.data.isNull() && rule.data != received_frame.data) continue;
            for (const PeerFrame& reply : rule.replies)
                send(reply.keyword, reply.data);
        }
    }
}

bool portAccepts(quint16 port, const QHostAddress& address, int ms) {
    QTcpSocket probe;
    probe.connectToHost(address, port);
    const bool connected = probe.waitForConnected(ms);
    probe.abort();
    return connected;
}

// Tests run in parallel, each in its own process, and a server binds its ports only seconds
// after its base was picked (the control program listens once its engine has started). Bases
// are taken in blocks of four, and a process keeps a lock on each block it took until it ends,
// so no two tests running at once share a port.
bool reserveBasePort(quint16 base) {
    const QByteArray folder = QFile::encodeName(QDir::tempPath() + QStringLiteral("/vuzevav-test-ports"));
    ::mkdir(folder.constData(), 01777);
    const QByteArray path = folder + "/" + QByteArray::number(base);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true; // no shared place to note it: the caller's probes alone decide
    // The lock belongs to this opening of the file, so a second try for the same base conflicts
    // even within one process; a base is thus not handed out twice during a run.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true; // held (the descriptor stays open) until the process ends
    ::close(fd);
    return false;
}

quint16 freeBasePort() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Below the usual ephemeral range (32768 and up), where outgoing connections take their ports.
        const quint16 base = quint16(10000 + 4 * QRandomGenerator::global()->bounded(5500));
        if (!reserveBasePort(base)) continue;
        bool free = true;
        for (quint16 port : {base, quint16(base + 2), quint16(base + 3)}) {
            for (const QHostAddress& address :
                 {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
                QTcpServer probe;
                if (!probe.listen(address, port)) {
                    // ::1 may simply not exist here; only a port in use there counts.
                    if (address == QHostAddress(QHostAddress::LocalHostIPv6) &&
                        probe.serverError() != QAbstractSocket::AddressInUseError)
                        continue;
                    free = false;
                }
            }
        }
        // A base whose ports were taken stays locked, which keeps other tests from trying it too.
        // After 200 attempts the answer is 0, which callers must check for.
        if (free) return base;
    }
    return 0;
}

} // namespace testenv
