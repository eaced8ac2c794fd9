// The form builder on a small window: rows applied in order, captions, stored properties,
// bindings, the open pass, pages, anchors on resize, and a failure in the middle.
#include "Paint.h"
#include "support/TestEnv.h"
#include "widgets/Widgets.h"

#include "app/BuilderModule.h"
#include "platform/Failures.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionFocusRect>

#include <gtest/gtest.h>

using namespace FormBuilder;

namespace {

// Rows carry a function for their caption instead of the text, and the builder calls it while
// building. The argument is ignored, so every row using this function gets the same caption.
QString startCaption(const QString&) {
    return QStringLiteral("Start Server");
}
QString helpText(const QString&) {
    return QStringLiteral("Changes will be applied upon next server start.");
}

// A window laid out like the main window's detail pane (design size 530 x 500).
struct TestWindow : QWidget {
    // The design size is passed in explicitly because this runs before the constructor body
    // resizes the window. Anchors are worked out from 530 x 500, not from the size the widget has
    // at this moment.
    Form* form = new Form(this, {530, 500});
    // Handlers append here, so the list gives both which events came and in what order. They
    // capture `this`, so the window must outlive the controls' use of them.
    QStringList calls;

    TestWindow() { resize(530, 500); }

    // A row lists name, kind, page, rectangle, locks, caption function, help function, properties
    // and events, optionally followed by an index. Page 0 means directly on the window. The seven
    // rows mix lock combinations, hidden and disabled controls, and rows with and without
    // handlers.
    std::vector<Row> rows() {
        return {
            {"UserList",
             kind::MediumList,
             0,
             {210, 157, 300, 255},
             lock::All,
             {},
             {},
             {{"Visible", false},
              {"ColumnCount", 4},
              {"ColumnWidths", "60%,40%"},
              {"TextSize", 10},
              {"DefaultRowHeight", 17}},
             {{"Open", [this] { calls << "UserList.Open"; }},
              {"Change", [this] { calls << "UserList.Change"; }}}},
            {"CountTx",
             kind::SmallStatic,
             0,
             {210, 140, 300, 16},
             lock::Left | lock::Top | lock::Right,
             {},
             {},
             {{"TextFont", "Helvetica"}, {"TextSize", 10}}},
            {"BackupStatusTx",
             kind::MediumStatic,
             0,
             {210, 469, 300, 16},
             lock::Left | lock::Right | lock::Bottom},
            {"StartButton",
             kind::Button,
             0,
             {390, 99, 120, 22},
             lock::Top | lock::Right,
             &startCaption,
             &helpText,
             {{"Icon", 13}, {"Bold", false}, {"AutoDeactivate", true}},
             {{"Action", [this] { calls << "StartButton.Action"; }},
              {"eOpen", [this] { calls << "StartButton.eOpen"; }}}},
            {"ServerListCanvas", kind::Canvas, 0, {0, 44, 190, 456}, lock::Left | lock::Top | lock::Bottom},
            {"ServerIDLabel",
             kind::MediumStatic,
             0,
             {417, 65, 93, 16},
             lock::Top | lock::Right,
             {},
             {},
             {{"TextFont", "Helvetica"}, {"TextSize", 12}, {"TextAlign", "right"}},
             {{"Open",
               [this] {
                   // The label is looked up when the event runs, since it does not exist yet when
                   // the rows are put together. The stored size is 12, so the recorded number
                   // tells whether the class's look was already applied.
                   auto* l = form->get<MediumStatic>("ServerIDLabel");
                   calls << QStringLiteral("ServerIDLabel.Open %1").arg(l->font().pixelSize());
                   widgets::setTextColour(l, 0x999999);
               }}}},
            {"KillVantorelButton",
             kind::Button,
             0,
             {382, 424, 128, 22},
             lock::Right | lock::Bottom,
             {},
             {},
             {{"DefaultDisabled", true}, {"Enabled", false}, {"Visible", false}}},
        };
    }
};

} // namespace

