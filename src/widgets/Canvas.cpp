/*
 * Translates Qt's widget events into the named events a window can bind. Paint, press, release,
 * enter and leave go through virtual Event_ methods, so a subclass can take them over, while move,
 * wheel and key events are raised directly. Press, move and release share claimed_: the answer to
 * the press decides whether movement is a drag and whether the release is delivered. Every raise
 * runs inside report, so a failing handler yields the empty answer and Qt's event processing goes
 * on.
 */
#include "widgets/Canvas.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QWheelEvent>

namespace widgets {

Canvas::Canvas(QWidget* parent) : QWidget(parent) {
    declareEvent(QStringLiteral("Open"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("Paint"), widgets::Shape::Paint);
    // A handler without an answer may be bound here too, but it counts as False, so the press is
    // not claimed and neither MouseDrag nor MouseUp follows.
    declareEvent(QStringLiteral("MouseDown"), widgets::Shape::XYAnswer);
    declareEvent(QStringLiteral("MouseDrag"), widgets::Shape::XY);
    declareEvent(QStringLiteral("MouseUp"), widgets::Shape::XY);
    declareEvent(QStringLiteral("MouseMove"), widgets::Shape::XY);
    declareEvent(QStringLiteral("MouseEnter"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("MouseExit"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("KeyDown"), widgets::Shape::KeyAnswer);
    declareEvent(QStringLiteral("KeyUp"), widgets::Shape::Key);
    declareEvent(QStringLiteral("MouseWheel"), widgets::Shape::Row);
    setMouseTracking(true); // MouseMove without a pressed button
    // Clicking or tabbing does not give the canvas keyboard focus; key events arrive only if focus
    // is set on it from code.
    setFocusPolicy(Qt::NoFocus);
}

void Canvas::undeclare(const QString& event) {
    // Events the subclass handles itself are no longer offered to the window.
    removeEvent(event);
}

void Canvas::paintEvent(QPaintEvent* event) {
    QPainter g(this);
    // Stored before the handler runs so that PaintArea can answer it, and emptied afterwards so
    // that PaintArea falls back to the whole canvas.
    paintArea_ = event->rect();
    Event_Paint(g);
    paintArea_ = QRect();
}

void Canvas::Event_Paint(QPainter& g) {
    report("Paint", [&] { raisePaint(QStringLiteral("Paint"), g); });
}

bool Canvas::Event_MouseDown(qint64 x, qint64 y) {
    return report("MouseDown", [&] { return raiseXY(QStringLiteral("MouseDown"), x, y); });
}

void Canvas::Event_MouseUp(qint64 x, qint64 y) {
    report("MouseUp", [&] { raiseXY(QStringLiteral("MouseUp"), x, y); });
}

void Canvas::Event_MouseEnter() {
    report("MouseEnter", [&] { raiseEvent(QStringLiteral("MouseEnter")); });
}

void Canvas::Event_MouseExit() {
    report("MouseExit", [&] { raiseEvent(QStringLiteral("MouseExit")); });
}

void Canvas::mousePressEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    // A handler that fails answers false through report, so its press counts as declined. Ignoring
    // the event lets Qt offer it to the parent widget.
    claimed_ = Event_MouseDown(p.x(), p.y());
    // A claimed press keeps the release for this canvas; a declined one goes on.
    if (claimed_)
        event->accept();
    else
        event->ignore();
}

void Canvas::wheelEvent(QWheelEvent* event) {
    const qint64 turn = event->angleDelta().y();
    // A purely horizontal turn has a vertical angle of 0 and raises nothing. The event is accepted
    // either way, so a scrolling parent does not move.
    if (turn != 0) report("MouseWheel", [&] { raiseRow(QStringLiteral("MouseWheel"), turn); });
    event->accept();
}

void Canvas::mouseMoveEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    // A held button alone is not enough: after a declined press the movement is still reported as
    // MouseMove.
    if (claimed_ && event->buttons() != Qt::NoButton)
        report("MouseDrag", [&] { raiseXY(QStringLiteral("MouseDrag"), p.x(), p.y()); });
    else
        report("MouseMove", [&] { raiseXY(QStringLiteral("MouseMove"), p.x(), p.y()); });
}

void Canvas::mouseReleaseEvent(QMouseEvent* event) {
    if (!claimed_) {
        event->ignore();
        return;
    }
    // Cleared before the handler is called, so the claim has already ended if the handler fails or
    // starts other work.
    claimed_ = false;
    const QPoint p = event->position().toPoint();
    Event_MouseUp(p.x(), p.y());
}

void Canvas::enterEvent(QEnterEvent*) {
    Event_MouseEnter();
}

void Canvas::leaveEvent(QEvent*) {
    Event_MouseExit();
}

void Canvas::keyPressEvent(QKeyEvent* event) {
    const QString key = keyText(event);
    // Only a handler that answers True stops the key here; an unbound, declined or failed KeyDown
    // goes on to QWidget and from there to the parent.
    if (!key.isEmpty() && report("KeyDown", [&] { return raiseKey(QStringLiteral("KeyDown"), key); })) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void Canvas::keyReleaseEvent(QKeyEvent* event) {
    const QString key = keyText(event);
    // A held key sends repeated release events; skipping those leaves one KeyUp for the real
    // release, while KeyDown does repeat.
    if (!key.isEmpty() && !event->isAutoRepeat())
        report("KeyUp", [&] { raiseKey(QStringLiteral("KeyUp"), key); });
    QWidget::keyReleaseEvent(event);
}

} // namespace widgets
