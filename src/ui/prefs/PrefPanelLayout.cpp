// The preferences window's controls: three layout tables in creation order, then one accessor
// per control. Every event binds a PrefPanel member handler; the page handlers live in the
// page files (PrefPanelGeneral.cpp and so on).
#include "ui/prefs/PrefPanel.h"

#include "app/Loc.h"
#include "widgets/Widgets.h"

using namespace FormBuilder;

namespace {
// The word-id binding of a label or check box: its fixed id from the window's table.
Bind wordID(const char* control) {
    // The name is copied into a QString that the lambda captures by value, because the binding is
    // returned and used after this call and must not depend on the caller's pointer. It has to
    // equal the key under which the window's table holds the id, which for the rows below is the
    // control's own name.
    const QString name = QString::fromLatin1(control);
    // WordID is asked when the binding runs, not while the table is being built. A row without
    // such a binding, MediumStatic21 for example, simply leaves it out of its event list.
    return {QStringLiteral("WordID"), [name] { return PrefPanel::WordID(name); }};
}
} // namespace

// Has to run before the other two table functions: it creates form_, which they only extend, and
// its table holds MainPanel, which carries the pages. In a row the number after the kind is the
// page: 0 for the window itself, as with NavigationList and MainPanel, and 1 to 7 for a page of
// MainPanel, whose PanelCount has to cover the highest number used. Page 3 has no control in the
// three tables. The rectangles of the page rows lie inside MainPanel's own, 205 to 610 across and
// 43 to 418 down.
void PrefPanel::_CreateControls0() {
    // From here on build() and the accessors have a form to work on; an accessor called earlier
    // would go through a form_ that is not set yet.
    form_ = new Form(content_, {DesignWidth, DesignHeight});
    // The hour boxes use a class of their own instead of a stock kind, so their kind is made here
    // from the type and its name. The accessor BackupTime() still fetches them as MediumCheck, so
    // PrefPanelBackupTime must stay usable as one.
    const Kind backupTime = kindOf<PrefPanelBackupTime>(QStringLiteral("PrefPanel.BackupTime"));
    // A lock mask holds one bit for each side, joined with |. LTR adds the right side and is used
    // here for the page headings, such as MediumStatic19.
    constexpr unsigned LT = lock::Left | lock::Top, LTR = lock::Left | lock::Top | lock::Right;
    // Labels: multi-line or one line, text not selectable, left aligned.
    auto label = [](int tab, bool multiline, Props more = {}) {
        // The base settings of a caption. Enabled and TextColor are absent, so a row that needs
        // them has to pass them itself, as StaticText1 does with its grey 0x666666.
        Props p = {{"TabIndex", tab}, {"Multiline", multiline}, {"Selectable", false}, {"TextAlign", "left"}};
        // The row's own settings go behind the base ones, so they are also the later ones if a
        // name should occur twice. BackupTargetTx, for example, ends up with five entries, Text
        // being the last.
        p.insert(p.end(), more.begin(), more.end());
        return p;
    };
    // The parameters are what differs between the edit fields of this table. ServerInternalIPEdit
    // starts disabled, matching the unticked ServerInternalIPCheck, whose Action handler applies
    // the rule for the pair.
    auto field = [](int tab, const char* text, bool enabled) {
        // A port is text here as well: "7744" goes in as a string, the form in which ServerSetup
        // holds its ports too.
        return Props{{"TabIndex", tab},       {"Enabled", enabled},   {"Text", text},
                     {"ReadOnly", false},     {"Masked", false},      {"MaxLength", 0},
                     {"UseFocusRing", false}, {"TextColor", 0x000000}};
    };
    // Shared by the two lists of this table, NavigationList and ModulesList. Each row copies it in
    // a lambda called on the spot and then adds its own entries: NavigationList gets TabIndex 1
    // and Hierarchical, ModulesList TabIndex 266 and a row height of 17. A setting changed here
    // therefore reaches both lists, while one meant for a single list belongs in that list's
    // lambda.
    const Props list = {{"ColumnCount", 2},
                        {"ColumnWidths", "100%"},
                        {"HasHeading", false},
                        {"SelectionType", 0},
                        {"UseFocusRing", false},
                        {"ScrollBarVertical", true},
                        {"ScrollBarHorizontal", false}};
    // clang-format off
    std::vector<Row> rows = {
        // name                      kind               page  left top  w    h    locks
        {"NavigationList",            kind::MediumList,   0, {20, 57, 180, 343}, LT, {}, {},
         [&] { Props p = list; p.push_back({"TabIndex", 1}); p.push_back({"Hierarchical", true}); return p; }(),
         {{"Open", [this] { NavigationList_Open(); }}, {"Change", [this] { NavigationList_Change(); }}}},
        {"MainPanel",                 kind::PagePanel,    0, {205, 43, 405, 375}, LT, {}, {},
         {{"TabIndex", 2}, {"PanelCount", 7}, {"Value", 0}}},
        {"StaticText1",               kind::MediumStatic, 1, {215, 218, 276, 20}, LT, &Loc::PrefPanelSelectItem, {},
         label(0, true, {{"TextColor", 0x666666}}), {wordID("StaticText1")}},
        {"ServerInternalPortEdit",    kind::MediumEdit,   7, {278, 121, 55, 19}, LT, {}, &Loc::PrefPanelServerPortHelp,
         field(3, "7744", true), {{"TextChange", [this] { ServerInternalPortEdit_TextChange(); }}}},
        {"MediumStatic2",             kind::MediumStatic, 7, {215, 51, 295, 16}, LTR, &Loc::PrefPanelServer, {},
         label(8, true, {{"Bold", true}}), {wordID("MediumStatic2")}},
        {"SmallStatic4",              kind::SmallStatic,  7, {215, 71, 385, 20}, LT, &Loc::PrefPanelServerHelp, {},
         label(9, true), {wordID("SmallStatic4")}},
        {"MediumStatic19",            kind::MediumStatic, 2, {215, 51, 295, 16}, LTR, &Loc::PrefPanelGeneral, {},
         label(27, true, {{"Bold", true}}), {wordID("MediumStatic19")}},
        {"MediumStatic20",            kind::MediumStatic, 5, {215, 51, 79, 16}, LTR, &Loc::PrefPanelDatabase, {},
         label(28, true, {{"Bold", true}}), {wordID("MediumStatic20")}},
        {"MediumStatic21",            kind::MediumStatic, 6, {215, 51, 295, 16}, LTR, &Loc::PrefPanelBackup, {},
         label(30, true, {{"Bold", true}})},
        {"SmallStatic23",             kind::MediumStatic, 6, {215, 71, 385, 60}, LT, &Loc::PrefPanelBackupHelp, {},
         label(31, true)},
        // No stored ListIndex: the pop-up is empty until its Open handler fills it and selects row 0.
        {"BackupCyclePop",            kind::SystemPop,    6, {215, 156, 185, 20}, LT, {}, {}, {{"TabIndex", 70}},
         {{"Open", [this] { BackupCyclePop_Open(); }}, {"Change", [this] { BackupCyclePop_Change(); }}}},
        {"SmallStatic36",             kind::SmallStatic,  6, {215, 143, 167, 13}, LT, &Loc::PrefPanelBackupInterval, {},
         label(71, false), {wordID("SmallStatic36")}},
        {"BackupTargetTx",            kind::MediumStatic, 6, {215, 317, 253, 38}, LT, {}, {},
         label(76, true, {{"Text", ""}}),
         {{"MouseEnter", [this] { LinkLabel_MouseEnter(BackupTargetTx()); }},
          {"MouseExit", [this] { LinkLabel_MouseExit(BackupTargetTx()); }},
          {"MouseDown", [this](qint64, qint64) { return LinkLabel_MouseDown(BackupTargetTx()); }},
          {"MouseUp", [this](qint64 x, qint64 y) { BackupTargetTx_MouseUp(x, y); }}}},
        {"StaticText6",               kind::SmallStatic,  2, {215, 71, 126, 13}, LT, {}, {},
         label(138, false, {{"Text", ""}}), {wordID("StaticText6")}},
        {"ServerInternalIPEdit",      kind::MediumEdit,   7, {412, 121, 130, 19}, LT, {}, &Loc::PrefPanelServerIPHelp,
         field(161, "", false), {{"TextChange", [this] { ServerInternalPortEdit_TextChange(); }}}},
        {"ServerInternalAccessCheck", kind::MediumCheck,  7, {215, 98, 385, 20}, LT, &Loc::PrefPanelServerInternalAccess,
         &Loc::PrefPanelServerInternalAccessHelp, {{"TabIndex", 163}, {"Value", false}},
         {wordID("ServerInternalAccessCheck"), {"Action", [this] { ServerInternalAccessCheck_Action(); }}}},
        {"ServerFilterCheck",         kind::MediumCheck,  7, {215, 228, 385, 20}, LT, &Loc::PrefPanelServerBlock,
         &Loc::PrefPanelServerBlockHelp, {{"TabIndex", 164}, {"Value", false}},
         {{"Action", [this] { ServerFilterCheck_Action(); }}}},
        {"SmallStatic221",            kind::SmallStatic,  5, {385, 229, 210, 32}, LT, &Loc::PrefPanelDatabaseReindexHelp, {},
         label(242, true), {wordID("SmallStatic221")}},
        {"SmallStatic222",            kind::SmallStatic,  5, {385, 129, 210, 36}, LT, &Loc::PrefPanelDatabaseDumpHelp, {},
         label(243, true), {wordID("SmallStatic222")}},
        {"SmallStatic223",            kind::SmallStatic,  5, {385, 179, 210, 40}, LT, &Loc::PrefPanelDatabaseLoadHelp, {},
         label(244, true), {wordID("SmallStatic223")}},
        {"ModulesList",               kind::MediumList,   4, {215, 71, 250, 323}, LT, {}, {},
         [&] { Props p = list; p.push_back({"TabIndex", 266}); p.push_back({"DefaultRowHeight", 17}); return p; }(),
         {{"DoubleClick", [this] { ModulesList_DoubleClick(); }}, {"Change", [this] { ModulesList_Change(); }}}},
        {"MediumStatic55",            kind::MediumStatic, 4, {215, 51, 295, 16}, LTR, &Loc::PrefPanelModules, {},
         label(267, true, {{"Bold", true}}), {wordID("MediumStatic55")}},
    };
    // clang-format on
    // The hour check boxes: element i stands for hour 3 i.
    static const char* const hours[] = {"00", "03", "06", "09", "12", "15", "18", "21"};
    // The eight boxes share one name and are told apart by the index in the row's last field, the
    // number that BackupTime(index) looks up. For i = 3 the box gets left 215 + 150 = 365,
    // TabIndex 269 and caption "09"; the last, i = 7, starts at 565 and ends at 605, still inside
    // MainPanel's right edge of 610. The handlers capture i by value, because the loop variable is
    // gone by the time a click arrives. The bound 8 must match the length of hours.
    for (int i = 0; i < 8; ++i)
        rows.push_back(
            {"BackupTime",
             backupTime,
             6,
             {215 + 50 * i, 196, 40, 20},
             LT,
             {},
             {},
             {{"TabIndex", 266 + i}, {"Caption", hours[i]}, {"Value", false}},
             {{"Action", [this, i] { BackupTime_Action(i); }}, {"Open", [this, i] { BackupTime_Open(i); }}},
             i});
    // One call for the whole table, made after the loop so that the hour boxes are part of it and
    // come last in creation order. The table is a named vector here, unlike in the next two
    // functions, because rows are still added to it.
    form_->build(rows);
}

