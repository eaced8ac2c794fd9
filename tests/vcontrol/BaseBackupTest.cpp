// Tar streams turned into archives as they arrive, with tar streams made by the system's tar; and
// the engine's backup tool failing.
#include "vcontrol/BaseBackup.h"
#include "ControlHarness.h"

#include <atomic>
#include <gtest/gtest.h>
#include <QDir>
#include <QDirIterator>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

using namespace VControl;
using vctest::readFile;
using vctest::writeFile;

namespace {

// Checks the tar reader by round trip: a folder is packed, fed through TarToArchive into a
// BackupArchive::Writer, extracted again and compared with the source as a map of paths to
// contents. Streams that are cut or altered must fail in feed or in finish, with an error that
// names the cause. For RunBaseBackup, the tests check the error text, the untouched target folder
// and the kept log. A successful conversion calls open, feed until the stream is used up, finish,
// then commit, and each step reports through the same error string.
QByteArray tarOf(const QString& folder, const QString& format) {
    QProcess tar;
    // With -C and ".", entries are named relative to the folder, such as "./PG_VERSION", and the
    // folder itself is an entry too.
    tar.start(QStringLiteral("tar"),
              {QStringLiteral("--format=") + format, QStringLiteral("-cf"), QStringLiteral("-"),
               QStringLiteral("-C"), folder, QStringLiteral(".")});
    tar.waitForFinished(30000);
    return tar.readAllStandardOutput();
}

// Folders get a trailing "/" and no bytes, so an empty folder and an empty file of the same name
// stay distinct. The map sorts its keys, so the order in which the disk lists entries does not
// matter.
QMap<QString, QByteArray> tree(const QString& folder) {
    QMap<QString, QByteArray> all;
    const QDir root(folder);
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        all.insert(root.relativeFilePath(path) + (it.fileInfo().isDir() ? QStringLiteral("/") : QString()),
                   it.fileInfo().isDir() ? QByteArray() : readFile(path));
    }
    return all;
}

} // namespace

TEST(BaseBackup, TarStreamsBecomeArchivesInAnySizeOfPieces) {
    QTemporaryDir root;
    const QString src = root.filePath(QStringLiteral("src"));
    // Over 100 bytes: a prefix field in ustar, a long-name entry in gnu, a path record in pax.
    const QString longName = QString(60, QLatin1Char('m')) + QLatin1Char('/') +
                             QString(60, QLatin1Char('n')) + QStringLiteral("/file");
    writeFile(src + QStringLiteral("/PG_VERSION"), "15\n");
    // 70003 bytes fill 136 blocks of 512 and 371 bytes of another, leaving 141 bytes of zero
    // padding. The file's own three trailing zeros must survive while the padding is dropped.
    writeFile(src + QStringLiteral("/base/1/1259"), QByteArray(70000, 'x') + QByteArray(3, '\0'));
    writeFile(src + QLatin1Char('/') + longName, "long");
    writeFile(src + QStringLiteral("/postmaster.pid"), "123");
    writeFile(src + QStringLiteral("/empty"), "");
    // An empty folder has no file whose path could recreate it, so it comes back only if its own
    // entry is kept.
    QDir().mkpath(src + QStringLiteral("/pg_wal/archive_status"));
    QMap<QString, QByteArray> expected = tree(src);
    expected.remove(QStringLiteral("postmaster.pid"));

    for (const QString& format : {QStringLiteral("ustar"), QStringLiteral("pax"), QStringLiteral("gnu")}) {
        const QByteArray stream = tarOf(src, format);
        ASSERT_FALSE(stream.isEmpty());
        // One byte splits every header field; 511 shifts the cut by a byte against each 512-byte
        // block; 4096 keeps to block boundaries; the last feeds everything in one call.
        for (const qsizetype piece : {qsizetype(1), qsizetype(511), qsizetype(4096), stream.size()}) {
            SCOPED_TRACE(format.toStdString() + " in pieces of " + std::to_string(piece));
            const QString archive = root.filePath(QStringLiteral("a.vbk"));
            QString error;
            BackupArchive::Writer w;
            ASSERT_TRUE(w.open(archive, error)) << error.toStdString();
            TarToArchive tar(w, {QStringLiteral("postmaster.pid")});
            bool fed = true;
            // Stops at the first refusal so that error still holds its reason; the last piece is
            // shortened to what is left.
            for (qsizetype at = 0; fed && at < stream.size(); at += piece)
                fed = tar.feed(stream.constData() + at, std::min(piece, stream.size() - at), error);
            ASSERT_TRUE(fed) << error.toStdString();
            ASSERT_TRUE(tar.finish(error)) << error.toStdString();
            ASSERT_TRUE(w.commit(error)) << error.toStdString();
            const QString out = root.filePath(QStringLiteral("out"));
            // Cleared each round, or files from an earlier round could hide one that is missing
            // now.
            QDir(out).removeRecursively();
            QDir().mkpath(out);
            ASSERT_TRUE(BackupArchive::extract(archive, out, error)) << error.toStdString();
            const QMap<QString, QByteArray> got = tree(out);
            // Comparing the keys first prints the differing paths; the comparison of contents
            // below says only true or false.
            EXPECT_EQ(got.keys(), expected.keys());
            EXPECT_TRUE(got == expected);
        }
    }
}

