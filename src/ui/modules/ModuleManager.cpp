/*
 * Shows the tree of one module in a list, lets the user move, remove, copy and paste its items,
 * and writes it back to its file. ShowModuleEditor creates the window and Set reads the module
 * into mStack, the tree that the commands work on. Each row carries the dotted path of its entry;
 * an editing command takes that path, changes mStack and calls ReOpen, which rebuilds the rows and
 * marks the window modified. Closing passes through closeEvent, which asks first when there are
 * unsaved changes. mStack can be null after a failed read, so the commands test it before use.
 */
#include "ui/modules/ModuleManager.h"
#include "ui/WindowLook.h"

#include "app/BuilderModule.h"
#include "app/HandleModule.h"
#include "app/Keyword.h"
#include "app/Loc.h"
#include "modules/DataModule.h"
#include "platform/Prompt.h"
#include "ui/EntryPoints.h"
#include "ui/QuitCheck.h"
#include "widgets/Widgets.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QSet>

namespace {

// Keys are compared ignoring case, so "Field" and "field" name the same group.
bool sameKey(const QString& a, QLatin1String b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Group rows of these keys cannot be opened: their contents are not shown.
bool isPlainGroup(const QString& key) {
    return sameKey(key, QLatin1String("navigation")) || sameKey(key, QLatin1String("app")) ||
           sameKey(key, QLatin1String("minfo"));
}

constexpr int LabelColumn = 0;
constexpr int ValueColumn = 2;
// The full dotted path of the row's entry, for example "style" for a group or "list.5" for an item
// in it. FillList and ObjectList_ExpandRow must both fill this cell, because the commands and
// ReOpen find the entry through it and not through the row number.
constexpr int PathColumn = 3;

} // namespace

// The order matters: the accessors look controls up in form_, so CreateControls comes before
// anything that touches a control, and Event_Open gives the window an empty tree before it is
// shown. The window deletes itself once a close is accepted, so nobody else may delete it or keep
// a plain pointer to it past that point.
ModuleManager::ModuleManager(QWidget* parent) : QWidget(parent, Qt::Window) {
    setAttribute(Qt::WA_DeleteOnClose);
    Layout();
    CreateControls();
    AddMenuHandlers();
    form_->open();
    Event_Open();
    show();
    // Every way of quitting asks a modified editor first.
    ui::QuitCheck::Join(this);
}

ModuleManager::~ModuleManager() = default;

void ModuleManager::Layout() {
    setWindowTitle(Loc::ModuleManager());
    resize(DesignWidth, DesignHeight);
    setMinimumSize(DesignWidth, MinHeight);
    setMaximumSize(32000, 32000);
    ui::SetWhiteBackground(this);
}

void ModuleManager::CreateControls() {
    _CreateControls0();
}

void ModuleManager::_CreateControls0() {
    using namespace FormBuilder;
    form_ = new Form(this, {DesignWidth, DesignHeight});
    // Shared look of the buttons. Save, Remove and Copy are made with DefaultDisabled set, since
    // at first nothing is changed or selected; setModifiedState later switches Save, and
    // ObjectList_Change switches the other two.
    auto button = [](bool defaultDisabled, int tabIndex) {
        return Props{{"AcceptFocus", false}, {"Transparent", true},  {"HasPopup", false},
                     {"Bold", false},        {"TabIndex", tabIndex}, {"DefaultDisabled", defaultDisabled}};
    };
    // clang-format off
    form_->build({
        // name          kind               page  left top  w    h
        {"ObjectList",   kind::MediumList,   0, {20, 42, 356, 321}, lock::All, {}, {},
         {{"Hierarchical", true}, {"ColumnCount", 4}, {"ColumnWidths", "100%"}, {"HasHeading", false},
          {"SelectionType", 1}, {"RequiresSelection", false}, {"ScrollBarVertical", true},
          {"ScrollbarHorizontal", false}, {"AutoHideScrollbars", true}, {"ColumnsResizable", false},
          {"TabIndex", 0}, {"DefaultRowHeight", 16}},
         {{"KeyDown", [this](const QString& key) { return ObjectList_KeyDown(key); }},
          {"ExpandRow", [this](qint64 row) { ObjectList_ExpandRow(row); }},
          {"Change", [this] { ObjectList_Change(); }}}},
        {"SaveBut",      kind::Button,       0, {276, 418, 100, 22}, lock::Right | lock::Bottom,
         &Loc::ASave, {}, button(true, 7), {{"Action", [this] { SaveBut_Action(); }}}},
        {"CancelBut",    kind::Button,       0, {20, 418, 100, 22}, lock::Left | lock::Bottom,
         &Loc::ACancel, {}, button(false, 8), {{"Action", [this] { CancelBut_Action(); }}}},
        {"ModuleNameTx", kind::MediumStatic, 0, {20, 15, 356, 20}, lock::Left | lock::Top,
         &Loc::ModuleManager, {},
         {{"Bold", true}, {"TextColor", 0x000000}, {"Multiline", false}, {"Selectable", false},
          {"TabIndex", 9}}},
        {"DeleteBut",    kind::Button,       0, {20, 375, 80, 22}, lock::Left | lock::Bottom,
         &Loc::ARemove, {}, button(true, 7), {{"Action", [this] { DeleteBut_Action(); }}}},
        {"CopyBut",      kind::Button,       0, {112, 375, 80, 22}, lock::Left | lock::Bottom,
         &Loc::ACopy, {}, button(true, 8), {{"Action", [this] { CopyBut_Action(); }}}},
        {"PasteBut",     kind::Button,       0, {204, 375, 80, 22}, lock::Left | lock::Bottom,
         &Loc::APaste, {}, button(false, 9), {{"Action", [this] { PasteBut_Action(); }}}},
        {"ExportBut",    kind::Button,       0, {296, 375, 80, 22}, lock::Right | lock::Bottom,
         &Loc::ModuleManagerExport, {}, button(false, 7), {{"Action", [this] { ExportBut_Action(); }}}},
    });
    // clang-format on
    // The key handler needs the Ctrl state of the key press itself.
    ObjectList()->installEventFilter(this);
}

// The accessors find a control by its name in the table above, so renaming a control there means
// changing the string here as well. None of them may be called before _CreateControls0 has set
// form_.
MediumList* ModuleManager::ObjectList() const {
    return form_->get<MediumList>("ObjectList");
}
Button* ModuleManager::SaveBut() const {
    return form_->get<Button>("SaveBut");
}
Button* ModuleManager::CancelBut() const {
    return form_->get<Button>("CancelBut");
}
MediumStatic* ModuleManager::ModuleNameTx() const {
    return form_->get<MediumStatic>("ModuleNameTx");
}
Button* ModuleManager::DeleteBut() const {
    return form_->get<Button>("DeleteBut");
}
Button* ModuleManager::CopyBut() const {
    return form_->get<Button>("CopyBut");
}
Button* ModuleManager::PasteBut() const {
    return form_->get<Button>("PasteBut");
}
Button* ModuleManager::ExportBut() const {
    return form_->get<Button>("ExportBut");
}

// The filter sees a key press before the list does, so the modifiers stored here belong to the
// very key that ObjectList_KeyDown handles next. The event is only watched: the base class result
// is returned, and the list still receives the key.
bool ModuleManager::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && form_ && form_->has(QStringLiteral("ObjectList")) &&
        watched == form_->control(QStringLiteral("ObjectList"))) {
        keyModifiers_ = static_cast<QKeyEvent*>(event)->modifiers();
        haveKeyModifiers_ = true;
    }
    return QWidget::eventFilter(watched, event);
}

