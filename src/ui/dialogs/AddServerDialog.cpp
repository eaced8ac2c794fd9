/*
 * Collects a name and an optional data folder, then turns them into a configuration record in the
 * registry. Save drives the work: it checks the name, draws an ID, picks a port, writes the
 * record, and then reloads the servers and refreshes the main window. The static functions hold
 * the rules for IDs and ports and take their inputs as arguments where possible, so they can be
 * used without a dialog. A failure before the record is complete leaves the dialog open with its
 * input, so the user can try again.
 */
#include "ui/dialogs/AddServerDialog.h"
#include "ui/WindowLook.h"

#include "app/App.h"
#include "app/HandleModule.h"
#include "app/Loc.h"
#include "platform/Prompt.h"
#include "platform/Registry.h"
#include "server/ServerClass.h"
#include "server/VVuzevav.h"
#include "server/WindowHooks.h"
#include "ui/dialogs/DataFolderChoice.h"
#include "ui/dialogs/LinkLabel.h"
#include "ui/EntryPoints.h"
#include "ui/main/MenuBar1.h"
#include "widgets/Widgets.h"

#include <QDir>
#include <QScreen>
#include <QVBoxLayout>

#include <cmath>

using platform::Registry;

AddServerDialog::AddServerDialog(QWidget* parent) : QWidget(parent, Qt::Dialog) {
    // Nobody needs to delete the dialog after use, but a pointer to it is invalid once it has
    // closed.
    setAttribute(Qt::WA_DeleteOnClose);
    // The order is fixed: Layout creates content_, CreateControls builds the form on it, and
    // Event_Open writes into a control of that form.
    Layout();
    CreateControls();
    form_->open();
    Event_Open();
}

AddServerDialog::~AddServerDialog() = default;

void AddServerDialog::Layout() {
    // A movable modal dialog with a close box only, not resizable, white.
    ui::SetUpFrame(this, Loc::AddServerDialog(),
                   Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint,
                   Qt::ApplicationModal);
    // The bar sits above the controls, as the frame's menu bar does elsewhere; the controls keep
    // their 340 x 204 area below it.
    menuBar_ = new MenuBar1(this);
    content_ = ui::PlaceMenuBarAbove(this, menuBar_, {DesignWidth, DesignHeight});

    if (parentWidget()) {
        const QRect screen = parentWidget()->screen()->availableGeometry();
        move(screen.center() - QPoint(DesignWidth / 2, DesignHeight / 2));
    }
}

void AddServerDialog::CreateControls() {
    _CreateControls0();
}

