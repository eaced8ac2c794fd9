// The window's layout and menu bar as the user meets them.
#include "MainWindowFixture.h"

#include "app/Loc.h"

#include <QLineEdit>
#include <QMenu>

#include <algorithm>

using namespace mwtest;

namespace {

// A control's name in the form and the place expected for it, as x, y, width and height relative
// to its parent widget.
struct Placed {
    const char* name;
    QRect rect;
};

// Compares only the controls listed, so a shorter table leaves the others unchecked. The looked-up
// control is used without a null check, so each name must exist in the form.
void expectRects(MainWindow* w, const std::vector<Placed>& expected) {
    for (const Placed& p : expected)
        EXPECT_EQ(w->form().control(QLatin1String(p.name))->geometry(), p.rect) << p.name;
}

} // namespace

// Three tables pin the layout at the opening, smallest and largest size. Controls on the right
// edge follow the width, those below the user list follow the height, and the list itself
// stretches both ways.
TEST_F(MainWindowTest, ControlsFollowTheWindowBetweenItsSmallestAndLargestSize) {
    open();
    EXPECT_EQ(window->Width(), 530);
    EXPECT_EQ(window->Height(), 500);
    // The right edge keeps a margin of 20: the user list ends at 210 + 300 = 510 in a window 530
    // wide, and so do the start button (390 + 120) and KillVantorelButton (382 + 128).
    expectRects(window, {{"UserList", {210, 157, 300, 255}},
                         {"CountTx", {210, 140, 300, 16}},
                         {"BackupStatusTx", {210, 469, 300, 16}},
                         {"ServerStatusCanvas", {210, 99, 76, 22}},
                         {"StartButton", {390, 99, 120, 22}},
                         {"KillUserButton", {210, 424, 128, 22}},
                         {"ServerListCanvas", {0, 44, 190, 456}},
                         {"ServerNameLabel", {210, 61, 225, 22}},
                         {"ServerIDLabel", {417, 65, 93, 16}},
                         {"BackupSeparator", {210, 456, 300, 4}},
                         {"ServerStatusTx", {295, 103, 84, 16}},
                         {"LogoCanvas", {0, 0, 530, 44}},
                         {"KillVantorelButton", {382, 424, 128, 22}}});

    // Smaller than the minimum: the window stops at 530 x 360.
    window->resize(400, 200);
    // The tables hold for one exact size, so a wrong size ends the test here instead of producing
    // a mismatch for each control.
    ASSERT_EQ(window->Width(), 530);
    ASSERT_EQ(window->Height(), 360);
    // The window lost 140 in height and nothing in width. The user list shrinks from 255 to 115,
    // the buttons move up from 424 to 284 and the separator from 456 to 316, while the controls
    // above the list stay put.
    expectRects(window, {{"UserList", {210, 157, 300, 115}},
                         {"KillUserButton", {210, 284, 128, 22}},
                         {"KillVantorelButton", {382, 284, 128, 22}},
                         {"BackupSeparator", {210, 316, 300, 4}},
                         {"BackupStatusTx", {210, 329, 300, 16}},
                         {"ServerListCanvas", {0, 44, 190, 316}},
                         {"ServerStatusCanvas", {210, 99, 76, 22}},
                         {"LogoCanvas", {0, 0, 530, 44}}});

    // Larger than the maximum: the window stops at 780 x 2000.
    window->SetContentSize(5000, 5000);
    ASSERT_EQ(window->Width(), 780);
    ASSERT_EQ(window->Height(), 2000);
    // Against the opening size the window gained 250 in width and 1500 in height. The user list
    // grows to 300 + 250 by 255 + 1500, the start button moves from 390 to 640, and the status
    // text widens from 84 to 334 without moving.
    expectRects(window, {{"UserList", {210, 157, 550, 1755}},
                         {"StartButton", {640, 99, 120, 22}},
                         {"ServerIDLabel", {667, 65, 93, 16}},
                         {"LogoCanvas", {0, 0, 780, 44}},
                         {"ServerListCanvas", {0, 44, 190, 1956}},
                         {"ServerStatusTx", {295, 103, 334, 16}},
                         {"ServerStatusCanvas", {210, 99, 76, 22}}});
    // The status text still ends 11 pixels before the start button.
    EXPECT_EQ(
        window->StartButton()->x() - (window->ServerStatusTx()->x() + window->ServerStatusTx()->width()), 11);
}

