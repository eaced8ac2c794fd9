// Backup archives, plain and compressed, with their checksum made valid so that the structure is
// what gets tested: checking and extracting agree, extraction stays inside its folder and within
// the limits, and what was extracted archives again into an archive that extracts to the same
// files (and writing that once more gives the same bytes).
//
// Input: one byte of choices (bit 0: compressed form; bit 1: the rest is the raw zstd stream
// rather than the entries to compress), then the body.
#include "FuzzInput.h"
#include "vcontrol/BackupArchive.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QtEndian>

#include <zstd.h>

#include <cerrno>
#include <csignal>
#include <unistd.h>

using namespace VControl;

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Every file (with its bytes) and folder (name ending in "/") below folder.
QMap<QString, QByteArray> tree(const QString& folder) {
    QMap<QString, QByteArray> all;
    const QDir root(folder);
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        FUZZ_CHECK(!info.isSymLink());
        if (info.isDir())
            all.insert(root.relativeFilePath(path) + QLatin1Char('/'), {});
        else
            all.insert(root.relativeFilePath(path), readAll(path));
    }
    return all;
}

// The template of this process's scratch folder: in memory where there is such a file system (the
// archives' fsync costs nothing there), named after the process. A run that is stopped (Ctrl-C,
// a broken rule, a crash) cannot remove its folder, so the folders of runs that no longer run
// are removed first: only this user's own folders, never through a symbolic link.
QString scratchTemplate() {
    const QString base =
        QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    const QString prefix = QStringLiteral("vz-fuzz-archive-");
    const QFileInfoList earlier =
        QDir(base).entryInfoList({prefix + QLatin1Char('*')}, QDir::Dirs | QDir::NoSymLinks | QDir::Hidden);
    for (const QFileInfo& folder : earlier) {
        bool ok = false;
        const qint64 pid =
            folder.fileName().mid(prefix.size()).section(QLatin1Char('-'), 0, 0).toLongLong(&ok);
        if (!ok || pid <= 0 || folder.ownerId() != ::geteuid()) continue;
        if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) QDir(folder.filePath()).removeRecursively();
    }
    return base + QLatin1Char('/') + prefix + QString::number(::getpid()) + QStringLiteral("-XXXXXX");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir scratch(scratchTemplate());
    FUZZ_CHECK(scratch.isValid());
    fuzz::Input in(data, size);
    const quint8 choice = in.byte();
    const bool compressed = choice & 1;
    const bool raw = choice & 2;
    QByteArray body = in.rest();
    if (compressed && !raw) {
        QByteArray packed(qsizetype(ZSTD_compressBound(size_t(body.size()))), '\0');
        static ZSTD_CCtx* cctx = ZSTD_createCCtx();
        const size_t n = ZSTD_compressCCtx(cctx, packed.data(), size_t(packed.size()), body.constData(),
                                           size_t(body.size()), 1);
        FUZZ_CHECK(!ZSTD_isError(n));
        packed.resize(qsizetype(n));
        body = packed;
    }
    QByteArray archive("VZBACKUP");
    char version[4];
    qToBigEndian(quint32(compressed ? 2 : 1), version);
    archive.append(version, 4).append(body);
    archive += QCryptographicHash::hash(archive, QCryptographicHash::Sha256);

    // Small limits keep each run short; the rules are the same as at full size.
    BackupArchive::Limits limits;
    limits.maxEntries = 64;
    limits.maxRatio = 16;
    limits.slackBytes = 256 * 1024;
    limits.maxExpandedBytes = 1024 * 1024;

    const QString root = scratch.path();
    const QString a = root + QStringLiteral("/a.vbk"), b = root + QStringLiteral("/b.vbk"),
                  c = root + QStringLiteral("/c.vbk");
    const QString x = root + QStringLiteral("/x"), y = root + QStringLiteral("/y");
    FUZZ_CHECK(writeAll(a, archive));
    FUZZ_CHECK(QDir().mkpath(x) && QDir().mkpath(y));

    QString verifyError, extractError;
    const bool verified = BackupArchive::verify(a, verifyError, limits);
    const bool extracted = BackupArchive::extract(a, x, extractError, limits);
    FUZZ_CHECK(verified || !verifyError.isEmpty());
    FUZZ_CHECK(extracted || !extractError.isEmpty());
    // Checking and extracting agree, but for what only the file system can refuse.
    FUZZ_CHECK(verified == extracted || (verified && extractError.contains(QLatin1String("could not be"))));
    // Nothing lands outside the folder extracted into.
    QStringList beside =
        QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    beside.sort();
    FUZZ_CHECK(beside == (QStringList{QStringLiteral("a.vbk"), QStringLiteral("x"), QStringLiteral("y")}));

    if (extracted) {
        const auto form = compressed ? BackupArchive::Form::Compressed : BackupArchive::Form::Plain;
        const QMap<QString, QByteArray> first = tree(x);
        quint64 bytes = 0;
        for (const QByteArray& v : first)
            bytes += quint64(v.size());
        FUZZ_CHECK(bytes <= limits.maxExpandedBytes);
        QString error;
        FUZZ_CHECK(BackupArchive::write(x, b, {}, error, form));
        FUZZ_CHECK(BackupArchive::verify(b, error));
        FUZZ_CHECK(BackupArchive::extract(b, y, error));
        FUZZ_CHECK(tree(y) == first);
        FUZZ_CHECK(BackupArchive::write(y, c, {}, error, form));
        FUZZ_CHECK(readAll(c) == readAll(b));
    }
    QDir(x).removeRecursively();
    QDir(y).removeRecursively();
    QFile::remove(a);
    QFile::remove(b);
    QFile::remove(c);
    return 0;
}
