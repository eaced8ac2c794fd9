#pragma once
// The TCP sockets of this machine, as the kernel lists them: who owns the one that answers on a
// port or sits at one end of a connection, its state, and its inode (which the process holding it
// has among its open files). Linux: /proc/net/tcp and /proc/net/tcp6.
#include <optional>
#include <QHostAddress>
#include <QList>

namespace platform {

struct TcpListener {
    QHostAddress address; // the bound address; 0.0.0.0 or :: = every address
    quint16 port = 0;
    qint64 uid = -1;   // the user that created the socket
    quint64 inode = 0; // "socket:[inode]" among its holder's open files
};

// One row of a kernel TCP table.
struct TcpSocket {
    QHostAddress localAddress;
    quint16 localPort = 0;
    QHostAddress remoteAddress;
    quint16 remotePort = 0;
    int state = 0;     // the kernel's TCP state (kTcpEstablished, kTcpListening, ...)
    qint64 uid = -1;   // the user that created it; 0 once it is closed and only the kernel keeps it
    quint64 inode = 0; // 0 when no process holds it: closed, or not yet taken by accept()
};
constexpr int kTcpEstablished = 0x01;
constexpr int kTcpListening = 0x0A;

// An address and port as a kernel TCP table writes them ("0100007F:1F90").
bool ParseTcpEndpoint(QByteArrayView text, QHostAddress& address, quint16& port);

// One line of a kernel TCP table ("sl local remote st tx:rx tr:when retrnsmt uid timeout inode
// ..."); false for the heading and for anything else that is not a whole row.
bool ParseTcpSocket(QByteArrayView line, TcpSocket& socket);

// The socket whose local end is local:localPort and whose remote end is remote:remotePort (an
// IPv4 address matches its IPv6-mapped form); nullopt when there is none. Asked of the kernel
// for that one socket (sock_diag), so the cost does not grow with the number of sockets; read
// from the tables where the kernel cannot be asked.
std::optional<TcpSocket> FindTcpSocket(const QHostAddress& local, quint16 localPort,
                                       const QHostAddress& remote, quint16 remotePort);
// The same, always read from the tables.
std::optional<TcpSocket> FindTcpSocketInTables(const QHostAddress& local, quint16 localPort,
                                               const QHostAddress& remote, quint16 remotePort);

// One line of a kernel TCP table ("sl local remote st ... uid timeout inode ..."), when it is a
// listening socket; false for any other line.
bool ParseTcpListener(QByteArrayView line, TcpListener& listener);

// The listening sockets that take a connection made to address:port: bound to that port and to
// that address, or to every address (:: also takes IPv4 connections).
QList<TcpListener> ListenersReaching(const QHostAddress& address, quint16 port);

} // namespace platform