TEST_F(MainWindowTest, WithoutServersOnlyTheLogoAndTheListShow) {
    // No configuration: the add-server dialog is asked for and nothing is selected.
    open();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Vantorel Server Vuzevav"));
    EXPECT_EQ(window->SelectedServerNum(), 0);
    // The add-server dialog came up over the window that was opening.
    bool dialogShown = false;
    // The dialog is a window of its own, not a child of the form, so it is searched among the
    // top-level widgets, by class name.
    for (QWidget* w : QApplication::topLevelWidgets())
        dialogShown = dialogShown || (w->inherits("AddServerDialog") && w->isVisible());
    EXPECT_TRUE(dialogShown);
    EXPECT_TRUE(window->LogoCanvas()->isVisible());
    EXPECT_TRUE(window->ServerListCanvas()->isVisible());
    // These are the controls of the opening table without the logo and the server list. A Qt child
    // also counts as invisible while its window is hidden, so the two visible checks above are
    // what give these their meaning.
    for (const char* name :
         {"UserList", "CountTx", "BackupStatusTx", "ServerStatusCanvas", "StartButton", "KillUserButton",
          "ServerNameLabel", "ServerIDLabel", "BackupSeparator", "ServerStatusTx", "KillVantorelButton"})
        EXPECT_FALSE(window->form().control(QLatin1String(name))->isVisible()) << name;
    // Starting states of the buttons and captions from the text table.
    EXPECT_EQ(window->StartButton()->Caption, QStringLiteral("Start Server"));
    EXPECT_EQ(window->KillUserButton()->Caption, QStringLiteral("Remove user"));
    EXPECT_TRUE(window->KillUserButton()->Disabled);
    EXPECT_TRUE(window->KillVantorelButton()->Disabled);
    // Disabled is the button's own flag and isEnabled is Qt's state; both are read to show that
    // they agree.
    EXPECT_FALSE(window->KillVantorelButton()->isEnabled());
    // Fonts once the controls have opened.
    EXPECT_EQ(window->ServerNameLabel()->font().pixelSize(), 16);
    EXPECT_TRUE(window->ServerNameLabel()->font().bold());
    // Qt returns -1 as the pixel size of a font that was set in points, so these checks also
    // require sizes given in pixels.
    EXPECT_EQ(window->CountTx()->font().pixelSize(), 9);
    EXPECT_EQ(window->ServerIDLabel()->font().pixelSize(), 11);
    EXPECT_EQ(widgets::textColour(window->ServerIDLabel()), 0x999999u);
    EXPECT_EQ(window->UserList()->DefaultRowHeight(), 18);
    // The user list shows its first two columns only.
    EXPECT_EQ(window->UserList()->ColumnCount(), 4);
    EXPECT_TRUE(window->UserList()->isColumnHidden(2));
    // A hidden column can still carry data: the end-to-end test finds a session's row by the
    // number in column 3.
    EXPECT_TRUE(window->UserList()->isColumnHidden(3));
}

