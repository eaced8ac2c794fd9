#pragma once
// The framework's canvas: a control the program paints itself. Every change of state invalidates
// it (Invalidate, a deferred repaint without erasing); Paint draws everything again.
#include "widgets/ControlEvents.h"

#include <QWidget>

namespace widgets {

// Events: Open, Paint (g), MouseDown (x, y; True claims the press, so that MouseDrag and
// MouseUp follow, wherever the pointer goes), MouseDrag (x, y), MouseUp (x, y), MouseMove (x, y;
// pointer over the canvas with no claimed press), MouseEnter, MouseExit, KeyDown (key text;
// True = handled), KeyUp (key text), MouseWheel (the wheel's turn: 120 per notch, positive away
// from the user).
class Canvas : public QWidget, public ControlEvents {
public:
    explicit Canvas(QWidget* parent = nullptr);
    QString className() const override { return QStringLiteral("Canvas"); }
    QWidget* widget() override { return this; }

    // Asks for one repaint of the whole canvas from the event loop, without erasing.
    void Invalidate() { update(); }
    // During Paint: the area of the canvas being painted (the whole canvas outside a paint
    // event); what lies outside it is not shown, so it need not be drawn.
    QRect PaintArea() const { return paintArea_.isNull() ? rect() : paintArea_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

    // The handlers of the canvas's own events; a subclass that handles one itself overrides it.
    virtual void Event_Paint(QPainter& g);
    virtual bool Event_MouseDown(qint64 x, qint64 y);
    virtual void Event_MouseUp(qint64 x, qint64 y);
    virtual void Event_MouseEnter();
    virtual void Event_MouseExit();
    void undeclare(const QString& event);

private:
    bool claimed_ = false;
    QRect paintArea_;
};

} // namespace widgets
