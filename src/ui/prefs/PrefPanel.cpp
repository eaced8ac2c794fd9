/*
 * Creates the single preferences window, switches its pages, hands incoming records to the page
 * that asked for them, and closes it. A change of selection in the navigation list runs
 * NavigationList_Change, which settles the old page through SaveLast before it checks the server
 * and builds the new page's controller. LastPage names the slot that SaveLast and MayQuit look in,
 * so it has to match the page whose controller is alive. serverID_ is the target for the next
 * controller, while a living controller keeps the server it was made with, so server stops,
 * restarts and records are matched against the controller's own ID.
 */
#include "ui/prefs/PrefPanel.h"
#include "ui/WindowLook.h"

#include "app/BuilderModule.h"
#include "app/HandleModule.h"
#include "app/Keyword.h"
#include "app/Loc.h"
#include "platform/Prompt.h"
#include "server/ServerClass.h"
#include "server/VVuzevav.h"
#include "ui/dialogs/LinkLabel.h"
#include "ui/EntryPoints.h"
#include "ui/main/MenuBar1.h"
#include "ui/prefs/PrefBackupClass.h"
#include "ui/prefs/PrefGeneralClass.h"
#include "ui/prefs/PrefRouter.h"
#include "ui/prefs/PrefServerClass.h"
#include "ui/QuitCheck.h"
#include "widgets/Widgets.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalBlocker>
#include <QVBoxLayout>

// Becomes null by itself when the widget is destroyed, so Existing() cannot hand out a deleted
// window.
QPointer<PrefPanel> PrefPanel::instance_;

namespace {

// The navigation rows, top to bottom: text, key (column 1) and the page it shows.
struct NavRow {
    // A function pointer carries no default arguments, so NavigationList_Open passes an empty
    // string explicitly.
    QString (*text)(const QString&);
    const char* key;
    int page;
};
// A key added here also needs a branch in NavigationList_Change, or choosing its row shows no
// page; a page with a controller needs a case in slot() as well.
const NavRow kNavRows[] = {
    {&Loc::PrefPanelGeneral, "general", 1}, {&Loc::PrefPanelModules, "module", 3},
    {&Loc::PrefPanelServer, "server", 6},   {&Loc::PrefPanelDatabase, "database", 4},
    {&Loc::PrefPanelBackup, "backup", 5},
};

// The word ids of the labels and check boxes; nothing in the program asks for them.
struct WordIDRow {
    const char* control;
    const char* id;
};
const WordIDRow kWordIDs[] = {
    {"StaticText1", "prep.list.selc"},
    {"MediumStatic2", "prep.serv"},
    {"SmallStatic4", "prep.serv.help"},
    {"SmallStatic5", "prep.serv.help"},
    {"MediumStatic19", "prep.prog"},
    {"MediumStatic20", "prep.dbas"},
    {"SmallStatic36", "prep.back.intv"},
    {"SmallStatic42", "prep.back.intv"},
    {"SmallStatic43", "prep.back.intv"},
    {"StaticText6", "prep.prog.home"},
    {"ServerInternalAccessCheck", "prep.serv.port"},
    {"ServerExternalAccessCheck", "prep.serv.port"},
    {"ServerInternalIPCheck", "prep.serv.port"},
    {"ServerExternalIPCheck", "prep.serv.port"},
    {"SmallStatic221", "prep.dbas.indx.help"},
    {"SmallStatic222", "prep.dbas.dump.hwin"},
    {"SmallStatic224", "prep.dbas.dump.hwin"},
    {"SmallStatic223", "prep.dbas.load.hwin"},
    {"MediumStatic55", "prep.modu"},
    {"SmallStatic41", "prep.back.time"},
    {"ServerInternalPortTx", "prep.prog.code"},
    {"ServerExternalPortTx", "prep.prog.code"},
    {"SmallStatic37", "prep.back.dura"},
    {"Headline", "prep.pref"},
};

// The key of a navigation row: column 1 up to the first blank.
QString rowKey(const QString& cell) {
    // "backup 2" gives "backup"; a cell without a blank is the key as it stands.
    const qsizetype blank = cell.indexOf(QLatin1Char(' '));
    return blank < 0 ? cell : cell.left(blank);
}

} // namespace

