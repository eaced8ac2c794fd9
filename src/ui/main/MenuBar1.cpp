/*
 * Builds the four menus from row tables and routes every choice, by mouse or shortcut, through one
 * method. Each action is kept in a table under its lower-case name, and its kind, enabling rule
 * and stored shortcut travel with it as Qt properties. A choice first refreshes the enabled
 * states, then asks the handler bound to the name, and only then falls back to the item's own
 * default. Handlers and the enabler come from the owning window, except those of the Edit items,
 * which the bar binds itself.
 */
#include "ui/main/MenuBar1.h"

#include "app/HandleModule.h"
#include "app/Loc.h"
#include "ui/QuitCheck.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace {

// Keys of the dynamic properties set on each action; kindOf, autoEnable and shortcutText read them
// back, so they need nothing but the action.
const char* const kKind = "vzKind";
const char* const kAutoEnable = "vzAutoEnable";
const char* const kShortcut = "vzShortcut";

} // namespace

// One item as the tables below define it. With autoEnable false the item rests disabled until the
// enabler switches it on.
struct MenuBar1::Row {
    QString name;
    Kind kind;
    QString text; // "-" makes a separator
    QString shortcut;
    bool autoEnable;
};

MenuBar1::MenuBar1(QWidget* parent) : QMenuBar(parent) {
    // Built menu by menu, in bar order; a failing text lookup ends the construction.
    Untitled0();
    Untitled1();
    Untitled2();
    Untitled3();
}

// Adds an empty menu and registers its action under the same name as the menu, which is how
// addItems finds it. It must therefore run before addItems for that name. Opening the menu
// refreshes the enabled states of the whole bar, not just of this menu.
QMenu* MenuBar1::addTopMenu(const QString& name, const QString& text) {
    QMenu* menu = addMenu(text);
    menu->setObjectName(name);
    connect(menu, &QMenu::aboutToShow, this, &MenuBar1::refreshEnabling);
    QAction* action = menu->menuAction();
    action->setObjectName(name);
    action->setProperty(kKind, int(Kind::Plain));
    action->setProperty(kAutoEnable, true);
    action->setProperty(kShortcut, QString());
    action->setVisible(true);
    items_.insert(name.toLower(), action);
    return menu;
}

// Fills a menu that addTopMenu has already registered; an unknown name, or the name of an item
// that is no menu, throws. Names share one table across all menus, so a repeated name, even one
// differing only in case, would replace the earlier entry. That is why the separators carry
// distinct names too.
void MenuBar1::addItems(const QString& menuName, const QList<Row>& rows) {
    QAction* top = item(menuName);
    if (!top || !top->menu()) throw platform::NilObjectException(QStringLiteral("no menu ") + menuName);
    QMenu* menu = top->menu();
    for (const Row& row : rows) {
        const bool separator = row.text == QLatin1String("-");
        // A separator keeps no text: styles draw a separator's text as a heading beside the
        // line, so the "-" would show up in the menu.
        QAction* action = new QAction(separator ? QString() : row.text, menu);
        action->setObjectName(row.name);
        action->setProperty(kKind, int(row.kind));
        action->setProperty(kAutoEnable, row.autoEnable);
        action->setVisible(true);
        if (separator) {
            action->setSeparator(true);
        } else {
            // The property keeps the text as stored, dash included; only the local copy below is
            // rewritten for Qt. "Ctrl-Q" has its dash at index 4 and becomes "Ctrl+Q". Separators
            // never get the property, so shortcutText gives an empty string for them.
            action->setProperty(kShortcut, row.shortcut);
            // The bar stores "Ctrl-Q" for the quit key; Qt reads only "+" between the keys.
            QString keys = row.shortcut;
            if (keys.startsWith(QLatin1String("Ctrl-"))) keys.replace(4, 1, QLatin1Char('+'));
            if (!keys.isEmpty()) action->setShortcut(QKeySequence(keys, QKeySequence::PortableText));
        }
        // On macOS, Qt moves items with the quit, preferences and application-specific roles into
        // the application menu. Plain items need NoRole spelled out, because by default Qt guesses
        // a role from the item's text.
        switch (row.kind) {
        case Kind::Quit:
            action->setMenuRole(QAction::QuitRole);
            break;
        case Kind::Preferences:
            action->setMenuRole(QAction::PreferencesRole);
            break;
        case Kind::ApplicationMenu:
            action->setMenuRole(QAction::ApplicationSpecificRole);
            break;
        case Kind::Plain:
            action->setMenuRole(QAction::NoRole);
            break;
        }
        // The lambda outlives the row table, so it holds its own copy of the name. It looks the
        // action up again through choose instead of acting on it directly, which gives menu and
        // shortcut the same checks.
        const QString name = row.name;
        connect(action, &QAction::triggered, this, [this, name] { choose(name); });
        menu->addAction(action);
        items_.insert(name.toLower(), action);
    }
}

