// The main window's layout: the window's own settings, its menu bar and its thirteen controls.
#include "ui/main/MainWindow.h"
#include "ui/main/MenuBar1.h"

#include "app/Loc.h"
#include "widgets/Widgets.h"

#include <QPalette>

using namespace FormBuilder;

// Builds the main window's frame and then the controls inside it. Layout creates the menu bar, the
// white content_ widget and the starting size; CreateControls places a Form on content_, so Layout
// has to run first. The form receives one table row per control, with its position, its properties
// and the lambdas that carry events to the window's handlers. The accessors at the end find a
// control again by its name string, which has to match the one in the table. Most of the controls
// start hidden and appear when ShowServer has a server to show.
void MainWindow::Layout() {
    // The shared bar's definition first, then the window's own list.
    setMenuBar(new MenuBar1(this));
    setWindowTitle(QStringLiteral("Vantorel Server Vuzevav"));
    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("MainWindowContent"));
    // The limits sit on the content widget, not on the window, so they bound the area of the
    // controls without counting the menu bar.
    content_->setMinimumSize(MinWidth, MinHeight);
    content_->setMaximumSize(MaxWidth, MaxHeight);
    // A plain child widget does not paint its palette's Window colour unless this is on; without
    // it the white set below would not show.
    content_->setAutoFillBackground(true);
    // The change is made on a copy and takes effect with setPalette; the other colour roles keep
    // their values.
    QPalette white = content_->palette();
    white.setColor(QPalette::Window, Qt::white);
    content_->setPalette(white);
    setCentralWidget(content_);
    // The same 530 x 500 is handed to Form as the size the table's positions are written for;
    // change both together.
    SetContentSize(530, 500);
}

void MainWindow::CreateControls() {
    _CreateControls0();
}

