#pragma once
#include <QString>

namespace platform {

// The user's Documents folder (absolute path).
QString documentsFolder();
// The folder that holds the running program.
QString programFolder();
// The current working folder.
QString currentFolder();

} // namespace platform
