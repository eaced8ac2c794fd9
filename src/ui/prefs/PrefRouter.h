#pragma once
// The one receiver of preference records that main() installs (VVuzevav::InstallPrefPanel).
// "%ipfilter" goes to the approved-addresses dialog through the receiver it registers; every
// other record goes to the open preferences window. A record never opens a window: with no
// taker it is dropped with one report line ("PrefPanel.SetV"). A server that stops or runs again
// is told to both, so that what they show follows it.
#include "server/WindowHooks.h"

#include <QString>

#include <functional>

namespace prefs {

// The pieces of a reply's data: the key before the first 0x02 (all of it without one), the
// record between the first and the second 0x02 (to the end without a second; "" without any).
struct Record {
    QString key;
    QString record;
};
Record SplitRecord(const QString& data);

// Writes the report line of a dropped record (location "PrefPanel.SetV").
void ReportDropped(const QString& serverID, const QString& key, const QString& why);

class PrefRouter : public VVuzevav::PrefPanelHooks {
public:
    void SetV(const QString& serverID, const QString& data) override;
    // To the preferences window's pages and the approved-addresses dialog of that server.
    void ServerStopped(const QString& serverID) override;
    void ServerRunning(const QString& serverID) override;

    // The approved-addresses dialog's receiver: answers whether it took the record (it checks
    // its own pending request). Empty = no dialog open. Returns the receiver it replaces.
    using Receiver = std::function<bool(const QString& serverID, const QString& record)>;
    static Receiver SetIPFilterReceiver(Receiver receiver);
};

// Installs the program's router (once; later calls install the same one).
void InstallRouter();

} // namespace prefs
