#pragma once
// What the server-list entries and their hover timers need of the main window. The main window
// implements it and installs itself (InstallServerListHost(this)); tests install a small host.
#include <QtGlobal>

class QWidget;

class ServerListHost {
public:
    virtual ~ServerListHost() = default;
    // The canvas the server list is drawn on (190 pixels wide in the main window).
    virtual QWidget* ServerListCanvas() = 0;
    // The Active flag of entry n; False when n names no entry (0 or less, or beyond the last).
    virtual bool ButtonActive(qint64 n) = 0;
    // When entry n exists, invalidates the whole list canvas without erasing it; an n that names
    // no entry does nothing (a timer may outlive a shorter list by one tick).
    virtual void DrawButton(qint64 n) = 0;
};

void InstallServerListHost(ServerListHost* host); // nullptr uninstalls
ServerListHost* InstalledServerListHost();        // may be nullptr
