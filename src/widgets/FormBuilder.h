#pragma once
// The form builder: every window builds its controls from one table of control rows, applied in
// order, then opens them in creation order. A layout function reads like the window's table of
// controls, one row per control:
//
//   using namespace FormBuilder;
//   form_ = new Form(this, {530, 500});          // the content widget and its design size
//   form_->build({
//       // name        kind              page  left top  w    h     locks
//       {"UserList",   kind::MediumList,  0, {210, 157, 300, 255}, lock::All,
//        /*caption*/ {}, /*help*/ {},
//        /*props*/ {{"Visible", false}, {"ColumnCount", 4}, {"ColumnWidths", "60%,40%"}},
//        /*binds*/ {{"Open", [this] { UserList_Open(); }}, {"Change", [this] { UserList_Change(); }}}},
//       {"StartButton", kind::Button, 0, {390, 99, 120, 22}, lock::Top | lock::Right,
//        &Loc::MainWindowStartServer, {}, {{"Visible", false}, {"Icon", 13}},
//        {{"Action", [this] { StartButton_Action(); }}}},
//       {"BackupTime", kindOf<BackupTime>("PrefPanel.BackupTime"), 6, {...}, lock::Left | lock::Top,
//        {}, {}, {{"Caption", "00"}}, {{"Action", ...}}, /*index*/ 0},
//   });
//   ...
//   form_->open();   // once, when the window opens (after build)
//   auto* list = form_->get<MediumList>("UserList");   // accessors
//
// Each row, in this order: create the control (kind, with its index for a control array) on
// the window, or on page `page - 1` of the form's page panel when page > 0; register it under
// name (and index); caption from the text function; help tag from the text function; its
// geometry, locks and stored properties in one step; its bindings in table order. The first
// failure ends build() and passes on unreported; nothing is undone: earlier controls stay
// complete and the failing one keeps what it had received.
//
// open(): for every control in creation order, the class's own open steps (font first, then
// its look) and then the window's Open handler (ControlEvents::Event_Open).
//
// Anchors: rect is in the content widget's coordinates at the design size (also for controls on
// pages). Whenever the content widget is resized, a control locked left and right stretches with
// it, one locked right only moves with the right edge; the same for top and bottom. Geometry is
// always recomputed from the design rectangle, so repeated resizes never drift.
//
// Property names (case ignored) that the builder acts on; any other name is stored on the
// control as a dynamic Qt property of that name (readable with control->property(name)):
//   every control : Visible, Enabled, HelpTag, Transparent (stored),
//                   TextFont, TextSize, Bold, Italic, Underline, TextColor (0xRRGGBB),
//                   TabIndex (the place in the window's focus chain, ascending; see applyTabOrder),
//                   TabStop (False: focus by click only, never by Tab),
//                   AcceptFocus (whether a canvas or Button takes the focus at all; labels never do),
//                   UseFocusRing (False: no focus frame is drawn around the control or its items)
//   labels        : Text, Caption, TextAlign ("left", "center", "right"), Multiline, Selectable
//   text fields   : Text, TextAlign, Masked, ReadOnly, MaxLength, CueText
//   check boxes   : Caption, Value (checked; raises Action like any change)
//   list boxes    : ColumnCount, ColumnWidths ("60%,40%"; columns without width are hidden),
//                   HasHeading, Hierarchical, DefaultRowHeight, InitialValue (rows, one per line,
//                   cells split at tabs), SelectionType (0 one row, 1 several rows: shift and
//                   control clicks extend the selection), ScrollBarVertical, ScrollBarHorizontal
//                   (False: never shown), AutoHideScrollbars (True, the default: shown only when
//                   needed; False: always shown)
//   pop-ups       : InitialValue (rows, one per line; none selected), ListIndex
//   Button        : Caption, Bold, Disabled, DefaultDisabled, Icon, Alignment, HasPopup,
//                   MouseInside, MousePressed
//   FieldCaptionStatic : Small
//   page panel    : PanelCount, Value (the page shown)
#include "widgets/ControlEvents.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <type_traits>
#include <vector>

