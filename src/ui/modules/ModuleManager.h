#pragma once
// The module editor: one independent window per module file of a server's Modules folder, showing
// the module as a tree. The user removes, reorders (Ctrl+Up/Down), copies and pastes items, saves
// the module back into the folder it was read from and starts the export dialog.
//
// Every change is made in mStack first; ReOpen then rebuilds the tree, keeping the open rows and
// the selected row by their dotted paths (column 3 of each row).
#include "modules/Stack.h"

#include <QHash>
#include <QString>
#include <QWidget>

#include <functional>

class Button;
class MediumList;
class MediumStatic;
class QCloseEvent;
namespace FormBuilder {
class Form;
}

class ModuleManager : public QWidget {
    Q_OBJECT
public:
    static constexpr int DesignWidth = 396;
    static constexpr int DesignHeight = 460;
    static constexpr int MinHeight = 304;

    // Builds the window (title, frame, the eight controls, the menu handlers, an empty tree) and
    // shows it. The window deletes itself when it closes.
    explicit ModuleManager(QWidget* parent = nullptr);
    ~ModuleManager() override;

    void Layout();
    void CreateControls();
    void _CreateControls0();

    MediumList* ObjectList() const;
    Button* SaveBut() const;
    Button* CancelBut() const;
    MediumStatic* ModuleNameTx() const;
    Button* DeleteBut() const;
    Button* CopyBut() const;
    Button* PasteBut() const;
    Button* ExportBut() const;

    bool ObjectList_KeyDown(const QString& key);
    void ObjectList_ExpandRow(qint64 row);
    void ObjectList_Change();
    bool ObjectList_CellBackgroundPaint(qint64 row, qint64 column);
    void SaveBut_Action();
    void CancelBut_Action();
    void DeleteBut_Action();
    void CopyBut_Action();
    void PasteBut_Action();
    void ExportBut_Action();

    void AddMenuHandlers();
    void Event_EnableMenuItems();
    // True keeps the window open.
    bool Event_CancelClose(bool appQuitting);
    void Event_Open();

    bool _MenuSave_Action();
    bool _FileCloseWindow_Action();
    bool _EditCreateUpdateItem_Action();
    bool _FileReload_Action();
    bool _EditPasteStack_Action();
    bool _EditCopyStack_Action();
    // Runs the menu handler registered under that item name (case ignored); False when none is.
    bool RunMenuHandler(const QString& itemName);

    // Opens the module file of that name from the editor's Modules folder; with fill, fills the tree.
    void Set(const QString& fileName, bool fill);
    // Refills the tree keeping open rows and the selection; with markModified, marks the module changed.
    void ReOpen(bool markModified);
    void FillList();
    // Writes the module into the folder it was read from. Answers whether it was written; only
    // then the module counts as unchanged and the window closes.
    bool Save();
    void DieWithError(qint32 errorNumber);
    static QString GroupToText(const QString& key);
    void OpenModule(const QString& file);
    // True, after telling the user, when the module is protected ("minfo.protected").
    bool DieOnProtection();

    // The Modules folder the editor reads from ("" = the one of the server selected in the main
    // window). Set by the entry point before Set.
    void SetModulesFolder(const QString& folder) { modulesFolder_ = folder; }
    const QString& ModulesFolder() const { return modulesFolder_; }

    // True while the window is closing (or closed) and must not be used.
    bool IsClosing() const { return closing_; }

    StackPtr mStack;
    QString Path;
    QString Name;
    bool Modified = false;
    QString FileName;
    bool IsVmod = false;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ExportLanguage();
    void ImportLanguage();
    // Modified, the window's modified mark and SaveBut together.
    void setModifiedState(bool modified);
    void moveSelected(qint64 direction);

    FormBuilder::Form* form_ = nullptr;
    QString modulesFolder_;
    QHash<QString, std::function<bool()>> menuHandlers_; // lower-cased item name -> handler
    bool closing_ = false;
    bool inCloseEvent_ = false;
    // The modifiers of the key press the list is handling (its key event carries only the text).
    Qt::KeyboardModifiers keyModifiers_;
    bool haveKeyModifiers_ = false;
};