// ---------------------------------------------------------------- creation

PrefPanel* PrefPanel::Instance() {
    if (instance_) return instance_;
    auto* window = new PrefPanel();
    // Registered before Event_Open and show, so code they run finds this window through
    // Existing(). During the constructor Existing() still answers nullptr, which the open handlers
    // run by form_->open() must allow for.
    instance_ = window;
    ui::QuitCheck::Join(window, [window] { return window->MayQuit(); });
    window->Event_Open();
    window->show();
    return window;
}

PrefPanel* PrefPanel::Existing() {
    return instance_;
}

PrefPanel::PrefPanel() : QWidget(nullptr) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("PrefPanel"));
    Layout();
    CreateControls();
    // form_ starts as nullptr and Layout does not set it, so one of the _CreateControls steps must
    // have done so by now.
    form_->open();
}

PrefPanel::~PrefPanel() {
    // Controllers first: they may still reach the controls while they go.
    prefGeneral_.reset();
    prefServer_.reset();
    prefBackup_.reset();
}

// Returns a reference to one shared object, so assigning to it changes where all later controllers
// come from. An empty function is allowed: NavigationList_Change then shows the page without a
// controller.
PrefPanel::PageFactory& PrefPanel::Factory() {
    static PageFactory factory = &PrefPanel::DefaultPage;
    return factory;
}

// The controllers get the window from Existing(), so this has to run after Instance() has
// registered it.
std::unique_ptr<PrefPage> PrefPanel::DefaultPage(int page, const QString& serverID) {
    switch (page) {
    case 1:
        return std::make_unique<PrefGeneralClass>(Existing(), serverID);
    case 5:
        return std::make_unique<PrefBackupClass>(Existing(), serverID);
    case 6:
        return std::make_unique<PrefServerClass>(Existing(), serverID);
    default:
        return nullptr;
    }
}

void PrefPanel::Layout() {
    // A document window with close and minimize boxes, not resizable, white.
    ui::SetUpFrame(this, Loc::PrefPanelTitle(),
                   Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                       Qt::WindowMinimizeButtonHint);
    menuBar_ = new MenuBar1(this);
    content_ = ui::PlaceMenuBarAbove(this, menuBar_, {DesignWidth, DesignHeight});
    content_->setObjectName(QStringLiteral("PrefPanelContent"));

    // Centred on the primary screen.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // The size has to be settled before width() and height() are used for centring. On an
        // available area of 1920 x 1040 at (0, 0) the centre is (959, 519), so a 630 x 440 window
        // goes to (644, 299).
        adjustSize();
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
}

void PrefPanel::CreateControls() {
    _CreateControls0();
    _CreateControls1();
    _CreateControls2();
}

// Returns the address of the owning pointer, so callers can replace or drop the controller. A null
// result means the page has no controller at all; a slot that holds null means that none exists at
// the moment.
std::unique_ptr<PrefPage>* PrefPanel::slot(qint64 page) {
    switch (page) {
    case 1:
        return &prefGeneral_;
    case 5:
        return &prefBackup_;
    case 6:
        return &prefServer_;
    default:
        return nullptr;
    }
}

// ---------------------------------------------------------------- open handlers

void PrefPanel::NavigationList_Open() {
    MediumList* list = NavigationList();
    for (const NavRow& row : kNavRows)
        list->Add(row.text({}), QString::fromLatin1(row.key));
    // No row and the prompt page agree with LastPage, which starts at 0.
    list->SetListIndex(-1);
    MainPanel()->SetValue(0);
}

void PrefPanel::BackupCyclePop_Open() {
    SystemPop* pop = BackupCyclePop();
    pop->Add(Loc::PrefPanelBackupIntervalMulti(), QStringLiteral("multi"));
    pop->Add(Loc::PrefPanelBackupIntervalDaily(), QStringLiteral("daily"));
    pop->Add(Loc::PrefPanelBackupIntervalWeekly(), QStringLiteral("weekly"));
    pop->Add(Loc::PrefPanelBackupIntervalMonthly(), QStringLiteral("monthly"));
    pop->Add(QStringLiteral("no Backup"), QStringLiteral("none"));
    pop->SetListIndex(0);
}

