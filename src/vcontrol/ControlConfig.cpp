#include "vcontrol/ControlConfig.h"

#include "platform/KnownFolders.h"
#include "platform/OwnFolder.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "server/Configuration.h"

#include <QDir>
#include <QFileInfo>

namespace VControl {

bool IdIsSafe(const QString& id) {
    return VVuzevav::IdProblem(id).isEmpty();
}

QString ResolveDataFolder(const QString& id, const QString& dataPathValue, const QString& baseFolder,
                          QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return QString();
    };
    if (!dataPathValue.isEmpty()) {
        // A relative path would land wherever we happen to be started; the monitor always
        // stores absolute shell paths.
        if (!platform::IsFileSystemPath(dataPathValue))
            return fail(QStringLiteral("The data folder \"%1\" is not an absolute path.").arg(dataPathValue));
        return QDir::cleanPath(VVuzevav::DataFolderFor(id, dataPathValue, baseFolder));
    }
    if (!IdIsSafe(id)) return fail(QStringLiteral("The server ID \"%1\" is not valid.").arg(id));
    if (baseFolder.isEmpty()) return fail(QStringLiteral("The Documents folder could not be found."));
    return QDir::cleanPath(VVuzevav::DataFolderFor(id, QString(), baseFolder));
}

QString BaseFolder() {
    const QString docs = platform::documentsFolder();
    if (docs.isEmpty()) return {};
    return QDir::cleanPath(docs + QStringLiteral("/Vantorel"));
}

bool LoadConfig(const QString& id, ControlConfig& config, QString& error) {
    if (!IdIsSafe(id)) {
        error = QStringLiteral("The server ID \"%1\" is not valid.").arg(id);
        return false;
    }
    try {
        // The record the monitor lists for this ID, found and checked by the monitor's own rule.
        const std::optional<VVuzevav::ConfigurationRecord> record = VVuzevav::FindConfiguration(id);
        if (!record) {
            error = QStringLiteral("No server with the ID \"%1\" is configured.").arg(id);
            return false;
        }
        if (!record->problem.isEmpty()) {
            error = QStringLiteral("The configuration of \"%1\" cannot be used: %2").arg(id, record->problem);
            return false;
        }
        QString why;
        const QString folder = ResolveDataFolder(record->id, record->dataPath,
                                                 record->dataPath.isEmpty() ? BaseFolder() : QString(), &why);
        if (folder.isEmpty()) {
            error = why;
            return false;
        }
        qint64 limit = kDefaultUserLimit;
        if (record->userLimit.isValid()) {
            bool ok = false;
            const qint64 n = record->userLimit.toString().trimmed().toLongLong(&ok);
            if (ok && n > 0) limit = n;
        }
        config.id = record->id;
        config.basePort = record->basePort;
        config.dataFolder = folder;
        config.userLimit = limit;
        return true;
    } catch (const std::exception& e) {
        error = QStringLiteral("The configuration of \"%1\" could not be read: %2")
                    .arg(id, QString::fromUtf8(e.what()));
        return false;
    }
}

bool CreateDataFolders(const QString& dataFolder, QString& error) {
    // Reached and made by the rule: a part another account can change is refused, and every part
    // made now is made by this program with its mode and checked once opened.
    QString why;
    const platform::OwnFolder data = platform::OwnFolder::reach(dataFolder, why, 0700);
    bool refused = data.refused();
    QString failed = dataFolder;
    bool ok = bool(data);
    for (const QString& sub :
         {QStringLiteral("Logs"), QStringLiteral("Modules"), QStringLiteral("database")}) {
        if (!ok) break;
        // A database folder that is there (a link made when run as root, or a database made as
        // another user) is the database's to judge, also when the folder a link leads to is gone.
        if (sub == QLatin1String("database") && (data.kindOf(sub) == S_IFLNK || data.kindOf(sub) == S_IFDIR))
            continue;
        const platform::OwnFolder made = data.folder(sub, why, 0700);
        ok = bool(made);
        refused = made.refused();
        failed = dataFolder + QLatin1Char('/') + sub;
    }
    if (ok) return true;
    error = refused ? platform::RefusedFolderText(QStringLiteral("data folder"), dataFolder, why)
                    : QStringLiteral("The folder \"%1\" could not be created: %2.")
                          .arg(QDir::toNativeSeparators(failed), why);
    return false;
}

} // namespace VControl
