/*
 * Forks children that act as loopback peers, as "nobody" or, for one kind of listener, optionally
 * as this user, and reports what happened to them. A child writes one-letter marks, in a fixed
 * order, to a pipe; some then pass on the bytes they received. The parent collects the pipe's
 * content and works out the result from its first letters, the count of a letter, or the exit
 * status. Most waits go through waitFor, so that a server living in the test process can answer
 * meanwhile. Account lookups happen before the fork, since the children keep to plain system calls
 * and leave through _exit.
 */
#include "support/OtherUser.h"

#include "support/TestEnv.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testenv {
namespace {

// Also false when the account has number 0, since switching to it would leave the child root.
// Called before forking: getpwnam may take locks and allocate, which a forked child must not do.
bool nobody(uid_t& uid, gid_t& gid) {
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) return false;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return uid != 0;
}

// Child side, async-signal-safe calls only. The pipe gets 'S' once switched, 'C' once
// connected, then the bytes received. Exit code: 0 closed by the other side, 3 still open at the
// time limit, 1 setup failed, 2 not connected.
[[noreturn]] void child(int out, quint16 port, int timeoutMs, uid_t uid, gid_t gid) {
    // The order matters: setuid comes last because giving up root takes away the right to change
    // the groups. Dropping the supplementary groups keeps root's memberships from staying with the
    // child. _exit skips the exit handlers and the buffered output copied from the parent.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    [[maybe_unused]] ssize_t w = ::write(out, "S", 1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) ::_exit(1);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The pipe then holds just "S", which the parent reads as started but not connected.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    w = ::write(out, "C", 1);
    // Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000}. The limit holds
    // for a single read, so each chunk that arrives starts it anew; the parent bounds the whole
    // visit itself.
    timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) ::_exit(0);
        // A reset is also a close by the other side, so it gives 0 as an orderly end does. A read
        // that runs into the time limit fails with another errno and gives 3.
        if (n < 0) ::_exit(errno == ECONNRESET ? 0 : 3);
        w = ::write(out, buf, size_t(n));
    }
}

// Sending child: 'S' once switched, then 'C' for each connection made; exit code 0.
void sendAndClose(int out, quint16 port, int connections, const QByteArray& bytes) {
    [[maybe_unused]] ssize_t w = ::write(out, "S", 1);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < connections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) ::_exit(1);
        // A connection that fails writes no 'C' and the loop goes on, so the count tells how many
        // of the attempts worked.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            w = ::write(out, "C", 1);
            // Without MSG_NOSIGNAL, a peer that has already closed could end the child by SIGPIPE
            // before the remaining connections are tried.
            w = ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
        }
        ::close(fd);
    }
}

// Listener child: 'S' once switched, 'L' once listening, 'A' once a connection is accepted, then
// the bytes received. Exit code: 0 closed by the other side, 3 still open at the time limit,
// 1 setup failed, 2 nothing connected in time.
[[noreturn]] void listenerChild(int out, quint16 port, int timeoutMs, uid_t uid, gid_t gid) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    [[maybe_unused]] ssize_t w = ::write(out, "S", 1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) ::_exit(1);
    // Lets the bind succeed while ended connections of an earlier listener on this port still
    // linger in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    w = ::write(out, "L", 1);
    // On the listening socket this limit bounds accept; the accepted connection is given the same
    // limit for its reads below.
    timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) ::_exit(2);
    w = ::write(out, "A", 1);
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n == 0) ::_exit(0);
        if (n < 0) ::_exit(errno == ECONNRESET ? 0 : 3);
        w = ::write(out, buf, size_t(n));
    }
}

// Used for the wait for a connection and again for each read, independently of the limit passed to
// finish().
constexpr int kListenerTimeoutMs = 30000;

