// Server-list entries on a list canvas, their hover timers and the drawn-rectangle base.
#include "Paint.h"
#include "support/TestEnv.h"
#include "widgets/BaseRectClass.h"
#include "widgets/Canvas.h"
#include "widgets/NavButtonClass.h"
#include "widgets/ServerListHost.h"

#include "app/BuilderModule.h"
#include "app/Keyword.h"
#include "platform/Failures.h"

#include <gtest/gtest.h>
#include <QEventLoop>
#include <QFontMetricsF>
#include <QPointer>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// The main window's part: a 190-pixel list canvas and the entries by number.
struct Host : ServerListHost {
    QWidget window;
    widgets::Canvas* canvas = new widgets::Canvas(&window);
    std::vector<std::unique_ptr<NavButtonClass>> entries; // entry n at n - 1
    int draws = 0;
    std::vector<qint64> asked;

    Host() {
        canvas->setGeometry(0, 44, 190, 456);
        InstallServerListHost(this);
    }
    ~Host() override { InstallServerListHost(nullptr); }

    NavButtonClass* add(const QString& caption) {
        const qint64 i = qint64(entries.size()) + 1;
        entries.push_back(std::make_unique<NavButtonClass>(i, QString(), QStringLiteral("ID%1").arg(i),
                                                           caption, 12 + 26 * (i - 1), 26, false, false));
        return entries.back().get();
    }
    QWidget* ServerListCanvas() override { return canvas; }
    bool ButtonActive(qint64 n) override {
        asked.push_back(n);
        return n >= 1 && n <= qint64(entries.size()) && entries[size_t(n - 1)]->Active;
    }
    void DrawButton(qint64 n) override {
        if (n < 1 || n > qint64(entries.size())) return;
        ++draws;
        canvas->update();
    }
    // The list as the window's paint handler draws it.
    QImage image() {
        return paint::draw(QSize(190, 200), NavButtonClass::BackPlain, [&](QPainter& g) {
            for (auto& e : entries)
                e->Draw(g);
        });
    }
};

} // namespace

TEST(BaseRectClass, HitTestIncludesBothEdges) {
    BaseRectClass r;
    r.SetCoordinates(0, 12, 189, 26);
    struct Case {
        qint64 x, y;
        bool hit;
    };
    for (Case c : {Case{0, 12, true}, Case{189, 38, true}, Case{100, 38, true}, Case{190, 20, false},
                   Case{-1, 20, false}, Case{100, 39, false}, Case{100, 11, false}}) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(r.Hit(c.x, c.y), c.hit);
    }
    EXPECT_EQ(r.Right(), 189);
    EXPECT_EQ(r.Bottom(), 38);
    EXPECT_EQ(r.XX(50), 50);
    EXPECT_EQ(r.YY(50), 38);
}

TEST(BaseRectClass, KeyedGeometryAndEmptyDefaults) {
    struct Probe : BaseRectClass {
        QString lastSetN;
        void eSetN(const QString& key, qint64 value) override { lastSetN = key + QString::number(value); }
        void eDraw(QPainter&) override { throw platform::OutOfBoundsException("draw"); }
    } r;
    r.SetCoordinates(3, 4, 10, 20);
    EXPECT_EQ(r.GetN("r"), 13);
    EXPECT_EQ(r.GetN("R"), 13);
    EXPECT_EQ(r.GetN("b"), 24);
    r.SetN("h", 5);
    EXPECT_EQ(r.Height, 5);
    EXPECT_TRUE(r.lastSetN.isEmpty());
    r.SetN("X", 5);
    EXPECT_EQ(r.lastSetN, "X5");
    EXPECT_EQ(r.GetN("zz"), 0);
    EXPECT_EQ(r.Get("k"), QString());
    EXPECT_FALSE(r.Accepts("selected"));
    EXPECT_FALSE(r.GetFrom("a", "b", 1).isValid());
    EXPECT_FALSE(r.GetV({}).isValid());
    // A failing eDraw is reported by Draw and goes no further.
    QImage img(10, 10, QImage::Format_ARGB32);
    QPainter g(&img);
    r.Draw(g);
    EXPECT_TRUE(testenv::debugLog().contains("[Vantorel Error BaseRectClass.Draw."));
}

