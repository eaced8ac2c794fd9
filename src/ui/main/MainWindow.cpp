// The main window's life: the single instance, opening, closing, and the window settings.
#include "ui/main/MainWindow.h"
#include "ui/main/BackupFileCheck.h"
#include "ui/main/MainWindowText.h"
#include "ui/main/MenuBar1.h"

#include "app/App.h"
#include "app/HandleModule.h"
#include "modules/DataModule.h"
#include "platform/Registry.h"
#include "server/VVuzevav.h"
#include "ui/EntryPoints.h"
#include "ui/QuitCheck.h"
#include "widgets/Widgets.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLayout>
#include <QMenuBar>
#include <QScreen>

#include <utility>

QPointer<MainWindow> MainWindow::instance_;
bool MainWindow::ApplicationQuitting = false;
std::function<QPixmap()> MainWindow::LogoPicture = [] { return App::vantorelLogoBar4c(); };
const QString MainWindow::PreferencesKey =
    QStringLiteral("HKEY_CURRENT_USER\\Software\\Vantorel\\Preferences\\Vuzevav");

MainWindow* MainWindow::Instance() {
    if (instance_) return instance_;
    // Once the main window has closed for the quit, no late caller brings a new one up.
    static bool created = false;
    if (ApplicationQuitting && created) return nullptr;
    created = true;
    static bool quitHooked = false;
    if (!quitHooked && QCoreApplication::instance()) {
        quitHooked = true;
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                         [] { ApplicationQuitting = true; });
    }
    auto* window = new MainWindow();
    // Found by the lookup from here on, also from inside its own opening.
    instance_ = window;
    VVuzevav::InstallMainWindow(window);
    // Module files find the selected server's "Modules" folder through the window.
    DataModule::SetModulesFolderProvider([] {
        MainWindow* w = MainWindow::Existing();
        return w ? w->ModulesFolder() : QString();
    });
    window->Event_Open();
    if (!window->isVisible()) window->show();
    window->storeGeometry_ = true;
    return window;
}

MainWindow* MainWindow::Existing() {
    return instance_;
}

MainWindow::MainWindow() {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("MainWindow"));
    Layout();
    CreateControls();
    AddMenuHandlers();
    form_->open();
    refreshMenus();
    // The list entries read the canvas through the host, so it is installed before any entry
    // (and only once the window stands, so a failed construction leaves no host behind).
    InstallServerListHost(this);
}

MainWindow::~MainWindow() {
    // A file still being checked for a restore: the check ends within a moment, and nothing
    // comes of it.
    delete std::exchange(restoreCheck_, nullptr);
    // Entries own timers that call back into the host: they go first.
    ServerButtons.clear();
    if (VVuzevav::MainWindow() == this) VVuzevav::InstallMainWindow(nullptr);
    if (InstalledServerListHost() == this) InstallServerListHost(nullptr);
}

qint64 MainWindow::Left() const {
    return pos().x();
}
qint64 MainWindow::Top() const {
    return pos().y();
}
qint64 MainWindow::Width() const {
    return content_->width();
}
qint64 MainWindow::Height() const {
    return content_->height();
}

void MainWindow::SetContentSize(qint64 width, qint64 height) {
    const int w = int(qBound(qint64(MinWidth), width, qint64(MaxWidth)));
    const int h = int(qBound(qint64(MinHeight), height, qint64(MaxHeight)));
    // The frame adds the menu bar above the content area; once laid out, the difference
    // between the two is known exactly.
    QSize extra(0, menuBar() ? menuBar()->sizeHint().height() : 0);
    if (isVisible()) extra = size() - content_->size();
    resize(w + extra.width(), h + extra.height());
}

void MainWindow::SetSelectedServerNum(qint64 n) {
    selected_ = n;
    refreshMenus();
}

void MainWindow::Event_Open() {
    WhileOpen = true;
    // Whatever fails while the stored values are read, moves and resizes are stored again
    // afterwards.
    struct OpenEnd {
        MainWindow* w;
        ~OpenEnd() { w->WhileOpen = false; }
    } openEnd{this};
    guarded("MainWindow.Open", [&] {
        applyStoredGeometry();
        const QString last =
            ReadPreferenceValue(QStringLiteral("LastSelectedServer"), QStringLiteral("MainWindow"))
                .toString();
        const qint64 n = VVuzevav::GetServerNumByID(last);
        WhileOpen = false;
        CreateServerList();
        if (VVuzevav::Server.upperBound() != 0) {
            selected_ = n != 0 ? n : 1;
            ServerButtons.at(selected_)->Selected = true;
            ScrollServerIntoView(selected_);
            ShowServer();
        } else {
            // First run: the add-server dialog comes up over the visible main window.
            show();
            ui::ShowAddServerDialog();
        }
        update();
        refreshMenus();
    });
}

