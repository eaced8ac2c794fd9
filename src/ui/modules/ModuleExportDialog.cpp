/*
 * Asks for a module's name, ID, version, developer and protection, and saves a copy of the module
 * carrying them. The constructor builds and opens the form; Set must follow, since it supplies the
 * editor and the module and fills the fields. Export gathers the fields into an information tree,
 * puts it into the editor's module if that editor is still usable, and adds protection and release
 * date to the saved copy only. The dialog keeps the module itself besides the editor, so an export
 * still works once the editor has gone. Closing releases both.
 */
#include "ui/modules/ModuleExportDialog.h"

#include "app/Loc.h"
#include "modules/DataModule.h"
#include "modules/TextNumber.h"
#include "platform/Failures.h"
#include "platform/Prompt.h"
#include "platform/Shell.h"
#include "ui/modules/ModuleManager.h"
#include "ui/WindowLook.h"
#include "widgets/Widgets.h"

#include <QCloseEvent>
#include <QCryptographicHash>
#include <QDate>

// The object deletes itself once closed, so a caller must not keep a plain pointer to it beyond
// that. Controls are created before the form opens, and the fields hold their table defaults until
// Set is called.
ModuleExportDialog::ModuleExportDialog(QWidget* parent) : QWidget(parent, Qt::Dialog) {
    setAttribute(Qt::WA_DeleteOnClose);
    Layout();
    CreateControls();
    form_->open();
}

ModuleExportDialog::~ModuleExportDialog() = default;

void ModuleExportDialog::Layout() {
    // A movable modal dialog with a close and a minimise box, fixed in size, white, no menu bar.
    ui::SetUpFrame(this, Loc::ModuleExport(),
                   Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                       Qt::WindowMinimizeButtonHint,
                   Qt::ApplicationModal);
    setFixedSize(DesignWidth, DesignHeight);
}

void ModuleExportDialog::CreateControls() {
    _CreateControls0();
}

