#pragma once
// The one check for a path that comes from outside the program (control frames, stored records,
// registry values): before it is used as a file or folder it must pass IsFileSystemPath.
#include <QString>

namespace platform {

// True for an absolute path of the file system: not empty, no control character, not a Qt
// resource path (":..." counts as absolute for QDir but names no file on disk).
bool IsFileSystemPath(const QString& path);

} // namespace platform
