#pragma once
// Labels: the framework's label with the mouse events the windows bind, and the program's three
// labels with their fixed look (applied when they open).
#include "widgets/ControlEvents.h"

#include <QLabel>

namespace widgets {

// The framework's label. Events: Open, MouseEnter, MouseExit, MouseDown (x, y; True claims the
// press, and only a claimed press is followed by MouseUp), MouseUp (x, y), WordID.
class Label : public QLabel, public ControlEvents {
public:
    explicit Label(QWidget* parent = nullptr);
    QString className() const override { return QStringLiteral("Label"); }
    QWidget* widget() override { return this; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool claimed_ = false;
};

} // namespace widgets

// Label, "System" 11 when it opens.
class MediumStatic : public widgets::Label {
public:
    explicit MediumStatic(QWidget* parent = nullptr) : Label(parent) {}
    QString className() const override { return QStringLiteral("MediumStatic"); }

protected:
    void openLook() override { widgets::applySystemFace(this, 11); }
};

// Label, "System" 9 when it opens.
class SmallStatic : public widgets::Label {
public:
    explicit SmallStatic(QWidget* parent = nullptr) : Label(parent) {}
    QString className() const override { return QStringLiteral("SmallStatic"); }

protected:
    void openLook() override { widgets::applySystemFace(this, 9); }
};

// Caption above a field: "System" 11 (9 when Small is set at opening), colour 0x4B6997.
class FieldCaptionStatic : public widgets::Label {
public:
    explicit FieldCaptionStatic(QWidget* parent = nullptr) : Label(parent) {}
    QString className() const override { return QStringLiteral("FieldCaptionStatic"); }

    bool Small = false;
    static constexpr quint32 CaptionColour = 0x4B6997;

protected:
    void openLook() override;
};
