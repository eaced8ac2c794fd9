#include "server/VVuzevav.h"

#include "app/HandleModule.h"
#include "platform/DebugLog.h"
#include "platform/Failures.h"
#include "platform/Registry.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTimer>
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

namespace {

// The outgoing attempts that have neither connected nor ended, oldest first.
struct Attempt {
    std::weak_ptr<ServerClass> server;
    const ServerClass* key;
    qint64 startedMs;
};
std::vector<Attempt> attempts;
QElapsedTimer attemptClock;
QPointer<QTimer> deadlineScan;

// The start-up's round of attempts: servers not yet tried, in number order, and the auto-start
// servers waiting for its end.
bool roundOpen = false;
std::deque<std::weak_ptr<ServerClass>> untried;
std::vector<std::weak_ptr<ServerClass>> waitingStarts;
bool pumping = false;

void scanDeadlines() {
    const qint64 now = attemptClock.elapsed();
    std::vector<const ServerClass*> expired;
    for (const Attempt& attempt : attempts) {
        if (now - attempt.startedMs < ConnectorClass::ConnectAttemptMs) break; // the rest are younger
        expired.push_back(attempt.key);
    }
    // Each one that is given up leaves the list through ConnectionAttemptFinished.
    for (const ServerClass* key : expired) {
        const auto it =
            std::find_if(attempts.begin(), attempts.end(), [&](const Attempt& a) { return a.key == key; });
        if (it == attempts.end()) continue;
        const auto server = it->server.lock();
        if (server && server->Reconnector && server->Reconnector->AttemptPending())
            server->Reconnector->AbandonAttempt();
        else
            ConnectionAttemptFinished(key);
    }
    if (attempts.empty() && deadlineScan) deadlineScan->stop();
}

void finishRound() {
    roundOpen = false;
    std::vector<std::shared_ptr<ServerClass>> starts;
    for (const auto& weak : waitingStarts)
        if (auto server = weak.lock(); server && server->ServerNum != 0) starts.push_back(std::move(server));
    waitingStarts.clear();
    std::sort(starts.begin(), starts.end(),
              [](const auto& a, const auto& b) { return a->ServerNum < b->ServerNum; });
    for (const auto& server : starts) {
        // Taken over or started by hand meanwhile: nothing to do.
        if (!server->StartIfUnreached) continue;
        server->StartIfUnreached = false;
        if (!server->Status.isEmpty() || server->Connected()) continue;
        server->Start();
    }
}

// Starts the next attempts while there is room; closes the round when all have ended.
void pump() {
    if (pumping || !roundOpen) return;
    pumping = true;
    while (!untried.empty() && attempts.size() < size_t(std::max(1, MaxAttemptsAtOnce))) {
        const auto server = untried.front().lock();
        untried.pop_front();
        // A server dropped by a re-read meanwhile is not tried.
        if (server && server->ServerNum != 0) server->TryToConnect();
    }
    pumping = false;
    if (untried.empty() && attempts.empty()) finishRound();
}

} // namespace

void WatchConnectionAttempt(const std::shared_ptr<ServerClass>& server) {
    if (!attemptClock.isValid()) attemptClock.start();
    ConnectionAttemptFinished(server.get()); // a repeated attempt replaces the earlier one
    attempts.push_back({server, server.get(), attemptClock.elapsed()});
    if (!deadlineScan) {
        deadlineScan = new QTimer(QCoreApplication::instance());
        deadlineScan->setInterval(250);
        QObject::connect(deadlineScan, &QTimer::timeout, [] { scanDeadlines(); });
    }
    if (!deadlineScan->isActive()) deadlineScan->start();
}

void ConnectionAttemptFinished(const ServerClass* server) {
    const auto it =
        std::find_if(attempts.begin(), attempts.end(), [&](const Attempt& a) { return a.key == server; });
    if (it == attempts.end()) return;
    attempts.erase(it);
    pump();
}

bool DeferAutoStart(const std::shared_ptr<ServerClass>& server) {
    if (!roundOpen) return false;
    waitingStarts.push_back(server);
    return true;
}

bool ConnectionAttemptsSettled() {
    return !roundOpen && attempts.empty();
}

void TryVControlConnection() {
    for (qint64 n = 1; n <= Server.upperBound(); ++n)
        untried.push_back(Server.at(n));
    roundOpen = true;
    pump();
}

void TryVControlConnectionAfterFirstPaint(QObject* window) {
    // Runs once, from the event loop, after the paint that caused it has reached the screen.
    struct FirstPaint : QObject {
        using QObject::QObject;
        bool done = false;
        void fire() {
            if (done) return;
            done = true;
            QTimer::singleShot(0, QCoreApplication::instance(), [] {
                try {
                    TryVControlConnection();
                } catch (...) {
                    HandleModule::HandleException(std::current_exception(), QStringLiteral("App.Open"));
                }
            });
            deleteLater();
        }
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) fire();
            return false;
        }
    };
    auto* watch = new FirstPaint(window ? window : QCoreApplication::instance());
    if (!window) {
        watch->fire();
        return;
    }
    window->installEventFilter(watch);
    // A window that is not shown (minimised at start) must not hold the servers back.
    QTimer::singleShot(FirstPaintWaitMs, watch, [watch] { watch->fire(); });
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
