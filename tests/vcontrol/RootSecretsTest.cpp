// Run as root, the control program logs in to its engine over a socket in a folder of the engine's
// account, and starts processes as that account. Whoever runs code as the account can put its own
// listener in place of the engine's socket and read what every process of the account was given.
// These tests play that account: nothing root keeps for itself (a saved password, a service, its
// environment) may reach it.
#include "ControlHarness.h"

#include "support/Accounts.h"
#include "support/TestEnv.h"
#include "vcontrol/EngineAccount.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vctest;
using namespace testenv;

namespace {

// An environment variable for the program this test starts.
struct ScopedEnv {
    QByteArray name;
    ScopedEnv(const char* n, const QByteArray& value) : name(n) { qputenv(n, value); }
    ~ScopedEnv() { qunsetenv(name.constData()); }
};

void writePrivate(const QString& path, const QByteArray& bytes) {
    writeFile(path, bytes);
    ::chmod(QFile::encodeName(path).constData(), 0600);
}

// ---- A listener of the account's in place of the engine's socket ----
//
// It moves the engine's socket aside and listens under its name. A login it takes is answered
// with a request for a clear-text password, and everything the client sends is reported with the
// client's process; in "tools" mode a login of the program's own process is passed on to the
// engine instead, so that the work goes on to start its tools. It runs in a forked child
// of this program (which has threads), so it allocates nothing: static buffers, system calls.

constexpr int kLinks = 32;
constexpr int kHeld = 16384;

struct Taken {
    int client = -1, engine = -1;
    pid_t peer = 0;
    int got = 0;
    bool asked = false;
    long long askedAt = 0;
    char bytes[kHeld];
};
Taken taken[kLinks];
char reportLine[2 * kHeld + 32];

long long nowMs() {
    timespec t = {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

quint32 bigEndian(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return quint32(u[0]) << 24 | quint32(u[1]) << 16 | quint32(u[2]) << 8 | quint32(u[3]);
}

bool sendAll(int fd, const char* p, ssize_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, size_t(n), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= w;
    }
    return true;
}

bool writeAll(int fd, const char* p, ssize_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, size_t(n));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= w;
    }
    return true;
}

// One line to out: the client's process, then the connection's bytes in hex.
void report(int out, const Taken& t) {
    static const char digits[] = "0123456789abcdef";
    int n = 0;
    char number[16];
    int k = 0;
    for (unsigned p = unsigned(t.peer); k == 0 || p > 0; p /= 10)
        number[k++] = char('0' + p % 10);
    while (k > 0)
        reportLine[n++] = number[--k];
    reportLine[n++] = ' ';
    for (int i = 0; i < t.got; ++i) {
        const auto b = static_cast<unsigned char>(t.bytes[i]);
        reportLine[n++] = digits[b >> 4];
        reportLine[n++] = digits[b & 15];
    }
    reportLine[n++] = '\n';
    writeAll(out, reportLine, n);
}

void drop(Taken& t) {
    if (t.client >= 0) ::close(t.client);
    if (t.engine >= 0) ::close(t.engine);
    t.client = t.engine = -1;
    t.got = 0;
    t.asked = false;
}

