#include "archive/BackupArchive.h"

#include "platform/OwnFolder.h"

#include <algorithm>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QtEndian>

#include <optional>

#include <openssl/evp.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace VControl {
namespace {

constexpr char kMagic[] = "VZBACKUP";
constexpr qsizetype kMagicSize = 8;
constexpr quint32 kPlainVersion = 1;
constexpr quint32 kCompressedVersion = 2;
constexpr qsizetype kHeaderSize = kMagicSize + 4;
constexpr qsizetype kHashSize = 32;
constexpr quint32 kMaxPathBytes = 4096;
constexpr qint64 kChunk = 256 * 1024;
constexpr qsizetype kOutBuffer = 1024 * 1024;
constexpr qint64 kSmallPiece = 64 * 1024;
// How often an extraction looks at the free space again.
constexpr quint64 kRoomCheckBytes = 8 * 1024 * 1024;
// zstd's default level: about gzip's ratio at several times its speed.
constexpr int kLevel = 3;

// SHA-256 through libcrypto, which uses the processor's SHA instructions where there are some
// (several times the speed of a portable implementation; an archive is hashed whole on each read).
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const char* data, qint64 size) {
        if (ok_ && size > 0) ok_ = EVP_DigestUpdate(ctx_, data, size_t(size)) == 1;
    }
    // The digest, or an empty array when libcrypto failed (then nothing matches it).
    QByteArray result() {
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_, sum, &n) != 1 || n != 32) return {};
        ok_ = false; // finished
        return QByteArray(reinterpret_cast<const char*>(sum), qsizetype(n));
    }

private:
    EVP_MD_CTX* ctx_;
    bool ok_ = false;
};

QString damagedError() {
    return QStringLiteral("the backup's contents are damaged");
}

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

// The rules every archive's names keep: a path once, and never both a file and a folder.
class NameRules {
public:
    // "" when rel keeps them; else what it breaks: "the name \"a\" twice" or "\"a\" both as a
    // file and as a folder" (a file named like another entry's folder, or the other way round).
    QString add(const QString& rel, bool isFolder) {
        if (files_.contains(rel))
            return isFolder ? bothKinds(rel) : QStringLiteral("the name \"%1\" twice").arg(rel);
        if (!isFolder && folders_.contains(rel)) return bothKinds(rel);
        qsizetype at = rel.lastIndexOf(QLatin1Char('/'));
        while (at > 0) {
            const QString parent = rel.left(at);
            if (files_.contains(parent)) return bothKinds(parent);
            if (folders_.contains(parent)) break; // and so are its own parents
            folders_.insert(parent);
            at = parent.lastIndexOf(QLatin1Char('/'));
        }
        (isFolder ? folders_ : files_).insert(rel);
        return {};
    }

private:
    static QString bothKinds(const QString& rel) {
        return QStringLiteral("\"%1\" both as a file and as a folder").arg(rel);
    }
    QSet<QString> files_, folders_;
};

