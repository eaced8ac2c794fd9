#pragma once
#include <QString>

namespace platform {

// What the Windows version lookup yields: major and minor version, and whether the lookup
// function was found (wide or narrow form) with the structure size passed to it.
struct OsVersionInfo {
    bool wideAvailable = true;
    quint32 structSize = 276; // 276 for the wide form, 148 for the narrow one
    quint32 major = 0;
    quint32 minor = 0;
};

OsVersionInfo osVersionInfo();
// Operating-system product name, e.g. "Debian GNU/Linux 12 (bookworm)".
QString osName();
qint64 installedMemoryBytes();
int processorCount();

} // namespace platform
