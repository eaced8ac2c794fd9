// The backup schedule across daylight-saving moves, in fixed time zones (never the machine's
// clock or zone): every next time is valid, a skipped time runs right after the gap, a
// repeated hour runs once.
#include "vcontrol/BackupPolicy.h"

#include <gtest/gtest.h>
#include <QTimeZone>

#include <cstdlib>
#include <ctime>

using namespace VControl;

namespace {

BackupSettings settings(BackupSettings::Interval interval, QList<int> hours = {0, 12}) {
    BackupSettings s;
    s.interval = interval;
    s.hours = hours;
    return s;
}

QDateTime at(const char* utc) {
    QDateTime t = QDateTime::fromString(QString::fromLatin1(utc), Qt::ISODate);
    t.setTimeSpec(Qt::UTC);
    return t;
}

using I = BackupSettings::Interval;

} // namespace

TEST(BackupScheduleZones, SkippedAndRepeatedHoursInSantiago) {
    const QTimeZone santiago("America/Santiago");
    ASSERT_TRUE(santiago.isValid());
    auto local = [&](const char* utc) { return at(utc).toTimeZone(santiago); };

    // 6 Sep 2026: at midnight the clocks jump to 01:00 (-04 → -03); midnight does not exist.
    const QDateTime beforeGap = local("2026-09-06T02:00:00"); // Sat 5 Sep 22:00 -04
    EXPECT_EQ(NextBackupTime(settings(I::Daily), beforeGap), at("2026-09-06T04:00:00")); // 01:00 -03
    EXPECT_EQ(NextBackupTime(settings(I::Multi), beforeGap), at("2026-09-06T04:00:00"));
    EXPECT_EQ(NextBackupTime(settings(I::Multi, {0, 1}), beforeGap), at("2026-09-06T04:00:00"));
    // Hours 0 and 1 both fall on 01:00: one backup, then noon.
    EXPECT_EQ(NextBackupTime(settings(I::Multi, {0, 1, 12}), local("2026-09-06T04:00:00")),
              at("2026-09-06T15:00:00"));
    EXPECT_EQ(NextBackupTime(settings(I::Weekly), local("2026-09-01T12:00:00")), at("2026-09-07T03:00:00"));

    // 5 Apr 2026: at midnight the clocks go back to 23:00 (-03 → -04); 23:00-24:00 on 4 Apr twice.
    const QList<int> late = {23};
    EXPECT_EQ(NextBackupTime(settings(I::Multi, late), local("2026-04-05T01:30:00")),
              at("2026-04-05T02:00:00")); // first 23:00 (-03)
    // After it, the second 23:00 (-04) is not another backup time.
    EXPECT_EQ(NextBackupTime(settings(I::Multi, late), local("2026-04-05T02:00:01")),
              at("2026-04-06T03:00:00"));
    EXPECT_EQ(NextBackupTime(settings(I::Multi, late), local("2026-04-05T03:10:00")),
              at("2026-04-06T03:00:00"));
    EXPECT_EQ(NextBackupTime(settings(I::Daily), local("2026-04-05T03:30:00")), at("2026-04-05T04:00:00"));

    // The wall-clock rule itself, for a skipped and a repeated time.
    EXPECT_EQ(WallClockTime(QDate(2026, 9, 6), QTime(0, 30), santiago), at("2026-09-06T04:00:00"));
    EXPECT_EQ(WallClockTime(QDate(2026, 4, 4), QTime(23, 30), santiago), at("2026-04-05T02:30:00"));
}

TEST(BackupScheduleZones, SkippedAndRepeatedHoursInBerlin) {
    const QTimeZone berlin("Europe/Berlin");
    ASSERT_TRUE(berlin.isValid());
    const QList<int> two = {2};
    // 29 Mar 2026: 02:00-03:00 does not exist; the backup of 02:00 runs at 03:00 CEST.
    EXPECT_EQ(NextBackupTime(settings(I::Multi, two), at("2026-03-29T00:00:00").toTimeZone(berlin)),
              at("2026-03-29T01:00:00"));
    // 25 Oct 2026: 02:00-03:00 comes twice; one backup at the first 02:00 (CEST).
    EXPECT_EQ(NextBackupTime(settings(I::Multi, two), at("2026-10-24T23:00:00").toTimeZone(berlin)),
              at("2026-10-25T00:00:00"));
    EXPECT_EQ(NextBackupTime(settings(I::Multi, two), at("2026-10-25T00:00:01").toTimeZone(berlin)),
              at("2026-10-26T01:00:00"));
}

TEST(BackupScheduleZones, LocalClockOfTheProgramAcrossTheGap) {
    // The program schedules on its own local clock: the same gap seen through the TZ variable.
    const QByteArray saved = qgetenv("TZ");
    qputenv("TZ", "America/Santiago");
    tzset();
    const QDateTime after = at("2026-09-06T02:00:00").toLocalTime();
    const QDateTime next = NextBackupTime(settings(I::Daily), after);
    const QDateTime multi = NextBackupTime(settings(I::Multi), after);
    if (saved.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", saved);
    tzset();
    ASSERT_TRUE(next.isValid());
    EXPECT_EQ(next, at("2026-09-06T04:00:00"));
    EXPECT_EQ(multi, at("2026-09-06T04:00:00"));
}

TEST(BackupScheduleZones, EveryZoneGivesAValidLaterTimeAroundEachMove) {
    const QList<BackupSettings> schedules = {settings(I::Multi, {0, 1, 2, 3, 12, 23}), settings(I::Daily),
                                             settings(I::Weekly), settings(I::Monthly)};
    int moves = 0;
    for (const QByteArray& id : QTimeZone::availableTimeZoneIds()) {
        const QTimeZone zone(id);
        if (!zone.isValid() || !zone.hasTransitions()) continue;
        const auto transitions = zone.transitions(at("2026-01-01T00:00:00"), at("2027-01-01T00:00:00"));
        for (const QTimeZone::OffsetData& move : transitions) {
            ++moves;
            for (int k = -8; k <= 8; ++k) {
                const QDateTime after = move.atUtc.addSecs(k * 1800).toTimeZone(zone);
                for (const BackupSettings& s : schedules) {
                    const QDateTime next = NextBackupTime(s, after);
                    ASSERT_TRUE(next.isValid())
                        << id.constData() << " " << after.toString(Qt::ISODate).toStdString();
                    ASSERT_GT(next, after) << id.constData();
                    ASSERT_LE(after.secsTo(next), 32 * 86400) << id.constData();
                    // The next after it moves on: no time is taken twice.
                    ASSERT_GT(NextBackupTime(s, next), next) << id.constData();
                }
            }
        }
    }
    EXPECT_GT(moves, 50);
}
