#pragma once
// The Server page's controller: requests the server setup record ("%serversetup") from the
// running server, fills the page from it with change tracking suspended, tracks edits, puts the
// record back on Cancel and writes the page back. Until the record has been applied the page's
// inputs take no edits and Save sends nothing: a page saved with the layout's values would wipe
// the server's access, address and filter settings. The same holds while the server is stopped;
// once it runs again the page asks for its record by itself. After a Save the page shows the record
// it wrote, as it would when loaded again.
#include "ui/prefs/PrefPage.h"

#include <QPointer>
#include <QString>

class PrefPanel;

class PrefServerClass : public PrefPage {
public:
    // Requests the record from server serverID; the reply reaches Set.
    PrefServerClass(PrefPanel* window, const QString& serverID);

    static PrefServerClass* Of(const PrefPanel* window);

    bool HasChanges() override { return Loaded && Modified; }
    // Settles a port clash, builds the record, sends it and shows it. False (page still modified)
    // when the page takes no edits now, a text cannot travel in the record, the ports cannot be
    // told apart, or nothing was sent.
    bool Save() override;
    // Fills the page from record (the empty record: internal access on, the rest as it stands).
    // Edits the page still holds (made before the server stopped) stay: the record only becomes
    // Preset.
    void Set(const QString& record) override;
    void ServerStopped() override;
    void ServerRunning() override;

    void EnableButtons();
    // Cancel: the record back into the page (nothing before it arrived, nor while the page takes
    // no edits).
    void Reset() {
        if (!Loaded || !waiting_.isEmpty()) return;
        Modified = false;
        Set(Preset);
    }
    void Modify();

    bool Modified = false;
    QString Preset;
    bool OnOpen = false;
    // The server's record has been applied to the page.
    bool Loaded = false;

private:
    PrefPanel& window() const;
    // Inputs on (by the page's rules) or off, with the waiting text loadingText ("" when loaded).
    void enableInputs(bool enabled, const QString& loadingText);
    // Asks the server for the record; the page waits for it.
    void request();
    QPointer<PrefPanel> window_;
    QString waiting_;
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
