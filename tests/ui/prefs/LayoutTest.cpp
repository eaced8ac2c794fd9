// Every object of the preferences window as it stands when it has opened: rectangle, page,
// caption, font and initial state, against one table.
#include "support/TestEnv.h"
#include "ui/prefs/PrefPanelFixture.h"

#include "ui/dialogs/DialogTestKit.h"

#include <QGuiApplication>
#include <QScreen>

using namespace preftest;

namespace {

// One row of kObjects, compared field by field in EveryObjectAsTheTableSays. Rows are filled by
// position, so a new field has to be added at the same place in each row, and a control added to
// the window needs a row of its own or the totals at the end of that test fail.
struct Expect {
    // Key for the lookup in form().control(). It is not unique: the eight BackupTime rows share it
    // and differ by index only.
    const char* name;
    int index;        // -1: single control
    // The class cannot be read off the name: SmallStatic23, for instance, is a MediumStatic.
    const char* cls;  // className()
    // Counts from 0, as PagePanel::Page() does. MainPanel itself has -1, since it holds the pages
    // and lies on none of them.
    int page;         // -1: on the window
    // Measured from the content area for controls on a page too, not from the page. BackupCyclePop
    // at x 215 therefore sits 10 pixels right of the left edge of MainPanel, which is at 205.
    QRect rect;       // in the 630 x 420 content area
    const char* text; // caption or text ("" when none); nullptr: not checked
    // In pixels, not points. A 0 switches off the check of bold as well, so the false in the rows
    // of the Button class says nothing about their weight.
    int fontSize;     // 0: not checked
    bool bold;
    // For the program's buttons this is the opposite of their Disabled flag, see enabledOf().
    bool enabled;
    // Set for ServerTANCheck alone. Controls on a page that is not showing still have false here,
    // because being out of sight through a parent does not count.
    bool hidden; // hidden by its own setting
};

// clang-format off
const Expect kObjects[] = {
    {"NavigationList", -1, "MediumList", -1, {20, 57, 180, 343}, nullptr, 11, false, true, false},
    {"MainPanel", -1, "PagePanel", -1, {205, 43, 405, 375}, nullptr, 0, false, true, false},
    {"StaticText1", -1, "MediumStatic", 0, {215, 218, 276, 20}, "Please select an item from the list", 11, false, true, false},
    {"ServerInternalPortEdit", -1, "MediumEdit", 6, {278, 121, 55, 19}, "7744", 11, false, true, false},
    {"MediumStatic2", -1, "MediumStatic", 6, {215, 51, 295, 16}, "Server", 11, true, true, false},
    {"SmallStatic4", -1, "SmallStatic", 6, {215, 71, 385, 20}, "Changes will be applied upon next server start.", 9, false, true, false},
    {"MediumStatic19", -1, "MediumStatic", 1, {215, 51, 295, 16}, "General", 11, true, true, false},
    {"MediumStatic20", -1, "MediumStatic", 4, {215, 51, 79, 16}, "Database", 11, true, true, false},
    {"MediumStatic21", -1, "MediumStatic", 5, {215, 51, 295, 16}, "Backup", 11, true, true, false},
    {"SmallStatic23", -1, "MediumStatic", 5, {215, 71, 385, 60}, "Automatically creates backup. Additionally, you should make a manual backup regularily on an external medium e.g. DVD. Keep separately e.g. bank safe.", 11, false, true, false},
    {"BackupCyclePop", -1, "SystemPop", 5, {215, 156, 185, 20}, "Multiple times daily", 11, false, true, false},
    {"SmallStatic36", -1, "SmallStatic", 5, {215, 143, 167, 13}, "Backup interval", 9, false, true, false},
    {"BackupTargetTx", -1, "MediumStatic", 5, {215, 317, 253, 38}, "", 11, false, true, false},
    {"StaticText6", -1, "SmallStatic", 1, {215, 71, 126, 13}, "", 9, false, true, false},
    {"ServerInternalIPEdit", -1, "MediumEdit", 6, {412, 121, 130, 19}, "", 11, false, false, false},
    {"ServerInternalAccessCheck", -1, "MediumCheck", 6, {215, 98, 385, 20}, "Internal Access", 11, false, true, false},
    {"ServerFilterCheck", -1, "MediumCheck", 6, {215, 228, 385, 20}, "Block clients with unknown IP address", 11, false, true, false},
    {"SmallStatic221", -1, "SmallStatic", 4, {385, 229, 210, 32}, "Might solve database problems.", 9, false, true, false},
    {"SmallStatic222", -1, "SmallStatic", 4, {385, 129, 210, 36}, "Exports the complete database into text files inside a folder 'Export'.", 9, false, true, false},
    {"SmallStatic223", -1, "SmallStatic", 4, {385, 179, 210, 40}, "Imports text files from the folder 'Export' into a new, empty database.", 9, false, true, false},
    {"ModulesList", -1, "MediumList", 3, {215, 71, 250, 323}, nullptr, 11, false, true, false},
    {"MediumStatic55", -1, "MediumStatic", 3, {215, 51, 295, 16}, "Modules", 11, true, true, false},
    {"BackupTime", 0, "PrefPanel.BackupTime", 5, {215, 196, 40, 20}, "00", 11, false, false, false},
    {"BackupTime", 1, "PrefPanel.BackupTime", 5, {265, 196, 40, 20}, "03", 11, false, true, false},
    {"BackupTime", 2, "PrefPanel.BackupTime", 5, {315, 196, 40, 20}, "06", 11, false, true, false},
    {"BackupTime", 3, "PrefPanel.BackupTime", 5, {365, 196, 40, 20}, "09", 11, false, true, false},
    {"BackupTime", 4, "PrefPanel.BackupTime", 5, {415, 196, 40, 20}, "12", 11, false, true, false},
    {"BackupTime", 5, "PrefPanel.BackupTime", 5, {465, 196, 40, 20}, "15", 11, false, true, false},
    {"BackupTime", 6, "PrefPanel.BackupTime", 5, {515, 196, 40, 20}, "18", 11, false, true, false},
    {"BackupTime", 7, "PrefPanel.BackupTime", 5, {565, 196, 40, 20}, "21", 11, false, true, false},
    {"SmallStatic41", -1, "SmallStatic", 5, {215, 183, 167, 13}, "Time", 9, false, true, false},
    {"SmallStatic42", -1, "SmallStatic", 5, {215, 296, 167, 13}, "Backup target folder", 9, false, true, false},
    {"ServerTANCheck", -1, "MediumCheck", 6, {240, 283, 360, 20}, "Enable acces with TAN", 11, false, false, true},
    {"ServerExternalPortEdit", -1, "MediumEdit", 6, {278, 186, 55, 19}, "7755", 11, false, false, false},
    {"ServerExternalAccessCheck", -1, "MediumCheck", 6, {215, 163, 385, 20}, "External access", 11, false, true, false},
    {"ServerPasswordQualityCheck", -1, "MediumCheck", 6, {215, 323, 385, 20}, "High password quality required", 11, false, true, false},
    {"ServerInternalPortTx", -1, "MediumStatic", 6, {228, 125, 45, 13}, "Port", 11, false, true, false},
    {"ServerExternalPortTx", -1, "MediumStatic", 6, {228, 190, 45, 13}, "Port", 11, false, false, false},
    {"ServerFilterButton", -1, "Button", 6, {240, 253, 302, 22}, "Edit list of approved IP addresses...", 0, false, false, false},
    {"BackupSelectFolderButton", -1, "Button", 5, {480, 310, 120, 22}, "Select folder...", 0, false, true, false},
    {"ServerExternalIPEdit", -1, "MediumEdit", 6, {412, 186, 130, 19}, "", 11, false, false, false},
    {"ServerInternalIPCheck", -1, "MediumCheck", 6, {366, 120, 41, 20}, "IP", 11, false, true, false},
    {"ServerExternalIPCheck", -1, "MediumCheck", 6, {366, 185, 41, 20}, "IP", 11, false, false, false},
    {"GeneralIDEdit", -1, "MediumEdit", 1, {330, 98, 80, 19}, "", 11, false, true, false},
    {"GeneralNameEdit", -1, "MediumEdit", 1, {330, 128, 185, 19}, "", 11, false, true, false},
    {"GeneralPortEdit", -1, "MediumEdit", 1, {330, 158, 80, 19}, "", 11, false, true, false},
    {"Label1", -1, "MediumStatic", 1, {215, 99, 110, 18}, "Server ID", 11, false, true, false},
    {"Label11", -1, "MediumStatic", 1, {215, 129, 110, 18}, "Server name", 11, false, true, false},
    {"Label111", -1, "MediumStatic", 1, {215, 159, 110, 18}, "Internal port", 11, false, true, false},
    {"SmallStatic5", -1, "SmallStatic", 1, {215, 71, 385, 25}, "Changes will be applied upon next server start.", 9, false, true, false},
    {"GeneralDataPathTx", -1, "MediumStatic", 1, {215, 251, 253, 52}, "", 11, false, true, false},
    {"SmallStatic43", -1, "SmallStatic", 1, {215, 230, 167, 13}, "Data folder", 9, false, true, false},
    {"GeneralSelectFolderButton", -1, "Button", 1, {480, 244, 120, 22}, "Select folder...", 0, false, true, false},
    {"GeneralSaveButton", -1, "Button", 1, {500, 372, 100, 23}, "Save", 0, false, false, false},
    {"GeneralCancelButton", -1, "Button", 1, {215, 372, 100, 23}, "Cancel", 0, false, false, false},
    {"DatabaseReindexButton", -1, "Button", 4, {215, 227, 160, 22}, "Rebuild index", 0, false, true, false},
    {"DatabaseReindexButton1", -1, "Button", 4, {215, 127, 160, 22}, "Export contents", 0, false, true, false},
    {"DatabaseReindexButton11", -1, "Button", 4, {215, 177, 160, 22}, "Import contents", 0, false, true, false},
    {"BackupSaveButton", -1, "Button", 5, {500, 371, 100, 23}, "Save", 0, false, false, false},
    {"BackupCancelButton", -1, "Button", 5, {215, 371, 100, 23}, "Cancel", 0, false, false, false},
    {"BackupKeepPop", -1, "SystemPop", 5, {215, 252, 120, 20}, "7", 11, false, true, false},
    {"SmallStatic37", -1, "SmallStatic", 5, {215, 239, 385, 13}, "Max. number of copies", 9, false, true, false},
    {"ServerCancelButton", -1, "Button", 6, {215, 371, 100, 23}, "Cancel", 0, false, false, false},
    {"ServerSaveButton", -1, "Button", 6, {500, 371, 100, 23}, "Save", 0, false, false, false},
    {"BackupKeepFirstBackupOfMonth", -1, "MediumCheck", 5, {347, 249, 253, 20}, "Keep first backup of each month", 11, false, true, false},
    {"ModuleAdd", -1, "Button", 3, {475, 71, 125, 22}, "Add Module", 0, false, true, false},
    {"ModuleEdit", -1, "Button", 3, {475, 103, 125, 22}, "Edit", 0, false, false, false},
    {"ModuleDeactivate", -1, "Button", 3, {475, 135, 125, 22}, "Deactivate", 0, false, false, false},
    {"ModuleShowFolder", -1, "Button", 3, {475, 372, 125, 22}, "Show modules folder", 0, false, true, false},
    {"GeneralAutoStart", -1, "CheckBox", 1, {330, 189, 100, 20}, "Auto start", 0, false, true, false},
    {"Database_Tuning", -1, "Button", 4, {215, 77, 160, 22}, "Database tuning", 0, false, true, false},
    {"SmallStatic224", -1, "SmallStatic", 4, {381, 77, 210, 36}, "Database tuningoptions depending on hardware settings.", 9, false, true, false},
    {"Headline", -1, "MediumStatic", -1, {25, 15, 590, 16}, "Preferences", 11, true, true, false},
    {"ServerLoadingTx", -1, "SmallStatic", 6, {325, 368, 170, 30}, "", 9, false, true, false},
    {"BackupLoadingTx", -1, "SmallStatic", 5, {325, 368, 170, 30}, "", 9, false, true, false},
    {"DatabaseStoppedTx", -1, "SmallStatic", 4, {215, 270, 380, 30}, "", 9, false, true, false},
};
// clang-format on

QString textOf(QWidget* w) {
    // The text sits in a different member for each kind of widget, so the kinds are tried in turn
    // and the first match answers. A widget of none of these kinds gives an empty string, which is
    // why the lists and MainPanel carry nullptr in the table.
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* c = qobject_cast<QAbstractButton*>(w)) return c->text();
    // The caption of the chosen row, not its tag: BackupCyclePop gives "Multiple times daily"
    // here, while its Get() gives "multi".
    if (auto* p = qobject_cast<QComboBox*>(w)) return p->currentText();
    if (auto* b = dynamic_cast<Button*>(w)) return b->Caption;
    return {};
}