void AddServerDialog::_CreateControls0() {
    using namespace FormBuilder;
    // The form sits on content_ rather than on the dialog, so the positions below count from under
    // the menu bar and do not depend on its height.
    form_ = new Form(content_, {DesignWidth, DesignHeight});
    const Props rightLabel = {{"TextAlign", "right"}, {"Multiline", false}, {"Selectable", false}};
    // clang-format off
    form_->build({
        // name                 kind               page  left top  w    h
        {"NameEdit",            kind::MediumEdit,   0, {135, 46, 185, 19}, lock::Left | lock::Top, {}, {},
         {{"TabIndex", 0}, {"Text", ""}, {"ReadOnly", false}, {"Masked", false}, {"MaxLength", 0},
          {"TextColor", 0x000000}}},
        {"Label11",             kind::MediumStatic, 0, {20, 51, 110, 13}, lock::Left | lock::Top,
         &Loc::PrefPanelGeneralServerName, {}, rightLabel},
        {"SelectFolderButton",  kind::Button,       0, {135, 82, 185, 22}, lock::Left | lock::Top,
         &Loc::PrefPanelBackupSelectFolder, {}, {{"TabIndex", 2}, {"TabStop", false}},
         {{"Action", [this] { SelectFolderButton_Action(); }}}},
        {"DataPathTx",          kind::MediumStatic, 0, {135, 112, 185, 37}, lock::Left | lock::Top, {}, {},
         {{"TabIndex", 3}, {"TextAlign", "left"}, {"Multiline", true}, {"Selectable", false}},
         {{"MouseEnter", [this] { DataPathTx_MouseEnter(); }},
          {"MouseExit", [this] { DataPathTx_MouseExit(); }},
          {"MouseDown", [this](qint64 x, qint64 y) { return DataPathTx_MouseDown(x, y); }},
          {"MouseUp", [this](qint64 x, qint64 y) { DataPathTx_MouseUp(x, y); }}}},
        {"GeneralSaveButton",   kind::Button,       0, {220, 161, 100, 23}, lock::Left | lock::Top,
         &Loc::AAdd, {}, {{"TabIndex", 5}, {"TabStop", false}},
         {{"Action", [this] { GeneralSaveButton_Action(); }}}},
        {"GeneralCancelButton", kind::Button,       0, {20, 161, 100, 23}, lock::Left | lock::Top,
         &Loc::ACancel, {}, {{"TabIndex", 6}, {"TabStop", false}},
         {{"Action", [this] { GeneralCancelButton_Action(); }}}},
        {"StaticText112",       kind::MediumStatic, 0, {20, 14, 300, 20}, lock::Left | lock::Top,
         &Loc::AddServerDialog, {}, {{"TabIndex", 7}, {"Bold", true}, {"TextAlign", "left"},
                                     {"Multiline", false}, {"Selectable", false}},
         {{"WordID", [this] { return StaticText112_WordID(); }}}},
        {"Label111",            kind::MediumStatic, 0, {20, 90, 110, 13}, lock::Left | lock::Top,
         &Loc::PrefPanelGeneralDataPath, {}, rightLabel},
    });
    // clang-format on
    NameEdit()->setFocus();
}

// The accessors look controls up by the names used in the table, so name and type must agree with
// the row there; form_ must already exist.
MediumEdit* AddServerDialog::NameEdit() const {
    return form_->get<MediumEdit>("NameEdit");
}
MediumStatic* AddServerDialog::Label11() const {
    return form_->get<MediumStatic>("Label11");
}
Button* AddServerDialog::SelectFolderButton() const {
    return form_->get<Button>("SelectFolderButton");
}
MediumStatic* AddServerDialog::DataPathTx() const {
    return form_->get<MediumStatic>("DataPathTx");
}
Button* AddServerDialog::GeneralSaveButton() const {
    return form_->get<Button>("GeneralSaveButton");
}
Button* AddServerDialog::GeneralCancelButton() const {
    return form_->get<Button>("GeneralCancelButton");
}
MediumStatic* AddServerDialog::StaticText112() const {
    return form_->get<MediumStatic>("StaticText112");
}
MediumStatic* AddServerDialog::Label111() const {
    return form_->get<MediumStatic>("Label111");
}

void AddServerDialog::SelectFolderButton_Action() {
    guarded("AddServerDialog.SelectFolderButton.Action", [&] {
        const QString folder = ui::ChooseDataFolder(Loc::AddServerDialogConfirm());
        // Empty means that the user cancelled or the folder was refused; an earlier choice then
        // stays in force, in the field as well as on the label.
        if (folder.isEmpty()) return;
        // This field is what Save writes. The label alone is not enough, because it also shows a
        // default folder that the user did not choose.
        NewDataPath = folder;
        DataPathTx()->setText(folder);
    });
}

void AddServerDialog::DataPathTx_MouseEnter() {
    ui::SetLinkUnderline(DataPathTx(), true);
}
void AddServerDialog::DataPathTx_MouseExit() {
    ui::SetLinkUnderline(DataPathTx(), false);
}
// The press does nothing itself; the folder is opened by the release, in DataPathTx_MouseUp.
bool AddServerDialog::DataPathTx_MouseDown(qint64, qint64) {
    return true;
}

void AddServerDialog::DataPathTx_MouseUp(qint64, qint64) {
    // Uses the label's text, so the link works for the suggested default folder as well as for a
    // chosen one. If that folder does not exist yet, nothing opens.
    guarded("AddServerDialog.DataPathTx.MouseUp", [&] { ui::OpenFolderLink(DataPathTx()->text()); });
}

void AddServerDialog::GeneralSaveButton_Action() {
    guarded("AddServerDialog.GeneralSaveButton.Action", [&] { Save(); });
}

