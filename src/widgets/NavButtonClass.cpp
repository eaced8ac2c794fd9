/*
 * Keeps the state of one server-list entry and paints it from that state. Mouse, action and value
 * events only change flags or the counter; where the look changes they then invalidate the canvas
 * or run the hover timer, and eDraw later reads the flags through DrawToTarget. The canvas is
 * looked up through the installed host, so a host must be installed before an entry is built. The
 * event, drawing and construction code runs inside guarded under the method's own name.
 */
#include "widgets/NavButtonClass.h"

#include "app/BuilderModule.h"
#include "app/HandleModule.h"
#include "app/Keyword.h"
#include "widgets/ServerListHost.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

// Asks the host at each call instead of keeping a pointer, so a replaced host or canvas is picked
// up. Throws when either is missing, so callers use the result unchecked.
QWidget* listCanvas() {
    ServerListHost* host = InstalledServerListHost();
    if (!host) throw platform::NilObjectException(QStringLiteral("no main window"));
    QWidget* canvas = host->ServerListCanvas();
    if (!canvas) throw platform::NilObjectException(QStringLiteral("no server-list canvas"));
    return canvas;
}

// Restores the painter whatever happens in between.
struct PainterState {
    QPainter& g;
    // Translation, clip, font, pen and brush set after this are undone at the end of the scope,
    // also on the early return for head entries.
    explicit PainterState(QPainter& p) : g(p) { g.save(); }
    ~PainterState() { g.restore(); }
};

} // namespace

// The work is done in the body, not in an initializer list, so that a missing canvas is raised
// inside guarded. A canvas 190 pixels wide gives Width 189. Fader comes last because it is given
// Number.
NavButtonClass::NavButtonClass(qint64 number, const QString& type, const QString& id, const QString& caption,
                               qint64 top, qint64 height, bool parent, bool lastBut) {
    guarded("NavButtonClass.Constructor", [&] {
        Number = number;
        Type = type;
        ID = id;
        Caption = caption;
        LastBut = lastBut;
        Top = top;
        Left = 0;
        // Leaves the canvas's last column, where the list's border line is drawn, uncovered.
        Width = listCanvas()->width() - 1;
        Height = height;
        Parent = parent;
        Fader = std::make_unique<FadeTimer>(Keyword::Navigator, Number);
    });
}

NavButtonClass::~NavButtonClass() = default;

void NavButtonClass::invalidateList() {
    // update() only schedules a paint, and Qt merges repeated calls, so the two calls in one
    // eMouseDown do not paint twice.
    listCanvas()->update();
}

void NavButtonClass::runFader() {
    if (!Fader) throw platform::NilObjectException(QStringLiteral("entry without hover timer"));
    Fader->Run();
}

void NavButtonClass::eSetN(const QString& key, qint64 value) {
    guarded("NavButtonClass.eSetN", [&] {
        // A negative value hides the badge, while 0 still shows one that reads 0. Other keys
        // change nothing.
        if (key.compare(QLatin1String("mailcounter"), Qt::CaseInsensitive) == 0) {
            UserCounter = value;
            invalidateList();
        }
    });
}

void NavButtonClass::eMouseExit() {
    guarded("NavButtonClass.eMouseExit", [&] {
        // An entry whose Active is already false does not run the timer again.
        if (!Active) return;
        Active = false;
        Pressed = false;
        ActiveNew = false;
        runFader();
    });
}

void NavButtonClass::eSetB(const QString& key, bool value) {
    guarded("NavButtonClass.eSetB", [&] {
        if (key.compare(QLatin1String("ALTERNATIVE"), Qt::CaseInsensitive) == 0) AlternativeIcon = value;
    });
}

void NavButtonClass::eMouseMove(qint64 x, qint64) {
    guarded("NavButtonClass.eMouseMove", [&] {
        // The old flags are kept so that moves within one zone do not run the timer again at each
        // pixel.
        const bool oldActive = Active, oldNew = ActiveNew;
        // The right-hand zone exists only with HasNewBut. With Width 189 it starts at x = 162, as
        // 161 is not greater than 189 - 28. After a move exactly one of Active and ActiveNew is
        // set.
        if (HasNewBut && x > Width - 28) {
            ActiveNew = true;
            Active = false;
        } else {
            Active = true;
            ActiveNew = false;
        }
        // The new look is painted by the hover timer's first tick.
        if (Active != oldActive || ActiveNew != oldNew) runFader();
    });
}

void NavButtonClass::eMouseDown(qint64 x, qint64 y) {
    guarded("NavButtonClass.eMouseDown", [&] {
        // A press counts only on an entry already marked by a move or by ACTIVATE.
        if (!Active && !ActiveNew) return;
        DownX = x;
        DownY = y;
        Pressed = true;
        invalidateList();
        if (HasNewBut && x > Width - 28) {
            Pressed = false;
            Active = false;
            ActiveNew = false;
            invalidateList();
        }
    });
}