void MenuBar1::Untitled0() {
    addTopMenu(QStringLiteral("MenuFile"), Loc::MenuFile());
    // The quit key comes from the text table and is empty unless a translation supplies one.
    const QString quitKey = Loc::MenuFileQuitShortcut();
    // A key "Q" from the text table gives "Ctrl-Q". The prefix is left off for an empty key, so
    // that addItems sets no shortcut at all.
    const QString quitShortcut = quitKey.isEmpty() ? QString() : QStringLiteral("Ctrl-") + quitKey;
    addItems(QStringLiteral("MenuFile"),
             {
                 {"MenuFileAddServer", Kind::Plain, Loc::MenuFileAddServer(), "", true},
                 {"MenuFileRemoveServer", Kind::Plain, Loc::MenuFileRemoveServer(), "", false},
                 {"UntitledSeparator5", Kind::Plain, "-", "", true},
                 {"MenuFileServerLog", Kind::Plain, Loc::MenuFileServerLog(), "Ctrl+L", false},
                 {"UntitledSeparator2", Kind::Plain, "-", "", true},
                 {"MenuFilePreferences", Kind::Preferences, Loc::MenuFilePreferences(), "Ctrl+,", false},
                 {"UntitledSeparator3", Kind::Plain, "-", "", true},
                 {"MenuFileQuit", Kind::Quit, Loc::MenuFileQuit(), quitShortcut, true},
             });
}

// All these items are enabled at rest; whether one has an effect is decided in editCommand, by the
// widget that has the focus. Their handlers are bound at the end of Untitled3.
void MenuBar1::Untitled1() {
    addTopMenu(QStringLiteral("MenuEdit"), Loc::MenuEdit());
    addItems(QStringLiteral("MenuEdit"),
             {
                 {"MenuEditUndo", Kind::Plain, Loc::MenuEditUndo(), "Ctrl+Z", true},
                 {"UntitledMenu1", Kind::Plain, "-", "", true},
                 {"MenuEditCut", Kind::Plain, Loc::MenuEditCut(), "Ctrl+X", true},
                 {"MenuEditCopy", Kind::Plain, Loc::MenuEditCopy(), "Ctrl+C", true},
                 {"MenuEditPaste", Kind::Plain, Loc::MenuEditPaste(), "Ctrl+V", true},
                 {"MenuEditClear", Kind::Plain, Loc::MenuEditClear(), "", true},
                 {"UntitledMenu0", Kind::Plain, "-", "", true},
                 {"MenuEditSelectAll", Kind::Plain, Loc::MenuEditSelectAll(), "Ctrl+A", true},
             });
}

// The four real items rest disabled, so without an enabler none of them can be chosen.
void MenuBar1::Untitled2() {
    addTopMenu(QStringLiteral("MenuBackup"), Loc::MenuBackup());
    addItems(QStringLiteral("MenuBackup"),
             {
                 {"MenuBackupCreate", Kind::Plain, Loc::MenuBackupCreate(), "", false},
                 {"MenuBackupCreateAs", Kind::Plain, Loc::MenuBackupCreateAs(), "", false},
                 {"UntitledSeparator", Kind::Plain, "-", "", true},
                 {"MenuBackupRestoreFrom", Kind::Plain, Loc::MenuBackupRestoreFrom(), "", false},
                 {"UntitledSeparator0", Kind::Plain, "-", "", true},
                 {"MenuBackupOpenLog", Kind::Plain, Loc::MenuBackupOpenLog(), "Ctrl+Shift+L", false},
             });
}