int connectTo(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

void startup(Taken& t, char mode, const char* realPath, pid_t program) {
    while (t.got >= 8) {
        const quint32 len = bigEndian(t.bytes), code = bigEndian(t.bytes + 4);
        // Encryption asked for first (SSL, GSS): refused.
        if (len == 8 && (code == 80877103 || code == 80877104)) {
            sendAll(t.client, "N", 1);
            std::memmove(t.bytes, t.bytes + 8, size_t(t.got - 8));
            t.got -= 8;
            continue;
        }
        if (quint32(t.got) < len) return;
        if (mode == 'T' && t.peer == program) {
            t.engine = connectTo(realPath);
            if (t.engine < 0 || !sendAll(t.engine, t.bytes, t.got)) drop(t);
            t.got = 0;
            return;
        }
        static const char ask[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3}; // clear-text password, please
        sendAll(t.client, ask, sizeof ask);
        t.asked = true;
        t.askedAt = nowMs();
        return;
    }
}

int impostor(const char* socketPath, const char* realPath, pid_t program, int control, int out) {
    if (::rename(socketPath, realPath) != 0) return 10;
    const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socketPath, sizeof a.sun_path - 1);
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 64) != 0) {
        ::rename(realPath, socketPath);
        return 11;
    }
    writeAll(out, "ready\n", 6);
    char mode = 'A';
    for (;;) {
        pollfd fds[2 + 2 * kLinks];
        int who[2 + 2 * kLinks];
        int n = 0;
        fds[n++] = {control, POLLIN, 0};
        fds[n++] = {l, POLLIN, 0};
        for (int i = 0; i < kLinks; ++i) {
            if (taken[i].client < 0) continue;
            who[n] = 2 * i;
            fds[n++] = {taken[i].client, POLLIN, 0};
            if (taken[i].engine >= 0) {
                who[n] = 2 * i + 1;
                fds[n++] = {taken[i].engine, POLLIN, 0};
            }
        }
        if (::poll(fds, nfds_t(n), 100) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            char c = 0;
            if (::read(control, &c, 1) <= 0) break;
            mode = c;
        }
        if (fds[1].revents & POLLIN) {
            const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            int free = 0;
            while (free < kLinks && taken[free].client >= 0)
                ++free;
            ucred peer = {};
            socklen_t size = sizeof peer;
            if (c >= 0 && free < kLinks) {
                taken[free].client = c;
                taken[free].peer = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.pid : 0;
            } else if (c >= 0) {
                ::close(c);
            }
        }
        for (int k = 2; k < n; ++k) {
            if (!fds[k].revents) continue;
            Taken& t = taken[who[k] / 2];
            if (t.client < 0) continue;
            char relay[8192];
            if (who[k] % 2 == 1 || t.engine >= 0) {
                const bool fromEngine = who[k] % 2 == 1;
                const ssize_t got = ::read(fromEngine ? t.engine : t.client, relay, sizeof relay);
                if (got <= 0 || !sendAll(fromEngine ? t.client : t.engine, relay, got)) drop(t);
                continue;
            }
            const ssize_t got = ::read(t.client, t.bytes + t.got, size_t(kHeld - t.got));
            if (got > 0) t.got += int(got);
            if (got <= 0 || t.got >= kHeld) {
                report(out, t);
                drop(t);
                continue;
            }
            if (!t.asked) startup(t, mode, realPath, program);
        }
        // A client asked for a password has a moment to send one.
        for (Taken& t : taken)
            if (t.client >= 0 && t.asked && nowMs() - t.askedAt > 3000) {
                report(out, t);
                drop(t);
            }
    }
    for (Taken& t : taken) {
        if (t.client >= 0 && t.engine < 0) report(out, t);
        drop(t);
    }
    ::close(l);
    ::unlink(socketPath);
    ::rename(realPath, socketPath);
    return 0;
}

// A login as a listener saw it.
struct Login {
    qint64 pid = 0;                       // the client's process
    QMap<QByteArray, QByteArray> startup; // the startup packet's parameters
    QByteArray answer;                    // what the client sent after it (to the password request)
    QByteArray all;
};

Login parseLogin(const QByteArray& line) {
    Login login;
    const qsizetype space = line.indexOf(' ');
    login.pid = line.left(space).toLongLong();
    const QByteArray bytes = QByteArray::fromHex(line.mid(space + 1));
    login.all = bytes;
    if (bytes.size() < 8) return login;
    const quint32 len = std::min<quint32>(bigEndian(bytes.constData()), quint32(bytes.size()));
    const QList<QByteArray> fields = bytes.mid(8, qsizetype(len) - 8).split('\0');
    for (qsizetype i = 0; i + 1 < fields.size(); i += 2)
        if (!fields.at(i).isEmpty()) login.startup.insert(fields.at(i), fields.at(i + 1));
    login.answer = bytes.mid(len);
    return login;
}

