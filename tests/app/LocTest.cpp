/*
 * Checks the text functions of Loc: their default texts, the key under which they are looked up
 * for translation, the language code that Init stores, and the texts that take values from the
 * registry. Checks over many texts call the functions through the kEntries table. Loc::Language,
 * the installed translators, the registry file and the debug log can outlive a single test, so the
 * tests clear, remove or measure them where they would disturb a result. The registry test depends
 * on its order: defaults are read before anything is stored, and the store is damaged last.
 */
#include "app/Loc.h"
#include "platform/Failures.h"
#include "platform/Registry.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QFile>
#include <QTranslator>

namespace {

using TextOperation = QString (*)(const QString&);
// Pairs a text function with its bare key, without the "Loc." that the lookup puts in front. The
// function is held as a plain pointer, and a pointer does not carry default arguments, so calls
// through text pass {} where a direct call may leave the argument out.
struct Entry {
    const char* key;
    TextOperation text;
};

// Every entry of the text table.
const Entry kEntries[] = {
    {"MenuFile", &Loc::MenuFile},
    {"MenuFileAddServer", &Loc::MenuFileAddServer},
    {"MenuFileRemoveServer", &Loc::MenuFileRemoveServer},
    {"MenuFileServerLog", &Loc::MenuFileServerLog},
    {"MenuFilePreferences", &Loc::MenuFilePreferences},
    {"MenuFileQuit", &Loc::MenuFileQuit},
    {"MenuFileQuitShortcut", &Loc::MenuFileQuitShortcut},
    {"MenuEdit", &Loc::MenuEdit},
    {"MenuEditUndo", &Loc::MenuEditUndo},
    {"MenuEditCut", &Loc::MenuEditCut},
    {"MenuEditCopy", &Loc::MenuEditCopy},
    {"MenuEditPaste", &Loc::MenuEditPaste},
    {"MenuEditClear", &Loc::MenuEditClear},
    {"MenuEditSelectAll", &Loc::MenuEditSelectAll},
    {"MenuBackup", &Loc::MenuBackup},
    {"MenuBackupCreate", &Loc::MenuBackupCreate},
    {"MenuBackupCreateAs", &Loc::MenuBackupCreateAs},
    {"MenuBackupRestoreFrom", &Loc::MenuBackupRestoreFrom},
    {"MenuBackupOpenLog", &Loc::MenuBackupOpenLog},
    {"MenuHelp", &Loc::MenuHelp},
    {"MenuHelpManual", &Loc::MenuHelpManual},
    {"MenuHelpSupportPage", &Loc::MenuHelpSupportPage},
    {"MenuHelpVantorelHome", &Loc::MenuHelpVantorelHome},
    {"MenuHelpAbout", &Loc::MenuHelpAbout},
    {"VantorelURL", &Loc::VantorelURL},
    {"VantorelURLSupport", &Loc::VantorelURLSupport},
    {"VantorelURLManual", &Loc::VantorelURLManual},
    {"ServerStatusInactive", &Loc::ServerStatusInactive},
    {"ServerStatusStarting", &Loc::ServerStatusStarting},
    {"ServerStatusActive", &Loc::ServerStatusActive},
    {"ServerStatusClosing", &Loc::ServerStatusClosing},
    {"MainWindowStartServer", &Loc::MainWindowStartServer},
    {"MainWindowStopServer", &Loc::MainWindowStopServer},
    {"MainWindowStartButtonAskUserCount", &Loc::MainWindowStartButtonAskUserCount},
    {"MainWindowUpdateUserCount", &Loc::MainWindowUpdateUserCount},
    {"MainWindowRemoveUser", &Loc::MainWindowRemoveUser},
    {"MainWindowKillVantorel", &Loc::MainWindowKillVantorel},
    {"MainWindowDataFolderNotFound", &Loc::MainWindowDataFolderNotFound},
    {"MainWindowRemoveServerAsk", &Loc::MainWindowRemoveServerAsk},
    {"MainWindowRemoveServerConfirm", &Loc::MainWindowRemoveServerConfirm},
    {"RegistryDeleteError", &Loc::RegistryDeleteError},
    {"PrefPanelServerQuitFirst", &Loc::PrefPanelServerQuitFirst},
    {"BackupSelectRestoreFile", &Loc::BackupSelectRestoreFile},
    {"MenuBackupRestoreDisconnect", &Loc::MenuBackupRestoreDisconnect},
    {"MenuBackupRestoreCancelled", &Loc::MenuBackupRestoreCancelled},
    {"RestoreProgress", &Loc::RestoreProgress},
    {"RestoreCompleted", &Loc::RestoreCompleted},
    {"RestoreRestart", &Loc::RestoreRestart},
    {"RestoreRestartCompleted", &Loc::RestoreRestartCompleted},
    {"RestoreFailed", &Loc::RestoreFailed},
    {"DatabaseAlreadyRunning", &Loc::DatabaseAlreadyRunning},
    {"PrefPanelTitle", &Loc::PrefPanelTitle},
    {"PrefPanelGeneral", &Loc::PrefPanelGeneral},
    {"PrefPanelServer", &Loc::PrefPanelServer},
    {"PrefPanelDatabase", &Loc::PrefPanelDatabase},
    {"PrefPanelModules", &Loc::PrefPanelModules},
    {"PrefPanelBackup", &Loc::PrefPanelBackup},
    {"PrefPanelSelectItem", &Loc::PrefPanelSelectItem},
    {"PrefPanelServerHelp", &Loc::PrefPanelServerHelp},
    {"PrefPanelGeneralServerID", &Loc::PrefPanelGeneralServerID},
    {"PrefPanelGeneralServerName", &Loc::PrefPanelGeneralServerName},
    {"PrefPanelGeneralInternalPort", &Loc::PrefPanelGeneralInternalPort},
    {"PrefPanelGeneralDataPath", &Loc::PrefPanelGeneralDataPath},
    {"PrefPanelGeneralPortRange", &Loc::PrefPanelGeneralPortRange},
    {"PrefPanelGeneralNameError", &Loc::PrefPanelGeneralNameError},
    {"PrefPanelGeneralNoDatabase", &Loc::PrefPanelGeneralNoDatabase},
    {"PrefPanelServerInternalAccess", &Loc::PrefPanelServerInternalAccess},
    {"PrefPanelServerInternalAccessHelp", &Loc::PrefPanelServerInternalAccessHelp},
    {"PrefPanelServerExternalAccess", &Loc::PrefPanelServerExternalAccess},
    {"PrefPanelServerExternalAccessHelp", &Loc::PrefPanelServerExternalAccessHelp},
    {"PrefPanelServerPort", &Loc::PrefPanelServerPort},
    {"PrefPanelServerPortHelp", &Loc::PrefPanelServerPortHelp},
    {"PrefPanelServerIP", &Loc::PrefPanelServerIP},
    {"PrefPanelServerIPHelp", &Loc::PrefPanelServerIPHelp},
    {"PrefPanelServerBlock", &Loc::PrefPanelServerBlock},
    {"PrefPanelServerBlockHelp", &Loc::PrefPanelServerBlockHelp},
    {"PrefPanelServerEditFilter", &Loc::PrefPanelServerEditFilter},
    {"PrefPanelServerTAN", &Loc::PrefPanelServerTAN},
    {"PrefPanelServerTANHelp", &Loc::PrefPanelServerTANHelp},
    {"PrefPanelServerQuality", &Loc::PrefPanelServerQuality},
    {"PrefPanelServerQualityHelp", &Loc::PrefPanelServerQualityHelp},
    {"PrefPanelServerStartFirst", &Loc::PrefPanelServerStartFirst},
    {"IPFilterTitle", &Loc::IPFilterTitle},
    {"PrefPanelDatabaseTuning", &Loc::PrefPanelDatabaseTuning},
    {"PrefPanelDatabaseTuningHelp", &Loc::PrefPanelDatabaseTuningHelp},
    {"PrefPanelDatabaseDump", &Loc::PrefPanelDatabaseDump},
    {"PrefPanelDatabaseDumpHelp", &Loc::PrefPanelDatabaseDumpHelp},
    {"PrefPanelDatabaseLoad", &Loc::PrefPanelDatabaseLoad},
    {"PrefPanelDatabaseLoadHelp", &Loc::PrefPanelDatabaseLoadHelp},
    {"PrefPanelDatabaseLoadReally", &Loc::PrefPanelDatabaseLoadReally},
    {"PrefPanelDatabaseReindex", &Loc::PrefPanelDatabaseReindex},
    {"PrefPanelDatabaseReindexHelp", &Loc::PrefPanelDatabaseReindexHelp},
    {"PrefPanelModulesAdd", &Loc::PrefPanelModulesAdd},
    {"PrefPanelModulesShow", &Loc::PrefPanelModulesShow},
    {"ModuleManagerAddConfirmation", &Loc::ModuleManagerAddConfirmation},
    {"ModuleManagerDeactivateConfirmation", &Loc::ModuleManagerDeactivateConfirmation},
    {"PrefPanelBackupHelp", &Loc::PrefPanelBackupHelp},
    {"PrefPanelBackupInterval", &Loc::PrefPanelBackupInterval},
    {"PrefPanelBackupIntervalMulti", &Loc::PrefPanelBackupIntervalMulti},
    {"PrefPanelBackupIntervalDaily", &Loc::PrefPanelBackupIntervalDaily},
    {"PrefPanelBackupIntervalWeekly", &Loc::PrefPanelBackupIntervalWeekly},
    {"PrefPanelBackupIntervalMonthly", &Loc::PrefPanelBackupIntervalMonthly},
    {"PrefPanelBackupTime", &Loc::PrefPanelBackupTime},
    {"PrefPanelBackupTarget", &Loc::PrefPanelBackupTarget},
    {"PrefPanelBackupSelectFolder", &Loc::PrefPanelBackupSelectFolder},
    {"PrefPanelBackupKeep", &Loc::PrefPanelBackupKeep},
    {"PrefPanelBackupKeepFirstOfMonth", &Loc::PrefPanelBackupKeepFirstOfMonth},
    {"AddServerDialog", &Loc::AddServerDialog},
    {"AddServerDialogConfirm", &Loc::AddServerDialogConfirm},
    {"AddServerDialogWriteError", &Loc::AddServerDialogWriteError},
    {"AddServerDialogModulesFolderError", &Loc::AddServerDialogModulesFolderError},
    {"AboutWindowCopyright", &Loc::AboutWindowCopyright},
    {"AboutWindowVisitWebsite", &Loc::AboutWindowVisitWebsite},
    {"ModuleManager", &Loc::ModuleManager},
    {"ModuleManagerExport", &Loc::ModuleManagerExport},
    {"ModuleManagerGroupFields", &Loc::ModuleManagerGroupFields},
    {"ModuleManagerGroupLists", &Loc::ModuleManagerGroupLists},
    {"ModuleManagerGroupValueLists", &Loc::ModuleManagerGroupValueLists},
    {"ModuleManagerGroupCounters", &Loc::ModuleManagerGroupCounters},
    {"ModuleManagerGroupNavigationBar", &Loc::ModuleManagerGroupNavigationBar},
    {"ModuleManagerGroupModuleSettings", &Loc::ModuleManagerGroupModuleSettings},
    {"ModuleManagerGroupInfo", &Loc::ModuleManagerGroupInfo},
    {"ModuleManagerGroupText", &Loc::ModuleManagerGroupText},
    {"ModuleManagerGroupGraphics", &Loc::ModuleManagerGroupGraphics},
    {"ModuleManagerGroupColors", &Loc::ModuleManagerGroupColors},
    {"ModuleManagerGroupDocuments", &Loc::ModuleManagerGroupDocuments},
    {"ModuleManagerGroupReports", &Loc::ModuleManagerGroupReports},
    {"ModuleManagerGroupStyles", &Loc::ModuleManagerGroupStyles},
    {"ModuleManagerGroupPrintForms", &Loc::ModuleManagerGroupPrintForms},
    {"ModuleManagerSaveChanges", &Loc::ModuleManagerSaveChanges},
    {"ModuleManagerIfDontSave", &Loc::ModuleManagerIfDontSave},
    {"ModuleManagerExportError", &Loc::ModuleManagerExportError},
    {"ModuleManagerProtectedError", &Loc::ModuleManagerProtectedError},
    {"ModuleExport", &Loc::ModuleExport},
    {"ModuleExportName", &Loc::ModuleExportName},
    {"ModuleExportVersion", &Loc::ModuleExportVersion},
    {"ModuleExportBeta", &Loc::ModuleExportBeta},
    {"ModuleExportDeveloper", &Loc::ModuleExportDeveloper},
    {"ModuleExportEmail", &Loc::ModuleExportEmail},
    {"ModuleExportWebsite", &Loc::ModuleExportWebsite},
    {"ModuleExportID", &Loc::ModuleExportID},
    {"ModuleExportGetID", &Loc::ModuleExportGetID},
    {"ModuleExportProtected", &Loc::ModuleExportProtected},
    {"ModuleExportPassword", &Loc::ModuleExportPassword},
    {"ModuleExportExport", &Loc::ModuleExportExport},
    {"AAdd", &Loc::AAdd},
    {"ACancel", &Loc::ACancel},
    {"AContinue", &Loc::AContinue},
    {"ACopy", &Loc::ACopy},
    {"ADeactivate", &Loc::ADeactivate},
    {"ADiscard", &Loc::ADiscard},
    {"AEdit", &Loc::AEdit},
    {"APaste", &Loc::APaste},
    {"ARemove", &Loc::ARemove},
    {"ASave", &Loc::ASave},
    {"ASaveChanges", &Loc::ASaveChanges},
    {"AStop", &Loc::AStop},
};

// A translator that knows every key of the "Loc" context and marks what it returns.
class MarkingTranslator : public QTranslator {
public:
    // Only the context and the source text decide the result. For ASave the source text is
    // "Loc.ASave" and the result "[Loc.ASave]", so a function that looks up a wrong key, or
    // returns its default without asking, gives itself away.
    QString translate(const char* context, const char* sourceText, const char*, int) const override {
        // A null string tells Qt that this translator has no text, so strings of other contexts,
        // such as Qt's own, keep their usual wording.
        if (QLatin1String(context) != QLatin1String("Loc")) return {};
        return QStringLiteral("[") + QLatin1String(sourceText) + QStringLiteral("]");
    }
    // A QTranslator without a loaded file counts as empty. This one computes its texts, so it has
    // to say that it has some for Qt to treat it as filled.
    bool isEmpty() const override { return false; }
};

// Language is static state that Init writes. Clearing it on entry gives a test the state before
// Init, and clearing it in the destructor also works when a failed ASSERT leaves the test early.
struct LanguageReset {
    LanguageReset() { Loc::Language.clear(); }
    ~LanguageReset() { Loc::Language.clear(); }
};

} // namespace