void AddServerDialog::GeneralCancelButton_Action() {
    guarded("AddServerDialog.GeneralCancelButton.Action", [&] { close(); });
}

QString AddServerDialog::StaticText112_WordID() {
    return QStringLiteral("dial.regi.head");
}

void AddServerDialog::Event_Open() {
    if (QWidget* main = parentWidget()) {
        // Centred horizontally over the main window, 100 pixels below its top.
        const double left = main->x() + main->width() * 0.5 - DesignWidth * 0.5;
        // Truncation drops the half pixel: a main window at x 100 and 1001 wide gives 100 + 500.5
        // - 170 = 430.5, so the dialog goes to 430.
        move(int(std::trunc(left)), main->y() + 100);
    }
    // The default folder as the user will find it; the ID is drawn only when saving, so this is
    // the base folder's "Data" folder rather than the exact default of the new configuration.
    guarded("AddServerDialog.Event_Open", [&] {
        const QString base = VVuzevav::BaseFolder(); // the application's DefaultDataFolder
        // Without a base folder there is nothing to suggest, and the label stays blank.
        if (base.isEmpty()) return;
        // Only the label is set. NewDataPath stays empty, so saving without a choice records an
        // empty path, which stands for the default folder.
        DataPathTx()->setText(QDir::toNativeSeparators(QDir(base).absoluteFilePath(QStringLiteral("Data"))));
    });
}

// The checks and draws come first and change nothing in the registry; WriteConfiguration is the
// first step that does. Each early exit shows a message and skips close(), so the input is kept.
bool AddServerDialog::Save() {
    return guarded("AddServerDialog.Save", [&]() -> bool {
        const QString name = NameEdit()->text();
        if (name.isEmpty()) {
            platform::prompt().message(Loc::PrefPanelGeneralNameError());
            return false;
        }
        QString id;
        try {
            id = GetFreeUID();
        } catch (const platform::RegistryAccessErrorException&) {
            // The registry cannot be read (a damaged file): the user learns it, the dialog stays
            // open with what was typed, and the report keeps the detail.
            platform::prompt().message(Loc::AddServerDialogWriteError());
            // Thrown on to the surrounding guarded call after the message, so the steps below do
            // not run without an ID.
            throw;
        }
        if (id.isEmpty()) {
            // Without an ID the record would land on the Configurations key itself.
            platform::prompt().message(Loc::AddServerDialogWriteError());
            throw platform::NilObjectException(QStringLiteral("no free configuration ID"));
        }
        const qint64 port = GetFreePort();
        // Zero is FreePortFor's answer for a full range, not a port.
        if (port == 0) {
            platform::prompt().message(NoFreePortMessage());
            return false;
        }
        if (!WriteConfiguration(id, name, port, NewDataPath)) {
            platform::prompt().message(Loc::AddServerDialogWriteError());
            return false;
        }
        // The new record exists only in the registry until this reload. The main window's list is
        // rebuilt after it, and the selection comes last because it needs the number that the
        // reloaded server has been given.
        VVuzevav::ReadConfigurations(true);
        ui::MainWindowCreateServerList();
        if (const qint64 num = VVuzevav::GetServerNumByID(id); num > 0) ui::MainWindowSelectServer(num);
        if (auto* window = VVuzevav::MainWindow()) window->InvalidateServerList();
        // Qt deletes a window closed this way later, from the event loop, so returning from here
        // is still valid.
        close();
        return true;
    });
}

// Looks at the loaded servers only; a registry key that was not loaded adds no port, although
// TakenUIDs does count its ID.
qint64 AddServerDialog::GetFreePort() {
    QList<qint64> ports;
    for (const auto& server : VVuzevav::Server)
        ports << server->BasePort;
    return FreePortFor(ports);
}

QString AddServerDialog::GetFreeUID() {
    return FreeUIDFrom(UIDSource(), TakenUIDs());
}

// Compares in upper case, as FreeUIDFrom does, and treats an empty ID as not free. It gathers the
// taken IDs anew on each call, so the answer reflects the registry at that moment.
bool AddServerDialog::CheckFreeUID(const QString& id) {
    return !id.isEmpty() && !TakenUIDs().contains(id.toUpper());
}

