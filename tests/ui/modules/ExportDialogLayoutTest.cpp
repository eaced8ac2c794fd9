// The export dialog as it opens: frame, the 27 controls with their places,
// captions, looks and states, and the keyboard focus order.
#include "ExportDialogKit.h"

#include "app/BuilderModule.h"

#include <QMenuBar>

using namespace exporttest;

namespace {
// It has no "minfo" member, so the form keeps the values of its layout: version 1, 0, 0, a beta
// number of 0 and the other fields empty. The table of expected texts below relies on that; a
// module with information would fill the fields differently.
const QByteArray kPlainModule = R"({"field": {"f1": {"name": "x"}}})";
}

// openFor() gives nullptr when the click on Export brings up no new visible dialog, so its ASSERT
// ends the test before the empty dialog pointer is used.
TEST_F(ExportDialogTest, FrameIsAFixedApplicationModalWindowWithoutMenuBar) {
    ASSERT_TRUE(openFor(kPlainModule));
    EXPECT_TRUE(dialog->isWindow());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    // The kit's dialogClosed() waits for its QPointer to become null, which takes a dialog that is
    // deleted when it closes, not merely hidden.
    EXPECT_TRUE(dialog->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Export module"));
    const Qt::WindowFlags flags = dialog->windowFlags();
    // The window type is a value of several bits that includes the bit of Qt::Window, so it is
    // masked out and compared whole. A plain bit test would also accept other window types.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(dialog->size(), QSize(400, 434));
    // Minimum and maximum equal to the size are what keep the user from resizing the window.
    EXPECT_EQ(dialog->minimumSize(), QSize(400, 434));
    EXPECT_EQ(dialog->maximumSize(), QSize(400, 434));
    EXPECT_EQ(dialog->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_TRUE(dialog->autoFillBackground());
    EXPECT_TRUE(dialog->findChildren<QMenuBar*>().isEmpty());
    // The editor stays open beside it.
    EXPECT_TRUE(editor->isVisible());
}

// Walks the controls in the order of their creation and compares each with the row of the same
// index, so the order of the rows matters as much as their content.
TEST_F(ExportDialogTest, ControlsStandWhereTheTableSaysWithTheirCaptionsAndStates) {
    ASSERT_TRUE(openFor(kPlainModule));
    struct Row {
        const char* name;
        const char* className;
        QRect rect;
        const char* text; // caption or initial text
        bool enabled;
    };
    // clang-format off
    const Row rows[] = {
        {"ExportBut",       "Button",             {276, 392, 100, 22}, "Export",        true},
        {"CancelBut",       "Button",             {20, 392, 100, 22},  "Cancel",        true},
        {"ModuleNameTx",    "MediumStatic",       {20, 15, 356, 20},   "Export module", true},
        {"ModuleNameEdit",  "MediumEdit",         {114, 50, 262, 20},  "",              true},
        {"Version1Edit",    "MediumEdit",         {114, 110, 30, 20},  "1",             true},
        {"ProtectedCheck",  "MediumCheck",        {114, 320, 22, 20},  "",              true},
        {"StaticText1",     "FieldCaptionStatic", {20, 50, 80, 20},    "Module name",   true},
        {"StaticText11",    "FieldCaptionStatic", {14, 320, 86, 20},   "Protected",     true},
        {"StaticText114",   "FieldCaptionStatic", {20, 110, 80, 20},   "Version",       true},
        {"ModuleIDEdit",    "MediumEdit",         {112, 78, 109, 20},  "",              true},
        {"StaticText115",   "FieldCaptionStatic", {20, 80, 80, 20},    "Module ID",     true},
        {"DeveloperEdit",   "MediumEdit",         {114, 200, 262, 20}, "",              true},
        {"EmailEdit",       "MediumEdit",         {114, 230, 262, 20}, "",              true},
        {"StaticText116",   "FieldCaptionStatic", {20, 200, 80, 20},   "Developer",     true},
        {"StaticText1142",  "FieldCaptionStatic", {20, 230, 80, 20},   "Email",         true},
        {"URLEdit",         "MediumEdit",         {114, 260, 262, 20}, "",              true},
        {"StaticText1151",  "FieldCaptionStatic", {20, 260, 80, 20},   "Website",       true},
        {"Version2Edit",    "MediumEdit",         {154, 110, 30, 20},  "0",             true},
        {"Version3Edit",    "MediumEdit",         {193, 110, 30, 20},  "0",             true},
        {"StaticText1152",  "FieldCaptionStatic", {145, 110, 8, 20},   ".",             true},
        {"StaticText11521", "FieldCaptionStatic", {185, 110, 8, 20},   ".",             true},
        {"BetaCheck",       "MediumCheck",        {114, 140, 22, 20},  "",              true},
        {"StaticText111",   "FieldCaptionStatic", {20, 140, 80, 20},   "Beta",          true},
        {"StaticText11522", "Label",              {235, 80, 141, 20},  "Get ID",        true},
        {"BetaVersionEdit", "MediumEdit",         {154, 140, 30, 20},  "0",             false},
        {"PasswordEdit",    "MediumEdit",         {114, 350, 262, 20}, "",              false},
        {"StaticText11511", "FieldCaptionStatic", {20, 350, 80, 20},   "Password",      true},
    };
    // clang-format on
    const std::vector<QWidget*> controls = dialog->form()->controls();
    // An ASSERT, because the loop takes controls[i] for every row and would read past the end of a
    // shorter list.
    ASSERT_EQ(controls.size(), std::size(rows));
    const QString system = BuilderModule::SystemFont(11).family();
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        QWidget* w = controls[i];
        // ControlEvents is reached from the QWidget pointer by a cross cast at run time; a null
        // result ends the test before events is used.
        auto* events = dynamic_cast<widgets::ControlEvents*>(w);
        ASSERT_TRUE(events);
        EXPECT_EQ(w, dialog->form()->control(QString::fromLatin1(r.name))); // created in table order
        EXPECT_EQ(events->className(), QString::fromLatin1(r.className));
        EXPECT_EQ(w->geometry(), r.rect);
        // Only BetaVersionEdit and PasswordEdit start disabled, as the check boxes they depend on
        // start unchecked.
        EXPECT_EQ(w->isEnabled(), r.enabled);
        EXPECT_TRUE(w->isVisible());
        QString text;
        // Button keeps its text in the Caption field, while the Qt types have text(); hence one
        // cast for each kind of control.
        if (auto* b = dynamic_cast<Button*>(w))
            text = b->Caption;
        else if (auto* l = qobject_cast<QLabel*>(w))
            text = l->text();
        else if (auto* e = qobject_cast<QLineEdit*>(w))
            text = e->text();
        else if (auto* c = qobject_cast<QCheckBox*>(w))
            text = c->text();
        // A null QString equals an empty one, so a control without text matches a row with "".
        EXPECT_EQ(text, QString::fromUtf8(r.text));

        // Looks as the user sees them after opening.
        const QString cls = QString::fromLatin1(r.className);
        if (cls == "FieldCaptionStatic") {
            EXPECT_EQ(w->font().family(), system);
            EXPECT_EQ(w->font().pixelSize(), 11);
            EXPECT_FALSE(w->font().bold());
            EXPECT_EQ(widgets::textColour(w), 0x4B6997u);
            // The two dots are centred in the gaps between the version fields: Version1Edit ends
            // at 114 + 30 = 144, the dot covers 145 to 153 and Version2Edit starts at 154. The
            // other captions are right-aligned and all end at x = 100, for example 20 + 80 or 14 +
            // 86.
            const Qt::Alignment expected =
                QString::fromLatin1(r.text) == "." ? Qt::AlignHCenter : Qt::AlignRight;
            // Tests a single bit, since the alignment may carry a vertical flag too.
            EXPECT_TRUE(static_cast<QLabel*>(w)->alignment() & expected);
        } else if (cls == "MediumEdit" || cls == "MediumCheck" || cls == "MediumStatic") {
            EXPECT_EQ(w->font().family(), system);
            EXPECT_EQ(w->font().pixelSize(), 11);
            EXPECT_EQ(w->font().bold(), cls == "MediumStatic");
            EXPECT_FALSE(w->font().underline());
        }
        if (auto* c = qobject_cast<QCheckBox*>(w)) {
            EXPECT_FALSE(c->isChecked());
        }
        if (auto* e = qobject_cast<QLineEdit*>(w)) {
            // BetaVersionEdit doesn't begin with "Version", so it needs its own comparison.
            const bool centred = QString::fromLatin1(r.name).startsWith("Version") ||
                                 QString::fromLatin1(r.name) == "BetaVersionEdit";
            // The mask drops the vertical part; a line edit's usual AlignLeft | AlignVCenter then
            // compares equal to AlignLeft.
            EXPECT_EQ(e->alignment() & Qt::AlignHorizontal_Mask, centred ? Qt::AlignHCenter : Qt::AlignLeft);
            EXPECT_EQ(e->echoMode(), QString::fromLatin1(r.name) == "PasswordEdit" ? QLineEdit::Password
                                                                                   : QLineEdit::Normal);
            EXPECT_FALSE(e->isReadOnly());
            // 32767 is the default of QLineEdit, so no field sets a shorter limit.
            EXPECT_EQ(e->maxLength(), 32767);
        }
        // Buttons and labels never take the keyboard focus.
        if (cls == "Button" || qobject_cast<QLabel*>(w)) {
            EXPECT_EQ(w->focusPolicy(), Qt::NoFocus);
        }
    }

    // The link: a plain label in "System" 12, black, underlined; the heading
    // black and bold.
    QLabel* link = dialog->StaticText11522();
    // The class "Label" falls in neither font branch of the loop, so the link's font is checked
    // here.
    EXPECT_EQ(link->font().family(), system);
    EXPECT_EQ(link->font().pixelSize(), 12);
    EXPECT_TRUE(link->font().underline());
    EXPECT_EQ(widgets::textColour(link), 0x000000u);
    EXPECT_EQ(widgets::textColour(dialog->ModuleNameTx()), 0x000000u);
    EXPECT_TRUE(dialog->ModuleNameTx()->font().bold());
    // Neither button is bold or a default button.
    EXPECT_FALSE(dialog->ExportBut()->Bold);
    EXPECT_FALSE(dialog->CancelBut()->Bold);
    EXPECT_EQ(dialog->ModuleNameTx_WordID(), QStringLiteral("modm.expo.head"));
}

// Collects every bound event as "control.event" and compares the whole list, so an additional
// binding fails the test just as a lost one does.
TEST_F(ExportDialogTest, EventsBoundAreExactlyTheSevenOfTheTable) {
    ASSERT_TRUE(openFor(kPlainModule));
    QStringList bound;
    for (QWidget* w : dialog->form()->controls()) {
        auto* events = dynamic_cast<widgets::ControlEvents*>(w);
        for (const QString& e : events->eventNames())
            if (events->isBound(e)) bound << w->objectName() + "." + e;
    }
    // The controls come in table order, ExportBut first, so the list is sorted to match the
    // expected one. A new entry there must go in at its sorted place.
    bound.sort();
    EXPECT_EQ(bound,
              (QStringList{"BetaCheck.Action", "CancelBut.Action", "ExportBut.Action", "ModuleIDEdit.KeyDown",
                           "ProtectedCheck.Action", "StaticText11522.MouseDown", "StaticText11522.MouseUp"}));
}

// The focus order differs from the order of creation: ModuleIDEdit is the tenth control created
// but the second field reached by Tab.
TEST_F(ExportDialogTest, TabMovesThroughTheFieldsInTheirOrder) {
    ASSERT_TRUE(openFor(kPlainModule));
    // Both dependent fields enabled, so that the order shows every field.
    dialog->BetaCheck()->setChecked(true);
    dialog->ProtectedCheck()->setChecked(true);
    const QStringList expected = {"ModuleNameEdit", "ModuleIDEdit", "Version1Edit",    "Version2Edit",
                                  "Version3Edit",   "BetaCheck",    "BetaVersionEdit", "DeveloperEdit",
                                  "EmailEdit",      "URLEdit",      "ProtectedCheck",  "PasswordEdit"};
    QWidget* start = dialog->ModuleNameEdit();
    QStringList chain;
    QWidget* w = start;
    // The focus chain is a ring that also holds widgets Tab would skip, so each is filtered by
    // focus policy and enabled state. The test comes after the step because w begins at start; a
    // leading test would end the walk at once. The limit of 64 collected names stops a chain that
    // keeps yielding fields without returning to start.
    do {
        if (dialog->isAncestorOf(w))
            if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled()) chain << w->objectName();
        w = w->nextInFocusChain();
    } while (w != start && chain.size() < 64);
    EXPECT_EQ(chain, expected);
}