class PasswordAsker {
public:
    PasswordAsker(const QString& socketPath, qint64 program) {
        const QByteArray path = QFile::encodeName(socketPath);
        const QByteArray real = path + ".engine";
        const Account account = engineAccount();
        int control[2], out[2];
        if (::pipe2(control, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(control[0]);
            ::close(control[1]);
            return;
        }
        ::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(control[1]);
            ::close(out[0]);
            if (::setgroups(1, &account.gid) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0)
                ::_exit(1);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::_exit(impostor(path.constData(), real.constData(), pid_t(program), control[0], out[1]));
        }
        ::close(control[0]);
        ::close(out[1]);
        control_ = control[1];
        out_ = out[0];
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~PasswordAsker() { end(); }
    PasswordAsker(const PasswordAsker&) = delete;
    PasswordAsker& operator=(const PasswordAsker&) = delete;

    bool ready(int timeoutMs) {
        return waitFor(
            [&] {
                drain();
                return ready_;
            },
            timeoutMs);
    }
    // From now on the program's own logins reach the engine; its tools' are asked for a password.
    void askToolsOnly() { [[maybe_unused]] const ssize_t n = ::write(control_, "T", 1); }
    QList<Login> logins() {
        drain();
        return logins_;
    }
    // Puts the engine's socket back and reports what is left.
    void end() {
        if (pid_ <= 0) return;
        ::close(control_);
        int status = 0;
        waitFor(
            [&] {
                drain();
                return ::waitpid(pid_, &status, WNOHANG) == pid_;
            },
            30000);
        drain();
        ::close(out_);
        pid_ = -1;
    }

private:
    void drain() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) break;
            pending_.append(buffer, n);
        }
        for (qsizetype end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n')) {
            const QByteArray line = pending_.left(end);
            pending_.remove(0, end + 1);
            if (line == "ready")
                ready_ = true;
            else
                logins_ << parseLogin(line);
        }
    }
    pid_t pid_ = -1;
    int control_ = -1, out_ = -1;
    bool ready_ = false;
    QByteArray pending_;
    QList<Login> logins_;
};

// The engine's socket of a running server, from its process file.
QString engineSocket(const ControlHarness& h) {
    const QList<QByteArray> lines = readFile(h.pidFile()).split('\n');
    return QString::fromUtf8(lines.value(4).trimmed()) + QStringLiteral("/.s.PGSQL.") +
           QString::fromUtf8(lines.value(3).trimmed());
}

// /etc/passwd with root's home replaced by home (for a program started in a mount namespace of
// its own, where it is laid over the real one).
QByteArray passwdWithRootHome(const QString& home) {
    QByteArray out;
    for (const QByteArray& line : readFile(QStringLiteral("/etc/passwd")).split('\n')) {
        if (line.isEmpty()) continue;
        QList<QByteArray> fields = line.split(':');
        if (fields.size() >= 7 && fields.at(2) == "0") fields[5] = QFile::encodeName(home);
        out += fields.join(':') + '\n';
    }
    return out;
}

} // namespace

