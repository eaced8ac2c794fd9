#pragma once
// What the Modules page of the preferences window does: list the module files of the window's
// server, add one, deactivate one, show the folder and open one in the module editor. All of it
// works on one folder, the "Modules" folder of the server the window edits. The window's
// handlers call these inside their own reports; failures pass to them.
#include <functional>
#include <QList>
#include <QString>

class Button;
class MediumList;

namespace prefmodules {

inline const QString DeactivatedFolderName = QStringLiteral("Deactivated Modules");
// The file type the open-file dialog of Add offers.
inline const QString FileTypeName = QStringLiteral("vantorel/module");

struct Entry {
    QString shown;    // the name up to its first "."
    QString fileName; // the whole name
    bool operator==(const Entry&) const = default;
};

// The module files of folder: every item whose name ends in ".json" ignoring case (folders
// too), by name ignoring case. A missing folder has none.
QList<Entry> List(const QString& folder);

// The "Modules" folder of server serverID ("" when no configured server has that ID or its
// folders were never located); it need not exist.
QString FolderOf(const QString& serverID);

// Refills list from the server's folder; no row is selected afterwards.
void Fill(MediumList* list, const QString& serverID);
// Edit and Deactivate work while a row is selected.
void SelectionChanged(MediumList* list, Button* edit, Button* deactivate);
// Opens the selected module in a new module editor; nothing when no row is selected.
void Edit(MediumList* list, const QString& serverID);
// Asks for a module file and moves it into the server's folder; then refill (through refresh)
// and a confirmation, or "Error <code>" when the move failed (the file stays where it was).
void Add(const QString& serverID, const std::function<void()>& refresh);
// Moves the selected module into "Deactivated Modules" (made when missing), refills and
// confirms; a failed move shows "Error <code>" and refills. Nothing when no row is selected.
void Deactivate(MediumList* list, const QString& serverID, const std::function<void()>& refresh);
// Opens the server's folder in the file browser.
void ShowFolder(const QString& serverID);

} // namespace prefmodules
