// The server list, the selection and the detail pane of the main window.
#include "ui/main/MainWindow.h"
#include "ui/main/MainWindowText.h"
#include "ui/main/MenuBar1.h"

#include "app/App.h"
#include "app/BuilderModule.h"
#include "app/HandleModule.h"
#include "app/Keyword.h"
#include "app/Loc.h"
#include "platform/Prompt.h"
#include "platform/Shell.h"
#include "server/VVuzevav.h"
#include "ui/EntryPoints.h"
#include "widgets/Widgets.h"

#include <QDir>
#include <QFileInfo>
#include <QPainter>

namespace {

// Keeps a scrollable server list, the selection and the pane showing the selected server.
// CreateServerList makes one entry per server under the same 1-based number, and selected_,
// LastMove and LastDown hold such numbers, with 0 for none. Mouse events find an entry through
// HitButton; press and release on the same one set the selection and lead to ShowServer, which
// fills the pane through UpdateStatus and UpdateUserList. The paint handlers draw from this state,
// so a change to it needs an update of the canvas.
constexpr quint32 ListBackground = 0xF5F8F8;
constexpr quint32 BorderLine = 0xE4E6E6;
constexpr quint32 LampOutline = 0xE0E3E3;
// In the order of the lamps from left to right: red at 0, amber at 27, green at 54.
constexpr quint32 LampRed = 0xBB0000, LampAmber = 0xFFBB44, LampGreen = 0x00BB00;
constexpr quint32 IDLabelColour = 0x999999;
// The server list: entries one below the other, with this margin above the first and below the
// last; a wheel notch (120) moves it by WheelEntries entries.
constexpr qint64 ListMargin = 12, EntryHeight = 26, WheelEntries = 3;

QColor rgb(quint32 c) {
    return QColor::fromRgb(QRgb(0xFF000000u | c));
}

// Case is ignored, so "Active" and "ACTIVE" both match the word "active".
bool is(const QString& status, const char* word) {
    return status.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

// The status classes shown by the pane.
enum class RunState { Active, Starting, Closing, Inactive };
// A status that matches none of the three words, an empty one included, counts as Inactive.
RunState classify(const QString& status) {
    if (is(status, "active")) return RunState::Active;
    if (is(status, "pending")) return RunState::Starting;
    if (is(status, "closing")) return RunState::Closing;
    return RunState::Inactive;
}

// Works on a copy of the widget's own font, so family, size and weight stay as they are.
void setUnderline(QWidget* w, bool on) {
    QFont f = w->font();
    f.setUnderline(on);
    w->setFont(f);
}

} // namespace

// ---------------------------------------------------------------- server list

void MainWindow::CreateServerList() {
    guarded("MainWindow.CreateServerList", [&] {
        // The old entries go first, so a failure further down leaves a partly filled list: with no
        // server at 3, entries 1 and 2 remain.
        ServerButtons.clear();
        for (qint64 i = 1; i <= VVuzevav::Server.upperBound(); ++i) {
            const auto& s = VVuzevav::Server.at(i);
            if (!s) throw platform::NilObjectException(QStringLiteral("no server at %1").arg(i));
            // The entry's position follows from its number: 1 starts at 12, 2 at 38, 3 at 64.
            // These are places in the whole list, without the scroll.
            ServerButtons.append(std::make_unique<NavButtonClass>(
                i, QString(), s->ID, BuilderModule::DecodeHTML(s->Name, false),
                ListMargin + EntryHeight * (i - 1), EntryHeight, false, false));
        }
    });
}

void MainWindow::ServerListCanvas_Paint(QPainter& g) {
    guarded("MainWindow.ServerListCanvas.Paint", [&] {
        const int w = ServerListCanvas()->width();
        const int h = int(Height());
        // The last pixel column is left out of the fill, because the border line is drawn there.
        g.fillRect(QRect(0, 0, w - 1, h), rgb(ListBackground));
        g.setPen(rgb(BorderLine));
        g.drawLine(w - 1, -1, w - 1, h);
        // A list that became shorter, or a canvas that grew, leaves no empty scroll behind.
        listScroll_ = qBound<qint64>(0, listScroll_, maxListScroll());
        // From here on the painter works in list coordinates: with a scroll of 52, the entry at 64
        // appears at y 12. Background and border are drawn before this, so they do not scroll
        // along.
        g.translate(0, -int(listScroll_));
        // Only the entries that reach into the area being painted.
        const QRect area = form_->get<widgets::Canvas>(QStringLiteral("ServerListCanvas"))
                               ->PaintArea()
                               .translated(0, int(listScroll_));
        // The painted area was shifted by the scroll as well, so both rectangles are in list
        // coordinates. The extra pixel in width and height makes an entry count as touched when
        // just the line directly past its edge needs painting.
        for (auto& entry : ServerButtons)
            if (QRect(int(entry->Left), int(entry->Top), int(entry->Width) + 1, int(entry->Height) + 1)
                    .intersects(area))
                entry->Draw(g);
    });
}

// Gives the largest useful scroll, 0 when the list fits. With 20 entries the last one starts at
// 506, so the list ends at 506 + 26 + 12 = 544, and a canvas 456 high can scroll by 88.
qint64 MainWindow::maxListScroll() {
    // Has to come before the lookup: in an empty list the upper bound 0 is not the number of an
    // entry.
    if (ServerButtons.upperBound() == 0) return 0;
    const auto& last = ServerButtons.at(ServerButtons.upperBound());
    // The list ends with the same margin below its last entry as above its first.
    return qMax<qint64>(0, last->Top + last->Height + ListMargin - ServerListCanvas()->height());
}

void MainWindow::ServerListCanvas_MouseWheel(qint64 turn) {
    guarded("MainWindow.ServerListCanvas.MouseWheel", [&] {
        // One notch of 120 moves by 120 * 3 * 26 / 120 = 78 pixels, and a positive turn goes
        // towards the top. Multiplying before dividing keeps part notches: a turn of 40 still
        // gives 26.
        const qint64 to =
            qBound<qint64>(0, listScroll_ - turn * WheelEntries * EntryHeight / 120, maxListScroll());
        // At either end of the list nothing moves, so the entry under the pointer keeps its
        // highlight.
        if (to == listScroll_) return;
        listScroll_ = to;
        // The entry under the pointer is another one now.
        if (ServerButtons.contains(LastMove))
            ServerButtons.at(LastMove)->Action(QStringLiteral("DEACTIVATE"));
        // With 0 here the next mouse move determines the entry under the pointer afresh.
        LastMove = 0;
        ServerListCanvas()->update();
    });
}

// Moves the list by the least amount that brings entry n into view together with its margin. With
// a canvas 456 high and no scroll, entry 18 spans 454 to 480, so the new scroll is 480 + 12 - 456
// = 36. An unknown number changes nothing.
void MainWindow::ScrollServerIntoView(qint64 n) {
    guarded("MainWindow.ScrollServerIntoView", [&] {
        if (!ServerButtons.contains(n)) return;
        const auto& entry = ServerButtons.at(n);
        const qint64 height = ServerListCanvas()->height();
        qint64 to = listScroll_;
        if (entry->Top - ListMargin < to)
            to = entry->Top - ListMargin;
        else if (entry->Top + entry->Height + ListMargin > to + height)
            to = entry->Top + entry->Height + ListMargin - height;
        // Applies also when the entry was already in view: a scroll left over from a longer list
        // is brought back into range.
        to = qBound<qint64>(0, to, maxListScroll());
        if (to == listScroll_) return;
        listScroll_ = to;
        ServerListCanvas()->update();
    });
}

// Expects y in list coordinates, as the form's lambdas pass it. The first entry that reports a hit
// wins; 0 means the point lies on none, and callers have to test for that before using the number.
qint64 MainWindow::HitButton(qint64 x, qint64 y) {
    return guarded("MainWindow.HitButton", [&]() -> qint64 {
        for (qint64 i = 1; i <= ServerButtons.upperBound(); ++i)
            if (ServerButtons.at(i)->Hit(x, y)) return i;
        return 0;
    });
}

void MainWindow::ServerListCanvas_MouseMove(qint64 x, qint64 y) {
    guarded("MainWindow.ServerListCanvas.MouseMove", [&] {
        const qint64 n = HitButton(x, y);
        // The entry being left is deactivated before the new one gets its move. While the pointer
        // stays on one entry, this step is skipped.
        if (n != LastMove && ServerButtons.contains(LastMove))
            ServerButtons.at(LastMove)->Action(QStringLiteral("DEACTIVATE"));
        if (n >= 1) ServerButtons.at(n)->MouseMove(x, y);
        LastMove = n;
    });
}

// Remembers the pressed entry for ServerListCanvas_MouseUp, which compares it with the one under
// the release. A press on empty space is recorded as 0 and also returns true.
bool MainWindow::ServerListCanvas_MouseDown(qint64 x, qint64 y) {
    return guarded("MainWindow.ServerListCanvas.MouseDown", [&] {
        const qint64 n = HitButton(x, y);
        if (n != LastMove && ServerButtons.contains(LastMove)) {
            ServerButtons.at(LastMove)->Action(QStringLiteral("DEACTIVATE"));
            LastMove = 0;
        }
        if (n >= 1) ServerButtons.at(n)->MouseDown(x, y);
        LastDown = n;
        return true;
    });
}

// Once the pointer is outside, no further move would take the highlight off the last entry, so it
// is done here.
void MainWindow::ServerListCanvas_MouseExit() {
    guarded("MainWindow.ServerListCanvas.MouseExit", [&] {
        if (ServerButtons.contains(LastMove)) {
            ServerButtons.at(LastMove)->Action(QStringLiteral("DEACTIVATE"));
            LastMove = 0;
        }
    });
}

void MainWindow::ServerListCanvas_MouseUp(qint64 x, qint64 y) {
    guarded("MainWindow.ServerListCanvas.MouseUp", [&] {
        const qint64 n = HitButton(x, y);
        // Press and release on the same entry make a click. Both being 0 is a click on empty
        // space, which clears the selection.
        if (n == LastDown) {
            if (selected_ >= 1 && selected_ != n) {
                // The old number may lie outside a list that has been rebuilt since, hence the
                // check before the entry is touched.
                if (ServerButtons.contains(selected_)) {
                    ServerButtons.at(selected_)->Selected = false;
                    ServerListCanvas()->update();
                }
            }
            // Has to precede ShowServer, which works from the current selection.
            SetSelectedServerNum(n);
            if (n == 0) {
                LastDown = 0;
                ShowServer();
            } else {
                ServerButtons.at(n)->Selected = true;
                ServerButtons.at(n)->MouseUp(x, y);
                ShowServer();
            }
            return;
        }
        // Pressed on one entry and released elsewhere, say down on 2 and up on 4: entry 2 loses
        // its highlight and still gets its MouseUp, while the selection stays as it was.
        if (ServerButtons.contains(LastDown)) {
            ServerButtons.at(LastDown)->Action(QStringLiteral("DEACTIVATE"));
            ServerButtons.at(LastDown)->MouseUp(x, y);
        }
    });
}

// The number decides just whether to repaint; the update covers the whole canvas, not the one
// entry.
void MainWindow::DrawButton(qint64 n) {
    guarded("MainWindow.DrawButton", [&] {
        if (ServerButtons.contains(n)) ServerListCanvas()->update();
    });
}

// The contains test comes first so that 0 or an outdated number gives false without a lookup.
bool MainWindow::ButtonActive(qint64 n) {
    return guarded("MainWindow.ButtonActive",
                   [&] { return ServerButtons.contains(n) && ServerButtons.at(n)->Active; });
}

void MainWindow::InvalidateServerList() {
    guarded("MainWindow.InvalidateServerList", [&] { ServerListCanvas()->update(); });
}

// Finds the entry by server ID, ignoring case, and stops at the first match. An ID that is not in
// the list changes nothing.
void MainWindow::SetUserCounter(const QString& id, qint64 counter) {
    guarded("MainWindow.SetUserCounter", [&] {
        for (auto& entry : ServerButtons) {
            if (entry->ID.compare(id, Qt::CaseInsensitive) == 0) {
                entry->UserCounter = counter;
                ServerListCanvas()->update();
                return;
            }
        }
    });
}

// ---------------------------------------------------------------- selection

void MainWindow::ShowServer() {
    guarded("MainWindow.ShowServer", [&] {
        // Stays null when nothing is selected, and that is what hides the pane below.
        std::shared_ptr<VVuzevav::ServerClass> s;
        if (selected_ != 0) {
            s = VVuzevav::Server.at(selected_); // beyond the list: reported, nothing changes
        }
        // The controls that appear and vanish together. The server list and the logo are left out
        // because they stay visible without a selection.
        const QList<QWidget*> pane = {
            ServerNameLabel(), ServerIDLabel(), ServerStatusCanvas(), ServerStatusTx(),  StartButton(),
            CountTx(),         UserList(),      KillUserButton(),     BackupSeparator(), BackupStatusTx()};
        if (!s) {
            for (QWidget* w : pane)
                w->setVisible(false);
            refreshMenus();
            return;
        }
        for (QWidget* w : pane)
            w->setVisible(true);
        ServerNameLabel()->setText(BuilderModule::DecodeHTML(s->Name, false));
        ServerIDLabel()->setText(s->ID);
        // UpdateStatus comes first and counts the rows still left from the server shown before.
        // UpdateUserList then refills the list and counts again, so the final figure belongs to
        // this server.
        UpdateStatus();
        UpdateUserList();
        WriteVuzevavPreferences(true);
        // An open preferences panel follows the selection.
        if (HandleModule::PrefPanelVisible) ui::ShowPreferences(selected_);
        refreshMenus();
    });
}

// Selects by ID instead of by mouse. An unknown ID gives a number below 1 and leaves the selection
// alone. The number comes from the server list, so CreateServerList must have built the matching
// entries before this is called.
void MainWindow::SelectServer(const QString& id) {
    const qint64 n = VVuzevav::GetServerNumByID(id);
    if (n < 1) return;
    SetSelectedServerNum(n);
    ServerButtons.at(n)->Selected = true;
    ShowServer();
}

// ---------------------------------------------------------------- status display

void MainWindow::UpdateStatus() {
    guarded("MainWindow.UpdateStatus", [&] {
        // This leaves the lambda and not the method, so the menus are refreshed below even without
        // a selection.
        if (selected_ == 0) return;
        const auto s = selectedServer();
        const RunState state = classify(s->Status);
        switch (state) {
        case RunState::Active:
            ServerStatusTx()->setText(Loc::ServerStatusActive());
            break;
        case RunState::Starting:
            ServerStatusTx()->setText(Loc::ServerStatusStarting());
            break;
        case RunState::Closing:
            ServerStatusTx()->setText(Loc::ServerStatusClosing());
            break;
        case RunState::Inactive:
            ServerStatusTx()->setText(Loc::ServerStatusInactive());
            break;
        }
        // repaint draws the lamps at once, without waiting for the event loop to come round.
        ServerStatusCanvas()->repaint();
        ServerStatusCanvas()->update();
        Button* start = StartButton();
        // Starting and Closing share the start caption and icon with Inactive; what sets them
        // apart is that the button is disabled for them further down.
        if (state == RunState::Active) {
            start->Caption = Loc::MainWindowStopServer();
            start->Icon = 14;
        } else {
            start->Caption = Loc::MainWindowStartServer();
            start->Icon = 13;
        }
        start->Enable(state != RunState::Starting && state != RunState::Closing);
        // The index is 0 for the first row, so 0 counts as a selection and a negative value means
        // none.
        KillUserButton()->Enable(UserList()->ListIndex() >= 0);
        UpdateUserCount();
        UpdateBackup();
    });
    // Shortcuts act on the state just shown.
    refreshMenus();
}

// Counts the rows of the list control, not the server's own data, so the list has to be filled
// before this gives the right number.
void MainWindow::UpdateUserCount() {
    guarded("MainWindow.UpdateUserCount", [&] {
        if (selected_ == 0) return;
        const qint64 rows = UserList()->ListCount();
        const auto s = selectedServer();
        // A limit of 0 or a server that is not active shows no count at all, whatever rows the
        // list holds.
        if (s->UserLimit == 0 || !is(s->Status, "active")) {
            CountTx()->setText(QString());
            return;
        }
        CountTx()->setText(mainwindow::FillUserCount(Loc::MainWindowUpdateUserCount(), rows, s->UserLimit));
    });
}

void MainWindow::UpdateBackup() {
    // No report of its own: a failure belongs to the caller.
    if (selected_ == 0) return;
    BackupStatusTx()->setText(selectedServer()->BackupStatus);
}

// Draws three lamps with one of them lit. lit is the left edge of that lamp, and without a
// matching status it stays at 0 with red. The status words are tested here separately from
// classify, so a new status has to be added in both places.
void MainWindow::ServerStatusCanvas_Paint(QPainter& g) {
    guarded("MainWindow.ServerStatusCanvas.Paint", [&] {
        if (selected_ == 0) return;
        const QString status = selectedServer()->Status;
        int lit = 0;
        quint32 colour = LampRed;
        if (is(status, "active")) {
            lit = 54;
            colour = LampGreen;
        } else if (is(status, "pending") || is(status, "closing")) {
            lit = 27;
            colour = LampAmber;
        }
        // Each lamp fills a 21 x 21 box; an unlit one is its one-pixel outline only.
        g.setRenderHint(QPainter::Antialiasing, false);
        // A pen of width 0 draws a line one pixel wide. It adds that pixel to the 20 x 20 outline,
        // which then covers the same 21 x 21 as the lit lamp, drawn without a pen.
        g.setPen(QPen(rgb(LampOutline), 0));
        g.setBrush(Qt::NoBrush);
        for (int left : {0, 27, 54})
            if (left != lit) g.drawEllipse(QRect(left, 0, 20, 20));
        g.setPen(Qt::NoPen);
        g.setBrush(rgb(colour));
        g.drawEllipse(QRect(lit, 0, 21, 21));
    });
}

// ---------------------------------------------------------------- user list

void MainWindow::UpdateUserList() {
    guarded("MainWindow.UpdateUserList", [&] {
        MediumList* list = UserList();
        // Emptied before the selection is tested, so no rows of an earlier server remain when
        // nothing is selected.
        list->DeleteAllRows();
        // A refill leaves no row selected, so the remove-user button goes off with it.
        KillUserButton()->Enable(false);
        if (selected_ == 0) return;
        const auto s = selectedServer();
        for (const mainwindow::UserRow& row : mainwindow::ParseUserList(s->Userlist)) {
            list->AddRow(row.cells[0]);
            // AddRow fills column 0 of a new row at the end; its index is needed for the other
            // three of the list's four columns.
            const qint64 r = list->LastIndex();
            list->SetCell(r, 1, row.cells[1]);
            list->SetCell(r, 2, row.cells[2]);
            list->SetCell(r, 3, row.cells[3]);
        }
        // Comes after the loop because it counts the rows just added.
        UpdateUserCount();
    });
}

void MainWindow::UserList_Open() {
    guarded("MainWindow.UserList.Open", [&] { widgets::applySystemFace(UserList(), 11); });
}

// Runs when the selection in the list changes, and keeps the remove-user button in step with it.
void MainWindow::UserList_Change() {
    guarded("MainWindow.UserList.Change", [&] { KillUserButton()->Enable(UserList()->ListIndex() >= 0); });
}

// ---------------------------------------------------------------- links, logs and logo

void MainWindow::ServerIDLabel_Open() {
    guarded("MainWindow.ServerIDLabel.Open", [&] { widgets::setTextColour(ServerIDLabel(), IDLabelColour); });
}
// The underline while the pointer is over the ID marks it as a link; a click opens the server's
// data folder.
void MainWindow::ServerIDLabel_MouseEnter() {
    guarded("MainWindow.ServerIDLabel.MouseEnter", [&] { setUnderline(ServerIDLabel(), true); });
}
void MainWindow::ServerIDLabel_MouseExit() {
    guarded("MainWindow.ServerIDLabel.MouseExit", [&] { setUnderline(ServerIDLabel(), false); });
}
// The press does no work of its own; the folder is opened on release.
bool MainWindow::ServerIDLabel_MouseDown(qint64, qint64) {
    return guarded("MainWindow.ServerIDLabel.MouseDown", [&] { return true; });
}
// Needs a selected server. The label is hidden with the rest of the pane while there is none.
void MainWindow::ServerIDLabel_MouseUp(qint64, qint64) {
    guarded("MainWindow.ServerIDLabel.MouseUp", [&] {
        const QString folder = selectedServer()->GetDataPath();
        if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
            platform::prompt().message(Loc::MainWindowDataFolderNotFound(), platform::Icon::None);
            return;
        }
        platform::openWithApplication(folder);
    });
}

