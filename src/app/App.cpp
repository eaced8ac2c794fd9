/*
 * Runs the application's start-up and holds the pointer through which other code reaches the
 * running App. Event_Open() depends on its order: the version code is set before the Components
 * folder is checked, so a report from that check already carries it, and the installed server
 * steps come last because a missing folder sets quitRequested_ and ends the sequence. Steps run
 * through guarded() turn a failure into a report and an empty value, so the next step still runs.
 */
#include "app/App.h"

#include "app/BuilderModule.h"
#include "app/DataModuleValid.h"
#include "app/HandleModule.h"
#include "app/Loc.h"
#include "platform/KnownFolders.h"
#include "platform/OwnFolder.h"
#include "platform/Prompt.h"
#include "platform/SystemInfo.h"

#include <QDir>
#include <QMetaObject>

namespace {
App* theApp = nullptr;

// Works on the caller's own statics, so each picture has its own cache. Without an App, as on a
// plain QApplication, the platform's program folder is used.
QPixmap loadPicture(bool& requested, QPixmap& cache, const char* fileName) {
    if (!requested || cache.isNull()) {
        requested = true;
        cache = QPixmap(QDir(App::exists() ? App::instance().ProgramFolder() : platform::programFolder())
                            .filePath(QLatin1String(fileName)));
    }
    return cache;
}
} // namespace

App::App(int& argc, char** argv) : QApplication(argc, argv) {
    theApp = this;
    setApplicationName(QStringLiteral("Vantorel Server Vuzevav"));
    setApplicationVersion(Version());
}

App::~App() {
    if (theApp == this) theApp = nullptr;
}

App& App::instance() {
    if (!theApp) throw platform::NilObjectException(QStringLiteral("no application object"));
    return *theApp;
}

bool App::exists() {
    return theApp != nullptr;
}

void App::SetServerStartup(std::function<void()> readConfigurations, std::function<void()> tryConnections) {
    readConfigurations_ = std::move(readConfigurations);
    tryConnections_ = std::move(tryConnections);
}

void App::Event_Open() {
    // Cleared first, so that a quit request from an earlier call does not end this one before the
    // server steps.
    quitRequested_ = false;
    try {
        Loc::Init();
        Randomizer.emplace(QRandomGenerator::securelySeeded());
        GetOSVersion();
        FindFolders();
        // The program is about to end: starting servers or connecting now would only leave
        // processes behind.
        if (quitRequested_) return;
        if (readConfigurations_) readConfigurations_();
        if (tryConnections_) tryConnections_();
    } catch (...) {
        HandleModule::HandleException(std::current_exception(), QStringLiteral("App.Open"));
    }
}

bool App::Event_CancelClose() {
    return false;
}

QString App::CreateUID() {
    return guarded("App.CreateUID", [&]() -> QString {
        if (!Randomizer) throw platform::NilObjectException(QStringLiteral("Randomizer"));
        static const QString alphabet = QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
        QString id;
        // bounded() leaves out its upper end: bounded(1, 33) gives 1 to 32, and less 1 that is
        // index 0 to 31, exactly the 32 characters of alphabet. A changed alphabet needs a changed
        // 33. There are 32^4 = 1,048,576 possible IDs, and repeats can occur.
        for (int i = 0; i < 4; ++i)
            id += alphabet.at(Randomizer->bounded(1, 33) - 1);
        return id;
    });
}

void App::FindFolders() {
    FindFolders(ProgramFolder());
}

QString App::ProgramFolder() const {
    return programFolder_.isEmpty() ? platform::programFolder() : programFolder_;
}

void App::FindFolders(const QString& programFolder) {
    guarded("App.FindFolders", [&] {
        BuilderModule::ComponentsFolder = QDir(programFolder).absoluteFilePath(QStringLiteral("Components"));
        // Valid() also answers false when the test itself fails, which then ends the program like
        // a missing folder.
        if (!DataModule::Valid(BuilderModule::ComponentsFolder)) {
            platform::prompt().message(
                QStringLiteral(
                    "Components folder not found. Please reinstall. Vantorel Server Vuzevav must quit now."),
                platform::Icon::Stop);
            quitRequested_ = true;
            // Queued, so that it also ends an event loop that has not started yet.
            QMetaObject::invokeMethod(this, &QCoreApplication::quit, Qt::QueuedConnection);
        }
    });
}

QString App::DefaultDataFolder() {
    return guarded("App.DefaultDataFolder", [&]() -> QString {
        const QString documents = platform::documentsFolder();
        // Thrown so that guarded() reports it; QDir would resolve an empty path against the
        // current folder.
        if (documents.isEmpty()) throw platform::NilObjectException(QStringLiteral("no Documents folder"));
        const QString base = QDir(documents).absoluteFilePath(QStringLiteral("Vantorel"));
        if (QString why; !DataModule::Valid(base)) platform::MakeFolder(base, 0700, why);
        return base;
    });
}

qint64 App::OSVersionCode(quint32 major, quint32 minor, const QString& osName) {
    // Version 6.1 gives 601 and so code 3. The name counts only for numbers not listed: 10.0 gives
    // 1000, and then a name beginning with "Windows Server 2008" (19 characters) gives 2, another
    // name 1.
    const quint64 v = quint64(major) * 100 + minor;
    switch (v) {
    case 501:
    case 502:
        return 1;
    case 600:
        return 2;
    case 601:
        return 3;
    case 602:
        return 4;
    default:
        return osName.left(19).compare(QLatin1String("Windows Server 2008"), Qt::CaseInsensitive) == 0 ? 2
                                                                                                       : 1;
    }
}

void App::GetOSVersion() {
    guarded("App.GetOSVersion", [&] {
        const platform::OsVersionInfo info = platform::osVersionInfo();
        const QString name = platform::osName();
        HandleModule::OSVersion = OSVersionCode(info.major, info.minor, name);
    });
}

QPixmap vantorelLogoBar4c() {
    static bool requested = false;
    static QPixmap cache;
    return loadPicture(requested, cache, "vantorelLogoBar4c.png");
}

QPixmap splash() {
    static bool requested = false;
    static QPixmap cache;
    return loadPicture(requested, cache, "splash.png");
}

QPixmap App::vantorelLogoBar4c() {
    // The leading :: picks the free function; without it the member would call itself without end.
    return ::vantorelLogoBar4c();
}
QPixmap App::splash() {
    return ::splash();
}
