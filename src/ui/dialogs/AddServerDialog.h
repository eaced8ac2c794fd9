#pragma once
// The add-server dialog: asks for a display name and, optionally, a data folder, draws a free
// ID and base port, writes the configuration record, reloads the server list and selects the
// new server in the main window. A new dialog is made for every use (ui::ShowAddServerDialog);
// it deletes itself when it closes.
#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>

class Button;
class MediumEdit;
class MediumStatic;
class MenuBar1;
namespace FormBuilder {
class Form;
}
namespace widgets {
class Label;
}

class AddServerDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int DesignWidth = 340;
    static constexpr int DesignHeight = 204;

    // Builds the frame and the controls, then runs Event_Open. Placement follows parent (the
    // main window) when there is one. The caller shows the dialog.
    explicit AddServerDialog(QWidget* parent = nullptr);
    ~AddServerDialog() override;

    // Shell path of the chosen data folder; "" = the default folder.
    QString NewDataPath;

    void Layout();
    void CreateControls();
    void _CreateControls0();

    MediumEdit* NameEdit() const;
    MediumStatic* Label11() const;
    Button* SelectFolderButton() const;
    MediumStatic* DataPathTx() const;
    Button* GeneralSaveButton() const;
    Button* GeneralCancelButton() const;
    MediumStatic* StaticText112() const;
    MediumStatic* Label111() const;
    // The menu bar the dialog carries; its items are handled by the main window only.
    MenuBar1* menuBar1() const { return menuBar_; }

    void SelectFolderButton_Action();
    void DataPathTx_MouseEnter();
    void DataPathTx_MouseExit();
    bool DataPathTx_MouseDown(qint64 x, qint64 y);
    void DataPathTx_MouseUp(qint64 x, qint64 y);
    void GeneralSaveButton_Action();
    void GeneralCancelButton_Action();
    QString StaticText112_WordID();

    void Event_Open();
    // Adds the configuration; true when it was written and the dialog closed.
    bool Save();
    static qint64 GetFreePort();
    static QString GetFreeUID();
    static bool CheckFreeUID(const QString& id);

    // --- the rules behind the operations above ---

    // Where new IDs come from; by default the application's CreateUID.
    static std::function<QString()>& UIDSource();
    // How often GetFreeUID draws before it gives up.
    static constexpr int MaxUIDDraws = 1000;
    // The first drawn candidate that is not in taken (upper-case IDs); "" when a draw comes back
    // empty (the source failed) or MaxUIDDraws candidates were all taken.
    static QString FreeUIDFrom(const std::function<QString()>& draw, const QSet<QString>& taken);
    // IDs of the loaded servers and of every configuration key in the registry, in upper case.
    static QSet<QString> TakenUIDs();

    // The lowest and highest base port the General page accepts.
    static constexpr qint64 MinBasePort = 10000;
    static constexpr qint64 MaxBasePort = 44000;
    // 36000 for the first configuration, else 500 above the highest base port in use; above
    // MaxBasePort the lowest multiple of 500 in MinBasePort..MaxBasePort whose ports do not
    // overlap a configuration's; 0 when there is none.
    static qint64 FreePortFor(const QList<qint64>& basePortsInUse);

    // Writes the record (default value, "Name", "BasePort", "DataPath", in this order) under a
    // new key for id. On a refused step the key is deleted again; answers whether all was written.
    static bool WriteConfiguration(const QString& id, const QString& name, qint64 basePort,
                                   const QString& dataPath);

    // Shown when no base port is left for another configuration.
    static QString NoFreePortMessage();

private:
    FormBuilder::Form* form_ = nullptr;
    QWidget* content_ = nullptr;
    MenuBar1* menuBar_ = nullptr;
};
