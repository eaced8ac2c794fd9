/*
 * Splits each incoming preference record at its 0x02 marks and hands it to one taker, or reports
 * it as dropped when none takes it; news of a server stopping or running goes to both windows.
 * PrefRequest is the asking side: it remembers one expected server and key, and Take accepts the
 * matching reply once.
 */
#include "ui/prefs/PrefRouter.h"

#include "app/HandleModule.h"
#include "server/dbModule.h"
#include "ui/prefs/IPFilterDialog.h"
#include "ui/prefs/PrefPage.h"
#include "ui/prefs/PrefPanel.h"

namespace prefs {

namespace {
// A function-local static, built on first use; SetV and SetIPFilterReceiver share this one slot.
PrefRouter::Receiver& ipFilterReceiver() {
    static PrefRouter::Receiver receiver;
    return receiver;
}
} // namespace

Record SplitRecord(const QString& data) {
    const QChar stx(0x02);
    const qsizetype first = data.indexOf(stx);
    if (first < 0) return {data, QString()};
    const qsizetype second = data.indexOf(stx, first + 1);
    // For "k", 0x02, "abc", 0x02 the marks are at 1 and 5, so mid(2, 3) yields "abc"; whatever
    // follows the second mark is ignored.
    return {data.left(first), second < 0 ? data.mid(first + 1) : data.mid(first + 1, second - first - 1)};
}

void ReportDropped(const QString& serverID, const QString& key, const QString& why) {
    // The arg call with three texts fills all places in one pass, so a "%" inside the key is not
    // taken for a place marker.
    HandleModule::HandleException(
        std::make_exception_ptr(platform::NilObjectException(
            QStringLiteral("record \"%1\" from server \"%2\" dropped: %3").arg(key, serverID, why))),
        QStringLiteral("PrefPanel.SetV"));
}

void PrefRouter::SetV(const QString& serverID, const QString& data) {
    guarded("PrefPanel.SetV", [&] {
        const Record r = SplitRecord(data);
        if (r.key.compare(QLatin1String("%ipfilter"), Qt::CaseInsensitive) == 0) {
            const Receiver& receiver = ipFilterReceiver();
            if (!receiver || !receiver(serverID, r.record))
                ReportDropped(serverID, r.key, QStringLiteral("no approved-addresses dialog waits for it"));
            return;
        }
        // The panel gets the whole data, not the split record.
        if (PrefPanel* panel = PrefPanel::Existing())
            panel->SetV(serverID, data);
        else
            ReportDropped(serverID, r.key, QStringLiteral("the preferences window is closed"));
    });
}

// Two separate guards, so that a failure in the panel does not keep the dialog from being told.
void PrefRouter::ServerStopped(const QString& serverID) {
    guarded("PrefPanel.ServerStopped", [&] {
        if (PrefPanel* panel = PrefPanel::Existing()) panel->ServerStopped(serverID);
    });
    guarded("IPFilterDialog.ServerStopped", [&] { IPFilterDialog::ServerStopped(serverID); });
}

void PrefRouter::ServerRunning(const QString& serverID) {
    guarded("PrefPanel.ServerRunning", [&] {
        if (PrefPanel* panel = PrefPanel::Existing()) panel->ServerRunning(serverID);
    });
    guarded("IPFilterDialog.ServerRunning", [&] { IPFilterDialog::ServerRunning(serverID); });
}

PrefRouter::Receiver PrefRouter::SetIPFilterReceiver(Receiver receiver) {
    Receiver old = std::move(ipFilterReceiver());
    ipFilterReceiver() = std::move(receiver);
    return old;
}

void InstallRouter() {
    static PrefRouter router;
    VVuzevav::InstallPrefPanel(&router);
}

// ---------------------------------------------------------------- requests

bool PrefRequest::Send(const QString& serverID, const QString& key) {
    Expect(serverID, key);
    // A refused request leaves nothing pending, so Take turns down a reply to it.
    pending_ = dbModule::ReadPrefs(serverID, key);
    return pending_;
}

void PrefRequest::Expect(const QString& serverID, const QString& key) {
    serverID_ = serverID;
    key_ = key;
    pending_ = true;
}

// A mismatch leaves the request pending; a match ends it, so a second copy of the same reply is
// refused.
bool PrefRequest::Take(const QString& fromServerID, const QString& key) {
    if (!pending_ || fromServerID.compare(serverID_, Qt::CaseInsensitive) != 0 ||
        key.compare(key_, Qt::CaseInsensitive) != 0)
        return false;
    pending_ = false;
    return true;
}

} // namespace prefs
