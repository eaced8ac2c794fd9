// The main window's commands: the detail pane's buttons and the menu items.
#include "ui/main/MainWindow.h"
#include "ui/main/MainWindowText.h"
#include "ui/main/MenuBar1.h"

#include "app/BuilderModule.h"
#include "app/HandleModule.h"
#include "app/Keyword.h"
#include "app/Loc.h"
#include "platform/Prompt.h"
#include "platform/Registry.h"
#include "platform/Shell.h"
#include "server/VVuzevav.h"
#include "ui/EntryPoints.h"
#include "ui/QuitCheck.h"
#include "widgets/Widgets.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

// The letter case of the status is ignored, so "Active" and "active" both count. An empty status
// does not, nor does other text, which is why callers that need a server that does not run at all
// test for an empty status instead.
bool isActive(const QString& status) {
    return status.compare(QLatin1String("active"), Qt::CaseInsensitive) == 0;
}

} // namespace

// ---------------------------------------------------------------- detail pane buttons

bool MainWindow::confirmStop(qint64 count) {
    const QString answer = BuilderModule::AskUser(
        QString(), mainwindow::FillCount(Loc::MainWindowStartButtonAskUserCount(), count), Loc::AStop(),
        Loc::ACancel(), QString(), false);
    // Only the action button goes on: an answer after a failed question is no consent.
    return Keyword::is(answer, Keyword::Action);
}

// One button starts and stops: the status at the moment of the click decides. Whatever is not
// active goes to Start(), also a status that is neither empty nor active.
void MainWindow::StartButton_Action() {
    guarded("MainWindow.StartButton.Action", [&] {
        // The shared pointer keeps this server alive while the question is open, and the stop goes
        // to it even if another server has been selected meanwhile. With nothing selected this
        // throws, and nothing below runs.
        const auto s = selectedServer();
        if (!isActive(s->Status)) {
            s->Start();
            UpdateStatus();
            return;
        }
        // The count is the number of rows shown in the user list, not a fresh query to the server.
        // With 0 rows the server is stopped without a question.
        const qint64 users = UserList()->ListCount();
        if (users > 0) {
            if (!confirmStop(users)) return;
            // The question was modal: the server may have stopped meanwhile.
            if (!isActive(s->Status)) {
                // Already no longer active: no stop is sent, only the display is brought up to
                // date.
                UpdateStatus();
                return;
            }
        }
        s->Stop(QString());
        UpdateStatus();
    });
}

// Sends RemoveUser with the text in column 3 of the selected row. A change to the order of the
// list's columns has to be followed here and in KillVantorelButton_Action().
void MainWindow::KillUserButton_Action() {
    guarded("MainWindow.KillUserButton.Action", [&] {
        const auto s = selectedServer();
        MediumList* list = UserList();
        const qint64 row = list->ListIndex();
        // A negative index means that no row is selected; row 0 is a valid choice, so the test
        // must not become "row <= 0".
        if (row < 0) return;
        s->Send(Keyword::RemoveUser, list->Cell(row, 3));
    });
}

void MainWindow::KillUserButton_eOpen() {
    guarded("MainWindow.KillUserButton.eOpen", [&] { KillUserButton()->Enable(false); });
}

// Sends the same command from the same cell as KillUserButton_Action(). The two bodies are
// separate, so a change to one does not reach the other.
void MainWindow::KillVantorelButton_Action() {
    guarded("MainWindow.KillVantorelButton.Action", [&] {
        const auto s = selectedServer();
        MediumList* list = UserList();
        const qint64 row = list->ListIndex();
        if (row < 0) return;
        s->Send(Keyword::RemoveUser, list->Cell(row, 3));
    });
}

void MainWindow::KillVantorelButton_eOpen() {
    guarded("MainWindow.KillVantorelButton.eOpen", [&] { KillVantorelButton()->Enable(false); });
}

void MainWindow::KillVantorelButton_KeyUp(const QString& key) {
    platform::prompt().message(key, platform::Icon::None);
}

void MainWindow::KillVantorelButton_MouseMove(qint64, qint64) {}

// ---------------------------------------------------------------- menu items

MenuBar1* MainWindow::menuBar1() const {
    // The cast gives null both when there is no menu widget and when it is of another class, so
    // both end in the same exception.
    auto* bar = qobject_cast<MenuBar1*>(menuWidget());
    if (!bar) throw platform::NilObjectException(QStringLiteral("the window has no menu bar"));
    return bar;
}