// ---- the tree ----

QString ModuleManager::GroupToText(const QString& key) {
    // Pairs a group key with the function that returns its caption. Holding the function and not
    // the text means the caption is fetched at each call rather than fixed when the static table
    // is first built.
    struct Group {
        QLatin1String key;
        QString (*text)(const QString&);
    };
    static const Group groups[] = {
        {QLatin1String("field"), &Loc::ModuleManagerGroupFields},
        {QLatin1String("list"), &Loc::ModuleManagerGroupLists},
        {QLatin1String("doc"), &Loc::ModuleManagerGroupDocuments},
        {QLatin1String("print"), &Loc::ModuleManagerGroupPrintForms},
        {QLatin1String("report"), &Loc::ModuleManagerGroupReports},
        {QLatin1String("style"), &Loc::ModuleManagerGroupStyles},
        {QLatin1String("vlist"), &Loc::ModuleManagerGroupValueLists},
        {QLatin1String("count"), &Loc::ModuleManagerGroupCounters},
        {QLatin1String("navigation"), &Loc::ModuleManagerGroupNavigationBar},
        {QLatin1String("app"), &Loc::ModuleManagerGroupModuleSettings},
        {QLatin1String("minfo"), &Loc::ModuleManagerGroupInfo},
        {QLatin1String("text"), &Loc::ModuleManagerGroupText},
        {QLatin1String("graphic"), &Loc::ModuleManagerGroupGraphics},
        {QLatin1String("color"), &Loc::ModuleManagerGroupColors},
    };
    for (const Group& g : groups)
        if (sameKey(key, g.key)) return g.text(QString());
    // A key that is not in the table gives an empty caption; its row still appears and still
    // carries its path.
    return QString();
}

