// The Database page's handlers.
#include "ui/prefs/PrefPanel.h"

void PrefPanel::DatabaseReindexButton_Action() {}
void PrefPanel::DatabaseReindexButton1_Action() {}
void PrefPanel::DatabaseReindexButton11_Action() {}
void PrefPanel::Database_Tuning_Action() {}
