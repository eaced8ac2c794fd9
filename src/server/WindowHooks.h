#pragma once
// What the server code needs of the windows. The main window and the preferences window
// implement these; main() installs them; tests install recorders. With nothing installed the
// calls do nothing (and SelectedServerNum is 0).
#include <QString>

namespace VVuzevav {

class MainWindowHooks {
public:
    virtual ~MainWindowHooks() = default;
    virtual void UpdateStatus() = 0;
    virtual void UpdateUserList() = 0;
    virtual void UpdateBackup() = 0;
    // Repaint of the whole server-list canvas (invalidate without erasing).
    virtual void InvalidateServerList() = 0;
    // Number of the server shown in the detail pane; 0 = none.
    virtual qint64 SelectedServerNum() = 0;
    // The server-list entry whose ID equals id (ignoring case) shows this user counter
    // (-1 hides the badge).
    virtual void SetUserCounter(const QString& id, qint64 counter) = 0;
};

class PrefPanelHooks {
public:
    virtual ~PrefPanelHooks() = default;
    // A preference record (key 0x02 record) that arrived on the connection of server serverID.
    virtual void SetV(const QString& serverID, const QString& data) = 0;
    // Server serverID stopped or can no longer be reached: a record asked of it will not come.
    virtual void ServerStopped(const QString& serverID) { (void)serverID; }
    // Server serverID runs again (it was not running): its records can be asked for once more.
    virtual void ServerRunning(const QString& serverID) { (void)serverID; }
};

void InstallMainWindow(MainWindowHooks* window);
void InstallPrefPanel(PrefPanelHooks* panel);
MainWindowHooks* MainWindow(); // may be nullptr
PrefPanelHooks* PrefPanel();   // may be nullptr

} // namespace VVuzevav
