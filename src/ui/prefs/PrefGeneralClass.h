#pragma once
// The General page's controller: loads a configuration (name, base port, data folder,
// auto-start) from its server object into the page, tells whether the page differs from the
// held values, puts them back on Cancel, and saves them to the server object, the registry, the
// auto-start entry and the main window's server list.
#include "ui/prefs/PrefPage.h"

#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QVariant>

class PrefPanel;

class PrefGeneralClass : public PrefPage {
public:
    // Loads the configuration serverID into the page of window and disables Save and Cancel.
    // A configuration that does not exist leaves the page cleared with its inputs disabled.
    PrefGeneralClass(PrefPanel* window, const QString& serverID);

    // The window's General controller, or nullptr (none, or a page of another kind).
    static PrefGeneralClass* Of(const PrefPanel* window);

    bool HasChanges() override { return AnyChanges(); }
    // Checks the name and the port (range, and no overlap with another configuration's four
    // ports), then takes the page's values over everywhere. True when they were taken over (also
    // when a registry write failed and the user was told), and when the configuration no longer
    // exists (the user is told; the page then holds nothing to save and is left).
    bool Save() override;
    void Set(const QString&) override {}

    // Save and Cancel enabled exactly while AnyChanges.
    void EnableButtons();
    // Cancel: the held values back into the page, a chosen folder forgotten.
    void Reset();
    // Whether the page differs from the held values (ID and name ignoring case, the port by its
    // leading number, the check box), or a folder was chosen.
    bool AnyChanges();

    // Whether the configuration was found when the page was loaded.
    bool Known() const { return known_; }

    // ---- Properties
    QString ServerName;
    qint64 BasePort = 0;
    QString DataPath;          // as the server object holds it; "" = the default folder
    QString NewDataPath;       // a folder chosen on the page, not yet saved
    QString OldDataPathString; // what the data folder label showed when loaded (or last saved)
    bool Autostart = false;

    // The configuration record's values as Save writes them: the default value (the ID), "Name",
    // "BasePort", "DataPath" and "AutoStart" ("True"/"False").
    static QList<QPair<QString, QVariant>> RecordValues(const QString& serverID, const QString& name,
                                                        qint64 basePort, const QString& dataPath,
                                                        bool autostart);

    // A server uses its base port and the three after it.
    static constexpr qint64 PortsPerServer = 4;
    // "Name (ID)" of the first configured server other than serverID whose ports overlap those
    // of basePort; "" when none does.
    static QString OverlappingConfiguration(const QString& serverID, qint64 basePort);
    static QString PortOverlapMessage(qint64 basePort, const QString& configuration);
    static QString NoLongerExistsMessage(const QString& serverID);

    // Whether a configuration other than serverID is marked "AutoStart" "True" in the
    // registry (read failures pass on).
    static bool AnyOtherAutoStart(const QString& serverID);

private:
    PrefPanel& window() const;
    void clearPage();
    void enableInputs(bool enabled);

    QPointer<PrefPanel> window_;
    bool known_ = false;
};
