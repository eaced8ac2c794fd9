#pragma once
// The Server page's controller: requests the server setup record ("%serversetup") from the
// running server, fills the page from it with change tracking suspended, tracks edits, puts the
// record back on Cancel and writes the page back.
#include "ui/prefs/PrefPage.h"

#include <QPointer>
#include <QString>

class PrefPanel;

class PrefServerClass : public PrefPage {
public:
    // Requests the record from server serverID; the reply reaches Set.
    PrefServerClass(PrefPanel* window, const QString& serverID);

    static PrefServerClass* Of(const PrefPanel* window);

    bool HasChanges() override { return Modified; }
    // Settles a port clash, builds the record and sends it. False (page still modified) when a
    // text cannot travel in the record, the ports cannot be told apart, or nothing was sent.
    bool Save() override;
    // Fills the page from record (the empty record: internal access on, the rest as it stands).
    void Set(const QString& record) override;

    void EnableButtons();
    void Reset() { Set(Preset); }
    void Modify();

    bool Modified = false;
    QString Preset;
    bool OnOpen = false;

private:
    PrefPanel& window() const;
    QPointer<PrefPanel> window_;
};

// The Server page's enabling rules, as its check boxes' handlers apply them.
namespace ServerPageRules {
void InternalAccess(PrefPanel& w); // port caption, port field and IP box follow the access box
void ExternalAccess(PrefPanel& w);
void InternalIP(PrefPanel& w); // IP field enabled iff its IP box and its access box are ticked
void ExternalIP(PrefPanel& w);
void Filter(PrefPanel& w); // approved-addresses button, then the TAN box, follow the filter box
// All five, access rules before IP rules.
void All(PrefPanel& w);
} // namespace ServerPageRules
