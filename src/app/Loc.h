#pragma once
// The table of user-visible texts and the user's language code.
//
// Every text is fetched by key through Qt's translation lookup (context "Loc", source text
// "Loc.<Key>"); where no translator knows the key, the default text below is returned exactly,
// placeholders ("$count", "$user", "$max") and "&" access-key marks included. Nothing is cached.
//
// A few defaults are installation settings rather than fixed words (web addresses, copyright
// wording, the initial login account of a new database). They live in the registry key
// SettingsKey and fall back to built-in defaults; the control program reads the same values.
#include <functional>
#include <QString>

namespace Loc {

// ISO 639 code of the user's language; "" until Init() has run.
extern QString Language;

// Reads the user's language into Language ("en" when the locale reports none). A failure is
// reported as "Loc.Init" and leaves Language as it was.
void Init();
// The same, with the locale reader given (the default reads platform::userLanguageCode()).
void Init(const std::function<QString()>& readLanguageCode);

// --- Settings -------------------------------------------------------------------------------
inline constexpr const char* SettingsKey = "HKEY_CURRENT_USER\\Software\\Vantorel\\Settings";
inline constexpr const char* InitialAccountUserSetting = "InitialAccountUser";
inline constexpr const char* InitialAccountPasswordSetting = "InitialAccountPassword";
inline constexpr const char* HomePageSetting = "HomePageURL";
inline constexpr const char* SupportPageSetting = "SupportPageURL";
inline constexpr const char* ManualPageSetting = "ManualURL";
inline constexpr const char* CopyrightSetting = "Copyright";

// The setting's text from the registry; its built-in default when missing, empty or unreadable.
QString Setting(const char* name);
// The built-in default of a setting ("" for an unknown name).
QString SettingDefault(const char* name);

// User name and password of the login account a server creates with a new database.
QString InitialAccountUser();
QString InitialAccountPassword();

// --- Texts ----------------------------------------------------------------------------------
QString MenuFile(const QString& language = {});
QString MenuFileAddServer(const QString& language = {});
QString MenuFileRemoveServer(const QString& language = {});
QString MenuFileServerLog(const QString& language = {});
QString MenuFilePreferences(const QString& language = {});
QString MenuFileQuit(const QString& language = {});
QString MenuFileQuitShortcut(const QString& language = {});
QString MenuEdit(const QString& language = {});
QString MenuEditUndo(const QString& language = {});
QString MenuEditCut(const QString& language = {});
QString MenuEditCopy(const QString& language = {});
QString MenuEditPaste(const QString& language = {});
QString MenuEditClear(const QString& language = {});
QString MenuEditSelectAll(const QString& language = {});
QString MenuBackup(const QString& language = {});
QString MenuBackupCreate(const QString& language = {});
QString MenuBackupCreateAs(const QString& language = {});
QString MenuBackupRestoreFrom(const QString& language = {});
QString MenuBackupOpenLog(const QString& language = {});
QString MenuHelp(const QString& language = {});
QString MenuHelpManual(const QString& language = {});
QString MenuHelpSupportPage(const QString& language = {});
QString MenuHelpVantorelHome(const QString& language = {});
QString MenuHelpAbout(const QString& language = {});
QString VantorelURL(const QString& language = {});
QString VantorelURLSupport(const QString& language = {});
QString VantorelURLManual(const QString& language = {});
QString ServerStatusInactive(const QString& language = {});
QString ServerStatusStarting(const QString& language = {});
QString ServerStatusActive(const QString& language = {});
QString ServerStatusClosing(const QString& language = {});
QString MainWindowStartServer(const QString& language = {});
QString MainWindowStopServer(const QString& language = {});
QString MainWindowStartButtonAskUserCount(const QString& language = {});
QString MainWindowUpdateUserCount(const QString& language = {});
QString MainWindowRemoveUser(const QString& language = {});
QString MainWindowKillVantorel(const QString& language = {});
QString MainWindowDataFolderNotFound(const QString& language = {});
QString MainWindowRemoveServerAsk(const QString& language = {});
QString MainWindowRemoveServerConfirm(const QString& language = {});
QString RegistryDeleteError(const QString& language = {});
QString PrefPanelServerQuitFirst(const QString& language = {});
QString BackupSelectRestoreFile(const QString& language = {});
QString MenuBackupRestoreDisconnect(const QString& language = {});
// Texts of the Restore From command's check of the chosen file, made before anything stops:
// the backup line while it runs, and the message for a file a restore cannot use ("$file" its
// full path, "$reason" why).
QString MenuBackupRestoreChecking(const QString& language = {});
QString MenuBackupRestoreUnusable(const QString& language = {});
QString MenuBackupRestoreCancelled(const QString& language = {});
QString RestoreProgress(const QString& language = {});
QString RestoreCompleted(const QString& language = {});
QString RestoreRestart(const QString& language = {});
QString RestoreRestartCompleted(const QString& language = {});
QString RestoreFailed(const QString& language = {});
QString DatabaseAlreadyRunning(const QString& language = {});
QString PrefPanelTitle(const QString& language = {});
QString PrefPanelGeneral(const QString& language = {});
QString PrefPanelServer(const QString& language = {});
QString PrefPanelDatabase(const QString& language = {});
QString PrefPanelModules(const QString& language = {});
QString PrefPanelBackup(const QString& language = {});
QString PrefPanelSelectItem(const QString& language = {});
QString PrefPanelServerHelp(const QString& language = {});
QString PrefPanelGeneralServerID(const QString& language = {});
QString PrefPanelGeneralServerName(const QString& language = {});
QString PrefPanelGeneralInternalPort(const QString& language = {});
QString PrefPanelGeneralDataPath(const QString& language = {});
QString PrefPanelGeneralPortRange(const QString& language = {});
QString PrefPanelGeneralNameError(const QString& language = {});
QString PrefPanelGeneralNoDatabase(const QString& language = {});
QString PrefPanelServerInternalAccess(const QString& language = {});
QString PrefPanelServerInternalAccessHelp(const QString& language = {});
QString PrefPanelServerExternalAccess(const QString& language = {});
QString PrefPanelServerExternalAccessHelp(const QString& language = {});
QString PrefPanelServerPort(const QString& language = {});
QString PrefPanelServerPortHelp(const QString& language = {});
QString PrefPanelServerIP(const QString& language = {});
QString PrefPanelServerIPHelp(const QString& language = {});
QString PrefPanelServerBlock(const QString& language = {});
QString PrefPanelServerBlockHelp(const QString& language = {});
QString PrefPanelServerEditFilter(const QString& language = {});
QString PrefPanelServerTAN(const QString& language = {});
QString PrefPanelServerTANHelp(const QString& language = {});
QString PrefPanelServerQuality(const QString& language = {});
QString PrefPanelServerQualityHelp(const QString& language = {});
QString PrefPanelServerStartFirst(const QString& language = {});
QString IPFilterTitle(const QString& language = {});
QString PrefPanelDatabaseTuning(const QString& language = {});
QString PrefPanelDatabaseTuningHelp(const QString& language = {});
QString PrefPanelDatabaseDump(const QString& language = {});
QString PrefPanelDatabaseDumpHelp(const QString& language = {});
QString PrefPanelDatabaseLoad(const QString& language = {});
QString PrefPanelDatabaseLoadHelp(const QString& language = {});
QString PrefPanelDatabaseLoadReally(const QString& language = {});
QString PrefPanelDatabaseReindex(const QString& language = {});
QString PrefPanelDatabaseReindexHelp(const QString& language = {});
QString PrefPanelModulesAdd(const QString& language = {});
QString PrefPanelModulesShow(const QString& language = {});
QString ModuleManagerAddConfirmation(const QString& language = {});
QString ModuleManagerDeactivateConfirmation(const QString& language = {});
QString PrefPanelBackupHelp(const QString& language = {});
QString PrefPanelBackupInterval(const QString& language = {});
QString PrefPanelBackupIntervalMulti(const QString& language = {});
QString PrefPanelBackupIntervalDaily(const QString& language = {});
QString PrefPanelBackupIntervalWeekly(const QString& language = {});
QString PrefPanelBackupIntervalMonthly(const QString& language = {});
QString PrefPanelBackupTime(const QString& language = {});
QString PrefPanelBackupTarget(const QString& language = {});
QString PrefPanelBackupSelectFolder(const QString& language = {});
QString PrefPanelBackupKeep(const QString& language = {});
QString PrefPanelBackupKeepFirstOfMonth(const QString& language = {});
QString AddServerDialog(const QString& language = {});
QString AddServerDialogConfirm(const QString& language = {});
QString AddServerDialogWriteError(const QString& language = {});
QString AddServerDialogModulesFolderError(const QString& language = {});
QString AboutWindowCopyright(const QString& language = {});
QString AboutWindowVisitWebsite(const QString& language = {});
QString ModuleManager(const QString& language = {});
QString ModuleManagerExport(const QString& language = {});
QString ModuleManagerGroupFields(const QString& language = {});
QString ModuleManagerGroupLists(const QString& language = {});
QString ModuleManagerGroupValueLists(const QString& language = {});
QString ModuleManagerGroupCounters(const QString& language = {});
QString ModuleManagerGroupNavigationBar(const QString& language = {});
QString ModuleManagerGroupModuleSettings(const QString& language = {});
QString ModuleManagerGroupInfo(const QString& language = {});
QString ModuleManagerGroupText(const QString& language = {});
QString ModuleManagerGroupGraphics(const QString& language = {});
QString ModuleManagerGroupColors(const QString& language = {});
QString ModuleManagerGroupDocuments(const QString& language = {});
QString ModuleManagerGroupReports(const QString& language = {});
QString ModuleManagerGroupStyles(const QString& language = {});
QString ModuleManagerGroupPrintForms(const QString& language = {});
QString ModuleManagerSaveChanges(const QString& language = {});
QString ModuleManagerIfDontSave(const QString& language = {});
QString ModuleManagerExportError(const QString& language = {});
QString ModuleManagerProtectedError(const QString& language = {});
QString ModuleExport(const QString& language = {});
QString ModuleExportName(const QString& language = {});
QString ModuleExportVersion(const QString& language = {});
QString ModuleExportBeta(const QString& language = {});
QString ModuleExportDeveloper(const QString& language = {});
QString ModuleExportEmail(const QString& language = {});
QString ModuleExportWebsite(const QString& language = {});
QString ModuleExportID(const QString& language = {});
QString ModuleExportGetID(const QString& language = {});
QString ModuleExportProtected(const QString& language = {});
QString ModuleExportPassword(const QString& language = {});
QString ModuleExportExport(const QString& language = {});
QString AAdd(const QString& language = {});
QString ACancel(const QString& language = {});
QString AContinue(const QString& language = {});
QString ACopy(const QString& language = {});
QString ADeactivate(const QString& language = {});
QString ADiscard(const QString& language = {});
QString AEdit(const QString& language = {});
QString APaste(const QString& language = {});
QString ARemove(const QString& language = {});
QString ASave(const QString& language = {});
QString ASaveChanges(const QString& language = {});
QString AStop(const QString& language = {});

} // namespace Loc