TEST(NavButtonClass, ConstructionReadsCanvasWidthAndMakesItsTimer) {
    Host host;
    NavButtonClass* e = host.add("Alpha");
    EXPECT_EQ(e->Width, 189);
    EXPECT_EQ(e->Left, 0);
    EXPECT_EQ(e->Top, 12);
    EXPECT_EQ(e->Height, 26);
    EXPECT_EQ(e->UserCounter, 0);
    ASSERT_TRUE(e->Fader);
    EXPECT_TRUE(Keyword::is(e->Fader->Type, Keyword::Navigator));
    EXPECT_EQ(e->Fader->Number, 1);
    EXPECT_EQ(e->Fader->interval(), 50);
    EXPECT_FALSE(e->Fader->isActive());
    // Stacked entries share row 38; the window takes the first in list order.
    NavButtonClass* second = host.add("Beta");
    EXPECT_EQ(second->Top, 38);
    EXPECT_TRUE(e->Hit(10, 38));
    EXPECT_TRUE(second->Hit(10, 38));
    // The width is read once.
    host.canvas->resize(300, 456);
    EXPECT_EQ(host.add("Gamma")->Width, 299);
    EXPECT_EQ(e->Width, 189);
}

TEST(NavButtonClass, WithoutMainWindowConstructionIsReportedAndRunFailsLater) {
    InstallServerListHost(nullptr);
    NavButtonClass e(1, {}, "ID", "x", 12, 26, false, false);
    EXPECT_FALSE(e.Fader);
    EXPECT_TRUE(testenv::debugLog().contains("[Vantorel Error NavButtonClass.Constructor.50"));
    e.MouseMove(5, 15);
    EXPECT_TRUE(testenv::debugLog().contains("[Vantorel Error NavButtonClass.eMouseMove.50"));
}