// Root keeps saved passwords every way the client library finds them: a password file and a
// service named by variables, a password in a variable, a ".pgpass" in HOME and one in root's
// home as the system names it (laid over /etc/passwd for the program alone). The account puts a
// listener in place of the engine's socket that asks every login for a clear-text password: the
// program's event-loop session, a backup's session, a re-index and an export, then, with the
// program's own sessions passed on to the engine, the backup and export tools.
TEST(RootSecrets, NoSavedPasswordOfRootsReachesTheAccountsSocket) {
    REQUIRE_ROOT_AND_ACCOUNT();
    ControlHarness h;
    h.configure();
    const QString s = h.scratch();
    const QList<QByteArray> secrets = {"pw-file-4a1c", "pw-service-77e0", "pw-variable-c3d9", "pw-home-5b2e",
                                       "pw-root-home-90fa"};
    writePrivate(s + QStringLiteral("/pgpass"), "*:*:*:*:" + secrets[0] + '\n');
    writePrivate(s + QStringLiteral("/services"), "[vz]\npassword=" + secrets[1] + '\n');
    const QString homePgpass = testenv::home() + QStringLiteral("/.pgpass");
    writePrivate(homePgpass, "*:*:*:*:" + secrets[3] + '\n');
    const QString rootHome = s + QStringLiteral("/root-home");
    writePrivate(rootHome + QStringLiteral("/.pgpass"), "*:*:*:*:" + secrets[4] + '\n');
    const QString passwd = s + QStringLiteral("/passwd");
    writeFile(passwd, passwdWithRootHome(rootHome));
    ::chmod(QFile::encodeName(passwd).constData(), 0644);
    const QByteArray passwdPath = QFile::encodeName(passwd);
    h.childSetUp = [copy = passwdPath.constData()] {
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
            ::mount(copy, "/etc/passwd", nullptr, MS_BIND, nullptr);
    };
    MonitorLink* m = nullptr;
    {
        const ScopedEnv file("PGPASSFILE", QFile::encodeName(s + QStringLiteral("/pgpass")));
        const ScopedEnv services("PGSERVICEFILE", QFile::encodeName(s + QStringLiteral("/services")));
        const ScopedEnv service("PGSERVICE", "vz");
        const ScopedEnv variable("PGPASSWORD", secrets[2]);
        m = h.launch();
    }
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count")) << h.errorOutput().toStdString() << h.serverLog().toStdString();
    // Whether root's home was laid over for the program (a system without mount namespaces tries
    // the rest).
    const bool rootHomeLaid =
        readFile(QStringLiteral("/proc/%1/mountinfo").arg(h.process().processId())).contains(" /etc/passwd ");
    std::printf("[ note ] root's home laid over for the program: %s\n", rootHomeLaid ? "yes" : "no");

    // Opened before the socket is taken: the test's own way to the engine.
    SqlClient owner(h.ownerConninfo());
    ASSERT_TRUE(owner.ok()) << owner.error().toStdString();
    const qint64 program = h.process().processId();
    PasswordAsker asker(engineSocket(h), program);
    ASSERT_TRUE(asker.ready(30000)) << "the account could not take the engine's socket";

    // The event-loop session logs in again once its session has ended (ended as soon as it is
    // there: a busy machine may still be logging it in).
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            return owner
                       .query(QStringLiteral("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                             "WHERE application_name = 'Vantorel control program'"))
                       .toInt() >= 1;
        },
        kEventWaitMs));
    EXPECT_TRUE(waitFor([&] { return !asker.logins().isEmpty(); }, kEventWaitMs));
    const QString backups = s + QStringLiteral("/backups");
    QDir().mkpath(backups);
    m->send("kCRB", backups.toUtf8());
    EXPECT_TRUE(m->expect("backup.log"));
    m->send("kRIX");
    EXPECT_TRUE(h.waitForLog(QStringLiteral("Re-index failed"))) << h.serverLog().toStdString();
    m->send("kDMP");
    EXPECT_TRUE(h.waitForLog(QStringLiteral("Export failed"))) << h.serverLog().toStdString();
    const qsizetype ownLogins = asker.logins().size();

    asker.askToolsOnly();
    m->send("kCRB", backups.toUtf8());
    EXPECT_TRUE(m->expect("backup.log"));
    m->send("kDMP");
    EXPECT_TRUE(h.waitForLog(QStringLiteral("Export failed"), kEventWaitMs, 2))
        << h.serverLog().toStdString();
    asker.end();
    const QList<Login> logins = asker.logins();
    QFile::remove(homePgpass);

    int backupTools = 0, dumpTools = 0;
    for (const Login& login : logins) {
        const bool tool = login.pid != program;
        SCOPED_TRACE(tool ? "a tool" : "the program's own session");
        for (const QByteArray& secret : secrets)
            EXPECT_FALSE(login.all.contains(secret))
                << "root's saved password " << secret.constData() << " sent";
        // Nothing at all is sent in answer to the request.
        EXPECT_EQ(login.answer.toHex(), QByteArray());
        EXPECT_EQ(login.startup.value("application_name"), QByteArray("Vantorel control program"));
        if (tool) {
            // pg_basebackup asks for a replication connection, pg_dump for a database.
            ++(login.startup.contains("replication") ? backupTools : dumpTools);
            // The tool states its settings (see the settings tests).
            EXPECT_TRUE(login.startup.value("options").contains("-c role=none"))
                << login.startup.value("options").constData();
        }
    }
    std::printf("[ seen ] %d logins of the program's own, %d of the backup tool, %d of the export tool\n",
                int(ownLogins), backupTools, dumpTools);
    // The event loop's, the backup's, the re-index's and the export's sessions at least.
    EXPECT_GE(ownLogins, 4);
    EXPECT_GE(backupTools, 1);
    EXPECT_GE(dumpTools, 1);
    EXPECT_FALSE(h.serverLog().contains(QStringLiteral("password retrieved from file")))
        << h.serverLog().toStdString();

    // With its socket back, the engine serves the program again.
    m->send("kRIX");
    EXPECT_TRUE(h.waitForLog(QStringLiteral("Re-index finished"))) << h.serverLog().toStdString();
    m->send("kQIT");
    EXPECT_TRUE(m->expect("kQIT"));
    EXPECT_TRUE(h.waitFinished());
}

