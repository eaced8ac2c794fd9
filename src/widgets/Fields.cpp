/*
 * Turns Qt's input, focus and change notifications into named events that a window can bind
 * handlers to. The constructors declare the event names with their shapes and connect the change
 * signals, while the overridden Qt handlers raise the key, mouse, focus and pointer events. Key
 * and mouse presses ask the handler first and reach Qt only when the answer is false; focus
 * changes and pointer crossings go to Qt first and are reported afterwards.
 */
#include "widgets/Fields.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace widgets {

TextField::TextField(QWidget* parent) : QLineEdit(parent) {
    declareEvent(QStringLiteral("Open"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("TextChange"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("KeyDown"), widgets::Shape::KeyAnswer);
    declareEvent(QStringLiteral("MouseDown"), widgets::Shape::XYAnswer);
    declareEvent(QStringLiteral("GotFocus"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("LostFocus"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("WordID"), widgets::Shape::Text);
    // textChanged (not textEdited): changes made by code count as the user's do.
    connect(this, &QLineEdit::textChanged, this,
            [this] { report("TextChange", [&] { raiseEvent(QStringLiteral("TextChange")); }); });
}

bool TextField::Event_MouseDown(qint64 x, qint64 y) {
    return report("MouseDown", [&] { return raiseXY(QStringLiteral("MouseDown"), x, y); });
}

void TextField::keyPressEvent(QKeyEvent* event) {
    const QString key = keyText(event);
    if (!key.isEmpty()) {
        const bool handled = report("KeyDown", [&] { return raiseKey(QStringLiteral("KeyDown"), key); });
        if (handled) {
            // Returning here keeps QLineEdit from seeing the key, so it neither changes the text
            // nor sets off TextChange.
            event->accept();
            return;
        }
    }
    QLineEdit::keyPressEvent(event);
}

void TextField::mousePressEvent(QMouseEvent* event) {
    // position() is relative to the field and may be fractional; toPoint() rounds it to whole
    // pixels.
    const QPoint p = event->position().toPoint();
    if (Event_MouseDown(p.x(), p.y())) {
        event->accept();
        return;
    }
    QLineEdit::mousePressEvent(event);
}

void TextField::focusInEvent(QFocusEvent* event) {
    // QLineEdit goes first because it may select the whole text on focus; a selection made by the
    // GotFocus handler then stays.
    QLineEdit::focusInEvent(event);
    report("GotFocus", [&] { raiseEvent(QStringLiteral("GotFocus")); });
}

void TextField::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    report("LostFocus", [&] { raiseEvent(QStringLiteral("LostFocus")); });
}

CheckBox::CheckBox(QWidget* parent) : QCheckBox(parent) {
    declareEvent(QStringLiteral("Open"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("Action"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("MouseEnter"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("MouseExit"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("WordID"), widgets::Shape::Text);
    // toggled: every change of the value, by a click or by code.
    connect(this, &QCheckBox::toggled, this,
            [this] { report("Action", [&] { raiseEvent(QStringLiteral("Action")); }); });
}

void CheckBox::enterEvent(QEnterEvent* event) {
    QCheckBox::enterEvent(event);
    report("MouseEnter", [&] { raiseEvent(QStringLiteral("MouseEnter")); });
}

void CheckBox::leaveEvent(QEvent* event) {
    QCheckBox::leaveEvent(event);
    report("MouseExit", [&] { raiseEvent(QStringLiteral("MouseExit")); });
}

} // namespace widgets

void MediumCheck::Smaller() {
    report("Smaller", [&] {
        // Changes a copy of the current font, so family and weight stay as they are; the 9 is in
        // pixels, not points.
        QFont f = font();
        f.setPixelSize(9);
        setFont(f);
    });
}