bool writeAll(int fd, const char* data, qint64 size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

namespace BackupArchive {

QString SystemError(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

struct Writer::State {
    Form form;
    QString finalPath;
    platform::OwnFolder folder; // where the archive is written, reached by the rule
    QString finalName, partialName;
    int fd = -1;
    Sha256 hash;
    QByteArray out;     // bytes for the file, not written yet
    QByteArray pending; // compressed form: small pieces gathered for the compressor
    QByteArray packed;  // compressed form: the compressor's output
    ZSTD_CCtx* cctx = nullptr;
    quint64 count = 0;
    quint64 owed = 0; // bytes of the current file still to come
    QString current;
    qint64 written = 0;
    bool failed = false;
    NameRules names;
    QString what = QStringLiteral("the backup file"); // how messages name the archive

    explicit State(Form f) : form(f) {}
    ~State() {
        if (cctx) ZSTD_freeCCtx(cctx);
    }

    bool fail(QString& error, const QString& why) {
        error = why;
        failed = true;
        return false;
    }
    bool writeFailed(QString& error, int code = errno) {
        return fail(error, QStringLiteral("%1 \"%2\" could not be written: %3")
                               .arg(what, QDir::toNativeSeparators(finalPath), SystemError(code)));
    }
    // Raw bytes of the file; the compressed form hashes them as they go.
    bool emit_(const char* data, qint64 size, QString& error) {
        if (form == Form::Compressed) hash.add(data, size);
        if (out.isEmpty() && size >= kOutBuffer) { // large pieces go out as they are
            if (!writeAll(fd, data, size)) return writeFailed(error);
            written += size;
            return true;
        }
        out.append(data, size);
        return out.size() < kOutBuffer || flushOut(error);
    }
    bool flushOut(QString& error) {
        if (!writeAll(fd, out.constData(), out.size())) return writeFailed(error);
        written += out.size();
        out.clear();
        return true;
    }
    bool compress(const char* data, qint64 size, ZSTD_EndDirective mode, QString& error) {
        ZSTD_inBuffer in{data, size_t(size), 0};
        if (packed.isEmpty()) packed.resize(kOutBuffer);
        for (;;) {
            ZSTD_outBuffer o{packed.data(), size_t(packed.size()), 0};
            const size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
            if (ZSTD_isError(left))
                return fail(error, QStringLiteral("the backup could not be compressed: %1")
                                       .arg(QString::fromUtf8(ZSTD_getErrorName(left))));
            if (o.pos > 0 && !emit_(packed.constData(), qint64(o.pos), error)) return false;
            const bool done = mode == ZSTD_e_continue ? in.pos == in.size : left == 0;
            if (done) break;
        }
        return true;
    }
    bool compressPending(ZSTD_EndDirective mode, QString& error) {
        const bool ok = compress(pending.constData(), pending.size(), mode, error);
        pending.clear();
        return ok;
    }
    // Body bytes: compressed or stored as they are. Small pieces (entry headers, a tar stream's
    // short reads) are gathered first; large ones go to the compressor without a copy.
    bool put(const char* data, qint64 size, QString& error) {
        if (form == Form::Plain) return emit_(data, size, error);
        if (size >= kSmallPiece)
            return compressPending(ZSTD_e_continue, error) && compress(data, size, ZSTD_e_continue, error);
        pending.append(data, size);
        return pending.size() < kSmallPiece || compressPending(ZSTD_e_continue, error);
    }
    bool put(const QByteArray& b, QString& error) { return put(b.constData(), b.size(), error); }

    bool entry(const QString& rel, bool isFolder, quint64 size, QString& error) {
        if (failed) return fail(error, what + QStringLiteral(" could not be written"));
        if (fd < 0) return fail(error, what + QStringLiteral(" is not open"));
        if (owed != 0)
            return fail(error, QStringLiteral("the data file \"%1\" ended before its size").arg(current));
        const QByteArray name = rel.toUtf8() + (isFolder ? "/" : "");
        if (!pathIsSafe(rel) || name.size() > qsizetype(kMaxPathBytes))
            return fail(error, QStringLiteral("the name \"%1\" cannot be kept in a backup").arg(rel));
        if (const QString clash = names.add(rel, isFolder); !clash.isEmpty())
            return fail(error, QStringLiteral("the backup cannot hold %1").arg(clash));
        if (form == Form::Plain && count == 0xffffffffu)
            return fail(error, QStringLiteral("too many files for one backup"));
        ++count;
        current = rel;
        owed = size;
        return put(be32(quint32(name.size())), error) && put(name, error) && put(be64(size), error);
    }

    void removePartial() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (!partialName.isEmpty()) folder.remove(partialName);
        partialName.clear();
    }
};

Writer::Writer(Form form) : d(std::make_unique<State>(form)) {}

Writer::~Writer() {
    discard();
}

void Writer::discard() {
    d->removePartial();
}

void Writer::describeAs(const QString& what) {
    d->what = what;
}

qint64 Writer::bytesWritten() const {
    return d->written + d->out.size();
}

bool Writer::open(const QString& archivePath, QString& error) {
    const QFileInfo info(archivePath);
    d->finalPath = info.absoluteFilePath();
    d->finalName = info.fileName();
    const QString folder = info.absolutePath();
    // The folder is reached by the rule: run as root, one another account can change is refused.
    QString why;
    d->folder = platform::OwnFolder::reach(folder, why);
    if (!d->folder) {
        if (d->folder.refused())
            return d->fail(error, platform::RefusedFolderText(QStringLiteral("backup folder"), folder, why));
        return d->fail(
            error,
            QStringLiteral("the backup folder \"%1\" does not exist").arg(QDir::toNativeSeparators(folder)));
    }
    // A name of the form RemoveLeftovers knows, created new (never an existing file or link).
    for (int attempt = 0; attempt < 16 && d->fd < 0; ++attempt) {
        const QString partial =
            QStringLiteral(".") + info.fileName() + QStringLiteral(".partial-") +
            QString::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, u'0');
        platform::UniqueFd fd = d->folder.openFile(partial, O_RDWR | O_CREAT | O_EXCL, why, 0600);
        if (fd) {
            d->fd = fd.release();
            d->partialName = partial;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (d->fd < 0)
        return d->fail(error, QStringLiteral("%1 could not be created in \"%2\": %3")
                                  .arg(d->what, QDir::toNativeSeparators(folder), why));
    // Held until the file is complete or gone: a lock nobody holds marks a leftover.
    ::flock(d->fd, LOCK_EX | LOCK_NB);
    const quint32 version = d->form == Form::Plain ? kPlainVersion : kCompressedVersion;
    const QByteArray header = QByteArray(kMagic, kMagicSize) + be32(version);
    if (d->form == Form::Compressed) {
        d->cctx = ZSTD_createCCtx();
        if (!d->cctx || ZSTD_isError(ZSTD_CCtx_setParameter(d->cctx, ZSTD_c_compressionLevel, kLevel)) ||
            ZSTD_isError(ZSTD_CCtx_setParameter(d->cctx, ZSTD_c_checksumFlag, 1)))
            return d->fail(error, QStringLiteral("the compressor could not be prepared"));
        return d->emit_(header.constData(), header.size(), error);
    }
    const QByteArray count = be32(0); // filled in by commit()
    return d->emit_(header.constData(), header.size(), error) && d->emit_(count.constData(), 4, error);
}

bool Writer::addFolder(const QString& relativePath, QString& error) {
    return d->entry(relativePath, true, 0, error);
}

bool Writer::beginFile(const QString& relativePath, quint64 size, QString& error) {
    return d->entry(relativePath, false, size, error);
}

bool Writer::write(const char* data, qint64 size, QString& error) {
    if (d->failed) return d->fail(error, d->what + QStringLiteral(" could not be written"));
    if (size < 0 || quint64(size) > d->owed)
        return d->fail(error, QStringLiteral("the data file \"%1\" grew while it was saved").arg(d->current));
    d->owed -= quint64(size);
    return d->put(data, size, error);
}

bool Writer::commit(QString& error) {
    if (d->failed || d->fd < 0) return d->fail(error, d->what + QStringLiteral(" could not be written"));
    if (d->owed != 0)
        return d->fail(error, QStringLiteral("the data file \"%1\" ended before its size").arg(d->current));
    if (d->form == Form::Compressed) {
        if (!d->put(be32(0), error) || !d->put(be64(d->count), error) ||
            !d->compressPending(ZSTD_e_end, error) || !d->flushOut(error))
            return false;
    } else {
        // The count goes into the header, then the file is read again for its checksum.
        if (!d->flushOut(error)) return false;
        char count[4];
        qToBigEndian(quint32(d->count), count);
        if (::pwrite(d->fd, count, 4, kHeaderSize) != 4) return d->writeFailed(error);
        QByteArray chunk(kChunk, Qt::Uninitialized);
        qint64 at = 0;
        for (;;) {
            const ssize_t n = ::pread(d->fd, chunk.data(), size_t(chunk.size()), at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return d->writeFailed(error);
            if (n == 0) break;
            d->hash.add(chunk.constData(), n);
            at += n;
        }
    }
    const QByteArray sum = d->hash.result();
    if (sum.size() != kHashSize)
        return d->fail(error, QStringLiteral("the backup's checksum could not be made"));
    if (!writeAll(d->fd, sum.constData(), sum.size())) return d->writeFailed(error);
    d->written += sum.size();
    if (::fsync(d->fd) != 0) return d->writeFailed(error);
    if (!d->folder.rename(d->partialName, d->folder, d->finalName)) return d->writeFailed(error);
    ::close(d->fd);
    d->fd = -1;
    d->partialName.clear();
    // The new name itself survives a power loss.
    d->folder.sync();
    return true;
}

} // namespace BackupArchive

namespace {

// The archive's body as a sequence of bytes: stored (version 1) or decompressed (version 2).
class Source {
public:
    virtual ~Source() = default;
    // Exactly n bytes, or false with error set.
    virtual bool read(char* to, qint64 n, QString& error) = 0;
    // Whether the body ends here (nothing left to read).
    virtual bool atEnd(QString& error) = 0;
    bool u32(quint32& v, QString& error) {
        char b[4];
        if (!read(b, 4, error)) return false;
        v = qFromBigEndian<quint32>(b);
        return true;
    }
    bool u64(quint64& v, QString& error) {
        char b[8];
        if (!read(b, 8, error)) return false;
        v = qFromBigEndian<quint64>(b);
        return true;
    }
};

bool readExactly(QFile& f, char* to, qint64 n) {
    while (n > 0) {
        const qint64 got = f.read(to, n);
        if (got <= 0) return false;
        to += got;
        n -= got;
    }
    return true;
}

class PlainSource : public Source {
public:
    PlainSource(QFile& f, qint64 size) : f_(f), left_(size) {}
    qint64 left() const { return left_; }
    bool read(char* to, qint64 n, QString& error) override {
        if (n > left_ || !readExactly(f_, to, n)) {
            error = damagedError();
            return false;
        }
        left_ -= n;
        return true;
    }
    bool atEnd(QString&) override { return left_ == 0; }

private:
    QFile& f_;
    qint64 left_;
};

class ZstdSource : public Source {
public:
    ZstdSource(QFile& f, qint64 size, quint64 maxProduced)
        : f_(f), inLeft_(size), max_(maxProduced), dctx_(ZSTD_createDCtx()),
          outBuf_(qsizetype(ZSTD_DStreamOutSize()), Qt::Uninitialized),
          inBuf_(std::clamp<qint64>(size, 1, kChunk), Qt::Uninitialized) {}
    ~ZstdSource() override { ZSTD_freeDCtx(dctx_); }

    bool read(char* to, qint64 n, QString& error) override {
        while (n > 0) {
            if (outPos_ == outEnd_) {
                if (!more(error)) return false;
                if (outPos_ == outEnd_) {
                    error = damagedError();
                    return false;
                }
            }
            const qint64 take = std::min<qint64>(n, outEnd_ - outPos_);
            std::memcpy(to, outBuf_.constData() + outPos_, size_t(take));
            outPos_ += take;
            to += take;
            n -= take;
        }
        return true;
    }
    bool atEnd(QString& error) override {
        if (outPos_ != outEnd_) return false;
        if (!more(error)) return false;
        return outPos_ == outEnd_ && inLeft_ == 0 && in_.pos == in_.size && frameDone_;
    }

private:
    // Decompresses the next piece; produces nothing only when the input is used up.
    bool more(QString& error) {
        if (!dctx_) {
            error = QStringLiteral("out of memory");
            return false;
        }
        outPos_ = outEnd_ = 0;
        while (outEnd_ == 0) {
            // A full output buffer may leave more to take out before more input is needed.
            if (in_.pos == in_.size && !lastFull_) {
                if (inLeft_ == 0) return true;
                const qint64 n = std::min<qint64>(inLeft_, inBuf_.size());
                if (!readExactly(f_, inBuf_.data(), n)) {
                    error = QStringLiteral("the file could not be read: %1").arg(f_.errorString());
                    return false;
                }
                inLeft_ -= n;
                in_ = ZSTD_inBuffer{inBuf_.constData(), size_t(n), 0};
            }
            ZSTD_outBuffer out{outBuf_.data(), size_t(outBuf_.size()), 0};
            const size_t ret = ZSTD_decompressStream(dctx_, &out, &in_);
            if (ZSTD_isError(ret)) {
                error = QStringLiteral("the backup's contents are damaged (%1)")
                            .arg(QString::fromUtf8(ZSTD_getErrorName(ret)));
                return false;
            }
            frameDone_ = ret == 0;
            lastFull_ = out.pos == out.size;
            outEnd_ = qint64(out.pos);
            produced_ += out.pos;
            if (produced_ > max_) {
                error = QStringLiteral("the backup expands to more than %1 and is refused")
                            .arg(BackupArchive::ShowSize(qint64(std::min<quint64>(max_, quint64(1) << 62))));
                return false;
            }
            if (out.pos == 0 && in_.pos == in_.size && inLeft_ == 0) return true;
        }
        return true;
    }

    QFile& f_;
    qint64 inLeft_;
    quint64 max_;
    quint64 produced_ = 0;
    ZSTD_DCtx* dctx_;
    QByteArray outBuf_, inBuf_;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    qint64 outPos_ = 0, outEnd_ = 0;
    bool frameDone_ = false;
    bool lastFull_ = false;
};

QString cancelledError() {
    return QStringLiteral("cancelled");
}

bool stopped(const BackupArchive::Options& options) {
    return options.stop && options.stop->load(std::memory_order_relaxed);
}

// An archive opened for reading: its checksum checked over the whole file, its header read.
struct Archive {
    QFile f;
    quint32 version = 0;
    qint64 bodySize = 0;
    quint64 maxExpanded = 0; // what the entries may expand to
};

bool openArchive(const QString& archivePath, const BackupArchive::Limits& limits,
                 const BackupArchive::Options& options, Archive& a, QString& error) {
    a.f.setFileName(archivePath);
    if (!a.f.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("the file could not be opened: %1").arg(a.f.errorString());
        return false;
    }
    const qint64 size = a.f.size();
    if (size < kHeaderSize + 4 + kHashSize) {
        error = QStringLiteral("the file is too short to be a backup");
        return false;
    }
    const qint64 body = size - kHashSize;
    Sha256 hash;
    QByteArray chunk(std::min(body, kChunk), Qt::Uninitialized);
    qint64 left = body;
    while (left > 0) {
        if (stopped(options)) {
            error = cancelledError();
            return false;
        }
        const qint64 n = a.f.read(chunk.data(), qMin(left, kChunk));
        if (n <= 0) {
            error = QStringLiteral("the file could not be read: %1").arg(a.f.errorString());
            return false;
        }
        hash.add(chunk.constData(), n);
        left -= n;
    }
    if (a.f.read(kHashSize) != hash.result()) {
        error = QStringLiteral("the file is damaged (checksum mismatch)");
        return false;
    }
    a.f.seek(0);
    const QByteArray head = a.f.read(kHeaderSize);
    a.version = head.size() == kHeaderSize ? qFromBigEndian<quint32>(head.constData() + kMagicSize) : 0;
    if (!head.startsWith(QByteArray(kMagic, kMagicSize)) ||
        (a.version != kPlainVersion && a.version != kCompressedVersion)) {
        error = QStringLiteral("the file is not a backup of this program");
        return false;
    }
    a.bodySize = size - kHashSize - kHeaderSize;
    // What the entries may expand to: a multiple of the archive's size, under the hard cap.
    a.maxExpanded = limits.slackBytes + limits.maxRatio * quint64(a.bodySize);
    if (limits.maxExpandedBytes != 0) a.maxExpanded = std::min(a.maxExpanded, limits.maxExpandedBytes);
    return true;
}

// The room the files of an archive take on the file system they are extracted to: whole blocks.
struct Room {
    quint64 block = 4096;
    quint64 needed = 0; // counted by the first walk
    quint64 taken = 0;  // taken so far by the extraction
    quint64 takes(quint64 bytes) const { return (bytes + block - 1) / block * block; }
};

// Stops the extraction before it takes room that is not there, or that others keep: checked before
// the first file (with what the whole archive needs) and again as the files are written, since
// others (a running database) may fill the disk meanwhile.
bool roomLeft(const Room& room, const platform::OwnFolder& dest, const BackupArchive::Options& options,
              QString& error) {
    const qint64 free = dest.freeBytes();
    if (free < 0) {
        error = QStringLiteral("the free space of \"%1\" is unknown: %2")
                    .arg(QDir::toNativeSeparators(dest.path()), BackupArchive::SystemError());
        return false;
    }
    const quint64 rest = room.needed - std::min(room.needed, room.taken);
    const quint64 keep = quint64(std::max<qint64>(options.keepFree, 0));
    if (quint64(free) >= rest + keep) return true;
    const QString kept =
        keep > 0 ? QStringLiteral(" and %1 stay free beside it").arg(BackupArchive::ShowSize(qint64(keep)))
                 : QString();
    error = QStringLiteral("not enough free space to restore: the %1backup takes %2 once extracted%3, %4 are "
                           "free in \"%5\"")
                .arg(room.taken > 0 ? QStringLiteral("rest of the ") : QString(),
                     BackupArchive::ShowSize(qint64(std::min<quint64>(rest, quint64(1) << 62))), kept,
                     BackupArchive::ShowSize(free), QDir::toNativeSeparators(dest.path()));
    return false;
}

// Where an extraction writes: each folder and file is made below the destination's handle one
// name at a time, never through a link, and checked once opened (see platform/OwnFolder.h). The
// folder last written into stays open: an archive holds a folder's files together.
class Target {
public:
    explicit Target(const platform::OwnFolder& dest) : dest_(dest) {}
    // The folder rel below the destination ("" = the destination itself), made (0700) where
    // missing; null with a reason.
    const platform::OwnFolder* folder(const QString& rel, QString& error) {
        if (rel.isEmpty()) return &dest_;
        if (last_ && lastPath_ == rel) return &last_;
        platform::OwnFolder here;
        for (const QString& part : rel.split(QLatin1Char('/'))) {
            here = (here ? here : dest_).folder(part, error, 0700);
            if (!here) return nullptr;
        }
        last_ = std::move(here);
        lastPath_ = rel;
        return &last_;
    }

private:
    const platform::OwnFolder& dest_;
    platform::OwnFolder last_;
    QString lastPath_;
};

// Walks the archive's entries from the start of its body. With dest set, writes each file there
// (room counted by an earlier walk); otherwise, with room given, counts the room they take.
bool walk(Archive& a, const platform::OwnFolder* dest, const BackupArchive::Limits& limits,
          const BackupArchive::Options& options, Room* room, QString& error) {
    a.f.seek(kHeaderSize);
    std::unique_ptr<Source> in;
    PlainSource* plain = nullptr;
    quint64 count = 0;
    if (a.version == kPlainVersion) {
        in = std::make_unique<PlainSource>(a.f, a.bodySize);
        plain = static_cast<PlainSource*>(in.get());
        quint32 c = 0;
        if (!in->u32(c, error)) return false;
        count = c;
    } else {
        in = std::make_unique<ZstdSource>(a.f, a.bodySize, a.maxExpanded + 64 * 1024);
    }
    const bool writing = dest != nullptr;
    if (writing && !roomLeft(*room, *dest, options, error)) return false;
    std::optional<Target> target;
    if (writing) target.emplace(*dest);
    const QString damaged = damagedError();
    NameRules names;
    quint64 seen = 0, expanded = 0, sinceCheck = 0;
    QByteArray chunk; // sized by the first file that needs it
    for (;;) {
        if (plain && seen == count) break;
        if (stopped(options)) {
            error = cancelledError();
            return false;
        }
        quint32 pathLen = 0;
        if (!in->u32(pathLen, error)) return false;
        if (!plain && pathLen == 0) { // the end record
            quint64 stated = 0;
            if (!in->u64(stated, error)) return false;
            if (stated != seen) {
                error = damaged;
                return false;
            }
            break;
        }
        if (pathLen == 0 || pathLen > kMaxPathBytes) {
            error = damaged;
            return false;
        }
        if (++seen > limits.maxEntries) {
            error =
                QStringLiteral("the backup holds more than %1 entries and is refused").arg(limits.maxEntries);
            return false;
        }
        QByteArray pathBytes(pathLen, Qt::Uninitialized);
        quint64 size = 0;
        if (!in->read(pathBytes.data(), pathLen, error) || !in->u64(size, error)) return false;
        if (plain && size > quint64(plain->left())) {
            error = damaged;
            return false;
        }
        QString rel = QString::fromUtf8(pathBytes);
        // A name ending in "/" is a folder (kept even when empty); it has no bytes.
        const bool isFolder = rel.endsWith(QLatin1Char('/'));
        if (isFolder) rel.chop(1);
        if (!BackupArchive::pathIsSafe(rel) || rel.toUtf8() + (isFolder ? "/" : "") != pathBytes ||
            (isFolder && size != 0)) {
            error = QStringLiteral("the backup holds an invalid file name");
            return false;
        }
        if (const QString clash = names.add(rel, isFolder); !clash.isEmpty()) {
            error = QStringLiteral("the backup holds ") + clash;
            return false;
        }
        expanded += pathLen;
        if (size > a.maxExpanded || expanded + size > a.maxExpanded) {
            error =
                QStringLiteral("the backup expands to more than %1 and is refused")
                    .arg(BackupArchive::ShowSize(qint64(std::min<quint64>(a.maxExpanded, quint64(1) << 62))));
            return false;
        }
        expanded += size;
        // A folder takes a block of its own on most file systems.
        const quint64 takes = room ? room->takes(isFolder ? 1 : size) : 0;
        if (room && !writing) room->needed += takes;
        const QString shown = writing ? dest->path() + QLatin1Char('/') + rel : rel;
        if (isFolder) {
            if (writing && !target->folder(rel, error)) {
                error = QStringLiteral("the folder \"%1\" could not be created: %2")
                            .arg(QDir::toNativeSeparators(shown), error);
                return false;
            }
            if (writing) room->taken += takes;
            continue;
        }
        platform::UniqueFd out;
        if (writing) {
            const qsizetype slash = rel.lastIndexOf(QLatin1Char('/'));
            const platform::OwnFolder* parent =
                target->folder(slash < 0 ? QString() : rel.left(slash), error);
            if (!parent) {
                error = QStringLiteral("the folder \"%1\" could not be created: %2")
                            .arg(QDir::toNativeSeparators(QFileInfo(shown).absolutePath()), error);
                return false;
            }
            // New only: never through a name that exists (or a link placed there).
            out = parent->openFile(rel.mid(slash + 1), O_WRONLY | O_CREAT | O_EXCL, error, 0600);
            if (!out) {
                error = QStringLiteral("the file \"%1\" could not be written: %2")
                            .arg(QDir::toNativeSeparators(shown), error);
                return false;
            }
        }
        quint64 left = size;
        while (left > 0) {
            if (stopped(options)) {
                error = cancelledError();
                return false;
            }
            const qint64 n = qint64(std::min<quint64>(left, quint64(kChunk)));
            if (chunk.size() < n) chunk.resize(n);
            if (!in->read(chunk.data(), n, error)) return false;
            if (out) {
                if (!writeAll(out.get(), chunk.constData(), n)) {
                    error = QStringLiteral("the file \"%1\" could not be written: %2")
                                .arg(QDir::toNativeSeparators(shown), BackupArchive::SystemError());
                    return false;
                }
                room->taken += quint64(n);
                sinceCheck += quint64(n);
                // Others may fill the disk meanwhile: looked at again every few megabytes.
                if (sinceCheck >= kRoomCheckBytes) {
                    sinceCheck = 0;
                    if (!roomLeft(*room, *dest, options, error)) return false;
                }
            }
            left -= quint64(n);
        }
        if (out) {
            room->taken += takes - size;
            if (::close(out.release()) != 0) {
                error = QStringLiteral("the file \"%1\" could not be written: %2")
                            .arg(QDir::toNativeSeparators(shown), BackupArchive::SystemError());
                return false;
            }
        }
    }
    if (!in->atEnd(error)) {
        if (error.isEmpty()) error = damaged;
        return false;
    }
    return true;
}

// Checks the archive whole; with destFolder set, then extracts it there (reached by the rule).
bool read(const QString& archivePath, const QString& destFolder, const BackupArchive::Limits& limits,
          const BackupArchive::Options& options, QString& error) {
    Archive a;
    if (!openArchive(archivePath, limits, options, a, error)) return false;
    if (destFolder.isEmpty()) return walk(a, nullptr, limits, options, nullptr, error);
    const platform::OwnFolder dest = platform::OwnFolder::reach(destFolder, error);
    if (!dest) {
        if (dest.refused()) error = platform::RefusedFolderText(QStringLiteral("folder"), destFolder, error);
        return false;
    }
    Room room;
    struct statvfs st = {};
    if (::fstatvfs(dest.fd(), &st) == 0 && st.f_frsize > 0) room.block = quint64(st.f_frsize);
    // The first walk checks every entry and counts the room before anything is written.
    if (!walk(a, nullptr, limits, options, &room, error) || !walk(a, &dest, limits, options, &room, error))
        return false;
    // The extracted files are on disk before anyone replaces data with them: one flush of the
    // file system instead of one per file.
    if (!options.sync) return true;
    if (::syncfs(dest.fd()) != 0) {
        error = QStringLiteral("the restored files could not be written to disk: %1")
                    .arg(BackupArchive::SystemError());
        return false;
    }
    return true;
}

} // namespace

namespace BackupArchive {

bool pathIsSafe(const QString& relativePath) {
    if (relativePath.isEmpty() || relativePath.startsWith(QLatin1Char('/')) ||
        relativePath.contains(QLatin1Char('\\')) || relativePath.contains(QLatin1Char(':')) ||
        relativePath.contains(QChar(0)))
        return false;
    for (const QString& part : relativePath.split(QLatin1Char('/'))) {
        // A name no file system holds (over 255 bytes) could be checked but never extracted.
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") ||
            part.toUtf8().size() > 255)
            return false;
    }
    return true;
}

bool write(const QString& sourceFolder, const QString& archivePath, const QStringList& exclude,
           QString& error, Form form, const Options& options) {
    const QDir root(sourceFolder);
    if (!root.exists()) {
        error = QStringLiteral("the data folder does not exist");
        return false;
    }
    QStringList files;
    QDirIterator it(sourceFolder,
                    QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = root.relativeFilePath(path);
        if (!rel.contains(QLatin1Char('/')) && exclude.contains(rel, Qt::CaseInsensitive)) continue;
        const QFileInfo info(path);
        if (info.isSymLink()) continue;
        files.append(info.isDir() ? rel + QLatin1Char('/') : rel);
    }
    std::sort(files.begin(), files.end());

    Writer w(form);
    if (!options.describedAs.isEmpty()) w.describeAs(options.describedAs);
    if (!w.open(archivePath, error)) return false;
    QByteArray chunk(kChunk, Qt::Uninitialized);
    for (const QString& rel : files) {
        if (rel.endsWith(QLatin1Char('/'))) {
            if (!w.addFolder(rel.chopped(1), error)) return false;
            continue;
        }
        QFile in(root.filePath(rel));
        if (!in.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("the data file \"%1\" could not be read: %2").arg(rel, in.errorString());
            return false;
        }
        const qint64 size = in.size();
        if (!w.beginFile(rel, quint64(size), error)) return false;
        qint64 left = size;
        while (left > 0) {
            if (stopped(options)) {
                error = cancelledError();
                return false; // the writer removes its partial file
            }
            const qint64 n = in.read(chunk.data(), qMin(left, kChunk));
            if (n <= 0) {
                error = QStringLiteral("the data file \"%1\" changed while it was saved").arg(rel);
                return false;
            }
            if (!w.write(chunk.constData(), n, error)) return false;
            left -= n;
        }
    }
    return w.commit(error);
}

bool verify(const QString& archivePath, QString& error, const Limits& limits, const Options& options) {
    return read(archivePath, {}, limits, options, error);
}

bool checkBackupFile(const QString& archivePath, QString& error, const Options& options) {
    {
        QFile f(archivePath);
        if (!f.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("the file could not be opened: %1").arg(f.errorString());
            return false;
        }
        // Only a refusal rests on these bytes: whatever the archive holds is trusted once its
        // checksum matches.
        const QByteArray head = f.read(kMagicSize);
        if (!QByteArray(kMagic, kMagicSize).startsWith(head)) {
            error = QStringLiteral("the file is not a backup of this program");
            return false;
        }
    }
    return verify(archivePath, error, Limits(), options);
}

bool extract(const QString& archivePath, const QString& destFolder, QString& error, const Limits& limits,
             const Options& options) {
    if (destFolder.isEmpty()) {
        error = QStringLiteral("no folder to restore into");
        return false;
    }
    return read(archivePath, destFolder, limits, options, error);
}

qint64 CompressedSize(const char* data, qint64 size) {
    QByteArray packed(qsizetype(ZSTD_compressBound(size_t(std::max<qint64>(size, 0)))), Qt::Uninitialized);
    const size_t n = ZSTD_compress(packed.data(), size_t(packed.size()), data, size_t(size), kLevel);
    return ZSTD_isError(n) ? size : qint64(n);
}

bool isPartialName(const QString& name) {
    static const QRegularExpression partial(QStringLiteral("^\\..+\\.partial-[0-9a-f]{8}$"));
    return partial.match(name).hasMatch();
}

bool RemoveLeftovers(const QString& folder, QString& error) {
    static const QRegularExpression staging(QStringLiteral("^\\.backup-[A-Za-z0-9]{6}$"));
    // The folder is reached by the rule, and every removal names one entry of its handle: what
    // another account can change is never entered.
    QString why;
    const platform::OwnFolder dir = platform::OwnFolder::reach(folder, why);
    if (!dir) {
        if (dir.missing()) return true;
        error =
            QStringLiteral("an unfinished backup could not be removed: ") +
            (dir.refused() ? platform::RefusedFolderText(QStringLiteral("backup folder"), folder, why) : why);
        return false;
    }
    QStringList failures;
    for (const QString& name : dir.names()) {
        const QString path = dir.path() + QLatin1Char('/') + name;
        const mode_t kind = dir.kindOf(name);
        if (isPartialName(name) && kind == S_IFREG) {
            const platform::UniqueFd fd = dir.openFile(name, O_RDONLY, why);
            if (!fd) continue;
            // A writer still at work holds its lock: its file is left alone.
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && !dir.remove(name))
                failures << QStringLiteral("\"%1\": %2").arg(QDir::toNativeSeparators(path), SystemError());
        } else if (staging.match(name).hasMatch() && kind == S_IFDIR) {
            // An earlier release's copy of the database: it holds only "base".
            const platform::OwnFolder copy = dir.folder(name, why);
            const QStringList inside = copy.names();
            if (!copy || !(inside.isEmpty() || inside == QStringList{QStringLiteral("base")})) continue;
            if (!dir.removeTree(name))
                failures << QStringLiteral("\"%1\" could not be removed").arg(QDir::toNativeSeparators(path));
        }
    }
    if (failures.isEmpty()) return true;
    error =
        QStringLiteral("an unfinished backup could not be removed: ") + failures.join(QStringLiteral("; "));
    return false;
}

qint64 FreeBytes(const QString& path, QString& error) {
    struct statvfs st = {};
    if (::statvfs(QFile::encodeName(path).constData(), &st) != 0) {
        error = QStringLiteral("the free space of \"%1\" is unknown: %2")
                    .arg(QDir::toNativeSeparators(path), SystemError());
        return -1;
    }
    return qint64(st.f_bavail) * qint64(st.f_frsize);
}

QString ShowSize(qint64 bytes) {
    if (bytes < 1024) return QStringLiteral("%1 bytes").arg(bytes);
    const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
    double v = double(bytes);
    int u = -1;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    return QStringLiteral("%1 %2").arg(v, 0, 'f', v < 10 ? 1 : 0).arg(QLatin1String(units[u]));
}

bool MakePrivateFolder(const QString& folder, QString& error) {
    const QString clean = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    QString why;
    if (platform::OwnFolder::reach(clean, why, 0700)) return true;
    error = why;
    return false;
}

} // namespace BackupArchive

bool RestoreFolderFromArchive(const QString& archivePath, const QString& folder, const QStringList& keep,
                              QString& error) {
    if (!QFileInfo(archivePath).isFile()) {
        error = QStringLiteral("the backup file does not exist");
        return false;
    }
    // Everything happens below the folder above it, reached by the rule: names of one handle.
    const QFileInfo target(folder);
    const QString name = target.fileName();
    QString why;
    const platform::OwnFolder parent = platform::OwnFolder::reach(target.absolutePath(), why);
    if (!parent) {
        error = QStringLiteral("no room to restore beside the data: %1").arg(why);
        return false;
    }
    const platform::OwnFolder staging = parent.newFolder(name + QStringLiteral(".restore-"), 0700, why);
    if (!staging) {
        error = QStringLiteral("no room to restore beside the data: %1").arg(why);
        return false;
    }
    const QString stagingName = QFileInfo(staging.path()).fileName();
    const auto discard = [&] { parent.removeTree(stagingName); };
    if (!BackupArchive::extract(archivePath, staging.path(), error)) {
        discard();
        return false;
    }
    const platform::OwnFolder current = parent.folder(name, why);
    for (const QString& k : keep) {
        QByteArray bytes;
        if (current && current.kindOf(k) == S_IFREG &&
            !(current.readFile(k, qint64(1) << 30, bytes, why) && staging.putFile(k, bytes, why))) {
            discard();
            error = QStringLiteral("\"%1\" could not be carried over").arg(k);
            return false;
        }
    }
    // Swap by renaming: the current data stays whole until the new folder is in place.
    const QString oldName =
        name + QStringLiteral(".old-") + QString::number(QRandomGenerator::system()->generate64(), 36);
    const bool hadFolder = parent.kindOf(name) != 0;
    if (hadFolder && !parent.rename(name, parent, oldName, true)) {
        discard();
        error = QStringLiteral("the data folder could not be replaced");
        return false;
    }
    if (!parent.rename(stagingName, parent, name, true)) {
        if (hadFolder) parent.rename(oldName, parent, name, true);
        discard();
        error = QStringLiteral("the data folder could not be replaced");
        return false;
    }
    if (hadFolder) parent.removeTree(oldName);
    return true;
}

} // namespace VControl
