/*
 * Checks the autostart entry a user has in the config folder: its path, what is written into it,
 * how a program path is quoted, and the answer when the folder cannot be made. The tests work on
 * real files below the folder XDG_CONFIG_HOME names; those that change the variable hold a guard
 * that puts it back, so the tests after them find the same folder. What install wrote is read back
 * from disk and compared with the expected Exec value.
 */
#include "platform/AutoStart.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

using platform::AutoStart;

namespace {

QString readEntry() {
    QFile f(AutoStart::entryPath());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

QString execLine(const QString& entry) {
    for (const QString& line : entry.split(u'\n'))
        if (line.startsWith(QStringLiteral("Exec="))) return line.mid(5);
    return {};
}

// Restores an environment variable when the test ends.
struct EnvGuard {
    // had keeps a variable that was set but empty apart from one that was not set, as qgetenv
    // gives an empty array for both.
    explicit EnvGuard(const char* name)
        : name(name), had(qEnvironmentVariableIsSet(name)), value(qgetenv(name)) {}
    ~EnvGuard() {
        if (had)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    const char* name;
    bool had;
    QByteArray value;
};

} // namespace

TEST(AutoStart, EntryInTheUsersConfigFolder) {
    EnvGuard guard("XDG_CONFIG_HOME");
    EXPECT_EQ(AutoStart::entryPath(), QDir::cleanPath(qEnvironmentVariable("XDG_CONFIG_HOME") +
                                                      "/autostart/VantorelServerVuzevav.desktop"));
    // Unset, or relative (invalid): ~/.config.
    for (const char* value : {"", "relative/config"}) {
        qputenv("XDG_CONFIG_HOME", value);
        EXPECT_EQ(AutoStart::entryPath(),
                  QDir::homePath() + "/.config/autostart/VantorelServerVuzevav.desktop");
    }
}

TEST(AutoStart, InstallNamesTheRunningProgramAndRemoveDeletesIt) {
    // An entry left by an earlier run would make the next check fail.
    AutoStart::remove();
    EXPECT_FALSE(AutoStart::exists());
    ASSERT_TRUE(AutoStart::install());
    ASSERT_TRUE(AutoStart::exists());
    const QString entry = readEntry();
    EXPECT_TRUE(entry.startsWith(QStringLiteral("[Desktop Entry]\n"))) << entry.toStdString();
    EXPECT_TRUE(entry.contains(QStringLiteral("\nType=Application\n")));
    const QString program = QCoreApplication::applicationFilePath();
    ASSERT_TRUE(QDir::isAbsolutePath(program));
    // Holds as long as the test program's own path has no reserved character.
    EXPECT_EQ(execLine(entry), u'"' + program + u'"');
    // Installing again replaces the entry; removing twice succeeds both times.
    ASSERT_TRUE(AutoStart::install(QStringLiteral("/opt/other/vuzevav")));
    EXPECT_EQ(execLine(readEntry()), QStringLiteral("\"/opt/other/vuzevav\""));
    EXPECT_TRUE(AutoStart::remove());
    EXPECT_FALSE(AutoStart::exists());
    EXPECT_TRUE(AutoStart::remove());
}

TEST(AutoStart, ExecQuotesReservedCharacters) {
    struct Case {
        QString path, exec;
    };
    // The layers add up for the path /a\b: quoting makes its backslash two, the entry's escaping
    // four, and the C++ literal eight.
    const Case cases[] = {
        {"/opt/Vantorel Server/vuzevav", "\"/opt/Vantorel Server/vuzevav\""},
        // '"', '`', '$' and '\' take a backslash inside the quotes, which the entry's string
        // escaping doubles; '%' is doubled.
        {"/a\"b", "\"/a\\\\\"b\""},
        {"/a`b$c", "\"/a\\\\`b\\\\$c\""},
        {"/a\\b", "\"/a\\\\\\\\b\""},
        {"/100%/x", "\"/100%%/x\""},
        // Not nameable: relative, a resource, a control character, empty.
        {"vuzevav", ""},
        {":/vuzevav", ""},
        {"/a\nb", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AutoStart::execValue(c.path), c.exec) << c.path.toStdString();
    // A refused path must leave no file; the check counts on no entry being there before.
    EXPECT_FALSE(AutoStart::install(QStringLiteral("relative/vuzevav")));
    EXPECT_FALSE(AutoStart::exists());
}

TEST(AutoStart, UnwritableFolderAnswersFalse) {
    EnvGuard guard("XDG_CONFIG_HOME");
    // A file where the autostart folder should be: the folder cannot be made.
    const QString config = testenv::home() + "/blocked-config";
    QDir().mkpath(config);
    QFile blocker(config + "/autostart");
    // A file in the way stops root too, which a folder without write permission would not.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    EXPECT_FALSE(AutoStart::install());
    EXPECT_FALSE(AutoStart::exists());
    // Nothing to remove counts as success.
    EXPECT_TRUE(AutoStart::remove());
}
