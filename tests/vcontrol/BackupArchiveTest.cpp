// The backup file format and the restore swap, on real files.
#include "vcontrol/BackupArchive.h"
#include "ControlHarness.h"
#include "SmallDisk.h"

#include "support/TestEnv.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>
#include <QThread>
#include <thread>

#include <zstd.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace VControl;
using vctest::readFile;
using vctest::writeFile;

namespace {

// The tests lay out archives byte by byte with these helpers instead of asking the writer for
// them, so they can build files the writer would refuse to make. Numbers are big-endian: be32(2)
// gives 00 00 00 02.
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
// One stored file: path length in 4 bytes, the path, size in 8 bytes, then the content. entry("a",
// "1") is therefore 4 + 1 + 8 + 1 = 14 bytes. The default claimedSize of -1 stores the real size.
// A value from zero up is stored as given, so entry("a", "1", 1000) promises 1000 bytes and
// supplies one.
QByteArray entry(const QByteArray& path, const QByteArray& bytes, qint64 claimedSize = -1) {
    return be32(quint32(path.size())) + path + be64(quint64(claimedSize < 0 ? bytes.size() : claimedSize)) +
           bytes;
}
// An archive body with a correct checksum, so only the structure is wrong.
QByteArray sealed(const QByteArray& body) {
    // The SHA-256 digest covers everything before it, header included, and adds 32 raw bytes at
    // the end.
    return body + QCryptographicHash::hash(body, QCryptographicHash::Sha256);
}
// The header of the plain form is 16 bytes: 8 of magic, 4 of version, 4 of entry count. The count
// is a promise about the entries that follow, which some cases break on purpose.
QByteArray header(quint32 count, const QByteArray& magic = "VZBACKUP", quint32 version = 1) {
    return magic + be32(version) + be32(count);
}

// A compressed archive around a stream body (entries, then the end record when given a count).
QByteArray compressedArchive(const QByteArray& stream) {
    // ZSTD_compressBound gives the largest size the packed data can reach, so the buffer cannot be
    // too small for the call below.
    QByteArray packed(qsizetype(ZSTD_compressBound(size_t(stream.size()))), '\0');
    const size_t n =
        ZSTD_compress(packed.data(), size_t(packed.size()), stream.constData(), size_t(stream.size()), 3);
    // Cut to the bytes really produced. Otherwise the unused zeros of the buffer would follow the
    // packed stream and be sealed in with it.
    packed.resize(qsizetype(n));
    // Version 2 has no count after the version, since the number of entries stands in the end
    // record inside the stream. The digest is taken over the packed bytes, so a stream with bad
    // entries still has a matching checksum.
    return sealed(QByteArray("VZBACKUP") + be32(2) + packed);
}
QByteArray endRecord(quint64 count) {
    // A path length of zero stands where the next entry would begin, so it cannot be confused with
    // a named entry. The count after it is 8 bytes wide, unlike the 4 bytes in the plain header.
    return be32(0) + be64(count);
}

// Each test makes its own root, which QTemporaryDir deletes with its contents when the struct goes
// out of scope. data() and file() only build paths and create nothing.
struct Folders {
    QTemporaryDir root{QDir::tempPath() + QStringLiteral("/vz-archive-XXXXXX")};
    QString data() const { return root.path() + QStringLiteral("/database"); }
    QString file(const QString& name) const { return root.path() + QLatin1Char('/') + name; }
};

} // namespace

