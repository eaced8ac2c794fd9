#pragma once
// What the Database page of the preferences window does: three database commands to the running
// server and a tuning file with the machine's system information. The window's handlers call
// these inside their own reports; failures pass to them.
#include <QString>

namespace prefdatabase {

// The tuning file's default name and its whole content.
inline const QString TuningFileName = QStringLiteral("postgresql_tuning.conf");
inline const QByteArray TuningContent = QByteArrayLiteral("Tuning\n");

// Sends tag with empty data to server serverID (no such server: nothing, no question). With
// askFirst the user confirms the import first; only Continue sends. A server that is not running
// (or stops before the command could be sent) gets nothing and the user is told to start it.
void Command(const QString& serverID, const QString& tag, bool askFirst);

// The tuning action: for a configured server, asks where to save the tuning file and writes it
// (a cancelled choice writes nothing), then shows the acceleration message and the system
// information. A file that cannot be written throws before any message.
void Tuning(const QString& serverID);

// "CoreImage should be very fast." or "CoreImage may be slow.".
QString AccelerationText(bool accelerated);
// Three lines: "<OS name> <major>.<minor>.<bug-fix>", "<processors> default",
// "<memory in MB, rounded> MB of RAM built in.".
QString SystemText(const QString& osName, int major, int minor, int bugFix, int processors,
                   qint64 memoryBytes);
// The same text for this machine.
QString SystemText();

} // namespace prefdatabase
