#pragma once
// The main window: the drawn server list on the left, the selected server's detail pane on the
// right, the logo bar across the top and the menu bar. One window per run, reached through
// MainWindow::Instance(); the server code reaches it through the window hooks it installs.
#include "app/OneBased.h"
#include "server/WindowHooks.h"
#include "widgets/ServerListHost.h"

#include <functional>
#include <memory>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QVariant>

class Button;
class MediumList;
class MediumStatic;
class MenuBar1;
class NavButtonClass;
class QAction;
class QPainter;
class SmallStatic;
namespace FormBuilder {
class Form;
}
namespace VVuzevav {
class ServerClass;
}
namespace widgets {
class Canvas;
class Label;
} // namespace widgets
namespace mainwindow {
class BackupFileCheck;
}

class MainWindow : public QMainWindow, public VVuzevav::MainWindowHooks, public ServerListHost {
public:
    // The one main window: the first call creates, opens and shows it; later calls (also from
    // inside its own opening) return the same window until it has closed.
    static MainWindow* Instance();
    // The window when one exists, else nullptr; never creates one.
    static MainWindow* Existing();
    ~MainWindow() override;

    // ---- Properties
    OneBased<std::unique_ptr<NavButtonClass>> ServerButtons;
    qint64 LastMove = 0;
    qint64 LastDown = 0;
    bool WhileOpen = false;
    qint64 SelectedServerNum() override { return selected_; }
    void SetSelectedServerNum(qint64 n);

    // Geometry as the settings store it: Left/Top the frame's position, Width/Height the content
    // area that the layout is designed for (530 x 500).
    static constexpr int MinWidth = 530, MinHeight = 360, MaxWidth = 780, MaxHeight = 2000;
    qint64 Left() const;
    qint64 Top() const;
    qint64 Width() const;
    qint64 Height() const;
    void SetContentSize(qint64 width, qint64 height);

    // ---- Layout
    void Layout();
    void CreateControls();
    void _CreateControls0();
    FormBuilder::Form& form() const { return *form_; }

    MediumList* UserList() const;
    SmallStatic* CountTx() const;
    MediumStatic* BackupStatusTx() const;
    widgets::Canvas* ServerStatusCanvas() const;
    Button* StartButton() const;
    Button* KillUserButton() const;
    QWidget* ServerListCanvas() override;
    widgets::Label* ServerNameLabel() const;
    MediumStatic* ServerIDLabel() const;
    QWidget* BackupSeparator() const;
    MediumStatic* ServerStatusTx() const;
    widgets::Canvas* LogoCanvas() const;
    Button* KillVantorelButton() const;

    // ---- Control handlers
    void UserList_Open();
    void UserList_Change();
    void BackupStatusTx_MouseEnter();
    void BackupStatusTx_MouseExit();
    bool BackupStatusTx_MouseDown(qint64 x, qint64 y);
    void BackupStatusTx_MouseUp(qint64 x, qint64 y);
    void ServerStatusCanvas_Paint(QPainter& g);
    void StartButton_Action();
    void KillUserButton_Action();
    void KillUserButton_eOpen();
    void ServerListCanvas_Paint(QPainter& g);
    void ServerListCanvas_MouseMove(qint64 x, qint64 y);
    bool ServerListCanvas_MouseDown(qint64 x, qint64 y);
    void ServerListCanvas_MouseExit();
    void ServerListCanvas_MouseUp(qint64 x, qint64 y);
    // The wheel moves a list longer than its canvas, three entries a notch, never past its ends.
    void ServerListCanvas_MouseWheel(qint64 turn);
    // Scrolls the list so that entry n is seen whole (nothing when it is already).
    void ScrollServerIntoView(qint64 n);
    // How far the drawn list is scrolled up, in pixels; mouse positions on the canvas are list
    // positions less this.
    qint64 ServerListScroll() const { return listScroll_; }
    void ServerIDLabel_Open();
    void ServerIDLabel_MouseEnter();
    void ServerIDLabel_MouseExit();
    bool ServerIDLabel_MouseDown(qint64 x, qint64 y);
    void ServerIDLabel_MouseUp(qint64 x, qint64 y);
    void LogoCanvas_Paint(QPainter& g);
    void KillVantorelButton_Action();
    void KillVantorelButton_eOpen();
    void KillVantorelButton_KeyUp(const QString& key);
    void KillVantorelButton_MouseMove(qint64 x, qint64 y);

