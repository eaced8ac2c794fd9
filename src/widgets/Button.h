#pragma once
// The program's push button: a canvas that draws a flat rounded rectangle with a centred caption
// and raises Action when a press on it is released inside it.
#include "widgets/Canvas.h"

#include <QStringList>
#include <QVariantList>

// Events: Action, eOpen (raised when it opens, after DefaultDisabled), PopupAction (never
// raised), and the canvas's MouseMove, MouseDrag, KeyDown and KeyUp.
class Button : public widgets::Canvas {
public:
    explicit Button(QWidget* parent = nullptr);
    QString className() const override { return QStringLiteral("Button"); }

    static constexpr quint32 FillNormal = 0xF0F2F2, FillHover = 0xE4E6E6, FillPressed = 0x868888;
    static constexpr quint32 TextNormal = 0x444444, TextDisabled = 0xCCCCCC;

    // Plain fields: setting them does not repaint (Enable does).
    bool MouseInside = false;
    bool MousePressed = false;
    bool Disabled = false;
    QString Caption;
    qint64 Alignment = 0; // kept, not drawn
    bool Bold = false;
    bool HasPopup = false;
    QStringList PopupText{QString()};    // rows from index 1
    QVariantList PopupValue{QVariant()}; // rows from index 1
    QList<bool> PopupCheck{false};       // rows from index 1
    qint64 Icon = 0;                     // kept, not drawn
    bool DefaultDisabled = false;

    void Enable(bool enabled); // Disabled = !enabled; repaint
    void Draw(QPainter& g);
    void AddRow(const QString& text, const QString& value);
    void ShowPop() {}
    void CheckRow(const QString& value, bool mark, bool exclusive);
    void DeleteAllRows();

    // The canvas events the button handles itself (public so the window code and tests can
    // drive them as the framework does).
    void Event_MouseEnter() override;
    void Event_MouseExit() override;
    bool Event_MouseDown(qint64 x, qint64 y) override;
    void Event_MouseUp(qint64 x, qint64 y) override;
    void Event_Paint(QPainter& g) override;
    // Hit test of a release: 0 <= x <= width and 0 <= y <= height.
    bool inside(qint64 x, qint64 y) const;

protected:
    void openLook() override;

private:
    bool pressAccepted_ = false; // the press was taken while the button was enabled
};