// Adds to the form made by _CreateControls0, so it cannot run first. The handlers hold a plain
// this and look their control up when the event arrives, so the row of GeneralDataPathTx can name
// its own accessor although the control does not exist yet while the table is written. For the
// same reason no event may reach a handler after the panel is gone. Of a link label's four mouse
// handlers MouseDown alone returns a value, the result of LinkLabel_MouseDown, and it ignores the
// coordinates.
void PrefPanel::_CreateControls1() {
    // No LTR here, since no row of this table locks the right side. LB goes to the buttons that
    // stand beside or below fields, while the Save and Cancel buttons use LT; the next table
    // follows the same split.
    constexpr unsigned LT = lock::Left | lock::Top, LB = lock::Left | lock::Bottom;
    // Unlike the label helper in _CreateControls0, this one takes an alignment before the extra
    // settings, so a row with extras has to name it even when it is the default: GeneralDataPathTx
    // passes "left" only to reach its Text entry. Captions that stand before an edit field use
    // "right": Label1 ends at 215 + 110 = 325 and GeneralIDEdit starts at 330, so the text sits
    // close to its field whatever its length.
    auto label = [](int tab, bool multiline, const char* align = "left", Props more = {}) {
        Props p = {{"TabIndex", tab}, {"Multiline", multiline}, {"Selectable", false}, {"TextAlign", align}};
        // ServerExternalPortTx uses this to start disabled, like ServerExternalPortEdit,
        // ServerExternalIPEdit and ServerExternalIPCheck: all of them go with the external access,
        // whose check box starts at false.
        p.insert(p.end(), more.begin(), more.end());
        return p;
    };
    // readOnly comes last and defaults to false, so only GeneralIDEdit passes it. That field is
    // enabled but cannot be typed into, and its row accordingly binds no TextChange.
    auto field = [](int tab, const char* text, bool enabled, bool readOnly = false) {
        // ReadOnly is the one entry that the field helper of _CreateControls0 fixes at false. The
        // two lists are written out separately, so a setting meant for all edit fields has to be
        // changed in both.
        return Props{{"TabIndex", tab},       {"Enabled", enabled},   {"Text", text},
                     {"ReadOnly", readOnly},  {"Masked", false},      {"MaxLength", 0},
                     {"UseFocusRing", false}, {"TextColor", 0x000000}};
    };
    // The third argument marks a button that has nothing to act on at first. GeneralSaveButton and
    // GeneralCancelButton pass true, and the General page's handlers call EnableButtons() after a
    // change; GeneralSelectFolderButton passes false, because a folder can be chosen at once.
    auto button = [](int tab, int icon, bool defaultDisabled) {
        // The icon number is 32 in the Save rows, 34 in the Cancel rows and 0 in the others. The
        // next table keeps to this, so buttons of the same role carry the same icon on each page.
        return Props{{"TabIndex", tab},
                     {"Icon", icon},
                     {"DefaultDisabled", defaultDisabled},
                     {"Transparent", true},
                     {"AcceptFocus", false}};
    };
    // clang-format off
    form_->build({
        // name                       kind               page  left top  w    h    locks
        {"SmallStatic41",              kind::SmallStatic,  6, {215, 183, 167, 13}, LT, &Loc::PrefPanelBackupTime, {},
         label(274, false), {wordID("SmallStatic41")}},
        {"SmallStatic42",              kind::SmallStatic,  6, {215, 296, 167, 13}, LT, &Loc::PrefPanelBackupTarget, {},
         label(275, false), {wordID("SmallStatic42")}},
        {"ServerTANCheck",             kind::MediumCheck,  7, {240, 283, 360, 20}, LT, &Loc::PrefPanelServerTAN,
         &Loc::PrefPanelServerTANHelp, {{"TabIndex", 165}, {"Enabled", false}, {"Visible", false}, {"Value", false}},
         {{"Action", [this] { ServerInternalPortEdit_TextChange(); }}}},
        {"ServerExternalPortEdit",     kind::MediumEdit,   7, {278, 186, 55, 19}, LT, {}, &Loc::PrefPanelServerPortHelp,
         field(166, "7755", false), {{"TextChange", [this] { ServerInternalPortEdit_TextChange(); }}}},
        {"ServerExternalAccessCheck",  kind::MediumCheck,  7, {215, 163, 385, 20}, LT, &Loc::PrefPanelServerExternalAccess,
         &Loc::PrefPanelServerExternalAccessHelp, {{"TabIndex", 167}, {"Value", false}},
         {wordID("ServerExternalAccessCheck"), {"Action", [this] { ServerExternalAccessCheck_Action(); }}}},
        {"ServerPasswordQualityCheck", kind::MediumCheck,  7, {215, 323, 385, 20}, LT, &Loc::PrefPanelServerQuality,
         &Loc::PrefPanelServerQualityHelp, {{"TabIndex", 168}, {"Value", false}},
         {{"Action", [this] { ServerInternalPortEdit_TextChange(); }}}},
        {"ServerInternalPortTx",       kind::MediumStatic, 7, {228, 125, 45, 13}, LT, &Loc::PrefPanelServerPort,
         &Loc::PrefPanelServerPortHelp, label(169, false, "right"), {wordID("ServerInternalPortTx")}},
        {"ServerExternalPortTx",       kind::MediumStatic, 7, {228, 190, 45, 13}, LT, &Loc::PrefPanelServerPort,
         &Loc::PrefPanelServerPortHelp, label(170, false, "right", {{"Enabled", false}}), {wordID("ServerExternalPortTx")}},
        // Enabled by its row; its eOpen handler disables it.
        {"ServerFilterButton",         kind::Button,       7, {240, 253, 302, 22}, LB, &Loc::PrefPanelServerEditFilter, {},
         button(173, 0, false),
         {{"Action", [this] { ServerFilterButton_Action(); }}, {"eOpen", [this] { ServerFilterButton_eOpen(); }}}},
        {"BackupSelectFolderButton",   kind::Button,       6, {480, 310, 120, 22}, LB, &Loc::PrefPanelBackupSelectFolder, {},
         button(278, 0, false), {{"Action", [this] { BackupSelectFolderButton_Action(); }}}},
        {"ServerExternalIPEdit",       kind::MediumEdit,   7, {412, 186, 130, 19}, LT, {}, &Loc::PrefPanelServerIPHelp,
         field(174, "", false), {{"TextChange", [this] { ServerInternalPortEdit_TextChange(); }}}},
        {"ServerInternalIPCheck",      kind::MediumCheck,  7, {366, 120, 41, 20}, LT, &Loc::PrefPanelServerIP,
         &Loc::PrefPanelServerIPHelp, {{"TabIndex", 176}, {"Value", false}},
         {wordID("ServerInternalIPCheck"), {"Action", [this] { ServerInternalIPCheck_Action(); }}}},
        {"ServerExternalIPCheck",      kind::MediumCheck,  7, {366, 185, 41, 20}, LT, &Loc::PrefPanelServerIP,
         &Loc::PrefPanelServerIPHelp, {{"TabIndex", 177}, {"Enabled", false}, {"Value", false}},
         {wordID("ServerExternalIPCheck"), {"Action", [this] { ServerExternalIPCheck_Action(); }}}},
        {"GeneralIDEdit",              kind::MediumEdit,   2, {330, 98, 80, 19}, LT, {}, {}, field(157, "", true, true)},
        {"GeneralNameEdit",            kind::MediumEdit,   2, {330, 128, 185, 19}, LT, {}, {}, field(158, "", true),
         {{"TextChange", [this] { GeneralNameEdit_TextChange(); }}}},
        {"GeneralPortEdit",            kind::MediumEdit,   2, {330, 158, 80, 19}, LT, {}, {}, field(160, "", true),
         {{"TextChange", [this] { GeneralNameEdit_TextChange(); }}}},
        {"Label1",                     kind::MediumStatic, 2, {215, 99, 110, 18}, LT, &Loc::PrefPanelGeneralServerID, {},
         label(161, false, "right")},
        {"Label11",                    kind::MediumStatic, 2, {215, 129, 110, 18}, LT, &Loc::PrefPanelGeneralServerName, {},
         label(162, false, "right")},
        {"Label111",                   kind::MediumStatic, 2, {215, 159, 110, 18}, LT, &Loc::PrefPanelGeneralInternalPort, {},
         label(163, false, "right")},
        {"SmallStatic5",               kind::SmallStatic,  2, {215, 71, 385, 25}, LT, &Loc::PrefPanelServerHelp, {},
         label(166, true), {wordID("SmallStatic5")}},
        {"GeneralDataPathTx",          kind::MediumStatic, 2, {215, 251, 253, 52}, LT, {}, {},
         label(169, true, "left", {{"Text", ""}}),
         {{"MouseEnter", [this] { LinkLabel_MouseEnter(GeneralDataPathTx()); }},
          {"MouseExit", [this] { LinkLabel_MouseExit(GeneralDataPathTx()); }},
          {"MouseDown", [this](qint64, qint64) { return LinkLabel_MouseDown(GeneralDataPathTx()); }},
          {"MouseUp", [this](qint64 x, qint64 y) { GeneralDataPathTx_MouseUp(x, y); }}}},
        {"SmallStatic43",              kind::SmallStatic,  2, {215, 230, 167, 13}, LT, &Loc::PrefPanelGeneralDataPath, {},
         label(170, false), {wordID("SmallStatic43")}},
        {"GeneralSelectFolderButton",  kind::Button,       2, {480, 244, 120, 22}, LB, &Loc::PrefPanelBackupSelectFolder, {},
         button(171, 0, false), {{"Action", [this] { GeneralSelectFolderButton_Action(); }}}},
        {"GeneralSaveButton",          kind::Button,       2, {500, 372, 100, 23}, LT, &Loc::ASave, {},
         button(173, 32, true), {{"Action", [this] { GeneralSaveButton_Action(); }}}},
        {"GeneralCancelButton",        kind::Button,       2, {215, 372, 100, 23}, LT, &Loc::ACancel, {},
         button(172, 34, true), {{"Action", [this] { GeneralCancelButton_Action(); }}}},
    });
    // clang-format on
}

