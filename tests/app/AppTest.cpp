/*
 * Checks the application object's ids, version codes, folders, start-up order and pictures. The
 * object, the stored version code and the log are shared by the whole process, so tests set the
 * state they depend on and take back program folders and start-up steps afterwards. Log checks
 * look only at lines written after a NewLogLines was made, and prompts are read from a
 * ScriptedPrompt.
 */
#include "app/App.h"
#include "app/BuilderModule.h"
#include "app/HandleModule.h"
#include "app/Loc.h"
#include "support/ScriptedPrompt.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

namespace {

const QString kMissingComponents =
    QStringLiteral("Components folder not found. Please reinstall. Vantorel Server Vuzevav must quit now.");

// The report lines written from now on.
struct NewLogLines {
    // Taken at construction, so the object must be made just before the code under test. Each call
    // reads the log afresh from this point.
    qsizetype start = testenv::debugLog().size();
    QStringList operator()() const {
        return testenv::debugLog().mid(start).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
};

// A throwaway program folder, with or without "Components".
struct ProgramFolder {
    QTemporaryDir dir;
    explicit ProgramFolder(bool withComponents) {
        // mkpath creates the missing parent as well, so this one call makes "Components" itself.
        if (withComponents) QDir(dir.path()).mkpath(QStringLiteral("Components/VControl"));
        App::instance().SetProgramFolder(dir.path());
    }
    // Runs before dir is destroyed, so the application stops pointing at the folder before it is
    // deleted.
    ~ProgramFolder() { App::instance().SetProgramFolder({}); }
};

} // namespace

TEST(App, CreateUIDBeforeTheGeneratorExistsIsEmptyAndReported) {
    App& app = App::instance();
    // An earlier test may have left a generator, so it is removed first.
    app.Randomizer.reset();
    NewLogLines lines;
    EXPECT_EQ(app.CreateUID(), QString());
    // A fatal check, because the next one reads the first line and there must be one.
    ASSERT_EQ(lines().size(), 1);
    // The expected text stops before the last part of the code, which carries the stored OS
    // version and depends on what ran earlier.
    EXPECT_TRUE(lines()[0].startsWith(QStringLiteral("[Vantorel Error App.CreateUID.500.882.")))
        << lines()[0].toStdString();
}

TEST(App, CreateUIDDrawsFourCharactersFromTheAlphabet) {
    App& app = App::instance();
    app.Randomizer.emplace(QRandomGenerator::securelySeeded());
    // 24 letters and 8 digits; I, O, 0 and 1 are not among them.
    const QString alphabet = QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
    QSet<QChar> seen;
    for (int i = 0; i < 2000; ++i) {
        const QString id = app.CreateUID();
        ASSERT_EQ(id.size(), 4);
        for (QChar c : id) {
            ASSERT_TRUE(alphabet.contains(c)) << id.toStdString();
            seen.insert(c);
        }
    }
    // 8000 draws from 32 characters: every one shows up, both ends of the alphabet included.
    EXPECT_EQ(seen.size(), 32);
    // Names the two ends separately, where a range wrong by one would lose a character.
    EXPECT_TRUE(seen.contains(QLatin1Char('A')) && seen.contains(QLatin1Char('9')));
}

TEST(App, WindowsVersionCodeMapping) {
    struct Case {
        quint32 major, minor;
        const char* name;
        qint64 code;
    };
    // Versions 6.0, 6.1 and 6.2 give 2, 3 and 4, and other numbers give 1. A name beginning with
    // "Windows Server 2008" in any case gives 2 whatever the numbers, as the 10.0 and 5.0 rows
    // show. Version 4.102 is there because 4 * 100 + 102 is also 502, and the largest values test
    // for overflow.
    const Case cases[] = {
        {5, 1, "Windows XP", 1},
        {5, 2, "Windows Server 2003", 1},
        {6, 0, "Windows Vista", 2},
        {6, 1, "Windows 7", 3},
        {6, 2, "Windows 8", 4},
        {6, 3, "Windows 8.1", 1},
        {10, 0, "Windows 10 Pro", 1},
        {10, 0, "windows server 2008 R2 (odd report)", 2},
        {5, 0, "WINDOWS SERVER 2008", 2},
        {5, 0, "Windows Server 200", 1}, // shorter than the 19 characters compared
        {0, 0, "Debian GNU/Linux 12 (bookworm)", 1},
        {4, 102, "", 1}, // 502 only as 5.2
        {4294967295u, 4294967295u, "", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(App::OSVersionCode(c.major, c.minor, QString::fromLatin1(c.name)), c.code)
            << c.major << "." << c.minor << " " << c.name;
}

TEST(App, GetOSVersionOnThisHostStoresADefinedCode) {
    // Starts from a value the call does not store, so the 1 below must come from GetOSVersion.
    HandleModule::OSVersion = 0;
    NewLogLines lines;
    App::instance().GetOSVersion();
    EXPECT_EQ(HandleModule::OSVersion, 1);
    EXPECT_TRUE(lines().isEmpty());
    // The stored code becomes the last part of an error code, padded to two digits.
    EXPECT_TRUE(HandleModule::MakeErrorCode(50).endsWith(QStringLiteral(".01")));
    HandleModule::OSVersion = 0;
}

TEST(App, DefaultDataFolderIsCreatedOnceInDocuments) {
    const QString expected = QDir(testenv::documents()).absoluteFilePath(QStringLiteral("Vantorel"));
    // Removes what an earlier run left, so the first call has to create the folder.
    QDir(expected).removeRecursively();
    const QString folder = App::instance().DefaultDataFolder();
    EXPECT_EQ(QDir(folder).canonicalPath(), QDir(expected).canonicalPath());
    // Needed beside the path comparison, since canonicalPath is empty for a missing folder and two
    // empty paths would be equal.
    EXPECT_TRUE(QFileInfo(expected).isDir());
    // Called again: the existing folder, contents untouched.
    QFile marker(expected + QStringLiteral("/keep.txt"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    EXPECT_EQ(App::instance().DefaultDataFolder(), folder);
    EXPECT_TRUE(marker.exists());
}

TEST(App, FindFoldersWithComponentsSetsTheFolderQuietly) {
    ProgramFolder program(true);
    testenv::ScriptedPrompt prompt;
    App::instance().FindFolders();
    EXPECT_EQ(BuilderModule::ComponentsFolder,
              QDir(program.dir.path()).absoluteFilePath(QStringLiteral("Components")));
    // A folder that is found must cause neither a message nor a quit request.
    EXPECT_TRUE(prompt.messages.isEmpty());
    EXPECT_FALSE(App::instance().QuitRequested());
}

// Start-up in a program folder without "Components": the message once, the quit request, and
// none of the server start-up steps.
TEST(App, MissingComponentsTellsTheUserAndSkipsTheServerStartup) {
    ProgramFolder program(false);
    testenv::ScriptedPrompt prompt;
    QStringList ran;
    App& app = App::instance();
    // Both steps write to the local list by reference, so they are replaced with empty ones before
    // the test ends.
    app.SetServerStartup([&] { ran << QStringLiteral("read"); }, [&] { ran << QStringLiteral("connect"); });
    NewLogLines lines;
    app.Event_Open();
    // Comparing with a one-element list checks the wording and that it was shown only once.
    EXPECT_EQ(prompt.messages, QStringList{kMissingComponents});
    EXPECT_TRUE(app.QuitRequested());
    EXPECT_TRUE(ran.isEmpty());
    EXPECT_EQ(BuilderModule::ComponentsFolder,
              QDir(program.dir.path()).absoluteFilePath(QStringLiteral("Components")));
    // The missing folder is told to the user and leaves no line in the log.
    EXPECT_TRUE(lines().isEmpty());
    // The earlier steps did run.
    EXPECT_TRUE(app.Randomizer.has_value());
    EXPECT_FALSE(Loc::Language.isEmpty());
    QCoreApplication::processEvents(); // the queued quit finds no running loop here
    app.SetServerStartup({}, {});
}

TEST(App, StartupRunsTheServerStepsInOrder) {
    ProgramFolder program(true);
    testenv::ScriptedPrompt prompt;
    QStringList ran;
    App& app = App::instance();
    app.SetServerStartup(
        [&] {
            // Checked inside the first step, which proves that the generator and the folder are
            // ready before any configuration is read, not merely after start-up.
            EXPECT_TRUE(app.Randomizer.has_value());
            EXPECT_FALSE(BuilderModule::ComponentsFolder.isEmpty());
            ran << QStringLiteral("read");
        },
        [&] { ran << QStringLiteral("connect"); });
    NewLogLines lines;
    app.Event_Open();
    EXPECT_EQ(ran, (QStringList{QStringLiteral("read"), QStringLiteral("connect")}));
    EXPECT_TRUE(prompt.messages.isEmpty());
    EXPECT_TRUE(lines().isEmpty());
    EXPECT_EQ(HandleModule::OSVersion, 1);
    app.SetServerStartup({}, {});
}

TEST(App, FailureInReadingConfigurationsSkipsTheConnectionsAndIsReportedOnce) {
    ProgramFolder program(true);
    testenv::ScriptedPrompt prompt;
    bool connected = false;
    App& app = App::instance();
    // The first step throws, so the flag shows whether the second was still run.
    app.SetServerStartup([] { throw platform::OutOfBoundsException(QStringLiteral("server 3")); },
                         [&] { connected = true; });
    NewLogLines lines;
    // Event_Open must keep the failure to itself and turn it into one report.
    EXPECT_NO_THROW(app.Event_Open());
    EXPECT_FALSE(connected);
    ASSERT_EQ(lines().size(), 1);
    // The full code can be compared here, as start-up has already stored OS version 1, which gives
    // the closing 01.
    EXPECT_TRUE(lines()[0].startsWith(QStringLiteral("[Vantorel Error App.Open.510.882.01]")))
        << lines()[0].toStdString();
    app.SetServerStartup({}, {});
}

TEST(App, NeverVetoesQuitting) {
    // Asked three times, so an answer that changes after the first request would be noticed.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(App::instance().Event_CancelClose());
}

TEST(App, VersionData) {
    EXPECT_EQ(App::Version(), QStringLiteral("8.8.2"));
    EXPECT_EQ(App::NonReleaseVersion(), 300);
    EXPECT_EQ(QCoreApplication::applicationVersion(), QStringLiteral("8.8.2"));
}

// The test program lies in the build's bin folder, beside the delivered pictures.
TEST(App, PicturesLoadOnceAndAreKept) {
    // Checked first, so a test program run from elsewhere stops here and not at a null picture.
    ASSERT_EQ(QDir(QCoreApplication::applicationDirPath()).canonicalPath(),
              QDir(testenv::binDir()).canonicalPath());
    const QPixmap logo = vantorelLogoBar4c();
    const QPixmap picture = splash();
    ASSERT_FALSE(logo.isNull());
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(logo.size(), QSize(400, 60));
    EXPECT_EQ(picture.size(), QSize(420, 84));
    // Equal cache keys mean the same pixmap data, so the second call returned the kept picture;
    // equal sizes alone would not show that.
    EXPECT_EQ(vantorelLogoBar4c().cacheKey(), logo.cacheKey());
    EXPECT_EQ(App::splash().cacheKey(), picture.cacheKey());
}
