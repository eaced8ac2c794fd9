/*
 * Turns short calls into synthetic mouse and key events, built on the stack and sent
 * synchronously, so the receiver's handlers have run when a helper returns.
 */
#pragma once
// Mouse and key events delivered the way the event loop delivers them (through
// QApplication::notify, so implicit grabs and propagation apply).
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

namespace input {

inline void mouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButtons held) {
    const QPointF local(at);
    const QPointF global(w->mapToGlobal(at));
    // A move names no causing button, as Qt expects; `held` is the state after the event, so a
    // press includes the left button and a release does not.
    QMouseEvent e(type, local, local, global, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

inline void press(QWidget* w, QPoint at) {
    mouse(w, QEvent::MouseButtonPress, at, Qt::LeftButton);
}
inline void release(QWidget* w, QPoint at) {
    mouse(w, QEvent::MouseButtonRelease, at, Qt::NoButton);
}
inline void click(QWidget* w, QPoint at) {
    press(w, at);
    release(w, at);
}
inline void move(QWidget* w, QPoint at, Qt::MouseButtons held = Qt::NoButton) {
    mouse(w, QEvent::MouseMove, at, held);
}

inline void key(QWidget* w, int key, const QString& text = {}, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent down(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(w, &down);
    QKeyEvent up(QEvent::KeyRelease, key, mods, text);
    QApplication::sendEvent(w, &up);
}

inline void type(QWidget* w, const QString& text) {
    // Qt's letter key codes equal upper-case Latin codes, so 'a' goes out as key 0x41 with text
    // "a".
    for (QChar c : text)
        key(w, c.toUpper().unicode(), QString(c));
}

} // namespace input
