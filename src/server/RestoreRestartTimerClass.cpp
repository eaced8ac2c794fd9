#include "server/RestoreRestartTimerClass.h"

#include "app/BuilderModule.h"
#include "app/HandleModule.h"
#include "app/Loc.h"
#include "platform/PeerUser.h"
#include "platform/Process.h"
#include "platform/TcpListeners.h"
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
        if (const auto s = server_.lock()) ending_ = s->VControlPID;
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
        // The program the restore stopped holds that port until it is wholly gone. While it ends,
        // the system releases its memory before it closes its files: for that moment it no longer
        // reads as a control program (no command line), and its port looks like another
        // program's. A port that process still holds is still ending.
        const bool stoppedOneHoldsIt = [&] {
            if (ending_ <= 0 || holder.kind != Process::ListenerKind::Other) return false;
            const auto users = platform::processUsers(ending_);
            if (!users || users->real != platform::CurrentUser()) return false;
            for (const platform::TcpListener& listener :
                 platform::ListenersReaching(QHostAddress(QHostAddress::LocalHost), quint16(s->BasePort + 3)))
                if (platform::processHoldsSocket(ending_, listener.inode)) return true;
            return false;
        }();
        if (stoppedOneHoldsIt ||
            (holder.kind != Process::ListenerKind::Other && (s->Active(false) || ending))) {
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
