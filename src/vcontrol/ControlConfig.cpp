#include "vcontrol/ControlConfig.h"

#include "platform/Registry.h"
#include "platform/KnownFolders.h"
#include "server/Configuration.h"

#include <QDir>
#include <QFileInfo>

namespace VControl {

bool IdIsSafe(const QString& id) {
    if (id.isEmpty() || id.size() > 64) return false;
    for (QChar c : id) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                        u == '-' || u == '_';
        if (!ok) return false;
    }
    return true;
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
        if (!QDir::isAbsolutePath(dataPathValue))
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
    const QString key = QString::fromLatin1(kConfigurationsKey) + QLatin1Char('\\') + id;
    try {
        if (!platform::Registry::keyExists(key)) {
            error = QStringLiteral("No server with the ID \"%1\" is configured.").arg(id);
            return false;
        }
        const QVariant port = platform::Registry::value(key, QStringLiteral("BasePort"));
        bool ok = false;
        const qint64 basePort = port.toString().trimmed().toLongLong(&ok);
        // Both derived ports (+2, +3) must be valid TCP ports.
        if (!ok || basePort < 1 || basePort > 65532) {
            error =
                QStringLiteral("The server \"%1\" has no valid base port (\"%2\").").arg(id, port.toString());
            return false;
        }
        const QString dataPath = platform::Registry::text(key, QStringLiteral("DataPath"));
        QString why;
        const QString folder =
            ResolveDataFolder(id, dataPath, dataPath.isEmpty() ? BaseFolder() : QString(), &why);
        if (folder.isEmpty()) {
            error = why;
            return false;
        }
        qint64 limit = kDefaultUserLimit;
        const QVariant limitValue = platform::Registry::value(key, QStringLiteral("UserLimit"));
        if (limitValue.isValid()) {
            const qint64 n = limitValue.toString().trimmed().toLongLong(&ok);
            if (ok && n > 0) limit = n;
        }
        config.id = id;
        config.basePort = basePort;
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
    QDir dir;
    for (const QString& sub :
         {QString(), QStringLiteral("/Logs"), QStringLiteral("/Modules"), QStringLiteral("/database")}) {
        const QString path = dataFolder + sub;
        if (QFileInfo(path).isDir()) continue;
        if (!dir.mkpath(path)) {
            error =
                QStringLiteral("The folder \"%1\" could not be created.").arg(QDir::toNativeSeparators(path));
            return false;
        }
    }
    return true;
}

} // namespace VControl