// Builds every control from one table: name, kind, page, position and size, locks, caption,
// properties and events. Positions are absolute and line up by arithmetic: captions end at 100 (20
// + 80, or 14 + 86), and the wide fields end at 376 (114 + 262), as does the export button (276 +
// 100). Moving one control means checking its neighbours. TabIndex, not the table order, numbers
// the fields: name 1, ID 2, version 3 to 5.
void ModuleExportDialog::_CreateControls0() {
    using namespace FormBuilder;
    form_ = new Form(this, {DesignWidth, DesignHeight});
    const unsigned LT = lock::Left | lock::Top;
    // What the controls of one class share.
    auto edit = [](int tab, Props more = {}) {
        // Properties common to the edit fields, with the field's own ones added behind them. A
        // name can therefore occur twice: Version1Edit has "Text" first as "" and later as "1".
        // The field's own value has to stay last.
        Props p = {{"TabIndex", tab}, {"Text", ""},          {"TextColor", 0x000000}, {"Bold", false},
                   {"Italic", false}, {"Underline", false},  {"CueText", ""},         {"Masked", false},
                   {"MaxLength", 0},  {"ReadOnly", false},   {"TextAlign", "left"},   {"Enabled", true},
                   {"Visible", true}, {"AcceptFocus", true}, {"HelpTag", ""}};
        for (Prop& m : more)
            p.push_back(std::move(m));
        return p;
    };
    // Captions are right-aligned so that they end next to their field; the two dots between the
    // version boxes pass "center" instead and add their own "Text".
    auto caption = [](int tab, const char* align = "right") {
        return Props{{"TabIndex", tab}, {"TextAlign", align}, {"Multiline", false}, {"Selectable", false},
                     {"Bold", false},   {"Italic", false},    {"Underline", false}, {"Enabled", true},
                     {"Visible", true}, {"HelpTag", ""},      {"Small", false}};
    };
    auto check = [](int tab) {
        return Props{{"TabIndex", tab}, {"Caption", ""}, {"Value", false},     {"Enabled", true},
                     {"Visible", true}, {"HelpTag", ""}, {"AcceptFocus", true}};
    };
    auto button = [](int tab) {
        return Props{
            {"TabIndex", tab},     {"Visible", true},   {"Disabled", false},    {"DefaultDisabled", false},
            {"Bold", false},       {"HasPopup", false}, {"MouseInside", false}, {"MousePressed", false},
            {"Transparent", true}, {"HelpTag", ""},     {"AcceptFocus", false}, {"TabStop", false}};
    };
    // clang-format off
    form_->build({
        // name               kind                      page  left top  w    h     locks
        {"ExportBut",         kind::Button,              0, {276, 392, 100, 22}, lock::Right | lock::Bottom,
         &Loc::ModuleExportExport, {}, button(14),
         {{"Action", [this] { ExportBut_Action(); }}}},
        {"CancelBut",         kind::Button,              0, {20, 392, 100, 22}, lock::Left | lock::Bottom,
         &Loc::ACancel, {}, button(13),
         {{"Action", [this] { CancelBut_Action(); }}}},
        {"ModuleNameTx",      kind::MediumStatic,        0, {20, 15, 356, 20}, LT,
         &Loc::ModuleExport, {},
         {{"TabIndex", 15}, {"Bold", true}, {"TextColor", 0x000000}, {"TextAlign", "left"},
          {"Multiline", false}, {"Selectable", false}, {"Italic", false}, {"Underline", false}}},
        {"ModuleNameEdit",    kind::MediumEdit,          0, {114, 50, 262, 20}, LT, {}, {}, edit(1)},
        {"Version1Edit",      kind::MediumEdit,          0, {114, 110, 30, 20}, LT, {}, {},
         edit(3, {{"Text", "1"}, {"TextAlign", "center"}})},
        {"ProtectedCheck",    kind::MediumCheck,         0, {114, 320, 22, 20}, LT, {}, {}, check(11),
         {{"Action", [this] { ProtectedCheck_Action(); }}}},
        {"StaticText1",       kind::FieldCaptionStatic,  0, {20, 50, 80, 20}, LT,
         &Loc::ModuleExportName, {}, caption(16)},
        {"StaticText11",      kind::FieldCaptionStatic,  0, {14, 320, 86, 20}, LT,
         &Loc::ModuleExportProtected, {}, caption(18)},
        {"StaticText114",     kind::FieldCaptionStatic,  0, {20, 110, 80, 20}, LT,
         &Loc::ModuleExportVersion, {}, caption(20)},
        {"ModuleIDEdit",      kind::MediumEdit,          0, {112, 78, 109, 20}, LT, {}, {}, edit(2),
         {{"KeyDown", [this](const QString& key) { return ModuleIDEdit_KeyDown(key); }}}},
        {"StaticText115",     kind::FieldCaptionStatic,  0, {20, 80, 80, 20}, LT,
         &Loc::ModuleExportID, {}, caption(21)},
        {"DeveloperEdit",     kind::MediumEdit,          0, {114, 200, 262, 20}, LT, {}, {}, edit(8)},
        {"EmailEdit",         kind::MediumEdit,          0, {114, 230, 262, 20}, LT, {}, {}, edit(9)},
        {"StaticText116",     kind::FieldCaptionStatic,  0, {20, 200, 80, 20}, LT,
         &Loc::ModuleExportDeveloper, {}, caption(25)},
        {"StaticText1142",    kind::FieldCaptionStatic,  0, {20, 230, 80, 20}, LT,
         &Loc::ModuleExportEmail, {}, caption(28)},
        {"URLEdit",           kind::MediumEdit,          0, {114, 260, 262, 20}, LT, {}, {}, edit(10)},
        {"StaticText1151",    kind::FieldCaptionStatic,  0, {20, 260, 80, 20}, LT,
         &Loc::ModuleExportWebsite, {}, caption(29)},
        {"Version2Edit",      kind::MediumEdit,          0, {154, 110, 30, 20}, LT, {}, {},
         edit(4, {{"Text", "0"}, {"TextAlign", "center"}})},
        {"Version3Edit",      kind::MediumEdit,          0, {193, 110, 30, 20}, LT, {}, {},
         edit(5, {{"Text", "0"}, {"TextAlign", "center"}})},
        {"StaticText1152",    kind::FieldCaptionStatic,  0, {145, 110, 8, 20}, LT, {}, {},
         [&] { Props p = caption(34, "center"); p.push_back({"Text", "."}); return p; }()},
        {"StaticText11521",   kind::FieldCaptionStatic,  0, {185, 110, 8, 20}, LT, {}, {},
         [&] { Props p = caption(35, "center"); p.push_back({"Text", "."}); return p; }()},
        {"BetaCheck",         kind::MediumCheck,         0, {114, 140, 22, 20}, LT, {}, {}, check(6),
         {{"Action", [this] { BetaCheck_Action(); }}}},
        {"StaticText111",     kind::FieldCaptionStatic,  0, {20, 140, 80, 20}, LT,
         &Loc::ModuleExportBeta, {}, caption(37)},
        {"StaticText11522",   kind::Label,               0, {235, 80, 141, 20}, LT,
         &Loc::ModuleExportGetID, {},
         {{"TabIndex", 34}, {"TextFont", "System"}, {"TextSize", 12}, {"TextColor", 0x000000},
          {"Underline", true}, {"Bold", false}, {"Italic", false}, {"TextAlign", "left"},
          {"Multiline", false}, {"Selectable", false}},
         {{"MouseDown", [this](qint64 x, qint64 y) { return StaticText11522_MouseDown(x, y); }},
          {"MouseUp", [this](qint64 x, qint64 y) { StaticText11522_MouseUp(x, y); }}}},
        {"BetaVersionEdit",   kind::MediumEdit,          0, {154, 140, 30, 20}, LT, {}, {},
         edit(7, {{"Text", "0"}, {"TextAlign", "center"}, {"Enabled", false}})},
        {"PasswordEdit",      kind::MediumEdit,          0, {114, 350, 262, 20}, LT, {}, {},
         edit(33, {{"Masked", true}, {"Enabled", false}})},
        {"StaticText11511",   kind::FieldCaptionStatic,  0, {20, 350, 80, 20}, LT,
         &Loc::ModuleExportPassword, {}, caption(34)},
    });
    // clang-format on
}