// Writes, verifies and extracts the same tree in each form. The exclusion is matched against the
// path from the top of the source, so "postmaster.pid" is left out while "base/postmaster.pid" is
// kept.
TEST(BackupArchive, RoundTripKeepsEveryFileExceptTheProcessFileInBothForms) {
    for (const BackupArchive::Form form : {BackupArchive::Form::Plain, BackupArchive::Form::Compressed}) {
        SCOPED_TRACE(form == BackupArchive::Form::Plain ? "plain" : "compressed");
        Folders f;
        // The length is given because the content starts with a zero byte, at which a plain C
        // string would end. The space after \x1c matters too: without it the "e" of "end" would be
        // read as another hex digit.
        const QByteArray binary("\0\x01\x02\xff\x1c end", 9);
        writeFile(f.data() + QStringLiteral("/VERSION"), "1\n");
        // An empty file has no content to write, so extraction has to create it from its entry
        // alone.
        writeFile(f.data() + QStringLiteral("/empty"), "");
        writeFile(f.data() + QStringLiteral("/base/1/table"), binary);
        writeFile(f.data() + QStringLiteral("/base/ünïcode name.dat"), "u");
        writeFile(f.data() + QStringLiteral("/postmaster.pid"), "123\n");
        writeFile(f.data() + QStringLiteral("/base/postmaster.pid"), "nested one is data");
        const QString archive = f.file(QStringLiteral("a.vbk"));
        QString error;
        ASSERT_TRUE(BackupArchive::write(f.data(), archive, {QStringLiteral("postmaster.pid")}, error, form))
            << error.toStdString();
        // Bytes 8 to 11 follow the magic and hold the version, which tells the two forms apart: 1
        // for plain, 2 for compressed.
        EXPECT_EQ(readFile(archive).mid(8, 4), be32(form == BackupArchive::Form::Plain ? 1 : 2));
        // Private to its owner, whatever the process's umask.
        EXPECT_EQ(QFileInfo(archive).permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser);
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
        // Nothing but the archive is left beside it.
        EXPECT_EQ(QDir(f.root.path()).entryList(QDir::Files | QDir::Hidden),
                  QStringList{QStringLiteral("a.vbk")});
    }
}

// Each bad content goes through both verify and a full restore, and the current data has to
// survive every one. The restore of the good archive at the end shows that the refusals came from
// the content and not from the setup.
TEST(BackupArchive, DamagedOrForeignFilesAreRefusedAndRestoreNothing) {
    Folders f;
    writeFile(f.data() + QStringLiteral("/table"), "current");
    const QString good = f.file(QStringLiteral("good.vbk"));
    QString error;
    writeFile(f.file(QStringLiteral("src/table")), "from backup");
    ASSERT_TRUE(BackupArchive::write(f.file(QStringLiteral("src")), good, {}, error));
    const QByteArray bytes = readFile(good);

    QByteArray flipped = bytes;
    // Offset 20 lies past the magic and the version in either form, so those still read correctly
    // and the damage sits in the body. Flipping a bit with XOR changes the byte whatever its value
    // was.
    flipped[20] = char(flipped[20] ^ 1);
    // From "wrong magic" on, the contents are sealed, so their checksum matches and the refusal
    // has to come from the header, the structure or the names. "more entries than stored", for
    // example, announces two entries and holds one.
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
        {"newer version", sealed(header(0, "VZBACKUP", 3))},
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
        // "../escaped", taken from the data folder or from a folder beside it, would land exactly
        // here. The absolute path case names the file checked next.
        EXPECT_FALSE(QFileInfo::exists(f.file(QStringLiteral("escaped"))));
        EXPECT_FALSE(QFileInfo::exists(f.file(QStringLiteral("abs"))));
        // Nothing is left beside the data either.
        EXPECT_EQ(QDir(f.root.path()).entryList({QStringLiteral("database.*")}, QDir::Dirs), QStringList());
    }
    // An archive that cannot be opened has to fail like a damaged one, before the data is touched.
    EXPECT_FALSE(RestoreFolderFromArchive(f.file(QStringLiteral("missing.vbk")), f.data(), {}, error));
    EXPECT_EQ(readFile(f.data() + QStringLiteral("/table")), "current");

    ASSERT_TRUE(RestoreFolderFromArchive(good, f.data(), {}, error)) << error.toStdString();
    EXPECT_EQ(readFile(f.data() + QStringLiteral("/table")), "from backup");
    // The pattern needs a dot after "database", so it finds folders the swap might leave beside
    // the data but not the data folder itself.
    EXPECT_EQ(QDir(f.root.path()).entryList({QStringLiteral("database.*")}, QDir::Dirs), QStringList());
}

