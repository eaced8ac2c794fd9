// The window's stored geometry, its placement on the screens and the logo bar.
#include "MainWindowFixture.h"

#include "ui/main/MainWindowText.h"

#include <QGuiApplication>
#include <QScreen>

using namespace mwtest;

namespace {
// Writes the geometry straight into the registry, so a test can decide what the next open() finds.
// A negative height only skips the write. A Height value left from before stays, and a caller that
// needs it absent must delete it.
void storeGeometry(qint64 left, qint64 top, qint64 width, qint64 height) {
    platform::Registry::setValue(kWindowKey, "Left", left);
    platform::Registry::setValue(kWindowKey, "Top", top);
    platform::Registry::setValue(kWindowKey, "Width", width);
    if (height >= 0) platform::Registry::setValue(kWindowKey, "Height", height);
}
} // namespace

// Opening alone must not create the key. The first move then stores all four values at once,
// including the 530 x 500 size the window opened with, while a later resize stores the size and
// leaves Left at 40.
TEST_F(MainWindowTest, FirstRunStoresNothingUntilTheWindowIsMoved) {
    open();
    EXPECT_FALSE(platform::Registry::keyExists(MainWindow::PreferencesKey));
    EXPECT_FALSE(window->ReadPreferenceValue("Width", "MainWindow").isValid());
    window->move(40, 30);
    EXPECT_EQ(platform::Registry::value(kWindowKey, "Left").toLongLong(), 40);
    EXPECT_EQ(platform::Registry::value(kWindowKey, "Top").toLongLong(), 30);
    EXPECT_EQ(platform::Registry::value(kWindowKey, "Width").toLongLong(), 530);
    EXPECT_EQ(platform::Registry::value(kWindowKey, "Height").toLongLong(), 500);
    window->SetContentSize(600, 450);
    EXPECT_EQ(platform::Registry::value(kWindowKey, "Width").toLongLong(), 600);
    EXPECT_EQ(platform::Registry::value(kWindowKey, "Height").toLongLong(), 450);
    EXPECT_EQ(platform::Registry::value(kWindowKey, "Left").toLongLong(), 40);
}

TEST_F(MainWindowTest, StoredGeometryComesBackWhenTheWindowOpensAgain) {
    configure(1);
    open();
    window->move(60, 70);
    window->SetContentSize(640, 420);
    // The flag is static and outlives the window, so it is set only around close() and put back
    // before the next open(). Waiting until Existing() is null makes the second open() build a new
    // window from the stored values instead of finding the old one.
    MainWindow::ApplicationQuitting = true;
    window->close();
    testenv::waitFor([] { return MainWindow::Existing() == nullptr; }, 1000);
    MainWindow::ApplicationQuitting = false;
    open();
    EXPECT_EQ(window->pos(), QPoint(60, 70));
    EXPECT_EQ(window->Width(), 640);
    EXPECT_EQ(window->Height(), 420);
}

// Each round stores one geometry, opens a new window and compares position and size. Negative
// coordinates become 0, and the size is raised to at least 530 x 360.
TEST_F(MainWindowTest, StoredGeometryIsClampedToTheWindowsLimits) {
    struct Case {
        qint64 left, top, width, height; // height -1: not stored
        QPoint pos;
        QSize size;
    };
    // In the second case 400 x 200 is below both minimums and opens as 530 x 360. In the third the
    // stored width 600 is kept and the absent height ends at the minimum 360, not at the first-run
    // height of 500.
    for (const Case& c : std::vector<Case>{{-200, -5, 600, 450, {0, 0}, {600, 450}},
                                           {10, 20, 400, 200, {10, 20}, {530, 360}},
                                           {10, 20, 600, -1, {10, 20}, {600, 360}}}) {
        storeGeometry(c.left, c.top, c.width, c.height);
        // The round before stored a height of 200, and storeGeometry does not touch it for -1, so
        // without this delete the case would read that old value.
        if (c.height < 0) platform::Registry::deleteValue(kWindowKey, "Height");
        open();
        EXPECT_EQ(window->pos(), c.pos) << c.left << "," << c.top;
        EXPECT_EQ(QSize(int(window->Width()), int(window->Height())), c.size) << c.width << "x" << c.height;
        MainWindow::ApplicationQuitting = true;
        window->close();
        testenv::waitFor([] { return MainWindow::Existing() == nullptr; }, 1000);
        MainWindow::ApplicationQuitting = false;
    }
}

