// Fields, check boxes and labels: the look each class fixes when it opens, the order of look
// and window handler, and the events the windows bind.
#include "widgets/Fields.h"
#include "Input.h"
#include "support/TestEnv.h"
#include "widgets/Labels.h"

#include "app/BuilderModule.h"

#include <gtest/gtest.h>

namespace {

// Asking BuilderModule for the family, not writing a font name here, keeps the comparisons
// independent of which font the platform supplies.
const QString systemFamily() {
    return BuilderModule::SystemFont(11).family();
}

// Puts the font a layout would store on the widget before it opens. A size of 0 leaves the default
// size alone, because Qt accepts only pixel sizes above zero.
void giveFont(QWidget* w, const QString& face, int size, bool bold = false) {
    QFont f(face);
    if (size > 0) f.setPixelSize(size);
    f.setBold(bold);
    w->setFont(f);
}

} // namespace

// Each case stores a font, opens the control and expects that font to be overruled. The stored
// size does not count: MediumCheck goes from 14 to 11 and SmallStatic from 10 to 9.
TEST(Fields, EachClassOpensInSystemAtItsSize) {
    struct Case {
        const char* what;
        std::function<QWidget*()> make;
        QString face;
        int storedSize, size;
    };
    const Case cases[] = {
        {"MediumEdit Helvetica 12", [] { return new MediumEdit; }, "Helvetica", 12, 11},
        {"MediumEdit size 0", [] { return new MediumEdit; }, "System", 0, 11},
        {"MediumCheck", [] { return new MediumCheck; }, "Geneva", 14, 11},
        {"MediumStatic", [] { return new MediumStatic; }, "Helvetica", 12, 11},
        {"SmallStatic size 10", [] { return new SmallStatic; }, "Helvetica", 10, 9},
        {"FieldCaptionStatic", [] { return new FieldCaptionStatic; }, "Helvetica", 12, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // These controls have no parent, so the test has to delete them itself.
        std::unique_ptr<QWidget> w(c.make());
        giveFont(w.get(), c.face, c.storedSize);
        // The factories return plain QWidget pointers, so this casts across to the ControlEvents
        // side of the same object. A class added to the table must derive from both, or the cast
        // gives null.
        dynamic_cast<widgets::ControlEvents*>(w.get())->Event_Open();
        EXPECT_EQ(w->font().family(), systemFamily());
        EXPECT_EQ(w->font().pixelSize(), c.size);
    }
}

TEST(Fields, FieldCaptionSmallAndColourAreFixedAtOpening) {
    for (bool small : {false, true}) {
        FieldCaptionStatic caption;
        caption.Small = small;
        // Set before the opening on purpose: Event_Open has to replace this black with 0x4B6997.
        widgets::setTextColour(&caption, 0x000000); // the layout asks for black
        caption.Event_Open();
        EXPECT_EQ(caption.font().pixelSize(), small ? 9 : 11);
        EXPECT_EQ(widgets::textColour(&caption), 0x4B6997u);
        // Changing Small afterwards changes nothing.
        caption.Small = !small;
        EXPECT_EQ(caption.font().pixelSize(), small ? 9 : 11);
    }
}

// The handler records the size it finds and then sets a colour. Seeing 11 instead of the stored 16
// shows that the look came first, and the surviving 0x999999 shows that nothing recolours the
// label after the handler.
TEST(Fields, BoldStaysAndTheWindowHandlerRunsAfterTheLook) {
    MediumStatic label;
    giveFont(&label, "Helvetica", 16, true);
    label.setText("Heading");
    int sizeSeenByHandler = 0;
    label.bind("Open", [&] {
        sizeSeenByHandler = label.font().pixelSize();
        widgets::setTextColour(&label, 0x999999);
    });
    label.Event_Open();
    EXPECT_EQ(sizeSeenByHandler, 11);
    EXPECT_TRUE(label.font().bold());
    EXPECT_EQ(widgets::textColour(&label), 0x999999u); // the handler's colour stays
}

// Every control opens with a handler that throws. Event_Open must catch the exception, log it
// under the class name and event, and keep the font, which was already set when the handler ran.
TEST(Fields, FailingOpenHandlerIsReportedUnderTheControlsLocationAndTheLookStays) {
    struct Case {
        const char* location;
        std::function<widgets::ControlEvents*()> make;
    };
    const Case cases[] = {
        {"MediumEdit.Open", [] { return new MediumEdit; }},
        {"MediumCheck.Open", [] { return new MediumCheck; }},
        {"MediumStatic.Open", [] { return new MediumStatic; }},
        {"SmallStatic.Open", [] { return new SmallStatic; }},
        {"FieldCaptionStatic.Open", [] { return new FieldCaptionStatic; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        // Deleting through ControlEvents relies on that base having a virtual destructor.
        std::unique_ptr<widgets::ControlEvents> w(c.make());
        w->bind("Open", [] { throw std::runtime_error("window handler"); });
        w->Event_Open();
        // The pattern stops after the dot, so whatever the log writes next is left open.
        EXPECT_TRUE(testenv::debugLog().contains(QStringLiteral("[Vantorel Error %1.").arg(c.location)));
        EXPECT_EQ(w->widget()->font().family(), systemFamily());
    }
}

TEST(Fields, MediumEditPressWithoutHandlerPlacesTheCaret) {
    QWidget window;
    auto* edit = new MediumEdit(&window);
    edit->setGeometry(0, 0, 200, 20);
    edit->setText("abcdefghij");
    // The caret starts at the end so that a press near the left edge visibly moves it, from 10 to
    // 0.
    edit->setCursorPosition(10);
    window.show();
    // With nothing bound the answer is False, meaning unclaimed, so the press goes on to the
    // field.
    EXPECT_FALSE(edit->Event_MouseDown(1, 1));
    input::click(edit, QPoint(3, 10));
    EXPECT_EQ(edit->cursorPosition(), 0);

    // A handler that answers True keeps the press from the field.
    edit->setCursorPosition(10);
    edit->bind("MouseDown", [](qint64, qint64) { return true; });
    input::click(edit, QPoint(3, 10));
    EXPECT_EQ(edit->cursorPosition(), 10);
    // A failing one is reported as MediumEdit.MouseDown and answers False.
    edit->bind("MouseDown", [](qint64, qint64) -> bool { throw std::runtime_error("x"); });
    // Called directly because the answer itself is under test, which a simulated click would not
    // return.
    EXPECT_FALSE(edit->Event_MouseDown(1, 1));
    EXPECT_TRUE(testenv::debugLog().contains("[Vantorel Error MediumEdit.MouseDown."));
}

// Only real changes count. Setting "1", "1", "12" gives two TextChange events, and true, true,
// false gives two Action events.
TEST(Fields, ChangesByCodeRaiseTextChangeAndAction) {
    MediumEdit edit;
    MediumCheck check;
    int texts = 0, actions = 0;
    edit.bind("TextChange", [&] { ++texts; });
    check.bind("Action", [&] { ++actions; });
    edit.setText("1");
    edit.setText("1"); // no change, no event
    edit.setText("12");
    check.setChecked(true);
    check.setChecked(true);
    check.setChecked(false);
    EXPECT_EQ(texts, 2);
    EXPECT_EQ(actions, 2);
    // A failing handler is reported under the control; the change itself stands.
    check.bind("Action", [] { throw std::runtime_error("x"); });
    // The box was left unchecked above, so this is a change and the failing handler does run.
    check.setChecked(true);
    EXPECT_TRUE(check.isChecked());
    EXPECT_TRUE(testenv::debugLog().contains("[Vantorel Error MediumCheck.Action."));
}

// The handler's answer decides who acts on a key: true means the handler has dealt with it, false
// leaves it to the field.
TEST(Fields, KeyDownGetsTheKeyTextAndCanKeepTheKeyFromTheField) {
    MediumEdit edit;
    QStringList seen;
    // An upper-casing handler of the kind the windows write: typed text only.
    edit.bind("KeyDown", [&](const QString& key) {
        seen << key;
        if (!widgets::isPrintableKey(key)) return false;
        edit.insert(key.toUpper());
        return true;
    });
    // Each character is inserted in upper case by the handler, which then returns true. If the
    // field handled the key as well, every character would appear twice.
    input::type(&edit, "ab1");
    EXPECT_EQ(edit.text(), "AB1");
    // Backspace has a key text but is not printable, so the handler returns false and the field
    // itself deletes the "1".
    input::key(&edit, Qt::Key_Backspace, "\b");
    EXPECT_EQ(edit.text(), "AB");
    // Home puts the caret in front of "AB", so the Delete that follows removes the "A".
    input::key(&edit, Qt::Key_Home);
    input::key(&edit, Qt::Key_Delete, QString(QChar(0x7F)));
    EXPECT_EQ(edit.text(), "B");
    // A modifier alone raises nothing.
    const auto before = seen.size();
    input::key(&edit, Qt::Key_Shift);
    EXPECT_EQ(seen.size(), before);
    // Entries 0 to 2 are the typed characters, so Backspace is entry 3 and Delete entry 4.
    EXPECT_EQ(seen.value(3), QString(QChar(8)));
    EXPECT_EQ(seen.value(4), QString(QChar(127))); // Home has no key text: not raised
}

TEST(Fields, KeyTextsAndPrintableKeys) {
    struct Case {
        int key;
        QString text;
        QString expected;
        bool printable;
    };
    // Arrow keys arrive without text and still yield a character, 28 for Left and 31 for Down.
    // Delete yields 127 whether or not the event carries text. Shift and F5 yield an empty string,
    // which must count as not printable.
    const Case cases[] = {
        {Qt::Key_A, "a", "a", true},
        {Qt::Key_Space, " ", " ", true},
        {Qt::Key_Eacute, QString::fromUtf8("é"), QString::fromUtf8("é"), true},
        {Qt::Key_Backspace, "\b", QString(QChar(8)), false},
        {Qt::Key_Tab, "\t", QString(QChar(9)), false},
        {Qt::Key_Return, "\r", QString(QChar(13)), false},
        {Qt::Key_Escape, QString(QChar(27)), QString(QChar(27)), false},
        {Qt::Key_Left, "", QString(QChar(28)), false},
        {Qt::Key_Down, "", QString(QChar(31)), false},
        {Qt::Key_Delete, "", QString(QChar(127)), false},
        {Qt::Key_Delete, QString(QChar(127)), QString(QChar(127)), false},
        {Qt::Key_Shift, "", "", false},
        {Qt::Key_F5, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        QKeyEvent e(QEvent::KeyPress, c.key, Qt::NoModifier, c.text);
        EXPECT_EQ(widgets::keyText(&e), c.expected);
        EXPECT_EQ(widgets::isPrintableKey(widgets::keyText(&e)), c.printable);
    }
}

// The same click is sent twice and only the handler's answer differs. Unclaimed, the release
// raises no MouseUp; claimed, it raises one.
TEST(Fields, LabelMouseUpFollowsOnlyAClaimedPress) {
    QWidget window;
    auto* label = new MediumStatic(&window);
    label->setGeometry(0, 0, 100, 20);
    window.show();
    bool claim = false;
    int downs = 0, ups = 0;
    label->bind("MouseDown", [&](qint64, qint64) {
        ++downs;
        return claim;
    });
    label->bind("MouseUp", [&](qint64, qint64) { ++ups; });
    input::click(label, QPoint(5, 5));
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(ups, 0);
    claim = true;
    input::click(label, QPoint(5, 5));
    EXPECT_EQ(ups, 1);
}

TEST(Fields, SmallerSetsSize9AndWordIDIsNeverRaised) {
    MediumCheck check;
    check.Event_Open();
    // Smaller has to follow the opening, because opening a MediumCheck sets size 11 and would undo
    // an earlier call.
    check.Smaller();
    EXPECT_EQ(check.font().pixelSize(), 9);
    EXPECT_EQ(check.font().family(), systemFamily());
    bool asked = false;
    check.bind("WordID", [&] {
        asked = true;
        return QStringLiteral("prep.serv");
    });
    // Opens and toggles the control with WordID bound, to show that neither step asks for it.
    check.Event_Open();
    check.setChecked(true);
    EXPECT_FALSE(asked);
}
