#pragma once
// Who is at the other end of a local TCP connection: the control connections trust only peers
// that run as the same operating-system user as this program.
#include <optional>
#include <QHostAddress>

namespace platform {

// The user owning the peer's socket of a connection on this machine, identified by the peer's
// address and port and ours. Linux: the owner column of the kernel's TCP tables
// (/proc/net/tcp and /proc/net/tcp6). nullopt when the connection is not found (the peer may
// already have gone).
std::optional<qint64> LocalPeerUser(const QHostAddress& peer, quint16 peerPort, const QHostAddress& local,
                                    quint16 localPort);

// The user this program runs as.
qint64 CurrentUser();

// True only when the peer's socket is found and belongs to CurrentUser().
bool PeerIsSameUser(const QHostAddress& peer, quint16 peerPort, const QHostAddress& local, quint16 localPort);

} // namespace platform