// Rebuilds the top level only; deeper rows are added by ObjectList_ExpandRow when a group opens.
// The list is cleared before the tree is tested, so without a tree it ends up empty instead of
// showing old rows. Entries are counted from 1, as UpperBound is included in the loop.
void ModuleManager::FillList() {
    MediumList* list = ObjectList();
    list->DeleteAllRows();
    if (!mStack) return;
    const Stack& tree = *mStack;
    const qint64 n = tree.UpperBound();
    for (qint64 i = 1; i <= n; ++i) {
        const QString key = tree.Key(i);
        const StackValue value = tree.Value(i);
        if (value.isStack())
            list->AddRow({GroupToText(key), QString(), QString(), key}, !isPlainGroup(key), true);
        else
            list->AddRow({key, QString(), value.text(), key}, false, false);
    }
}

// Adds the rows below an opened group. Only the children of "style" are added as folders, so the
// tree goes three levels deep at most: "style", then "style.X", then its items, which cannot be
// opened. A path that leads to no subtree adds nothing.
void ModuleManager::ObjectList_ExpandRow(qint64 row) {
    MediumList* list = ObjectList();
    const QString path = list->Cell(row, PathColumn);
    if (!mStack) return;
    const StackPtr level = mStack->GetStack(path, 0);
    if (!level) return;
    const qint64 n = level->Count(QString());
    // The label of an item depends on its group: a field takes its name from the "list" entry with
    // the same key, the children of "style" are groups and take their caption from GroupToText,
    // and the others carry their own name.
    const bool field = DottedField(path, 1).compare(QLatin1String("field"), Qt::CaseInsensitive) == 0;
    const bool style = sameKey(path, QLatin1String("style"));
    const QString nameSuffix = QStringLiteral(".name.") + Loc::Language;
    const QString captionSuffix = QStringLiteral(".caption.") + Loc::Language;
    const QString prefix = path + QLatin1Char('.');
    // A field's label is read at "list.K.name.<lang>". The tree's "list" entry is found once; each
    // row continues from there along the same path, held in one buffer that is rewritten per row.
    const StackValue lists = field ? mStack->Value(mStack->VNum(QStringLiteral("list"))) : StackValue();
    QString listPath = QStringLiteral("list.");
    const qsizetype listKeyAt = listPath.size();
    for (qint64 i = 1; i <= n; ++i) {
        const QString key = level->Key(i);
        const StackValue value = level->Value(i);
        if (value.isStack()) {
            QString label;
            if (field) {
                if (lists.isStack()) {
                    listPath.truncate(listKeyAt);
                    listPath += key;
                    listPath += nameSuffix;
                    label = lists.stack()->Get(listPath, 1);
                } else {
                    label = lists.text(); // "list" holds a text (or is missing): that is the answer
                }
            } else if (style) {
                label = GroupToText(key);
            } else {
                // For item 5 of "list" this reads "list.5.name." plus the language and, when that
                // is empty, "list.5.caption." plus the language. An item with neither gets an
                // empty label.
                label = mStack->Get(prefix + key + nameSuffix);
                if (label.isEmpty()) label = mStack->Get(prefix + key + captionSuffix);
            }
            list->AddRow({label, QString(), QString(), prefix + key}, style, false);
        } else {
            list->AddRow({key, QString(), value.text(), prefix + key}, false, false);
        }
    }
}

