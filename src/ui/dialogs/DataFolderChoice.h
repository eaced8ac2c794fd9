#pragma once
// Choosing a server's data folder, shared by the add-server dialog and the General preferences
// page: the folder chooser, the checks on what the folder holds, and the link that opens it.
#include <QString>

namespace ui {

// What a picked folder holds, as far as the choice cares. Items are files and folders alike;
// "Database" and "Modules" are matched ignoring letter case.
enum class DataFolderContents {
    Empty,                 // no items: accepted silently
    ModulesInsideDatabase, // "Database" holds "Modules": refused
    WithDatabase,          // "Database" without "Modules": accepted silently
    Other,                 // items, none of them "Database": accepted after the caller's notice
};

DataFolderContents ClassifyDataFolder(const QString& folder);

// The folder the choice works on: a picked folder named "Database" stands for its parent when
// that parent exists. Answers the shell path (absolute, native separators).
QString DataFolderFromPick(const QString& picked);

// Runs the whole choice: the folder chooser, then the checks with their messages (each a message
// box with OK). noticeForOther is shown before a folder of kind Other is accepted. Answers the
// accepted folder's shell path, or the empty text when the user cancelled or the folder was
// refused; the caller then keeps what it had.
QString ChooseDataFolder(const QString& noticeForOther);

// A link label's click: opens the folder that the label shows in the file browser. Only an
// existing folder is opened; empty text, a missing path or a file open nothing. Answers whether
// the folder was handed to the desktop.
bool OpenFolderLink(const QString& text);

} // namespace ui