void PrefPanel::BackupKeepPop_Open() {
    SystemPop* pop = BackupKeepPop();
    for (const char* n : {"1", "3", "7", "14", "30", "60"})
        pop->Add(QString::fromLatin1(n), QString::fromLatin1(n));
    // The index counts from 0, so this selects "7".
    pop->SetListIndex(2);
}

void PrefPanel::BackupTime_Open(int index) {
    // Every schedule written holds hour 0 (the writer always lists it): the box says so and
    // takes no edit that saving would not keep.
    if (index == 0) {
        BackupTime(0)->setChecked(true);
        BackupTime(0)->setEnabled(false);
    }
}

void PrefPanel::ServerFilterButton_eOpen() {
    guarded("PrefPanel.ServerFilterButton.eOpen", [&] { ServerFilterButton()->Enable(false); });
}

QString PrefPanel::WordID(const QString& control) {
    for (const WordIDRow& row : kWordIDs)
        if (control.compare(QLatin1String(row.control), Qt::CaseInsensitive) == 0)
            return QString::fromLatin1(row.id);
    return {};
}

void PrefPanel::LinkLabel_MouseEnter(QWidget* label) {
    ui::SetLinkUnderline(label, true);
}
void PrefPanel::LinkLabel_MouseExit(QWidget* label) {
    ui::SetLinkUnderline(label, false);
}
// True claims the press; the link acts on release, as in BackupTargetTx_MouseUp.
bool PrefPanel::LinkLabel_MouseDown(QWidget*) {
    return true;
}

// ---------------------------------------------------------------- navigation

void PrefPanel::reselectShownPage() {
    MediumList* list = NavigationList();
    // Stays -1, which clears the selection, when no row belongs to LastPage. With LastPage 5 the
    // nav entry "backup" matches, and in the order filled by NavigationList_Open that is row 4.
    qint64 row = -1;
    for (qint64 i = 0; i < list->ListCount(); ++i) {
        const QString key = rowKey(list->GetR(i));
        for (const NavRow& nav : kNavRows)
            if (nav.page == LastPage && key.compare(QLatin1String(nav.key), Qt::CaseInsensitive) == 0)
                row = i;
        if (row >= 0) break;
    }
    // Without the blocker the selection change would run NavigationList_Change again, and with it
    // the save question that has just ended in a failed save.
    const QSignalBlocker block(list);
    list->SetListIndex(row);
}

void PrefPanel::NavigationList_Change() {
    guarded("PrefPanel.NavigationList.Change", [&] {
        // Comes before the new selection is read, because the page being left is known only
        // through LastPage. Once this succeeds, LastPage is 0 and the old controller is gone,
        // whatever happens to the new choice.
        if (!SaveLast()) {
            // The page being left stays: so does its row, and choosing another row asks again.
            reselectShownPage();
            return;
        }
        MediumList* list = NavigationList();
        const qint64 index = list->ListIndex();
        if (index < 0) {
            MainPanel()->SetValue(0);
            LastPage = 0;
            return;
        }
        const QString key = rowKey(list->GetR(index));
        auto is = [&](const char* k) { return key.compare(QLatin1String(k), Qt::CaseInsensitive) == 0; };
        int page = -1;
        if (is("general")) {
            page = 1;
        } else if (is("module")) {
            page = 3;
        } else if (is("database") || is("backup") || is("server")) {
            // These pages work on the running server.
            const qint64 num = VVuzevav::ServerNum(serverID_);
            // The range test stands before at(), so a number outside the list counts as not
            // running instead of reaching the lookup.
            const bool active =
                num >= 1 && num <= VVuzevav::Server.upperBound() &&
                VVuzevav::Server.at(num)->Status.compare(QLatin1String("active"), Qt::CaseInsensitive) == 0;
            // The old page has already been dropped, so a refused choice ends on the prompt page
            // and does not return to the previous one. The nested change finds LastPage 0 and asks
            // nothing.
            if (!active) {
                platform::prompt().message(Loc::PrefPanelServerStartFirst());
                list->SetListIndex(-1); // the nested change shows page 0
                MainPanel()->SetValue(0);
                return;
            }
            page = is("database") ? 4 : is("backup") ? 5 : 6;
        } else {
            return; // no such row
        }
        MainPanel()->SetValue(page);
        if (page == 4) DatabaseServerRunning(true); // it opens only while the server runs
        // The slot is filled only once the controller is fully built; until then PrefServer() and
        // PrefBackup() answer nullptr and SetV drops a record for the page. LastPage follows
        // later, so a factory that throws leaves SaveLast nothing to ask about.
        if (auto* s = slot(page)) *s = Factory() ? Factory()(page, serverID_) : nullptr;
        if (page == 3) ShowModule();
        LastPage = page;
    });
}

