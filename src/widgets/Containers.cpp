/*
 * Keeps a stack of numbered pages whose count can be changed at run time, and draws a sunken
 * separator line. Page numbers are checked here and throw, and Qt's own change signal is passed to
 * the window as Change.
 */
#include "widgets/Containers.h"

#include "platform/Failures.h"

namespace widgets {

PagePanel::PagePanel(QWidget* parent) : QStackedWidget(parent) {
    declareEvent(QStringLiteral("Open"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("Change"), widgets::Shape::Plain);
    // The signal also comes when the first page is added or the shown page is removed, so
    // SetPanelCount can raise Change as well as SetValue.
    connect(this, &QStackedWidget::currentChanged, this,
            [this] { report("Change", [&] { raiseEvent(QStringLiteral("Change")); }); });
}

void PagePanel::SetPanelCount(qint64 n) {
    if (n < 0) throw platform::OutOfBoundsException(QStringLiteral("page count %1").arg(n));
    while (count() < n)
        addWidget(new QWidget(this));
    while (count() > n) {
        // The class name is needed because this class's own widget() hides the one that takes an
        // index.
        QWidget* last = QStackedWidget::widget(count() - 1);
        removeWidget(last);
        // removeWidget only takes the page out of the stack and leaves it alive, so it is deleted
        // here, along with its child widgets.
        delete last;
    }
}

void PagePanel::SetValue(qint64 page) {
    // Checked before the cast to int, since setCurrentIndex would silently ignore a page that does
    // not exist.
    if (page < 0 || page >= count())
        throw platform::OutOfBoundsException(QStringLiteral("page %1").arg(page));
    setCurrentIndex(int(page));
}

QWidget* PagePanel::Page(qint64 page) const {
    if (page < 0 || page >= count())
        throw platform::OutOfBoundsException(QStringLiteral("page %1").arg(page));
    return QStackedWidget::widget(int(page));
}

Separator::Separator(QWidget* parent) : QFrame(parent) {
    declareEvent(QStringLiteral("Open"), widgets::Shape::Plain);
    setFrameShape(QFrame::HLine);
    setFrameShadow(QFrame::Sunken);
}

} // namespace widgets
