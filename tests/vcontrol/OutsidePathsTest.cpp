// Paths and configurations that reach the control program from outside (frames, preference
// records, the registry): one check for file-system paths, one rule for usable configurations,
// shared with the monitor.
#include "ControlHarness.h"

#include "platform/Registry.h"
#include "server/VVuzevav.h"
#include "support/TestEnv.h"
#include "vcontrol/ControlConfig.h"

#include <gtest/gtest.h>
#include <QDir>

using namespace vctest;

namespace {

// Stores one configuration under a key of its own. The empty value name writes the key's default
// value, which is where the ID goes; the other fields are named values. id and basePort are
// variants so that a case can store a number or a text unchanged.
void writeRecord(const QString& key, const QVariant& id, const QVariant& basePort, const QString& dataPath) {
    const QString path = VVuzevav::ConfigurationsKey + QLatin1Char('\\') + key;
    platform::Registry::setValue(path, QString(), id);
    platform::Registry::setValue(path, QStringLiteral("Name"), QStringLiteral("Test"));
    platform::Registry::setValue(path, QStringLiteral("BasePort"), basePort);
    platform::Registry::setValue(path, QStringLiteral("DataPath"), dataPath);
    platform::Registry::setValue(path, QStringLiteral("AutoStart"), QStringLiteral("False"));
}

} // namespace

// Each case goes through both readers, the monitor's list and the control program's loader, and
// both are held to the same expected answer, so a rule changed in only one of them fails here.
TEST(ConfigurationRule, MonitorListsExactlyWhatTheControlProgramAccepts) {
    const QString absolute = testenv::home() + QStringLiteral("/custom data");
    const struct {
        const char* key;
        // Letters, digits, a hyphen and an underscore pass. An empty ID, a dot, an umlaut or 65
        // letters do not.
        QVariant id;
        // 65533 is a valid TCP port and still refused, so the limit for a base port lies below the
        // top of the range.
        QVariant port;
        // A null string stands for no custom folder and is accepted.
        QString dataPath;
        bool usable;
    } cases[] = {
        {"AB2C", "AB2C", 30000, {}, true},
        {"AB2C", "AB2C", 30000, absolute, true},
        {"AB2C", "AB2C", "30000", {}, true}, // a text BasePort, read the same way
        {"AB2C", "AB2C", " 30000 ", {}, true},
        {"Alpha", "AB2C", 30000, {}, true}, // the ID is the default value, not the key's name
        {"AB2C", "a-b_9", 30000, {}, true},
        {"AB2C", "AB2C", 30000, "data", false},  // relative
        {"AB2C", "AB2C", 30000, ":../y", false}, // a Qt resource path
        {"AB2C", "AB2C", 30000, absolute + "\n", false},
        {"AB2C", "AB2C", 65533, {}, false},
        {"AB2C", "AB2C", 0, {}, false},
        {"AB2C", "AB2C", "port", {}, false},
        {"AB2C", "", 30000, {}, false},
        {"AB2C", QString::fromUtf8("Ä1"), 30000, {}, false},
        {"AB2C", "AB.C", 30000, {}, false},
        {"AB2C", QString(65, QLatin1Char('A')), 30000, {}, false},
    };
    for (const auto& c : cases) {
        const QString what = QStringLiteral("%1 id=%2 port=%3 data=%4")
                                 .arg(QLatin1String(c.key), c.id.toString(), c.port.toString(), c.dataPath);
        // The list must hold this case's record alone: one left under another key, such as
        // "Alpha", would be counted with it.
        QFile::remove(testenv::registryFile());
        writeRecord(QLatin1String(c.key), c.id, c.port, c.dataPath);

        VVuzevav::ReadConfigurations(false);
        const bool listed = VVuzevav::Server.upperBound() == 1;
        // The monitor launches the control program with the ID it read.
        VControl::ControlConfig config;
        QString error;
        const bool accepted = VControl::LoadConfig(c.id.toString(), config, error);

        EXPECT_EQ(listed, c.usable) << what.toStdString();
        EXPECT_EQ(accepted, c.usable) << what.toStdString() << ": " << error.toStdString();
        if (accepted) {
            EXPECT_EQ(config.id, c.id.toString());
            // The usable cases differ in how the port is stored, not in its value: 30000, "30000"
            // and " 30000 " must all load as the number 30000.
            EXPECT_EQ(config.basePort, 30000);
        }
    }
    // The list outlives this test, so it is emptied for whatever runs next in the process.
    VVuzevav::Server.clear();
}

