#include "ui/prefs/PrefServerClass.h"

#include "app/HandleModule.h"
#include "app/Loc.h"
#include "platform/Failures.h"
#include "platform/NetworkInterfaces.h"
#include "platform/Prompt.h"
#include "server/dbModule.h"
#include "ui/prefs/PrefPanel.h"
#include "ui/prefs/PrefRecords.h"
#include "widgets/Widgets.h"

#include <functional>

namespace ServerPageRules {

void InternalAccess(PrefPanel& w) {
    const bool on = w.ServerInternalAccessCheck()->isChecked();
    w.ServerInternalPortTx()->setEnabled(on);
    w.ServerInternalPortEdit()->setEnabled(on);
    w.ServerInternalIPCheck()->setEnabled(on);
}

void ExternalAccess(PrefPanel& w) {
    const bool on = w.ServerExternalAccessCheck()->isChecked();
    w.ServerExternalPortTx()->setEnabled(on);
    w.ServerExternalPortEdit()->setEnabled(on);
    w.ServerExternalIPCheck()->setEnabled(on);
}

void InternalIP(PrefPanel& w) {
    w.ServerInternalIPEdit()->setEnabled(w.ServerInternalIPCheck()->isChecked() &&
                                         w.ServerInternalAccessCheck()->isChecked());
}

void ExternalIP(PrefPanel& w) {
    w.ServerExternalIPEdit()->setEnabled(w.ServerExternalIPCheck()->isChecked() &&
                                         w.ServerExternalAccessCheck()->isChecked());
}

void Filter(PrefPanel& w) {
    const bool on = w.ServerFilterCheck()->isChecked();
    w.ServerFilterButton()->Enable(on);
    w.ServerTANCheck()->setEnabled(on);
}

void All(PrefPanel& w) {
    InternalAccess(w);
    InternalIP(w);
    ExternalAccess(w);
    ExternalIP(w);
    Filter(w);
}

} // namespace ServerPageRules

namespace {

// Clears a flag on every way out of a scope.
struct ClearOnExit {
    bool& flag;
    ~ClearOnExit() { flag = false; }
};

} // namespace

PrefServerClass::PrefServerClass(PrefPanel* window, const QString& serverID)
    : PrefPage(serverID), window_(window) {
    guarded("PrefServerClass.Constructor", [&] { request(); });
}

void PrefServerClass::request() {
    const bool sent = RequestRecord(PrefRecords::ServerSetupKey);
    enableInputs(false, sent ? prefs::LoadingText() : prefs::UnreachableText());
}

void PrefServerClass::enableInputs(bool enabled, const QString& loadingText) {
    waiting_ = enabled ? QString() : loadingText;
    PrefPanel& w = window();
    // Control by control: one that is missing does not keep the others as they were.
    const std::function<QWidget*()> inputs[] = {
        [&] { return w.ServerInternalAccessCheck(); },  [&] { return w.ServerInternalIPCheck(); },
        [&] { return w.ServerInternalIPEdit(); },       [&] { return w.ServerInternalPortEdit(); },
        [&] { return w.ServerInternalPortTx(); },       [&] { return w.ServerExternalAccessCheck(); },
        [&] { return w.ServerExternalIPCheck(); },      [&] { return w.ServerExternalIPEdit(); },
        [&] { return w.ServerExternalPortEdit(); },     [&] { return w.ServerExternalPortTx(); },
        [&] { return w.ServerFilterCheck(); },          [&] { return w.ServerTANCheck(); },
        [&] { return w.ServerPasswordQualityCheck(); },
    };
    for (const auto& input : inputs)
        guarded("PrefServerClass.EnableInputs", [&] { input()->setEnabled(enabled); });
    guarded("PrefServerClass.EnableInputs", [&] {
        w.ServerFilterButton()->Enable(enabled);
        // The dependent inputs follow their boxes again.
        if (enabled) ServerPageRules::All(w);
    });
    guarded("PrefServerClass.EnableInputs", [&] { w.ServerLoadingTx()->setText(loadingText); });
    EnableButtons();
}

void PrefServerClass::ServerStopped() {
    guarded("PrefServerClass.ServerStopped", [&] {
        Request().Cancel();
        enableInputs(false, prefs::StoppedText());
    });
}

void PrefServerClass::ServerRunning() {
    guarded("PrefServerClass.ServerRunning", [&] {
        // Already asking, or open to edits: nothing is missing.
        if (Request().Pending() || (Loaded && waiting_.isEmpty())) return;
        request();
    });
}

PrefServerClass* PrefServerClass::Of(const PrefPanel* window) {
    return window ? dynamic_cast<PrefServerClass*>(window->PrefServer()) : nullptr;
}

PrefPanel& PrefServerClass::window() const {
    if (!window_) throw platform::NilObjectException(QStringLiteral("the preferences window is gone"));
    return *window_;
}

void PrefServerClass::EnableButtons() {
    guarded("PrefServerClass.EnableButtons", [&] {
        PrefPanel& w = window();
        const bool on = Loaded && Modified && waiting_.isEmpty();
        w.ServerCancelButton()->Enable(on);
        w.ServerSaveButton()->Enable(on);
    });
}

void PrefServerClass::Modify() {
    if (OnOpen || !Loaded) return;
    Modified = true;
    EnableButtons();
}

