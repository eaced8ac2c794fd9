#include "platform/PeerUser.h"

#include "platform/TcpListeners.h"

#include <QFile>
#include <QList>

#include <unistd.h>

namespace platform {
namespace {

bool sameAddress(const QHostAddress& a, const QHostAddress& b) {
    return a.isEqual(b, QHostAddress::ConvertV4MappedToIPv4);
}

} // namespace

std::optional<qint64> LocalPeerUser(const QHostAddress& peer, quint16 peerPort, const QHostAddress& local,
                                    quint16 localPort) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> f = lines.at(i).simplified().split(' ');
            // sl local remote st tx:rx tr:when retrnsmt uid ...
            if (f.size() < 8) continue;
            QHostAddress from, to;
            quint16 fromPort = 0, toPort = 0;
            if (!ParseTcpEndpoint(f.at(1), from, fromPort) || !ParseTcpEndpoint(f.at(2), to, toPort)) continue;
            // The peer's own socket: its local end is the peer, its remote end is us.
            if (fromPort != peerPort || toPort != localPort) continue;
            if (!sameAddress(from, peer) || !sameAddress(to, local)) continue;
            bool ok = false;
            const qint64 uid = f.at(7).toLongLong(&ok);
            if (ok) return uid;
        }
    }
    return std::nullopt;
}

qint64 CurrentUser() {
    return qint64(::geteuid());
}

bool PeerIsSameUser(const QHostAddress& peer, quint16 peerPort, const QHostAddress& local,
                    quint16 localPort) {
    const std::optional<qint64> owner = LocalPeerUser(peer, peerPort, local, localPort);
    return owner && *owner == CurrentUser();
}

} // namespace platform
