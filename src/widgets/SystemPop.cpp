/*
 * Fills a combo box from code and finds its rows again by a hidden tag kept in the item data.
 * Adding appends a row and then tags the last one; Set and SetN search the tags from row 0, and
 * Get and GetN read the selected row's tag. Selecting goes through the combo box's index signal,
 * which raises Change.
 */
#include "widgets/SystemPop.h"

#include "platform/Failures.h"

#include <QSignalBlocker>

namespace widgets {

PopupMenu::PopupMenu(QWidget* parent) : QComboBox(parent) {
    declareEvent(QStringLiteral("Open"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("Change"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("WordID"), widgets::Shape::Text);
    connect(this, &QComboBox::currentIndexChanged, this,
            [this] { report("Change", [&] { raiseEvent(QStringLiteral("Change")); }); });
}

void PopupMenu::AddRow(const QString& text) {
    // The combo box selects the first row added to an empty list on its own; a pop-up filled
    // by code starts with no selection and without a Change.
    const int selected = currentIndex();
    {
        // Covers both calls: on an empty list the index goes from -1 to 0 and back to -1, and each
        // step would otherwise raise Change.
        QSignalBlocker quiet(this);
        addItem(text);
        if (currentIndex() != selected) setCurrentIndex(selected);
    }
}

void PopupMenu::SetListIndex(qint64 row) {
    // Checked before the cast, so a large qint64 cannot wrap into a valid row.
    if (row < -1 || row >= count()) throw platform::OutOfBoundsException(QStringLiteral("row %1").arg(row));
    setCurrentIndex(int(row));
}

QVariant PopupMenu::RowTag(qint64 row) const {
    if (row < 0 || row >= count()) throw platform::OutOfBoundsException(QStringLiteral("row %1").arg(row));
    return itemData(int(row));
}

void PopupMenu::SetRowTag(qint64 row, const QVariant& tag) {
    if (row < 0 || row >= count()) throw platform::OutOfBoundsException(QStringLiteral("row %1").arg(row));
    setItemData(int(row), tag);
}

void PopupMenu::DeleteAllRows() {
    clear();
}

} // namespace widgets

void SystemPop::openLook() {
    widgets::applySystemFace(this, 11);
}

void SystemPop::Add(const QString& text, const QString& key) {
    report("Add", [&] {
        AddRow(text);
        SetRowTag(ListCount() - 1, key);
    });
}

void SystemPop::AddN(const QString& text, qint64 n) {
    report("AddN", [&] {
        AddRow(text);
        SetRowTag(ListCount() - 1, n);
    });
}

void SystemPop::AddSep() {}

void SystemPop::Set(const QString& key) {
    report("Set", [&] {
        const qint64 n = ListCount();
        for (qint64 row = 0; row < n; ++row) {
            if (RowTag(row).toString().compare(key, Qt::CaseInsensitive) == 0) {
                SetListIndex(row);
                // Stops at the first of several equal keys. Leaving at once also means n is not
                // used after a Change handler may have altered the list.
                return;
            }
        }
    });
}

void SystemPop::SetN(qint64 value) {
    report("SetN", [&] {
        const qint64 n = ListCount();
        for (qint64 row = 0; row < n; ++row) {
            // A text tag "12" matches 12, and a tag that is no number matches 0.
            if (RowTag(row).toLongLong() == value) {
                SetListIndex(row);
                return;
            }
        }
    });
}

QString SystemPop::Get() {
    return report("Get", [&] {
        if (ListIndex() < 0) return QString();
        return RowTag(ListIndex()).toString();
    });
}

qint64 SystemPop::GetN() {
    return report("GetN", [&] {
        // The cast gives both returns the one type a lambda needs.
        if (ListIndex() < 0) return qint64(0);
        return RowTag(ListIndex()).toLongLong();
    });
}
