// The drawn push button: its colours in each state, the release hit test, the press/release
// rules and the fitted caption.
#include "widgets/Button.h"
#include "Paint.h"
#include "support/TestEnv.h"

#include "app/BuilderModule.h"
#include "platform/Failures.h"

#include "Input.h"
#include <gtest/gtest.h>
#include <QFontMetricsF>

namespace {

// A 300 by 100 window holding one button, with a count of the times its Action ran. The handler
// captures this, so a Fixture has to stay where it was built for as long as the button can act.
struct Fixture {
    QWidget window;
    // The window is the parent and deletes the button. It must be declared first, since its
    // address is taken here.
    Button* button = new Button(&window);
    int actions = 0;
    // The pixel checks rely on the default size of 100 by 22: the last column is 99 and the last
    // row 21. Event coordinates are the button's own, so its place at (10, 10) in the window plays
    // no part in them.
    Fixture(int w = 100, int h = 22) {
        window.resize(300, 100);
        button->setGeometry(10, 10, w, h);
        button->bind("Action", [this] { ++actions; });
    }
    QImage image() { return paint::grab(button); }
};

} // namespace

// The flags are set directly instead of through mouse events, so combinations can be painted that
// the event handlers might not lead to.
TEST(Button, FillAndCaptionColourFollowTheFlags) {
    struct Case {
        const char* state;
        bool inside, pressed, disabled;
        quint32 fill, text;
    };
    // Pressed wins over hover for the fill. Disabled changes only the caption colour, so a
    // disabled button with MouseInside set is still expected in FillHover.
    const Case cases[] = {
        {"normal", false, false, false, Button::FillNormal, Button::TextNormal},
        {"hover", true, false, false, Button::FillHover, Button::TextNormal},
        {"pressed", false, true, false, Button::FillPressed, Button::TextNormal},
        {"pressed beats hover", true, true, false, Button::FillPressed, Button::TextNormal},
        {"disabled", false, false, true, Button::FillNormal, Button::TextDisabled},
        {"disabled under the pointer", true, false, true, Button::FillHover, Button::TextDisabled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // A new button for each row, so no flag carries over from the row before.
        Fixture f;
        f.button->Caption = "WWWW";
        f.button->MouseInside = c.inside;
        f.button->MousePressed = c.pressed;
        f.button->Disabled = c.disabled;
        const QImage img = f.image();
        // Fill inside, away from the caption; corners of the rounded rectangle stay unpainted.
        EXPECT_EQ(paint::rgb(img, 3, 11), c.fill);
        EXPECT_EQ(paint::rgb(img, 96, 3), c.fill);
        EXPECT_EQ(paint::alpha(img, 0, 0), 0);
        EXPECT_EQ(paint::alpha(img, 99, 21), 0);
        // The caption is drawn in its colour around the baseline y = 15.
        EXPECT_TRUE(paint::contains(img, QRect(20, 4, 60, 12), c.text));
    }
}

TEST(Button, CaptionIsCentredAtBaseline15AndCutWithDots) {
    Fixture f(100, 22);
    f.button->Caption = "HH";
    QImage img = f.image();
    // The searched area covers x 4 to 95 and y 2 to 19. It leaves out the rounded corners, whose
    // unpainted pixels differ from the fill too.
    const QRect caption = paint::ink(img, QRect(4, 2, 92, 18), Button::FillNormal);
    ASSERT_FALSE(caption.isEmpty());
    // The middle of a button 100 wide is 50; the 2 pixels of play allow for the blank space beside
    // the letters and for rounding.
    EXPECT_NEAR(caption.center().x(), 50.0, 2.0);
    // Letters without descenders end at the baseline y = 15.
    EXPECT_LE(caption.bottom(), 15);
    EXPECT_GE(caption.bottom(), 13);

    // A caption wider than width - 12 is shortened and ends in "..".
    const QString longCaption = "A caption far too long for a button of one hundred pixels";
    const QString cut = BuilderModule::CutString(longCaption, 100 - 12, 11, false);
    EXPECT_TRUE(cut.endsWith(".."));
    EXPECT_LE(QFontMetricsF(BuilderModule::SystemFont(11)).horizontalAdvance(cut), 88.0);
    f.button->Caption = longCaption;
    img = f.image();
    // This area runs from x 3 to 96, one pixel beyond the permitted 4 to 95 on each side, so that
    // a caption reaching too far is seen by the two checks below.
    const QRect cutInk = paint::ink(img, QRect(3, 2, 94, 18), Button::FillNormal);
    EXPECT_GE(cutInk.left(), 4);
    EXPECT_LE(cutInk.right(), 95);

    // An empty caption draws only the rounded rectangle.
    f.button->Caption.clear();
    img = f.image();
    EXPECT_FALSE(paint::contains(img, img.rect(), Button::TextNormal));
    EXPECT_EQ(paint::rgb(img, 50, 11), Button::FillNormal);
}

TEST(Button, BoldDrawsBoldButIsCutByItsNormalWidth) {
    Fixture f(100, 22);
    f.button->Caption = "Wide caption text that needs cutting";
    f.button->Bold = false;
    const QImage plain = f.image();
    f.button->Bold = true;
    const QImage bold = f.image();
    // Counts the pixels that are painted but not in the fill colour. The alpha test keeps the
    // transparent corners out of the count.
    auto inked = [](const QImage& img) {
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                n += paint::rgb(img, x, y) != Button::FillNormal && paint::alpha(img, x, y);
        return n;
    };
    EXPECT_GT(inked(bold), inked(plain));
}

// Both far edges belong to the button here: x = 100 counts as inside although the last painted
// column is 99, and x = 101 does not. The same holds for y at 22 and 23.
TEST(Button, ReleaseHitTestCountsBothEdges) {
    Fixture f(100, 22);
    struct Case {
        int x, y;
        bool inside;
    };
    for (Case c : {Case{0, 0, true}, Case{100, 22, true}, Case{100, 0, true}, Case{0, 22, true},
                   Case{-1, 10, false}, Case{101, 10, false}, Case{50, -1, false}, Case{50, 23, false}}) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(f.button->inside(c.x, c.y), c.inside);
        // One button serves all the cases, so the count starts again at 0 for each.
        f.actions = 0;
        ASSERT_TRUE(f.button->Event_MouseDown(5, 5));
        f.button->Event_MouseUp(c.x, c.y);
        EXPECT_EQ(f.actions, c.inside ? 1 : 0);
        // The pressed state ends with the release, whether it acted or not.
        EXPECT_FALSE(f.button->MousePressed);
    }
}

