#pragma once
// The server's database instance. For now a stand-in: a child process (this program started
// again with kDatabaseArgument) that records its process number in "postmaster.pid" and waits
// until it is told to end; the database's data is every file in "<data>/database" but that file.
// Everything the control program does to the database goes through this class.
#include <memory>
#include <QObject>
#include <QString>

class QProcess;

namespace VControl {

inline constexpr const char* kDatabaseArgument = "--database";
inline constexpr const char* kPidFileName = "postmaster.pid";

class Database : public QObject {
    Q_OBJECT
public:
    // program: the executable that serves as the database process (this program).
    Database(const QString& dataFolder, const QString& program, QObject* parent = nullptr);
    ~Database() override;

    QString folder() const { return folder_; }
    QString pidFile() const { return folder_ + QLatin1Char('/') + QLatin1String(kPidFileName); }
    bool isRunning() const;
    qint64 pid() const;

    // A database folder without data gets a new, empty database with the initial login account.
    bool createIfNew(QString& error);
    // Starts the instance and waits (bounded) until it has written its process file. Refuses
    // when the process file names a live process; removes a stale one.
    bool start(QString& error);
    // Ends the instance and waits for it; the process file goes with it. Harmless when stopped.
    void stop();

    // The connected users as "userlist" data (records ended by ";"); the stand-in has none.
    QString userList() const { return {}; }
    bool removeUser(const QString& user, QString& error);

    bool backupTo(const QString& archivePath, QString& error) const;
    // Replaces the data with the archive's; the instance must be stopped.
    bool restoreFrom(const QString& archivePath, QString& error);
    // Writes the whole database into "<data>/Export" and answers the file's path.
    bool dump(QString& path, QString& error) const;
    // Reads the dump back into the database (stopped and restarted around it when running).
    bool load(QString& error);
    // Reads every data file back; answers how many were checked.
    bool reindex(int& checked, QString& error) const;

    QString dumpPath() const;

signals:
    // The instance ended without being told to.
    void ended();

private:
    QString dataFolder_;
    QString folder_;
    QString program_;
    std::unique_ptr<QProcess> process_;
    bool stopping_ = false;
};

// The process number on the first line of a process file (0 when missing or unreadable).
qint64 ReadPidFile(const QString& path);

// The body of the stand-in database process: writes the process file, waits for a request to
// end (or for the control program to die), removes the file. Answers the exit code.
int RunDatabaseProcess(const QString& folder, qint64 parentPid);

} // namespace VControl