// The cases mix menu texts, long sentences, placeholders and quotes. They are compared character
// by character, so the ampersands, the $ names and the spelling all count, and changing one of
// these default texts needs the same change here.
TEST(Loc, DefaultTextsComeBackExactly) {
    struct Case {
        TextOperation text;
        QString expected;
    };
    const Case cases[] = {
        {&Loc::MenuBackup, QStringLiteral("&Backup")},
        {&Loc::MainWindowUpdateUserCount, QStringLiteral("$user logged in (of $max)")},
        {&Loc::MainWindowStartButtonAskUserCount,
         QStringLiteral(
             "$count users are connected to the server. If you stop the server now, all unsaved data of "
             "these users will be lost. Do you want to continue?")},
        {&Loc::MenuFileQuitShortcut, QString()},
        {&Loc::MenuEditClear, QString::fromUtf8("&L\xC3\xB6schen")},
        {&Loc::ModuleManagerDeactivateConfirmation,
         QStringLiteral(
             "Module has been moved to the \"Deactivated Modules\" folder. To activate the changes, please "
             "restart the server.")},
        {&Loc::PrefPanelServerQualityHelp,
         QStringLiteral("Requires a minimum lenght of 6 characters including 1 number.")},
        {&Loc::ASave, QStringLiteral("Save")},
        {&Loc::MenuBackupRestoreChecking, QStringLiteral("Restore: Checking backup file")},
        {&Loc::MenuBackupRestoreUnusable, QStringLiteral("The file \"$file\" cannot be restored: $reason.")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text({}), c.expected);
    EXPECT_TRUE(Loc::MenuFileQuitShortcut().isNull() || Loc::MenuFileQuitShortcut().isEmpty());
    for (const Entry& e : kEntries) {
        // This is the one entry that may have an empty default text, so the check below would fail
        // for it.
        if (QLatin1String(e.key) == QLatin1String("MenuFileQuitShortcut")) continue;
        EXPECT_FALSE(e.text({}).isEmpty()) << e.key;
    }
}

// Each function must return the marked key with nothing added. That includes texts that take in
// registry values, such as AddServerDialogConfirm: anything joined on after the lookup would show
// up outside the brackets.
TEST(Loc, EveryEntryIsLookedUpUnderItsFullName) {
    // Pins the length of the table, so a row added or removed needs this number changed as well.
    EXPECT_EQ(std::size(kEntries), 157u);
    MarkingTranslator translator;
    // From here on the texts are expected in marked form without a restart or a new Init, so they
    // must be looked up at each call and not kept from an earlier one.
    QCoreApplication::installTranslator(&translator);
    // EXPECT and not ASSERT matters in this loop: a mismatch does not leave the test, so the
    // remaining rows are still checked and the translator is removed afterwards.
    for (const Entry& e : kEntries)
        EXPECT_EQ(e.text({}), QStringLiteral("[Loc.") + QLatin1String(e.key) + QStringLiteral("]")) << e.key;
    QCoreApplication::removeTranslator(&translator);
    // With the translator gone the default is back, which shows that the marked text was not
    // stored.
    EXPECT_EQ(Loc::ASave(), QStringLiteral("Save"));
}

TEST(Loc, InitStoresTheCodeAsReportedOrEnglish) {
    LanguageReset reset;
    EXPECT_EQ(Loc::ASave(), QStringLiteral("Save")); // before Init: same text as after
    // Init takes a function that reports the language code. An empty code is replaced by "en", so
    // Language is filled after a successful Init.
    Loc::Init([] { return QString(); });
    EXPECT_EQ(Loc::Language, QStringLiteral("en"));
    // The codes have two letters, three letters, and a leading blank with a capital, so cutting to
    // two letters would be noticed as well as any clean-up.
    for (const QString& code : {QStringLiteral("de"), QStringLiteral("gsw"), QStringLiteral(" Fr")}) {
        Loc::Language.clear();
        Loc::Init([&] { return code; });
        EXPECT_EQ(Loc::Language, code); // unchanged: no trimming, no case change
    }
    EXPECT_EQ(Loc::ASave(), QStringLiteral("Save"));
}

TEST(Loc, InitOnTheSystemLocaleGivesACode) {
    LanguageReset reset;
    // The log may already hold lines of other tests, so its length is compared and not its
    // content; an equal length after Init means that no failure was reported.
    const qsizetype logged = testenv::debugLog().size();
    Loc::Init();
    EXPECT_FALSE(Loc::Language.isEmpty());
    EXPECT_EQ(testenv::debugLog().size(), logged);
}

TEST(Loc, UnreadableLocaleIsReportedAndLeavesLanguageEmpty) {
    LanguageReset reset;
    const qsizetype logged = testenv::debugLog().size();
    // The function throws before there is a code to store, so Language keeps the empty value that
    // LanguageReset gave it. Init must hold the exception back and write a report instead.
    Loc::Init([]() -> QString { throw platform::UnsupportedFormatException(QStringLiteral("locale")); });
    EXPECT_TRUE(Loc::Language.isEmpty());
    // Only the text added since the noted length is looked at. The newline at the end of a line
    // would leave an empty last part after the split, hence SkipEmptyParts.
    const QStringList lines = testenv::debugLog().mid(logged).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("[Vantorel Error Loc.Init.600.882.")))
        << lines[0].toStdString();
}

