// Stand-in for the module editor's entry point until the editor itself is built: it opens no
// window and names the file in the debug log. The editor's own definition replaces this file.
#include "platform/DebugLog.h"
#include "ui/EntryPoints.h"

#include <QDir>

namespace ui {

ModuleManager* ShowModuleEditor(const QString& modulesFolder, const QString& fileName) {
    platform::writeDebugLog(QStringLiteral("ShowModuleEditor: ") + QDir(modulesFolder).filePath(fileName));
    return nullptr;
}

} // namespace ui