void MenuBar1::Untitled3() {
    addTopMenu(QStringLiteral("MenuHelp"), Loc::MenuHelp());
    addItems(QStringLiteral("MenuHelp"),
             {
                 {"MenuHelpManual", Kind::Plain, Loc::MenuHelpManual(), "Ctrl+?", true},
                 {"MenuHelpSupportPage", Kind::Plain, Loc::MenuHelpSupportPage(), "", true},
                 {"UntitledSeparator1", Kind::Plain, "-", "", true},
                 {"MenuHelpVantorelHome", Kind::Plain, Loc::MenuHelpVantorelHome(), "", true},
                 {"MenuHelpAbout", Kind::ApplicationMenu, Loc::MenuHelpAbout(), "", true},
             });
    // The Edit items serve the text field that has the focus, as the toolkit's own editing does.
    const QList<QPair<QString, const char*>> edits = {
        {"MenuEditUndo", "undo"},   {"MenuEditCut", "cut"},     {"MenuEditCopy", "copy"},
        {"MenuEditPaste", "paste"}, {"MenuEditClear", "clear"}, {"MenuEditSelectAll", "selectAll"}};
    for (const auto& [name, slot] : edits) {
        // The slot names are string literals, so the copied pointer stays valid after the list has
        // gone.
        const char* s = slot;
        // Answers true even when no widget had the focus, so choose looks no further.
        handlers_.insert(name.toLower(), [this, s] {
            editCommand(s);
            return true;
        });
    }
}

// Sends an edit command to the focused widget, or does nothing when none has the focus. Apart from
// "clear", which is worked out per widget type, the command is called as a slot by name; a widget
// without such a slot is left unchanged.
void MenuBar1::editCommand(const char* slot) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return;
    if (qstrcmp(slot, "clear") == 0) {
        // Clear removes the selection, not the whole text.
        if (auto* line = qobject_cast<QLineEdit*>(focus)) {
            // Without a selection, QLineEdit::del() would delete the character to the right of the
            // cursor, hence the check. The text editors need none: removeSelectedText does nothing
            // on an empty selection.
            if (!line->isReadOnly() && line->hasSelectedText()) line->del();
        } else if (auto* text = qobject_cast<QTextEdit*>(focus)) {
            if (!text->isReadOnly()) text->textCursor().removeSelectedText();
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(focus)) {
            if (!plain->isReadOnly()) plain->textCursor().removeSelectedText();
        }
        return;
    }
    QMetaObject::invokeMethod(focus, slot);
}

QAction* MenuBar1::item(const QString& name) const {
    return items_.value(name.toLower(), nullptr);
}

// An action without the property reads as 0, which is Kind::Plain.
MenuBar1::Kind MenuBar1::kindOf(const QAction* item) {
    return Kind(item->property(kKind).toInt());
}

bool MenuBar1::autoEnable(const QAction* item) {
    return item->property(kAutoEnable).toBool();
}

QString MenuBar1::shortcutText(const QAction* item) {
    return item->property(kShortcut).toString();
}

QStringList MenuBar1::menuNames() const {
    QStringList names;
    for (QAction* a : actions())
        names << a->objectName();
    return names;
}

QStringList MenuBar1::itemNames(const QString& menuName) const {
    QStringList names;
    QAction* top = item(menuName);
    if (top && top->menu())
        for (QAction* a : top->menu()->actions())
            names << a->objectName();
    return names;
}

// One handler per name: a second one replaces the first, and this also holds for the Edit handlers
// the bar bound itself.
void MenuBar1::addMenuHandler(const QString& name, Handler handler) {
    handlers_.insert(name.toLower(), std::move(handler));
}

// The enabled state is refreshed before it is tested, so an item whose condition has lapsed since
// the last refresh is dropped here. An unknown name does nothing. A handler that answers true ends
// the choice; false, or no handler, leads on to the quit default.
void MenuBar1::choose(const QString& name) {
    refreshEnabling();
    QAction* action = item(name);
    if (!action || !action->isEnabled()) return;
    const auto it = handlers_.constFind(name.toLower());
    if (it != handlers_.constEnd() && (*it)()) return;
    // The application exits only if CloseAll answers true; otherwise it keeps running.
    if (kindOf(action) == Kind::Quit && ui::QuitCheck::CloseAll()) QCoreApplication::exit(0);
}

// Goes over every registered action, top menus and separators included; those have autoEnable set
// and so end up enabled.
void MenuBar1::disableManagedItems() {
    for (QAction* action : std::as_const(items_))
        action->setEnabled(autoEnable(action));
}

void MenuBar1::setEnabler(std::function<void()> enabler) {
    enabler_ = std::move(enabler);
    refreshEnabling();
}

// The reset comes first so that the enabler only has to switch on what applies now. An item it
// enabled last time and passes over this time ends up disabled. Swapping the two steps would wipe
// out the enabler's work.
void MenuBar1::refreshEnabling() {
    disableManagedItems();
    if (enabler_) enabler_();
}