void PrefServerClass::Set(const QString& record) {
    guarded("PrefServerClass.Set", [&] {
        // No record on the server: internal access on, everything else as it stands.
        Preset = record.isEmpty() ? PrefRecords::DefaultServerSetupRecord() : record;
        // Edits the page held when its server stopped are the user's: the record that comes once
        // it runs again is what Cancel returns to, not what replaces them.
        if (Loaded && Modified) return;
        OnOpen = true;
        // Whatever happens below, later edits are tracked again.
        const ClearOnExit clear{OnOpen};
        PrefPanel& w = window();
        const QString address = platform::firstInterfaceAddress();
        w.ServerInternalIPEdit()->setText(address);
        w.ServerExternalIPEdit()->setText(address);
        if (record.isEmpty()) {
            w.ServerInternalAccessCheck()->setChecked(true);
        } else {
            const PrefRecords::ServerSetup s = PrefRecords::ReadServerSetup(record);
            w.ServerInternalAccessCheck()->setChecked(s.internalAccess);
            w.ServerInternalIPCheck()->setChecked(s.internalIPFixed);
            if (s.internalIPFixed) w.ServerInternalIPEdit()->setText(s.internalIP);
            w.ServerInternalPortEdit()->setText(s.internalPort);
            w.ServerExternalAccessCheck()->setChecked(s.externalAccess);
            w.ServerExternalIPCheck()->setChecked(s.externalIPFixed);
            if (s.externalIPFixed) w.ServerExternalIPEdit()->setText(s.externalIP);
            w.ServerExternalPortEdit()->setText(s.externalPort);
            w.ServerFilterCheck()->setChecked(s.filter);
            w.ServerTANCheck()->setChecked(s.tan);
            w.ServerPasswordQualityCheck()->setChecked(s.passwordQuality);
        }
        OnOpen = false;
        Modified = false;
    });
    // The record arrived: the page is the server's from now on, also when filling it failed
    // part-way (edits are then tracked as usual). The enabled states are settled here, as a box
    // or pop-up given the value it already had raises no event.
    Loaded = true;
    enableInputs(true, QString());
}

bool PrefServerClass::Save() {
    return guarded("PrefServerClass.Save", [&]() -> bool {
        PrefPanel& w = window();
        // Before the record arrived the page holds the layout's values, not the server's.
        if (!Loaded) return false;
        // Stopped, or its record asked for again: nothing would reach the server now.
        if (!waiting_.isEmpty()) {
            platform::prompt().message(waiting_ == prefs::StoppedText() ? Loc::PrefPanelServerStartFirst()
                                                                        : prefs::NotReadText());
            return false;
        }
        PrefRecords::ServerSetup s;
        s.internalAccess = w.ServerInternalAccessCheck()->isChecked();
        s.internalIPFixed = w.ServerInternalIPCheck()->isChecked();
        s.internalIP = w.ServerInternalIPEdit()->text();
        s.internalPort = w.ServerInternalPortEdit()->text();
        s.externalAccess = w.ServerExternalAccessCheck()->isChecked();
        s.externalIPFixed = w.ServerExternalIPCheck()->isChecked();
        s.externalIP = w.ServerExternalIPEdit()->text();
        s.externalPort = w.ServerExternalPortEdit()->text();
        s.filter = w.ServerFilterCheck()->isChecked();
        s.tan = w.ServerTANCheck()->isChecked();
        s.passwordQuality = w.ServerPasswordQualityCheck()->isChecked();

        // Texts that go into the record must not hold the record's own separators.
        const std::pair<bool, const QString*> written[] = {
            {s.internalIPFixed, &s.internalIP},
            {s.internalAccess, &s.internalPort},
            {s.externalIPFixed, &s.externalIP},
            {s.externalAccess, &s.externalPort},
        };
        for (const auto& [goes, text] : written) {
            if (goes && PrefRecords::HasControlCharacters(*text)) {
                platform::prompt().message(PrefRecords::ControlCharactersMessage(*text));
                return false;
            }
        }

        // Ports that go into the record must exist; checked before any rule reads them as numbers.
        for (const auto& [goes, port] :
             {std::pair{s.internalAccess, &s.internalPort}, std::pair{s.externalAccess, &s.externalPort}}) {
            if (goes && !PrefRecords::PortNumber(*port)) {
                platform::prompt().message(PrefRecords::PortRangeMessage(*port));
                return false;
            }
        }

        const PrefRecords::PortClash clash =
            PrefRecords::ResolvePortClash(s.internalAccess, s.internalPort, s.externalAccess, s.externalPort);
        if (clash.outcome == PrefRecords::PortClash::Outcome::OutOfRange) {
            platform::prompt().message(Loc::PrefPanelServerPortHelp());
            return false;
        }
        if (clash.outcome == PrefRecords::PortClash::Outcome::Moved) {
            w.ServerExternalPortEdit()->setText(clash.newExternalPort);
            s.externalPort = clash.newExternalPort;
            platform::prompt().message(PrefRecords::PortMovedMessage(clash.newExternalPort));
        }

        const QString record = PrefRecords::BuildServerSetup(s);
        if (!dbModule::WritePrefs(ServerID(), PrefRecords::ServerSetupKey, record, false)) {
            platform::prompt().message(Loc::PrefPanelServerStartFirst());
            return false;
        }
        // The page shows what it wrote, as it would when shown again (Cancel returns to it too).
        Modified = false;
        Set(record);
        return true;
    });
}