// A child switched to "nobody" that runs body(out) (system calls only) and ends; its number
// (-1 when none could be made, or there is no such account) and the reading end of out, not
// blocking.
pid_t forkAsNobody(const std::function<void(int out)>& body, int& out) {
    uid_t uid;
    gid_t gid;
    if (!nobody(uid, gid)) return -1;
    int fds[2];
    // O_CLOEXEC keeps the pipe out of programs the test starts later; an inherited writing end
    // would hold back the end-of-file that tells the reader the child is gone.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // A failed switch ends the child before body runs, so no 'S' is written and the callers
        // can tell this from a child that ran but achieved nothing.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
        body(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    // Set on success alone; after a failure the caller's variable keeps its value, which is -1 in
    // the callers here.
    out = fds[0];
    ::fcntl(out, F_SETFL, O_NONBLOCK);
    return pid;
}

// Ends a child made here (pid > 0) and waits for it.
void endChild(pid_t pid) {
    // The check is essential: kill(-1) would signal every process that root may signal, and
    // kill(0) this process's own group.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace

// The reason is written only when the answer is false, and why may be null.
bool canRunAsOtherUser(QString* why) {
    uid_t uid;
    gid_t gid;
    if (::geteuid() != 0) {
        if (why) *why = QStringLiteral("not running as root: cannot switch a child to another user");
        return false;
    }
    if (!nobody(uid, gid)) {
        if (why) *why = QStringLiteral("no \"nobody\" account");
        return false;
    }
    return true;
}

// When the account, the pipe or the fork is not to be had, the default visit is returned, with all
// its flags false.
OtherUserVisit visitAsOtherUser(quint16 port, int timeoutMs) {
    OtherUserVisit visit;
    uid_t uid;
    gid_t gid;
    if (!nobody(uid, gid)) return visit;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return visit;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        child(fds[1], port, timeoutMs, uid, gid);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return visit;
    }
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    QByteArray out;
    int status = 0;
    bool reaped = false;
    // Reads what is there now; on the non-blocking pipe an empty pipe ends the loop just as
    // end-of-file does.
    auto drain = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, n);
    };
    // Emptying the pipe at every check keeps the child from blocking on a full one, in which case
    // it would never exit. The 10 seconds on top let the child reach its own limit first: with
    // timeoutMs 5000 the parent waits up to 15000.
    waitFor(
        [&] {
            drain();
            reaped = ::waitpid(pid, &status, WNOHANG) == pid;
            return reaped;
        },
        timeoutMs + 10000);
    // A child killed here leaves reaped false, so closedByPeer stays false whatever the status
    // says.
    if (!reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // Fetches what the child wrote between the last check and its end; the pipe keeps it after the
    // writer is gone.
    drain();
    ::close(fds[0]);
    // Example: "SCabc" gives started, connected and received "abc"; "S" alone gives started; an
    // empty text means that the switch failed.
    visit.started = out.startsWith('S');
    visit.connected = out.startsWith("SC");
    visit.received = visit.connected ? out.mid(2) : QByteArray();
    visit.closedByPeer = reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return visit;
}

int sendAndCloseAsOtherUser(quint16 port, int connections, const QByteArray& bytes, int timeoutMs) {
    int said = -1;
    const pid_t pid = forkAsNobody([&](int out) { sendAndClose(out, port, connections, bytes); }, said);
    if (pid <= 0) return -1;
    QByteArray out;
    int status = 0;
    auto drain = [&] {
        char buf[256];
        ssize_t n;
        while ((n = ::read(said, buf, sizeof buf)) > 0)
            out.append(buf, n);
    };
    // The event loop runs meanwhile: the listening side may be in this process.
    const bool reaped = waitFor(
        [&] {
            drain();
            return ::waitpid(pid, &status, WNOHANG) == pid;
        },
        timeoutMs);
    if (!reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    drain();
    ::close(said);
    // "SCC" gives 2 and "S" gives 0. When the time ran out, the connections made until then are
    // counted.
    return out.startsWith('S') ? int(out.count('C')) : -1;
}

// The child is forked without exec, so it keeps even descriptors marked close-on-exec. What it
// holds is fixed at this moment: open the sockets to be held before making this object.
OtherUserHolder::OtherUserHolder() {
    int out = -1;
    pid_ = forkAsNobody(
        [](int said) {
            [[maybe_unused]] ssize_t w = ::write(said, "S", 1);
            ::close(said);
            for (;;)
                ::pause(); // until it is ended
        },
        out);
    // The pipe is made blocking again, so that the read waits for 'S', or for end-of-file when the
    // switch failed. Once the constructor returns, the outcome is known.
    if (pid_ <= 0) return;
    ::fcntl(out, F_SETFL, 0);
    char said = 0;
    running_ = ::read(out, &said, 1) == 1 && said == 'S';
    ::close(out);
}

OtherUserHolder::~OtherUserHolder() {
    endChild(pid_);
}

// Returns without waiting for the connections; connected() does that, with the event loop running.
OtherUserConnections::OtherUserConnections(quint16 port, int count, const QByteArray& bytes,
                                           bool halfClosed) {
    // 'S' once switched, 'C' for each connection made, 'E' once all were tried.
    pid_ = forkAsNobody(
        [&](int said) {
            [[maybe_unused]] ssize_t w = ::write(said, "S", 1);
            sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            for (int i = 0; i < count; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
                w = ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
                // The other side sees end-of-file after the bytes, while the descriptor stays open
                // for reading.
                if (halfClosed) ::shutdown(fd, SHUT_WR);
                w = ::write(said, "C", 1);
            }
            w = ::write(said, "E", 1);
            ::sleep(60); // holds them until it is ended
        },
        out_);
}

OtherUserConnections::~OtherUserConnections() {
    endChild(pid_);
    if (out_ >= 0) ::close(out_);
}

int OtherUserConnections::connected() {
    if (out_ < 0) return -1;
    // The event loop runs meanwhile: the listening side may be in this process.
    waitFor(
        [&] {
            char buf[256];
            for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;)
                said_.append(buf, n);
            // The second condition ends the wait for a child that stopped before its 'E', as after
            // a failed switch. The marks stay in said_, so a later call after "SCCE" answers 2
            // again at once.
            return said_.endsWith('E') || ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        },
        30000);
    return said_.startsWith('S') ? int(said_.count('C')) : -1;
}

