#pragma once
// The approved-addresses dialog: edits the list of client addresses that a running server
// approves, kept by the server as its record "%ipfilter". Init asks the server for the record
// and shows the dialog at once; the answer arrives later through Receive. The user adds,
// edits in place and deletes rows; Save sends the whole list back and closes the dialog.
// While the list asked for by Init has not arrived (or could not be asked for) the list takes no
// edits and Save sends nothing: saving the empty list would wipe the server's. The same holds
// while the server is stopped; once it runs again the dialog asks for the list by itself.
// At most one exists: ui::IPFilterDialog() answers it (creating it), Existing() never creates.
#include <QString>
#include <QStringList>
#include <QWidget>

class Button;
class MediumList;
class MediumStatic;
namespace FormBuilder {
class Form;
}

class IPFilterDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int DesignWidth = 280;
    static constexpr int DesignHeight = 384;

    // Builds the dialog, opens its controls and shows it. Use ui::IPFilterDialog() instead.
    explicit IPFilterDialog(QWidget* parent = nullptr);
    ~IPFilterDialog() override;

    void Layout();
    void CreateControls();
    void _CreateControls0();

    MediumList* IPList() const;
    MediumStatic* headline() const;
    Button* SaveButton() const;
    Button* CancelButton() const;
    Button* AddButton() const;
    Button* DeleteButton() const;
    // Empty once the list is shown; until then it says why nothing can be edited.
    MediumStatic* LoadingTx() const;

    void IPList_Open();
    void IPList_Change();
    QString headline_WordID();
    void SaveButton_Action();
    void CancelButton_Action();
    void AddButton_Action();
    void DeleteButton_Action();

    // Ends an edit in progress, then sends the rows as the record and closes. A row holding a
    // control character, or a record that could not be sent, keeps the dialog open with a
    // message and its rows.
    void Save();
    // Appends a row for each address of the record (after the rows already shown).
    void Set(const QString& record);
    // Edits the list of server serverID: asks it for its record and shows the dialog.
    void Init(const QString& serverID);

    QString mServerID; // set by Init; "" in a dialog not opened through Init

    // Whether the record asked for by Init has not arrived yet.
    bool Pending() const { return pending_; }
    // Whether the list may be edited and saved: no Init, or Init's record arrived.
    bool Ready() const { return ready_; }

    // The open dialog, or nullptr; never creates one.
    static IPFilterDialog* Existing();
    // A "%ipfilter" record from server serverID. The open dialog takes it only as the answer to
    // its own pending request (same server, first answer); answers whether it was taken. Any
    // other record, and every record while no dialog is open, is left to the caller to drop
    // and report: a record never opens a dialog.
    static bool Receive(const QString& serverID, const QString& record);
    // Server serverID stopped: the open dialog of that server stops waiting for its list, takes no
    // edits and says so; the rows it shows, edited or not, stay.
    static void ServerStopped(const QString& serverID);
    // Server serverID runs again: the open dialog of that server, when it takes no edits for want
    // of the list, asks for it anew. The list that comes replaces the rows only when they are
    // still those of the list shown before (the user's edits stay).
    static void ServerRunning(const QString& serverID);

private:
    QWidget* content_ = nullptr;
    FormBuilder::Form* form_ = nullptr;
    // Inputs on or off, with the waiting text loadingText ("" when ready).
    void enableInputs(bool enabled, const QString& loadingText);
    // Asks mServerID for the list; the dialog waits for it.
    void request();
    QStringList rows() const;

    bool pending_ = false;
    bool ready_ = true;
    // A list arrived, and the rows it left on show (edits since then make the rows differ).
    bool received_ = false;
    QStringList receivedRows_;
};

namespace ui {
// The open approved-addresses dialog, or a new one (which shows itself).
::IPFilterDialog& IPFilterDialog();
} // namespace ui