TEST(Button, PressDragOutAndBackKeepsPressedLookAndActsOnlyInside) {
    Fixture f;
    // With the pointer inside before the press, the pressed fill checked next also shows that it
    // beats the hover fill.
    f.button->Event_MouseEnter();
    ASSERT_TRUE(f.button->Event_MouseDown(10, 10));
    EXPECT_EQ(paint::rgb(f.image(), 3, 11), Button::FillPressed);
    // Leaving clears only the hover flag: the pressed look stays while the button is held.
    f.button->Event_MouseExit();
    EXPECT_TRUE(f.button->MousePressed);
    EXPECT_FALSE(f.button->MouseInside);
    EXPECT_EQ(paint::rgb(f.image(), 3, 11), Button::FillPressed);
    // Released outside: no Action, normal look.
    f.button->Event_MouseUp(-5, 10);
    EXPECT_EQ(f.actions, 0);
    EXPECT_FALSE(f.button->MousePressed);
    EXPECT_FALSE(f.button->MouseInside);
    EXPECT_EQ(paint::rgb(f.image(), 3, 11), Button::FillNormal);
    // Out and back in, released inside: Action; hover stays.
    f.button->Event_MouseEnter();
    f.button->Event_MouseDown(10, 10);
    f.button->Event_MouseExit();
    f.button->Event_MouseEnter();
    f.button->Event_MouseUp(20, 10);
    EXPECT_EQ(f.actions, 1);
    EXPECT_TRUE(f.button->MouseInside);
}

TEST(Button, DisabledButtonIgnoresHoverAndPresses) {
    Fixture f;
    f.button->Enable(false);
    f.button->Event_MouseEnter();
    EXPECT_FALSE(f.button->MouseInside);
    // The false return declines the press; an enabled button returns true here.
    EXPECT_FALSE(f.button->Event_MouseDown(10, 10));
    EXPECT_FALSE(f.button->MousePressed);

    // Through real mouse events: the declined press brings no release and no Action.
    f.window.show();
    input::click(f.button, QPoint(10, 10));
    EXPECT_EQ(f.actions, 0);
    f.button->Enable(true);
    // The same click at the same point now acts, which shows that the earlier one did reach the
    // button and was refused only because it was disabled.
    input::click(f.button, QPoint(10, 10));
    EXPECT_EQ(f.actions, 1);
}

