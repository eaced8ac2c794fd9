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

bool ParseTcpListener(QByteArrayView line, TcpListener& listener) {
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
    QList<QByteArrayView> f;
    for (qsizetype i = 0; i < line.size() && f.size() < 10;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const qsizetype start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start) f.append(line.sliced(start, i - start));
    }
    if (f.size() < 10 || f.at(3) != "0A") return false; // 0A: listening
    if (!ParseTcpEndpoint(f.at(1), listener.address, listener.port)) return false;
    bool ok = false;
    listener.uid = f.at(7).toByteArray().toLongLong(&ok);
    if (!ok) return false;
    listener.inode = f.at(9).toByteArray().toULongLong(&ok);
    return ok && listener.inode != 0;
}

QList<TcpListener> ListenersReaching(const QHostAddress& address, quint16 port) {
    QList<TcpListener> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = file.readAll();
        qsizetype start = text.indexOf('\n') + 1; // after the heading
        while (start > 0 && start < text.size()) {
            qsizetype end = text.indexOf('\n', start);
            if (end < 0) end = text.size();
            TcpListener listener;
            if (ParseTcpListener(QByteArrayView(text).sliced(start, end - start), listener) &&
                listener.port == port && reaches(listener, address))
                found.append(listener);
            start = end + 1;
        }
    }
    return found;
}

} // namespace platform
