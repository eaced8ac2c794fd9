/*
 * Finds which TCP socket owns a connection, and which listeners would accept one, from what the
 * Linux kernel reports. A lookup by both ends goes first to the kernel over a sock_diag netlink
 * socket, which avoids walking the tables; the text tables under /proc/net are scanned when the
 * kernel gave no answer. Listener searches always scan the tables. Each table line passes through
 * the line parser, which relies on the endpoint parser, and the listener parser narrows that
 * result. No state is kept between calls, so a result describes the moment of the call.
 */
#include "platform/TcpListeners.h"

#include <QFile>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

// Tells whether a connection to this address would arrive at the listener. The IPv6 wildcard is
// taken to cover IPv4 targets as well, the IPv4 wildcard covers IPv4 alone, and a specific address
// must match.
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
        // A table that cannot be opened is skipped, so a host without IPv6 still gets its IPv4
        // rows.
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = file.readAll();
        qsizetype start = text.indexOf('\n') + 1; // after the heading
        // Text without a newline makes indexOf give -1, so start is 0 and the loop is not entered.
        while (start > 0 && start < text.size()) {
            qsizetype end = text.indexOf('\n', start);
            if (end < 0) end = text.size();
            // Stopping here leaves the whole function, so the second table is not read either.
            if (!row(QByteArrayView(text).sliced(start, end - start))) return;
            start = end + 1;
        }
    }
}

