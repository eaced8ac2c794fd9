#include "app/Loc.h"

#include "app/HandleModule.h"
#include "platform/Locale.h"
#include "platform/Registry.h"

#include <QCoreApplication>

namespace Loc {

QString Language;

namespace {

// Qt's translation lookup answers the source text itself when it has no translation; then the
// default text stands. The language argument names no table of its own: the installed
// translators decide the current language.
QString lookup(const char* key, const QString& defaultText, const QString& language) {
    Q_UNUSED(language);
    const QString translated = QCoreApplication::translate("Loc", key);
    if (translated == QLatin1String(key)) return defaultText;
    return translated;
}

} // namespace

void Init() {
    Init([] { return platform::userLanguageCode(); });
}

void Init(const std::function<QString()>& readLanguageCode) {
    try {
        QString code = readLanguageCode();
        if (code.isEmpty()) code = QStringLiteral("en");
        Language = code;
    } catch (...) {
        HandleModule::HandleException(std::current_exception(), QStringLiteral("Loc.Init"));
    }
}

QString SettingDefault(const char* name) {
    const QLatin1String n(name);
    if (n == QLatin1String(InitialAccountUserSetting)) return QStringLiteral("vantorel");
    if (n == QLatin1String(InitialAccountPasswordSetting)) return QStringLiteral("ruvik");
    if (n == QLatin1String(HomePageSetting)) return QStringLiteral("https://www.example.com/");
    if (n == QLatin1String(SupportPageSetting)) return QStringLiteral("https://www.example.com/support/");
    if (n == QLatin1String(ManualPageSetting)) return QStringLiteral("https://www.example.com/manual/");
    if (n == QLatin1String(CopyrightSetting))
        return QStringLiteral("Copyright \u00A9 Vantorel\rAll rights reserved.");
    return {};
}

QString Setting(const char* name) {
    try {
        const QString value = platform::Registry::text(QLatin1String(SettingsKey), QLatin1String(name));
        if (!value.isEmpty()) return value;
    } catch (const platform::RegistryAccessErrorException&) {
        // An unreadable store must not take the texts with it: the default stands.
    }
    return SettingDefault(name);
}

QString InitialAccountUser() {
    return Setting(InitialAccountUserSetting);
}
QString InitialAccountPassword() {
    return Setting(InitialAccountPasswordSetting);
}

QString MenuFile(const QString& language) {
    return lookup("Loc.MenuFile", QStringLiteral("&File"), language);
}
QString MenuFileAddServer(const QString& language) {
    return lookup("Loc.MenuFileAddServer", QStringLiteral("&Add Server..."), language);
}
QString MenuFileRemoveServer(const QString& language) {
    return lookup("Loc.MenuFileRemoveServer", QStringLiteral("&Remove Server..."), language);
}
QString MenuFileServerLog(const QString& language) {
    return lookup("Loc.MenuFileServerLog", QStringLiteral("Server &Log..."), language);
}
QString MenuFilePreferences(const QString& language) {
    return lookup("Loc.MenuFilePreferences", QStringLiteral("&Preferences..."), language);
}
QString MenuFileQuit(const QString& language) {
    return lookup("Loc.MenuFileQuit", QStringLiteral("&Quit"), language);
}
QString MenuFileQuitShortcut(const QString& language) {
    return lookup("Loc.MenuFileQuitShortcut", QString(), language);
}
QString MenuEdit(const QString& language) {
    return lookup("Loc.MenuEdit", QStringLiteral("&Edit"), language);
}
QString MenuEditUndo(const QString& language) {
    return lookup("Loc.MenuEditUndo", QStringLiteral("&Undo"), language);
}
QString MenuEditCut(const QString& language) {
    return lookup("Loc.MenuEditCut", QStringLiteral("&Cut"), language);
}
QString MenuEditCopy(const QString& language) {
    return lookup("Loc.MenuEditCopy", QStringLiteral("&Copy"), language);
}
QString MenuEditPaste(const QString& language) {
    return lookup("Loc.MenuEditPaste", QStringLiteral("&Paste"), language);
}
QString MenuEditClear(const QString& language) {
    return lookup("Loc.MenuEditClear", QStringLiteral("&Löschen"), language);
}
QString MenuEditSelectAll(const QString& language) {
    return lookup("Loc.MenuEditSelectAll", QStringLiteral("Select &All"), language);
}
QString MenuBackup(const QString& language) {
    return lookup("Loc.MenuBackup", QStringLiteral("&Backup"), language);
}
QString MenuBackupCreate(const QString& language) {
    return lookup("Loc.MenuBackupCreate", QStringLiteral("&Create"), language);
}
QString MenuBackupCreateAs(const QString& language) {
    return lookup("Loc.MenuBackupCreateAs", QStringLiteral("Create &As..."), language);
}
QString MenuBackupRestoreFrom(const QString& language) {
    return lookup("Loc.MenuBackupRestoreFrom", QStringLiteral("&Restore From..."), language);
}
QString MenuBackupOpenLog(const QString& language) {
    return lookup("Loc.MenuBackupOpenLog", QStringLiteral("Open Backup &Log"), language);
}
QString MenuHelp(const QString& language) {
    return lookup("Loc.MenuHelp", QStringLiteral("&Help"), language);
}
QString MenuHelpManual(const QString& language) {
    return lookup("Loc.MenuHelpManual", QStringLiteral("Vantorel Server &Manual"), language);
}
QString MenuHelpSupportPage(const QString& language) {
    return lookup("Loc.MenuHelpSupportPage", QStringLiteral("&Support Page"), language);
}
QString MenuHelpVantorelHome(const QString& language) {
    return lookup("Loc.MenuHelpVantorelHome", QStringLiteral("&Vantorel Home"), language);
}
QString MenuHelpAbout(const QString& language) {
    return lookup("Loc.MenuHelpAbout", QStringLiteral("&About Vantorel Server Vuzevav..."), language);
}
QString VantorelURL(const QString& language) {
    return lookup("Loc.VantorelURL", Setting(HomePageSetting), language);
}
QString VantorelURLSupport(const QString& language) {
    return lookup("Loc.VantorelURLSupport", Setting(SupportPageSetting), language);
}
QString VantorelURLManual(const QString& language) {
    return lookup("Loc.VantorelURLManual", Setting(ManualPageSetting), language);
}
QString ServerStatusInactive(const QString& language) {
    return lookup("Loc.ServerStatusInactive", QStringLiteral("Inactive"), language);
}
QString ServerStatusStarting(const QString& language) {
    return lookup("Loc.ServerStatusStarting", QStringLiteral("Starting"), language);
}
QString ServerStatusActive(const QString& language) {
    return lookup("Loc.ServerStatusActive", QStringLiteral("Active"), language);
}
QString ServerStatusClosing(const QString& language) {
    return lookup("Loc.ServerStatusClosing", QStringLiteral("Closing"), language);
}
QString MainWindowStartServer(const QString& language) {
    return lookup("Loc.MainWindowStartServer", QStringLiteral("Start Server"), language);
}
QString MainWindowStopServer(const QString& language) {
    return lookup("Loc.MainWindowStopServer", QStringLiteral("Stop Server"), language);
}
QString MainWindowStartButtonAskUserCount(const QString& language) {
    return lookup("Loc.MainWindowStartButtonAskUserCount",
                  QStringLiteral("$count users are connected to the server. If you stop the server now, all "
                                 "unsaved data of these users will be lost. Do you want to continue?"),
                  language);
}
QString MainWindowUpdateUserCount(const QString& language) {
    return lookup("Loc.MainWindowUpdateUserCount", QStringLiteral("$user logged in (of $max)"), language);
}
QString MainWindowRemoveUser(const QString& language) {
    return lookup("Loc.MainWindowRemoveUser", QStringLiteral("Remove user"), language);
}
QString MainWindowKillVantorel(const QString& language) {
    return lookup("Loc.MainWindowKillVantorel", QStringLiteral("Killall Processes"), language);
}
QString MainWindowDataFolderNotFound(const QString& language) {
    return lookup("Loc.MainWindowDataFolderNotFound", QStringLiteral("Data folder of this server not found."),
                  language);
}
QString MainWindowRemoveServerAsk(const QString& language) {
    return lookup("Loc.MainWindowRemoveServerAsk",
                  QStringLiteral("Do you really want to remove this server?"), language);
}
QString MainWindowRemoveServerConfirm(const QString& language) {
    return lookup(
        "Loc.MainWindowRemoveServerConfirm",
        QStringLiteral("The server configuration was removed. Please remove the database folder manually."),
        language);
}
QString RegistryDeleteError(const QString& language) {
    return lookup("Loc.RegistryDeleteError", QStringLiteral("Error: Can't delete this item from registry."),
                  language);
}
QString PrefPanelServerQuitFirst(const QString& language) {
    return lookup("Loc.PrefPanelServerQuitFirst", QStringLiteral("Please stop the server first."), language);
}
QString BackupSelectRestoreFile(const QString& language) {
    return lookup("Loc.BackupSelectRestoreFile", QStringLiteral("Select backup file"), language);
}
QString MenuBackupRestoreDisconnect(const QString& language) {
    return lookup("Loc.MenuBackupRestoreDisconnect", QStringLiteral("Restore: Disconnecting database"),
                  language);
}
QString MenuBackupRestoreCancelled(const QString& language) {
    return lookup("Loc.MenuBackupRestoreCancelled", QStringLiteral("Restore cancelled"), language);
}
QString RestoreProgress(const QString& language) {
    return lookup("Loc.RestoreProgress", QStringLiteral("Restore in progress"), language);
}
QString RestoreCompleted(const QString& language) {
    return lookup("Loc.RestoreCompleted", QStringLiteral("Restore completed"), language);
}
QString RestoreRestart(const QString& language) {
    return lookup("Loc.RestoreRestart", QStringLiteral("Restarting database"), language);
}
QString RestoreRestartCompleted(const QString& language) {
    return lookup("Loc.RestoreRestartCompleted", QStringLiteral("Restore and restart completed"), language);
}
QString RestoreFailed(const QString& language) {
    return lookup("Loc.RestoreFailed",
                  QStringLiteral("Restore of backup failed. Please contact our customer support."), language);
}
QString DatabaseAlreadyRunning(const QString& language) {
    return lookup("Loc.DatabaseAlreadyRunning",
                  QStringLiteral("Database is already running. Please first stop other Vantorel versions."),
                  language);
}
QString PrefPanelTitle(const QString& language) {
    return lookup("Loc.PrefPanelTitle", QStringLiteral("Preferences"), language);
}
QString PrefPanelGeneral(const QString& language) {
    return lookup("Loc.PrefPanelGeneral", QStringLiteral("General"), language);
}
QString PrefPanelServer(const QString& language) {
    return lookup("Loc.PrefPanelServer", QStringLiteral("Server"), language);
}
QString PrefPanelDatabase(const QString& language) {
    return lookup("Loc.PrefPanelDatabase", QStringLiteral("Database"), language);
}
QString PrefPanelModules(const QString& language) {
    return lookup("Loc.PrefPanelModules", QStringLiteral("Modules"), language);
}
QString PrefPanelBackup(const QString& language) {
    return lookup("Loc.PrefPanelBackup", QStringLiteral("Backup"), language);
}
QString PrefPanelSelectItem(const QString& language) {
    return lookup("Loc.PrefPanelSelectItem", QStringLiteral("Please select an item from the list"), language);
}
QString PrefPanelServerHelp(const QString& language) {
    return lookup("Loc.PrefPanelServerHelp",
                  QStringLiteral("Changes will be applied upon next server start."), language);
}
QString PrefPanelGeneralServerID(const QString& language) {
    return lookup("Loc.PrefPanelGeneralServerID", QStringLiteral("Server ID"), language);
}
QString PrefPanelGeneralServerName(const QString& language) {
    return lookup("Loc.PrefPanelGeneralServerName", QStringLiteral("Server name"), language);
}
QString PrefPanelGeneralInternalPort(const QString& language) {
    return lookup("Loc.PrefPanelGeneralInternalPort", QStringLiteral("Internal port"), language);
}
QString PrefPanelGeneralDataPath(const QString& language) {
    return lookup("Loc.PrefPanelGeneralDataPath", QStringLiteral("Data folder"), language);
}
QString PrefPanelGeneralPortRange(const QString& language) {
    return lookup("Loc.PrefPanelGeneralPortRange",
                  QStringLiteral("The internal port must be between 10,000 and 44,000."), language);
}
QString PrefPanelGeneralNameError(const QString& language) {
    return lookup("Loc.PrefPanelGeneralNameError", QStringLiteral("Please enter a server name."), language);
}
QString PrefPanelGeneralNoDatabase(const QString& language) {
    return lookup("Loc.PrefPanelGeneralNoDatabase",
                  QStringLiteral("The selected folders does not contain a database."), language);
}
QString PrefPanelServerInternalAccess(const QString& language) {
    return lookup("Loc.PrefPanelServerInternalAccess", QStringLiteral("Internal Access"), language);
}
QString PrefPanelServerInternalAccessHelp(const QString& language) {
    return lookup("Loc.PrefPanelServerInternalAccessHelp",
                  QStringLiteral("Access via dynamic internal ports after login (maximum speed). External "
                                 "Access still possible if you don't activate firewall and IP blocking."),
                  language);
}
QString PrefPanelServerExternalAccess(const QString& language) {
    return lookup("Loc.PrefPanelServerExternalAccess", QStringLiteral("External access"), language);
}
QString PrefPanelServerExternalAccessHelp(const QString& language) {
    return lookup("Loc.PrefPanelServerExternalAccessHelp",
                  QStringLiteral("Access via this port only (needs to be enabled in router and firewall)."),
                  language);
}
QString PrefPanelServerPort(const QString& language) {
    return lookup("Loc.PrefPanelServerPort", QStringLiteral("Port"), language);
}
QString PrefPanelServerPortHelp(const QString& language) {
    return lookup("Loc.PrefPanelServerPortHelp", QStringLiteral("Internal and external Port need to differ."),
                  language);
}
QString PrefPanelServerIP(const QString& language) {
    return lookup("Loc.PrefPanelServerIP", QStringLiteral("IP"), language);
}
QString PrefPanelServerIPHelp(const QString& language) {
    return lookup("Loc.PrefPanelServerIPHelp",
                  QStringLiteral("Change only if multiple network connections are available."), language);
}
QString PrefPanelServerBlock(const QString& language) {
    return lookup("Loc.PrefPanelServerBlock", QStringLiteral("Block clients with unknown IP address"),
                  language);
}
QString PrefPanelServerBlockHelp(const QString& language) {
    return lookup("Loc.PrefPanelServerBlockHelp", QStringLiteral("Limits access to specific IP adresses."),
                  language);
}
QString PrefPanelServerEditFilter(const QString& language) {
    return lookup("Loc.PrefPanelServerEditFilter", QStringLiteral("Edit list of approved IP addresses..."),
                  language);
}
QString PrefPanelServerTAN(const QString& language) {
    return lookup("Loc.PrefPanelServerTAN", QStringLiteral("Enable acces with TAN"), language);
}
QString PrefPanelServerTANHelp(const QString& language) {
    return lookup("Loc.PrefPanelServerTANHelp",
                  QStringLiteral("Access with unknown IP, if the proper TAN was entered."), language);
}
QString PrefPanelServerQuality(const QString& language) {
    return lookup("Loc.PrefPanelServerQuality", QStringLiteral("High password quality required"), language);
}
QString PrefPanelServerQualityHelp(const QString& language) {
    return lookup("Loc.PrefPanelServerQualityHelp",
                  QStringLiteral("Requires a minimum lenght of 6 characters including 1 number."), language);
}
QString PrefPanelServerStartFirst(const QString& language) {
    return lookup("Loc.PrefPanelServerStartFirst", QStringLiteral("Please start the server first."),
                  language);
}
QString IPFilterTitle(const QString& language) {
    return lookup("Loc.IPFilterTitle", QStringLiteral("Approved IP addresses"), language);
}
QString PrefPanelDatabaseTuning(const QString& language) {
    return lookup("Loc.PrefPanelDatabaseTuning", QStringLiteral("Database tuning"), language);
}
QString PrefPanelDatabaseTuningHelp(const QString& language) {
    return lookup("Loc.PrefPanelDatabaseTuningHelp",
                  QStringLiteral("Database tuningoptions depending on hardware settings."), language);
}
QString PrefPanelDatabaseDump(const QString& language) {
    return lookup("Loc.PrefPanelDatabaseDump", QStringLiteral("Export contents"), language);
}
QString PrefPanelDatabaseDumpHelp(const QString& language) {
    return lookup("Loc.PrefPanelDatabaseDumpHelp",
                  QStringLiteral("Exports the complete database into text files inside a folder 'Export'."),
                  language);
}
QString PrefPanelDatabaseLoad(const QString& language) {
    return lookup("Loc.PrefPanelDatabaseLoad", QStringLiteral("Import contents"), language);
}
QString PrefPanelDatabaseLoadHelp(const QString& language) {
    return lookup("Loc.PrefPanelDatabaseLoadHelp",
                  QStringLiteral("Imports text files from the folder 'Export' into a new, empty database."),
                  language);
}
QString PrefPanelDatabaseLoadReally(const QString& language) {
    return lookup("Loc.PrefPanelDatabaseLoadReally",
                  QStringLiteral("All exiting data will be overwritten. Do you want to continue?"), language);
}
QString PrefPanelDatabaseReindex(const QString& language) {
    return lookup("Loc.PrefPanelDatabaseReindex", QStringLiteral("Rebuild index"), language);
}
QString PrefPanelDatabaseReindexHelp(const QString& language) {
    return lookup("Loc.PrefPanelDatabaseReindexHelp", QStringLiteral("Might solve database problems."),
                  language);
}
QString PrefPanelModulesAdd(const QString& language) {
    return lookup("Loc.PrefPanelModulesAdd", QStringLiteral("Add Module"), language);
}
QString PrefPanelModulesShow(const QString& language) {
    return lookup("Loc.PrefPanelModulesShow", QStringLiteral("Show modules folder"), language);
}
QString ModuleManagerAddConfirmation(const QString& language) {
    return lookup("Loc.ModuleManagerAddConfirmation",
                  QStringLiteral("The module has been added. Please restart the server to activate it."),
                  language);
}
QString ModuleManagerDeactivateConfirmation(const QString& language) {
    return lookup("Loc.ModuleManagerDeactivateConfirmation",
                  QStringLiteral("Module has been moved to the \"Deactivated Modules\" folder. To activate "
                                 "the changes, please restart the server."),
                  language);
}
QString PrefPanelBackupHelp(const QString& language) {
    return lookup(
        "Loc.PrefPanelBackupHelp",
        QStringLiteral("Automatically creates backup. Additionally, you should make a manual backup "
                       "regularily on an external medium e.g. DVD. Keep separately e.g. bank safe."),
        language);
}
QString PrefPanelBackupInterval(const QString& language) {
    return lookup("Loc.PrefPanelBackupInterval", QStringLiteral("Backup interval"), language);
}
QString PrefPanelBackupIntervalMulti(const QString& language) {
    return lookup("Loc.PrefPanelBackupIntervalMulti", QStringLiteral("Multiple times daily"), language);
}
QString PrefPanelBackupIntervalDaily(const QString& language) {
    return lookup("Loc.PrefPanelBackupIntervalDaily", QStringLiteral("Daily"), language);
}
QString PrefPanelBackupIntervalWeekly(const QString& language) {
    return lookup("Loc.PrefPanelBackupIntervalWeekly", QStringLiteral("Weekly"), language);
}
QString PrefPanelBackupIntervalMonthly(const QString& language) {
    return lookup("Loc.PrefPanelBackupIntervalMonthly", QStringLiteral("Monthly"), language);
}
QString PrefPanelBackupTime(const QString& language) {
    return lookup("Loc.PrefPanelBackupTime", QStringLiteral("Time"), language);
}
QString PrefPanelBackupTarget(const QString& language) {
    return lookup("Loc.PrefPanelBackupTarget", QStringLiteral("Backup target folder"), language);
}
QString PrefPanelBackupSelectFolder(const QString& language) {
    return lookup("Loc.PrefPanelBackupSelectFolder", QStringLiteral("Select folder..."), language);
}
QString PrefPanelBackupKeep(const QString& language) {
    return lookup("Loc.PrefPanelBackupKeep", QStringLiteral("Max. number of copies"), language);
}
QString PrefPanelBackupKeepFirstOfMonth(const QString& language) {
    return lookup("Loc.PrefPanelBackupKeepFirstOfMonth", QStringLiteral("Keep first backup of each month"),
                  language);
}
QString AddServerDialog(const QString& language) {
    return lookup("Loc.AddServerDialog", QStringLiteral("Add server"), language);
}
QString AddServerDialogConfirm(const QString& language) {
    return lookup(
        "Loc.AddServerDialogConfirm",
        QStringLiteral("On server startup a new database will be created. Login from client with user \"") +
            InitialAccountUser() + QStringLiteral("\" and passwort \"") + InitialAccountPassword() +
            QStringLiteral("\"."),
        language);
}
QString AddServerDialogWriteError(const QString& language) {
    return lookup("Loc.AddServerDialogWriteError",
                  QStringLiteral("Error: Can't write configuration to registry."), language);
}
QString AddServerDialogModulesFolderError(const QString& language) {
    return lookup("Loc.AddServerDialogModulesFolderError",
                  QStringLiteral("Error: The folder \"Modules\" can not be placed inside the folder "
                                 "\"Database\". Please move the folder \"Modules\" one level higher."),
                  language);
}
QString AboutWindowCopyright(const QString& language) {
    return lookup("Loc.AboutWindowCopyright", Setting(CopyrightSetting), language);
}
QString AboutWindowVisitWebsite(const QString& language) {
    return lookup("Loc.AboutWindowVisitWebsite",
                  QStringLiteral("Please visit our website: ") + Setting(HomePageSetting), language);
}
QString ModuleManager(const QString& language) {
    return lookup("Loc.ModuleManager", QStringLiteral("Modules manager"), language);
}
QString ModuleManagerExport(const QString& language) {
    return lookup("Loc.ModuleManagerExport", QStringLiteral("Export"), language);
}
QString ModuleManagerGroupFields(const QString& language) {
    return lookup("Loc.ModuleManagerGroupFields", QStringLiteral("Fields"), language);
}
QString ModuleManagerGroupLists(const QString& language) {
    return lookup("Loc.ModuleManagerGroupLists", QStringLiteral("Lists"), language);
}
QString ModuleManagerGroupValueLists(const QString& language) {
    return lookup("Loc.ModuleManagerGroupValueLists", QStringLiteral("Value lists"), language);
}
QString ModuleManagerGroupCounters(const QString& language) {
    return lookup("Loc.ModuleManagerGroupCounters", QStringLiteral("Counters"), language);
}
QString ModuleManagerGroupNavigationBar(const QString& language) {
    return lookup("Loc.ModuleManagerGroupNavigationBar", QStringLiteral("Navigation bar"), language);
}
QString ModuleManagerGroupModuleSettings(const QString& language) {
    return lookup("Loc.ModuleManagerGroupModuleSettings", QStringLiteral("Module settings"), language);
}
QString ModuleManagerGroupInfo(const QString& language) {
    return lookup("Loc.ModuleManagerGroupInfo", QStringLiteral("Module info"), language);
}
QString ModuleManagerGroupText(const QString& language) {
    return lookup("Loc.ModuleManagerGroupText", QStringLiteral("Text"), language);
}
QString ModuleManagerGroupGraphics(const QString& language) {
    return lookup("Loc.ModuleManagerGroupGraphics", QStringLiteral("Graphics"), language);
}
QString ModuleManagerGroupColors(const QString& language) {
    return lookup("Loc.ModuleManagerGroupColors", QStringLiteral("Colors"), language);
}
QString ModuleManagerGroupDocuments(const QString& language) {
    return lookup("Loc.ModuleManagerGroupDocuments", QStringLiteral("Documents"), language);
}
QString ModuleManagerGroupReports(const QString& language) {
    return lookup("Loc.ModuleManagerGroupReports", QStringLiteral("Reports"), language);
}
QString ModuleManagerGroupStyles(const QString& language) {
    return lookup("Loc.ModuleManagerGroupStyles", QStringLiteral("Style sheets"), language);
}
QString ModuleManagerGroupPrintForms(const QString& language) {
    return lookup("Loc.ModuleManagerGroupPrintForms", QStringLiteral("Print forms"), language);
}
QString ModuleManagerSaveChanges(const QString& language) {
    return lookup("Loc.ModuleManagerSaveChanges", QStringLiteral("Do you want to save changes?"), language);
}
QString ModuleManagerIfDontSave(const QString& language) {
    return lookup("Loc.ModuleManagerIfDontSave",
                  QStringLiteral("If you don't save, your changes will be lost."), language);
}
QString ModuleManagerExportError(const QString& language) {
    return lookup("Loc.ModuleManagerExportError", QStringLiteral("The module could not be exported."),
                  language);
}
QString ModuleManagerProtectedError(const QString& language) {
    return lookup("Loc.ModuleManagerProtectedError",
                  QStringLiteral("This action is not allowed because the module is protected."), language);
}
QString ModuleExport(const QString& language) {
    return lookup("Loc.ModuleExport", QStringLiteral("Export module"), language);
}
QString ModuleExportName(const QString& language) {
    return lookup("Loc.ModuleExportName", QStringLiteral("Module name"), language);
}
QString ModuleExportVersion(const QString& language) {
    return lookup("Loc.ModuleExportVersion", QStringLiteral("Version"), language);
}
QString ModuleExportBeta(const QString& language) {
    return lookup("Loc.ModuleExportBeta", QStringLiteral("Beta"), language);
}
QString ModuleExportDeveloper(const QString& language) {
    return lookup("Loc.ModuleExportDeveloper", QStringLiteral("Developer"), language);
}
QString ModuleExportEmail(const QString& language) {
    return lookup("Loc.ModuleExportEmail", QStringLiteral("Email"), language);
}
QString ModuleExportWebsite(const QString& language) {
    return lookup("Loc.ModuleExportWebsite", QStringLiteral("Website"), language);
}
QString ModuleExportID(const QString& language) {
    return lookup("Loc.ModuleExportID", QStringLiteral("Module ID"), language);
}
QString ModuleExportGetID(const QString& language) {
    return lookup("Loc.ModuleExportGetID", QStringLiteral("Get ID"), language);
}
QString ModuleExportProtected(const QString& language) {
    return lookup("Loc.ModuleExportProtected", QStringLiteral("Protected"), language);
}
QString ModuleExportPassword(const QString& language) {
    return lookup("Loc.ModuleExportPassword", QStringLiteral("Password"), language);
}
QString ModuleExportExport(const QString& language) {
    return lookup("Loc.ModuleExportExport", QStringLiteral("Export"), language);
}
QString AAdd(const QString& language) {
    return lookup("Loc.AAdd", QStringLiteral("Add"), language);
}
QString ACancel(const QString& language) {
    return lookup("Loc.ACancel", QStringLiteral("Cancel"), language);
}
QString AContinue(const QString& language) {
    return lookup("Loc.AContinue", QStringLiteral("Continue"), language);
}
QString ACopy(const QString& language) {
    return lookup("Loc.ACopy", QStringLiteral("Copy"), language);
}
QString ADeactivate(const QString& language) {
    return lookup("Loc.ADeactivate", QStringLiteral("Deactivate"), language);
}
QString ADiscard(const QString& language) {
    return lookup("Loc.ADiscard", QStringLiteral("Discard"), language);
}
QString AEdit(const QString& language) {
    return lookup("Loc.AEdit", QStringLiteral("Edit"), language);
}
QString APaste(const QString& language) {
    return lookup("Loc.APaste", QStringLiteral("Paste"), language);
}
QString ARemove(const QString& language) {
    return lookup("Loc.ARemove", QStringLiteral("Remove"), language);
}
QString ASave(const QString& language) {
    return lookup("Loc.ASave", QStringLiteral("Save"), language);
}
QString ASaveChanges(const QString& language) {
    return lookup("Loc.ASaveChanges", QStringLiteral("Do you want to save your changes?"), language);
}
QString AStop(const QString& language) {
    return lookup("Loc.AStop", QStringLiteral("Stop"), language);
}

} // namespace Loc
