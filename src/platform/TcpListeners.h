#pragma once
// The listening TCP sockets of this machine, as the kernel lists them: who owns the one that
// answers on a port, and its inode (which the process holding it has among its open files).
// Linux: /proc/net/tcp and /proc/net/tcp6.
#include <QHostAddress>
#include <QList>

namespace platform {

struct TcpListener {
    QHostAddress address; // the bound address; 0.0.0.0 or :: = every address
    quint16 port = 0;
    qint64 uid = -1;   // the user that created the socket
    quint64 inode = 0; // "socket:[inode]" among its holder's open files
};

// An address and port as a kernel TCP table writes them ("0100007F:1F90").
bool ParseTcpEndpoint(QByteArrayView text, QHostAddress& address, quint16& port);

// One line of a kernel TCP table ("sl local remote st ... uid timeout inode ..."), when it is a
// listening socket; false for any other line.
bool ParseTcpListener(QByteArrayView line, TcpListener& listener);

// The listening sockets that take a connection made to address:port: bound to that port and to
// that address, or to every address (:: also takes IPv4 connections).
QList<TcpListener> ListenersReaching(const QHostAddress& address, quint16 port);

} // namespace platform