// The width decides whether a stored geometry counts. With width 0 the otherwise usable position
// (300, 200) and height 450 are ignored too, and the window opens with its first-run size of 530 x
// 500.
TEST_F(MainWindowTest, NoWidthMeansNoStoredGeometryAtAll) {
    storeGeometry(300, 200, 0, 450);
    open();
    EXPECT_EQ(window->Width(), 530);
    EXPECT_EQ(window->Height(), 500);
    EXPECT_NE(window->pos(), QPoint(300, 200));
}

TEST_F(MainWindowTest, APositionOnNoScreenOpensCentredOnThePrimaryScreen) {
    storeGeometry(20000, 15000, 600, 400);
    open();
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = window->frameGeometry();
    EXPECT_TRUE(avail.contains(frame.topLeft())) << frame.x() << "," << frame.y();
    // Centres are compared with a tolerance of 2 pixels, because halving odd sizes rounds. The
    // frame is measured, not the content, so title bar and borders count towards the centring.
    EXPECT_LE(qAbs(frame.center().x() - avail.center().x()), 2);
    EXPECT_LE(qAbs(frame.center().y() - avail.center().y()), 2);
    // Only the position is replaced; the stored width still applies.
    EXPECT_EQ(window->Width(), 600);
}

TEST_F(MainWindowTest, AFailureWhileOpeningStillLeavesTheGeometryStored) {
    configure(1);
    storeGeometry(10, 10, 600, 400);
    open();
    // A server without its object makes the opening fail after the geometry was applied.
    VVuzevav::Server.at(1) = nullptr;
    // The window is already open; the handler is run a second time by hand so that it meets the
    // null server. The failure must be logged and WhileOpen must be false again afterwards, and
    // the move that follows shows that the geometry is still being stored.
    window->Event_Open();
    EXPECT_TRUE(testenv::debugLog().contains("MainWindow.Open")) << testenv::debugLog().toStdString();
    EXPECT_FALSE(window->WhileOpen);
    window->move(33, 44);
    EXPECT_EQ(platform::Registry::value(kWindowKey, "Left").toLongLong(), 33);
}

// With the argument true and no server selected, the write must leave the stored
// LastSelectedServer alone instead of overwriting OLD1 with an empty name.
TEST_F(MainWindowTest, SelectionOnlyWriteNeedsASelectedServer) {
    configure(1);
    open();
    platform::Registry::setValue(kWindowKey, "LastSelectedServer", QStringLiteral("OLD1"));
    click(window->ServerListCanvas(), {90, 300}); // nothing selected
    window->WriteVuzevavPreferences(true);
    EXPECT_EQ(platform::Registry::text(kWindowKey, "LastSelectedServer"), QStringLiteral("OLD1"));
    // An empty section is the key itself; values read back as written.
    window->SetPreferenceValue("Probe", qint64(7), QString());
    EXPECT_EQ(window->ReadPreferenceValue("Probe", QString()).toLongLong(), 7);
    EXPECT_FALSE(window->ReadPreferenceValue("Missing", "MainWindow").isValid());
}

