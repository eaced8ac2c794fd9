/*
 * Holds one server configuration in member values, shows them on the preferences page and carries
 * edits back. The constructor fills both the held values and the page from the server object. From
 * then on AnyChanges compares page and held values, and EnableButtons and Reset build on that
 * comparison. Save runs its checks first, then copies the page into the held values and passes
 * these to the server object, the registry, the auto-start entry and the main window's list, in
 * that order. The flag known_ gates all of this: without a configuration there is nothing to
 * compare, restore or write.
 */
#include "ui/prefs/PrefGeneralClass.h"

#include "app/BuilderModule.h"
#include "app/HandleModule.h"
#include "app/Loc.h"
#include "modules/TextNumber.h"
#include "platform/AutoStart.h"
#include "platform/DebugLog.h"
#include "platform/Failures.h"
#include "platform/Prompt.h"
#include "platform/Registry.h"
#include "server/Configuration.h"
#include "server/VVuzevav.h"
#include "ui/main/MainWindow.h"
#include "ui/prefs/PrefPanel.h"
#include "widgets/Widgets.h"

#include <QDir>

namespace {

// Both limits are themselves accepted. They bound the base port only, so a server at 44000 also
// uses 44001 to 44003.
constexpr double LowestBasePort = 10000;
constexpr double HighestBasePort = 44000;

// Works on the text alone, so it also serves a folder that does not exist. On Windows
// "C:/Data/../Srv/" becomes "C:\Srv".
QString shellPath(const QString& folder) {
    return QDir::toNativeSeparators(QDir::cleanPath(folder));
}

} // namespace

// Held values and inputs are set from the same server object, so a freshly loaded page counts as
// unchanged. The held name stays in its encoded form, and only the text put into the input is
// decoded.
PrefGeneralClass::PrefGeneralClass(PrefPanel* window, const QString& serverID)
    : PrefPage(serverID), window_(window) {
    guarded("PrefGeneralClass.Constructor", [&] {
        PrefPanel& w = this->window();
        const qint64 n = VVuzevav::GetServerNumByID(serverID);
        // Server positions count from 1, so a result below 1 means not found. An empty ID is
        // refused whatever the lookup returned.
        known_ = n >= 1 && !serverID.isEmpty();
        if (!known_) {
            // Nothing to edit: a save must not create a configuration that does not exist.
            clearPage();
            enableInputs(false);
        } else {
            const auto& server = VVuzevav::Server.at(n);
            ServerName = server->Name;
            BasePort = server->BasePort;
            DataPath = server->DataPath;
            Autostart = server->autostart;
            enableInputs(true);
            w.GeneralIDEdit()->setText(serverID);
            w.GeneralNameEdit()->setText(BuilderModule::DecodeHTML(ServerName, false));
            w.GeneralPortEdit()->setText(QString::number(BasePort));
            w.GeneralAutoStart()->setChecked(Autostart);
            // A folder that does not exist shows as configured (nothing for the default one):
            // the label must never keep the folder of the server shown before.
            const QString folder = server->GetDataPath();
            if (!folder.isEmpty())
                OldDataPathString = shellPath(folder);
            else if (!DataPath.isEmpty())
                OldDataPathString = shellPath(DataPath);
            // When neither the server nor the configuration names a folder, OldDataPathString is
            // still empty and this clears the label.
            w.GeneralDataPathTx()->setText(OldDataPathString);
        }
        // Applies to both branches: a page just loaded or just cleared has nothing to save or take
        // back.
        w.GeneralSaveButton()->Enable(false);
        w.GeneralCancelButton()->Enable(false);
    });
}

PrefGeneralClass* PrefGeneralClass::Of(const PrefPanel* window) {
    return window ? dynamic_cast<PrefGeneralClass*>(window->PrefGeneral()) : nullptr;
}

// The QPointer turns null once the window is destroyed, so late calls end in an exception instead
// of using a dead object.
PrefPanel& PrefGeneralClass::window() const {
    if (!window_) throw platform::NilObjectException(QStringLiteral("the preferences window is gone"));
    return *window_;
}

// Empties the inputs only; the held values are not touched.
void PrefGeneralClass::clearPage() {
    PrefPanel& w = window();
    w.GeneralIDEdit()->clear();
    w.GeneralNameEdit()->clear();
    w.GeneralPortEdit()->clear();
    w.GeneralAutoStart()->setChecked(false);
    w.GeneralDataPathTx()->clear();
}

// The ID input is left out because the ID is not edited here. Save and Cancel are left out too:
// they depend on changes, and their callers set them separately.
void PrefGeneralClass::enableInputs(bool enabled) {
    PrefPanel& w = window();
    w.GeneralNameEdit()->setEnabled(enabled);
    w.GeneralPortEdit()->setEnabled(enabled);
    w.GeneralAutoStart()->setEnabled(enabled);
    w.GeneralSelectFolderButton()->Enable(enabled);
}

