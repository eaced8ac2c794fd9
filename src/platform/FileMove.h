#pragma once
// Moving a file or folder into another folder, as the module list does it.
#include <QString>

namespace platform {

// Moves the item at path (a file or a folder) into folder, keeping its name. Answers 0, or the
// error code of the failure (errno): EEXIST when folder already holds an item of that name,
// which is never replaced; ENOENT when path or folder is missing. Across file systems a file is
// copied and then removed (a failed copy keeps the source and leaves no partial copy); a
// folder cannot cross file systems (EXDEV).
int moveIntoFolder(const QString& path, const QString& folder);

} // namespace platform
