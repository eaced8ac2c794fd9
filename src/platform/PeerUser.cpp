#include "platform/PeerUser.h"

#include <QFile>
#include <QList>

#include <unistd.h>

namespace platform {
namespace {

// "0100007F:1F90": the address as the kernel's 32-bit words in host order, the port in hex.
bool parseEndpoint(QByteArrayView text, QHostAddress& address, quint16& port) {
    const qsizetype colon = text.indexOf(':');
    if (colon < 0) return false;
    const QByteArrayView hex = text.first(colon);
    bool ok = false;
    port = quint16(text.sliced(colon + 1).toByteArray().toUInt(&ok, 16));
    if (!ok) return false;
    if (hex.size() == 8) {
        const quint32 word = hex.toByteArray().toUInt(&ok, 16);
        if (!ok) return false;
        // The word holds the network-order bytes read as a host (little-endian) integer.
        const quint8 bytes[4] = {quint8(word), quint8(word >> 8), quint8(word >> 16), quint8(word >> 24)};
        address.setAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 |
                           bytes[3]);
        return true;
    }
    if (hex.size() == 32) {
        Q_IPV6ADDR v6;
        for (int w = 0; w < 4; ++w) {
            const quint32 word = hex.sliced(w * 8, 8).toByteArray().toUInt(&ok, 16);
            if (!ok) return false;
            for (int b = 0; b < 4; ++b)
                v6[w * 4 + b] = quint8(word >> (8 * b));
        }
        address.setAddress(v6);
        return true;
    }
    return false;
}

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
            if (!parseEndpoint(f.at(1), from, fromPort) || !parseEndpoint(f.at(2), to, toPort)) continue;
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