void MainWindow::applyStoredGeometry() {
    const QString section = QStringLiteral("MainWindow");
    const qint64 w = ReadPreferenceValue(QStringLiteral("Width"), section).toLongLong();
    if (w <= 0) return;
    const qint64 left = qMax<qint64>(0, ReadPreferenceValue(QStringLiteral("Left"), section).toLongLong());
    const qint64 top = qMax<qint64>(0, ReadPreferenceValue(QStringLiteral("Top"), section).toLongLong());
    const qint64 h =
        qMax<qint64>(MinHeight, ReadPreferenceValue(QStringLiteral("Height"), section).toLongLong());
    SetContentSize(qMax<qint64>(MinWidth, w), h);
    QList<QRect> screens;
    for (QScreen* s : QGuiApplication::screens())
        screens << s->geometry();
    if (mainwindow::PositionOnScreens(left, top, screens)) {
        move(int(left), int(top));
        return;
    }
    // A position left behind by a screen that is gone: centred on the primary screen instead.
    if (QScreen* primary = QGuiApplication::primaryScreen()) {
        const QRect avail = primary->availableGeometry();
        const QSize frame = frameGeometry().size();
        move(avail.left() + (avail.width() - frame.width()) / 2,
             avail.top() + (avail.height() - frame.height()) / 2);
    }
}

bool MainWindow::Event_CancelClose(bool appQuitting) {
    if (!appQuitting) {
        // Windows with unsaved work close first; one that stays open keeps the program running.
        if (!ui::QuitCheck::CloseAll()) return true;
        ApplicationQuitting = true;
        QCoreApplication::exit(0);
    }
    return false;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (Event_CancelClose(ApplicationQuitting)) {
        event->ignore();
        return;
    }
    event->accept();
    // The lookup finds no window from here on.
    if (instance_ == this) instance_ = nullptr;
    storeGeometry_ = false;
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    Event_Moved();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    Event_Resized();
}

void MainWindow::Event_Moved() {
    if (!WhileOpen && storeGeometry_) WriteVuzevavPreferences(false);
}

void MainWindow::Event_Resized() {
    Event_Moved();
}

namespace {
QString preferencePath(const QString& section) {
    return section.isEmpty() ? MainWindow::PreferencesKey
                             : MainWindow::PreferencesKey + QLatin1Char('\\') + section;
}
} // namespace

void MainWindow::SetPreferenceValue(const QString& name, const QVariant& value, const QString& section) {
    SetPreferenceValues({{name, value}}, section);
}

void MainWindow::SetPreferenceValues(const QList<QPair<QString, QVariant>>& values, const QString& section) {
    try {
        platform::Registry::setValues(preferencePath(section), values);
    } catch (const platform::RegistryAccessErrorException&) {
        // A store that refuses writes keeps what it had; nothing to tell the user.
    }
}

QVariant MainWindow::ReadPreferenceValue(const QString& name, const QString& section) {
    try {
        return platform::Registry::value(preferencePath(section), name);
    } catch (const platform::RegistryAccessErrorException&) {
        return {};
    }
}

void MainWindow::WriteVuzevavPreferences(bool selectionOnly) {
    guarded("MainWindow.WriteVuzevavPreferences", [&] {
        const QString section = QStringLiteral("MainWindow");
        if (selectionOnly) {
            SetPreferenceValue(QStringLiteral("LastSelectedServer"), selectedServer()->ID, section);
            return;
        }
        // Moves and resizes come in bursts: the four values go to the store in one write.
        SetPreferenceValues({{QStringLiteral("Left"), Left()},
                             {QStringLiteral("Top"), Top()},
                             {QStringLiteral("Width"), Width()},
                             {QStringLiteral("Height"), Height()}},
                            section);
    });
}

void MainWindow::setTrayleftpos(qint64 x, qint64 y) {
    guarded("MainWindow.setTrayleftpos", [&] {
        QList<mainwindow::ScreenBox> boxes;
        for (QScreen* s : QGuiApplication::screens())
            boxes.append({s->geometry().top(), s->geometry().width(), s->availableGeometry().left()});
        if (boxes.isEmpty()) throw platform::NilObjectException(QStringLiteral("no screen"));
        const mainwindow::Placement p = mainwindow::TrayPlacement(x, y, boxes);
        if (p.setLeft) move(int(p.left), pos().y());
        if (p.setTop) move(pos().x(), int(p.top));
    });
}

std::shared_ptr<VVuzevav::ServerClass> MainWindow::selectedServer() const {
    if (selected_ == 0) throw platform::NilObjectException(QStringLiteral("no server selected"));
    std::shared_ptr<VVuzevav::ServerClass> s = VVuzevav::Server.at(selected_);
    if (!s) throw platform::NilObjectException(QStringLiteral("no server at %1").arg(selected_));
    return s;
}