// Rebuilds the list after the tree has changed while keeping the open folders and the selection.
// Both must be read before FillList, which deletes the rows they are read from. Row numbers would
// be no use, since a removed or pasted item shifts the rows after it; paths stay comparable.
void ModuleManager::ReOpen(bool markModified) {
    MediumList* list = ObjectList();
    const qint64 selected = list->ListIndex();
    const QString selectedPath = selected >= 0 ? list->Cell(selected, PathColumn) : QString();
    // The open rows by path; paths compare ignoring case.
    QSet<QString> open;
    for (const qint64 row : list->ExpandedRows())
        open.insert(list->Cell(row, PathColumn).toCaseFolded());

    FillList();

    // Top down, the count read afresh: the rows that opening a folder adds follow it, so the
    // walk meets them too. The first row of an open path opens again, when it is a folder.
    for (qint64 row = 0; row < list->ListCount() && !open.isEmpty(); ++row)
        if (open.remove(list->Cell(row, PathColumn).toCaseFolded()) && list->RowIsFolder(row))
            list->SetExpanded(row, true);
    // This follows the reopening of folders because a selected item inside a folder has no row
    // until that folder is open. A path that is no longer in the list, such as that of a removed
    // item, matches no row and is not selected again.
    if (!selectedPath.isEmpty()) {
        const qint64 count = list->ListCount();
        for (qint64 row = 0; row < count; ++row) {
            if (list->Cell(row, PathColumn).compare(selectedPath, Qt::CaseInsensitive) == 0) {
                list->SetListIndex(row);
                break;
            }
        }
    }
    if (markModified) setModifiedState(true);
}

// Keeps three things in step: the window's modified attribute, the Modified flag that closing and
// reloading ask about, and the Save button. Change the state through this method, not by setting
// Modified alone. The change event is sent by hand because setting the attribute directly does not
// send it.
void ModuleManager::setModifiedState(bool modified) {
    // The window's modified mark, without a "[*]" in the title (which stays as it is).
    if (isWindowModified() != modified) {
        setAttribute(Qt::WA_WindowModified, modified);
        QEvent changed(QEvent::ModifiedChange);
        QCoreApplication::sendEvent(this, &changed);
    }
    Modified = modified;
    SaveBut()->Enable(modified);
}

bool ModuleManager::ObjectList_CellBackgroundPaint(qint64, qint64) {
    return false;
}

// ---- commands ----

void ModuleManager::ObjectList_Change() {
    const bool selected = ObjectList()->ListIndex() >= 0;
    DeleteBut()->Enable(selected);
    CopyBut()->Enable(selected);
}

// Moves the selected item when Ctrl is held: character 30 gives direction -1 and character 31
// gives 1. Any other key, or one without Ctrl, returns false and changes nothing.
bool ModuleManager::ObjectList_KeyDown(const QString& key) {
    const Qt::KeyboardModifiers modifiers =
        haveKeyModifiers_ ? keyModifiers_ : QGuiApplication::keyboardModifiers();
    // The stored modifiers serve one key only. Without this reset, a later call that did not come
    // through eventFilter would see the Ctrl state of an old key press instead of asking the
    // application for the current one.
    haveKeyModifiers_ = false;
    if (!(modifiers & Qt::ControlModifier) || key.size() != 1) return false;
    qint64 direction = 0;
    if (key.at(0) == QChar(30))
        direction = -1;
    else if (key.at(0) == QChar(31))
        direction = 1;
    else
        return false;
    moveSelected(direction);
    return true;
}

void ModuleManager::moveSelected(qint64 direction) {
    MediumList* list = ObjectList();
    const qint64 row = list->ListIndex();
    if (row < 0 || !mStack) return;
    mStack->Move(list->Cell(row, PathColumn), direction);
    ReOpen(true);
}

