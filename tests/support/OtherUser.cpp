#include "support/OtherUser.h"

#include "support/TestEnv.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testenv {
namespace {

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
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    [[maybe_unused]] ssize_t w = ::write(out, "S", 1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) ::_exit(1);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    w = ::write(out, "C", 1);
    timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) ::_exit(0);
        if (n < 0) ::_exit(errno == ECONNRESET ? 0 : 3);
        w = ::write(out, buf, size_t(n));
    }
}

} // namespace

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
    auto drain = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, n);
    };
    waitFor(
        [&] {
            drain();
            reaped = ::waitpid(pid, &status, WNOHANG) == pid;
            return reaped;
        },
        timeoutMs + 10000);
    if (!reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    drain();
    ::close(fds[0]);
    visit.started = out.startsWith('S');
    visit.connected = out.startsWith("SC");
    visit.received = visit.connected ? out.mid(2) : QByteArray();
    visit.closedByPeer = reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return visit;
}

} // namespace testenv