void MainWindow::_CreateControls0() {
    // The positions below fit this size: the detail pane starts at 210, 20 past the 190 wide
    // server list, and ends at 510, 20 short of the right edge. The server list runs from 44 to 44
    // + 456 = 500.
    form_ = new Form(content_, {530, 500});
    // Starting state of the detail pane: ShowServer makes its controls visible once a server is
    // selected and hides them again when none is.
    const Props hidden = {{"Visible", false}};
    const Props label = {{"Visible", false},    {"Text", ""},           {"Multiline", false},
                         {"Selectable", false}, {"Transparent", false}, {"TextColor", 0x000000},
                         {"TextAlign", "left"}, {"Italic", false},      {"Underline", false}};
    // The base list is taken by value, so the shared lists stay unchanged. Extra properties are
    // appended, not merged: a name present in both ends up twice, the extra one last.
    // ServerIDLabel, for example, holds TextAlign "left" and after it TextAlign "right", so the
    // order of the two lists matters.
    auto with = [](Props base, const Props& more) {
        for (const Prop& p : more)
            base.push_back(p);
        return base;
    };
    const Props button = {{"Visible", false},      {"Disabled", false},     {"MouseInside", false},
                          {"MousePressed", false}, {"Bold", false},         {"HasPopup", false},
                          {"Alignment", 0},        {"Transparent", true},   {"AcceptFocus", false},
                          {"AcceptTabs", false},   {"DoubleBuffer", false}, {"EraseBackground", true}};
    // Carries no Visible entry, so each canvas row adds its own: true for the server list and the
    // logo, false by way of hidden for ServerStatusCanvas.
    const Props canvas = {{"Transparent", true},
                          {"EraseBackground", true},
                          {"DoubleBuffer", false},
                          {"AcceptFocus", false},
                          {"AcceptTabs", false}};

    // The server list's move, press and release handlers get y + listScroll_, because entries keep
    // their place in the whole list: a pointer at y 10 with a scroll of 78 becomes 88, inside the
    // third entry, which spans 64 to 90. Captions are passed as function addresses, not as
    // finished text. The lambdas hold this, so they may run only while the window exists.
    form_->build({
        // name, kind, page, {left, top, width, height}, locks, caption, help, properties, bindings
        {"UserList",
         kind::MediumList,
         0,
         {210, 157, 300, 255},
         lock::All,
         {},
         {},
         with(hidden, {{"TabIndex", 0},
                       {"TextFont", "System"},
                       {"TextSize", 10},
                       {"ColumnCount", 4},
                       {"ColumnWidths", "60%,40%"},
                       {"HasHeading", false},
                       {"HeadingIndex", -1},
                       {"SelectionType", 0},
                       {"RequiresSelection", false},
                       {"InitialValue", ""},
                       {"Border", true},
                       {"ScrollBarVertical", true},
                       {"AutoHideScrollbars", true},
                       {"ScrollBarHorizontal", false},
                       {"GridLinesHorizontal", 0},
                       {"GridLinesVertical", 0},
                       {"DefaultRowHeight", 17},
                       {"UseFocusRing", false},
                       {"Hierarchical", false},
                       {"EnableDrag", false},
                       {"EnableDragReorder", false},
                       {"ColumnsResizable", false}}),
         {{"Open", [this] { UserList_Open(); }}, {"Change", [this] { UserList_Change(); }}}},
        {"CountTx",
         kind::SmallStatic,
         0,
         {210, 140, 300, 16},
         lock::Left | lock::Top | lock::Right,
         {},
         {},
         with(label, {{"TabIndex", 4}, {"TextFont", "Helvetica"}, {"TextSize", 10}})},
        {"BackupStatusTx",
         kind::MediumStatic,
         0,
         {210, 469, 300, 16},
         lock::Left | lock::Right | lock::Bottom,
         {},
         {},
         with(label, {{"TabIndex", 5}, {"TextFont", "System"}, {"TextSize", 12}}),
         {{"MouseEnter", [this] { BackupStatusTx_MouseEnter(); }},
          {"MouseExit", [this] { BackupStatusTx_MouseExit(); }},
          {"MouseDown", [this](qint64 x, qint64 y) { return BackupStatusTx_MouseDown(x, y); }},
          {"MouseUp", [this](qint64 x, qint64 y) { BackupStatusTx_MouseUp(x, y); }}}},
        {"ServerStatusCanvas",
         kind::Canvas,
         0,
         {210, 99, 76, 22},
         lock::Left | lock::Top,
         {},
         {},
         with(with(canvas, hidden), {{"TabIndex", 6}, {"TabStop", true}, {"UseFocusRing", true}}),
         {{"Paint", [this](QPainter& g) { ServerStatusCanvas_Paint(g); }}}},
        {"StartButton",
         kind::Button,
         0,
         {390, 99, 120, 22},
         lock::Top | lock::Right,
         &Loc::MainWindowStartServer,
         {},
         with(button, {{"TabIndex", 10}, {"Icon", 13}, {"DefaultDisabled", false}}),
         {{"Action", [this] { StartButton_Action(); }}}},
        {"KillUserButton",
         kind::Button,
         0,
         {210, 424, 128, 22},
         lock::Left | lock::Bottom,
         &Loc::MainWindowRemoveUser,
         {},
         with(button, {{"TabIndex", 12}, {"Icon", 0}, {"DefaultDisabled", true}}),
         {{"Action", [this] { KillUserButton_Action(); }}, {"eOpen", [this] { KillUserButton_eOpen(); }}}},
        {"ServerListCanvas",
         kind::Canvas,
         0,
         {0, 44, 190, 456},
         lock::Left | lock::Top | lock::Bottom,
         {},
         {},
         with(canvas, {{"Visible", true}, {"TabIndex", 15}, {"TabStop", false}, {"UseFocusRing", false}}),
         {{"Paint", [this](QPainter& g) { ServerListCanvas_Paint(g); }},
          {"MouseMove", [this](qint64 x, qint64 y) { ServerListCanvas_MouseMove(x, y + listScroll_); }},
          {"MouseDown",
           [this](qint64 x, qint64 y) { return ServerListCanvas_MouseDown(x, y + listScroll_); }},
          {"MouseExit", [this] { ServerListCanvas_MouseExit(); }},
          {"MouseUp", [this](qint64 x, qint64 y) { ServerListCanvas_MouseUp(x, y + listScroll_); }},
          {"MouseWheel", [this](qint64 turn) { ServerListCanvas_MouseWheel(turn); }}}},
        {"ServerNameLabel",
         kind::Label,
         0,
         {210, 61, 225, 22},
         lock::Left | lock::Top | lock::Right,
         {},
         {},
         with(label, {{"TabIndex", 16}, {"TextFont", "System"}, {"TextSize", 16}, {"Bold", true}})},
        {"ServerIDLabel",
         kind::MediumStatic,
         0,
         {417, 65, 93, 16},
         lock::Top | lock::Right,
         {},
         {},
         with(label, {{"TabIndex", 17}, {"TextFont", "Helvetica"}, {"TextSize", 12}, {"TextAlign", "right"}}),
         {{"Open", [this] { ServerIDLabel_Open(); }},
          {"MouseEnter", [this] { ServerIDLabel_MouseEnter(); }},
          {"MouseExit", [this] { ServerIDLabel_MouseExit(); }},
          {"MouseDown", [this](qint64 x, qint64 y) { return ServerIDLabel_MouseDown(x, y); }},
          {"MouseUp", [this](qint64 x, qint64 y) { ServerIDLabel_MouseUp(x, y); }}}},
        {"BackupSeparator",
         kind::Separator,
         0,
         {210, 456, 300, 4},
         lock::Left | lock::Right | lock::Bottom,
         {},
         {},
         with(hidden, {{"TabIndex", 18}})},
        {"ServerStatusTx",
         kind::MediumStatic,
         0,
         {295, 103, 84, 16},
         lock::Left | lock::Top | lock::Right,
         {},
         {},
         with(label, {{"TabIndex", 19}, {"TextFont", "System"}, {"TextSize", 12}})},
        {"LogoCanvas",
         kind::Canvas,
         0,
         {0, 0, 530, 44},
         lock::Left | lock::Top | lock::Right,
         {},
         {},
         with(canvas, {{"Visible", true}, {"TabIndex", 14}, {"TabStop", false}, {"UseFocusRing", false}}),
         {{"Paint", [this](QPainter& g) { LogoCanvas_Paint(g); }}}},
        {"KillVantorelButton",
         kind::Button,
         0,
         {382, 424, 128, 22},
         lock::Right | lock::Bottom,
         &Loc::MainWindowKillVantorel,
         {},
         with(button, {{"TabIndex", 20},
                       {"Enabled", false},
                       {"Icon", 0},
                       {"DefaultDisabled", true},
                       {"HelpTag", "Ends every Vantorel server process (postgres, VControl)."}}),
         {{"Action", [this] { KillVantorelButton_Action(); }},
          {"eOpen", [this] { KillVantorelButton_eOpen(); }},
          {"KeyUp", [this](const QString& key) { KillVantorelButton_KeyUp(key); }},
          {"MouseMove", [this](qint64 x, qint64 y) { KillVantorelButton_MouseMove(x, y); }}}},
    });
}

