#pragma once
// A scripted control-program peer on real loopback sockets: it connects to the monitor's
// listening port or accepts the monitor's outgoing connection, sends frames (keyword, 0x01,
// data, 0x00), records every frame it receives, and can answer frames by script.
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>

class QTcpServer;
class QTcpSocket;

namespace testenv {

struct PeerFrame {
    QByteArray keyword;
    QByteArray data; // everything after the first 0x01 (further 0x01 bytes kept)
    bool operator==(const PeerFrame&) const = default;
};

class ScriptedPeer : public QObject {
public:
    ScriptedPeer();
    ~ScriptedPeer() override;

    // Connects to the monitor listening on address:port; waits up to ms for the connection.
    bool connectTo(quint16 port, int ms = 5000, const QHostAddress& address = QHostAddress::LocalHost);
    // Listens on 127.0.0.1:port for the monitor's outgoing connection (accepts the first one).
    bool listen(quint16 port);
    bool waitConnected(int ms = 5000);
    bool isConnected() const;

    void send(const QByteArray& keyword, const QByteArray& data = {});
    void sendRaw(const QByteArray& bytes);
    // Closes the connection from this side (the monitor sees the peer go away).
    void close();
    // Whether the monitor closed the connection.
    bool closedByMonitor() const { return closedByMonitor_; }
    bool waitClosedByMonitor(int ms = 5000);

    // Frames received, in order.
    QList<PeerFrame> received;
    // Waits until at least count frames have arrived.
    bool waitForFrames(qsizetype count, int ms = 5000);
    // Waits for a frame with this keyword at index from or later; its index, or -1.
    qsizetype waitForKeyword(const QByteArray& keyword, qsizetype from = 0, int ms = 5000);

    // When a frame with keyword (and data, unless data is null) arrives, send replies.
    void replyTo(const QByteArray& keyword, const QByteArray& data, const QList<PeerFrame>& replies);

private:
    void adopt(QTcpSocket* socket);
    void onBytes();

    struct Rule {
        QByteArray keyword;
        QByteArray data;
        QList<PeerFrame> replies;
    };
    QList<Rule> rules_;
    QTcpServer* server_ = nullptr;
    QTcpSocket* socket_ = nullptr;
    QByteArray buffer_;
    bool closedByMonitor_ = false;
    bool closing_ = false;
};

// Frames the bytes independently of the program's codec.
QByteArray peerFrame(const QByteArray& keyword, const QByteArray& data = {});

// A base port whose +0, +2 and +3 are free on the loopback interface (IPv4 and IPv6 where
// present), and that no other test process running at the same time is given.
quint16 freeBasePort();
// Notes base as taken by this process, as freeBasePort does with the bases it gives; false when
// another test process took it first.
bool reserveBasePort(quint16 base);
// Whether something on 127.0.0.1 (or address) accepts connections on port.
bool portAccepts(quint16 port, const QHostAddress& address = QHostAddress::LocalHost, int ms = 1000);

} // namespace testenv