// The last table, again an extension of form_. Some rows share a handler with another control:
// BackupKeepFirstBackupOfMonth runs BackupKeepPop_Change and GeneralAutoStart runs
// GeneralNameEdit_TextChange, so an edit to either handler has to suit both controls. The two
// columns after the locks hold the caption and the help as addresses of Loc members, not as texts;
// a row without one of them, such as BackupKeepPop, has {} in its place, because the columns are
// told apart by position alone.
void PrefPanel::_CreateControls2() {
    // Headline is the one row of this table that is locked on the right as well, so its mask is
    // written out in the row.
    constexpr unsigned LT = lock::Left | lock::Top, LB = lock::Left | lock::Bottom;
    // The same settings as the button helper of _CreateControls1; each is local to its function,
    // so a change meant for all buttons goes into both. ModuleEdit and ModuleDeactivate pass true
    // because they act on the selection in ModulesList, and ModulesList_Change hands both buttons
    // to SelectionChanged. ModuleAdd and ModuleShowFolder need only the server's id and pass
    // false.
    auto button = [](int tab, int icon, bool defaultDisabled) {
        // The list is returned by value, which lets the Database_Tuning row append a HelpTag of
        // fixed text to its own copy, where other rows use the help column with a Loc member.
        return Props{{"TabIndex", tab},
                     {"Icon", icon},
                     {"DefaultDisabled", defaultDisabled},
                     {"Transparent", true},
                     {"AcceptFocus", false}};
    };
    // Takes no alignment, as the labels of this table are all left aligned, and sets a text
    // colour, which the label helpers of the other two tables leave out.
    auto label = [](int tab, bool multiline, Props more = {}) {
        // A row that wants another colour adds a second TextColor and does not replace this one:
        // the list of ServerLoadingTx holds 0x000000 and after it 0x666666.
        Props p = {{"TabIndex", tab},
                   {"Multiline", multiline},
                   {"Selectable", false},
                   {"TextAlign", "left"},
                   {"TextColor", 0x000000}};
        // Appending keeps the row's entry behind the black of the base list; inserting at the
        // front would turn that order round for the three grey status lines.
        p.insert(p.end(), more.begin(), more.end());
        return p;
    };
    // clang-format off
    form_->build({
        // name                         kind               page  left top  w    h    locks
        {"DatabaseReindexButton",        kind::Button,       5, {215, 227, 160, 22}, LB, &Loc::PrefPanelDatabaseReindex, {},
         button(255, 0, false), {{"Action", [this] { DatabaseReindexButton_Action(); }}}},
        {"DatabaseReindexButton1",       kind::Button,       5, {215, 127, 160, 22}, LB, &Loc::PrefPanelDatabaseDump, {},
         button(256, 0, false), {{"Action", [this] { DatabaseReindexButton1_Action(); }}}},
        {"DatabaseReindexButton11",      kind::Button,       5, {215, 177, 160, 22}, LB, &Loc::PrefPanelDatabaseLoad, {},
         button(257, 0, false), {{"Action", [this] { DatabaseReindexButton11_Action(); }}}},
        {"BackupSaveButton",             kind::Button,       6, {500, 371, 100, 23}, LT, &Loc::ASave, {},
         button(279, 32, true), {{"Action", [this] { BackupSaveButton_Action(); }}}},
        {"BackupCancelButton",           kind::Button,       6, {215, 371, 100, 23}, LT, &Loc::ACancel, {},
         button(280, 34, true), {{"Action", [this] { BackupCancelButton_Action(); }}}},
        // No stored ListIndex: the pop-up is empty until its Open handler fills it and selects "7".
        {"BackupKeepPop",                kind::SystemPop,    6, {215, 252, 120, 20}, LT, {}, {}, {{"TabIndex", 285}},
         {{"Open", [this] { BackupKeepPop_Open(); }}, {"Change", [this] { BackupKeepPop_Change(); }}}},
        {"SmallStatic37",                kind::SmallStatic,  6, {215, 239, 385, 13}, LT, &Loc::PrefPanelBackupKeep, {},
         label(286, false), {wordID("SmallStatic37")}},
        {"ServerCancelButton",           kind::Button,       7, {215, 371, 100, 23}, LT, &Loc::ACancel, {},
         button(182, 34, true), {{"Action", [this] { ServerCancelButton_Action(); }}}},
        {"ServerSaveButton",             kind::Button,       7, {500, 371, 100, 23}, LT, &Loc::ASave, {},
         button(183, 32, true), {{"Action", [this] { ServerSaveButton_Action(); }}}},
        {"BackupKeepFirstBackupOfMonth", kind::MediumCheck,  6, {347, 249, 253, 20}, LT,
         &Loc::PrefPanelBackupKeepFirstOfMonth, {}, {{"TabIndex", 287}, {"Value", false}},
         {{"Action", [this] { BackupKeepPop_Change(); }}}},
        {"ModuleAdd",                    kind::Button,       4, {475, 71, 125, 22}, LB, &Loc::PrefPanelModulesAdd, {},
         button(272, 0, false), {{"Action", [this] { ModuleAdd_Action(); }}}},
        {"ModuleEdit",                   kind::Button,       4, {475, 103, 125, 22}, LB, &Loc::AEdit, {},
         button(273, 0, true), {{"Action", [this] { ModuleEdit_Action(); }}}},
        {"ModuleDeactivate",             kind::Button,       4, {475, 135, 125, 22}, LB, &Loc::ADeactivate, {},
         button(274, 0, true), {{"Action", [this] { ModuleDeactivate_Action(); }}}},
        {"ModuleShowFolder",             kind::Button,       4, {475, 372, 125, 22}, LB, &Loc::PrefPanelModulesShow, {},
         button(275, 0, false), {{"Action", [this] { ModuleShowFolder_Action(); }}}},
        // The framework's own check box, with a fixed caption.
        {"GeneralAutoStart",             kind::CheckBox,     2, {330, 189, 100, 20}, LT, {}, {},
         {{"TabIndex", 174}, {"Caption", "Auto start"}, {"Value", false}},
         {{"Action", [this] { GeneralNameEdit_TextChange(); }}}},
        {"Database_Tuning",              kind::Button,       5, {215, 77, 160, 22}, LB, &Loc::PrefPanelDatabaseTuning, {},
         [&] { Props p = button(258, 0, false); p.push_back({"HelpTag", "Comming soon..."}); return p; }(),
         {{"Action", [this] { Database_Tuning_Action(); }}}},
        {"SmallStatic224",               kind::SmallStatic,  5, {381, 77, 210, 36}, LT, &Loc::PrefPanelDatabaseTuningHelp, {},
         label(259, true), {wordID("SmallStatic224")}},
        {"Headline",                     kind::MediumStatic, 0, {25, 15, 590, 16}, lock::Left | lock::Top | lock::Right,
         &Loc::PrefPanelTitle, {}, label(3, false, {{"Bold", true}}), {wordID("Headline")}},
        // Empty once the page shows the server's record; until then it says why nothing can be edited
        // (two lines between Cancel and Save).
        {"ServerLoadingTx",              kind::SmallStatic,  7, {325, 368, 170, 30}, LT, {}, {},
         label(184, true, {{"TextColor", 0x666666}})},
        {"BackupLoadingTx",              kind::SmallStatic,  6, {325, 368, 170, 30}, LT, {}, {},
         label(281, true, {{"TextColor", 0x666666}})},
        // Empty while the server runs; stopped, it says why the database commands are greyed.
        {"DatabaseStoppedTx",            kind::SmallStatic,  5, {215, 270, 380, 30}, LT, {}, {},
         label(262, true, {{"TextColor", 0x666666}})},
    });
    // clang-format on
}

