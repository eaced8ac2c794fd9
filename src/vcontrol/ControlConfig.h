#pragma once
// What the control program knows about its server before anything runs: the configuration read
// from the registry by ID, and the data folder resolved from it.
#include <QString>

namespace VControl {

// The user limit reported with "count" when the configuration holds no "UserLimit" value.
inline constexpr qint64 kDefaultUserLimit = 25;

struct ControlConfig {
    QString id;
    qint64 basePort = 0;
    QString dataFolder; // absolute path; may not exist yet
    qint64 userLimit = kDefaultUserLimit;

    qint64 monitorPort() const { return basePort + 2; } // the monitor that launched us listens here
    qint64 listenPort() const { return basePort + 3; }  // a monitor started later connects here
};

// True for an ID that can safely name a registry key and a folder (VVuzevav::IdProblem, the
// monitor's rule).
bool IdIsSafe(const QString& id);

// The data folder as the monitor finds it: dataPathValue when not empty (it must be an absolute
// path), else "<baseFolder>/<id>/Data". Answers "" with a reason in error when it cannot be formed.
QString ResolveDataFolder(const QString& id, const QString& dataPathValue, const QString& baseFolder,
                          QString* error = nullptr);

// The monitor's base folder: "Vantorel" in the user's Documents folder (not created here).
QString BaseFolder();

// Reads the configuration of id: the record the monitor lists for it (VVuzevav::FindConfiguration),
// refused when the monitor would skip it. On failure answers false with a message for the user in error;
// nothing is created either way.
bool LoadConfig(const QString& id, ControlConfig& config, QString& error);

// Creates the data folder and its "Logs", "Modules" and "database" folders when missing, each reached and
// made by the rule of platform/OwnFolder.h (mode 0700). false with a reason: run as root, a folder another
// account can change is refused as the data folder is (DataFolderOutOfOthersReach).
bool CreateDataFolders(const QString& dataFolder, QString& error);

} // namespace VControl
