#include "vcontrol/BackupPolicy.h"

#include <algorithm>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>

namespace VControl {
namespace {

const QString kSuffix = QStringLiteral(".vbk");

QRegularExpression namePattern(const QString& id) {
    return QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(id) +
                              QStringLiteral("_(\\d{8}-\\d{6})(?:_(\\d+))?\\.vbk$"));
}

// Sort key: the time in the name, then the uniqueness counter.
struct Parsed {
    QString name;
    QString stamp;
    int seq = 1;
};

bool parse(const QRegularExpression& re, const QString& name, Parsed& out) {
    const auto m = re.match(name);
    if (!m.hasMatch()) return false;
    out.name = name;
    out.stamp = m.captured(1);
    out.seq = m.captured(2).isEmpty() ? 1 : m.captured(2).toInt();
    return true;
}

int leadingNumber(const QString& text, bool* ok) {
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isDigit() && text.at(i).unicode() < 128)
        ++i;
    *ok = i > 0 && i <= 4;
    return *ok ? text.left(i).toInt() : 0;
}

} // namespace

BackupSettings BackupSettings::fromRecord(const QString& record) {
    BackupSettings s;
    if (record.isEmpty()) return s;
    const QStringList f = record.split(QChar(0x1C));
    auto field = [&](int n) { return n <= f.size() ? f.at(n - 1) : QString(); };

    const QString interval = field(1).trimmed().toLower();
    if (interval == QLatin1String("multi"))
        s.interval = Interval::Multi;
    else if (interval == QLatin1String("daily"))
        s.interval = Interval::Daily;
    else if (interval == QLatin1String("weekly"))
        s.interval = Interval::Weekly;
    else if (interval == QLatin1String("monthly"))
        s.interval = Interval::Monthly;
    else if (interval == QLatin1String("none"))
        s.interval = Interval::None;

    bool ok = false;
    const int copies = field(2).trimmed().toInt(&ok);
    if (ok && copies > 0) s.maxCopies = copies;

    const QString target = field(3);
    s.target = target.compare(QLatin1String("default"), Qt::CaseInsensitive) == 0 ? QString() : target;

    const QString keep = field(4).trimmed();
    s.keepFirstOfMonth =
        keep == QLatin1String("1") || keep.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;

    // Every piece before the last ";" is an hour; the writer always lists hour 0.
    QSet<int> hours;
    const QStringList pieces = field(5).split(QLatin1Char(';'));
    for (qsizetype i = 0; i + 1 < pieces.size(); ++i) {
        const int h = leadingNumber(pieces.at(i).trimmed(), &ok);
        if (ok && h >= 0 && h <= 23) hours.insert(h);
    }
    if (hours.isEmpty()) hours.insert(0);
    s.hours = QList<int>(hours.begin(), hours.end());
    std::sort(s.hours.begin(), s.hours.end());
    return s;
}

QDateTime WallClockTime(const QDate& day, const QTime& time, const QTimeZone& zone) {
    // The wall-clock time read as if it were UTC; the moment sought is that minus the offset in
    // force then. Around it the offset takes at most two values (one transition a day at most).
    const qint64 wall = QDateTime(day, time, Qt::UTC).toSecsSinceEpoch();
    auto offsetAt = [&](qint64 secs) {
        return zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(secs, Qt::UTC));
    };
    const int early = offsetAt(wall - 86400);
    const int late = offsetAt(wall + 86400);
    qint64 best = 0;
    bool found = false;
    for (const int offset : {early, late}) {
        const qint64 moment = wall - offset;
        if (offsetAt(moment) != offset) continue;   // the wall time is not shown under this offset
        if (!found || moment < best) best = moment; // a repeated time: its first occurrence
        found = true;
    }
    if (!found) {
        // Skipped by a move forward: the first moment after the gap, the transition itself, is
        // the first whose wall time is past the one asked for. Between the two candidates the
        // wall time only grows, so halving finds it.
        qint64 lo = wall - qMax(early, late); // before the transition
        qint64 hi = wall - qMin(early, late); // after it
        while (lo + 1 < hi) {
            const qint64 mid = lo + (hi - lo) / 2;
            if (mid + offsetAt(mid) >= wall)
                hi = mid;
            else
                lo = mid;
        }
        best = hi;
    }
    return QDateTime::fromSecsSinceEpoch(best, zone);
}

QDateTime NextBackupTime(const BackupSettings& s, const QDateTime& after) {
    using I = BackupSettings::Interval;
    const QTimeZone zone = after.timeZone();
    const QDate day = after.toTimeZone(zone).date();
    const QTime midnight(0, 0);
    switch (s.interval) {
    case I::None:
        return {};
    case I::Multi:
        for (int d = 0; d <= 1; ++d) {
            for (int h : s.hours) {
                const QDateTime at = WallClockTime(day.addDays(d), QTime(h, 0), zone);
                if (at > after) return at;
            }
        }
        return {};
    case I::Daily:
        return WallClockTime(day.addDays(1), midnight, zone);
    case I::Weekly:
        return WallClockTime(day.addDays(8 - day.dayOfWeek()), midnight, zone); // next Monday
    case I::Monthly:
        return WallClockTime(QDate(day.year(), day.month(), 1).addMonths(1), midnight, zone);
    }
    return {};
}

QString BackupFileName(const QString& id, const QDateTime& when, const QString& folder) {
    const QString base = id + QLatin1Char('_') + when.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString name = base + kSuffix;
    for (int n = 2; QFileInfo::exists(folder + QLatin1Char('/') + name); ++n)
        name = base + QLatin1Char('_') + QString::number(n) + kSuffix;
    return name;
}

QStringList ListBackups(const QString& folder, const QString& id) {
    const QRegularExpression re = namePattern(id);
    QList<Parsed> found;
    for (const QString& name : QDir(folder).entryList({QLatin1Char('*') + kSuffix}, QDir::Files)) {
        Parsed p;
        if (parse(re, name, p)) found.append(p);
    }
    std::sort(found.begin(), found.end(), [](const Parsed& a, const Parsed& b) {
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.seq < b.seq;
    });
    QStringList names;
    for (const Parsed& p : found)
        names.append(p.name);
    return names;
}

QStringList BackupsToRemove(const QStringList& oldestFirst, const QString& id, int maxCopies,
                            bool keepFirstOfMonth) {
    const QRegularExpression re = namePattern(id);
    QStringList counted;
    QSet<QString> monthsSeen;
    for (const QString& name : oldestFirst) {
        Parsed p;
        if (!parse(re, name, p)) continue;
        const QString month = p.stamp.left(6);
        if (keepFirstOfMonth && !monthsSeen.contains(month)) {
            monthsSeen.insert(month);
            continue; // the month's first backup stays
        }
        monthsSeen.insert(month);
        counted.append(name);
    }
    const qsizetype excess = counted.size() - qMax(1, maxCopies);
    return excess > 0 ? counted.first(excess) : QStringList();
}

} // namespace VControl
