#pragma once
// A rectangle drawn inside one canvas that receives the canvas's mouse events from the window
// owning the canvas. It answers the hit test and the geometry itself and turns every other
// operation into an e-event that a subclass handles. Each operation reports its own failures
// ("BaseRectClass.<Operation>") and then answers the empty value.
#include <QString>
#include <QVariant>

class QPainter;

namespace VDataSupportModule {
struct VLabel {
    qint64 kind = 0;
    QString name;
};
} // namespace VDataSupportModule

class BaseRectClass {
public:
    virtual ~BaseRectClass() = default;

    qint64 Left = 0, Top = 0, Width = 0, Height = 0;
    qint64 Handle = 0, LastX = 0, LastY = 0;
    quint64 ElementHandle = 0;

    void MouseMove(qint64 x, qint64 y);
    void MouseDown(qint64 x, qint64 y);
    void MouseDrag(qint64 x, qint64 y);
    void MouseUp(qint64 x, qint64 y);
    // Left <= x <= Left + Width and Top <= y <= Top + Height (both edges inclusive).
    bool Hit(qint64 x, qint64 y);
    void KeyDown(qint64 key);
    void Action(const QString& command);
    void SetCoordinates(qint64 left, qint64 top, qint64 width, qint64 height);
    qint64 Bottom();
    qint64 Right();
    void Draw(QPainter& g);
    void Set(const QString& key, const QString& value);
    QString Get(const QString& key);
    void SetN(const QString& key, qint64 value); // "L", "T", "W", "H" set the rectangle
    qint64 GetN(const QString& key);             // also "R" and "B"
    bool Accepts(const QString& what);
    void MouseExit();
    void SetB(const QString& key, bool value);
    qint64 XX(qint64 x);
    qint64 YY(qint64 y);
    void MouseWheel(qint64 delta);
    QVariant GetFrom(const QString& text1, const QString& text2, qint64 number);
    void SetTo(const QString& text1, const QVariant& value, const QString& text2, qint64 number);
    void SetV(VDataSupportModule::VLabel label, const QVariant& value);
    QVariant GetV(VDataSupportModule::VLabel label);

protected:
    // The events; without an override they do nothing and answer the empty value.
    virtual void eMouseDrag(qint64, qint64) {}
    virtual void eMouseDown(qint64, qint64) {}
    virtual void eMouseMove(qint64, qint64) {}
    virtual void eMouseUp(qint64, qint64) {}
    virtual void eKeyDown(qint64) {}
    virtual void eAction(const QString&) {}
    virtual void eSetCoordinates() {}
    virtual void eDraw(QPainter&) {}
    virtual void eSet(const QString&, const QString&) {}
    virtual void eSetN(const QString&, qint64) {}
    virtual QString eGet(const QString&) { return {}; }
    virtual qint64 eGetN(const QString&) { return 0; }
    virtual bool eAccepts(const QString&) { return false; }
    virtual void eMouseExit() {}
    virtual void eSetB(const QString&, bool) {}
    virtual void eMouseWheel(qint64) {}
    virtual QVariant eGetFrom(const QString&, const QString&, qint64) { return {}; }
    virtual void eSetTo(const QString&, const QVariant&, const QString&, qint64) {}
    virtual void eSetV(VDataSupportModule::VLabel, const QVariant&) {}
    virtual QVariant eGetV(VDataSupportModule::VLabel) { return {}; }
};