// This and the accessors below look a control up by the name it has in the table above. Renaming a
// control, or changing its kind, has to be done in both places.
Button* ModuleExportDialog::ExportBut() const {
    return form_->get<Button>("ExportBut");
}
Button* ModuleExportDialog::CancelBut() const {
    return form_->get<Button>("CancelBut");
}
MediumStatic* ModuleExportDialog::ModuleNameTx() const {
    return form_->get<MediumStatic>("ModuleNameTx");
}
MediumEdit* ModuleExportDialog::ModuleNameEdit() const {
    return form_->get<MediumEdit>("ModuleNameEdit");
}
MediumEdit* ModuleExportDialog::Version1Edit() const {
    return form_->get<MediumEdit>("Version1Edit");
}
MediumCheck* ModuleExportDialog::ProtectedCheck() const {
    return form_->get<MediumCheck>("ProtectedCheck");
}
FieldCaptionStatic* ModuleExportDialog::StaticText1() const {
    return form_->get<FieldCaptionStatic>("StaticText1");
}
FieldCaptionStatic* ModuleExportDialog::StaticText11() const {
    return form_->get<FieldCaptionStatic>("StaticText11");
}
FieldCaptionStatic* ModuleExportDialog::StaticText114() const {
    return form_->get<FieldCaptionStatic>("StaticText114");
}
MediumEdit* ModuleExportDialog::ModuleIDEdit() const {
    return form_->get<MediumEdit>("ModuleIDEdit");
}
FieldCaptionStatic* ModuleExportDialog::StaticText115() const {
    return form_->get<FieldCaptionStatic>("StaticText115");
}
MediumEdit* ModuleExportDialog::DeveloperEdit() const {
    return form_->get<MediumEdit>("DeveloperEdit");
}
MediumEdit* ModuleExportDialog::EmailEdit() const {
    return form_->get<MediumEdit>("EmailEdit");
}
FieldCaptionStatic* ModuleExportDialog::StaticText116() const {
    return form_->get<FieldCaptionStatic>("StaticText116");
}
FieldCaptionStatic* ModuleExportDialog::StaticText1142() const {
    return form_->get<FieldCaptionStatic>("StaticText1142");
}
MediumEdit* ModuleExportDialog::URLEdit() const {
    return form_->get<MediumEdit>("URLEdit");
}
FieldCaptionStatic* ModuleExportDialog::StaticText1151() const {
    return form_->get<FieldCaptionStatic>("StaticText1151");
}
MediumEdit* ModuleExportDialog::Version2Edit() const {
    return form_->get<MediumEdit>("Version2Edit");
}
MediumEdit* ModuleExportDialog::Version3Edit() const {
    return form_->get<MediumEdit>("Version3Edit");
}
FieldCaptionStatic* ModuleExportDialog::StaticText1152() const {
    return form_->get<FieldCaptionStatic>("StaticText1152");
}
FieldCaptionStatic* ModuleExportDialog::StaticText11521() const {
    return form_->get<FieldCaptionStatic>("StaticText11521");
}
MediumCheck* ModuleExportDialog::BetaCheck() const {
    return form_->get<MediumCheck>("BetaCheck");
}
FieldCaptionStatic* ModuleExportDialog::StaticText111() const {
    return form_->get<FieldCaptionStatic>("StaticText111");
}
widgets::Label* ModuleExportDialog::StaticText11522() const {
    return form_->get<widgets::Label>("StaticText11522");
}
MediumEdit* ModuleExportDialog::BetaVersionEdit() const {
    return form_->get<MediumEdit>("BetaVersionEdit");
}
MediumEdit* ModuleExportDialog::PasswordEdit() const {
    return form_->get<MediumEdit>("PasswordEdit");
}
FieldCaptionStatic* ModuleExportDialog::StaticText11511() const {
    return form_->get<FieldCaptionStatic>("StaticText11511");
}