// ---------------------------------------------------------------- accessors

#define VZ_ACCESSOR(Type, Name)                                                                              \
    Type* PrefPanel::Name() const {                                                                          \
        return form_->get<Type>(QStringLiteral(#Name));                                                      \
    }

// One macro argument gives both the method's name and the key passed to the form, so the two
// cannot drift apart; the table row and the class declaration have to be kept in step by hand. The
// type has to suit the row's kind: MediumList for kind::MediumList, widgets::CheckBox for
// kind::CheckBox. Nothing is cached here: a call asks the form anew, and form_ has to be set by
// then. The lines follow the creation order of the tables, except for the hour boxes, whose
// accessor needs an index and stands alone below.
VZ_ACCESSOR(MediumList, NavigationList)
VZ_ACCESSOR(widgets::PagePanel, MainPanel)
VZ_ACCESSOR(MediumStatic, StaticText1)
VZ_ACCESSOR(MediumEdit, ServerInternalPortEdit)
VZ_ACCESSOR(MediumStatic, MediumStatic2)
VZ_ACCESSOR(SmallStatic, SmallStatic4)
VZ_ACCESSOR(MediumStatic, MediumStatic19)
VZ_ACCESSOR(MediumStatic, MediumStatic20)
VZ_ACCESSOR(MediumStatic, MediumStatic21)
VZ_ACCESSOR(MediumStatic, SmallStatic23)
VZ_ACCESSOR(SystemPop, BackupCyclePop)
VZ_ACCESSOR(SmallStatic, SmallStatic36)
VZ_ACCESSOR(MediumStatic, BackupTargetTx)
VZ_ACCESSOR(SmallStatic, StaticText6)
VZ_ACCESSOR(MediumEdit, ServerInternalIPEdit)
VZ_ACCESSOR(MediumCheck, ServerInternalAccessCheck)
VZ_ACCESSOR(MediumCheck, ServerFilterCheck)
VZ_ACCESSOR(SmallStatic, SmallStatic221)
VZ_ACCESSOR(SmallStatic, SmallStatic222)
VZ_ACCESSOR(SmallStatic, SmallStatic223)
VZ_ACCESSOR(MediumList, ModulesList)
VZ_ACCESSOR(MediumStatic, MediumStatic55)
VZ_ACCESSOR(SmallStatic, SmallStatic41)
VZ_ACCESSOR(SmallStatic, SmallStatic42)
VZ_ACCESSOR(MediumCheck, ServerTANCheck)
VZ_ACCESSOR(MediumEdit, ServerExternalPortEdit)
VZ_ACCESSOR(MediumCheck, ServerExternalAccessCheck)
VZ_ACCESSOR(MediumCheck, ServerPasswordQualityCheck)
VZ_ACCESSOR(MediumStatic, ServerInternalPortTx)
VZ_ACCESSOR(MediumStatic, ServerExternalPortTx)
VZ_ACCESSOR(Button, ServerFilterButton)
VZ_ACCESSOR(Button, BackupSelectFolderButton)
VZ_ACCESSOR(MediumEdit, ServerExternalIPEdit)
VZ_ACCESSOR(MediumCheck, ServerInternalIPCheck)
VZ_ACCESSOR(MediumCheck, ServerExternalIPCheck)
VZ_ACCESSOR(MediumEdit, GeneralIDEdit)
VZ_ACCESSOR(MediumEdit, GeneralNameEdit)
VZ_ACCESSOR(MediumEdit, GeneralPortEdit)
VZ_ACCESSOR(MediumStatic, Label1)
VZ_ACCESSOR(MediumStatic, Label11)
VZ_ACCESSOR(MediumStatic, Label111)
VZ_ACCESSOR(SmallStatic, SmallStatic5)
VZ_ACCESSOR(MediumStatic, GeneralDataPathTx)
VZ_ACCESSOR(SmallStatic, SmallStatic43)
VZ_ACCESSOR(Button, GeneralSelectFolderButton)
VZ_ACCESSOR(Button, GeneralSaveButton)
VZ_ACCESSOR(Button, GeneralCancelButton)
VZ_ACCESSOR(Button, DatabaseReindexButton)
VZ_ACCESSOR(Button, DatabaseReindexButton1)
VZ_ACCESSOR(Button, DatabaseReindexButton11)
VZ_ACCESSOR(Button, BackupSaveButton)
VZ_ACCESSOR(Button, BackupCancelButton)
VZ_ACCESSOR(SystemPop, BackupKeepPop)
VZ_ACCESSOR(SmallStatic, SmallStatic37)
VZ_ACCESSOR(Button, ServerCancelButton)
VZ_ACCESSOR(Button, ServerSaveButton)
VZ_ACCESSOR(MediumCheck, BackupKeepFirstBackupOfMonth)
VZ_ACCESSOR(Button, ModuleAdd)
VZ_ACCESSOR(Button, ModuleEdit)
VZ_ACCESSOR(Button, ModuleDeactivate)
VZ_ACCESSOR(Button, ModuleShowFolder)
VZ_ACCESSOR(widgets::CheckBox, GeneralAutoStart)
VZ_ACCESSOR(Button, Database_Tuning)
VZ_ACCESSOR(SmallStatic, SmallStatic224)
VZ_ACCESSOR(MediumStatic, Headline)
VZ_ACCESSOR(SmallStatic, ServerLoadingTx)
VZ_ACCESSOR(SmallStatic, BackupLoadingTx)
VZ_ACCESSOR(SmallStatic, DatabaseStoppedTx)

#undef VZ_ACCESSOR

MediumCheck* PrefPanel::BackupTime(qint64 index) const {
    // index is the box number from 0 to 7, not the hour: the box captioned "09" is BackupTime(3).
    // The rows share one name, so it takes name and index together to find a control. No range
    // check is made here.
    return form_->get<MediumCheck>(QStringLiteral("BackupTime"), int(index));
}