TEST_F(MainWindowTest, MenuBarHoldsItsFourMenusInOrder) {
    MenuBar1 bar;
    EXPECT_EQ(bar.menuNames(), QStringList({"MenuFile", "MenuEdit", "MenuBackup", "MenuHelp"}));
    // Separators have names too and are listed with the items, so these lists fix where each line
    // sits in its menu.
    EXPECT_EQ(
        bar.itemNames("MenuFile"),
        QStringList({"MenuFileAddServer", "MenuFileRemoveServer", "UntitledSeparator5", "MenuFileServerLog",
                     "UntitledSeparator2", "MenuFilePreferences", "UntitledSeparator3", "MenuFileQuit"}));
    EXPECT_EQ(bar.itemNames("MenuEdit"),
              QStringList({"MenuEditUndo", "UntitledMenu1", "MenuEditCut", "MenuEditCopy", "MenuEditPaste",
                           "MenuEditClear", "UntitledMenu0", "MenuEditSelectAll"}));
    EXPECT_EQ(bar.itemNames("MenuBackup"),
              QStringList({"MenuBackupCreate", "MenuBackupCreateAs", "UntitledSeparator",
                           "MenuBackupRestoreFrom", "UntitledSeparator0", "MenuBackupOpenLog"}));
    EXPECT_EQ(bar.itemNames("MenuHelp"),
              QStringList({"MenuHelpManual", "MenuHelpSupportPage", "UntitledSeparator1",
                           "MenuHelpVantorelHome", "MenuHelpAbout"}));

    // One expected menu entry. The text includes the & that marks the access key, and an empty
    // shortcut means the item has none.
    struct Item {
        const char* name;
        const char* text;
        const char* shortcut;
        bool autoEnable;
    };
    for (const Item& it :
         std::vector<Item>{{"MenuFile", "&File", "", true},
                           {"MenuFileAddServer", "&Add Server...", "", true},
                           {"MenuFileRemoveServer", "&Remove Server...", "", false},
                           {"MenuFileServerLog", "Server &Log...", "Ctrl+L", false},
                           {"MenuFilePreferences", "&Preferences...", "Ctrl+,", false},
                           {"MenuFileQuit", "&Quit", "", true},
                           {"MenuEditClear", "&Löschen", "", true},
                           {"MenuEditSelectAll", "Select &All", "Ctrl+A", true},
                           {"MenuBackupCreate", "&Create", "", false},
                           {"MenuBackupOpenLog", "Open Backup &Log", "Ctrl+Shift+L", false},
                           {"MenuHelpManual", "Vantorel Server &Manual", "Ctrl+?", true},
                           {"MenuHelpAbout", "&About Vantorel Server Vuzevav...", "", true}}) {
        QAction* a = bar.item(QString::fromUtf8(it.name));
        // Stops at a missing item, since the checks below dereference the pointer.
        ASSERT_NE(a, nullptr) << it.name;
        // The ö in the Edit menu's clear item takes two bytes in UTF-8, so reading the table as
        // Latin-1 would turn it into two characters and fail the comparison.
        EXPECT_EQ(a->text(), QString::fromUtf8(it.text)) << it.name;
        EXPECT_EQ(MenuBar1::shortcutText(a), QString::fromUtf8(it.shortcut)) << it.name;
        EXPECT_EQ(MenuBar1::autoEnable(a), it.autoEnable) << it.name;
    }
    // The table above compares the bar's shortcut text; here the key sequence that Qt reacts to is
    // checked on the action itself.
    EXPECT_EQ(bar.item("MenuFileServerLog")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_L));
    EXPECT_EQ(bar.item("MenuBackupOpenLog")->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
    EXPECT_TRUE(bar.item("MenuFileQuit")->shortcut().isEmpty());
    EXPECT_TRUE(bar.item("UntitledSeparator5")->isSeparator());
    EXPECT_EQ(MenuBar1::kindOf(bar.item("MenuFileQuit")), MenuBar1::Kind::Quit);
    EXPECT_EQ(MenuBar1::kindOf(bar.item("MenuFilePreferences")), MenuBar1::Kind::Preferences);
    EXPECT_EQ(MenuBar1::kindOf(bar.item("MenuHelpAbout")), MenuBar1::Kind::ApplicationMenu);
}