// ---------------------------------------------------------------------------------------------
// Handlers. Each runs inside its control's report ("Button.MouseUp", "MediumCheck.Action", ...),
// so nothing escapes into Qt.

void ModuleExportDialog::ExportBut_Action() {
    Export();
}

void ModuleExportDialog::CancelBut_Action() {
    close();
}

QString ModuleExportDialog::ModuleNameTx_WordID() {
    return QStringLiteral("modm.expo.head");
}

// The password field can be edited only while the box is checked. Unchecking keeps any text
// already typed, but Export reads the password only when the box is checked.
void ModuleExportDialog::ProtectedCheck_Action() {
    PasswordEdit()->setEnabled(ProtectedCheck()->isChecked());
}

bool ModuleExportDialog::ModuleIDEdit_KeyDown(const QString& key) {
    // Typed text goes in as capitals in place of the selection; every other key (Backspace,
    // Delete, Tab, the arrows, Ctrl+V) keeps its usual effect, so no control character can end
    // up in the ID.
    if (!widgets::isPrintableKey(key)) return false;
    // The character is converted before it goes in, so the field shows at once what will be
    // stored: typing "a" gives "A". Only typed keys come this way; text that Fill sets is not
    // converted.
    ModuleIDEdit()->insert(key.toUpper());
    return true;
}

// Works like the protection box: the beta number is locked while the box is unchecked, and
// InfoTree then leaves it out.
void ModuleExportDialog::BetaCheck_Action() {
    BetaVersionEdit()->setEnabled(BetaCheck()->isChecked());
}

bool ModuleExportDialog::StaticText11522_MouseDown(qint64, qint64) {
    return true;
}

void ModuleExportDialog::StaticText11522_MouseUp(qint64, qint64) {
    platform::openUrl(Loc::VantorelURL());
}

// ---------------------------------------------------------------------------------------------
// Filling and exporting

QString ModuleExportDialog::RequiredFieldsMessage() {
    // The two escapes are the UTF-8 bytes of "ü", which keeps the literal independent of the
    // source file's encoding. The second escape ends where it should because the "l" after it is
    // no hexadecimal digit.
    return QString::fromUtf8("Bitte F\xC3\xBCllen Sie alle Felder aus.");
}

