// Where the control program puts a backup when the schedule names no folder of its own: the
// folder the monitor's Backup page shows, also for a data folder outside the monitor's base folder.
#include "ControlHarness.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace vctest;

TEST(DefaultBackupFolder, IsTheFolderTheBackupPageShowsWhereverTheDataFolderIs) {
    struct Case {
        const char* name;
        QByteArray record; // the stored "%backup" record ("" = none stored yet)
        bool inDataFolder; // else in the server's folder of the base folder
    };
    const Case cases[] = {
        {"no record yet: Backup in the data folder", {}, true},
        {"target default: Backup in <base>/<id>",
         "multi\x1c"
         "14\x1c"
         "default\x1c"
         "1\x1c"
         "0;12;",
         false},
        {"target written in capitals",
         "none\x1c"
         "7\x1c"
         "DEFAULT\x1c"
         "0\x1c"
         "0;",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlHarness h;
        const QString data = h.scratch() + QStringLiteral("/srv/x/Data");
        h.configure(data);
        const QString expected = c.inDataFolder ? data + QStringLiteral("/Backup")
                                                : testenv::documents() + QStringLiteral("/Vantorel/") + h.id +
                                                      QStringLiteral("/Backup");
        // What the program used so far for such a server: beside the data folder.
        const QString beside = h.scratch() + QStringLiteral("/srv/x/Backup");
        if (!c.record.isEmpty()) writeFile(data + QStringLiteral("/Preferences/backup.rec"), c.record);
        // A backup cut off by an earlier run: the start clears it from the folder in use.
        const QString leftover = expected + QStringLiteral("/.AB2C_20250101-000000.vbk.partial-0123abcd");
        writeFile(leftover, "half");

        MonitorLink* m = h.launch();
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->expect("count", 60000)) << h.errorOutput().toStdString();
        EXPECT_FALSE(QFileInfo::exists(leftover));

        m->send("kCRB");
        auto line = m->expect("backup.log", 120000);
        ASSERT_TRUE(line);
        const QString file = CreatedPath(*line);
        EXPECT_EQ(QFileInfo(file).absolutePath(), expected) << line->data.constData();
        EXPECT_TRUE(QFileInfo(file).isFile());
        EXPECT_FALSE(QFileInfo::exists(beside));
        // The default folder is the program's own: private.
        EXPECT_EQ(QFileInfo(expected).permissions() &
                      (QFile::ReadGroup | QFile::ReadOther | QFile::ExeGroup | QFile::ExeOther |
                       QFile::WriteGroup | QFile::WriteOther),
                  QFile::Permissions());
    }
}