TEST(BaseBackup, DamagedOrCutTarStreamsAreRefusedWithAReason) {
    QTemporaryDir root;
    const QString src = root.filePath(QStringLiteral("src"));
    writeFile(src + QStringLiteral("/data"), QByteArray(5000, 'd'));
    const QByteArray stream = tarOf(src, QStringLiteral("pax"));
    QByteArray badSum = stream;
    badSum[10] = char(badSum[10] ^ 1); // inside the first header's name
    QByteArray badType = stream;
    // The first header: an unknown type with its checksum made right again.
    badType[156] = 'Q';
    // The tar checksum adds up the header's 512 bytes as unsigned values, with its own field
    // (bytes 148 to 155) counted as spaces. The sum is at most 504 * 255 + 8 * 32 = 128776, which
    // fits six octal digits; a NUL and a space complete the field's eight bytes.
    quint64 sum = 0;
    for (int i = 0; i < 512; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : quint8(badType[i]);
    const QByteArray octal = QByteArray::number(sum, 8).rightJustified(6, '0');
    badType.replace(148, 8, octal + '\0' + ' ');
    // 1536 bytes are three whole blocks, so that cut leaves no partial block to give it away, yet
    // the 5000 bytes of data cannot all be there.
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* says;
    } cases[] = {
        {"cut in the middle", stream.left(stream.size() / 3), "ended early"},
        {"no end marker", stream.left(1536), "ended early"},
        {"damaged header", badSum, "checksum does not match"},
        {"unknown entry type", badType, "an entry of type 'Q'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        BackupArchive::Writer w;
        ASSERT_TRUE(w.open(root.filePath(QStringLiteral("a.vbk")), error));
        TarToArchive tar(w, {});
        const bool fed = tar.feed(c.bytes.constData(), c.bytes.size(), error);
        // A bad header can be refused while it is fed, but a missing end shows only once finish
        // says that nothing more will come. Either way the reason must be in error.
        if (fed) {
            EXPECT_FALSE(tar.finish(error));
        }
        EXPECT_TRUE(error.contains(QLatin1String(c.says))) << error.toStdString();
    }
}

TEST(BaseBackup, TheToolsFailuresAreToldInItsOwnWordsAndLeaveNothing) {
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("backups"));
    QDir().mkpath(folder);
    const QString archive = folder + QStringLiteral("/a.vbk");
    const QString log = root.filePath(QStringLiteral("tool.log"));
    // Set before the job starts, so the cancelled case does not depend on timing.
    std::atomic<bool> stopped{true};
    struct Case {
        const char* name;
        QString program;
        const std::atomic<bool>* stop;
        const char* says;
    } cases[] = {
        {"no such program", root.filePath(QStringLiteral("missing/pg_basebackup")), nullptr,
         "could not be started: No such file or directory"},
        {"no server there", QStringLiteral("/usr/lib/postgresql/15/bin/pg_basebackup"), nullptr,
         "\"pg_basebackup\" failed (exit code 1): pg_basebackup: error: connection to server on socket"},
        {"stopped", QStringLiteral("/usr/lib/postgresql/15/bin/pg_basebackup"), &stopped,
         "the backup was cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BaseBackupJob job;
        job.program = c.program;
        // A host that begins with a slash is taken as a socket folder. This one is never created,
        // so the connection fails without a server or network being involved.
        job.connection = {QStringLiteral("-h"), root.filePath(QStringLiteral("nowhere")),
                          QStringLiteral("-p"), QStringLiteral("1")};
        job.clusterFolder = root.filePath(QStringLiteral("cluster"));
        // The cases share one log, so the tool's words from the second must still be there after
        // the third.
        job.logFile = log;
        job.stop = c.stop;
        QString error;
        EXPECT_FALSE(RunBaseBackup(job, archive, error));
        EXPECT_TRUE(error.contains(QLatin1String(c.says))) << error.toStdString();
        // Hidden entries are listed too, so a partial file under a dotted name would also count as
        // left behind.
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList());
    }
    // What the tool said is kept in the log.
    EXPECT_TRUE(readFile(log).contains("connection to server on socket")) << readFile(log).constData();
}