// Checks the state after build and before open: stored properties are in place, but no class look
// has been applied and no handler has run.
TEST(FormBuilder, RowsBecomeRegisteredControlsWithTheirSettings) {
    TestWindow w;
    w.form->build(w.rows());
    const auto made = w.form->controls();
    // Stops the test on a wrong count, because the next lines index entries 0 and 6.
    ASSERT_EQ(made.size(), 7u);
    EXPECT_EQ(made[0]->objectName(), "UserList");
    EXPECT_EQ(made[6]->objectName(), "KillVantorelButton");

    auto* list = w.form->get<MediumList>("userlist"); // names ignore case
    EXPECT_EQ(list->geometry(), QRect(210, 157, 300, 255));
    // The window is never shown here, so isVisible would be false for every control. isHidden
    // tells whether this one was hidden explicitly.
    EXPECT_TRUE(list->isHidden());
    EXPECT_EQ(list->ColumnCount(), 4);
    EXPECT_EQ(list->ColumnWidths(), "60%,40%");
    // Still the stored 17; opening the form is what raises it to 18.
    EXPECT_EQ(list->DefaultRowHeight(), 17);

    auto* start = w.form->get<Button>("StartButton");
    EXPECT_EQ(start->Caption, "Start Server"); // the caption stays after the properties
    EXPECT_EQ(start->toolTip(), "Changes will be applied upon next server start.");
    EXPECT_EQ(start->Icon, 13);
    EXPECT_EQ(start->property("AutoDeactivate").toBool(), true); // carried over, no effect

    auto* kill = w.form->get<Button>("KillVantorelButton");
    // Enabled acts at once on the widget, while DefaultDisabled only reaches the Disabled field in
    // the open pass.
    EXPECT_FALSE(kill->isEnabled());
    EXPECT_FALSE(kill->Disabled); // until it opens
    // The mask drops the vertical alignment bits, which the stored "right" says nothing about.
    EXPECT_EQ(w.form->get<MediumStatic>("ServerIDLabel")->alignment() & Qt::AlignHorizontal_Mask,
              Qt::AlignRight);

    // A lookup reports an unknown name and a wrong type with different exceptions. `has` is the
    // way to ask without one.
    EXPECT_THROW(w.form->control("Nothing"), platform::KeyNotFoundException);
    EXPECT_THROW(w.form->get<MediumList>("CountTx"), platform::IllegalCastException);
    EXPECT_FALSE(w.form->has("Nothing"));
    EXPECT_TRUE(w.calls.isEmpty()); // nothing raised while building
}

// Three rows have an opening handler and they report in row order. The "11" in the last entry
// shows that the label's look preceded its handler, as its row stores 12.
TEST(FormBuilder, OpenPassRunsTheLookThenTheWindowsHandlerInCreationOrder) {
    TestWindow w;
    w.form->build(w.rows());
    w.form->open();
    EXPECT_EQ(w.calls, (QStringList{"UserList.Open", "StartButton.eOpen", "ServerIDLabel.Open 11"}));
    auto* count = w.form->get<SmallStatic>("CountTx");
    EXPECT_EQ(count->font().pixelSize(), 9);
    EXPECT_EQ(count->font().family(), BuilderModule::SystemFont(9).family());
    auto* list = w.form->get<MediumList>("UserList");
    // The list's look replaces stored values too: text size 10 becomes 11 and row height 17
    // becomes 18.
    EXPECT_EQ(list->font().pixelSize(), 11);
    EXPECT_EQ(list->DefaultRowHeight(), 18);
    EXPECT_EQ(widgets::textColour(w.form->get<MediumStatic>("ServerIDLabel")), 0x999999u);
    EXPECT_TRUE(w.form->get<Button>("KillVantorelButton")->Disabled);

    // Bindings reach the window's handlers.
    auto* start = w.form->get<Button>("StartButton");
    // Action needs the pair: a press and then a release, here both inside the button.
    start->Event_MouseDown(5, 5);
    start->Event_MouseUp(5, 5);
    // Row 0 must exist before it can be selected. Change is reached without any mouse event.
    list->Add("user", "1");
    list->SetListIndex(0);
    EXPECT_TRUE(w.calls.contains("StartButton.Action"));
    EXPECT_TRUE(w.calls.contains("UserList.Change"));
}

