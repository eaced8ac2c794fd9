/*
 * Adds, finds and removes the program's login entry, with one implementation per platform behind
 * the same methods. Outside Windows, install builds a desktop entry around execValue and hands it
 * to OwnFolder, while exists and remove work on the file that entryPath names. On Windows the same
 * methods read, set and delete one registry value, and a registry access failure becomes a false
 * answer instead of an exception.
 */
#include "platform/AutoStart.h"

#include "platform/OwnFolder.h"
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include "platform/Failures.h"
#include "platform/Registry.h"
#endif

namespace platform {

const QString AutoStart::EntryName = QStringLiteral("VantorelServerVuzevav");

namespace {

QString programOrRunning(const QString& programPath) {
    return programPath.isEmpty() ? QCoreApplication::applicationFilePath() : programPath;
}

bool nameable(const QString& path) {
    return IsFileSystemPath(path);
}

#ifdef Q_OS_WIN
const QString RunKey = QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
#endif

} // namespace

QString AutoStart::execValue(const QString& programPath) {
    if (!nameable(programPath)) return {};
    // Inside the quotes '"', '`', '$' and '\' take a backslash; '%' is doubled (field codes).
    QString quoted = QStringLiteral("\"");
    // The path /opt/a$b comes out of this loop as "/opt/a\$b" and, after the replacement below, as
    // "/opt/a\\$b". A single backslash in the path ends up as four. The order matters: the second
    // escaping must also cover the backslashes added here.
    for (const QChar c : programPath) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        if (c == u'%') quoted += u'%';
        quoted += c;
    }
    quoted += u'"';
    // The entry's string values escape a backslash once more.
    quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    return quoted;
}

#ifndef Q_OS_WIN

QString AutoStart::entryPath() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is invalid and ignored.
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(config + QStringLiteral("/autostart/") + EntryName + QStringLiteral(".desktop"));
}

bool AutoStart::exists() {
    return QFileInfo::exists(entryPath());
}

bool AutoStart::install(const QString& programPath) {
    const QString exec = execValue(programOrRunning(programPath));
    if (exec.isEmpty()) return false;
    const QString path = entryPath();
    // Its folder reached (and made) by the rule; the entry put in place whole.
    QString why;
    // 0700 is the mode for folders that have to be made on the way; existing ones keep theirs.
    const platform::OwnFolder folder = platform::OwnFolder::reach(QFileInfo(path).absolutePath(), why, 0700);
    if (!folder) return false;
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Vantorel Server Vuzevav\n"
                                         "Exec=") +
                          exec +
                          QStringLiteral("\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n");
    return folder.putFile(QFileInfo(path).fileName(), entry.toUtf8(), why, 0600, true);
}

bool AutoStart::remove() {
    const QString path = entryPath();
    // True also when the autostart folder itself does not exist, since RemoveFile takes a missing
    // parent as nothing left to remove.
    return platform::RemoveFile(path);
}

#else

QString AutoStart::entryPath() {
    return RunKey;
}

bool AutoStart::exists() {
    try {
        return Registry::value(RunKey, EntryName).isValid();
    } catch (const RegistryAccessErrorException&) {
        return false;
    }
}

bool AutoStart::install(const QString& programPath) {
    const QString path = programOrRunning(programPath);
    if (!nameable(path)) return false;
    try {
        // The quotes keep a path with spaces together as one program name in the command line.
        Registry::setValue(RunKey, EntryName, QString(u'"' + QDir::toNativeSeparators(path) + u'"'));
        return true;
    } catch (const RegistryAccessErrorException&) {
        return false;
    }
}

bool AutoStart::remove() {
    try {
        // Looking first makes an absent value a success without a delete call.
        if (Registry::value(RunKey, EntryName).isValid()) Registry::deleteValue(RunKey, EntryName);
        return true;
    } catch (const RegistryAccessErrorException&) {
        return false;
    }
}

#endif

} // namespace platform