TEST(Loc, SettingsHaveDefaultsAndFollowTheRegistry) {
    EXPECT_EQ(Loc::InitialAccountPassword(), QStringLiteral("ruvik"));
    // The expected user name is taken from SettingDefault rather than written out, so the default
    // can change without touching this test; the check below makes sure that it is not empty.
    EXPECT_EQ(Loc::InitialAccountUser(), Loc::SettingDefault(Loc::InitialAccountUserSetting));
    EXPECT_FALSE(Loc::InitialAccountUser().isEmpty());
    EXPECT_EQ(
        Loc::AddServerDialogConfirm(),
        QStringLiteral("On server startup a new database will be created. Login from client with user \"") +
            Loc::InitialAccountUser() + QStringLiteral("\" and passwort \"ruvik\"."));
    for (TextOperation address : {&Loc::VantorelURL, &Loc::VantorelURLSupport, &Loc::VantorelURLManual}) {
        EXPECT_TRUE(address({}).startsWith(QStringLiteral("https://www.example.com/")))
            << address({}).toStdString();
    }
    EXPECT_EQ(Loc::AboutWindowVisitWebsite(),
              QStringLiteral("Please visit our website: ") + Loc::VantorelURL());
    EXPECT_EQ(Loc::AboutWindowCopyright().count(QLatin1Char('\r')), 1);
    // Reading the settings writes nothing.
    EXPECT_FALSE(QFile::exists(testenv::registryFile()));

    // No reload or Init comes between these writes and the reads after them, so the settings have
    // to be read from the registry at each call. From here on the registry file holds data, which
    // is why the check that reading writes nothing stands before this point.
    const QString key = QLatin1String(Loc::SettingsKey);
    platform::Registry::setValue(key, QLatin1String(Loc::InitialAccountUserSetting), QStringLiteral("admin"));
    platform::Registry::setValue(key, QLatin1String(Loc::InitialAccountPasswordSetting),
                                 QStringLiteral("s3cret"));
    platform::Registry::setValue(key, QLatin1String(Loc::HomePageSetting),
                                 QStringLiteral("https://example.org/"));
    EXPECT_EQ(Loc::AddServerDialogConfirm(),
              QStringLiteral("On server startup a new database will be created. Login from client with user "
                             "\"admin\" and passwort \"s3cret\"."));
    EXPECT_EQ(Loc::AboutWindowVisitWebsite(),
              QStringLiteral("Please visit our website: https://example.org/"));

    // A damaged store does not take the texts with it.
    QFile damaged(testenv::registryFile());
    // ASSERT is used because the check at the end means nothing if the file could not be
    // overwritten. Truncate removes the valid content, so no part of the stored values can be
    // found.
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("{ not json");
    // Closing flushes the buffered bytes, so the next read sees the damaged content.
    damaged.close();
    // The default is expected again although another value was stored above, so the old value must
    // not be served from memory, and an unreadable store must count as one without values.
    EXPECT_EQ(Loc::InitialAccountPassword(), QStringLiteral("ruvik"));
}
