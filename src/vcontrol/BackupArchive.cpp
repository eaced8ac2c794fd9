/*
 * Packs a folder into one archive file, checks such a file, and puts its contents in place of a
 * folder. An archive is magic, version and entry count, then for each entry the path length, path,
 * byte size and bytes, and last a SHA-256 of all that precedes it; numbers are big-endian. verify
 * and extract share walk, which compares the checksum before it reads an entry, so both apply the
 * same checks. RestoreFolderFromArchive extracts into a staging folder beside the target and only
 * then swaps the folders by renaming.
 */
#include "vcontrol/BackupArchive.h"

#include <algorithm>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtEndian>

namespace VControl {
namespace {

constexpr char kMagic[] = "VZBACKUP";
constexpr qsizetype kMagicSize = 8;
constexpr quint32 kVersion = 1;
constexpr qsizetype kHashSize = 32;
// Counted in UTF-8 bytes, including a folder's closing "/". The limit is applied before the path
// is read, so a bad length cannot cause a large allocation.
constexpr quint32 kMaxPathBytes = 4096;
constexpr qint64 kChunk = 256 * 1024;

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

// Writes bytes to the archive and feeds the checksum.
struct HashingWriter {
    QSaveFile& out;
    QCryptographicHash hash{QCryptographicHash::Sha256};
    // Everything before the checksum must go through here: bytes written straight to out would be
    // missing from the hash, and the archive would later fail its check. A short write counts as
    // failure.
    bool put(const QByteArray& bytes) {
        hash.addData(bytes);
        return out.write(bytes) == bytes.size();
    }
};

// Reads the archive body (everything before the checksum) in order, with bounds checks.
class BodyReader {
public:
    BodyReader(QFile& f, qint64 bodySize) : f_(f), left_(bodySize) {}
    qint64 left() const { return left_; }
    // left_ counts down only on success, while a failed read may already have moved the file, so a
    // caller must stop at the first false.
    bool read(qint64 n, QByteArray& into) {
        if (n < 0 || n > left_) return false;
        into = f_.read(n);
        if (into.size() != n) return false;
        left_ -= n;
        return true;
    }
    bool u32(quint32& v) {
        QByteArray b;
        if (!read(4, b)) return false;
        v = qFromBigEndian<quint32>(b.constData());
        return true;
    }
    bool u64(quint64& v) {
        QByteArray b;
        if (!read(8, b)) return false;
        v = qFromBigEndian<quint64>(b.constData());
        return true;
    }

private:
    QFile& f_;
    qint64 left_;
};

// A 100-byte file has a 68-byte body: those bytes are hashed in chunks, which leaves the file at
// offset 68, where the stored 32 bytes are read and compared. The position is then at the end, so
// walk seeks back to 0.
bool checksumMatches(QFile& f, QString& error) {
    const qint64 size = f.size();
    // Magic 8, version 4, count 4 and checksum 32 make 48 bytes, the size of an archive without
    // entries.
    if (size < kMagicSize + 8 + kHashSize) {
        error = QStringLiteral("the file is too short to be a backup");
        return false;
    }
    const qint64 body = size - kHashSize;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    f.seek(0);
    qint64 left = body;
    while (left > 0) {
        const QByteArray chunk = f.read(qMin(left, kChunk));
        if (chunk.isEmpty()) {
            error = QStringLiteral("the file could not be read");
            return false;
        }
        hash.addData(chunk);
        left -= chunk.size();
    }
    if (f.read(kHashSize) != hash.result()) {
        error = QStringLiteral("the file is damaged (checksum mismatch)");
        return false;
    }
    return true;
}

// Walks the archive's entries; with destFolder set, writes each file there.
bool walk(const QString& archivePath, const QString& destFolder, QString& error) {
    QFile f(archivePath);
    if (!f.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("the file could not be opened");
        return false;
    }
    if (!checksumMatches(f, error)) return false;
    f.seek(0);
    BodyReader in(f, f.size() - kHashSize);
    QByteArray magic;
    quint32 version = 0, count = 0;
    if (!in.read(kMagicSize, magic) || magic != QByteArray(kMagic, kMagicSize) || !in.u32(version) ||
        version != kVersion || !in.u32(count)) {
        error = QStringLiteral("the file is not a backup of this program");
        return false;
    }
    const QString damaged = QStringLiteral("the backup's contents are damaged");
    for (quint32 i = 0; i < count; ++i) {
        quint32 pathLen = 0;
        QByteArray pathBytes;
        quint64 size = 0;
        if (!in.u32(pathLen) || pathLen == 0 || pathLen > kMaxPathBytes || !in.read(pathLen, pathBytes) ||
            !in.u64(size) || size > quint64(in.left())) {
            error = damaged;
            return false;
        }
        QString rel = QString::fromUtf8(pathBytes);
        // A name ending in "/" is a folder (kept even when empty); it has no bytes.
        const bool isFolder = rel.endsWith(QLatin1Char('/'));
        if (isFolder) rel.chop(1);
        // Encoding the name again must give the same bytes, which refuses invalid UTF-8 that
        // decoding replaced with substitute characters. A name "a//" loses one slash above and is
        // then refused for its empty last part.
        if (!BackupArchive::pathIsSafe(rel) || rel.toUtf8() + (isFolder ? "/" : "") != pathBytes ||
            (isFolder && size != 0)) {
            error = QStringLiteral("the backup holds an invalid file name");
            return false;
        }
        if (isFolder) {
            if (!destFolder.isEmpty() && !QDir().mkpath(destFolder + QLatin1Char('/') + rel)) {
                error = QStringLiteral("a folder could not be created");
                return false;
            }
            continue;
        }
        // Stays closed when the archive is only checked; the isOpen tests below then skip the
        // writing while the bytes are still read through. On an early return the uncommitted file
        // is discarded, but files committed before it stay in destFolder.
        QSaveFile out;
        if (!destFolder.isEmpty()) {
            const QString target = destFolder + QLatin1Char('/') + rel;
            if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
                error = QStringLiteral("a folder could not be created");
                return false;
            }
            out.setFileName(target);
            if (!out.open(QIODevice::WriteOnly)) {
                error = QStringLiteral("a file could not be written");
                return false;
            }
        }
        qint64 left = qint64(size);
        while (left > 0) {
            QByteArray chunk;
            if (!in.read(qMin(left, kChunk), chunk)) {
                error = damaged;
                return false;
            }
            if (out.isOpen() && out.write(chunk) != chunk.size()) {
                error = QStringLiteral("a file could not be written");
                return false;
            }
            left -= chunk.size();
        }
        if (out.isOpen() && !out.commit()) {
            error = QStringLiteral("a file could not be written");
            return false;
        }
    }
    // Bytes left after the last counted entry mean that the count does not fit the body.
    if (in.left() != 0) {
        error = damaged;
        return false;
    }
    return true;
}

bool removeTree(const QString& path) {
    return QDir(path).removeRecursively();
}

} // namespace

