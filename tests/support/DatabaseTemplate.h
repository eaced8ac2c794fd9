#pragma once
// One database cluster per test run, made by the real control program and copied into each
// test's data folder, so that a test starts its server without creating a database of its own.
#include <QProcess>
#include <QString>

namespace testenv {

// The template cluster's folder, made on first use (shared by every test process of this build,
// under a lock; made again when the control program was rebuilt). "" when it could not be made.
QString databaseTemplate();

// Copies the template cluster into "<dataFolder>/database" (which must not exist yet), and the
// note that names the program's own database in it into "<dataFolder>/Logs".
bool seedDatabase(const QString& dataFolder);

// What the control program leaves outside the data folder for it: run as root, the cluster lives
// in the server's home in root's tree ("/var/lib/vantorel/<key>"), which "<dataFolder>/database"
// links to. Removes that home (call once the server has ended); nothing else.
void removeDatabaseHome(const QString& dataFolder);

// A process that passes for a running database engine (a copy of "sleep" named "postgres"),
// ended with this object. For tests of the database-running check without a real engine.
class EngineStandIn {
public:
    EngineStandIn();
    ~EngineStandIn();
    qint64 pid() const { return process_.processId(); }
    // A process file naming it as the engine of the cluster in clusterFolder.
    QByteArray pidFileFor(const QString& clusterFolder) const;

private:
    QProcess process_;
};

} // namespace testenv
