#pragma once
// Whether a database process still runs, decided by its process number alone.
#include <optional>
#include <QString>

namespace Process {

// True when process pid runs. A check that fails or cannot tell answers true (counts as
// running), so that a stale-looking file is never deleted on a guess.
bool Alive(qint64 pid);

// The process number on the first line of a process file: digits at the start of the line
// (leading blanks allowed). Empty when the line holds no positive number that fits.
std::optional<qint64> PidFromFirstLine(const QString& line);

// Windows form of the check: whether "netstat -a -o" output lists pid in its PID column (the
// last field of a TCP or UDP row), compared as a whole token.
bool NetstatListsPid(const QString& output, qint64 pid);

} // namespace Process
