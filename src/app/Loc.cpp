/*
 * Supplies the texts the program shows. Each text function hands lookup() a key made of "Loc." and
 * its own name together with a default, and gets Qt's translation for that key or else the
 * default. Defaults that can be configured come through Setting(), which asks the registry store
 * first and SettingDefault() second. Nothing is cached here, so a newly installed translator or a
 * changed setting shows at the next call. Init() stands apart from this path: it records the
 * user's language code in Language, and the text functions work before it has run.
 */
#include "app/Loc.h"

#include "app/HandleModule.h"
#include "platform/Locale.h"
#include "platform/Registry.h"

#include <QCoreApplication>

namespace Loc {

// The language code as Init() last stored it: empty before the first successful call, and not
// empty after it, since Init() replaces an empty code by "en". lookup() does not read it, so
// changing it alone leaves the language of the texts as it is.
QString Language;

namespace {

// Qt's translation lookup answers the source text itself when it has no translation; then the
// default text stands. The language argument names no table of its own: the installed
// translators decide the current language.
QString lookup(const char* key, const QString& defaultText, const QString& language) {
    Q_UNUSED(language);
    // For MenuFile, Qt is asked for the context "Loc" and the source text "Loc.MenuFile", so a
    // translation has to be filed under exactly this pair, with "Loc" in both parts. A mistyped
    // key raises no error; the default simply appears.
    const QString translated = QCoreApplication::translate("Loc", key);
    // Qt hands back the key decoded as UTF-8, while this line reads it as Latin-1. The two agree
    // for ASCII, which the keys keep to. An "é" in a key would be one character on one side and
    // two on the other, so the test would fail and the user would see the key instead of the
    // default.
    if (translated == QLatin1String(key)) return defaultText;
    return translated;
}

} // namespace

void Init() {
    // The platform call is wrapped in a function so that it runs inside the other overload's try
    // block. Made directly here, its failure would reach App::Event_Open() and skip the steps
    // after it, among them the Components check and the server start-up.
    Init([] { return platform::userLanguageCode(); });
}

// Stores the code that readLanguageCode gives; a failure is reported and the caller carries on. An
// empty function counts as a failure too: calling it throws std::bad_function_call, which is class
// 50, so with OSVersion still 0 the report is headed "Loc.Init.500.882.00".
void Init(const std::function<QString()>& readLanguageCode) {
    try {
        QString code = readLanguageCode();
        if (code.isEmpty()) code = QStringLiteral("en");
        // Assigned only after the reader has returned, so a failed call keeps the earlier value:
        // after a good "de", a failing second Init() leaves "de".
        Language = code;
    } catch (...) {
        HandleModule::HandleException(std::current_exception(), QStringLiteral("Loc.Init"));
    }
}

// Gives the built-in value of a setting, found by its exact name including letter case. An
// unlisted name gives an empty text, which Setting() passes on without a report, so a new setting
// needs its own branch here or it comes out empty wherever the store has no value.
QString SettingDefault(const char* name) {
    const QLatin1String n(name);
    if (n == QLatin1String(InitialAccountUserSetting)) return QStringLiteral("vantorel");
    if (n == QLatin1String(InitialAccountPasswordSetting)) return QStringLiteral("ruvik");
    if (n == QLatin1String(HomePageSetting)) return QStringLiteral("https://www.example.com/");
    if (n == QLatin1String(SupportPageSetting)) return QStringLiteral("https://www.example.com/support/");
    if (n == QLatin1String(ManualPageSetting)) return QStringLiteral("https://www.example.com/manual/");
    // The "\r" parts the two lines and stays in the text AboutWindowCopyright() returns by
    // default, so the code that shows it has to treat a lone carriage return as a line break.
    if (n == QLatin1String(CopyrightSetting))
        return QStringLiteral("Copyright \u00A9 Vantorel\rAll rights reserved.");
    return {};
}

// Answers the stored value, or SettingDefault() when that value is empty or the store cannot be
// read. Storing "" therefore does not blank out a text: for HomePageSetting it brings back the
// built-in address. Only RegistryAccessErrorException is absorbed; another exception passes
// through the text function to its caller. A text built on a setting thus has three levels: the
// translation, then the stored value, then the built-in one.
QString Setting(const char* name) {
    try {
        const QString value = platform::Registry::text(QLatin1String(SettingsKey), QLatin1String(name));
        if (!value.isEmpty()) return value;
    } catch (const platform::RegistryAccessErrorException&) {
        // An unreadable store must not take the texts with it: the default stands.
    }
    return SettingDefault(name);
}

// This and InitialAccountPassword() read the store on each call, and the default text of
// AddServerDialogConfirm() shows what they return at that moment. Code that sets up the first
// account has to take its values from the same two functions, or the login announced there will
// not match.
QString InitialAccountUser() {
    return Setting(InitialAccountUserSetting);
}
QString InitialAccountPassword() {
    return Setting(InitialAccountPasswordSetting);
}

// Each text: the function Loc::<Key>(language) looks its translation up under "Loc.<Key>", with
// the default text when there is none.
#define VZ_TEXT(Key, defaultText)                                                                            \
    QString Key(const QString& language) {                                                                   \
        return lookup("Loc." #Key, defaultText, language);                                                   \
    }

// VZ_TEXT(MenuFile, ...) defines MenuFile(language) with the key "Loc.MenuFile", so renaming a
// function also renames its key and loses its translations until they are refiled. The default is
// evaluated on every call, even when a translation exists, so VantorelURL() reads the store each
// time. A comma in a default has to stand inside quotes or parentheses, or the preprocessor takes
// it for a further argument. Parts such as "$count" and "$file" are returned unreplaced, so
// translations have to keep them. MenuFileQuitShortcut() is empty without a translation.
VZ_TEXT(MenuFile, QStringLiteral("&File"))
VZ_TEXT(MenuFileAddServer, QStringLiteral("&Add Server..."))
VZ_TEXT(MenuFileRemoveServer, QStringLiteral("&Remove Server..."))
VZ_TEXT(MenuFileServerLog, QStringLiteral("Server &Log..."))
VZ_TEXT(MenuFilePreferences, QStringLiteral("&Preferences..."))
VZ_TEXT(MenuFileQuit, QStringLiteral("&Quit"))
VZ_TEXT(MenuFileQuitShortcut, QString())
VZ_TEXT(MenuEdit, QStringLiteral("&Edit"))
VZ_TEXT(MenuEditUndo, QStringLiteral("&Undo"))
VZ_TEXT(MenuEditCut, QStringLiteral("&Cut"))
VZ_TEXT(MenuEditCopy, QStringLiteral("&Copy"))
VZ_TEXT(MenuEditPaste, QStringLiteral("&Paste"))
VZ_TEXT(MenuEditClear, QStringLiteral("&Löschen"))
VZ_TEXT(MenuEditSelectAll, QStringLiteral("Select &All"))
VZ_TEXT(MenuBackup, QStringLiteral("&Backup"))
VZ_TEXT(MenuBackupCreate, QStringLiteral("&Create"))
VZ_TEXT(MenuBackupCreateAs, QStringLiteral("Create &As..."))
VZ_TEXT(MenuBackupRestoreFrom, QStringLiteral("&Restore From..."))
VZ_TEXT(MenuBackupOpenLog, QStringLiteral("Open Backup &Log"))
VZ_TEXT(MenuHelp, QStringLiteral("&Help"))
VZ_TEXT(MenuHelpManual, QStringLiteral("Vantorel Server &Manual"))
VZ_TEXT(MenuHelpSupportPage, QStringLiteral("&Support Page"))
VZ_TEXT(MenuHelpVantorelHome, QStringLiteral("&Vantorel Home"))
VZ_TEXT(MenuHelpAbout, QStringLiteral("&About Vantorel Server Vuzevav..."))
VZ_TEXT(VantorelURL, Setting(HomePageSetting))
VZ_TEXT(VantorelURLSupport, Setting(SupportPageSetting))
VZ_TEXT(VantorelURLManual, Setting(ManualPageSetting))
VZ_TEXT(ServerStatusInactive, QStringLiteral("Inactive"))
VZ_TEXT(ServerStatusStarting, QStringLiteral("Starting"))
VZ_TEXT(ServerStatusActive, QStringLiteral("Active"))
VZ_TEXT(ServerStatusClosing, QStringLiteral("Closing"))
VZ_TEXT(MainWindowStartServer, QStringLiteral("Start Server"))
VZ_TEXT(MainWindowStopServer, QStringLiteral("Stop Server"))
VZ_TEXT(MainWindowStartButtonAskUserCount,
        QStringLiteral("$count users are connected to the server. If you stop the server now, all "
                       "unsaved data of these users will be lost. Do you want to continue?"))
VZ_TEXT(MainWindowUpdateUserCount, QStringLiteral("$user logged in (of $max)"))
VZ_TEXT(MainWindowRemoveUser, QStringLiteral("Remove user"))
VZ_TEXT(MainWindowKillVantorel, QStringLiteral("Killall Processes"))
VZ_TEXT(MainWindowDataFolderNotFound, QStringLiteral("Data folder of this server not found."))
VZ_TEXT(MainWindowRemoveServerAsk, QStringLiteral("Do you really want to remove this server?"))
VZ_TEXT(MainWindowRemoveServerConfirm,
        QStringLiteral("The server configuration was removed. Please remove the database folder manually."))
VZ_TEXT(RegistryDeleteError, QStringLiteral("Error: Can't delete this item from registry."))
VZ_TEXT(PrefPanelServerQuitFirst, QStringLiteral("Please stop the server first."))
VZ_TEXT(BackupSelectRestoreFile, QStringLiteral("Select backup file"))
VZ_TEXT(MenuBackupRestoreDisconnect, QStringLiteral("Restore: Disconnecting database"))
VZ_TEXT(MenuBackupRestoreChecking, QStringLiteral("Restore: Checking backup file"))
VZ_TEXT(MenuBackupRestoreUnusable, QStringLiteral("The file \"$file\" cannot be restored: $reason."))
VZ_TEXT(MenuBackupRestoreCancelled, QStringLiteral("Restore cancelled"))
VZ_TEXT(RestoreProgress, QStringLiteral("Restore in progress"))
VZ_TEXT(RestoreCompleted, QStringLiteral("Restore completed"))
VZ_TEXT(RestoreRestart, QStringLiteral("Restarting database"))
VZ_TEXT(RestoreRestartCompleted, QStringLiteral("Restore and restart completed"))
VZ_TEXT(RestoreFailed, QStringLiteral("Restore of backup failed. Please contact our customer support."))
VZ_TEXT(DatabaseAlreadyRunning,
        QStringLiteral("Database is already running. Please first stop other Vantorel versions."))
VZ_TEXT(PrefPanelTitle, QStringLiteral("Preferences"))
VZ_TEXT(PrefPanelGeneral, QStringLiteral("General"))
VZ_TEXT(PrefPanelServer, QStringLiteral("Server"))
VZ_TEXT(PrefPanelDatabase, QStringLiteral("Database"))
VZ_TEXT(PrefPanelModules, QStringLiteral("Modules"))
VZ_TEXT(PrefPanelBackup, QStringLiteral("Backup"))
VZ_TEXT(PrefPanelSelectItem, QStringLiteral("Please select an item from the list"))
VZ_TEXT(PrefPanelServerHelp, QStringLiteral("Changes will be applied upon next server start."))
VZ_TEXT(PrefPanelGeneralServerID, QStringLiteral("Server ID"))
VZ_TEXT(PrefPanelGeneralServerName, QStringLiteral("Server name"))
VZ_TEXT(PrefPanelGeneralInternalPort, QStringLiteral("Internal port"))
VZ_TEXT(PrefPanelGeneralDataPath, QStringLiteral("Data folder"))
VZ_TEXT(PrefPanelGeneralPortRange, QStringLiteral("The internal port must be between 10,000 and 44,000."))
VZ_TEXT(PrefPanelGeneralNameError, QStringLiteral("Please enter a server name."))
VZ_TEXT(PrefPanelGeneralNoDatabase, QStringLiteral("The selected folders does not contain a database."))
VZ_TEXT(PrefPanelServerInternalAccess, QStringLiteral("Internal Access"))
VZ_TEXT(PrefPanelServerInternalAccessHelp,
        QStringLiteral("Access via dynamic internal ports after login (maximum speed). External "
                       "Access still possible if you don't activate firewall and IP blocking."))
VZ_TEXT(PrefPanelServerExternalAccess, QStringLiteral("External access"))
VZ_TEXT(PrefPanelServerExternalAccessHelp,
        QStringLiteral("Access via this port only (needs to be enabled in router and firewall)."))
VZ_TEXT(PrefPanelServerPort, QStringLiteral("Port"))
VZ_TEXT(PrefPanelServerPortHelp, QStringLiteral("Internal and external Port need to differ."))
VZ_TEXT(PrefPanelServerIP, QStringLiteral("IP"))
VZ_TEXT(PrefPanelServerIPHelp, QStringLiteral("Change only if multiple network connections are available."))
VZ_TEXT(PrefPanelServerBlock, QStringLiteral("Block clients with unknown IP address"))
VZ_TEXT(PrefPanelServerBlockHelp, QStringLiteral("Limits access to specific IP adresses."))
VZ_TEXT(PrefPanelServerEditFilter, QStringLiteral("Edit list of approved IP addresses..."))
VZ_TEXT(PrefPanelServerTAN, QStringLiteral("Enable acces with TAN"))
VZ_TEXT(PrefPanelServerTANHelp, QStringLiteral("Access with unknown IP, if the proper TAN was entered."))
VZ_TEXT(PrefPanelServerQuality, QStringLiteral("High password quality required"))
VZ_TEXT(PrefPanelServerQualityHelp,
        QStringLiteral("Requires a minimum lenght of 6 characters including 1 number."))
VZ_TEXT(PrefPanelServerStartFirst, QStringLiteral("Please start the server first."))
VZ_TEXT(IPFilterTitle, QStringLiteral("Approved IP addresses"))
VZ_TEXT(PrefPanelDatabaseTuning, QStringLiteral("Database tuning"))
VZ_TEXT(PrefPanelDatabaseTuningHelp, QStringLiteral("Database tuningoptions depending on hardware settings."))
VZ_TEXT(PrefPanelDatabaseDump, QStringLiteral("Export contents"))
VZ_TEXT(PrefPanelDatabaseDumpHelp,
        QStringLiteral("Exports the complete database into text files inside a folder 'Export'."))
VZ_TEXT(PrefPanelDatabaseLoad, QStringLiteral("Import contents"))
VZ_TEXT(PrefPanelDatabaseLoadHelp,
        QStringLiteral("Imports text files from the folder 'Export' into a new, empty database."))
VZ_TEXT(PrefPanelDatabaseLoadReally,
        QStringLiteral("All exiting data will be overwritten. Do you want to continue?"))
VZ_TEXT(PrefPanelDatabaseReindex, QStringLiteral("Rebuild index"))
VZ_TEXT(PrefPanelDatabaseReindexHelp, QStringLiteral("Might solve database problems."))
VZ_TEXT(PrefPanelModulesAdd, QStringLiteral("Add Module"))
VZ_TEXT(PrefPanelModulesShow, QStringLiteral("Show modules folder"))
VZ_TEXT(ModuleManagerAddConfirmation,
        QStringLiteral("The module has been added. Please restart the server to activate it."))
VZ_TEXT(ModuleManagerDeactivateConfirmation,
        QStringLiteral("Module has been moved to the \"Deactivated Modules\" folder. To activate "
                       "the changes, please restart the server."))
VZ_TEXT(PrefPanelBackupHelp,
        QStringLiteral("Automatically creates backup. Additionally, you should make a manual backup "
                       "regularily on an external medium e.g. DVD. Keep separately e.g. bank safe."))
VZ_TEXT(PrefPanelBackupInterval, QStringLiteral("Backup interval"))
VZ_TEXT(PrefPanelBackupIntervalMulti, QStringLiteral("Multiple times daily"))
VZ_TEXT(PrefPanelBackupIntervalDaily, QStringLiteral("Daily"))
VZ_TEXT(PrefPanelBackupIntervalWeekly, QStringLiteral("Weekly"))
VZ_TEXT(PrefPanelBackupIntervalMonthly, QStringLiteral("Monthly"))
VZ_TEXT(PrefPanelBackupTime, QStringLiteral("Time"))
VZ_TEXT(PrefPanelBackupTarget, QStringLiteral("Backup target folder"))
VZ_TEXT(PrefPanelBackupSelectFolder, QStringLiteral("Select folder..."))
VZ_TEXT(PrefPanelBackupKeep, QStringLiteral("Max. number of copies"))
VZ_TEXT(PrefPanelBackupKeepFirstOfMonth, QStringLiteral("Keep first backup of each month"))
VZ_TEXT(AddServerDialog, QStringLiteral("Add server"))
QString AddServerDialogConfirm(const QString& language) {
    // The default joins fixed words with the current account settings: with "admin" stored as the
    // user, it contains user "admin" in quotes. Both settings are read before the lookup starts,
    // whether or not a translation exists. The key is written out here, so it has to be kept equal
    // to "Loc." plus the function's name by hand.
    return lookup(
        "Loc.AddServerDialogConfirm",
        QStringLiteral("On server startup a new database will be created. Login from client with user \"") +
            InitialAccountUser() + QStringLiteral("\" and passwort \"") + InitialAccountPassword() +
            QStringLiteral("\"."),
        language);
}
// Further down, AboutWindowCopyright() and AboutWindowVisitWebsite() build their defaults on
// Setting(), so a stored value changes them without a translation; the second shares its address
// with VantorelURL(). Equal defaults do not mean a shared key: ModuleManagerExport() and
// ModuleExportExport() both say "Export" but are translated separately.
VZ_TEXT(AddServerDialogWriteError, QStringLiteral("Error: Can't write configuration to registry."))
VZ_TEXT(AddServerDialogModulesFolderError,
        QStringLiteral("Error: The folder \"Modules\" can not be placed inside the folder "
                       "\"Database\". Please move the folder \"Modules\" one level higher."))
VZ_TEXT(AboutWindowCopyright, Setting(CopyrightSetting))
VZ_TEXT(AboutWindowVisitWebsite, QStringLiteral("Please visit our website: ") + Setting(HomePageSetting))
VZ_TEXT(ModuleManager, QStringLiteral("Modules manager"))
VZ_TEXT(ModuleManagerExport, QStringLiteral("Export"))
VZ_TEXT(ModuleManagerGroupFields, QStringLiteral("Fields"))
VZ_TEXT(ModuleManagerGroupLists, QStringLiteral("Lists"))
VZ_TEXT(ModuleManagerGroupValueLists, QStringLiteral("Value lists"))
VZ_TEXT(ModuleManagerGroupCounters, QStringLiteral("Counters"))
VZ_TEXT(ModuleManagerGroupNavigationBar, QStringLiteral("Navigation bar"))
VZ_TEXT(ModuleManagerGroupModuleSettings, QStringLiteral("Module settings"))
VZ_TEXT(ModuleManagerGroupInfo, QStringLiteral("Module info"))
VZ_TEXT(ModuleManagerGroupText, QStringLiteral("Text"))
VZ_TEXT(ModuleManagerGroupGraphics, QStringLiteral("Graphics"))
VZ_TEXT(ModuleManagerGroupColors, QStringLiteral("Colors"))
VZ_TEXT(ModuleManagerGroupDocuments, QStringLiteral("Documents"))
VZ_TEXT(ModuleManagerGroupReports, QStringLiteral("Reports"))
VZ_TEXT(ModuleManagerGroupStyles, QStringLiteral("Style sheets"))
VZ_TEXT(ModuleManagerGroupPrintForms, QStringLiteral("Print forms"))
VZ_TEXT(ModuleManagerSaveChanges, QStringLiteral("Do you want to save changes?"))
VZ_TEXT(ModuleManagerIfDontSave, QStringLiteral("If you don't save, your changes will be lost."))
VZ_TEXT(ModuleManagerExportError, QStringLiteral("The module could not be exported."))
VZ_TEXT(ModuleManagerProtectedError,
        QStringLiteral("This action is not allowed because the module is protected."))
VZ_TEXT(ModuleExport, QStringLiteral("Export module"))
VZ_TEXT(ModuleExportName, QStringLiteral("Module name"))
VZ_TEXT(ModuleExportVersion, QStringLiteral("Version"))
VZ_TEXT(ModuleExportBeta, QStringLiteral("Beta"))
VZ_TEXT(ModuleExportDeveloper, QStringLiteral("Developer"))
VZ_TEXT(ModuleExportEmail, QStringLiteral("Email"))
VZ_TEXT(ModuleExportWebsite, QStringLiteral("Website"))
VZ_TEXT(ModuleExportID, QStringLiteral("Module ID"))
VZ_TEXT(ModuleExportGetID, QStringLiteral("Get ID"))
VZ_TEXT(ModuleExportProtected, QStringLiteral("Protected"))
VZ_TEXT(ModuleExportPassword, QStringLiteral("Password"))
VZ_TEXT(ModuleExportExport, QStringLiteral("Export"))
VZ_TEXT(AAdd, QStringLiteral("Add"))
VZ_TEXT(ACancel, QStringLiteral("Cancel"))
VZ_TEXT(AContinue, QStringLiteral("Continue"))
VZ_TEXT(ACopy, QStringLiteral("Copy"))
VZ_TEXT(ADeactivate, QStringLiteral("Deactivate"))
VZ_TEXT(ADiscard, QStringLiteral("Discard"))
VZ_TEXT(AEdit, QStringLiteral("Edit"))
VZ_TEXT(APaste, QStringLiteral("Paste"))
VZ_TEXT(ARemove, QStringLiteral("Remove"))
VZ_TEXT(ASave, QStringLiteral("Save"))
VZ_TEXT(ASaveChanges, QStringLiteral("Do you want to save your changes?"))
VZ_TEXT(AStop, QStringLiteral("Stop"))

#undef VZ_TEXT

} // namespace Loc