TEST(NavButtonClass, BackgroundFollowsSelectedPressedHoverPlain) {
    Host host;
    NavButtonClass* e = host.add("Alpha");
    e->UserCounter = -1;
    struct Case {
        const char* state;
        bool selected, pressed, active, activeNew;
        quint32 colour;
    };
    const Case cases[] = {
        {"plain", false, false, false, false, NavButtonClass::BackPlain},
        {"hover", false, false, true, false, NavButtonClass::BackHover},
        {"pressed", false, true, true, false, NavButtonClass::BackPressed},
        {"pressed in the new zone", false, true, false, true, NavButtonClass::BackPlain},
        {"selected", true, false, false, false, NavButtonClass::BackSelected},
        {"selected and pressed", true, true, true, false, NavButtonClass::BackSelected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        e->Selected = c.selected;
        e->Pressed = c.pressed;
        e->Active = c.active;
        e->ActiveNew = c.activeNew;
        const QImage img = host.image();
        EXPECT_EQ(paint::rgb(img, 2, 14), c.colour);
        EXPECT_EQ(paint::rgb(img, 188, 36), c.colour);
        // Only the entry's rectangle is painted: the canvas's last column and the rows
        // outside stay as the canvas left them.
        EXPECT_EQ(paint::rgb(img, 189, 20), NavButtonClass::BackPlain);
        EXPECT_EQ(paint::rgb(img, 50, 11), NavButtonClass::BackPlain);
        EXPECT_EQ(paint::rgb(img, 50, 38), NavButtonClass::BackPlain);
    }
}

TEST(NavButtonClass, BadgeShowsCounterAndGrowsToTheLeft) {
    Host host;
    NavButtonClass* e = host.add("");
    const QRect badgeArea(100, 12 + 5, 89, 17); // the entry starts at row 12
    auto badge = [&] { return paint::ink(host.image(), badgeArea, NavButtonClass::BackPlain); };

    // A new entry shows 0.
    QRect zero = badge();
    ASSERT_FALSE(zero.isEmpty());
    EXPECT_TRUE(paint::contains(host.image(), badgeArea, NavButtonClass::BadgeGreen));
    EXPECT_GE(zero.width(), 13);
    EXPECT_EQ(zero.top(), 12 + 7);
    EXPECT_EQ(zero.bottom(), 12 + 7 + 12);

    // Longer numbers keep the right edge at Width - 19 and grow to the left.
    const QFont small = BuilderModule::SystemFont(9);
    e->UserCounter = 12345;
    const QRect wide = badge();
    const int w = int(std::floor(QFontMetricsF(small).horizontalAdvance("12345")));
    ASSERT_GE(w, 3);
    EXPECT_NEAR(wide.right(), 189 - 19 - 1, 1);
    EXPECT_NEAR(wide.left(), 189 - 29 - w, 1);
    EXPECT_TRUE(paint::contains(host.image(), wide, 0xFFFFFF)); // the white number

    // -1 hides it.
    e->UserCounter = -1;
    EXPECT_TRUE(badge().isEmpty());
}

TEST(NavButtonClass, CaptionIsDrawnBlackAndCutToFit) {
    Host host;
    NavButtonClass* e = host.add("ALPHA"); // no descenders: the text ends at its baseline
    e->UserCounter = -1;
    QRect text = paint::ink(host.image(), QRect(0, 12, 189, 26), NavButtonClass::BackPlain);
    ASSERT_FALSE(text.isEmpty());
    EXPECT_GE(text.left(), 10);
    EXPECT_LE(text.bottom(), 12 + 18 + 1);
    // A name too long is cut at Width - 16 (measured at 11) and ends in "..".
    const QString name = "A very long server display name that cannot fit into one entry";
    EXPECT_TRUE(BuilderModule::CutString(name, 189 - 16, 11, false).endsWith(".."));
    e->Caption = name;
    const QImage drawn = host.image();
    text = paint::ink(drawn, QRect(0, 0, 190, 60), NavButtonClass::BackPlain);
    EXPECT_LE(text.right(), 188); // clipped to the entry
    // The cut is measured at size 11 and drawn at 13: the text is the size-11 cut, not a
    // shorter size-13 one.
    const QImage expected = paint::draw(drawn.size(), NavButtonClass::BackPlain, [&](QPainter& g) {
        g.setClipRect(0, 12, 189, 26);
        g.setFont(BuilderModule::SystemFont(13));
        g.setPen(Qt::black);
        g.drawText(QPointF(10, 12 + 18), BuilderModule::CutString(name, 189 - 16, 11, false));
    });
    EXPECT_EQ(drawn, expected);
}

TEST(NavButtonClass, PointerPressAndReleaseFollowTheWindowsDriving) {
    Host host;
    NavButtonClass* e = host.add("Alpha");
    // A press without a move onto the entry changes nothing.
    e->MouseDown(5, 20);
    EXPECT_FALSE(e->Pressed);
    // The first move starts the timer; further moves change nothing.
    e->MouseMove(5, 20);
    EXPECT_TRUE(e->Active);
    EXPECT_TRUE(e->Fader->isActive());
    e->Fader->stop();
    e->MouseMove(6, 21);
    EXPECT_FALSE(e->Fader->isActive());
    // Press and release over it.
    e->MouseDown(6, 21);
    EXPECT_TRUE(e->Pressed);
    EXPECT_EQ(e->DownX, 6);
    e->Selected = true;
    e->MouseUp(6, 21);
    EXPECT_FALSE(e->Pressed);
    EXPECT_TRUE(e->Active);

    // "deactivate" in any case clears and restarts the timer; on a plain entry it does nothing.
    e->Action("deactivate");
    EXPECT_FALSE(e->Active);
    EXPECT_TRUE(e->Fader->isActive());
    e->Fader->stop();
    e->Action("DEACTIVATE");
    EXPECT_FALSE(e->Fader->isActive());

    e->Action("usercount");
    EXPECT_EQ(e->UserCounter, 0);
    e->Action("dragover"); // drops not accepted
    EXPECT_FALSE(e->DragOver);
    e->SetN("MailCounter", 4);
    EXPECT_EQ(e->UserCounter, 4);
    EXPECT_TRUE(e->Accepts("Selected"));
    EXPECT_FALSE(e->Accepts("other"));
}

TEST(FadeTimer, SevenTicksUpAndDownWithARepaintEach) {
    Host host;
    NavButtonClass* e = host.add("Alpha");
    FadeTimer& t = *e->Fader;
    e->MouseMove(5, 20); // under the pointer; Run
    ASSERT_TRUE(t.isActive());
    for (int tick = 1; tick <= 7; ++tick) {
        t.Event_Action();
        EXPECT_EQ(t.Value, tick);
        EXPECT_EQ(t.isActive(), tick < 7) << tick;
    }
    EXPECT_EQ(host.draws, 7);
    // A further tick at the end only stops and repaints.
    t.start();
    t.Event_Action();
    EXPECT_EQ(t.Value, 7);
    EXPECT_FALSE(t.isActive());
    EXPECT_EQ(host.draws, 8);

    e->Action("DEACTIVATE");
    ASSERT_TRUE(t.isActive());
    for (int tick = 6; tick >= 0; --tick) {
        t.Event_Action();
        EXPECT_EQ(t.Value, tick);
    }
    EXPECT_FALSE(t.isActive());
    EXPECT_EQ(host.draws, 15);
    for (qint64 n : host.asked)
        EXPECT_EQ(n, 1);
}

TEST(FadeTimer, ChangeOfDirectionContinuesFromTheCurrentValue) {
    Host host;
    NavButtonClass* e = host.add("Alpha");
    FadeTimer& t = *e->Fader;
    e->MouseMove(5, 20);
    for (int i = 0; i < 3; ++i)
        t.Event_Action();
    ASSERT_EQ(t.Value, 3);
    e->Action("DEACTIVATE");
    t.Run(); // a running timer keeps running
    EXPECT_TRUE(t.isActive());
    for (int i = 0; i < 3; ++i)
        t.Event_Action();
    EXPECT_EQ(t.Value, 0);
    EXPECT_FALSE(t.isActive());
    // At 0 and not under the pointer: one tick stops it and repaints once.
    const int before = host.draws;
    t.Run();
    t.Event_Action();
    EXPECT_FALSE(t.isActive());
    EXPECT_EQ(t.Value, 0);
    EXPECT_EQ(host.draws, before + 1);
}

TEST(FadeTimer, OtherKindsNeverCountUpOrRepaint) {
    Host host;
    host.add("Alpha")->Active = true;
    FadeTimer t(Keyword::Action, 1);
    t.Value = 3;
    t.Run();
    for (int i = 0; i < 3; ++i)
        t.Event_Action();
    EXPECT_EQ(t.Value, 0);
    EXPECT_FALSE(t.isActive());
    EXPECT_EQ(host.draws, 0);
}

TEST(FadeTimer, RealTicksRunTheSeriesOnTheEventLoop) {
    Host host;
    NavButtonClass* e = host.add("Alpha");
    e->MouseMove(5, 20);
    ASSERT_TRUE(testenv::waitFor([&] { return !e->Fader->isActive(); }, 3000));
    EXPECT_EQ(e->Fader->Value, 7);
    EXPECT_EQ(host.draws, 7);
}

TEST(FadeTimer, TimerEndsWithItsEntryWhenTheListShrinks) {
    Host host;
    host.add("Alpha");
    NavButtonClass* second = host.add("Beta");
    second->MouseMove(5, 40);
    QPointer<QTimer> timer = second->Fader.get();
    const qsizetype logBefore = testenv::debugLog().size();
    ASSERT_TRUE(timer->isActive());
    // The window rebuilds a shorter list: the old entries and their timers are gone.
    host.entries.clear();
    host.add("Alpha");
    EXPECT_TRUE(timer.isNull());
    QEventLoop loop;
    QTimer::singleShot(200, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(testenv::debugLog().size(), logBefore) << testenv::debugLog().toStdString();
    // A number beyond the list is answered False by the host, so a stray timer runs down.
    FadeTimer stray(Keyword::Navigator, 5);
    stray.Value = 2;
    stray.Event_Action();
    stray.Event_Action();
    EXPECT_EQ(stray.Value, 0);
    EXPECT_EQ(host.draws, 0);
}