// Removes the entry of the selected row along with its path in the tree. Two groups are special:
// "app" is never removed, and "minfo" is refused with a message when the module is protected, as
// the protection flag is stored inside it.
void ModuleManager::DeleteBut_Action() {
    MediumList* list = ObjectList();
    const qint64 row = list->ListIndex();
    if (row < 0 || !mStack) return;
    const QString path = list->Cell(row, PathColumn);
    // The key is tested first so that the message of DieOnProtection appears only for "minfo";
    // other items of a protected module can be removed.
    if (sameKey(path, QLatin1String("minfo")) && DieOnProtection()) return;
    if (sameKey(path, QLatin1String("app"))) return;
    mStack->Remove(path, 0);
    ReOpen(true);
}

// Copies the selected item to the clipboard in DataModule: its path, its definition text and an
// exact copy of its tree. The three belong together, as PasteBut_Action compares the tree with the
// text, so they must be written together. The fields are static and therefore shared by all
// editors, which lets an item copied in one window be pasted in another.
void ModuleManager::CopyBut_Action() {
    if (DieOnProtection()) return;
    MediumList* list = ObjectList();
    const qint64 row = list->ListIndex();
    if (row < 0 || !mStack) return;
    const QString path = list->Cell(row, PathColumn);
    if (sameKey(path, QLatin1String("app")) || sameKey(path, QLatin1String("minfo"))) return;
    const StackPtr item = mStack->GetStack(path, 0);
    // Leaving here, before the first write, keeps the earlier clipboard content whole.
    if (!item) return;
    DataModule::ClipboardDesignerKey = path;
    DataModule::ClipBoardDesigner = item->GetDef();
    DataModule::ClipboardDesignerTree = item->Copy();
}

// Puts the copied item at the same path it was copied from. Pasting "list.5" into a module that
// has a "list.5" therefore asks before replacing it, while a module without one receives it at
// once.
void ModuleManager::PasteBut_Action() {
    const QString path = DataModule::ClipboardDesignerKey;
    const QString definition = DataModule::ClipBoardDesigner;
    if (path.isEmpty() || !mStack) return;
    // The definition text leaves out empty texts, so an item holding only those writes none:
    // its exact copy still pastes. An empty definition without one is nothing to paste.
    const StackPtr tree = DataModule::ClipboardDesignerTree;
    if (definition.isEmpty() && !(tree && tree->GetDef().isEmpty())) return;
    if (mStack->HasKey(path, 0)) {
        const QString answer =
            BuilderModule::AskUser(QString(), QStringLiteral("modm.past.exis"), QStringLiteral("genl.repl"),
                                   QStringLiteral("genl.canc"), QString(), true);
        if (answer.compare(Keyword::Cancel, Qt::CaseInsensitive) == 0) return;
        // The window may have closed while the question was open, so its state is tested again
        // before the tree is changed.
        if (closing_ || !mStack) return;
    }
    // The definition text loses keys holding "(" or "=" and every empty text: a copy made here
    // pastes as the exact tree it took. The tree belongs to the definition exactly when it writes
    // the same text (an exact copy writes what its item wrote); any other definition is read as
    // text. Each paste places a fresh copy, so the pasted item shares nothing with the clipboard.
    const StackPtr exact = tree && tree->GetDef() == definition ? tree->Copy() : StackPtr();
    if (exact)
        mStack->AddStack(path, 0, exact);
    else
        mStack->AddStack(path, 0, definition);
    ReOpen(true);
}

void ModuleManager::ExportBut_Action() {
    if (!mStack) {
        platform::prompt().message(Loc::ModuleManagerExportError());
        return;
    }
    if (DieOnProtection()) return;
    ui::ShowModuleExport(this);
}

// Returns true when the module is protected and the user has been told, so a caller must stop
// without a message of its own. Without a tree it returns false, which is not a permission to go
// on: callers still have to test mStack.
bool ModuleManager::DieOnProtection() {
    if (!mStack || !mStack->Accepts(QStringLiteral("minfo.protected"))) return false;
    platform::prompt().message(Loc::ModuleManagerProtectedError());
    return true;
}