// The kernel's sock_diag lookup of the TCP socket with these ends in family's table. asked is
// false when the kernel could not be asked (then the tables must be read).
std::optional<TcpSocket> askKernel(int family, const QHostAddress& local, quint16 localPort,
                                   const QHostAddress& remote, quint16 remotePort, bool& asked) {
    // Cleared first so that each early return below means "not asked" unless a reply proves
    // otherwise.
    asked = false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message = {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP this requests one exact socket rather than a listing.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    inet_diag_req_v2& request = message.request;
    request.sdiag_family = quint8(family);
    request.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set, so the request excludes no TCP state.
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons(localPort);
    request.id.idiag_dport = htons(remotePort);
    // The no-cookie mark tells the kernel to match by addresses and ports alone.
    request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (family == AF_INET) {
        request.id.idiag_src[0] = htonl(local.toIPv4Address());
        request.id.idiag_dst[0] = htonl(remote.toIPv4Address());
    } else {
        const Q_IPV6ADDR from = local.toIPv6Address(), to = remote.toIPv6Address();
        std::memcpy(request.id.idiag_src, from.c, 16);
        std::memcpy(request.id.idiag_dst, to.c, 16);
    }
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    // Waits at most one second for the reply; on a timeout recv fails, asked stays false and the
    // caller turns to the tables.
    const timeval limit = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    // The buffer is read through nlmsghdr pointers, so it needs that type's alignment.
    alignas(nlmsghdr) char reply[8192];
    ssize_t n = -1;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        ssize_t(sizeof message))
        n = ::recv(fd, reply, sizeof reply, 0);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    int left = int(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            // Nothing with these ends is an answer; any other failure means the kernel cannot tell.
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            asked = h->nlmsg_len >= NLMSG_LENGTH(sizeof *error) && error->error == -ENOENT;
            return std::nullopt;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // Set before the ends are compared: a reply about a different socket still counts as an
        // answer, namely that the wanted one was not found.
        asked = true;
        TcpSocket socket;
        // Ports and addresses arrive in network byte order and are converted; state, uid and inode
        // are used as they come.
        socket.localPort = ntohs(diag->id.idiag_sport);
        socket.remotePort = ntohs(diag->id.idiag_dport);
        if (diag->idiag_family == AF_INET) {
            socket.localAddress.setAddress(ntohl(diag->id.idiag_src[0]));
            socket.remoteAddress.setAddress(ntohl(diag->id.idiag_dst[0]));
        } else {
            socket.localAddress.setAddress(reinterpret_cast<const quint8*>(diag->id.idiag_src));
            socket.remoteAddress.setAddress(reinterpret_cast<const quint8*>(diag->id.idiag_dst));
        }
        socket.state = diag->idiag_state;
        socket.uid = diag->idiag_uid;
        socket.inode = diag->idiag_inode;
        // Where no connection has these ends the kernel may answer with the listener on the local
        // port: only the very socket asked about counts.
        if (socket.localPort != localPort || socket.remotePort != remotePort ||
            !sameAddress(socket.localAddress, local) || !sameAddress(socket.remoteAddress, remote))
            return std::nullopt;
        return socket;
    }
    return std::nullopt;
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
    // Reads eight hex digits as one word and reports through the shared ok, which must be checked
    // after each call.
    auto word = [&](qsizetype at) { return hex.sliced(at, 8).toByteArray().toUInt(&ok, 16); };
    if (hex.size() == 8) {
        // For "0100007F" the lowest byte, 7F, becomes the first octet and the highest, 01, the
        // last: 127.0.0.1.
        const quint32 w = word(0);
        if (!ok) return false;
        // The word holds the network-order bytes read as a little-endian integer.
        address.setAddress(quint32(quint8(w)) << 24 | quint32(quint8(w >> 8)) << 16 |
                           quint32(quint8(w >> 16)) << 8 | quint8(w >> 24));
        return true;
    }
    if (hex.size() == 32) {
        Q_IPV6ADDR v6;
        // An IPv6 address is four such words; the byte order is reversed within each word, while
        // the words keep their order.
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

// Splits on runs of blanks, because the columns are padded, and needs ten fields. On false the
// socket may already be partly filled, so callers must discard it.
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
    // The state column is hexadecimal, while uid and inode are decimal.
    socket.state = f[3].toByteArray().toInt(&ok, 16);
    if (!ok) return false;
    socket.uid = f[7].toByteArray().toLongLong(&ok);
    if (!ok) return false;
    socket.inode = f[9].toByteArray().toULongLong(&ok);
    return ok;
}

// Accepts a row in the listening state that has an inode; listener is written only on success.
bool ParseTcpListener(QByteArrayView line, TcpListener& listener) {
    TcpSocket socket;
    if (!ParseTcpSocket(line, socket) || socket.state != kTcpListening || socket.inode == 0) return false;
    listener.address = socket.localAddress;
    listener.port = socket.localPort;
    listener.uid = socket.uid;
    listener.inode = socket.inode;
    return true;
}

// Returns the first row whose four values match, whatever its state; answering false ends the
// scan.
std::optional<TcpSocket> FindTcpSocketInTables(const QHostAddress& local, quint16 localPort,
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

std::optional<TcpSocket> FindTcpSocket(const QHostAddress& local, quint16 localPort,
                                       const QHostAddress& remote, quint16 remotePort) {
    // An IPv4 end may also sit in the IPv6 table, written as an IPv4-mapped address.
    bool v4 = false, remoteV4 = false;
    local.toIPv4Address(&v4);
    remote.toIPv4Address(&remoteV4);
    bool answered = false;
    for (const int family : {AF_INET, AF_INET6}) {
        // The IPv4 table can hold the connection only if both ends are expressible as IPv4.
        if (family == AF_INET && !(v4 && remoteV4)) continue;
        bool asked = false;
        if (auto found = askKernel(family, local, localPort, remote, remotePort, asked)) return found;
        answered = answered || asked;
    }
    // One table's definite "not found" is enough to skip the slower scan.
    if (answered) return std::nullopt;
    return FindTcpSocketInTables(local, localPort, remote, remotePort);
}

QList<TcpListener> ListenersReaching(const QHostAddress& address, quint16 port) {
    QList<TcpListener> found;
    forEachRow([&](QByteArrayView line) {
        TcpListener listener;
        if (ParseTcpListener(line, listener) && listener.port == port && reaches(listener, address))
            found.append(listener);
        // Goes on after a match, since several listeners can reach the same address and port, such
        // as a wildcard one and a specific one.
        return true;
    });
    return found;
}

} // namespace platform
