// The control program's records and backup schedule: any "%backup" record gives settings within
// their ranges, and in any time zone the next backup time is valid and later than the time asked
// about, also across a change to or from daylight-saving time. Any key names one of the known
// records or none, never a file of its own.
#include "FuzzInput.h"
#include "vcontrol/BackupPolicy.h"
#include "vcontrol/PreferenceStore.h"

#include <cstdlib>
#include <ctime>
#include <QDateTime>

namespace {
const char* const kZones[] = {"UTC",
                              "Europe/Berlin",
                              "America/Santiago",
                              "America/Havana",
                              "America/New_York",
                              "Australia/Lord_Howe",
                              "Asia/Tehran",
                              "Pacific/Apia",
                              "America/Sao_Paulo",
                              "Asia/Kolkata"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const char* zone = kZones[in.byte() % (sizeof kZones / sizeof *kZones)];
    qint64 secs = 0;
    for (int i = 0; i < 5; ++i)
        secs = (secs << 8) | in.byte();
    // Any moment from 1990 to about 2100.
    secs = 631152000 + secs % (3471292800LL - 631152000);
    const QByteArray rest = in.rest();
    const QString record = QString::fromUtf8(rest);

    const QString key = VControl::PreferenceStore::canonicalKey(record);
    FUZZ_CHECK(key.isEmpty() || key == QLatin1String("%serversetup") || key == QLatin1String("%backup") ||
               key == QLatin1String("%ipfilter"));

    const VControl::BackupSettings settings = VControl::BackupSettings::fromRecord(record);
    FUZZ_CHECK(settings.maxCopies >= 0);
    for (const int hour : settings.hours)
        FUZZ_CHECK(hour >= 0 && hour <= 23);

    setenv("TZ", zone, 1);
    tzset();
    const QDateTime after = QDateTime::fromSecsSinceEpoch(secs);
    const QDateTime next = VControl::NextBackupTime(settings, after);
    if (settings.interval == VControl::BackupSettings::Interval::None) {
        FUZZ_CHECK(!next.isValid());
    } else {
        FUZZ_CHECK(next.isValid());
        FUZZ_CHECK(next > after);
        // Never more than a month and a day ahead.
        FUZZ_CHECK(after.secsTo(next) <= 32LL * 24 * 3600);
    }
    return 0;
}