// ---- opening, saving, closing ----

void ModuleManager::Event_Open() {
    mStack = Stack::create();
}

// Reads the module and shows its name, and fills the list when fill is true. The tree is stored
// even when the read fails, replacing the old one, and the window then closes through
// DieWithError. FileName changes only after a successful read.
void ModuleManager::Set(const QString& fileName, bool fill) {
    qint32 error = 0;
    StackPtr tree = DataModule::ReadJSONModule(fileName, error, modulesFolder_);
    mStack = tree;
    // A positive error code or a missing tree counts as failure. The reader's own code is reported
    // when it is positive; a missing tree without such a code is reported as ModuleReadFailed.
    if (error > 0 || !tree) {
        DieWithError(error > 0 ? error : DataModule::ErrorCodes::ModuleReadFailed);
        return;
    }
    FileName = fileName;
    QString label = fileName;
    if (tree->Accepts(QStringLiteral("minfo.protected"))) label += QStringLiteral(" (geschützt)");
    ModuleNameTx()->setText(label);
    if (fill) FillList();
}

void ModuleManager::DieWithError(qint32 errorNumber) {
    platform::prompt().message(QStringLiteral("Das Modul konnte nicht geöffnet werden (Fehler ") +
                               QString::number(errorNumber) + QLatin1Char(')'));
    close();
}

// Writes the module and closes the window; the result tells whether it was written. After Save is
// pressed the path is: SaveModule succeeds, Modified becomes false, close() leads to closeEvent,
// and Event_CancelClose returns false at once, so the user is not asked.
bool ModuleManager::Save() {
    // The module goes back into the folder it was read from. A save that wrote nothing (the
    // writer has told the user) keeps the window open with its changes.
    if (!DataModule::SaveModule(FileName, mStack)) return false;
    // Must come before close(), otherwise closeEvent would still find Modified set and ask about
    // changes that are already written.
    setModifiedState(false);
    // When the question in closeEvent led here, that event finishes the closing itself; calling
    // close() again would enter closeEvent a second time from within.
    if (!inCloseEvent_) close();
    return true;
}

void ModuleManager::SaveBut_Action() {
    Save();
}

void ModuleManager::CancelBut_Action() {
    close();
}

// The result is the reverse of what one may expect: true keeps the window open. Discard returns
// false and lets it close without writing, while Cancel, or dismissing the question, returns true.
bool ModuleManager::Event_CancelClose(bool) {
    if (!Modified) return false;
    platform::Question q;
    q.icon = platform::Icon::Question;
    q.message = Loc::ModuleManagerSaveChanges();
    q.explanation = Loc::ModuleManagerIfDontSave();
    q.actionCaption = Loc::ASave();
    q.alternateCaption = Loc::ADiscard();
    q.cancelCaption = Loc::ACancel();
    switch (platform::prompt().ask(q)) {
    case platform::Answer::Action:
        return !Save(); // only a written module lets the window close
    case platform::Answer::Alternate:
        return false;
    case platform::Answer::Cancel:
    case platform::Answer::Dismissed:
        break;
    }
    return true;
}

// The one place that decides whether the window goes. An accepted close sets closing_, so a
// further close event passes without a second question, and code that was running meanwhile, such
// as a paste or a reload, can see that it has to stop.
void ModuleManager::closeEvent(QCloseEvent* event) {
    if (closing_) {
        event->accept();
        return;
    }
    // A failing question keeps the window open: nothing is lost.
    bool keepOpen = true;
    inCloseEvent_ = true;
    guarded("ModuleManager.Event_CancelClose",
            [&] { keepOpen = Event_CancelClose(QCoreApplication::closingDown()); });
    inCloseEvent_ = false;
    if (keepOpen) {
        event->ignore();
        return;
    }
    closing_ = true;
    event->accept();
}

// ---- menu commands (no menu offers them) ----