TEST(MainWindowPlacement, TrayPositionFollowsTheScreens) {
    using mainwindow::Placement;
    using mainwindow::ScreenBox;
    // A box reads as top, width, left: {300, 1280, 1920} starts at y 300 and covers x from 1920 to
    // 3200.
    const QList<ScreenBox> one = {{0, 1920, 0}};
    const QList<ScreenBox> two = {{0, 1920, 0}, {300, 1280, 1920}};
    const QList<ScreenBox> three = {{0, 1920, 0}, {0, 1280, 1920}, {0, 1024, 3200}};
    const QList<ScreenBox> four = {{0, 1920, 0}, {0, 1280, 1920}, {0, 1024, 3200}, {0, 800, 4224}};
    struct Case {
        const char* what;
        QList<ScreenBox> screens;
        qint64 x, y;
        Placement expected;
    };
    // The result whenever x lies on none of the screens considered: left 0, top 44. A y less than
    // 20 below the screen's top also gives 44 but keeps x; on screen 1 with top 300, y 310 is
    // under 320 and becomes 44.
    const Placement fallBack{true, true, 0, 44};
    // The rules differ with the number of screens. With one or two the right edge still belongs to
    // the screen (1920, 3200), with three the last edge 4224 does not. On screen 0 of three only
    // the left is set. With four just the first screen counts, so x 3000 falls back.
    for (const Case& c : std::vector<Case>{
             {"one: right edge", one, 1920, 100, {true, true, 1920, 100}},
             {"one: past the right edge", one, 1921, 100, fallBack},
             {"one: left of the screen", one, -1, 100, fallBack},
             {"one: top margin kept", one, 10, 20, {true, true, 10, 20}},
             {"one: inside the top margin", one, 10, 19, {true, true, 10, 44}},
             {"two: on screen 1", two, 3200, 400, {true, true, 3200, 400}},
             {"two: above screen 1's margin", two, 2000, 310, {true, true, 2000, 44}},
             {"two: past screen 1", two, 3201, 400, fallBack},
             {"three: on screen 0, only left", three, 500, 5, {true, false, 500, 0}},
             {"three: on screen 2", three, 3500, 100, {true, true, 3500, 100}},
             {"three: screen 2's left edge", three, 3200, 100, {true, true, 3200, 100}},
             {"three: screen 2's right edge", three, 4224, 100, fallBack},
             {"four: as one", four, 3000, 100, fallBack},
         }) {
        const Placement p = mainwindow::TrayPlacement(c.x, c.y, c.screens);
        EXPECT_EQ(p.setLeft, c.expected.setLeft) << c.what;
        EXPECT_EQ(p.setTop, c.expected.setTop) << c.what;
        EXPECT_EQ(p.left, c.expected.left) << c.what;
        // When setTop is false the caller is not to use top, so its value is not compared.
        if (c.expected.setTop) {
            EXPECT_EQ(p.top, c.expected.top) << c.what;
        }
    }
}

TEST_F(MainWindowTest, LogoBarDrawsItsLineAndReportsAMissingPictureOnce) {
    struct Restore {
        // Saved when the object is built, before the test replaces the static function. The
        // destructor puts it back even when a failed ASSERT leaves the test early.
        std::function<QPixmap()> saved = MainWindow::LogoPicture;
        ~Restore() { MainWindow::LogoPicture = saved; }
    } restore;
    MainWindow::LogoPicture = [] { return QPixmap(); };
    open();
    widgets::Canvas* logo = window->LogoCanvas();
    // Each grab() forces a paint, so three paints meet the missing picture and the log may still
    // name it only once.
    for (int i = 0; i < 3; ++i)
        logo->grab();
    EXPECT_EQ(pixel(logo, 10, 43), 0xE4E6E6u);
    EXPECT_EQ(pixel(logo, 529, 43), 0xE4E6E6u);
    EXPECT_EQ(testenv::debugLog().count("MainWindow.LogoCanvas.Paint"), 1)
        << testenv::debugLog().toStdString();
}

TEST_F(MainWindowTest, LogoIsDrawnAtHalfSizeCentredOnTheWindow) {
    struct Restore {
        std::function<QPixmap()> saved = MainWindow::LogoPicture;
        ~Restore() { MainWindow::LogoPicture = saved; }
    } restore;
    MainWindow::LogoPicture = [] {
        QPixmap p(400, 60);
        p.fill(QColor(0x12, 0x34, 0x56));
        return p;
    };
    open();
    widgets::Canvas* logo = window->LogoCanvas();
    // 530 wide: the picture covers 200 x 30 at (165, 7).
    EXPECT_EQ(pixel(logo, 166, 8), 0x123456u);
    // The last covered pixel is (364, 36), from 165 + 200 - 1 and 7 + 30 - 1. This probe lies just
    // inside it, and the next three lie just outside on the left, right and bottom.
    EXPECT_EQ(pixel(logo, 363, 35), 0x123456u);
    EXPECT_NE(pixel(logo, 163, 8), 0x123456u);
    EXPECT_NE(pixel(logo, 367, 8), 0x123456u);
    EXPECT_NE(pixel(logo, 200, 38), 0x123456u);
    // 780 wide: at (290, 7), the line across the whole bar.
    window->SetContentSize(780, 500);
    // The canvas must have followed the new width, or the probe at x 779 would lie outside it. The
    // new left edge is (780 - 200) / 2 = 290.
    ASSERT_EQ(logo->width(), 780);
    EXPECT_EQ(pixel(logo, 291, 8), 0x123456u);
    EXPECT_NE(pixel(logo, 288, 8), 0x123456u);
    EXPECT_EQ(pixel(logo, 779, 43), 0xE4E6E6u);
    EXPECT_TRUE(testenv::debugLog().isEmpty()) << testenv::debugLog().toStdString();
}
