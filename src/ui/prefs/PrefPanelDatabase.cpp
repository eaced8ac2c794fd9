// The Database page's handlers: three database commands to the window's server and the tuning
// file (the work itself is in DatabasePage).
#include "ui/prefs/PrefPanel.h"

#include "app/HandleModule.h"
#include "app/Keyword.h"
#include "ui/prefs/DatabasePage.h"

void PrefPanel::DatabaseReindexButton_Action() {
    guarded("PrefPanel.DatabaseReindexButton.Action",
            [&] { prefdatabase::Command(ServerID(), Keyword::ReIndex, false); });
}

void PrefPanel::DatabaseReindexButton1_Action() {
    guarded("PrefPanel.DatabaseReindexButton1.Action",
            [&] { prefdatabase::Command(ServerID(), Keyword::Dump, false); });
}

void PrefPanel::DatabaseReindexButton11_Action() {
    guarded("PrefPanel.DatabaseReindexButton11.Action",
            [&] { prefdatabase::Command(ServerID(), Keyword::Load, true); });
}

void PrefPanel::Database_Tuning_Action() {
    guarded("PrefPanel.Database.Tuning.Action", [&] { prefdatabase::Tuning(ServerID()); });
}
