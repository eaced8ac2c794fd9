/*
 * Fades a server-list entry in and out by counting Value, one step a tick. A tick asks the host
 * whether the entry is active, moves Value accordingly and then has the entry drawn, so the fade
 * can turn round halfway without further state. The constructor connects the tick, Run sets it
 * going, and the tick stops the timer itself at either end.
 */
#include "widgets/FadeTimer.h"

#include "app/HandleModule.h"
#include "app/Keyword.h"
#include "widgets/ServerListHost.h"

namespace {
ServerListHost& host() {
    ServerListHost* h = InstalledServerListHost();
    if (!h) throw platform::NilObjectException(QStringLiteral("no main window"));
    return *h;
}
} // namespace

FadeTimer::FadeTimer(const QString& type, qint64 number, QObject* parent) : QTimer(parent) {
    guarded("FadeTimer.Constructor", [&] {
        Type = type;
        Number = number;
        setInterval(50);
        connect(this, &QTimer::timeout, this, &FadeTimer::Event_Action);
    });
}

void FadeTimer::Event_Action() {
    guarded("FadeTimer.Action", [&] {
        // Asked anew on each tick: if the answer turns false at Value 4, the next ticks give 3, 2,
        // 1 and 0, and the last of them stops the timer.
        const bool active = ButtonActive();
        if (active) {
            if (Value >= 7) {
                stop();
            } else if (Keyword::is(Type, Keyword::Navigator)) {
                Value = Value + 1;
                if (Value >= 7) stop();
            } else if (Keyword::is(Type, Keyword::Action)) {
                // The stepping of an action element; no such timer is made.
                if (Value > 2) {
                    Value = 7;
                    stop();
                } else if (Value <= 0) {
                    Value = 1;
                } else {
                    Value = 3;
                }
            }
        } else {
            if (Value <= 0) {
                stop();
            } else {
                Value = Value - 1;
                if (Value <= 0) stop();
            }
        }
        // Runs on the stopping tick too, or the end value would not be painted.
        ButtonDraw();
    });
}

void FadeTimer::Run() {
    guarded("FadeTimer.Run", [&] {
        // start() on a running QTimer begins its interval again, so calls less than 50 ms apart
        // would keep putting off the tick.
        if (!isActive()) start();
    });
}

void FadeTimer::Stop() {
    guarded("FadeTimer.Stop", [&] { stop(); });
}

bool FadeTimer::ButtonActive() {
    return guarded("FadeTimer.ButtonActive", [&] {
        if (!Keyword::is(Type, Keyword::Navigator)) return false;
        return host().ButtonActive(Number);
    });
}

void FadeTimer::ButtonDraw() {
    guarded("FadeTimer.ButtonDraw", [&] {
        if (Keyword::is(Type, Keyword::Navigator)) host().DrawButton(Number);
    });
}
