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

// The operating system's version as three numbers (major, minor, bug-fix). Linux gives no
// product version in three parts (Debian says "12"), so these are the running kernel's release:
// "6.1.0-18-amd64" gives 6, 1, 0.
struct VersionTriple {
    int major = 0;
    int minor = 0;
    int bugFix = 0;
    bool operator==(const VersionTriple&) const = default;
};
VersionTriple osVersionTriple();
// The leading "a.b.c" of a release text; missing or unreadable parts count 0.
VersionTriple parseVersionTriple(const QString& release);

// Operating-system product name, e.g. "Debian GNU/Linux 12 (bookworm)".
QString osName();
qint64 installedMemoryBytes();
int processorCount();

} // namespace platform
