/*
 * Builds a window's controls from table rows and keeps them laid out afterwards. Form::build hands
 * each row to add, which creates the control, registers it in entries_, gives it caption, geometry
 * and properties, and binds its handlers last. The entries are the shared state: lookup, tab
 * order, opening and anchoring all work from them. A page panel's row must come before the rows
 * that sit on its pages. Once the rows are built, open raises the Open events, and each resize of
 * the window places the controls again from their design rectangles.
 */
#include "widgets/FormBuilder.h"

#include "app/BuilderModule.h"
#include "platform/Failures.h"
#include "platform/Prompt.h"
#include "widgets/Button.h"
#include "widgets/Containers.h"
#include "widgets/Fields.h"
#include "widgets/Labels.h"
#include "widgets/MediumList.h"
#include "widgets/SystemPop.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleOption>

#include <algorithm>

namespace FormBuilder {

namespace kind {
// The leading :: is needed: inside this namespace the plain name already means the constant being
// defined, not the control class.
const Kind MediumEdit = kindOf<::MediumEdit>(QStringLiteral("MediumEdit"));
const Kind MediumCheck = kindOf<::MediumCheck>(QStringLiteral("MediumCheck"));
const Kind MediumList = kindOf<::MediumList>(QStringLiteral("MediumList"));
const Kind MediumStatic = kindOf<::MediumStatic>(QStringLiteral("MediumStatic"));
const Kind SmallStatic = kindOf<::SmallStatic>(QStringLiteral("SmallStatic"));
const Kind FieldCaptionStatic = kindOf<::FieldCaptionStatic>(QStringLiteral("FieldCaptionStatic"));
const Kind SystemPop = kindOf<::SystemPop>(QStringLiteral("SystemPop"));
const Kind Button = kindOf<::Button>(QStringLiteral("Button"));
const Kind Canvas = kindOf<widgets::Canvas>(QStringLiteral("Canvas"));
const Kind Label = kindOf<widgets::Label>(QStringLiteral("Label"));
const Kind TextField = kindOf<widgets::TextField>(QStringLiteral("TextField"));
const Kind CheckBox = kindOf<widgets::CheckBox>(QStringLiteral("CheckBox"));
const Kind ListBox = kindOf<widgets::ListBox>(QStringLiteral("ListBox"));
const Kind PopupMenu = kindOf<widgets::PopupMenu>(QStringLiteral("PopupMenu"));
const Kind PagePanel = kindOf<widgets::PagePanel>(QStringLiteral("PagePanel"));
const Kind Separator = kindOf<widgets::Separator>(QStringLiteral("Separator"));
} // namespace kind

namespace {

// A negative index marks a control that is not numbered: ("Edit", -1) gives "Edit", ("Edit", 2)
// gives "Edit(2)".
QString describe(const QString& name, int index) {
    return index < 0 ? name : QStringLiteral("%1(%2)").arg(name).arg(index);
}

// Never returns, so callers may use a pointer right after "if (!e) unsupported(...)" and
// alignmentOf may end without a return value.
[[noreturn]] void unsupported(QWidget* w, const QString& name) {
    throw platform::UnsupportedFormatException(
        QStringLiteral("%1 cannot take the property %2").arg(w->objectName(), name));
}

// Strings go through ConvertString because QVariant::toBool takes every string except an empty
// one, "0" and "false" as true, so "no" would count as true.
bool toBool(const QVariant& v) {
    if (v.typeId() == QMetaType::QString) return BuilderModule::ConvertString(v.toString());
    return v.toBool();
}

// Case and outer blanks do not matter: " Centre " centres. An empty value means left, an unknown
// word throws, and the vertical alignment is centred in every case.
Qt::Alignment alignmentOf(QWidget* w, const QVariant& v) {
    const QString a = v.toString().trimmed().toLower();
    if (a == QLatin1String("left") || a.isEmpty() || a == QLatin1String("default"))
        return Qt::AlignLeft | Qt::AlignVCenter;
    if (a == QLatin1String("center") || a == QLatin1String("centre"))
        return Qt::AlignHCenter | Qt::AlignVCenter;
    if (a == QLatin1String("right")) return Qt::AlignRight | Qt::AlignVCenter;
    unsupported(w, QStringLiteral("TextAlign ") + v.toString());
}

// Draws like the application's style, but without any focus frame: no focus rectangle around
// items and check boxes, and text fields framed the same with and without the focus.
class NoFocusRingStyle : public QProxyStyle {
public:
    void drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* p,
                       const QWidget* w) const override {
        if (pe == PE_FrameFocusRect) return;
        // Line edits are drawn from a copy of the option with the focus flag cleared, as the
        // option itself is const and belongs to the caller.
        if ((pe == PE_FrameLineEdit || pe == PE_PanelLineEdit) && opt && (opt->state & State_HasFocus)) {
            // The copy has to be a QStyleOptionFrame where the option is one; copied as a plain
            // QStyleOption it would lose the line width and the other frame fields the style
            // reads.
            if (auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(opt)) {
                QStyleOptionFrame plain(*frame);
                plain.state &= ~State_HasFocus;
                QProxyStyle::drawPrimitive(pe, &plain, p, w);
                return;
            }
            QStyleOption plain(*opt);
            plain.state &= ~State_HasFocus;
            QProxyStyle::drawPrimitive(pe, &plain, p, w);
            return;
        }
        QProxyStyle::drawPrimitive(pe, opt, p, w);
    }
    void drawControl(ControlElement ce, const QStyleOption* opt, QPainter* p,
                     const QWidget* w) const override {
        if (ce == CE_FocusFrame) return;
        QProxyStyle::drawControl(ce, opt, p, w);
    }
};

QStyle* noFocusRingStyle() {
    // One shared instance, owned by the application (widgets only borrow their style).
    static QPointer<QStyle> style;
    // The QPointer turns null when the application deletes the style, so a later call makes a new
    // one instead of handing out a dangling pointer.
    if (!style) {
        style = new NoFocusRingStyle;
        style->setParent(qApp);
    }
    return style;
}

// The focus a control takes: none for a control that cannot hold it (labels; canvases and
// buttons unless AcceptFocus), else by click only when TabStop is False, else by Tab and click.
void applyFocus(QWidget* w) {
    static const char* const natural = "vzNaturalFocusPolicy";
    // Saves the policy found on the first call, because the last line of this function overwrites
    // it; later calls still decide from the saved one.
    if (!w->property(natural).isValid()) w->setProperty(natural, int(w->focusPolicy()));
    bool canFocus = Qt::FocusPolicy(w->property(natural).toInt()) != Qt::NoFocus;
    if (qobject_cast<QLabel*>(w)) canFocus = false;
    const QVariant accept = w->property("AcceptFocus");
    // An explicit AcceptFocus overrides the saved policy in both directions, except on labels,
    // which stay without focus.
    if (accept.isValid() && !qobject_cast<QLabel*>(w)) canFocus = accept.toBool();
    const QVariant stop = w->property("TabStop");
    // A control without a TabStop property counts as a tab stop. With TabStop False, one that can
    // hold the focus gets ClickFocus; one that cannot gets NoFocus whatever TabStop says.
    const bool tabStop = !stop.isValid() || stop.toBool();
    w->setFocusPolicy(!canFocus ? Qt::NoFocus : tabStop ? Qt::StrongFocus : Qt::ClickFocus);
}

// Scroll bars of a list: shown when needed (AutoHideScrollbars, the default) or always, or never.
void applyScrollBars(QAbstractScrollArea* area) {
    const QVariant autoHide = area->property("AutoHideScrollbars");
    const bool asNeeded = !autoHide.isValid() || autoHide.toBool();
    auto policy = [&](const char* name) {
        const QVariant on = area->property(name);
        // A bar switched off wins over AutoHideScrollbars; a bar whose property was never set
        // counts as switched on.
        if (on.isValid() && !on.toBool()) return Qt::ScrollBarAlwaysOff;
        return asNeeded ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOn;
    };
    area->setVerticalScrollBarPolicy(policy("ScrollBarVertical"));
    area->setHorizontalScrollBarPolicy(policy("ScrollBarHorizontal"));
}

// Finds the place for the text by the control's class, the program's Button first because its text
// lives in the Caption field. Check boxes are reached through QAbstractButton, and a class without
// a text throws with the property's name.
void setText(QWidget* w, const QString& raw, const QString& name) {
    const QString text = platform::shownText(raw); // CR and CR LF break lines as LF does
    if (auto* b = dynamic_cast<::Button*>(w))
        b->Caption = text;
    else if (auto* l = qobject_cast<QLabel*>(w))
        l->setText(text);
    else if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(text);
    else if (auto* c = qobject_cast<QAbstractButton*>(w))
        c->setText(text);
    else
        unsupported(w, name);
}

} // namespace