void ModuleManager::AddMenuHandlers() {
    const std::pair<const char*, std::function<bool()>> handlers[] = {
        {"MenuSave", [this] { return _MenuSave_Action(); }},
        {"FileCloseWindow", [this] { return _FileCloseWindow_Action(); }},
        {"EditCreateUpdateItem", [this] { return _EditCreateUpdateItem_Action(); }},
        {"FileReload", [this] { return _FileReload_Action(); }},
        {"EditPasteStack", [this] { return _EditPasteStack_Action(); }},
        {"EditCopyStack", [this] { return _EditCopyStack_Action(); }},
    };
    // Names are stored in lower case and RunMenuHandler lowers its argument too, so "filereload"
    // and "FileReload" reach the same handler.
    for (const auto& [name, handler] : handlers)
        menuHandlers_.insert(QString::fromLatin1(name).toLower(), handler);
}

// An unknown name returns false, and so does a handler that ran and returned false; the result
// alone does not tell the two apart.
bool ModuleManager::RunMenuHandler(const QString& itemName) {
    const auto it = menuHandlers_.constFind(itemName.toLower());
    return it != menuHandlers_.cend() && (*it)();
}

void ModuleManager::Event_EnableMenuItems() {}

bool ModuleManager::_MenuSave_Action() {
    Save();
    return false;
}

bool ModuleManager::_FileCloseWindow_Action() {
    close();
    return false;
}

// Records the path of the selected row under "update", the module's app.sysversion, "item" and a
// new number. Without a version it returns true and writes nothing; without a selection it returns
// false and writes nothing.
bool ModuleManager::_EditCreateUpdateItem_Action() {
    if (!mStack) return false;
    const QString version = mStack->Get(QStringLiteral("app.sysversion"));
    if (version.isEmpty()) return true;
    const QString items = QStringLiteral("update.") + version + QStringLiteral(".item");
    const StackPtr group = mStack->GetStack(items, 0);
    qint64 number = group ? group->Count(QString()) + 1 : 1;
    // Never over an existing entry: past the highest number when count + 1 is taken.
    if (group && group->HasKey(QString::number(number), 0)) number = group->MaxKey() + 1;
    MediumList* list = ObjectList();
    const qint64 row = list->ListIndex();
    if (row < 0) return false;
    mStack->Set(items + QLatin1Char('.') + QString::number(number) + QStringLiteral(".key"),
                list->Cell(row, PathColumn));
    ReOpen(true);
    return false;
}

// Reads the file again in place of the current tree, after asking when there are unsaved changes.
// Choosing Save does not reload, since a successful save closes the window.
bool ModuleManager::_FileReload_Action() {
    if (Modified) {
        platform::Question q;
        q.icon = platform::Icon::Question;
        q.message = QStringLiteral("Do you want to save changes?");
        q.explanation = QStringLiteral("If you don't save, your changes will be lost. ");
        q.actionCaption = QStringLiteral("Save");
        q.alternateCaption = QStringLiteral("Don't Save");
        q.cancelCaption = Loc::ACancel();
        switch (platform::prompt().ask(q)) {
        case platform::Answer::Action:
            Save(); // written: the window has closed; not written: it stays with its changes
            return false;
        case platform::Answer::Alternate:
            break;
        case platform::Answer::Cancel:
        case platform::Answer::Dismissed:
            return false;
        }
    }
    // The list is not filled here because ReOpen still needs the old rows, to note which folders
    // are open and what is selected, before it fills the list itself.
    Set(FileName, false);
    // Set closes the window when the file cannot be read; there is then nothing left to rebuild.
    if (closing_) return false;
    ReOpen(false);
    return false;
}

bool ModuleManager::_EditPasteStack_Action() {
    return false;
}

bool ModuleManager::_EditCopyStack_Action() {
    return false;
}

void ModuleManager::OpenModule(const QString&) {}
void ModuleManager::ExportLanguage() {}
void ModuleManager::ImportLanguage() {}

namespace ui {

// The constructor already shows the window; the folder has to be known before Set, which reads
// from it. When the read fails, Set closes the window, which then deletes itself, so a caller that
// keeps the result should hold it in a QPointer.
ModuleManager* ShowModuleEditor(const QString& modulesFolder, const QString& fileName) {
    auto* editor = new ModuleManager();
    editor->SetModulesFolder(modulesFolder);
    editor->Set(fileName, true);
    return editor;
}

} // namespace ui
