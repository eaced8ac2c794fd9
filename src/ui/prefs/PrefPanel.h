#pragma once
// The preferences window: edits one configured server. A navigation list on the left chooses
// the page that the page panel MainPanel shows (0 the prompt, 1 General, 3 Modules, 4 Database,
// 5 Backup, 6 Server; page 2 is never shown). The General, Server and Backup pages are backed
// by a page controller (PrefPage) that lives while its page is shown. One window at a time:
// PrefPanel::Instance() creates it, Existing() never does; it deletes itself when it closes.
//
// The layout (PrefPanelLayout.cpp) binds every control event to a member handler below. The
// handlers of each page live in the page's own file (PrefPanelGeneral.cpp, PrefPanelServer.cpp,
// PrefPanelBackup.cpp, PrefPanelDatabase.cpp, PrefPanelModules.cpp); opening, navigation,
// closing and record routing live in PrefPanel.cpp.
#include "ui/prefs/PrefPage.h"
#include "widgets/Fields.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class Button;
class MediumList;
class MediumStatic;
class MenuBar1;
class SmallStatic;
class SystemPop;
namespace FormBuilder {
class Form;
}
namespace widgets {
class CheckBox;
class PagePanel;
} // namespace widgets

// The hour check boxes of the Backup page: a MediumCheck that knows its element index.
class PrefPanelBackupTime : public MediumCheck {
public:
    PrefPanelBackupTime(int index, QWidget* parent) : MediumCheck(parent), Index(index) {}
    QString className() const override { return QStringLiteral("PrefPanel.BackupTime"); }
    const int Index;
};

class PrefPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int DesignWidth = 630;
    static constexpr int DesignHeight = 420;

    // The window: the one open, else a new one (built, opened and shown). Construction
    // failures pass to the caller.
    static PrefPanel* Instance();
    // The open window, or nullptr; never creates one.
    static PrefPanel* Existing();
    ~PrefPanel() override;

    // Where page controllers come from: page 1 (General), 5 (Backup) or 6 (Server) for the
    // server ID. nullptr = no controller for that page. Tests replace it; the default makes the
    // program's controllers.
    using PageFactory = std::function<std::unique_ptr<PrefPage>(int page, const QString& serverID)>;
    static PageFactory& Factory();
    static std::unique_ptr<PrefPage> DefaultPage(int page, const QString& serverID);

    // ---- Properties
    qint64 LastPage = 0;
    const QString& ServerID() const { return serverID_; }
    PrefPage* PrefGeneral() const { return prefGeneral_.get(); }
    PrefPage* PrefServer() const { return prefServer_.get(); }
    PrefPage* PrefBackup() const { return prefBackup_.get(); }

    // ---- Layout
    void Layout();
    void CreateControls();
    void _CreateControls0();
    void _CreateControls1();
    void _CreateControls2();
    FormBuilder::Form& form() const { return *form_; }
    MenuBar1* menuBar1() const { return menuBar_; }

    // ---- Control accessors (creation order)
    MediumList* NavigationList() const;
    widgets::PagePanel* MainPanel() const;
    MediumStatic* StaticText1() const;
    MediumEdit* ServerInternalPortEdit() const;
    MediumStatic* MediumStatic2() const;
    SmallStatic* SmallStatic4() const;
    MediumStatic* MediumStatic19() const;
    MediumStatic* MediumStatic20() const;
    MediumStatic* MediumStatic21() const;
    MediumStatic* SmallStatic23() const;
    SystemPop* BackupCyclePop() const;
    SmallStatic* SmallStatic36() const;
    MediumStatic* BackupTargetTx() const;
    SmallStatic* StaticText6() const;
    MediumEdit* ServerInternalIPEdit() const;
    MediumCheck* ServerInternalAccessCheck() const;
    MediumCheck* ServerFilterCheck() const;
    SmallStatic* SmallStatic221() const;
    SmallStatic* SmallStatic222() const;
    SmallStatic* SmallStatic223() const;
    MediumList* ModulesList() const;
    MediumStatic* MediumStatic55() const;
    MediumCheck* BackupTime(qint64 index) const;
    SmallStatic* SmallStatic41() const;
    SmallStatic* SmallStatic42() const;
    MediumCheck* ServerTANCheck() const;
    MediumEdit* ServerExternalPortEdit() const;
    MediumCheck* ServerExternalAccessCheck() const;
    MediumCheck* ServerPasswordQualityCheck() const;
    MediumStatic* ServerInternalPortTx() const;
    MediumStatic* ServerExternalPortTx() const;
    Button* ServerFilterButton() const;
    Button* BackupSelectFolderButton() const;
    MediumEdit* ServerExternalIPEdit() const;
    MediumCheck* ServerInternalIPCheck() const;
    MediumCheck* ServerExternalIPCheck() const;
    MediumEdit* GeneralIDEdit() const;
    MediumEdit* GeneralNameEdit() const;
    MediumEdit* GeneralPortEdit() const;
    MediumStatic* Label1() const;
    MediumStatic* Label11() const;
    MediumStatic* Label111() const;
    SmallStatic* SmallStatic5() const;
    MediumStatic* GeneralDataPathTx() const;
    SmallStatic* SmallStatic43() const;
    Button* GeneralSelectFolderButton() const;
    Button* GeneralSaveButton() const;
    Button* GeneralCancelButton() const;
    Button* DatabaseReindexButton() const;
    Button* DatabaseReindexButton1() const;
    Button* DatabaseReindexButton11() const;
    Button* BackupSaveButton() const;
    Button* BackupCancelButton() const;
    SystemPop* BackupKeepPop() const;
    SmallStatic* SmallStatic37() const;
    Button* ServerCancelButton() const;
    Button* ServerSaveButton() const;
    MediumCheck* BackupKeepFirstBackupOfMonth() const;
    Button* ModuleAdd() const;
    Button* ModuleEdit() const;
    Button* ModuleDeactivate() const;
    Button* ModuleShowFolder() const;
    widgets::CheckBox* GeneralAutoStart() const;
    Button* Database_Tuning() const;
    SmallStatic* SmallStatic224() const;
    MediumStatic* Headline() const;
    // What the Server and Backup pages show while they wait for the server's record.
    SmallStatic* ServerLoadingTx() const;
    SmallStatic* BackupLoadingTx() const;
    // What the Database page shows while its server is stopped.
    SmallStatic* DatabaseStoppedTx() const;

    // ---- Event handlers. Aliases bind the routine they behave as (ServerInternalIPEdit's
    // TextChange runs ServerInternalPortEdit_TextChange, and so on).
    // Window (PrefPanel.cpp)
    void NavigationList_Open();
    void NavigationList_Change();
    void BackupCyclePop_Open();
    void BackupKeepPop_Open();
    void BackupTime_Open(int index);
    void ServerFilterButton_eOpen();
    // The fixed word id of a label or check box ("" for a name without one).
    static QString WordID(const QString& control);
    // Link labels (BackupTargetTx, GeneralDataPathTx): underline while hovered, take the press.
    void LinkLabel_MouseEnter(QWidget* label);
    void LinkLabel_MouseExit(QWidget* label);
    bool LinkLabel_MouseDown(QWidget* label);

    // General page (PrefPanelGeneral.cpp); also GeneralPortEdit, GeneralAutoStart
    void GeneralNameEdit_TextChange();
    void GeneralDataPathTx_MouseUp(qint64 x, qint64 y);
    void GeneralSelectFolderButton_Action();
    void GeneralSaveButton_Action();
    void GeneralCancelButton_Action();

    // Server page (PrefPanelServer.cpp); ServerInternalPortEdit_TextChange also serves
    // ServerInternalIPEdit, ServerTANCheck, ServerExternalPortEdit, ServerPasswordQualityCheck,
    // ServerExternalIPEdit
    void ServerInternalPortEdit_TextChange();
    void ServerInternalAccessCheck_Action();
    void ServerFilterCheck_Action();
    void ServerExternalAccessCheck_Action();
    void ServerFilterButton_Action();
    void ServerInternalIPCheck_Action();
    void ServerExternalIPCheck_Action();
    void ServerCancelButton_Action();
    void ServerSaveButton_Action();

    // Backup page (PrefPanelBackup.cpp); BackupKeepPop_Change also serves
    // BackupKeepFirstBackupOfMonth
    void BackupCyclePop_Change();
    void BackupTargetTx_MouseUp(qint64 x, qint64 y);
    void BackupTime_Action(int index);
    void BackupSelectFolderButton_Action();
    void BackupSaveButton_Action();
    void BackupCancelButton_Action();
    void BackupKeepPop_Change();

    // Database page (PrefPanelDatabase.cpp)
    void DatabaseReindexButton_Action();
    void DatabaseReindexButton1_Action();
    void DatabaseReindexButton11_Action();
    void Database_Tuning_Action();
    // The three database commands follow the window's server: open while it runs; greyed while it
    // is stopped, with the page saying why. The tuning file needs no server and stays open.
    void DatabaseServerRunning(bool running);

    // Modules page (PrefPanelModules.cpp)
    void ModulesList_DoubleClick();
    void ModulesList_Change();
    void ModuleAdd_Action();
    void ModuleEdit_Action();
    void ModuleDeactivate_Action();
    void ModuleShowFolder_Action();
    // Fills the module list of the window's server.
    void ShowModule();

    // ---- Window events
    void Event_Open();
    // Both run SaveLast and clear HandleModule::PrefPanelVisible; the window always closes.
    bool Event_CancelClose(bool appQuitting);
    void Event_Close();
    void Event_EnableMenuItems() {}

    // ---- Operations
    // Targets the window at server number serverNum (0: keeps ServerID) and the page with key
    // (""/0: no page), then shows and raises it. A number outside the list changes nothing.
    void Set(qint64 serverNum, const QString& key);
    // A preference record (key 0x02 record) that arrived from server serverID: applied only by
    // the page whose request it answers; anything else is dropped with one report line.
    void SetV(const QString& serverID, const QString& data);
    // Server serverID stopped: its pages stop waiting for their records and take no edits; the
    // Database page's commands are greyed.
    void ServerStopped(const QString& serverID);
    // Server serverID runs again: its pages that have no record to show ask for it anew; the
    // Database page's commands open again.
    void ServerRunning(const QString& serverID);
    // Deals with the page being left; True when it may be left.
    bool SaveLast();
    // The quit check's question: offers to save a modified page, changing nothing else; True when
    // the quit may close the window (not saving, or saved). A failed save keeps the program.
    bool MayQuit();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    PrefPanel();
    // The page controller slot of page 1, 5 or 6 (nullptr for others).
    std::unique_ptr<PrefPage>* slot(qint64 page);
    // Selects the navigation row of the page shown, without running the navigation.
    void reselectShownPage();

    static QPointer<PrefPanel> instance_;
    FormBuilder::Form* form_ = nullptr;
    QWidget* content_ = nullptr;
    MenuBar1* menuBar_ = nullptr;
    QString serverID_;
    std::unique_ptr<PrefPage> prefGeneral_;
    std::unique_ptr<PrefPage> prefServer_;
    std::unique_ptr<PrefPage> prefBackup_;
};
