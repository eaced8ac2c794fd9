/*
 * Keeps each control's table of events and calls the handlers that windows bind to them. A class
 * declares names with shapes, bind checks a handler against that table, and the raise methods look
 * it up and call it in the matching form. Names are lower-cased on every access, so the tables
 * agree whatever spelling is used. The raise methods let exceptions through; report catches them
 * and passes them to reportFailure. The rest is key text and font and colour helpers shared by the
 * controls.
 */
#include "widgets/ControlEvents.h"

#include "app/BuilderModule.h"
#include "app/HandleModule.h"

#include <QKeyEvent>
#include <QPalette>
#include <QWidget>

namespace widgets {

Shape Handler::shape() const {
    // The numbers are positions in the variant fn_, so they must follow any change to the order of
    // its alternatives. An empty handler (0) and a void() one (1) both answer Plain, which is why
    // bind tests empty() before comparing shapes.
    switch (fn_.index()) {
    case 2:
        return Shape::Text;
    case 3:
        return Shape::XY;
    case 4:
        return Shape::XYAnswer;
    case 5:
        return Shape::Key;
    case 6:
        return Shape::KeyAnswer;
    case 7:
        return Shape::Row;
    case 8:
        return Shape::Paint;
    default:
        return Shape::Plain;
    }
}

void Handler::call() const {
    if (auto* f = std::get_if<std::function<void()>>(&fn_))
        (*f)();
    else if (auto* t = std::get_if<std::function<QString()>>(&fn_))
        (*t)();
}

QString Handler::callText() const {
    if (auto* t = std::get_if<std::function<QString()>>(&fn_)) return (*t)();
    return {};
}

bool Handler::callXY(qint64 x, qint64 y) const {
    // The answering form is tried first; a handler without an answer is still called, but the
    // result stays false.
    if (auto* a = std::get_if<std::function<bool(qint64, qint64)>>(&fn_)) return (*a)(x, y);
    if (auto* f = std::get_if<std::function<void(qint64, qint64)>>(&fn_)) (*f)(x, y);
    return false;
}

bool Handler::callKey(const QString& key) const {
    if (auto* a = std::get_if<std::function<bool(const QString&)>>(&fn_)) return (*a)(key);
    if (auto* f = std::get_if<std::function<void(const QString&)>>(&fn_)) (*f)(key);
    return false;
}

void Handler::callRow(qint64 row) const {
    if (auto* f = std::get_if<std::function<void(qint64)>>(&fn_)) (*f)(row);
}

void Handler::callPaint(QPainter& g) const {
    if (auto* f = std::get_if<std::function<void(QPainter&)>>(&fn_)) (*f)(g);
}

bool isPrintableKey(const QString& key) {
    if (key.isEmpty()) return false;
    for (QChar c : key) {
        // Space (0x20) is the lowest code accepted. The category test also catches the control
        // codes from 0x80 to 0x9F, and one control character rejects the whole text.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Control) return false;
    }
    return true;
}

QString keyText(const QKeyEvent* event) {
    // These keys are decided by key code before the event's text is looked at, because arrows
    // carry no text. Shift+Tab arrives as Backtab and gives the same 9 as Tab, so the text alone
    // does not tell them apart.
    switch (event->key()) {
    case Qt::Key_Backspace:
        return QString(QChar(8));
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return QString(QChar(9));
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return QString(QChar(13));
    case Qt::Key_Escape:
        return QString(QChar(27));
    case Qt::Key_Left:
        return QString(QChar(28));
    case Qt::Key_Right:
        return QString(QChar(29));
    case Qt::Key_Up:
        return QString(QChar(30));
    case Qt::Key_Down:
        return QString(QChar(31));
    case Qt::Key_Delete:
        return QString(QChar(127));
    default:
        break;
    }
    return event->text();
}

namespace {
// Answering shapes also take the handler without an answer.
bool fits(Shape declared, Shape given) {
    // The allowance goes one way: an event declared XY refuses a handler that answers, since its
    // answer would have no use.
    if (declared == given) return true;
    if (declared == Shape::XYAnswer && given == Shape::XY) return true;
    if (declared == Shape::KeyAnswer && given == Shape::Key) return true;
    return false;
}
} // namespace

void ControlEvents::declareEvent(const QString& name, Shape shape) {
    declared_.insert(name.toLower(), shape);
    spelling_.insert(name.toLower(), name);
}

void ControlEvents::removeEvent(const QString& name) {
    // All three tables are cleared together, so a handler bound earlier cannot be called after its
    // event is withdrawn.
    declared_.remove(name.toLower());
    spelling_.remove(name.toLower());
    bound_.remove(name.toLower());
}

void ControlEvents::bind(const QString& event, Handler handler) {
    const QString k = event.toLower();
    auto it = declared_.constFind(k);
    // Both checks come before the insert, so a refused handler leaves the earlier binding in
    // place. An empty handler passes for any declared event and in effect unbinds it.
    if (it == declared_.constEnd())
        throw platform::FunctionNotFoundException(className() + QStringLiteral(" has no event ") + event);
    if (!handler.empty() && !fits(*it, handler.shape()))
        throw platform::TypeMismatchException(QStringLiteral("handler of ") + className() + QLatin1Char('.') +
                                              event + QStringLiteral(" has another signature"));
    bound_.insert(k, std::move(handler));
}

bool ControlEvents::isBound(const QString& event) const {
    return find(event) != nullptr;
}

QStringList ControlEvents::eventNames() const {
    QStringList names = spelling_.values();
    // The values come out of a hash in no fixed order, so sorting gives callers a stable list.
    names.sort(Qt::CaseInsensitive);
    return names;
}

void ControlEvents::Event_Open() {
    report("Open", [&] {
        // If the class's own step throws, the window's Open is not raised; the failure is reported
        // under the class's Open.
        openLook();
        raiseEvent(QStringLiteral("Open"));
    });
}

const Handler* ControlEvents::find(const QString& event) const {
    auto it = bound_.constFind(event.toLower());
    // An entry holding an empty handler counts as not bound. The pointer returned refers into
    // bound_, so it must be used before that table changes.
    if (it == bound_.constEnd() || it->empty()) return nullptr;
    return &*it;
}

void ControlEvents::raiseEvent(const QString& event) const {
    if (auto* h = find(event)) h->call();
}
QString ControlEvents::raiseText(const QString& event) const {
    auto* h = find(event);
    return h ? h->callText() : QString();
}
bool ControlEvents::raiseXY(const QString& event, qint64 x, qint64 y) const {
    auto* h = find(event);
    return h ? h->callXY(x, y) : false;
}
bool ControlEvents::raiseKey(const QString& event, const QString& key) const {
    auto* h = find(event);
    return h ? h->callKey(key) : false;
}
void ControlEvents::raiseRow(const QString& event, qint64 row) const {
    if (auto* h = find(event)) h->callRow(row);
}
void ControlEvents::raisePaint(const QString& event, QPainter& g) const {
    if (auto* h = find(event)) h->callPaint(g);
}

void applySystemFace(QWidget* w, int size) {
    const QFont old = w->font();
    QFont f = BuilderModule::SystemFont(size, old.bold());
    // SystemFont takes only bold or not, so the exact weight is put back afterwards: a demi-bold
    // font counts as bold, yet keeps its own weight.
    f.setWeight(old.weight());
    f.setItalic(old.italic());
    f.setUnderline(old.underline());
    w->setFont(f);
}

void setTextColour(QWidget* w, quint32 rgb) {
    QPalette p = w->palette();
    const QColor c = QColor::fromRgb(rgb & 0xFFFFFF);
    // Labels, text fields and buttons draw their text from different palette roles, so all three
    // are set for one call to work on each kind.
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::Text, c);
    p.setColor(QPalette::ButtonText, c);
    w->setPalette(p);
}

quint32 textColour(const QWidget* w) {
    // Reads one role, which matches what setTextColour wrote to all three. The mask drops the
    // alpha byte: 0xFF444444 becomes 0x444444.
    return w->palette().color(QPalette::WindowText).rgb() & 0xFFFFFF;
}

void reportFailure(std::exception_ptr failure, const QString& location) {
    // The failure travels as an exception_ptr, so report can pass on an exception of any type
    // without knowing it.
    HandleModule::HandleException(failure, location);
}

} // namespace widgets
