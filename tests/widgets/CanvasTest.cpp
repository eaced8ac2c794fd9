// The framework canvas the windows draw on: paint, claimed presses and pointer events.
#include "widgets/Canvas.h"
#include "Input.h"
#include "Paint.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

// The press handler returns `claim`, so one set of handlers covers both cases. Answering false
// ends the matter with MouseDown: the release raises nothing. Answering true turns later moves
// into MouseDrag and lets the release arrive as MouseUp.
TEST(Canvas, ClaimedPressBringsDragAndReleaseUnclaimedOnlyMoves) {
    QWidget window;
    window.resize(300, 300);
    auto* canvas = new widgets::Canvas(&window);
    canvas->setGeometry(0, 44, 190, 200);
    window.show();
    QStringList seen;
    bool claim = false;
    // `seen` and `claim` are captured by reference, so setting `claim` later changes the answer
    // without binding again.
    canvas->bind("MouseDown", [&](qint64 x, qint64 y) {
        seen << QStringLiteral("down %1,%2").arg(x).arg(y);
        return claim;
    });
    canvas->bind("MouseDrag",
                 [&](qint64 x, qint64 y) { seen << QStringLiteral("drag %1,%2").arg(x).arg(y); });
    canvas->bind("MouseMove",
                 [&](qint64 x, qint64 y) { seen << QStringLiteral("move %1,%2").arg(x).arg(y); });
    canvas->bind("MouseUp", [&](qint64 x, qint64 y) { seen << QStringLiteral("up %1,%2").arg(x).arg(y); });

    // The canvas sits at y 44 in the window, yet the handlers get 5,6: positions are relative to
    // the canvas.
    input::move(canvas, {5, 6});
    input::press(canvas, {5, 6});
    input::release(canvas, {5, 6});
    EXPECT_EQ(seen, (QStringList{"move 5,6", "down 5,6"}));

    seen.clear();
    claim = true;
    input::press(canvas, {5, 6});
    // x 250 is past the width of 190 and is passed on unclamped.
    input::move(canvas, {250, 7}, Qt::LeftButton); // dragged off the canvas
    input::release(canvas, {250, 7});
    EXPECT_EQ(seen, (QStringList{"down 5,6", "drag 250,7", "up 250,7"}));
}

TEST(Canvas, PaintHandlerDrawsAndItsFailureStaysInside) {
    QWidget window;
    auto* canvas = new widgets::Canvas(&window);
    canvas->resize(20, 20);
    canvas->bind("Paint", [](QPainter& g) { g.fillRect(0, 0, 20, 20, QColor::fromRgb(0xF5F8F8)); });
    EXPECT_EQ(paint::rgb(paint::grab(canvas), 10, 10), 0xF5F8F8u);
    canvas->bind("Paint", [](QPainter&) { throw std::runtime_error("paint"); });
    // The image is dropped, only the painting matters. An exception leaving the handler would fail
    // the test here, before the log is read.
    paint::grab(canvas);
    EXPECT_TRUE(testenv::debugLog().contains("[Vantorel Error Canvas.Paint."));
}

TEST(Canvas, PaintKnowsTheAreaBeingPainted) {
    QWidget window;
    window.resize(200, 200);
    auto* canvas = new widgets::Canvas(&window);
    canvas->setGeometry(0, 0, 190, 180);
    QList<QRect> areas;
    canvas->bind(QStringLiteral("Paint"), [&](QPainter&) { areas << canvas->PaintArea(); });
    QImage img(canvas->size(), QImage::Format_ARGB32);
    // The region covers rows 40 to 65, less than the canvas, so PaintArea cannot pass by answering
    // the full rectangle.
    canvas->render(&img, QPoint(), QRegion(0, 40, 190, 26));
    ASSERT_FALSE(areas.isEmpty());
    EXPECT_EQ(areas.last(), QRect(0, 40, 190, 26));
    EXPECT_EQ(canvas->PaintArea(), canvas->rect()); // outside a paint: the whole canvas
}
