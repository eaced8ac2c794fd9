#pragma once
// A peer that runs as another operating-system user: a forked child that switches to "nobody"
// and connects to a loopback port. Needs root; tests skip without it.
#include <QByteArray>
#include <QString>

namespace testenv {

// Whether a child can be switched to another user here; why not in *why.
bool canRunAsOtherUser(QString* why);

struct OtherUserVisit {
    bool started = false;      // the child ran as the other user
    bool connected = false;    // its connection was accepted by the kernel
    bool closedByPeer = false; // the listening side closed it within the time
    QByteArray received;       // what it was sent before that
};

// Connects to 127.0.0.1:port as "nobody", reads until the other side closes or timeoutMs
// passes, and reports. This process's event loop runs meanwhile.
OtherUserVisit visitAsOtherUser(quint16 port, int timeoutMs);

// Connects to 127.0.0.1:port as "nobody" connections times; on each sends bytes and closes it
// at once, without waiting for an answer. Answers how many connections were made (-1 when the
// child could not run as the other user).
int sendAndCloseAsOtherUser(quint16 port, int connections, const QByteArray& bytes, int timeoutMs = 30000);

// A forked child switched to "nobody" that keeps every file this process had open when it was
// made (sockets among them) until it is destroyed: a socket held by a process of another user.
class OtherUserHolder {
public:
    OtherUserHolder();
    ~OtherUserHolder(); // ends the child
    OtherUserHolder(const OtherUserHolder&) = delete;
    OtherUserHolder& operator=(const OtherUserHolder&) = delete;
    qint64 pid() const { return running_ ? pid_ : 0; } // 0 when it does not run as the other user

private:
    int pid_ = -1;
    bool running_ = false;
};

// Connections to 127.0.0.1:port made by "nobody" (a forked child), each sent bytes and kept open
// until this object ends (at most a minute); halfClosed: each then shuts down its sending side
// and can still read, as a peer that has said all it will say.
class OtherUserConnections {
public:
    OtherUserConnections(quint16 port, int count, const QByteArray& bytes, bool halfClosed);
    ~OtherUserConnections(); // ends the child
    OtherUserConnections(const OtherUserConnections&) = delete;
    OtherUserConnections& operator=(const OtherUserConnections&) = delete;
    // How many were made (-1 when the child could not run as the other user); waits until the
    // child has tried them all.
    int connected();

private:
    int pid_ = -1;
    int out_ = -1;
    QByteArray said_;
};

// A listener on 127.0.0.1:port run by "nobody": a forked child that takes one connection and
// reads what it is sent until the other side closes it or the time passes.
class OtherUserListener {
public:
    explicit OtherUserListener(quint16 port);
    ~OtherUserListener();
    bool listening() const { return listening_; }
    // Waits for the child (bounded) and reports: connected = a connection was accepted,
    // closedByPeer = the connecting side closed it, received = what it sent.
    OtherUserVisit finish(int timeoutMs);

private:
    int pid_ = -1;
    int out_ = -1;
    bool listening_ = false;
    QByteArray said_;
};

// A listener on 127.0.0.1:port that poses as a control program: a forked child (switched to
// "nobody" for OtherUser, which needs root) that greets each connection with "count" 999 and a
// user list naming "IMPOSTOR", and reports what it saw.
class ImpostorListener {
public:
    enum class As { OtherUser, ThisUser };
    // takeWithinMs > 0: the port may be held now; the child binds it as soon as it is free,
    // trying for that long (listening() tells once it does).
    ImpostorListener(quint16 port, As as, int takeWithinMs = 0);
    ~ImpostorListener(); // ends the child
    ImpostorListener(const ImpostorListener&) = delete;
    ImpostorListener& operator=(const ImpostorListener&) = delete;

    bool listening();    // the child listens (as the user asked for)
    int accepted();      // connections it has accepted so far
    bool receivedData(); // whether any connection sent it a byte

private:
    void drain();
    int pid_ = -1;
    int pipe_ = -1;
    QByteArray events_;
};

} // namespace testenv