OtherUserListener::OtherUserListener(quint16 port) {
    uid_t uid;
    gid_t gid;
    if (!nobody(uid, gid)) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        listenerChild(fds[1], port, kListenerTimeoutMs, uid, gid);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return;
    }
    pid_ = pid;
    out_ = fds[0];
    // Waits until it listens (or gave up).
    char buf[2];
    // The pipe still blocks here. The loop ends with both marks read, or at end-of-file when the
    // child gave up: a port that could not be bound leaves "S", so listening_ stays false.
    while (said_.size() < 2) {
        const ssize_t n = ::read(out_, buf, 2 - size_t(said_.size()));
        if (n <= 0) break;
        said_.append(buf, n);
    }
    listening_ = said_ == "SL";
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
}

OtherUserListener::~OtherUserListener() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

OtherUserVisit OtherUserListener::finish(int timeoutMs) {
    OtherUserVisit visit;
    if (pid_ <= 0) return visit;
    int status = 0;
    bool reaped = false;
    auto drain = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out_, buf, sizeof buf)) > 0)
            said_.append(buf, n);
    };
    waitFor(
        [&] {
            drain();
            reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
            return reaped;
        },
        timeoutMs);
    if (!reaped) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    // The child has been reaped and its number may be given to another process, so the destructor
    // must not signal it. A second finish() returns an empty visit.
    pid_ = -1;
    drain();
    visit.started = said_.startsWith('S');
    // "SLAhello" gives connected with "hello" received; "SL" means that nobody connected.
    visit.connected = said_.startsWith("SLA");
    visit.received = visit.connected ? said_.mid(3) : QByteArray();
    visit.closedByPeer = reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return visit;
}

namespace {

// Child side of ImpostorListener, async-signal-safe calls only. The pipe gets 'L' once it
// listens, 'A' for each accepted connection and 'D' when one of them sent anything.
[[noreturn]] void impostor(int out, quint16 port, bool switchUser, uid_t uid, gid_t gid, int takeWithinMs) {
    if (switchUser && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) ::_exit(1);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound as soon as it is free (tried every millisecond), within the time given.
    for (int tries = takeWithinMs; ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
         --tries) {
        // Only a port in use is worth another try. With takeWithinMs 0 there is a single attempt;
        // with 20 there are 21 attempts and 20 pauses.
        if (errno != EADDRINUSE || tries <= 0) ::_exit(2);
        ::usleep(1000);
    }
    if (::listen(fd, 16) != 0) ::_exit(2);
    [[maybe_unused]] ssize_t w = ::write(out, "L", 1);
    // The literal is split after each \x01 because a hex escape takes in all hex digits that
    // follow, here those of 999 and 127. The length sent leaves out the terminator the compiler
    // adds but keeps the written \0 that ends the last frame.
    static const char greeting[] = "count\x01"
                                   "999\0userlist\x01"
                                   "127.0.0.1,1,IMPOSTOR,x;\0";
    for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        w = ::write(out, "A", 1);
        w = ::write(c, greeting, sizeof greeting - 1);
        // Connections are served one at a time, and a silent one holds the loop for about a second
        // before the next is accepted.
        timeval tv = {1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        ssize_t n;
        bool data = false;
        while ((n = ::read(c, buf, sizeof buf)) > 0)
            data = true;
        // Written once the connection has ended or fallen silent, so 'D' can come well after its
        // 'A'.
        if (data) w = ::write(out, "D", 1);
        ::close(c);
    }
}

} // namespace

ImpostorListener::ImpostorListener(quint16 port, As as, int takeWithinMs) {
    uid_t uid = 0;
    gid_t gid = 0;
    const bool switchUser = as == As::OtherUser;
    if (switchUser && !nobody(uid, gid)) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        impostor(fds[1], port, switchUser, uid, gid, takeWithinMs);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return;
    }
    pid_ = pid;
    pipe_ = fds[0];
    ::fcntl(pipe_, F_SETFL, O_NONBLOCK);
    // Whoever holds the port may be the test itself, which must get control back to release it.
    if (takeWithinMs > 0) return;
    waitFor([&] { return listening(); }, 5000);
}

// 'L' comes first among the marks, and a child that could not bind writes none. The events are
// kept, so this stays true once it was.
bool ImpostorListener::listening() {
    drain();
    return events_.startsWith('L');
}

ImpostorListener::~ImpostorListener() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (pipe_ >= 0) ::close(pipe_);
}

void ImpostorListener::drain() {
    if (pipe_ < 0) return;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipe_, buf, sizeof buf)) > 0)
        events_.append(buf, n);
}

int ImpostorListener::accepted() {
    drain();
    return int(events_.count('A'));
}

bool ImpostorListener::receivedData() {
    drain();
    return events_.contains('D');
}

} // namespace testenv
