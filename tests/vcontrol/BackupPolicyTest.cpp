// The backup record, the schedule built on it, naming and the removal of old copies.
#include "vcontrol/BackupPolicy.h"
#include "vcontrol/ControlConfig.h"
#include "vcontrol/PreferenceStore.h"

#include "ControlHarness.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QTemporaryDir>

using namespace VControl;
using I = BackupSettings::Interval;

namespace {
// Puts the byte 0x1C between the fields and none at the end. An empty string still takes its
// place, so the fields after it keep their positions: in {"multi", "7", "", "1", "0;"} the "1"
// stays the fourth field.
QString rec(std::initializer_list<const char*> fields) {
    QStringList parts;
    for (const char* f : fields)
        parts.append(QString::fromUtf8(f));
    return parts.join(QChar(0x1C));
}
} // namespace

// An empty record and a short one are read differently. Without any record the built-in defaults
// apply, 14 copies and hours 0 and 12 among them. Once a record has text, each missing field
// counts as an empty one: "weekly", "3", "default" gives keepFirstOfMonth false and the single
// hour 0.
TEST(BackupPolicy, RecordIsReadFieldByField) {
    struct Case {
        const char* name;
        QString record;
        I interval;
        int copies;
        // Empty stands for the default folder. Both an empty field and the word "default", in
        // whatever letter case, are read to this value.
        QString target;
        bool keepFirst;
        QList<int> hours;
    } cases[] = {
        {"empty record: the defaults", {}, I::Multi, 14, {}, true, {0, 12}},
        {"as the page writes it",
         rec({"multi", "7", "/srv/backups", "0", "0;12;18;"}),
         I::Multi,
         7,
         QStringLiteral("/srv/backups"),
         false,
         {0, 12, 18}},
        {"letter case and 'default'",
         rec({"DAILY", "30", "Default", "TRUE", "0;3;"}),
         I::Daily,
         30,
         {},
         true,
         {0, 3}},
        {"missing fields read empty", rec({"weekly", "3", "default"}), I::Weekly, 3, {}, false, {0}},
        {"hours past the last ';' are not read",
         rec({"multi", "1", "", "1", "0;3"}),
         I::Multi,
         1,
         {},
         true,
         {0}},
        {"odd hours are used as given, out of range skipped",
         rec({"multi", "3", "", "1", "4;23;24;-3;x;"}),
         I::Multi,
         3,
         {},
         true,
         {4, 23}},
        {"unknown interval and copies keep the defaults",
         rec({"hourly", "0", "", "1", "0;"}),
         I::Multi,
         14,
         {},
         true,
         {0}},
        {"target with ';' and blanks stays whole",
         rec({"none", "60", "/a b;c", "0", "0;"}),
         I::None,
         60,
         QStringLiteral("/a b;c"),
         false,
         {0}},
        {"a sixth field is ignored",
         rec({"monthly", "1", "", "1", "0;", "extra"}),
         I::Monthly,
         1,
         {},
         true,
         {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BackupSettings s = BackupSettings::fromRecord(c.record);
        EXPECT_EQ(s.interval, c.interval);
        EXPECT_EQ(s.maxCopies, c.copies);
        // QString treats a null and an empty string as equal, so the {} in the table matches
        // either.
        EXPECT_EQ(s.target, c.target);
        EXPECT_EQ(s.keepFirstOfMonth, c.keepFirst);
        EXPECT_EQ(s.hours, c.hours);
    }
}

// The result must lie strictly after the given time, otherwise a backup made at 12:00 would be due
// again at 12:00. Only the multi interval uses the hours: the daily row lists 0 and 12, yet from
// 10:30 it goes to midnight and not to noon.
TEST(BackupPolicy, NextScheduledTime) {
    const QDateTime wed(QDate(2026, 12, 16), QTime(10, 30)); // a Wednesday
    struct Case {
        const char* name;
        QString record;
        QDateTime after;
        // An invalid QDateTime is the answer for an interval that never runs.
        QDateTime expected;
    } cases[] = {
        {"multi: the next listed hour today", rec({"multi", "7", "", "1", "0;12;"}), wed,
         QDateTime(QDate(2026, 12, 16), QTime(12, 0))},
        {"multi: exactly on an hour takes the next one", rec({"multi", "7", "", "1", "0;12;"}),
         QDateTime(QDate(2026, 12, 16), QTime(12, 0)), QDateTime(QDate(2026, 12, 17), QTime(0, 0))},
        {"multi: after the last hour, tomorrow's first", rec({"multi", "7", "", "1", "0;3;"}), wed,
         QDateTime(QDate(2026, 12, 17), QTime(0, 0))},
        {"daily: next midnight", rec({"daily", "7", "", "1", "0;12;"}), wed,
         QDateTime(QDate(2026, 12, 17), QTime(0, 0))},
        {"weekly: next Monday", rec({"weekly", "7", "", "1", "0;"}), wed,
         QDateTime(QDate(2026, 12, 21), QTime(0, 0))},
        {"weekly: on a Monday, the one after", rec({"weekly", "7", "", "1", "0;"}),
         QDateTime(QDate(2026, 12, 21), QTime(0, 0)), QDateTime(QDate(2026, 12, 28), QTime(0, 0))},
        {"monthly: the 1st of the next month, across the year", rec({"monthly", "7", "", "1", "0;"}), wed,
         QDateTime(QDate(2027, 1, 1), QTime(0, 0))},
        {"none: never", rec({"none", "7", "", "1", "0;"}), wed, QDateTime()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NextBackupTime(BackupSettings::fromRecord(c.record), c.after), c.expected);
    }
}

TEST(BackupPolicy, OldCopiesToRemove) {
    // The names are in time order, and the expected lists are cut from this one by position, so
    // inserting a name shifts them. Each of the three months has a copy from its first day;
    // February has two with the same time, and of these only the one without "_2" is the month's
    // first.
    const QStringList seven = {
        QStringLiteral("AB2C_20250101-000000.vbk"),   QStringLiteral("AB2C_20250115-000000.vbk"),
        QStringLiteral("AB2C_20250131-120000.vbk"),   QStringLiteral("AB2C_20250201-000000.vbk"),
        QStringLiteral("AB2C_20250201-000000_2.vbk"), QStringLiteral("AB2C_20250210-000000.vbk"),
        QStringLiteral("AB2C_20250301-000000.vbk"),
    };
    struct Case {
        const char* name;
        // The number of copies that stay, not the number that go: with 7 names and a maximum of 4,
        // 7 - 4 = 3 are returned. A maximum of 0 acts as 1, so 6 are returned and the newest
        // stays.
        int max;
        bool keepFirst;
        QStringList expected;
    } cases[] = {
        {"under the maximum", 7, false, {}},
        {"oldest go first", 4, false, seven.first(3)},
        {"first of each month kept and not counted",
         2,
         true,
         {seven.at(1), seven.at(2)}}, // counted: 0115, 0131, 0201_2, 0210: the two oldest go
        {"a maximum below one keeps one", 0, false, seven.first(6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BackupsToRemove(seven, QStringLiteral("AB2C"), c.max, c.keepFirst), c.expected);
    }
    // Other servers' and foreign files are never candidates.
    EXPECT_EQ(BackupsToRemove({QStringLiteral("AB2CX_20250101-000000.vbk"), QStringLiteral("x.vbk")},
                              QStringLiteral("AB2C"), 0, false),
              QStringList());
}

// The name is built from the id and the time down to the second, so two backups within one second
// would collide. A number at the end, starting with _2, keeps them apart.
TEST(BackupPolicy, NamesAreUniqueAndListedInTimeOrder) {
    QTemporaryDir dir;
    const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7));
    const QString first = BackupFileName(QStringLiteral("AB2C"), when, dir.path());
    EXPECT_EQ(first, QStringLiteral("AB2C_20260304-050607.vbk"));
    // The file has to exist before the next call, because a name counts as taken only when the
    // folder already holds it.
    vctest::writeFile(dir.path() + QLatin1Char('/') + first, "x");
    const QString second = BackupFileName(QStringLiteral("AB2C"), when, dir.path());
    EXPECT_EQ(second, QStringLiteral("AB2C_20260304-050607_2.vbk"));
    vctest::writeFile(dir.path() + QLatin1Char('/') + second, "x");
    // Written last but with the earliest time in its name: the listing must follow the names and
    // not the order in which the files were made.
    vctest::writeFile(dir.path() + QStringLiteral("/AB2C_20251231-235959.vbk"), "x");
    vctest::writeFile(dir.path() + QStringLiteral("/ZZZZ_20240101-000000.vbk"), "x");
    EXPECT_EQ(ListBackups(dir.path(), QStringLiteral("AB2C")),
              (QStringList{QStringLiteral("AB2C_20251231-235959.vbk"), first, second}));
}

// The id becomes a folder name below the base folder, so separators, dots, blanks and letters
// beyond ASCII are refused; "../x" would otherwise lead out of the base.
TEST(ControlConfig, DataFolderAndIdRules) {
    for (const char* ok : {"AB2C", "a-b_9"})
        EXPECT_TRUE(IdIsSafe(QString::fromUtf8(ok))) << ok;
    for (const char* bad : {"", "..", "A/B", "A\\B", "A B", "AB.C", "Ä"})
        EXPECT_FALSE(IdIsSafe(QString::fromUtf8(bad))) << bad;
    // Length is limited too: 65 characters are refused although each of them is allowed.
    EXPECT_FALSE(IdIsSafe(QString(65, QLatin1Char('A'))));

    QString error;
    // The arguments are the id, the configured folder and the base folder. The base is used only
    // when no folder is configured, and then the id and "Data" are added to it.
    EXPECT_EQ(ResolveDataFolder(QStringLiteral("AB2C"), {}, QStringLiteral("/home/u/Documents/Vantorel")),
              QStringLiteral("/home/u/Documents/Vantorel/AB2C/Data"));
    // A configured folder is taken as it is, without the id, and only loses its slash at the end.
    // The empty base does no harm here.
    EXPECT_EQ(ResolveDataFolder(QStringLiteral("AB2C"), QStringLiteral("/srv/data/"), {}),
              QStringLiteral("/srv/data"));
    // A relative path is refused, since its meaning would depend on the working directory. Failure
    // shows as an empty result, with the reason in error.
    EXPECT_TRUE(ResolveDataFolder(QStringLiteral("AB2C"), QStringLiteral("data"), {}, &error).isEmpty());
    EXPECT_TRUE(error.contains(QStringLiteral("absolute")));
    EXPECT_TRUE(ResolveDataFolder(QStringLiteral("../x"), {}, QStringLiteral("/base"), &error).isEmpty());
    EXPECT_TRUE(ResolveDataFolder(QStringLiteral("AB2C"), {}, {}, &error).isEmpty());
}

TEST(PreferenceStore, OnlyTheThreeKeysAreKnown) {
    QTemporaryDir dir;
    PreferenceStore store(dir.path());
    // Letter case is folded, but nothing else is forgiven: below, a blank at the end or a missing
    // percent sign makes the key unknown, which gives an empty result.
    EXPECT_EQ(PreferenceStore::canonicalKey(QStringLiteral("%BackUp")), QStringLiteral("%backup"));
    for (const char* bad : {"backup", "%backup ", "%other", "%../backup", ""})
        EXPECT_TRUE(PreferenceStore::canonicalKey(QString::fromUtf8(bad)).isEmpty()) << bad;
    QString error;
    EXPECT_FALSE(store.write(QStringLiteral("%../../x"), "v", error));
    // The listing includes folders, so it also shows that neither opening the store nor a refused
    // write creates anything.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    ASSERT_TRUE(store.write(QStringLiteral("%IPFILTER"),
                            "1\x1c"
                            "0.0.0.0\x1c",
                            error));
    ASSERT_TRUE(store.write(QStringLiteral("%ipfilter"),
                            "1\x1c"
                            "10.0.0.1\x1c",
                            error)); // replaced whole
    EXPECT_EQ(store.read(QStringLiteral("%ipfilter")), QByteArray("1\x1c"
                                                                  "10.0.0.1\x1c"));
    // A known key that was never written reads as empty.
    EXPECT_EQ(store.read(QStringLiteral("%backup")), QByteArray());
    // Both spellings of the key must end in one file, named after the lower-case key without its
    // percent sign.
    EXPECT_EQ(QDir(dir.path() + QStringLiteral("/Preferences")).entryList(QDir::Files),
              QStringList{QStringLiteral("ipfilter.rec")});
}
