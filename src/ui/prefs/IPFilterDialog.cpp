#include "ui/prefs/IPFilterDialog.h"
#include "ui/WindowLook.h"

#include "app/HandleModule.h"
#include "app/Loc.h"
#include "platform/Prompt.h"
#include "server/dbModule.h"
#include "ui/prefs/IPFilterRecord.h"
#include "ui/prefs/PrefPage.h"
#include "ui/prefs/PrefRecords.h"
#include "ui/prefs/PrefRouter.h"
#include "widgets/Widgets.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

namespace {
QPointer<IPFilterDialog> openDialog;
} // namespace

IPFilterDialog::IPFilterDialog(QWidget* parent) : QWidget(parent, Qt::Window) {
    setAttribute(Qt::WA_DeleteOnClose);
    openDialog = this;
    Layout();
    CreateControls();
    form_->open();
    show();
}

IPFilterDialog::~IPFilterDialog() = default;

void IPFilterDialog::Layout() {
    // A movable modal dialog with a close and a minimize box, not resizable, white, no menu bar.
    ui::SetUpFrame(this, Loc::IPFilterTitle(),
                   Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                       Qt::WindowMinimizeButtonHint,
                   Qt::ApplicationModal);
    setFixedSize(DesignWidth, DesignHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(DesignWidth / 2, DesignHeight / 2));
    content_ = this;
}

void IPFilterDialog::CreateControls() {
    _CreateControls0();
}

void IPFilterDialog::_CreateControls0() {
    using namespace FormBuilder;
    form_ = new Form(content_, {DesignWidth, DesignHeight});
    // clang-format off
    form_->build({
        // name          kind               page  left top  w    h
        {"IPList",       kind::MediumList,   0, {20, 42, 240, 257}, lock::Left | lock::Top, {}, {},
         {{"ColumnCount", 1}, {"HasHeading", false}, {"Hierarchical", false}, {"TextFont", "System"},
          {"TextSize", 10}, {"DefaultRowHeight", 17}, {"TabStop", true}},
         {{"Open", [this] { IPList_Open(); }}, {"Change", [this] { IPList_Change(); }}}},
        {"headline",     kind::MediumStatic, 0, {20, 14, 240, 16}, lock::Left | lock::Top,
         &Loc::IPFilterTitle, {},
         {{"Bold", true}, {"TextColor", 0x000000}, {"TextAlign", "left"}, {"Multiline", false},
          {"TextSize", 12}, {"Selectable", false}},
         {{"WordID", [this] { return headline_WordID(); }}}},
        {"SaveButton",   kind::Button,       0, {160, 340, 100, 23}, lock::Left | lock::Top,
         &Loc::ASave, {}, {{"TabStop", false}, {"HasPopup", false}, {"Icon", 32}},
         {{"Action", [this] { SaveButton_Action(); }}}},
        {"CancelButton", kind::Button,       0, {20, 340, 100, 23}, lock::Left | lock::Top,
         &Loc::ACancel, {}, {{"TabStop", false}, {"HasPopup", false}, {"Icon", 34}},
         {{"Action", [this] { CancelButton_Action(); }}}},
        {"AddButton",    kind::Button,       0, {208, 306, 22, 22}, lock::Left | lock::Top, {}, {},
         {{"Caption", ""}, {"TabStop", false}, {"HasPopup", false}, {"Icon", 358}},
         {{"Action", [this] { AddButton_Action(); }}}},
        {"DeleteButton", kind::Button,       0, {238, 306, 22, 22}, lock::Left | lock::Top, {}, {},
         {{"Caption", ""}, {"TabStop", false}, {"HasPopup", false}, {"Icon", 359}, {"DefaultDisabled", true}},
         {{"Action", [this] { DeleteButton_Action(); }}}},
        {"LoadingTx",    kind::MediumStatic, 0, {20, 304, 180, 32}, lock::Left | lock::Top, {}, {},
         {{"TextColor", 0x666666}, {"TextAlign", "left"}, {"Multiline", true}, {"TextSize", 10},
          {"Selectable", false}}},
    });
    // clang-format on
    MediumList* list = IPList();
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setDragEnabled(false);
}

MediumList* IPFilterDialog::IPList() const {
    return form_->get<MediumList>("IPList");
}
MediumStatic* IPFilterDialog::headline() const {
    return form_->get<MediumStatic>("headline");
}
Button* IPFilterDialog::SaveButton() const {
    return form_->get<Button>("SaveButton");
}
Button* IPFilterDialog::CancelButton() const {
    return form_->get<Button>("CancelButton");
}
Button* IPFilterDialog::AddButton() const {
    return form_->get<Button>("AddButton");
}
Button* IPFilterDialog::DeleteButton() const {
    return form_->get<Button>("DeleteButton");
}
MediumStatic* IPFilterDialog::LoadingTx() const {
    return form_->get<MediumStatic>("LoadingTx");
}

void IPFilterDialog::enableInputs(bool enabled, const QString& loadingText) {
    ready_ = enabled;
    MediumList* list = IPList();
    if (!enabled) list->EndEdit();
    list->SetColumnEditable(0, enabled);
    AddButton()->Enable(enabled);
    SaveButton()->Enable(enabled);
    DeleteButton()->Enable(enabled && list->ListIndex() >= 0);
    LoadingTx()->setText(loadingText);
}

void IPFilterDialog::IPList_Open() {
    guarded("IPFilterDialog.IPList.Open", [&] { IPList()->SetColumnEditable(0, true); });
}

void IPFilterDialog::IPList_Change() {
    guarded("IPFilterDialog.IPList.Change",
            [&] { DeleteButton()->Enable(ready_ && IPList()->ListIndex() >= 0); });
}