void NavButtonClass::eAction(const QString& command) {
    guarded("NavButtonClass.eAction", [&] {
        auto is = [&](const char* c) { return command.compare(QLatin1String(c), Qt::CaseInsensitive) == 0; };
        if (is("ACTIVATE")) {
            Active = true;
            invalidateList();
        } else if (is("DEACTIVATE")) {
            // Clears hover, press and drag marks together, and runs the timer only when one of
            // them was set, so deactivating an idle entry causes no repaint.
            if (Active || ActiveNew || Pressed || DragOver || DragInbetween) {
                Active = ActiveNew = Pressed = DragOver = DragInbetween = false;
                runFader();
            }
        } else if (is("usercount")) {
            UserCounter = 0;
            invalidateList();
        } else if (is("dragover")) {
            // AcceptsDrop starts false, so an entry shows drag marks only after it has been set.
            if (AcceptsDrop) {
                DragOver = true;
                invalidateList();
            }
        } else if (is("draginbetween")) {
            if (AcceptsDrop) {
                DragInbetween = true;
                invalidateList();
            }
        } else if (is("UNDRAG")) {
            invalidateList();
        }
    });
}

void NavButtonClass::eMouseUp(qint64, qint64) {
    guarded("NavButtonClass.eMouseUp", [&] {
        Pressed = false;
        invalidateList();
    });
}

bool NavButtonClass::eAccepts(const QString& what) {
    return guarded("NavButtonClass.eAccepts", [&] {
        return what.compare(QLatin1String("selected"), Qt::CaseInsensitive) == 0 && Selected;
    });
}

void NavButtonClass::eDraw(QPainter& g) {
    // Counted before guarded, so an attempt that fails while drawing is counted too.
    ++DrawnEntries;
    guarded("NavButtonClass.eDraw", [&] { DrawToTarget(g, false); });
}

// Expects the painter's origin at the entry's top left corner, as DrawToTarget sets it. The first
// match wins: a selected entry under the mouse is filled with BackSelected, not BackHover.
void NavButtonClass::DrawBackground(QPainter& g) {
    guarded("NavButtonClass.DrawBackground", [&] {
        quint32 colour = BackPlain;
        if (Selected)
            colour = BackSelected;
        else if (Pressed && !ActiveNew)
            colour = BackPressed;
        else if (Active)
            colour = BackHover;
        g.fillRect(QRect(0, 0, int(Width), int(Height)), QColor::fromRgb(colour));
    });
}

void NavButtonClass::DrawToTarget(QPainter& g, bool) {
    guarded("NavButtonClass.DrawToTarget", [&] {
        PainterState keep(g);
        g.translate(double(Left), double(Top));
        // The rectangle is in the entry's own coordinates, so it must follow the translation.
        // Intersecting keeps a clip the caller has set, where replacing it could paint outside
        // that area.
        g.setClipRect(QRect(0, 0, int(Width), int(Height)), Qt::IntersectClip);

        if (Keyword::is(Type, Keyword::Head)) {
            if (Parent)
                DrawParentBackground(g);
            else
                DrawBackground(g);
            g.setFont(BuilderModule::SystemFont(13, true));
            const QString text = BuilderModule::CutString(Caption, Width - 36, 9, false);
            // The light copy goes first, one pixel right and down, so the blue text lies over it
            // and looks embossed.
            g.setPen(QColor::fromRgb(0xE6E7F1));
            g.drawText(QPointF(23, 16), text);
            g.setPen(QColor::fromRgb(0x346C96));
            g.drawText(QPointF(22, 15), text);
            // Marks the gap below a head entry: with Height 20 the bar starts at y = 18. Other
            // entries do not draw this mark.
            if (DragInbetween) {
                g.setPen(QPen(Qt::black, 2));
                g.setBrush(Qt::NoBrush);
                g.drawRect(QRect(2, int(Height) - 2, int(Width) - 4, 2));
            }
            return;
        }

        DrawBackground(g);

        // The badge grows to the left. With Width 189 and text 5 wide it starts at 155, is 15 wide
        // and ends at 170; text 12 wide starts it at 148 and still ends it at 170. The minimum of
        // 13 equals the height, and the radius of 6.5 rounds the ends fully.
        if (UserCounter >= 0) {
            const QFont small = BuilderModule::SystemFont(9, false);
            const QString s = QString::number(UserCounter);
            const qint64 w = qint64(std::floor(QFontMetricsF(small).horizontalAdvance(s)));
            g.setPen(Qt::NoPen);
            g.setBrush(QColor::fromRgb(BadgeGreen));
            g.drawRoundedRect(QRectF(double(Width - 29 - w), 7, double(std::max<qint64>(13, w + 10)), 13),
                              6.5, 6.5);
            g.setPen(Qt::white);
            g.setFont(BuilderModule::SystemFont(9, true));
            g.drawText(QPointF(double(Width - 24 - w), 17), s);
        }

        // The badge leaves a white pen and a bold small font behind, so both are set again for the
        // caption.
        g.setPen(Qt::black);
        g.setFont(BuilderModule::SystemFont(13, false));
        g.drawText(QPointF(10, 18), BuilderModule::CutString(Caption, Width - 16, 11, false));
    });
}
