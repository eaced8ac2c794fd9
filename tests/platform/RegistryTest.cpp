/*
 * Exercises a registry whose keys and typed values live in one JSON file, found through an
 * environment variable. The tests work from both sides: they call the registry, and they read,
 * damage, replace or remove the file behind its back. They compare exact lists of keys and values,
 * so a test must start without leftovers from another one. Refused or failed operations surface as
 * RegistryAccessErrorException, while looking up something absent just gives an empty or invalid
 * answer.
 */
#include "platform/Registry.h"
#include "platform/Failures.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>

using platform::Registry;

namespace {
// Tests append a backslash and an id to this path. The key need not be created first: setting a
// value makes the missing levels.
const QString kConfigs = QStringLiteral("HKEY_CURRENT_USER\\Software\\Vantorel\\Configurations");
}

TEST(Registry, RoundTripKeepsTypesAndValueOrder) {
    const QString key = kConfigs + QStringLiteral("\\AB2C");
    // The empty name is a value like the others and is listed by valueNames, here in first place
    // because it was set first.
    Registry::setValue(key, QString(), QStringLiteral("AB2C"));
    Registry::setValue(key, QStringLiteral("Name"), QStringLiteral("Älpha"));
    Registry::setValue(key, QStringLiteral("BasePort"), 36000);
    // A null string is still stored: the name is listed below, unlike "AutoStart", which was never
    // set and reads as invalid.
    Registry::setValue(key, QStringLiteral("DataPath"), QString());
    EXPECT_EQ(Registry::valueNames(key), (QStringList{"", "Name", "BasePort", "DataPath"}));
    EXPECT_EQ(Registry::value(key, QStringLiteral("name")).toString(), QStringLiteral("Älpha"));
    const QVariant port = Registry::value(key, QStringLiteral("BASEPORT"));
    // Numbers come back 64 bits wide even when an int was stored, so callers must not test for the
    // int type.
    EXPECT_EQ(port.typeId(), QMetaType::LongLong);
    EXPECT_EQ(port.toLongLong(), 36000);
    EXPECT_EQ(Registry::text(key, QStringLiteral("BasePort")), QStringLiteral("36000"));
    EXPECT_FALSE(Registry::value(key, QStringLiteral("AutoStart")).isValid());
    // Letter case is ignored on every level of the path, not just in its last part.
    EXPECT_TRUE(Registry::keyExists(kConfigs.toLower() + QStringLiteral("\\ab2c")));
}

TEST(Registry, SubKeysEnumerateIgnoringCaseAndDelete) {
    for (const char* id : {"b2", "A1", "c3", "a0"})
        Registry::createKey(kConfigs + "\\" + id);
    // Sorted without regard to case, not in the order of creation (b2, A1, c3, a0). A plain
    // character sort would put "A1" before "a0".
    EXPECT_EQ(Registry::subKeys(kConfigs), (QStringList{"a0", "A1", "b2", "c3"}));
    Registry::deleteKey(kConfigs + QStringLiteral("\\a1"));
    EXPECT_EQ(Registry::subKeys(kConfigs), (QStringList{"a0", "b2", "c3"}));
    // Deleting a missing key is an error, whereas listing the keys below a missing one gives an
    // empty list.
    EXPECT_THROW(Registry::deleteKey(kConfigs + QStringLiteral("\\nothere")),
                 platform::RegistryAccessErrorException);
    EXPECT_TRUE(Registry::subKeys(QStringLiteral("HKEY_CURRENT_USER\\Nothing")).isEmpty());
}