// The flag has to be asked before the widget. A Button that is Disabled stays an enabled QWidget
// and merely ignores presses, so isEnabled() would report GeneralSaveButton as enabled where the
// table expects false.
bool enabledOf(QWidget* w) {
    if (auto* b = dynamic_cast<Button*>(w)) return !b->Disabled;
    return w->isEnabled();
}

// Adds nothing to PrefPanelTest; it gives these tests their own suite name. Each test takes
// PrefPanel::Instance() without a null check and so relies on the base fixture for an existing
// window.
class LayoutTest : public PrefPanelTest {};

// Checks in both directions: each row must find its control with the stated properties, and the
// totals after the loop make sure that the form holds no control without a row. What follows the
// totals covers the opening state that does not fit the columns.
TEST_F(LayoutTest, EveryObjectAsTheTableSays) {
    PrefPanel* p = PrefPanel::Instance();
    QWidget* content = p->findChild<QWidget*>("PrefPanelContent");
    // Fatal because mapTo() below needs a real ancestor to measure from.
    ASSERT_NE(content, nullptr);
    widgets::PagePanel* pages = p->MainPanel();
    // Valid page numbers are thus 0 to 6. Page 2 has no row in the table.
    ASSERT_EQ(pages->PanelCount(), 7);
    int objects = 0;
    QSet<QString> names;
    for (const Expect& e : kObjects) {
        // Names the row in a failure message, with the index for members of an array:
        // "BackupTime(3)", but plain "Headline".
        SCOPED_TRACE(std::string(e.name) + (e.index >= 0 ? "(" + std::to_string(e.index) + ")" : ""));
        ++objects;
        names.insert(e.name);
        QWidget* w = p->form().control(e.name, e.index);
        // A failed ASSERT ends the whole test, so the rows after a missing control are not checked
        // in that run. The EXPECT lines further down let the loop go on.
        ASSERT_NE(w, nullptr);
        // className() belongs to ControlEvents and cannot be reached through the QWidget pointer.
        auto* events = dynamic_cast<widgets::ControlEvents*>(w);
        ASSERT_NE(events, nullptr);
        EXPECT_EQ(events->className(), e.cls);
        // pos() would be relative to the direct parent. Mapping the top left corner into the
        // content area gives the same origin for controls on the window and on a page.
        EXPECT_EQ(QRect(w->mapTo(content, QPoint(0, 0)), w->size()), e.rect);
        // Stays -1 when no page contains the control, which is how the table marks objects
        // directly on the window. A widget is not its own ancestor, and the pages lie inside
        // MainPanel, so MainPanel ends up with -1 too.
        int onPage = -1;
        for (int i = 0; i < pages->PanelCount(); ++i)
            if (pages->Page(i)->isAncestorOf(w)) onPage = i;
        EXPECT_EQ(onPage, e.page);
        if (e.text) {
            EXPECT_EQ(textOf(w), QString::fromUtf8(e.text));
        }
        if (e.fontSize) {
            EXPECT_EQ(w->font().pixelSize(), e.fontSize);
            EXPECT_EQ(w->font().bold(), e.bold);
        }
        EXPECT_EQ(enabledOf(w), e.enabled);
        // isHidden() rather than !isVisible(): the latter would also be true for the controls of
        // each page that is not showing.
        EXPECT_EQ(w->isHidden(), e.hidden);
    }
    EXPECT_EQ(objects, 76);
    // BackupTime fills eight rows under one name, so 76 rows give 76 - 7 = 69 names.
    EXPECT_EQ(names.size(), 69);
    // Compares with the form's own list, so a control added to the window without a row in the
    // table is noticed here.
    EXPECT_EQ(p->form().controls().size(), 76u);

    // States the table has no column for.
    EXPECT_EQ(p->StaticText1()->palette().color(QPalette::WindowText).rgb() & 0xFFFFFF, 0x666666u);
    EXPECT_EQ(p->Database_Tuning()->toolTip(), "Comming soon...");
    EXPECT_TRUE(p->ServerInternalAccessCheck()->toolTip().startsWith("Access via dynamic internal ports"));
    // Read-only is separate from enabled: the table has GeneralIDEdit as enabled, and only this
    // line tells that it takes no typing.
    EXPECT_TRUE(p->GeneralIDEdit()->isReadOnly());
    EXPECT_FALSE(p->GeneralNameEdit()->isReadOnly());
    EXPECT_TRUE(p->BackupTime(0)->isChecked()); // and disabled: hour 0 is in every schedule
    // Index i stands for hour 3 * i, as the captions show: index 1 is "03" and index 7 is "21".
    for (int i = 1; i < 8; ++i)
        EXPECT_FALSE(p->BackupTime(i)->isChecked());
    // Fatal, since the loop below reads the tags of rows 0 to 4.
    ASSERT_EQ(p->BackupCyclePop()->ListCount(), 5);
    // Tags are the values Get() returns, independent of the captions: row 4 reads "no Backup" and
    // has the tag "none". Their order must match the order of the rows.
    const QStringList cycleTags = {"multi", "daily", "weekly", "monthly", "none"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(p->BackupCyclePop()->RowTag(i).toString(), cycleTags[i]);
    EXPECT_EQ(p->BackupCyclePop()->itemText(4), "no Backup");
    EXPECT_EQ(p->BackupCyclePop()->Get(), "multi");
    ASSERT_EQ(p->BackupKeepPop()->ListCount(), 6);
    // Counted from 0, so the third of the six rows is chosen; its value is the "7" that the table
    // expects as text.
    EXPECT_EQ(p->BackupKeepPop()->ListIndex(), 2);
    EXPECT_EQ(p->BackupKeepPop()->Get(), "7");
    EXPECT_EQ(p->ModulesList()->ListCount(), 0);
    EXPECT_EQ(p->NavigationList()->property("TabIndex").toInt(), 1);
    // Building and opening mark nothing: no controller exists to mark.
    EXPECT_EQ(p->PrefGeneral(), nullptr);
    // Page 0 is the one with the request to select an item from the list.
    EXPECT_EQ(p->LastPage, 0);
}

// Looks at each control from two sides: the control must report WordID as bound, and the static
// lookup by name must give the expected id.
TEST_F(LayoutTest, WordIDsComeFromOneTable) {
    PrefPanel* p = PrefPanel::Instance();
    // Ids are not unique. The 24 names share 16 ids; the four access and IP check boxes, for
    // example, all have "prep.serv.port". A lookup from id back to control would be ambiguous.
    const QList<QPair<QString, QString>> ids = {
        {"StaticText1", "prep.list.selc"},
        {"MediumStatic2", "prep.serv"},
        {"SmallStatic4", "prep.serv.help"},
        {"SmallStatic5", "prep.serv.help"},
        {"MediumStatic19", "prep.prog"},
        {"MediumStatic20", "prep.dbas"},
        {"SmallStatic36", "prep.back.intv"},
        {"SmallStatic42", "prep.back.intv"},
        {"SmallStatic43", "prep.back.intv"},
        {"StaticText6", "prep.prog.home"},
        {"ServerInternalAccessCheck", "prep.serv.port"},
        {"ServerExternalAccessCheck", "prep.serv.port"},
        {"ServerInternalIPCheck", "prep.serv.port"},
        {"ServerExternalIPCheck", "prep.serv.port"},
        {"SmallStatic221", "prep.dbas.indx.help"},
        {"SmallStatic222", "prep.dbas.dump.hwin"},
        {"SmallStatic224", "prep.dbas.dump.hwin"},
        {"SmallStatic223", "prep.dbas.load.hwin"},
        {"MediumStatic55", "prep.modu"},
        {"SmallStatic41", "prep.back.time"},
        {"ServerInternalPortTx", "prep.prog.code"},
        {"ServerExternalPortTx", "prep.prog.code"},
        {"SmallStatic37", "prep.back.dura"},
        {"Headline", "prep.pref"},
    };
    // Guards the list itself, so that a dropped entry does not quietly shrink the test.
    EXPECT_EQ(ids.size(), 24);
    for (const auto& [name, id] : ids) {
        SCOPED_TRACE(name.toStdString());
        // No index is passed, so this list can hold single controls only, not members of an array
        // such as BackupTime.
        auto* events = dynamic_cast<widgets::ControlEvents*>(p->form().control(name));
        ASSERT_NE(events, nullptr);
        EXPECT_TRUE(events->isBound(QStringLiteral("WordID")));
        EXPECT_EQ(PrefPanel::WordID(name), id);
    }
    // Controls without one answer nothing.
    EXPECT_EQ(PrefPanel::WordID("MediumStatic21"), "");
}

// The underline is a property of the font, so it can be checked although both labels are still
// empty when the window opens. Leaving must take it away again.
TEST_F(LayoutTest, LinkLabelsUnderlineWhileHovered) {
    PrefPanel* p = PrefPanel::Instance();
    for (MediumStatic* label : {p->BackupTargetTx(), p->GeneralDataPathTx()}) {
        dialogtest::enter(label);
        EXPECT_TRUE(label->font().underline());
        dialogtest::leave(label);
        EXPECT_FALSE(label->font().underline());
    }
}

TEST_F(LayoutTest, FrameIsCentredOnThePrimaryScreen) {
    PrefPanel* p = PrefPanel::Instance();
    // The available area leaves out space taken by things such as a task bar, so its centre can
    // differ from that of the full screen.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Two pixels of tolerance absorb the rounding of whole-number centres. If the centre of the
    // area is at x 959, a window centre from 957 to 961 passes.
    EXPECT_LE(std::abs(p->geometry().center().x() - area.center().x()), 2);
    EXPECT_LE(std::abs(p->geometry().center().y() - area.center().y()), 2);
    EXPECT_EQ(p->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_NE(p->menuBar1(), nullptr);
}

} // namespace

namespace {

// Holds for both lists of the window, which share these settings.
TEST_F(LayoutTest, ListsSelectOneRowAndScrollOnlyDown) {
    PrefPanel* p = PrefPanel::Instance();
    for (MediumList* list : {p->NavigationList(), p->ModulesList()}) {
        EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
        EXPECT_EQ(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // Either showing the bar when needed or showing it permanently passes; only a bar that is
        // switched off fails.
        EXPECT_NE(list->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // Column 1 must take no visible room. Hiding it and giving it a width of 0 are both
        // accepted.
        EXPECT_TRUE(list->isColumnHidden(1) || list->columnWidth(1) == 0);
    }
}

} // namespace
