#pragma once
// Text fields and check boxes: the framework's controls with the events the windows bind, and
// the program's MediumEdit and MediumCheck with their fixed look (applied when they open).
#include "widgets/ControlEvents.h"

#include <QCheckBox>
#include <QLineEdit>

namespace widgets {

// The framework's single-line text field. Events: Open, TextChange (every change of the text,
// by the user or by code), KeyDown (the key text, see keyText; True keeps the field from
// applying the key; keys without a key text raise nothing), MouseDown (x, y; True keeps the
// press from the field), GotFocus, LostFocus, WordID.
class TextField : public QLineEdit, public ControlEvents {
public:
    explicit TextField(QWidget* parent = nullptr);
    QString className() const override { return QStringLiteral("TextField"); }
    QWidget* widget() override { return this; }

    // Raises MouseDown(x, y) and answers the window handler's answer; False without one or
    // after a failure (reported as "<Class>.MouseDown").
    bool Event_MouseDown(qint64 x, qint64 y);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// The framework's check box. Events: Open, Action (every change of its value, by a click or by
// code), MouseEnter, MouseExit, WordID.
class CheckBox : public QCheckBox, public ControlEvents {
public:
    explicit CheckBox(QWidget* parent = nullptr);
    QString className() const override { return QStringLiteral("CheckBox"); }
    QWidget* widget() override { return this; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
};

} // namespace widgets

// Text field, "System" 11 when it opens.
class MediumEdit : public widgets::TextField {
public:
    explicit MediumEdit(QWidget* parent = nullptr) : TextField(parent) {}
    QString className() const override { return QStringLiteral("MediumEdit"); }

protected:
    void openLook() override { widgets::applySystemFace(this, 11); }
};

// Check box, "System" 11 when it opens.
class MediumCheck : public widgets::CheckBox {
public:
    explicit MediumCheck(QWidget* parent = nullptr) : CheckBox(parent) {}
    QString className() const override { return QStringLiteral("MediumCheck"); }
    // Text size 9, nothing else.
    void Smaller();

protected:
    void openLook() override { widgets::applySystemFace(this, 11); }
};
