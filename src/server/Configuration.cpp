#include "server/Configuration.h"

#include "platform/Paths.h"
#include "platform/Registry.h"

#include <QLocale>

namespace VVuzevav {

QString DataFolderFor(const QString& id, const QString& dataPathValue, const QString& baseFolder) {
    if (!dataPathValue.isEmpty()) return dataPathValue;
    return baseFolder + QLatin1Char('/') + id + QStringLiteral("/Data");
}

QString IdProblem(const QString& id) {
    if (id.isEmpty()) return QStringLiteral("the ID is empty");
    if (id.size() > 64) return QStringLiteral("the ID is longer than 64 characters");
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                        u == '-' || u == '_';
        if (!ok) return QStringLiteral("the ID may hold only letters A-Z, digits, \"-\" and \"_\"");
    }
    return {};
}

QString ConfigurationProblem(const QString& id, qint64 basePort, const QString& dataPath) {
    const QString idProblem = IdProblem(id);
    if (!idProblem.isEmpty()) return idProblem;
    if (basePort < 1 || basePort > 65532)
        return QStringLiteral("BasePort %1 is outside 1..65532").arg(basePort);
    if (!dataPath.isEmpty() && !platform::IsFileSystemPath(dataPath))
        return QStringLiteral("the data folder \"%1\" is not an absolute path").arg(dataPath);
    return {};
}

qint64 BasePortValue(const QVariant& value) {
    if (!value.isValid()) return 0;
    bool ok = false;
    if (value.typeId() == QMetaType::QString) {
        const qint64 n = QLocale::c().toLongLong(value.toString().trimmed(), &ok);
        return ok ? n : 0;
    }
    const qint64 n = value.toLongLong(&ok);
    return ok ? n : 0;
}

ConfigurationRecord ReadConfigurationRecord(const QString& keyName) {
    using platform::Registry;
    const QString path = ConfigurationsKey + QLatin1Char('\\') + keyName;
    ConfigurationRecord r;
    r.key = keyName;
    r.id = Registry::text(path, QString());
    r.name = Registry::text(path, QStringLiteral("Name"));
    r.basePort = BasePortValue(Registry::value(path, QStringLiteral("BasePort")));
    r.dataPath = Registry::text(path, QStringLiteral("DataPath"));
    r.autoStart = Registry::text(path, QStringLiteral("AutoStart"))
                      .compare(QStringLiteral("True"), Qt::CaseInsensitive) == 0;
    r.userLimit = Registry::value(path, QStringLiteral("UserLimit"));
    r.problem = ConfigurationProblem(r.id, r.basePort, r.dataPath);
    return r;
}

std::optional<ConfigurationRecord> FindConfiguration(const QString& id) {
    using platform::Registry;
    if (id.isEmpty()) return std::nullopt;
    for (const QString& key : Registry::subKeys(ConfigurationsKey)) {
        const QString path = ConfigurationsKey + QLatin1Char('\\') + key;
        if (Registry::text(path, QString()).compare(id, Qt::CaseInsensitive) == 0)
            return ReadConfigurationRecord(key);
    }
    return std::nullopt;
}

} // namespace VVuzevav