namespace BackupArchive {

// Accepts relative paths with "/" between the parts. Backslash and colon are refused on every
// platform, as Windows gives them a meaning in paths. "a/../b" fails on its middle part and "a/"
// on its empty last one, which is why walk removes a folder's slash before calling.
bool pathIsSafe(const QString& relativePath) {
    if (relativePath.isEmpty() || relativePath.startsWith(QLatin1Char('/')) ||
        relativePath.contains(QLatin1Char('\\')) || relativePath.contains(QLatin1Char(':')) ||
        relativePath.contains(QChar(0)))
        return false;
    for (const QString& part : relativePath.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return false;
    }
    return true;
}

bool write(const QString& sourceFolder, const QString& archivePath, const QStringList& exclude,
           QString& error) {
    const QDir root(sourceFolder);
    if (!root.exists()) {
        error = QStringLiteral("the data folder does not exist");
        return false;
    }
    // The list is completed before anything is written, because the header holds the number of
    // entries.
    QStringList files;
    QDirIterator it(sourceFolder,
                    QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = root.relativeFilePath(path);
        // Only names directly in the source folder are matched: excluding "x" drops "x" and "X"
        // but keeps "sub/x".
        if (!rel.contains(QLatin1Char('/')) && exclude.contains(rel, Qt::CaseInsensitive)) continue;
        const QFileInfo info(path);
        if (info.isSymLink()) continue;
        files.append(info.isDir() ? rel + QLatin1Char('/') : rel);
    }
    // Makes the order independent of how the file system lists entries, and puts a folder "a/"
    // before its content "a/b".
    std::sort(files.begin(), files.end());

    // QSaveFile replaces archivePath only at commit, so a failed backup leaves an earlier file
    // there as it was.
    QSaveFile out(archivePath);
    if (!out.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("the backup file could not be created: %1").arg(out.errorString());
        return false;
    }
    HashingWriter w{out};
    bool ok =
        w.put(QByteArray(kMagic, kMagicSize)) && w.put(be32(kVersion)) && w.put(be32(quint32(files.size())));
    for (const QString& rel : files) {
        if (!ok) break;
        if (rel.endsWith(QLatin1Char('/'))) { // a folder: its name only
            const QByteArray name = rel.toUtf8();
            ok = w.put(be32(quint32(name.size()))) && w.put(name) && w.put(be64(0));
            continue;
        }
        QFile in(root.filePath(rel));
        if (!in.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("the data file \"%1\" could not be read").arg(rel);
            out.cancelWriting();
            return false;
        }
        const QByteArray name = rel.toUtf8();
        // The size goes out ahead of the bytes, so exactly that many must follow: a file that
        // grows meanwhile is saved up to this size, and one that shrinks ends the backup with an
        // error.
        const qint64 size = in.size();
        ok = w.put(be32(quint32(name.size()))) && w.put(name) && w.put(be64(quint64(size)));
        qint64 left = size;
        while (ok && left > 0) {
            const QByteArray chunk = in.read(qMin(left, kChunk));
            if (chunk.isEmpty()) {
                error = QStringLiteral("the data file \"%1\" changed while it was saved").arg(rel);
                out.cancelWriting();
                return false;
            }
            ok = w.put(chunk);
            left -= chunk.size();
        }
    }
    // Written directly and not through put, as the checksum covers only what comes before it.
    if (ok) ok = out.write(w.hash.result()) == kHashSize;
    if (!ok || !out.commit()) {
        error = QStringLiteral("the backup file could not be written: %1").arg(out.errorString());
        out.cancelWriting();
        return false;
    }
    return true;
}

bool verify(const QString& archivePath, QString& error) {
    return walk(archivePath, {}, error);
}

bool extract(const QString& archivePath, const QString& destFolder, QString& error) {
    if (destFolder.isEmpty()) {
        error = QStringLiteral("no folder to restore into");
        return false;
    }
    return walk(archivePath, destFolder, error);
}

} // namespace BackupArchive