void setCaption(QWidget* control, const QString& text) {
    // Refused here because setText would accept a line edit and put the caption into it as its
    // content.
    if (qobject_cast<QLineEdit*>(control)) unsupported(control, QStringLiteral("Caption"));
    setText(control, text, QStringLiteral("Caption"));
}

// Sets one stored property by name, ignoring case; the first matching branch wins. Branches that
// name a class in their condition are passed over for other controls, so ColumnCount on a label
// ends in the last branch and is merely stored. Branches that test the class inside throw instead,
// as Masked does on a label.
void applyProperty(QWidget* w, const QString& name, const QVariant& value) {
    const QString n = name.toLower();
    auto* button = dynamic_cast<::Button*>(w);
    auto* list = dynamic_cast<widgets::ListBox*>(w);
    auto* pop = dynamic_cast<widgets::PopupMenu*>(w);
    auto* panel = dynamic_cast<widgets::PagePanel*>(w);

    // Changes one attribute on a copy of the control's font and sets it back, so TextFont,
    // TextSize, Bold and the like add up in whatever order they come.
    auto withFont = [&](auto change) {
        QFont f = w->font();
        change(f);
        w->setFont(f);
    };

    if (n == QLatin1String("visible")) {
        w->setVisible(toBool(value));
    } else if (n == QLatin1String("enabled")) {
        w->setEnabled(toBool(value));
    } else if (n == QLatin1String("helptag")) {
        w->setToolTip(value.toString());
    } else if (n == QLatin1String("tabstop")) {
        // Stored before applyFocus runs, since that reads the property back from the control.
        w->setProperty("TabStop", toBool(value));
        applyFocus(w);
    } else if (n == QLatin1String("acceptfocus")) {
        w->setProperty("AcceptFocus", toBool(value));
        applyFocus(w);
    } else if (n == QLatin1String("tabindex")) {
        // Where the control comes in its window's focus chain (Form::applyTabOrder).
        w->setProperty("TabIndex", value.toLongLong());
    } else if (n == QLatin1String("usefocusring")) {
        const bool ring = toBool(value);
        w->setProperty("UseFocusRing", ring);
        w->setAttribute(Qt::WA_MacShowFocusRect, ring);
        // The style is taken off again only if it is the shared one set here; a different style on
        // the control is left alone.
        if (!ring)
            w->setStyle(noFocusRingStyle());
        else if (w->style() == noFocusRingStyle())
            w->setStyle(nullptr);
    } else if (n == QLatin1String("selectiontype") && list) {
        const qint64 type = value.toLongLong();
        // 0 selects single rows and 1 extended selection; any other number throws rather than
        // falling back to one of them.
        if (type != 0 && type != 1) unsupported(w, name + QLatin1Char(' ') + value.toString());
        list->setSelectionMode(type == 1 ? QAbstractItemView::ExtendedSelection
                                         : QAbstractItemView::SingleSelection);
        list->setProperty("SelectionType", type);
    } else if ((n == QLatin1String("scrollbarvertical") || n == QLatin1String("scrollbarhorizontal") ||
                n == QLatin1String("autohidescrollbars")) &&
               qobject_cast<QAbstractScrollArea*>(w)) {
        // Qt's dynamic property names are case-sensitive, so the name is brought to the exact
        // spelling applyScrollBars reads, however the row spells it.
        const char* key = n == QLatin1String("scrollbarvertical")     ? "ScrollBarVertical"
                          : n == QLatin1String("scrollbarhorizontal") ? "ScrollBarHorizontal"
                                                                      : "AutoHideScrollbars";
        w->setProperty(key, toBool(value));
        applyScrollBars(static_cast<QAbstractScrollArea*>(w));
    } else if (n == QLatin1String("textfont")) {
        const QString face = value.toString();
        // "System" in any case stands for the family of SystemFont(11). Only the family is taken
        // over, so a size set earlier stays.
        withFont([&](QFont& f) {
            f.setFamily(face.compare(QLatin1String("System"), Qt::CaseInsensitive) == 0
                            ? BuilderModule::SystemFont(11).family()
                            : face);
        });
    } else if (n == QLatin1String("textsize")) {
        // Read as a number with decimals and cut, so "11.5" gives 11 pixels. Zero, a negative size
        // or text that is no number leaves the font as it is.
        const int size = int(value.toDouble());
        if (size > 0) withFont([&](QFont& f) { f.setPixelSize(size); });
    } else if (n == QLatin1String("bold")) {
        // The Button's own Bold field is kept in step with the widget font.
        if (button) button->Bold = toBool(value);
        withFont([&](QFont& f) { f.setBold(toBool(value)); });
    } else if (n == QLatin1String("italic")) {
        withFont([&](QFont& f) { f.setItalic(toBool(value)); });
    } else if (n == QLatin1String("underline")) {
        withFont([&](QFont& f) { f.setUnderline(toBool(value)); });
    } else if (n == QLatin1String("textcolor")) {
        bool ok = false;
        const uint rgb = value.toUInt(&ok);
        // Without this check a value that is no number would come out of toUInt as 0, which is a
        // colour like any other.
        if (!ok) unsupported(w, name);
        widgets::setTextColour(w, rgb);
    } else if (n == QLatin1String("text")) {
        setText(w, value.toString(), name);
    } else if (n == QLatin1String("caption")) {
        setCaption(w, value.toString());
    } else if (n == QLatin1String("alignment") && button) {
        // Has to come before the next branch, which reads Alignment as a word such as "center",
        // while a Button takes a number.
        button->Alignment = value.toLongLong();
    } else if (n == QLatin1String("textalign") || n == QLatin1String("alignment")) {
        if (auto* l = qobject_cast<QLabel*>(w))
            l->setAlignment(alignmentOf(w, value));
        else if (auto* e = qobject_cast<QLineEdit*>(w))
            e->setAlignment(alignmentOf(w, value));
        else
            unsupported(w, name);
    } else if (n == QLatin1String("multiline")) {
        auto* l = qobject_cast<QLabel*>(w);
        if (!l) unsupported(w, name);
        l->setWordWrap(toBool(value));
    } else if (n == QLatin1String("selectable")) {
        auto* l = qobject_cast<QLabel*>(w);
        if (!l) unsupported(w, name);
        l->setTextInteractionFlags(toBool(value) ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
    } else if (n == QLatin1String("masked")) {
        auto* e = qobject_cast<QLineEdit*>(w);
        if (!e) unsupported(w, name);
        e->setEchoMode(toBool(value) ? QLineEdit::Password : QLineEdit::Normal);
    } else if (n == QLatin1String("readonly")) {
        auto* e = qobject_cast<QLineEdit*>(w);
        if (!e) unsupported(w, name);
        e->setReadOnly(toBool(value));
    } else if (n == QLatin1String("maxlength")) {
        auto* e = qobject_cast<QLineEdit*>(w);
        if (!e) unsupported(w, name);
        const int m = value.toInt();
        // Zero or less means no limit of its own; 32767 is QLineEdit's default maximum.
        e->setMaxLength(m > 0 ? m : 32767);
    } else if (n == QLatin1String("cuetext")) {
        auto* e = qobject_cast<QLineEdit*>(w);
        if (!e) unsupported(w, name);
        e->setPlaceholderText(value.toString());
    } else if (n == QLatin1String("value")) {
        if (auto* c = qobject_cast<QCheckBox*>(w))
            c->setChecked(toBool(value));
        else if (panel)
            panel->SetValue(value.toLongLong());
        else
            unsupported(w, name);
    } else if (n == QLatin1String("columncount") && list) {
        list->SetColumnCount(value.toLongLong());
    } else if (n == QLatin1String("columnwidths") && list) {
        list->SetColumnWidths(value.toString());
    } else if (n == QLatin1String("hasheading") && list) {
        list->setHeaderHidden(!toBool(value));
    } else if (n == QLatin1String("hierarchical") && list) {
        list->setRootIsDecorated(toBool(value));
    } else if (n == QLatin1String("defaultrowheight") && list) {
        list->SetDefaultRowHeight(value.toInt());
    } else if (n == QLatin1String("initialvalue") && (list || pop)) {
        const QString rows = value.toString();
        // Split on an empty string still gives one empty part, so without this test an empty value
        // would add a blank row.
        if (!rows.isEmpty()) {
            // Rows are parted by line feeds and cells by tabs: "A", tab, "B", line feed, "C" gives
            // a list two rows, the first with "B" in column 1. A popup takes only the first cell
            // of each line.
            for (const QString& line : rows.split(QLatin1Char('\n'))) {
                const QStringList cells = line.split(QLatin1Char('\t'));
                if (pop) {
                    pop->AddRow(cells.value(0));
                    continue;
                }
                list->AddRow(cells.value(0));
                // Cells beyond the list's columns are dropped, so ColumnCount has to come before
                // InitialValue in a row's properties.
                for (int c = 1; c < cells.size() && c < list->columnCount(); ++c)
                    list->SetCell(list->LastIndex(), c, cells[c]);
            }
        }
    } else if (n == QLatin1String("listindex") && (list || pop)) {
        if (list)
            list->SetListIndex(value.toLongLong());
        else
            pop->SetListIndex(value.toLongLong());
    } else if (button && n == QLatin1String("disabled")) {
        button->Disabled = toBool(value);
    } else if (button && n == QLatin1String("defaultdisabled")) {
        button->DefaultDisabled = toBool(value);
    } else if (button && n == QLatin1String("icon")) {
        button->Icon = value.toLongLong();
    } else if (button && n == QLatin1String("haspopup")) {
        button->HasPopup = toBool(value);
    } else if (button && n == QLatin1String("mouseinside")) {
        button->MouseInside = toBool(value);
    } else if (button && n == QLatin1String("mousepressed")) {
        button->MousePressed = toBool(value);
    } else if (n == QLatin1String("small") && dynamic_cast<::FieldCaptionStatic*>(w)) {
        static_cast<::FieldCaptionStatic*>(w)->Small = toBool(value);
    } else if (n == QLatin1String("panelcount") && panel) {
        panel->SetPanelCount(value.toLongLong());
    } else {
        // Settings the windows carry over without an effect here (AutoDeactivate, Transparent,
        // ...) stay readable on the control.
        const QByteArray key = name.toUtf8();
        // setProperty answers false both for a new dynamic property and for a declared one that
        // refuses the value. The index tells them apart: "Transparent", if not declared, has index
        // -1 and is kept without complaint, while a refused declared property throws. Unlike the
        // branches above, the stored name keeps the row's spelling.
        const int qtProperty = w->metaObject()->indexOfProperty(key.constData());
        if (!w->setProperty(key.constData(), value) && qtProperty >= 0) unsupported(w, name);
    }
}

Form::Form(QWidget* window, QSize designSize) : QObject(window), window_(window), design_(designSize) {
    // Lets eventFilter see the window's resizes without the window class having to forward them.
    if (window) window->installEventFilter(this);
}

void Form::build(const std::vector<Row>& rows) {
    // The focus chain is put in order once, also when a row fails (the built ones keep theirs).
    struct Ordered {
        Form* form;
        // A destructor runs on the normal way out and when add throws, so building_ cannot stay
        // set and the controls made so far get their order.
        ~Ordered() {
            form->building_ = false;
            form->applyTabOrder();
        }
    } ordered{this};
    // While this is set, add leaves the focus chain alone; otherwise it would be sorted again for
    // each row with a TabIndex.
    building_ = true;
    for (const Row& row : rows)
        add(row);
}

// Rebuilds the focus chain from the TabIndex properties; controls without one are left out.
// Example: A has index 1, the page panel 2 and B 3, with X on page 1 and Y on page 2, both with
// index 0. The chain becomes A, panel, X, Y, B.
void Form::applyTabOrder() {
    if (!window_) return;
    struct Item {
        qint64 tabIndex;
        size_t made; // creation order breaks ties
        const Entry* entry;
    };
    // The items point into entries_, which holds only because nothing is added to it while this
    // function runs.
    std::vector<Item> top, paged;
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (!e.widget) continue;
        const QVariant t = e.widget->property("TabIndex");
        if (!t.isValid()) continue;
        (e.pageHost ? paged : top).push_back({t.toLongLong(), i, &e});
    }
    // Ties need the creation order because std::sort does not keep equal items in their sequence.
    auto byIndex = [](const Item& a, const Item& b) {
        return a.tabIndex != b.tabIndex ? a.tabIndex < b.tabIndex : a.made < b.made;
    };
    std::sort(top.begin(), top.end(), byIndex);
    // Each page's controls in their own order, the pages one after the other, all at the page
    // panel's own place in the window's order (at the end when the panel has no place).
    std::sort(paged.begin(), paged.end(), [&](const Item& a, const Item& b) {
        return a.entry->page != b.entry->page ? a.entry->page < b.entry->page : byIndex(a, b);
    });
    std::vector<QWidget*> chain;
    chain.reserve(top.size() + paged.size());
    bool pagesPlaced = false;
    for (const Item& it : top) {
        chain.push_back(it.entry->widget);
        if (!pagesPlaced && it.entry->widget == pagePanel_) {
            for (const Item& p : paged)
                chain.push_back(p.entry->widget);
            pagesPlaced = true;
        }
    }
    // Reached when the panel has no TabIndex and so is missing from top, or when there is no panel
    // at all.
    if (!pagesPlaced)
        for (const Item& p : paged)
            chain.push_back(p.entry->widget);
    // setTabOrder links one pair at a time, so the pairs must go from front to back, each starting
    // where the last one ended.
    for (size_t i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

// Makes one control from its row and may also be called after build, for a single control. The
// steps depend on their order: registration comes early because the later steps look the control
// up by name and index. A throw after that point leaves the control registered and on its parent.
void Form::add(const Row& row) {
    if (!window_) throw platform::NilObjectException(QStringLiteral("form without window"));

    // 1. Create the control on the window or on its page.
    QWidget* parent = window_;
    QWidget* pageHost = nullptr;
    if (row.page > 0) {
        // Page controls go to the page panel added last, so that panel's row has to come first;
        // without one the row throws before anything is created.
        auto* panel = dynamic_cast<widgets::PagePanel*>(pagePanel_.data());
        if (!panel) throw platform::InvalidParentException(row.name + QStringLiteral(": no page panel"));
        // Rows count pages from 1 and the panel from 0; page 0 or less means the control sits on
        // the window itself.
        parent = panel->Page(row.page - 1);
        pageHost = panel;
    }
    if (!row.kind.make) throw platform::NilObjectException(row.name + QStringLiteral(": no control class"));
    QWidget* w = row.kind.make(parent, row.index);
    if (!w) throw platform::NilObjectException(row.name + QStringLiteral(": not created"));
    w->setObjectName(row.name);

    // 2. Register it.
    entries_.push_back(Entry{row.name, row.index, w, row.rect, row.locks, row.page, pageHost});
    if (dynamic_cast<widgets::PagePanel*>(w)) pagePanel_ = w;

    // 3. Caption and help tag from the text table, before the stored properties.
    if (row.caption) setCaption(control(row.name, row.index), row.caption(QString()));
    if (row.help) control(row.name, row.index)->setToolTip(row.help(QString()));

    // 4. Geometry and stored properties in one step.
    QWidget* c = control(row.name, row.index);
    // Uses the entry just pushed, so it has to run before anything else is added to entries_.
    place(entries_.back());
    // Qt keeps a child hidden when it joins a parent already on screen, so add has to show it,
    // unless the row's last Visible property says false.
    bool hidden = false;
    for (const Prop& p : row.props) {
        applyProperty(c, p.name, p.value);
        if (p.name.compare(QLatin1String("Visible"), Qt::CaseInsensitive) == 0) hidden = !toBool(p.value);
    }
    // A control added to a window already on screen shows as one built before it would.
    if (!hidden && c->parentWidget() && c->parentWidget()->isVisible()) c->show();

    // A control added on its own takes its place in the focus chain at once.
    if (!building_ && c->property("TabIndex").isValid()) applyTabOrder();

    // 5. Bindings in table order.
    for (const Bind& b : row.binds) {
        // Casts across from the widget to its ControlEvents base. Binding comes after the
        // properties, so a Value or Text set while building does not reach these handlers.
        auto* events = dynamic_cast<widgets::ControlEvents*>(control(row.name, row.index));
        if (!events)
            throw platform::FunctionNotFoundException(describe(row.name, row.index) +
                                                      QStringLiteral(" raises no events"));
        events->bind(b.event, b.handler);
    }
}

// Raises Open in creation order. Controls that an Open handler adds are not in the copy, so this
// call raises no Open for them.
void Form::open() {
    // Copy: an Open handler may add controls.
    const auto made = controls();
    for (QWidget* w : made) {
        if (auto* events = dynamic_cast<widgets::ControlEvents*>(w)) events->Event_Open();
    }
}

// The name ignores case, the index must match exactly, and the first match wins, so the pair has
// to be unique within a form. The pointer is valid only until the next add, since a growing vector
// may move its entries.
Form::Entry* Form::find(const QString& name, int index) {
    for (Entry& e : entries_)
        if (e.index == index && e.name.compare(name, Qt::CaseInsensitive) == 0) return &e;
    return nullptr;
}

const Form::Entry* Form::find(const QString& name, int index) const {
    return const_cast<Form*>(this)->find(name, index);
}

// Tells two failures apart: a name that was never registered, and a registered control whose
// widget no longer exists. It never returns null.
QWidget* Form::control(const QString& name, int index) const {
    const Entry* e = find(name, index);
    if (!e) throw platform::KeyNotFoundException(QStringLiteral("no control ") + describe(name, index));
    if (!e->widget)
        throw platform::NilObjectException(QStringLiteral("control gone: ") + describe(name, index));
    return e->widget;
}

// Answers without throwing; a control that was registered but is gone counts as absent.
bool Form::has(const QString& name, int index) const {
    const Entry* e = find(name, index);
    return e && e->widget;
}

void Form::throwIllegalCast(const QString& name) {
    throw platform::IllegalCastException(QStringLiteral("control %1 is of another class").arg(name));
}

std::vector<QWidget*> Form::controls() const {
    std::vector<QWidget*> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_)
        if (e.widget) out.push_back(e.widget);
    return out;
}

// Computes a rectangle from the design one and the window's change in size. Example: the window
// grows from 400 to 500 wide and a control has x 10 and width 80. Locked left and right it becomes
// 180 wide, locked right only it moves to x 110, and otherwise it stays. Height works the same way
// with top and bottom, and a shrinking window gives negative differences.
QRect Form::anchored(QRect rect, unsigned locks, QSize design, QSize size) {
    const int dw = size.width() - design.width();
    const int dh = size.height() - design.height();
    if ((locks & lock::Left) && (locks & lock::Right))
        rect.setWidth(rect.width() + dw);
    else if (locks & lock::Right)
        rect.translate(dw, 0);
    if ((locks & lock::Top) && (locks & lock::Bottom))
        rect.setHeight(rect.height() + dh);
    else if (locks & lock::Bottom)
        rect.translate(0, dh);
    return rect;
}

// Starts from the stored design rectangle each time, not from the current geometry, so repeated
// resizes do not add up.
void Form::place(const Entry& e) {
    if (!e.widget || !window_) return;
    QRect r = anchored(e.rect, e.locks, design_, window_->size());
    // Design rectangles are in window coordinates, but a page's control is placed relative to its
    // page: with the panel at (20, 40), a control at (30, 60) goes to (10, 20).
    if (e.pageHost) r.translate(-e.pageHost->mapTo(window_, QPoint(0, 0)));
    e.widget->setGeometry(r);
}

// Creation order matters: a panel is registered before the controls on its pages, so it already
// has its new position when place measures from it.
void Form::applyAnchors() {
    for (const Entry& e : entries_)
        place(e);
}

bool Form::eventFilter(QObject* watched, QEvent* event) {
    // Qt sends the resize event after the window has taken its new size, so place reads the new
    // one. The event is not swallowed, and the window still handles it itself.
    if (watched == window_ && event->type() == QEvent::Resize) applyAnchors();
    return QObject::eventFilter(watched, event);
}

} // namespace FormBuilder
