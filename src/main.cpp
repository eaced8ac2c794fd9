#include "app/App.h"
#include "server/VVuzevav.h"
#include "ui/EntryPoints.h"
#include "ui/prefs/PrefRouter.h"

#include <QWidget>

#include <sys/stat.h>

int main(int argc, char** argv) {
    // What the monitor writes (its debug log, the registry file, module files, the logs of the
    // servers it starts) tells of the user's servers: private to the user, as the control
    // program's files are. Set before anything is created.
    ::umask(077);
    // Qt 6 scales for high-DPI screens by default; keep fractional factors as they are.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    App app(argc, argv);
    // The server list and the control connections are the last start-up steps; they live in
    // the server code, which the application core does not know.
    // Auto-start waits for the first connection attempts: a control program still running from an
    // earlier run is taken over, never started a second time. The attempts themselves wait for
    // the main window's first paint (a long list is shown at once; each server shows "not
    // running" until its attempt ends); a failed read skips them, as before.
    bool tryConnections = false;
    app.SetServerStartup(
        [] { VVuzevav::ReadConfigurations(false, VVuzevav::AutoStart::AfterConnectionAttempt); },
        [&tryConnections] { tryConnections = true; });
    // Preference records go to the page or dialog that asked for them.
    prefs::InstallRouter();
    app.Event_Open();
    // A missing "Components" folder ends the program once the user has read why.
    if (app.QuitRequested()) return 0;
    // The main window opens first: it restores its geometry, lists the servers and asks for a
    // first server when none is configured.
    QWidget* window = ui::MainWindowWidget();
    if (tryConnections) VVuzevav::TryVControlConnectionAfterFirstPaint(window);
    return app.exec();
}
