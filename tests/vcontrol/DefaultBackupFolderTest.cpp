// Where the control program puts a backup when the schedule names no folder of its own: the
// folder the monitor's Backup page shows, also for a data folder outside the monitor's base folder;
// and the backups of every folder it used are private.
#include "ControlHarness.h"

#include "support/TestEnv.h"
#include "vcontrol/PreferenceStore.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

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

// Backups an earlier version left readable become private at start in every folder the server
// keeps or kept them in: its default folders of now and of earlier versions (made 0700 too),
// the schedule's folder and a folder a backup was written to once (left as they are). Only this
// server's own backup files are changed, and no link is followed.
TEST(DefaultBackupFolder, BackupsInEveryFolderTheServerUsedBecomePrivateAtStart) {
    ControlHarness h;
    const QString data = h.scratch() + QStringLiteral("/srv/x/Data");
    h.configure(data);
    const QString inData = data + QStringLiteral("/Backup"); // the default before a schedule was stored
    const QString beside = h.scratch() + QStringLiteral("/srv/x/Backup");
    const QString inBase =
        testenv::documents() + QStringLiteral("/Vantorel/") + h.id + QStringLiteral("/Backup");
    const QString chosen = h.scratch() + QStringLiteral("/chosen");
    const QString picked = h.scratch() + QStringLiteral("/picked");
    const QString real = h.scratch() + QStringLiteral("/real");
    const QString viaLink = h.scratch() + QStringLiteral("/via-link"); // a link to real
    QString error;
    ASSERT_TRUE(VControl::PreferenceStore(data).write(QStringLiteral("%backup"),
                                                      "None\x1c"
                                                      "14\x1c" +
                                                          chosen.toUtf8() +
                                                          "\x1c"
                                                          "1\x1c"
                                                          "0;",
                                                      error))
        << error.toStdString();
    QDir().mkpath(data + QStringLiteral("/Logs"));
    writeFile(data + QStringLiteral("/Logs/.backup-folders"),
              QUrl::toPercentEncoding(picked) + '\n' + QUrl::toPercentEncoding(viaLink) + '\n');

    const QString ours = QLatin1Char('/') + h.id + QStringLiteral("_20240101-000000.vbk");
    const QString outside = h.scratch() + QStringLiteral("/outside.vbk");
    const QString linkedBackup = inData + QLatin1Char('/') + h.id + QStringLiteral("_20240102-000000.vbk");
    const QString anotherServers = inData + QStringLiteral("/ZZ9Z_20240101-000000.vbk");
    const QString notOurAccounts = chosen + QLatin1Char('/') + h.id + QStringLiteral("_20240103-000000.vbk");
    for (const QString& folder : {inData, beside, inBase, chosen, picked, real}) {
        writeFile(folder + ours, "made by an earlier version");
        ::chmod(QFile::encodeName(folder + ours).constData(), 0644);
        ::chmod(QFile::encodeName(folder).constData(), 0755);
    }
    for (const QString& file : {outside, anotherServers, notOurAccounts}) {
        writeFile(file, "not to be touched");
        ::chmod(QFile::encodeName(file).constData(), 0644);
    }
    ASSERT_TRUE(QFile::link(outside, linkedBackup));
    ASSERT_TRUE(QFile::link(real, viaLink));
    // As root, a backup-named file of another account in the folder stays as it is.
    const bool otherOwner =
        ::geteuid() == 0 && ::chown(QFile::encodeName(notOurAccounts).constData(), 65534, 65534) == 0;

    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count")) << h.errorOutput().toStdString();
    auto mode = [](const QString& path) {
        struct stat st = {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    const struct {
        QString path;
        unsigned mode;
    } expected[] = {
        {inData + ours, 0600}, {beside + ours, 0600}, {inBase + ours, 0600},  {chosen + ours, 0600},
        {picked + ours, 0600}, {inData, 0700},        {beside, 0700},         {inBase, 0700},
        {chosen, 0755},        {picked, 0755},        {anotherServers, 0644}, {outside, 0644},
        {real + ours, 0644},   {real, 0755},
    };
    for (const auto& e : expected)
        EXPECT_EQ(mode(e.path), e.mode) << e.path.toStdString();
    if (otherOwner) {
        EXPECT_EQ(mode(notOurAccounts), 0644u);
    }
}