// Two failing writes: one has no source, the other no folder to put the archive in. The first aims
// at an existing archive, which must keep its exact bytes; the second shows that write does not
// create missing target folders.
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

// A path ending in a slash is a folder entry with no content, and it counts: "base/", "base/1" and
// "top" make the 3 in the header. The format has to stay fixed in both directions, reading and
// writing.
TEST(BackupArchive, PlainFormIsTheEarlierReleasesFormatAndStillRestores) {
    Folders f;
    // An archive as the earlier releases wrote it, byte for byte.
    const QByteArray old =
        sealed(header(3) + entry("base/", "") + entry("base/1", "one") + entry("top", "2"));
    writeFile(f.file(QStringLiteral("old.vbk")), old);
    writeFile(f.data() + QStringLiteral("/current"), "now");
    QString error;
    ASSERT_TRUE(RestoreFolderFromArchive(f.file(QStringLiteral("old.vbk")), f.data(), {}, error))
        << error.toStdString();
    EXPECT_EQ(readFile(f.data() + QStringLiteral("/base/1")), "one");
    EXPECT_EQ(readFile(f.data() + QStringLiteral("/top")), "2");
    // A restore replaces the folder as a whole and does not merge into it, so a file the archive
    // lacks is gone afterwards.
    EXPECT_FALSE(QFileInfo::exists(f.data() + QStringLiteral("/current")));
    // The plain form written today is that same file.
    ASSERT_TRUE(BackupArchive::write(f.data(), f.file(QStringLiteral("again.vbk")), {}, error,
                                     BackupArchive::Form::Plain));
    // Comparing whole files only works if the writer lists entries in a fixed order, a folder
    // before its files, and stores nothing that varies between runs, such as times.
    EXPECT_EQ(readFile(f.file(QStringLiteral("again.vbk"))), old);
}

