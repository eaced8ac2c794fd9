/*
 * Turns canvas mouse events into a press-and-release button and paints its look from a few state
 * flags. A press that is accepted sets MousePressed and pressAccepted_, and the release consumes
 * both and raises Action if the conditions still hold. The handlers change flags and ask for a
 * repaint, and Draw later picks the colours from those flags. The popup rows live in three
 * parallel lists that must keep equal lengths, with a placeholder at index 0.
 */
#include "widgets/Button.h"

#include "app/BuilderModule.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

Button::Button(QWidget* parent) : Canvas(parent) {
    // The button overrides these handlers or replaces the event, so a window that tries to bind
    // one gets FunctionNotFoundException instead of a handler that is never called.
    for (const char* own : {"Open", "Paint", "MouseDown", "MouseUp", "MouseEnter", "MouseExit"})
        undeclare(QString::fromLatin1(own));
    declareEvent(QStringLiteral("Action"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("PopupAction"), widgets::Shape::Plain);
    declareEvent(QStringLiteral("eOpen"), widgets::Shape::Plain);
}

void Button::openLook() {
    // Runs inside the report "Button.Open"; eOpen takes the place of the canvas's Open.
    if (DefaultDisabled) Disabled = true;
    // Raised after DefaultDisabled has been applied, so a window handler sees the starting state
    // and can still change it.
    raiseEvent(QStringLiteral("eOpen"));
}

void Button::Enable(bool enabled) {
    report("Enable", [&] {
        Disabled = !enabled;
        update();
    });
}

bool Button::inside(qint64 x, qint64 y) const {
    // Both edges count: at width 80, a release at x 80 is inside and one at x 81 is not.
    return x >= 0 && x <= width() && y >= 0 && y <= height();
}

void Button::Event_MouseEnter() {
    report("MouseEnter", [&] {
        if (Disabled) return;
        MouseInside = true;
        update();
    });
}

void Button::Event_MouseExit() {
    report("MouseExit", [&] {
        // There is no Disabled check here, so the hover look also clears on a button that was
        // disabled under the pointer.
        MouseInside = false;
        update();
    });
}

bool Button::Event_MouseDown(qint64, qint64) {
    return report("MouseDown", [&] {
        // Cleared first, so a declined press cannot leave an earlier acceptance behind. Answering
        // false makes the canvas pass the press on and skip the release.
        pressAccepted_ = false;
        if (Disabled) return false;
        MousePressed = true;
        update();
        if (HasPopup) {
            ShowPop();
            MousePressed = false;
            MouseInside = false;
            update();
        }
        pressAccepted_ = true;
        return true;
    });
}

void Button::Event_MouseUp(qint64 x, qint64 y) {
    report("MouseUp", [&] {
        // The acceptance is copied and cleared before Action runs, so one press raises Action at
        // most once.
        const bool acted = pressAccepted_;
        pressAccepted_ = false;
        if (inside(x, y)) {
            // The pressed look is dropped before Action is raised, so it does not stay if the
            // window's handler fails.
            MousePressed = false;
            update();
            // A button disabled while held (Start while "pending") does not act on release.
            if (!HasPopup && acted && !Disabled) raiseEvent(QStringLiteral("Action"));
        } else {
            MousePressed = false;
            MouseInside = false;
            update();
        }
    });
}

void Button::Event_Paint(QPainter& g) {
    report("Paint", [&] { Draw(g); });
}

void Button::Draw(QPainter& g) {
    report("Draw", [&] {
        // Pressed wins over hover, and hover over normal. Disabled changes only the text colour
        // below.
        const quint32 fill = MousePressed ? FillPressed : MouseInside ? FillHover : FillNormal;
        g.save();
        g.setPen(Qt::NoPen);
        g.setBrush(QColor::fromRgb(fill));
        g.drawRoundedRect(QRectF(0, 0, width(), height()), 3, 3);
        g.setPen(QColor::fromRgb(Disabled ? TextDisabled : TextNormal));
        const QFont font = BuilderModule::SystemFont(11, Bold);
        g.setFont(font);
        // The caption is cut to leave room at the sides, more when the popup icon is shown: at
        // width 100 it gets 74 pixels with a popup and 88 without.
        const QString cut = BuilderModule::CutString(Caption, width() - (HasPopup ? 26 : 12), 11, false);
        const double measured = std::floor(QFontMetricsF(font).horizontalAdvance(cut));
        // Centres the cut text: at width 100 and a measured 40, it starts at x 30. The 15 is the
        // text's baseline and does not depend on the button's height.
        g.drawText(QPointF(width() * 0.5 - measured * 0.5, 15), cut);
        if (HasPopup) g.drawPixmap(width() - 14, 6, BuilderModule::GetIcon(21, 12, false));
        g.restore();
    });
}

void Button::AddRow(const QString& text, const QString& value) {
    report("AddRow", [&] {
        // The lists grow together so that one index names one row; the first row added lands at
        // index 1.
        PopupText.append(text);
        PopupValue.append(value);
        PopupCheck.append(false);
    });
}

void Button::CheckRow(const QString& value, bool mark, bool exclusive) {
    report("CheckRow", [&] {
        // Without exclusive, only the first matching row changes and the loop ends. With it, every
        // matching row gets mark and all others are cleared, so a value that matches no row clears
        // them all.
        for (qsizetype i = 1; i < PopupValue.size() && i < PopupCheck.size(); ++i) {
            if (PopupValue[i].toString().compare(value, Qt::CaseInsensitive) == 0) {
                PopupCheck[i] = mark;
                if (!exclusive) return;
            } else if (exclusive) {
                PopupCheck[i] = false;
            }
        }
    });
}

void Button::DeleteAllRows() {
    report("DeleteAllRows", [&] {
        // Keeps the placeholder at index 0, which the row numbering from 1 relies on.
        PopupText.resize(1);
        PopupValue.resize(1);
        PopupCheck.resize(1);
    });
}
