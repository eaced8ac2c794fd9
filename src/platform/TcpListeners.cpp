#include "platform/TcpListeners.h"

#include <QFile>

namespace platform {
namespace {

bool reaches(const TcpListener& listener, const QHostAddress& to) {
    if (listener.address == QHostAddress(QHostAddress::AnyIPv6)) return true;
    if (listener.address == QHostAddress(QHostAddress::AnyIPv4)) {
        bool v4 = false;
        to.toIPv4Address(&v4); // IPv4, or IPv4 written as IPv6
        return v4;
    }
    return listener.address.isEqual(to, QHostAddress::ConvertV4MappedToIPv4);
}

bool sameAddress(const QHostAddress& a, const QHostAddress& b) {
    return a.isEqual(b, QHostAddress::ConvertV4MappedToIPv4);
}

// Calls row(line) for every line of both tables after their headings, until it answers false.
template <class Row> void forEachRow(Row row) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = file.readAll();
        qsizetype start = text.indexOf('\n') + 1; // after the heading
        while (start > 0 && start < text.size()) {
            qsizetype end = text.indexOf('\n', start);
            if (end < 0) end = text.size();
            if (!row(QByteArrayView(text).sliced(start, end - start))) return;
            start = end + 1;
        }
    }
}

} // namespace

// "0100007F:1F90": the address as the kernel's 32-bit words in host order, the port in hex.
bool ParseTcpEndpoint(QByteArrayView text, QHostAddress& address, quint16& port) {
    const qsizetype colon = text.indexOf(':');
    if (colon < 0) return false;
    const QByteArrayView hex = text.first(colon);
    bool ok = false;
    const uint p = text.sliced(colon + 1).toByteArray().toUInt(&ok, 16);
    if (!ok || p > 0xFFFF) return false;
    port = quint16(p);
    auto word = [&](qsizetype at) { return hex.sliced(at, 8).toByteArray().toUInt(&ok, 16); };
    if (hex.size() == 8) {
        const quint32 w = word(0);
        if (!ok) return false;
        // The word holds the network-order bytes read as a little-endian integer.
        address.setAddress(quint32(quint8(w)) << 24 | quint32(quint8(w >> 8)) << 16 |
                           quint32(quint8(w >> 16)) << 8 | quint8(w >> 24));
        return true;
    }
    if (hex.size() == 32) {
        Q_IPV6ADDR v6;
        for (int i = 0; i < 4; ++i) {
            const quint32 w = word(i * 8);
            if (!ok) return false;
            for (int b = 0; b < 4; ++b)
                v6[i * 4 + b] = quint8(w >> (8 * b));
        }
        address.setAddress(v6);
        return true;
    }
    return false;
}

bool ParseTcpSocket(QByteArrayView line, TcpSocket& socket) {
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
    QByteArrayView f[10];
    int n = 0;
    for (qsizetype i = 0; i < line.size() && n < 10;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const qsizetype start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start) f[n++] = line.sliced(start, i - start);
    }
    if (n < 10) return false;
    if (!ParseTcpEndpoint(f[1], socket.localAddress, socket.localPort) ||
        !ParseTcpEndpoint(f[2], socket.remoteAddress, socket.remotePort))
        return false;
    bool ok = false;
    socket.state = f[3].toByteArray().toInt(&ok, 16);
    if (!ok) return false;
    socket.uid = f[7].toByteArray().toLongLong(&ok);
    if (!ok) return false;
    socket.inode = f[9].toByteArray().toULongLong(&ok);
    return ok;
}

bool ParseTcpListener(QByteArrayView line, TcpListener& listener) {
    TcpSocket socket;
    if (!ParseTcpSocket(line, socket) || socket.state != kTcpListening || socket.inode == 0) return false;
    listener.address = socket.localAddress;
    listener.port = socket.localPort;
    listener.uid = socket.uid;
    listener.inode = socket.inode;
    return true;
}

std::optional<TcpSocket> FindTcpSocket(const QHostAddress& local, quint16 localPort,
                                       const QHostAddress& remote, quint16 remotePort) {
    std::optional<TcpSocket> found;
    forEachRow([&](QByteArrayView line) {
        TcpSocket socket;
        if (!ParseTcpSocket(line, socket) || socket.localPort != localPort ||
            socket.remotePort != remotePort || !sameAddress(socket.localAddress, local) ||
            !sameAddress(socket.remoteAddress, remote))
            return true;
        found = socket;
        return false;
    });
    return found;
}

QList<TcpListener> ListenersReaching(const QHostAddress& address, quint16 port) {
    QList<TcpListener> found;
    forEachRow([&](QByteArrayView line) {
        TcpListener listener;
        if (ParseTcpListener(line, listener) && listener.port == port && reaches(listener, address))
            found.append(listener);
        return true;
    });
    return found;
}

} // namespace platform
