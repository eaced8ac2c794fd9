/*
 * Builds a frameless white box from a table of named controls, fills in the version text and shows
 * itself, all within the constructor. Mouse presses take two paths: one on the web link opens the
 * home page, while one that reaches the box elsewhere closes it. Closing also deletes the box, and
 * the guarded pointer in ui::AboutDialog() then lets the next call build a fresh one.
 */
#include "ui/dialogs/AboutDialog.h"

#include "app/App.h"
#include "app/HandleModule.h"
#include "app/Loc.h"
#include "platform/Shell.h"
#include "ui/dialogs/LinkLabel.h"
#include "ui/EntryPoints.h"
#include "widgets/Widgets.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>

AboutDialog::AboutDialog(QWidget* parent) : QWidget(parent, Qt::Tool) {
    // The box owns its own end: after a close, pointers and references to it must not be used.
    setAttribute(Qt::WA_DeleteOnClose);
    Layout();
    CreateControls();
    form_->open();
    // Has to follow CreateControls, because it writes into VersionTx, and precede show(), because
    // changing the window flags hides a window that is already visible.
    Event_Open();
    show();
}

AboutDialog::~AboutDialog() = default;

void AboutDialog::Layout() {
    setWindowTitle(QString());
    setFixedSize(DesignWidth, DesignHeight);
    const QScreen* screen = parentWidget() ? parentWidget()->screen() : this->screen();
    // Centres by the design size, with integer halves: on a 1920 x 1080 area at 0,0 the centre is
    // 959,539, so the box goes to 709,428.
    if (screen) move(screen->availableGeometry().center() - QPoint(DesignWidth / 2, DesignHeight / 2));
}

void AboutDialog::CreateControls() {
    _CreateControls0();
}

void AboutDialog::_CreateControls0() {
    using namespace FormBuilder;
    form_ = new Form(this, {DesignWidth, DesignHeight});
    const Props centred = {
        {"TextAlign", "center"}, {"Multiline", true}, {"Selectable", false}, {"TextColor", 0x000000}};
    // clang-format off
    form_->build({
        // name          kind               page  left top  w    h
        {"CopyRightTx",  kind::SmallStatic,  0, {40, 177, 420, 26}, lock::Left | lock::Top,
         &Loc::AboutWindowCopyright, {}, centred},
        {"WebTx",        kind::SmallStatic,  0, {40, 145, 420, 15}, lock::Left | lock::Top,
         &Loc::AboutWindowVisitWebsite, {}, centred,
         {{"MouseDown", [this](qint64 x, qint64 y) { return WebTx_MouseDown(x, y); }},
          {"MouseExit", [this] { WebTx_MouseExit(); }},
          {"MouseEnter", [this] { WebTx_MouseEnter(); }}}},
        {"VersionTx",    kind::MediumStatic, 0, {40, 104, 420, 21}, lock::Left | lock::Top, {}, {}, centred},
        {"Line4",        kind::Separator,    0, {40, 165, 421, 1}, lock::Left | lock::Top},
        {"splashCanvas", kind::Canvas,       0, {145, 50, 210, 42}, lock::Left | lock::Top, {}, {},
         {{"TabStop", false}},
         {{"Paint", [this](QPainter& g) { splashCanvas_Paint(g); }}}},
    });
    // clang-format on
    // A one-pixel grey line rather than the framework's sunken separator.
    widgets::Separator* line = Line4();
    // Without a frame the widget paints nothing but its background, so the palette colour below
    // becomes the visible line.
    line->setFrameShape(QFrame::NoFrame);
    line->setAutoFillBackground(true);
    QPalette pal = line->palette();
    pal.setColor(QPalette::Window, QColor(170, 170, 170));
    line->setPalette(pal);
}

// The accessors find controls by the names in the table above, so a renamed row needs the same
// name and type here. They need form_, and so work only after _CreateControls0.
SmallStatic* AboutDialog::CopyRightTx() const {
    return form_->get<SmallStatic>("CopyRightTx");
}
SmallStatic* AboutDialog::WebTx() const {
    return form_->get<SmallStatic>("WebTx");
}
MediumStatic* AboutDialog::VersionTx() const {
    return form_->get<MediumStatic>("VersionTx");
}
widgets::Separator* AboutDialog::Line4() const {
    return form_->get<widgets::Separator>("Line4");
}
widgets::Canvas* AboutDialog::splashCanvas() const {
    return form_->get<widgets::Canvas>("splashCanvas");
}

bool AboutDialog::WebTx_MouseDown(qint64, qint64) {
    platform::openUrl(Loc::VantorelURL());
    return false;
}

void AboutDialog::WebTx_MouseExit() {
    ui::SetLinkUnderline(WebTx(), false);
}
void AboutDialog::WebTx_MouseEnter() {
    ui::SetLinkUnderline(WebTx(), true);
}

// Stretches the whole picture over the canvas, 210 x 42 by design, without keeping its
// proportions; a picture of another shape would look distorted.
void AboutDialog::splashCanvas_Paint(QPainter& g) {
    const QPixmap picture = App::splash();
    if (picture.isNull()) return; // nothing to show; the box stays usable
    g.drawPixmap(QRect(0, 0, splashCanvas()->width(), splashCanvas()->height()), picture, picture.rect());
}

bool AboutDialog::Event_MouseDown(qint64, qint64) {
    close();
    return false;
}

void AboutDialog::Event_Open() {
    // Neither frame nor title bar.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(255, 255, 255));
    setPalette(pal);
    VersionTx()->setText(VersionText(App::NonReleaseVersion()));
}

QString AboutDialog::VersionText(qint64 build) {
    return QStringLiteral("Vantorel Server Vuzevav 8.8.2 (") + QString::number(build) + QLatin1Char(')');
}

void AboutDialog::mousePressEvent(QMouseEvent* event) {
    // A press that a label passes on lands here; the web link takes its press for itself.
    const QPoint at = event->position().toPoint();
    event->accept();
    // Without this test a press on the link that also arrives here would close the box.
    if (childAt(at) == WebTx()) return;
    Event_MouseDown(at.x(), at.y());
}

namespace ui {

::AboutDialog& AboutDialog() {
    // The class needs its leading colons here, since inside ui the plain name means this function.
    // An existing box is returned as it is, without being shown again or raised.
    static QPointer<::AboutDialog> box;
    if (!box) box = new ::AboutDialog(MainWindowWidget());
    return *box;
}

} // namespace ui