// Every content here has a valid checksum, so the refusal must come from unpacking the stream and
// reading its entries.
TEST(BackupArchive, HostileCompressedArchivesAreRefusedAndRestoreNothing) {
    Folders f;
    writeFile(f.data() + QStringLiteral("/table"), "current");
    // Used by "truncated stream". Chopping 40 bytes off the finished archive removes the 32-byte
    // digest and the last 8 bytes of the packed stream. Sealing it again makes the checksum match,
    // so only the decompressor can notice the cut.
    const QByteArray zeros(8 * 1024 * 1024, '\0');
    // "says" is text the message must contain, so a case refused for some other reason fails. Name
    // clashes are tried in both orders, and "a/b/c" makes "a/b" a folder without an entry of its
    // own. A claimed size of 1000 is within the limits and is found damaged when the stream runs
    // out; a claim of 2^50 bytes is refused by the size limit instead.
    struct Case {
        const char* name;
        QByteArray content;
        const char* says;
    } cases[] = {
        {"parent folder", compressedArchive(entry("../escaped", "x") + endRecord(1)), "invalid file name"},
        {"absolute path",
         compressedArchive(entry(f.file(QStringLiteral("abs")).toUtf8(), "x") + endRecord(1)),
         "invalid file name"},
        {"same name twice", compressedArchive(entry("a", "1") + entry("a", "2") + endRecord(2)),
         "holds the name \"a\" twice"},
        {"file is also a folder", compressedArchive(entry("a", "1") + entry("a/b", "2") + endRecord(2)),
         "holds \"a\" both as a file and as a folder"},
        {"folder is then a file", compressedArchive(entry("a/", "") + entry("a", "2") + endRecord(2)),
         "holds \"a\" both as a file and as a folder"},
        {"file is then a folder", compressedArchive(entry("a", "1") + entry("a/", "") + endRecord(2)),
         "holds \"a\" both as a file and as a folder"},
        {"a folder's file is then a file of its own",
         compressedArchive(entry("a/b/c", "1") + entry("a/b", "2") + endRecord(2)),
         "holds \"a/b\" both as a file and as a folder"},
        {"count does not match", compressedArchive(entry("a", "1") + endRecord(2)), "damaged"},
        {"no end record", compressedArchive(entry("a", "1")), "damaged"},
        {"bytes after the end record", compressedArchive(entry("a", "1") + endRecord(1) + "x"), "damaged"},
        {"size beyond the stream", compressedArchive(entry("a", "1", 1000) + endRecord(1)), "damaged"},
        {"absurd size", compressedArchive(entry("a", "", qint64(1) << 50) + endRecord(1)),
         "expands to more than"},
        {"not a zstd stream", sealed(QByteArray("VZBACKUP") + be32(2) + "plain bytes, not packed"),
         "damaged"},
        {"truncated stream", sealed(compressedArchive(entry("a", zeros) + endRecord(1)).chopped(40)),
         "damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString bad = f.file(QStringLiteral("bad.vbk"));
        writeFile(bad, c.content);
        QString error;
        EXPECT_FALSE(BackupArchive::verify(bad, error));
        // This checks the message from verify, so it has to come before the restore below, which
        // is handed the same string.
        EXPECT_TRUE(error.contains(QLatin1String(c.says))) << error.toStdString();
        EXPECT_FALSE(RestoreFolderFromArchive(bad, f.data(), {}, error));
        EXPECT_EQ(readFile(f.data() + QStringLiteral("/table")), "current");
        EXPECT_FALSE(QFileInfo::exists(f.file(QStringLiteral("escaped"))));
        EXPECT_FALSE(QFileInfo::exists(f.file(QStringLiteral("abs"))));
        EXPECT_EQ(QDir(f.root.path()).entryList({QStringLiteral("database.*")}, QDir::Dirs), QStringList());
    }
}

TEST(BackupArchive, DecompressionBombsStopAtTheLimitWithAReason) {
    Folders f;
    // 64 MB of zeros pack into a few kilobytes: far beyond the allowed ratio once the slack is small.
    const QByteArray zeros(64 * 1024 * 1024, '\0');
    const QString bomb = f.file(QStringLiteral("bomb.vbk"));
    writeFile(bomb, compressedArchive(entry("a", zeros) + endRecord(1)));
    BackupArchive::Limits tight;
    // A few kilobytes at 100 to 1 allow some hundred kilobytes. Even with the 1 MB of slack on
    // top, that is far below the 64 MB the entry holds.
    tight.slackBytes = 1024 * 1024;
    tight.maxRatio = 100;
    QString error;
    EXPECT_FALSE(BackupArchive::verify(bomb, error, tight));
    EXPECT_TRUE(error.contains(QLatin1String("expands to more than"))) << error.toStdString();
    const QString out = f.file(QStringLiteral("out"));
    QDir().mkpath(out);
    EXPECT_FALSE(BackupArchive::extract(bomb, out, error, tight));
    EXPECT_TRUE(error.contains(QLatin1String("expands to more than"))) << error.toStdString();
    // The limit must also hold without a verify beforehand, and the file being unpacked when it is
    // reached must not stay behind.
    EXPECT_FALSE(QFileInfo::exists(out + QStringLiteral("/a")));
    // Many empty entries are a bomb too.
    QByteArray many;
    // Each entry unpacks to its 12 bytes of lengths and a short name, about 33 KB for all 2000.
    // That is well inside the 1 MB of slack, so only the limit on the number of entries can refuse
    // this archive.
    for (int i = 0; i < 2000; ++i)
        many += entry("f" + QByteArray::number(i), "");
    writeFile(bomb, compressedArchive(many + endRecord(2000)));
    tight.maxEntries = 1000;
    EXPECT_FALSE(BackupArchive::verify(bomb, error, tight));
    EXPECT_TRUE(error.contains(QLatin1String("more than 1000 entries"))) << error.toStdString();
    // The usual limits take the same archive.
    EXPECT_TRUE(BackupArchive::verify(bomb, error)) << error.toStdString();
}

// Both directions are tried on a disk that is really full: first the archive does not fit, then
// the extracted files do not.
TEST(BackupArchive, FullDisksAreReportedWithTheSystemsReasonAndLeaveNothing) {
    Folders f;
    const QString small = f.file(QStringLiteral("small"));
    vctest::SmallDisk disk(small, QStringLiteral("2m"));
    // Where the small disk cannot be set up, the test is skipped with the reason instead of
    // failing.
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    // Random bytes do not compress: 4 MB cannot fit.
    QByteArray noise(4 * 1024 * 1024, Qt::Uninitialized);
    for (char& c : noise)
        c = char(QRandomGenerator::global()->generate());
    // The source lies on the ordinary disk; only the archive goes to the 2 MB one.
    writeFile(f.data() + QStringLiteral("/noise"), noise);
    const QString archive = small + QStringLiteral("/a.vbk");
    // An older archive under the same name has to survive the failed write, so the new bytes may
    // not go straight into it.
    writeFile(archive, "previous");
    QString error;
    EXPECT_FALSE(BackupArchive::write(f.data(), archive, {}, error));
    EXPECT_TRUE(error.contains(QLatin1String("No space left on device"))) << error.toStdString();
    EXPECT_EQ(readFile(archive), "previous");
    // Hidden entries are listed too, because an unfinished archive has a name that starts with a
    // dot.
    EXPECT_EQ(QDir(small).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("a.vbk")});

    // Restoring into too small a disk says how much it needs and how much is free.
    const QString big = f.file(QStringLiteral("big.vbk"));
    ASSERT_TRUE(BackupArchive::write(f.data(), big, {}, error)) << error.toStdString();
    QFile::remove(archive);
    const QString out = small + QStringLiteral("/out");
    QDir().mkpath(out);
    EXPECT_FALSE(BackupArchive::extract(big, out, error));
    EXPECT_TRUE(error.contains(QLatin1String("not enough free space to restore"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QLatin1String("MB are free"))) << error.toStdString();
}

// An entry is removed only if its name, its kind and, for a staging folder, its content all fit.
// The kept entries each miss one of these, apart from the one whose lock is held.
TEST(BackupArchive, LeftoversOfInterruptedRunsAreRemovedAndNothingElse) {
    Folders f;
    const QString dir = f.file(QStringLiteral("backups"));
    const QString outside = f.file(QStringLiteral("outside.txt"));
    writeFile(outside, "keep");
    // Left by interrupted runs: a partial archive and an earlier release's staging copy.
    writeFile(dir + QStringLiteral("/.AB2C_20250101-000000.vbk.partial-0123abcd"), "half");
    writeFile(dir + QStringLiteral("/.backup-Ab12Cd/base/PG_VERSION"), "15");
    // Not leftovers: other names, a staging-like folder holding other things, links.
    const QStringList kept = {
        QStringLiteral(".backup-Zz99Zz"),         QStringLiteral(".link.vbk.partial-feedbeef"),
        QStringLiteral(".backup-LnK123"),         QStringLiteral("AB2C_20250101-000000.vbk"),
        QStringLiteral("notes.partial-0123abcd"), QStringLiteral(".running.vbk.partial-00000001")};
    // The name has the form of a staging folder, but there is no base/PG_VERSION inside, so it has
    // to be taken for the user's own.
    writeFile(dir + QStringLiteral("/.backup-Zz99Zz/mine.txt"), "user's");
    ASSERT_TRUE(QFile::link(outside, dir + QStringLiteral("/.link.vbk.partial-feedbeef")));
    // This link leads to the root of the test. If the cleanup followed it as a staging folder, it
    // would delete everything here, outside.txt included.
    ASSERT_TRUE(QFile::link(f.root.path(), dir + QStringLiteral("/.backup-LnK123")));
    writeFile(dir + QStringLiteral("/AB2C_20250101-000000.vbk"), "a backup");
    writeFile(dir + QStringLiteral("/notes.partial-0123abcd"), "notes");
    // One still being written by a running writer holds its lock.
    writeFile(dir + QStringLiteral("/.running.vbk.partial-00000001"), "busy");
    // Locks from flock belong to the opened file, not to the process. This one therefore blocks
    // the cleanup although both run in the same process. Opening for reading is enough to take an
    // exclusive lock.
    const int held = ::open(
        QFile::encodeName(dir + QStringLiteral("/.running.vbk.partial-00000001")).constData(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    QString error;
    // Entries that are kept, even the locked one, are not an error: the call still reports
    // success.
    EXPECT_TRUE(BackupArchive::RemoveLeftovers(dir, error)) << error.toStdString();
    QStringList left =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Both lists are sorted the same way, because the order QDir returns need not be the order of
    // a plain string sort.
    left.sort();
    QStringList expected = kept;
    expected.sort();
    EXPECT_EQ(left, expected);
    EXPECT_EQ(readFile(outside), "keep");
    EXPECT_EQ(readFile(dir + QStringLiteral("/.backup-Zz99Zz/mine.txt")), "user's");
    ::close(held);
    // Once its writer is gone, that one is a leftover too.
    EXPECT_TRUE(BackupArchive::RemoveLeftovers(dir, error));
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/.running.vbk.partial-00000001")));
}

// Each block ends without a successful commit, so the writer's destructor has to remove the
// partial file. All four use the same archive path, and the check at the end covers them together.
TEST(BackupArchive, AWriterThatDoesNotFinishLeavesNoFile) {
    Folders f;
    QDir().mkpath(f.data());
    const QString archive = f.file(QStringLiteral("a.vbk"));
    QString error;
    {
        BackupArchive::Writer w;
        ASSERT_TRUE(w.open(archive, error)) << error.toStdString();
        // The size is promised before the content. After 5 of the 10 bytes, 6 more would make 11
        // and are refused, and commit then fails as well.
        ASSERT_TRUE(w.beginFile(QStringLiteral("x"), 10, error));
        ASSERT_TRUE(w.write("12345", 5, error));
        // A file that ends short, or grows, is refused.
        EXPECT_FALSE(w.write("123456", 6, error));
        EXPECT_FALSE(w.commit(error));
    }
    {
        BackupArchive::Writer w;
        ASSERT_TRUE(w.open(archive, error));
        // The writer refuses the kind of path the reader refuses, so it cannot produce an archive
        // that would not restore.
        EXPECT_FALSE(w.beginFile(QStringLiteral("../x"), 1, error));
        EXPECT_TRUE(error.contains(QLatin1String("cannot be kept"))) << error.toStdString();
    }
    // Names that clash are refused with what clashes: a name twice, or a file and a folder.
    {
        BackupArchive::Writer w;
        ASSERT_TRUE(w.open(archive, error));
        // With a size of 0 the file is complete at once, so the next beginFile may follow without
        // a write. Its name already makes "d" a folder and "d/f" a file, which "d/f/g" would then
        // need as a folder.
        ASSERT_TRUE(w.beginFile(QStringLiteral("d/f"), 0, error));
        EXPECT_FALSE(w.beginFile(QStringLiteral("d/f/g"), 0, error));
        EXPECT_TRUE(error.contains(QLatin1String("cannot hold \"d/f\" both as a file and as a folder")))
            << error.toStdString();
    }
    {
        BackupArchive::Writer w;
        ASSERT_TRUE(w.open(archive, error));
        ASSERT_TRUE(w.beginFile(QStringLiteral("f"), 0, error));
        EXPECT_FALSE(w.beginFile(QStringLiteral("f"), 0, error));
        EXPECT_TRUE(error.contains(QLatin1String("cannot hold the name \"f\" twice"))) << error.toStdString();
    }
    EXPECT_EQ(QDir(f.root.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// Runs the same four steps twice, first with the flag set and then with it cleared, to show that
// the flag alone made them fail.
TEST(BackupArchive, AStopEndsEachLongStepAndLeavesNothing) {
    Folders f;
    writeFile(f.data() + QStringLiteral("/table"), QByteArray(1024 * 1024, 't'));
    const QString archive = f.file(QStringLiteral("a.vbk"));
    QString error;
    ASSERT_TRUE(BackupArchive::write(f.data(), archive, {}, error)) << error.toStdString();
    const QString out = f.file(QStringLiteral("out"));
    QDir().mkpath(out);
    // Set before a step begins, so the result does not depend on how fast the step runs.
    std::atomic<bool> stop{true};
    BackupArchive::Options stopped;
    // The options hold a pointer to the flag, not its value. Clearing the flag later therefore
    // reaches the steps below without building new options, and the flag has to outlive them.
    stopped.stop = &stop;
    struct Step {
        const char* name;
        std::function<bool(QString&)> run;
    } steps[] = {
        {"write",
         [&](QString& e) {
             return BackupArchive::write(f.data(), f.file(QStringLiteral("b.vbk")), {}, e,
                                         BackupArchive::Form::Compressed, stopped);
         }},
        {"write plain",
         [&](QString& e) {
             return BackupArchive::write(f.data(), f.file(QStringLiteral("b.vbk")), {}, e,
                                         BackupArchive::Form::Plain, stopped);
         }},
        {"verify", [&](QString& e) { return BackupArchive::verify(archive, e, {}, stopped); }},
        {"extract", [&](QString& e) { return BackupArchive::extract(archive, out, e, {}, stopped); }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Cleared so that "cancelled" can only come from this step and not from the one before.
        error.clear();
        EXPECT_FALSE(s.run(error));
        EXPECT_EQ(error, QStringLiteral("cancelled"));
        // Hidden files count here, so neither b.vbk nor a partial form of it may remain. The
        // writes aim at b.vbk to keep a.vbk intact for the verify and extract steps.
        EXPECT_EQ(QDir(f.root.path()).entryList(QDir::Files | QDir::Hidden),
                  QStringList{QStringLiteral("a.vbk")});
        EXPECT_EQ(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }
    // Without the stop each of them goes through.
    stop = false;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Emptied before each step, so that the extraction starts from an empty folder.
        QDir(out).removeRecursively();
        QDir().mkpath(out);
        EXPECT_TRUE(s.run(error)) << error.toStdString();
    }
}

// The space check must come before the first file is written, count the blocks files occupy and
// not only their bytes, and add the room the caller wants kept free.
TEST(BackupArchive, AnExtractionMeasuresItsFilesFirstAndLeavesTheRoomItIsToldToKeep) {
    Folders f;
    const QString small = f.file(QStringLiteral("small"));
    vctest::SmallDisk disk(small, QStringLiteral("48m"));
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    // 32 MB of bytes in a few files; and as many small files as take over 20 MB of the disk's
    // blocks, though their bytes are a few kilobytes.
    const QString big = f.file(QStringLiteral("big.vbk")), many = f.file(QStringLiteral("many.vbk"));
    // Four files of 8 MB make the 32 MB named in the expected message.
    for (int i = 0; i < 4; ++i)
        writeFile(f.file(QStringLiteral("big/base/%1").arg(i)), QByteArray(8 * 1024 * 1024, char('a' + i)));
    // 6000 one-byte files, 100 to a folder. With blocks of 4 KB they take about 23 MB, which is
    // why the expected message allows any number from 20 to 29.
    for (int i = 0; i < 6000; ++i)
        writeFile(f.file(QStringLiteral("many/%1/%2").arg(i / 100).arg(i)), "x");
    QString error;
    ASSERT_TRUE(BackupArchive::write(f.file(QStringLiteral("big")), big, {}, error)) << error.toStdString();
    ASSERT_TRUE(BackupArchive::write(f.file(QStringLiteral("many")), many, {}, error)) << error.toStdString();
    // On the 48 MB disk, 32 MB with 8 MB kept comes to 40 and fits, while 32 with 24 comes to 56
    // and does not. The small files at about 23 MB with 32 MB kept come to 55; counted by their
    // bytes alone they would wrongly seem to fit.
    struct Case {
        const char* name;
        QString archive;
        qint64 keepFree;
        bool fits;
        const char* says;
    } cases[] = {
        {"fits", big, 0, true, ""},
        {"fits beside what is kept", big, 8 << 20, true, ""},
        {"not beside what is kept", big, 24 << 20, false,
         "the backup takes 32 MB once extracted and 24 MB stay free beside it"},
        {"small files take whole blocks", many, 32 << 20, false,
         "the backup takes 2[0-9] MB once extracted and 32 MB stay free beside it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = small + QStringLiteral("/out");
        // Removing the previous case's files gives their space back, so each case starts with the
        // same free room.
        QDir(out).removeRecursively();
        QDir().mkpath(out);
        BackupArchive::Options options;
        options.keepFree = c.keepFree;
        error.clear();
        EXPECT_EQ(BackupArchive::extract(c.archive, out, error, {}, options), c.fits) << error.toStdString();
        if (c.fits) continue;
        EXPECT_TRUE(error.contains(QRegularExpression(QLatin1String(c.says)))) << error.toStdString();
        // The free amount depends on what the file system uses for itself, so any number is
        // accepted, but the folder has to be named.
        EXPECT_TRUE(
            error.contains(QRegularExpression(QStringLiteral("[0-9.]+ MB are free in \"%1\"").arg(out))))
            << error.toStdString();
        // Refused before a single file was written.
        EXPECT_EQ(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }
}

// The first measurement passes, since 800 MB and the 100 MB kept fit into 1100. With 300 MB more
// from elsewhere the total is 1200, so the extraction has to notice while it runs that its room
// has shrunk.
TEST(BackupArchive, AnExtractionStopsWhenOthersTakeTheRoomItLeaves) {
    Folders f;
    const QString small = f.file(QStringLiteral("small"));
    vctest::SmallDisk disk(small, QStringLiteral("1100m"));
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    // 800 MB that pack into little, so that writing them takes a while.
    const QString archive = f.file(QStringLiteral("a.vbk"));
    QString error;
    {
        // Using the writer directly avoids putting an 800 MB source tree on disk: the same 8 MB
        // buffer is stored 100 times, as part000 to part099.
        BackupArchive::Writer w;
        ASSERT_TRUE(w.open(archive, error));
        const QByteArray zeros(8 * 1024 * 1024, '\0');
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(w.beginFile(QStringLiteral("part%1").arg(i, 3, 10, QLatin1Char('0')),
                                    quint64(zeros.size()), error));
            ASSERT_TRUE(w.write(zeros.constData(), zeros.size(), error));
        }
        ASSERT_TRUE(w.commit(error)) << error.toStdString();
    }
    const QString out = small + QStringLiteral("/out");
    QDir().mkpath(out);
    const qint64 keep = 100 << 20;
    // Someone else (a running database) writes 300 MB once the extraction has begun.
    std::atomic<bool> done{false};
    // Waits until something appears in the output folder, so the filler cannot take space before
    // the first measurement. It also watches "done", in case the extraction ends without writing
    // anything.
    std::thread other([&] {
        while (!done && QDir(out).isEmpty())
            QThread::usleep(200);
        if (done) return;
        QFile filler(small + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly)) return;
        const QByteArray block(1024 * 1024, 'f');
        for (int i = 0; i < 300; ++i)
            filler.write(block);
    });
    BackupArchive::Options options;
    options.keepFree = keep;
    qint64 lowest = BackupArchive::FreeBytes(small, error);
    const bool ok = BackupArchive::extract(archive, out, error, {}, options);
    // Has to be set before join: if no file ever appeared, the thread would otherwise wait
    // forever.
    done = true;
    other.join();
    // Measured after join, when the filler is closed and all its bytes are on the disk.
    lowest = std::min(lowest, BackupArchive::FreeBytes(small, error));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(
        error.contains(QLatin1String("not enough free space to restore: the rest of the backup takes ")))
        << error.toStdString();
    EXPECT_TRUE(error.contains(QLatin1String("and 100 MB stay free beside it"))) << error.toStdString();
    // It stopped with most of what it keeps still free: it looks every few megabytes.
    EXPECT_GE(lowest, keep - (16 << 20)) << lowest;
    // The full 300 MB show that the other writer never ran out of space, which is what the kept
    // room is for.
    EXPECT_EQ(QFileInfo(small + QStringLiteral("/filler")).size(), 300 << 20);
}