// Each path that returns True leaves LastPage at 0, so a second call passes without a question.
// When Save fails, the controller and LastPage stay as they were, and the user's edits with them.
bool PrefPanel::SaveLast() {
    return guarded("PrefPanel.SaveLast", [&]() -> bool {
        std::unique_ptr<PrefPage>* s = slot(LastPage);
        if (!s) {
            LastPage = 0;
            return true;
        }
        PrefPage* page = s->get();
        if (!page || !page->HasChanges()) {
            s->reset();
            LastPage = 0;
            return true;
        }
        const QString answer =
            BuilderModule::AskUser({}, Loc::ASaveChanges(), Loc::ASave(), Loc::ACancel(), {}, false);
        // Any answer other than Action means leaving without saving: the controller goes and its
        // changes are lost.
        if (answer.compare(Keyword::Action, Qt::CaseInsensitive) != 0) {
            s->reset();
            LastPage = 0;
            return true;
        }
        if (!page->Save()) return false;
        // The controller may have been dropped while it saved (the window closing under it).
        if (s->get() == page) s->reset();
        LastPage = 0;
        return true;
    });
}

// Unlike SaveLast, this keeps the controller and LastPage even after a save, because another
// window may still refuse the quit and this one then has to go on working.
bool PrefPanel::MayQuit() {
    return guarded("PrefPanel.MayQuit", [&]() -> bool {
        std::unique_ptr<PrefPage>* s = slot(LastPage);
        PrefPage* page = s ? s->get() : nullptr;
        if (!page || !page->HasChanges()) return true;
        const QString answer =
            BuilderModule::AskUser({}, Loc::ASaveChanges(), Loc::ASave(), Loc::ACancel(), {}, false);
        // Not saving: the changes go when the window closes, once every window agreed.
        if (answer.compare(Keyword::Action, Qt::CaseInsensitive) != 0) return true;
        return page->Save();
    });
}

// ---------------------------------------------------------------- targeting and records

void PrefPanel::Set(qint64 serverNum, const QString& key) {
    guarded("PrefPanel.Set", [&] {
        QString title = Loc::PrefPanelTitle();
        QString id = serverID_;
        if (serverNum != 0) {
            const auto& server = VVuzevav::Server.at(serverNum); // outside the list: nothing changes
            // A server named "Main" with ID "A1" adds " Main (A1)" to the plain title.
            title += QLatin1Char(' ') + BuilderModule::DecodeHTML(server->Name) + QStringLiteral(" (") +
                     server->ID + QLatin1Char(')');
            id = server->ID;
        }
        setWindowTitle(title);
        Headline()->setText(title);
        // Before the selection changes: a page saved on the way out keeps its own server.
        serverID_ = id;
        // A key counts only together with a server number: Set(0, "backup") clears the selection
        // just as an empty key does. Either way the change of selection runs the navigation, which
        // asks about unsaved edits and builds the new controller for the serverID_ set above.
        if (serverNum != 0 && !key.isEmpty())
            NavigationList()->SelectRow(key);
        else
            NavigationList()->SetListIndex(-1);
        show();
        raise();
        activateWindow();
    });
}