bool PrefGeneralClass::AnyChanges() {
    return guarded("PrefGeneralClass.AnyChanges", [&]() -> bool {
        // Without this a cleared page could differ from the held defaults and be reported as
        // changed.
        if (!known_) return false;
        PrefPanel& w = window();
        if (w.GeneralIDEdit()->text().compare(ServerID(), Qt::CaseInsensitive) != 0) return true;
        // The held name is encoded while the input shows plain text, so the held one is decoded
        // before the two are compared.
        if (w.GeneralNameEdit()->text().compare(BuilderModule::DecodeHTML(ServerName, false),
                                                Qt::CaseInsensitive) != 0)
            return true;
        if (TextNumber::leading(w.GeneralPortEdit()->text()) != double(BasePort)) return true;
        if (w.GeneralAutoStart()->isChecked() != Autostart) return true;
        // A chosen folder counts as a change by itself, even if it is the same folder as before.
        return !NewDataPath.isEmpty();
    });
}

void PrefGeneralClass::EnableButtons() {
    guarded("PrefGeneralClass.EnableButtons", [&] {
        const bool changed = AnyChanges();
        PrefPanel& w = window();
        w.GeneralCancelButton()->Enable(changed);
        w.GeneralSaveButton()->Enable(changed);
    });
}

void PrefGeneralClass::Reset() {
    guarded("PrefGeneralClass.Reset", [&] {
        if (known_) {
            PrefPanel& w = window();
            w.GeneralIDEdit()->setText(ServerID());
            w.GeneralNameEdit()->setText(BuilderModule::DecodeHTML(ServerName, false));
            w.GeneralPortEdit()->setText(QString::number(BasePort));
            w.GeneralAutoStart()->setChecked(Autostart);
            // Must be cleared before EnableButtons runs, otherwise AnyChanges would still report
            // the forgotten folder as a change.
            NewDataPath.clear();
            w.GeneralDataPathTx()->setText(OldDataPathString);
        }
        EnableButtons();
    });
}

// Expects the name already encoded, as Save passes it; nothing is converted here except the
// auto-start flag, which becomes text.
QList<QPair<QString, QVariant>> PrefGeneralClass::RecordValues(const QString& serverID, const QString& name,
                                                               qint64 basePort, const QString& dataPath,
                                                               bool autostart) {
    return {{QString(), serverID},
            {QStringLiteral("Name"), name},
            {QStringLiteral("BasePort"), basePort},
            {QStringLiteral("DataPath"), dataPath},
            {QStringLiteral("AutoStart"), autostart ? QStringLiteral("True") : QStringLiteral("False")}};
}

QString PrefGeneralClass::OverlappingConfiguration(const QString& serverID, qint64 basePort) {
    for (const auto& server : VVuzevav::Server) {
        // Empty slots are skipped, and so is the server being saved, as keeping its own port must
        // not count as a clash.
        if (!server || server->ID.compare(serverID, Qt::CaseInsensitive) == 0) continue;
        // Ports p..p+3 and q..q+3 meet exactly when q is within 3 of p (written around the
        // checked p, so that no stored port can overflow).
        const qint64 other = server->BasePort;
        // With basePort 20000 a stored port from 19997 to 20003 clashes. 19996 does not, since it
        // ends at 19999, and neither does 20004.
        if (other >= basePort - (PortsPerServer - 1) && other <= basePort + (PortsPerServer - 1))
            return QStringLiteral("%1 (%2)").arg(BuilderModule::DecodeHTML(server->Name, false), server->ID);
    }
    return {};
}

// For base port 20000 the text names 20000 to 20003. The configuration goes in last, so a "%1"
// inside a server's name is not taken for a placeholder.
QString PrefGeneralClass::PortOverlapMessage(qint64 basePort, const QString& configuration) {
    return QStringLiteral("The ports %1 to %2 are already used by the server %3. Please choose another port.")
        .arg(basePort)
        .arg(basePort + PortsPerServer - 1)
        .arg(configuration);
}

QString PrefGeneralClass::NoLongerExistsMessage(const QString& serverID) {
    return QStringLiteral("The server %1 no longer exists. Nothing was saved.").arg(serverID);
}

// Reads the stored records rather than the loaded server objects. A record with a reported problem
// does not count, even if it is marked for auto-start.
bool PrefGeneralClass::AnyOtherAutoStart(const QString& serverID) {
    for (const QString& key : platform::Registry::subKeys(VVuzevav::ConfigurationsKey)) {
        const VVuzevav::ConfigurationRecord record = VVuzevav::ReadConfigurationRecord(key);
        if (record.id.compare(serverID, Qt::CaseInsensitive) != 0 && record.problem.isEmpty() &&
            record.autoStart)
            return true;
    }
    return false;
}