void MainWindow::BackupStatusTx_MouseEnter() {
    setUnderline(BackupStatusTx(), true);
}
void MainWindow::BackupStatusTx_MouseExit() {
    setUnderline(BackupStatusTx(), false);
}
bool MainWindow::BackupStatusTx_MouseDown(qint64, qint64) {
    return true;
}
void MainWindow::BackupStatusTx_MouseUp(qint64, qint64) {
    ShowBackupLog();
}

// Opens a log of the selected server. Without a selection or a logs folder it returns silently; a
// missing file or a failed opening brings up a message.
void MainWindow::openLog(const QString& fileName) {
    if (selected_ == 0) return;
    const QString logs = selectedServer()->LogsFolder;
    // An empty path would make QDir stand for the current directory, and the log would be looked
    // for there.
    if (logs.isEmpty()) return;
    const QString file = QDir::toNativeSeparators(
        QDir::cleanPath(QFileInfo(QDir(logs).filePath(fileName)).absoluteFilePath()));
    // Only a file of this server's own logs folder is handed to the desktop, and only an
    // existing one: the desktop would otherwise pick what to run for a made-up name. Whatever
    // does not open is said, with the file's path, so that the user can open it another way.
    if (!QFileInfo(file).isFile()) {
        platform::prompt().message(mainwindow::LogMissingText(file), platform::Icon::Caution);
        return;
    }
    if (!platform::openWithApplication(file))
        platform::prompt().message(mainwindow::LogNotOpenedText(file), platform::Icon::Caution);
}