// Returned by reference, so assigning to the result replaces the source for later calls of
// GetFreeUID throughout the program.
std::function<QString()>& AddServerDialog::UIDSource() {
    static std::function<QString()> source = [] { return App::instance().CreateUID(); };
    return source;
}

// Letter case is ignored when comparing but kept in the result: with "AB1" taken, the draws "ab1"
// and "Cd2" give "Cd2". The limit on draws ends the loop even if the source keeps repeating a
// taken ID.
QString AddServerDialog::FreeUIDFrom(const std::function<QString()>& draw, const QSet<QString>& taken) {
    for (int i = 0; i < MaxUIDDraws; ++i) {
        const QString candidate = draw();
        if (candidate.isEmpty()) return {}; // the source failed; drawing again would not help
        if (!taken.contains(candidate.toUpper())) return candidate;
    }
    return {};
}

// Reads the registry, so it can throw when that fails; Save catches the exception around
// GetFreeUID.
QSet<QString> AddServerDialog::TakenUIDs() {
    QSet<QString> taken;
    for (const auto& server : VVuzevav::Server)
        taken.insert(server->ID.toUpper());
    // Keys that were not loaded (unusable, or written by another program since) are taken too.
    for (const QString& key : Registry::subKeys(VVuzevav::ConfigurationsKey))
        taken.insert(key.toUpper());
    return taken;
}

qint64 AddServerDialog::FreePortFor(const QList<qint64>& basePortsInUse) {
    if (basePortsInUse.isEmpty()) return 36000;
    // The search starts from 36000, so lower ports do not pull the result down: 30000 alone gives
    // 36500, while 36000 and 37000 give 37500.
    qint64 highest = 36000;
    for (qint64 port : basePortsInUse)
        highest = std::max(highest, port);
    // A highest port of 43500 still gives 44000; from 43501 on the sum passes the limit and the
    // search for a gap below takes over.
    if (highest + 500 <= MaxBasePort) return highest + 500;
    // A configuration uses its base port and the three above it (the control connections sit at
    // +2 and +3), so a candidate clashes with any base port less than four away.
    QSet<qint64> blocked;
    // Blocks three ports on both sides: a base port of 10002 blocks 9999 to 10005, so the
    // candidate 10000 is refused and 10500 is the next one tried.
    for (qint64 port : basePortsInUse)
        for (qint64 near = port - 3; near <= port + 3; ++near)
            blocked.insert(near);
    for (qint64 candidate = MinBasePort; candidate <= MaxBasePort; candidate += 500)
        if (!blocked.contains(candidate)) return candidate;
    return 0;
}

bool AddServerDialog::WriteConfiguration(const QString& id, const QString& name, qint64 basePort,
                                         const QString& dataPath) {
    const QString key = VVuzevav::ConfigurationsKey + QLatin1Char('\\') + id;
    try {
        Registry::createKey(key);
        // The empty value name addresses the key's default value, which holds the ID itself.
        Registry::setValue(key, QString(), id);
        Registry::setValue(key, QStringLiteral("Name"), name);
        Registry::setValue(key, QStringLiteral("BasePort"), basePort);
        Registry::setValue(key, QStringLiteral("DataPath"), dataPath);
        return true;
    } catch (const platform::RegistryAccessErrorException&) {
        // No half-written server: the key was free before, so it goes again as a whole.
        try {
            // The key may be absent when createKey was the step that failed. If the removal fails
            // too, that exception is dropped and the caller still gets false, so Save shows its
            // write error either way.
            if (Registry::keyExists(key)) Registry::deleteKey(key);
        } catch (const platform::RegistryAccessErrorException&) {
        }
        return false;
    }
}

// The two numbers repeat MinBasePort and MaxBasePort as text, so a change to those constants has
// to be made here as well.
QString AddServerDialog::NoFreePortMessage() {
    return QStringLiteral("Error: No free base port is left between 10,000 and 44,000. "
                          "Please change the port of a server on its General page.");
}
