#pragma once
// What the monitor and the control program both need to know about a configuration, without
// any window or socket: where it is stored, whether it can be used, and where its data folder is.
// Both sides use these functions, so a record the monitor lists is one the control program
// accepts, and the other way round.
#include <optional>
#include <QString>
#include <QVariant>

namespace VVuzevav {

// Registry key that holds one sub-key per configured server.
inline const QString ConfigurationsKey =
    QStringLiteral("HKEY_CURRENT_USER\\Software\\Vantorel\\Configurations");

// The data folder of a configuration, resolved as GetDataPath does but without looking at the
// disk: dataPathValue when it is not empty, else "<baseFolder>/<id>/Data".
QString DataFolderFor(const QString& id, const QString& dataPathValue, const QString& baseFolder);

// Why an ID cannot be used ("" when it can): it names a registry key and a folder, so it is 1 to
// 64 ASCII letters, digits, '-' or '_' (nothing that could step into another key or folder).
QString IdProblem(const QString& id);

// Why a configuration cannot be used ("" when it can): the ID (IdProblem), a BasePort outside
// 1..65532 (BasePort + 3 must be a port), a DataPath that is neither empty (the default folder)
// nor an absolute file-system path (platform::IsFileSystemPath).
QString ConfigurationProblem(const QString& id, qint64 basePort, const QString& dataPath = {});

// "BasePort" as stored: an integer value, or a text read in the C locale; anything else is 0.
qint64 BasePortValue(const QVariant& value);

// One configuration record as stored under ConfigurationsKey. The ID is the sub-key's default
// value (the sub-key's own name may differ from it).
struct ConfigurationRecord {
    QString key; // the sub-key's name
    QString id;
    QString name;
    qint64 basePort = 0;
    QString dataPath;
    bool autoStart = false;
    QVariant userLimit; // invalid when not stored
    QString problem;    // ConfigurationProblem of the record ("" = usable)
};

// Reads the record of the sub-key keyName. Registry failures pass on
// (platform::RegistryAccessErrorException).
ConfigurationRecord ReadConfigurationRecord(const QString& keyName);
// The records of every configuration key, in the order the registry lists the keys, read in one
// look at the registry.
QList<ConfigurationRecord> ReadConfigurationRecords();

// The first record, in the registry's order, whose ID equals id ignoring case, usable or not;
// nullopt when none. This is the record the monitor lists for that ID. Registry failures pass on.
std::optional<ConfigurationRecord> FindConfiguration(const QString& id);

} // namespace VVuzevav
