#pragma once
// Who is at the other end of a local TCP connection: the control connections trust only peers
// that run as the same operating-system user as this program.
//
// The kernel's TCP tables name the user that created a socket, but a socket its program has
// closed stays listed a while as the kernel's own (user 0): a peer of another user that sends and
// closes at once would pass for root. So a peer counts as this user only while its socket is
// established, was made by this user and is held by a live process of this user.
#include <QHostAddress>
#include <QList>
#include <QString>

namespace platform {

struct PeerCheck {
    bool sameUser = false;
    QString why;      // when not: why, for the log ("it does not belong to this user", ...)
    qint64 user = -1; // when it belongs to another user: that user
};

// The peer of a connection made to us: its socket has peer:peerPort as its local end and
// local:localPort as its remote end.
PeerCheck CheckPeer(const QHostAddress& peer, quint16 peerPort, const QHostAddress& local, quint16 localPort);

// The peer of a connection we made to a listening port. Until its program calls accept() the
// peer's socket is held by no process; then every listener that takes connections to
// peer:peerPort must be of this user and held by a live process of this user. (When such a
// listener closes meanwhile, as one that takes a single connection does, the socket it took is
// judged instead: a second pass over the open files in that case only.)
PeerCheck CheckListeningPeer(const QHostAddress& peer, quint16 peerPort, const QHostAddress& local,
                             quint16 localPort);

// Whether each of these sockets is held by a live process whose real and effective user is user;
// why not in *why. One pass over the processes' open files however many sockets are asked about,
// ending once each has been found.
bool SocketsHeldByUser(const QList<quint64>& inodes, qint64 user, QString* why = nullptr);

// The user this program runs as.
qint64 CurrentUser();

} // namespace platform
