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
// (leading blanks allowed). Empty when the line holds no positive number that fits.
std::optional<qint64> PidFromFirstLine(const QString& line);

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