namespace {
// Looks the item up by name at each call and keeps no pointer. An unknown name and a wrong kind
// throw different exceptions, so a misspelt name can be told from an item created as another kind.
QAction* menuItem(const MenuBar1* bar, const char* name, MenuBar1::Kind kind) {
    QAction* item = bar->item(QLatin1String(name));
    if (!item) throw platform::NilObjectException(QStringLiteral("no menu item ") + QLatin1String(name));
    if (MenuBar1::kindOf(item) != kind)
        throw platform::IllegalCastException(QStringLiteral("menu item of another kind: ") +
                                             QLatin1String(name));
    return item;
}
} // namespace

// The name serves as both the method's name and the lookup text: VZ_MENU_ITEM(MenuFileQuit, Quit)
// defines MainWindow::MenuFileQuit(), which asks the bar for "MenuFileQuit" and expects
// Kind::Quit. Each entry needs its declaration in the header's list of the same names, or it does
// not compile.
#define VZ_MENU_ITEM(Name, K)                                                                                \
    QAction* MainWindow::Name() const {                                                                      \
        return menuItem(menuBar1(), #Name, MenuBar1::Kind::K);                                               \
    }
VZ_MENU_ITEM(MenuHelp, Plain)
VZ_MENU_ITEM(MenuHelpAbout, ApplicationMenu)
VZ_MENU_ITEM(MenuHelpVantorelHome, Plain)
VZ_MENU_ITEM(UntitledSeparator1, Plain)
VZ_MENU_ITEM(MenuHelpSupportPage, Plain)
VZ_MENU_ITEM(MenuHelpManual, Plain)
VZ_MENU_ITEM(MenuBackup, Plain)
VZ_MENU_ITEM(MenuBackupOpenLog, Plain)
VZ_MENU_ITEM(UntitledSeparator0, Plain)
VZ_MENU_ITEM(MenuBackupRestoreFrom, Plain)
VZ_MENU_ITEM(UntitledSeparator, Plain)
VZ_MENU_ITEM(MenuBackupCreateAs, Plain)
VZ_MENU_ITEM(MenuBackupCreate, Plain)
VZ_MENU_ITEM(MenuEdit, Plain)
VZ_MENU_ITEM(MenuEditSelectAll, Plain)
VZ_MENU_ITEM(UntitledMenu0, Plain)
VZ_MENU_ITEM(MenuEditClear, Plain)
VZ_MENU_ITEM(MenuEditPaste, Plain)
VZ_MENU_ITEM(MenuEditCopy, Plain)
VZ_MENU_ITEM(MenuEditCut, Plain)
VZ_MENU_ITEM(UntitledMenu1, Plain)
VZ_MENU_ITEM(MenuEditUndo, Plain)
VZ_MENU_ITEM(MenuFile, Plain)
VZ_MENU_ITEM(MenuFileQuit, Quit)
VZ_MENU_ITEM(UntitledSeparator3, Plain)
VZ_MENU_ITEM(MenuFilePreferences, Preferences)
VZ_MENU_ITEM(UntitledSeparator2, Plain)
VZ_MENU_ITEM(MenuFileServerLog, Plain)
VZ_MENU_ITEM(UntitledSeparator5, Plain)
VZ_MENU_ITEM(MenuFileRemoveServer, Plain)
VZ_MENU_ITEM(MenuFileAddServer, Plain)
#undef VZ_MENU_ITEM

void MainWindow::AddMenuHandlers() {
    // Throws without a bar, so the constructor calls this only after Layout() and
    // CreateControls().
    MenuBar1* bar = menuBar1();
    // Names are matched as text at run time, so the compiler does not notice a misspelt one. Items
    // left out, such as MenuEditCopy, get no handler here.
    const QList<QPair<const char*, bool (MainWindow::*)()>> bindings = {
        {"MenuHelpAbout", &MainWindow::_MenuHelpAbout_Action},
        {"MenuHelpVantorelHome", &MainWindow::_MenuHelpVantorelHome_Action},
        {"MenuHelpManual", &MainWindow::_MenuHelpManual_Action},
        {"MenuHelpSupportPage", &MainWindow::_MenuHelpSupportPage_Action},
        {"MenuBackupCreate", &MainWindow::_MenuBackupCreate_Action},
        {"MenuBackupOpenLog", &MainWindow::_MenuBackupOpenLog_Action},
        {"MenuBackupCreateAs", &MainWindow::_MenuBackupCreateAs_Action},
        {"MenuFileAddServer", &MainWindow::_MenuFileAddServer_Action},
        {"MenuFileRemoveServer", &MainWindow::_MenuFileRemoveServer_Action},
        {"MenuFilePreferences", &MainWindow::_MenuFilePreferences_Action},
        {"MenuFileServerLog", &MainWindow::_MenuFileServerLog_Action},
        {"MenuFileQuit", &MainWindow::_MenuFileQuit_Action},
        {"MenuBackupRestoreFrom", &MainWindow::_MenuBackupRestoreFrom_Action},
    };
    for (const auto& [name, action] : bindings) {
        // A plain copy, because a lambda cannot capture a structured binding before C++20.
        // Captured by value, it also outlives the local table.
        auto method = action;
        bar->addMenuHandler(QLatin1String(name), [this, method] { return (this->*method)(); });
    }
    // The window only hands over the rule here; refreshMenus() asks the bar to apply it again when
    // the selection changes.
    bar->setEnabler([this] { Event_EnableMenuItems(); });
}

// Unlike menuBar1(), a missing bar is passed over quietly, so changing the selection does not fail
// for want of a menu.
void MainWindow::refreshMenus() {
    if (auto* bar = qobject_cast<MenuBar1*>(menuWidget())) bar->refreshEnabling();
}

// Only switches items on, apart from the restore item, which follows restoreCheck_. Items not
// reached keep the state they had on entry.
void MainWindow::Event_EnableMenuItems() {
    guarded("MainWindow.EnableMenuItems", [&] {
        if (selected_ < 1) return;
        MenuFilePreferences()->setEnabled(true);
        MenuFileRemoveServer()->setEnabled(true);
        MenuFileServerLog()->setEnabled(true);
        MenuBackupOpenLog()->setEnabled(true);
        // The backup commands are sent to the server, so they are offered only while it is active;
        // the log and the settings above do not need that.
        if (isActive(VVuzevav::Server.at(selected_)->Status)) {
            MenuBackupCreate()->setEnabled(true);
            MenuBackupCreateAs()->setEnabled(true);
            // One chosen file is checked at a time.
            MenuBackupRestoreFrom()->setEnabled(!restoreCheck_);
        }
    });
}

// ---------------------------------------------------------------- menu actions

bool MainWindow::_MenuHelpAbout_Action() {
    return guarded("MainWindow.MenuHelpAbout", [&] {
        ui::ShowAboutBox();
        return true;
    });
}

bool MainWindow::_MenuHelpVantorelHome_Action() {
    return guarded("MainWindow.MenuHelpVantorelHome", [&] {
        platform::openUrl(Loc::VantorelURL());
        return true;
    });
}

bool MainWindow::_MenuHelpManual_Action() {
    return guarded("MainWindow.MenuHelpManual", [&] {
        platform::openUrl(Loc::VantorelURLManual());
        return true;
    });
}

bool MainWindow::_MenuHelpSupportPage_Action() {
    return guarded("MainWindow.MenuHelpSupportPage", [&] {
        platform::openUrl(Loc::VantorelURLSupport());
        return true;
    });
}

bool MainWindow::_MenuBackupCreate_Action() {
    return guarded("MainWindow.MenuBackupCreate", [&] {
        selectedServer()->Send(Keyword::CreateBackup, QString());
        return true;
    });
}

bool MainWindow::_MenuBackupOpenLog_Action() {
    return guarded("MainWindow.MenuBackupOpenLog", [&] {
        ShowBackupLog();
        return true;
    });
}

bool MainWindow::_MenuBackupCreateAs_Action() {
    return guarded("MainWindow.MenuBackupCreateAs", [&] {
        const QString folder = platform::prompt().chooseFolder(QString(), QString());
        if (folder.isEmpty()) return true;
        // The same keyword as in _MenuBackupCreate_Action(), which sends an empty text; here the
        // text is the folder, on Windows "D:/Backups" as "D:\Backups". The server is looked up
        // after the chooser closes, so the command goes to the one selected by then.
        selectedServer()->Send(Keyword::CreateBackup,
                               QDir::toNativeSeparators(QFileInfo(folder).absoluteFilePath()));
        return true;
    });
}

bool MainWindow::_MenuFileAddServer_Action() {
    return guarded("MainWindow.MenuFileAddServer", [&] {
        ui::ShowAddServerDialog();
        return true;
    });
}

bool MainWindow::_MenuFilePreferences_Action() {
    return guarded("MainWindow.MenuFilePreferences", [&] {
        // The number may be 0 when no server is selected; it is passed on unchecked.
        ui::ShowPreferences(selected_);
        return true;
    });
}

bool MainWindow::_MenuFileServerLog_Action() {
    return guarded("MainWindow.MenuFileServerLog", [&] {
        ShowServerLog();
        return true;
    });
}

bool MainWindow::_MenuFileQuit_Action() {
    return guarded("MainWindow.MenuFileQuit", [&] {
        if (!ui::QuitCheck::CloseAll()) return true; // a window with unsaved work stayed open
        // Set only after every window has agreed to close, and before the exit: closeEvent() then
        // lets the main window go without asking those windows again. Set earlier, a cancelled
        // quit would leave the next close unasked. exit() only tells the event loop to end, so the
        // return below still runs.
        ApplicationQuitting = true;
        QCoreApplication::exit(0);
        return true;
    });
}

bool MainWindow::_MenuFileRemoveServer_Action() {
    return guarded("MainWindow.MenuFileRemoveServer", [&] {
        const auto s = selectedServer();
        // Only a server that does not run at all may lose its configuration.
        if (!s->Status.isEmpty()) {
            // Stricter than isActive(): any text in the status refuses the removal, not only
            // "active".
            platform::prompt().message(Loc::PrefPanelServerQuitFirst(), platform::Icon::None);
            return false;
        }
        const QString answer = BuilderModule::AskUser(QString(), Loc::MainWindowRemoveServerAsk(),
                                                      Loc::ARemove(), Loc::ACancel(), QString(), false);
        if (!Keyword::is(answer, Keyword::Action)) return true;
        // The server may have been started while the question was open, so the status is tested
        // again before anything is deleted.
        if (!s->Status.isEmpty()) {
            platform::prompt().message(Loc::PrefPanelServerQuitFirst(), platform::Icon::None);
            return false;
        }
        // Taken before the configuration is deleted and the servers are read again; it is needed
        // only in the last step.
        const QString dataFolder = s->GetDataPath();
        try {
            // The sub-key is the one the configuration was read from: the key whose ID is this
            // server's, by its enumerated name (never an empty one).
            QString keyName;
            const QStringList keys = platform::Registry::subKeys(VVuzevav::ConfigurationsKey);
            for (const QString& key : keys) {
                if (key.isEmpty()) continue;
                const QString id = platform::Registry::text(
                    VVuzevav::ConfigurationsKey + QLatin1Char('\\') + key, QString());
                // Without the test for an empty ID, a server without one would match the first key
                // whose text is empty too, and that key would be deleted. Letter case does not
                // matter: "ab12" finds "AB12". The first match ends the search.
                if (!s->ID.isEmpty() && id.compare(s->ID, Qt::CaseInsensitive) == 0) {
                    keyName = key;
                    break;
                }
            }
            // Thrown inside the try, so a key that is not found ends in the same message as a
            // failed deletion.
            if (keyName.isEmpty())
                throw platform::RegistryAccessErrorException(QStringLiteral("no configuration key for ") +
                                                             s->ID);
            platform::Registry::deleteKey(VVuzevav::ConfigurationsKey + QLatin1Char('\\') + keyName);
        } catch (const platform::RegistryAccessErrorException&) {
            // The selection and the list have not been touched yet, so the window goes on showing
            // the server.
            platform::prompt().message(Loc::RegistryDeleteError(), platform::Icon::None);
            return false;
        }
        // The selection is a position in VVuzevav::Server, so it is cleared before that list is
        // read again. With server 3 of 3 removed, a kept 3 would lie beyond the end; with 2
        // removed, it could mean the former third.
        SetSelectedServerNum(0);
        VVuzevav::ReadConfigurations(true);
        CreateServerList();
        // repaint() draws at once instead of queueing as update() does, so the list is redrawn
        // before the message below opens.
        ServerListCanvas()->repaint();
        // The removed server leaves the detail pane with it.
        ShowServer();
        platform::prompt().message(Loc::MainWindowRemoveServerConfirm(), platform::Icon::None);
        // The steps above delete only the configuration key; the data folder is opened for the
        // user if it still exists as a folder.
        if (!dataFolder.isEmpty() && QFileInfo(dataFolder).isDir()) platform::openWithApplication(dataFolder);
        return true;
    });
}
