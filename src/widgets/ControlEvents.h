#pragma once
// The events a control of the program offers its window. A window binds one handler per event
// name (the form builder does it from the layout table); the control raises the event at the end
// of its own handling, inside its own failure report ("Button.MouseUp", "MediumList.Open", ...),
// so a failure that escapes the window's handler never leaves the control's event handler.
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <type_traits>
#include <variant>

class QKeyEvent;
class QPainter;
class QWidget;

namespace widgets {

// The shapes an event handler can have. Answering events (MouseDown, KeyDown, ...) also take the
// non-answering shape, which then answers False.
enum class Shape {
    Plain,     // void()                     Open, Action, Change, TextChange, MouseEnter, ...
    Text,      // QString()                  WordID
    XY,        // void(qint64 x, qint64 y)   MouseUp, MouseMove, MouseDrag
    XYAnswer,  // bool(qint64 x, qint64 y)   MouseDown (True claims the press)
    Key,       // void(const QString& key)   KeyUp
    KeyAnswer, // bool(const QString& key)   KeyDown (True keeps the control from applying it)
    Row,       // void(qint64 row)           ExpandRow, CollapseRow
    Paint,     // void(QPainter& g)          Paint
};

// One window handler; built from any lambda or function whose signature is one of the shapes.
class Handler {
public:
    Handler() = default;
    template <class F>
    Handler(F f) { // NOLINT: implicit on purpose, so tables read {"Action", [this] { ... }}
        if constexpr (std::is_invocable_v<F, QPainter&>) {
            fn_ = std::function<void(QPainter&)>(std::move(f));
        } else if constexpr (std::is_invocable_v<F, qint64, qint64>) {
            if constexpr (std::is_convertible_v<std::invoke_result_t<F, qint64, qint64>, bool>)
                fn_ = std::function<bool(qint64, qint64)>(std::move(f));
            else
                fn_ = std::function<void(qint64, qint64)>(std::move(f));
        } else if constexpr (std::is_invocable_v<F, const QString&>) {
            if constexpr (std::is_convertible_v<std::invoke_result_t<F, const QString&>, bool>)
                fn_ = std::function<bool(const QString&)>(std::move(f));
            else
                fn_ = std::function<void(const QString&)>(std::move(f));
        } else if constexpr (std::is_invocable_v<F, qint64>) {
            fn_ = std::function<void(qint64)>(std::move(f));
        } else if constexpr (std::is_invocable_r_v<QString, F> && !std::is_void_v<std::invoke_result_t<F>>) {
            fn_ = std::function<QString()>(std::move(f));
        } else {
            static_assert(std::is_invocable_v<F>, "not a handler shape");
            fn_ = std::function<void()>([g = std::move(f)]() mutable { (void)g(); });
        }
    }

    Shape shape() const;
    bool empty() const { return fn_.index() == 0; }

    // Calls it; the result is the handler's answer, or the empty answer for a non-answering one.
    void call() const;
    QString callText() const;
    bool callXY(qint64 x, qint64 y) const;
    bool callKey(const QString& key) const;
    void callRow(qint64 row) const;
    void callPaint(QPainter& g) const;

private:
    std::variant<std::monostate, std::function<void()>, std::function<QString()>,
                 std::function<void(qint64, qint64)>, std::function<bool(qint64, qint64)>,
                 std::function<void(const QString&)>, std::function<bool(const QString&)>,
                 std::function<void(qint64)>, std::function<void(QPainter&)>>
        fn_;
};

// True for a key text that is typed text: not empty and without control characters (so never
// Backspace, Tab, Return, the arrows or Delete 0x7F). Handlers that insert or upper-case typed
// text act only on these.
bool isPrintableKey(const QString& key);

// The Mac/Windows key text of a key press: its text, or for keys without one the usual control
// codes (Backspace 8, Tab 9, Return/Enter 13, Escape 27, arrows 28-31, Delete 127). Empty for
// keys that have neither (Shift, Ctrl, function keys): no key event is raised for them.
QString keyText(const QKeyEvent* event);

// What every control class of the program shares: its class name (the first part of its
// failure locations), its event table and the window's handlers.
class ControlEvents {
public:
    virtual ~ControlEvents() = default;

    // The class name in failure locations: "MediumList", "Button", ...
    virtual QString className() const = 0;
    // The widget itself.
    virtual QWidget* widget() = 0;

    // Binds the window's handler to an event (names ignore case). A name the class does not
    // raise throws FunctionNotFoundException; a handler of another shape TypeMismatchException.
    // Binding again replaces the handler.
    void bind(const QString& event, Handler handler);
    bool isBound(const QString& event) const;
    QStringList eventNames() const;

    // The open event: the class's own look first, then the window's Open handler, all inside
    // the report "<Class>.Open". The form builder calls it once per control, in creation order.
    void Event_Open();

protected:
    // Declares the events of the class with their shapes (a subclass adds its own).
    void declareEvent(const QString& name, Shape shape);
    // Withdraws an event that a subclass handles itself (and its handler).
    void removeEvent(const QString& name);
    // The class's own open steps (font, size, colour, row height); runs before Open is raised.
    virtual void openLook() {}

    // Raise an event (nothing bound: nothing happens and the empty answer comes back). These
    // do not report: the caller runs them inside its own report.
    void raiseEvent(const QString& event) const;
    QString raiseText(const QString& event) const;
    bool raiseXY(const QString& event, qint64 x, qint64 y) const;
    bool raiseKey(const QString& event, const QString& key) const;
    void raiseRow(const QString& event, qint64 row) const;
    void raisePaint(const QString& event, QPainter& g) const;

    // Runs body inside the report "<className()>.<member>"; answers body's result or the empty
    // value after a failure.
    template <class F> auto report(const char* member, F&& body) -> std::invoke_result_t<F>;

private:
    const Handler* find(const QString& event) const;
    QHash<QString, Shape> declared_;   // lower-case name -> shape
    QHash<QString, QString> spelling_; // lower-case name -> declared spelling
    QHash<QString, Handler> bound_;    // lower-case name -> handler
};

// Font "System" at a pixel size on w, keeping bold, italic and underline as they are.
void applySystemFace(QWidget* w, int size);
// Text colour of a label, check box or text field, as 0xRRGGBB.
void setTextColour(QWidget* w, quint32 rgb);
quint32 textColour(const QWidget* w);

// Reports a failure under location (the program's error report); lets nothing out.
void reportFailure(std::exception_ptr failure, const QString& location);

template <class F> auto ControlEvents::report(const char* member, F&& body) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    try {
        return std::forward<F>(body)();
    } catch (...) {
        reportFailure(std::current_exception(), className() + QLatin1Char('.') + QLatin1String(member));
        if constexpr (!std::is_void_v<R>) return R{};
    }
}

} // namespace widgets
