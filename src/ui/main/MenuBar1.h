#pragma once
// The program's menu bar: File, Edit, Backup and Help. A Qt menu bar belongs to one window, so
// every window that carries the bar gets its own MenuBar1 built from the one definition below;
// only the main window binds handlers to its items. Items are found by name (their objectName).
#include <functional>
#include <QHash>
#include <QMenuBar>

class QAction;

class MenuBar1 : public QMenuBar {
    Q_OBJECT
public:
    // The item kinds the bar uses; each maps to a Qt menu role.
    enum class Kind { Plain, Quit, Preferences, ApplicationMenu };

    explicit MenuBar1(QWidget* parent = nullptr);

    // The item (top-level menus and separators included) of that name, or nullptr.
    QAction* item(const QString& name) const;
    static Kind kindOf(const QAction* item);
    // Items that the owning window enables itself; all others are enabled at all times.
    static bool autoEnable(const QAction* item);
    // The shortcut as the bar stores it ("Ctrl+L", "Ctrl-Q"; "" for none).
    static QString shortcutText(const QAction* item);
    // Top-level menu names in bar order, and the item names of one menu in menu order.
    QStringList menuNames() const;
    QStringList itemNames(const QString& menuName) const;

    // A handler answers whether it handled the item. Without a handler that takes it, the quit
    // item still quits the application; every other item does nothing.
    using Handler = std::function<bool()>;
    void addMenuHandler(const QString& name, Handler handler);
    // Runs the item as a choice of the user would (handler, then the item's own default).
    void choose(const QString& name);

    // Puts every AutoEnable-off item into its disabled resting state.
    void disableManagedItems();
    // The owning window's menu-enabling step: run before a menu opens and before a choice
    // (menu or shortcut) is acted on, so that no choice acts on a stale enabled state.
    void setEnabler(std::function<void()> enabler);
    void refreshEnabling();

private:
    void Untitled0();
    void Untitled1();
    void Untitled2();
    void Untitled3();

    struct Row;
    QMenu* addTopMenu(const QString& name, const QString& text);
    void addItems(const QString& menuName, const QList<Row>& rows);
    void editCommand(const char* slot);

    QHash<QString, QAction*> items_;
    QHash<QString, Handler> handlers_;
    std::function<void()> enabler_;
};
