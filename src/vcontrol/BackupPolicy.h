#pragma once
// The backup schedule kept in the "%backup" preference record, and the rules built on it:
// when the next scheduled backup is due, how backup files are named, which old copies go.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimeZone>

namespace VControl {

struct BackupSettings {
    enum class Interval { Multi, Daily, Weekly, Monthly, None };
    Interval interval = Interval::Multi;
    int maxCopies = 14;
    QString target; // "" = the default folder ("default" in the record)
    bool keepFirstOfMonth = true;
    QList<int> hours = {0, 12}; // hours of the day (0..23), ascending, for Multi

    // The record's text: interval, copies, target, keep-first, hours; fields joined by 0x1C.
    // The empty record stands for the defaults above. Unknown values keep their defaults.
    static BackupSettings fromRecord(const QString& record);
};

// The first scheduled moment strictly after `after`, by the wall clock of after's time zone
// (local time for the program's own clock): Multi at each listed hour, Daily at 00:00, Weekly on
// Mondays at 00:00, Monthly on the 1st at 00:00. Always valid except for None (invalid): a time
// skipped by a daylight-saving move runs at the first moment after the gap, a repeated hour
// runs at its first occurrence only.
QDateTime NextBackupTime(const BackupSettings& settings, const QDateTime& after);

// The moment the wall clock of zone shows time on day: the first occurrence of a repeated time,
// the first moment after the gap for a skipped one. Always valid.
QDateTime WallClockTime(const QDate& day, const QTime& time, const QTimeZone& zone);

// "<ID>_<yyyyMMdd-HHmmss>.vbk", made unique in folder with "_2", "_3", ... when taken.
QString BackupFileName(const QString& id, const QDateTime& when, const QString& folder);

// This server's backup files in folder, oldest first (by the time in their names).
QStringList ListBackups(const QString& folder, const QString& id);

// The files to remove so that at most maxCopies remain; with keepFirstOfMonth the earliest
// backup of each calendar month is always kept and does not count against the maximum.
QStringList BackupsToRemove(const QStringList& oldestFirst, const QString& id, int maxCopies,
                            bool keepFirstOfMonth);

} // namespace VControl
