#pragma once
// One entry of the main window's server list: the server's name, a green badge with the number
// of connected users and a background for hover, press and selection. Drawn on the list canvas
// of the installed ServerListHost; every change invalidates that canvas, never draws directly.
#include "widgets/BaseRectClass.h"
#include "widgets/FadeTimer.h"

#include <memory>

class NavButtonClass : public BaseRectClass {
public:
    // Width is the list canvas's width less 1, read once here; makes the entry's own FadeTimer.
    NavButtonClass(qint64 number, const QString& type, const QString& id, const QString& caption, qint64 top,
                   qint64 height, bool parent, bool lastBut);
    ~NavButtonClass() override;

    static constexpr quint32 BackSelected = 0xDBDDDD, BackPressed = 0x868888, BackHover = 0xECEEEE,
                             BackPlain = 0xF5F8F8, BadgeGreen = 0x00BB00;

    bool Active = false;
    bool Pressed = false;
    bool DocLay = false, PrintLay = false, RedPhone = false;
    bool AlternativeIcon = false;
    qint64 DownX = 0, DownY = 0;
    QString IconID;
    QString Caption;
    bool Parent = false;
    bool DragOver = false;
    bool LastBut = false;
    bool Closed = false;
    bool HasNewBut = false;
    bool ActiveNew = false;
    bool AcceptsDrop = false;
    bool DragInbetween = false;
    qint64 UserCounter = 0; // badge shown while >= 0
    bool Selected = false;
    QString ID;
    std::unique_ptr<FadeTimer> Fader; // ends with the entry
    QString Type;
    qint64 Number = 0;
    qint64 HeadlineNumber = 0;

    void DrawBackground(QPainter& g);
    void DrawParentBackground(QPainter&) {}
    void DrawToTarget(QPainter& g, bool flag);
    // How many entries were drawn in this process (the list's painting is checked with it).
    static inline qint64 DrawnEntries = 0;

protected:
    void eSetN(const QString& key, qint64 value) override;
    void eMouseExit() override;
    void eSetB(const QString& key, bool value) override;
    void eMouseMove(qint64 x, qint64 y) override;
    void eMouseDown(qint64 x, qint64 y) override;
    void eAction(const QString& command) override;
    void eMouseUp(qint64 x, qint64 y) override;
    bool eAccepts(const QString& what) override;
    void eDraw(QPainter& g) override;

private:
    void invalidateList();
    void runFader();
};