QString IPFilterDialog::headline_WordID() {
    return QStringLiteral("serv.ipfl.head");
}

void IPFilterDialog::SaveButton_Action() {
    guarded("IPFilterDialog.SaveButton.Action", [&] { Save(); });
}

void IPFilterDialog::CancelButton_Action() {
    guarded("IPFilterDialog.CancelButton.Action", [&] { close(); });
}

void IPFilterDialog::AddButton_Action() {
    guarded("IPFilterDialog.AddButton.Action", [&] {
        if (!ready_) return;
        MediumList* list = IPList();
        list->AddRow(QStringLiteral("0.0.0.0"));
        const qint64 last = list->ListCount() - 1;
        list->SetListIndex(last); // enables Delete
        list->EditCell(last, 0);  // the user types over the placeholder
    });
}

void IPFilterDialog::DeleteButton_Action() {
    guarded("IPFilterDialog.DeleteButton.Action", [&] {
        if (!ready_) return;
        MediumList* list = IPList();
        const qint64 row = list->ListIndex();
        if (row < 0) return;
        list->EndEdit();
        // Removing the selected row would leave the next one selected: clear the selection
        // first, so that no row is selected afterwards and Delete ends disabled.
        list->SetListIndex(-1);
        list->setCurrentItem(nullptr); // else the row after the removed one becomes selected
        list->RemoveRow(row);
    });
}

void IPFilterDialog::Save() {
    guarded("IPFilterDialog.Save", [&] {
        // The server's list has not been shown: saving the rows here would replace it.
        if (!ready_) return;
        MediumList* list = IPList();
        list->EndEdit(); // the text typed so far counts, without Enter
        const QStringList rows = this->rows();
        for (const QString& row : rows) {
            if (PrefRecords::HasControlCharacters(row)) {
                // 0x1C would split the list, 0x02 and 0x00 the message it travels in.
                platform::prompt().message(PrefRecords::ControlCharactersMessage(row));
                return;
            }
        }
        if (!dbModule::WritePrefs(mServerID, ipfilter::RecordKey, ipfilter::BuildRecord(rows), false)) {
            // Nothing went out (no such server, or no connection to it): the list stays here.
            platform::prompt().message(Loc::PrefPanelServerStartFirst());
            return;
        }
        close();
    });
}

void IPFilterDialog::Set(const QString& record) {
    guarded("IPFilterDialog.Set", [&] {
        MediumList* list = IPList();
        for (const QString& row : ipfilter::ReadRecord(record))
            list->AddRow(row);
    });
}

QStringList IPFilterDialog::rows() const {
    const MediumList* list = IPList();
    QStringList out;
    const qint64 n = list->ListCount();
    out.reserve(n);
    for (qint64 row = 0; row < n; ++row)
        out << list->Cell(row, 0);
    return out;
}

void IPFilterDialog::request() {
    // The answer comes through the record router, which hands "%ipfilter" to Receive.
    prefs::PrefRouter::SetIPFilterReceiver(&IPFilterDialog::Receive);
    pending_ = dbModule::ReadPrefs(mServerID, ipfilter::RecordKey);
    enableInputs(false, pending_ ? prefs::LoadingText() : prefs::UnreachableText());
}

void IPFilterDialog::Init(const QString& serverID) {
    guarded("IPFilterDialog.Init", [&] {
        mServerID = serverID;
        // A list asked for anew by Init is added to the rows as ever; only one asked for again
        // after a stop replaces rows that are still those of the list shown.
        received_ = false;
        request();
        show();
        raise();
        activateWindow();
    });
}

IPFilterDialog* IPFilterDialog::Existing() {
    return openDialog.data();
}

bool IPFilterDialog::Receive(const QString& serverID, const QString& record) {
    IPFilterDialog* dialog = Existing();
    if (!dialog || !dialog->pending_ || dialog->mServerID.compare(serverID, Qt::CaseInsensitive) != 0)
        return false;
    dialog->pending_ = false; // one answer per request
    // Asked again after a stop: rows the user changed before it stay; unchanged ones give way.
    const bool replace = !dialog->received_ || dialog->rows() == dialog->receivedRows_;
    if (replace && dialog->received_) {
        dialog->IPList()->SetListIndex(-1);
        dialog->IPList()->DeleteAllRows();
    }
    if (replace) dialog->Set(record);
    dialog->received_ = true;
    dialog->receivedRows_ = dialog->rows();
    dialog->enableInputs(true, QString());
    return true;
}

void IPFilterDialog::ServerStopped(const QString& serverID) {
    IPFilterDialog* dialog = Existing();
    // A dialog not opened for that server (or through Init) has nothing of it.
    if (!dialog || dialog->mServerID.isEmpty() ||
        dialog->mServerID.compare(serverID, Qt::CaseInsensitive) != 0)
        return;
    dialog->pending_ = false;
    dialog->enableInputs(false, prefs::StoppedText());
}

void IPFilterDialog::ServerRunning(const QString& serverID) {
    IPFilterDialog* dialog = Existing();
    if (!dialog || dialog->mServerID.isEmpty() ||
        dialog->mServerID.compare(serverID, Qt::CaseInsensitive) != 0)
        return;
    // Already asking, or open to edits: nothing is missing.
    if (dialog->pending_ || dialog->ready_) return;
    dialog->request();
}

namespace ui {

::IPFilterDialog& IPFilterDialog() {
    if (::IPFilterDialog* open = ::IPFilterDialog::Existing()) return *open;
    return *new ::IPFilterDialog(nullptr);
}

} // namespace ui