// Both edges of an axis locked stretches a control, only the far edge moves it, only the near edge
// leaves it. At 530 x 360 the height is 140 less, so the list shrinks from 255 to 115 and the
// status line moves from 469 to 329.
TEST(FormBuilder, AnchorsMoveAndStretchLockedControlsOnResize) {
    TestWindow w;
    w.form->build(w.rows());
    // Qt holds back resize events for a hidden window, so it must be on screen for each resize
    // below to reach the form at once.
    w.show();
    struct Case {
        QSize size;
        QRect userList, backup, start, canvas, idLabel, kill;
    };
    // At 780 x 2000 the window has gained 250 and 1500. The list becomes 550 x 1755, the Start
    // button moves from x 390 to 640 and the canvas only grows in height, to 1956. The last case
    // repeats the first after both extremes, which would expose errors adding up from one resize
    // to the next.
    const Case cases[] = {
        {{530, 500},
         {210, 157, 300, 255},
         {210, 469, 300, 16},
         {390, 99, 120, 22},
         {0, 44, 190, 456},
         {417, 65, 93, 16},
         {382, 424, 128, 22}},
        {{530, 360},
         {210, 157, 300, 115},
         {210, 329, 300, 16},
         {390, 99, 120, 22},
         {0, 44, 190, 316},
         {417, 65, 93, 16},
         {382, 284, 128, 22}},
        {{780, 2000},
         {210, 157, 550, 1755},
         {210, 1969, 550, 16},
         {640, 99, 120, 22},
         {0, 44, 190, 1956},
         {667, 65, 93, 16},
         {632, 1924, 128, 22}},
        {{530, 500},
         {210, 157, 300, 255},
         {210, 469, 300, 16},
         {390, 99, 120, 22},
         {0, 44, 190, 456},
         {417, 65, 93, 16},
         {382, 424, 128, 22}}, // back again: no drift
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.width() << "x" << c.size.height());
        w.resize(c.size);
        EXPECT_EQ(w.form->control("UserList")->geometry(), c.userList);
        EXPECT_EQ(w.form->control("BackupStatusTx")->geometry(), c.backup);
        EXPECT_EQ(w.form->control("StartButton")->geometry(), c.start);
        EXPECT_EQ(w.form->control("ServerListCanvas")->geometry(), c.canvas);
        EXPECT_EQ(w.form->control("ServerIDLabel")->geometry(), c.idLabel);
        EXPECT_EQ(w.form->control("KillVantorelButton")->geometry(), c.kill);
    }
    // Locked on neither edge of an axis: it stays where it was designed.
    EXPECT_EQ(Form::anchored({10, 20, 30, 40}, lock::None, {100, 100}, {300, 300}), QRect(10, 20, 30, 40));
}

TEST(FormBuilder, PageControlsLieOnTheirPageInWindowCoordinates) {
    QWidget window;
    window.resize(630, 420);
    Form form(&window, {630, 420});
    int checks = 0;
    // The panel's row comes before the rows that lie on its pages, because rows are applied in
    // order and a page number with no panel makes the build fail.
    form.build({
        {"NavigationList",
         kind::MediumList,
         0,
         {20, 57, 180, 343},
         lock::Left | lock::Top,
         {},
         {},
         {{"ColumnCount", 2}, {"ColumnWidths", "100%"}, {"Hierarchical", true}}},
        {"MainPanel",
         kind::PagePanel,
         0,
         {205, 43, 405, 375},
         lock::Left | lock::Top,
         {},
         {},
         {{"PanelCount", 7}, {"Value", 0}}},
        {"StaticText1", kind::MediumStatic, 1, {220, 60, 300, 20}, lock::Left | lock::Top, &startCaption},
        {"BackupTime",
         kind::MediumCheck,
         6,
         {225, 200, 40, 20},
         lock::Left | lock::Top,
         {},
         {},
         {{"Caption", "00"}, {"Value", true}},
         {{"Action", [&] { ++checks; }}},
         0},
        {"BackupTime",
         kind::MediumCheck,
         6,
         {265, 200, 40, 20},
         lock::Left | lock::Top,
         {},
         {},
         {{"Caption", "03"}},
         {{"Action", [&] { ++checks; }}},
         1},
    });
    auto* panel = form.get<widgets::PagePanel>("MainPanel");
    EXPECT_EQ(panel->PanelCount(), 7);
    auto* first = form.get<MediumCheck>("BackupTime", 0);
    auto* second = form.get<MediumCheck>("BackupTime", 1);
    // The two check boxes share a name and are told apart by the index at the end of their rows.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->text(), "00");
    EXPECT_TRUE(first->isChecked());
    EXPECT_EQ(checks, 0); // bound after the stored value
    // Page numbers in rows start at 1 and Page counts from 0, so page 6 is Page(5).
    EXPECT_EQ(first->parentWidget(), panel->Page(5));
    // The check box is a child of the page, yet the row's rectangle is in window coordinates.
    // Mapping back to the window must therefore give the row's own 225,200.
    EXPECT_EQ(first->mapTo(&window, QPoint(0, 0)), QPoint(225, 200));
    EXPECT_EQ(form.control("StaticText1")->mapTo(&window, QPoint(0, 0)), QPoint(220, 60));
    // Both entries of this name carry an index, so asking without one finds neither.
    EXPECT_THROW(form.control("BackupTime"), platform::KeyNotFoundException);

    window.show();
    // Value 0 shows the first page, so the text on page 1 is on screen and the check box on page 6
    // is not.
    EXPECT_TRUE(form.control("StaticText1")->isVisible());
    EXPECT_FALSE(first->isVisible());
    panel->SetValue(5);
    EXPECT_TRUE(first->isVisible());
    // This box starts unchecked, so checking it is a change, and it adds the only count.
    second->setChecked(true);
    EXPECT_EQ(checks, 1);
}

