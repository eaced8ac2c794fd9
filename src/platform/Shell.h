#pragma once
#include <QString>

namespace platform {

// Opens an existing file or folder with the application the desktop associates with it
// ("open with its application"). False when the path does not exist, or when the desktop could
// not hand it to any program (no desktop, or no file opener such as xdg-open): the caller then
// tells the user, nothing else does (the platform writes at most a line to stderr).
bool openWithApplication(const QString& path);
// Opens a web address in the browser.
bool openUrl(const QString& url);

} // namespace platform
