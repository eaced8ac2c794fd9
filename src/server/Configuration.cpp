/*
 * Turns the registry values of each configured server into a ConfigurationRecord and judges
 * whether it can be used. Both the single read and the bulk read ask for the same list of value
 * names and pass the results through recordOf, so a record is converted and checked the same way
 * on either path. A bad record is not dropped: its problem field carries the reason, and callers
 * must look at it. Nothing is cached here, so each lookup reads the registry again.
 */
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
    // Tested per UTF-16 unit, so an accented letter, or either half of a surrogate pair, fails.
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
    // An unreadable port arrives here as 0 from BasePortValue and is reported as out of range.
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

namespace {
// The values a configuration record is made of, in the order recordOf takes them.
const QStringList& recordValueNames() {
    // Positions matter: recordOf reads by index, so a new name goes at the end or the indexes
    // there change too.
    static const QStringList names{QString(),
                                   QStringLiteral("Name"),
                                   QStringLiteral("BasePort"),
                                   QStringLiteral("DataPath"),
                                   QStringLiteral("AutoStart"),
                                   QStringLiteral("UserLimit")};
    return names;
}

ConfigurationRecord recordOf(const QString& keyName, const QList<QVariant>& values) {
    using platform::Registry;
    ConfigurationRecord r;
    r.key = keyName;
    r.id = Registry::textOf(values.value(0));
    r.name = Registry::textOf(values.value(1));
    r.basePort = BasePortValue(values.value(2));
    r.dataPath = Registry::textOf(values.value(3));
    r.autoStart = Registry::textOf(values.value(4)).compare(QStringLiteral("True"), Qt::CaseInsensitive) == 0;
    r.userLimit = values.value(5);
    // Comes last because it judges the ID, port and data path set above.
    r.problem = ConfigurationProblem(r.id, r.basePort, r.dataPath);
    return r;
}
} // namespace

ConfigurationRecord ReadConfigurationRecord(const QString& keyName) {
    return recordOf(keyName, platform::Registry::values(ConfigurationsKey + QLatin1Char('\\') + keyName,
                                                        recordValueNames()));
}

QList<ConfigurationRecord> ReadConfigurationRecords() {
    QList<ConfigurationRecord> records;
    const auto keys = platform::Registry::subKeyValues(ConfigurationsKey, recordValueNames());
    records.reserve(keys.size());
    for (const auto& key : keys)
        records.append(recordOf(key.key, key.values));
    return records;
}

std::optional<ConfigurationRecord> FindConfiguration(const QString& id) {
    // Without this, an empty id would match the first record whose stored ID is empty.
    if (id.isEmpty()) return std::nullopt;
    // With "Main" and "MAIN" both stored, either spelling finds whichever is listed first. The
    // list is a temporary that lives until the loop ends, so the match can be moved out.
    for (ConfigurationRecord& record : ReadConfigurationRecords())
        if (record.id.compare(id, Qt::CaseInsensitive) == 0) return std::move(record);
    return std::nullopt;
}

} // namespace VVuzevav