// Each case breaks a different step of building one control, with a good row before it and another
// after it. The build must pass the exception to its caller, keep what was finished and not go on
// to the next row.
TEST(FormBuilder, FirstFailureStopsTheBuildAndUndoesNothing) {
    struct Case {
        const char* what;
        Row failing;
        // Whether the failing control can still be found by name afterwards. That holds once it
        // has been registered, which comes before caption, properties and bindings but after the
        // page lookup.
        bool registered;
    };
    auto failingText = [](const QString&) -> QString { throw platform::OutOfBoundsException("text table"); };
    // The second case fails on Masked after Icon was accepted, the third on binding Change to a
    // button. The last asks for page 3 on a form with no panel, which fails before the control is
    // registered.
    const Case cases[] = {
        {"caption lookup",
         {"CancelBut",
          kind::Button,
          0,
          {20, 392, 100, 22},
          lock::Left | lock::Bottom,
          failingText,
          {},
          {{"Icon", 7}},
          {{"Action", [] {}}}},
         true},
        {"property",
         {"CancelBut",
          kind::Button,
          0,
          {20, 392, 100, 22},
          lock::Left | lock::Bottom,
          {},
          {},
          {{"Icon", 7}, {"Masked", true}},
          {{"Action", [] {}}}},
         true},
        {"binding",
         {"CancelBut",
          kind::Button,
          0,
          {20, 392, 100, 22},
          lock::Left | lock::Bottom,
          {},
          {},
          {{"Icon", 7}},
          {{"Change", [] {}}}},
         true},
        {"page without panel",
         {"CancelBut", kind::Button, 3, {20, 392, 100, 22}, lock::Left | lock::Bottom},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        window.resize(400, 434);
        Form form(&window, {400, 434});
        int exports = 0;
        std::vector<Row> rows = {
            {"ExportBut",
             kind::Button,
             0,
             {276, 392, 100, 22},
             lock::Right | lock::Bottom,
             &startCaption,
             {},
             {},
             {{"Action", [&] { ++exports; }}}},
            c.failing,
            {"ModuleNameTx", kind::MediumStatic, 0, {20, 15, 356, 20}},
        };
        // The log may already hold text from earlier tests, so its length before and after is
        // compared, not its content.
        const qsizetype logBefore = testenv::debugLog().size();
        EXPECT_THROW(form.build(rows), platform::Failure);
        EXPECT_EQ(testenv::debugLog().size(), logBefore); // passed on, not reported
        // The earlier control is complete, with its handler.
        auto* exportBut = form.get<Button>("ExportBut");
        EXPECT_EQ(exportBut->Caption, "Start Server");
        // A press and release through the finished button prove that its handler was bound before
        // the next row failed.
        exportBut->Event_MouseDown(1, 1);
        exportBut->Event_MouseUp(1, 1);
        EXPECT_EQ(exports, 1);
        // The failing one keeps what it received; nothing after it exists.
        EXPECT_EQ(form.has("CancelBut"), c.registered);
        EXPECT_FALSE(form.has("ModuleNameTx"));
        if (c.registered && QString(c.what) == "caption lookup") {
            // The caption is looked up before the properties are applied, so a failing lookup
            // leaves Icon at 0 instead of the row's 7.
            EXPECT_EQ(form.get<Button>("CancelBut")->Icon, 0); // no properties
        }
        // Bindings come last: when one is refused, the properties are already in place.
        if (c.registered && QString(c.what) == "binding") {
            EXPECT_EQ(form.get<Button>("CancelBut")->Icon, 7);
        }
    }
}

// A handler with the wrong parameters is refused when the control is added, not when the event is
// first raised. TextChange passes nothing, so a handler taking two numbers does not fit.
TEST(FormBuilder, HandlerShapesMustFitTheirEvents) {
    QWidget window;
    Form form(&window, {100, 100});
    EXPECT_THROW(form.add({"Edit",
                           kind::MediumEdit,
                           0,
                           {0, 0, 50, 20},
                           lock::Left | lock::Top,
                           {},
                           {},
                           {},
                           {{"TextChange", [](qint64, qint64) {}}}}),
                 platform::TypeMismatchException);
    // An answering event also takes a handler without an answer (it then answers False).
    form.add({"Label",
              kind::Label,
              0,
              {0, 30, 50, 20},
              lock::Left | lock::Top,
              {},
              {},
              {},
              {{"MouseDown", [](qint64, qint64) {}},
               {"WordID", [] { return QStringLiteral("modm.expo.head"); }}}});
    // Event names ignore case, like control names.
    EXPECT_TRUE(form.get<widgets::Label>("Label")->isBound("mousedown"));
}

// Qt does not show a child that is created in a window already on screen, so the form has to do
// it. It must still respect a stored Visible of false.
TEST(FormBuilder, ControlsAddedToAWindowOnScreenShow) {
    QWidget window;
    window.resize(200, 200);
    window.show();
    Form form(&window, {200, 200});
    form.add({"Late", kind::MediumStatic, 0, {10, 10, 50, 20}});
    form.add({"Hidden",
              kind::MediumStatic,
              0,
              {10, 40, 50, 20},
              lock::Left | lock::Top,
              {},
              {},
              {{"Visible", false}}});
    EXPECT_TRUE(form.control("Late")->isVisible());
    EXPECT_FALSE(form.control("Hidden")->isVisible());
}

namespace {

// The widget that has the focus after Tab (or Shift+Tab) is pressed in the focused one.
QWidget* tab(bool back = false) {
    QWidget* from = QApplication::focusWidget();
    // With no focus there is no widget to send the key to. The callers see null, and tabWalk
    // writes it as "-".
    if (!from) return nullptr;
    // Qt reports Shift+Tab as its own key, Key_Backtab, with the Shift modifier set.
    QKeyEvent down(QEvent::KeyPress, back ? Qt::Key_Backtab : Qt::Key_Tab,
                   back ? Qt::ShiftModifier : Qt::NoModifier);
    // sendEvent delivers directly, so the focus has already moved when it returns. Qt changes
    // focus on the press, so no release is needed.
    QApplication::sendEvent(from, &down);
    return QApplication::focusWidget();
}

// Returns one name more than `steps`: the starting widget and then the one reached by each Tab.
// Walking one step per stop therefore ends on the starting name and shows that the chain closes.
QStringList tabWalk(QWidget* start, int steps) {
    start->setFocus();
    QStringList names{QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : "-"};
    for (int i = 0; i < steps; ++i) {
        QWidget* w = tab();
        names << (w ? w->objectName() : QStringLiteral("-"));
    }
    return names;
}

// Shortens the rows of the tab tests to what differs: an edit field directly on the window,
// without caption or help function.
Row field(const char* name, QRect rect, Props props) {
    return {name, kind::MediumEdit, 0, rect, lock::Left | lock::Top, {}, {}, std::move(props)};
}

} // namespace

// TabIndex sets the order, whatever the order of creation: First 2, Second 5, Third 7, Rows 8,
// Choice 9. Labels and buttons drop out even with TabStop set, and Skipped drops out because its
// TabStop is false, though it shares index 5 with Second.
TEST(FormBuilder, TabWalksTheFieldsInTabIndexOrder) {
    QWidget window;
    window.resize(400, 300);
    Form form(&window, {400, 300});
    // Created in another order than the keyboard order.
    form.build({
        field("Third", {10, 70, 100, 19}, {{"TabIndex", 7}, {"TabStop", true}, {"UseFocusRing", false}}),
        field("First", {10, 10, 100, 19}, {{"TabIndex", 2}}),
        {"Caption",
         kind::MediumStatic,
         0,
         {120, 10, 80, 16},
         lock::Left | lock::Top,
         {},
         {},
         {{"TabIndex", 3}, {"TabStop", true}}}, // a label never takes the focus
        {"Pressed",
         kind::Button,
         0,
         {120, 40, 80, 22},
         lock::Left | lock::Top,
         {},
         {},
         {{"TabIndex", 4}, {"TabStop", true}, {"AcceptFocus", false}}}, // buttons work by mouse only
        field("Skipped", {10, 100, 100, 19}, {{"TabIndex", 5}, {"TabStop", false}}),
        field("Second", {10, 40, 100, 19}, {{"TabIndex", 5}}),
        {"Choice",
         kind::MediumCheck,
         0,
         {10, 130, 100, 20},
         lock::Left | lock::Top,
         {},
         {},
         {{"TabIndex", 9}, {"Caption", "Choice"}}},
        {"Rows",
         kind::MediumList,
         0,
         {210, 10, 150, 200},
         lock::Left | lock::Top,
         {},
         {},
         {{"TabIndex", 8}, {"SelectionType", 1}}},
    });
    window.show();
    QApplication::setActiveWindow(&window);
    auto* first = form.control("First");
    first->setFocus();
    // Activating a window can take effect with a delay, and setFocus only gives real focus in an
    // active window. Without focus the walks below would have nowhere to start, so the test stops
    // here.
    ASSERT_TRUE(testenv::waitFor([&] { return QApplication::focusWidget() == first; }, 5000));

    // Five stops and five Tabs, so the last one wraps round to First.
    EXPECT_EQ(tabWalk(first, 5), (QStringList{"First", "Second", "Third", "Rows", "Choice", "First"}));
    // The walk ended on First, so going back wraps the other way, to the last stop.
    EXPECT_EQ(tab(true)->objectName(), "Choice"); // Shift+Tab walks back
    EXPECT_EQ(form.control("Caption")->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(form.control("Pressed")->focusPolicy(), Qt::NoFocus);
    // TabStop false takes away only the keyboard way in, unlike the label and the button, which
    // accept no focus at all.
    EXPECT_EQ(form.control("Skipped")->focusPolicy(), Qt::ClickFocus); // a click still focuses it

    // A control added later takes its place in the chain at once.
    form.add(field("Between", {10, 160, 100, 19}, {{"TabIndex", 6}}));
    EXPECT_EQ(tabWalk(first, 3), (QStringList{"First", "Second", "Between", "Third"}));
}

// A control on a page is placed by the panel's TabIndex first and by its own only among its
// neighbours there. Before has 1, the panel 5 and After 9, so PageA and PageB come between them
// although their own indexes are 1 and 2.
TEST(FormBuilder, PageControlsTakeThePagePanelsPlaceInTheTabOrder) {
    QWidget window;
    window.resize(630, 420);
    Form form(&window, {630, 420});
    form.build({
        field("After", {20, 100, 100, 19}, {{"TabIndex", 9}}),
        {"MainPanel",
         kind::PagePanel,
         0,
         {205, 43, 405, 375},
         lock::Left | lock::Top,
         {},
         {},
         {{"PanelCount", 2}, {"Value", 0}, {"TabIndex", 5}}},
        {"PageB",
         kind::MediumEdit,
         1,
         {220, 100, 100, 19},
         lock::Left | lock::Top,
         {},
         {},
         {{"TabIndex", 2}}},
        {"PageA", kind::MediumEdit, 1, {220, 60, 100, 19}, lock::Left | lock::Top, {}, {}, {{"TabIndex", 1}}},
        {"Hidden",
         kind::MediumEdit,
         2,
         {220, 60, 100, 19},
         lock::Left | lock::Top,
         {},
         {},
         {{"TabIndex", 0}}},
        field("Before", {20, 60, 100, 19}, {{"TabIndex", 1}}),
    });
    window.show();
    QApplication::setActiveWindow(&window);
    auto* before = form.control("Before");
    before->setFocus();
    ASSERT_TRUE(testenv::waitFor([&] { return QApplication::focusWidget() == before; }, 5000));
    // The second page is not shown: its field is passed over.
    EXPECT_EQ(tabWalk(before, 4), (QStringList{"Before", "PageA", "PageB", "After", "Before"}));
    // Turns to the second page. Hidden has index 0, lower than Before's 1, and still follows
    // Before, since its index counts only inside the panel.
    form.get<widgets::PagePanel>("MainPanel")->SetValue(1);
    EXPECT_EQ(tabWalk(before, 3), (QStringList{"Before", "Hidden", "After", "Before"}));
}

// The same three clicks go to a list of each type, followed by selection from code, so the two
// types can be compared step by step.
TEST(FormBuilder, SelectionTypeDecidesHowManyRowsAListSelects) {
    struct Case {
        int selectionType;
        QList<qint64> selected; // after a click on row 1, a control-click on row 3, a shift-click on row 4
        qint64 listIndex;
    };
    // With type 0 each click replaces the selection and only row 4 is left. With type 1 the
    // control-click adds row 3 and the shift-click extends from 3 to 4 while row 1 stays, giving
    // 1, 3 and 4, with 1 as the list index.
    const Case cases[] = {{0, {4}, 4}, {1, {1, 3, 4}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selectionType);
        QWidget window;
        window.resize(300, 300);
        Form form(&window, {300, 300});
        int changes = 0;
        form.build({{"Rows",
                     kind::MediumList,
                     0,
                     {10, 10, 200, 250},
                     lock::All,
                     {},
                     {},
                     {{"SelectionType", c.selectionType}, {"InitialValue", "a\nb\nc\nd\ne\nf"}},
                     {{"Change", [&] { ++changes; }}}}});
        window.show();
        auto* list = form.get<MediumList>("Rows");
        auto clickRow = [&](qint64 row, Qt::KeyboardModifiers mods) {
            // visualItemRect answers in viewport coordinates, which is why the events are sent to
            // the viewport and not to the list. The rows need a laid-out list, so the window is
            // shown first.
            const QPoint at = list->visualItemRect(list->itemAtRow(row)).center();
            for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                // Qt separates the button that caused the event from the buttons still held, and
                // on a release the left one is no longer held.
                QMouseEvent e(type, QPointF(at), QPointF(list->viewport()->mapToGlobal(at)), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, mods);
                QApplication::sendEvent(list->viewport(), &e);
            }
        };
        clickRow(1, Qt::NoModifier);
        clickRow(3, Qt::ControlModifier);
        clickRow(4, Qt::ShiftModifier);
        QList<qint64> selected;
        for (qint64 row = 0; row < list->ListCount(); ++row)
            if (list->Selected(row)) selected << row;
        EXPECT_EQ(selected, c.selected);
        EXPECT_EQ(list->SelCount(), c.selected.size());
        EXPECT_EQ(list->ListIndex(), c.listIndex); // the first selected row
        // The number of Change events is left open; only their coming is required.
        EXPECT_GT(changes, 0);

        // By code: several rows only in a multi-selection list; ListIndex selects one row.
        list->SetListIndex(0);
        // Row 0 is selected at this point. Type 1 adds row 2, giving two rows with index 0, while
        // type 0 moves the selection, giving one row with index 2.
        list->SetSelected(2, true);
        EXPECT_EQ(list->SelCount(), c.selectionType == 1 ? 2 : 1);
        EXPECT_EQ(list->ListIndex(), c.selectionType == 1 ? 0 : 2);
        list->SetSelected(2, false);
        EXPECT_FALSE(list->Selected(2));
    }
    QWidget window;
    Form form(&window, {100, 100});
    // A selection type outside those handled is refused while the row is applied, instead of
    // falling back to one of them.
    EXPECT_THROW(
        form.add({"Rows", kind::MediumList, 0, {0, 0, 50, 50}, lock::All, {}, {}, {{"SelectionType", 3}}}),
        platform::UnsupportedFormatException);
}

TEST(FormBuilder, ScrollBarSettingsBecomeScrollBarPolicies) {
    struct Case {
        Props props;
        Qt::ScrollBarPolicy vertical, horizontal;
    };
    // A bar switched off is always off. One switched on shows as needed when auto-hide is on and
    // always when it is off. Missing settings count as true: in the last case the horizontal bar
    // is not mentioned, yet with auto-hide off it is always shown. The text "False" works like the
    // boolean.
    const Case cases[] = {
        {{}, Qt::ScrollBarAsNeeded, Qt::ScrollBarAsNeeded},
        {{{"ScrollBarVertical", true}, {"AutoHideScrollbars", true}, {"ScrollBarHorizontal", false}},
         Qt::ScrollBarAsNeeded,
         Qt::ScrollBarAlwaysOff},
        // Names ignore case; the order of the three settings does not matter.
        {{{"ScrollbarHorizontal", true}, {"AutoHideScrollbars", false}, {"ScrollBarVertical", true}},
         Qt::ScrollBarAlwaysOn,
         Qt::ScrollBarAlwaysOn},
        {{{"AutoHideScrollbars", "False"}, {"ScrollBarVertical", false}},
         Qt::ScrollBarAlwaysOff,
         Qt::ScrollBarAlwaysOn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.props.size() << " settings");
        QWidget window;
        Form form(&window, {300, 300});
        form.add({"Rows", kind::MediumList, 0, {0, 0, 100, 100}, lock::All, {}, {}, c.props});
        auto* list = form.get<MediumList>("Rows");
        EXPECT_EQ(list->verticalScrollBarPolicy(), c.vertical);
        EXPECT_EQ(list->horizontalScrollBarPolicy(), c.horizontal);
    }
    // Rows beyond the list's height: the vertical bar shows; never the switched-off horizontal one.
    QWidget window;
    window.resize(300, 300);
    Form form(&window, {300, 300});
    QStringList many;
    // Forty rows overflow the height of 100 and each text overflows the width, so both bars would
    // have a reason to appear.
    for (int i = 0; i < 40; ++i)
        many << QStringLiteral("row %1 with a text far wider than the list itself").arg(i);
    form.add(
        {"Rows",
         kind::MediumList,
         0,
         {0, 0, 100, 100},
         lock::None,
         {},
         {},
         {{"ScrollBarVertical", true}, {"ScrollBarHorizontal", false}, {"InitialValue", many.join('\n')}}});
    window.show();
    auto* list = form.get<MediumList>("Rows");
    // Qt works out scroll bar visibility during layout, which may come after show, so the test
    // waits. The horizontal bar is checked afterwards, when its absence means something.
    EXPECT_TRUE(testenv::waitFor([&] { return list->verticalScrollBar()->isVisible(); }, 5000));
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
}

// Compares pixels, not just a stored setting: first the frame of a field with and without focus,
// then the focus rectangle that the widget's own style draws.
TEST(FormBuilder, UseFocusRingFalseDrawsNoFocusFrame) {
    QWidget window;
    window.resize(300, 200);
    Form form(&window, {300, 200});
    form.build({
        field("Ringless", {10, 10, 120, 22}, {{"UseFocusRing", false}}),
        field("Ringed", {10, 50, 120, 22}, {{"UseFocusRing", true}}),
        {"Rows", kind::MediumList, 0, {150, 10, 120, 150}, lock::All, {}, {}, {{"UseFocusRing", false}}},
    });
    window.show();
    QApplication::setActiveWindow(&window);

    // The frame (outer two pixels all round) of a focused field against the same field unfocused.
    auto frameChangesWithFocus = [&](QWidget* w) {
        // Only the border is collected, because the caret changes the inside of a focused field
        // anyway. Corner pixels are taken twice, which does no harm, as both lists are built in
        // the same order.
        auto frame = [&] {
            const QImage img = paint::grab(w);
            QList<QRgb> px;
            for (int x = 0; x < img.width(); ++x)
                for (int y : {0, 1, img.height() - 2, img.height() - 1})
                    px << img.pixel(x, y);
            for (int y = 0; y < img.height(); ++y)
                for (int x : {0, 1, img.width() - 2, img.width() - 1})
                    px << img.pixel(x, y);
            return px;
        };
        // Parks the focus on the list first, so the field is without it whatever had it before.
        // Both waits matter: a picture taken too early would compare two equal states.
        form.control("Rows")->setFocus();
        EXPECT_TRUE(testenv::waitFor([&] { return !w->hasFocus(); }, 5000));
        const auto unfocused = frame();
        w->setFocus();
        EXPECT_TRUE(testenv::waitFor([&] { return w->hasFocus(); }, 5000));
        return frame() != unfocused;
    };
    // The ringed field shows that the comparison can detect a frame at all; without it the false
    // for Ringless would prove little.
    EXPECT_TRUE(frameChangesWithFocus(form.control("Ringed"))); // the style's focus frame
    EXPECT_FALSE(frameChangesWithFocus(form.control("Ringless")));

    // No focus rectangle around items either.
    auto drawsFocusRect = [](QWidget* w) {
        QImage img(40, 20, QImage::Format_ARGB32);
        img.fill(Qt::white);
        QPainter g(&img);
        QStyleOptionFocusRect opt;
        opt.initFrom(w);
        opt.rect = QRect(2, 2, 36, 16);
        // The state is forced, so the answer does not depend on who has the focus. Some styles
        // draw the rectangle only after a keyboard focus change, hence the second flag.
        opt.state |= QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
        opt.backgroundColor = Qt::white;
        w->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &opt, &g, w);
        // The painter must be finished before the image is read.
        g.end();
        // The image started out white, so an empty rectangle means that the style drew nothing.
        return paint::ink(img, img.rect(), 0xFFFFFF) != QRect();
    };
    EXPECT_FALSE(drawsFocusRect(form.control("Rows")));
    // Confirms that the style does draw the rectangle for a widget that keeps its ring.
    EXPECT_TRUE(drawsFocusRect(form.control("Ringed")));
    // On macOS this attribute asks for the native focus ring, which the style check above would
    // not reveal.
    EXPECT_FALSE(form.control("Rows")->testAttribute(Qt::WA_MacShowFocusRect));
}