namespace FormBuilder {

namespace lock {
constexpr unsigned None = 0, Left = 1, Top = 2, Right = 4, Bottom = 8;
constexpr unsigned All = Left | Top | Right | Bottom;
} // namespace lock

// A text of the text table: &Loc::MainWindowStopServer (called with the empty language).
using TextFn = std::function<QString(const QString& language)>;

struct Prop {
    QString name;
    QVariant value;
};
using Props = std::vector<Prop>;

struct Bind {
    QString event;
    widgets::Handler handler;
};
using Binds = std::vector<Bind>;

// A control class the builder can make: its name and how to construct one on a parent (index
// is the control-array index, -1 for a single control).
struct Kind {
    QString className;
    std::function<QWidget*(QWidget* parent, int index)> make;
};

// A window's own control class: W(int index, QWidget* parent) for array elements, else
// W(QWidget* parent).
template <class W> Kind kindOf(const QString& className) {
    return {className, [](QWidget* parent, int index) -> QWidget* {
                if constexpr (std::is_constructible_v<W, int, QWidget*>)
                    return new W(index, parent);
                else
                    return new W(parent);
            }};
}

namespace kind {
// The program's own controls.
extern const Kind MediumEdit, MediumCheck, MediumList, MediumStatic, SmallStatic, FieldCaptionStatic,
    SystemPop, Button;
// The framework's plain controls (no look of their own when they open).
extern const Kind Canvas, Label, TextField, CheckBox, ListBox, PopupMenu, PagePanel, Separator;
} // namespace kind

struct Row {
    QString name;
    Kind kind;
    int page = 0; // 0: on the window; n: on page n - 1 of the page panel
    QRect rect;   // left, top, width, height at the design size
    unsigned locks = lock::Left | lock::Top;
    TextFn caption = {};
    TextFn help = {};
    Props props = {};
    Binds binds = {};
    int index = -1; // element of the control array `name`; -1 for a single control
};

class Form : public QObject {
public:
    // Controls go on window, laid out for designSize; the form follows window's resizes.
    Form(QWidget* window, QSize designSize);

    // Applies the rows in order (see above). Throws the first failure.
    void build(const std::vector<Row>& rows);
    void add(const Row& row);

    // The synthesized open pass, in creation order. Failures are reported by each control.
    void open();

    // The control registered under name (and index). Missing: KeyNotFoundException; get<T> of
    // another class: IllegalCastException.
    QWidget* control(const QString& name, int index = -1) const;
    template <class T> T* get(const QString& name, int index = -1) const {
        auto* t = dynamic_cast<T*>(control(name, index));
        if (!t) throwIllegalCast(name);
        return t;
    }
    bool has(const QString& name, int index = -1) const;

    // Every control made so far, in creation order.
    std::vector<QWidget*> controls() const;

    // Puts the focus chain in order: the controls with a TabIndex in ascending TabIndex (equal
    // ones in creation order); the controls of the page panel's pages, page by page, at the
    // panel's own place. build() runs it once at its end, add() for a control added on its own.
    void applyTabOrder();

    // Places every control for the window's current size (also run on each resize).
    void applyAnchors();
    QSize designSize() const { return design_; }

    // Where anchors put a control whose design rectangle is rect with locks, for window size
    // size (design size design). Pure, so layouts can be checked without a window.
    static QRect anchored(QRect rect, unsigned locks, QSize design, QSize size);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        QString name;
        int index;
        QPointer<QWidget> widget;
        QRect rect;
        unsigned locks;
        int page;
        QPointer<QWidget> pageHost; // the page panel the control lies on (or none)
    };
    [[noreturn]] static void throwIllegalCast(const QString& name);
    Entry* find(const QString& name, int index);
    const Entry* find(const QString& name, int index) const;
    void place(const Entry& e);

    QPointer<QWidget> window_;
    QSize design_;
    std::vector<Entry> entries_;
    QPointer<QWidget> pagePanel_;
    bool building_ = false;
};

// Applies one stored property to a control (the names listed above). Throws
// UnsupportedFormatException for a value the property cannot take.
void applyProperty(QWidget* control, const QString& name, const QVariant& value);
// Sets the caption of a label, check box or Button; UnsupportedFormatException for others.
void setCaption(QWidget* control, const QString& text);

} // namespace FormBuilder