// The template argument has to agree with the kind in the table row, here kind::MediumList; the
// same goes for the other typed lookups.
MediumList* MainWindow::UserList() const {
    return form_->get<MediumList>(QStringLiteral("UserList"));
}
// UpdateUserCount leaves this text empty unless the selected server is active and has a user
// limit.
SmallStatic* MainWindow::CountTx() const {
    return form_->get<SmallStatic>(QStringLiteral("CountTx"));
}
MediumStatic* MainWindow::BackupStatusTx() const {
    return form_->get<MediumStatic>(QStringLiteral("BackupStatusTx"));
}
// At 76 pixels wide the canvas has room for three lamps: the last begins at 54 and is 21 wide, so
// it ends at 75.
widgets::Canvas* MainWindow::ServerStatusCanvas() const {
    return form_->get<widgets::Canvas>(QStringLiteral("ServerStatusCanvas"));
}
// The caption and icon 13 in the table are starting values; UpdateStatus sets both again from the
// server's status.
Button* MainWindow::StartButton() const {
    return form_->get<Button>(QStringLiteral("StartButton"));
}
// Usable while a row of UserList is selected: UpdateStatus and UserList_Change derive that from
// the list's index, and UpdateUserList switches the button off.
Button* MainWindow::KillUserButton() const {
    return form_->get<Button>(QStringLiteral("KillUserButton"));
}
// Handed out as a plain QWidget, which is enough for width, height and update. The paint handler
// also needs PaintArea and therefore looks the canvas up itself with its full type.
QWidget* MainWindow::ServerListCanvas() {
    return form_->get<widgets::Canvas>(QStringLiteral("ServerListCanvas"));
}
widgets::Label* MainWindow::ServerNameLabel() const {
    return form_->get<widgets::Label>(QStringLiteral("ServerNameLabel"));
}
MediumStatic* MainWindow::ServerIDLabel() const {
    return form_->get<MediumStatic>(QStringLiteral("ServerIDLabel"));
}
// Looked up without a concrete type, since ShowServer needs no more than a QWidget to show or hide
// it.
QWidget* MainWindow::BackupSeparator() const {
    return form_->control(QStringLiteral("BackupSeparator"));
}
MediumStatic* MainWindow::ServerStatusTx() const {
    return form_->get<MediumStatic>(QStringLiteral("ServerStatusTx"));
}
widgets::Canvas* MainWindow::LogoCanvas() const {
    return form_->get<widgets::Canvas>(QStringLiteral("LogoCanvas"));
}
// Starts hidden and disabled. ShowServer does not have it among the pane's controls, so selecting
// a server does not make it visible.
Button* MainWindow::KillVantorelButton() const {
    return form_->get<Button>(QStringLiteral("KillVantorelButton"));
}