    // ---- Menu items of this window's bar, by name. No bar: NilObjectException; an item of
    // another kind than asked: IllegalCastException.
    MenuBar1* menuBar1() const;
#define VZ_MENU_ITEM(Name) QAction* Name() const;
    VZ_MENU_ITEM(MenuHelp)
    VZ_MENU_ITEM(MenuHelpAbout)
    VZ_MENU_ITEM(MenuHelpVantorelHome)
    VZ_MENU_ITEM(UntitledSeparator1)
    VZ_MENU_ITEM(MenuHelpSupportPage)
    VZ_MENU_ITEM(MenuHelpManual)
    VZ_MENU_ITEM(MenuBackup)
    VZ_MENU_ITEM(MenuBackupOpenLog)
    VZ_MENU_ITEM(UntitledSeparator0)
    VZ_MENU_ITEM(MenuBackupRestoreFrom)
    VZ_MENU_ITEM(UntitledSeparator)
    VZ_MENU_ITEM(MenuBackupCreateAs)
    VZ_MENU_ITEM(MenuBackupCreate)
    VZ_MENU_ITEM(MenuEdit)
    VZ_MENU_ITEM(MenuEditSelectAll)
    VZ_MENU_ITEM(UntitledMenu0)
    VZ_MENU_ITEM(MenuEditClear)
    VZ_MENU_ITEM(MenuEditPaste)
    VZ_MENU_ITEM(MenuEditCopy)
    VZ_MENU_ITEM(MenuEditCut)
    VZ_MENU_ITEM(UntitledMenu1)
    VZ_MENU_ITEM(MenuEditUndo)
    VZ_MENU_ITEM(MenuFile)
    VZ_MENU_ITEM(MenuFileQuit)
    VZ_MENU_ITEM(UntitledSeparator3)
    VZ_MENU_ITEM(MenuFilePreferences)
    VZ_MENU_ITEM(UntitledSeparator2)
    VZ_MENU_ITEM(MenuFileServerLog)
    VZ_MENU_ITEM(UntitledSeparator5)
    VZ_MENU_ITEM(MenuFileRemoveServer)
    VZ_MENU_ITEM(MenuFileAddServer)
#undef VZ_MENU_ITEM

    // ---- Window events
    void AddMenuHandlers();
    void Event_Open();
    bool Event_CancelClose(bool appQuitting);
    void Event_EnableMenuItems();
    void Event_Moved();
    void Event_Resized();

    // ---- Menu actions: True when handled (also when the user declined), False after a
    // reported failure or a refusal.
    bool _MenuHelpAbout_Action();
    bool _MenuHelpVantorelHome_Action();
    bool _MenuHelpManual_Action();
    bool _MenuHelpSupportPage_Action();
    bool _MenuBackupCreate_Action();
    bool _MenuBackupOpenLog_Action();
    bool _MenuBackupCreateAs_Action();
    bool _MenuFileAddServer_Action();
    bool _MenuFileRemoveServer_Action();
    bool _MenuFilePreferences_Action();
    bool _MenuFileServerLog_Action();
    bool _MenuFileQuit_Action();
    // Lets the user choose a backup file, checks on a thread of its own that a restore can use it
    // (the backup line says so meanwhile) and only then asks about connected users and sends the
    // short stop that begins the restore. A file that cannot be used is said in a message and
    // nothing stops. True once the check runs.
    bool _MenuBackupRestoreFrom_Action();
    // Whether the file chosen for a restore is being checked.
    bool RestoreFileBeingChecked() const;

    // ---- Methods
    void UpdateStatus() override;
    void UpdateUserCount();
    void UpdateUserList() override;
    void ShowServer();
    void DrawButton(qint64 n) override;
    void CreateServerList();
    qint64 HitButton(qint64 x, qint64 y);
    bool ButtonActive(qint64 n) override;
    void UpdateBackup() override;
    void ShowBackupLog();
    void ShowBackupFolder();
    void SelectServer(const QString& id);
    void SetPreferenceValue(const QString& name, const QVariant& value, const QString& section);
    void SetPreferenceValues(const QList<QPair<QString, QVariant>>& values, const QString& section);
    QVariant ReadPreferenceValue(const QString& name, const QString& section);
    void WriteVuzevavPreferences(bool selectionOnly);
    void ShowServerLog();
    // The selected server's existing "Modules" folder; "" for none.
    QString ModulesFolder();
    void setTrayleftpos(qint64 x, qint64 y);

    // Window hooks for the server code.
    void InvalidateServerList() override;
    void SetUserCounter(const QString& id, qint64 counter) override;

    // Where the logo bar's picture comes from (the shipped picture unless replaced).
    static std::function<QPixmap()> LogoPicture;

    // The registry key of the window settings.
    static const QString PreferencesKey;
    // Where the application is known to be quitting (Quit chosen, or the application's own
    // quit); a close then does not ask to quit again.
    static bool ApplicationQuitting;

protected:
    MainWindow();
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The selected server: NilObjectException for no selection or an empty element,
    // OutOfBoundsException beyond the list.
    std::shared_ptr<VVuzevav::ServerClass> selectedServer() const;
    // Asks the stop question for count users; true only for the action button.
    bool confirmStop(qint64 count);
    void refreshMenus();
    void applyStoredGeometry();
    void openLog(const QString& fileName);
    // The restore goes on once its file was checked: for server only (not one selected since),
    // while it is still the one shown, still running and not restoring already.
    void restoreFileChecked(const std::weak_ptr<VVuzevav::ServerClass>& server, const QString& path, bool ok,
                            const QString& reason);
    mainwindow::BackupFileCheck* restoreCheck_ = nullptr; // the check under way (one at a time), a child

    static QPointer<MainWindow> instance_;
    FormBuilder::Form* form_ = nullptr;
    QWidget* content_ = nullptr;
    qint64 selected_ = 0;
    qint64 listScroll_ = 0;
    // The largest scroll the list can take at the canvas's present height.
    qint64 maxListScroll();
    bool logoFailureReported_ = false;
    bool storeGeometry_ = false; // set once the window is shown after its opening
};