bool PrefGeneralClass::Save() {
    return guarded("PrefGeneralClass.Save", [&]() -> bool {
        PrefPanel& w = window();
        // A configuration that is not (or no longer) configured is neither written nor
        // re-created. Its record is written under the sub-key that holds it.
        std::optional<VVuzevav::ConfigurationRecord> stored;
        // The configuration must have been found at loading and still be configured now; otherwise
        // stored stays empty and the branch below ends the save.
        if (known_ && VVuzevav::GetServerNumByID(ServerID()) >= 1) {
            try {
                stored = VVuzevav::FindConfiguration(ServerID());
            } catch (const platform::RegistryAccessErrorException&) {
                // Unreadable: the write below is refused alike and says so.
                VVuzevav::ConfigurationRecord guess;
                // Only the key is used further down, so the ID stands in for the sub-key's name.
                guess.key = guess.id = ServerID();
                stored = guess;
            }
        }
        if (!stored) {
            platform::writeDebugLog(
                QStringLiteral("PrefGeneralClass.Save: configuration \"%1\" does not exist; nothing saved")
                    .arg(ServerID()));
            // Removed meanwhile: the user is told, and nothing is left to edit or to keep (the page
            // holds no changes any more and the window leaves it). A page that never had a
            // configuration saves nothing, as before.
            const bool removed = known_;
            if (removed) platform::prompt().message(NoLongerExistsMessage(ServerID()));
            // Cleared only after its old value was copied into removed. From here AnyChanges
            // answers false, and a second Save ends without a message and returns false.
            known_ = false;
            enableInputs(false);
            w.GeneralSaveButton()->Enable(false);
            w.GeneralCancelButton()->Enable(false);
            return removed;
        }

        // 1-2. Checks.
        const QString name = w.GeneralNameEdit()->text();
        // Each failed check returns before a held value is altered, so the page keeps its edits
        // and Cancel can still restore the old values.
        if (name.isEmpty()) {
            platform::prompt().message(Loc::PrefPanelGeneralNameError());
            return false;
        }
        const double port = TextNumber::leading(w.GeneralPortEdit()->text());
        // Written as a negated range so that a NaN, for which both comparisons are false, is
        // refused as well. The check comes before the conversion to an integer, so only a small
        // number is ever converted.
        if (!(port >= LowestBasePort && port <= HighestBasePort)) {
            platform::prompt().message(Loc::PrefPanelGeneralPortRange());
            return false;
        }

        // Two configurations must not share any of their four ports.
        const qint64 newPort = TextNumber::truncated(port);
        if (const QString clash = OverlappingConfiguration(ServerID(), newPort); !clash.isEmpty()) {
            platform::prompt().message(PortOverlapMessage(newPort, clash));
            return false;
        }

        // 3. Take the page's values over.
        ServerName = BuilderModule::EncodeHTML(name);
        BasePort = newPort;
        Autostart = w.GeneralAutoStart()->isChecked();
        // An empty NewDataPath means no folder was chosen, and the stored one stays.
        if (!NewDataPath.isEmpty()) {
            DataPath = NewDataPath;
            // Cancel after this save shows the folder now saved.
            OldDataPathString = NewDataPath;
            NewDataPath.clear();
        }

        // 4. The server object.
        const qint64 n = VVuzevav::GetServerNumByID(ServerID());
        // The position is looked up again by ID rather than kept from loading. The new DataPath is
        // assigned before FindFolders is called.
        if (n > 0) {
            const auto& server = VVuzevav::Server.at(n);
            server->Name = ServerName;
            server->BasePort = BasePort;
            server->DataPath = DataPath;
            server->autostart = Autostart;
            server->FindFolders();
        }

        // 5. The configuration record: all five values in one write.
        try {
            platform::Registry::setValues(
                VVuzevav::ConfigurationsKey + QLatin1Char('\\') + stored->key,
                RecordValues(ServerID(), ServerName, BasePort, DataPath, Autostart));
        } catch (const platform::RegistryAccessErrorException&) {
            // A refused write does not end the save: the user is told, and the remaining steps
            // still run with the new values.
            platform::prompt().message(Loc::AddServerDialogWriteError());
        }

        // 6. The monitor's auto-start entry: present while any configuration starts with it.
        bool wanted = Autostart;
        // The registry is searched only when this server does not start automatically. If it is
        // off but another configuration is on, the entry is installed; if none is on, it is
        // removed.
        if (!wanted) {
            try {
                wanted = AnyOtherAutoStart(ServerID());
            } catch (const platform::RegistryAccessErrorException&) {
                wanted = platform::AutoStart::exists(); // unknown: leave the entry as it is
            }
        }
        if (!(wanted ? platform::AutoStart::install() : platform::AutoStart::remove()))
            platform::prompt().message(QStringLiteral("Please start with Admin rights!"));

        // 7. The server's entry in the main window's list.
        if (MainWindow* main = MainWindow::Existing()) {
            // The list counts from 1 and its upper bound is a valid position, hence "<=". Empty
            // slots are passed over, and the first entry with this ID ends the search.
            for (qint64 i = 1; i <= main->ServerButtons.upperBound(); ++i) {
                const auto& entry = main->ServerButtons.at(i);
                if (entry && entry->ID.compare(ServerID(), Qt::CaseInsensitive) == 0) {
                    entry->Caption = BuilderModule::DecodeHTML(ServerName, false);
                    main->InvalidateServerList();
                    break;
                }
            }
        }

        // 8.
        EnableButtons();
        // Also reached when the registry or the auto-start entry could not be written, because the
        // page's values were already taken over in step 3.
        return true;
    });
}