// Reduces typed text to a whole number written in plain digits. Unlike VersionPart it has no lower
// limit, so a negative number keeps its sign.
QString ModuleExportDialog::NumericValue(const QString& text) {
    return QString::number(TextNumber::truncated(TextNumber::leading(text)));
}

// Normalises one part of a version number, both when the fields are filled and when they are read
// back. Negative values become 0, as max(0, -3) does, so no minus sign can get between the dots.
QString ModuleExportDialog::VersionPart(const QString& text) {
    return QString::number(std::max<qint64>(0, TextNumber::truncated(TextNumber::leading(text))));
}

// Gives the Base64 text of the MD5 hash of the password's UTF-8 bytes. The hash has 16 bytes, so
// the result has 24 characters whatever the password's length, an empty one included. Whatever
// compares against a stored digest has to use the same encoding and hash.
QString ModuleExportDialog::PasswordDigest(const QString& password) {
    return QString::fromLatin1(
        QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toBase64());
}

// Must be called before an export: without it there is neither an editor nor a module, and Export
// throws. A missing editor, or an editor without a module, throws here before any field is filled.
void ModuleExportDialog::Set(ModuleManager* manager) {
    mModuleManager = manager;
    if (!manager) throw platform::NilObjectException(QStringLiteral("ModuleExportDialog.Set: no editor"));
    const StackPtr module = manager->mStack;
    if (!module) throw platform::NilObjectException(QStringLiteral("ModuleExportDialog.Set: no module"));
    // Held separately from the editor so that Export has something to copy if the editor closes
    // first.
    module_ = module;
    Fill(module);
}

// Shows the module's stored information. A module without a "minfo" part leaves the fields at
// their table defaults, which make the version 1.0.0.
void ModuleExportDialog::Fill(const StackPtr& module) {
    const StackPtr info = module ? module->GetStack(QStringLiteral("minfo"), 0) : StackPtr();
    if (!info) return;
    ModuleNameEdit()->setText(info->GetL(QStringLiteral("name")));
    ModuleIDEdit()->setText(info->Get(QStringLiteral("id"), 0));
    const QString version = info->Get(QStringLiteral("version"), 0);
    // Fields of the dotted version count from 1: "1.4.2" puts 1, 4 and 2 into the three boxes.
    Version1Edit()->setText(VersionPart(DottedField(version, 1).toString()));
    Version2Edit()->setText(VersionPart(DottedField(version, 2).toString()));
    Version3Edit()->setText(VersionPart(DottedField(version, 3).toString()));
    // Setting a box raises its Action, which switches the dependent field.
    BetaCheck()->setChecked(info->Accepts(QStringLiteral("beta")));
    // Read only for a beta; otherwise the field keeps the "0" it was built with.
    if (BetaCheck()->isChecked())
        BetaVersionEdit()->setText(QString::number(info->GetN(QStringLiteral("betaversion"))));
    DeveloperEdit()->setText(info->Get(QStringLiteral("developer.name"), 0));
    EmailEdit()->setText(info->Get(QStringLiteral("developer.email"), 0));
    URLEdit()->setText(info->Get(QStringLiteral("developer.internet"), 0));
    // Only the box is restored. The password field is not filled, as "minfo.pw" holds a digest and
    // not the password.
    ProtectedCheck()->setChecked(info->Accepts(QStringLiteral("protected")));
}

