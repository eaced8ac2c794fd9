#pragma once
// Why the database engine ended while it was starting, told in words a user can act on. The
// engine writes its reasons into its log; the start reads what it wrote during that start.
#include <QByteArray>
#include <QString>

namespace VControl {

// What the file at path holds from offset from on (its last 64 KiB at most); "" when it cannot
// be read or holds nothing past from.
QByteArray FileTail(const QString& path, qint64 from);

// The user's sentence for an engine start that ended, from what the engine logged during it:
// its port held by another program ("could not bind IPv4 address ...: Address already in use").
// port is the port it was to listen on. "" when the log tells nothing of that kind.
QString EngineStartProblem(const QByteArray& logSinceStart, int port);

// "Port <port> is already in use by another program: ...".
QString PortTakenText(int port);

} // namespace VControl
