// The backup file format and the restore swap, on real files.
#include "vcontrol/BackupArchive.h"
#include "ControlHarness.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

using namespace VControl;
using vctest::readFile;
using vctest::writeFile;

namespace {

QByteArray be32(quint32 v) {
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}
QByteArray be64(quint64 v) {
    QByteArray b(8, '\0');
    qToBigEndian(v, b.data());
    return b;
}
QByteArray entry(const QByteArray& path, const QByteArray& bytes, qint64 claimedSize = -1) {
    return be32(quint32(path.size())) + path + be64(quint64(claimedSize < 0 ? bytes.size() : claimedSize)) +
           bytes;
}
// An archive body with a correct checksum, so only the structure is wrong.
QByteArray sealed(const QByteArray& body) {
    return body + QCryptographicHash::hash(body, QCryptographicHash::Sha256);
}
QByteArray header(quint32 count, const QByteArray& magic = "VZBACKUP", quint32 version = 1) {
    return magic + be32(version) + be32(count);
}

struct Folders {
    QTemporaryDir root{QDir::tempPath() + QStringLiteral("/vz-archive-XXXXXX")};
    QString data() const { return root.path() + QStringLiteral("/database"); }
    QString file(const QString& name) const { return root.path() + QLatin1Char('/') + name; }
};

} // namespace

TEST(BackupArchive, RoundTripKeepsEveryFileExceptTheProcessFile) {
    Folders f;
    const QByteArray binary("\0\x01\x02\xff\x1c end", 9);
    writeFile(f.data() + QStringLiteral("/VERSION"), "1\n");
    writeFile(f.data() + QStringLiteral("/empty"), "");
    writeFile(f.data() + QStringLiteral("/base/1/table"), binary);
    writeFile(f.data() + QStringLiteral("/base/ünïcode name.dat"), "u");
    writeFile(f.data() + QStringLiteral("/postmaster.pid"), "123\n");
    writeFile(f.data() + QStringLiteral("/base/postmaster.pid"), "nested one is data");
    const QString archive = f.file(QStringLiteral("a.vbk"));
    QString error;
    ASSERT_TRUE(BackupArchive::write(f.data(), archive, {QStringLiteral("postmaster.pid")}, error))
        << error.toStdString();
    ASSERT_TRUE(BackupArchive::verify(archive, error)) << error.toStdString();

    const QString out = f.file(QStringLiteral("out"));
    QDir().mkpath(out);
    ASSERT_TRUE(BackupArchive::extract(archive, out, error)) << error.toStdString();
    EXPECT_EQ(readFile(out + QStringLiteral("/VERSION")), "1\n");
    EXPECT_TRUE(QFileInfo(out + QStringLiteral("/empty")).isFile());
    EXPECT_EQ(readFile(out + QStringLiteral("/base/1/table")), binary);
    EXPECT_EQ(readFile(out + QStringLiteral("/base/ünïcode name.dat")), "u");
    EXPECT_EQ(readFile(out + QStringLiteral("/base/postmaster.pid")), "nested one is data");
    EXPECT_FALSE(QFileInfo::exists(out + QStringLiteral("/postmaster.pid")));
}

TEST(BackupArchive, DamagedOrForeignFilesAreRefusedAndRestoreNothing) {
    Folders f;
    writeFile(f.data() + QStringLiteral("/table"), "current");
    const QString good = f.file(QStringLiteral("good.vbk"));
    QString error;
    writeFile(f.file(QStringLiteral("src/table")), "from backup");
    ASSERT_TRUE(BackupArchive::write(f.file(QStringLiteral("src")), good, {}, error));
    const QByteArray bytes = readFile(good);

    QByteArray flipped = bytes;
    flipped[20] = char(flipped[20] ^ 1);
    struct Case {
        const char* name;
        QByteArray content;
    } cases[] = {
        {"empty file", {}},
        {"truncated", bytes.left(bytes.size() - 1)},
        {"flipped byte", flipped},
        {"extra byte", bytes + 'x'},
        {"text file", "just some text that is long enough to look like something"},
        {"wrong magic", sealed(header(0, "NOTBACKU"))},
        {"newer version", sealed(header(0, "VZBACKUP", 2))},
        {"more entries than stored", sealed(header(2) + entry("a", "1"))},
        {"size beyond the end", sealed(header(1) + entry("a", "1", 1000))},
        {"trailing bytes after the entries", sealed(header(1) + entry("a", "1") + "junk")},
        {"parent folder", sealed(header(1) + entry("../escaped", "x"))},
        {"absolute path", sealed(header(1) + entry(f.file(QStringLiteral("abs")).toUtf8(), "x"))},
        {"backslash path", sealed(header(1) + entry("..\\escaped", "x"))},
        {"empty path", sealed(header(1) + entry("", "x"))},
        {"dot segment", sealed(header(1) + entry("a/./b", "x"))},
        {"invalid UTF-8 name", sealed(header(1) + entry("\xff\xfe", "x"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString bad = f.file(QStringLiteral("bad.vbk"));
        writeFile(bad, c.content);
        EXPECT_FALSE(BackupArchive::verify(bad, error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(RestoreFolderFromArchive(bad, f.data(), {}, error));
        EXPECT_EQ(readFile(f.data() + QStringLiteral("/table")), "current");
        EXPECT_FALSE(QFileInfo::exists(f.file(QStringLiteral("escaped"))));
        EXPECT_FALSE(QFileInfo::exists(f.file(QStringLiteral("abs"))));
        // Nothing is left beside the data either.
        EXPECT_EQ(QDir(f.root.path()).entryList({QStringLiteral("database.*")}, QDir::Dirs), QStringList());
    }
    EXPECT_FALSE(RestoreFolderFromArchive(f.file(QStringLiteral("missing.vbk")), f.data(), {}, error));
    EXPECT_EQ(readFile(f.data() + QStringLiteral("/table")), "current");

    ASSERT_TRUE(RestoreFolderFromArchive(good, f.data(), {}, error)) << error.toStdString();
    EXPECT_EQ(readFile(f.data() + QStringLiteral("/table")), "from backup");
    EXPECT_EQ(QDir(f.root.path()).entryList({QStringLiteral("database.*")}, QDir::Dirs), QStringList());
}

TEST(BackupArchive, ArchiveIsReplacedAtomically) {
    Folders f;
    writeFile(f.data() + QStringLiteral("/t"), "one");
    const QString archive = f.file(QStringLiteral("a.vbk"));
    QString error;
    ASSERT_TRUE(BackupArchive::write(f.data(), archive, {}, error));
    const QByteArray before = readFile(archive);
    // A source that does not exist writes nothing and keeps the old archive.
    EXPECT_FALSE(BackupArchive::write(f.file(QStringLiteral("nowhere")), archive, {}, error));
    EXPECT_EQ(readFile(archive), before);
    EXPECT_FALSE(BackupArchive::write(f.data(), f.file(QStringLiteral("no/such/folder/a.vbk")), {}, error));
}
