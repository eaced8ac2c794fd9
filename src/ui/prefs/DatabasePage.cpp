/*
 * Sends a command to a database server that is running and offers a tuning file for saving,
 * followed by two messages about this machine. Command and Tuning both look the server up by its
 * ID first and return quietly when the lookup gives 0. A stopped server ends in a message to the
 * user, while a tuning file that cannot be written throws to the caller. The text functions only
 * build strings, which Tuning shows after the file step.
 */
#include "ui/prefs/DatabasePage.h"

#include "app/BuilderModule.h"
#include "app/Keyword.h"
#include "app/Loc.h"
#include "platform/Failures.h"
#include "platform/Graphics.h"
#include "platform/KnownFolders.h"
#include "platform/OwnFolder.h"
#include "platform/Prompt.h"
#include "platform/SystemInfo.h"
#include "server/VVuzevav.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>

namespace prefdatabase {

void Command(const QString& serverID, const QString& tag, bool askFirst) {
    const qint64 n = VVuzevav::GetServerNumByID(serverID);
    if (n == 0) return; // the configuration is gone: nothing to ask, nothing to send
    const auto& server = VVuzevav::Server.at(n);
    // Only a running server takes a command: a stopped one is not asked about and says so.
    if (server->Status.compare(QLatin1String("active"), Qt::CaseInsensitive) != 0) {
        platform::prompt().message(Loc::PrefPanelServerStartFirst());
        return;
    }
    if (askFirst) {
        // Any answer but Action ends the command here, so cancelling sends nothing.
        const QString answer = BuilderModule::AskUser(QString(), Loc::PrefPanelDatabaseLoadReally(),
                                                      Loc::AContinue(), Loc::ACancel(), QString(), false);
        if (!Keyword::is(answer, Keyword::Action)) return;
    }
    // The server may have stopped while the question was open.
    if (!server->Send(tag, QString())) platform::prompt().message(Loc::PrefPanelServerStartFirst());
}

void Tuning(const QString& serverID) {
    if (VVuzevav::GetServerNumByID(serverID) == 0) return;
    const QString start = QDir(platform::documentsFolder()).filePath(TuningFileName);
    const QString path = platform::prompt().chooseSaveFile(QString(), start, QString());
    if (!path.isEmpty()) {
        // An existing file is replaced as a whole, in a folder reached by the rule.
        QString why;
        // Mode 0600 limits the file to its owner. On failure the text left in why goes into the
        // exception, and neither message below appears.
        if (!platform::PutFile(QFileInfo(path).absoluteFilePath(), TuningContent, why, 0600, true))
            throw platform::Failure(QStringLiteral("tuning file %1: %2").arg(path, why));
    }
    // Cancelling the file choice skips only the write: both messages still follow.
    platform::prompt().message(AccelerationText(platform::imageProcessingAccelerated()));
    platform::prompt().message(SystemText());
}

QString AccelerationText(bool accelerated) {
    return accelerated ? QStringLiteral("CoreImage should be very fast.")
                       : QStringLiteral("CoreImage may be slow.");
}

QString SystemText(const QString& osName, int major, int minor, int bugFix, int processors,
                   qint64 memoryBytes) {
    // Dividing as double keeps the fraction for llround: 1572864 bytes are 1.5 MB and show as 2,
    // while 8589934592 bytes show as 8192.
    const double megabytes = double(memoryBytes) / 1024.0 / 1024.0;
    return osName + QLatin1Char(' ') + QString::number(major) + QLatin1Char('.') + QString::number(minor) +
           QLatin1Char('.') + QString::number(bugFix) + QLatin1Char('\n') + QString::number(processors) +
           QStringLiteral(" default\n") + QString::number(qint64(std::llround(megabytes))) +
           QStringLiteral(" MB of RAM built in.");
}

QString SystemText() {
    const platform::VersionTriple v = platform::osVersionTriple();
    return SystemText(platform::osName(), v.major, v.minor, v.bugFix, platform::processorCount(),
                      platform::installedMemoryBytes());
}

} // namespace prefdatabase