TEST_F(MainWindowTest, MenuSeparatorsShowAsBareLines) {
    // The bar's definition marks a separator with the text "-"; on screen it is a line only. A
    // style draws a separator's text in the text colour beside the line, so no pixel of a
    // separator's row may be that dark.
    MenuBar1 bar;
    // Counted so that the test cannot pass without having looked at a separator.
    int separators = 0;
    for (const QString& menuName : bar.menuNames()) {
        QMenu* menu = bar.item(menuName)->menu();
        ASSERT_NE(menu, nullptr) << menuName;
        // The menu is never shown, so it has to be given its size before it is drawn into an image
        // and asked for the rows' places.
        menu->adjustSize();
        const QImage shot = menu->grab().toImage();
        for (QAction* a : menu->actions()) {
            if (!a->isSeparator()) continue;
            ++separators;
            // Clipping keeps the pixel reads inside the image. An empty row would leave darkest at
            // 255 and pass unread, hence the assertion that follows.
            const QRect row = menu->actionGeometry(a).intersected(shot.rect());
            ASSERT_FALSE(row.isEmpty()) << a->objectName();
            int darkest = 255;
            // QRect's bottom and right are the last pixels inside the rectangle, so both loops
            // include them.
            for (int y = row.top(); y <= row.bottom(); ++y)
                for (int x = row.left(); x <= row.right(); ++x)
                    darkest = std::min(darkest, qGray(shot.pixel(x, y)));
            // qGray runs from 0 for black to 255 for white. A grey line stays above 100, while a
            // single pixel of near-black text pulls the minimum below it.
            EXPECT_GT(darkest, 100) << menuName << " " << a->objectName();
        }
    }
    // File has three, Edit and Backup two each and Help one. The two in Edit are the entries named
    // UntitledMenu1 and UntitledMenu0.
    EXPECT_EQ(separators, 8);
}

TEST_F(MainWindowTest, MenuItemAccessorsCheckTheItemKind) {
    open();
    EXPECT_EQ(window->MenuFileQuit()->objectName(), QStringLiteral("MenuFileQuit"));
    EXPECT_EQ(window->MenuFilePreferences()->objectName(), QStringLiteral("MenuFilePreferences"));
    EXPECT_EQ(window->MenuHelpAbout()->objectName(), QStringLiteral("MenuHelpAbout"));
    // Each window carries a bar of its own, built from the same definition.
    MenuBar1 other;
    // Different pointers show that the bars share no actions, so changing an item in one window
    // leaves the other's alone; the equal names below show the same structure.
    EXPECT_NE(other.item("MenuFileQuit"), window->MenuFileQuit());
    EXPECT_EQ(other.itemNames("MenuFile"), window->menuBar1()->itemNames("MenuFile"));
}

TEST_F(MainWindowTest, EditItemsServeTheFocusedTextField) {
    QWidget host;
    // The host owns the bar and the field as their parent and deletes them when it goes out of
    // scope.
    auto* bar = new MenuBar1(&host);
    auto* field = new QLineEdit(QStringLiteral("Hello world"), &host);
    host.show();
    QApplication::setActiveWindow(&host);
    field->setFocus();
    // Focus arrives through the event loop and only in the active window, so the test waits for
    // it. The Edit items act on the focused widget, so going on without focus would test nothing.
    ASSERT_TRUE(testenv::waitFor([&] { return QApplication::focusWidget() == field; }, 2000));
    bar->choose("MenuEditSelectAll");
    EXPECT_EQ(field->selectedText(), QStringLiteral("Hello world"));
    // Start 5 and length 6 select " world", so clearing leaves "Hello".
    field->setSelection(5, 6);
    bar->choose("MenuEditClear"); // removes the selection only
    EXPECT_EQ(field->text(), QStringLiteral("Hello"));
    // Undo brings the text back only if the clear went through the field's own editing, which
    // keeps the undo history.
    bar->choose("MenuEditUndo");
    EXPECT_EQ(field->text(), QStringLiteral("Hello world"));
}

TEST_F(MainWindowTest, EditClearWithoutASelectionLeavesTheText) {
    QWidget host;
    auto* bar = new MenuBar1(&host);
    auto* field = new QLineEdit(QStringLiteral("Hello world"), &host);
    host.show();
    QApplication::setActiveWindow(&host);
    field->setFocus();
    ASSERT_TRUE(testenv::waitFor([&] { return QApplication::focusWidget() == field; }, 2000));
    // Start, middle and end of the 11 characters. A clear that deleted forwards would show at 0
    // and 5, one that deleted backwards at 5 and 11.
    for (int caret : {0, 5, 11}) {
        field->setCursorPosition(caret);
        bar->choose("MenuEditClear");
        EXPECT_EQ(field->text(), QStringLiteral("Hello world")) << caret;
    }
    // The same item with "Hello " selected does change the text, which shows that the unchanged
    // text above was not due to the command missing the field.
    field->setSelection(0, 6);
    bar->choose("MenuEditClear");
    EXPECT_EQ(field->text(), QStringLiteral("world"));
}