// Collects the fields into a new tree and leaves the module untouched. The name is stored under
// the current language, as "name." plus Loc::Language. Protection, password and release date are
// left out on purpose of scope: this tree may go into the editor's module, while those three
// belong to the saved copy and are set in Export.
StackPtr ModuleExportDialog::InfoTree() const {
    const StackPtr info = Stack::create();
    info->Set(QStringLiteral("name.") + Loc::Language, ModuleNameEdit()->text());
    info->Set(QStringLiteral("id"), ModuleIDEdit()->text());
    // Each part is normalised again, since the user may have typed anything; parts 2, 0 and 1 give
    // "2.0.1".
    info->Set(QStringLiteral("version"), VersionPart(Version1Edit()->text()) + u'.' +
                                             VersionPart(Version2Edit()->text()) + u'.' +
                                             VersionPart(Version3Edit()->text()));
    // The flag is written either way, the beta number only when it is set, which matches what Fill
    // reads.
    info->Set(QStringLiteral("beta"), BetaCheck()->isChecked());
    if (BetaCheck()->isChecked())
        info->Set(QStringLiteral("betaversion"), NumericValue(BetaVersionEdit()->text()));
    info->Set(QStringLiteral("developer.name"), DeveloperEdit()->text());
    info->Set(QStringLiteral("developer.email"), EmailEdit()->text());
    info->Set(QStringLiteral("developer.internet"), URLEdit()->text());
    return info;
}

// Checks the required fields, updates the editor's module if there is one, then completes and
// saves a copy. Nothing is changed before the check has passed.
void ModuleExportDialog::Export() {
    // The first empty field stops the export with a message and leaves the dialog open for
    // correction. The website is optional. Only a truly empty text counts as missing; a single
    // space passes.
    for (MediumEdit* required : {ModuleNameEdit(), ModuleIDEdit(), DeveloperEdit(), EmailEdit()}) {
        if (required->text().isEmpty()) {
            platform::prompt().message(RequiredFieldsMessage());
            return;
        }
    }
    // The information has fixed keys, so its definition text carries it whole; it leaves out the
    // empty website.
    const QString info = InfoTree()->GetDef();

    // Into the editor's module, which then counts as changed. When the editor has gone (or is
    // closing), it is left alone and only the copy gets the new information.
    ModuleManager* editor = mModuleManager.data();
    // From here on a non-null editor is one that exists, is not closing and has a module, so the
    // code below tests only the pointer.
    if (editor && (editor->IsClosing() || !editor->mStack)) editor = nullptr;
    // The editor's current module takes precedence over the one remembered by Set, so the export
    // follows the editor if it has since taken up another module.
    const StackPtr module = editor ? editor->mStack : module_;
    if (!module) throw platform::NilObjectException(QStringLiteral("ModuleExportDialog.Export: no module"));
    StackPtr copy;
    if (editor) {
        // The information has to go in before the copy is made, or the saved module would lack it.
        // In the other branch the order is reversed: the copy is made first and gets the
        // information itself, so the remembered module stays as it was.
        module->AddStack(QStringLiteral("minfo"), 0, info);
        editor->ReOpen(true);
        copy = module->CopyWithoutEmpty();
    } else {
        copy = module->CopyWithoutEmpty();
        if (copy) copy->AddStack(QStringLiteral("minfo"), 0, info);
    }

    if (copy) {
        const bool isProtected = ProtectedCheck()->isChecked();
        // These entries go to the copy alone, after it has been separated from the editor's
        // module. Set any earlier, the digest and the release date would end up in the module
        // still being edited.
        copy->Set(QStringLiteral("minfo.protected"), isProtected);
        if (isProtected) copy->Set(QStringLiteral("minfo.pw"), PasswordDigest(PasswordEdit()->text()));
        // The local date, year first and zero-padded, so that release dates compare correctly as
        // plain text.
        copy->Set(QStringLiteral("minfo.releasedate"),
                  QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
        DataModule::SaveModule(QString(), copy);
    }
    // Has to stay the last step: closing runs closeEvent, which drops the editor and the module,
    // and marks the dialog for deletion.
    close();
}

// Runs for every way of closing: the cancel button, the window's close box and a finished export.
// Both references are dropped here, so the dialog no longer holds on to the module while it waits
// to be deleted.
void ModuleExportDialog::closeEvent(QCloseEvent* event) {
    mModuleManager = nullptr;
    module_.reset();
    // The password is not kept once the dialog has closed.
    if (form_ && form_->has(QStringLiteral("PasswordEdit"))) PasswordEdit()->clear();
    QWidget::closeEvent(event);
}
