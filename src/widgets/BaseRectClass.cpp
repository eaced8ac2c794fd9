/*
 * Answers hit tests and edge positions from the stored Left, Top, Width and Height, and forwards
 * input, drawing, commands and key-value access to the virtual e-methods. A call enters through a
 * public method, which runs its work in guarded under its own name and from there reaches the
 * subclass. Mouse points pass through unchanged, so an override that needs them relative to the
 * rectangle converts them with XX and YY. The geometry is computed from the four fields at each
 * call, so a change to them counts at once.
 */
#include "widgets/BaseRectClass.h"

#include "app/HandleModule.h"

void BaseRectClass::MouseMove(qint64 x, qint64 y) {
    guarded("BaseRectClass.MouseMove", [&] { eMouseMove(x, y); });
}
void BaseRectClass::MouseDown(qint64 x, qint64 y) {
    guarded("BaseRectClass.MouseDown", [&] { eMouseDown(x, y); });
}
void BaseRectClass::MouseDrag(qint64 x, qint64 y) {
    guarded("BaseRectClass.MouseDrag", [&] { eMouseDrag(x, y); });
}
void BaseRectClass::MouseUp(qint64 x, qint64 y) {
    guarded("BaseRectClass.MouseUp", [&] { eMouseUp(x, y); });
}
bool BaseRectClass::Hit(qint64 x, qint64 y) {
    // With Left 10 and Width 5, x from 10 to 15 hits, which is six positions, and two rectangles
    // that share an edge both answer true on it. A Width of 0 still hits at x equal to Left; a
    // negative one hits nowhere.
    return guarded("BaseRectClass.Hit",
                   [&] { return Left <= x && x <= Left + Width && Top <= y && y <= Top + Height; });
}
void BaseRectClass::KeyDown(qint64 key) {
    guarded("BaseRectClass.KeyDown", [&] { eKeyDown(key); });
}
void BaseRectClass::Action(const QString& command) {
    guarded("BaseRectClass.Action", [&] { eAction(command); });
}
void BaseRectClass::SetCoordinates(qint64 left, qint64 top, qint64 width, qint64 height) {
    guarded("BaseRectClass.SetCoordinates", [&] {
        Left = left;
        Top = top;
        Width = width;
        Height = height;
        // Raised after all four fields are stored, so an override already reads the new rectangle.
        // Nothing is clamped or compared, and setting the same values raises it again.
        eSetCoordinates();
    });
}
qint64 BaseRectClass::Bottom() {
    return guarded("BaseRectClass.Bottom", [&] { return Top + Height; });
}
qint64 BaseRectClass::Right() {
    return guarded("BaseRectClass.Right", [&] { return Left + Width; });
}
void BaseRectClass::Draw(QPainter& g) {
    guarded("BaseRectClass.Draw", [&] { eDraw(g); });
}
void BaseRectClass::Set(const QString& key, const QString& value) {
    guarded("BaseRectClass.Set", [&] { eSet(key, value); });
}
QString BaseRectClass::Get(const QString& key) {
    return guarded("BaseRectClass.Get", [&] { return eGet(key); });
}
void BaseRectClass::SetN(const QString& key, qint64 value) {
    guarded("BaseRectClass.SetN", [&] {
        // The upper-case copy serves only the comparison, so "l" and "L" both set Left; eSetN
        // receives the key as the caller spelled it. Setting a field this way does not raise
        // eSetCoordinates.
        const QString k = key.toUpper();
        if (k == QLatin1String("L"))
            Left = value;
        else if (k == QLatin1String("T"))
            Top = value;
        else if (k == QLatin1String("W"))
            Width = value;
        else if (k == QLatin1String("H"))
            Height = value;
        else
            eSetN(key, value);
    });
}
qint64 BaseRectClass::GetN(const QString& key) {
    return guarded("BaseRectClass.GetN", [&]() -> qint64 {
        const QString k = key.toUpper();
        if (k == QLatin1String("L")) return Left;
        if (k == QLatin1String("T")) return Top;
        if (k == QLatin1String("W")) return Width;
        if (k == QLatin1String("H")) return Height;
        // The right and bottom edges are derived, not stored: with Left 10 and Width 5, "r"
        // answers 15. SetN has no such case and hands "R" and "B" to eSetN.
        if (k == QLatin1String("R")) return Left + Width;
        if (k == QLatin1String("B")) return Top + Height;
        return eGetN(key);
    });
}
bool BaseRectClass::Accepts(const QString& what) {
    return guarded("BaseRectClass.Accepts", [&] { return eAccepts(what); });
}
void BaseRectClass::MouseExit() {
    guarded("BaseRectClass.MouseExit", [&] { eMouseExit(); });
}
void BaseRectClass::SetB(const QString& key, bool value) {
    guarded("BaseRectClass.SetB", [&] { eSetB(key, value); });
}
qint64 BaseRectClass::XX(qint64 x) {
    // Negative for a point left of the rectangle: with Left 10, x 4 gives -6.
    return guarded("BaseRectClass.XX", [&] { return x - Left; });
}
qint64 BaseRectClass::YY(qint64 y) {
    return guarded("BaseRectClass.YY", [&] { return y - Top; });
}
void BaseRectClass::MouseWheel(qint64 delta) {
    guarded("BaseRectClass.MouseWheel", [&] { eMouseWheel(delta); });
}
QVariant BaseRectClass::GetFrom(const QString& text1, const QString& text2, qint64 number) {
    return guarded("BaseRectClass.GetFrom", [&] { return eGetFrom(text1, text2, number); });
}
void BaseRectClass::SetTo(const QString& text1, const QVariant& value, const QString& text2, qint64 number) {
    guarded("BaseRectClass.SetTo", [&] { eSetTo(text1, value, text2, number); });
}
void BaseRectClass::SetV(VDataSupportModule::VLabel label, const QVariant& value) {
    guarded("BaseRectClass.SetV", [&] { eSetV(label, value); });
}
QVariant BaseRectClass::GetV(VDataSupportModule::VLabel label) {
    return guarded("BaseRectClass.GetV", [&] { return eGetV(label); });
}