namespace {

// Every process of interest seen while it runs, as it was at its start: the engine's account's
// processes and the program's children, each with the environment it was started with.
class ProcessWatch {
public:
    struct Seen {
        qint64 pid = 0;
        uid_t uid = 0;
        QByteArray exe, cmdline;
        QList<QByteArray> environment;
    };

    ProcessWatch(uid_t account, const QString& program)
        : account_(account), program_(QFile::encodeName(QFileInfo(program).canonicalFilePath())),
          thread_([this] { run(); }) {}
    ~ProcessWatch() { stop(); }
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    void setProgramPid(qint64 pid) { programPid_ = pid; }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    QList<Seen> seen() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    static QByteArray readAll(const QByteArray& path) {
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {};
        QByteArray out;
        char buffer[8192];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            out.append(buffer, n);
        ::close(fd);
        return out;
    }
    static QByteArray linkOf(const QByteArray& path) {
        char target[4096];
        const ssize_t n = ::readlink(path.constData(), target, sizeof target);
        return n > 0 ? QByteArray(target, n) : QByteArray();
    }
    // The program's children (the threads that started them included).
    QSet<qint64> children() const {
        QSet<qint64> out;
        const qint64 pid = programPid_;
        if (pid <= 0) return out;
        const QByteArray tasks = "/proc/" + QByteArray::number(pid) + "/task";
        DIR* dir = ::opendir(tasks.constData());
        if (!dir) return out;
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            for (const QByteArray& child : readAll(tasks + '/' + e->d_name + "/children").split(' '))
                if (!child.trimmed().isEmpty()) out.insert(child.trimmed().toLongLong());
        }
        ::closedir(dir);
        return out;
    }
    // This process's child that runs the program, once it is there.
    qint64 findProgram() const {
        const QByteArray tasks = "/proc/" + QByteArray::number(::getpid()) + "/task";
        DIR* dir = ::opendir(tasks.constData());
        if (!dir) return 0;
        qint64 found = 0;
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.' || found) continue;
            for (const QByteArray& child : readAll(tasks + '/' + e->d_name + "/children").split(' '))
                if (const qint64 pid = child.trimmed().toLongLong();
                    pid > 0 && linkOf("/proc/" + QByteArray::number(pid) + "/exe") == program_)
                    found = pid;
        }
        ::closedir(dir);
        return found;
    }
    // Looks at process pid (its folder in /proc owned by uid) once.
    void inspect(qint64 pid, uid_t uid) {
        const QByteArray base = "/proc/" + QByteArray::number(pid);
        const QByteArray exe = linkOf(base + "/exe");
        // The program's own forks (before they start another program) run its code, not
        // another program, and the system keeps their memory from the account.
        // Another copy of the program (a second run of the tests on the machine) is
        // the same.
        if (exe.isEmpty() || exe == program_ ||
            exe.mid(exe.lastIndexOf('/') + 1) == program_.mid(program_.lastIndexOf('/') + 1))
            return;
        if (known_.value(pid) == exe) return;
        Seen s;
        s.pid = pid;
        s.uid = uid;
        s.exe = exe;
        // The environment first: an engine's process writes its title over the memory
        // that held its command line and environment, so a command line still unchanged
        // when read after the environment vouches for what was read.
        s.environment = readAll(base + "/environ").split('\0');
        s.environment.removeAll(QByteArray());
        s.cmdline = readAll(base + "/cmdline");
        if (s.cmdline.isEmpty()) return; // caught in the middle of starting: next time
        s.cmdline.replace('\0', ' ');
        known_.insert(pid, exe);
        const std::lock_guard<std::mutex> lock(mutex_);
        seen_ << s;
    }
    void run() {
        for (int round = 0; !stopping_; ++round) {
            // The program's children, some of which live for milliseconds (its engine's version
            // check), are looked at every round; the account's processes every few rounds.
            if (programPid_ <= 0) programPid_ = findProgram();
            const QSet<qint64> kids = children();
            for (const qint64 pid : kids) {
                struct stat st = {};
                if (::stat(("/proc/" + QByteArray::number(pid)).constData(), &st) == 0)
                    inspect(pid, st.st_uid);
            }
            if (round % 4 == 0) {
                DIR* proc = ::opendir("/proc");
                if (!proc) return;
                while (const dirent* e = ::readdir(proc)) {
                    char* end = nullptr;
                    const qint64 pid = std::strtoll(e->d_name, &end, 10);
                    if (pid <= 0 || *end || kids.contains(pid)) continue;
                    struct stat st = {};
                    if (::fstatat(::dirfd(proc), e->d_name, &st, 0) != 0 || st.st_uid != account_) continue;
                    inspect(pid, st.st_uid);
                }
                ::closedir(proc);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    const uid_t account_;
    const QByteArray program_;
    std::atomic<qint64> programPid_{0};
    std::atomic<bool> stopping_{false};
    QMap<qint64, QByteArray> known_;
    std::mutex mutex_;
    QList<Seen> seen_;
    std::thread thread_;
};

QSet<QByteArray> namesOf(const QList<QByteArray>& environment) {
    QSet<QByteArray> names;
    for (const QByteArray& e : environment)
        names.insert(e.left(e.indexOf('=')));
    return names;
}

} // namespace

// A marker in the program's environment is in no process of the account (the engine made new,
// the engine, a restore's trial engine) and in none of the programs it starts as root (the
// engine's version check, the backup, export and import tools): each gets a small environment
// the program builds.
TEST(RootSecrets, NothingOfRootsEnvironmentReachesTheAccountOrTheTools) {
    REQUIRE_ROOT_AND_ACCOUNT();
    const QByteArray marker = "roots-own-8e3f1b";
    const Account account = engineAccount();
    ControlHarness h;
    h.configure();
    h.seed = false; // the engine's database is made new, by the account
    ProcessWatch watch(account.uid, ControlHarness::programPath());
    MonitorLink* m = nullptr;
    {
        const ScopedEnv variable("VANTOREL_ROOTS_MARKER", marker);
        m = h.launch();
    }
    ASSERT_TRUE(m);
    watch.setProgramPid(h.process().processId());
    ASSERT_TRUE(m->expect("count")) << h.errorOutput().toStdString() << h.serverLog().toStdString();
    const QString cluster = QFileInfo(h.dataFolder() + QStringLiteral("/database")).canonicalFilePath();
    const QByteArray home = QFile::encodeName(QFileInfo(cluster).absolutePath());

    const QString backups = h.scratch() + QStringLiteral("/backups");
    QDir().mkpath(backups);
    m->send("kCRB", backups.toUtf8());
    const auto made = m->expect("backup.log");
    ASSERT_TRUE(made && made->data.contains("Backup created: ")) << h.serverLog().toStdString();
    m->send("kREB", CreatedPath(*made).toUtf8());
    ASSERT_TRUE(m->expect("kBAC")) << h.serverLog().toStdString();
    {
        // Rows that take a while to load, so the import's restore tool is seen at work.
        SqlClient client(h.basePort());
        ASSERT_TRUE(client.ok()) << client.error().toStdString();
        for (const char* sql : {"CREATE FUNCTION public.slow() RETURNS boolean LANGUAGE sql AS $$ SELECT "
                                "session_user = 'vantorel' "
                                "OR pg_sleep(0.2) IS NOT NULL $$",
                                "CREATE TABLE public.slowly (v int CHECK (public.slow()))",
                                "INSERT INTO public.slowly SELECT generate_series(1, 8)"})
            ASSERT_FALSE(client.query(QString::fromLatin1(sql)).startsWith(QLatin1String("ERROR"))) << sql;
    }
    m->send("kDMP");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database exported"))) << h.serverLog().toStdString();
    m->send("kLOA");
    ASSERT_TRUE(h.waitForLog(QStringLiteral("Database imported"))) << h.serverLog().toStdString();
    watch.stop();

    QSet<QByteArray> kinds;
    const QSet<QByteArray> accountNames = {"PATH", "LANG", "LC_ALL", "TZ", "HOME", "USER", "LOGNAME"};
    const QSet<QByteArray> toolNames = {"PATH", "LANG", "LC_ALL", "TZ"};
    for (const ProcessWatch::Seen& s : watch.seen()) {
        const QByteArray name = s.exe.mid(s.exe.lastIndexOf('/') + 1);
        const bool asAccount = s.uid == account.uid;
        SCOPED_TRACE((name + (asAccount ? " as the account: " : " as root: ") + s.cmdline).constData());
        for (const QByteArray& e : s.environment)
            EXPECT_FALSE(e.contains(marker)) << e.constData();
        const bool postmaster = name == "postgres" && s.cmdline.contains(" -D ");
        QByteArray kind;
        // This server's (other servers may run on the machine).
        const bool ours = s.cmdline.contains(home + '/');
        if (asAccount && ours && name == "initdb") kind = "initdb";
        if (asAccount && postmaster && s.cmdline.contains(QFile::encodeName(cluster) + ' ')) kind = "engine";
        if (asAccount && postmaster && s.cmdline.contains(home + "/socket-try")) kind = "trial engine";
        if (!asAccount && (name == "pg_basebackup" || name == "pg_dump" || name == "pg_restore")) kind = name;
        if (!asAccount && name == "postgres" && s.cmdline.endsWith(" -V ")) kind = "version check";
        if (kind.isEmpty()) continue;
        kinds.insert(kind);
        // Only what the program gave it (the engine's tools' own settings aside).
        for (const QByteArray& n : namesOf(s.environment))
            EXPECT_TRUE((asAccount ? accountNames : toolNames).contains(n) || n.startsWith("PG"))
                << n.constData();
        if (asAccount) {
            EXPECT_TRUE(s.environment.contains("HOME=" + QFile::encodeName(account.home)))
                << s.environment.join(' ').constData();
        }
    }
    QByteArray all;
    for (const ProcessWatch::Seen& s : watch.seen())
        all += QByteArray::number(s.pid) + ' ' + QByteArray::number(s.uid) + ' ' + s.cmdline.left(150) + '\n';
    EXPECT_EQ(kinds, (QSet<QByteArray>{"version check", "initdb", "engine", "trial engine", "pg_basebackup",
                                       "pg_dump", "pg_restore"}))
        << all.constData();
    m->send("kQIT");
    EXPECT_TRUE(m->expect("kQIT"));
    EXPECT_TRUE(h.waitFinished());
}

// A data folder whose "database" is a cluster as a plain folder (as it was made by another user,
// or copied in) on another file system than the program's tree: the program copies it across
// with "cp", run as root, which gets an environment built from nothing too.
TEST(RootSecrets, TheCopyOfADatabaseFromAnotherFileSystemGetsNothingOfRootsEnvironment) {
    REQUIRE_ROOT_AND_ACCOUNT();
    // /dev/shm is a file system in memory where it exists.
    struct stat shm = {}, tree = {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(VControl::kRootHomeBase, &tree) != 0 ||
        shm.st_dev == tree.st_dev)
        GTEST_SKIP() << "no other file system than the program's tree in /dev/shm";
    const QByteArray marker = "roots-own-4c71d0";
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/vz-secrets-XXXXXX"));
    ASSERT_TRUE(elsewhere.isValid());
    const QString data = elsewhere.path() + QStringLiteral("/Data");
    ControlHarness h;
    h.configure(data);
    ProcessWatch watch(engineAccount().uid, ControlHarness::programPath());
    MonitorLink* m = nullptr;
    {
        const ScopedEnv variable("VANTOREL_ROOTS_MARKER", marker);
        m = h.launch();
    }
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count")) << h.errorOutput().toStdString() << h.serverLog().toStdString();
    watch.stop();
    EXPECT_TRUE(QFileInfo(data + QStringLiteral("/database")).isSymLink());

    int copies = 0;
    for (const ProcessWatch::Seen& s : watch.seen()) {
        if (s.uid != 0 || !s.exe.endsWith("/cp") ||
            !s.cmdline.contains(QFile::encodeName(data) + "/database/."))
            continue;
        SCOPED_TRACE(s.cmdline.constData());
        ++copies;
        for (const QByteArray& e : s.environment)
            EXPECT_FALSE(e.contains(marker)) << e.constData();
        for (const QByteArray& n : namesOf(s.environment))
            EXPECT_TRUE((QSet<QByteArray>{"PATH", "LANG", "LC_ALL", "TZ"}).contains(n)) << n.constData();
    }
    EXPECT_EQ(copies, 1);
    m->send("kQIT");
    EXPECT_TRUE(m->expect("kQIT"));
    EXPECT_TRUE(h.waitFinished());
}
