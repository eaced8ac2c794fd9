#pragma once
// Starting programs and asking about processes, without any shell.
#include <QString>
#include <QStringList>

namespace platform {

struct StartResult {
    bool started = false;
    qint64 pid = 0;
    QString error; // why it did not start
};

// Starts program detached from this process (it outlives the monitor), with the argument list
// as given (no shell, no quoting), no window, and workingFolder ("" = inherit). Its standard
// error goes to errorFile when one is given (truncated first), else where ours goes.
StartResult startDetached(const QString& program, const QStringList& arguments,
                          const QString& workingFolder = {}, const QString& errorFile = {});

enum class Liveness { Alive, Gone, Unknown };
// Whether a process with this number exists (kill(pid, 0) on Linux). Numbers <= 0 are Unknown.
Liveness processLiveness(qint64 pid);

// Asks the process to end (SIGTERM); true when the request was delivered.
bool terminateProcess(qint64 pid);

} // namespace platform