TEST(ControlProgram, StartsFromTheRecordWhoseDefaultValueIsItsId) {
    ControlHarness h;
    writeRecord(QStringLiteral("Renamed key"), h.id, qint64(h.basePort()), {});
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m) << h.errorOutput().toStdString();
    EXPECT_TRUE(m->expect("pid"));
    EXPECT_TRUE(m->expect("count"));
    m->send("kQIT");
    EXPECT_TRUE(h.waitFinished());
    EXPECT_EQ(h.process().exitCode(), 0);
}

TEST(ControlProgram, ResourcePrefixOrControlCharactersNeverMakeAPath) {
    ControlHarness h;
    // A relative path resolves against the working directory, so a refused path that was used
    // after all would leave something in this empty folder. It has to be set before the program
    // starts.
    const QString cwd = h.scratch() + QStringLiteral("/cwd");
    QDir().mkpath(cwd);
    h.workingDirectory = cwd;

    // A data folder with a resource prefix is refused before anything is created.
    h.configure(QStringLiteral(":../y"));
    h.start();
    ASSERT_TRUE(h.waitFinished());
    EXPECT_EQ(h.process().exitCode(), 2) << h.errorOutput().toStdString();
    EXPECT_TRUE(QDir(cwd).isEmpty());
    // The one entry is cwd itself.
    EXPECT_TRUE(QDir(h.scratch()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size() == 1);

    // Replaces the refused data folder, so that the same harness can now start normally.
    h.configure();
    MonitorLink* m = h.launch();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->expect("count"));

    const QByteArray refused[] = {":evil", ":/x", "relative",
                                  (h.scratch() + QStringLiteral("/a\nb")).toUtf8()};
    for (const QByteArray& folder : refused) {
        m->send("kCRB", folder);
        // One answer is taken for each request before the next is sent, which ties a failure to
        // its folder.
        auto line = m->expect("backup.log");
        ASSERT_TRUE(line) << folder.constData();
        EXPECT_TRUE(line->data.contains("] Backup failed: ")) << line->data.constData();
        // The last folder's name has a line break in it, which must not split the log line.
        EXPECT_FALSE(line->data.contains('\n'));
    }
    // The same for the backup record's target.
    m->send("kWPR", QByteArray("%backup\x02multi\x1c"
                               "14\x1c:x\x1c"
                               "1\x1c"
                               "0;\x02"
                               "0"));
    // Without a folder the request uses the target just stored, ":x", so the record has to be sent
    // first.
    m->send("kCRB");
    auto scheduled = m->expect("backup.log");
    ASSERT_TRUE(scheduled);
    EXPECT_TRUE(scheduled->data.contains("] Backup failed: ")) << scheduled->data.constData();
    // And for a restore.
    m->send("kREB", ":x");
    EXPECT_TRUE(m->expect("kBAF"));

    // Looked at once after all the requests, so that a leftover of any of them shows.
    EXPECT_TRUE(QDir(cwd).isEmpty())
        << QDir(cwd).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(' ').toStdString();
    // This path is absolute and would appear beside cwd, where the check above does not look.
    EXPECT_FALSE(QDir(h.scratch() + QStringLiteral("/a\nb")).exists());
    m->send("kQIT");
    EXPECT_TRUE(h.waitFinished());
}
