#include "vcontrol/BaseBackup.h"
#include "vcontrol/DataWork.h"
#include "vcontrol/Sessions.h"

namespace VControl {

bool MakeBackup(Work& work, const QString& archivePath, QString& error) {
    const EngineInfo& info = work.info();
    BaseBackupJob job;
    job.program = info.tool("pg_basebackup");
    job.connection = OwnerToolArgs(info);
    job.environment = OwnerToolEnvironment(info);
    job.workingFolder = info.runFolder();
    job.clusterFolder = info.clusterFolder;
    job.exclude = {QString::fromLatin1(kPidFileName)};
    job.logFile = info.databaseLog();
    job.timeoutMs = 30 * 60 * 1000;
    job.stop = work.cancelFlag(); // a stop of the server cancels it
    // Held for the whole backup (it keeps the write-ahead log the backup needs).
    job.openOwnerSession = [&work](QString& why) { return OpenProgramSession(work.info(), why); };
    return RunBaseBackup(job, archivePath, error);
}

} // namespace VControl
