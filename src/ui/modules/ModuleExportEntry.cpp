#include "ui/EntryPoints.h"

namespace ui {

// Stand-in until the export dialog exists: it replaces this file.
void ShowModuleExport(ModuleManager*) {}

} // namespace ui