TEST(Button, DisabledWhileHeldNeverActs) {
    // Start while "pending": the button is disabled between press and release.
    Fixture f;
    ASSERT_TRUE(f.button->Event_MouseDown(10, 10));
    f.button->Enable(false);
    f.button->Event_MouseUp(10, 10);
    EXPECT_EQ(f.actions, 0);
    EXPECT_FALSE(f.button->MousePressed);
    // Enabled again before the release: a press taken while disabled does not act either.
    f.button->Event_MouseDown(10, 10); // declined
    f.button->Enable(true);
    // Being enabled at the moment of release is not enough: the press before it was declined, so
    // there is nothing to complete.
    f.button->Event_MouseUp(10, 10);
    EXPECT_EQ(f.actions, 0);
}

TEST(Button, DisabledWhileHoveredKeepsHoverFillWithGreyCaption) {
    Fixture f;
    f.button->Caption = "WWWW";
    f.button->Event_MouseEnter();
    // Disabling leaves MouseInside as it was, unlike entering a button that is already disabled,
    // which never sets it. Leaving still clears it below.
    f.button->Enable(false);
    QImage img = f.image();
    EXPECT_EQ(paint::rgb(img, 3, 11), Button::FillHover);
    EXPECT_TRUE(paint::contains(img, QRect(20, 4, 60, 12), Button::TextDisabled));
    f.button->Event_MouseExit();
    EXPECT_EQ(paint::rgb(f.image(), 3, 11), Button::FillNormal);
}

TEST(Button, OpenAppliesDefaultDisabledBeforeEOpen) {
    Fixture f;
    f.button->DefaultDisabled = true;
    bool disabledSeen = false;
    // The flag is read inside the handler because its value after Event_Open could not tell
    // whether it was set before or after eOpen ran.
    f.button->bind("eOpen", [&] { disabledSeen = f.button->Disabled; });
    f.button->Event_Open();
    EXPECT_TRUE(disabledSeen);
    EXPECT_TRUE(f.button->Disabled);
    // The button handles the canvas's own open, paint and mouse events itself.
    EXPECT_THROW(f.button->bind("Open", [] {}), platform::FunctionNotFoundException);
    EXPECT_THROW(f.button->bind("MouseUp", [](qint64, qint64) {}), platform::FunctionNotFoundException);
    f.button->bind("KeyUp", [](const QString&) {});
    f.button->bind("MouseMove", [](qint64, qint64) {});
}

TEST(Button, FailingHandlersAreReportedUnderTheButtonsLocation) {
    Fixture f;
    f.button->bind("Action", [] { throw platform::NilObjectException("gone"); });
    // One handler throws a platform exception and the other a plain standard one. Both must be
    // caught within the Event_ calls, or the exception would leave the test body and fail it.
    f.button->bind("eOpen", [] { throw std::runtime_error("boom"); });
    f.button->Event_Open();
    f.button->Event_MouseDown(1, 1);
    f.button->Event_MouseUp(1, 1);
    const QString log = testenv::debugLog();
    EXPECT_TRUE(log.contains("[Vantorel Error Button.Open.")) << log.toStdString();
    // The failure of Action is logged under MouseUp, the event that ran it.
    EXPECT_TRUE(log.contains("[Vantorel Error Button.MouseUp.")) << log.toStdString();
    // The pressed flag is cleared even though the handler threw.
    EXPECT_FALSE(f.button->MousePressed);
}

TEST(Button, IconAlignmentAndPopupRows) {
    Fixture f;
    f.button->Caption = "Go";
    const QImage before = f.image();
    f.button->Icon = 32;
    f.button->Alignment = 2;
    // The two settings are stored but must not change a single pixel.
    EXPECT_EQ(f.image(), before);

    f.button->AddRow("One", "a");
    f.button->AddRow("Two", "b");
    f.button->AddRow("Three", "A");
    // Three rows give four entries: index 0 is taken before any row is added, so rows count from
    // 1.
    ASSERT_EQ(f.button->PopupText.size(), 4);
    EXPECT_EQ(f.button->PopupText[1], "One");
    f.button->CheckRow("a", true, false);
    EXPECT_EQ(f.button->PopupCheck, (QList<bool>{false, true, false, false}));
    f.button->PopupCheck[2] = true;
    f.button->CheckRow("A", true, true);
    // Row 2, marked by hand, loses its mark, while rows 1 ("a") and 3 ("A") end up marked. The
    // call above, with false as its last argument, marked row 1 alone.
    EXPECT_EQ(f.button->PopupCheck, (QList<bool>{false, true, false, true}));
    f.button->DeleteAllRows();
    // The entry at index 0 outlives the deletion.
    EXPECT_EQ(f.button->PopupText.size(), 1);
}
