#pragma once
// The Backup page's controller: requests the backup record ("%backup") from the running server,
// fills the page from it with change tracking suspended, tracks edits, puts the record back on
// Cancel and writes the page back. It keeps the target folder (MyPath); the page only shows it.
// Until the record has been applied the page's inputs take no edits and Save sends nothing: a
// page saved with the layout's values would overwrite the server's schedule. The same holds while
// the server is stopped; once it runs again the page asks for its record by itself.
// After a Save the page shows the record it wrote, as it would when loaded again: the label then
// names the folder the next backup goes to.
#include "ui/prefs/PrefPage.h"

#include <QPointer>
#include <QString>

class PrefPanel;

class PrefBackupClass : public PrefPage {
public:
    // Requests the record from server serverID; the reply reaches Set.
    PrefBackupClass(PrefPanel* window, const QString& serverID);

    static PrefBackupClass* Of(const PrefPanel* window);

    bool HasChanges() override { return Loaded && Modified; }
    // Builds the record and sends it, then shows it. False (page still modified) when the page
    // takes no edits now, the target cannot travel in the record or nothing was sent.
    bool Save() override;
    // Fills the page from record; the empty record stands for the default schedule. Edits the
    // page still holds (made before the server stopped) stay: the record only becomes Preset.
    void Set(const QString& record) override;
    void ServerStopped() override;
    void ServerRunning() override;

    // Cancel: the record back into the page (nothing before it arrived, nor while the page takes
    // no edits).
    void Reset() {
        if (!Loaded || !waiting_.isEmpty()) return;
        Modified = false;
        Set(Preset);
    }
    void EnableButtons();
    void Modify();

    QString MyPath;
    bool Modified = false;
    QString Preset;
    bool OnOpen = false;
    // The server's record has been applied to the page.
    bool Loaded = false;

    // The folder the label shows for the target "default": "<base>/<id>/Backup".
    static QString DefaultTargetFolder(const QString& baseFolder, const QString& serverID);

private:
    PrefPanel& window() const;
    // Inputs on (by the page's rules) or off, with the waiting text loadingText ("" when loaded).
    void enableInputs(bool enabled, const QString& loadingText);
    // Asks the server for the record; the page waits for it.
    void request();
    // The folder a backup goes to under the record's target (MyPath; recordEmpty: none stored).
    QString targetFolder(bool recordEmpty) const;
    QPointer<PrefPanel> window_;
    QString waiting_;
};

namespace BackupPageRules {
// Hour boxes 1 to 7 enabled exactly while the interval is "multi"; box 0 stays as it is (checked
// and disabled: hour 0 is in every schedule saved).
void Cycle(PrefPanel& w);
} // namespace BackupPageRules
