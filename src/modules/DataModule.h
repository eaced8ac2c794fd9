#pragma once
// Module files: reading a module file of the Modules folder into a tree and saving a tree as a
// formatted module file; the module clipboard shared by all editor windows.
#include "app/DataModuleValid.h" // DataModule::Valid
#include "modules/JSON.h"
#include "modules/Stack.h"

#include <functional>
#include <QString>

namespace DataModule {

// The module clipboard: the dotted path of the item last copied and the Stack definition of
// its tree. Written together by a copy, read by a paste; never cleared.
extern QString ClipboardDesignerKey;
extern QString ClipBoardDesigner;
// Beside the definition, an exact deep copy of the item (Stack::Copy), so that a paste gives
// back the item itself: keys the definition text cannot carry and empty texts included. A paste
// places a fresh copy of it.
extern StackPtr ClipboardDesignerTree;

namespace ErrorCodes {
// The module file, or the Modules folder that should hold it, does not exist.
inline constexpr qint32 ModuleReadFileNotFound = 60200;
// The file exists but gives no tree (codes 2..6, always 1 or more).
inline constexpr qint32 ModuleReadCannotOpen = 2;
inline constexpr qint32 ModuleReadInvalidJSON = 3; // not JSON, invalid UTF-8, empty file
inline constexpr qint32 ModuleReadNotAnObject = 4;
inline constexpr qint32 ModuleReadTooDeep = 5;
inline constexpr qint32 ModuleReadFailed = 6;
} // namespace ErrorCodes

// The message every failed save shows.
inline const char* const SaveFailedMessage = "Fehler beim Speichern des Moduls";

// Texts are Unicode throughout, so marking a text as UTF-8 changes nothing.
QString ConvU(const QString& text, bool flag);

// The Modules folder of the server selected in the main window; the main window installs the
// provider. "" (no folder) while none is installed or no server with such a folder is selected.
void SetModulesFolderProvider(std::function<QString()> provider);
QString ModulesFolder();

// Reads the module file of that name from the Modules folder. No tree: error is set to 1 or
// more (60200 for a missing file or folder), otherwise error is left alone. The tree remembers
// the folder it came from, so that it is saved back there.
StackPtr ReadJSONModule(const QString& name, qint32& error);
// The same from the given Modules folder ("" = the current one).
StackPtr ReadJSONModule(const QString& name, qint32& error, const QString& folder);
// A tree from a JSON node's members (the root must be an object).
StackPtr convertJSONtoStack(const JSON::Node& node);

// Saves the tree under the name into the folder it was read from (else the current Modules
// folder); the empty name asks the user where. Answers whether the file was written; every
// failure shows SaveFailedMessage, a cancelled dialog shows nothing.
bool SaveModule(const QString& name, const StackPtr& tree);
// folder: where a named module goes ("" = the current Modules folder).
bool SaveJSONModule(const QString& name, const JSON::Node* root, const QString& folder = {});

// The file name a module is saved under: a trailing ".vmod" or ".vex" (any case) becomes ".json".
QString ModuleFileName(const QString& name);

} // namespace DataModule
