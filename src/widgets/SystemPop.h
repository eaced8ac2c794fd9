#pragma once
// Pop-up menus: the framework's pop-up (rows added by code never select one) and SystemPop,
// whose rows carry a hidden key.
#include "widgets/ControlEvents.h"

#include <QComboBox>
#include <QVariant>

namespace widgets {

// The framework's pop-up menu. Rows count from 0; ListIndex -1 = no row selected. Adding rows
// selects nothing and raises nothing. Events: Open, Change (the selected row changed, by the
// user or by code), WordID.
class PopupMenu : public QComboBox, public ControlEvents {
public:
    explicit PopupMenu(QWidget* parent = nullptr);
    QString className() const override { return QStringLiteral("PopupMenu"); }
    QWidget* widget() override { return this; }

    void AddRow(const QString& text); // a row without tag
    qint64 ListCount() const { return count(); }
    qint64 ListIndex() const { return currentIndex(); }
    void SetListIndex(qint64 row);                   // -1 clears; outside the rows: OutOfBoundsException
    QVariant RowTag(qint64 row) const;               // OutOfBoundsException outside the rows
    void SetRowTag(qint64 row, const QVariant& tag); // OutOfBoundsException outside the rows
    void DeleteAllRows();                            // raises Change when a row was selected
};

} // namespace widgets

class SystemPop : public widgets::PopupMenu {
public:
    explicit SystemPop(QWidget* parent = nullptr) : PopupMenu(parent) {}
    QString className() const override { return QStringLiteral("SystemPop"); }

    void Add(const QString& text, const QString& key);
    void AddN(const QString& text, qint64 n);
    void AddSep(); // nothing
    // Selects the first row whose key equals key (ignoring case; no tag reads ""); no such row:
    // nothing changes. Selecting raises Change as a user's choice does.
    void Set(const QString& key);
    void SetN(qint64 n); // integer keys; a text key reads as its number (0 when none)
    QString Get();       // the selected row's key; "" when none
    qint64 GetN();       // 0 when none

protected:
    void openLook() override;
};
