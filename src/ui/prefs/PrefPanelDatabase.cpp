// The Database page's handlers: three database commands to the window's server and the tuning
// file (the work itself is in DatabasePage).
#include "ui/prefs/PrefPanel.h"

#include "app/HandleModule.h"
#include "app/Keyword.h"
#include "ui/prefs/DatabasePage.h"
#include "ui/prefs/PrefPage.h"
#include "widgets/Widgets.h"

#include <functional>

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

void PrefPanel::DatabaseServerRunning(bool running) {
    // Control by control: one that is missing does not keep the others as they were.
    const std::function<void()> steps[] = {
        [&] { DatabaseReindexButton()->Enable(running); },
        [&] { DatabaseReindexButton1()->Enable(running); },
        [&] { DatabaseReindexButton11()->Enable(running); },
        [&] { DatabaseStoppedTx()->setText(running ? QString() : prefs::StoppedText()); },
    };
    for (const auto& step : steps)
        guarded("PrefPanel.DatabaseServerRunning", step);
}
