#pragma once
// One configured server with its run state and its two control connections.
#include "server/Configuration.h"
#include "server/ConnectorClass.h"

#include <memory>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

class QTimer;

namespace VVuzevav {

// The monitor's base folder ("<Documents>/Vantorel", created when missing); "" after a failure.
QString BaseFolder();

// Number of users in a raw "userlist" text: the records ended by ";" are found before any
// character entity is decoded (a ";" that closes an entity such as "&amp;" or "&#59;" ends no
// record), so an encoded ";" in a name adds nobody.
qint64 UserCount(const QString& userlist);
// The same count on the list's UTF-8 bytes as they arrive (entities and separators are ASCII).
qint64 UserCount(QByteArrayView utf8);
// The user records of a raw "userlist" text, found as UserCount finds them, each split into its
// fields at ",", every field's character entities decoded after the split.
QList<QStringList> UserRecords(const QString& userlist);

// The decimal number at the start of text (blanks and one sign allowed before it; 0 when it
// does not start with a number or does not fit), as "pid" and "count" carry it.
qint64 LeadingNumber(QStringView text);
// The same on the text's UTF-8 bytes as they arrive (the number and what may precede it are
// ASCII; any other character ends it, as it does in the text).
qint64 LeadingNumber(QByteArrayView utf8);

// Servers are always held by std::shared_ptr (std::make_shared<ServerClass>()): connections and
// timers keep a weak reference to their server object.
class ServerClass : public std::enable_shared_from_this<ServerClass> {
public:
    ServerClass() = default;
    ~ServerClass();
    ServerClass(const ServerClass&) = delete;
    ServerClass& operator=(const ServerClass&) = delete;

    QString ID;
    QString Name;
    qint64 BasePort = 0;
    QString DataPath;       // "" = the default folder
    QString Status;         // "", "pending", "active" or "closing"
    QString Userlist;       // data of the last "userlist" message, entities still encoded
    QString LogsFolder;     // "" = none
    ConnectorPtr Connector; // listening connection for a control program we launched
    qint64 VControlPID = 0;
    qint64 ServerNum = 0;     // own index in Server
    ConnectorPtr Reconnector; // outgoing connection made at start-up
    bool VControlReconnected = false;
    qint64 UserLimit = 0;
    QString BackupStatus;
    QString ModulesFolder; // "" = none
    bool RestoreInProgress = false;
    QString RestorePath;
    bool autostart = false;

    // The data folder when it exists ("" = none); nothing is created below the base folder.
    QString GetDataPath();
    // The same with the base folder already known (BaseFolder(); "" when there is none).
    QString GetDataPath(const QString& baseFolder);
    // Process number of the first "ps -A" line naming name (see PidFromProcessList); "" when none.
    QString GetPid(const QString& name);
    // Writes one frame on a connection that is connected now (the outgoing one first, else the
    // listening one). False when nothing was written: no connected connection, or keyword or
    // data holding byte 0x00 or 0x01.
    bool Send(const QString& keyword, const QString& data);
    // Checks the database, listens on BasePort + 2 (loopback only) and launches the control
    // program. True when the control program was launched, or when this server's own control
    // program already listens on BasePort + 3 and is taken over instead (TakeOver). A refused or
    // failed start leaves the status empty ("pending" only while a launched or taken-over program
    // is expected to report its database running).
    bool Start();
    // Takes over this server's own control program, found listening on BasePort + 3: connects
    // to it unless connected already; the status is "pending" until it reports its database
    // running. True.
    bool TakeOver();
    bool TakingOver = false; // its connection attempt has not ended yet
    // Logs, sends "kQIT" with data and, when it was sent, sets the status "closing".
    bool Stop(const QString& data);
    // An outgoing connection to localhost BasePort + 3; the outcome arrives later.
    void TryToConnect();
    // Appends one entry to "Vantorel_Log.txt" in LogsFolder (once per run preceded by "System").
    void LogError(const QString& text, qint64 code = 0, const QString& message = {},
                  const QString& detail = {}, qint64 spare = 0);
    // Asks process pid (> 0 only) to end.
    void KillProcess(qint64 pid);
    // Runs the bundled taskkill for "postgres.exe" when it is shipped; argument list, no shell.
    void KillOtherProcesses();
    // LogsFolder and ModulesFolder from the data folder; unchanged when there is none.
    void FindFolders();
    void FindFolders(const QString& baseFolder);
    // Whether the database process recorded in "database/postmaster.pid" runs; shows
    // "Database is already running..." when it does and showMessage is set. A stale file is
    // deleted.
    bool Active(bool showMessage);

    // The control program launched by Start ended before it connected (ended), or did not connect
    // in time and is asked to end: status empty, a line in the log and one message for the user
    // with the program's own reason when it gave one.
    void LaunchFailed(bool ended, const QString& reason);

    // The control program has stopped or can no longer be reached: status empty, no users, no
    // limit, badge hidden, windows refreshed.
    void MarkStopped();
    // True when a control connection is connected now.
    bool Connected() const;
    // Closes both connections (and their timers) for good; used when the server is dropped.
    void Release();

    // The control program stopped, or could no longer be reached, without this monitor asking
    // (another monitor stopped it: a restore made there starts it again, and a short stop leaves
    // it serving monitors meanwhile). For WatchLimitMs its port for monitors is looked at every
    // WatchPeriodMs, and this server's own control program found there
    // (Process::CheckListener) is connected to, as at start-up. Ends once connected, once a
    // start or an attempt of its own is under way, or at the limit.
    void WatchForControlProgram();
    static inline int WatchPeriodMs = 1000;
    static inline int WatchLimitMs = 60000;
    bool WatchingForControlProgram() const;

    // Set for an auto-start server until its first outgoing connection attempt ends: a control
    // program that answers is taken over, else the server is started then.
    bool StartIfUnreached = false;
    // The outcome of the outgoing attempt (TryToConnect): reached, or refused / timed out.
    void ConnectionAttemptEnded(bool reached);

private:
    void watchTick();
    std::unique_ptr<QTimer, DeleteLater> programWatch_;
    QElapsedTimer programWatchClock_;
};

// Shown on the backup line when the connection ended while a restore was under way.
QString RestoreInterruptedText();

// The matching rule of GetPid applied to a process listing: the first line containing
// "/<name>/<name>" or "<name>.debug" gives the text before its first "??", blanks removed.
QString PidFromProcessList(const QString& listing, const QString& name);

} // namespace VVuzevav
