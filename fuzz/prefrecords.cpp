// The three records the preferences pages edit, as the monitor reads and builds them and as the
// control program reads them:
//  - "%serversetup" and "%backup": any bytes read by the monitor, built again and read again give
//    the same page values; the port rules never convert a number that does not fit;
//  - "%backup" as the page builds it (its own choices, any target) reads the same in the control
//    program;
//  - the configuration record the General page writes reads back the same in the monitor and in
//    the control program (a real registry file).
// The first byte chooses the record; the rest is its text or the page's values.
#include "ui/prefs/PrefRecords.h"
#include "FuzzInput.h"
#include "modules/TextNumber.h"
#include "platform/Registry.h"
#include "server/Configuration.h"
#include "ui/prefs/PrefGeneralClass.h"
#include "vcontrol/BackupPolicy.h"
#include "vcontrol/ControlConfig.h"
#include "vcontrol/PreferenceStore.h"

#include <QDir>
#include <QTemporaryDir>

namespace {

using PrefRecords::Backup;
using PrefRecords::ServerSetup;

// What building writes and reading gives back: a port of an access that is off is not written
// and reads as the default again; a fixed address is one that is given.
ServerSetup asRebuilt(ServerSetup s) {
    if (!s.internalAccess) s.internalPort = PrefRecords::DefaultInternalPort;
    if (!s.externalAccess) s.externalPort = PrefRecords::DefaultExternalPort;
    s.internalIPFixed = !s.internalIP.isEmpty();
    s.externalIPFixed = !s.externalIP.isEmpty();
    if (s.internalPort.isEmpty()) s.internalPort = PrefRecords::DefaultInternalPort;
    if (s.externalPort.isEmpty()) s.externalPort = PrefRecords::DefaultExternalPort;
    return s;
}

bool sameBackup(const Backup& a, const Backup& b) {
    return a.cycle == b.cycle && a.keep == b.keep && a.target == b.target && a.keepFirst == b.keepFirst &&
           a.applyHours == b.applyHours && a.hours == b.hours;
}

void portRules(const ServerSetup& s) {
    // A port that PortNumber takes is a whole number 1..65535 and reads as that number.
    for (const QString* port : {&s.internalPort, &s.externalPort}) {
        if (const auto n = PrefRecords::PortNumber(*port)) {
            FUZZ_CHECK(*n >= 1 && *n <= 65535);
            FUZZ_CHECK(port->trimmed().toInt() == *n);
        }
    }
    // Any numbers at all (UndefinedBehaviorSanitizer watches the conversion).
    const PrefRecords::PortClash clash =
        PrefRecords::ResolvePortClash(true, s.internalPort, true, s.externalPort);
    if (clash.outcome == PrefRecords::PortClash::Outcome::Moved) {
        const double moved = TextNumber::leading(clash.newExternalPort);
        FUZZ_CHECK(moved >= 1 && moved <= 65535);
    }
}

void serverSetup(const QString& record) {
    const ServerSetup first = PrefRecords::ReadServerSetup(record);
    const QString built = PrefRecords::BuildServerSetup(first);
    const ServerSetup again = PrefRecords::ReadServerSetup(built);
    FUZZ_CHECK(again == asRebuilt(first));
    // Building what was read again changes nothing more.
    FUZZ_CHECK(PrefRecords::BuildServerSetup(again) == PrefRecords::BuildServerSetup(asRebuilt(first)));
    // The control program keeps the record as it is: its key is known, the bytes are its own.
    FUZZ_CHECK(VControl::PreferenceStore::canonicalKey(PrefRecords::ServerSetupKey) ==
               PrefRecords::ServerSetupKey);
    portRules(first);
}

void backupRecord(const QString& record) {
    const Backup first = PrefRecords::ReadBackup(record);
    std::array<bool, PrefRecords::HourBoxes> hours = first.hours;
    const QString built =
        PrefRecords::BuildBackup(first.cycle, first.keep, first.target, first.keepFirst, hours);
    Backup expected = first;
    // Hour 0 is always written; the hours count only for "multi".
    if (expected.applyHours) expected.hours[0] = true;
    const Backup again = PrefRecords::ReadBackup(built);
    // A field that held the separator of a later field cannot come back the same; the monitor's
    // pieces never do (each was split at 0x1C), so this is exact.
    FUZZ_CHECK(sameBackup(again, expected));
}

// The Backup page's own choices, built by the monitor, read by the control program.
void backupAsPageBuildsIt(fuzz::Input& in) {
    static const char* const cycles[] = {"multi", "daily", "weekly", "monthly", "none"};
    static const VControl::BackupSettings::Interval intervals[] = {
        VControl::BackupSettings::Interval::Multi, VControl::BackupSettings::Interval::Daily,
        VControl::BackupSettings::Interval::Weekly, VControl::BackupSettings::Interval::Monthly,
        VControl::BackupSettings::Interval::None};
    static const int keeps[] = {1, 3, 7, 14, 30, 60};
    const int cycle = in.byte() % 5;
    const int keep = keeps[in.byte() % 6];
    const bool keepFirst = in.byte() & 1;
    const quint8 hourBits = in.byte();
    std::array<bool, PrefRecords::HourBoxes> hours{};
    for (int i = 1; i < PrefRecords::HourBoxes; ++i)
        hours[i] = hourBits & (1u << i);
    QString target = QString::fromUtf8(in.rest());
    if (target.isEmpty()) target = PrefRecords::DefaultTarget; // as Save does
    // Save refuses a target that cannot travel in the record.
    if (PrefRecords::HasControlCharacters(target)) return;

    const QString record = PrefRecords::BuildBackup(QString::fromLatin1(cycles[cycle]), QString::number(keep),
                                                    target, keepFirst, hours);
    const VControl::BackupSettings read = VControl::BackupSettings::fromRecord(record);
    FUZZ_CHECK(read.interval == intervals[cycle]);
    FUZZ_CHECK(read.maxCopies == keep);
    FUZZ_CHECK(read.keepFirstOfMonth == keepFirst);
    FUZZ_CHECK(PrefRecords::IsDefaultTarget(target) ? read.target.isEmpty() : read.target == target);
    if (read.interval == VControl::BackupSettings::Interval::Multi) {
        QList<int> expected{0};
        for (int i = 1; i < PrefRecords::HourBoxes; ++i)
            if (hours[i]) expected << PrefRecords::HoursPerBox * i;
        FUZZ_CHECK(read.hours == expected);
    }
    // And the monitor reads its own record back the same.
    const Backup mine = PrefRecords::ReadBackup(record);
    FUZZ_CHECK(mine.keep == QString::number(keep) && mine.target == target && mine.keepFirst == keepFirst);
}

// The configuration record as the General page writes it, in a registry file of its own.
void configuration(fuzz::Input& in) {
    static QTemporaryDir home;
    static const bool once = [] {
        qputenv("VUZEVAV_REGISTRY_FILE", QDir(home.path()).filePath("registry.json").toUtf8());
        return true;
    }();
    (void)once;
    const qint64 port = 10000 + ((qint64(in.byte()) << 8 | in.byte()) % 34001);
    const bool autostart = in.byte() & 1;
    const quint8 folderKind = in.byte();
    const QString text = QString::fromUtf8(in.rest());
    const qsizetype cut = text.indexOf(QChar(0));
    const QString name = cut < 0 ? text : text.left(cut);
    QString dataPath;
    // A chosen folder: no NUL in it (a folder name cannot hold one).
    if (folderKind & 1 && cut >= 0)
        dataPath = QStringLiteral("/srv/") + text.mid(cut + 1).section(QChar(0), 0, 0);
    const QString id = QStringLiteral("F001");
    const QString key = VVuzevav::ConfigurationsKey + QStringLiteral("\\") + id;
    platform::Registry::setValues(key, PrefGeneralClass::RecordValues(id, name, port, dataPath, autostart));

    const VVuzevav::ConfigurationRecord r = VVuzevav::ReadConfigurationRecord(id);
    FUZZ_CHECK(r.id == id);
    FUZZ_CHECK(r.name == name);
    FUZZ_CHECK(r.basePort == port);
    FUZZ_CHECK(r.dataPath == dataPath);
    FUZZ_CHECK(r.autoStart == autostart);

    VControl::ControlConfig config;
    QString error;
    if (r.problem.isEmpty()) {
        FUZZ_CHECK(VControl::LoadConfig(id, config, error));
        FUZZ_CHECK(config.basePort == port);
        // The same folder, written in its clean form ("/srv/" is "/srv").
        if (!dataPath.isEmpty()) FUZZ_CHECK(config.dataFolder == QDir::cleanPath(dataPath));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    switch (in.byte() % 4) {
    case 0:
        serverSetup(QString::fromUtf8(in.rest()));
        break;
    case 1:
        backupRecord(QString::fromUtf8(in.rest()));
        break;
    case 2:
        backupAsPageBuildsIt(in);
        break;
    default:
        configuration(in);
        break;
    }
    return 0;
}