bool RestoreFolderFromArchive(const QString& archivePath, const QString& folder, const QStringList& keep,
                              QString& error) {
    if (!QFileInfo(archivePath).isFile()) {
        error = QStringLiteral("the backup file does not exist");
        return false;
    }
    const QFileInfo target(folder);
    const QString parent = target.absolutePath();
    const QString name = target.fileName();
    // Made in the target's parent folder, so that the swap below can be a rename and not a copy
    // between volumes.
    QTemporaryDir staging(parent + QLatin1Char('/') + name + QStringLiteral(".restore-XXXXXX"));
    if (!staging.isValid()) {
        error = QStringLiteral("no room to restore beside the data");
        return false;
    }
    if (!BackupArchive::extract(archivePath, staging.path(), error)) return false; // staging removed
    for (const QString& k : keep) {
        const QString from = folder + QLatin1Char('/') + k;
        // QFile::copy does not overwrite, so a kept file that the archive also holds makes the
        // restore fail, with the current data not yet touched.
        if (QFileInfo::exists(from) && !QFile::copy(from, staging.path() + QLatin1Char('/') + k)) {
            error = QStringLiteral("\"%1\" could not be carried over").arg(k);
            return false;
        }
    }
    // Swap by renaming: the current data stays whole until the new folder is in place.
    QTemporaryDir old(parent + QLatin1Char('/') + name + QStringLiteral(".old-XXXXXX"));
    if (!old.isValid()) {
        error = QStringLiteral("no room to restore beside the data");
        return false;
    }
    const QString oldPath = old.path();
    // Otherwise the destructor would delete whatever lies at this path, which is the only copy of
    // the old data if both the swap and the renaming back fail.
    old.setAutoRemove(false);
    QDir().rmdir(oldPath); // only its unique name is needed
    QDir dir;
    const bool hadFolder = target.exists();
    if (hadFolder && !dir.rename(folder, oldPath)) {
        error = QStringLiteral("the data folder could not be replaced");
        return false;
    }
    if (!dir.rename(staging.path(), folder)) {
        if (hadFolder) dir.rename(oldPath, folder);
        error = QStringLiteral("the data folder could not be replaced");
        return false;
    }
    staging.setAutoRemove(false);
    // The result is not looked at: old data that cannot be removed does not turn a finished
    // restore into a failure.
    if (hadFolder) removeTree(oldPath);
    return true;
}

} // namespace VControl
