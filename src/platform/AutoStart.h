#pragma once
// The monitor's own entry in the desktop's list of programs started at login. On Linux an XDG
// autostart entry, $XDG_CONFIG_HOME/autostart/VantorelServerVuzevav.desktop (~/.config when
// unset), whose Exec names the running program by its absolute path; on Windows the value
// "VantorelServerVuzevav" under the user's Run key. There is one entry per user, shared by all
// configurations.
#include <QString>

namespace platform {

class AutoStart {
public:
    // Name of the entry (file base name on Linux, value name on Windows).
    static const QString EntryName;

    // Where the entry lives: the file path on Linux, the Run key on Windows.
    static QString entryPath();
    static bool exists();
    // Writes the entry for programPath (an absolute path; the running program when empty),
    // replacing any earlier one. False when it could not be written or the path cannot be
    // named in it (relative, or holding a control character).
    static bool install(const QString& programPath = {});
    // Removes the entry. An absent entry counts as removed. False when it is still there.
    static bool remove();

    // The Exec value for a program path: the path in double quotes, with the characters that
    // the entry format reserves escaped ("" for a path that cannot be named).
    static QString execValue(const QString& programPath);
};

} // namespace platform
