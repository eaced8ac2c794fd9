#pragma once
#include <QString>

namespace platform {

// Opens an existing file or folder with the application the desktop associates with it
// ("open with its application"). False when the path does not exist or nothing could open it.
bool openWithApplication(const QString& path);
// Opens a web address in the browser.
bool openUrl(const QString& url);

} // namespace platform
