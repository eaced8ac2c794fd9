#include "platform/PeerUser.h"

#include "platform/Process.h"
#include "platform/TcpListeners.h"

#include <optional>

#include <unistd.h>

namespace platform {
namespace {

const QString kClosed = QStringLiteral("it closed before it could be checked");
const QString kOtherUser = QStringLiteral("it does not belong to this user");

// The peer's own socket, when it is still open and made by user; otherwise why not.
std::optional<TcpSocket> openSocketOf(const QHostAddress& peer, quint16 peerPort, const QHostAddress& local,
                                      quint16 localPort, qint64 user, PeerCheck& check) {
    const std::optional<TcpSocket> socket = FindTcpSocket(peer, peerPort, local, localPort);
    if (!socket) {
        check.why = kClosed;
        return std::nullopt;
    }
    // Another user's, whatever its state (a peer that has shut down its sending side but keeps
    // its socket open is still there): only a socket that no process holds any more is listed as
    // the kernel's (user 0, no inode) and tells nothing of its maker.
    if (socket->uid != user && (socket->uid != 0 || socket->inode != 0)) {
        check.why = kOtherUser;
        check.user = socket->uid;
        return std::nullopt;
    }
    if (socket->state != kTcpEstablished || socket->uid != user) {
        check.why = kClosed;
        return std::nullopt;
    }
    return socket;
}

} // namespace

PeerCheck CheckPeer(const QHostAddress& peer, quint16 peerPort, const QHostAddress& local,
                    quint16 localPort) {
    PeerCheck check;
    const qint64 user = CurrentUser();
    const auto socket = openSocketOf(peer, peerPort, local, localPort, user, check);
    if (!socket) return check;
    if (socket->inode == 0) {
        check.why = kClosed;
        return check;
    }
    check.sameUser = SocketsHeldByUser({socket->inode}, user, &check.why);
    return check;
}

PeerCheck CheckListeningPeer(const QHostAddress& peer, quint16 peerPort, const QHostAddress& local,
                             quint16 localPort) {
    PeerCheck check;
    const qint64 user = CurrentUser();
    auto socket = openSocketOf(peer, peerPort, local, localPort, user, check);
    if (!socket) return check;
    if (socket->inode == 0) {
        const QList<TcpListener> listeners = ListenersReaching(peer, peerPort);
        QList<quint64> inodes;
        for (const TcpListener& listener : listeners) {
            if (listener.uid != user) {
                check.why = kOtherUser;
                check.user = listener.uid;
                return check;
            }
            inodes.append(listener.inode);
        }
        if (!inodes.isEmpty() && SocketsHeldByUser(inodes, user, &check.why)) {
            check.sameUser = true;
            return check;
        }
        // A listener that takes one connection may close once it has taken ours: then the
        // socket it took tells.
        socket = openSocketOf(peer, peerPort, local, localPort, user, check);
        if (!socket) return check;
        if (socket->inode == 0) {
            if (inodes.isEmpty()) check.why = kClosed;
            return check;
        }
    }
    check.sameUser = SocketsHeldByUser({socket->inode}, user, &check.why);
    return check;
}

bool SocketsHeldByUser(const QList<quint64>& inodes, qint64 user, QString* why) {
    QList<quint64> unheld = inodes;
    findSocketHolders(inodes, user, [&](qint64 pid, quint64 inode) {
        // The folder's owner is not enough: an undumpable process's is root.
        const std::optional<ProcessUsers> users = processUsers(pid);
        if (users && users->real == user && users->effective == user) unheld.removeAll(inode);
        return !unheld.isEmpty();
    });
    if (unheld.isEmpty() && !inodes.isEmpty()) return true;
    if (why) *why = QStringLiteral("no process of this user holds it");
    return false;
}

qint64 CurrentUser() {
    return qint64(::geteuid());
}

} // namespace platform
