/*
 * Turns Qt's hover and mouse events on a label into the named events that windows bind, and sets
 * the face and colour of one label when it opens. The answer to MouseDown, kept in claimed_,
 * decides who gets the rest of the click: the window through MouseUp, or QLabel.
 */
#include "widgets/Labels.h"

#include <QMouseEvent>

namespace widgets {

Label::Label(QWidget* parent) : QLabel(parent) {
    // Labels show server names, folders and records: their text is shown as it stands, never
    // read as markup ("<b>" in a folder name is part of the name).
    setTextFormat(Qt::PlainText);
    declareEvent(QStringLiteral("Open"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("MouseEnter"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("MouseExit"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("MouseDown"), widgets::Shape::XYAnswer);
    declareEvent(QStringLiteral("MouseUp"), widgets::Shape::XY);
    declareEvent(QStringLiteral("WordID"), widgets::Shape::Text);
}

void Label::enterEvent(QEnterEvent* event) {
    QLabel::enterEvent(event);
    report("MouseEnter", [&] { raiseEvent(QStringLiteral("MouseEnter")); });
}

void Label::leaveEvent(QEvent* event) {
    QLabel::leaveEvent(event);
    report("MouseExit", [&] { raiseEvent(QStringLiteral("MouseExit")); });
}

void Label::mousePressEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    claimed_ = report("MouseDown", [&] { return raiseXY(QStringLiteral("MouseDown"), p.x(), p.y()); });
    // A claimed press stays hidden from QLabel, and mouseReleaseEvent withholds its release too,
    // so QLabel sees both or neither.
    if (!claimed_) QLabel::mousePressEvent(event);
}

void Label::mouseReleaseEvent(QMouseEvent* event) {
    if (!claimed_) {
        QLabel::mouseReleaseEvent(event);
        return;
    }
    // Cleared before MouseUp is raised, so the claim covers one click.
    claimed_ = false;
    const QPoint p = event->position().toPoint();
    report("MouseUp", [&] { raiseXY(QStringLiteral("MouseUp"), p.x(), p.y()); });
}

} // namespace widgets

void FieldCaptionStatic::openLook() {
    widgets::applySystemFace(this, Small ? 9 : 11);
    widgets::setTextColour(this, CaptionColour);
}
