#pragma once
// Starting programs and asking about processes, without any shell.
#include <functional>
#include <optional>
#include <QList>
#include <QString>
#include <QStringList>

namespace platform {

struct StartResult {
    bool started = false;
    qint64 pid = 0;
    QString error; // why it did not start
};

// Starts program detached from this process (it outlives the monitor, in a session of its own),
// with the argument list as given (no shell, no quoting), no window, standard input from the null
// device and workingFolder ("" = inherit). Its standard error goes to the open file errorFd when
// one is given (the descriptor itself: no path is opened again), else where ours goes.
StartResult startDetached(const QString& program, const QStringList& arguments,
                          const QString& workingFolder = {}, int errorFd = -1);

enum class Liveness { Alive, Gone, Unknown };
// Whether a process with this number exists (kill(pid, 0) on Linux). Numbers <= 0 are Unknown.
Liveness processLiveness(qint64 pid);

// Asks the process to end (SIGTERM); true when the request was delivered.
bool terminateProcess(qint64 pid);

// What the system tells of a running process: its user, its program file (the executable it
// runs, " (deleted)" cut off) and its command line. Linux: /proc/<pid>.
struct ProcessIdentity {
    qint64 pid = 0;
    qint64 uid = -1;
    QString executable;    // "" when it cannot be read (another user's process)
    QStringList arguments; // the command line, program name first
};
// nullopt when the process is gone or cannot be read.
std::optional<ProcessIdentity> processIdentity(qint64 pid);

// The numbers of the running processes of user uid.
QList<qint64> processesOfUser(qint64 uid);

// Whether process pid has the socket with this inode among its open files.
bool processHoldsSocket(qint64 pid, quint64 inode);

// The processes holding any of these sockets among their open files, in one pass over the open
// files of the processes whose /proc folder belongs to user (that user's processes; for root
// also those of other users that made themselves undumpable): found(pid, inode) for each
// process and socket it holds, until it answers false.
void findSocketHolders(const QList<quint64>& inodes, qint64 user,
                       const std::function<bool(qint64 pid, quint64 inode)>& found);

// The real and effective user a process runs as (Linux: the "Uid:" line of /proc/<pid>/status;
// unlike the owner of /proc/<pid>, which is root for a process that made itself undumpable).
struct ProcessUsers {
    qint64 real = -1;
    qint64 effective = -1;
};
std::optional<ProcessUsers> processUsers(qint64 pid);

// This program's own process number.
qint64 currentProcess();

} // namespace platform
