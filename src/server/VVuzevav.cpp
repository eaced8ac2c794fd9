#include "server/VVuzevav.h"

#include "app/HandleModule.h"
#include "platform/DebugLog.h"
#include "platform/Failures.h"
#include "platform/Registry.h"

#include <QDir>
#include <QHash>
#include <QSet>

#include <optional>

#include <vector>

namespace VVuzevav {

OneBased<std::shared_ptr<ServerClass>> Server;

void ReadConfigurations(bool reload, AutoStart when) {
    Q_UNUSED(reload); // autostart follows the registry on every read
    std::vector<std::shared_ptr<ServerClass>> previous;
    // The previous objects by ID (case folded), each ID's objects in list order.
    QHash<QString, std::vector<size_t>> previousByID;
    for (const auto& server : Server)
        if (server) {
            previousByID[server->ID.toCaseFolded()].push_back(previous.size());
            previous.push_back(server);
        }
    std::vector<bool> taken(previous.size(), false);
    Server.clear();

    std::vector<std::shared_ptr<ServerClass>> toStart;
    // The base folder is looked up once per read, not once per configuration.
    std::optional<QString> baseFolder;
    QSet<QString> inBaseFolder; // the names of the folders in it
    try {
        // The control program reads its record with the same rules and refuses what is
        // skipped here.
        for (const ConfigurationRecord& record : ReadConfigurationRecords()) {
            const QString& id = record.id;
            if (!record.problem.isEmpty()) {
                platform::writeDebugLog(
                    QStringLiteral("VVuzevav.ReadConfigurations: configuration \"%1\" skipped: %2")
                        .arg(record.key, record.problem));
                continue;
            }
            // Take the previous object of this ID over, so that run state and connections stay
            // with their server whatever its new number.
            std::shared_ptr<ServerClass> server;
            if (auto it = previousByID.find(id.toCaseFolded()); it != previousByID.end()) {
                for (size_t i : *it) {
                    if (taken[i]) continue;
                    taken[i] = true;
                    server = previous[i];
                    break;
                }
            }
            if (!server) server = std::make_shared<ServerClass>();
            server->ID = id;
            server->Name = record.name;
            server->BasePort = record.basePort;
            server->DataPath = record.dataPath;
            server->ServerNum = Server.upperBound() + 1;
            if (server->DataPath.isEmpty()) {
                if (!baseFolder) {
                    baseFolder = BaseFolder();
                    // One listing of the base folder instead of one look per server: most
                    // servers that never ran have no folder there.
                    const QStringList entries =
                        baseFolder->isEmpty()
                            ? QStringList()
                            : QDir(*baseFolder)
                                  .entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
                    inBaseFolder = QSet<QString>(entries.cbegin(), entries.cend());
                }
                if (inBaseFolder.contains(server->ID)) server->FindFolders(*baseFolder);
            } else {
                server->FindFolders(QString());
            }
            Server.append(server);
            server->autostart = record.autoStart;
            if (server->autostart) toStart.push_back(server);
        }
    } catch (const platform::RegistryAccessErrorException&) {
        // The read ends here; what was read stays listed, and nothing is started.
        toStart.clear();
    }

    // Servers whose configuration is gone lose their connections with them.
    for (size_t i = 0; i < previous.size(); ++i) {
        if (taken[i]) continue;
        previous[i]->ServerNum = 0;
        previous[i]->Release();
    }

    // Only servers that are not running: a re-read must not restart the others, nor one whose
    // control program is reached or still being tried.
    for (const auto& server : toStart) {
        if (!server->Status.isEmpty() || server->Connected() || server->StartIfUnreached) continue;
        if (when == AutoStart::AfterConnectionAttempt)
            server->StartIfUnreached = true;
        else
            server->Start();
    }
}

void TryVControlConnection() {
    for (qint64 n = 1; n <= Server.upperBound(); ++n)
        Server.at(n)->TryToConnect();
}

qint64 ServerNum(const QString& id) {
    for (qint64 n = 1; n <= Server.upperBound(); ++n)
        if (Server.at(n) && Server.at(n)->ID.compare(id, Qt::CaseInsensitive) == 0) return n;
    return 0;
}

qint64 GetServerNumByID(const QString& id) {
    return guarded("VVuzevav.GetServerNumByID", [&] { return ServerNum(id); });
}

} // namespace VVuzevav
