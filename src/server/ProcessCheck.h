#pragma once
// Whether a database engine still runs: by the identity of the process its process file names.
#include <optional>
#include <QHostAddress>
#include <QString>

namespace Process {

// What a database engine's process file says of it: line 1 its process number, line 2 its
// cluster folder, line 8 its state ("ready", "stopping", ...; "" when the file has no such line).
struct EngineFile {
    std::optional<qint64> pid;
    QString clusterFolder;
    QString status;
};
// Read without following a link at its end and only when it is a regular file (a FIFO put in its
// place never blocks the reader), at most kEngineFileLimit bytes: whoever runs the engine
// controls the folder it is in.
EngineFile ReadEngineFile(const QString& pidFile);
inline constexpr qint64 kEngineFileLimit = 64 * 1024;
// What the text of a process file says.
EngineFile ParseEngineFile(const QByteArray& text);

// Whether process pid runs and is a database engine process (its executable or its command
// line names "postgres" or "postmaster"). A number of another program, recycled after the
// engine ended, is no engine.
bool IsEngineProcess(qint64 pid);

// Whether the process file pidFile names a running engine of the cluster in clusterFolder: the
// process of line 1 is a live engine and line 2 names this cluster (canonical paths compared).
bool EngineOfClusterRuns(const QString& pidFile, const QString& clusterFolder);

// True when process pid runs. A check that fails or cannot tell answers true (counts as
// running), so that a stale-looking file is never deleted on a guess.
bool Alive(qint64 pid);

// The process number on the first line of a process file: digits at the start of the line
// (leading blanks allowed). Empty when the line holds no positive number that fits a process
// number (at most INT_MAX: a larger one would turn negative, and -1 names every process).
std::optional<qint64> PidFromFirstLine(const QString& line);

// What a cluster's engine is, for the proof asked before it is signalled: a process whose real
// and effective user is uid, whose executable is program (compared canonically; a program file
// replaced while it runs still counts) and whose working folder is clusterFolder (the engine
// changes into its cluster), named by a process file whose line 2 names clusterFolder too.
struct EngineIdentity {
    qint64 uid = -1;
    QString program;
    QString clusterFolder;
};

// The process a process file names, checked against an EngineIdentity. Whoever runs the engine
// writes that file, so its number may name anyone's process: only one proven to be the engine
// is signalled, and through a process handle (Linux: a pidfd) opened before the checks, which
// names that process alone, never one that took its number after it ended.
class EngineProcess {
public:
    enum class Kind {
        None,   // the file names no process number, or its process has ended
        Other,  // a process that is not the engine (why() says what it is not)
        Engine, // the engine, held
    };
    EngineProcess() = default;
    EngineProcess(EngineProcess&& other) noexcept;
    EngineProcess& operator=(EngineProcess&& other) noexcept;
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;
    ~EngineProcess();

    Kind kind() const { return kind_; }
    qint64 pid() const { return pid_; }       // the number the file gave (0 when none)
    qint64 parent() const { return parent_; } // the engine's parent process (-1 when unknown)
    QString why() const { return why_; }
    // Sends sig to the engine through its handle; false (errno set) when it is not held or the
    // signal could not be sent.
    bool signal(int sig) const;
    // Waits up to timeoutMs for the engine to end, woken by its end; true once it has ended
    // (at once when no engine is held).
    bool waitEnded(int timeoutMs) const;

private:
    friend EngineProcess ProveEngine(const EngineFile& file, const EngineIdentity& expected);
    Kind kind_ = Kind::None;
    qint64 pid_ = 0;
    qint64 parent_ = -1;
    QString why_;
    int handle_ = -1;
};

// Checks the process whose number file holds (read once by the caller: the same number is
// checked and, when proven, signalled) against expected.
EngineProcess ProveEngine(const EngineFile& file, const EngineIdentity& expected);

// Windows form of the check: whether "netstat -a -o" output lists pid in its PID column (the
// last field of a TCP or UDP row), compared as a whole token.
bool NetstatListsPid(const QString& output, qint64 pid);

// Who answers where a server's control program is expected to listen.
enum class ListenerKind {
    None,           // nothing listens there
    ControlProgram, // the control program started for this server, run by this user
    Other,          // anything else: another user, another program, another server's control program
};
struct ListenerCheck {
    ListenerKind kind = ListenerKind::None;
    QString detail; // what was found, for the log
};

// The listening sockets that take a connection to address:port, checked by their identity:
// ControlProgram when there is at least one and every one belongs to this user and is held by
// the control program of server id (a process of this user running "VControl.exe" — the one in
// componentsFolder's "VControl" folder when componentsFolder is known — with id, ignoring case,
// as its first argument), or by this program itself. Linux: the kernel's TCP tables and /proc.
ListenerCheck CheckListener(const QHostAddress& address, quint16 port, const QString& id,
                            const QString& componentsFolder);

} // namespace Process
