#pragma once
// The module export dialog: shows the module information ("minfo") of the module open in an
// editor, writes the edited information back into that module and saves an exported copy that
// carries a protection flag, an optional password digest and the release date to a file the
// user chooses. The editor makes a new dialog for every export (ui::ShowModuleExport), shows it
// and never waits for it; the dialog deletes itself when it closes.
#include "modules/Stack.h"

#include <QPointer>
#include <QString>
#include <QWidget>

class Button;
class MediumCheck;
class MediumEdit;
class MediumStatic;
class FieldCaptionStatic;
class ModuleManager;
namespace FormBuilder {
class Form;
}
namespace widgets {
class Label;
}

class ModuleExportDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int DesignWidth = 400;
    static constexpr int DesignHeight = 434;

    // Builds the frame and the controls and opens them. The caller shows the dialog, then
    // calls Set.
    explicit ModuleExportDialog(QWidget* parent = nullptr);
    ~ModuleExportDialog() override;

    // The editor that opened the dialog; cleared when the dialog closes. An editor that is
    // deleted meanwhile clears it too.
    QPointer<ModuleManager> mModuleManager;

    void Layout();
    void CreateControls();
    void _CreateControls0();

    // The controls, in creation order.
    Button* ExportBut() const;
    Button* CancelBut() const;
    MediumStatic* ModuleNameTx() const;
    MediumEdit* ModuleNameEdit() const;
    MediumEdit* Version1Edit() const;
    MediumCheck* ProtectedCheck() const;
    FieldCaptionStatic* StaticText1() const;
    FieldCaptionStatic* StaticText11() const;
    FieldCaptionStatic* StaticText114() const;
    MediumEdit* ModuleIDEdit() const;
    FieldCaptionStatic* StaticText115() const;
    MediumEdit* DeveloperEdit() const;
    MediumEdit* EmailEdit() const;
    FieldCaptionStatic* StaticText116() const;
    FieldCaptionStatic* StaticText1142() const;
    MediumEdit* URLEdit() const;
    FieldCaptionStatic* StaticText1151() const;
    MediumEdit* Version2Edit() const;
    MediumEdit* Version3Edit() const;
    FieldCaptionStatic* StaticText1152() const;
    FieldCaptionStatic* StaticText11521() const;
    MediumCheck* BetaCheck() const;
    FieldCaptionStatic* StaticText111() const;
    widgets::Label* StaticText11522() const;
    MediumEdit* BetaVersionEdit() const;
    MediumEdit* PasswordEdit() const;
    FieldCaptionStatic* StaticText11511() const;
    // The form's table, for code that walks every control.
    FormBuilder::Form* form() const { return form_; }

    void ExportBut_Action();
    void CancelBut_Action();
    QString ModuleNameTx_WordID();
    void ProtectedCheck_Action();
    bool ModuleIDEdit_KeyDown(const QString& key);
    void BetaCheck_Action();
    bool StaticText11522_MouseDown(qint64 x, qint64 y);
    void StaticText11522_MouseUp(qint64 x, qint64 y);

    // Stores the editor, then fills the form from its module's "minfo" (a module without one
    // changes nothing). No editor, or an editor without a module: NilObjectException, after
    // the editor has been stored.
    void Set(ModuleManager* manager);
    // Checks the required fields, writes the information back into the editor's module, saves
    // the exported copy where the user chooses and closes the dialog.
    void Export();

    // --- the rules behind the operations above ---

    // The message shown when a required field is empty (the same in every language).
    static QString RequiredFieldsMessage();
    // The number a field's text begins with, truncated, as plain decimal text ("07" gives "7",
    // "" and letters give "0").
    static QString NumericValue(const QString& text);
    // A part of the module version: NumericValue, with a negative number taken as 0, so that
    // "version" is always three whole numbers of 0 or more.
    static QString VersionPart(const QString& text);
    // The stored password digest: Base64 of the MD5 of the UTF-8 bytes (24 characters). This is
    // a marker of the exported file's format, not a protection: unsalted and quick to guess.
    static QString PasswordDigest(const QString& password);
    // Fills the form from module's "minfo" (nothing when there is none).
    void Fill(const StackPtr& module);
    // The module information as the form holds it (without "protected", "pw", "releasedate").
    StackPtr InfoTree() const;

protected:
    // Event_Close: whatever closed the dialog, it lets go of the editor and the module.
    void closeEvent(QCloseEvent* event) override;

private:
    FormBuilder::Form* form_ = nullptr;
    // The module the form was filled from: the copy is still written from it when the editor
    // has gone by the time of Export.
    StackPtr module_;
};