void MainWindow::ShowServerLog() {
    openLog(QStringLiteral("Vantorel_Server_Log.txt"));
}
void MainWindow::ShowBackupLog() {
    openLog(QStringLiteral("Vantorel_Backup_Log.txt"));
}
// Does the same as ShowBackupLog: it opens the backup log file, not a folder.
void MainWindow::ShowBackupFolder() {
    ShowBackupLog();
}

// Gives an empty string when nothing is selected, when the data folder does not exist or when it
// has no Modules folder, so callers need a single test.
QString MainWindow::ModulesFolder() {
    if (selected_ == 0) return {};
    const QString data = selectedServer()->GetDataPath();
    if (data.isEmpty() || !QFileInfo(data).isDir()) return {};
    const QString modules = QDir(data).filePath(QStringLiteral("Modules"));
    return QFileInfo(modules).isDir() ? modules : QString();
}

void MainWindow::LogoCanvas_Paint(QPainter& g) {
    guarded("MainWindow.LogoCanvas.Paint", [&] {
        widgets::Canvas* canvas = LogoCanvas();
        // LogoPicture may be unset; calling it then would fail, so a null pixmap stands in and
        // leads to the report below.
        const QPixmap logo = LogoPicture ? LogoPicture() : QPixmap();
        if (!logo.isNull()) {
            // The picture is drawn at half its size, so a quarter of its width lies on each side
            // of the centre. With a width of 530 and a picture of 400, x is 265 - 100 = 165, and
            // the 200 drawn pixels end at 365.
            const double x = double(Width()) * 0.5 - double(logo.width()) * 0.25;
            g.drawPixmap(QRectF(x, 7, logo.width() / 2.0, logo.height() / 2.0), logo, QRectF(logo.rect()));
        } else if (!logoFailureReported_) {
            // Without the picture the bar still draws its line; the gap is reported once.
            logoFailureReported_ = true;
            HandleModule::HandleException(std::make_exception_ptr(platform::NilObjectException(
                                              QStringLiteral("vantorelLogoBar4c.png"))),
                                          QStringLiteral("MainWindow.LogoCanvas.Paint"));
        }
        g.setPen(rgb(BorderLine));
        // The line takes the canvas's last pixel row, h - 1; at h it would fall outside.
        const int h = canvas->height();
        g.drawLine(0, h - 1, canvas->width() - 1, h - 1);
    });
}