TEST(Registry, DamagedOrUnwritableFileRaisesRegistryFailure) {
    Registry::createKey(kConfigs);
    {
        // The inner block closes the file, so its bytes are on disk before the registry looks at
        // it.
        QFile f(testenv::registryFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{ not json");
    }
    EXPECT_THROW(Registry::subKeys(kConfigs), platform::RegistryAccessErrorException);
    // A write fails too, rather than taking the damaged file for an empty registry and starting
    // afresh.
    EXPECT_THROW(Registry::setValue(kConfigs, "x", "y"), platform::RegistryAccessErrorException);

    // Nobody can create folders under /proc, not even root, so the write fails whichever user runs
    // the tests.
    qputenv("VUZEVAV_REGISTRY_FILE", "/proc/vuzevav-no/registry.json");
    EXPECT_THROW(Registry::setValue(kConfigs, "x", "y"), platform::RegistryAccessErrorException);
    // The environment belongs to the whole process, so the unwritable path must not stay set for
    // later tests.
    qputenv("VUZEVAV_REGISTRY_FILE", testenv::registryFile().toLocal8Bit());
}

// A write the disk refuses part-way (here: a file-size limit) must leave the previous registry
// readable and unchanged.
TEST(Registry, WriteRefusedPartWayKeepsThePreviousFile) {
    Registry::setValue(kConfigs + QStringLiteral("\\AB2C"), QStringLiteral("Name"), QStringLiteral("Alpha"));
    QFile before(testenv::registryFile());
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray previous = before.readAll();
    before.close();

    bool refused = false;
    {
        // The small file written so far fits into 4096 bytes, but the 6000 characters added below
        // do not, so the write fails after it has begun. The limit is confined to this block.
        testenv::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.active());
        try {
            Registry::setValue(kConfigs + QStringLiteral("\\AB2C"), QStringLiteral("Notes"),
                               QString(6000, QLatin1Char('x')));
        } catch (const platform::RegistryAccessErrorException&) {
            // Only noted here; the check follows once the limit is out of scope.
            refused = true;
        }
    }
    EXPECT_TRUE(refused);

    QFile after(testenv::registryFile());
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    // Compared byte for byte: a truncated or half-written file would differ even if it still
    // parsed.
    EXPECT_EQ(after.readAll(), previous);
    // Asked through the registry as well, because a failed write must leave it usable and not just
    // the file intact.
    EXPECT_EQ(Registry::text(kConfigs + QStringLiteral("\\AB2C"), QStringLiteral("Name")),
              QStringLiteral("Alpha"));
}

TEST(Registry, SetValuesWritesAllOrNothing) {
    const QString key = kConfigs + QStringLiteral("\\AB2C");
    Registry::setValues(key, {{QStringLiteral("Left"), 10}, {QStringLiteral("Top"), QStringLiteral("x")}});
    EXPECT_EQ(Registry::valueNames(key), (QStringList{"Left", "Top"}));
    Registry::createKey(key + QStringLiteral("\\Sub"));
    // "sub" collides with the subkey "Sub", as values and subkeys share one set of names in which
    // case is ignored. "Left" comes first in the list, so writing value by value would already
    // have stored 99 when the collision is met.
    EXPECT_THROW(Registry::setValues(key, {{QStringLiteral("Left"), 99}, {QStringLiteral("sub"), 1}}),
                 platform::RegistryAccessErrorException);
    EXPECT_EQ(Registry::value(key, QStringLiteral("Left")).toLongLong(), 10);
}

TEST(Registry, TheFileIsParsedOncePerChangeAndChangesByOthersAreSeen) {
    const QString key = kConfigs + QStringLiteral("\\AB2C");
    Registry::setValue(key, QStringLiteral("Name"), QStringLiteral("Alpha"));
    // The count is taken after the write; the 200 reads and the key lookup that follow must not
    // raise it.
    const quint64 afterWrite = Registry::fileReads();
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(Registry::text(key, QStringLiteral("Name")), QStringLiteral("Alpha"));
    EXPECT_TRUE(Registry::keyExists(key));
    EXPECT_EQ(Registry::fileReads(), afterWrite); // our own write is the tree we hold

    // Rewritten in place by another hand at once, to the same size: seen at the next read.
    auto rewrite = [](const QByteArray& from, const QByteArray& to) {
        // Written in place, the file stays the same file, and the names swapped in have five
        // letters each, so its size stays too. Neither can be what gives the change away.
        QFile f(testenv::registryFile());
        // A failing ASSERT leaves only this lambda; the check after the call then fails on the old
        // name.
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QByteArray bytes = f.readAll();
        f.close();
        ASSERT_TRUE(bytes.contains(from));
        bytes.replace(from, to);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    rewrite("Alpha", "Omega");
    EXPECT_EQ(Registry::text(key, QStringLiteral("Name")), QStringLiteral("Omega"));
    rewrite("Omega", "Gamma");
    EXPECT_EQ(Registry::text(key, QStringLiteral("name")), QStringLiteral("Gamma"));
    // Replaced as a whole (a new file under the name), as another program of ours writes it.
    {
        QFile f(testenv::registryFile() + QStringLiteral(".new"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{\"HKEY_CURRENT_USER\":{\"Software\":{\"Vantorel\":{\"Configurations\":{\"AB2C\":{\"Name\":"
                "\"Delta\"}}}}}}");
    }
    // QFile::rename does not overwrite an existing file, so the old one has to go first.
    ASSERT_TRUE(QFile::remove(testenv::registryFile()));
    ASSERT_TRUE(QFile::rename(testenv::registryFile() + QStringLiteral(".new"), testenv::registryFile()));
    EXPECT_EQ(Registry::text(key, QStringLiteral("Name")), QStringLiteral("Delta"));
    // Removed: an empty registry.
    QFile::remove(testenv::registryFile());
    // A missing file counts as a registry without keys, not as a failure.
    EXPECT_FALSE(Registry::keyExists(key));
}

TEST(Registry, MembersKeepTheirOrderAndRepeatedNamesTheirFirstPlace) {
    // The file is written by hand before any registry call, so its folder may not exist yet.
    QDir().mkpath(QFileInfo(testenv::registryFile()).absolutePath());
    {
        QFile f(testenv::registryFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{\"K\":{\"b\":1,\"A\":\"x\",\"c\":[1,{\"z\":2,\"y\":3}],\"a\":\"later\",\"S\":{},\"n\":null,"
                "\"t\":true,\"f\":1.9}}");
    }
    // "a" repeats "A" when case is ignored: it keeps the first one's place and spelling but takes
    // the later value. "S" is an object and therefore a subkey, while the array "c" and the null
    // "n" are listed as values.
    EXPECT_EQ(Registry::valueNames(QStringLiteral("K")), (QStringList{"b", "A", "c", "n", "t", "f"}));
    EXPECT_EQ(Registry::text(QStringLiteral("K"), QStringLiteral("a")), QStringLiteral("later"));
    EXPECT_EQ(Registry::text(QStringLiteral("K"), QStringLiteral("t")), QStringLiteral("True"));
    // A fraction is cut off, not rounded: 1.9 reads as 1.
    EXPECT_EQ(Registry::value(QStringLiteral("K"), QStringLiteral("f")).toLongLong(), 1);
    // Null is listed by name yet reads as invalid, just like a value that is absent.
    EXPECT_FALSE(Registry::value(QStringLiteral("K"), QStringLiteral("n")).isValid());
    EXPECT_EQ(Registry::subKeys(QStringLiteral("K")), QStringList{"S"});
    // A write keeps what it does not touch, arrays included, in its place.
    Registry::setValue(QStringLiteral("K"), QStringLiteral("B"), 2);
    Registry::deleteValue(QStringLiteral("K"), QStringLiteral("A"));
    QFile f(testenv::registryFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    // Setting "B" changed "b" where it stood, and the array is written back with its inner member
    // order, "z" before "y".
    EXPECT_TRUE(text.contains("\"c\": [1,{\"z\":2,\"y\":3}]")) << text.toStdString();
    EXPECT_EQ(Registry::valueNames(QStringLiteral("K")), (QStringList{"b", "c", "n", "t", "f"}));
    EXPECT_EQ(Registry::value(QStringLiteral("K"), QStringLiteral("b")).toLongLong(), 2);
    // Nesting deeper than any registry needs is a damaged file, not a crash.
    f.close();
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QByteArray deep;
    for (int i = 0; i < 100000; ++i)
        deep += "{\"a\":";
    // The braces balance, so the text is well-formed JSON and only its depth can be the reason for
    // refusing it.
    f.write(deep + "1" + QByteArray(100000, '}'));
    f.close();
    EXPECT_THROW(Registry::keyExists(QStringLiteral("K")), platform::RegistryAccessErrorException);
}

TEST(Registry, AWriteThatChangesNothingLeavesTheFileAlone) {
    const QString key = kConfigs + QStringLiteral("\\AB2C");
    Registry::setValues(key,
                        {{QStringLiteral("Name"), QStringLiteral("Alpha")}, {QStringLiteral("Left"), 40}});
    auto fileBytes = [] {
        QFile f(testenv::registryFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    auto fileTime = [] {
        return QFileInfo(testenv::registryFile())
            .fileTime(QFileDevice::FileModificationTime)
            .toMSecsSinceEpoch();
    };
    // The cases build on each other in one file. The third leaves "Left" as the number 41, so the
    // fourth changes only its type, and that counts as a change. In the second, qint64(40) equals
    // the stored 40: the width of the integer does not matter.
    struct Case {
        const char* name;
        QList<QPair<QString, QVariant>> values;
        bool rewrites;
    } cases[] = {
        {"the same values", {{"Name", "Alpha"}, {"Left", 40}}, false},
        {"a name in another letter case", {{"name", "Alpha"}, {"LEFT", qint64(40)}}, false},
        {"one value of several changed", {{"Name", "Alpha"}, {"Left", 41}}, true},
        {"a number given as text", {{"Left", "41"}}, true},
        {"a new value", {{"Top", 7}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Let the file's time tick, so that a rewrite would show in it.
        testenv::waitFor([] { return false; }, 15);
        const QByteArray was = fileBytes();
        const qint64 modified = fileTime();
        Registry::setValues(key, c.values);
        // The bytes alone would miss a rewrite with identical content; the modification time shows
        // it.
        EXPECT_EQ(fileBytes() != was, c.rewrites);
        EXPECT_EQ(fileTime() != modified, c.rewrites);
    }
    // The stored spelling of a name stays.
    EXPECT_EQ(Registry::valueNames(key), (QStringList{"Name", "Left", "Top"}));
    EXPECT_EQ(Registry::text(key, QStringLiteral("Left")), QStringLiteral("41"));
    // A key that does not exist yet is a change even without values.
    Registry::setValues(kConfigs + QStringLiteral("\\NEW1"), {});
    EXPECT_TRUE(Registry::keyExists(kConfigs + QStringLiteral("\\NEW1")));
}

TEST(Registry, LookupsIgnoreCaseInSmallAndLargeKeys) {
    // Keys with fewer members are searched directly, larger ones through their index: both
    // find every member in any letter case, also after members were deleted across the border.
    for (int size : {1, 11, 12, 13, 40}) {
        SCOPED_TRACE(size);
        const QString key = kConfigs + QStringLiteral("\\SIZE%1").arg(size);
        // Each value holds its own number, so a lookup that lands on the wrong member gives a
        // wrong result. The "Ä" in the names makes case folding work beyond ASCII.
        QList<QPair<QString, QVariant>> values;
        for (int i = 0; i < size; ++i)
            values.append({QStringLiteral("Value%1Ä").arg(i), i});
        Registry::setValues(key, values);
        for (int i = 0; i < size; ++i) {
            EXPECT_EQ(Registry::value(key, QStringLiteral("vALUE%1ä").arg(i)).toLongLong(), i);
            // The answer has one entry per name asked for, in that order, with an invalid one for
            // a missing name.
            EXPECT_EQ(Registry::values(key, {QStringLiteral("VALUE%1Ä").arg(i), QStringLiteral("none")}),
                      (QList<QVariant>{QVariant::fromValue<qint64>(i), QVariant()}));
        }
        // Deleting the first member moves the others up one place, so positions remembered from
        // before would now be wrong. With size 1 the key ends up without values.
        Registry::deleteValue(key, QStringLiteral("value0ä"));
        EXPECT_FALSE(Registry::value(key, QStringLiteral("Value0Ä")).isValid());
        for (int i = 1; i < size; ++i)
            EXPECT_EQ(Registry::value(key, QStringLiteral("VALUE%1Ä").arg(i)).toLongLong(), i);
        EXPECT_EQ(Registry::valueNames(key).size(), size - 1);
    }
    // A listing of keys with their values gives what single reads give.
    const auto listed = Registry::subKeyValues(kConfigs, {QStringLiteral("value3ä"), QString()});
    // One key per size, sorted as text: SIZE1, SIZE11, SIZE12, SIZE13, SIZE40.
    ASSERT_EQ(listed.size(), 5);
    EXPECT_EQ(listed.at(0).key, QStringLiteral("SIZE1"));
    // SIZE1 never had a value 3; the key is listed all the same, with an invalid entry in that
    // place.
    EXPECT_FALSE(listed.at(0).values.at(0).isValid());
    EXPECT_EQ(listed.at(1).key, QStringLiteral("SIZE11"));
    EXPECT_EQ(listed.at(1).values.at(0).toLongLong(), 3);
    EXPECT_EQ(listed.at(4).key, QStringLiteral("SIZE40"));
}