void PrefPanel::SetV(const QString& serverID, const QString& data) {
    guarded("PrefPanel.SetV", [&] {
        const prefs::Record r = prefs::SplitRecord(data);
        PrefPage* page = nullptr;
        // The key only picks the candidate page; whether the record is really its answer is
        // decided by Take below. The General page is absent because it requests no record.
        if (r.key.compare(QLatin1String("%serversetup"), Qt::CaseInsensitive) == 0)
            page = prefServer_.get();
        else if (r.key.compare(QLatin1String("%backup"), Qt::CaseInsensitive) == 0)
            page = prefBackup_.get();
        if (!page) {
            prefs::ReportDropped(serverID, r.key, QStringLiteral("no page waits for it"));
            return;
        }
        // Take uses up the request before the page sees the record, so of two "%backup" replies to
        // one request the first reaches Set and the second is reported as dropped.
        if (!page->Request().Take(serverID, r.key)) {
            prefs::ReportDropped(serverID, r.key, QStringLiteral("not the pending request"));
            return;
        }
        page->Set(r.record);
    });
}

void PrefPanel::ServerStopped(const QString& serverID) {
    // Compares the controller's own server, not serverID_, since Set may have pointed the window
    // at another server while a page was kept after a failed save.
    for (PrefPage* page : {prefServer_.get(), prefBackup_.get()}) {
        if (!page || page->ServerID().compare(serverID, Qt::CaseInsensitive) != 0) continue;
        // Cancelled first, so the page finds nothing pending when it is told, and a reply still on
        // its way is dropped by SetV.
        page->Request().Cancel();
        page->ServerStopped();
    }
    // The Database page has no controller: it belongs to the window's server.
    if (serverID_.compare(serverID, Qt::CaseInsensitive) == 0) DatabaseServerRunning(false);
}

void PrefPanel::ServerRunning(const QString& serverID) {
    for (PrefPage* page : {prefServer_.get(), prefBackup_.get()}) {
        if (page && page->ServerID().compare(serverID, Qt::CaseInsensitive) == 0) page->ServerRunning();
    }
    if (serverID_.compare(serverID, Qt::CaseInsensitive) == 0) DatabaseServerRunning(true);
}

// ---------------------------------------------------------------- window events

void PrefPanel::Event_Open() {
    guarded("PrefPanel.Open", [&] { HandleModule::PrefPanelVisible = true; });
}

// The result of SaveLast is ignored and False is returned in every case, so a failed save does not
// hold the window open.
bool PrefPanel::Event_CancelClose(bool) {
    guarded("PrefPanel.CancelClose", [&] {
        SaveLast();
        HandleModule::PrefPanelVisible = false;
    });
    return false;
}

// After a successful SaveLast in Event_CancelClose, LastPage is 0 and this one asks nothing; after
// a failed save the page is still there, so the question comes a second time.
void PrefPanel::Event_Close() {
    guarded("PrefPanel.Close", [&] {
        SaveLast();
        HandleModule::PrefPanelVisible = false;
    });
}

void PrefPanel::closeEvent(QCloseEvent* event) {
    if (ui::QuitCheck::AgreedToQuit(this)) {
        // The quit has asked already (MayQuit): the page's answer stands.
        HandleModule::PrefPanelVisible = false;
    } else {
        // The window never keeps itself open: a failed save is offered once more, then it closes.
        Event_CancelClose(false);
        Event_Close();
    }
    // A late reply finds no page.
    prefGeneral_.reset();
    prefServer_.reset();
    prefBackup_.reset();
    LastPage = 0;
    // Qt deletes the closed widget later, not here. Clearing the pointer now lets an Instance()
    // call in between build a new window instead of returning this one.
    if (instance_ == this) instance_ = nullptr;
    event->accept();
}

// ---------------------------------------------------------------- entry point

namespace ui {

// The empty key means the window opens on the prompt page, and a page already open is left through
// the save question first. With 0 the window keeps its server and shows the plain title.
void ShowPreferences(qint64 serverNum) {
    PrefPanel::Instance()->Set(serverNum, QString());
}

} // namespace ui
