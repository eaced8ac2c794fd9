#include "server/RestoreRestartTimerClass.h"

#include "app/BuilderModule.h"
#include "app/HandleModule.h"
#include "app/Loc.h"
#include "server/ProcessCheck.h"
#include "server/ServerClass.h"
#include "server/WindowHooks.h"

#include <QHostAddress>

namespace VVuzevav {

QString RestartRefusedText() {
    return QStringLiteral("Restore completed, but the server could not be restarted. Please start it again.");
}

QString RestartTimedOutText() {
    return QStringLiteral(
        "Restore completed, but the database did not stop. Please start the server again later.");
}

RestoreRestartTimerClass::RestoreRestartTimerClass(std::weak_ptr<ServerClass> server, QObject* parent)
    : QTimer(parent), server_(std::move(server)) {
    guarded("VVuzevav.RestoreRestartTimerClass.Constructor", [&] {
        setInterval(PeriodMs);
        setSingleShot(false);
    });
    connect(this, &QTimer::timeout, this, &RestoreRestartTimerClass::Event_Action);
}

void RestoreRestartTimerClass::Event_Action() {
    guarded("VVuzevav.RestoreRestartTimerClass.Action", [&] {
        if (StopTimer) {
            stop();
            return;
        }
        const auto s = server();
        if (!s) { // the server was dropped: there is nothing to restart
            StopTimer = true;
            stop();
            return;
        }
        ++ticks_;
        MainWindowHooks* window = MainWindow();
        // The ending control program holds its port for monitors until it is gone; a start
        // before then would find the port taken. Only this server's own control program is waited
        // for, judged as Start judges it: anything else there (another user's or another
        // program's listener) is no program that ends, and Start says so at once.
        const Process::ListenerCheck holder =
            Process::CheckListener(QHostAddress(QHostAddress::LocalHost), quint16(s->BasePort + 3), s->ID,
                                   BuilderModule::ComponentsFolder);
        const bool ending = holder.kind == Process::ListenerKind::ControlProgram;
        if (holder.kind != Process::ListenerKind::Other && (s->Active(false) || ending)) {
            if (ticks_ < TickLimit) return;
            // Give up with a clear word instead of polling for ever.
            StopTimer = true;
            stop();
            s->RestoreInProgress = false;
            s->BackupStatus = RestartTimedOutText();
            if (window) window->UpdateBackup();
            return;
        }
        StopTimer = true;
        stop();
        s->RestoreInProgress = false;
        if (s->Connector) s->Connector->Close();
        // The connection that owns this timer may be replaced here; it is deleted later, from
        // the event loop, never inside this tick.
        const bool started = s->Start();
        s->BackupStatus = started ? Loc::RestoreRestartCompleted() : RestartRefusedText();
        if (window) window->UpdateBackup();
    });
}

} // namespace VVuzevav
