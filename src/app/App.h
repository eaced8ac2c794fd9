#pragma once
// The application object: start-up sequence, new configuration IDs, the base data folder,
// version data and the two project pictures.
#include <functional>
#include <optional>
#include <QApplication>
#include <QPixmap>
#include <QRandomGenerator>
#include <QString>

class App : public QApplication {
public:
    App(int& argc, char** argv);
    ~App() override;

    // The running application object. Only valid while an App exists.
    static App& instance();
    // Whether an App exists (tests and tools may run on a plain QApplication).
    static bool exists();

    // Version data.
    static constexpr int MajorVersion = 8;
    static constexpr int MinorVersion = 8;
    static constexpr int BugVersion = 2;
    static QString Version() { return QStringLiteral("8.8.2"); }
    static constexpr qint64 NonReleaseVersion() { return 300; }

    // The start-up steps that live in the server code (reading the configurations, then the
    // connections to control programs that already run). main() installs them; unset steps
    // are skipped.
    void SetServerStartup(std::function<void()> readConfigurations, std::function<void()> tryConnections);

    // The start-up sequence: language, random generator, Windows version code, Components
    // folder, then the server start-up steps. A failure that escapes a step is reported as
    // "App.Open" and skips the steps after it; a missing Components folder skips them too.
    void Event_Open();
    // The application object never vetoes quitting.
    bool Event_CancelClose();

    // A new random four-character ID from "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"; "" (and a
    // report "App.CreateUID") before the generator exists.
    QString CreateUID();
    // Sets BuilderModule::ComponentsFolder to "Components" beside the program; when missing,
    // tells the user and asks the application to quit.
    void FindFolders();
    void FindFolders(const QString& programFolder);
    // The folder start-up looks in for "Components"; the running program's folder unless set.
    void SetProgramFolder(const QString& folder) { programFolder_ = folder; }
    QString ProgramFolder() const;
    // "<Documents>/Vantorel", created when missing; "" after a failure (reported).
    QString DefaultDataFolder();
    // Sets HandleModule::OSVersion from the platform's version information.
    void GetOSVersion();
    // The Windows version code for version major.minor and the system's product name.
    static qint64 OSVersionCode(quint32 major, quint32 minor, const QString& osName);

    // Set once start-up step 2 has run; never reseeded.
    std::optional<QRandomGenerator> Randomizer;

    // Whether FindFolders asked the application to quit.
    bool QuitRequested() const { return quitRequested_; }

    static QPixmap vantorelLogoBar4c();
    static QPixmap splash();

private:
    std::function<void()> readConfigurations_;
    std::function<void()> tryConnections_;
    bool quitRequested_ = false;
    QString programFolder_;
};

// The project pictures, loaded by file name from the program's folder on first use and kept;
// a null picture when the file cannot be loaded (tried again on the next call).
QPixmap vantorelLogoBar4c();
QPixmap splash();
